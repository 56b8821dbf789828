// ChaCha20-Poly1305 (RFC 7539) from a registered stream cipher and one-time MAC, in its
// general form "rfc7539" (12-byte nonce) and its ESP form "rfc7539esp" (8-byte IV, 4-byte
// salt kept with the key, the IV at the end of the associated data left unauthenticated).
// A request runs as a list of steps, each of which may complete later; a step that
// completes asynchronously makes every later step non-sleeping. A decryption whose tag does
// not match leaves zeros, not unauthenticated plaintext, where it wrote.
#include "internal.h"

#include <ombri/byteorder.h>
#include <ombri/crypto/aead.h>
#include <ombri/crypto/chacha.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Runs each request as a null-terminated table of step functions over one shared per-request
// state. ccpoly_start fills in that state, ccpoly_run walks the table, and ccpoly_done resumes
// with the next step when an inner request finishes later. Encryption processes the payload before
// hashing and decryption after it, so the MAC covers ciphertext both ways. step_key must run
// before the hashing steps, since it produces the MAC key and the authenticated length they read.
// The steps reuse one inner request area, which works because each starts after the one before it
// has finished.
constexpr unsigned int CHACHAPOLY_IV_SIZE = 12;
constexpr unsigned int POLY1305_KEY_SIZE = 32;
constexpr unsigned int POLY1305_TAG_SIZE = 16;
constexpr unsigned int CHACHA_KEY_BYTES = 32;

struct ccpoly_instance_ctx {
	struct crypto_skcipher_spawn chacha;
	struct crypto_ahash_spawn poly;
	// Salt bytes expected behind the cipher key: 12 - 12 = 0 for the general form, 12 - 8 = 4 for
	// ESP. It also tells the steps which form they serve.
	unsigned int salt_len;
};

struct ccpoly_ctx {
	struct crypto_skcipher *chacha;
	struct crypto_ahash *poly;
	unsigned int salt_len;
	// Its room comes from cra_ctxsize, which ccpoly_create enlarges by salt_len.
	u8 salt[];
};

struct ccpoly_req_ctx {
	// Scratch heads for scatterwalk_ffwd. step_payload and step_text both use src, at different
	// times.
	struct scatterlist src[2];
	struct scatterlist dst[2];
	u8 key[POLY1305_KEY_SIZE];
	u8 tag[POLY1305_TAG_SIZE];
	unsigned int cryptlen;
	// The authenticated length, which is 8 less than req->assoclen in the ESP form. Payload
	// offsets still use req->assoclen, because the IV lies in front of the payload as well.
	unsigned int assoclen;
	u32 flags;
	// Index of the step that is running or still pending. It is advanced after a step has
	// finished, not when it starts.
	unsigned int step;
	bool encrypting;
	// Like key, tail, sg and iv, this is kept in the request and not on the stack, since an
	// asynchronous inner request may read it after the step function has returned.
	u8 pad[16];
	__le64 tail[2];
	struct scatterlist sg;
	u8 iv[CHACHA_IV_SIZE];
	// The inner ahash or skcipher request of the current step.
	char sub[] CRYPTO_MINALIGN_ATTR;
};

struct ccpoly_ctx *ctx_of(struct aead_request *req) { return (struct ccpoly_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req)); }

// Rounds up to the tfm's alignment; ccpoly_init_tfm reserves the extra bytes this can cost.
struct ccpoly_req_ctx *rctx_of(struct aead_request *req)
{
	unsigned long mask = crypto_aead_alignmask(crypto_aead_reqtfm(req));
	return (struct ccpoly_req_ctx *)(((unsigned long)aead_request_ctx(req) + mask) & ~mask);
}

void ccpoly_done(struct crypto_async_request *areq, int err);

// The ChaCha IV of block counter c: c, then the salt, then the request's nonce.
void ccpoly_iv(struct aead_request *req, u32 c)
{
	struct ccpoly_ctx *ctx = ctx_of(req);
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	// Both forms fill 16 bytes: 4 of counter, then 0 + 12 or 4 + 8 of salt and nonce.
	put_unaligned_le32(c, rctx->iv);
	memcpy(rctx->iv + 4, ctx->salt, ctx->salt_len);
	memcpy(rctx->iv + 4 + ctx->salt_len, req->iv, CHACHAPOLY_IV_SIZE - ctx->salt_len);
}

