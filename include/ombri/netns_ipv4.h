/* IPv4's part of a network namespace: the route and address state, and every setting of the
 * "net/ipv4" files. The ICMP, IGMP, TCP and UDP settings read 0 until those protocols' own
 * per-namespace set-up gives them their defaults. */
#ifndef OMBRI_NETNS_IPV4_H
#define OMBRI_NETNS_IPV4_H

#include <ombri/atomic.h>
#include <ombri/mutex.h>
#include <ombri/seqlock.h>
#include <ombri/siphash.h>
#include <ombri/uidgid.h>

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
struct tcp_congestion_ops;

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
	struct mutex ra_mutex;        /* the writers of ra_chain */
	int sysctl_ip_early_demux;
	int sysctl_tcp_early_demux;
	int sysctl_udp_early_demux;
	int sysctl_ip_default_ttl;
	int sysctl_ip_fwd_use_pmtu;
	int sysctl_ip_fwd_update_priority;
	struct fqdir *fqdir; /* IPv4 reassembly's queues */
	siphash_key_t ip_id_key; /* identifiers' hash key, drawn on first use */
	struct ctl_table_header *frags_hdr;
	struct ctl_table_header *ipv4_hdr; /* the per-namespace "net/ipv4" table */

	int sysctl_icmp_echo_ignore_all;
	int sysctl_icmp_echo_ignore_broadcasts;
	int sysctl_icmp_ignore_bogus_error_responses;
	int sysctl_icmp_errors_use_inbound_ifaddr;
	int sysctl_icmp_ratelimit;
	int sysctl_icmp_ratemask;
	struct sock **icmp_sk; /* per CPU (alloc_percpu): each CPU's control socket for replies and errors */
	struct {
		seqlock_t lock;
		kgid_t range[2];
	} ping_group_range;
	int sysctl_tcp_ecn;
	int sysctl_tcp_ecn_fallback;
	int sysctl_ip_dynaddr;
	/* The ports handed out to unbound sockets, read under the lock. */
	struct {
		seqlock_t lock;
		int range[2];
		bool warned; /* the same-parity message was logged */
	} ip_local_ports;
	unsigned long *sysctl_local_reserved_ports;   /* 65536 bits */
	unsigned long *sysctl_local_unbindable_ports; /* 65536 bits */
	int sysctl_ip_no_pmtu_disc;
	int sysctl_ip_nonlocal_bind;
	int sysctl_fwmark_reflect;
	int sysctl_tcp_fwmark_accept;
	int sysctl_tcp_mtu_probing;
	int sysctl_tcp_base_mss;
	int sysctl_tcp_min_snd_mss;
	int sysctl_tcp_mtu_probe_floor;
	int sysctl_tcp_probe_threshold;
	unsigned int sysctl_tcp_probe_interval;
	int sysctl_igmp_llm_reports;
	int sysctl_igmp_max_memberships;
	int sysctl_igmp_max_msf;
	int sysctl_igmp_qrv;
	int sysctl_tcp_keepalive_time;
	int sysctl_tcp_keepalive_probes;
	int sysctl_tcp_keepalive_intvl;
	int sysctl_tcp_syn_retries;
	int sysctl_tcp_synack_retries;
	int sysctl_tcp_syncookies;
	int sysctl_tcp_reordering;
	int sysctl_tcp_retries1;
	int sysctl_tcp_retries2;
	int sysctl_tcp_orphan_retries;
	int sysctl_tcp_fin_timeout;
	unsigned int sysctl_tcp_notsent_lowat;
	int sysctl_tcp_tw_reuse;
	int sysctl_tcp_max_tw_buckets;
	int sysctl_max_syn_backlog;
	int sysctl_tcp_fastopen;
	unsigned int sysctl_tcp_fastopen_blackhole_timeout;
	atomic_t tfo_active_disable_times; /* Fast Open blackholes detected */
	int sysctl_ip_prot_sock; /* the first port an unprivileged bind may take */
	int sysctl_tcp_sack;
	int sysctl_tcp_window_scaling;
	int sysctl_tcp_early_retrans;
	int sysctl_tcp_recovery;
	int sysctl_tcp_thin_linear_timeouts;
	int sysctl_tcp_slow_start_after_idle;
	int sysctl_tcp_retrans_collapse;
	int sysctl_tcp_stdurg;
	int sysctl_tcp_rfc1337;
	int sysctl_tcp_abort_on_overflow;
	int sysctl_tcp_fack;
	int sysctl_tcp_max_reordering;
	int sysctl_tcp_dsack;
	int sysctl_tcp_app_win;
	int sysctl_tcp_adv_win_scale;
	int sysctl_tcp_frto;
	int sysctl_tcp_nometrics_save;
	int sysctl_tcp_moderate_rcvbuf;
	int sysctl_tcp_tso_win_divisor;
	int sysctl_tcp_workaround_signed_windows;
	int sysctl_tcp_limit_output_bytes;
	int sysctl_tcp_challenge_ack_limit;
	int sysctl_tcp_min_tso_segs;
	int sysctl_tcp_min_rtt_wlen;
	int sysctl_tcp_autocorking;
	int sysctl_tcp_invalid_ratelimit;
	int sysctl_tcp_pacing_ss_ratio;
	int sysctl_tcp_pacing_ca_ratio;
	int sysctl_tcp_wmem[3];
	int sysctl_tcp_rmem[3];
	unsigned long sysctl_tcp_comp_sack_delay_ns;
	int sysctl_tcp_comp_sack_nr;
	const struct tcp_congestion_ops *tcp_congestion_control; /* the default; RCU, held by a module reference */
	int sysctl_udp_rmem_min;
	int sysctl_udp_wmem_min;
};

struct net;

#ifdef __cplusplus
extern "C" {
#endif
/* The namespace's range of ports handed out to unbound sockets, and the first port an
 * unprivileged bind may take. */
void inet_get_local_port_range(struct net *net, int *low, int *high);
int inet_prot_sock(struct net *net);
/* Ports of "ip_local_reserved_ports", skipped by automatic port choice, and of
 * "ip_local_unbindable_ports", refused to bind. */
bool inet_is_local_reserved_port(struct net *net, unsigned short port);
bool inet_is_local_unbindable_port(struct net *net, unsigned short port);
#ifdef __cplusplus
}
#endif

#endif
