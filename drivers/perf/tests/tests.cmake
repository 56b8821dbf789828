# The ARM PMU layer and the ARMv8 driver on the host, over a model of the PMU registers,
# probed from dtc-made nodes with the tests' own interrupt lines.
ombri_dtc_fixture(arm_pmu_fixtures drivers/perf/tests/arm_pmu.dts)
ombri_host_test(drivers/perf/tests/arm_pmu_test.cpp LIBS fdt DEPENDS arm_pmu_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/perf/tests/arm_pmu_test.cpp)
# The CPUs' counters under QEMU: with icount, where QEMU counts instructions, and without,
# where it offers cycles only; other CPU models probe and count the same.
ombri_qemu_test(NAME ktest.armv8_pmu.icount ARGS --ktest armv8_pmu --smp 4 --cpu cortex-a76 --icount
  --param ktest.icount=1 --expect "hw perfevents: enabled with armv8_pmuv3 PMU driver, 7 counters available")
ombri_qemu_test(NAME ktest.armv8_pmu.cortex-a76 ARGS --ktest armv8_pmu --smp 4 --cpu cortex-a76
  --expect "hw perfevents: enabled with armv8_pmuv3 PMU driver, 7 counters available")
foreach(cpu cortex-a57 max)
  ombri_qemu_test(NAME ktest.armv8_pmu.${cpu} ARGS --ktest armv8_pmu --smp 4 --cpu ${cpu}
    --expect "hw perfevents: enabled with armv8_pmuv3 PMU driver, [0-9]+ counters available")
endforeach()
# A kernel at EL2, whose own filters include EL2: the program's user-only counts hold there too.
ombri_qemu_test(NAME ktest.armv8_pmu.icount.el2 ARGS --ktest armv8_pmu --smp 4 --cpu cortex-a76 --icount --el2
  --param ktest.icount=1 --expect "hw perfevents: enabled with armv8_pmuv3 PMU driver, 7 counters available")
# Instructions per in-kernel counter read against reading the counter register itself.
ombri_qemu_test(NAME bench.perf_read ARGS --ktest perf_read_bench --icount --smp 4
  --expect "bench-row\tperf_event_read_local vs PMEVCNTR0_EL0\t[0-9]+ insns\t[0-9]+ insns"
  --expect "bench-row\tread\\(2\\) of an instructions counter vs a task-clock counter\t[0-9]+ insns\t[0-9]+ insns"
  --expect "bench-row\tread\\(2\\) of an instructions counter vs getppid\t[0-9]+ insns\t[0-9]+ insns")
# The real peer: Debian's PAPI, a perf_event_open client written by others, in the guest with
# instruction counting: its perf_event component is active, it lists the generic events
# libpfm4 finds in our sysfs and counts two of them through our system calls, read formats
# and ioctls. The CPU is a Cortex-A57: Debian's libpfm4 knows no Cortex-A76, and PAPI's
# perf_event component needs a core PMU libpfm4 knows.
set(papi_log "\\r?\\n((?!trace-cmd-peer)[^\\n]*\\n)*?")
ombri_trace_cmd_test(NAME peer.papi
  COMMANDS "papi_component_avail" "papi_native_avail" "papi_command_line perf::INSTRUCTIONS perf::PAGE-FAULTS"
  ARGS --smp 4 --cpu cortex-a57 --icount
  --expect "trace-cmd-peer\\$ papi_component_avail${papi_log}Active components:${papi_log}Name: +perf_event +[A-Za-z_ ]*CPU counters${papi_log}trace-cmd-peer: status 0"
  --expect "trace-cmd-peer\\$ papi_native_avail${papi_log} Native Events in Component: perf_event${papi_log}\\| perf::INSTRUCTIONS +\\|${papi_log}\\| perf::PAGE-FAULTS +\\|${papi_log}trace-cmd-peer: status 0"
  --expect "trace-cmd-peer\\$ papi_command_line perf::INSTRUCTIONS perf::PAGE-FAULTS${papi_log}Successfully added: perf::INSTRUCTIONS${papi_log}Successfully added: perf::PAGE-FAULTS${papi_log}perf::INSTRUCTIONS : \\t[1-9][0-9]* ${papi_log}perf::PAGE-FAULTS : \\t[1-9][0-9]* ${papi_log}trace-cmd-peer: status 0")
