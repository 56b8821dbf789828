// Elliptic-curve arithmetic over NIST P-192 and P-256: multi-word integers, the curves' fast
// reductions, Jacobian and co-Z point formulas, a regular Montgomery ladder for scalar
// multiplication, key generation and checks, and the ECDH shared secret.
#define pr_fmt(fmt) "ecc: " fmt
#include <ombri/bug.h>
#include <ombri/crypto/internal/ecc.h>
#include <ombri/crypto/rng.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/ratelimit.h>

namespace {

using u128 = unsigned __int128;

// Digits are 64-bit words with the least significant first, as in the rest of the arithmetic here,
// so each array reads backwards from the usual hex notation. a is p - 3 for both curves, which the
// doubling formula depends on.
constexpr u64 nist_p192_gx[] = {0xf4ff0afd82ff1012ull, 0x7cbf20eb43a18800ull, 0x188da80eb03090f6ull};
constexpr u64 nist_p192_gy[] = {0x73f977a11e794811ull, 0x631011ed6b24cdd5ull, 0x07192b95ffc8da78ull};
constexpr u64 nist_p192_p[] = {0xffffffffffffffffull, 0xfffffffffffffffeull, 0xffffffffffffffffull};
constexpr u64 nist_p192_n[] = {0x146bc9b1b4d22831ull, 0xffffffff99def836ull, 0xffffffffffffffffull};
constexpr u64 nist_p192_a[] = {0xfffffffffffffffcull, 0xfffffffffffffffeull, 0xffffffffffffffffull};
constexpr u64 nist_p192_b[] = {0xfeb8deecc146b9b1ull, 0x0fa7e9ab72243049ull, 0x64210519e59c80e7ull};
constexpr u64 nist_p256_gx[] = {0xf4a13945d898c296ull, 0x77037d812deb33a0ull, 0xf8bce6e563a440f2ull, 0x6b17d1f2e12c4247ull};
constexpr u64 nist_p256_gy[] = {0xcbb6406837bf51f5ull, 0x2bce33576b315eceull, 0x8ee7eb4a7c0f9e16ull, 0x4fe342e2fe1a7f9bull};
constexpr u64 nist_p256_p[] = {0xffffffffffffffffull, 0x00000000ffffffffull, 0x0000000000000000ull, 0xffffffff00000001ull};
constexpr u64 nist_p256_n[] = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull, 0xffffffffffffffffull, 0xffffffff00000000ull};
constexpr u64 nist_p256_a[] = {0xfffffffffffffffcull, 0x00000000ffffffffull, 0x0000000000000000ull, 0xffffffff00000001ull};
constexpr u64 nist_p256_b[] = {0x3bce3c3e27d2604bull, 0x651d06b0cc53b0f6ull, 0xb3ebbd55769886bcull, 0x5ac635d8aa3a93e7ull};

const struct ecc_curve nist_p192 = {
	"nist_192", {(u64 *)nist_p192_gx, (u64 *)nist_p192_gy, 3}, nist_p192_p, nist_p192_n, nist_p192_a, nist_p192_b,
};
const struct ecc_curve nist_p256 = {
	"nist_256", {(u64 *)nist_p256_gx, (u64 *)nist_p256_gy, 4}, nist_p256_p, nist_p256_n, nist_p256_a, nist_p256_b,
};

void vli_clear(u64 *vli, unsigned ndigits)
{
	for (unsigned i = 0; i < ndigits; i++)
		vli[i] = 0;
}

void vli_set(u64 *dest, const u64 *src, unsigned ndigits)
{
	for (unsigned i = 0; i < ndigits; i++)
		dest[i] = src[i];
}

bool vli_test_bit(const u64 *vli, unsigned bit) { return (vli[bit / 64] >> (bit % 64)) & 1; }

// Position of the highest set bit plus one, and 0 for the number zero, which must be caught before
// __builtin_clzll because that is undefined for 0. {5, 0} gives 3, {0, 1} gives 65.
unsigned vli_num_bits(const u64 *vli, unsigned ndigits)
{
	int i = (int)ndigits - 1;
	while (i >= 0 && vli[i] == 0)
		i--;
	if (i < 0)
		return 0;
	return (unsigned)i * 64 + (64 - (unsigned)__builtin_clzll(vli[i]));
}

u64 vli_add(u64 *result, const u64 *left, const u64 *right, unsigned ndigits)
{
	u64 carry = 0;
	for (unsigned i = 0; i < ndigits; i++) {
		u128 sum = (u128)left[i] + right[i] + carry;
		result[i] = (u64)sum;
		carry = (u64)(sum >> 64);
	}
	return carry;
}

// One bit right, with the bit shifted in at the top.
void vli_rshift1(u64 *vli, unsigned ndigits, u64 top)
{
	// Works upward so that vli[i + 1] is still unshifted when its low bit moves down. top supplies
	// bit 64 × ndigits, such as the carry of an addition just made.
	for (unsigned i = 0; i < ndigits; i++) {
		u64 next = i + 1 < ndigits ? vli[i + 1] : top;
		vli[i] = (vli[i] >> 1) | (next << 63);
	}
}

