// MPI objects and their limb storage, comparison and bit length. Limbs may hold key
// material, so they are wiped before their memory goes back to the allocator.
#include "mpi_internal.h"
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs)
{
	return (mpi_ptr_t)kcalloc(nlimbs, sizeof(mpi_limb_t), GFP_KERNEL);
}

void mpi_free_limb_space(mpi_ptr_t a, unsigned nlimbs)
{
	if (!a)
		return;
	memzero_explicit(a, nlimbs * sizeof(mpi_limb_t));
	kfree(a);
}

void mpi_assign_limb_space(MPI a, mpi_ptr_t ap, unsigned nlimbs)
{
	mpi_free_limb_space(a->d, a->alloced);
	a->d = ap;
	a->alloced = (int)nlimbs;
	a->flags &= ~MPI_FLAG_FOREIGN_LIMBS;
}

MPI mpi_alloc(unsigned nlimbs)
{
	MPI a = (MPI)kmalloc(sizeof(*a), GFP_KERNEL);
	if (!a)
		return NULL;
	a->d = NULL;
	if (nlimbs) {
		a->d = mpi_alloc_limb_space(nlimbs);
		if (!a->d) {
			kfree(a);
			return NULL;
		}
	}
	a->alloced = (int)nlimbs;
	a->nlimbs = 0;
	a->nbits = 0;
	a->sign = 0;
	a->flags = 0;
	return a;
}

void mpi_free(MPI a)
{
	if (!a)
		return;
	// Limbs from elsewhere are wiped and freed the same way: both are allocator memory
	// whose size is alloced limbs.
	mpi_free_limb_space(a->d, a->alloced);
	if (a->flags & ~MPI_FLAGS_VALID)
		pr_info("invalid flag value in mpi\n");
	kfree(a);
}

int mpi_resize(MPI a, unsigned nlimbs)
{
	if (nlimbs <= (unsigned)a->alloced)
		return 0;
	mpi_ptr_t p = mpi_alloc_limb_space(nlimbs);
	if (!p)
		return -ENOMEM;
	if (a->d)
		memcpy(p, a->d, a->alloced * sizeof(mpi_limb_t));
	mpi_assign_limb_space(a, p, nlimbs);
	return 0;
}

void mpi_normalize(MPI a)
{
	while (a->nlimbs > 0 && !a->d[a->nlimbs - 1])
		a->nlimbs--;
}

unsigned mpi_get_nbits(MPI a)
{
	mpi_normalize(a);
	if (!a->nlimbs)
		return 0;
	mpi_limb_t top = a->d[a->nlimbs - 1];
	return (unsigned)BITS_PER_MPI_LIMB * (a->nlimbs - 1) + BITS_PER_MPI_LIMB -
	       count_leading_zeros(top);
}

int mpi_cmp_ui(MPI u, unsigned long v)
{
	mpi_normalize(u);
	if (!u->nlimbs)
		return v ? -1 : 0;
	if (u->sign)
		return -1;
	if (u->nlimbs > 1)
		return 1;
	mpi_limb_t x = u->d[0];
	return x == v ? 0 : x < v ? -1 : 1;
}

int mpi_cmp(MPI u, MPI v)
{
	mpi_normalize(u);
	mpi_normalize(v);
	int usize = u->nlimbs, vsize = v->nlimbs;

	if (!u->sign && v->sign)
		return 1;
	if (u->sign && !v->sign)
		return -1;
	// Same sign: more limbs is the larger magnitude, the smaller number when negative.
	if (usize != vsize)
		return u->sign ? vsize - usize : usize - vsize;
	if (!usize)
		return 0;
	int cmp = mpihelp_cmp(u->d, v->d, usize);
	return u->sign ? -cmp : cmp;
}
