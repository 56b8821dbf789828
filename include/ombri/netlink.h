/* Netlink attribute streams: policies that say what each attribute type must look like,
 * the parser and validator that check a received stream against them, and the lookup and
 * copy helpers. Errors are explained through the extended acknowledgement when the caller
 * passes one. */
#ifndef OMBRI_NETLINK_H
#define OMBRI_NETLINK_H

#include <ombri/types.h>
#include <ombri/gfp.h>
#include <ombri/errno.h>
#include <uapi/ombri/netlink.h>

/* nla_ok bounds an attribute with sizeof(struct nlattr), while nla_data and nla_len step over
   NLA_HDRLEN; the header must keep its four bytes for the two to agree. */
static_assert(sizeof(struct nlattr) == 4, "attribute header");

/* The fields of the extended acknowledgement that attribute validation fills. */
#define NETLINK_MAX_COOKIE_LEN 20

/* Both pointers are borrowed: the setters below store addresses and copy nothing. The message must
   therefore outlive the acknowledgement, which a string literal does, and bad_attr stays usable
   only while the request buffer it points into does. */
struct netlink_ext_ack {
	const char *_msg;
	const struct nlattr *bad_attr;
	u8 cookie[NETLINK_MAX_COOKIE_LEN];
	u8 cookie_len;
};

/* Takes the acknowledgement pointer into a local, so the argument is evaluated once, and does
   nothing when it is null. An earlier bad_attr is left in place. */
#define NL_SET_ERR_MSG(extack, msg) do { \
	struct netlink_ext_ack *__extack = (extack); \
	if (__extack) \
		__extack->_msg = (msg); \
} while (0)
/* Evaluates extack twice, unlike its neighbours, so the argument must have no side effects. The
   message is left as it was. */
#define NL_SET_BAD_ATTR(extack, attr) do { \
	if ((extack)) \
		(extack)->bad_attr = (attr); \
} while (0)
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) do { \
	struct netlink_ext_ack *__extack = (extack); \
	if (__extack) { \
		__extack->_msg = (msg); \
		__extack->bad_attr = (attr); \
	} \
} while (0)

/* NLA_UNSPEC must stay 0: an entry that a static policy table leaves out is zero-filled and so
   reads as NLA_UNSPEC with NLA_VALIDATE_NONE. */
enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_ARRAY,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	NLA_BITFIELD32,
	NLA_REJECT,
	NLA_EXACT_LEN,
	NLA_EXACT_LEN_WARN,
	NLA_MIN_LEN,
	__NLA_TYPE_MAX,
};
/* The last real type: NLA_MIN_LEN is 20 and the end marker 21, so this is 20. New types go before
   the marker for this to follow. */
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

enum nla_policy_validation {
	NLA_VALIDATE_NONE,
	NLA_VALIDATE_RANGE,
	NLA_VALIDATE_MIN,
	NLA_VALIDATE_MAX,
	NLA_VALIDATE_FUNCTION,
};

/* One entry per attribute type, indexed by the type number. The union members share the same eight
   bytes, so type and validation_type must match the member that was initialised; a range and a
   validation_data pointer cannot be held together. */
struct nla_policy {
	u8 type;
	u8 validation_type;
	u16 len;
	union {
		const void *validation_data; /* nested policy, bitfield mask or reject message */
		struct {
			/* Bounds are 16-bit signed even for wider attributes, so a limit outside -32768 to
			   32767 cannot be written here and needs the validate function. */
			s16 min, max;
		};
		int (*validate)(const struct nlattr *attr, struct netlink_ext_ack *extack);
		u16 strict_start_type; /* entry 0 only */
	};
};
/* Four bytes of type, validation_type and len, four of padding to align the pointers, and the
   eight-byte union. */
static_assert(sizeof(struct nla_policy) == 16, "policy entry");

/* The initialiser is positional, so it depends on the field order of nla_policy: len carries the
   highest nested attribute type, not a byte length, and the nested table lands in validation_data,
   the union's first member. */
#define NLA_POLICY_NESTED(maxattr, policy) { NLA_NESTED, 0, (maxattr), { (policy) } }

/* Strictness of parsing and validation. */
#define NL_VALIDATE_LIBERAL 0
#define NL_VALIDATE_TRAILING (1 << 0)
#define NL_VALIDATE_MAXTYPE (1 << 1)
#define NL_VALIDATE_UNSPEC (1 << 2)
#define NL_VALIDATE_STRICT_ATTRS (1 << 3)
#define NL_VALIDATE_NESTED (1 << 4)
/* Bits 0 and 1, value 3: the two checks on the stream as a whole, without those on single policy
   entries. */
