# Deferred work under QEMU: items queued from the timer interrupt and the tick's softirq run
# in a worker's task context.
ombri_qemu_test(NAME ktest.workqueue ARGS --ktest workqueue)

# Softirqs, tasklets and irq work on the real timer interrupt, instruction-counted.
ombri_qemu_test(NAME ktest.softirq ARGS --ktest softirq --icount)
# The per-CPU thread cases time a death report against the virtual clock: run alone, so a
# loaded machine cannot starve the threads they wait for.
ombri_host_test(kernel/tests/smpboot_test.cpp)
list(APPEND OMBRI_CUSTOM_TESTS kernel/tests/smpboot_test.cpp)
set_tests_properties(kernel.tests.smpboot_test PROPERTIES RUN_SERIAL TRUE)

# CPU hotplug on four CPUs, through the firmware's hypervisor call at EL1 and its secure
# monitor call at EL2: the victim's shutdown and the firmware's word that it is off, the
# freeze for suspend and its thaw; softirqs left pending around a CPU's death or birth are
# served without the idle tick's complaint.
foreach(el el1 el2)
  set(el_args)
  if(el STREQUAL el2)
    set(el_args --el2)
  endif()
  ombri_qemu_test(NAME ktest.cpu-hotplug.${el} TIMEOUT 240 ARGS --ktest cpu_hotplug --smp 4 ${el_args} --timeout 200
    --expect "CPU2: shutdown" --expect "psci: CPU2 killed \\(polled [0-9]+ ms\\)"
    --expect "Disabling non-boot CPUs \\.\\.\\." --expect "Enabling non-boot CPUs \\.\\.\\."
    --expect "CPU1 is up" --expect "CPU2 is up" --expect "CPU3 is up"
    --reject "NOHZ: local_softirq_pending")
endforeach()

# The core's /sys/kernel files in the image: the notes file's build ID is the one
# llvm-readelf finds in the ELF file the test image was made from.
add_test(NAME ktest.ksysfs COMMAND sh -c "id=$(llvm-readelf-14 -n ${OMBRI_IMAGE_DIR}/ombri-test.elf | sed -n 's/.*Build ID: //p'); [ -n \"$id\" ] || exit 1; exec python3 ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test --ktest ksysfs --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.ksysfs.log --expect \"ksysfs: build ID $id\"")
set_tests_properties(ktest.ksysfs PROPERTIES LABELS qemu TIMEOUT 120)
# memremap against the machine's memory map; RAM with other caching and a mixed range
# each warn once on purpose.
ombri_qemu_test(NAME ktest.iomem ARGS --ktest iomem --smp 2 --allow-warning)

# /proc/sys in the image: the kernel's tables and the architecture's rows after the initcalls.
ombri_qemu_test(NAME ktest.sysctl ARGS --ktest sysctl)
# A static tracer of both ABIs and its tracee, on both debug architectures.
foreach(cpu cortex-a57 cortex-a76)
  ombri_qemu_test(NAME ktest.ptrace_calls.${cpu} ARGS --ktest ptrace_calls --cpu ${cpu})
endforeach()

# User-mode helpers running usr/init.c from a file: wait modes, exec failures, refusals.
ombri_qemu_test(NAME ktest.umh ARGS --ktest umh --smp 2)
# The forced orderly power-off with no power-off program: the machine goes off inside the
# case, so the runner looks for the lines and QEMU's clean exit instead of a TAP report.
ombri_qemu_test(NAME qemu.umh_orderly_poweroff ARGS --param ktest=umh_poweroff --smp 2
  --expect "reboot: Failed to start orderly shutdown: forcing the issue"
  --expect "reboot: Power down")

# The image's symbol table under QEMU: lookups both ways, the text bounds, /proc/kallsyms,
# and a call trace that names the function that asked for it.
ombri_qemu_test(NAME ktest.kallsyms ARGS --ktest kallsyms
  --expect "a_call_trace_names_its_callers[A-Za-z0-9_]*\\+0x[0-9a-f]+/0x[0-9a-f]+")
