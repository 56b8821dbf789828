// PLACEHOLDER for the IPv4 option parser, until "IPv4 control protocols" lands (its issue
// replaces this file with the options code). Option bytes are refused, so a packet with
// options never passes the receive checks and no later option step is reached.
#include <ombri/errno.h>
#include <ombri/bug.h>
#include <ombri/ip.h>

int ip_options_compile(struct net *, struct ip_options *, struct sk_buff *) { return -EINVAL; }

// Reached only behind a parsed source route, which the refusal above never yields.
int ip_options_rcv_srr(struct sk_buff *, struct net_device *) { return -EINVAL; }

// Reached only for a packet whose options were parsed, which the refusal above never yields.
void ip_options_fragment(struct sk_buff *) { WARN_ON_ONCE(1); }

// Reached only for a forwarded packet with parsed options: never, as above.
void ip_forward_options(struct sk_buff *) { WARN_ON_ONCE(1); }
