// IPv4's start-up. The route settings come first, then the route lists and cache the FIB's
// next hops keep routes in, then the address layer (the FIB listens on its chain, and the
// FIB's per-namespace set-up reads the settings blocks the address layer's makes), the
// FIB, the per-namespace route state and the route query, each namespace's counters and
// defaults, and last the packet type through which devices hand IPv4 up.
#include "arp_internal.h"
#include "proc_internal.h"
#include "ping_internal.h"
#include "raw_internal.h"

#include <ombri/errno.h>
#include <ombri/af_inet.h>
#include <ombri/inet_init.h>
#include <ombri/ip.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/panic.h>
#include <ombri/slab.h>
#include <ombri/cpumask.h>
#include <ombri/inetdevice.h>
#include <ombri/inetpeer.h>
#include <ombri/ip_fib.h>
#include <ombri/printk.h>
#include <ombri/route.h>
#include <ombri/icmp.h>
#include <ombri/protocol.h>
#include <ombri/udp.h>

u64 snmp_get_cpu_field(void __percpu *mib, int cpu, int offt)
{
	return ((u64 *)per_cpu_ptr(mib, cpu))[offt];
}

u64 snmp_fold_field(void __percpu *mib, int offt)
{
	u64 sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += snmp_get_cpu_field(mib, cpu, offt);
	return sum;
}

namespace {

void ipv4_mib_free(struct net *net)
{
	struct netns_mib *m = &net->mib;
	free_percpu(m->tcp_statistics);
	free_percpu(m->ip_statistics);
	free_percpu(m->net_statistics);
	free_percpu(m->udp_statistics);
	free_percpu(m->udplite_statistics);
	free_percpu(m->icmp_statistics);
	kfree(m->icmpmsg_statistics);
	*m = {};
}

} // namespace

extern "C" {
int ipv4_mib_net_init(struct net *net);
void ipv4_mib_net_exit(struct net *net);
int inet_net_defaults_init(struct net *net);
int ipfrag_init(void);
}

int ipv4_mib_net_init(struct net *net)
{
	struct netns_mib *m = &net->mib;
	m->tcp_statistics = alloc_percpu(struct tcp_mib);
	m->ip_statistics = alloc_percpu(struct ipstats_mib);
	m->net_statistics = alloc_percpu(struct ombri_mib);
	m->udp_statistics = alloc_percpu(struct udp_mib);
	m->udplite_statistics = alloc_percpu(struct udp_mib);
	m->icmp_statistics = alloc_percpu(struct icmp_mib);
	m->icmpmsg_statistics = (struct icmpmsg_mib *)kzalloc(sizeof(struct icmpmsg_mib), GFP_KERNEL);
	if (!m->tcp_statistics || !m->ip_statistics || !m->net_statistics || !m->udp_statistics ||
	    !m->udplite_statistics || !m->icmp_statistics || !m->icmpmsg_statistics) {
		ipv4_mib_free(net);
		return -ENOMEM;
	}
	// TCP's fixed values, seeded on one CPU: the sums read them once.
	SNMP_ADD_STATS(m->tcp_statistics, TCP_MIB_RTOALGORITHM, 1);
	SNMP_ADD_STATS(m->tcp_statistics, TCP_MIB_RTOMIN, 200);
	SNMP_ADD_STATS(m->tcp_statistics, TCP_MIB_RTOMAX, 120000);
	SNMP_ADD_STATS(m->tcp_statistics, TCP_MIB_MAXCONN, -1);
	return 0;
}

void ipv4_mib_net_exit(struct net *net) { ipv4_mib_free(net); }

int inet_net_defaults_init(struct net *net)
{
	net->ipv4.sysctl_ip_default_ttl = 64;
	net->ipv4.sysctl_ip_fwd_update_priority = 1;
	net->ipv4.sysctl_ip_early_demux = 1;
	net->ipv4.sysctl_tcp_early_demux = 1;
	net->ipv4.sysctl_udp_early_demux = 1;
	seqlock_init(&net->ipv4.ip_local_ports.lock);
	net->ipv4.ip_local_ports.range[0] = 32768;
	net->ipv4.ip_local_ports.range[1] = 60999;
	net->ipv4.sysctl_ip_prot_sock = 1024; // ports below need CAP_NET_BIND_SERVICE
	// No group may open ping sockets: the empty range.
	seqlock_init(&net->ipv4.ping_group_range.lock);
	net->ipv4.ping_group_range.range[0] = KGIDT_INIT(1);
	net->ipv4.ping_group_range.range[1] = KGIDT_INIT(0);
	net->ipv4.sysctl_ip_dynaddr = 0;
	net->ipv4.sysctl_igmp_llm_reports = 1;
	net->ipv4.sysctl_igmp_max_memberships = 20;
	net->ipv4.sysctl_igmp_max_msf = 10;
	net->ipv4.sysctl_igmp_qrv = 2;
	mutex_init(&net->ipv4.ra_mutex);
	return 0;
}

