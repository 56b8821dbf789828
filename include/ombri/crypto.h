/* The crypto API's core records: algorithm descriptors found by name and priority, the
 * transforms their users hold, the front-end type records and the asynchronous request
 * header; and the single-block cipher and compressor, whose operations live in the
 * transform itself. */
#ifndef OMBRI_CRYPTO_H
#define OMBRI_CRYPTO_H

#include <ombri/types.h>
#include <ombri/compiler.h>
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/list.h>
#include <ombri/refcount.h>

#define CRYPTO_MAX_ALG_NAME 128
/* Every context and request context starts this aligned: kmalloc's minimum alignment. */
#define CRYPTO_MINALIGN 128
#define CRYPTO_MINALIGN_ATTR __attribute__((__aligned__(CRYPTO_MINALIGN)))

/* The kind is a number in the low four bits of cra_flags, not a set of flags; compare it after
   masking. */
#define CRYPTO_ALG_TYPE_MASK 0x0000000f
#define CRYPTO_ALG_TYPE_CIPHER 0x00000001
#define CRYPTO_ALG_TYPE_COMPRESS 0x00000002
#define CRYPTO_ALG_TYPE_AEAD 0x00000003
#define CRYPTO_ALG_TYPE_BLKCIPHER 0x00000004
#define CRYPTO_ALG_TYPE_ABLKCIPHER 0x00000005
/* Shares its value with ABLKCIPHER, so the number alone cannot tell the two front ends apart. */
#define CRYPTO_ALG_TYPE_SKCIPHER 0x00000005
#define CRYPTO_ALG_TYPE_KPP 0x00000008
#define CRYPTO_ALG_TYPE_ACOMPRESS 0x0000000a
#define CRYPTO_ALG_TYPE_SCOMPRESS 0x0000000b
#define CRYPTO_ALG_TYPE_RNG 0x0000000c
#define CRYPTO_ALG_TYPE_AKCIPHER 0x0000000d
#define CRYPTO_ALG_TYPE_HASH 0x0000000e
#define CRYPTO_ALG_TYPE_SHASH 0x0000000e
#define CRYPTO_ALG_TYPE_AHASH 0x0000000f

/* Dropping the lowest bit makes one lookup accept both SHASH (0xe) and AHASH (0xf). */
#define CRYPTO_ALG_TYPE_HASH_MASK 0x0000000e
#define CRYPTO_ALG_TYPE_AHASH_MASK 0x0000000e
/* Ignores the two low bits, so a lookup for 4 accepts BLKCIPHER (4) and ABLKCIPHER (5) alike. */
#define CRYPTO_ALG_TYPE_BLKCIPHER_MASK 0x0000000c
/* Covers ACOMPRESS (0xa) and SCOMPRESS (0xb) together. */
#define CRYPTO_ALG_TYPE_ACOMPRESS_MASK 0x0000000e

/* Attribute bits begin above the type nibble, so both fit in the same word and in the type and
   mask arguments of a lookup. */
#define CRYPTO_ALG_LARVAL 0x00000010
#define CRYPTO_ALG_DEAD 0x00000020
#define CRYPTO_ALG_DYING 0x00000040
#define CRYPTO_ALG_ASYNC 0x00000080
#define CRYPTO_ALG_NEED_FALLBACK 0x00000100
#define CRYPTO_ALG_TESTED 0x00000400
#define CRYPTO_ALG_INSTANCE 0x00000800
#define CRYPTO_ALG_KERN_DRIVER_ONLY 0x00001000
#define CRYPTO_ALG_INTERNAL 0x00002000
#define CRYPTO_ALG_OPTIONAL_KEY 0x00004000
#define CRYPTO_NOLOAD 0x00008000

/* Lies outside both masks below: it is state of the transform, neither a request option nor a
   result. */
#define CRYPTO_TFM_NEED_KEY 0x00000001
/* Bits 8 to 19 carry what the caller asks for; bits 20 to 31 carry the reasons an algorithm gives
   for refusing a key, a length or flags. */
