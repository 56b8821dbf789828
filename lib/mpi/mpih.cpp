// Limb arithmetic: carries and borrows, schoolbook and Karatsuba products, and schoolbook
// division with remainder.
#include "mpi_internal.h"
#include <ombri/errno.h>
#include <ombri/string.h>

mpi_limb_t mpihelp_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2)
{
	mpi_limb_t carry = s2;
	for (mpi_size_t i = 0; i < n; i++) {
		mpi_limb_t x = s1[i] + carry;
		carry = x < carry;
		res[i] = x;
	}
	return carry;
}

mpi_limb_t mpihelp_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n)
{
	mpi_limb_t carry = 0;
	for (mpi_size_t i = 0; i < n; i++) {
		mpi_limb_t x = s1[i] + carry;
		carry = x < carry;
		mpi_limb_t y = x + s2[i];
		carry += y < x;
		res[i] = y;
	}
	return carry;
}

mpi_limb_t mpihelp_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n1, const mpi_limb_t *s2,
		       mpi_size_t n2)
{
	mpi_limb_t carry = mpihelp_add_n(res, s1, s2, n2);
	return mpihelp_add_1(res + n2, s1 + n2, n1 - n2, carry);
}

mpi_limb_t mpihelp_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2)
{
	mpi_limb_t borrow = s2;
	for (mpi_size_t i = 0; i < n; i++) {
		mpi_limb_t x = s1[i];
		res[i] = x - borrow;
		borrow = x < borrow;
	}
	return borrow;
}

mpi_limb_t mpihelp_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n)
{
	mpi_limb_t borrow = 0;
	for (mpi_size_t i = 0; i < n; i++) {
		mpi_limb_t x = s1[i], y = s2[i] + borrow;
		borrow = y < borrow;
		borrow += x < y;
		res[i] = x - y;
	}
	return borrow;
}

mpi_limb_t mpihelp_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n1, const mpi_limb_t *s2,
		       mpi_size_t n2)
{
	mpi_limb_t borrow = mpihelp_sub_n(res, s1, s2, n2);
	return mpihelp_sub_1(res + n2, s1 + n2, n1 - n2, borrow);
}

mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2)
{
	mpi_limb_t carry = 0;
	for (mpi_size_t i = 0; i < n; i++) {
		mpi_limb_t hi, lo;
		umul_ppmm(hi, lo, s1[i], s2);
		lo += carry;
		carry = hi + (lo < carry);
		res[i] = lo;
	}
	return carry;
}

mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2)
{
	mpi_limb_t carry = 0;
	for (mpi_size_t i = 0; i < n; i++) {
		mpi_limb_t hi, lo;
		umul_ppmm(hi, lo, s1[i], s2);
		lo += carry;
		hi += lo < carry;
		mpi_limb_t x = res[i] + lo;
		hi += x < lo;
		res[i] = x;
		carry = hi;
	}
	return carry;
}

mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t s2)
{
	mpi_limb_t carry = 0;
	for (mpi_size_t i = 0; i < n; i++) {
		mpi_limb_t hi, lo;
		umul_ppmm(hi, lo, s1[i], s2);
		lo += carry;
		hi += lo < carry;
		mpi_limb_t x = res[i];
		hi += x < lo;
		res[i] = x - lo;
		carry = hi;
	}
	return carry;
}

mpi_limb_t mpihelp_lshift(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t n, unsigned cnt)
{
	// From the top down, so that res may equal s or lie above it.
	mpi_limb_t out = s[n - 1] >> (BITS_PER_MPI_LIMB - cnt);
	for (mpi_size_t i = n - 1; i > 0; i--)
		res[i] = (s[i] << cnt) | (s[i - 1] >> (BITS_PER_MPI_LIMB - cnt));
	res[0] = s[0] << cnt;
	return out;
}

mpi_limb_t mpihelp_rshift(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t n, unsigned cnt)
{
	mpi_limb_t out = s[0] << (BITS_PER_MPI_LIMB - cnt);
	for (mpi_size_t i = 0; i < n - 1; i++)
		res[i] = (s[i] >> cnt) | (s[i + 1] << (BITS_PER_MPI_LIMB - cnt));
	res[n - 1] = s[n - 1] >> cnt;
	return out;
}

