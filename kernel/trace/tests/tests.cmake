# An event defined through the scheme, recorded and printed in the image.
ombri_qemu_test(NAME ktest.trace-event ARGS --ktest trace_event)
# The runtime-PM return event names its return address as a symbol with its offset.
ombri_qemu_test(NAME ktest.power-events ARGS --ktest power_events --smp 4)
# With "stacktrace" a kernel stack record follows trace_puts and event records, starting at
# the writer's caller.
ombri_qemu_test(NAME ktest.trace.stack ARGS --ktest trace_stack --smp 4)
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
# come back from "trace_pipe" with the writer's command name and pid (as "saved_cmdlines"
# holds them), each CPU's "trace_pipe_raw" gives whole pages, and the control files answer
# as on the host.
ombri_python3_test(NAME peer.python3.tracefs SCRIPT kernel/trace/tests/tracefs_peer.py ARGS --smp 4)
ombri_python3_test(NAME peer.python3.tracefs.el2 SCRIPT kernel/trace/tests/tracefs_peer.py ARGS --smp 4 --el2)
# The same on a CPU whose user-access protection is the kernel's own (no PAN).
ombri_python3_test(NAME peer.python3.tracefs.cortex-a57 SCRIPT kernel/trace/tests/tracefs_peer.py
  ARGS --smp 4 --cpu cortex-a57)
# Debian's trace-cmd reads the trace core's files: the tracers, the options as
# "trace_options" holds them (the 23 core ones and the nop tracer's two, which trace-cmd lists
# last first), the "trace" file
# with a marker written before it, and the clocks with the current one in brackets.
# Lines of a program's output may have kernel log lines between them on the console. The
# runner matches with the log prefixes taken off, so a log line cannot be told from output by
# its look: any line that is not the peer shell's own may stand between two expected ones.
set(log_lines "\\r?\\n((?!trace-cmd-peer)[^\\n]*\\n)*?")
ombri_trace_cmd_test(NAME peer.trace-cmd.core
  COMMANDS "trace-cmd list -t" "trace-cmd list -o"
    "echo hello-from-the-guest > /sys/kernel/tracing/trace_marker" "trace-cmd show" "trace-cmd list -C"
  # "tsc2nsec" is trace-cmd's own: it offers it where a cycles counter opens and its control
  # page gives the time conversion (the PMUv3 counters).
  ARGS --smp 4
  --expect "trace-cmd-peer\\$ trace-cmd list -t${log_lines}nop *${log_lines}trace-cmd-peer: status 0"
  --expect "trace-cmd-peer\\$ trace-cmd list -o${log_lines}notest_nop_refuse${log_lines}notest_nop_accept${log_lines}nostacktrace${log_lines}noevent-fork${log_lines}markers${log_lines}irq-info${log_lines}nodisable_on_free${log_lines}overwrite${log_lines}norecord-tgid${log_lines}record-cmd${log_lines}nolatency-format${log_lines}context-info${log_lines}noprintk-msg-only${log_lines}nosym-userobj${log_lines}nouserstacktrace${log_lines}annotate${log_lines}trace_printk${log_lines}noblock${log_lines}nobin${log_lines}nohex${log_lines}noraw${log_lines}noverbose${log_lines}nosym-addr${log_lines}nosym-offset${log_lines}print-parent${log_lines}trace-cmd-peer: status 0"
  --expect "trace-cmd-peer\\$ trace-cmd show${log_lines}# tracer: nop${log_lines}#${log_lines}# entries-in-buffer/entries-written: 1/1   #P:4"
  --expect "-[0-9]+ +\\[00[0-3]\\] [.dNnhsHz]{4} +[0-9]+\\.[0-9]{6}: trace_marker_write: hello-from-the-guest${log_lines}trace-cmd-peer: status 0"
  --expect "trace-cmd-peer\\$ trace-cmd list -C${log_lines}\\[local\\] global counter uptime perf mono mono_raw boot tsc2nsec *${log_lines}trace-cmd-peer: status 0")
# The boot tracer: "ftrace=nop" starts nop when it registers and expands the buffers; a
# tracer nobody registers is reported by the late check.
ombri_qemu_test(NAME boot.trace.ftrace-nop IMAGE Image ARGS --param ftrace=nop --smp 4
  --expect "Starting tracer 'nop'")
