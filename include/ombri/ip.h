/* IPv4's packet layer: the control block a packet carries through it, the entry points of
 * receive, delivery, forwarding and output, and the header helpers they share. */
#ifndef OMBRI_IP_H
#define OMBRI_IP_H

#include <ombri/checksum.h>
#include <ombri/rcupdate.h>
#include <ombri/skbuff.h>
#include <uapi/ombri/ip.h>

struct net;
struct sock;
struct net_device;
struct packet_type;
struct dst_entry;

#define IP_CE 0x8000     /* congestion, never set on the wire */
#define IP_DF 0x4000     /* don't fragment */
#define IP_MF 0x2000     /* more fragments */
#define IP_OFFSET 0x1FFF /* the fragment offset, in 8-byte units */
#define IP_MAX_MTU 0xFFFFU

/* A socket's path-MTU modes. */
#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2
#define IP_PMTUDISC_PROBE 3
#define IP_PMTUDISC_INTERFACE 4
#define IP_PMTUDISC_OMIT 5

/* Head room a device's link-layer header needs, in 16-byte units plus one. */
#define LL_RESERVED_SPACE(dev) ((((dev)->hard_header_len + (dev)->needed_headroom) & ~15U) + 16U)

/* The parsed options; their bytes stay in the header. */
struct ip_options {
	__be32 faddr;
	__be32 nexthop;
	unsigned char optlen;
	unsigned char srr;
	unsigned char rr;
	unsigned char ts;
	unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1,
		ts_needaddr : 1;
	unsigned char router_alert;
	unsigned char cipso;
	unsigned char __pad2;
};
static_assert(sizeof(struct ip_options) == 16, "parsed options");

/* IPv4's view of a packet's control block. */
struct inet_skb_parm {
	int iif;
	struct ip_options opt;
	u16 flags;
	u16 frag_max_size;
};
/* TCP keeps its sequence fields in the first 24 bytes and this block after them. */
static_assert(sizeof(struct inet_skb_parm) == 24, "control block");
static_assert(sizeof(struct inet_skb_parm) + 24 <= sizeof(((struct sk_buff *)nullptr)->cb), "control block");

#define IPSKB_FORWARDED 0x1
#define IPSKB_XFRM_TUNNEL_SIZE 0x2
#define IPSKB_XFRM_TRANSFORMED 0x4
#define IPSKB_FRAG_COMPLETE 0x8
#define IPSKB_REROUTED 0x10
#define IPSKB_DOREDIRECT 0x20
#define IPSKB_FRAG_PMTU 0x40
#define IPSKB_L3SLAVE 0x80
#define IPCB(skb) ((struct inet_skb_parm *)((skb)->cb))

/* The router-alert sockets of a namespace. */
struct ip_ra_chain {
	struct ip_ra_chain *next;
	struct sock *sk;
	union {
		void (*destructor)(struct sock *sk);
		struct sock *saved_sk;
	};
	struct rcu_head rcu;
};

/* Who asks for reassembly: each user gets queues of its own. */
enum ip_defrag_users {
	IP_DEFRAG_LOCAL_DELIVER,
	IP_DEFRAG_CALL_RA_CHAIN,
	IP_DEFRAG_CONNTRACK_IN,
	__IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 0xffff,
	IP_DEFRAG_CONNTRACK_OUT,
	__IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 0xffff,
	IP_DEFRAG_CONNTRACK_BRIDGE_IN,
	__IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 0xffff,
	IP_DEFRAG_VS_IN,
	IP_DEFRAG_VS_OUT,
	IP_DEFRAG_VS_FWD,
	IP_DEFRAG_AF_PACKET,
	IP_DEFRAG_MACVLAN,
};

static inline struct iphdr *ip_hdr(const struct sk_buff *skb) { return (struct iphdr *)skb_network_header(skb); }
static inline unsigned int ip_hdrlen(const struct sk_buff *skb) { return ip_hdr(skb)->ihl * 4u; }
static inline bool ip_is_fragment(const struct iphdr *iph) { return (iph->frag_off & cpu_to_be16(IP_MF | IP_OFFSET)) != 0; }

__BEGIN_DECLS
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
void ip_list_rcv(struct list_head *head, struct packet_type *pt, struct net_device *orig_dev);
int ip_local_deliver(struct sk_buff *skb);
void ip_protocol_deliver_rcu(struct net *net, struct sk_buff *skb, int protocol);
int ip_call_ra_chain(struct sk_buff *skb);
int ip_defrag(struct net *net, struct sk_buff *skb, u32 user);
struct sk_buff *ip_check_defrag(struct net *net, struct sk_buff *skb, u32 user);

