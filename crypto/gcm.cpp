// Galois/Counter Mode with a 96-bit IV from a CTR skcipher and the GHASH hash ("gcm_base",
// and "gcm" given only the block cipher), and its two ESP forms: "rfc4106" (salt in the
// key, 8-byte IV at the end of the associated data, neither authenticated nor encrypted)
// and "rfc4543" (GMAC: everything authenticated, nothing encrypted). A request runs as a
// table of steps, each of which may complete later. A decryption whose tag does not match
// leaves zeros, not unauthenticated plaintext, where it wrote.
#include "aead_esp.h"
#include "aead_pair.h"
#include "internal.h"

#include <ombri/crypto/aead.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/null.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Registers four AEAD templates and runs their requests. A create function builds an instance from
// a counter-mode cipher and a hash, and setkey must succeed before requests, since it keys the
// cipher and derives the hash key from it. For each request, gcm_start fills a gcm_req_ctx and
// gcm_run walks a step table; when a step finishes later, gcm_done advances the index and
// re-enters gcm_run. The steps share tag_block, ghash_block and one subrequest area, so their
// order matters. The ESP forms hold a child AEAD, build its 12-byte IV from the stored nonce and
// the request's IV, and hand the work down.
constexpr unsigned int GCM_IV_SIZE = 12;
constexpr unsigned int GCM_BLOCK = 16;
constexpr unsigned int GCM_MAX_TAG = 16;
constexpr unsigned int RFC_NONCE = 4;

// Sixteen zero bytes and a scatterlist over them, shared by every request's padding.
struct gcm_zero_block {
	u8 buf[GCM_BLOCK];
	struct scatterlist sg;
};
struct gcm_zero_block *gcm_zeroes;

struct crypto_gcm_ctx {
	struct crypto_skcipher *ctr;
	struct crypto_ahash *ghash;
};
static_assert(sizeof(struct crypto_gcm_ctx) == 16);

