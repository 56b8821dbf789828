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
