// The "essiv" template: the IV of every request is first encrypted with a key derived by
// hashing the data key (encrypted salt-sector IV), so that predictable sector numbers give
// unpredictable IVs. It wraps a block-mode skcipher, or an authenc AEAD, whose users
// (disk encryption) also place the IV as the last bytes of the associated data: the
// encrypted IV has to appear there too, so that it is what gets authenticated.
#include "internal.h"

#include <ombri/crypto/aead.h>
#include <ombri/crypto/authenc.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

// Builds ESSIV instances around an inner skcipher or authenc AEAD and runs their requests.
// essiv_create checks the algorithms and stores their names in the instance context; each
// transform's init opens the inner transform, the IV cipher and the hash from it. Setting a key
// keys the inner transform, then hashes the key into a salt that keys the IV cipher, so this has
// to come before any request. A request encrypts req->iv in place and passes a subrequest, kept in
// its own context, to the inner transform; the AEAD path also places the encrypted IV in the
// associated data.
struct essiv_instance_ctx {
	union {
		struct crypto_skcipher_spawn skcipher_spawn;
		struct crypto_aead_spawn aead_spawn;
	} u;
	char essiv_cipher_name[CRYPTO_MAX_ALG_NAME];
	// The driver name rather than the generic one, so that each transform opens the same hash
	// implementation that was checked at creation.
	char shash_driver_name[CRYPTO_MAX_ALG_NAME];
};

struct essiv_tfm_ctx {
	union {
		struct crypto_skcipher *skcipher;
		struct crypto_aead *aead;
	} u;
	struct crypto_cipher *essiv_cipher;
	struct crypto_shash *hash;
	// Byte offset from the start of the request context to the IV copy, which lies behind the
	// inner request and its context. The AEAD path alone uses it.
	int ivoffset;
};
static_assert(sizeof(struct essiv_tfm_ctx) == 32);

// Per-request state of the AEAD path. sg rebuilds the source as the associated data without its
// IV, the encrypted IV, and up to two entries for the rest. aead_req must stay last, because the
// inner transform's own request context follows it in memory.
struct essiv_aead_request_ctx {
	struct scatterlist sg[4];
	u8 *assoc;
	struct aead_request aead_req CRYPTO_MINALIGN_ATTR;
};

// The salt (the hash of the key) keys the IV cipher, with the request and result flags
// passed as for the inner transform.
int essiv_set_salt(struct essiv_tfm_ctx *tctx, u32 req_flags, u32 *res_flags, const u8 *salt)
{
	crypto_cipher_clear_flags(tctx->essiv_cipher, CRYPTO_TFM_REQ_MASK);
	crypto_cipher_set_flags(tctx->essiv_cipher, req_flags & CRYPTO_TFM_REQ_MASK);
	int err = crypto_cipher_setkey(tctx->essiv_cipher, salt, crypto_shash_digestsize(tctx->hash));
	*res_flags |= crypto_cipher_get_flags(tctx->essiv_cipher) & CRYPTO_TFM_RES_MASK;
	return err;
}