// Per-request state, kept in the request's own context so that it outlives a step that completes
// later.
struct gcm_req_ctx {
	// The 12-byte IV followed by a 32-bit big-endian block counter.
	u8 iv[GCM_BLOCK];
	// Starts as zeros, becomes the keystream block that masks the tag, and ends as the full
	// 16-byte tag.
	u8 tag_block[GCM_BLOCK];
	// Used in turn for the lengths block, the hash result and, on decryption, the tag read from
	// the source.
	u8 ghash_block[GCM_BLOCK];
	struct scatterlist src[3];
	struct scatterlist dst[3];
	struct scatterlist sg;
	// Text length without the tag, in both directions, unlike the request's own cryptlen on
	// decryption.
	unsigned int cryptlen;
	u32 flags;
	// Index of the step now running or in flight. It moves on only after that step has succeeded.
	unsigned int step;
	bool encrypting;
	// Holds either a cipher request or a hash request, never both at once. It must stay last,
	// because the subrequest's own context extends past the end of the struct.
	char sub[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_gcm_ctx *gctx_of(struct aead_request *req)
{
	return (struct crypto_gcm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
}

// Rounds the context address up to the algorithm's alignment. With a mask of 15, an address ending
// in 0x08 moves up to the next one ending in 0x0, using 8 bytes of the slack that gcm_init_tfm
// adds to the request size. Every access must go through here, or two steps would see different
// addresses.
struct gcm_req_ctx *grctx_of(struct aead_request *req)
{
	unsigned long mask = crypto_aead_alignmask(crypto_aead_reqtfm(req));
	return (struct gcm_req_ctx *)(((unsigned long)aead_request_ctx(req) + mask) & ~mask);
}

void gcm_done(struct crypto_async_request *areq, int err);

int gcm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	struct crypto_gcm_ctx *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(aead);
	int err = crypto_aead_setkey_skcipher(aead, ctx->ctr, key, keylen);
	if (err)
		return err;
	// H = E(K, 0^128): the zero block through CTR from the zero counter.
	struct work {
		u8 hash[GCM_BLOCK];
		u8 iv[GCM_BLOCK];
		struct crypto_wait wait;
		struct scatterlist sg;
		// Must stay last: the allocation adds the cipher's request size right behind it.
		struct skcipher_request req;
	};
	// Zeroed memory matters here, since hash is the plaintext block and iv the starting counter,
	// and neither is set again before the encryption.
	struct work *w = (struct work *)kzalloc(sizeof(*w) + crypto_skcipher_reqsize(ctx->ctr), GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	crypto_init_wait(&w->wait);
	sg_init_one(&w->sg, w->hash, sizeof(w->hash));
	skcipher_request_set_tfm(&w->req, ctx->ctr);
	skcipher_request_set_callback(&w->req, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done,
				      &w->wait);
	skcipher_request_set_crypt(&w->req, &w->sg, &w->sg, sizeof(w->hash), w->iv);
	// The cipher may finish later, so this sleeps until the result is known; w must stay allocated
	// until then.
	err = crypto_wait_req(crypto_skcipher_encrypt(&w->req), &w->wait);
	if (!err)
		err = crypto_aead_setkey_ahash(aead, ctx->ghash, w->hash, sizeof(w->hash));
	// H is key material, so the buffer is wiped as it is freed, on failure too.
	kzfree(w);
	return err;
}

// Accepts 4, 8 and 12 to 16 bytes. A tag of 10, for example, gives -EINVAL.
int gcm_setauthsize(struct crypto_aead *aead, unsigned int authsize)
{
	switch (authsize) {
	case 4:
	case 8:
	case 12:
	case 13:
	case 14:
	case 15:
	case 16:
		return 0;
	default:
		return -EINVAL;
	}
}

// [tag_block, the data after the associated data] over the source and the destination.
void gcm_views(struct aead_request *req)
{
	struct gcm_req_ctx *r = grctx_of(req);
	memcpy(r->iv, req->iv, GCM_IV_SIZE);
	// The counter starts at 1 for the block that masks the tag, so the text begins at counter 2.
	put_unaligned_be32(1, r->iv + GCM_IV_SIZE);
	memset(r->tag_block, 0, sizeof(r->tag_block));
	crypto_aead_view(r->src, r->tag_block, sizeof(r->tag_block), req->src, req->assoclen);
	// For an in-place request dst stays unset, which is why later steps pick the output through
	// dst_view. Otherwise both views begin with the same tag_block, so the mask lands there either
	// way.
	if (req->src != req->dst)
		crypto_aead_view(r->dst, r->tag_block, sizeof(r->tag_block), req->dst, req->assoclen);
}

struct scatterlist *dst_view(struct aead_request *req)
{
	return req->src == req->dst ? grctx_of(req)->src : grctx_of(req)->dst;
}

// The view through CTR from J0: tag_block becomes E(K, J0), the text follows from J0 + 1.
int step_ctr(struct aead_request *req)
{
	struct gcm_req_ctx *r = grctx_of(req);
	struct skcipher_request *sk = (struct skcipher_request *)r->sub;
	skcipher_request_set_tfm(sk, gctx_of(req)->ctr);
	skcipher_request_set_callback(sk, r->flags, gcm_done, req);
	// One extra block covers tag_block: 20 bytes of text make a 36-byte run. Because tag_block is
	// exactly one block, it uses up the first counter value and the text stays aligned to the
	// second.
	skcipher_request_set_crypt(sk, r->src, dst_view(req), r->cryptlen + GCM_BLOCK, r->iv);
	return r->encrypting ? crypto_skcipher_encrypt(sk) : crypto_skcipher_decrypt(sk);
}

// Re-aims the hash request in sub at new data. The running hash state lives in that same request
// between calls, so nothing else may use sub from step_ghash_init until step_ghash_lengths has
// finished.
struct ahash_request *ghash_req(struct aead_request *req, struct scatterlist *sg, u8 *out, unsigned int len)
{
	struct gcm_req_ctx *r = grctx_of(req);
	struct ahash_request *ah = (struct ahash_request *)r->sub;
	ahash_request_set_tfm(ah, gctx_of(req)->ghash);
	ahash_request_set_callback(ah, r->flags, gcm_done, req);
	ahash_request_set_crypt(ah, sg, out, len);
	return ah;
}

int step_ghash_init(struct aead_request *req) { return crypto_ahash_init(ghash_req(req, nullptr, nullptr, 0)); }

// Fills the last partial block with zeros so that the next part starts on a block boundary. A
// length of 20 leaves 4 over, so 12 zero bytes are hashed; lengths of 0 or 32 add nothing.
int ghash_pad(struct aead_request *req, unsigned int len)
{
	unsigned int rem = len % GCM_BLOCK;
	if (!rem)
		return 0;
	return crypto_ahash_update(ghash_req(req, &gcm_zeroes->sg, nullptr, GCM_BLOCK - rem));
}

int step_ghash_ad(struct aead_request *req)
{
	if (!req->assoclen)
		return 0;
	return crypto_ahash_update(ghash_req(req, req->src, nullptr, req->assoclen));
}

int step_ghash_ad_pad(struct aead_request *req) { return ghash_pad(req, req->assoclen); }

// The ciphertext after tag_block: the destination's once encrypted, the source's to
// decrypt.
int step_ghash_text(struct aead_request *req)
{
	struct gcm_req_ctx *r = grctx_of(req);
	if (!r->cryptlen)
		return 0;
	struct scatterlist *view = r->encrypting ? dst_view(req) : r->src;
	// The first entry of the view is tag_block, which is not part of the hashed data, so hashing
	// starts at the second.
	return crypto_ahash_update(ghash_req(req, sg_next(view), nullptr, r->cryptlen));
}

int step_ghash_text_pad(struct aead_request *req) { return ghash_pad(req, grctx_of(req)->cryptlen); }

// The bit lengths of associated data and text, big-endian, finishing the hash.
int step_ghash_lengths(struct aead_request *req)
{
	struct gcm_req_ctx *r = grctx_of(req);
	// The cast comes before the multiplication because a 32-bit product would wrap from 0x20000000
	// bytes up. For 20 bytes of associated data and 64 of text, the two halves hold 160 and 512.
	put_unaligned_be64((u64)req->assoclen * 8, r->ghash_block);
	put_unaligned_be64((u64)r->cryptlen * 8, r->ghash_block + 8);
	sg_init_one(&r->sg, r->ghash_block, sizeof(r->ghash_block));
	// The block is both the last input and the place for the result, which is written once the
	// input has been absorbed.
	return crypto_ahash_finup(ghash_req(req, &r->sg, r->ghash_block, sizeof(r->ghash_block)));
}

int step_put_tag(struct aead_request *req)
{
	struct gcm_req_ctx *r = grctx_of(req);
	crypto_xor(r->tag_block, r->ghash_block, GCM_BLOCK);
	// Writes the tag right behind the ciphertext, cut to its first authsize bytes when a shorter
	// tag is set.
	scatterwalk_map_and_copy(r->tag_block, req->dst, req->assoclen + r->cryptlen,
				 crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
	return 0;
}

// Recomputes the tag and compares it with the one behind the ciphertext in the source. CTR has
// already written the text by now, so a mismatch has to erase it.
int step_check_tag(struct aead_request *req)
{
	struct gcm_req_ctx *r = grctx_of(req);
	unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	crypto_xor(r->tag_block, r->ghash_block, GCM_BLOCK);
	// The computed hash is already folded into tag_block, so its buffer can take the received tag.
	scatterwalk_map_and_copy(r->ghash_block, req->src, req->assoclen + r->cryptlen, authsize, 0);
	// This comparison takes the same time wherever the bytes differ, so timing does not reveal how
	// much of a forged tag was right.
	if (!crypto_memneq(r->tag_block, r->ghash_block, authsize))
		return 0;
	// Never hand out text that failed its check.
	for (unsigned int done = 0; done < r->cryptlen;) {
		// The zero source is 16 bytes long, so the text is cleared in pieces: 40 bytes go as 16,
		// 16 and 8.
		unsigned int n = min_t(unsigned int, GCM_BLOCK, r->cryptlen - done);
		scatterwalk_map_and_copy(gcm_zeroes->buf, req->dst, req->assoclen + done, n, 1);
		done += n;
	}
	return -EBADMSG;
}

typedef int (*gcm_step)(struct aead_request *req);
// CTR comes first because the hash covers the ciphertext it produces. The null entry ends the walk
// in gcm_run.
const gcm_step encrypt_steps[] = {step_ctr,        step_ghash_init,     step_ghash_ad,      step_ghash_ad_pad,
				  step_ghash_text, step_ghash_text_pad, step_ghash_lengths, step_put_tag,
				  nullptr};
// Hashing comes before CTR, because an in-place decryption overwrites the ciphertext that the hash
// needs. CTR still has to precede the check, as it also produces the tag mask.
const gcm_step decrypt_steps[] = {step_ghash_init,     step_ghash_ad,      step_ghash_ad_pad, step_ghash_text,
				  step_ghash_text_pad, step_ghash_lengths, step_ctr,          step_check_tag,
				  nullptr};

// Runs steps from r->step until one returns nonzero or the table ends. A step with nothing to do
// returns 0 and the walk goes straight on.
int gcm_run(struct aead_request *req)
{
	struct gcm_req_ctx *r = grctx_of(req);
	const gcm_step *steps = r->encrypting ? encrypt_steps : decrypt_steps;
	for (; steps[r->step]; r->step++) {
		int err = steps[r->step](req);
		// This covers -EINPROGRESS as well as real errors. The request may already be completing
		// elsewhere at that point, so nothing here may touch r after such a return.
		if (err)
			return err;
	}
	return 0;
}

// An asynchronous step's end: the rest of the chain runs without sleeping. A step that
// left its child's backlog says so, and the caller, told -EBUSY, hears it too.
void gcm_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	struct gcm_req_ctx *r = grctx_of(req);
	if (!err) {
		r->flags = 0;
		r->step++;
		err = gcm_run(req);
		// Another step is in flight, and its own callback will complete the request.
		if (err == -EINPROGRESS || err == -EBUSY)
			return;
	}
	aead_request_complete(req, err);
}

int gcm_start(struct aead_request *req, bool encrypting)
{
	struct gcm_req_ctx *r = grctx_of(req);
	unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	// On decryption cryptlen includes the tag. Without this check the subtraction below would wrap
	// for a shorter input; with a 16-byte tag, 80 becomes 64 bytes of text.
	if (!encrypting && req->cryptlen < authsize)
		return -EINVAL;
	r->encrypting = encrypting;
	r->cryptlen = encrypting ? req->cryptlen : req->cryptlen - authsize;
	r->flags = aead_request_flags(req);
	r->step = 0;
	gcm_views(req);
	return gcm_run(req);
}

int gcm_encrypt(struct aead_request *req) { return gcm_start(req, true); }
int gcm_decrypt(struct aead_request *req) { return gcm_start(req, false); }

int gcm_init_tfm(struct crypto_aead *aead)
{
	struct crypto_gcm_ctx *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(aead);
	int err = crypto_aead_pair_init(aead, &ctx->ghash, &ctx->ctr, nullptr);
	if (err)
		return err;
	// The alignment mask is the slack consumed by grctx_of, and the last term is the room for sub.
	crypto_aead_set_reqsize(aead, crypto_aead_alignmask(aead) + (unsigned int)sizeof(struct gcm_req_ctx) +
					      crypto_aead_pair_subreq_size(ctx->ghash, ctx->ctr));
	return 0;
}

void gcm_exit_tfm(struct crypto_aead *aead)
{
	struct crypto_gcm_ctx *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(aead);
	crypto_aead_pair_exit(ctx->ghash, ctx->ctr, false);
}

// Builds and registers one instance from a CTR cipher name and a hash name. The reference on
// ghash_alg is dropped on every path after the lookup, success included.
int gcm_create_common(struct crypto_template *tmpl, struct rtattr **tb, const char *ctr_name, const char *ghash_name)
{
	u32 mask;
	int err = crypto_aead_template_mask(tb, &mask);
	if (err)
		return err;
	struct crypto_alg *ghash_alg =
		crypto_find_alg(ghash_name, &crypto_ahash_type, CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_AHASH_MASK | mask);
	if (IS_ERR(ghash_alg))
		return (int)PTR_ERR(ghash_alg);
	struct hash_alg_common *ghash = __crypto_hash_alg_common(ghash_alg);
	struct aead_instance *inst = nullptr;
	err = -EINVAL;
	if (strcmp(ghash_alg->cra_name, "ghash") || ghash->digestsize != GCM_BLOCK)
		goto out_put_ghash;
	inst = crypto_aead_pair_alloc(sizeof(struct crypto_aead_pair_spawns), ghash, ctr_name, mask);
	err = (int)PTR_ERR_OR_ZERO(inst);
	if (err)
		goto out_put_ghash;
	{
		struct skcipher_alg *ctr = crypto_spawn_skcipher_alg(&crypto_aead_pair_spawns_of(inst)->cipher);
		// Only counter mode gives the stream GCM needs.
		err = -EINVAL;
		// A 16-byte IV is the whole counter block, and a block size of 1 means that text of any
		// length can be processed without padding.
		if (strncmp(ctr->base.cra_name, "ctr(", 4) || ctr->ivsize != GCM_BLOCK || ctr->base.cra_blocksize != 1)
			goto err_free_inst;
		err = -ENAMETOOLONG;
		// Skipping the four characters of "ctr(" keeps the closing bracket, so "ctr(aes)" gives
		// "gcm(aes)". A result at or above the limit means the name was cut, and a cut name must
		// not be registered.
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "gcm(%s", ctr->base.cra_name + 4) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "gcm_base(%s,%s)",
			     ctr->base.cra_driver_name, ghash_alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		// The instance counts as asynchronous if either of its parts is.
		inst->alg.base.cra_flags = (ghash_alg->cra_flags | ctr->base.cra_flags) & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_priority = (ghash_alg->cra_priority + ctr->base.cra_priority) / 2;
		inst->alg.base.cra_blocksize = 1;
		inst->alg.base.cra_ctxsize = sizeof(struct crypto_gcm_ctx);
		inst->alg.ivsize = GCM_IV_SIZE;
		inst->alg.maxauthsize = GCM_MAX_TAG;
		inst->alg.init = gcm_init_tfm;
		inst->alg.exit = gcm_exit_tfm;
		inst->alg.setkey = gcm_setkey;
		inst->alg.setauthsize = gcm_setauthsize;
		inst->alg.encrypt = gcm_encrypt;
		inst->alg.decrypt = gcm_decrypt;
	}
	// From here on this function no longer frees inst, whatever the result.
	err = crypto_aead_pair_register(tmpl, inst, ghash_alg);
out_put_ghash:
	crypto_mod_put(ghash_alg);
	return err;
err_free_inst:
	crypto_aead_pair_free(inst);
	goto out_put_ghash;
}

int gcm_base_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	const char *ctr_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(ctr_name))
		return (int)PTR_ERR(ctr_name);
	const char *ghash_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(ghash_name))
		return (int)PTR_ERR(ghash_name);
	return gcm_create_common(tmpl, tb, ctr_name, ghash_name);
}

