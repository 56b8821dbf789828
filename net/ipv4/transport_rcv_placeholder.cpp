// PLACEHOLDER for the receive-side services of IPv4's transports, until the TCP issues and
// "IPv4 control protocols" land (each replaces its part of this file; UDP's early
// demultiplexer is its own now). TCP's early demultiplexing finds no socket, no raw socket
// takes a copy, and the router-alert chain stays empty, so raw_rcv is never reached;
// "sockstat" counts no TCP, UDP, UDP-Lite or raw socket and no transport memory.
#include "proc_internal.h"

#include <ombri/ip.h>
#include <ombri/netdevice.h>

int tcp_v4_early_demux(struct sk_buff *) { return 0; }
int raw_local_deliver(struct sk_buff *, int) { return 0; }

int raw_rcv(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return NET_RX_DROP;
}

void inet_sockstat_read(struct net *, struct inet_sockstat *st) { *st = {}; }
