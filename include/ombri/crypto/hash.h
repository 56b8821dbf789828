/* Synchronous hashes: the algorithm record, the transform and the caller-owned descriptor
 * that carries the running state. */
#ifndef OMBRI_CRYPTO_HASH_H
#define OMBRI_CRYPTO_HASH_H

#include <ombri/crypto/algapi.h>

/* Defines two hash interfaces: shash works on linear buffers through a descriptor, while ahash
   works on a request that names a scatterlist and a completion callback. Handles of both kinds
   embed a crypto_tfm and algorithm records embed a crypto_alg, and the inline casts step between
   the outer and inner structures. A keyed transform flagged CRYPTO_TFM_NEED_KEY refuses init and
   import until the flag is cleared. A descriptor or request must be given its transform before an
   operation is called on it, and then runs init, updates and final, or a one-call digest. */
#define HASH_MAX_DIGESTSIZE 64
/* The 128-byte descriptor header plus 360 bytes of state. */
#define HASH_MAX_DESCSIZE 488
#define HASH_MAX_STATESIZE 512

struct crypto_shash;

/* The part that shash and ahash records have in common, so that code holding just a crypto_alg can
   read the digest and state sizes without knowing which kind of hash it belongs to. */
struct hash_alg_common {
	unsigned int digestsize;
	unsigned int statesize;
	struct crypto_alg base;
};

/* The alignment of the trailing array pads the single pointer to a 128-byte header. The
   algorithm's running state follows it, so storage for a descriptor needs 128 bytes plus
   crypto_shash_descsize of the transform. */
struct shash_desc {
	struct crypto_shash *tfm;
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};
static_assert(sizeof(struct shash_desc) == 128);
static_assert(HASH_MAX_DESCSIZE == sizeof(struct shash_desc) + 360);

/* Reserves 128 + 488 = 616 aligned bytes and points the named variable at them. The memory starts
   uninitialised, so its tfm must be set before crypto_shash_init, which reads it to find the
   algorithm. */
#define SHASH_DESC_ON_STACK(shash, ctx) \
	char __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE] CRYPTO_MINALIGN_ATTR; \
	struct shash_desc *shash = (struct shash_desc *)__##shash##_desc

struct shash_alg {
	int (*init)(struct shash_desc *desc);
	int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
	int (*final)(struct shash_desc *desc, u8 *out);
	int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*export_)(struct shash_desc *desc, void *out);
	int (*import)(struct shash_desc *desc, const void *in);
	int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
	unsigned int descsize;
	/* The common part, addressable as a hash_alg_common for both hash types. */
	union {
		/* These members mirror hash_alg_common field for field, which lets shash code write
		   alg->digestsize while generic code reaches the same bytes through halg. A change to one
		   layout has to be made in the other. */
		struct {
			unsigned int digestsize;
			unsigned int statesize;
			struct crypto_alg base;
		};
		struct hash_alg_common halg;
	};
};
/* Checks that base lies equally far from digestsize in both views; otherwise a container_of from
   the crypto_alg would yield a misplaced hash_alg_common. */
static_assert(offsetof(struct shash_alg, base) - offsetof(struct shash_alg, digestsize) ==
	      offsetof(struct hash_alg_common, base));

/* descsize is kept per transform, and crypto_shash_descsize reads this field rather than the one
   in shash_alg. Size descriptors from the handle, since the two values need not agree. */
struct crypto_shash {
	unsigned int descsize;
	struct crypto_tfm base;
};
static_assert(offsetof(struct crypto_shash, base) == 128);

struct crypto_ahash;

/* base comes first, so a pointer to the crypto_async_request is also a pointer to the request. The
   trailing __ctx is working room for the implementation; the transform's reqsize says how much
   must be allocated beyond the 128-byte header. */
struct ahash_request {
	struct crypto_async_request base;
	unsigned int nbytes;
	struct scatterlist *src;
	u8 *result;
	void *priv;
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};
static_assert(sizeof(struct ahash_request) == 128);

/* Unlike the shash operations, these take their input, length and result buffer from the request,
   so the fields must be set before the call. */
struct ahash_alg {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	struct hash_alg_common halg;
};

/* The operations are stored in the handle, and the inline wrappers for init, update, export and
   import call them from here instead of looking in the algorithm record. The handle therefore does
   not depend on the record behind it being an ahash_alg; the accessors below read that record just
   as a hash_alg_common. */
struct crypto_ahash {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	unsigned int reqsize;
	struct crypto_tfm base;
};
static_assert(offsetof(struct crypto_ahash, base) == 128);

/* The walk of a hash request's scatterlist, at most a page a time. */
struct crypto_hash_walk {
	char *data;
	unsigned int offset;
	unsigned int alignmask;
	struct page *pg;
	/* entrylen and total both count bytes still to be handed out; crypto_hash_walk_last reports
	   the last step when both are zero. */
	unsigned int entrylen;
	unsigned int total;
	struct scatterlist *sg;
	unsigned int flags;
};