int essiv_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct essiv_tfm_ctx *tctx = (struct essiv_tfm_ctx *)crypto_skcipher_ctx(tfm);
	u8 salt[HASH_MAX_DIGESTSIZE];
	// The request flags go down to the inner transform, and its result flags come back up before
	// the error check, so that the caller can see why a key was refused.
	crypto_skcipher_clear_flags(tctx->u.skcipher, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(tctx->u.skcipher, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_skcipher_setkey(tctx->u.skcipher, key, keylen);
	crypto_skcipher_set_flags(tfm, crypto_skcipher_get_flags(tctx->u.skcipher) & CRYPTO_TFM_RES_MASK);
	if (err)
		return err;
	{
		SHASH_DESC_ON_STACK(desc, tctx->hash);
		desc->tfm = tctx->hash;
		err = crypto_shash_digest(desc, key, keylen, salt);
		shash_desc_zero(desc);
	}
	if (!err) {
		u32 res = 0;
		err = essiv_set_salt(tctx, crypto_skcipher_get_flags(tfm), &res, salt);
		crypto_skcipher_set_flags(tfm, res);
	}
	// The salt is key material, so it's wiped whether or not the steps above worked.
	memzero_explicit(salt, sizeof(salt));
	return err;
}

int essiv_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	struct essiv_tfm_ctx *tctx = (struct essiv_tfm_ctx *)crypto_aead_ctx(tfm);
	struct crypto_authenc_keys keys;
	u8 salt[HASH_MAX_DIGESTSIZE];
	crypto_aead_clear_flags(tctx->u.aead, CRYPTO_TFM_REQ_MASK);
	crypto_aead_set_flags(tctx->u.aead, crypto_aead_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_aead_setkey(tctx->u.aead, key, keylen);
	crypto_aead_set_flags(tfm, crypto_aead_get_flags(tctx->u.aead) & CRYPTO_TFM_RES_MASK);
	if (err)
		return err;
	// The key blob holds both keys in packed form; the hash needs them apart, encryption key first
	// and authentication key second. Another order would give another salt and so other IVs.
	if (crypto_authenc_extractkeys(&keys, key, keylen) != 0) {
		crypto_aead_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	{
		SHASH_DESC_ON_STACK(desc, tctx->hash);
		desc->tfm = tctx->hash;
		err = crypto_shash_init(desc);
		if (!err)
			err = crypto_shash_update(desc, keys.enckey, keys.enckeylen);
		if (!err)
			err = crypto_shash_finup(desc, keys.authkey, keys.authkeylen, salt);
		shash_desc_zero(desc);
	}
	memzero_explicit(&keys, sizeof(keys));
	if (!err) {
		u32 res = 0;
		err = essiv_set_salt(tctx, crypto_aead_get_flags(tfm), &res, salt);
		crypto_aead_set_flags(tfm, res);
	}
	memzero_explicit(salt, sizeof(salt));
	return err;
}

int essiv_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	struct essiv_tfm_ctx *tctx = (struct essiv_tfm_ctx *)crypto_aead_ctx(tfm);
	return crypto_aead_setauthsize(tctx->u.aead, authsize);
}

void essiv_skcipher_done(struct crypto_async_request *areq, int err)
{
	skcipher_request_complete((struct skcipher_request *)areq->data, err);
}

int essiv_skcipher_crypt(struct skcipher_request *req, bool enc)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	const struct essiv_tfm_ctx *tctx = (const struct essiv_tfm_ctx *)crypto_skcipher_ctx(tfm);
	struct skcipher_request *subreq = (struct skcipher_request *)skcipher_request_ctx(req);
	// This encrypts in the caller's buffer, so req->iv no longer holds the plain IV afterwards.
	crypto_cipher_encrypt_one(tctx->essiv_cipher, req->iv, req->iv);
	skcipher_request_set_tfm(subreq, tctx->u.skcipher);
	skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, req->iv);
	skcipher_request_set_callback(subreq, req->base.flags, essiv_skcipher_done, req);
	return enc ? crypto_skcipher_encrypt(subreq) : crypto_skcipher_decrypt(subreq);
}

int essiv_skcipher_encrypt(struct skcipher_request *req) { return essiv_skcipher_crypt(req, true); }
int essiv_skcipher_decrypt(struct skcipher_request *req) { return essiv_skcipher_crypt(req, false); }

void essiv_aead_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	struct essiv_aead_request_ctx *rctx = (struct essiv_aead_request_ctx *)aead_request_ctx(req);
	if (err == -EINPROGRESS)
		return;
	// The copy is freed first: once the request is completed, its owner may release the memory
	// that rctx lies in.
	kfree(rctx->assoc);
	aead_request_complete(req, err);
}

