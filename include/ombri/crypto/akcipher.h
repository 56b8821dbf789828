/* Asymmetric ciphers and signatures. */
#ifndef OMBRI_CRYPTO_AKCIPHER_H
#define OMBRI_CRYPTO_AKCIPHER_H

#include <ombri/crypto/algapi.h>

struct crypto_akcipher {
	struct crypto_tfm base;
};

struct akcipher_request {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int src_len;
	unsigned int dst_len;
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct akcipher_alg {
	int (*sign)(struct akcipher_request *req);
	int (*verify)(struct akcipher_request *req);
	int (*encrypt)(struct akcipher_request *req);
	int (*decrypt)(struct akcipher_request *req);
	int (*set_pub_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	int (*set_priv_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	unsigned int (*max_size)(struct crypto_akcipher *tfm);
	int (*init)(struct crypto_akcipher *tfm);
	void (*exit)(struct crypto_akcipher *tfm);
	unsigned int reqsize;
	struct crypto_alg base;
};

struct akcipher_instance {
	void (*free)(struct akcipher_instance *inst);
	union {
		struct {
			char head[offsetof(struct akcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct akcipher_alg alg;
	};
};

struct crypto_akcipher_spawn {
	struct crypto_spawn base;
};

__BEGIN_DECLS
extern const struct crypto_type crypto_akcipher_front;
struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask);
int crypto_register_akcipher(struct akcipher_alg *alg);
void crypto_unregister_akcipher(struct akcipher_alg *alg);
int crypto_grab_akcipher(struct crypto_akcipher_spawn *spawn, const char *name, u32 type, u32 mask);
int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst);
__END_DECLS

static inline struct crypto_tfm *crypto_akcipher_tfm(struct crypto_akcipher *tfm) { return &tfm->base; }
static inline void crypto_free_akcipher(struct crypto_akcipher *tfm) { crypto_destroy_tfm(tfm, crypto_akcipher_tfm(tfm)); }
static inline struct akcipher_alg *crypto_akcipher_alg(struct crypto_akcipher *tfm)
{
	return container_of(tfm->base.__crt_alg, struct akcipher_alg, base);
}
static inline struct crypto_akcipher *crypto_akcipher_reqtfm(struct akcipher_request *req)
{
	return container_of(req->base.tfm, struct crypto_akcipher, base);
}
static inline void akcipher_request_set_tfm(struct akcipher_request *req, struct crypto_akcipher *tfm)
{
	req->base.tfm = crypto_akcipher_tfm(tfm);
}
static inline int crypto_akcipher_encrypt(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_akcipher_decrypt(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->decrypt(req);
}
static inline int crypto_akcipher_sign(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->sign(req);
}
static inline int crypto_akcipher_verify(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->verify(req);
}
static inline int crypto_akcipher_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_alg(tfm)->set_pub_key(tfm, key, keylen);
}
static inline int crypto_akcipher_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_alg(tfm)->set_priv_key(tfm, key, keylen);
}
static inline unsigned int crypto_akcipher_maxsize(struct crypto_akcipher *tfm)
{
	return crypto_akcipher_alg(tfm)->max_size(tfm);
}

#endif
