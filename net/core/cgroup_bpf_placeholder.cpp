// PLACEHOLDER for the control-group programs on socket options, until they land (that work
// deletes this file): no program can be attached, so the switch stays off and a filter,
// were it run, would let every option and packet through unchanged.
#include <ombri/bpf-cgroup.h>
#include <ombri/export.h>

DEFINE_STATIC_KEY_FALSE(cgroup_bpf_enabled_key);
EXPORT_SYMBOL(cgroup_bpf_enabled_key);

int __cgroup_bpf_run_filter_setsockopt(struct sock *sk, int *level, int *optname, char __user *optval, int *optlen,
				       char **kernel_optval)
{
	return 0;
}

int __cgroup_bpf_run_filter_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
				       int __user *optlen, int max_optlen, int retval)
{
	return retval;
}

int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, int type) { return 0; }
