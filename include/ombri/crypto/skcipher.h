/* Length-preserving symmetric ciphers over scatterlists (block modes, stream ciphers), and
 * the walk with which their algorithms step through a request. */
#ifndef OMBRI_CRYPTO_SKCIPHER_H
#define OMBRI_CRYPTO_SKCIPHER_H

#include <ombri/crypto/algapi.h>
#include <ombri/slab.h>

/* Requests of a synchronous transform fit on the stack with this much context. */
#define MAX_SYNC_SKCIPHER_REQSIZE 384

/* Defines the two sides of a symmetric cipher, the algorithm an implementation registers and the
   transform a caller holds, and the request that carries one operation between them. A caller
   allocates a transform, sets its key, obtains a request, fills in its callback, scatterlists and
   IV, and then encrypts or decrypts. The generic crypto objects are embedded as base members, and
   the inline helpers step between outer and embedded object by member address or container_of.
   Templates build ciphers out of other ciphers through instances and spawns. */
struct crypto_skcipher;
struct skcipher_request;

struct skcipher_alg {
	int (*setkey)(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct skcipher_request *req);
	int (*decrypt)(struct skcipher_request *req);
	int (*init)(struct crypto_skcipher *tfm);
	void (*exit)(struct crypto_skcipher *tfm);
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
	unsigned int chunksize;
	unsigned int walksize;
	struct crypto_alg base;
};

/* The function pointers, ivsize and reqsize are held in the transform itself, so their accessors
   do not go to skcipher_alg; chunksize, by contrast, is fetched from the algorithm. */
struct crypto_skcipher {
	int (*setkey)(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct skcipher_request *req);
	int (*decrypt)(struct skcipher_request *req);
	unsigned int ivsize;
	unsigned int reqsize;
	unsigned int keysize;
	struct crypto_tfm base;
};
/* With 64-bit pointers the members before base take 36 bytes, and the rest up to 128 is alignment
   padding. A crypto_tfm pointer is thus never the address of its crypto_skcipher, and a plain cast
   between the two would be wrong. */
static_assert(offsetof(struct crypto_skcipher, base) == 128);

/* A separate type around the same transform, so that the compiler keeps synchronous transforms
   apart from the others. Helpers convert by taking the address of base. */
struct crypto_sync_skcipher {
	struct crypto_skcipher base;
};

struct skcipher_request {
	unsigned int cryptlen;
	u8 *iv;
	struct scatterlist *src;
	struct scatterlist *dst;
	struct crypto_async_request base;
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};
/* skcipher_request_alloc adds reqsize to this figure to make room for the context at __ctx. */
static_assert(sizeof(struct skcipher_request) == 128);

/* Reserves 128 + 384 = 512 bytes and points name at them. Nothing is initialised and tfm is not
   stored, so the transform, callback and crypt parameters must all be set before use. The storage
   goes with the enclosing block, so the operation must be over by then. */
#define SYNC_SKCIPHER_REQUEST_ON_STACK(name, tfm) \
	char __##name##_desc[sizeof(struct skcipher_request) + MAX_SYNC_SKCIPHER_REQSIZE] CRYPTO_MINALIGN_ATTR; \
	struct skcipher_request *name = (struct skcipher_request *)__##name##_desc