# Module requests running the helper for real.
ombri_qemu_test(NAME ktest.kmod ARGS --ktest kmod --smp 2)
# The export tables of the image.
ombri_qemu_test(NAME ktest.module_symbols ARGS --ktest module_symbols)
# The module loader over the build's test modules (relocatable AArch64 objects).
include(${CMAKE_SOURCE_DIR}/kernel/tests/modules/modules.cmake)
ombri_host_test(kernel/tests/module_loader_test.cpp DEPENDS test_modules)
list(APPEND OMBRI_CUSTOM_TESTS kernel/tests/module_loader_test.cpp)
# The loader under QEMU from a user program: with the module area near the kernel's text, far
# from it (calls through veneers), and on a Cortex-A53 with erratum 843419 (ADRP rewritten).
# Each run warns once on purpose, after an unload. The expected lines come in this order.
foreach(v near far a53)
  set(v_args)
  set(v_last)
  if(v STREQUAL far)
    set(v_args --kaslr-seed 0x40000000 --expect "module_loader: module area out of reach of the kernel's text")
  elseif(v STREQUAL a53)
    set(v_args --cpu cortex-a53)
    set(v_last --expect "module_loader: erratum 843419 on")
  else()
    set(v_args --expect "module_loader: module area within reach of the kernel's text")
  endif()
  ombri_qemu_test(NAME ktest.module_loader.${v} ARGS --ktest module_loader --smp 2 --allow-warning ${v_args}
    --expect "module_loader: ombri_test_fn\\+0x0/0x[0-9a-f]+ \\[ombri_test\\]"
    --expect "ombri_test_user: disagrees about version of symbol ombri_test_record_answer"
    --expect "Modules linked in:.* \\[last unloaded: ombri_test\\]"
    --expect "do_init_module: 'ombri_test_ret1'->init suspiciously returned 1, it should follow 0/-E convention"
    ${v_last})
endforeach()

# The executable file's references from user space, both ABIs (usr/exe_file_calls.c): reads
# of /proc/self/exe and forked children that read theirs.
ombri_qemu_test(NAME ktest.exe_file ARGS --ktest exe_file --smp 4)

# A process's shared state from real programs: umask and new files' modes, a thread's
# unshared fs context, and group signals sent while the process forks.
ombri_qemu_test(NAME ktest.process_state ARGS --ktest process_state --smp 4)
# The profiler on the machine, booted with "profile=2" (kernel/tests/profile_ktest.cpp);
# readprofile's listing of a copy of its counters (tools/profile-check).
ombri_qemu_test(NAME ktest.profile ARGS --ktest profile --smp 4 --param profile=2
  --expect "kernel profiling enabled \\(shift: 2\\)")
add_test(NAME ktest.profile_readprofile COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/profile-check
  --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --elf ${OMBRI_IMAGE_DIR}/ombri-test.elf
  --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.profile_readprofile.log --
  --image ${OMBRI_IMAGE_DIR}/Image-test --ktest profile --smp 4 --param profile=2)
set_tests_properties(ktest.profile_readprofile PROPERTIES LABELS qemu TIMEOUT 180)
# A shift that leaves no slot, and an empty option: profiling stays off, with no file.
ombri_qemu_test(NAME ktest.profile_too_large ARGS --ktest profile --smp 4 --param profile=70
  --param ktest.profile_off=1 --expect "profiling shift: 63 too large")
ombri_qemu_test(NAME ktest.profile_empty ARGS --ktest profile --smp 4 --param profile=
  --param ktest.profile_off=1 --reject "profiling enabled")

# Audit with "audit=1" and no daemon: an exit rule on openat of each ABI, and the login
# identity set once and refused a second time without the right; kauditd prints each record.
# SEOmbri names each record's subject: the boot credential's SID, "kernel" before a policy.
set(audit_stamp "audit\\([0-9]+\\.[0-9][0-9][0-9]:[0-9]+\\): ")
ombri_qemu_test(NAME ktest.audit_syscall ARGS --ktest audit_syscall --smp 4 --bootargs audit=1
  --expect "audit: enabled \\(after initialization\\)"
  --expect "audit: type=2000 ${audit_stamp}state=initialized audit_enabled=1 res=1"
  --expect "audit: type=1305 ${audit_stamp}auid=4294967295 ses=4294967295 subj=kernel op=add_rule key=\"k1\" list=4 res=1"
  --expect "audit: type=1300 ${audit_stamp}arch=c00000b7 syscall=56 success=no exit=-2 a0=ffffffffffffff9c a1=[0-9a-f]+ a2=0 a3=[0-9a-f]+ items=1 ppid=[0-9]+ pid=[0-9]+ auid=4294967295 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=\\(none\\) ses=4294967295 comm=\"audit_calls.a64\" exe=\"/audit_calls.a64\" subj=kernel key=\"k1\""
  --expect "audit: type=1302 ${audit_stamp}item=0 name=\"/nonexist\" nametype=UNKNOWN"
  --expect "audit: type=1327 ${audit_stamp}proctitle=2F61756469745F63616C6C732E61363400"
  --expect "audit: type=1300 ${audit_stamp}arch=40000028 syscall=322 success=no exit=-2 a0=ffffff9c .* key=\"k1\""
  --expect "audit daemon: 4 records: 1300 1302 1327 1320"
  --reject "type=1320")
