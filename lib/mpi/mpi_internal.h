/* Limb-level arithmetic behind the MPI routines. Limb arrays are least significant first;
 * "n" arguments are limb counts. Products and quotients of two limbs are formed from 32-bit
 * halves so that nothing depends on a 128-bit integer type. */
#ifndef LIB_MPI_INTERNAL_H
#define LIB_MPI_INTERNAL_H

#include <ombri/mpi.h>

typedef mpi_limb_t *mpi_ptr_t;
typedef int mpi_size_t;

/* Below this many limbs multiplication is schoolbook, at or above it Karatsuba. */
#define KARATSUBA_THRESHOLD 16

static inline unsigned count_leading_zeros(mpi_limb_t x)
{
	return x ? (unsigned)__builtin_clzl(x) : BITS_PER_MPI_LIMB;
}

/* (hi, lo) = u * v */
static inline void umul_ppmm(mpi_limb_t &hi, mpi_limb_t &lo, mpi_limb_t u, mpi_limb_t v)
{
	const mpi_limb_t mask = 0xffffffffUL;
	mpi_limb_t ul = u & mask, uh = u >> 32, vl = v & mask, vh = v >> 32;
	mpi_limb_t ll = ul * vl, lh = ul * vh, hl = uh * vl, hh = uh * vh;
	// The middle sum cannot overflow: (2^32-1)^2 + 2 (2^32-1) < 2^64.
	mpi_limb_t mid = (ll >> 32) + (lh & mask) + (hl & mask);
	lo = (mid << 32) | (ll & mask);
	hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

/* One step of long division by half-limbs: (r, half) / d, with r < d on entry and exit.
 * The estimate from the top half of d is at most two too large, as d is normalised; the
 * corrections bring it down. */
static inline mpi_limb_t udiv_half_step(mpi_limb_t &r, mpi_limb_t half, mpi_limb_t d)
{
	mpi_limb_t d1 = d >> 32, d0 = d & 0xffffffffUL;
	mpi_limb_t q = r / d1, rem = r - q * d1, m = q * d0;
	rem = (rem << 32) | half;
	if (rem < m) {
		q--;
		rem += d;
		if (rem >= d && rem < m) { // no overflow in the add, and still too large
			q--;
			rem += d;
		}
	}
	r = rem - m;
	return q;
}

/* q = (n1, n0) / d, r = the remainder; d must have its top bit set and n1 < d. */
static inline void udiv_qrnnd(mpi_limb_t &q, mpi_limb_t &r, mpi_limb_t n1, mpi_limb_t n0,
			      mpi_limb_t d)
{
	r = n1;
	mpi_limb_t q1 = udiv_half_step(r, n0 >> 32, d);
	mpi_limb_t q0 = udiv_half_step(r, n0 & 0xffffffffUL, d);
	q = (q1 << 32) | q0;
}

__BEGIN_DECLS
/* Limb storage: zeroed on allocation, wiped on release. */
mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs);
void mpi_free_limb_space(mpi_ptr_t a, unsigned nlimbs);
/* Replaces a's limbs by ap (nlimbs allocated), wiping and freeing the old ones. */
void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned nlimbs);

/* The primitives return the carry (add, shift left: the bits shifted out), the borrow
 * (subtract) or the high limb (multiply by one limb). */
mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2);
mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n);
/* s1 has n1 limbs, s2 n2 <= n1 */
mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n1, const mpi_limb_t *s2,
		       mpi_size_t n2);
mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2);
mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n);
mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n1, const mpi_limb_t *s2,
		       mpi_size_t n2);
mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2);
mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2);
mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2);
/* 0 < cnt < 64 */
mpi_limb_t mpihelp_lshift(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t n, unsigned cnt);
mpi_limb_t mpihelp_rshift(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t n, unsigned cnt);
/* -1, 0 or 1 comparing two n-limb magnitudes */
int mpihelp_cmp(const mpi_limb_t *a, const mpi_limb_t *b, mpi_size_t n);

/* prod (usize + vsize limbs) = u * v with usize >= vsize > 0; prod may not overlap the
 * operands. 0 or -ENOMEM (Karatsuba's working space). */
int __must_check mpihelp_mul(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t usize,
			     const mpi_limb_t *vp, mpi_size_t vsize);
/* prod (2 n limbs) = u^2 */
int __must_check mpihelp_sqr(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t n);
/* Divides (np, nsize) by (dp, dsize), nsize >= dsize > 0, the top bit of dp[dsize - 1] set.
 * The remainder replaces np[0 .. dsize); the quotient (nsize - dsize + 1 limbs) goes to qp
 * when it is not NULL. */
void mpihelp_divrem(mpi_ptr_t qp, mpi_ptr_t np, mpi_size_t nsize, const mpi_limb_t *dp,
		    mpi_size_t dsize);
__END_DECLS

#endif
