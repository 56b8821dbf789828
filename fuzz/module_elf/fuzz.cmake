# A module image as the loader checks and lays it out before it takes any memory
# (module_parse_image): the ELF header and section table, the module information, the
# symbols, the version records, the architecture's veneer sizing, the layout.
ombri_fuzz_target(module_elf COVER kernel/module.cpp kernel/module_symbols.cpp arch/arm64/kernel/module-plts.cpp
  FLAGS -max_len=65536)
