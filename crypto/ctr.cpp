// The "ctr" template (a big-endian counter over the whole block) and "rfc3686", the IPsec
// counter block over a ctr instance: a 4-byte nonce from the end of the key, the request's
// 8-byte IV and a 32-bit block counter that starts at 1.
#include "internal.h"

#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

// Turns a block cipher into a stream cipher by encrypting a running counter and XORing the result
// into the data, and builds the IPsec form on top of such a stream cipher. Requests to a ctr
// instance are walked piece by piece: whole blocks go through the segment or in-place loop, and a
// short tail through crypto_ctr_crypt_final. The counter lives in walk->iv and moves on one step
// per block, so it carries over between pieces. An rfc3686 instance does no cipher work itself; it
// composes the 16-byte counter block in its request context and passes the request to its child.
// In both templates one function serves for encryption and decryption, because XOR with the same
// keystream undoes itself.
#define CTR_RFC3686_NONCE_SIZE 4
#define CTR_RFC3686_IV_SIZE 8
#define CTR_RFC3686_BLOCK_SIZE 16

namespace {

// A final partial block: one more keystream block, of which only the needed bytes are used.
void crypto_ctr_crypt_final(struct skcipher_walk *walk, struct crypto_cipher *tfm)
{
	// The caller guarantees nbytes is below bsize. The cipher always produces a full block, so it
	// goes to a local buffer first and cannot run past the end of dst.
	const unsigned int bsize = crypto_cipher_blocksize(tfm);
	u8 keystream[MAX_CIPHER_BLOCKSIZE];
	u8 *ctrblk = (u8 *)walk->iv;
	const u8 *src = (const u8 *)walk->src.virt.addr;
	u8 *dst = (u8 *)walk->dst.virt.addr;
	unsigned int nbytes = walk->nbytes;
	crypto_cipher_encrypt_one(tfm, keystream, ctrblk);
	crypto_xor_cpy(dst, keystream, src, nbytes);
	crypto_inc(ctrblk, bsize);
	// Keystream reveals plaintext to whoever holds the ciphertext, so it is not left on the stack.
	memzero_explicit(keystream, sizeof(keystream));
}

// For separate buffers: the keystream is written straight into dst and src is XORed over it, which
// saves a temporary block. Needs at least one full block on entry, as the loop tests its length
// only at the end. Returns the bytes left over: 40 bytes with 16-byte blocks take two rounds and
// return 8.
int crypto_ctr_crypt_segment(struct skcipher_walk *walk, struct crypto_cipher *tfm)
{
	const unsigned int bsize = crypto_cipher_blocksize(tfm);
	u8 *ctrblk = (u8 *)walk->iv;
	const u8 *src = (const u8 *)walk->src.virt.addr;
	u8 *dst = (u8 *)walk->dst.virt.addr;
	unsigned int nbytes = walk->nbytes;
	do {
		crypto_cipher_encrypt_one(tfm, dst, ctrblk);
		crypto_xor(dst, src, bsize);
		crypto_inc(ctrblk, bsize);
		src += bsize;
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);
	return (int)nbytes;
}

// The same loop for a shared buffer. The keystream needs its own block here, because writing it to
// dst first would destroy the input that is still to be XORed.
int crypto_ctr_crypt_inplace(struct skcipher_walk *walk, struct crypto_cipher *tfm)
{
	const unsigned int bsize = crypto_cipher_blocksize(tfm);
	unsigned int nbytes = walk->nbytes;
	u8 *ctrblk = (u8 *)walk->iv;
	u8 *src = (u8 *)walk->src.virt.addr;
	u8 keystream[MAX_CIPHER_BLOCKSIZE];
	do {
		crypto_cipher_encrypt_one(tfm, keystream, ctrblk);
		crypto_xor(src, keystream, bsize);
		crypto_inc(ctrblk, bsize);
		src += bsize;
	} while ((nbytes -= bsize) >= bsize);
	memzero_explicit(keystream, sizeof(keystream));
	return (int)nbytes;
}

int crypto_ctr_crypt(struct skcipher_request *req)
{
	struct crypto_cipher *cipher = skcipher_cipher_simple(crypto_skcipher_reqtfm(req));
	const unsigned int bsize = crypto_cipher_blocksize(cipher);
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);
	unsigned int nbytes;
	while (walk.nbytes >= bsize) {
		if (walk.src.virt.addr == walk.dst.virt.addr)
			nbytes = (unsigned int)crypto_ctr_crypt_inplace(&walk, cipher);
		else
			nbytes = (unsigned int)crypto_ctr_crypt_segment(&walk, cipher);
		// Reports the unprocessed remainder, so the walk presents those bytes again with the next
		// piece.
		err = skcipher_walk_done(&walk, (int)nbytes);
	}
	// Less than a block is left only at the end of the request, as the chunk size set in
	// crypto_ctr_create makes the walk give out at least a block before that.
	if (walk.nbytes) {
		crypto_ctr_crypt_final(&walk, cipher);
		err = skcipher_walk_done(&walk, 0);
	}
	return err;
}

