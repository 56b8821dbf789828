# The security modules seen from user programs of both ABIs (usr/security_calls.c): the
# framework starts once, securityfs lists the capability module alone.
ombri_qemu_test(NAME ktest.security_calls ARGS --ktest security_calls --smp 4
  --expect "LSM: Security Framework initializing"
  --reject "LSM: Security Framework initializing[\\s\\S]*LSM: Security Framework initializing")
