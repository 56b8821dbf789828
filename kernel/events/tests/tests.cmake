# User-space probes on a real program (usr/uprobe_target.c), on four CPUs; once more on
# cortex-a57, whose missing PAN makes the literal-load simulators' user accesses take the
# software form; and on max, with every feature QEMU models.
foreach(cpu cortex-a76 cortex-a57 max)
  ombri_qemu_test(NAME ktest.uprobes.${cpu} ARGS --ktest uprobes --smp 4 --cpu ${cpu} --timeout 240
    --expect "uprobe: omit uretprobe due to nestedness limit pid/tgid=[0-9]+/[0-9]+")
endforeach()
# The probed places hold the instruction their routine is named after, as llvm-objdump reads
# the built program.
add_test(NAME kernel.events.tests.uprobe_places
  COMMAND python3 ${CMAKE_SOURCE_DIR}/usr/uprobe_places.py --check ${OMBRI_IMAGE_DIR}/usr/uprobe_target.a64.exec)
set_tests_properties(kernel.events.tests.uprobe_places PROPERTIES LABELS host TIMEOUT 60)
# The breakpoint program of both ABIs, the suite's multiplexing PMU and the files, on both
# debug architectures (the a57 has no PAN by hardware: the user walk runs with software PAN).
foreach(cpu cortex-a76 cortex-a57)
  ombri_qemu_test(NAME ktest.perf_calls.${cpu} ARGS --ktest perf_calls --smp 4 --cpu ${cpu}
    --expect "perf: Dynamic interrupt throttling disabled, can hang your system!")
endforeach()
