/* Reed-Solomon codes over GF(2^m), symbols of up to 16 bits. Codecs (field tables and
 * generator polynomial) are shared by all users with equal parameters; each user owns a
 * control object with the decoder's buffers. */
#ifndef OMBRI_RSLIB_H
#define OMBRI_RSLIB_H

#include <ombri/list.h>
#include <ombri/gfp.h>

#define RS_DECODER_BUFFERS 8

struct rs_codec {
	int mm;		/* bits per symbol */
	int nn;		/* symbols per block, (1 << mm) - 1 */
	u16 *alpha_to;	/* antilog table */
	u16 *index_of;	/* log table; the log of 0 is nn */
	u16 *genpoly;	/* generator polynomial, index form */
	int nroots;
	int fcr;	/* first consecutive root, index form */
	int prim;	/* primitive element, index form */
	int iprim;	/* prim-th root of 1, index form */
	int gfpoly;
	int (*gffunc)(int);
	int users;
	struct list_head list;
};

struct rs_control {
	struct rs_codec *codec;
	u16 buffers[];	/* RS_DECODER_BUFFERS arrays of nroots + 1 */
};

__BEGIN_DECLS
struct rs_control *init_rs_gfp(int symsize, int gfpoly, int fcr, int prim, int nroots, gfp_t gfp);
struct rs_control *init_rs_non_canonical(int symsize, int (*func)(int), int fcr, int prim, int nroots);
void free_rs(struct rs_control *rs);
/* par must be cleared by the caller: the encoder accumulates into it. */
int encode_rs8(struct rs_control *rs, u8 *data, int len, u16 *par, u16 invmsk);
int decode_rs8(struct rs_control *rs, u8 *data, u16 *par, int len, u16 *s, int no_eras, int *eras_pos,
	       u16 invmsk, u16 *corr);
__END_DECLS

static inline struct rs_control *init_rs(int symsize, int gfpoly, int fcr, int prim, int nroots)
{
	return init_rs_gfp(symsize, gfpoly, fcr, prim, nroots, GFP_KERNEL);
}

#endif
