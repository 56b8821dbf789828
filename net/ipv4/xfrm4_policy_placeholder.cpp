// PLACEHOLDER for IPsec's policy checks, until IPsec lands (its issue replaces this
// file). No policy can be installed yet, so every packet passes, forwarded packets keep
// the route they have and an output look-up returns the route it was given. No key manager is registered, so a per-socket policy can be cleared
// (length 0) but never given.
#include <ombri/errno.h>
#include <ombri/ip.h>
#include <ombri/socket.h>
#include <ombri/xfrm.h>

#include "icmp_internal.h"

bool xfrm4_policy_check(struct sock *, int, struct sk_buff *) { return true; }
int xfrm4_route_forward(struct sk_buff *) { return 1; }

int xfrm_user_policy(struct sock *, int, struct sockopt_buf optval, int optlen)
{
	if (optlen <= 0 || optlen > 4096)
		return optlen == 0 && !optval.kernel ? 0 : -EMSGSIZE;
	return -EINVAL;
}

// No output policy either: every route is handed back as it came.
struct dst_entry *xfrm_lookup(struct net *, struct dst_entry *dst_orig, const struct flowi *, const struct sock *, int)
{
	return dst_orig;
}