// Turns a bare cipher name into the pair that gcm_create_common expects: "aes" becomes "ctr(aes)"
// with "ghash".
int gcm_plain_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(cipher_name))
		return (int)PTR_ERR(cipher_name);
	char ctr_name[CRYPTO_MAX_ALG_NAME];
	if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	return gcm_create_common(tmpl, tb, ctr_name, "ghash");
}

// ---- The ESP forms over a GCM AEAD ----

struct rfc_ctx {
	struct crypto_aead *child;
	// Set only for rfc4543, which needs a plain copy from source to destination; null for rfc4106.
	struct crypto_sync_skcipher *null;
	u8 nonce[RFC_NONCE];
};

// Request context for both ESP forms. subreq must stay last, because the child's own request
// context follows it.
struct rfc4106_req_ctx {
	struct scatterlist src[3];
	struct scatterlist dst[3];
	u8 iv[GCM_IV_SIZE] __attribute__((aligned(16)));
	u8 assoc[12];
	struct aead_request subreq;
};

struct rfc_ctx *rctx_of_tfm(struct crypto_aead *aead) { return (struct rfc_ctx *)crypto_aead_ctx(aead); }

int rfc_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	struct rfc_ctx *ctx = rctx_of_tfm(aead);
	return crypto_aead_esp_setkey(aead, ctx->child, ctx->nonce, RFC_NONCE, key, keylen);
}