ombri_qemu_test(NAME boot.trace.ftrace-missing IMAGE Image ARGS --param ftrace=foo --smp 4
  --expect "ftrace bootup tracer 'foo' not registered\\.")
# Debian's trace-cmd records scheduler and power events around a program whose two processes
# hand a byte back and forth, through the events' tracefs files, and decodes them with
# libtraceevent from our format files, header pages and saved command names: switches on
# every CPU, the program's own switches and wake-ups by name, and idle states. -B records
# into an instance made for the run, -f leaves only the switches to the program, and -F with
# -c limits the events to the program and its child through "set_event_pid" (the first
# switch of the forked child may still carry trace-cmd's name, before its exec).
set(ping_pong ${OMBRI_IMAGE_DIR}/usr/ping_pong.a64.exec)
set(report "trace-cmd report -i /tmp/t.dat")
ombri_trace_cmd_test(NAME peer.trace-cmd.events FILES ${ping_pong}
  COMMANDS "trace-cmd list -e sched:sched_sw"
    "trace-cmd record -q -e sched:sched_switch -e sched:sched_wakeup -e power:cpu_idle -o /tmp/t.dat /peer/ping_pong"
    "${report} | /bin/busybox grep sched_switch: | /bin/busybox grep -o '\\[00[0-3]\\]' | /bin/busybox sort -u | /bin/busybox xargs"
    "${report} | /bin/busybox grep -m 1 'sched_switch: *ping_pong:[0-9]*'"
    "${report} | /bin/busybox grep -m 1 'sched_wakeup: *ping_pong:[0-9]*'"
    "${report} | /bin/busybox grep -m 1 'cpu_idle:'"
    "trace-cmd record -q -B inst -e sched:sched_switch -o /tmp/b.dat /peer/ping_pong"
    "trace-cmd report -i /tmp/b.dat | /bin/busybox grep -c 'sched_switch:.*ping_pong'"
    "trace-cmd record -q -e sched:sched_switch -f 'next_comm == \"ping_pong\"' -o /tmp/f.dat /peer/ping_pong"
    "trace-cmd report -i /tmp/f.dat | /bin/busybox grep sched_switch: | /bin/busybox grep -vc '==> ping_pong:'"
    "trace-cmd report -i /tmp/f.dat | /bin/busybox grep -c '==> ping_pong:'"
    "trace-cmd record -q -F -c -e sched:sched_switch -o /tmp/p.dat /peer/ping_pong"
    "trace-cmd report -i /tmp/p.dat | /bin/busybox grep sched_switch: | /bin/busybox grep -v ping_pong"
    "trace-cmd report -i /tmp/p.dat | /bin/busybox grep sched_switch: | /bin/busybox grep -v ping_pong | /bin/busybox grep -vc trace-cmd"
    "trace-cmd report -i /tmp/p.dat | /bin/busybox grep -c 'sched_switch:.*ping_pong'"
  TIMEOUT 300
  # Four recordings and their reports: minutes on a loaded host.
  ARGS --smp 4 --timeout 240
  --expect "trace-cmd-peer\\$ trace-cmd list -e sched:sched_sw${log_lines}(sched:sched_swap_numa${log_lines})?sched:sched_switch${log_lines}trace-cmd-peer: status 0"
  --expect "ping_pong: done 500${log_lines}trace-cmd-peer: status 0"
  --expect "sort -u [|] /bin/busybox xargs${log_lines}\\[000\\] \\[001\\] \\[002\\] \\[003\\]${log_lines}trace-cmd-peer: status 0"
  --expect "sched_switch: +ping_pong:[0-9]+ \\[120\\] [A-Z+]+ ==> "
  --expect "sched_wakeup: +ping_pong:[0-9]+ \\[120\\]"
  --expect "cpu_idle: +state=[0-9]+ cpu_id=[0-3]"
  --expect "b.dat [|] /bin/busybox grep -c 'sched_switch:.\\*ping_pong'${log_lines}[1-9][0-9]*${log_lines}trace-cmd-peer: status 0"
  --expect "grep -vc '==> ping_pong:'${log_lines}0${log_lines}trace-cmd-peer: status 1"
  --expect "grep -c '==> ping_pong:'${log_lines}[1-9][0-9]*${log_lines}trace-cmd-peer: status 0"
  --expect "grep -vc trace-cmd${log_lines}0${log_lines}trace-cmd-peer: status 1"
  --expect "grep -c 'sched_switch:.\\*ping_pong'${log_lines}[1-9][0-9]*${log_lines}trace-cmd-peer: status 0")
