// PLACEHOLDER for IPsec's inbound policy check, until IPsec lands (its issue replaces this
// file). No policy can be installed yet, so every packet passes and forwarded packets keep
// the route they have.
#include <ombri/ip.h>

bool xfrm4_policy_check(struct sock *, int, struct sk_buff *) { return true; }
int xfrm4_route_forward(struct sk_buff *) { return 1; }
