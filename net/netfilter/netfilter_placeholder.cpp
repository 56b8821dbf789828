// PLACEHOLDER for netfilter's hook chains, until netfilter lands (its issue replaces this
// file with the hook registry). No hook can be registered yet, so every hook point accepts
// at once and its caller runs the continuation itself; no module registers a range of socket
// options, so none is known.
#include <ombri/errno.h>
#include <ombri/netfilter.h>
#include <ombri/socket.h>

int nf_hook(u8, unsigned int, struct net *, struct sock *, struct sk_buff *, struct net_device *,
	    struct net_device *, nf_okfn_t)
{
	return 1;
}

int nf_setsockopt(struct sock *, u8, int, struct sockopt_buf, unsigned int) { return -ENOPROTOOPT; }
int nf_getsockopt(struct sock *, u8, int, struct sockopt_buf, int *) { return -ENOPROTOOPT; }
int compat_nf_setsockopt(struct sock *, u8, int, struct sockopt_buf, unsigned int) { return -ENOPROTOOPT; }
int compat_nf_getsockopt(struct sock *, u8, int, struct sockopt_buf, int *) { return -ENOPROTOOPT; }
