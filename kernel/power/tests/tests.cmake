# SysRq 'o' ends the run: no test plan to read, only QEMU's exit status, the action's
# line and the shutdown line.
ombri_qemu_test(NAME qemu.sysrq_poweroff ARGS --param ktest=sysrq_poweroff --smp 2 --timeout 120
  --expect "sysrq: Power Off" --expect "reboot: Power down")
# Suspend-to-idle in the machine, woken by a timer's hard wake-up event, at EL1 and EL2; the
# console keeps printing through the suspend.
foreach(el el1 el2)
  if(el STREQUAL "el2")
    set(el_arg --el2)
  else()
    set(el_arg)
  endif()
  ombri_qemu_test(NAME ktest.s2idle.${el} ARGS --ktest s2idle ${el_arg} --smp 4 --timeout 120
    --param no_console_suspend --expect "ktest: PSCI SYSTEM_SUSPEND (offered|absent)"
    --expect "PM: suspend entry \\(s2idle\\)" --expect "Filesystems sync: [0-9]+\\.[0-9]{3} seconds"
    --expect "Freezing user space processes ... \\(elapsed [0-9]+\\.[0-9]{3} seconds\\) done\\."
    --expect "OOM killer disabled\\." --expect "Freezing remaining freezable tasks ... \\(elapsed"
    --expect "OOM killer enabled\\." --expect "Restarting tasks ... done\\." --expect "Resume cause unknown"
    --expect "PM: suspend exit" --expect "ktest: last_suspend_time [0-9]+\\.[0-9]{9} 0\\.000000000")
endforeach()
# From user space (usr/sleep_state.c under a busybox /init): "mem" puts the machine to sleep
# with the serial line as its wake-up source, and the key the runner types (again each second
# until the resume shows, since the line is armed only late in the suspend) is QEMU's PL011
# interrupting; then the wake-up count written back and a wake lock stop the next suspend in
# its freezing, naming the lock.
set(sleep_state ${OMBRI_IMAGE_DIR}/usr/sleep_state.a64.exec)
set(log_lines "\\r?\\n((?!trace-cmd-peer)[^\\n]*\\n)*?")
ombri_trace_cmd_test(NAME peer.sleep.pl011-wakeup FILES ${sleep_state} TIMEOUT 240
  COMMANDS "/peer/sleep_state"
  ARGS --smp 4 --timeout 200 --param no_console_suspend --param zrm_show_resume_irq.debug_mask=1
  --send "PM: suspend entry \\(s2idle\\)::x::Resume caused by"
  --expect "sleep_state: wakeup 7"
  --expect "PM: suspend entry \\(s2idle\\)"
  --expect "PM: pm_system_irq_wakeup: [0-9]+ triggered uart-pl011"
  --expect "Resume caused by IRQ [0-9]+, uart-pl011"
  --expect "PM: suspend exit"
  --expect "sleep_state: mem 3"
  --expect "sleep_state: reason [0-9]+ \\[[0-9]+ uart-pl011\\|\\]"
  --expect "Freezing of tasks aborted after"
  --expect "sleep_state: freeze -16"
  --expect "sleep_state: abort [0-9]+ \\[Abort: Pending Wakeup Sources: sleep_state_lock \\]"
  --expect "sleep_state: step 7 \\[freeze\\|\\]"
  --expect "trace-cmd-peer: status 0")