// The full double-length product.
void vli_mult(u64 *result, const u64 *left, const u64 *right, unsigned ndigits)
{
	// Schoolbook rows, built in a local array so that result may overlap an operand. One step
	// cannot overflow 128 bits: (2^64 - 1)^2 + 2 (2^64 - 1) = 2^128 - 1. result must hold 2 ×
	// ndigits digits.
	u64 r[2 * ECC_MAX_DIGITS] = {};
	for (unsigned i = 0; i < ndigits; i++) {
		u64 carry = 0;
		for (unsigned j = 0; j < ndigits; j++) {
			u128 t = (u128)left[i] * right[j] + r[i + j] + carry;
			r[i + j] = (u64)t;
			carry = (u64)(t >> 64);
		}
		r[i + ndigits] = carry;
	}
	vli_set(result, r, 2 * ndigits);
}

void vli_mod_add(u64 *result, const u64 *left, const u64 *right, const u64 *mod, unsigned ndigits)
{
	// With both operands below mod the sum is below 2 mod, so one subtraction is enough. A sum
	// that ran over the top has its carry cancelled by the borrow, which is why vli_sub's return
	// value is ignored.
	u64 carry = vli_add(result, left, right, ndigits);
	if (carry || vli_cmp(result, mod, ndigits) >= 0)
		vli_sub(result, result, mod, ndigits);
}

void vli_mod_sub(u64 *result, const u64 *left, const u64 *right, const u64 *mod, unsigned ndigits)
{
	if (vli_sub(result, left, right, ndigits))
		vli_add(result, result, mod, ndigits);
}

// P-192 = 2^192 - 2^64 - 1: the product's upper half folds back as 2^192 = 2^64 + 1.
void vli_mmod_fast_192(u64 *result, const u64 *c, const u64 *p)
{
	u64 t[3];
	long carry = 0;
	vli_set(result, c, 3);
	// c[3] × 2^192 lands on digits 0 and 1. c[4] × 2^256 lands on 1 and 2. c[5] × 2^320 gives
	// 2^192 + 2^128, which folds once more, so it lands on 0, 1 and 2.
	t[0] = c[3], t[1] = c[3], t[2] = 0;
	carry += (long)vli_add(result, result, t, 3);
	t[0] = 0, t[1] = c[4], t[2] = c[4];
	carry += (long)vli_add(result, result, t, 3);
	t[0] = c[5], t[1] = c[5], t[2] = c[5];
	carry += (long)vli_add(result, result, t, 3);
	// carry counts the multiples of 2^192 above result; each subtraction that borrows uses one up,
	// so the loop ends with a value below p.
	while (carry || vli_cmp(result, p, 3) >= 0)
		carry -= (long)vli_sub(result, result, p, 3);
}

// P-256 = 2^256 - 2^224 + 2^192 + 2^96 - 1: the published sum of eight 32-bit word patterns.
void vli_mmod_fast_256(u64 *result, const u64 *c, const u64 *p)
{
	u32 w[16];
	for (int i = 0; i < 8; i++) {
		w[2 * i] = (u32)c[i];
		w[2 * i + 1] = (u32)(c[i] >> 32);
	}
	// A term given by its eight 32-bit words, most significant first; -1 is a zero word.
	auto term = [&](u64 *t, const int (&idx)[8]) {
		for (int i = 0; i < 4; i++) {
			u64 lo = idx[7 - 2 * i] < 0 ? 0 : w[idx[7 - 2 * i]];
			u64 hi = idx[6 - 2 * i] < 0 ? 0 : w[idx[6 - 2 * i]];
			t[i] = lo | (hi << 32);
		}
	};
	// The numbers index the 32-bit words of the product. s1 and s2 are added twice, s3 and s4
	// once, and d1 to d4 are taken away.
	static constexpr int s1[8] = {15, 14, 13, 12, 11, -1, -1, -1};
	static constexpr int s2[8] = {-1, 15, 14, 13, 12, -1, -1, -1};
	static constexpr int s3[8] = {15, 14, -1, -1, -1, 10, 9, 8};
	static constexpr int s4[8] = {8, 13, 15, 14, 13, 11, 10, 9};
	static constexpr int d1[8] = {10, 8, -1, -1, -1, 13, 12, 11};
	static constexpr int d2[8] = {11, 9, -1, -1, 15, 14, 13, 12};
	static constexpr int d3[8] = {12, -1, 10, 9, 8, 15, 14, 13};
	static constexpr int d4[8] = {13, -1, 11, 10, 9, -1, 15, 14};
	u64 t[4];
	long carry = 0;
	vli_set(result, c, 4);
	term(t, s1);
	carry += (long)vli_add(result, result, t, 4);
	carry += (long)vli_add(result, result, t, 4);
	term(t, s2);
	carry += (long)vli_add(result, result, t, 4);
	carry += (long)vli_add(result, result, t, 4);
	term(t, s3);
	carry += (long)vli_add(result, result, t, 4);
	term(t, s4);
	carry += (long)vli_add(result, result, t, 4);
	const int(*const minus[])[8] = {&d1, &d2, &d3, &d4};
	for (const auto *d : minus) {
		term(t, *d);
		carry -= (long)vli_sub(result, result, t, 4);
	}
	while (carry < 0)
		carry += (long)vli_add(result, result, p, 4);
	while (carry || vli_cmp(result, p, 4) >= 0)
		carry -= (long)vli_sub(result, result, p, 4);
}