int mpihelp_cmp(const mpi_limb_t *a, const mpi_limb_t *b, mpi_size_t n)
{
	for (mpi_size_t i = n - 1; i >= 0; i--)
		if (a[i] != b[i])
			return a[i] > b[i] ? 1 : -1;
	return 0;
}

namespace {

void mul_basecase(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
		  mpi_size_t vsize)
{
	prod[usize] = mpihelp_mul_1(prod, up, usize, vp[0]);
	for (mpi_size_t i = 1; i < vsize; i++)
		prod[usize + i] = mpihelp_addmul_1(prod + i, up, usize, vp[i]);
}

// |a - b| of two n-limb numbers into res; true when a < b.
bool abs_diff(mpi_ptr_t res, const mpi_limb_t *a, const mpi_limb_t *b, mpi_size_t n)
{
	if (mpihelp_cmp(a, b, n) < 0) {
		mpihelp_sub_n(res, b, a, n);
		return true;
	}
	mpihelp_sub_n(res, a, b, n);
	return false;
}

// Working space that Karatsuba on n limbs needs below its own product: 2n for this level,
// plus what the half-size levels need.
mpi_size_t karatsuba_space(mpi_size_t n)
{
	mpi_size_t total = 0;
	while (n >= KARATSUBA_THRESHOLD) {
		n &= ~1;
		total += 2 * n;
		n /= 2;
	}
	return total;
}

// prod (2n limbs) = u * v for two n-limb operands, or u^2 when square (v is u then).
// With h = n/2 and u = u1 B^h + u0: u v = z2 B^2h + (z0 + z2 - (u1 - u0)(v1 - v0)) B^h + z0,
// three half-size products instead of four.
void karatsuba(mpi_ptr_t prod, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t n,
	       bool square, mpi_ptr_t space)
{
	if (n < KARATSUBA_THRESHOLD) {
		mul_basecase(prod, up, n, vp, n);
		return;
	}
	if (n & 1) {
		// Even part recursively, then the top limb of each operand by schoolbook.
		mpi_size_t m = n - 1;
		karatsuba(prod, up, vp, m, square, space);
		prod[2 * m] = mpihelp_addmul_1(prod + m, vp, m, up[m]);
		prod[2 * m + 1] = mpihelp_addmul_1(prod + m, up, n, vp[m]);
		return;
	}

	mpi_size_t h = n / 2;
	mpi_ptr_t t = space; // (u1 - u0)(v1 - v0), n limbs
	mpi_ptr_t mid = space + n; // z0 + z2 -+ t, n limbs
	mpi_ptr_t below = space + 2 * n;

	karatsuba(prod, up, vp, h, square, below);
	karatsuba(prod + n, up + h, vp + h, h, square, below);

	// The differences go to mid while t is still free; mid is rebuilt after. A square's
	// middle product is never negative.
	bool negative = abs_diff(mid, up + h, up, h);
	if (square) {
		negative = false;
		karatsuba(t, mid, mid, h, true, below);
	} else {
		negative ^= abs_diff(mid + h, vp + h, vp, h);
		karatsuba(t, mid, mid + h, h, false, below);
	}

	mpi_limb_t carry = mpihelp_add_n(mid, prod, prod + n, n);
	// mid + carry B^n = z0 + z2; the middle coefficient is that minus the signed product,
	// never negative and below 2 B^n.
	if (negative)
		carry += mpihelp_add_n(mid, mid, t, n);
	else
		carry -= mpihelp_sub_n(mid, mid, t, n);
	carry += mpihelp_add_n(prod + h, prod + h, mid, n);
	if (carry)
		mpihelp_add_1(prod + h + n, prod + h + n, h, carry);
}

} // namespace

