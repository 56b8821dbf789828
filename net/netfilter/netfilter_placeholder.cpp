// PLACEHOLDER for netfilter's hook chains, until netfilter lands (its issue replaces this
// file with the hook registry). No hook can be registered yet, so every hook point accepts
// at once and its caller runs the continuation itself.
#include <ombri/netfilter.h>

int nf_hook(u8, unsigned int, struct net *, struct sock *, struct sk_buff *, struct net_device *,
	    struct net_device *, nf_okfn_t)
{
	return 1;
}
