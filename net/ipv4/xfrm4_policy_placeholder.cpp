// PLACEHOLDER for IPsec's inbound policy check, until IPsec lands (its issue replaces this
// file). No policy can be installed yet, so every packet passes.
#include <ombri/ip.h>

bool xfrm4_policy_check(struct sock *, int, struct sk_buff *) { return true; }