#define CRYPTO_TFM_REQ_MASK 0x000fff00
#define CRYPTO_TFM_RES_MASK 0xfff00000
#define CRYPTO_TFM_REQ_FORBID_WEAK_KEYS 0x00000100
#define CRYPTO_TFM_REQ_MAY_SLEEP 0x00000200
#define CRYPTO_TFM_REQ_MAY_BACKLOG 0x00000400
#define CRYPTO_TFM_RES_WEAK_KEY 0x00100000
#define CRYPTO_TFM_RES_BAD_KEY_LEN 0x00200000
#define CRYPTO_TFM_RES_BAD_KEY_SCHED 0x00400000
#define CRYPTO_TFM_RES_BAD_BLOCK_LEN 0x00800000
#define CRYPTO_TFM_RES_BAD_FLAGS 0x01000000

struct crypto_tfm;
struct crypto_type;
struct crypto_async_request;
struct module;
struct scatterlist;

typedef void (*crypto_completion_t)(struct crypto_async_request *req, int err);

/* The part common to asynchronous requests. Each kind embeds it, as ablkcipher_request does with
   base, and a callback gets this header rather than the outer request. */
struct crypto_async_request {
	struct list_head list;
	crypto_completion_t complete;
	/* Opaque to the API: the caller sets it beside the callback and reads it back there. */
	void *data;
	struct crypto_tfm *tfm;
	u32 flags;
};

/* Parameters of the legacy kinds, in the algorithm's cra_u. */
struct ablkcipher_request;
struct crypto_ablkcipher;
struct blkcipher_desc;

struct ablkcipher_alg {
	int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct ablkcipher_request *req);
	int (*decrypt)(struct ablkcipher_request *req);
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

