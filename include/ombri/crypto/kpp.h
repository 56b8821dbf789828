/* Key-agreement protocols. */
#ifndef OMBRI_CRYPTO_KPP_H
#define OMBRI_CRYPTO_KPP_H

#include <ombri/crypto/algapi.h>

/* Calls on a key-agreement transform are passed to the algorithm behind it through the function
   pointers of its kpp_alg. Setting the secret and asking for the maximum size start from the
   transform; the two computing calls start from a request, whose base.tfm leads back to the
   transform and from there to the algorithm. The wrappers call these pointers without testing
   them, so an algorithm must fill in all four, and each wrapper returns the algorithm's own
   answer. */
struct crypto_kpp {
	struct crypto_tfm base;
};

struct kpp_request {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int src_len;
	unsigned int dst_len;
	/* Space private to the algorithm starts here; sizeof(struct kpp_request) does not count it, so
	   an allocation must add it. */
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

/* The header of a packed secret; the rest is the algorithm's. */
struct kpp_secret {
	unsigned short type;
	unsigned short len;
};

struct kpp_alg {
	int (*set_secret)(struct crypto_kpp *tfm, const void *buffer, unsigned int len);
	int (*generate_public_key)(struct kpp_request *req);
	int (*compute_shared_secret)(struct kpp_request *req);
	unsigned int (*max_size)(struct crypto_kpp *tfm);
	int (*init)(struct crypto_kpp *tfm);
	void (*exit)(struct crypto_kpp *tfm);
	unsigned int reqsize;
	struct crypto_alg base;
};

__BEGIN_DECLS
extern const struct crypto_type crypto_kpp_front;
struct crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask);
int crypto_register_kpp(struct kpp_alg *alg);
void crypto_unregister_kpp(struct kpp_alg *alg);
__END_DECLS

static inline struct crypto_tfm *crypto_kpp_tfm(struct crypto_kpp *tfm) { return &tfm->base; }
/* Passes both the handle and the tfm inside it; base is the first member, so the two addresses are
   equal. */
static inline void crypto_free_kpp(struct crypto_kpp *tfm) { crypto_destroy_tfm(tfm, crypto_kpp_tfm(tfm)); }
static inline struct kpp_alg *crypto_kpp_alg(struct crypto_kpp *tfm)
{
	/* Steps back from the embedded crypto_alg to its enclosing record, which holds only if the
	   transform was made from a kpp_alg. */
	return container_of(tfm->base.__crt_alg, struct kpp_alg, base);
}
static inline struct crypto_kpp *crypto_kpp_reqtfm(struct kpp_request *req)
{
	return container_of(req->base.tfm, struct crypto_kpp, base);
}
static inline int crypto_kpp_set_secret(struct crypto_kpp *tfm, const void *buffer, unsigned int len)
{
	return crypto_kpp_alg(tfm)->set_secret(tfm, buffer, len);
}
static inline int crypto_kpp_generate_public_key(struct kpp_request *req)
{
	return crypto_kpp_alg(crypto_kpp_reqtfm(req))->generate_public_key(req);
}
static inline int crypto_kpp_compute_shared_secret(struct kpp_request *req)
{
	return crypto_kpp_alg(crypto_kpp_reqtfm(req))->compute_shared_secret(req);
}
static inline unsigned int crypto_kpp_maxsize(struct crypto_kpp *tfm) { return crypto_kpp_alg(tfm)->max_size(tfm); }

#endif
