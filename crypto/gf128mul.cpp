// GF(2^128) products. The plain multiply keeps the eight doublings of one operand and
// walks the other a byte at a time, shifting the accumulator by x^8 between bytes with
// one lookup of the bits pushed out. The 4 KiB table holds the fixed operand times every
// one-byte element, the 64 KiB one that for each byte position, so a product is 16
// lookups and no shifts. Tables are derived from keys: they are freed cleared.
#include "internal.h"

#include <ombri/crypto/gf128mul.h>
#include <ombri/export.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Multiplies 128-bit field elements under two bit orders and builds the tables that speed this up.
// In the lle routines the top bit of byte 0 is the coefficient of x^0; in the bbe ones it is the
// bottom bit of byte 15. The shifting products start at the byte with the highest powers, so the
// later shifts give it its weight. A table works only with the multiply of the bit order it was
// built for.
constexpr u16 clmul_87(unsigned int i)
{
	u16 r = 0;
	// Carry-less product of i and 0x87, since x^128 reduces to x^7 + x^2 + x + 1. The degree is at
	// most 14, so u16 holds it and no second reduction is needed. For i = 3: 0x87 ^ 0x10e = 0x189.
	for (int bit = 0; bit < 8; bit++)
		if (i & (1u << bit))
			r ^= (u16)(0x87 << bit);
	return r;
}

constexpr unsigned int bitrev(unsigned int v, int bits)
{
	unsigned int r = 0;
	for (int i = 0; i < bits; i++)
		if (v & (1u << i))
			r |= 1u << (bits - 1 - i);
	return r;
}

constexpr u16 reduce_be_entry(int, unsigned int i) { return clmul_87(i); }
// Index and result are both mirrored: 1 becomes 0x80, whose product 0x4380 reversed over 16 bits
// is 0x01c2.
constexpr u16 reduce_le_entry(int, unsigned int i) { return (u16)bitrev(clmul_87(bitrev(i, 8)), 16); }

static_assert(reduce_be_entry(0, 1) == 0x0087 && reduce_be_entry(0, 0x80) == 0x4380 && reduce_be_entry(0, 0xff) == 0x7d7d);
static_assert(reduce_le_entry(0, 1) == 0x01c2 && reduce_le_entry(0, 0x80) == 0xe100 && reduce_le_entry(0, 0xff) == 0xbebe);

} // namespace

#define GF_T4(f, x) f(0, x), f(0, x + 1), f(0, x + 2), f(0, x + 3)
#define GF_T16(f, x) GF_T4(f, x), GF_T4(f, x + 4), GF_T4(f, x + 8), GF_T4(f, x + 12)
#define GF_T64(f, x) GF_T16(f, x), GF_T16(f, x + 16), GF_T16(f, x + 32), GF_T16(f, x + 48)
#define GF_T256(f) GF_T64(f, 0), GF_T64(f, 64), GF_T64(f, 128), GF_T64(f, 192)

const u16 gf128mul_x8_reduce_be[256] = {GF_T256(reduce_be_entry)};
EXPORT_SYMBOL(gf128mul_x8_reduce_be);
const u16 gf128mul_x8_reduce_le[256] = {GF_T256(reduce_le_entry)};
EXPORT_SYMBOL(gf128mul_x8_reduce_le);

#undef GF_T4
#undef GF_T16
#undef GF_T64
#undef GF_T256

namespace {

void gf128mul_x8_lle(be128 *x)
{
	u64 a = be64_to_cpu(x->a), b = be64_to_cpu(x->b);
	// The low byte of b holds the highest powers here, so it is what the right shift pushes out.
	// Its reduction lands in the top 16 bits of a, where the lowest powers sit.
	u64 tt = gf128mul_x8_reduce_le[b & 0xff];
	x->b = cpu_to_be64((b >> 8) | (a << 56));
	x->a = cpu_to_be64((a >> 8) ^ (tt << 48));
}

void gf128mul_x8_bbe(be128 *x)
{
	u64 a = be64_to_cpu(x->a), b = be64_to_cpu(x->b);
	u64 tt = gf128mul_x8_reduce_be[a >> 56];
	x->a = cpu_to_be64((a << 8) | (b >> 56));
	x->b = cpu_to_be64((b << 8) ^ tt);
}

// The other entries of a table whose power-of-two entries are filled.
void complete_by_xor(struct gf128mul_4k *t)
{
	// Ascending j matters: every entry below j is complete by then. Entry 7 is t[4] ^ t[3], and
	// t[3] was made in the round before. Entry 0 is not written and must already be zero.
	for (int j = 2; j < 256; j += j)
		for (int k = 1; k < j; ++k)
			be128_xor(&t->t[j + k], &t->t[j], &t->t[k]);
}

} // namespace

void gf128mul_lle(be128 *r, const be128 *b)
{
	be128 p[8];
	p[0] = *r;
	for (int i = 1; i < 8; i++)
		gf128mul_x_lle(&p[i], &p[i - 1]);
	// p[0] has kept the old value of r. b is read only after this, so it must not overlap r.
	memset(r, 0, sizeof(*r));
	for (int i = 0;;) {
		u8 ch = ((const u8 *)b)[15 - i];
		for (int k = 0; k < 8; k++)
			if (ch & (0x80 >> k))
				be128_xor(r, r, &p[k]);
		// Sixteen bytes need fifteen shifts; the last byte already has its final weight.
		if (++i >= 16)
			break;
		gf128mul_x8_lle(r);
	}
	memzero_explicit(p, sizeof(p));
}
EXPORT_SYMBOL(gf128mul_lle);