struct blkcipher_alg {
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	/* The descriptor brings the transform and IV, so one keyed transform can serve several calls
	   with different IVs. */
	int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

struct cipher_alg {
	unsigned int cia_min_keysize;
	unsigned int cia_max_keysize;
	int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	/* Handles exactly one block of cra_blocksize bytes and returns nothing, so a missing key
	   cannot be reported here; set the key first. */
	void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
	/* On entry dlen holds the room in dst, on return the number of bytes produced; reset it before
	   each call. */
	int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

/* These are textual macros, so the names cra_cipher and the like cannot serve as identifiers of
   anything else. */
#define cra_ablkcipher cra_u.ablkcipher
#define cra_blkcipher cra_u.blkcipher
#define cra_cipher cra_u.cipher
#define cra_compress cra_u.compress

struct crypto_alg {
	struct list_head cra_list;
	struct list_head cra_users;
	u32 cra_flags;
	unsigned int cra_blocksize;
	unsigned int cra_ctxsize;
	/* The required buffer alignment minus one: 15 asks for 16-byte alignment, 0 for none. */
	unsigned int cra_alignmask;
	/* Among algorithms with the same cra_name the highest priority is preferred. */
	int cra_priority;
	refcount_t cra_refcnt;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	/* Names one implementation, while several may share cra_name; asking for this name bypasses
	   the choice by priority. */
	char cra_driver_name[CRYPTO_MAX_ALG_NAME];
	const struct crypto_type *cra_type;
	/* Holds one legacy kind's parameters at a time. Check the type bits in cra_flags before
	   reading a member, as the others overlay the same bytes. */
	union {
		struct ablkcipher_alg ablkcipher;
		struct blkcipher_alg blkcipher;
		struct cipher_alg cipher;
		struct compress_alg compress;
	} cra_u;
	int (*cra_init)(struct crypto_tfm *tfm);
	void (*cra_exit)(struct crypto_tfm *tfm);
	void (*cra_destroy)(struct crypto_alg *alg);
	struct module *cra_module;
} CRYPTO_MINALIGN_ATTR;
static_assert(alignof(struct crypto_alg) == 128);

/* Operation tables of the legacy kinds, in the transform's crt_u. */
struct ablkcipher_tfm {
	int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct ablkcipher_request *req);
	int (*decrypt)(struct ablkcipher_request *req);
	/* The transform that really does the work. Setting a key and binding a request both go through
	   this pointer, so it must be valid before either, and a wrapping transform can direct its
	   users to an inner one. */
	struct crypto_ablkcipher *base;
	unsigned int ivsize;
	/* Bytes of private context to allocate behind each request, where ablkcipher_request_ctx
	   points. */
	unsigned int reqsize;
};

struct blkcipher_tfm {
	/* The transform's own IV, used by the encrypt and decrypt helpers without the _iv suffix. It
	   is shared by the transform's users, so concurrent callers should bring their own. */
	void *iv;
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
};

/* Held in the transform so that the per-block helpers reach the function with one indirect call,
   without going through the algorithm record. */
struct cipher_tfm {
	int (*cit_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cit_encrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cit_decrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_tfm {
	int (*cot_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*cot_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

#define crt_ablkcipher crt_u.ablkcipher
#define crt_blkcipher crt_u.blkcipher
#define crt_cipher crt_u.cipher
#define crt_compress crt_u.compress

struct crypto_tfm {
	u32 crt_flags;
	/* Overlaid like the algorithm's cra_u: a member is meaningful just for a transform of that
	   kind. */
	union {
		struct ablkcipher_tfm ablkcipher;
		struct blkcipher_tfm blkcipher;
		struct cipher_tfm cipher;
		struct compress_tfm compress;
	} crt_u;
	void (*exit)(struct crypto_tfm *tfm);
	struct crypto_alg *__crt_alg;
	/* The algorithm's context follows the header in the same allocation. The alignment also rounds
	   up the size of the struct, so the context starts on a 128-byte boundary if the transform
	   does. */
	void *__crt_ctx[] CRYPTO_MINALIGN_ATTR;
};

/* A distinct type around the bare transform lets the compiler catch a mix-up of kinds. The casts
   below rely on base being at offset 0; keep it first. */
struct crypto_cipher {
	struct crypto_tfm base;
};

struct crypto_blkcipher {
	struct crypto_tfm base;
};

struct crypto_ablkcipher {
	struct crypto_tfm base;
};

/* A synchronous block cipher's request, on its caller's stack. */
struct blkcipher_desc {
	struct crypto_blkcipher *tfm;
	/* Points to the IV. The plain encrypt and decrypt helpers overwrite it, while the _iv forms
	   use what the caller put here. */
	void *info;
	u32 flags;
};

struct ablkcipher_request {
	struct crypto_async_request base;
	unsigned int nbytes;
	void *info;
	struct scatterlist *src;
	struct scatterlist *dst;
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};
/* On a 64-bit build the fields end at byte 80 and the alignment of __ctx pads the record to 128,
   so the private context begins exactly at its end. */
static_assert(sizeof(struct ablkcipher_request) == 128);

struct crypto_comp {
	struct crypto_tfm base;
};

/* A caller that wants a synchronous answer from an asynchronous algorithm. */
struct crypto_wait {
	struct completion completion;
	int err;
};

/* Ready to use without crypto_init_wait. Pass crypto_req_done as the callback and the address of
   this variable as its data. */
#define DECLARE_CRYPTO_WAIT(_wait) struct crypto_wait _wait = {COMPLETION_INITIALIZER((_wait).completion), 0}

__BEGIN_DECLS
void crypto_req_done(struct crypto_async_request *req, int err);
int crypto_has_alg(const char *name, u32 type, u32 mask);
/* An algorithm qualifies when its flags equal type in the bits set in mask; bits outside mask are
   ignored. Failure comes back as an error pointer, so test with IS_ERR, not against null. */
struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
/* mem is the start of the allocation and tfm the transform within it; they differ for front ends
   that place their own header before the transform. */
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm);
__END_DECLS

static inline void crypto_init_wait(struct crypto_wait *wait) { init_completion(&wait->completion); }

/* Turns a submission into a synchronous call: pass the return value of encrypt or decrypt as err.
   It may sleep, so it does not belong in atomic context. */
static inline int crypto_wait_req(int err, struct crypto_wait *wait)
{
	switch (err) {
	case -EINPROGRESS:
	/* Waiting here presumes that the request carried CRYPTO_TFM_REQ_MAY_BACKLOG, so that -EBUSY
	   means queued and a callback will follow. Without the flag it means refused, and the wait
	   would not end. */
	case -EBUSY:
		wait_for_completion(&wait->completion);
		/* Rearms the completion so that the same record can serve the next request; otherwise the
		   next wait would use stale state. */
		reinit_completion(&wait->completion);
		/* Read after the wait, since the callback stores the final status before it signals. */
		err = wait->err;
		break;
	}
	return err;
}

static inline void crypto_free_tfm(struct crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }

static inline const char *crypto_tfm_alg_name(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_driver_name;
}
static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_blocksize; }
static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_alignmask; }
static inline u32 crypto_tfm_alg_type(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK; }
static inline u32 crypto_tfm_get_flags(struct crypto_tfm *tfm) { return tfm->crt_flags; }
/* Adds bits and leaves the others: 0x100 followed by 0x200 gives 0x300. Clear the old ones first
   to replace them. */
static inline void crypto_tfm_set_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }
static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) { return tfm->__crt_ctx; }
static inline unsigned int crypto_tfm_ctx_alignment(void) { return CRYPTO_MINALIGN; }

