/* Generic netlink families: each registers a table of commands, an attribute policy and
 * named multicast groups, and gets a message type and global group numbers in return. */
#ifndef OMBRI_GENETLINK_H
#define OMBRI_GENETLINK_H

#include <ombri/netlink_sock.h>
#include <ombri/net_namespace.h>
#include <uapi/ombri/genetlink.h>

/* Lets a kernel subsystem offer commands over one shared netlink protocol. A family is registered
   first, which gives it the id and group offset that later messages depend on. A message is then
   allocated with genlmsg_new, started with genlmsg_put, filled, closed with genlmsg_end or dropped
   with genlmsg_cancel, and sent by unicast, reply or multicast. Requests reach the family's
   handlers with a genl_info that also holds what a reply needs. */
struct genl_info;
struct genl_ops;

struct genl_multicast_group {
	char name[GENL_NAMSIZ];
};

struct genl_family {
	int id;
	unsigned int hdrsize;
	char name[GENL_NAMSIZ];
	unsigned int version;
	unsigned int maxattr;
	bool netnsok;
	bool parallel_ops;
	const struct nla_policy *policy;
	int (*pre_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	void (*post_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	struct nlattr **attrbuf;
	const struct genl_ops *ops;
	const struct genl_multicast_group *mcgrps;
	unsigned int n_ops;
	unsigned int n_mcgrps;
	/* Added to a family's own group index to get the global group number. */
	unsigned int mcgrp_offset;
	struct module *module;
};

struct genl_info {
	u32 snd_seq;
	u32 snd_portid;
	struct nlmsghdr *nlhdr;
	struct genlmsghdr *genlhdr;
	void *userhdr;
	struct nlattr **attrs;
	struct net *_net;
	/* Room for the family's own pointers, for example to hand something from pre_doit to doit and
	   post_doit. */
	void *user_ptr[2];
	struct netlink_ext_ack *extack;
};

static inline struct net *genl_info_net(struct genl_info *info) { return info->_net; }

/* genl_ops.validate */
#define GENL_DONT_VALIDATE_STRICT 0x1
/* The validate flags are separate bits and can be combined: 0x2 | 0x4 gives 0x6. */
#define GENL_DONT_VALIDATE_DUMP 0x2
#define GENL_DONT_VALIDATE_DUMP_STRICT 0x4

struct genl_ops {
	int (*doit)(struct sk_buff *skb, struct genl_info *info);
	int (*start)(struct netlink_callback *cb);
	int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	u8 cmd;
	u8 internal_flags;
	u8 flags;
	u8 validate;
};

__BEGIN_DECLS
int genl_register_family(struct genl_family *family);
int genl_unregister_family(const struct genl_family *family);
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd);
int genlmsg_multicast_allns(const struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group,
			    gfp_t flags);
void genl_notify(const struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
		 gfp_t flags);
struct nlattr **genl_family_attrbuf(const struct genl_family *family);
void genl_lock(void);
void genl_unlock(void);
/* Start-up: the controller family and the per-namespace generic socket. */
int genl_setup(void);
__END_DECLS

static inline int genlmsg_unicast(struct net *net, struct sk_buff *skb, u32 portid)
{
	return nlmsg_unicast(net->genl_sock, skb, portid);
}
static inline int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
	/* The reply goes to the port and namespace the request came from, both taken from info. */
	return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid);
}
static inline void genlmsg_end(struct sk_buff *skb, void *hdr)
{
	/* hdr is the pointer genlmsg_put returned, just past both headers. With a 16-byte netlink and
	   a 4-byte generic header, stepping back 20 bytes finds the start of the message. */
	nlmsg_end(skb, (struct nlmsghdr *)((unsigned char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
	/* Error paths may call this even when genlmsg_put returned NULL; without the test the
	   subtraction would make a wild pointer. */
	if (hdr)
		nlmsg_cancel(skb, (struct nlmsghdr *)((unsigned char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
	/* Only the generic header is added here, so payload must include the family's hdrsize. A
	   payload of 10 gives 4 + 10 = 14, aligned to 16. */
	return nlmsg_new(NLMSG_ALIGN(GENL_HDRLEN + payload), flags);
}
static inline int genlmsg_multicast_netns(const struct genl_family *family, struct net *net, struct sk_buff *skb,
					  u32 portid, unsigned int group, gfp_t flags)
{
	/* group is an index into the family's mcgrps, not a global number. With 3 groups at offset 10,
	   index 2 becomes 12 and index 3 is refused, in which case skb is not touched. */
	if (group >= family->n_mcgrps)
		return -EINVAL;
	group = family->mcgrp_offset + group;
	return nlmsg_multicast(net->genl_sock, skb, portid, group, flags);
}
static inline void *genlmsg_data(const struct genlmsghdr *gnlh) { return (unsigned char *)gnlh + GENL_HDRLEN; }

#endif
