// Whole-bitmap operations, ranges, regions and conversion to 32-bit word arrays. All loops
// work on whole words; the last word is masked where the tail must not count.
#include <ombri/bitmap.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/hweight.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>

// Compares whole words first and stops at the first mismatch. XOR then exposes differing bits in
// the partial last word, and the mask drops those at or above nbits, so stale tail bits can't make
// equal maps differ. With nbits 0 nothing is read and the result is true.
bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (a[k] != b[k])
			return false;
	if (nbits % BITS_PER_LONG)
		if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return false;
	return true;
}

bool __bitmap_or_equal(const unsigned long *a, const unsigned long *b, const unsigned long *c,
		       unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if ((a[k] | b[k]) != c[k])
			return false;
	// When nbits is a multiple of the word size, k is already one past the last word, so returning
	// here avoids reading beyond the arrays.
	if (!(nbits % BITS_PER_LONG))
		return true;
	return !(((a[k] | b[k]) ^ c[k]) & BITMAP_LAST_WORD_MASK(nbits));
}

// Inverts whole words, tail included: bits of the last word at or above nbits are flipped too, so
// readers of dst must mask them.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	for (k = 0; k < lim; ++k)
		dst[k] = ~src[k];
}

// Returns nonzero if any bit below nbits survives. There is no early exit because every word of
// dst must be written. The tail of dst is cleared, so it never influences the result.
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = a[k] & b[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = a[k] & ~b[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

// The last word is combined unmasked, so tail bits set in either source carry over into dst.
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, nr = BITS_TO_LONGS(nbits);
	for (k = 0; k < nr; k++)
		dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, nr = BITS_TO_LONGS(nbits);
	for (k = 0; k < nr; k++)
		dst[k] = a[k] ^ b[k];
}

bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (a[k] & b[k])
			return true;
	if (nbits % BITS_PER_LONG)
		if ((a[k] & b[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return true;
	return false;
}

// True when a has no bit that b lacks. An empty a, or nbits 0, therefore counts as a subset.
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (a[k] & ~b[k])
			return false;
	if (nbits % BITS_PER_LONG)
		if ((a[k] & ~b[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return false;
	return true;
}

unsigned int __bitmap_weight(const unsigned long *map, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG, w = 0;
	for (k = 0; k < lim; k++)
		w += (unsigned int)__sw_hweight64(map[k]);
	if (nbits % BITS_PER_LONG)
		w += (unsigned int)__sw_hweight64(map[k] & BITMAP_LAST_WORD_MASK(nbits));
	return w;
}

// Sets len bits from start, a word at a time. For start 60 and len 10, the first pass sets bits 60
// to 63 and leaves len at 6; the tail step then sets bits 0 to 5 of the next word.
void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + (unsigned int)len;
	int bits_to_set = BITS_PER_LONG - (int)(start % BITS_PER_LONG);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_set >= 0) {
		*p |= mask_to_set;
		len -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	// The remaining run ends inside this word. If the loop never ran, mask_to_set still holds the
	// first-word mask, so the AND trims both ends: start 4 with len 3 gives bits 4 to 6.
	if (len) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		*p |= mask_to_set;
	}
}

// Mirrors __bitmap_set, with the same head, whole-word and tail steps, but ANDs with the inverted
// mask so that neighbouring bits survive.
void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + (unsigned int)len;
	int bits_to_clear = BITS_PER_LONG - (int)(start % BITS_PER_LONG);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_clear >= 0) {
		*p &= ~mask_to_clear;
		len -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (len) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		*p &= ~mask_to_clear;
	}
}

// Moves bits towards position 0. Each dst word joins the high part of one source word with the low
// part of the next. Words are written upwards and read at or above k, so dst may be src. The shift
// must not span more words than the map has, or lim - off wraps.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	unsigned int k, lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

	for (k = 0; off + k < lim; ++k) {
		unsigned long upper, lower;
		// The word holding bit nbits - 1 contributes only its bits below nbits.
		if (!rem || off + k + 1 >= lim) {
			// With rem 0 the shift below would be by a full word, which is undefined; past the
			// last word there is nothing to read.
			upper = 0;
		} else {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	if (off)
		memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

// Moves bits towards higher positions. Bits pushed beyond nbits but still inside the last word are
// not masked off. As with the right shift, off must not exceed lim.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	int k;
	unsigned int lim = BITS_TO_LONGS(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	// Downwards, so that dst may be src.
	for (k = (int)(lim - off) - 1; k >= 0; --k) {
		unsigned long upper, lower;
		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + (int)off] = lower | upper;
	}
	if (off)
		memset(dst, 0, off * sizeof(unsigned long));
}

namespace {

enum region_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// Tests, sets or clears a block of 1 << order bits. One mask serves each word of the block, which
// works only if pos is a multiple of the block size. ISFREE returns 1 or 0; the other operations
// return 0.
int bitmap_region_op(unsigned long *bitmap, unsigned int pos, int order, region_op op)
{
	int nbits_reg = 1 << order;
	int index = (int)(pos / BITS_PER_LONG);
	int offset = (int)(pos - (unsigned)index * BITS_PER_LONG);
	int nlongs_reg = (int)BITS_TO_LONGS(nbits_reg);
	int nbitsinlong = min(nbits_reg, (int)BITS_PER_LONG);
	// A region of 64 bits or more is whole words, naturally aligned.
	unsigned long mask = (1UL << (nbitsinlong - 1));
	// Fills in the lower ones without ever shifting by 64. Order 2 gives 8 + 7 = 15, and at pos 68
	// that becomes 0xF0 in word 1.
	mask += mask - 1;
	mask <<= offset;

	switch (op) {
	case REG_OP_ISFREE:
		for (int i = 0; i < nlongs_reg; i++)
			if (bitmap[index + i] & mask)
				return 0;
		return 1;
	case REG_OP_ALLOC:
		for (int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] |= mask;
		break;
	case REG_OP_RELEASE:
		for (int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] &= ~mask;
		break;
	}
	return 0;
}

} // namespace

// First fit over naturally aligned blocks: returns the position of the block it claimed, or
// -ENOMEM. Test and set are separate steps, so callers sharing a bitmap must serialise.
int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
	for (unsigned int pos = 0; pos + (1U << order) <= bits; pos += (1U << order)) {
		if (!bitmap_region_op(bitmap, pos, order, REG_OP_ISFREE))
			continue;
		bitmap_region_op(bitmap, pos, order, REG_OP_ALLOC);
		return (int)pos;
	}
	return -ENOMEM;
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (!bitmap_region_op(bitmap, pos, order, REG_OP_ISFREE))
		return -EBUSY;
	return bitmap_region_op(bitmap, pos, order, REG_OP_ALLOC);
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
	bitmap_region_op(bitmap, pos, order, REG_OP_RELEASE);
}

void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
	unsigned int i, halfwords = BITS_TO_U32(nbits);

	for (i = 0; i < halfwords; i++) {
		// Plain assignment clears the upper half, so an odd final u32 leaves no stale bits there.
		bitmap[i / 2] = (unsigned long)buf[i];
		if (++i < halfwords)
			bitmap[i / 2] |= ((unsigned long)buf[i]) << 32;
	}
	if (nbits % BITS_PER_LONG)
		bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int i, halfwords = BITS_TO_U32(nbits);

	for (i = 0; i < halfwords; i++) {
		buf[i] = (u32)(bitmap[i / 2] & UINT_MAX);
		if (++i < halfwords)
			buf[i] = (u32)(bitmap[i / 2] >> 32);
	}
	// For nbits 70 the third u32 keeps 6 bits: -70 & 31 is 26, and UINT_MAX >> 26 is 0x3F.
	if (nbits % 32)
		buf[halfwords - 1] &= (u32)(UINT_MAX >> ((-nbits) & 31));
}

// Counts set bits in a byte range: single bytes up to long alignment, then whole longs through
// __bitmap_weight, then the leftover bytes.
size_t memweight(const void *ptr, size_t bytes)
{
	size_t ret = 0;
	size_t longs;
	const unsigned char *bitmap = (const unsigned char *)ptr;

	for (; bytes > 0 && ((unsigned long)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);

	longs = bytes / sizeof(long);
	if (longs) {
		// Keeps the bit count passed below within an unsigned int.
		BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
		ret += __bitmap_weight((const unsigned long *)bitmap, (unsigned int)(longs * BITS_PER_LONG));
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);
	return ret;
}

// The words are uninitialised unless flags ask for zeroing, as bitmap_zalloc does. Release the
// result with bitmap_free.
unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return (unsigned long *)kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags);
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *bitmap)
{
	kfree(bitmap);
}
