# Pseudo-terminals and /dev/hwrng from user space (usr/pty_calls.c), both ABIs.
ombri_qemu_test(NAME ktest.pty_calls ARGS --ktest pty_calls --smp 2 --timeout 120)