bool vli_mmod_fast(u64 *result, const u64 *product, const struct ecc_curve *curve)
{
	switch (curve->g.ndigits) {
	case 3:
		vli_mmod_fast_192(result, product, curve->p);
		return true;
	case 4:
		vli_mmod_fast_256(result, product, curve->p);
		return true;
	default:
		pr_err_ratelimited("unsupported digits size!\n");
		return false;
	}
}

void vli_mod_mult_fast(u64 *result, const u64 *left, const u64 *right, const struct ecc_curve *curve)
{
	u64 product[2 * ECC_MAX_DIGITS];
	vli_mult(product, left, right, curve->g.ndigits);
	vli_mmod_fast(result, product, curve);
}

void vli_mod_square_fast(u64 *result, const u64 *left, const struct ecc_curve *curve)
{
	vli_mod_mult_fast(result, left, left, curve);
}

// Doubling in Jacobian coordinates for a = -3 (X1, Y1, Z1 replaced by the double).
void ecc_point_double_jacobian(u64 *x1, u64 *y1, u64 *z1, const struct ecc_curve *curve)
{
	const unsigned nd = curve->g.ndigits;
	const u64 *p = curve->p;
	u64 delta[ECC_MAX_DIGITS], gamma[ECC_MAX_DIGITS], beta[ECC_MAX_DIGITS], alpha[ECC_MAX_DIGITS];
	u64 t1[ECC_MAX_DIGITS], t2[ECC_MAX_DIGITS];
	if (vli_is_zero(z1, nd))
		return;
	vli_mod_square_fast(delta, z1, curve);
	vli_mod_square_fast(gamma, y1, curve);
	vli_mod_mult_fast(beta, x1, gamma, curve);
	// delta is Z^2, gamma Y^2 and beta X Y^2. With a = -3 the slope's numerator 3 X^2 + a Z^4
	// factors into 3 (X - Z^2)(X + Z^2), which saves multiplications.
	vli_mod_sub(t1, x1, delta, p, nd);
	vli_mod_add(t2, x1, delta, p, nd);
	vli_mod_mult_fast(alpha, t1, t2, curve);
	vli_mod_add(t1, alpha, alpha, p, nd);
	vli_mod_add(alpha, t1, alpha, p, nd); // 3 (X - delta)(X + delta)
	// Z3 = (Y + Z)^2 - gamma - delta
	vli_mod_add(t1, y1, z1, p, nd);
	vli_mod_square_fast(t1, t1, curve);
	vli_mod_sub(t1, t1, gamma, p, nd);
	vli_mod_sub(z1, t1, delta, p, nd);
	// X3 = alpha^2 - 8 beta
	vli_mod_add(t2, beta, beta, p, nd);
	vli_mod_add(t2, t2, t2, p, nd); // 4 beta
	vli_mod_square_fast(t1, alpha, curve);
	vli_mod_sub(t1, t1, t2, p, nd);
	vli_mod_sub(x1, t1, t2, p, nd);
	// Y3 = alpha (4 beta - X3) - 8 gamma^2
	vli_mod_sub(t2, t2, x1, p, nd);
	vli_mod_mult_fast(t2, alpha, t2, curve);
	vli_mod_square_fast(t1, gamma, curve);
	vli_mod_add(t1, t1, t1, p, nd);
	vli_mod_add(t1, t1, t1, p, nd);
	vli_mod_add(t1, t1, t1, p, nd);
	vli_mod_sub(y1, t2, t1, p, nd);
}

// (x, y) affine to Jacobian with the given Z: x Z^2, y Z^3.
void apply_z(u64 *x1, u64 *y1, const u64 *z, const struct ecc_curve *curve)
{
	u64 t1[ECC_MAX_DIGITS];
	// Given 1/Z instead, the same steps take a Jacobian point back to affine, which is how the
	// ladder and ecc_point_mult_shamir finish.
	vli_mod_square_fast(t1, z, curve);
	vli_mod_mult_fast(x1, x1, t1, curve);
	vli_mod_mult_fast(t1, t1, z, curve);
	vli_mod_mult_fast(y1, y1, t1, curve);
}

// R1 = 2P and R0 = P, sharing one Z.
void xycz_initial_double(u64 *x1, u64 *y1, u64 *x2, u64 *y2, const u64 *p_initial_z,
			 const struct ecc_curve *curve)
{
	const unsigned nd = curve->g.ndigits;
	u64 z[ECC_MAX_DIGITS];
	// The affine copy is kept until the doubling has settled the new Z, and then scaled by it, so
	// that both points end with the same Z. Without an initial Z the value 1 is used.
	vli_set(x2, x1, nd);
	vli_set(y2, y1, nd);
	vli_clear(z, nd);
	z[0] = 1;
	if (p_initial_z)
		vli_set(z, p_initial_z, nd);
	apply_z(x1, y1, z, curve);
	ecc_point_double_jacobian(x1, y1, z, curve);
	apply_z(x2, y2, z, curve);
}