struct skcipher_instance {
	void (*free)(struct skcipher_instance *inst);
	/* head is as long as everything in skcipher_alg before its base, which puts s.base at the same
	   byte as alg.base. One object can therefore be handled as a generic instance or as a skcipher
	   algorithm. */
	union {
		struct {
			char head[offsetof(struct skcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct skcipher_alg alg;
	};
};

struct crypto_skcipher_spawn {
	struct crypto_spawn base;
};

/* The context of an instance over one single-block cipher. */
struct skcipher_ctx_simple {
	struct crypto_cipher *cipher;
};

struct aead_request;

/* Walk flags. */
#define SKCIPHER_STEP_PAGES 1
/* Each flag is a separate bit, so one walk can carry several of them in its flags word. */
#define SKCIPHER_STEP_BOUNCE 2
#define SKCIPHER_STEP_COPY 4
#define SKCIPHER_STEP_SEPARATE 8
#define SKCIPHER_STEP_MAY_SLEEP 16

struct skcipher_walk {
	/* phys and virt share storage, so only the form that was filled in for the current step may be
	   read. */
	union {
		struct {
			struct page *page;
			unsigned long offset;
		} phys;
		struct {
			u8 *page;
			void *addr;
		} virt;
	} src, dst;
	struct scatter_walk in;
	unsigned int nbytes;
	struct scatter_walk out;
	unsigned int total;
	struct list_head buffers;
	u8 *page;
	u8 *buffer;
	u8 *oiv;
	void *iv;
	unsigned int ivsize;
	int flags;
	unsigned int blocksize;
	unsigned int stride;
	unsigned int alignmask;
};

__BEGIN_DECLS
extern const struct crypto_type crypto_skcipher_front;

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
struct crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask);
int crypto_has_skcipher2(const char *alg_name, u32 type, u32 mask);
int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask);
int crypto_skcipher_encrypt(struct skcipher_request *req);
int crypto_skcipher_decrypt(struct skcipher_request *req);
int crypto_register_skcipher(struct skcipher_alg *alg);
void crypto_unregister_skcipher(struct skcipher_alg *alg);
int crypto_register_skciphers(struct skcipher_alg *algs, int count);
void crypto_unregister_skciphers(struct skcipher_alg *algs, int count);
int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst);

int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic);
int skcipher_walk_done(struct skcipher_walk *walk, int err);
int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req);
void skcipher_walk_complete(struct skcipher_walk *walk, int err);
int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
int skcipher_walk_aead(struct skcipher_walk *walk, struct aead_request *req, bool atomic);
void skcipher_walk_atomise(struct skcipher_walk *walk);
struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template *tmpl, struct rtattr **tb,
							 struct crypto_alg **cipher_alg_ret);
__END_DECLS

static inline void *skcipher_instance_ctx(struct skcipher_instance *inst) { return crypto_instance_ctx(&inst->s.base); }


static inline struct crypto_tfm *crypto_skcipher_tfm(struct crypto_skcipher *tfm) { return &tfm->base; }
static inline struct crypto_skcipher *__crypto_skcipher_cast(struct crypto_tfm *tfm)
{
	return container_of(tfm, struct crypto_skcipher, base);
}
static inline struct crypto_skcipher *crypto_sync_skcipher_tfm(struct crypto_sync_skcipher *tfm) { return &tfm->base; }
static inline void crypto_free_skcipher(struct crypto_skcipher *tfm)
{
	/* Both addresses are passed because the embedded tfm lies 128 bytes inside the object that
	   holds it. */
	crypto_destroy_tfm(tfm, crypto_skcipher_tfm(tfm));
}
static inline void crypto_free_sync_skcipher(struct crypto_sync_skcipher *tfm) { crypto_free_skcipher(&tfm->base); }
static inline struct skcipher_alg *crypto_skcipher_alg(struct crypto_skcipher *tfm)
{
	/* Holds only for a transform whose algorithm is embedded in a skcipher_alg; for another kind
	   the result would point at unrelated memory. */
	return container_of(crypto_skcipher_tfm(tfm)->__crt_alg, struct skcipher_alg, base);
}
static inline unsigned int crypto_skcipher_ivsize(struct crypto_skcipher *tfm) { return tfm->ivsize; }
static inline unsigned int crypto_skcipher_reqsize(struct crypto_skcipher *tfm) { return tfm->reqsize; }
static inline unsigned int crypto_skcipher_blocksize(struct crypto_skcipher *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_skcipher_tfm(tfm));
}
static inline unsigned int crypto_skcipher_alignmask(struct crypto_skcipher *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_skcipher_tfm(tfm));
}
static inline u32 crypto_skcipher_get_flags(struct crypto_skcipher *tfm)
{
	return crypto_tfm_get_flags(crypto_skcipher_tfm(tfm));
}
static inline void crypto_skcipher_set_flags(struct crypto_skcipher *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_skcipher_tfm(tfm), flags);
}
static inline void crypto_skcipher_clear_flags(struct crypto_skcipher *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_skcipher_tfm(tfm), flags);
}
static inline void *crypto_skcipher_ctx(struct crypto_skcipher *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	/* Goes through the transform's own pointer, not the algorithm's, so whatever was installed
	   there when the transform was set up receives the key. */
	return tfm->setkey(tfm, key, keylen);
}
static inline int crypto_sync_skcipher_setkey(struct crypto_sync_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_skcipher_setkey(&tfm->base, key, keylen);
}
static inline struct crypto_skcipher *crypto_skcipher_reqtfm(struct skcipher_request *req)
{
	/* Needs skcipher_request_set_tfm to have run, as it steps back from the tfm pointer stored
	   there. */
	return __crypto_skcipher_cast(req->base.tfm);
}
static inline void *skcipher_request_ctx(struct skcipher_request *req) { return req->__ctx; }
static inline void skcipher_request_set_tfm(struct skcipher_request *req, struct crypto_skcipher *tfm)
{
	req->base.tfm = crypto_skcipher_tfm(tfm);
}
static inline void skcipher_request_set_sync_tfm(struct skcipher_request *req, struct crypto_sync_skcipher *tfm)
{
	skcipher_request_set_tfm(req, &tfm->base);
}
static inline void skcipher_request_set_callback(struct skcipher_request *req, u32 flags, crypto_completion_t compl_,
						 void *data)
{
	req->base.complete = compl_;
	req->base.data = data;
	/* Replaces the whole flags word, so flags from an earlier call are lost unless passed again. */
	req->base.flags = flags;
}
static inline void skcipher_request_set_crypt(struct skcipher_request *req, struct scatterlist *src,
					      struct scatterlist *dst, unsigned int cryptlen, void *iv)
{
	/* Only the pointers are stored. The scatterlists and the IV buffer must stay valid until the
	   operation has completed. */
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = (u8 *)iv;
}

