// The verifier and run-time operations by program type. Every slot starts empty; each
// program type's owner installs its tables when that type is built.
#include <ombri/bpf.h>

const struct bpf_verifier_ops *bpf_verifier_ops_table[__MAX_BPF_PROG_TYPE];
const struct bpf_prog_ops *bpf_prog_type_table[__MAX_BPF_PROG_TYPE];