struct skcipher_request *chacha_req(struct aead_request *req)
{
	struct skcipher_request *sk = (struct skcipher_request *)rctx_of(req)->sub;
	skcipher_request_set_tfm(sk, ctx_of(req)->chacha);
	// The flags are read anew for each inner request, so a change made by ccpoly_done reaches the
	// later steps.
	skcipher_request_set_callback(sk, rctx_of(req)->flags, ccpoly_done, req);
	return sk;
}

struct ahash_request *poly_req(struct aead_request *req, struct scatterlist *sg, u8 *out, unsigned int len)
{
	struct ahash_request *ah = (struct ahash_request *)rctx_of(req)->sub;
	ahash_request_set_tfm(ah, ctx_of(req)->poly);
	ahash_request_set_callback(ah, rctx_of(req)->flags, ccpoly_done, req);
	ahash_request_set_crypt(ah, sg, out, len);
	return ah;
}

// The payload past the full associated data, with counter 1.
int step_payload(struct aead_request *req)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	// Returning 0 without a request counts as a finished step, and the run goes on.
	if (!rctx->cryptlen)
		return 0;
	ccpoly_iv(req, 1);
	struct scatterlist *src = scatterwalk_ffwd(rctx->src, req->src, req->assoclen), *dst = src;
	if (req->src != req->dst)
		dst = scatterwalk_ffwd(rctx->dst, req->dst, req->assoclen);
	struct skcipher_request *sk = chacha_req(req);
	skcipher_request_set_crypt(sk, src, dst, rctx->cryptlen, rctx->iv);
	// Used for decryption too: a stream cipher XORs the same key stream in both directions.
	return crypto_skcipher_encrypt(sk);
}

// The one-time key: the key stream of block 0.
int step_key(struct aead_request *req)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	rctx->assoclen = req->assoclen;
	if (ctx_of(req)->salt_len) {
		// Keeps the subtraction of the 8-byte IV from wrapping. An ESP request with 16 bytes of
		// associated data authenticates the first 8.
		if (rctx->assoclen < 8)
			return -EINVAL;
		rctx->assoclen -= 8;
	}
	// Encrypting zeros leaves the bare key stream, so the buffer ends up holding the one-time key.
	// Counter 0 is kept for this, which is why the payload starts at 1.
	memset(rctx->key, 0, sizeof(rctx->key));
	sg_init_one(&rctx->sg, rctx->key, sizeof(rctx->key));
	ccpoly_iv(req, 0);
	struct skcipher_request *sk = chacha_req(req);
	skcipher_request_set_crypt(sk, &rctx->sg, &rctx->sg, sizeof(rctx->key), rctx->iv);
	return crypto_skcipher_encrypt(sk);
}

int step_init(struct aead_request *req) { return crypto_ahash_init(poly_req(req, nullptr, nullptr, 0)); }

int step_update_key(struct aead_request *req)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	sg_init_one(&rctx->sg, rctx->key, sizeof(rctx->key));
	// The MAC takes its one-time key as the first 32 bytes of its input and not through setkey, so
	// this must be the first update after init.
	return crypto_ahash_update(poly_req(req, &rctx->sg, nullptr, sizeof(rctx->key)));
}

int step_ad(struct aead_request *req)
{
	// The ESP IV sits at the end of the associated data, so the shortened length is enough to
	// leave it out.
	return crypto_ahash_update(poly_req(req, req->src, nullptr, rctx_of(req)->assoclen));
}

int update_pad(struct aead_request *req, unsigned int len)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	// 20 bytes need 12 of padding; 32 bytes need none, where the outer modulo turns 16 into 0.
	unsigned int padlen = (16 - (len % 16)) % 16;
	if (!padlen)
		return 0;
	memset(rctx->pad, 0, sizeof(rctx->pad));
	sg_init_one(&rctx->sg, rctx->pad, padlen);
	return crypto_ahash_update(poly_req(req, &rctx->sg, nullptr, padlen));
}

int step_ad_pad(struct aead_request *req) { return update_pad(req, rctx_of(req)->assoclen); }

// The ciphertext: in the destination once encrypted, in the source to decrypt.
int step_text(struct aead_request *req)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	if (!rctx->cryptlen)
		return 0;
	struct scatterlist *crypt = rctx->encrypting ? req->dst : req->src;
	crypt = scatterwalk_ffwd(rctx->src, crypt, req->assoclen);
	return crypto_ahash_update(poly_req(req, crypt, nullptr, rctx->cryptlen));
}

int step_text_pad(struct aead_request *req) { return update_pad(req, rctx_of(req)->cryptlen); }

