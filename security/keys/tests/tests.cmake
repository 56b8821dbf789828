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
