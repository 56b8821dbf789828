// Bit searches. A failed search returns the size; results never exceed it.
#include <ombri/bitmap.h>
#include <ombri/kernel.h>

namespace {

// invert flips every word (to search for clear bits); addr2, when given, is ANDed in.
unsigned long find_next_bit_impl(const unsigned long *addr1, const unsigned long *addr2,
				 unsigned long nbits, unsigned long start, unsigned long invert)
{
	unsigned long tmp;

	if (unlikely(start >= nbits))
		return nbits;

	tmp = addr1[start / BITS_PER_LONG];
	if (addr2)
		tmp &= addr2[start / BITS_PER_LONG];
	tmp ^= invert;
	// Drops the bits below start, after the inversion, which would otherwise turn them back on.
	// With 64-bit words and start 70, bits 0 to 5 of word 1 go.
	tmp &= BITMAP_FIRST_WORD_MASK(start);
	// start now names the word's first bit (70 becomes 64), so adding __ffs gives an absolute
	// position.
	start = round_down(start, BITS_PER_LONG);

	while (!tmp) {
		start += BITS_PER_LONG;
		if (start >= nbits)
			return nbits;
		tmp = addr1[start / BITS_PER_LONG];
		if (addr2)
			tmp &= addr2[start / BITS_PER_LONG];
		tmp ^= invert;
	}
	// The last word may hold a match beyond nbits, which min turns into "not found".
	return min(start + __ffs(tmp), nbits);
}

} // namespace

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next_bit_impl(addr, NULL, size, offset, 0UL);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next_bit_impl(addr, NULL, size, offset, ~0UL);
}

unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset)
{
	return find_next_bit_impl(addr1, addr2, size, offset, 0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		unsigned long val = BITMAP_LAST_WORD_MASK(size);
		unsigned long idx = (size - 1) / BITS_PER_LONG;
		do {
			val &= addr[idx];
			if (val)
				return idx * BITS_PER_LONG + __fls(val);
			// Lower words count in full; only the topmost one is cut at size.
			val = ~0UL;
		} while (idx--);
	}
	return size;
}

// Returns the start of nr clear bits, or a value above size when no run fits, so callers must test
// for "not below size", not for equality.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask,
					     unsigned long align_offset)
{
	unsigned long index, end, i;
again:
	index = find_next_zero_bit(map, size, start);
	// Aligned so that index + align_offset is a multiple of align_mask + 1.
	index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
	end = index + nr;
	if (end > size)
		return end;
	i = find_next_bit(map, end, index);
	if (i < end) {
		// Any run covering the set bit i must fail, so the search resumes after it.
		start = i + 1;
		goto again;
	}
	return index;
}
