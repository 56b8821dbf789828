/* Control-group programs on socket options: a switch that is on while any such program is
 * attached, and the two filters the option calls run then. */
#ifndef OMBRI_BPF_CGROUP_H
#define OMBRI_BPF_CGROUP_H

#include <ombri/jump_label.h>
#include <ombri/types.h>

#ifndef __user
#define __user
#endif

struct sock;
struct sk_buff;

__BEGIN_DECLS
DECLARE_STATIC_KEY_FALSE(cgroup_bpf_enabled_key);
/* < 0: the call fails with it; 1: the option is not applied and the call gives 0; 0: go on,
 * with *kernel_optval (when set) as a kernel buffer replacing the value, freed by the caller. */
int __cgroup_bpf_run_filter_setsockopt(struct sock *sk, int *level, int *optname, char __user *optval, int *optlen,
				       char **kernel_optval);
/* The call's result after the programs saw it. */
int __cgroup_bpf_run_filter_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
				       int __user *optlen, int max_optlen, int retval);
/* 0 to let a received or sent packet on; a negative error to drop it. */
int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, int type);
__END_DECLS

#define cgroup_bpf_enabled static_branch_unlikely(&cgroup_bpf_enabled_key)

#endif
