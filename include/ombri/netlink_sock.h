/* Netlink sockets from the kernel side: the kernel socket a protocol creates in each
 * namespace, unicast and broadcast of messages, the request loop with its
 * acknowledgements, notifications, dumps, and the capability checks on a message's sender. */
#ifndef OMBRI_NETLINK_SOCK_H
#define OMBRI_NETLINK_SOCK_H

#include <ombri/nlmsg.h>
#include <ombri/notifier.h>
#include <ombri/mutex.h>
#include <uapi/ombri/socket.h>

struct net;
struct sock;
struct module;
struct file;
struct user_namespace;

/* Protocol flags: who may take part without CAP_NET_ADMIN. */
#define NL_CFG_F_NONROOT_RECV (1 << 0)
/* Separate bits of netlink_kernel_cfg's flags, so a protocol can open receiving to everyone and
   still keep sending restricted. */
#define NL_CFG_F_NONROOT_SEND (1 << 1)

struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
	struct mutex *cb_mutex;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	bool (*compare)(struct net *net, struct sock *sk);
};

/* One dump of a socket: the request, the callbacks and 48 bytes of their own state. */
struct netlink_callback {
	struct sk_buff *skb;
	const struct nlmsghdr *nlh;
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	struct netlink_ext_ack *extack;
	u16 family;
	u16 min_dump_alloc;
	bool strict_check;
	u16 answer_flags;
	unsigned int prev_seq, seq;
	/* Two views of the same 48 bytes: six longs of eight bytes each. A dump's callbacks must agree
	   on one view, since writing ctx overwrites args. State that does not fit has to be kept
	   elsewhere and released by done. */
	union {
		u8 ctx[48];
		long args[6];
	};
};

/* What a protocol supplies to begin a dump. The fields other than start have counterparts of the
   same name in netlink_callback; start exists only here, since it concerns the beginning of the
   dump and not its later rounds. */
struct netlink_dump_control {
	int (*start)(struct netlink_callback *cb);
	int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	void *data;
	struct module *module;
	u16 min_dump_alloc;
};

/* What the release notifier chain is told. */
#define NETLINK_URELEASE 1
/* A port id names a socket only together with its protocol and namespace, so a listener must
   compare all three before dropping state it keeps for a peer. */
struct netlink_notify {
	struct net *net;
	u32 portid;
	int protocol;
};

/* The most a dump buffer grows to for a reader that offers more. */
#define NETLINK_MAX_DUMP_LEN 32384

__BEGIN_DECLS
struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
				     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group);

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data);
int netlink_has_listeners(struct sock *sk, unsigned int group);
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);

int netlink_rcv_skb(struct sk_buff *skb,
		    int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err, const struct netlink_ext_ack *extack);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags);

int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
			 struct netlink_dump_control *control);
void nl_dump_check_consistent(struct netlink_callback *cb, struct nlmsghdr *nlh);

bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *ns, int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
bool netlink_capable(const struct sk_buff *skb, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);
bool netlink_strict_get_check(struct sk_buff *skb);

int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);
struct sock *netlink_getsockbyfilp(struct file *filp);

/* Monitoring devices; none can exist before devices of netlink type do. */
struct netlink_tap {
	struct net_device *dev;
	struct module *module;
	/* The link is embedded in the tap itself, so the structure must stay in memory from
	   netlink_add_tap until netlink_remove_tap has returned. */
	struct list_head list;
};
int netlink_add_tap(struct netlink_tap *nt);
int netlink_remove_tap(struct netlink_tap *nt);

/* Start-up: the protocol table, the user-socket entry, the family. */
int netlink_proto_setup(void);
__END_DECLS

static inline struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg)
{
	/* Names no owning module. A caller whose module must be recorded with the socket uses
	   __netlink_kernel_create directly. */
	return __netlink_kernel_create(net, unit, nullptr, cfg);
}

static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
				     struct netlink_dump_control *control)
{
	/* Passes control through unchanged; unlike netlink_kernel_create, it leaves the module to
	   whatever the caller put in control->module. */
	return __netlink_dump_start(ssk, skb, nlh, control);
}

/* Right only while skb->data still points at the message header; once the header has been pulled,
   this returns whatever follows it. No length is checked. */
static inline struct nlmsghdr *nlmsg_hdr(const struct sk_buff *skb) { return (struct nlmsghdr *)skb->data; }
/* The payload length after the header, negative when nlmsg_len is smaller than the header. The
   cast to int is what keeps such a value negative instead of very large. */
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
	/* The family header is rounded up to four bytes before the attributes begin: with hdrlen 1
	   they start 4 bytes into the payload, 20 bytes from the message header. */
	return (struct nlattr *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN((unsigned int)hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
	/* A message of 40 bytes with a 12-byte family header leaves 40 - 16 - 12 = 12 bytes of
	   attributes. The result can be negative: 17 bytes with hdrlen 1 gives 17 - 16 - 4 = -3, a
	   remainder that nla_ok refuses. */
	return nlmsg_len(nlh) - (int)NLMSG_ALIGN((unsigned int)hdrlen);
}
static inline int nlmsg_parse_deprecated(const struct nlmsghdr *nlh, int hdrlen, struct nlattr *tb[], int maxtype,
					 const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	/* Without this check a short message would place the attribute pointer beyond its end. It
	   trusts nlmsg_len itself, so the caller must already have checked that length against the
	   buffer. The error is returned without filling extack. */
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy,
			   NL_VALIDATE_LIBERAL, extack);
}
/* Same length check as nlmsg_parse_deprecated, but trailing bytes and attribute types above
   maxtype come under validation too. */
static inline int nlmsg_parse_deprecated_strict(const struct nlmsghdr *nlh, int hdrlen, struct nlattr *tb[],
						int maxtype, const struct nla_policy *policy,
						struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy,
			   NL_VALIDATE_DEPRECATED_STRICT, extack);
}
/* The strict form, with every validation bit set; messages from senders that omit NLA_F_NESTED or
   leave trailing data belong with the deprecated forms. */
static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr *tb[], int maxtype,
			      const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy,
			   NL_VALIDATE_STRICT, extack);
}

/* Reduces the flag to 0 or 1, so the result does not depend on the bit's position. */
static inline int nlmsg_report(const struct nlmsghdr *nlh) { return !!(nlh->nlmsg_flags & NLM_F_ECHO); }

static inline int nlmsg_multicast(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, gfp_t flags)
{
	/* The group is written into the control buffer before the send, because the buffer must not be
	   touched once netlink_broadcast has been given it. */
	NETLINK_CB(skb).dst_group = group;
	int err = netlink_broadcast(sk, skb, portid, group, flags);
	/* Folds positive results into 0, so callers can treat a nonzero return as an error; negative
	   codes pass through unchanged. */
	return err > 0 ? 0 : err;
}
static inline int nlmsg_unicast(struct sock *sk, struct sk_buff *skb, u32 portid)
{
	/* Asks not to wait for room at the receiver, so a full receive queue comes back as an error
	   instead of putting the caller to sleep. */
	int err = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
	/* A successful unicast reports a positive byte count, which becomes 0 here. Callers that need
	   the count use netlink_unicast. */
	return err > 0 ? 0 : err;
}

#endif