int rfc4106_setauthsize(struct crypto_aead *aead, unsigned int authsize)
{
	if (authsize != 8 && authsize != 12 && authsize != 16)
		return -EINVAL;
	return crypto_aead_setauthsize(rctx_of_tfm(aead)->child, authsize);
}

int rfc4543_setauthsize(struct crypto_aead *aead, unsigned int authsize)
{
	if (authsize != 16)
		return -EINVAL;
	return crypto_aead_setauthsize(rctx_of_tfm(aead)->child, authsize);
}

int rfc4106_crypt(struct aead_request *req, bool encrypting)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	struct rfc_ctx *ctx = rctx_of_tfm(aead);
	struct rfc4106_req_ctx *r = (struct rfc4106_req_ctx *)aead_request_ctx(req);
	// An ESP header of 8 bytes, or 12 with extended sequence numbers, plus the 8-byte IV gives 16
	// or 20.
	if (req->assoclen != 16 && req->assoclen != 20)
		return -EINVAL;
	// Four stored nonce bytes and eight from the request make up the child's 12-byte IV.
	memcpy(r->iv, ctx->nonce, RFC_NONCE);
	memcpy(r->iv + RFC_NONCE, req->iv, 8);
	return crypto_aead_esp_forward(req, ctx->child, r, encrypting);
}