// Co-Z addition: P = (x1, y1) and Q = (x2, y2) share Z. Q becomes P + Q and P becomes P
// rescaled to the new common Z.
void xycz_add(u64 *x1, u64 *y1, u64 *x2, u64 *y2, const struct ecc_curve *curve)
{
	const unsigned nd = curve->g.ndigits;
	const u64 *p = curve->p;
	u64 a[ECC_MAX_DIGITS], t[ECC_MAX_DIGITS], c[ECC_MAX_DIGITS];
	// The common Z is neither passed nor returned: it grows by the factor x2 - x1, and a caller
	// that needs it has to track that itself, as ecc_point_mult_shamir does. The formula needs x1
	// and x2 to differ.
	vli_mod_sub(a, x2, x1, p, nd);
	vli_mod_square_fast(a, a, curve);     // (x2 - x1)^2
	vli_mod_mult_fast(x1, x1, a, curve);  // B
	vli_mod_mult_fast(c, x2, a, curve);   // C
	vli_mod_sub(t, y2, y1, p, nd);        // y2 - y1
	vli_mod_square_fast(x2, t, curve);
	vli_mod_sub(x2, x2, x1, p, nd);
	vli_mod_sub(x2, x2, c, p, nd);        // x3 = (y2 - y1)^2 - B - C
	vli_mod_sub(c, c, x1, p, nd);         // C - B
	vli_mod_mult_fast(y1, y1, c, curve);  // y1 (C - B)
	vli_mod_sub(c, x1, x2, p, nd);        // B - x3
	vli_mod_mult_fast(y2, t, c, curve);
	vli_mod_sub(y2, y2, y1, p, nd);       // y3 = (y2 - y1)(B - x3) - y1 (C - B)
}

// Conjugate co-Z addition: Q becomes P + Q and P becomes P - Q, sharing the new Z.
void xycz_addc(u64 *x1, u64 *y1, u64 *x2, u64 *y2, const struct ecc_curve *curve)
{
	const unsigned nd = curve->g.ndigits;
	const u64 *p = curve->p;
	u64 a[ECC_MAX_DIGITS], b[ECC_MAX_DIGITS], c[ECC_MAX_DIGITS], t[ECC_MAX_DIGITS], u[ECC_MAX_DIGITS];
	u64 e[ECC_MAX_DIGITS], x3[ECC_MAX_DIGITS];
	// Everything taken from the inputs is held in b, c, t, u and e before x2 and y2 are
	// overwritten, because the difference needs the same old values as the sum. Sharing them makes
	// the pair cheaper than two separate additions.
	vli_mod_sub(a, x2, x1, p, nd);
	vli_mod_square_fast(a, a, curve);
	vli_mod_mult_fast(b, x1, a, curve);   // B
	vli_mod_mult_fast(c, x2, a, curve);   // C
	vli_mod_sub(t, y2, y1, p, nd);        // y2 - y1
	vli_mod_add(u, y2, y1, p, nd);        // y2 + y1
	vli_mod_sub(a, c, b, p, nd);
	vli_mod_mult_fast(e, y1, a, curve);   // E = y1 (C - B)
	// P + Q
	vli_mod_square_fast(x3, t, curve);
	vli_mod_sub(x3, x3, b, p, nd);
	vli_mod_sub(x3, x3, c, p, nd);
	vli_mod_sub(a, b, x3, p, nd);
	vli_mod_mult_fast(a, t, a, curve);
	vli_mod_sub(y2, a, e, p, nd);
	vli_set(x2, x3, nd);
	// P - Q: with -y2, the slope is -(y2 + y1)
	vli_mod_square_fast(x3, u, curve);
	vli_mod_sub(x3, x3, b, p, nd);
	vli_mod_sub(x3, x3, c, p, nd);
	vli_mod_sub(a, x3, b, p, nd);         // x3' - B = -(B - x3')
	vli_mod_mult_fast(a, u, a, curve);    // -(y2 + y1)(B - x3')
	vli_mod_sub(y1, a, e, p, nd);
	vli_set(x1, x3, nd);
}