void gf128mul_bbe(be128 *r, const be128 *b)
{
	be128 p[8];
	p[0] = *r;
	for (int i = 1; i < 8; i++)
		gf128mul_x_bbe(&p[i], &p[i - 1]);
	memset(r, 0, sizeof(*r));
	for (int i = 0;;) {
		u8 ch = ((const u8 *)b)[i];
		for (int k = 0; k < 8; k++)
			if (ch & (1 << k))
				be128_xor(r, r, &p[k]);
		if (++i >= 16)
			break;
		gf128mul_x8_bbe(r);
	}
	memzero_explicit(p, sizeof(p));
}
EXPORT_SYMBOL(gf128mul_bbe);

void gf128mul_x8_ble(le128 *r, const le128 *x)
{
	// Both halves are loaded before either is stored, so r and x may be the same block.
	u64 a = le64_to_cpu(x->a), b = le64_to_cpu(x->b);
	u64 tt = gf128mul_x8_reduce_be[a >> 56];
	r->a = cpu_to_le64((a << 8) | (b >> 56));
	r->b = cpu_to_le64((b << 8) ^ tt);
}
EXPORT_SYMBOL(gf128mul_x8_ble);

struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g)
{
	struct gf128mul_4k *t = (struct gf128mul_4k *)kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return nullptr;
	// Index 128 is the element 1 in this bit order, so halving the index multiplies by x, down to
	// t[1] = g * x^7.
	t->t[128] = *g;
	for (int j = 64; j > 0; j >>= 1)
		gf128mul_x_lle(&t->t[j], &t->t[j + j]);
	complete_by_xor(t);
	return t;
}
EXPORT_SYMBOL(gf128mul_init_4k_lle);

struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g)
{
	struct gf128mul_4k *t = (struct gf128mul_4k *)kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return nullptr;
	t->t[1] = *g;
	for (int j = 1; j <= 64; j <<= 1)
		gf128mul_x_bbe(&t->t[j + j], &t->t[j]);
	complete_by_xor(t);
	return t;
}
EXPORT_SYMBOL(gf128mul_init_4k_bbe);

void gf128mul_4k_lle(be128 *a, const struct gf128mul_4k *t)
{
	const u8 *ap = (const u8 *)a;
	// The product builds up in r because ap still reads the bytes of a until the loop ends.
	be128 r = t->t[ap[15]];
	for (int i = 14; i >= 0; i--) {
		gf128mul_x8_lle(&r);
		be128_xor(&r, &r, &t->t[ap[i]]);
	}
	*a = r;
}
EXPORT_SYMBOL(gf128mul_4k_lle);

void gf128mul_4k_bbe(be128 *a, const struct gf128mul_4k *t)
{
	const u8 *ap = (const u8 *)a;
	be128 r = t->t[ap[0]];
	for (int i = 1; i < 16; i++) {
		gf128mul_x8_bbe(&r);
		be128_xor(&r, &r, &t->t[ap[i]]);
	}
	*a = r;
}
EXPORT_SYMBOL(gf128mul_4k_bbe);

void gf128mul_free_4k(struct gf128mul_4k *t) { kzfree(t); }
EXPORT_SYMBOL(gf128mul_free_4k);

struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g)
{
	struct gf128mul_64k *t = (struct gf128mul_64k *)kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return nullptr;
	for (int i = 0; i < 16; i++) {
		t->t[i] = (struct gf128mul_4k *)kzalloc(sizeof(*t->t[i]), GFP_KERNEL);
		if (!t->t[i]) {
			// Slots not yet reached are still null from kzalloc, and the free function walks all
			// sixteen regardless.
			gf128mul_free_64k(t);
			return nullptr;
		}
	}
	t->t[0]->t[1] = *g;
	for (int j = 1; j <= 64; j <<= 1)
		gf128mul_x_bbe(&t->t[0]->t[j + j], &t->t[0]->t[j]);
	for (int i = 0;;) {
		complete_by_xor(t->t[i]);
		if (++i >= 16)
			break;
		// Only the eight power-of-two entries are shifted by x^8 from the previous table;
		// complete_by_xor fills in the others on the next pass.
		for (int j = 128; j > 0; j >>= 1) {
			t->t[i]->t[j] = t->t[i - 1]->t[j];
			gf128mul_x8_bbe(&t->t[i]->t[j]);
		}
	}
	return t;
}
EXPORT_SYMBOL(gf128mul_init_64k_bbe);

void gf128mul_free_64k(struct gf128mul_64k *t)
{
	// The sub-tables go first, as their pointers live in t.
	for (int i = 0; i < 16; i++)
		kzfree(t->t[i]);
	kzfree(t);
}
EXPORT_SYMBOL(gf128mul_free_64k);

void gf128mul_64k_bbe(be128 *a, const struct gf128mul_64k *t)
{
	const u8 *ap = (const u8 *)a;
	// Table i holds multiples of g * x^(8i), so byte 15, the lowest powers, goes with table 0.
	be128 r = t->t[0]->t[ap[15]];
	for (int i = 1; i < 16; i++)
		be128_xor(&r, &r, &t->t[i]->t[ap[15 - i]]);
	*a = r;
}
EXPORT_SYMBOL(gf128mul_64k_bbe);
