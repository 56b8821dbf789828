# An event defined through the scheme, recorded and printed in the image.
ombri_qemu_test(NAME ktest.trace-event ARGS --ktest trace_event)
# With "ftrace_dump_on_oops" a panic prints the trace buffer between two rules, or says it
# is empty.
ombri_qemu_test(NAME ktest.trace.dump-on-oops ARGS --param ktest=trace_dump_panic --param ftrace_dump_on_oops
  --allow-panic --smp 4 --expect "Kernel panic - not syncing: Fatal exception"
  --expect "Dumping ftrace buffer:\\r?\\n.*---------------------------------"
  --expect "records_then_bug.*: dump-one"
  --expect "records_then_bug.*: dump-two\\r?\\n.*---------------------------------")
ombri_qemu_test(NAME ktest.trace.dump-on-oops-empty ARGS --param ktest=trace_dump_empty_panic
  --param ftrace_dump_on_oops=orig_cpu --allow-panic --smp 4
  --expect "Kernel panic - not syncing: Fatal exception"
  --expect "Dumping ftrace buffer:\\r?\\n.*   \\(ftrace buffer empty\\)")
# The trace core's files from Debian's python3 in the guest: markers written on each CPU
# come back from "trace_pipe" with the writer's pid, each CPU's "trace_pipe_raw" gives whole
# pages, and the control files answer as on the host.
ombri_python3_test(NAME peer.python3.tracefs SCRIPT kernel/trace/tests/tracefs_peer.py ARGS --smp 4)