namespace {

/* The protocols' own switch entries, in the order they register; each protocol's work adds
 * its row. UDP's comes before ping's, so that a datagram socket of protocol 0 is UDP. */
struct inet_protosw udp_protosw = {
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDP,
	.prot = &udp_prot,
	.ops = &inet_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

struct inet_protosw ping_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_ICMP,
	.prot = &ping_prot,
	.ops = &inet_raw_sock_ops, /* datagram_poll: UDP's poll is no ping socket's */
	.flags = INET_PROTOSW_REUSE,
};

struct inet_protosw raw_protosw = {
	.list = {},
	.type = SOCK_RAW,
	.protocol = IPPROTO_IP, /* any protocol */
	.prot = &raw_prot,
	.ops = &inet_raw_sock_ops,
	.flags = INET_PROTOSW_REUSE,
};

struct inet_protosw *const inet_builtin_protosw[] = {
	&udp_protosw,
	&ping_protosw,
	&raw_protosw,
};

const struct net_protocol icmp_protocol = {
	.handler = icmp_rcv,
	.err_handler = icmp_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

const struct net_protocol udp_protocol = {
	.handler = udp_rcv,
	.err_handler = udp_err,
	.no_policy = 1,
	.netns_ok = 1,
};

void inet_register_builtin_protosw()
{
	inet_protosw_init();
	for (struct inet_protosw *q : inet_builtin_protosw)
		if (q)
			inet_register_protosw(q);
}

struct pernet_operations ipv4_mib_ops = {
	.init = ipv4_mib_net_init,
	.exit = ipv4_mib_net_exit,
};

struct pernet_operations af_inet_ops = {
	.init = inet_net_defaults_init,
};

struct packet_type ip_packet_type = {
	.type = cpu_to_be16(ETH_P_IP),
	.func = ip_rcv,
	.list_func = ip_list_rcv,
};

} // namespace

int inet_init(void)
{
	// The socket protocols, each with its object cache; IPv4 stays absent when one fails.
	int err = proto_register(&udp_prot, 1);
	if (err)
		return err;
	err = proto_register(&raw_prot, 1);
	if (err) {
		proto_unregister(&udp_prot);
		return err;
	}
	err = proto_register(&ping_prot, 1);
	if (err) {
		proto_unregister(&raw_prot);
		proto_unregister(&udp_prot);
		return err;
	}
	(void)sock_register(&inet_family_ops);
	err = ip_static_sysctl_init();
	if (err)
		pr_crit("%s: cannot register the route settings\n", __func__);
	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		pr_crit("IPv4: %s: Cannot add ICMP protocol\n", __func__);
	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		pr_crit("IPv4: %s: Cannot add UDP protocol\n", __func__);
	inet_register_builtin_protosw();
	// The neighbour table before the routes that resolve through it.
	arp_init();
	// The identifier table; it stops the kernel when it cannot be made.
	ip_idents_init();
	err = ip_rt_init_early();
	if (err)
		return err;
	err = devinet_init();
	if (err) {
		pr_crit("%s: cannot set up IPv4 addresses\n", __func__);
		return err;
	}
	err = ip_fib_init();
	if (err)
		return err;
	err = ip_rt_init_late();
	if (err)
		return err;
	inet_initpeers();
	if (register_pernet_subsys(&ipv4_mib_ops))
		panic("%s: Cannot init ipv4 mibs\n", __func__);
	tcp_init();
	udp_init();
	udplite4_register();
	ping_init();
	// Every namespace's control sockets, one per possible CPU, send ICMP's replies and errors.
	if (icmp_init() < 0)
		panic("Failed to create the ICMP control socket.\n");
	if (register_pernet_subsys(&af_inet_ops))
		pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", __func__);
	// The proc files, raw, udp, icmp and the statistics; without them IPv4 still works, and
	// nothing is said of a failure.
	if (!raw_proc_init() && !udp4_proc_init() && !ping_proc_init())
		ip_misc_proc_init();
	ipfrag_init();
	dev_add_pack(&ip_packet_type);
	return 0;
}
