/* Netlink attribute writers: each appends one attribute (header, payload, zeroed padding)
 * to a socket buffer's linear data. */
#include <ombri/nlmsg.h>
#include <ombri/export.h>

// Appends attributes to the tail of a socket buffer. The functions come in layers: the
// double-underscore ones take space without looking at the room left, so their callers must have
// done so, while the plain ones compare the tailroom first and return null or -EMSGSIZE with the
// buffer unchanged. The put functions reserve space and then copy the payload in. An attribute's
// length field leaves out its padding: 5 payload bytes give a length of 9 in 12 bytes of buffer,
// the last 3 zeroed.
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	struct nlattr *nla = (struct nlattr *)skb_put(skb, (unsigned int)nla_total_size(attrlen));
	nla->nla_type = (u16)attrtype;
	nla->nla_len = (u16)nla_attr_size(attrlen);
	memset((unsigned char *)nla + nla->nla_len, 0, (size_t)nla_padlen(attrlen));
	return nla;
}
EXPORT_SYMBOL(__nla_reserve);

// The empty pad attribute is a bare 4-byte header, which shifts the next header so that its
// payload starts on an 8-byte boundary. Only the second attribute is returned.
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	if (nla_need_padding_for_64bit(skb))
		__nla_reserve(skb, padattr, 0);
	return __nla_reserve(skb, attrtype, attrlen);
}
EXPORT_SYMBOL(__nla_reserve_64bit);

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	return skb_put_zero(skb, (unsigned int)NLA_ALIGN(attrlen));
}
EXPORT_SYMBOL(__nla_reserve_nohdr);

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}
EXPORT_SYMBOL(nla_reserve);

struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	// Counts the pad header too, so an 8-byte payload needs 16 bytes when padding is due and 12
	// otherwise.
	int len = nla_need_padding_for_64bit(skb) ? nla_total_size(attrlen) + nla_total_size(0) : nla_total_size(attrlen);
	if (unlikely(skb_tailroom(skb) < len))
		return nullptr;
	return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}
EXPORT_SYMBOL(nla_reserve_64bit);

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}
EXPORT_SYMBOL(nla_reserve_nohdr);

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	// With attrlen 0 data is not touched and may be null.
	if (attrlen)
		memcpy(nla_data(nla), data, (size_t)attrlen);
}
EXPORT_SYMBOL(__nla_put);

void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	struct nlattr *nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
	if (attrlen)
		memcpy(nla_data(nla), data, (size_t)attrlen);
}
EXPORT_SYMBOL(__nla_put_64bit);

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	if (attrlen)
		memcpy(start, data, (size_t)attrlen);
}
EXPORT_SYMBOL(__nla_put_nohdr);

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}
EXPORT_SYMBOL(nla_put);

int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	int len = nla_need_padding_for_64bit(skb) ? nla_total_size(attrlen) + nla_total_size(0) : nla_total_size(attrlen);
	if (unlikely(skb_tailroom(skb) < len))
		return -EMSGSIZE;
	__nla_put_64bit(skb, attrtype, attrlen, data, padattr);
	return 0;
}
EXPORT_SYMBOL(nla_put_64bit);

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}
EXPORT_SYMBOL(nla_put_nohdr);

// Room is checked for the aligned length, but only attrlen bytes are added and no padding is
// written, unlike nla_put_nohdr.
int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -EMSGSIZE;
	skb_put_data(skb, data, (unsigned int)attrlen);
	return 0;
}
EXPORT_SYMBOL(nla_append);
