// Internet checksums (RFC 1071) over byte streams of any alignment.
#include <ombri/checksum.h>
#include <ombri/string.h>

namespace {

inline u32 from32to16(u32 x)
{
	x = (x & 0xffff) + (x >> 16);
	x = (x & 0xffff) + (x >> 16);
	return x;
}

// The main loop reads aligned 32-bit words; an odd start is summed one byte ahead, which
// exchanges the two bytes of every word, and the result is swapped back at the end.
u32 do_csum(const unsigned char *buff, int len)
{
	u32 result = 0;
	bool odd;

	if (len <= 0)
		return 0;
	odd = (unsigned long)buff & 1;
	if (odd) {
		result = (u32)*buff << 8;
		len--;
		buff++;
	}
	if (len >= 2) {
		if ((unsigned long)buff & 2) {
			result += get_unaligned_le16(buff);
			len -= 2;
			buff += 2;
		}
		if (len >= 4) {
			const unsigned char *end = buff + ((unsigned int)len & ~3u);
			u32 carry = 0;
			do {
				u32 w = *(const u32 *)buff;
				buff += 4;
				result += carry;
				result += w;
				carry = w > result;
			} while (buff < end);
			result += carry;
			result = (result & 0xffff) + (result >> 16);
		}
		if (len & 2) {
			result += get_unaligned_le16(buff);
			buff += 2;
		}
	}
	if (len & 1)
		result += *buff;
	result = from32to16(result);
	if (odd)
		result = ((result >> 8) & 0xff) | ((result & 0xff) << 8);
	return result;
}

} // namespace

__wsum csum_partial(const void *buff, int len, __wsum wsum)
{
	u32 sum = (u32)wsum;
	u32 result = do_csum((const unsigned char *)buff, len);

	result += sum;
	if (sum > result)
		result += 1;
	return (__wsum)result;
}

__sum16 ip_compute_csum(const void *buff, int len)
{
	return (__sum16)~do_csum((const unsigned char *)buff, len);
}

__wsum csum_partial_copy(const void *src, void *dst, int len, __wsum sum)
{
	if (len > 0)
		memcpy(dst, src, (size_t)len);
	return csum_partial(dst, len, sum);
}

__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	u64 s = (u32)sum;

	s += (u32)saddr;
	s += (u32)daddr;
	s += (u32)((len + proto) << 8);
	s = (s & 0xffffffff) + (s >> 32);
	s = (s & 0xffffffff) + (s >> 32);
	return (__wsum)s;
}

__sum16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u8 proto, __wsum csum)
{
	u64 s = (u32)csum;
	const u8 *sa = (const u8 *)saddr, *da = (const u8 *)daddr;
	for (int i = 0; i < 16; i += 4) {
		s += get_unaligned_le32(sa + i);
		s += get_unaligned_le32(da + i);
	}
	// Length and next header as the pseudo header's big-endian words.
	s += __builtin_bswap32(len);
	s += __builtin_bswap32((u32)proto);
	s = (s & 0xffffffff) + (s >> 32);
	s = (s & 0xffffffff) + (s >> 32);
	return csum_fold((__wsum)s);
}
