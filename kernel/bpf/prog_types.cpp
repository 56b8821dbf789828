// The verifier and run-time operations by program type. Each program type's owner installs
// its tables when that type is built; an empty slot refuses loads of its type.
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>

static_assert(BPF_PROG_TYPE_CGROUP_DEVICE == 15 && BPF_PROG_TYPE_CGROUP_SYSCTL == 23 &&
		      BPF_PROG_TYPE_CGROUP_SOCKOPT == 25,
	      "the slots below");

const struct bpf_verifier_ops *bpf_verifier_ops_table[__MAX_BPF_PROG_TYPE] = {
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 0-7
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,		 // 8-14
	&cg_dev_verifier_ops,							 // 15 device access
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,		 // 16-22
	&cg_sysctl_verifier_ops,						 // 23 sysctl access
	nullptr,								 // 24
	&cg_sockopt_verifier_ops,						 // 25 socket options
};

const struct bpf_prog_ops *bpf_prog_type_table[__MAX_BPF_PROG_TYPE] = {
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, // 0-7
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,		 // 8-14
	&cg_dev_prog_ops,							 // 15 device access
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,		 // 16-22
	&cg_sysctl_prog_ops,							 // 23 sysctl access
	nullptr,								 // 24
	&cg_sockopt_prog_ops,							 // 25 socket options
};
