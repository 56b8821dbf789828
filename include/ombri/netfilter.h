/* Netfilter's verdicts as hook functions return them: a drop may carry the error a local
 * sender sees. */
#ifndef OMBRI_NETFILTER_H
#define OMBRI_NETFILTER_H

#include <uapi/ombri/netfilter.h>
#include <ombri/list.h>
#include <ombri/skbuff.h>
#include <ombri/types.h>

struct net;
struct sock;
struct sk_buff;
struct net_device;

#define NF_VERDICT_MASK 0x000000ff
#define NF_DROP_ERR(x) (((-(x)) << 16) | NF_DROP)


/* A hook point's continuation: what runs once every hook accepted the packet. */
typedef int (*nf_okfn_t)(struct net *net, struct sock *sk, struct sk_buff *skb);

__BEGIN_DECLS
/* Runs the hooks of (pf, hook) over skb: 1 means every hook accepted and the caller goes on
 * with okfn; anything else means the hooks took the packet and is the caller's answer. */
int nf_hook(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct sk_buff *skb,
	    struct net_device *indev, struct net_device *outdev, nf_okfn_t okfn);
struct sockopt_buf;
/* The socket options that packet-filter modules register by range. */
int nf_setsockopt(struct sock *sk, u8 pf, int optval, struct sockopt_buf opt, unsigned int len);
int nf_getsockopt(struct sock *sk, u8 pf, int optval, struct sockopt_buf opt, int *len);
int compat_nf_setsockopt(struct sock *sk, u8 pf, int optval, struct sockopt_buf opt, unsigned int len);
int compat_nf_getsockopt(struct sock *sk, u8 pf, int optval, struct sockopt_buf opt, int *len);
__END_DECLS

static inline int NF_HOOK(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct sk_buff *skb,
			  struct net_device *in, struct net_device *out, nf_okfn_t okfn)
{
	int ret = nf_hook(pf, hook, net, sk, skb, in, out, okfn);
	if (ret == 1)
		ret = okfn(net, sk, skb);
	return ret;
}

static inline int NF_HOOK_COND(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct sk_buff *skb,
			       struct net_device *in, struct net_device *out, nf_okfn_t okfn, bool cond)
{
	int ret;
	if (!cond || ((ret = nf_hook(pf, hook, net, sk, skb, in, out, okfn)) == 1))
		ret = okfn(net, sk, skb);
	return ret;
}

/* The list form: a packet every hook accepted stays on the list, the others are the hooks'. */
static inline void NF_HOOK_LIST(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct list_head *head,
				struct net_device *in, struct net_device *out, nf_okfn_t okfn)
{
	struct sk_buff *skb, *next;
	struct list_head sublist;
	INIT_LIST_HEAD(&sublist);
	list_for_each_entry_safe(skb, next, head, list) {
		list_del_init(&skb->list);
		skb->next = nullptr;
		if (nf_hook(pf, hook, net, sk, skb, in, out, okfn) == 1)
			list_add_tail(&skb->list, &sublist);
	}
	list_splice(&sublist, head);
}

#endif
