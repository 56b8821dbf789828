/* Multiplication in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1, in three bit orders: "lle"
 * (bit-reflected, as GCM writes elements), "bbe" (big-endian) and "ble" (one little-endian
 * 128-bit integer, as XTS writes its tweak); plain, and with 4 KiB and 64 KiB tables of
 * one fixed operand. */
#ifndef OMBRI_CRYPTO_GF128MUL_H
#define OMBRI_CRYPTO_GF128MUL_H

#include <ombri/byteorder.h>
#include <ombri/types.h>

typedef struct {
	__be64 a, b;
} be128;

typedef struct {
	__le64 b, a;
} le128;

struct gf128mul_4k {
	be128 t[256];
};
static_assert(sizeof(struct gf128mul_4k) == 4096);

struct gf128mul_64k {
	struct gf128mul_4k *t[16];
};

__BEGIN_DECLS
extern const u16 gf128mul_x8_reduce_be[256];
extern const u16 gf128mul_x8_reduce_le[256];

void gf128mul_lle(be128 *r, const be128 *b);
void gf128mul_bbe(be128 *r, const be128 *b);
void gf128mul_x8_ble(le128 *r, const le128 *x);

struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g);
struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g);
void gf128mul_4k_lle(be128 *a, const struct gf128mul_4k *t);
void gf128mul_4k_bbe(be128 *a, const struct gf128mul_4k *t);
void gf128mul_free_4k(struct gf128mul_4k *t);

struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g);
void gf128mul_free_64k(struct gf128mul_64k *t);
void gf128mul_64k_bbe(be128 *a, const struct gf128mul_64k *t);
__END_DECLS

static inline void be128_xor(be128 *r, const be128 *p, const be128 *q)
{
	r->a = p->a ^ q->a;
	r->b = p->b ^ q->b;
}

static inline void le128_xor(le128 *r, const le128 *p, const le128 *q)
{
	r->a = p->a ^ q->a;
	r->b = p->b ^ q->b;
}

/* One doubling in each order. */
static inline void gf128mul_x_lle(be128 *r, const be128 *x)
{
	u64 a = be64_to_cpu(x->a), b = be64_to_cpu(x->b);
	u64 tt = (b & 1) ? (u64)0xe1 << 56 : 0;
	r->b = cpu_to_be64((b >> 1) | (a << 63));
	r->a = cpu_to_be64((a >> 1) ^ tt);
}

static inline void gf128mul_x_bbe(be128 *r, const be128 *x)
{
	u64 a = be64_to_cpu(x->a), b = be64_to_cpu(x->b);
	u64 tt = (a >> 63) * 0x87;
	r->a = cpu_to_be64((a << 1) | (b >> 63));
	r->b = cpu_to_be64((b << 1) ^ tt);
}

static inline void gf128mul_x_ble(le128 *r, const le128 *x)
{
	u64 a = le64_to_cpu(x->a), b = le64_to_cpu(x->b);
	u64 tt = (a >> 63) * 0x87;
	r->a = cpu_to_le64((a << 1) | (b >> 63));
	r->b = cpu_to_le64((b << 1) ^ tt);
}

#endif
