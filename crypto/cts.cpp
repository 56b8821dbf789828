// The "cts" template: CBC with ciphertext stealing in the CS3 form, where the last two
// blocks are always swapped, so a message of any length from one block up keeps its
// length. All but the final partial block go through the inner CBC; the final step
// re-encrypts the last full block's worth in place, which makes the chaining value of the
// first pass the IV of the second.
#include "internal.h"

#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Wraps an inner CBC skcipher and runs it twice on one sub-request: once over everything before
// the final 1 to 16 bytes, then over a single rebuilt block. Between the passes cts_cbc_encrypt or
// cts_cbc_decrypt rearranges the last two blocks in the destination. If the first pass finishes at
// once the second follows directly; otherwise the matching done callback starts it, so the split
// point and the scatterlist are kept in the request context. Decryption also saves one ciphertext
// block there before the first pass can overwrite it. A message of exactly one block is plain CBC,
// and a shorter one is refused.
struct crypto_cts_ctx {
	struct crypto_skcipher *child;
};

// State that must outlive the first pass. sg is scratch space for scatterwalk_ffwd, and offset is
// where the final piece starts. subreq has to be last, since the child's request context and then
// the saved block lie behind it.
struct crypto_cts_reqctx {
	struct scatterlist sg[2];
	unsigned int offset;
	struct skcipher_request subreq CRYPTO_MINALIGN_ATTR;
};

// Bounds the two-block stack buffers of the final steps; crypto_cts_create refuses a cipher with
// larger blocks.
constexpr unsigned int CTS_MAX_BLOCK = 16;

struct crypto_cts_reqctx *reqctx_of(struct skcipher_request *req)
{
	return (struct crypto_cts_reqctx *)skcipher_request_ctx(req);
}

// The saved block (decryption's IV of the final step) after the sub-request's context.
u8 *crypto_cts_reqctx_space(struct skcipher_request *req)
{
	struct crypto_cts_reqctx *rctx = reqctx_of(req);
	struct crypto_skcipher *child = ((struct crypto_cts_ctx *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req)))->child;
	u8 *p = (u8 *)(rctx->subreq.__ctx) + crypto_skcipher_reqsize(child);
	unsigned long a = crypto_skcipher_alignmask(crypto_skcipher_reqtfm(req));
	// Rounds up to CRYPTO_MINALIGN, then to this transform's own alignment. crypto_cts_init_tfm
	// reserves the room for both roundings, so the two calculations must change together.
	p = (u8 *)(((unsigned long)p + CRYPTO_MINALIGN - 1) & ~(unsigned long)(CRYPTO_MINALIGN - 1));
	return (u8 *)(((unsigned long)p + a) & ~a);
}