int ip_forward(struct sk_buff *skb);
int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int __ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb);
void ip_send_check(struct iphdr *iph);
typedef int (*ip_output_fn)(struct net *net, struct sock *sk, struct sk_buff *skb);
int ip_do_fragment(struct net *net, struct sock *sk, struct sk_buff *skb, ip_output_fn output);
unsigned int ip_skb_dst_mtu(struct sock *sk, const struct sk_buff *skb);
unsigned int ip_dst_mtu_maybe_forward(const struct dst_entry *dst, bool forwarding);
void ip_forward_options(struct sk_buff *skb);
int xfrm4_route_forward(struct sk_buff *skb);

/* The fragmentation helpers, for other users of the same scheme. */
struct ip_fraglist_iter {
	struct sk_buff *frag;
	struct iphdr *iph;
	int offset;
	unsigned int hlen;
};
struct ip_frag_state {
	bool DF;
	unsigned int hlen;
	unsigned int ll_rs;
	unsigned int mtu;
	unsigned int left;
	int offset;
	int ptr;
	__be16 not_last_frag;
};
void ip_fraglist_init(struct sk_buff *skb, struct iphdr *iph, unsigned int hlen, struct ip_fraglist_iter *iter);
void ip_fraglist_prepare(struct sk_buff *skb, struct ip_fraglist_iter *iter);
struct sk_buff *ip_fraglist_next(struct ip_fraglist_iter *iter);
void ip_frag_init(struct sk_buff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
		  struct ip_frag_state *state);
struct sk_buff *ip_frag_next(struct sk_buff *skb, struct ip_frag_state *state);
void ip_options_fragment(struct sk_buff *skb);

/* What output asks of the sending socket. */
bool sk_mc_loop(const struct sock *sk);
bool ip_sk_use_pmtu(const struct sock *sk);

int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb);
int ip_options_rcv_srr(struct sk_buff *skb, struct net_device *dev);

/* Identifiers: the hashed counters, and the rule output follows. */
unsigned long ip_idents_entries(unsigned long ram_pages);
int ip_idents_init(void);
u32 ip_idents_reserve(u32 hash, int segs);
void __ip_select_ident(struct net *net, struct iphdr *iph, int segs);
void ip_select_ident_segs(struct net *net, struct sk_buff *skb, struct sock *sk, int segs);

/* The socket side: SOL_IP options, control messages, the error queue, packet info. */
struct msghdr;
struct ipcm_cookie;
struct inet_cork;
struct inet_sock;
struct flowi4;
struct ip_options_rcu;
struct sockopt_buf;
struct sk_buff_head;
struct ip_reply_arg;
struct sockaddr;
struct rtable;
struct flowi;
int ip_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, struct sockopt_buf optlen);
int compat_ip_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen);
int compat_ip_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			 struct sockopt_buf optlen);
void ip_cmsg_recv_offset(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, int tlen, int offset);
int ip_cmsg_send(struct sock *sk, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6);
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 dport, u32 info);
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb);
int ip_options_get(struct net *net, struct ip_options_rcu **optp, unsigned char *data, int optlen);
int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp, struct sockopt_buf data, int optlen);
int __ip_options_echo(struct net *net, struct ip_options *dopt, struct sk_buff *skb, const struct ip_options *sopt);
void ip_options_undo(struct ip_options *opt);
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr, struct rtable *rt, int is_frag);

/* Building datagrams: appending, corking, the one-shot form and the unicast reply. */
int ip_append_data(struct sock *sk, struct flowi4 *fl4,
		   int getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb), void *from,
		   int length, int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
			      struct inet_cork *cork);
int ip_send_skb(struct net *net, struct sk_buff *skb);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4,
			    int getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
			    void *from, int length, int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp,
			    struct inet_cork *cork, unsigned int flags);
void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt, __be32 daddr,
			   __be32 saddr, const struct ip_reply_arg *arg, unsigned int len, u64 transmit_time);

/* Connected sockets' output: a socket's segment, and a reply on a request's behalf. */
int __ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl, __u8 tos);
int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_rcu *opt);
bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst);
int ip_output_ttl(const struct sock *sk, const struct dst_entry *dst);

/* Datagram connect and its route refresh. */
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);

/* Services of the transport layers that receive calls. */
int tcp_v4_early_demux(struct sk_buff *skb);
int udp_v4_early_demux(struct sk_buff *skb);
int raw_local_deliver(struct sk_buff *skb, int protocol);
int raw_rcv(struct sock *sk, struct sk_buff *skb);
bool xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb);
__END_DECLS

static inline void ip_select_ident(struct net *net, struct sk_buff *skb, struct sock *sk)
{
	ip_select_ident_segs(net, skb, sk, 1);
}

#define XFRM_POLICY_IN 0
#define XFRM_POLICY_FWD 2

/* One hop less: the checksum moves by 0x0100, with the end-around carry. */
static inline int ip_decrease_ttl(struct iphdr *iph)
{
	u32 check = (u32)iph->check;
	check += (u32)cpu_to_be16(0x0100);
	iph->check = (__sum16)(check + (check >= 0xFFFF));
	return --iph->ttl;
}

#endif
