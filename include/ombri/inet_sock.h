/* The inet socket: what every IPv4 socket keeps beside its sock (its addresses and ports, the
 * IP settings of its SOL_IP options), and the inet half of a connection request. */
#ifndef OMBRI_INET_SOCK_H
#define OMBRI_INET_SOCK_H

#include <ombri/request_sock.h>
#include <ombri/sock.h>
#include <uapi/ombri/in.h>

struct ip_options_rcu;
struct ip_mc_socklist;
struct ipv6_pinfo;

struct inet_sock {
	struct sock sk;
	struct ipv6_pinfo *pinet6;
#define inet_daddr sk.__sk_common.skc_daddr
#define inet_rcv_saddr sk.__sk_common.skc_rcv_saddr
#define inet_dport sk.__sk_common.skc_dport
#define inet_num sk.__sk_common.skc_num
	__be32 inet_saddr;
	__s16 uc_ttl;
	__u16 cmsg_flags;
	__be16 inet_sport;
	__u16 inet_id;
	struct ip_options_rcu *inet_opt;
	int rx_dst_ifindex;
	__u8 tos;
	__u8 min_ttl;
	__u8 mc_ttl;
	__u8 pmtudisc;
	__u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1,
		nodefrag : 1;
	__u8 bind_address_no_port : 1, defer_connect : 1;
	__u8 rcv_tos;
	__u8 convert_csum;
	int uc_index;
	int mc_index;
	__be32 mc_addr;
	struct ip_mc_socklist *mc_list;
};

static inline struct inet_sock *inet_sk(const struct sock *sk) { return (struct inet_sock *)sk; }

/* The inet half of a request: the four-tuple, the interface and mark it came with, and the
 * options it carried. */
struct inet_request_sock {
	struct request_sock req;
#define ir_loc_addr req.__req_common.skc_rcv_saddr
#define ir_rmt_addr req.__req_common.skc_daddr
#define ir_num req.__req_common.skc_num
#define ir_rmt_port req.__req_common.skc_dport
#define ir_v6_rmt_addr req.__req_common.skc_v6_daddr
#define ir_v6_loc_addr req.__req_common.skc_v6_rcv_saddr
#define ir_iif req.__req_common.skc_bound_dev_if
#define ir_cookie req.__req_common.skc_cookie
#define ireq_net req.__req_common.skc_net
#define ireq_state req.__req_common.skc_state
#define ireq_family req.__req_common.skc_family
	u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
		no_srccheck : 1, smc_ok : 1;
	u32 ir_mark;
	struct ip_options_rcu *ireq_opt;
};

static inline struct inet_request_sock *inet_rsk(const struct request_sock *sk)
{
	return (struct inet_request_sock *)sk;
}

__BEGIN_DECLS
/* A protocol state change, announced to the "inet_sock_set_state" event. */
void inet_sk_set_state(struct sock *sk, int state);
__END_DECLS
static inline void inet_sk_state_store(struct sock *sk, int newstate)
{
	smp_store_release(&sk->sk_state, (unsigned char)newstate);
}

/* The IPv4 source of a sock hashed anywhere: a full, time-wait or request socket. */
static inline __be32 inet_sk_rcv_saddr(const struct sock *sk) { return sk->__sk_common.skc_rcv_saddr; }

#endif