int step_finup(struct aead_request *req)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	// The MAC input ends with both lengths as 64-bit little-endian numbers, without the padding
	// and, in the ESP form, without the IV.
	rctx->tail[0] = cpu_to_le64(rctx->assoclen);
	rctx->tail[1] = cpu_to_le64(rctx->cryptlen);
	sg_init_one(&rctx->sg, rctx->tail, sizeof(rctx->tail));
	return crypto_ahash_finup(poly_req(req, &rctx->sg, rctx->tag, sizeof(rctx->tail)));
}

int step_put_tag(struct aead_request *req)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	scatterwalk_map_and_copy(rctx->tag, req->dst, req->assoclen + rctx->cryptlen, sizeof(rctx->tag), 1);
	return 0;
}

int step_check_tag(struct aead_request *req)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	u8 received[POLY1305_TAG_SIZE];
	// A stack buffer will do here, since the copy is done before the function returns.
	scatterwalk_map_and_copy(received, req->src, req->assoclen + rctx->cryptlen, sizeof(received), 0);
	// A constant-time comparison, so timing does not show how many bytes matched.
	if (!crypto_memneq(received, rctx->tag, sizeof(received)))
		return 0;
	// Never hand out text that failed its check.
	static const u8 zeros[64] = {};
	// Wipes the payload in pieces of up to 64 bytes: 150 bytes go as 64, 64 and 22. zeros is just
	// read here, as the last argument 1 selects copying into the list.
	for (unsigned int done = 0; done < rctx->cryptlen;) {
		unsigned int n = min_t(unsigned int, sizeof(zeros), rctx->cryptlen - done);
		scatterwalk_map_and_copy((void *)zeros, req->dst, req->assoclen + done, n, 1);
		done += n;
	}
	return -EBADMSG;
}

typedef int (*ccpoly_step)(struct aead_request *req);
// The payload goes first because the MAC reads the ciphertext from the destination. The closing
// nullptr ends the loop in ccpoly_run.
const ccpoly_step encrypt_steps[] = {step_payload, step_key,      step_init,   step_update_key, step_ad,
				     step_ad_pad,  step_text,     step_text_pad, step_finup,    step_put_tag, nullptr};
// The MAC is computed before step_payload, as decrypting in place would overwrite the ciphertext
// it needs. The check comes last, so on a mismatch it can wipe everything that was written.
const ccpoly_step decrypt_steps[] = {step_key,      step_init,  step_update_key, step_ad,        step_ad_pad, step_text,
				     step_text_pad, step_finup, step_payload,    step_check_tag, nullptr};

// The steps from the current one on, until one goes asynchronous or fails.
int ccpoly_run(struct aead_request *req)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	const ccpoly_step *steps = rctx->encrypting ? encrypt_steps : decrypt_steps;
	// Starts at the stored index, so the same loop serves both a new request and a resumed one. A
	// return from inside leaves step at the pending entry.
	for (; steps[rctx->step]; rctx->step++) {
		int err = steps[rctx->step](req);
		if (err)
			return err;
	}
	return 0;
}

void ccpoly_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	// A backlog notice is passed on: the caller was told -EBUSY and waits for it.
	if (!err) {
		rctx->flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
		// The pending step has now finished, so the run resumes behind it. Without this it would
		// be carried out twice.
		rctx->step++;
		err = ccpoly_run(req);
		// A later step is pending and its own callback will complete the request; completing it
		// here as well would report it twice.
		if (err == -EINPROGRESS || err == -EBUSY)
			return;
	}
	aead_request_complete(req, err);
}

int ccpoly_start(struct aead_request *req, bool encrypting)
{
	struct ccpoly_req_ctx *rctx = rctx_of(req);
	rctx->encrypting = encrypting;
	// For decryption the tag is part of req->cryptlen. ccpoly_decrypt has already made sure that
	// the subtraction cannot wrap.
	rctx->cryptlen = encrypting ? req->cryptlen : req->cryptlen - POLY1305_TAG_SIZE;
	rctx->flags = aead_request_flags(req);
	rctx->step = 0;
	return ccpoly_run(req);
}

int ccpoly_encrypt(struct aead_request *req) { return ccpoly_start(req, true); }

int ccpoly_decrypt(struct aead_request *req)
{
	if (req->cryptlen < POLY1305_TAG_SIZE)
		return -EINVAL;
	return ccpoly_start(req, false);
}

