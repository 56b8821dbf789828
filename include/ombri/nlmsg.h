/* Building netlink messages in a socket buffer: the message header, the attribute writers
 * that append to the buffer, and nests whose length is patched when they close. A writer
 * checks the tail room first and fails with -EMSGSIZE, leaving the buffer as it was; the
 * double-underscore forms leave that check to the caller. */
#ifndef OMBRI_NLMSG_H
#define OMBRI_NLMSG_H

#include <ombri/netlink.h>
#include <ombri/skbuff.h>

/* A buffer that fits a page together with its shared info. */
#define NLMSG_GOODSIZE SKB_WITH_OVERHEAD(PAGE_SIZE)
/* The payload to pass to nlmsg_new for a buffer of NLMSG_GOODSIZE: nlmsg_new adds the header back,
   so passing NLMSG_GOODSIZE itself would go past the page. */
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

/* The netlink metadata of a packet, kept in its control buffer. */
struct netlink_creds {
	pid_t pid;
	uid_t uid;
	gid_t gid;
};

/* Lives in skb->cb, scratch space that each layer holding the packet may reuse, so the values are
   good only while netlink owns the buffer. */
struct netlink_skb_parms {
	struct netlink_creds creds;
	__u32 portid;
	__u32 dst_group;
	__u32 flags;
	struct sock *sk;
	/* Says whether nsid holds anything; 0 is a valid namespace id and cannot stand for none. */
	bool nsid_is_set;
	int nsid;
};
/* A larger structure would make writes through NETLINK_CB run into the sk_buff fields after cb. */
static_assert(sizeof(struct netlink_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb), "fits the control buffer");

/* Expands to an lvalue, so fields can be assigned through it, as nlmsg_multicast does with
   dst_group. */
#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))
#define NETLINK_SKB_DST 0x8

__BEGIN_DECLS
struct nlmsghdr *__nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags);

struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);
__END_DECLS

/* Unaligned 64-bit loads cost nothing here: a 64-bit payload needs no padding attribute. */
static inline bool nla_need_padding_for_64bit(struct sk_buff *skb) { return false; }
/* Equal to nla_total_size because no padding attribute is needed: an 8-byte payload takes 12
   bytes. It must change together with nla_need_padding_for_64bit, or buffers sized with it would
   come out too small. */
static inline int nla_total_size_64bit(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }

static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int payload, int flags)
{
	/* Checks the aligned size, since the padding is written as well: a payload of 5 needs 24
	   bytes, not 21. The cast keeps the comparison signed like skb_tailroom's result. On failure
	   the caller gets null and the buffer is untouched. */
	if (unlikely(skb_tailroom(skb) < (int)NLMSG_ALIGN((unsigned int)(NLMSG_HDRLEN + payload))))
		return nullptr;
	return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	/* Leaves room for one message header plus payload. The payload must count the family header
	   and every attribute at its padded size, as nla_total_size gives it. */
	return alloc_skb(NLMSG_ALIGN((unsigned int)(NLMSG_HDRLEN + payload)), flags);
}
static inline void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	/* Measures from this header to the tail, so it must run after the last attribute; anything
	   appended later is not counted. Measuring from nlh, not skb->data, lets several messages
	   share a buffer. A 12-byte family header and one u32 attribute give 16 + 12 + 8 = 36. */
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (unsigned char *)nlh);
}
static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
	/* A null mark leaves the buffer alone, so an error path may pass a nest or header pointer that
	   was never obtained. Otherwise everything from mark onwards is cut off. */
	if (mark)
		skb_trim(skb, (unsigned int)((const unsigned char *)mark - skb->data));
}
/* Removes the header as well as what followed it; messages already in front of it in the buffer
   stay. */
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
/* The size with trailing padding: for a payload of 5, nlmsg_msg_size gives 21 and this gives 24. */
static inline int nlmsg_total_size(int payload) { return (int)NLMSG_ALIGN((unsigned int)nlmsg_msg_size(payload)); }
static inline void nlmsg_free(struct sk_buff *skb) { kfree_skb(skb); }

/* The value is a by-value parameter whose address is passed on, so nla_put must copy it before
   returning. These integer writers store host byte order. */
static inline int nla_put_u8(struct sk_buff *skb, int attrtype, u8 value) { return nla_put(skb, attrtype, 1, &value); }
static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value) { return nla_put(skb, attrtype, 2, &value); }
static inline int nla_put_be16(struct sk_buff *skb, int attrtype, __be16 value)
{
	/* The flag tells the reader that the payload is in network order; nla_type masks it off, so
	   lookups by type are not affected. */
	return nla_put(skb, attrtype | NLA_F_NET_BYTEORDER, 2, &value);
}
static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value) { return nla_put(skb, attrtype, 4, &value); }
static inline int nla_put_be32(struct sk_buff *skb, int attrtype, __be32 value)
{
	return nla_put(skb, attrtype | NLA_F_NET_BYTEORDER, 4, &value);
}
/* Stores a network-order address without the NLA_F_NET_BYTEORDER flag that nla_put_be32 would add;
   nla_get_in_addr reads it back. */
static inline int nla_put_in_addr(struct sk_buff *skb, int attrtype, __be32 addr) { return nla_put(skb, attrtype, 4, &addr); }
static inline int nla_put_s8(struct sk_buff *skb, int attrtype, s8 value) { return nla_put(skb, attrtype, 1, &value); }
static inline int nla_put_s16(struct sk_buff *skb, int attrtype, s16 value) { return nla_put(skb, attrtype, 2, &value); }
static inline int nla_put_s32(struct sk_buff *skb, int attrtype, s32 value) { return nla_put(skb, attrtype, 4, &value); }
static inline int nla_put_u64_64bit(struct sk_buff *skb, int attrtype, u64 value, int padattr)
{
	return nla_put_64bit(skb, attrtype, 8, &value, padattr);
}
static inline int nla_put_s64(struct sk_buff *skb, int attrtype, s64 value, int padattr)
{
	return nla_put_64bit(skb, attrtype, 8, &value, padattr);
}
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
	/* Includes the terminating NUL in the payload: "eth0" has a payload of 5, a stated length of 9
	   and takes 12 bytes of buffer. */
	return nla_put(skb, attrtype, (int)strlen(str) + 1, str);
}
/* Carries no payload: the presence of the attribute is the value. */
static inline int nla_put_flag(struct sk_buff *skb, int attrtype) { return nla_put(skb, attrtype, 0, nullptr); }

static inline struct nlattr *nla_nest_start_noflag(struct sk_buff *skb, int attrtype)
{
	/* Taken before the write, because nla_put moves the tail past the new header. That header has
	   length 4 until nla_nest_end patches it. */
	struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);
	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
	/* Sets the flag that nla_parse_nested insists on; the noflag form is for readers that use
	   nla_parse_nested_deprecated. */
	return nla_nest_start_noflag(skb, attrtype | NLA_F_NESTED);
}
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	/* Call it after the last inner attribute, with a non-null start. One u32 inside gives 4 + 8 =
	   12. The field is 16 bits wide, so a nest including its header must stay within 65535 bytes. */
	start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
	/* Returns the length of the whole buffer, not of the nest, so success is a positive number and
	   must not be tested against 0. */
	return (int)skb->len;
}
/* Drops the nest header and its contents. A null start, as returned by a failed nla_nest_start, is
   accepted and changes nothing. */
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }

#endif