# "trace_event=" on the command line: the switches are recorded from boot on.
ombri_trace_cmd_test(NAME boot.trace-cmd.trace-event
  COMMANDS "cat /sys/kernel/tracing/set_event"
    "/bin/busybox grep -c sched_switch: /sys/kernel/tracing/trace"
  ARGS --smp 4 --param trace_event=sched:sched_switch,nosuch:event
  --expect "Failed to enable trace event: nosuch:event"
  --expect "set_event${log_lines}sched:sched_switch${log_lines}trace-cmd-peer: status 0"
  --expect "sched_switch: /sys/kernel/tracing/trace${log_lines}[1-9][0-9]*${log_lines}trace-cmd-peer: status 0")
# The register trace buffer on a "bnqe,zrm-rtb" node of 64 KiB with register reads and
# writes, context-switch ids and interrupts let through: the suite prints the records, and
# Python's struct decodes them on the host (sentinels, each CPU's slots and index steps).
set(rtb_log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.zrm_rtb.log)
add_test(NAME ktest.zrm_rtb COMMAND sh -c "python3 ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test --ktest zrm_rtb --smp 4 --dt-node /zrm-rtb --dt-set-str /zrm-rtb:compatible:bnqe,zrm-rtb --dt-set /zrm-rtb:bnqe,rtb-size:0x10000 --param zrm_rtb.filter=0x226 --log ${rtb_log} && exec python3 ${CMAKE_SOURCE_DIR}/kernel/trace/tests/rtb_decode.py ${rtb_log}")
set_tests_properties(ktest.zrm_rtb PROPERTIES LABELS qemu TIMEOUT 180)
# The same size from the first address entry of the region node the phandle names.
ombri_qemu_test(NAME ktest.zrm_rtb.region ARGS --ktest zrm_rtb --smp 4 --dt-node /zrm-rtb --dt-node /rtb-region
  --dt-set-str /zrm-rtb:compatible:bnqe,zrm-rtb --dt-set "/rtb-region:reg:0 0x70000000 0 0x10000"
  --dt-set /rtb-region:phandle:0x7777 --dt-set /zrm-rtb:ombri,contiguous-region:0x7777
  --param zrm_rtb.filter=0x226 --expect "rtb-records [0-9]+ of 1024")
# Debian's iotop-c lists the running processes with their pids and users from the task
# statistics family's replies (the user's name from an /etc/passwd the commands write).
ombri_trace_cmd_test(NAME peer.iotop-c
  COMMANDS "mkdir -p /etc" "echo root:x:0:0:root:/root:/bin/sh > /etc/passwd" "/usr/sbin/iotop-c -b -n 2 -P"
  ARGS --smp 4
  --expect "trace-cmd-peer\\$ /usr/sbin/iotop-c -b -n 2 -P${log_lines} *PID +PRIO +USER +DISK READ +DISK WRITE +SWAPIN +IO +COMMAND${log_lines} +1 +be/4 +root +0.00 B/s +0.00 B/s .* busybox${log_lines} +2 +be/4 +root .* kthreadd${log_lines}trace-cmd-peer: status 0"
  --reject "Netlink error|netlink error|Error|CONFIG_TASKSTATS")
# The scheduler's sched_switch event as a task-bound perf event under real switches: raw
# records that decode at the event's field offsets, and a count of the same switches.
ombri_qemu_test(NAME ktest.perf_tracepoint ARGS --ktest perf_tracepoint --smp 4)
# sched:sched_switch opened from user space by its "id" as a perf tracepoint event, while
# trace-cmd's initramfs has tracefs mounted: raw samples decode at the "format" offsets into
# the switches "trace" shows, a counting event counts them, a CPU-wide event sees switches,
# and a next_pid filter leaves only the switches to the program's child.
ombri_trace_cmd_test(NAME peer.trace-cmd.perf-tracepoint FILES ${OMBRI_IMAGE_DIR}/usr/perf_tracepoint.a64.exec
  COMMANDS "/peer/perf_tracepoint" ARGS --smp 4 --expect "perf_tracepoint: all ok")