// Builds a ctr instance over the block cipher named in tb. The reference to alg is needed only
// while its sizes are read, so it is dropped on success and on failure alike.
int crypto_ctr_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_alg *alg;
	struct skcipher_instance *inst = skcipher_alloc_instance_simple(tmpl, tb, &alg);
	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	int err = -EINVAL;
	// The counter is incremented in whole words.
	if (alg->cra_blocksize < 4 || alg->cra_blocksize % 4)
		goto out_free_inst;
	// A stream cipher: any length, in keystream blocks of the cipher's size.
	inst->alg.base.cra_blocksize = 1;
	// The block size of 1 lets any length through; the chunk size still tells walkers and outer
	// templates where keystream blocks begin.
	inst->alg.chunksize = alg->cra_blocksize;
	// Both directions run the cipher's encrypt operation, so its decrypt is never used.
	inst->alg.encrypt = crypto_ctr_crypt;
	inst->alg.decrypt = crypto_ctr_crypt;
	err = skcipher_register_instance(tmpl, inst);
	if (err) {
out_free_inst:
		// Reached by a failed registration or by the jump from the block size check; a registered
		// instance skips it and lives on.
		inst->free(inst);
	}
	crypto_mod_put(alg);
	return err;
}

// Per-transform state: the child that does the counter mode, owned from init to exit, and the
// nonce split off the key by setkey.
struct crypto_rfc3686_ctx {
	struct crypto_skcipher *child;
	u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

// Per-request state. The counter block sits here and not on the stack because an asynchronous
// child may still use it after crypto_rfc3686_crypt has returned. subreq must stay last, as the
// child's own request context follows it in memory.
struct crypto_rfc3686_req_ctx {
	u8 iv[CTR_RFC3686_BLOCK_SIZE];
	struct skcipher_request subreq CRYPTO_MINALIGN_ATTR;
};

int crypto_rfc3686_setkey(struct crypto_skcipher *parent, const u8 *key, unsigned int keylen)
{
	struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(parent);
	struct crypto_skcipher *child = ctx->child;
	if (keylen < CTR_RFC3686_NONCE_SIZE)
		return -EINVAL;
	// The nonce is the tail of the key: of 20 bytes, bytes 16 to 19 are kept here and the first 16
	// go to the child.
	memcpy(ctx->nonce, key + (keylen - CTR_RFC3686_NONCE_SIZE), CTR_RFC3686_NONCE_SIZE);
	keylen -= CTR_RFC3686_NONCE_SIZE;
	// Request flags go down to the child before its setkey, and result flags come back up after
	// it, so the caller sees why a key was refused.
	crypto_skcipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(child, crypto_skcipher_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_skcipher_setkey(child, key, keylen);
	crypto_skcipher_set_flags(parent, crypto_skcipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
	return err;
}

int crypto_rfc3686_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *child = ctx->child;
	struct crypto_rfc3686_req_ctx *rctx = (struct crypto_rfc3686_req_ctx *)skcipher_request_ctx(req);
	struct skcipher_request *subreq = &rctx->subreq;
	u8 *iv = rctx->iv;

	// Bytes 0-3 hold the nonce, 4-11 the request's IV and 12-15 the big-endian counter, 00 00 00
	// 01 for the first block. The child advances this copy, not req->iv.
	memcpy(iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
	memcpy(iv + CTR_RFC3686_NONCE_SIZE, req->iv, CTR_RFC3686_IV_SIZE);
	iv[12] = iv[13] = iv[14] = 0;
	iv[15] = 1;

	skcipher_request_set_tfm(subreq, child);
	// Nothing remains to be done after the child finishes, so it may call the caller's completion
	// directly.
	skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
	return crypto_skcipher_encrypt(subreq);
}

int crypto_rfc3686_init_tfm(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	struct crypto_skcipher_spawn *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);
	struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *cipher = crypto_spawn_skcipher(spawn);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	ctx->child = cipher;
	// Makes room for the child's request context behind subreq.
	crypto_skcipher_set_reqsize(tfm, (unsigned int)sizeof(struct crypto_rfc3686_req_ctx) +
						 crypto_skcipher_reqsize(cipher));
	return 0;
}

void crypto_rfc3686_exit_tfm(struct crypto_skcipher *tfm)
{
	crypto_free_skcipher(((struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm))->child);
}

void crypto_rfc3686_free(struct skcipher_instance *inst)
{
	crypto_drop_skcipher((struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst));
	kfree(inst);
}

int crypto_rfc3686_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	// The XOR marks the type bits that differ from a skcipher's, and the mask keeps those the
	// caller cares about.
	if ((algt->type ^ CRYPTO_ALG_TYPE_SKCIPHER) & algt->mask)
		return -EINVAL;
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(cipher_name))
		return (int)PTR_ERR(cipher_name);