int mpihelp_mul(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t usize, const mpi_limb_t *vp,
		mpi_size_t vsize)
{
	if (vsize < KARATSUBA_THRESHOLD) {
		mul_basecase(prod, up, usize, vp, vsize);
		return 0;
	}

	// u is cut into vsize-limb pieces, each multiplied by Karatsuba and added into place;
	// a last piece shorter than v is multiplied the other way round.
	mpi_size_t space_limbs = karatsuba_space(vsize) + 2 * vsize;
	mpi_ptr_t space = mpi_alloc_limb_space(space_limbs);
	if (!space)
		return -ENOMEM;
	mpi_ptr_t part = space + karatsuba_space(vsize);

	karatsuba(prod, up, vp, vsize, false, space);
	mpi_size_t done = vsize;
	memset(prod + 2 * vsize, 0, (usize - vsize) * sizeof(mpi_limb_t));
	while (done < usize) {
		mpi_size_t piece = usize - done;
		if (piece >= vsize) {
			piece = vsize;
			karatsuba(part, up + done, vp, vsize, false, space);
		} else {
			int err = mpihelp_mul(part, vp, vsize, up + done, piece);
			if (err) {
				mpi_free_limb_space(space, space_limbs);
				return err;
			}
		}
		// The partial sum never carries out of the full product's usize + vsize limbs.
		mpi_size_t plen = piece + vsize;
		mpi_size_t have = usize + vsize - done;
		mpihelp_add(prod + done, prod + done, have, part, plen);
		done += piece;
	}
	mpi_free_limb_space(space, space_limbs);
	return 0;
}

int mpihelp_sqr(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t n)
{
	if (n < KARATSUBA_THRESHOLD) {
		mul_basecase(prod, up, n, up, n);
		return 0;
	}
	mpi_size_t space_limbs = karatsuba_space(n);
	mpi_ptr_t space = mpi_alloc_limb_space(space_limbs);
	if (!space)
		return -ENOMEM;
	karatsuba(prod, up, up, n, true, space);
	mpi_free_limb_space(space, space_limbs);
	return 0;
}

void mpihelp_divrem(mpi_ptr_t qp, mpi_ptr_t np, mpi_size_t nsize, const mpi_limb_t *dp,
		    mpi_size_t dsize)
{
	mpi_size_t qsize = nsize - dsize;

	if (dsize == 1) {
		mpi_limb_t d = dp[0], r = 0;
		for (mpi_size_t i = nsize - 1; i >= 0; i--) {
			mpi_limb_t q;
			udiv_qrnnd(q, r, r, np[i], d);
			np[i] = 0;
			if (qp)
				qp[i] = q;
		}
		np[0] = r;
		return;
	}

	// The top dsize limbs may hold one multiple of d: d is normalised, so not more.
	mpi_limb_t top_q = 0;
	if (mpihelp_cmp(np + qsize, dp, dsize) >= 0) {
		mpihelp_sub_n(np + qsize, np + qsize, dp, dsize);
		top_q = 1;
	}
	if (qp)
		qp[qsize] = top_q;

	mpi_limb_t d1 = dp[dsize - 1], d0 = dp[dsize - 2];
	// Each step divides the window np[i .. i + dsize] (below d B) by d. The quotient limb is
	// estimated from the top two limbs of the window and d1, refined with d0; the estimate
	// is never too small, and too large at most by what the add-back loop undoes.
	for (mpi_size_t i = qsize - 1; i >= 0; i--) {
		mpi_limb_t n2 = np[i + dsize], n1 = np[i + dsize - 1], n0 = np[i + dsize - 2];
		mpi_limb_t q;
		if (n2 >= d1) {
			q = ~0UL;
		} else {
			mpi_limb_t r;
			udiv_qrnnd(q, r, n2, n1, d1);
			for (;;) {
				mpi_limb_t hi, lo;
				umul_ppmm(hi, lo, q, d0);
				if (hi < r || (hi == r && lo <= n0))
					break;
				q--;
				mpi_limb_t old = r;
				r += d1;
				if (r < old)
					break; // r is now at least B: q d0 cannot exceed it
			}
		}
		mpi_limb_t top = n2 - mpihelp_submul_1(np + i, dp, dsize, q);
		while (top != 0) {
			top += mpihelp_add_n(np + i, np + i, dp, dsize);
			q--;
		}
		np[i + dsize] = 0;
		if (qp)
			qp[i] = q;
	}
}