# Tracing programs clang-14 compiles for the BPF target at build time (a tracepoint program
# over the sched_switch record, a raw-tracepoint program over its u64 arguments, a perf-event
# program reading sample_period): the verifier of each type accepts what clang wrote.
set(bpf_tracing_dir ${CMAKE_BINARY_DIR}/bpf-tracing)
set(bpf_tracing_objs)
foreach(prog tp_switch raw_tp_count pe_period pe_store)
  add_custom_command(OUTPUT ${bpf_tracing_dir}/${prog}.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bpf_tracing_dir}
    COMMAND clang-14 -target bpf -O2 -Wall -c ${CMAKE_SOURCE_DIR}/kernel/trace/tests/bpf_progs/${prog}.c
      -o ${bpf_tracing_dir}/${prog}.o
    DEPENDS ${CMAKE_SOURCE_DIR}/kernel/trace/tests/bpf_progs/${prog}.c
      ${CMAKE_SOURCE_DIR}/kernel/trace/tests/bpf_progs/tracing.h
    COMMENT "clang -target bpf ${prog}.c")
  list(APPEND bpf_tracing_objs ${bpf_tracing_dir}/${prog}.o)
endforeach()
add_custom_target(bpf_tracing_progs DEPENDS ${bpf_tracing_objs})
ombri_host_test(kernel/trace/tests/bpf_clang_progs_test.cpp DEPENDS bpf_tracing_progs)
list(APPEND OMBRI_CUSTOM_TESTS kernel/trace/tests/bpf_clang_progs_test.cpp)
# The same objects end to end from user space, read by usr/bpf_tracing.c's loader: the
# tracepoint program's "next <pid>" lines in trace, the descriptor query naming the
# tracepoint, switches counted through BPF_RAW_TRACEPOINT_OPEN, and the sample period a
# perf-event program reads on a cpu-clock event.
ombri_trace_cmd_test(NAME peer.trace-cmd.bpf-tracing
  FILES ${OMBRI_IMAGE_DIR}/usr/bpf_tracing.a64.exec ${bpf_tracing_dir}/tp_switch.o ${bpf_tracing_dir}/raw_tp_count.o
    ${bpf_tracing_dir}/pe_store.o
  COMMANDS "/peer/bpf_tracing" ARGS --smp 4 --expect "bpf_tracing: all ok")
# Uprobe events in the guest: usr/uprobe_events.c defines events on its own C routine through
# "uprobe_events" and checks the trace lines, "uprobe_profile", the return probe, the
# reference counter, a filter and a trigger, a perf tracepoint event on the definition and
# the uprobe PMU; then Debian's trace-cmd records 2,000 calls of the routine and decodes the
# fetched number and string from our "format" file (libtraceevent prints the address without
# "0x"). Whole pages of records: a recording of three, all in one partly filled page, once
# came back empty on a loaded host.
set(uprobe_events_exe ${OMBRI_IMAGE_DIR}/usr/uprobe_events.a64.exec)
ombri_trace_cmd_test(NAME peer.trace-cmd.uprobe-events FILES ${uprobe_events_exe}
  COMMANDS "/peer/uprobe_events" "/peer/uprobe_events define"
    "trace-cmd record -q -e uprobes:ev -o /tmp/u.dat /peer/uprobe_events calls"
    "trace-cmd report -i /tmp/u.dat | /bin/busybox head -n 4"
    "trace-cmd report -i /tmp/u.dat | /bin/busybox grep -c 'ev: *(4[0-9a-f]*) a=0x7 s=.hello.'"
  TIMEOUT 300
  ARGS --smp 4 --cpu cortex-a76 --timeout 240
  --expect "uprobe_events: all ok${log_lines}trace-cmd-peer: status 0"
  --expect "ev: +\\(4[0-9a-f]+\\) a=0x7 s=.hello."
  --expect "a=0x7 s=.hello.'${log_lines}[1-9][0-9]+${log_lines}trace-cmd-peer: status 0")
