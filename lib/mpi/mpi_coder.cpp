// MPIs from and to big-endian bytes: flat buffers, the counted form with a 16-bit bit count,
// and scatterlists. The most significant limb is the possibly partial one.
#define pr_fmt(fmt) "MPI: " fmt

#include "mpi_internal.h"
#include <ombri/err.h>
#include <ombri/kernel.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Converts between big-endian byte strings and limb arrays that hold the least significant limb
// first. Imports drop leading zero bytes, take the exact bit length from the first non-zero byte,
// allocate, then place each byte by its distance from the least significant end. Exports size
// themselves by mpi_get_nbits and walk the same index downwards. The scatterlist forms keep one
// running position across all mapped segments.
unsigned byte_bits(u8 top)
{
	// The byte must not be zero, as __builtin_clz is undefined there. 0x05 gives 32 - 29 = 3.
	return 32 - (unsigned)__builtin_clz(top);
}

// A new MPI of nbytes significant big-endian bytes (the first non-zero), nbits exact.
MPI alloc_for_bytes(size_t nbytes, unsigned nbits)
{
	unsigned nlimbs = (unsigned)DIV_ROUND_UP(nbytes, BYTES_PER_MPI_LIMB);
	MPI val = mpi_alloc(nlimbs);
	if (!val)
		return NULL;
	val->nbits = (int)nbits;
	val->nlimbs = (int)nlimbs;
	return val;
}

// Byte i counted from the least significant end goes to its limb.
inline void put_byte(MPI val, size_t i, u8 byte)
{
	// ORs into the limb, so the limbs must start out zero. With 8-byte limbs, byte 9 lands in limb
	// 1, shifted up by 8.
	val->d[i / BYTES_PER_MPI_LIMB] |= (mpi_limb_t)byte << (8 * (i % BYTES_PER_MPI_LIMB));
}

inline u8 get_byte(MPI a, size_t i)
{
	return (u8)(a->d[i / BYTES_PER_MPI_LIMB] >> (8 * (i % BYTES_PER_MPI_LIMB)));
}

bool too_large(size_t nbytes)
{
	if (nbytes > MPI_IMPORT_MAX_BITS / 8) {
		pr_info("mpi too large (%u bits)\n", (unsigned)(nbytes * 8));
		return true;
	}
	return false;
}

} // namespace

MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes)
{
	const u8 *buffer = (const u8 *)xbuffer;
	while (nbytes > 0 && !*buffer) {
		buffer++;
		nbytes--;
	}
	if (too_large(nbytes))
		return NULL;
	// Bytes 01 00 give 8 + 1 = 9 bits. With no bytes left, buffer[0] would lie past the input.
	unsigned nbits = nbytes ? (unsigned)(nbytes - 1) * 8 + byte_bits(buffer[0]) : 0;
	MPI val = alloc_for_bytes(nbytes, nbits);
	if (!val)
		return NULL;
	for (size_t i = 0; i < nbytes; i++)
		put_byte(val, nbytes - 1 - i, buffer[i]);
	return val;
}

// On entry *ret_nread holds the bytes available; on success it becomes the bytes consumed, header
// included, and on failure it is unchanged. A count of 17 bits takes 3 bytes, so 5 are consumed.
MPI mpi_read_from_buffer(const void *xbuffer, unsigned *ret_nread)
{
	const u8 *buffer = (const u8 *)xbuffer;
	if (*ret_nread < 2)
		return (MPI)ERR_PTR(-EINVAL);
	unsigned nbits = get_unaligned_be16(buffer);
	if (nbits > MPI_IMPORT_MAX_BITS) {
		pr_info("mpi too large (%u bits)\n", nbits);
		return (MPI)ERR_PTR(-EINVAL);
	}
	unsigned nbytes = DIV_ROUND_UP(nbits, 8);
	if (nbytes + 2 > *ret_nread) {
		pr_info("mpi larger than buffer nbytes=%u ret_nread=%u\n", nbytes, *ret_nread);
		return (MPI)ERR_PTR(-EINVAL);
	}
	MPI val = mpi_read_raw_data(buffer + 2, nbytes);
	if (!val)
		return (MPI)ERR_PTR(-ENOMEM);
	*ret_nread = nbytes + 2;
	return val;
}

