// Address parsers for text that arrives from boot options, proc and sysfs writes and
// drivers, and the incremental checksum updates packet rewriters make.
#include <ombri/checksum.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kstrtox.h>
#include <ombri/net_utils.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/skbuff.h>
#include <ombri/string.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>

namespace {

// Parses IPv4 and IPv6 text into network-order bytes, fills socket addresses from it, and adjusts
// checksums after a rewrite. in4_pton and in6_pton classify one character at a time, build the
// address in a local buffer and copy it out on success alone, so a failed parse leaves the
// destination as it was. inet_pton_with_scope converts the port and picks the parser by family.
// The checksum entry points pass a rewrite on as a one's-complement difference to
// csum_replace_change. The class values are single bits so that a decimal digit can also count as
// a hexadecimal one.
enum : unsigned {
	CLASS_DELIM = 1,
	CLASS_COLON = 2,
	CLASS_DOT = 4,
	CLASS_XDIGIT = 8,
	CLASS_DIGIT = 16,
	CLASS_UNKNOWN = 32,
};

// The caller's delimiter, and NUL, end an address before anything else is considered;
// with delimiter -1 whatever cannot be part of an address ends it too.
unsigned char_class(int c, int delim)
{
	if (c == 0 || c == delim)
		return CLASS_DELIM;
	if (c == ':')
		return CLASS_COLON;
	if (c == '.')
		return CLASS_DOT;
	if (c >= '0' && c <= '9')
		return CLASS_XDIGIT | CLASS_DIGIT;
	if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
		return CLASS_XDIGIT;
	return delim == -1 ? CLASS_DELIM : CLASS_UNKNOWN;
}

// Past srclen the parsers see NUL, so they never read beyond what the caller gave.
int char_at(const char *src, int srclen, const char *s)
{
	return s < src + srclen ? (unsigned char)*s : 0;
}

// Expects a character already classed as a hex digit. Setting bit 0x20 lowers the letter: 'B'
// (0x42) becomes 'b', giving 1 + 10 = 11.
int hex_value(int c)
{
	if (c <= '9')
		return c - '0';
	return (c | 0x20) - 'a' + 10;
}

} // namespace

__be32 in_aton(const char *str)
{
	u32 l = 0;
	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*str != '\0') {
			u32 val = 0;
			while (*str != '\0' && *str != '.' && *str != '\n') {
				val *= 10;
				val += (u32)(*str - '0');
				str++;
			}
			l |= val;
			if (*str != '\0')
				str++;
		}
	}
	return cpu_to_be32(l);
}
EXPORT_SYMBOL(in_aton);

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	if (srclen < 0)
		srclen = (int)strlen(src);
	u8 dbuf[4];
	int octets = 0, w = 0, ret = 0;
	bool digits = false;
	const char *s = src;
	for (;;) {
		int c = char_at(src, srclen, s);
		unsigned cls = char_class(c, delim);
		if (cls & CLASS_DIGIT) {
			w = w * 10 + (c - '0');
			if (w > 255)
				break;
			digits = true;
			s++;
			continue;
		}
		if (!(cls & (CLASS_DOT | CLASS_DELIM | CLASS_COLON)))
			break;
		// An octet needs a digit, so "1..2" stops at the second dot, and a fifth octet is refused
		// before it could be written past dbuf.
		if (!digits || octets == 4)
			break;
		dbuf[octets++] = (u8)w;
		w = 0;
		digits = false;
		if (cls & (CLASS_DELIM | CLASS_COLON)) {
			ret = octets == 4;
			break;
		}
		s++;
	}
	if (ret)
		memcpy(dst, dbuf, sizeof(dbuf));
	if (end)
		*end = s;
	return ret;
}
EXPORT_SYMBOL(in4_pton);