/* The single-block cipher. */
static inline struct crypto_cipher *__crypto_cipher_cast(struct crypto_tfm *tfm) { return (struct crypto_cipher *)tfm; }
static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm) { return &tfm->base; }
static inline struct crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask)
{
	/* Whatever kind the caller passed is replaced, and the mask then demands an exact match on it.
	   Attribute bits pass through: type 0 with mask CRYPTO_ALG_ASYNC becomes type 0x01 with mask
	   0x8f, which selects a synchronous cipher. */
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_CIPHER;
	mask |= CRYPTO_ALG_TYPE_MASK;
	/* The cast does not change the address, so an error pointer survives it and the caller can
	   still test for one. */
	return __crypto_cipher_cast(crypto_alloc_base(alg_name, type, mask));
}
static inline void crypto_free_cipher(struct crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
static inline unsigned int crypto_cipher_blocksize(struct crypto_cipher *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
}
static inline u32 crypto_cipher_get_flags(struct crypto_cipher *tfm) { return crypto_tfm_get_flags(crypto_cipher_tfm(tfm)); }
static inline void crypto_cipher_set_flags(struct crypto_cipher *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_cipher_tfm(tfm), flags);
}
static inline void crypto_cipher_clear_flags(struct crypto_cipher *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_cipher_tfm(tfm), flags);
}
static inline int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->base.crt_cipher.cit_setkey(&tfm->base, key, keylen);
}
/* dst and src must each have room for crypto_cipher_blocksize bytes; no length is passed or
   checked. */
static inline void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	tfm->base.crt_cipher.cit_encrypt_one(&tfm->base, dst, src);
}
static inline void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	tfm->base.crt_cipher.cit_decrypt_one(&tfm->base, dst, src);
}

