/* Compression over scatterlists, the interface compression users see; synchronous
 * compressors on flat buffers (scomp) are reached through it. */
#ifndef OMBRI_CRYPTO_ACOMPRESS_H
#define OMBRI_CRYPTO_ACOMPRESS_H

#include <ombri/crypto/algapi.h>

/* The algorithm allocates the output list. */
#define CRYPTO_ACOMP_ALLOC_OUTPUT 0x00000001
/* Largest input of a request over a synchronous compressor (its scratch size). */
#define SCOMP_SCRATCH_BYTES 131072

struct crypto_acomp;

struct acomp_req {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int slen;
	unsigned int dlen;
	u32 flags;
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_acomp {
	int (*compress)(struct acomp_req *req);
	int (*decompress)(struct acomp_req *req);
	void (*dst_free)(struct scatterlist *dst);
	unsigned int reqsize;
	struct crypto_tfm base;
};
static_assert(offsetof(struct crypto_acomp, base) == 128);

struct acomp_alg {
	int (*compress)(struct acomp_req *req);
	int (*decompress)(struct acomp_req *req);
	void (*dst_free)(struct scatterlist *dst);
	int (*init)(struct crypto_acomp *tfm);
	void (*exit)(struct crypto_acomp *tfm);
	unsigned int reqsize;
	struct crypto_alg base;
};

struct crypto_scomp {
	struct crypto_tfm base;
};

struct scomp_alg {
	void *(*alloc_ctx)(struct crypto_scomp *tfm);
	void (*free_ctx)(struct crypto_scomp *tfm, void *ctx);
	int (*compress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
			void *ctx);
	int (*decompress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen,
			  void *ctx);
	struct crypto_alg base;
};

__BEGIN_DECLS
extern const struct crypto_type crypto_acomp_front;
extern const struct crypto_type crypto_scomp_front;
struct crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask);
struct acomp_req *acomp_request_alloc(struct crypto_acomp *tfm);
void acomp_request_free(struct acomp_req *req);
int crypto_register_acomp(struct acomp_alg *alg);
int crypto_unregister_acomp(struct acomp_alg *alg);
int crypto_register_acomps(struct acomp_alg *algs, int count);
void crypto_unregister_acomps(struct acomp_alg *algs, int count);
int crypto_register_scomp(struct scomp_alg *alg);
int crypto_unregister_scomp(struct scomp_alg *alg);
int crypto_register_scomps(struct scomp_alg *algs, int count);
void crypto_unregister_scomps(struct scomp_alg *algs, int count);
int crypto_init_scomp_ops_async(struct crypto_tfm *tfm);
struct acomp_req *crypto_acomp_scomp_alloc_ctx(struct acomp_req *req);
void crypto_acomp_scomp_free_ctx(struct acomp_req *req);
/* Live synchronous-compressor transforms; the scratch exists while it is not 0. */
extern int scomp_scratch_count;
__END_DECLS

static inline struct crypto_tfm *crypto_acomp_tfm(struct crypto_acomp *tfm) { return &tfm->base; }
static inline struct crypto_acomp *__crypto_acomp_tfm(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_acomp, base);
}
static inline void crypto_free_acomp(struct crypto_acomp *tfm) { crypto_destroy_tfm(tfm, crypto_acomp_tfm(tfm)); }
static inline struct crypto_acomp *crypto_acomp_reqtfm(struct acomp_req *req) { return __crypto_acomp_tfm(req->base.tfm); }
static inline unsigned int crypto_acomp_reqtfm_size(struct crypto_acomp *tfm) { return tfm->reqsize; }
static inline void *acomp_request_ctx(struct acomp_req *req) { return req->__ctx; }
static inline void *acomp_tfm_ctx(struct crypto_acomp *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void acomp_request_set_callback(struct acomp_req *req, u32 flgs, crypto_completion_t cmpl, void *data)
{
	req->base.complete = cmpl;
	req->base.data = data;
	req->base.flags = flgs;
}
static inline void acomp_request_set_params(struct acomp_req *req, struct scatterlist *src, struct scatterlist *dst,
					    unsigned int slen, unsigned int dlen)
{
	req->src = src;
	req->dst = dst;
	req->slen = slen;
	req->dlen = dlen;
	if (!req->dst)
		req->flags |= CRYPTO_ACOMP_ALLOC_OUTPUT;
}
static inline int crypto_acomp_compress(struct acomp_req *req) { return crypto_acomp_reqtfm(req)->compress(req); }
static inline int crypto_acomp_decompress(struct acomp_req *req) { return crypto_acomp_reqtfm(req)->decompress(req); }

#endif