// result = scalar × point, the same steps for every scalar of the curve.
void ecc_point_mult_ladder(struct ecc_point *result, const struct ecc_point *point, const u64 *scalar,
			   const u64 *initial_z, const struct ecc_curve *curve, unsigned ndigits)
{
	u64 rx[2][ECC_MAX_DIGITS], ry[2][ECC_MAX_DIGITS], z[ECC_MAX_DIGITS];
	u64 sk[2][ECC_MAX_DIGITS];
	// k + n or k + 2n: whichever carries into bit 64 × ndigits, so that every scalar has the
	// same length.
	u64 carry = vli_add(sk[0], scalar, curve->n, ndigits);
	// n is above half of 2^(64 × ndigits), so if k + n does not carry, k + 2n does. Adding
	// multiples of n leaves the product unchanged, and the carry bit is the implied leading 1 from
	// which the loop starts with R0 = P and R1 = 2P.
	vli_add(sk[1], sk[0], curve->n, ndigits);
	const u64 *k = sk[!carry];
	const unsigned num_bits = 64 * ndigits + 1;

	vli_set(rx[1], point->x, ndigits);
	vli_set(ry[1], point->y, ndigits);
	xycz_initial_double(rx[1], ry[1], rx[0], ry[0], initial_z, curve);
	// Holds R0 = mP and R1 = (m + 1)P, where m is the bits read so far. The conjugate addition
	// puts the sum (2m + 1)P in R[nb] and plus or minus P in the other; the plain addition then
	// makes that other one 2mP for a 0 bit or (2m + 2)P for a 1 bit. With bits 1, 0, 1 the pair
	// goes from (1, 2) to (2, 3) to (5, 6).
	for (int i = (int)num_bits - 2; i > 0; i--) {
		int nb = !vli_test_bit(k, (unsigned)i);
		xycz_addc(rx[1 - nb], ry[1 - nb], rx[nb], ry[nb], curve);
		xycz_add(rx[nb], ry[nb], rx[1 - nb], ry[1 - nb], curve);
	}
	int nb = !vli_test_bit(k, 0);
	// The last bit is split, because here R[1 - nb] is plus or minus the input point scaled by the
	// current Z. Comparing it with point gives Z = xP Y / (yP X) up to sign, and the addition
	// still to come multiplies Z by the difference of the x values.
	xycz_addc(rx[1 - nb], ry[1 - nb], rx[nb], ry[nb], curve);
	// 1/Z from the last step's values.
	vli_mod_sub(z, rx[1], rx[0], curve->p, ndigits);
	vli_mod_mult_fast(z, z, ry[1 - nb], curve);
	vli_mod_mult_fast(z, z, point->x, curve);
	// One inversion covers the whole denominator xP Y (X1 - X0). For a 0 bit both Y and the
	// difference change sign, so the quotient is right for either bit.
	vli_mod_inv(z, z, curve->p, ndigits);
	vli_mod_mult_fast(z, z, point->y, curve);
	vli_mod_mult_fast(z, z, rx[1 - nb], curve);
	xycz_add(rx[nb], ry[nb], rx[1 - nb], ry[1 - nb], curve);
	// Leaves the affine result. A zero denominator inverts to zero, and then both coordinates come
	// out as 0, which ecc_point_is_zero lets callers test for.
	apply_z(rx[0], ry[0], z, curve);
	vli_set(result->x, rx[0], ndigits);
	vli_set(result->y, ry[0], ndigits);
	memzero_explicit(sk, sizeof(sk));
	memzero_explicit(rx, sizeof(rx));
	memzero_explicit(ry, sizeof(ry));
}

struct ecc_point *ecc_alloc_point(unsigned ndigits)
{
	struct ecc_point *p = (struct ecc_point *)kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return nullptr;
	p->x = (u64 *)kmalloc_array(ndigits, sizeof(u64), GFP_KERNEL);
	p->y = (u64 *)kmalloc_array(ndigits, sizeof(u64), GFP_KERNEL);
	if (!p->x || !p->y) {
		kfree(p->x);
		kfree(p->y);
		kfree(p);
		return nullptr;
	}
	p->ndigits = (u8)ndigits;
	return p;
}

void ecc_free_point(struct ecc_point *p)
{
	if (!p)
		return;
	kzfree(p->x);
	kzfree(p->y);
	kzfree(p);
}

bool ecc_point_is_zero(const struct ecc_point *point)
{
	// (0, 0) stands for the point at infinity. It lies on neither curve, because b is not zero.
	return vli_is_zero(point->x, point->ndigits) && vli_is_zero(point->y, point->ndigits);
}

void ecc_swap_digits(const void *in, u64 *out, unsigned ndigits)
{
	const u8 *src = (const u8 *)in;
	// The first eight bytes are the most significant and go to the last digit. Bytewise reading
	// needs no alignment of in. The two buffers may not overlap, as writing digit 0 would destroy
	// bytes still to be read.
	for (unsigned i = 0; i < ndigits; i++) {
		u64 v = 0;
		for (int b = 0; b < 8; b++)
			v = (v << 8) | src[(ndigits - 1 - i) * 8 + (unsigned)b];
		out[i] = v;
	}
}

// The inverse of ecc_swap_digits: big-endian bytes of the digits.
void ecc_digits_to_be(const u64 *in, void *out, unsigned ndigits)
{
	u8 *dst = (u8 *)out;
	for (unsigned i = 0; i < ndigits; i++)
		for (int b = 0; b < 8; b++)
			dst[(ndigits - 1 - i) * 8 + (unsigned)b] = (u8)(in[i] >> (56 - 8 * b));
}

// A private key in [2, n - 3].
bool ecc_key_in_range(const u64 *d, const struct ecc_curve *curve, unsigned ndigits)
{
	u64 one[ECC_MAX_DIGITS] = {1}, two[ECC_MAX_DIGITS] = {2}, res[ECC_MAX_DIGITS];
	(void)one;
	u64 three[ECC_MAX_DIGITS] = {3};
	vli_sub(res, curve->n, three, ndigits);
	return vli_cmp(two, d, ndigits) <= 0 && vli_cmp(d, res, ndigits) <= 0;
}

} // namespace