int crypto_cts_setkey(struct crypto_skcipher *parent, const u8 *key, unsigned int keylen)
{
	struct crypto_skcipher *child = ((struct crypto_cts_ctx *)crypto_skcipher_ctx(parent))->child;
	crypto_skcipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(child, crypto_skcipher_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_skcipher_setkey(child, key, keylen);
	crypto_skcipher_set_flags(parent, crypto_skcipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
	return err;
}

// Completion of the second pass. -EINPROGRESS only says that a backlogged request has started; the
// final result comes in a later call.
void cts_cbc_crypt_done(struct crypto_async_request *areq, int err)
{
	struct skcipher_request *req = (struct skcipher_request *)areq->data;
	if (err == -EINPROGRESS)
		return;
	skcipher_request_complete(req, err);
}

// Second pass of encryption. With 40 bytes and 16-byte blocks, offset is 32 and lastn 8: the last
// ciphertext block of the first pass, at 16, is read, the 8 plaintext bytes padded with zeros take
// its place, and its first 8 bytes move to 32. Encrypting the block at 16 then completes the swap.
int cts_cbc_encrypt(struct skcipher_request *req)
{
	struct crypto_cts_reqctx *rctx = reqctx_of(req);
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct skcipher_request *subreq = &rctx->subreq;
	const unsigned int bsize = crypto_skcipher_blocksize(tfm);
	u8 d[CTS_MAX_BLOCK * 2];
	unsigned int offset = rctx->offset;
	unsigned int lastn = req->cryptlen - offset;

	struct scatterlist *sg = scatterwalk_ffwd(rctx->sg, req->dst, offset - bsize);
	scatterwalk_map_and_copy(d + bsize, sg, 0, bsize, 0);
	memset(d, 0, bsize);
	// The tail is read before anything is written back, because for an in-place request the write
	// covers these same bytes.
	scatterwalk_map_and_copy(d, req->src, offset, lastn, 0);
	scatterwalk_map_and_copy(d, sg, 0, bsize + lastn, 1);
	memzero_explicit(d, sizeof(d));

	// Only the backlog flag is passed on: this can run from a completion callback, where sleeping
	// is not allowed.
	skcipher_request_set_callback(subreq, req->base.flags & CRYPTO_TFM_REQ_MAY_BACKLOG, cts_cbc_crypt_done, req);
	// req->iv now holds the last ciphertext block of the first pass, left there by the inner CBC,
	// so the padded tail is chained to it.
	skcipher_request_set_crypt(subreq, sg, sg, bsize, req->iv);
	return crypto_skcipher_encrypt(subreq);
}

// Runs when an asynchronous first pass reports back. A nonzero status, a backlog notice included,
// goes to the caller as it is; zero starts the second pass.
void crypto_cts_encrypt_done(struct crypto_async_request *areq, int err)
{
	struct skcipher_request *req = (struct skcipher_request *)areq->data;
	if (err)
		goto out;
	err = cts_cbc_encrypt(req);
	// The second pass is queued, and cts_cbc_crypt_done will complete the request.
	if (err == -EINPROGRESS || err == -EBUSY)
		return;
out:
	skcipher_request_complete(req, err);
}

int crypto_cts_encrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct crypto_cts_reqctx *rctx = reqctx_of(req);
	struct crypto_cts_ctx *ctx = (struct crypto_cts_ctx *)crypto_skcipher_ctx(tfm);
	struct skcipher_request *subreq = &rctx->subreq;
	const unsigned int bsize = crypto_skcipher_blocksize(tfm);
	unsigned int nbytes = req->cryptlen;

	// Set once for both passes; the final steps reuse the sub-request without naming the child
	// again.
	skcipher_request_set_tfm(subreq, ctx->child);
	if (nbytes < bsize)
		return -EINVAL;
	if (nbytes == bsize) {
		// No second pass follows, so the caller's own completion is used.
		skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
		skcipher_request_set_crypt(subreq, req->src, req->dst, nbytes, req->iv);
		return crypto_skcipher_encrypt(subreq);
	}
	// Subtracting 1 keeps the final piece from being empty: 40 bytes give 32 with 8 left, and 48
	// also give 32 with a full 16 left. Above one block, offset is at least bsize.
	unsigned int offset = bsize * ((nbytes - 1) / bsize);
	rctx->offset = offset;
	skcipher_request_set_callback(subreq, req->base.flags, crypto_cts_encrypt_done, req);
	skcipher_request_set_crypt(subreq, req->src, req->dst, offset, req->iv);
	int err = crypto_skcipher_encrypt(subreq);
	// Any nonzero result stops here. With -EINPROGRESS the callback carries on, so starting the
	// second pass as well would run it twice.
	return err ?: cts_cbc_encrypt(req);
}

// Second pass of decryption. The first pass has left the cipher's raw output for the swapped block
// XORed with the block before it, which is the saved one. This recovers the final plaintext piece
// from that, reassembles the stolen ciphertext block and decrypts it at offset - bsize.
int cts_cbc_decrypt(struct skcipher_request *req)
{
	struct crypto_cts_reqctx *rctx = reqctx_of(req);
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct skcipher_request *subreq = &rctx->subreq;
	const unsigned int bsize = crypto_skcipher_blocksize(tfm);
	u8 d[CTS_MAX_BLOCK * 2];
	unsigned int offset = rctx->offset;
	unsigned int lastn = req->cryptlen - offset;
	u8 *space = crypto_cts_reqctx_space(req);

	struct scatterlist *sg = scatterwalk_ffwd(rctx->sg, req->dst, offset - bsize);
	// The last full block, decrypted without its proper chaining value.
	scatterwalk_map_and_copy(d + bsize, sg, 0, bsize, 0);
	// XORing with the saved block again cancels the wrong chaining and leaves the raw cipher
	// output: the zero-padded tail XORed with the stolen ciphertext block.
	crypto_xor(d + bsize, space, bsize);
	memset(d, 0, bsize);
	scatterwalk_map_and_copy(d, req->src, offset, lastn, 0);
	// Over the first lastn bytes, the ciphertext at the end of the message turns that output into
	// the final plaintext.
	crypto_xor(d + bsize, d, lastn);
	// Beyond lastn the padding was zero, so the output there is the stolen ciphertext itself. With
	// lastn 8, bytes 8-15 come from here and 0-7 from the message, which makes the block whole;
	// with lastn 16 nothing is copied.
	memcpy(d + lastn, d + bsize + lastn, bsize - lastn);
	scatterwalk_map_and_copy(d, sg, 0, bsize + lastn, 1);
	memzero_explicit(d, sizeof(d));

	skcipher_request_set_callback(subreq, req->base.flags & CRYPTO_TFM_REQ_MAY_BACKLOG, cts_cbc_crypt_done, req);
	// The rebuilt block originally followed the saved one, so that is its IV; req->iv has moved on
	// during the first pass.
	skcipher_request_set_crypt(subreq, sg, sg, bsize, space);
	return crypto_skcipher_decrypt(subreq);
}

void crypto_cts_decrypt_done(struct crypto_async_request *areq, int err)
{
	struct skcipher_request *req = (struct skcipher_request *)areq->data;
	if (err)
		goto out;
	err = cts_cbc_decrypt(req);
	if (err == -EINPROGRESS || err == -EBUSY)
		return;
out:
	skcipher_request_complete(req, err);
}

int crypto_cts_decrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct crypto_cts_reqctx *rctx = reqctx_of(req);
	struct crypto_cts_ctx *ctx = (struct crypto_cts_ctx *)crypto_skcipher_ctx(tfm);
	struct skcipher_request *subreq = &rctx->subreq;
	const unsigned int bsize = crypto_skcipher_blocksize(tfm);
	unsigned int nbytes = req->cryptlen;

	skcipher_request_set_tfm(subreq, ctx->child);
	if (nbytes < bsize)
		return -EINVAL;
	if (nbytes == bsize) {
		skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
		skcipher_request_set_crypt(subreq, req->src, req->dst, nbytes, req->iv);
		return crypto_skcipher_decrypt(subreq);
	}
	skcipher_request_set_callback(subreq, req->base.flags, crypto_cts_decrypt_done, req);
	// Saved before the first pass starts, since that pass may overwrite the source in place and
	// also changes req->iv. For 40 bytes the saved block is bytes 0-15; for 17 to 32 bytes there
	// is no earlier block and the request's IV is taken.
	u8 *space = crypto_cts_reqctx_space(req);
	unsigned int offset = bsize * ((nbytes - 1) / bsize);
	rctx->offset = offset;
	// The block before the last two is the chaining value of the swapped pair.
	if (offset <= bsize)
		memcpy(space, req->iv, bsize);
	else
		scatterwalk_map_and_copy(space, req->src, offset - 2 * bsize, bsize, 0);
	skcipher_request_set_crypt(subreq, req->src, req->dst, offset, req->iv);
	int err = crypto_skcipher_decrypt(subreq);
	return err ?: cts_cbc_decrypt(req);
}