int ccpoly_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	struct ccpoly_ctx *ctx = (struct ccpoly_ctx *)crypto_aead_ctx(aead);
	// 32 bytes for the general form, 36 for ESP, whose last 4 are the salt.
	if (keylen != CHACHA_KEY_BYTES + ctx->salt_len)
		return -EINVAL;
	memcpy(ctx->salt, key + CHACHA_KEY_BYTES, ctx->salt_len);
	// Request flags go down to the cipher before its setkey, and its result flags come back up
	// afterwards, even on failure, so the caller can see why a key was refused. The MAC gets no
	// key here.
	crypto_skcipher_clear_flags(ctx->chacha, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(ctx->chacha, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
	int err = crypto_skcipher_setkey(ctx->chacha, key, CHACHA_KEY_BYTES);
	crypto_aead_set_flags(aead, crypto_skcipher_get_flags(ctx->chacha) & CRYPTO_TFM_RES_MASK);
	return err;
}

int ccpoly_setauthsize(struct crypto_aead *aead, unsigned int authsize)
{
	return authsize == POLY1305_TAG_SIZE ? 0 : -EINVAL;
}

struct ccpoly_instance_ctx *ictx_of(struct crypto_aead *aead)
{
	return (struct ccpoly_instance_ctx *)aead_instance_ctx(aead_alg_instance(aead));
}

int ccpoly_init_tfm(struct crypto_aead *aead)
{
	struct ccpoly_instance_ctx *ictx = ictx_of(aead);
	struct ccpoly_ctx *ctx = (struct ccpoly_ctx *)crypto_aead_ctx(aead);
	struct crypto_ahash *poly = crypto_spawn_ahash(&ictx->poly);
	if (IS_ERR(poly))
		return (int)PTR_ERR(poly);
	struct crypto_skcipher *chacha = crypto_spawn_skcipher(&ictx->chacha);
	if (IS_ERR(chacha)) {
		// The caller gets no tfm on failure, so the hash obtained first has to be released here.
		crypto_free_ahash(poly);
		return (int)PTR_ERR(chacha);
	}
	ctx->chacha = chacha;
	ctx->poly = poly;
	ctx->salt_len = ictx->salt_len;
	// The hash and cipher requests share sub, so the larger of the two sizes is enough. Each
	// includes the child's own request context.
	unsigned int ah = (unsigned int)sizeof(struct ahash_request) + crypto_ahash_reqsize(poly);
	unsigned int sk = (unsigned int)sizeof(struct skcipher_request) + crypto_skcipher_reqsize(chacha);
	crypto_aead_set_reqsize(aead, crypto_aead_alignmask(aead) + (unsigned int)sizeof(struct ccpoly_req_ctx) +
					      (ah > sk ? ah : sk));
	return 0;
}

void ccpoly_exit_tfm(struct crypto_aead *aead)
{
	struct ccpoly_ctx *ctx = (struct ccpoly_ctx *)crypto_aead_ctx(aead);
	crypto_free_ahash(ctx->poly);
	crypto_free_skcipher(ctx->chacha);
}

void ccpoly_free(struct aead_instance *inst)
{
	struct ccpoly_instance_ctx *ictx = (struct ccpoly_instance_ctx *)aead_instance_ctx(inst);
	// Both spawns lie inside the instance's allocation, so they are dropped before it is freed.
	crypto_drop_skcipher(&ictx->chacha);
	crypto_drop_ahash(&ictx->poly);
	kfree(inst);
}

int ccpoly_create(struct crypto_template *tmpl, struct rtattr **tb, unsigned int ivsize)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	// Refuses the request if its type differs from AEAD in a bit that the caller's mask marks as
	// relevant.
	if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & algt->mask)
		return -EINVAL;
	const char *chacha_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(chacha_name))
		return (int)PTR_ERR(chacha_name);
	const char *poly_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(poly_name))
		return (int)PTR_ERR(poly_name);
	// Passed to both lookups, so a caller that needs a synchronous algorithm gets two synchronous
	// children.
	u32 mask = crypto_requires_sync(algt->type, algt->mask);
	struct hash_alg_common *poly = ahash_attr_alg(tb[2], CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_AHASH_MASK | mask);
	if (IS_ERR(poly))
		return (int)PTR_ERR(poly);
	struct crypto_alg *poly_base = &poly->base;
	struct aead_instance *inst = nullptr;
	struct ccpoly_instance_ctx *ictx;
	int err = -EINVAL;
	if (poly->digestsize != POLY1305_TAG_SIZE)
		goto out_put_poly;
	// Zeroed memory, with the instance context placed directly behind the instance.
	inst = (struct aead_instance *)kzalloc(sizeof(*inst) + sizeof(*ictx), GFP_KERNEL);
	err = -ENOMEM;
	if (!inst)
		goto out_put_poly;
	ictx = (struct ccpoly_instance_ctx *)aead_instance_ctx(inst);
	ictx->salt_len = CHACHAPOLY_IV_SIZE - ivsize;
	err = crypto_init_ahash_spawn(&ictx->poly, poly, aead_crypto_instance(inst));
	if (err)
		goto err_free_inst;
	crypto_set_spawn(&ictx->chacha.base, aead_crypto_instance(inst));
	err = crypto_grab_skcipher(&ictx->chacha, chacha_name, 0, mask);
	if (err)
		goto err_drop_poly;
	{
		struct skcipher_alg *chacha = crypto_spawn_skcipher_alg(&ictx->chacha);
		err = -EINVAL;
		// A stream cipher with the 16-byte counter-and-nonce IV.
		if (chacha->ivsize != CHACHA_IV_SIZE || chacha->base.cra_blocksize != 1)
			goto err_drop_chacha;
		err = -ENAMETOOLONG;
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", tmpl->name,
			     chacha->base.cra_name, poly_base->cra_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_drop_chacha;
		if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", tmpl->name,
			     chacha->base.cra_driver_name, poly_base->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_drop_chacha;
		// One asynchronous child is enough to make the whole algorithm asynchronous.
		inst->alg.base.cra_flags = (chacha->base.cra_flags | poly_base->cra_flags) & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_priority = (chacha->base.cra_priority + poly_base->cra_priority) / 2;
		inst->alg.base.cra_blocksize = 1;
		// Masks are one less than a power of two, so their OR is the stricter one and suits both
		// children.
		inst->alg.base.cra_alignmask = chacha->base.cra_alignmask | poly_base->cra_alignmask;
		inst->alg.base.cra_ctxsize = sizeof(struct ccpoly_ctx) + ictx->salt_len;
		inst->alg.ivsize = ivsize;
		inst->alg.chunksize = chacha->chunksize;
		inst->alg.maxauthsize = POLY1305_TAG_SIZE;
		inst->alg.init = ccpoly_init_tfm;
		inst->alg.exit = ccpoly_exit_tfm;
		inst->alg.setkey = ccpoly_setkey;
		inst->alg.setauthsize = ccpoly_setauthsize;
		inst->alg.encrypt = ccpoly_encrypt;
		inst->alg.decrypt = ccpoly_decrypt;
		inst->free = ccpoly_free;
	}
	err = aead_register_instance(tmpl, inst);
	if (err)
		goto err_drop_chacha;
