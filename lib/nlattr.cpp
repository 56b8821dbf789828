// Netlink attribute parsing and validation. Everything here reads input that came from
// user space or a peer: every length is checked against what remains before it is used.
#include <ombri/netlink.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/slab.h>
#include <ombri/kernel.h>

namespace {

// Payload lengths a kind must have exactly, and at least, when the policy gives no len.
constexpr u8 exact_len(unsigned kind)
{
	switch (kind) {
	case NLA_U8: case NLA_S8: return 1;
	case NLA_U16: case NLA_S16: return 2;
	case NLA_U32: case NLA_S32: return 4;
	case NLA_U64: case NLA_S64: return 8;
	// Zero means the kind has no fixed size, and callers test for it before comparing.
	default: return 0;
	}
}

// Where exact_len gives a size, this is the same number. The two extra kinds may be longer than
// stated here; a nest needs room for at least one 4-byte attribute header.
constexpr u8 min_len(unsigned kind)
{
	switch (kind) {
	case NLA_MSECS: return 8;
	case NLA_NESTED: return 4;
	default: return exact_len(kind);
	}
}

int validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb);

// The caller has checked that the payload is 8 bytes, value then selector. With mask 0x3, value 1
// with selector 1 passes, while value 2 with selector 1 fails because it sets a bit it does not
// select.
int validate_bitfield32(const struct nlattr *nla, const u32 *valid_flags_mask)
{
	u32 value, selector;
	memcpy(&value, nla_data(nla), 4);
	memcpy(&selector, (const u8 *)nla_data(nla) + 4, 4);
	if (!valid_flags_mask)
		return -EINVAL;
	if ((selector | value) & ~*valid_flags_mask)
		return -EINVAL;
	if (value & ~selector)
		return -EINVAL;
	return 0;
}

// Each entry's payload is itself a run of attributes checked against the same policy; the entry's
// own type is not looked at. Empty entries pass, and the first failure ends the walk.
int validate_array(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   struct netlink_ext_ack *extack, unsigned int validate)
{
	const struct nlattr *entry;
	int rem;

	nla_for_each_attr(entry, head, len, rem) {
		if (nla_len(entry) == 0)
			continue;
		if (nla_len(entry) < NLA_HDRLEN) {
			NL_SET_ERR_MSG_ATTR(extack, entry, "Array element too short");
			return -ERANGE;
		}
		int ret = validate_parse((const struct nlattr *)nla_data(entry), nla_len(entry), maxtype,
					 policy, validate, extack, nullptr);
		if (ret < 0)
			return ret;
	}
	return 0;
}

bool is_integer_kind(unsigned kind)
{
	switch (kind) {
	case NLA_U8: case NLA_U16: case NLA_U32: case NLA_U64:
	case NLA_S8: case NLA_S16: case NLA_S32: case NLA_S64:
		return true;
	default:
		return false;
	}
}

int validate_int_range(const struct nla_policy *pt, const struct nlattr *nla,
		       struct netlink_ext_ack *extack)
{
	bool check_min = pt->validation_type == NLA_VALIDATE_RANGE || pt->validation_type == NLA_VALIDATE_MIN;
	bool check_max = pt->validation_type == NLA_VALIDATE_RANGE || pt->validation_type == NLA_VALIDATE_MAX;
	const u8 *data = (const u8 *)nla_data(nla);
	bool ok;