// Encrypts the IV, puts it in the last ivsize bytes of the associated data and forwards the
// request. When source and destination are the same, the IV is written straight into the buffer;
// encryption from a separate source leaves that source unchanged, so a new list is built over it.
int essiv_aead_crypt(struct aead_request *req, bool enc)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	const struct essiv_tfm_ctx *tctx = (const struct essiv_tfm_ctx *)crypto_aead_ctx(tfm);
	struct essiv_aead_request_ctx *rctx = (struct essiv_aead_request_ctx *)aead_request_ctx(req);
	struct aead_request *subreq = &rctx->aead_req;
	struct scatterlist *src = req->src;
	const unsigned int ivsize = crypto_aead_ivsize(tfm);

	// The IV's copy goes at assoclen - IV size on every path: associated data shorter
	// than the IV would put it before the request's data.
	if (req->assoclen < ivsize)
		return -EINVAL;
	// The completion callback and the check at the end both read assoc, while only the multi-entry
	// case sets it, so it must be null before any path.
	rctx->assoc = nullptr;
	crypto_cipher_encrypt_one(tctx->essiv_cipher, req->iv, req->iv);

	if (req->src == req->dst || !enc) {
		scatterwalk_map_and_copy(req->iv, req->dst, req->assoclen - ivsize, ivsize, 1);
	} else {
		u8 *iv = (u8 *)aead_request_ctx(req) + tctx->ivoffset;
		// With assoclen 32 and a 16-byte IV, entry 0 covers bytes 0 to 15, entry 1 puts the
		// encrypted IV in place of bytes 16 to 31, and the rest starts at 32.
		unsigned int ssize = req->assoclen - ivsize;
		int nents = sg_nents_for_len(req->src, ssize);
		if (nents < 0)
			return -EINVAL;
		// The list points at a copy in the request context, because req->iv itself is also handed
		// to the inner transform as its IV.
		memcpy(iv, req->iv, ivsize);
		sg_init_table(rctx->sg, 4);
		if (unlikely(nents > 1)) {
			// Associated data over several entries: one contiguous copy.
			rctx->assoc = (u8 *)kmalloc(ssize, GFP_ATOMIC);
			if (!rctx->assoc)
				return -ENOMEM;
			scatterwalk_map_and_copy(rctx->assoc, req->src, 0, ssize, 0);
			sg_set_buf(rctx->sg, rctx->assoc, ssize);
		} else {
			sg_set_page(rctx->sg, sg_page(req->src), ssize, req->src->offset);
		}
		sg_set_buf(rctx->sg + 1, iv, ivsize);
		// Skips the associated data. The result is built in entries 2 and 3 or, if the rest begins
		// exactly at an entry of the source, is that entry itself; then entry 2 becomes the link
		// to it.
		struct scatterlist *sg = scatterwalk_ffwd(rctx->sg + 2, req->src, req->assoclen);
		if (sg != rctx->sg + 2)
			sg_chain(rctx->sg, 3, sg);
		src = rctx->sg;
	}

	aead_request_set_tfm(subreq, tctx->u.aead);
	aead_request_set_ad(subreq, req->assoclen);
	aead_request_set_callback(subreq, aead_request_flags(req), essiv_aead_done, req);
	aead_request_set_crypt(subreq, src, req->dst, req->cryptlen, req->iv);
	int err = enc ? crypto_aead_encrypt(subreq) : crypto_aead_decrypt(subreq);
	// On -EINPROGRESS or -EBUSY the inner transform may still use the copy, and essiv_aead_done
	// frees it; on any other result the callback doesn't run, so it's freed here.
	if (rctx->assoc && err != -EINPROGRESS && err != -EBUSY)
		kfree(rctx->assoc);
	return err;
}

int essiv_aead_encrypt(struct aead_request *req) { return essiv_aead_crypt(req, true); }
int essiv_aead_decrypt(struct aead_request *req) { return essiv_aead_crypt(req, false); }

// Shared by both kinds of transform. The results go into tctx only when both are open, so a caller
// that sees an error has just the inner transform to release.
int essiv_init_tfm(struct essiv_instance_ctx *ictx, struct essiv_tfm_ctx *tctx)
{
	struct crypto_cipher *essiv_cipher = crypto_alloc_cipher(ictx->essiv_cipher_name, 0, 0);
	if (IS_ERR(essiv_cipher))
		return (int)PTR_ERR(essiv_cipher);
	struct crypto_shash *hash = crypto_alloc_shash(ictx->shash_driver_name, 0, 0);
	if (IS_ERR(hash)) {
		crypto_free_cipher(essiv_cipher);
		return (int)PTR_ERR(hash);
	}
	tctx->essiv_cipher = essiv_cipher;
	tctx->hash = hash;
	return 0;
}