out_put_poly:
	// Runs on success as well: the lookup's own reference is no longer needed once the instance is
	// set up.
	crypto_mod_put(poly_base);
	return err;
// Undoes the setup in reverse order. Each label enters at the last stage that succeeded and falls
// through to the earlier ones.
err_drop_chacha:
	crypto_drop_skcipher(&ictx->chacha);
err_drop_poly:
	crypto_drop_ahash(&ictx->poly);
err_free_inst:
	kfree(inst);
	goto out_put_poly;
}

// The last argument is the IV size, from which ccpoly_create derives the salt: 12 leaves none, 8
// leaves 4 bytes.
int ccpoly_rfc7539_create(struct crypto_template *tmpl, struct rtattr **tb) { return ccpoly_create(tmpl, tb, 12); }
int ccpoly_rfc7539esp_create(struct crypto_template *tmpl, struct rtattr **tb) { return ccpoly_create(tmpl, tb, 8); }

// Static storage, because the templates must outlive the init function that registers them.
struct crypto_template rfc7539_tmpls[2];

} // namespace

int chacha20poly1305_module_init(void)
{
	rfc7539_tmpls[0] = {};
	crypto_copy_name(rfc7539_tmpls[0].name, "rfc7539");
	rfc7539_tmpls[0].create = ccpoly_rfc7539_create;
	rfc7539_tmpls[1] = {};
	crypto_copy_name(rfc7539_tmpls[1].name, "rfc7539esp");
	rfc7539_tmpls[1].create = ccpoly_rfc7539esp_create;
	return crypto_register_templates(rfc7539_tmpls, 2);
}
