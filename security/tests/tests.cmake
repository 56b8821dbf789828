# The security modules seen from user programs of both ABIs (usr/security_calls.c): the
# framework starts once with SEOmbri after the capability module, and securityfs lists both.
ombri_qemu_test(NAME ktest.security_calls ARGS --ktest security_calls --smp 4
  --expect "LSM: Security Framework initializing"
  --expect "SEOmbri:  Initializing."
  --reject "LSM: Security Framework initializing[\\s\\S]*LSM: Security Framework initializing")
# The real peer: Debian's setcap and getcap on a tmpfs file (cmake/libcap_peer.cmake). Root
# gives the file CAP_NET_RAW, getcap reads it back, user 1000 may not, and a program run
# from the file by user 1000 holds the capability in its permitted and effective sets
# (bit 13: 0x2000); the file user 1000 could not mark gives it nothing, and writing the
# attribute of its own file directly is refused (-EPERM) where root's write is taken.
ombri_qemu_run(peer.setcap Image 180 --initramfs ${libcap_peer_archive} --smp 4
  --expect "setcap-peer: status 0"
  --expect "^/tmp/caps cap_net_raw=ep"
  --expect "setcap-peer\\$ /bin/cap_peer as 1000 /sbin/setcap"
  --expect "Operation not permitted"
  --expect "setcap-peer: status [1-9]"
  --expect "cap_peer: uid 1000 permitted 0000000000002000 effective 0000000000002000"
  --expect "cap_peer: uid 1000 permitted 0000000000000000 effective 0000000000000000"
  --expect "cap_peer: setxattr -1$"
  --expect "setcap-peer\\$ /bin/cap_peer mark /tmp/own-caps"
  --expect "cap_peer: setxattr 0$"
  --expect "^/tmp/own-caps cap_net_raw=ep"
  --expect "setcap-peer: done")
