# Network namespaces from a user program of both ABIs, on four CPUs.
ombri_qemu_test(NAME ktest.net_calls ARGS --ktest net_calls --smp 4)
