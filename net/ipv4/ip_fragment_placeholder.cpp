// PLACEHOLDER for IPv4 reassembly, until the fragment queues land (their step of the packet
// layer replaces this file). A fragment cannot be reassembled yet: it is counted as a
// reassembly request that failed and dropped.
#include <ombri/errno.h>
#include <ombri/ip.h>
#include <ombri/net_namespace.h>

int ip_defrag(struct net *net, struct sk_buff *skb, u32)
{
	__IP_INC_STATS(net, IPSTATS_MIB_REASMREQDS);
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -ENOMEM;
}