	switch (pt->type) {
	// Compared unsigned, since a value with the top bit set would turn negative in the s64 path
	// and slip under a maximum. Bounds are sign-extended first, so -1 as a maximum means the
	// largest u64.
	case NLA_U64: {
		u64 v = 0;
		memcpy(&v, data, min(nla_len(nla), 8));
		ok = !(check_min && v < (u64)(s64)pt->min) && !(check_max && v > (u64)(s64)pt->max);
		break;
	}
	default: {
		s64 v;
		switch (pt->type) {
		case NLA_U8: v = data[0]; break;
		case NLA_S8: v = (s8)data[0]; break;
		case NLA_U16: { u16 x; memcpy(&x, data, 2); v = x; break; }
		case NLA_S16: { s16 x; memcpy(&x, data, 2); v = x; break; }
		case NLA_U32: { u32 x; memcpy(&x, data, 4); v = x; break; }
		case NLA_S32: { s32 x; memcpy(&x, data, 4); v = x; break; }
		default: { v = 0; memcpy(&v, data, min(nla_len(nla), 8)); break; }
		}
		ok = !(check_min && v < pt->min) && !(check_max && v > pt->max);
		break;
	}
	}
	if (!ok) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

// Checks one attribute in stages: exact length, nested flag, the rules of its kind, then the
// policy's value check. The type must lie in 1..maxtype, which validate_parse ensures, because it
// indexes policy directly.
int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy,
		 unsigned int validate, struct netlink_ext_ack *extack)
{
	u16 strict_start_type = policy[0].strict_start_type;
	const struct nla_policy *pt;
	int minlen = 0, attrlen = nla_len(nla), type = nla_type(nla);
	int err = -ERANGE;

	// Entry 0 describes no attribute, so it can carry this threshold. With 5 there, types 5 and up
	// get strict checks whatever the caller asked for, and the widened flags also pass down into
	// their nests.
	if (strict_start_type && type >= strict_start_type)
		validate |= NL_VALIDATE_STRICT;

	pt = &policy[type];
	if (WARN_ON_ONCE(pt->type > NLA_TYPE_MAX))
		return -EINVAL;

	// A wrong size is fatal only under strict attribute checks. Otherwise it is just logged and
	// the minimum check below decides: with no len in the policy, a 6-byte NLA_U32 goes on and a
	// 2-byte one fails.
	if ((exact_len(pt->type) && attrlen != exact_len(pt->type)) ||
	    (pt->type == NLA_EXACT_LEN_WARN && attrlen != pt->len)) {
		pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n",
				    current->comm, type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "invalid attribute length");
			return -EINVAL;
		}
	}

	if (validate & NL_VALIDATE_NESTED) {
		bool nested_kind = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;
		if (nested_kind && !(nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		if (!nested_kind && pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED not expected");
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case NLA_EXACT_LEN:
		if (attrlen != pt->len)
			goto out_err;
		break;

	case NLA_REJECT:
		// The policy's own text is reported here, so this returns without passing out_err, which
		// would set the generic message.
		if (extack && pt->validation_data) {
			NL_SET_BAD_ATTR(extack, nla);
			extack->_msg = (const char *)pt->validation_data;
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case NLA_FLAG:
		if (attrlen > 0)
			goto out_err;
		break;

	case NLA_BITFIELD32:
		if (attrlen != 8)
			goto out_err;
		err = validate_bitfield32(nla, (const u32 *)pt->validation_data);
		if (err)
			goto out_err;
		break;

	case NLA_NUL_STRING:
		// The terminator must come within the first len + 1 bytes. The fall-through then drops one
		// final NUL and applies len to the rest, so with len 4 "abcd" plus a NUL passes, but "abc"
		// plus three NULs leaves 5 bytes and fails.
		minlen = pt->len ? min_t(int, attrlen, pt->len + 1) : attrlen;
		if (!minlen || !memchr(nla_data(nla), '\0', minlen)) {
			err = -EINVAL;
			goto out_err;
		}
		[[fallthrough]];
	case NLA_STRING:
		if (attrlen < 1)
			goto out_err;
		if (pt->len) {
			const char *buf = (const char *)nla_data(nla);
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				goto out_err;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			goto out_err;
		break;

	case NLA_NESTED:
		// An empty nest is allowed: it carries no attributes to check.
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		// For a nest, len holds the highest attribute type of the inner policy, not a byte count.
		// Errors return directly so that the inner attribute's message is kept.
		if (pt->validation_data) {
			err = validate_parse((const struct nlattr *)nla_data(nla), nla_len(nla), pt->len,
					     (const struct nla_policy *)pt->validation_data, validate,
					     extack, nullptr);
			if (err < 0)
				return err;
		}
		break;

	case NLA_NESTED_ARRAY:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->validation_data) {
			err = validate_array((const struct nlattr *)nla_data(nla), nla_len(nla), pt->len,
					     (const struct nla_policy *)pt->validation_data, extack,
					     validate);
			if (err < 0)
				return err;
		}
		break;

	case NLA_UNSPEC:
		if (validate & NL_VALIDATE_UNSPEC) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
			return -EINVAL;
		}
		[[fallthrough]];
	case NLA_MIN_LEN:
		if (attrlen < pt->len)
			goto out_err;
		break;

	default:
		// A len in the policy replaces the kind's built-in minimum.
		minlen = pt->len ? pt->len : min_len(pt->type);
		if (attrlen < minlen)
			goto out_err;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_NONE:
		break;
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
		if (WARN_ON_ONCE(!is_integer_kind(pt->type)))
			return -EINVAL;
		err = validate_int_range(pt, nla, extack);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_FUNCTION:
		if (pt->validate) {
			err = pt->validate(nla, extack);
			if (err)
				return err;
		}
		break;
	}
	return 0;

out_err:
	NL_SET_ERR_MSG_ATTR(extack, nla, "Attribute failed policy validation");
	return err;
}

// Walks the attributes once, checking each known type against policy if there is one and recording
// it in tb if given. tb needs maxtype + 1 slots and receives pointers into the message, not
// copies, so it is usable only as long as the message is. A repeated type leaves the last one in
// its slot, and an error can leave tb partly filled.
int validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb)
{
	const struct nlattr *nla;
	int rem;

	if (tb)
		memset(tb, 0, sizeof(struct nlattr *) * (maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		int type = nla_type(nla);

		if (type == 0 || type > maxtype) {
			if (validate & NL_VALIDATE_MAXTYPE) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack);
			if (err < 0)
				return err;
		}
		if (tb)
			tb[type] = (struct nlattr *)nla;
	}

	// The walk stops at the first header that does not fit in what remains, so rem counts the
	// bytes that could not be read as an attribute.
	if (unlikely(rem > 0)) {
		pr_warn_ratelimited("netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
				    rem, current->comm);
		if (validate & NL_VALIDATE_TRAILING) {
			NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack)
{
	return validate_parse(head, len, maxtype, policy, validate, extack, nullptr);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
		const struct nla_policy *policy, unsigned int validate, struct netlink_ext_ack *extack)
{
	return validate_parse(head, len, maxtype, policy, validate, extack, tb);
}

// Each entry adds header, payload and padding: an NLA_U8 without len gives 4 + 1, rounded up to 8.
// Kinds with no known length add nothing.
int nla_policy_len(const struct nla_policy *p, int n)
{
	int len = 0;
	for (int i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (exact_len(p->type))
			len += nla_total_size(exact_len(p->type));
		else if (min_len(p->type))
			len += nla_total_size(min_len(p->type));
	}
	return len;
}

// Returns the first match, whereas a parsed table keeps the last.
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
	const struct nlattr *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return (struct nlattr *)nla;
	return nullptr;
}

// Returns the source length less one trailing NUL, so a result of dstsize or more means
// truncation: "eth0" into 4 bytes stores "eth" and returns 4.
ssize_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	size_t srclen = nla_len(nla);
	const char *src = (const char *)nla_data(nla);

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	if (dstsize > 0) {
		size_t len = (srclen >= dstsize) ? dstsize - 1 : srclen;
		memset(dst, 0, dstsize);
		memcpy(dst, src, len);
	}
	return srclen;
}

// The attribute need not be terminated, as the copy always is. The caller owns the copy and must
// free it; null means the allocation failed.
char *nla_strdup(const struct nlattr *nla, gfp_t flags)
{
	size_t srclen = nla_len(nla);
	const char *src = (const char *)nla_data(nla);

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	char *dst = (char *)kmalloc(srclen + 1, flags);
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}

// A longer attribute is cut to count and a shorter one is zero-filled; the return value tells how
// many bytes came from the attribute.
int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = min_t(int, count, nla_len(src));
	memcpy(dest, nla_data(src), minlen);
	if (count > minlen)
		memset((char *)dest + minlen, 0, count - minlen);
	return minlen;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - (int)size;
	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

// Strips every trailing NUL, not just one, so "lo" matches whether or not the sender padded it.
int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = (int)strlen(str);
	const char *buf = (const char *)nla_data(nla);
	int attrlen = nla_len(nla);
	int d;

	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;
	d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}