int crypto_cts_init_tfm(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	struct crypto_skcipher_spawn *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);
	struct crypto_cts_ctx *ctx = (struct crypto_cts_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *cipher = crypto_spawn_skcipher(spawn);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	ctx->child = cipher;
	unsigned int align = crypto_skcipher_alignmask(tfm);
	unsigned int bsize = crypto_skcipher_blocksize(cipher);
	unsigned int reqsize = (unsigned int)(offsetof(struct crypto_cts_reqctx, subreq) + sizeof(struct skcipher_request)) +
			       crypto_skcipher_reqsize(cipher);
	// Adds up the fixed part, the child's context, the worst-case padding of both roundings and
	// one block for the saved ciphertext.
	reqsize = ((reqsize + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1)) + align + bsize;
	crypto_skcipher_set_reqsize(tfm, reqsize);
	return 0;
}

void crypto_cts_exit_tfm(struct crypto_skcipher *tfm)
{
	crypto_free_skcipher(((struct crypto_cts_ctx *)crypto_skcipher_ctx(tfm))->child);
}

void crypto_cts_free(struct skcipher_instance *inst)
{
	crypto_drop_skcipher((struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst));
	kfree(inst);
}

// Builds an instance over the inner algorithm named in tb, which must be a CBC with an IV of one
// block. The spawn is grabbed before its properties are read, and each error path drops only what
// was already taken.
int crypto_cts_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	if ((algt->type ^ CRYPTO_ALG_TYPE_SKCIPHER) & algt->mask)
		return -EINVAL;
	// Nonzero if the caller asked for a synchronous algorithm; the inner lookup is then held to
	// the same limit.
	u32 mask = crypto_requires_sync(algt->type, algt->mask);
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(cipher_name))
		return (int)PTR_ERR(cipher_name);

	struct skcipher_instance *inst =
		(struct skcipher_instance *)kzalloc(sizeof(*inst) + sizeof(struct crypto_skcipher_spawn), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	struct crypto_skcipher_spawn *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);
	crypto_set_spawn(&spawn->base, &inst->s.base);
	int err = crypto_grab_skcipher(spawn, cipher_name, 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct skcipher_alg *alg = crypto_spawn_skcipher_alg(spawn);
		err = -EINVAL;
		if (alg->ivsize != alg->base.cra_blocksize || alg->base.cra_blocksize > CTS_MAX_BLOCK)
			goto err_drop_spawn;
		// Both final steps depend on CBC chaining, so another mode with matching sizes would give
		// wrong output.
		if (strncmp(alg->base.cra_name, "cbc(", 4))
			goto err_drop_spawn;
		// Forms names such as "cts(cbc(aes))" and fails if they do not fit.
		err = crypto_inst_setname(&inst->s.base, tmpl->name, &alg->base);
		if (err)
			goto err_drop_spawn;
		// An asynchronous child makes this instance asynchronous too, as its requests can then
		// finish later.
		inst->alg.base.cra_flags = alg->base.cra_flags & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_priority = alg->base.cra_priority;
		inst->alg.base.cra_blocksize = alg->base.cra_blocksize;
		inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
		inst->alg.ivsize = alg->base.cra_blocksize;
		inst->alg.chunksize = alg->chunksize;
		inst->alg.min_keysize = alg->min_keysize;
		inst->alg.max_keysize = alg->max_keysize;
		inst->alg.base.cra_ctxsize = sizeof(struct crypto_cts_ctx);
		inst->alg.init = crypto_cts_init_tfm;
		inst->alg.exit = crypto_cts_exit_tfm;
		inst->alg.setkey = crypto_cts_setkey;
		inst->alg.encrypt = crypto_cts_encrypt;
		inst->alg.decrypt = crypto_cts_decrypt;
		inst->free = crypto_cts_free;
	}
	// From here the registered instance is released through crypto_cts_free, so success must not
	// reach the labels.
	err = skcipher_register_instance(tmpl, inst);
	if (!err)
		return 0;
err_drop_spawn:
	crypto_drop_skcipher(spawn);
err_free_inst:
	kfree(inst);
	return err;
}

struct crypto_template crypto_cts_tmpl;

} // namespace

int crypto_cts_module_init(void)
{
	crypto_cts_tmpl = {};
	crypto_copy_name(crypto_cts_tmpl.name, "cts");
	crypto_cts_tmpl.create = crypto_cts_create;
	return crypto_register_template(&crypto_cts_tmpl);
}