ombri_qemu_test(NAME ktest.audit_login ARGS --ktest audit_login --smp 4 --bootargs audit=1
  --expect "audit: type=1006 ${audit_stamp}pid=[0-9]+ uid=0 subj=kernel old-auid=4294967295 auid=1000 tty=\\(none\\) old-ses=4294967295 ses=[0-9]+ res=1"
  --expect "audit: type=1006 ${audit_stamp}pid=[0-9]+ uid=0 subj=kernel old-auid=1000 auid=1001 tty=\\(none\\) old-ses=[0-9]+ ses=[0-9]+ res=0")
# An execve of one 10,000-byte plain argument: hex, its length doubled, three pieces.
ombri_qemu_test(NAME ktest.audit_exec ARGS --ktest audit_exec --smp 4 --bootargs audit=1
  --expect "audit: type=1300 ${audit_stamp}arch=c00000b7 syscall=221 success=yes exit=0 .* key=\"ex\""
  --expect "audit: type=1309 ${audit_stamp}argc=1 a0_len=20000 a0\\[0\\]=787878"
  --expect "audit: type=1309 ${audit_stamp} a0\\[1\\]=787878"
  --expect "audit: type=1309 ${audit_stamp} a0\\[2\\]=787878"
  --reject "a0\\[3\\]")
# A watch on the program's path, set before the program is written there, records its
# execve of itself with the file's inode; a rule on the program records its later open.
ombri_qemu_test(NAME ktest.audit_watch ARGS --ktest audit_watch --smp 4 --bootargs audit=1
  --expect "audit: type=1305 ${audit_stamp}auid=4294967295 ses=4294967295 subj=kernel op=add_rule key=\"wx\" list=4 res=1"
  --expect "audit: type=1300 ${audit_stamp}arch=c00000b7 syscall=221 success=yes exit=0 .* key=\"wx\""
  --expect "audit: type=1302 ${audit_stamp}item=0 name=\"/audit_calls.a64\" inode=[0-9]+ dev=[0-9a-f]+:[0-9a-f]+ mode=0100[0-7]+ ouid=0 ogid=0 rdev=00:00 nametype=NORMAL"
  --expect "audit: type=1300 ${audit_stamp}arch=c00000b7 syscall=56 success=no exit=-2 .* exe=\"/audit_calls.a64\" subj=kernel key=\"xe\""
  --reject "syscall=56 .* key=\"wx\"")
# A tree over "/" records the program's execve of itself: its file lies below the tree.
ombri_qemu_test(NAME ktest.audit_tree ARGS --ktest audit_tree --smp 4 --bootargs audit=1
  --expect "audit: type=1305 ${audit_stamp}auid=4294967295 ses=4294967295 subj=kernel op=add_rule key=\"tr\" list=4 res=1"
  --expect "audit: type=1300 ${audit_stamp}arch=c00000b7 syscall=221 success=yes exit=0 .* key=\"tr\""
  --expect "audit: type=1302 ${audit_stamp}item=0 name=\"/audit_calls.a64\" inode=[0-9]+ ")
# System-call filtering from a user program of each ABI. A trap is logged only when its
# filter asked for it (the other trap's data is 77, 0x4d); errno is never logged unasked.
ombri_qemu_test(NAME ktest.seccomp_calls ARGS --ktest seccomp_calls --smp 4
  --expect "type=1326 .* sig=31 arch=c00000b7 syscall=173 compat=0 ip=0x[0-9a-f]+ code=0x30000"
  --expect "type=1326 .* sig=31 arch=40000028 syscall=64 compat=1 ip=0x[0-9a-f]+ code=0x30000"
  --reject "code=0x3004d" --reject "code=0x5[0-9a-f]{4}")