int rfc4106_encrypt(struct aead_request *req) { return rfc4106_crypt(req, true); }
int rfc4106_decrypt(struct aead_request *req) { return rfc4106_crypt(req, false); }

// Passes header, IV and payload to the child as associated data, leaving it no text to encrypt.
// With 16 bytes of associated data and a 64-byte payload, encryption authenticates 80 bytes with a
// text length of 0. The matching decryption has a cryptlen of 80, of which 16 are the tag, so it
// again authenticates 80 bytes and passes 16 as the child's cryptlen.
int rfc4543_crypt(struct aead_request *req, bool encrypting)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	struct rfc_ctx *ctx = rctx_of_tfm(aead);
	struct rfc4106_req_ctx *r = (struct rfc4106_req_ctx *)aead_request_ctx(req);
	unsigned int authsize = crypto_aead_authsize(aead);
	if (req->assoclen != 16 && req->assoclen != 20)
		return -EINVAL;
	if (!encrypting && req->cryptlen < authsize)
		return -EINVAL;
	unsigned int text = encrypting ? 0 : authsize;
	// The GCM steps never copy associated data, and here that includes the payload, so a separate
	// destination has to be filled first. The received tag is left out of the copy.
	if (req->src != req->dst) {
		// The request can live on the stack because a synchronous cipher is finished with it on
		// return.
		SYNC_SKCIPHER_REQUEST_ON_STACK(nreq, ctx->null);
		skcipher_request_set_sync_tfm(nreq, ctx->null);
		skcipher_request_set_callback(nreq, req->base.flags, nullptr, nullptr);
		skcipher_request_set_crypt(nreq, req->src, req->dst, req->assoclen + req->cryptlen - text, nullptr);
		int err = crypto_skcipher_encrypt(nreq);
		if (err)
			return err;
	}
	memcpy(r->iv, ctx->nonce, RFC_NONCE);
	memcpy(r->iv + RFC_NONCE, req->iv, 8);
	return crypto_aead_esp_pass(req, &r->subreq, ctx->child, req->src, req->dst, text, r->iv,
				    req->assoclen + req->cryptlen - text, encrypting);
}