int mpi_read_buffer(MPI a, u8 *buf, unsigned buf_len, unsigned *nbytes, int *sign)
{
	if (!buf || !nbytes)
		return -EINVAL;
	unsigned n = DIV_ROUND_UP(mpi_get_nbits(a), 8);
	if (buf_len < n)
		return -EOVERFLOW;
	if (sign)
		*sign = a->sign;
	*nbytes = n;
	for (unsigned i = 0; i < n; i++)
		buf[i] = get_byte(a, n - 1 - i);
	return 0;
}

void *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign)
{
	if (!nbytes)
		return NULL;
	// Zero has no significant bytes but still gets a one-byte buffer, with *nbytes set to 0. The
	// caller frees the result.
	unsigned n = max(DIV_ROUND_UP(mpi_get_nbits(a), 8), 1u);
	u8 *buf = (u8 *)kzalloc(n, GFP_KERNEL);
	if (!buf)
		return NULL;
	if (mpi_read_buffer(a, buf, n, nbytes, sign)) {
		kfree(buf);
		return NULL;
	}
	return buf;
}

MPI mpi_read_raw_from_sgl(struct scatterlist *sgl, unsigned int nbytes)
{
	int ents = sg_nents_for_len(sgl, nbytes);
	if (ents < 0)
		return NULL;

	// First pass: the leading zero bytes and the first significant one.
	struct sg_mapping_iter miter;
	size_t zeros = 0;
	u8 top = 0;
	sg_miter_start(&miter, sgl, (unsigned)ents, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
	while (zeros < nbytes && !top && sg_miter_next(&miter)) {
		const u8 *p = (const u8 *)miter.addr;
		size_t len = min(miter.length, nbytes - zeros);
		size_t i = 0;
		while (i < len && !p[i])
			i++;
		zeros += i;
		if (i < len)
			top = p[i];
	}
	// Ends the atomic mapping before the allocation below, whose size comes from this pass.
	sg_miter_stop(&miter);

	size_t significant = nbytes - zeros;
	if (too_large(significant))
		return NULL;
	unsigned nbits = significant ? (unsigned)(significant - 1) * 8 + byte_bits(top) : 0;
	MPI val = alloc_for_bytes(significant, nbits);
	if (!val || !significant)
		return val;

	// Second pass: the significant bytes into the limbs.
	size_t pos = 0; // bytes of the list seen
	sg_miter_start(&miter, sgl, (unsigned)ents, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
	while (pos < nbytes && sg_miter_next(&miter)) {
		const u8 *p = (const u8 *)miter.addr;
		size_t len = min(miter.length, (size_t)nbytes - pos);
		// Leading zeros must be skipped: val has limbs for the significant bytes only, and a
		// zero's index could lie beyond them.
		for (size_t i = 0; i < len; i++, pos++)
			if (pos >= zeros)
				put_byte(val, nbytes - 1 - pos, p[i]);
	}
	sg_miter_stop(&miter);
	return val;
}

int mpi_write_to_sgl(MPI a, struct scatterlist *sgl, unsigned nbytes, int *sign)
{
	unsigned n = DIV_ROUND_UP(mpi_get_nbits(a), 8);
	if (nbytes < n)
		return -EOVERFLOW;
	int ents = sg_nents_for_len(sgl, nbytes);
	if (ents < 0)
		return -EINVAL;
	if (sign)
		*sign = a->sign;

	// Padding first, then the magnitude from its most significant byte.
	struct sg_mapping_iter miter;
	// A 2-byte value with nbytes = 4 has pad 2: positions 0 and 1 are zeroed, 2 and 3 take value
	// bytes 1 and 0.
	size_t pos = 0, pad = nbytes - n;
	sg_miter_start(&miter, sgl, (unsigned)ents, SG_MITER_ATOMIC | SG_MITER_TO_SG);
	while (pos < nbytes && sg_miter_next(&miter)) {
		u8 *p = (u8 *)miter.addr;
		size_t len = min(miter.length, (size_t)nbytes - pos);
		for (size_t i = 0; i < len; i++, pos++)
			p[i] = pos < pad ? 0 : get_byte(a, nbytes - 1 - pos);
		// The last segment may extend past nbytes; only the part written counts as used.
		miter.consumed = len;
	}
	sg_miter_stop(&miter);
	return 0;
}
