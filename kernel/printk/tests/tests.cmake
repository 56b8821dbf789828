# The log and the reboot call from user space (usr/kmsg_calls.c), both ABIs.
ombri_qemu_test(NAME ktest.kmsg_calls ARGS --ktest kmsg_calls --smp 2 --timeout 120)
# A user program's reboot(POWER_OFF) ends the run: no test plan to read, only QEMU's exit
# status 0 and the shutdown line.
ombri_qemu_test(NAME qemu.kmsg_poweroff ARGS --param ktest=kmsg_poweroff --smp 2 --timeout 120
  --expect "reboot: Power down")
