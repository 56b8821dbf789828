/* Multi-precision integers for public-key arithmetic: a magnitude in 64-bit limbs, least
 * significant first, with a separate sign. */
#ifndef OMBRI_MPI_H
#define OMBRI_MPI_H

#include <ombri/types.h>

typedef unsigned long mpi_limb_t;

#define BYTES_PER_MPI_LIMB 8
#define BITS_PER_MPI_LIMB 64

/* The largest number accepted from outside. */
#define MPI_IMPORT_MAX_BITS 16384

/* flags: the limb storage is not the normal limb allocator's. Higher bits are invalid. */
#define MPI_FLAG_FOREIGN_LIMBS 4
#define MPI_FLAGS_VALID 7u

struct gcry_mpi {
	int alloced; /* limbs allocated */
	int nlimbs; /* limbs in use; the top one may be zero until normalised */
	int nbits; /* exact bit count, set by the raw imports */
	int sign; /* nonzero: negative */
	unsigned flags;
	mpi_limb_t *d;
};

typedef struct gcry_mpi *MPI;

struct scatterlist;

__BEGIN_DECLS
MPI mpi_alloc(unsigned nlimbs);
void mpi_free(MPI a);
int __must_check mpi_resize(MPI a, unsigned nlimbs);
void mpi_normalize(MPI a);

MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes);
MPI mpi_read_from_buffer(const void *xbuffer, unsigned *ret_nread);
MPI mpi_read_raw_from_sgl(struct scatterlist *sgl, unsigned int nbytes);
int __must_check mpi_read_buffer(MPI a, u8 *buf, unsigned buf_len, unsigned *nbytes, int *sign);
void *mpi_get_buffer(MPI a, unsigned *nbytes, int *sign);
int __must_check mpi_write_to_sgl(MPI a, struct scatterlist *sgl, unsigned nbytes, int *sign);

unsigned mpi_get_nbits(MPI a);
int mpi_cmp_ui(MPI u, unsigned long v);
int mpi_cmp(MPI u, MPI v);
int __must_check mpi_powm(MPI res, MPI base, MPI exp, MPI mod);
__END_DECLS

/* Bytes of the limbs in use. */
static inline unsigned mpi_get_size(MPI a)
{
	return (unsigned)a->nlimbs * BYTES_PER_MPI_LIMB;
}

#endif
