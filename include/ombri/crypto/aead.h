/* Authenticated encryption with associated data: the algorithm record, the transform, the
 * request, and the instances and IV-generator base templates build on. */
#ifndef OMBRI_CRYPTO_AEAD_H
#define OMBRI_CRYPTO_AEAD_H

#include <ombri/crypto/algapi.h>
#include <ombri/spinlock.h>

struct crypto_aead;
struct aead_request;
struct crypto_sync_skcipher;

struct aead_alg {
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
	int (*init)(struct crypto_aead *tfm);
	void (*exit)(struct crypto_aead *tfm);
	unsigned int ivsize;
	unsigned int maxauthsize;
	unsigned int chunksize;
	struct crypto_alg base;
};

struct crypto_aead {
	unsigned int authsize;
	unsigned int reqsize;
	struct crypto_tfm base;
};
static_assert(offsetof(struct crypto_aead, base) == 128);

struct aead_request {
	struct crypto_async_request base;
	unsigned int assoclen;
	unsigned int cryptlen;
	u8 *iv;
	struct scatterlist *src;
	struct scatterlist *dst;
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};
static_assert(sizeof(struct aead_request) == 128);

struct aead_instance {
	void (*free)(struct aead_instance *inst);
	union {
		struct {
			char head[offsetof(struct aead_alg, base)];
			struct crypto_instance base;
		} s;
		struct aead_alg alg;
	};
};

struct crypto_aead_spawn {
	struct crypto_spawn base;
};

struct aead_geniv_ctx {
	spinlock_t lock;
	struct crypto_aead *child;
	struct crypto_sync_skcipher *sknull;
	u8 salt[] __attribute__((aligned(4)));
};

__BEGIN_DECLS
extern const struct crypto_type crypto_aead_front;

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize);
int crypto_aead_encrypt(struct aead_request *req);
int crypto_aead_decrypt(struct aead_request *req);
int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask);
int crypto_register_aead(struct aead_alg *alg);
void crypto_unregister_aead(struct aead_alg *alg);
int crypto_register_aeads(struct aead_alg *algs, int count);
void crypto_unregister_aeads(struct aead_alg *algs, int count);
int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst);
struct aead_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb, u32 type, u32 mask);
void aead_geniv_free(struct aead_instance *inst);
int aead_init_geniv(struct crypto_aead *tfm);
void aead_exit_geniv(struct crypto_aead *tfm);
/* The generators work in place on the destination: a request whose source differs has
 * its associated data and text copied there first. */
int aead_geniv_copy_to_dst(struct aead_request *req);
__END_DECLS

static inline struct crypto_tfm *crypto_aead_tfm(struct crypto_aead *tfm) { return &tfm->base; }
static inline struct crypto_aead *__crypto_aead_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_aead, base);
}
static inline void crypto_free_aead(struct crypto_aead *tfm) { crypto_destroy_tfm(tfm, crypto_aead_tfm(tfm)); }
static inline struct aead_alg *crypto_aead_alg(struct crypto_aead *tfm)
{
	return container_of(crypto_aead_tfm(tfm)->__crt_alg, struct aead_alg, base);
}
static inline unsigned int crypto_aead_ivsize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->ivsize; }
static inline unsigned int crypto_aead_maxauthsize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->maxauthsize; }
static inline unsigned int crypto_aead_authsize(struct crypto_aead *tfm) { return tfm->authsize; }
static inline unsigned int crypto_aead_chunksize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->chunksize; }
static inline unsigned int crypto_aead_blocksize(struct crypto_aead *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_alignmask(struct crypto_aead *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_reqsize(struct crypto_aead *tfm) { return tfm->reqsize; }
static inline void crypto_aead_set_reqsize(struct crypto_aead *tfm, unsigned int reqsize) { tfm->reqsize = reqsize; }
static inline u32 crypto_aead_get_flags(struct crypto_aead *tfm) { return crypto_tfm_get_flags(crypto_aead_tfm(tfm)); }
static inline void crypto_aead_set_flags(struct crypto_aead *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_aead_tfm(tfm), flags);
}
static inline void crypto_aead_clear_flags(struct crypto_aead *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_aead_tfm(tfm), flags);
}
static inline void *crypto_aead_ctx(struct crypto_aead *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline struct aead_instance *aead_alg_instance(struct crypto_aead *aead)
{
	return container_of(crypto_aead_alg(aead), struct aead_instance, alg);
}
static inline void *aead_instance_ctx(struct aead_instance *inst) { return crypto_instance_ctx(&inst->s.base); }
static inline struct crypto_aead *crypto_aead_reqtfm(struct aead_request *req)
{
	return __crypto_aead_cast(req->base.tfm);
}
static inline void *aead_request_ctx(struct aead_request *req) { return req->__ctx; }
static inline void aead_request_set_tfm(struct aead_request *req, struct crypto_aead *tfm)
{
	req->base.tfm = crypto_aead_tfm(tfm);
}
static inline void aead_request_set_callback(struct aead_request *req, u32 flags, crypto_completion_t compl_,
					     void *data)
{
	req->base.complete = compl_;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void aead_request_set_crypt(struct aead_request *req, struct scatterlist *src,
					  struct scatterlist *dst, unsigned int cryptlen, u8 *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = iv;
}
static inline void aead_request_set_ad(struct aead_request *req, unsigned int assoclen) { req->assoclen = assoclen; }
static inline struct crypto_aead *crypto_spawn_aead(struct crypto_aead_spawn *spawn)
{
	return (struct crypto_aead *)crypto_spawn_tfm2(&spawn->base);
}
static inline void aead_request_complete(struct aead_request *req, int err) { req->base.complete(&req->base, err); }
static inline u32 aead_request_flags(struct aead_request *req) { return req->base.flags; }
static inline struct crypto_instance *aead_crypto_instance(struct aead_instance *inst) { return &inst->s.base; }
static inline void crypto_drop_aead(struct crypto_aead_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct aead_alg *crypto_spawn_aead_alg(struct crypto_aead_spawn *spawn)
{
	return container_of(spawn->base.alg, struct aead_alg, base);
}

#endif
