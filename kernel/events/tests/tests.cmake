# The breakpoint program of both ABIs, the suite's multiplexing PMU and the files, on both
# debug architectures (the a57 has no PAN by hardware: the user walk runs with software PAN).
foreach(cpu cortex-a76 cortex-a57)
  ombri_qemu_test(NAME ktest.perf_calls.${cpu} ARGS --ktest perf_calls --smp 4 --cpu ${cpu}
    --expect "perf: Dynamic interrupt throttling disabled, can hang your system!")
endforeach()
