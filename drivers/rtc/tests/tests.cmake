# QEMU's PL031 as rtc0: the wall clock set from it at start (with the clock's start fixed,
# and from the host's clock), its class and proc files, its alarm and the NTP write-back.
ombri_qemu_test(NAME ktest.rtc ARGS --ktest rtc --smp 4 --rtc-base 2030-01-01T00:00:00
  --param ktest.rtc_base=1893456000
  --expect "registered as rtc0"
  --expect "setting system clock to 2030-01-01T00:00:[0-9][0-9] UTC \\(18934560[0-9][0-9]\\)")
ombri_qemu_test(NAME ktest.rtc.host-time ARGS --ktest rtc --smp 4
  --expect "registered as rtc0")
# The device from user space, 64-bit and 32-bit programs (usr/rtc_calls.c).
ombri_qemu_test(NAME ktest.rtc_calls ARGS --ktest rtc_calls --smp 4 --rtc-base 2030-01-01T00:00:00)
# The PrimeCell drivers on the host over trapped register models.
ombri_dtc_fixture(rtc_fixtures drivers/rtc/tests/pl031.dts)
ombri_host_test(drivers/rtc/tests/pl031_test.cpp LIBS fdt DEPENDS rtc_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/rtc/tests/pl031_test.cpp)
# The ioctls hwclock does not make, from Debian's python3 in the guest.
ombri_python3_test(NAME peer.python3.rtc_ioctls SCRIPT drivers/rtc/tests/rtc_ioctls_peer.py
  ARGS --smp 4 --rtc-base 2030-01-01T00:00:00)
# The PMIC RTC over a byte-array model behind its parent's fast-I/O register map.
ombri_dtc_fixture(rtc_dravik_fixtures drivers/rtc/tests/rtc-dravik.dts)
ombri_host_test(drivers/rtc/tests/dravik_rtc_test.cpp LIBS fdt DEPENDS rtc_dravik_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/rtc/tests/dravik_rtc_test.cpp)
# Debian's rtcwake sets the wake alarm 3 s ahead and, in its "on" mode, reads
# /dev/rtc0 (the node made from the class device's "dev") until the alarm's interrupt
# arrives; the RTC's device may wake the system.
set(log_lines "\\r?\\n((?!trace-cmd-peer)[^\\n]*\\n)*?")
ombri_trace_cmd_test(NAME peer.rtcwake
  COMMANDS "/bin/busybox mkdir -p /dev"
  "/bin/busybox mknod /dev/rtc0 c $(/bin/busybox cut -d: -f1 /sys/class/rtc/rtc0/dev) $(/bin/busybox cut -d: -f2 /sys/class/rtc/rtc0/dev)"
  "cat /sys/class/rtc/rtc0/device/power/wakeup" "date +%s > /tmp/start"
  "/usr/sbin/rtcwake -u -m on -s 3 -d rtc0" "echo took $(( $(date +%s) - $(cat /tmp/start) ))"
  ARGS --smp 4
  --expect "trace-cmd-peer\\$ cat /sys/class/rtc/rtc0/device/power/wakeup${log_lines}enabled"
  --expect "trace-cmd-peer\\$ /usr/sbin/rtcwake -u -m on -s 3 -d rtc0${log_lines}rtcwake: wakeup using rtc0 at [^\\n]*${log_lines}trace-cmd-peer: status 0"
  --expect "took [2-9]\\r?\\n")