/* The synchronous block cipher. */
static inline struct crypto_tfm *crypto_blkcipher_tfm(struct crypto_blkcipher *tfm) { return &tfm->base; }
static inline struct crypto_blkcipher *__crypto_blkcipher_cast(struct crypto_tfm *tfm)
{
	return (struct crypto_blkcipher *)tfm;
}
static inline struct crypto_blkcipher *crypto_alloc_blkcipher(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_BLKCIPHER;
	/* With all four type bits compared, only kind 4 matches, so an asynchronous cipher of kind 5
	   is not returned. */
	mask |= CRYPTO_ALG_TYPE_MASK;
	return __crypto_blkcipher_cast(crypto_alloc_base(alg_name, type, mask));
}
static inline void crypto_free_blkcipher(struct crypto_blkcipher *tfm) { crypto_free_tfm(crypto_blkcipher_tfm(tfm)); }
static inline struct blkcipher_tfm *crypto_blkcipher_crt(struct crypto_blkcipher *tfm)
{
	return &crypto_blkcipher_tfm(tfm)->crt_blkcipher;
}
static inline unsigned int crypto_blkcipher_ivsize(struct crypto_blkcipher *tfm)
{
	/* Read from the algorithm record because blkcipher_tfm, unlike ablkcipher_tfm, keeps no IV
	   size of its own. */
	return crypto_blkcipher_tfm(tfm)->__crt_alg->cra_blkcipher.ivsize;
}
static inline u32 crypto_blkcipher_get_flags(struct crypto_blkcipher *tfm)
{
	return crypto_tfm_get_flags(crypto_blkcipher_tfm(tfm));
}
static inline int crypto_blkcipher_setkey(struct crypto_blkcipher *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_blkcipher_crt(tfm)->setkey(crypto_blkcipher_tfm(tfm), key, keylen);
}
static inline int crypto_blkcipher_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
					   struct scatterlist *src, unsigned int nbytes)
{
	/* Replaces any IV the caller stored in the descriptor with the transform's own buffer. */
	desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
	return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_encrypt_iv(struct blkcipher_desc *desc, struct scatterlist *dst,
					      struct scatterlist *src, unsigned int nbytes)
{
	/* Leaves desc->info alone: the caller must have pointed it at an IV of crypto_blkcipher_ivsize
	   bytes if the algorithm uses one. */
	return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
					   struct scatterlist *src, unsigned int nbytes)
{
	desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
	return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt_iv(struct blkcipher_desc *desc, struct scatterlist *dst,
					      struct scatterlist *src, unsigned int nbytes)
{
	return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}

/* The asynchronous block cipher. */
static inline struct crypto_tfm *crypto_ablkcipher_tfm(struct crypto_ablkcipher *tfm) { return &tfm->base; }
static inline struct crypto_ablkcipher *__crypto_ablkcipher_cast(struct crypto_tfm *tfm)
{
	return (struct crypto_ablkcipher *)tfm;
}
static inline struct ablkcipher_tfm *crypto_ablkcipher_crt(struct crypto_ablkcipher *tfm)
{
	return &crypto_ablkcipher_tfm(tfm)->crt_ablkcipher;
}
static inline struct crypto_ablkcipher *crypto_ablkcipher_reqtfm(struct ablkcipher_request *req)
{
	/* Valid once ablkcipher_request_set_tfm has run. It yields the base transform stored there,
	   which may differ from the one the caller passed. */
	return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline void *ablkcipher_request_ctx(struct ablkcipher_request *req) { return req->__ctx; }
static inline int crypto_ablkcipher_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(tfm);
	/* The function comes from the outer transform's table, but the key goes to the base, the same
	   transform that requests are bound to. */
	return crt->setkey(crt->base, key, keylen);
}
static inline int crypto_ablkcipher_encrypt(struct ablkcipher_request *req)
{
	/* A return of -EINPROGRESS means the result arrives through the callback; the request, its
	   buffers and its IV must stay in place until then. crypto_wait_req handles both outcomes. */
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(struct ablkcipher_request *req)
{
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}
static inline void ablkcipher_request_set_tfm(struct ablkcipher_request *req, struct crypto_ablkcipher *tfm)
{
	/* Binds to the base, so encrypt and decrypt later take their functions from the base's table,
	   not from the outer transform's. */
	req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
static inline void ablkcipher_request_set_callback(struct ablkcipher_request *req, u32 flags,
						   crypto_completion_t compl_, void *data)
{
	req->base.complete = compl_;
	req->base.data = data;
	/* Assigned, not merged, unlike crypto_tfm_set_flags: each call must name all the request flags
	   it wants. */
	req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(struct ablkcipher_request *req, struct scatterlist *src,
						struct scatterlist *dst, unsigned int nbytes, void *iv)
{
	req->src = src;
	req->dst = dst;
	req->nbytes = nbytes;
	/* Just the pointer is stored, so the IV buffer must outlive the operation. */
	req->info = iv;
}

/* The compressor. */
static inline struct crypto_tfm *crypto_comp_tfm(struct crypto_comp *tfm) { return &tfm->base; }
static inline struct crypto_comp *crypto_alloc_comp(const char *alg_name, u32 type, u32 mask)
{
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_COMPRESS;
	mask |= CRYPTO_ALG_TYPE_MASK;
	/* Works on an error pointer too, as base is the first member; test the result with IS_ERR. */
	return (struct crypto_comp *)crypto_alloc_base(alg_name, type, mask);
}
static inline void crypto_free_comp(struct crypto_comp *tfm) { crypto_free_tfm(crypto_comp_tfm(tfm)); }
static inline int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
				       unsigned int *dlen)
{
	/* Set *dlen to the size of dst beforehand; after success it holds the compressed length. */
	return tfm->base.crt_compress.cot_compress(&tfm->base, src, slen, dst, dlen);
}
static inline int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
					 unsigned int *dlen)
{
	/* Here too *dlen is the room on entry and the output length on return, so it cannot be carried
	   over from the compress call unchanged. */
	return tfm->base.crt_compress.cot_decompress(&tfm->base, src, slen, dst, dlen);
}

#endif