int rfc4543_encrypt(struct aead_request *req) { return rfc4543_crypt(req, true); }
int rfc4543_decrypt(struct aead_request *req) { return rfc4543_crypt(req, false); }

int rfc_init_common(struct crypto_aead *aead, bool with_null)
{
	struct rfc_ctx *ctx = rctx_of_tfm(aead);
	// Cleared first, since rfc_exit_tfm uses this pointer to decide whether there is a reference
	// to drop.
	ctx->null = nullptr;
	int err = crypto_aead_esp_init(aead, &ctx->child, (unsigned int)sizeof(struct rfc4106_req_ctx));
	if (err || !with_null)
		return err;
	struct crypto_sync_skcipher *null = crypto_get_default_null_skcipher();
	if (IS_ERR(null)) {
		// The child was already obtained, so it is released before the error goes back.
		crypto_free_aead(ctx->child);
		return (int)PTR_ERR(null);
	}
	ctx->null = null;
	return 0;
}

int rfc4106_init_tfm(struct crypto_aead *aead) { return rfc_init_common(aead, false); }
int rfc4543_init_tfm(struct crypto_aead *aead) { return rfc_init_common(aead, true); }

void rfc_exit_tfm(struct crypto_aead *aead)
{
	struct rfc_ctx *ctx = rctx_of_tfm(aead);
	crypto_free_aead(ctx->child);
	if (ctx->null)
		crypto_put_default_null_skcipher();
}