const struct ecc_curve *ecc_get_curve(unsigned int curve_id)
{
	switch (curve_id) {
	case ECC_CURVE_NIST_P192:
		return &nist_p192;
	case ECC_CURVE_NIST_P256:
		return &nist_p256;
	default:
		return nullptr;
	}
}
EXPORT_SYMBOL(ecc_get_curve);

bool vli_is_zero(const u64 *vli, unsigned int ndigits)
{
	for (unsigned i = 0; i < ndigits; i++)
		if (vli[i])
			return false;
	return true;
}
EXPORT_SYMBOL(vli_is_zero);

void vli_from_be64(u64 *dest, const void *src, unsigned int ndigits) { ecc_swap_digits(src, dest, ndigits); }
EXPORT_SYMBOL(vli_from_be64);

void vli_from_le64(u64 *dest, const void *src, unsigned int ndigits)
{
	const u8 *s = (const u8 *)src;
	for (unsigned i = 0; i < ndigits; i++) {
		u64 v = 0;
		for (int b = 7; b >= 0; b--)
			v = (v << 8) | s[i * 8 + (unsigned)b];
		dest[i] = v;
	}
}
EXPORT_SYMBOL(vli_from_le64);

int vli_cmp(const u64 *left, const u64 *right, unsigned int ndigits)
{
	for (int i = (int)ndigits - 1; i >= 0; i--) {
		if (left[i] > right[i])
			return 1;
		if (left[i] < right[i])
			return -1;
	}
	return 0;
}
EXPORT_SYMBOL(vli_cmp);

u64 vli_sub(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits)
{
	u64 borrow = 0;
	for (unsigned i = 0; i < ndigits; i++) {
		u64 diff = left[i] - right[i] - borrow;
		// diff equals left[i] in two cases: nothing was taken away, or right[i] is all ones and a
		// borrow came in, which together wrap a whole 2^64. In both the incoming borrow is also
		// the outgoing one, so it stays. Otherwise a result larger than left[i] shows the wrap.
		if (diff != left[i])
			borrow = diff > left[i];
		result[i] = diff;
	}
	return borrow;
}
EXPORT_SYMBOL(vli_sub);

void vli_mod_mult_slow(u64 *result, const u64 *left, const u64 *right, const u64 *mod, unsigned int ndigits)
{
	u64 product[2 * ECC_MAX_DIGITS], modmul[2 * ECC_MAX_DIGITS] = {};
	vli_mult(product, left, right, ndigits);
	// Subtract the modulus shifted to every position from the top down.
	unsigned mod_bits = vli_num_bits(mod, ndigits);
	unsigned prod_bits = vli_num_bits(product, 2 * ndigits);
	// Binary long division. With product 13 and mod 5, shift 1 takes away 10 and leaves 3, and
	// shift 0 changes nothing, since 3 is below 5. A product with fewer bits than mod skips the
	// loop.
	for (int shift = (int)prod_bits - (int)mod_bits; shift >= 0; shift--) {
		vli_clear(modmul, 2 * ndigits);
		unsigned word = (unsigned)shift / 64, bit = (unsigned)shift % 64;
		for (unsigned i = 0; i < ndigits; i++) {
			modmul[i + word] |= bit ? mod[i] << bit : mod[i];
			if (bit && i + word + 1 < 2 * ndigits)
				modmul[i + word + 1] |= mod[i] >> (64 - bit);
		}
		if (vli_cmp(product, modmul, 2 * ndigits) >= 0)
			vli_sub(product, product, modmul, 2 * ndigits);
	}
	vli_set(result, product, ndigits);
}
EXPORT_SYMBOL(vli_mod_mult_slow);

void vli_mod_inv(u64 *result, const u64 *input, const u64 *mod, unsigned int ndigits)
{
	u64 a[ECC_MAX_DIGITS], b[ECC_MAX_DIGITS], u[ECC_MAX_DIGITS], v[ECC_MAX_DIGITS];
	// Zero has no inverse and yields zero; without this exit the loop below would halve zero
	// forever.
	if (vli_is_zero(input, ndigits)) {
		vli_clear(result, ndigits);
		return;
	}
	vli_set(a, input, ndigits);
	vli_set(b, mod, ndigits);
	vli_clear(u, ndigits);
	u[0] = 1;
	vli_clear(v, ndigits);
	// x / 2 modulo mod, for odd mod.
	auto halve = [&](u64 *x) {
		// An odd x plus an odd mod is even and stands for the same residue; the sum may need one
		// bit more than the digits have, which goes back in at the top.
		u64 carry = 0;
		if (x[0] & 1)
			carry = vli_add(x, x, mod, ndigits);
		vli_rshift1(x, ndigits, carry);
	};
	int cmp;
	// Binary gcd: a = u × input and b = v × input modulo mod throughout, and both meet at 1,
	// leaving the inverse in u. For 3 modulo 7, b goes 7, 2, 1 while v goes 0, 3, 5; then a = (3 -
	// 1) / 2 = 1 with u = 5, and 3 × 5 = 15 = 1 modulo 7. mod must be odd and share no factor with
	// input.
	while ((cmp = vli_cmp(a, b, ndigits)) != 0) {
		if (!(a[0] & 1)) {
			vli_rshift1(a, ndigits, 0);
			halve(u);
		} else if (!(b[0] & 1)) {
			vli_rshift1(b, ndigits, 0);
			halve(v);
		} else if (cmp > 0) {
			vli_sub(a, a, b, ndigits);
			vli_rshift1(a, ndigits, 0);
			if (vli_cmp(u, v, ndigits) < 0)
				vli_add(u, u, mod, ndigits);
			vli_sub(u, u, v, ndigits);
			halve(u);
		} else {
			vli_sub(b, b, a, ndigits);
			vli_rshift1(b, ndigits, 0);
			if (vli_cmp(v, u, ndigits) < 0)
				vli_add(v, v, mod, ndigits);
			vli_sub(v, v, u, ndigits);
			halve(v);
		}
	}
	vli_set(result, u, ndigits);
}
EXPORT_SYMBOL(vli_mod_inv);