/* A request with room for the transform's own context; freed with its bytes wiped, since
 * it may hold key-derived state. */
static inline struct skcipher_request *skcipher_request_alloc(struct crypto_skcipher *tfm, gfp_t gfp)
{
	/* The size is fixed here from the current reqsize: with 40 bytes of context, 128 + 40 = 168
	   are allocated. A later crypto_skcipher_set_reqsize does not enlarge it. The memory is not
	   cleared, so apart from the transform the caller must set the fields. */
	auto *req = (struct skcipher_request *)kmalloc(sizeof(struct skcipher_request) + crypto_skcipher_reqsize(tfm),
						       gfp);
	if (req)
		skcipher_request_set_tfm(req, tfm);
	return req;
}
/* For heap requests only; one made by SYNC_SKCIPHER_REQUEST_ON_STACK must not be passed here. */
static inline void skcipher_request_free(struct skcipher_request *req) { kzfree(req); }

static inline struct skcipher_instance *skcipher_alg_instance(struct crypto_skcipher *tfm)
{
	/* Valid only when the algorithm is part of a template instance, not for a skcipher_alg
	   registered on its own. */
	return container_of(crypto_skcipher_alg(tfm), struct skcipher_instance, alg);
}

/* For templates over another skcipher. */
static inline struct crypto_skcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn)
{
	/* The pointer is cast as it stands, so it has to be the start of the crypto_skcipher and not
	   its embedded base. */
	return (struct crypto_skcipher *)crypto_spawn_tfm2(&spawn->base);
}
static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct skcipher_alg *crypto_spawn_skcipher_alg(struct crypto_skcipher_spawn *spawn)
{
	return container_of(spawn->base.alg, struct skcipher_alg, base);
}
/* Must be set before requests are allocated, since they take their size from it. A transform used
   with on-stack requests has to stay within MAX_SYNC_SKCIPHER_REQSIZE. */
static inline void crypto_skcipher_set_reqsize(struct crypto_skcipher *tfm, unsigned int reqsize)
{
	tfm->reqsize = reqsize;
}
static inline unsigned int crypto_skcipher_chunksize(struct crypto_skcipher *tfm)
{
	return crypto_skcipher_alg(tfm)->chunksize;
}
static inline void skcipher_request_complete(struct skcipher_request *req, int err)
{
	/* Calls the function stored by skcipher_request_set_callback without testing it, and hands it
	   the embedded base, not the outer request. */
	req->base.complete(&req->base, err);
}
/* The single-block cipher under an instance made by skcipher_alloc_instance_simple. */
static inline struct crypto_cipher *skcipher_cipher_simple(struct crypto_skcipher *tfm)
{
	/* The cast is right only if the transform's context begins with a skcipher_ctx_simple. */
	return ((struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm))->cipher;
}

#endif
