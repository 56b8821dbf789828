/* Bitmaps: sets of small integers in arrays of unsigned long. The length in bits is never
 * stored; every operation takes it. Bits of the last word at and above nbits (the tail) are
 * undefined: readers mask them, and each writer says whether it writes them.
 *
 * The inline wrappers handle a bitmap of one word whose size is a compile-time constant
 * themselves and call the out-of-line __bitmap_ function otherwise. */
#ifndef OMBRI_BITMAP_H
#define OMBRI_BITMAP_H

#include <ombri/types.h>
#include <ombri/bitops.h>
#include <ombri/string.h>

/* Combines, compares, counts, searches and edits sets of bits. Queries mask the last word, so an
   undefined tail cannot change their answer. In the one-word forms bitmap_and, bitmap_andnot and
   the shifts store a zero tail, while bitmap_or, bitmap_xor and bitmap_complement store whatever
   the source tails yield; code reading words directly must mask them itself. The emptiness and
   fullness tests lean on the searches, which return the size when they find nothing. Nothing
   inline here is atomic, so callers serialise writers. */
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
/* Selects the bits from start upwards within its word: start 70 gives 70 & 63 = 6, so bits 6 to 63
   are set. */
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
/* Selects the valid bits of the last word: for nbits 70, -70 & 63 is 58, and shifting right by 58
   leaves the low six bits. A multiple of 64 gives shift 0 and a full mask, avoiding an undefined
   shift by 64. So does nbits 0, which therefore needs separate care. */
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))

/* Zero is kept out because its mask would be all ones and an empty bitmap may have no word to
   read. */
#define small_const_nbits(nbits) \
	(__builtin_constant_p(nbits) && (nbits) <= BITS_PER_LONG && (nbits) > 0)

__BEGIN_DECLS
bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool __bitmap_or_equal(const unsigned long *a, const unsigned long *b, const unsigned long *c,
		       unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits);
unsigned int __bitmap_weight(const unsigned long *map, unsigned int nbits);
void __bitmap_set(unsigned long *map, unsigned int start, int len);
void __bitmap_clear(unsigned long *map, unsigned int start, int len);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask,
					     unsigned long align_offset);

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order);
int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order);
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order);
void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits);
void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits);

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits);
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);
size_t memweight(const void *ptr, size_t bytes);

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags);
void bitmap_free(const unsigned long *bitmap);
__END_DECLS

#define find_first_bit(addr, size) find_next_bit((addr), (size), 0)
#define find_first_zero_bit(addr, size) find_next_zero_bit((addr), (size), 0)
#define for_each_set_bit(bit, addr, size) \
	for ((bit) = find_next_bit((addr), (size), 0); (bit) < (size); \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size) \
	for ((bit) = find_next_zero_bit((addr), (size), 0); (bit) < (size); \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

static inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
							unsigned long start, unsigned int nr,
							unsigned long align_mask)
{
	/* An alignment offset of 0 measures the alignment from bit 0 of the map itself. */
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

static inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
	/* Clears whole words, tail included: 70 bits take two words, so 16 bytes are written. */
	memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
	/* Sets the tail as well, so a raw word can show more ones than nbits; bitmap_weight masks them
	   off. */
	memset(dst, 0xff, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	/* Copies the source tail as it is. The two maps must not overlap, as memcpy requires. */
	memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}

static inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			     unsigned int nbits)
{
	/* The return value tells whether any bit is left. Masking before the test keeps two set tail
	   bits from reporting a non-empty result. */
	if (small_const_nbits(nbits))
		return (*dst = *a & *b & BITMAP_LAST_WORD_MASK(nbits)) != 0;
	return __bitmap_and(dst, a, b, nbits);
}

static inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			     unsigned int nbits)
{
	if (small_const_nbits(nbits))
		*dst = *a | *b;
	else
		__bitmap_or(dst, a, b, nbits);
}

static inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			      unsigned int nbits)
{
	if (small_const_nbits(nbits))
		*dst = *a ^ *b;
	else
		__bitmap_xor(dst, a, b, nbits);
}

static inline int bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
				unsigned int nbits)
{
	/* Keeps what is in a but not in b: with a = 0b110, b = 0b010 and nbits 3 it stores 0b100 and
	   returns 1. */
	if (small_const_nbits(nbits))
		return (*dst = *a & ~(*b) & BITMAP_LAST_WORD_MASK(nbits)) != 0;
	return __bitmap_andnot(dst, a, b, nbits);
}

static inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	/* Inverts the tail too: 0b0101 with nbits 4 becomes 0b1010 with bits 4 to 63 all set. */
	if (small_const_nbits(nbits))
		*dst = ~(*src);
	else
		__bitmap_complement(dst, src, nbits);
}

static inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	/* The XOR leaves a one wherever the maps differ: 0x1f and 0x0f with nbits 4 differ only in bit
	   4, which is masked off, so they are equal. */
	if (small_const_nbits(nbits))
		return !((*a ^ *b) & BITMAP_LAST_WORD_MASK(nbits));
	return __bitmap_equal(a, b, nbits);
}

/* Tests whether the union of a and b is exactly c, without needing a temporary map for the union. */
static inline bool bitmap_or_equal(const unsigned long *a, const unsigned long *b,
				   const unsigned long *c, unsigned int nbits)
{
	if (small_const_nbits(nbits))
		return !(((*a | *b) ^ *c) & BITMAP_LAST_WORD_MASK(nbits));
	return __bitmap_or_equal(a, b, c, nbits);
}

static inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	if (small_const_nbits(nbits))
		return ((*a & *b) & BITMAP_LAST_WORD_MASK(nbits)) != 0;
	return __bitmap_intersects(a, b, nbits);
}

static inline bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	/* True if a has no bit outside b, so an empty a is a subset of any b. Order matters: 0b001 is
	   a subset of 0b011, but not the reverse. */
	if (small_const_nbits(nbits))
		return !((*a & ~(*b)) & BITMAP_LAST_WORD_MASK(nbits));
	return __bitmap_subset(a, b, nbits);
}

static inline bool bitmap_empty(const unsigned long *src, unsigned int nbits)
{
	if (small_const_nbits(nbits))
		return !(*src & BITMAP_LAST_WORD_MASK(nbits));
	/* A search without a hit returns nbits, so equality means that no bit is set. */
	return find_first_bit(src, nbits) == nbits;
}

static inline bool bitmap_full(const unsigned long *src, unsigned int nbits)
{
	/* Inverts before masking, so that a missing bit shows up as a one; masking first would turn
	   the tail into ones and never report a short map as full. */
	if (small_const_nbits(nbits))
		return !(~(*src) & BITMAP_LAST_WORD_MASK(nbits));
	return find_first_zero_bit(src, nbits) == nbits;
}

static inline unsigned int bitmap_weight(const unsigned long *src, unsigned int nbits)
{
	/* Masks before counting: 0xf3 with nbits 4 leaves 0x3, which gives 2. */
	if (small_const_nbits(nbits))
		return hweight_long(*src & BITMAP_LAST_WORD_MASK(nbits));
	return __bitmap_weight(src, nbits);
}

/* Here nbits is the length of the run, not of the map. Nothing checks the map's end, so the caller
   keeps start + nbits within it. */
static inline void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits)
{
	/* A run known at compile time to be one bit needs a single word update. Longer runs pass their
	   length as an int, so it must not exceed INT_MAX. */
	if (__builtin_constant_p(nbits) && nbits == 1)
		__set_bit(start, map);
	else
		__bitmap_set(map, start, (int)nbits);
}

static inline void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits)
{
	/* Chooses as bitmap_set does, with the same limits on start and nbits. */
	if (__builtin_constant_p(nbits) && nbits == 1)
		__clear_bit(start, map);
	else
		__bitmap_clear(map, start, (int)nbits);
}

static inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
				      unsigned int nbits)
{
	/* Masks before shifting, or tail bits would move down into the valid range: 0x1f0 with nbits 8
	   and shift 4 gives 0x0f, not 0x1f. The shift must be below 64, as C leaves larger ones
	   undefined. */
	if (small_const_nbits(nbits))
		*dst = (*src & BITMAP_LAST_WORD_MASK(nbits)) >> shift;
	else
		__bitmap_shift_right(dst, src, shift, nbits);
}

static inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
				     unsigned int nbits)
{
	/* Masks after shifting, to drop what left the range: 0x1f with nbits 8 and shift 4 becomes
	   0x1f0 and then 0xf0. The same limit on shift applies. */
	if (small_const_nbits(nbits))
		*dst = (*src << shift) & BITMAP_LAST_WORD_MASK(nbits);
	else
		__bitmap_shift_left(dst, src, shift, nbits);
}

static inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits)
{
	/* Passes 0 for is_user, so buf must be kernel memory. */
	return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}

#endif
