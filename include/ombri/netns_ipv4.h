/* IPv4's part of a network namespace. Its per-namespace set-up fills the settings when IPv4
 * lands; the packet helpers that read them already see the fields. */
#ifndef OMBRI_NETNS_IPV4_H
#define OMBRI_NETNS_IPV4_H

#include <ombri/siphash.h>

struct hlist_head;
struct fib_table;
struct ipv4_devconf;
struct fib_notifier_ops;
struct fib_rules_ops;
struct sock;
struct ctl_table_header;
struct inet_peer_base;
struct ip_ra_chain;
struct fqdir;

struct netns_ipv4 {
	int sysctl_tcp_timestamps; // 1: timestamps with random offsets; 2: without offsets; 0: off
	struct ipv4_devconf *devconf_all;
	struct ipv4_devconf *devconf_dflt;
	struct ctl_table_header *forw_hdr; /* net/ipv4/ip_forward */
	struct hlist_head *fib_table_hash; /* 256 buckets by table id */
	struct fib_table *fib_main;
	struct fib_table *fib_default;
	bool fib_has_custom_rules;
	bool fib_has_custom_local_routes;
	bool fib_offload_disabled;
	int fib_num_tclassid_users;
	unsigned int fib_rules_require_fldissect;
	int dev_addr_genid;  /* atomic: moves with every address change */
	unsigned int fib_seq; /* FIB notifier sequence, under the RTNL */
	struct fib_notifier_ops *notifier_ops;
	struct fib_rules_ops *rules_ops;
	struct sock *fibnl; /* the FIB look-up protocol's kernel socket */
	int rt_genid;       /* the route generation: cached routes of older ones are stale */
	int fnhe_genid;     /* the exceptions' generation: "flush" moves it */
	struct inet_peer_base *peers;
	struct ctl_table_header *route_hdr; /* net/ipv4/route */
	struct ip_ra_chain *ra_chain; /* router-alert sockets, RCU */
	int sysctl_ip_early_demux;
	int sysctl_tcp_early_demux;
	int sysctl_udp_early_demux;
	int sysctl_ip_default_ttl;
	int sysctl_ip_fwd_use_pmtu;
	int sysctl_ip_fwd_update_priority;
	struct fqdir *fqdir; /* IPv4 reassembly's queues */
	siphash_key_t ip_id_key; /* identifiers' hash key, drawn on first use */
	struct ctl_table_header *frags_hdr;
};

struct net;

#ifdef __cplusplus
extern "C" {
#endif
/* The namespace's range of ports handed out to unbound sockets, and the first port an
 * unprivileged bind may take. */
void inet_get_local_port_range(struct net *net, int *low, int *high);
int inet_prot_sock(struct net *net);
#ifdef __cplusplus
}
#endif

#endif
