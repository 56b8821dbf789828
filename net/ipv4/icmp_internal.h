// What ICMP reaches of its neighbours inside IPv4: the raw sockets' error delivery, the
// ping sockets' receive and error sides, the transform layer's route look-up, and the
// bucket's random draw (host tests fix it).
#pragma once

#include <ombri/flow.h>
#include <ombri/ip.h>

struct dst_entry;

#define XFRM_LOOKUP_ICMP 0x1

__BEGIN_DECLS
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
bool ping_rcv(struct sk_buff *skb);
void ping_err(struct sk_buff *skb, int offset, u32 info);
struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      const struct sock *sk, int flags);
extern u32 (*icmp_global_draw)(u32 range);
__END_DECLS
