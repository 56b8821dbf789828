// The "xts" template: an ECB instance between two XOR passes with the tweak, which starts
// as the IV encrypted under the second key half and is doubled in GF(2^128) from block to
// block. A message that is not a multiple of 16 bytes steals the tail of the last whole
// block: that block is handled apart in both passes, and one more ECB block finishes it.
#include "internal.h"

#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

// Makes a length-preserving cipher out of an ECB transform and a single-block cipher. xts_create
// builds an instance, xts_init_tfm gives each transform its two ciphers, and xts_setkey has to key
// both before a request runs. A request goes through xts_init_crypt, a tweak pass, ECB over the
// whole blocks, a second pass and, if bytes are left over, xts_cts_final. If the ECB step finishes
// later, xts_crypt_done resumes at the second pass. The stages share the xts_request_ctx behind
// the request and use its one sub-request again in turn.
#define XTS_BLOCK_SIZE 16

namespace {

// Both transforms belong to this one: xts_init_tfm makes them and xts_exit_tfm frees them. child
// works on the data under the first key half.
struct xts_tfm_ctx {
	struct crypto_skcipher *child;
	struct crypto_cipher *tweak;
};

struct xts_instance_ctx {
	struct crypto_skcipher_spawn spawn;
	// Used twice: during creation it may hold the lookup name "ecb(aes)", and afterwards the bare
	// "aes" from which xts_init_tfm allocates the tweak cipher.
	char name[CRYPTO_MAX_ALG_NAME];
};

struct xts_request_ctx {
	// The first tweak, read by both passes. With leftover bytes the second pass replaces it by the
	// tweak for xts_cts_final.
	u8 t[XTS_BLOCK_SIZE];
	// Points either into the request's destination list or at sg below, so both have to stay valid
	// until xts_cts_done has run.
	struct scatterlist *tail;
	struct scatterlist sg[2];
	// Has to stay last: the child's own request context follows it, and xts_init_tfm adds the room
	// for that to the request size.
	struct skcipher_request subreq CRYPTO_MINALIGN_ATTR;
};

// The tweak is a little-endian 128-bit number: times x, reduced by x^128 = x^7 + x^2 + x + 1.
void gf128mul_x_ble(u8 *dst, const u8 *src)
{
	u64 lo = get_unaligned_le64(src), hi = get_unaligned_le64(src + 8);
	// The top bit is saved before hi is shifted, and hi takes its low bit from lo before lo
	// changes. With hi = 2^63 and lo = 0 the result is hi = 0 and lo = 0x87. Both words are loaded
	// before either is stored, so dst may be src.
	u64 carry = hi >> 63;
	hi = (hi << 1) | (lo >> 63);
	lo = (lo << 1) ^ (carry * 0x87);
	put_unaligned_le64(lo, dst);
	put_unaligned_le64(hi, dst + 8);
}

struct xts_request_ctx *rctx_of(struct skcipher_request *req)
{
	return (struct xts_request_ctx *)skcipher_request_ctx(req);
}

int xts_setkey(struct crypto_skcipher *parent, const u8 *key, unsigned int keylen)
{
	struct xts_tfm_ctx *ctx = (struct xts_tfm_ctx *)crypto_skcipher_ctx(parent);
	// The key is two halves of equal length; 64 bytes give two 32-byte keys.
	if (keylen % 2) {
		crypto_skcipher_set_flags(parent, CRYPTO_TFM_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	keylen /= 2;
	// Equal halves are refused only if the caller forbids weak keys. The comparison takes the same
	// time wherever the halves differ.
	if ((crypto_skcipher_get_flags(parent) & CRYPTO_TFM_REQ_FORBID_WEAK_KEYS) &&
	    !crypto_memneq(key, key + keylen, keylen)) {
		crypto_skcipher_set_flags(parent, CRYPTO_TFM_RES_WEAK_KEY);
		return -EINVAL;
	}
	// The second half keys the tweak.
	struct crypto_cipher *tweak = ctx->tweak;
	// Clearing before setting makes the request flags an exact copy of the parent's, with none
	// left from an earlier call.
	crypto_cipher_clear_flags(tweak, CRYPTO_TFM_REQ_MASK);
	crypto_cipher_set_flags(tweak, crypto_skcipher_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_cipher_setkey(tweak, key + keylen, keylen);
	// Copied back before err is looked at, so the caller can see why a key was refused.
	crypto_skcipher_set_flags(parent, crypto_cipher_get_flags(tweak) & CRYPTO_TFM_RES_MASK);
	if (err)
		return err;
	struct crypto_skcipher *child = ctx->child;
	crypto_skcipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(child, crypto_skcipher_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	err = crypto_skcipher_setkey(child, key, keylen);
	crypto_skcipher_set_flags(parent, crypto_skcipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
	return err;
}

// One XOR pass. The first runs from the request's source to its destination, the second
// over the sub-request in place; with a tail, the last whole block gets its own tweak order
// (decryption of the stolen pair takes the tweaks the other way round), and the second pass
// leaves in rctx->t the tweak the stealing step needs.
int xts_xor_tweak(struct skcipher_request *req, bool second_pass, bool enc)
{
	struct xts_request_ctx *rctx = rctx_of(req);
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	// Taken from the caller's request before req is switched to the sub-request, whose length is
	// rounded down and would hide the tail.
	const bool cts = req->cryptlen % XTS_BLOCK_SIZE;
	const unsigned int bs = XTS_BLOCK_SIZE;
	struct skcipher_walk w;
	u8 t[XTS_BLOCK_SIZE];

	// Works on a copy, because the second pass has to start from the same first tweak.
	memcpy(t, rctx->t, bs);
	if (second_pass) {
		req = &rctx->subreq;
		// The walk of this transform's alignment, not the child's.
		skcipher_request_set_tfm(req, tfm);
	}
	int err = skcipher_walk_virt(&w, req, false);
	while (w.nbytes) {
		unsigned int avail = w.nbytes;
		const u8 *wsrc = (const u8 *)w.src.virt.addr;
		u8 *wdst = (u8 *)w.dst.virt.addr;
		do {
			// The sum is what remains from the current block on. With 40 bytes the first pass sees
			// 40, then 24, and stops at the block at offset 16. The second pass covers 32 bytes,
			// sees 32, then 16, and stops at the same block.
			if (unlikely(cts) && w.total - w.nbytes + avail < 2 * bs) {
				// With 40 bytes and tweaks T0, T1 and T2, encryption uses T1 for the last whole
				// block and T2 for the stealing step. Decryption uses T2 here and keeps T1 for the
				// stealing step, so it saves t before doubling it.
				if (!enc) {
					if (second_pass)
						memcpy(rctx->t, t, bs);
					gf128mul_x_ble(t, t);
				}
				crypto_xor_cpy(wdst, wsrc, t, bs);
				if (enc && second_pass)
					gf128mul_x_ble(rctx->t, t);
				// Ends the walk early. The result is not used, because leftover bytes are expected
				// here: 8 of 40 in the first pass, which xts_cts_final reads from the source
				// itself.
				skcipher_walk_done(&w, (int)(avail - bs));
				memzero_explicit(t, sizeof(t));
				return 0;
			}
			crypto_xor_cpy(wdst, wsrc, t, bs);
			gf128mul_x_ble(t, t);
			wsrc += bs;
			wdst += bs;
		} while ((avail -= bs) >= bs);
		// Fewer than 16 bytes are left in this step; they go back to the walk.
		err = skcipher_walk_done(&w, (int)avail);
	}
	memzero_explicit(t, sizeof(t));
	return err;
}

int xts_xor_tweak_pre(struct skcipher_request *req, bool enc) { return xts_xor_tweak(req, false, enc); }
int xts_xor_tweak_post(struct skcipher_request *req, bool enc) { return xts_xor_tweak(req, true, enc); }

void xts_cts_done(struct crypto_async_request *areq, int err)
{
	// The request passed as callback data in xts_cts_final. This callback does the closing XOR
	// that xts_cts_final does itself when the child finishes at once.
	struct skcipher_request *req = (struct skcipher_request *)areq->data;
	if (!err) {
		struct xts_request_ctx *rctx = rctx_of(req);
		u8 b[XTS_BLOCK_SIZE];
		scatterwalk_map_and_copy(b, rctx->tail, 0, XTS_BLOCK_SIZE, 0);
		crypto_xor(b, rctx->t, XTS_BLOCK_SIZE);
		scatterwalk_map_and_copy(b, rctx->tail, 0, XTS_BLOCK_SIZE, 1);
	}
	skcipher_request_complete(req, err);
}

int xts_cts_final(struct skcipher_request *req, int (*crypt)(struct skcipher_request *req))
{
	const struct xts_tfm_ctx *ctx = (const struct xts_tfm_ctx *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
	const unsigned int offset = req->cryptlen & ~(unsigned int)(XTS_BLOCK_SIZE - 1);
	struct xts_request_ctx *rctx = rctx_of(req);
	struct skcipher_request *subreq = &rctx->subreq;
	const unsigned int tail = req->cryptlen % XTS_BLOCK_SIZE;
	u8 b[2][XTS_BLOCK_SIZE];

	// The last whole block in the destination: for 40 bytes offset is 32, so the list starts at
	// byte 16.
	rctx->tail = scatterwalk_ffwd(rctx->sg, req->dst, offset - XTS_BLOCK_SIZE);
	scatterwalk_map_and_copy(b[0], rctx->tail, 0, XTS_BLOCK_SIZE, 0);
	// The start of the processed block becomes the short final piece, so it is saved before the
	// source tail overwrites it in b[0]. The rest of b[0] stays and fills the block up.
	memcpy(b[1], b[0], tail);
	scatterwalk_map_and_copy(b[0], req->src, offset, tail, 0);
	crypto_xor(b[0], rctx->t, XTS_BLOCK_SIZE);
	// Writes the joined block and then the short piece, 24 bytes for a length of 40. The source
	// tail must have been read by now, since source and destination may be the same memory.
	scatterwalk_map_and_copy(b, rctx->tail, 0, XTS_BLOCK_SIZE + tail, 1);

	skcipher_request_set_tfm(subreq, ctx->child);
	skcipher_request_set_callback(subreq, req->base.flags, xts_cts_done, req);
	skcipher_request_set_crypt(subreq, rctx->tail, rctx->tail, XTS_BLOCK_SIZE, nullptr);
	int err = crypt(subreq);
	// This includes -EINPROGRESS, after which xts_cts_done does the last XOR.
	if (err) {
		memzero_explicit(b, sizeof(b));
		return err;
	}
	scatterwalk_map_and_copy(b[0], rctx->tail, 0, XTS_BLOCK_SIZE, 0);
	crypto_xor(b[0], rctx->t, XTS_BLOCK_SIZE);
	scatterwalk_map_and_copy(b[0], rctx->tail, 0, XTS_BLOCK_SIZE, 1);
	memzero_explicit(b, sizeof(b));
	return 0;
}

void xts_crypt_done(struct crypto_async_request *areq, int err, bool enc)
{
	struct skcipher_request *req = (struct skcipher_request *)areq->data;
	if (!err) {
		struct xts_request_ctx *rctx = rctx_of(req);
		// A completion may run where sleeping is not allowed, and the second pass walks this
		// sub-request under its flags.
		rctx->subreq.base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
		err = xts_xor_tweak_post(req, enc);
		if (!err && unlikely(req->cryptlen % XTS_BLOCK_SIZE)) {
			err = xts_cts_final(req, enc ? crypto_skcipher_encrypt : crypto_skcipher_decrypt);
			// xts_cts_done will complete the request; going on would complete it twice.
			if (err == -EINPROGRESS)
				return;
		}
	}
	skcipher_request_complete(req, err);
}

void xts_encrypt_done(struct crypto_async_request *areq, int err) { xts_crypt_done(areq, err, true); }
void xts_decrypt_done(struct crypto_async_request *areq, int err) { xts_crypt_done(areq, err, false); }

int xts_init_crypt(struct skcipher_request *req, crypto_completion_t compl_)
{
	const struct xts_tfm_ctx *ctx = (const struct xts_tfm_ctx *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
	struct xts_request_ctx *rctx = rctx_of(req);
	struct skcipher_request *subreq = &rctx->subreq;
	// Stealing needs at least one whole block to take bytes from.
	if (req->cryptlen < XTS_BLOCK_SIZE)
		return -EINVAL;
	skcipher_request_set_tfm(subreq, ctx->child);
	skcipher_request_set_callback(subreq, req->base.flags, compl_, req);
	// In place over the destination, where the first pass has put its output, and over whole
	// blocks only: 40 becomes 32.
	skcipher_request_set_crypt(subreq, req->dst, req->dst, req->cryptlen & ~(unsigned int)(XTS_BLOCK_SIZE - 1),
				   nullptr);
	// The first tweak: the IV under the tweak key.
	crypto_cipher_encrypt_one(ctx->tweak, rctx->t, req->iv);
	return 0;
}

int xts_crypt(struct skcipher_request *req, bool enc)
{
	struct xts_request_ctx *rctx = rctx_of(req);
	struct skcipher_request *subreq = &rctx->subreq;
	int err = xts_init_crypt(req, enc ? xts_encrypt_done : xts_decrypt_done);
	if (err)
		return err;
	err = xts_xor_tweak_pre(req, enc);
	if (!err)
		err = enc ? crypto_skcipher_encrypt(subreq) : crypto_skcipher_decrypt(subreq);
	// A child that finishes later returned -EINPROGRESS, which is non-zero, so the rest is skipped
	// here and left to the callback.
	if (!err)
		err = xts_xor_tweak_post(req, enc);
	if (err || likely((req->cryptlen % XTS_BLOCK_SIZE) == 0))
		return err;
	return xts_cts_final(req, enc ? crypto_skcipher_encrypt : crypto_skcipher_decrypt);
}

int xts_encrypt(struct skcipher_request *req) { return xts_crypt(req, true); }
int xts_decrypt(struct skcipher_request *req) { return xts_crypt(req, false); }

int xts_init_tfm(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	struct xts_instance_ctx *ictx = (struct xts_instance_ctx *)skcipher_instance_ctx(inst);
	struct xts_tfm_ctx *ctx = (struct xts_tfm_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *child = crypto_spawn_skcipher(&ictx->spawn);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	ctx->child = child;
	struct crypto_cipher *tweak = crypto_alloc_cipher(ictx->name, 0, 0);
	if (IS_ERR(tweak)) {
		// If init fails, the child made above is released here.
		crypto_free_skcipher(ctx->child);
		return (int)PTR_ERR(tweak);
	}
	ctx->tweak = tweak;
	crypto_skcipher_set_reqsize(tfm, crypto_skcipher_reqsize(child) + (unsigned int)sizeof(struct xts_request_ctx));
	return 0;
}

void xts_exit_tfm(struct crypto_skcipher *tfm)
{
	struct xts_tfm_ctx *ctx = (struct xts_tfm_ctx *)crypto_skcipher_ctx(tfm);
	crypto_free_skcipher(ctx->child);
	crypto_free_cipher(ctx->tweak);
}

void xts_free_instance(struct skcipher_instance *inst)
{
	struct xts_instance_ctx *ictx = (struct xts_instance_ctx *)skcipher_instance_ctx(inst);
	// The spawn lies inside the instance, so it is dropped before that memory is freed.
	crypto_drop_skcipher(&ictx->spawn);
	kfree(inst);
}

int xts_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	// Only the type bits the caller's mask selects have to match.
	if ((algt->type ^ CRYPTO_ALG_TYPE_SKCIPHER) & algt->mask)
		return -EINVAL;
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(cipher_name))
		return (int)PTR_ERR(cipher_name);

	struct skcipher_instance *inst =
		(struct skcipher_instance *)kzalloc(sizeof(*inst) + sizeof(struct xts_instance_ctx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	struct xts_instance_ctx *ctx = (struct xts_instance_ctx *)skcipher_instance_ctx(inst);
	crypto_set_spawn(&ctx->spawn.base, &inst->s.base);
	// Keeps the bits that the caller masks but leaves clear in the type. Type 0 with
	// CRYPTO_ALG_ASYNC in the mask asks for a synchronous cipher, and the inner lookup then gets
	// the same demand.
	u32 mask = ~algt->type & algt->mask & (CRYPTO_ALG_ASYNC | CRYPTO_ALG_NEED_FALLBACK);
	// Tried first as given, which serves "xts(ecb(aes))"; a name unknown as an skcipher is tried
	// again inside "ecb(...)".
	int err = crypto_grab_skcipher(&ctx->spawn, cipher_name, 0, mask);
	if (err == -ENOENT) {
		// "xts(aes)": the ECB instance of the named cipher.
		err = -ENAMETOOLONG;
		// snprintf returns the length it needed, so a result of the buffer size or more means the
		// name was cut.
		if (snprintf(ctx->name, CRYPTO_MAX_ALG_NAME, "ecb(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		err = crypto_grab_skcipher(&ctx->spawn, ctx->name, 0, mask);
	}
	if (err)
		goto err_free_inst;
	{
		struct skcipher_alg *alg = crypto_spawn_skcipher_alg(&ctx->spawn);
		err = -EINVAL;
		// The tweak arithmetic is fixed at 16 bytes, and a mode with an IV of its own cannot serve
		// as the ECB step.
		if (alg->base.cra_blocksize != XTS_BLOCK_SIZE || alg->ivsize)
			goto err_drop_spawn;
		err = crypto_inst_setname(&inst->s.base, tmpl->name, &alg->base);
		if (err)
			goto err_drop_spawn;
		// The tweak cipher is the one inside "ecb(...)".
		err = -EINVAL;
		// Now points at the algorithm's own name, so ctx->name can be overwritten below.
		cipher_name = alg->base.cra_name;
		if (strncmp(cipher_name, "ecb(", 4))
			goto err_drop_spawn;
		{
			// For "ecb(aes)" the rest is "aes)", so len is 4. Five bytes are copied with the
			// terminator, and the bracket at index 3 becomes the new end. At least one character
			// must stand before the bracket.
			size_t len = strnlen(cipher_name + 4, sizeof(ctx->name));
			if (len < 2 || len >= sizeof(ctx->name))
				goto err_drop_spawn;
			memcpy(ctx->name, cipher_name + 4, len + 1);
			if (ctx->name[len - 1] != ')')
				goto err_drop_spawn;
			ctx->name[len - 1] = 0;
		}
		err = -ENAMETOOLONG;
		// Named after the bare cipher, so "xts(aes)" and "xts(ecb(aes))" both give "xts(aes)".
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "xts(%s)", ctx->name) >= CRYPTO_MAX_ALG_NAME)
			goto err_drop_spawn;
		inst->alg.base.cra_flags = alg->base.cra_flags & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_priority = alg->base.cra_priority;
		inst->alg.base.cra_blocksize = XTS_BLOCK_SIZE;
		// At least the alignment of a u64, on top of what the child asks for.
		inst->alg.base.cra_alignmask = alg->base.cra_alignmask | (__alignof__(u64) - 1);
		inst->alg.ivsize = XTS_BLOCK_SIZE;
		inst->alg.chunksize = XTS_BLOCK_SIZE;
		// The caller passes both halves in one key, so the child's limits double: 16 to 32 bytes
		// become 32 to 64.
		inst->alg.min_keysize = alg->min_keysize * 2;
		inst->alg.max_keysize = alg->max_keysize * 2;
		inst->alg.base.cra_ctxsize = sizeof(struct xts_tfm_ctx);
		inst->alg.init = xts_init_tfm;
		inst->alg.exit = xts_exit_tfm;
		inst->alg.setkey = xts_setkey;
		inst->alg.encrypt = xts_encrypt;
		inst->alg.decrypt = xts_decrypt;
		inst->free = xts_free_instance;
	}
	err = skcipher_register_instance(tmpl, inst);
	// Once registered, the instance is released through xts_free_instance. A failure runs on into
	// the labels, which undo the steps in reverse order.
	if (!err)
		return 0;
err_drop_spawn:
	crypto_drop_skcipher(&ctx->spawn);
err_free_inst:
	kfree(inst);
	return err;
}

struct crypto_template xts_tmpl;

} // namespace

int xts_module_init(void)
{
	// Cleared first, so that members not set here are null when the template is registered.
	xts_tmpl = {};
	crypto_copy_name(xts_tmpl.name, "xts");
	xts_tmpl.create = xts_create;
	return crypto_register_template(&xts_tmpl);
}