void ecc_point_mult_shamir(const struct ecc_point *result, const u64 *u1, const struct ecc_point *p,
			   const u64 *u2, const struct ecc_point *q, const struct ecc_curve *curve)
{
	const unsigned nd = curve->g.ndigits;
	u64 z[ECC_MAX_DIGITS], sumx[ECC_MAX_DIGITS], sumy[ECC_MAX_DIGITS];
	u64 rx[ECC_MAX_DIGITS], ry[ECC_MAX_DIGITS], tx[ECC_MAX_DIGITS], ty[ECC_MAX_DIGITS], tz[ECC_MAX_DIGITS];
	// P + Q, by one co-Z addition of P and Q at Z = 1.
	vli_set(sumx, q->x, nd);
	vli_set(sumy, q->y, nd);
	vli_set(tx, p->x, nd);
	vli_set(ty, p->y, nd);
	// The factor has to be saved before xycz_add overwrites both x values. At Z = 1 it is itself
	// the new Z, so its inverse turns the sum into an affine point.
	vli_mod_sub(z, sumx, tx, curve->p, nd);
	xycz_add(tx, ty, sumx, sumy, curve);
	vli_mod_inv(z, z, curve->p, nd);
	apply_z(sumx, sumy, z, curve);

	// Indexed by one bit of u1 plus twice that of u2, so each bit position costs at most one
	// addition: u1 = 5 and u2 = 3 take P, then 2P + Q, then 2(2P + Q) + (P + Q) = 5P + 3Q.
	const struct ecc_point *points[4] = {nullptr, p, q, nullptr};
	struct ecc_point sum = {sumx, sumy, (u8)nd};
	points[3] = &sum;
	unsigned bits = vli_num_bits(u1, nd);
	unsigned b2 = vli_num_bits(u2, nd);
	if (b2 > bits)
		bits = b2;
	if (!bits) {
		vli_clear(result->x, nd);
		vli_clear(result->y, nd);
		return;
	}
	int i = (int)bits - 1;
	// The top bit is set in at least one scalar, so idx is not 0 and points[idx] is a real point.
	int idx = (int)vli_test_bit(u1, (unsigned)i) | ((int)vli_test_bit(u2, (unsigned)i) << 1);
	vli_set(rx, points[idx]->x, nd);
	vli_set(ry, points[idx]->y, nd);
	vli_clear(z, nd);
	z[0] = 1;
	for (--i; i >= 0; i--) {
		ecc_point_double_jacobian(rx, ry, z, curve);
		idx = (int)vli_test_bit(u1, (unsigned)i) | ((int)vli_test_bit(u2, (unsigned)i) << 1);
		const struct ecc_point *point = points[idx];
		if (!point)
			continue;
		// Bring the addend to R's Z, add co-Z, and track the new Z.
		vli_set(tx, point->x, nd);
		vli_set(ty, point->y, nd);
		apply_z(tx, ty, z, curve);
		vli_mod_sub(tz, rx, tx, curve->p, nd);
		xycz_add(tx, ty, rx, ry, curve);
		vli_mod_mult_fast(z, z, tz, curve);
	}
	vli_mod_inv(z, z, curve->p, nd);
	apply_z(rx, ry, z, curve);
	vli_set(result->x, rx, nd);
	vli_set(result->y, ry, nd);
}
EXPORT_SYMBOL(ecc_point_mult_shamir);

int ecc_is_key_valid(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
		     unsigned int private_key_len)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	if (private_key_len != ndigits << ECC_DIGITS_TO_BYTES_SHIFT || !curve || curve->g.ndigits != ndigits ||
	    !private_key)
		return -EINVAL;
	u64 d[ECC_MAX_DIGITS];
	vli_from_be64(d, private_key, ndigits);
	int ret = ecc_key_in_range(d, curve, ndigits) ? 0 : -EINVAL;
	memzero_explicit(d, sizeof(d));
	return ret;
}
EXPORT_SYMBOL(ecc_is_key_valid);