// The initializers are positional, so their order has to match the members of
// crypto_aead_form_ops.
const struct crypto_aead_form_ops rfc4106_ops = {rfc4106_init_tfm,    rfc_exit_tfm,    rfc_setkey,
						  rfc4106_setauthsize, rfc4106_encrypt, rfc4106_decrypt};
const struct crypto_aead_form_ops rfc4543_ops = {rfc4543_init_tfm,    rfc_exit_tfm,    rfc_setkey,
						  rfc4543_setauthsize, rfc4543_encrypt, rfc4543_decrypt};

int rfc4106_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return crypto_aead_esp_create(tmpl, tb, GCM_IV_SIZE, sizeof(struct rfc_ctx), &rfc4106_ops);
}

int rfc4543_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return crypto_aead_esp_create(tmpl, tb, GCM_IV_SIZE, sizeof(struct rfc_ctx), &rfc4543_ops);
}

struct crypto_template gcm_tmpls[4];

} // namespace

int crypto_gcm_module_init(void)
{
	// The zero block has to be ready before the templates are registered, since a request may need
	// it as soon as an instance exists.
	gcm_zeroes = (struct gcm_zero_block *)kzalloc(sizeof(*gcm_zeroes), GFP_KERNEL);
	if (!gcm_zeroes)
		return -ENOMEM;
	sg_init_one(&gcm_zeroes->sg, gcm_zeroes->buf, sizeof(gcm_zeroes->buf));
	static const struct {
		const char *name;
		int (*create)(struct crypto_template *, struct rtattr **);
	} forms[] = {{"gcm_base", gcm_base_create}, {"gcm", gcm_plain_create}, {"rfc4106", rfc4106_create},
		     {"rfc4543", rfc4543_create}};
	// The count of 4 also appears in gcm_tmpls and in the registration call, so a new form needs
	// all three changed.
	for (int i = 0; i < 4; i++) {
		gcm_tmpls[i] = {};
		crypto_copy_name(gcm_tmpls[i].name, forms[i].name);
		gcm_tmpls[i].create = forms[i].create;
	}
	int err = crypto_register_templates(gcm_tmpls, 4);
	if (err) {
		kfree(gcm_zeroes);
		gcm_zeroes = nullptr;
	}
	return err;
}
