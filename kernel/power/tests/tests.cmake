# SysRq 'o' ends the run: no test plan to read, only QEMU's exit status, the action's
# line and the shutdown line.
ombri_qemu_test(NAME qemu.sysrq_poweroff ARGS --param ktest=sysrq_poweroff --smp 2 --timeout 120
  --expect "sysrq: Power Off" --expect "reboot: Power down")
