// Modular exponentiation, left to right over the exponent's bits. The division routine
// wants a divisor with its top bit set, so the work is done modulo mod << shift, which keeps
// every value congruent modulo mod; the final remainder is taken by shifting up, reducing
// and shifting back.
#include "mpi_internal.h"
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

namespace {

// Working limb arrays, wiped and freed however the computation ends.
struct limb_buf {
	mpi_ptr_t p = nullptr;
	unsigned n = 0;
	bool alloc(unsigned nlimbs)
	{
		p = mpi_alloc_limb_space(nlimbs);
		n = nlimbs;
		return p != nullptr;
	}
	~limb_buf() { mpi_free_limb_space(p, n); }
};

mpi_size_t normalized(const mpi_limb_t *p, mpi_size_t n)
{
	while (n > 0 && !p[n - 1])
		n--;
	return n;
}

// x (xsize limbs) modulo the normalised (mp, msize); returns the remainder's size.
mpi_size_t reduce(mpi_ptr_t xp, mpi_size_t xsize, const mpi_limb_t *mp, mpi_size_t msize)
{
	if (xsize < msize)
		return xsize;
	mpihelp_divrem(nullptr, xp, xsize, mp, msize);
	return normalized(xp, msize);
}

int set_result(MPI res, const mpi_limb_t *rp, mpi_size_t rsize)
{
	if (mpi_resize(res, rsize ? (unsigned)rsize : 1u))
		return -ENOMEM;
	if (rsize)
		memcpy(res->d, rp, rsize * sizeof(mpi_limb_t));
	res->nlimbs = rsize;
	res->sign = 0;
	return 0;
}

} // namespace

int mpi_powm(MPI res, MPI base, MPI exp, MPI mod)
{
	mpi_normalize(base);
	mpi_normalize(exp);
	mpi_normalize(mod);
	mpi_size_t msize = mod->nlimbs, esize = exp->nlimbs, bsize = base->nlimbs;

	// Nothing is congruent modulo zero.
	if (!msize)
		return -EINVAL;

	if (!esize) {
		static const mpi_limb_t one = 1;
		bool mod_is_one = msize == 1 && mod->d[0] == 1;
		return set_result(res, &one, mod_is_one ? 0 : 1);
	}

	unsigned shift = count_leading_zeros(mod->d[msize - 1]);
	limb_buf m, b, r, x;
	if (!m.alloc(msize) || !b.alloc(max(bsize, msize)) || !r.alloc(2 * msize + 1) ||
	    !x.alloc(2 * msize + 1))
		return -ENOMEM;
	mpi_ptr_t mp = m.p;
	if (shift)
		mpihelp_lshift(mp, mod->d, msize, shift);
	else
		memcpy(mp, mod->d, msize * sizeof(mpi_limb_t));

	mpi_ptr_t bp = b.p;
	if (bsize)
		memcpy(bp, base->d, bsize * sizeof(mpi_limb_t));
	bsize = reduce(bp, bsize, mp, msize);
	bool negative = base->sign && (exp->d[0] & 1);
	if (!bsize)
		return set_result(res, nullptr, 0);

	mpi_ptr_t rp = r.p, xp = x.p;
	memcpy(rp, bp, bsize * sizeof(mpi_limb_t));
	mpi_size_t rsize = bsize;

	// The top bit of the exponent is the starting value itself.
	mpi_limb_t e = exp->d[esize - 1];
	int bits = BITS_PER_MPI_LIMB - 1 - (int)count_leading_zeros(e);
	for (mpi_size_t i = esize - 1; i >= 0 && rsize; i--) {
		e = exp->d[i];
		if (i < esize - 1)
			bits = BITS_PER_MPI_LIMB;
		while (bits-- > 0 && rsize) {
			if (mpihelp_sqr(xp, rp, rsize))
				return -ENOMEM;
			mpi_size_t xsize = reduce(xp, 2 * rsize, mp, msize);
			swap(rp, xp);
			rsize = xsize;
			if (!((e >> bits) & 1) || !rsize)
				continue;
			int err = rsize >= bsize ? mpihelp_mul(xp, rp, rsize, bp, bsize)
						 : mpihelp_mul(xp, bp, bsize, rp, rsize);
			if (err)
				return err;
			xsize = reduce(xp, rsize + bsize, mp, msize);
			swap(rp, xp);
			rsize = xsize;
		}
	}

	if (shift && rsize) {
		rp[rsize] = mpihelp_lshift(rp, rp, rsize, shift);
		rsize = reduce(rp, rsize + 1, mp, msize);
		if (rsize) {
			mpihelp_rshift(rp, rp, rsize, shift);
			rsize = normalized(rp, rsize);
		}
	}

	if (negative && rsize) {
		mpihelp_sub(rp, mod->d, msize, rp, rsize);
		rsize = normalized(rp, msize);
	}
	return set_result(res, rp, rsize);
}