/* The head array is as long as everything in ahash_alg before halg.base, so s.base starts exactly
   where the algorithm's crypto_alg does. The instance can then be treated as a template instance
   or as an algorithm without conversion. */
struct ahash_instance {
	union {
		struct {
			char head[offsetof(struct ahash_alg, halg.base)];
			struct crypto_instance base;
		} s;
		struct ahash_alg alg;
	};
};

struct shash_instance {
	union {
		struct {
			/* The same overlay for shash. This length must match the head size that
			   shash_alloc_instance passes to crypto_alloc_instance. */
			char head[offsetof(struct shash_alg, base)];
			struct crypto_instance base;
		} s;
		struct shash_alg alg;
	};
};

/* The two spawn wrappers have the same content but distinct types, so the compiler rejects passing
   one kind where the other is expected. */
struct crypto_shash_spawn {
	struct crypto_spawn base;
};
struct crypto_ahash_spawn {
	struct crypto_spawn base;
};

__BEGIN_DECLS
extern const struct crypto_type crypto_shash_front;
extern const struct crypto_type crypto_ahash_type;

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_has_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);
int crypto_register_ahash(struct ahash_alg *alg);
int crypto_unregister_ahash(struct ahash_alg *alg);
int crypto_register_ahashes(struct ahash_alg *algs, int count);
void crypto_unregister_ahashes(struct ahash_alg *algs, int count);
int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst);
void ahash_free_instance(struct crypto_instance *inst);
int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst);
void shash_free_instance(struct crypto_instance *inst);
int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
			    struct crypto_instance *inst);
int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg, struct crypto_instance *inst);
struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask);
struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask);
bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg);

/* A walk is opened by one of the two first calls and moved on by crypto_hash_walk_done, whose err
   argument carries the caller's result for the step just processed. */
int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);
/* These three connect the interfaces: the input comes from an asynchronous request, the running
   state from a synchronous descriptor. */
int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc);

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
int crypto_has_shash(const char *alg_name, u32 type, u32 mask);
int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);

int crypto_register_shash(struct shash_alg *alg);
int crypto_unregister_shash(struct shash_alg *alg);
int crypto_register_shashes(struct shash_alg *algs, int count);
int crypto_unregister_shashes(struct shash_alg *algs, int count);
bool crypto_shash_alg_has_setkey(struct shash_alg *alg);
__END_DECLS

static inline struct crypto_tfm *crypto_shash_tfm(struct crypto_shash *tfm) { return &tfm->base; }
/* Valid just for a crypto_tfm embedded in a crypto_shash, because container_of subtracts the fixed
   128-byte offset without checking the type. */
static inline struct crypto_shash *__crypto_shash_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_shash, base);
}
/* Both pointers are needed: the handle is where the object begins, while the crypto_tfm sits 128
   bytes inside it. */
static inline void crypto_free_shash(struct crypto_shash *tfm) { crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm)); }
static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg)
{
	return container_of(alg, struct shash_alg, base);
}
static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm)
{
	return __crypto_shash_alg(crypto_shash_tfm(tfm)->__crt_alg);
}
static inline const char *crypto_shash_driver_name(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_alignmask(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm) { return crypto_shash_alg(tfm)->digestsize; }
static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm) { return crypto_shash_alg(tfm)->statesize; }
static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return tfm->descsize; }
static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm) { return crypto_tfm_get_flags(crypto_shash_tfm(tfm)); }
static inline void crypto_shash_set_flags(struct crypto_shash *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_shash_tfm(tfm), flags);
}
static inline void crypto_shash_clear_flags(struct crypto_shash *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_shash_tfm(tfm), flags);
}
static inline void *crypto_shash_ctx(struct crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
/* The state begins right after the 128-byte header, and its layout is private to the algorithm. */
static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }

static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }
static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_ahash, base);
}
static inline void crypto_free_ahash(struct crypto_ahash *tfm) { crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm)); }
/* Works for a crypto_alg inside either a shash_alg or an ahash_alg, since both place it within the
   same common layout. */
static inline struct hash_alg_common *__crypto_hash_alg_common(struct crypto_alg *alg)
{
	return container_of(alg, struct hash_alg_common, base);
}
static inline struct hash_alg_common *crypto_hash_alg_common(struct crypto_ahash *tfm)
{
	return __crypto_hash_alg_common(crypto_ahash_tfm(tfm)->__crt_alg);
}
static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
	return crypto_hash_alg_common(tfm)->digestsize;
}
static inline unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm)
{
	return crypto_hash_alg_common(tfm)->statesize;
}
static inline unsigned int crypto_ahash_alignmask(struct crypto_ahash *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_ahash_tfm(tfm));
}
static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm) { return tfm->reqsize; }
static inline void crypto_ahash_set_reqsize(struct crypto_ahash *tfm, unsigned int reqsize) { tfm->reqsize = reqsize; }
static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm) { return crypto_tfm_get_flags(crypto_ahash_tfm(tfm)); }
static inline void crypto_ahash_set_flags(struct crypto_ahash *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_ahash_tfm(tfm), flags);
}
static inline void crypto_ahash_clear_flags(struct crypto_ahash *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_ahash_tfm(tfm), flags);
}
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
/* Undoes ahash_request_set_tfm: the request stores the inner crypto_tfm, and the cast recovers the
   handle around it. */
