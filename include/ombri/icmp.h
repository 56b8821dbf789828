/* What IPv4 asks of ICMP: the error messages it sends about a packet. */
#ifndef OMBRI_ICMP_H
#define OMBRI_ICMP_H

#include <ombri/ip.h>
#include <uapi/ombri/icmp.h>

struct net;
__BEGIN_DECLS
void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt);
void icmp_ndo_send(struct sk_buff *skb_in, int type, int code, __be32 info);
void icmp_out_count(struct net *net, unsigned char type);
bool icmp_global_allow(void);
int icmp_rcv(struct sk_buff *skb);
int icmp_err(struct sk_buff *skb, u32 info);
int icmp_init(void);

/* What a destination-unreachable code means to a socket: its error number, and whether
 * the error ends the association. Indexed by the codes 0 to 15. */
struct icmp_err {
	int errno_;
	unsigned fatal : 1;
};
extern const struct icmp_err icmp_err_convert[];

/* Host tests see each message ICMP builds, as it is pushed out: `msg`'s transport header
 * is the ICMP header with its final checksum, the quoted bytes follow it. */
struct icmp_test_hook {
	void (*icmp_sent)(const struct sk_buff *msg);
};
extern struct icmp_test_hook *icmp_test_hook;
__END_DECLS

static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb)
{
	return (struct icmphdr *)skb_transport_header(skb);
}

static inline void icmp_send(struct sk_buff *skb, int type, int code, __be32 info)
{
	__icmp_send(skb, type, code, info, &IPCB(skb)->opt);
}

#endif
