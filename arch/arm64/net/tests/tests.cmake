# BPF programs compiled for real: on a CPU with the atomic instructions and on one without
# them (the exclusive-loop add).
ombri_qemu_test(NAME ktest.bpf_jit ARGS --ktest bpf_jit --smp 4)
ombri_qemu_test(NAME ktest.bpf_jit.cortex-a57 ARGS --ktest bpf_jit --smp 4 --cpu cortex-a57)