int essiv_skcipher_init_tfm(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	struct essiv_instance_ctx *ictx = (struct essiv_instance_ctx *)skcipher_instance_ctx(inst);
	struct essiv_tfm_ctx *tctx = (struct essiv_tfm_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *skcipher = crypto_spawn_skcipher(&ictx->u.skcipher_spawn);
	if (IS_ERR(skcipher))
		return (int)PTR_ERR(skcipher);
	// The subrequest lies at the start of the request context with the inner transform's own
	// context behind it, so both sizes add up.
	crypto_skcipher_set_reqsize(tfm, (unsigned int)sizeof(struct skcipher_request) + crypto_skcipher_reqsize(skcipher));
	int err = essiv_init_tfm(ictx, tctx);
	if (err) {
		crypto_free_skcipher(skcipher);
		return err;
	}
	tctx->u.skcipher = skcipher;
	return 0;
}

int essiv_aead_init_tfm(struct crypto_aead *tfm)
{
	struct aead_instance *inst = aead_alg_instance(tfm);
	struct essiv_instance_ctx *ictx = (struct essiv_instance_ctx *)aead_instance_ctx(inst);
	struct essiv_tfm_ctx *tctx = (struct essiv_tfm_ctx *)crypto_aead_ctx(tfm);
	struct crypto_aead *aead = crypto_spawn_aead(&ictx->u.aead_spawn);
	if (IS_ERR(aead))
		return (int)PTR_ERR(aead);
	unsigned int subreq_size =
		(unsigned int)(offsetof(struct essiv_aead_request_ctx, aead_req) + sizeof(struct aead_request)) +
		crypto_aead_reqsize(aead);
	// The IV copy is the last thing in the request context: it starts where the inner request's
	// context ends and takes one more ivsize.
	tctx->ivoffset = (int)subreq_size;
	crypto_aead_set_reqsize(tfm, subreq_size + crypto_aead_ivsize(aead));
	int err = essiv_init_tfm(ictx, tctx);
	if (err) {
		crypto_free_aead(aead);
		return err;
	}
	tctx->u.aead = aead;
	return 0;
}

void essiv_skcipher_exit_tfm(struct crypto_skcipher *tfm)
{
	struct essiv_tfm_ctx *tctx = (struct essiv_tfm_ctx *)crypto_skcipher_ctx(tfm);
	crypto_free_skcipher(tctx->u.skcipher);
	crypto_free_cipher(tctx->essiv_cipher);
	crypto_free_shash(tctx->hash);
}

void essiv_aead_exit_tfm(struct crypto_aead *tfm)
{
	struct essiv_tfm_ctx *tctx = (struct essiv_tfm_ctx *)crypto_aead_ctx(tfm);
	crypto_free_aead(tctx->u.aead);
	crypto_free_cipher(tctx->essiv_cipher);
	crypto_free_shash(tctx->hash);
}

void essiv_skcipher_free_instance(struct skcipher_instance *inst)
{
	struct essiv_instance_ctx *ictx = (struct essiv_instance_ctx *)skcipher_instance_ctx(inst);
	// The spawn lies in the memory of inst, so it has to be dropped before the kfree.
	crypto_drop_skcipher(&ictx->u.skcipher_spawn);
	kfree(inst);
}

void essiv_aead_free_instance(struct aead_instance *inst)
{
	struct essiv_instance_ctx *ictx = (struct essiv_instance_ctx *)aead_instance_ctx(inst);
	crypto_drop_aead(&ictx->u.aead_spawn);
	kfree(inst);
}

// The block cipher of the inner mode: between the last '(' and the ')' after it.
bool parse_cipher_name(char *essiv_cipher_name, const char *cra_name)
{
	// For "authenc(hmac(sha256),cbc(aes))" the last '(' is the one before aes, and the search from
	// there stops at the first ')' after it, which gives "aes".
	const char *p = strrchr(cra_name, '(');
	if (!p++)
		return false;
	const char *q = strchr(p, ')');
	if (!q)
		return false;
	size_t len = (size_t)(q - p);
	if (len >= CRYPTO_MAX_ALG_NAME)
		return false;
	memcpy(essiv_cipher_name, p, len);
	essiv_cipher_name[len] = '\0';
	return true;
}

// The hash's digest must be a key of the IV cipher, whose block must be the IV; a keyed
// hash has no key to derive the salt with.
bool essiv_supported_algorithms(const char *essiv_cipher_name, struct shash_alg *hash_alg, int ivsize)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(essiv_cipher_name, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	bool ret = false;
	if (IS_ERR(alg))
		return false;
	// AES takes keys of 16 to 32 bytes, so SHA-256 with its 32-byte digest passes and SHA-512 with
	// 64 is refused.
	if (hash_alg->digestsize < alg->cra_cipher.cia_min_keysize ||
	    hash_alg->digestsize > alg->cra_cipher.cia_max_keysize)
		goto out;
	if (ivsize != (int)alg->cra_blocksize)
		goto out;
	if (crypto_shash_alg_has_setkey(hash_alg))
		goto out;
	ret = true;
out:
	crypto_mod_put(alg);
	return ret;
}

// Builds and registers one instance. The inner algorithm is grabbed first, its name gives the IV
// cipher, the hash is looked up, and the combination is checked before names and properties are
// filled in. Failures from the grab on unwind through the labels at the end.
int essiv_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	const char *inner_cipher_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(inner_cipher_name))
		return (int)PTR_ERR(inner_cipher_name);
	const char *shash_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(shash_name))
		return (int)PTR_ERR(shash_name);

	u32 type = algt->type & algt->mask;
	u32 mask = crypto_requires_sync(algt->type, algt->mask);
	struct skcipher_instance *skcipher_inst = nullptr;
	struct aead_instance *aead_inst = nullptr;
	struct crypto_instance *inst;
	struct crypto_alg *base, *block_base;
	struct essiv_instance_ctx *ictx;
	struct skcipher_alg *skcipher_alg = nullptr;
	struct aead_alg *aead_alg = nullptr;
	struct crypto_alg *_hash_alg = nullptr;
	struct shash_alg *hash_alg;
	int ivsize, err;

	switch (type) {
	case CRYPTO_ALG_TYPE_BLKCIPHER:
		// The instance context lies directly behind the instance in one allocation, so one kfree
		// releases both.
		skcipher_inst = (struct skcipher_instance *)kzalloc(sizeof(*skcipher_inst) + sizeof(*ictx), GFP_KERNEL);
		if (!skcipher_inst)
			return -ENOMEM;
		inst = &skcipher_inst->s.base;
		base = &skcipher_inst->alg.base;
		ictx = (struct essiv_instance_ctx *)crypto_instance_ctx(inst);
		crypto_set_spawn(&ictx->u.skcipher_spawn.base, inst);
		err = crypto_grab_skcipher(&ictx->u.skcipher_spawn, inner_cipher_name, 0, mask);
		if (err)
			goto out_free_inst;
		skcipher_alg = crypto_spawn_skcipher_alg(&ictx->u.skcipher_spawn);
		block_base = &skcipher_alg->base;
		ivsize = (int)skcipher_alg->ivsize;
		break;
	case CRYPTO_ALG_TYPE_AEAD:
		aead_inst = (struct aead_instance *)kzalloc(sizeof(*aead_inst) + sizeof(*ictx), GFP_KERNEL);
		if (!aead_inst)
			return -ENOMEM;
		inst = aead_crypto_instance(aead_inst);
		base = &aead_inst->alg.base;
		ictx = (struct essiv_instance_ctx *)crypto_instance_ctx(inst);
		crypto_set_spawn(&ictx->u.aead_spawn.base, inst);
		err = crypto_grab_aead(&ictx->u.aead_spawn, inner_cipher_name, 0, mask);
		if (err)
			goto out_free_inst;
		aead_alg = crypto_spawn_aead_alg(&ictx->u.aead_spawn);
		block_base = &aead_alg->base;
		// essiv_aead_setkey splits the key in authenc's format, so other AEADs can't be wrapped.
		// The '(' among the 8 compared characters keeps out names such as "authencesn(...)".
		if (strncmp(block_base->cra_name, "authenc(", 8)) {
			pr_warn("Only authenc() type AEADs are supported by ESSIV\n");
			err = -EINVAL;
			goto out_drop_skcipher;
		}
		ivsize = (int)aead_alg->ivsize;
		break;
	default:
		return -EINVAL;
	}

	if (!parse_cipher_name(ictx->essiv_cipher_name, block_base->cra_name)) {
		pr_warn("Failed to parse ESSIV cipher name from skcipher cra_name\n");
		err = -EINVAL;
		goto out_drop_skcipher;
	}

	_hash_alg = crypto_alg_mod_lookup(shash_name, CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(_hash_alg)) {
		err = (int)PTR_ERR(_hash_alg);
		// An error pointer must not reach the crypto_mod_put in the cleanup.
		_hash_alg = nullptr;
		goto out_drop_skcipher;
	}
	hash_alg = __crypto_shash_alg(_hash_alg);
	if (!essiv_supported_algorithms(ictx->essiv_cipher_name, hash_alg, ivsize)) {
		pr_warn("Unsupported essiv instantiation: essiv(%s,%s)\n", block_base->cra_name, hash_alg->base.cra_name);
		err = -EINVAL;
		goto out_drop_skcipher;
	}
	crypto_copy_name(ictx->shash_driver_name, hash_alg->base.cra_driver_name);

	err = -ENAMETOOLONG;
	// snprintf returns the length the full name would need, so a result at or above the limit
	// means it was cut; "essiv(cbc(aes),sha256)" needs 22.
	if (snprintf(base->cra_name, CRYPTO_MAX_ALG_NAME, "essiv(%s,%s)", block_base->cra_name,
		     hash_alg->base.cra_name) >= CRYPTO_MAX_ALG_NAME)
		goto out_drop_skcipher;
	if (snprintf(base->cra_driver_name, CRYPTO_MAX_ALG_NAME, "essiv(%s,%s)", block_base->cra_driver_name,
		     hash_alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
		goto out_drop_skcipher;

	// The IV cipher and the hash run synchronously, so the inner algorithm alone decides whether
	// an instance is asynchronous.
	base->cra_flags = block_base->cra_flags & CRYPTO_ALG_ASYNC;
	base->cra_blocksize = block_base->cra_blocksize;
	base->cra_ctxsize = sizeof(struct essiv_tfm_ctx);
	base->cra_alignmask = block_base->cra_alignmask;
	base->cra_priority = block_base->cra_priority;

	if (type == CRYPTO_ALG_TYPE_BLKCIPHER) {
		skcipher_inst->alg.setkey = essiv_skcipher_setkey;
		skcipher_inst->alg.encrypt = essiv_skcipher_encrypt;
		skcipher_inst->alg.decrypt = essiv_skcipher_decrypt;
		skcipher_inst->alg.init = essiv_skcipher_init_tfm;
		skcipher_inst->alg.exit = essiv_skcipher_exit_tfm;
		skcipher_inst->alg.min_keysize = skcipher_alg->min_keysize;
		skcipher_inst->alg.max_keysize = skcipher_alg->max_keysize;
		skcipher_inst->alg.ivsize = skcipher_alg->ivsize;
		skcipher_inst->alg.chunksize = skcipher_alg->chunksize;
		skcipher_inst->alg.walksize = skcipher_alg->walksize;
		skcipher_inst->free = essiv_skcipher_free_instance;
		err = skcipher_register_instance(tmpl, skcipher_inst);
	} else {
		aead_inst->alg.setkey = essiv_aead_setkey;
		aead_inst->alg.setauthsize = essiv_aead_setauthsize;
		aead_inst->alg.encrypt = essiv_aead_encrypt;
		aead_inst->alg.decrypt = essiv_aead_decrypt;
		aead_inst->alg.init = essiv_aead_init_tfm;
		aead_inst->alg.exit = essiv_aead_exit_tfm;
		aead_inst->alg.ivsize = aead_alg->ivsize;
		aead_inst->alg.maxauthsize = aead_alg->maxauthsize;
		aead_inst->alg.chunksize = aead_alg->chunksize;
		aead_inst->free = essiv_aead_free_instance;
		err = aead_register_instance(tmpl, aead_inst);
	}
	if (err)
		goto out_drop_skcipher;
	// Only the hash's driver name is kept, so the reference from the lookup isn't needed any more.
	crypto_mod_put(_hash_alg);
	return 0;

out_drop_skcipher:
	if (type == CRYPTO_ALG_TYPE_BLKCIPHER)
		crypto_drop_skcipher(&ictx->u.skcipher_spawn);
	else
		crypto_drop_aead(&ictx->u.aead_spawn);
// The labels fall through, and a failed grab enters here because it has no spawn to drop. One of
// the two instance pointers is null, which kfree ignores.
out_free_inst:
	if (_hash_alg)
		crypto_mod_put(_hash_alg);
	kfree(skcipher_inst);
	kfree(aead_inst);
	return err;
}

struct crypto_template essiv_tmpl;

} // namespace

int essiv_module_init(void)
{
	essiv_tmpl = {};
	crypto_copy_name(essiv_tmpl.name, "essiv");
	// No free hook is set on the template, because essiv_create gives each instance its own.
	essiv_tmpl.create = essiv_create;
	return crypto_register_template(&essiv_tmpl);
}
