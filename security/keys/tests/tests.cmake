# Start-up of the key service: the trusted keyring is made before the compiled-in certificate
# list (empty in this build) is loaded into it, and the empty list is no problem.
ombri_qemu_test(NAME boot.keys IMAGE Image ARGS --smp 4
  --expect "Initialise system trusted keyrings[\\s\\S]*Loading compiled-in X.509 certificates"
  --reject "Problem parsing in-kernel X.509 certificate list"
  --reject "Can't allocate builtin trusted keyring")
# The proc files and the "keys" settings read and written by Debian's python3.
ombri_python3_test(NAME peer.python3.keys_proc SCRIPT security/keys/tests/keys_proc_peer.py ARGS --smp 4)
# The key calls from user programs of both ABIs (usr/key_calls.c), also with the software
# form of the user-access guards.
ombri_qemu_test(NAME ktest.key_calls ARGS --ktest key_calls --smp 4)
ombri_qemu_test(NAME ktest.key_calls.cortex-a57 ARGS --ktest key_calls --smp 4 --cpu cortex-a57)
# The real peer: Debian's keyctl and request-key with the package's own request-key.conf
# (cmake/keyutils_peer.cmake). A key added by keyctl reads back and shows in /proc/keys; the
# helper negates one request for 30 seconds and rejects another; two requests for one
# missing key at once construct it once.
ombri_qemu_run(peer.keyutils Image 180 --initramfs ${keyutils_peer_archive} --smp 4
  --expect "keyctl new_session\\s+([0-9]+)\\s+keyutils-peer: status 0"
  --expect "keyctl print [0-9]+\\s+hello\\s+keyutils-peer: status 0"
  --expect "keyctl describe [0-9]+\\s+[0-9]+: alswrv-----v------------     0     0 user: k1\\s"
  --expect "keyctl timeout [0-9]+ 100\\s+keyutils-peer: status 0"
  --expect "^[0-9a-f]{8} I--Q---     1   1m 3f010000     0     0 user      k1: 5\\s+keyutils-peer: status 0"
  --expect "keyring: _ses\\s+[0-9]+ --alswrv      0     0   ._ user: k1"
  --expect "keyctl unlink [0-9]+ @s\\s+keyutils-peer: status 0"
  --expect "keyctl_search: Required key not available"
  --expect "keyctl request2 user debug:a negate @s\\s+request_key: Required key not available\\s+keyutils-peer: status 1"
  --expect "^[0-9a-f]{8} I--Q-N-  +[0-9]+  (29|30)s 3f010000     0     0 user      debug:a\\s"
  --expect "keyctl request2 user debug:b rejected @s\\s+request_key: Key was rejected by service\\s+keyutils-peer: status 1"
  --expect "keyctl print [0-9]+\\s+Debug single\\s+keyutils-peer: status 0"
  --expect "keyutils-peer: requests gave [0-9]+ and [0-9]+"
  --expect "keyutils-peer: one key for both"
  --expect "keyctl print [0-9]+\\s+Debug twice\\s+keyutils-peer: status 0"
  --expect "keyutils-peer: debug:c keys 1$"
  --expect "keyutils-peer: done")
