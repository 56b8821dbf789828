/* Random-number generators of the crypto API ("rng" algorithms): deterministic generators
 * and entropy sources, and the kernel's shared default generator "stdrng". */
#ifndef OMBRI_CRYPTO_RNG_H
#define OMBRI_CRYPTO_RNG_H

#include <ombri/crypto.h>

struct crypto_rng {
	struct crypto_tfm base;
};

struct rng_alg {
	int (*generate)(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
	int (*seed)(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
	/* Test entropy for the next (re)seed; may be absent. */
	void (*set_ent)(struct crypto_rng *tfm, const u8 *data, unsigned int len);
	/* Bytes of seed a reset draws from the kernel's pool when it is given none. */
	unsigned int seedsize;
	struct crypto_alg base;
};

/* The largest seed a generator may ask for: a page's eighth. */
#define RNG_MAX_SEEDSIZE 512

__BEGIN_DECLS
extern const struct crypto_type crypto_rng_front;
extern struct crypto_rng *crypto_default_rng;
/* 0 with crypto_default_rng ready (a counted reference), or an errno. */
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
/* 0 with the default generator freed, -EBUSY while it has users. */
int crypto_del_default_rng(void);

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
/* Seeds tfm with seed, or with slen bytes of the kernel's pool (waited for) when seed is
 * NULL; the generator's own answer. */
int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);

int crypto_register_rng(struct rng_alg *alg);
void crypto_unregister_rng(struct rng_alg *alg);
int crypto_register_rngs(struct rng_alg *algs, int count);
void crypto_unregister_rngs(struct rng_alg *algs, int count);
__END_DECLS

static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm) { return &tfm->base; }
static inline void crypto_free_rng(struct crypto_rng *tfm) { crypto_destroy_tfm(tfm, crypto_rng_tfm(tfm)); }
static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm)
{
	return container_of(tfm->base.__crt_alg, struct rng_alg, base);
}
static inline void *crypto_rng_ctx(struct crypto_rng *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline const char *crypto_rng_driver_name(struct crypto_rng *tfm)
{
	return crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
}
static inline unsigned int crypto_rng_seedsize(struct crypto_rng *tfm) { return crypto_rng_alg(tfm)->seedsize; }

/* dlen bytes into dst, with src as additional input. */
static inline int crypto_rng_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst,
				      unsigned int dlen)
{
	return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}
static inline void crypto_rng_set_entropy(struct crypto_rng *tfm, const u8 *data, unsigned int len)
{
	struct rng_alg *alg = crypto_rng_alg(tfm);
	if (alg->set_ent)
		alg->set_ent(tfm, data, len);
}

#endif
