# The I/O ring from user programs of both ABIs (usr/uring_calls.c) on four CPUs, and again
# on a CPU without LSE and PAN.
ombri_qemu_test(NAME ktest.uring_calls ARGS --ktest uring_calls --smp 4 --cpu cortex-a76 --timeout 240)
ombri_qemu_test(NAME ktest.uring_calls.cortex-a57 ARGS --ktest uring_calls --smp 4 --cpu cortex-a57 --timeout 240)
# The real peer: Debian's liburing, loaded by Debian's python3 with ctypes in the guest.
ombri_python3_test(NAME peer.python3.liburing SCRIPT io_uring/tests/liburing_peer.py ARGS --smp 4)