# Filters libseccomp made, in user programs of the matching ABI; getgid's is a logged action.
ombri_qemu_test(NAME ktest.seccomp_peer ARGS --ktest seccomp_peer --smp 4
  --expect "type=1326 .* arch=c00000b7 syscall=176 compat=0 ip=0x[0-9a-f]+ code=0x7ffc0000"
  --expect "type=1326 .* arch=40000028 syscall=47 compat=1 ip=0x[0-9a-f]+ code=0x7ffc0000")
# The numbers libseccomp's resolver gives for the two architectures are this kernel's.
add_test(NAME kernel.tests.seccomp_numbers COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/kernel/tests/seccomp_numbers.py
  ${CMAKE_SOURCE_DIR})
set_tests_properties(kernel.tests.seccomp_numbers PROPERTIES LABELS host)

# Task statistics from a program of both ABIs speaking generic netlink.
ombri_qemu_test(NAME ktest.taskstats ARGS --ktest taskstats --smp 4)
# Relay buffer files read, mapped, spliced and polled by a program, one channel opened while
# CPU 3 was offline.
ombri_qemu_test(NAME ktest.relay ARGS --ktest relay --smp 4)
# Debian's auditctl against the audit socket, with "audit=1" and no daemon
# (cmake/auditctl_peer.cmake): the status, an exit rule and a file watch listed back as
# given, the watch removed again, a directory tree listed and deleted, the entry list refused, and after the lock the deletion of
# every rule refused. kauditd's records, bare or as kernel log lines with their notices (the
# print limit's count of suppressed ones too), may come between a step and its output.
set(audit_lines "(?:audit: .*\\s+|kauditd_printk_skb: .*\\s+|[a-z_]+: [0-9]+ callbacks suppressed\\s+|\\[ *[0-9.]+\\]\\[ *[TC][0-9]+\\] .*\\s+)*")
ombri_qemu_run(peer.auditctl Image 180 --initramfs ${auditctl_peer_archive} --smp 4 --bootargs audit=1
  --expect "auditctl -s\\s+${audit_lines}enabled 1\\s+failure 1\\s+pid 0\\s+rate_limit 0\\s+backlog_limit 64\\s+lost [0-9]+\\s+backlog [0-9]+\\s+backlog_wait_time 15000\\s+loginuid_immutable 0 unlocked\\s+${audit_lines}auditctl-peer: status 0"
  --expect "auditctl -a always,exit -F arch=b64 -S openat -F key=k1\\s+${audit_lines}auditctl-peer: status 0"
  --expect "auditctl -l\\s+${audit_lines}-a always,exit -F arch=b64 -S openat -F key=k1\\s+${audit_lines}auditctl-peer: status 0"
  --expect "auditctl -w /etc/passwd -p w -k pw\\s+${audit_lines}auditctl-peer: status 0"
  --expect "auditctl -l\\s+${audit_lines}-a always,exit -F arch=b64 -S openat -F key=k1\\s+${audit_lines}-w /etc/passwd -p w -k pw\\s+${audit_lines}auditctl-peer: status 0"
  --expect "auditctl -W /etc/passwd -p w -k pw\\s+${audit_lines}auditctl-peer: status 0"
  --expect "auditctl -a always,exit -F dir=/etc -F key=tr\\s+${audit_lines}auditctl-peer: status 0"
  --expect "auditctl -l\\s+${audit_lines}-a always,exit -F arch=b64 -S openat -F key=k1\\s+${audit_lines}-a always,exit -S all -F dir=/etc -F key=tr\\s+${audit_lines}auditctl-peer: status 0"
  --expect "auditctl -d always,exit -F dir=/etc -F key=tr\\s+${audit_lines}auditctl-peer: status 0"
  --expect "auditctl -a entry,always -S openat\\s+${audit_lines}.*\\s+${audit_lines}auditctl-peer: status 255"
  --expect "auditctl -e 2\\s+${audit_lines}enabled 2\\s"
  --expect "auditctl -D\\s+${audit_lines}Error deleting rule \\(Operation not permitted\\)\\s+${audit_lines}auditctl-peer: status 255"
  --expect "auditctl-peer: done")
