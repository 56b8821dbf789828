# The I/O ring from user programs of both ABIs (usr/uring_calls.c) on four CPUs, and again
# on a CPU without LSE and PAN.
ombri_qemu_test(NAME ktest.uring_calls ARGS --ktest uring_calls --smp 4 --cpu cortex-a76 --timeout 240)
ombri_qemu_test(NAME ktest.uring_calls.cortex-a57 ARGS --ktest uring_calls --smp 4 --cpu cortex-a57 --timeout 240)