	// The spawn, the instance's hold on the inner algorithm, is stored in the same allocation just
	// behind the instance.
	struct skcipher_instance *inst =
		(struct skcipher_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_skcipher_spawn), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	// Picks the flags the caller insists on being clear: in the mask but not in the type. They are
	// passed on so that, for example, a synchronous request never gets an asynchronous child.
	u32 mask = ~algt->type & algt->mask & (CRYPTO_ALG_ASYNC | CRYPTO_ALG_NEED_FALLBACK);
	struct crypto_skcipher_spawn *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);
	crypto_set_spawn(&spawn->base, &inst->s.base);
	int err = crypto_grab_skcipher(spawn, cipher_name, 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct skcipher_alg *alg = crypto_spawn_skcipher_alg(spawn);
		// A counter mode over the whole 16-byte block, which this template fills.
		err = -EINVAL;
		if (alg->ivsize != CTR_RFC3686_BLOCK_SIZE || alg->base.cra_blocksize != 1)
			goto err_drop_spawn;
		err = -ENAMETOOLONG;
		// snprintf returns the length it would have needed, so a result at or above the limit
		// means the name was cut short, and a cut name could match the wrong algorithm.
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.cra_name) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_drop_spawn;
		if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)",
			     alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_drop_spawn;
		inst->alg.base.cra_priority = alg->base.cra_priority;
		inst->alg.base.cra_blocksize = 1;
		inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
		inst->alg.base.cra_flags = alg->base.cra_flags & CRYPTO_ALG_ASYNC;
		inst->alg.ivsize = CTR_RFC3686_IV_SIZE;
		inst->alg.chunksize = alg->chunksize;
		// The nonce counts as key material: a child taking 16 to 32 bytes gives limits of 20 to
		// 36. This also keeps the subtraction in setkey from reaching below the child's minimum.
		inst->alg.min_keysize = alg->min_keysize + CTR_RFC3686_NONCE_SIZE;
		inst->alg.max_keysize = alg->max_keysize + CTR_RFC3686_NONCE_SIZE;
		inst->alg.setkey = crypto_rfc3686_setkey;
		inst->alg.encrypt = crypto_rfc3686_crypt;
		inst->alg.decrypt = crypto_rfc3686_crypt;
		inst->alg.base.cra_ctxsize = sizeof(struct crypto_rfc3686_ctx);
		inst->alg.init = crypto_rfc3686_init_tfm;
		inst->alg.exit = crypto_rfc3686_exit_tfm;
		inst->free = crypto_rfc3686_free;
	}
	// Once registered, the instance is released through crypto_rfc3686_free; until then the labels
	// below undo the work by hand.
	err = skcipher_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_drop_spawn:
	crypto_drop_skcipher(spawn);
err_free_inst:
	kfree(inst);
	return err;
}

struct crypto_template crypto_ctr_tmpls[2];

} // namespace

// Sets up both templates before registering them together; instances are created later, when a
// name such as "rfc3686(ctr(aes))" is looked up.
int crypto_ctr_module_init(void)
{
	crypto_ctr_tmpls[0] = {};
	crypto_copy_name(crypto_ctr_tmpls[0].name, "ctr");
	crypto_ctr_tmpls[0].create = crypto_ctr_create;
	crypto_ctr_tmpls[1] = {};
	crypto_copy_name(crypto_ctr_tmpls[1].name, "rfc3686");
	crypto_ctr_tmpls[1].create = crypto_rfc3686_create;
	return crypto_register_templates(crypto_ctr_tmpls, 2);
}