int ecc_gen_privkey(unsigned int curve_id, unsigned int ndigits, u64 *privkey)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	if (!curve)
		return -EINVAL;
	unsigned nbits = vli_num_bits(curve->n, ndigits);
	if (nbits < 160 || ndigits > ECC_MAX_DIGITS)
		return -EINVAL;
	if (crypto_get_default_rng())
		return -EFAULT;
	u64 priv[ECC_MAX_DIGITS];
	int err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)priv, ndigits << ECC_DIGITS_TO_BYTES_SHIFT);
	crypto_put_default_rng();
	if (err)
		return err;
	// A draw outside the range is refused, not drawn again or reduced, so the caller sees -EINVAL
	// and may call again.
	if (curve->g.ndigits != ndigits || !ecc_key_in_range(priv, curve, ndigits)) {
		memzero_explicit(priv, sizeof(priv));
		return -EINVAL;
	}
	ecc_digits_to_be(priv, privkey, ndigits);
	memzero_explicit(priv, sizeof(priv));
	return 0;
}
EXPORT_SYMBOL(ecc_gen_privkey);

int ecc_make_pub_key(unsigned int curve_id, unsigned int ndigits, const u64 *private_key, u64 *public_key)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	if (!private_key || !curve || ndigits > ECC_MAX_DIGITS)
		return -EINVAL;
	u64 priv[ECC_MAX_DIGITS];
	vli_from_be64(priv, private_key, ndigits);
	struct ecc_point *pk = ecc_alloc_point(ndigits);
	if (!pk) {
		memzero_explicit(priv, sizeof(priv));
		return -ENOMEM;
	}
	int ret = 0;
	// No initial Z is given, so Z starts at 1. public_key receives x and then y, each as ndigits
	// big-endian digits.
	ecc_point_mult_ladder(pk, &curve->g, priv, nullptr, curve, ndigits);
	if (ecc_point_is_zero(pk)) {
		ret = -EAGAIN;
	} else {
		ecc_digits_to_be(pk->x, public_key, ndigits);
		ecc_digits_to_be(pk->y, public_key + ndigits, ndigits);
	}
	ecc_free_point(pk);
	memzero_explicit(priv, sizeof(priv));
	return ret;
}
EXPORT_SYMBOL(ecc_make_pub_key);

int ecc_is_pubkey_valid_partial(const struct ecc_curve *curve, struct ecc_point *pk)
{
	if (WARN_ON(pk->ndigits != curve->g.ndigits))
		return -EINVAL;
	const unsigned nd = pk->ndigits;
	if (ecc_point_is_zero(pk))
		return -EINVAL;
	if (vli_cmp(curve->p, pk->x, nd) != 1 || vli_cmp(curve->p, pk->y, nd) != 1)
		return -EINVAL;
	// y^2 = x^3 + a x + b
	u64 yy[ECC_MAX_DIGITS], w[ECC_MAX_DIGITS], ax[ECC_MAX_DIGITS];
	vli_mod_square_fast(yy, pk->y, curve);
	vli_mod_square_fast(w, pk->x, curve);
	vli_mod_mult_fast(w, w, pk->x, curve);
	vli_mod_mult_fast(ax, curve->a, pk->x, curve);
	vli_mod_add(w, w, ax, curve->p, nd);
	vli_mod_add(w, w, curve->b, curve->p, nd);
	// Both curves have prime order, so a finite point that satisfies the equation has order n, and
	// no multiplication by n is done.
	return vli_cmp(yy, w, nd) == 0 ? 0 : -EINVAL;
}
EXPORT_SYMBOL(ecc_is_pubkey_valid_partial);

int crypto_ecdh_shared_secret(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
			      const u64 *public_key, u64 *secret)
{
	const struct ecc_curve *curve = ecc_get_curve(curve_id);
	if (!private_key || !public_key || !curve || ndigits > ECC_MAX_DIGITS)
		return -EINVAL;
	u64 priv[ECC_MAX_DIGITS], rand_z[ECC_MAX_DIGITS];
	// A random starting Z gives other intermediate values for the same key and point on each call;
	// the ladder divides Z out again, so the secret does not depend on it.
	get_random_bytes(rand_z, (int)(ndigits << ECC_DIGITS_TO_BYTES_SHIFT));
	struct ecc_point *pk = ecc_alloc_point(ndigits), *product = nullptr;
	int ret = -ENOMEM;
	if (!pk)
		goto out;
	vli_from_be64(pk->x, public_key, ndigits);
	vli_from_be64(pk->y, public_key + ndigits, ndigits);
	// Also the check that ndigits fits the curve, and it must pass before the ladder: the addition
	// formulas do not use b, so a point from another curve would be multiplied without notice.
	ret = ecc_is_pubkey_valid_partial(curve, pk);
	if (ret)
		goto out;
	product = ecc_alloc_point(ndigits);
	if (!product) {
		ret = -ENOMEM;
		goto out;
	}
	vli_from_be64(priv, private_key, ndigits);
	ecc_point_mult_ladder(product, pk, priv, rand_z, curve, ndigits);
	// The secret is the x coordinate alone, big-endian. It is written before the test for
	// infinity, so on -EFAULT the buffer holds zeros and must be ignored.
	ecc_digits_to_be(product->x, secret, ndigits);
	if (ecc_point_is_zero(product))
		ret = -EFAULT;
out:
	ecc_free_point(product);
	ecc_free_point(pk);
	memzero_explicit(priv, sizeof(priv));
	memzero_explicit(rand_z, sizeof(rand_z));
	return ret;
}
EXPORT_SYMBOL(crypto_ecdh_shared_secret);