#define NL_VALIDATE_DEPRECATED_STRICT (NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE)
/* All five bits, value 31. A new strictness bit has to be added here before nla_parse and the
   other strict wrappers apply it. */
#define NL_VALIDATE_STRICT \
	(NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE | NL_VALIDATE_UNSPEC | NL_VALIDATE_STRICT_ATTRS | \
	 NL_VALIDATE_NESTED)

__BEGIN_DECLS
int __must_check __nla_validate(const struct nlattr *head, int len, int maxtype,
				const struct nla_policy *policy, unsigned int validate,
				struct netlink_ext_ack *extack);
int __must_check __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
			     const struct nla_policy *policy, unsigned int validate,
			     struct netlink_ext_ack *extack);
int nla_policy_len(const struct nla_policy *policy, int n);
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
ssize_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
int nla_strcmp(const struct nlattr *nla, const char *str);
__END_DECLS

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
/* The space an attribute takes in the buffer, padding included, whereas nla_attr_size gives the
   value stored in its header. A 5-byte payload has size 9, occupies 12 and so has 3 bytes of
   padding. */
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
/* Strips the flag bits, such as NLA_F_NESTED, so the result can be compared with plain attribute
   numbers. Code that needs a flag must read the raw field, as nla_parse_nested does. */
static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
/* The payload length without padding. It is negative when the stored length is below the header
   size, so nla_ok has to accept the attribute first. */
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
/* Readers of a validated attribute's value (read unaligned: payloads need not be). */
static inline u32 nla_get_u32(const struct nlattr *nla)
{
	/* Copies four bytes whatever the attribute's stated length, so the policy must already have
	   guaranteed that many. */
	u32 v;
	__builtin_memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
static inline s32 nla_get_s32(const struct nlattr *nla) { return (s32)nla_get_u32(nla); }
/* The cast changes only the type: the value stays in network byte order as it was stored. */
static inline __be32 nla_get_in_addr(const struct nlattr *nla) { return (__be32)nla_get_u32(nla); }
static inline u8 nla_get_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla)
{
	u16 v;
	__builtin_memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}
static inline __be16 nla_get_be16(const struct nlattr *nla) { return (__be16)nla_get_u16(nla); }

/* A whole attribute header and its stated length fit in what remains. */
static inline int nla_ok(const struct nlattr *nla, int remaining)
{
	/* The order matters: the stated length is read only once a whole header is known to fit. The
	   cast to int keeps the first comparison signed, because nla_next can leave remaining
	   negative, and an unsigned comparison would take that for a huge size. */
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}

static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	/* Steps over the padding too, which the last attribute of a stream may lack. With a length of
	   9 and 9 bytes remaining, the step is 12 and remaining becomes -3, which nla_ok then refuses. */
	unsigned int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= totlen;
	return (struct nlattr *)((char *)nla + totlen);
}

/* Stops silently at the first attribute that does not fit. rem must be an int variable; after the
   loop a positive value means that trailing bytes were not walked. */
#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
/* Walks the payload of nla without looking at NLA_F_NESTED, so the caller must already know that
   the attribute is a nest. */
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (const struct nlattr *)nla_data(nla), nla_len(nla), rem)

static inline int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
			    const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_STRICT, extack);
}

static inline int nla_parse_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *head,
				       int len, const struct nla_policy *policy,
				       struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_LIBERAL, extack);
}

static inline int nla_parse_deprecated_strict(struct nlattr **tb, int maxtype, const struct nlattr *head,
					      int len, const struct nla_policy *policy,
					      struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_DEPRECATED_STRICT, extack);
}

static inline int nla_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
				   const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	/* Tests the raw field because nla_type() would mask the flag away. A nest written with
	   nla_nest_start_noflag is refused here. */
	if (!(nla->nla_type & NLA_F_NESTED)) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy,
			   NL_VALIDATE_STRICT, extack);
}

/* Never looks at NLA_F_NESTED, so nests are accepted from senders that do not set it. */
static inline int nla_parse_nested_deprecated(struct nlattr **tb, int maxtype, const struct nlattr *nla,
					      const struct nla_policy *policy,
					      struct netlink_ext_ack *extack)
{
	return __nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy,
			   NL_VALIDATE_LIBERAL, extack);
}

#endif