// Groups are stored from the front of dbuf while dc remembers where "::" stood; the bytes after it
// are moved to the end once the text is finished. *end, if wanted, is set on failure too, to where
// parsing stopped.
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	if (srclen < 0)
		srclen = (int)strlen(src);
	u8 dbuf[16];
	u8 *d = dbuf, *dc = nullptr;
	// group marks the text of the current group, because a dot shows that digits already read as
	// hexadecimal must be read again as decimal.
	const char *s = src, *group = src;
	unsigned w = 0;
	int digits = 0, ret = 0;
	bool after_colon = false, after_compress = false;

	// A leading colon only ever opens the compression point.
	if (char_at(src, srclen, s) == ':') {
		if (char_at(src, srclen, s + 1) != ':')
			goto out;
		dc = d;
		s += 2;
		group = s;
		after_compress = true;
	}
	for (;;) {
		int c = char_at(src, srclen, s);
		unsigned cls = char_class(c, delim);
		if (cls & CLASS_XDIGIT) {
			if (digits == 4)
				goto out;
			w = w << 4 | (unsigned)hex_value(c);
			digits++;
			after_colon = after_compress = false;
			s++;
			continue;
		}
		if (cls & CLASS_COLON) {
			if (digits) {
				if (d + 2 > dbuf + sizeof(dbuf))
					goto out;
				*d++ = (u8)(w >> 8);
				*d++ = (u8)w;
				w = 0;
				digits = 0;
				after_colon = true;
			} else if (after_colon && !dc) {
				// d is where the zeros will be opened up. With after_colon cleared, a third colon
				// in a row is refused, and a set dc refuses a second "::".
				dc = d;
				after_colon = false;
				after_compress = true;
			} else {
				goto out;
			}
			s++;
			group = s;
			continue;
		}
		if (cls & CLASS_DOT) {
			// The last group is the start of an embedded IPv4 address, which ends it all.
			if (d + 4 > dbuf + sizeof(dbuf))
				goto out;
			if (!in4_pton(group, srclen - (int)(group - src), d, delim, &s))
				goto out;
			d += 4;
			break;
		}
		// The text may end after a group or right after "::", but "1:" and an empty string are
		// refused.
		if (cls & CLASS_DELIM) {
			if (digits) {
				if (d + 2 > dbuf + sizeof(dbuf))
					goto out;
				*d++ = (u8)(w >> 8);
				*d++ = (u8)w;
			} else if (!after_compress) {
				goto out;
			}
			break;
		}
		goto out;
	}
	if (dc) {
		if (d == dbuf + sizeof(dbuf))
			goto out;
		// For "fe80::1", d is at 4 and dc at 2, so the 2-byte tail moves to bytes 14 and 15 and
		// bytes 2 to 13 are zeroed.
		size_t tail = (size_t)(d - dc);
		memmove(dbuf + sizeof(dbuf) - tail, dc, tail);
		memset(dc, 0, sizeof(dbuf) - tail - (size_t)(dc - dbuf));
	} else if (d != dbuf + sizeof(dbuf)) {
		goto out;
	}
	memcpy(dst, dbuf, sizeof(dbuf));
	ret = 1;
out:
	if (end)
		*end = s;
	return ret;
}
EXPORT_SYMBOL(in6_pton);