static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
	return __crypto_ahash_cast(req->base.tfm);
}
static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }
static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
	req->base.tfm = crypto_ahash_tfm(tfm);
}
/* The flags replace whatever the request held, so pass all wanted flags in one call. */
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags, crypto_completion_t compl_,
					      void *data)
{
	req->base.complete = compl_;
	req->base.data = data;
	req->base.flags = flags;
}
/* Pointers are stored, not data: src and result must stay valid until the operation has completed,
   which may be after the call that started it returns. */
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
					   unsigned int nbytes)
{
	req->src = src;
	req->nbytes = nbytes;
	req->result = result;
}
static inline int crypto_ahash_init(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	/* A missing key is caught here, before the implementation runs. crypto_ahash_update makes no
	   such check and relies on the request having gone through init or import. */
	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return tfm->init(req);
}
static inline int crypto_ahash_update(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->update(req); }
static inline int crypto_ahash_export(struct ahash_request *req, void *out)
{
	return crypto_ahash_reqtfm(req)->export_(req, out);
}
static inline int crypto_ahash_import(struct ahash_request *req, const void *in)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	/* Import starts a usable state without init, so it needs the same key check. */
	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return tfm->import(req, in);
}
/* The step now handed out is the request's last. */
static inline bool crypto_hash_walk_last(struct crypto_hash_walk *walk) { return !(walk->entrylen | walk->total); }
static inline void *shash_instance_ctx(struct shash_instance *inst) { return crypto_instance_ctx(&inst->s.base); }
static inline void *ahash_instance_ctx(struct ahash_instance *inst) { return crypto_instance_ctx(&inst->s.base); }

/* Meaningful just for a transform whose algorithm was built by a template; for a plain shash_alg
   the result would not point at a real instance. */
static inline struct shash_instance *shash_alg_instance(struct crypto_shash *shash)
{
	return container_of(crypto_shash_alg(shash), struct shash_instance, alg);
}
static inline struct crypto_instance *shash_crypto_instance(struct shash_instance *inst) { return &inst->s.base; }
static inline struct shash_instance *shash_alloc_instance(const char *name, struct crypto_alg *alg)
{
	/* The third argument reserves the part of shash_alg that precedes its crypto_alg, so the
	   returned memory lines up with the union in shash_instance. */
	return (struct shash_instance *)crypto_alloc_instance(name, alg, offsetof(struct shash_alg, base));
}
static inline struct crypto_shash *crypto_spawn_shash(struct crypto_shash_spawn *spawn)
{
	/* The cast leaves the returned value unchanged, and is correct just when the spawn refers to a
	   shash algorithm. */
	return (struct crypto_shash *)crypto_spawn_tfm2(&spawn->base);
}
static inline struct crypto_ahash *crypto_spawn_ahash(struct crypto_ahash_spawn *spawn)
{
	return (struct crypto_ahash *)crypto_spawn_tfm2(&spawn->base);
}
static inline void crypto_drop_ahash(struct crypto_ahash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
/* The callback receives the embedded base, not the ahash_request, and is called without a null
   check, so it must have been set beforehand. */
static inline void ahash_request_complete(struct ahash_request *req, int err) { req->base.complete(&req->base, err); }
static inline void *crypto_shash_ctx_aligned(struct crypto_shash *tfm)
{
	return crypto_tfm_ctx_aligned(crypto_shash_tfm(tfm));
}
static inline void shash_desc_zero(struct shash_desc *desc)
{
	/* Clears the header as well as the state: with a descsize of 360 that is 128 + 360 = 488
	   bytes. The size is worked out before the wipe, while desc->tfm is still readable; afterwards
	   tfm must be set again before the descriptor is reused. */
	memzero_explicit(desc, sizeof(*desc) + crypto_shash_descsize(desc->tfm));
}

static inline int crypto_shash_init(struct shash_desc *desc)
{
	struct crypto_shash *tfm = desc->tfm;
	if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	/* Synchronous operations are looked up in the algorithm record, whereas ahash ones come from
	   the handle. */
	return crypto_shash_alg(tfm)->init(desc);
}
static inline int crypto_shash_export(struct shash_desc *desc, void *out)
{
	/* The saved state can later be loaded with crypto_shash_import; out needs room for
	   crypto_shash_statesize bytes. */
	return crypto_shash_alg(desc->tfm)->export_(desc, out);
}
static inline int crypto_shash_import(struct shash_desc *desc, const void *in)
{
	struct crypto_shash *tfm = desc->tfm;
	if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return crypto_shash_alg(tfm)->import(desc, in);
}

#endif
