// PLACEHOLDER for ICMP's sending side, until "IPv4 control protocols" lands (its issue
// replaces this file). Nothing is sent: each message IPv4 would send is handed, with the
// packet it quotes, to the test hook, which records it.
#include <ombri/icmp.h>
#include <ombri/net_namespace.h>
#include <ombri/snmp.h>

struct icmp_test_hook *icmp_test_hook;

void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *)
{
	struct icmp_test_hook *h = __atomic_load_n(&icmp_test_hook, __ATOMIC_ACQUIRE);
	if (h && h->icmp_send)
		h->icmp_send(skb, type, code, info);
}

// Messages IPv4 sockets build themselves count by their type.
void icmp_out_count(struct net *net, unsigned char type)
{
	__atomic_fetch_add(&net->mib.icmpmsg_statistics->mibs[type + 256], 1, __ATOMIC_RELAXED);
	SNMP_ADD_STATS(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS, 1);
}
