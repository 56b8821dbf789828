ombri_fuzz_target(uprobe_insn COVER arch/arm64/kernel/probes/decode-insn.cpp arch/arm64/kernel/probes/simulate-insn.cpp)