namespace {

int inet_pton4_port(const char *src, __be16 port, struct sockaddr_storage *addr)
{
	auto *sin = (struct sockaddr_in *)addr;
	size_t srclen = strlen(src);
	if (srclen > INET_ADDRSTRLEN)
		return -EINVAL;
	// The newline delimiter accepts text written with a trailing newline.
	if (!in4_pton(src, (int)srclen, (u8 *)&sin->sin_addr.s_addr, '\n', nullptr))
		return -EINVAL;
	sin->sin_family = AF_INET;
	sin->sin_port = port;
	return 0;
}

bool ipv6_link_local(const struct in6_addr *a)
{
	return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}

int inet_pton6_scope(struct net *net, const char *src, __be16 port, struct sockaddr_storage *addr)
{
	auto *sin6 = (struct sockaddr_in6 *)addr;
	size_t srclen = strlen(src);
	if (srclen > INET6_ADDRSTRLEN)
		return -EINVAL;
	const char *end;
	if (!in6_pton(src, (int)srclen, sin6->sin6_addr.s6_addr, '%', &end))
		return -EINVAL;
	if (ipv6_link_local(&sin6->sin6_addr) && src + srclen != end && *end == '%') {
		char scope[IFNAMSIZ];
		size_t n = strnlen(end + 1, sizeof(scope) - 1);
		memcpy(scope, end + 1, n);
		scope[n] = '\0';
		// The index is copied inside the read section, since the device may go away after it;
		// later dev is just compared with null.
		int ifindex = 0;
		rcu_read_lock();
		struct net_device *dev = dev_get_by_name_rcu(net, scope);
		if (dev)
			ifindex = dev->ifindex;
		rcu_read_unlock();
		if (dev) {
			sin6->sin6_scope_id = (u32)ifindex;
		} else {
			u32 id;
			if (kstrtou32(scope, 0, &id))
				return -EINVAL;
			sin6->sin6_scope_id = id;
		}
	}
	sin6->sin6_family = AF_INET6;
	sin6->sin6_port = port;
	return 0;
}

} // namespace

int inet_pton_with_scope(struct net *net, unsigned short af, const char *src, const char *port,
			 struct sockaddr_storage *addr)
{
	u16 port_num = 0;
	if (port && kstrtou16(port, 0, &port_num))
		return -EINVAL;
	__be16 nport = cpu_to_be16(port_num);
	switch (af) {
	case AF_INET:
		return inet_pton4_port(src, nport, addr);
	case AF_INET6:
		return inet_pton6_scope(net, src, nport, addr);
	case AF_UNSPEC:
		// A failed IPv4 attempt has written nothing to addr, so the IPv6 attempt starts from the
		// same contents.
		if (!inet_pton4_port(src, nport, addr))
			return 0;
		return inet_pton6_scope(net, src, nport, addr);
	default:
		pr_err("unexpected address family %d\n", af);
		return -EINVAL;
	}
}
EXPORT_SYMBOL(inet_pton_with_scope);

bool inet_addr_is_any(struct sockaddr *addr)
{
	if (addr->sa_family == AF_INET6) {
		static const u8 zero[16] = {};
		return !memcmp(((struct sockaddr_in6 *)addr)->sin6_addr.s6_addr, zero, sizeof(zero));
	}
	if (addr->sa_family == AF_INET)
		return ((struct sockaddr_in *)addr)->sin_addr.s_addr == 0;
	pr_warn("unexpected address family %u\n", addr->sa_family);
	return false;
}
EXPORT_SYMBOL(inet_addr_is_any);

namespace {

// change is the one's-complement difference the rewrite made to the covered data.
void csum_replace_change(__sum16 *sum, struct sk_buff *skb, __wsum change, bool pseudohdr)
{
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_add(change, ~csum_unfold(*sum)));
		// A hardware sum covers the checksum field, which has just moved by minus the change. For
		// pseudo-header data nothing else under the sum moved, so it follows the field; for other
		// data the two moves cancel.
		if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
			skb->csum = ~csum_add(change, ~skb->csum);
	} else if (pseudohdr) {
		// The field holds only the pseudo-header sum, uncomplemented, for the hardware.
		*sum = ~csum_fold(csum_add(csum_unfold(*sum), change));
	}
}

} // namespace

void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr)
{
	// Adding the complement of the old value and the new value yields the difference: 1 rewritten
	// to 3 gives 2, and a checksum of 0x1234 becomes 0x1232.
	__be32 diff[] = {~from, to};
	csum_replace_change(sum, skb, csum_partial(diff, sizeof(diff), 0), pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace4);

void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
			       bool pseudohdr)
{
	__be32 diff[] = {~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3]};
	csum_replace_change(sum, skb, csum_partial(diff, sizeof(diff), 0), pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace16);

void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr)
{
	csum_replace_change(sum, skb, diff, pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace_by_diff);
