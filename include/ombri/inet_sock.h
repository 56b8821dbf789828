/* The inet socket: what every IPv4 socket keeps beside the generic socket (its addresses
 * and ports, the IP-level options, the receive control-message choices, the cork of a
 * pending datagram), the send-side parameters a message's control data fills, and the inet
 * half of a connection request. */
#ifndef OMBRI_INET_SOCK_H
#define OMBRI_INET_SOCK_H

#include <ombri/flow.h>
#include <ombri/ip.h>
#include <ombri/rcupdate.h>
#include <ombri/request_sock.h>
#include <ombri/sock.h>
#include <ombri/uio.h>
#include <uapi/ombri/in.h>

struct ip_mc_socklist;
struct ipv6_pinfo;

/* A socket's own options: the parsed block and its bytes right behind it, freed after a
 * grace period when replaced. */
struct ip_options_rcu {
	struct rcu_head rcu;
	struct ip_options opt;
	unsigned char data[40];
};

/* Send-side parameters: the socket-level cookie, then what IP-level control messages and
 * the socket's defaults choose. */
struct ipcm_cookie {
	struct sockcm_cookie sockc;
	__be32 addr;
	int oif;
	struct ip_options_rcu *opt;
	__u8 ttl;
	__s16 tos;
	char priority;
	__u16 gso_size;
};

/* The state of a datagram being built: the socket's pending one, or a one-shot build's. */
#define IPCORK_OPT 1
#define IPCORK_ALLFRAG 2
struct inet_cork {
	unsigned int flags;
	__be32 addr;
	struct ip_options *opt; /* room for a block and 40 option bytes, kept across corks */
	unsigned int fragsize;
	int length;
	struct dst_entry *dst;
	u8 tx_flags;
	__u8 ttl;
	__s16 tos;
	char priority;
	__u16 gso_size;
	u64 transmit_time;
	u32 mark;
};
struct inet_cork_full {
	struct inet_cork base;
	struct flowi fl;
};

/* Which control messages receive produces (`cmsg_flags`). */
#define IP_CMSG_PKTINFO 0x1
#define IP_CMSG_TTL 0x2
#define IP_CMSG_TOS 0x4
#define IP_CMSG_RECVOPTS 0x8
#define IP_CMSG_RETOPTS 0x10
#define IP_CMSG_PASSSEC 0x20
#define IP_CMSG_ORIGDSTADDR 0x40
#define IP_CMSG_CHECKSUM 0x80
#define IP_CMSG_RECVFRAGSIZE 0x100
#define IP_CMSG_ALL 0x1ff

/* The two ECN bits of the TOS byte. */
#define INET_ECN_MASK 3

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
	__u8 bind_address_no_port : 1, recverr_rfc4884 : 1, defer_connect : 1;
	__u8 rcv_tos;
	__u8 convert_csum;
	int uc_index;
	int mc_index;
	__be32 mc_addr;
	struct ip_mc_socklist *mc_list;
	struct inet_cork_full cork;
};

/* What a reply sent for a packet without a full socket is built from. */
#define IP_REPLY_ARG_NOSRCCHECK 1
struct ip_reply_arg {
	struct kvec iov[1];
	int flags;
	__wsum csum;
	int csumoffset; /* 16-bit word of the transport checksum, negative for none */
	int bound_dev_if;
	u8 tos;
	kuid_t uid;
};

static inline struct inet_sock *inet_sk(const struct sock *sk) { return (struct inet_sock *)sk; }

/* In a received packet's control block, over the first eight bytes of `inet_skb_parm`:
 * `iif` becomes the interface index. */
#define PKTINFO_SKB_CB(skb) ((struct in_pktinfo *)((skb)->cb))
static_assert(__builtin_offsetof(struct in_pktinfo, ipi_ifindex) == __builtin_offsetof(struct inet_skb_parm, iif),
	      "packet info over the IPv4 control block");

static inline void ipcm_init(struct ipcm_cookie *ipcm)
{
	*ipcm = {};
	ipcm->tos = -1;
}
static inline void ipcm_init_sk(struct ipcm_cookie *ipcm, const struct inet_sock *inet)
{
	ipcm_init(ipcm);
	ipcm->sockc.mark = inet->sk.sk_mark;
	ipcm->sockc.tsflags = inet->sk.sk_tsflags;
	ipcm->oif = inet->sk.sk_bound_dev_if;
	ipcm->addr = inet->inet_saddr;
}

/* The flow flags a socket's lookups carry: any source for transparent sockets and those
 * that write their own headers. */
static inline __u8 inet_sk_flowi_flags(const struct sock *sk)
{
	__u8 flags = 0;
	if (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl)
		flags |= FLOWI_FLAG_ANYSRC;
	return flags;
}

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

/* The routing bits of the socket's TOS, with the on-link bit of SO_DONTROUTE. */
#define RT_TOS(tos) ((tos) & IPTOS_TOS_MASK)
#define RT_CONN_FLAGS(sk) (RT_TOS(inet_sk(sk)->tos) | sock_flag(sk, SOCK_LOCALROUTE))
#define RT_CONN_FLAGS_TOS(sk, tos) (RT_TOS(tos) | sock_flag(sk, SOCK_LOCALROUTE))

#endif
