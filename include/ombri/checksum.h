/* The Internet one's-complement checksum: partial sums carried between calls (__wsum) and
 * the folded, complemented result (__sum16). Bytes are summed as 16-bit words in memory
 * order, so a result stored as it is reads in network order. */
#ifndef OMBRI_CHECKSUM_H
#define OMBRI_CHECKSUM_H

#include <ombri/types.h>
#include <ombri/unaligned.h>

__BEGIN_DECLS
__wsum __pure csum_partial(const void *buff, int len, __wsum sum);
__sum16 __pure ip_compute_csum(const void *buff, int len);
__wsum csum_partial_copy(const void *src, void *dst, int len, __wsum sum);
__wsum __pure csum_tcpudp_nofold(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum);
__END_DECLS

static inline __sum16 csum_fold(__wsum csum)
{
	u32 sum = (u32)csum;
	sum += (sum >> 16) | (sum << 16);
	return (__sum16)~(sum >> 16);
}

static inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = (u32)csum + (u32)addend;
	return (__wsum)(res + (res < (u32)addend));
}
static inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, ~addend); }
static inline __wsum csum_unfold(__sum16 n) { return (__wsum)n; }
static inline __wsum csum_shift(__wsum sum, int offset)
{
	// A block that starts at an odd offset has its bytes swapped within each word.
	return (offset & 1) ? (__wsum)((sum >> 8) | (sum << 24)) : sum;
}
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
	return csum_add(csum, csum_shift(csum2, offset));
}
static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
	return csum_block_add(csum, ~csum2, offset);
}
static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
__BEGIN_DECLS
/* The IPv6 pseudo-header sum over 16-byte addresses, folded. */
__sum16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u8 proto, __wsum csum);
__END_DECLS

/* ihl is the header length in 32-bit words, at least 5. */
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	const unsigned char *p = (const unsigned char *)iph;
	unsigned __int128 first = (unsigned __int128)get_unaligned_le64(p + 8) << 64 | get_unaligned_le64(p);
	u64 lo = (u64)first, hi = (u64)(first >> 64);
	u64 sum = lo + hi;
	sum += sum < lo;
	for (unsigned int i = 4; i < ihl; i++) {
		u64 w = get_unaligned_le32(p + 4 * i);
		sum += w;
		sum += sum < w;
	}
	u64 folded = sum + ((sum >> 32) | (sum << 32));
	return csum_fold((__wsum)(folded >> 32));
}

#endif
