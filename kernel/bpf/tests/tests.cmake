# The bpf call from a user program of each ABI under QEMU, through both tables' slots.
ombri_qemu_test(NAME ktest.bpf_calls ARGS --ktest bpf_calls --smp 4)
