// Counter with CBC-MAC (RFC 3610) from a CTR skcipher and a CBC-MAC hash ("ccm_base", and
// "ccm" given only the block cipher), the "cbcmac" hash itself, and the ESP form "rfc4309"
// (3-byte salt in the key, 8-byte IV at the end of the associated data, 4-byte length
// field). The MAC is always synchronous; only the counter-mode step may complete later. A
// decryption whose tag does not match leaves zeros, not unauthenticated plaintext, where
// it wrote.
#include "aead_esp.h"
#include "aead_pair.h"
#include "internal.h"

#include <ombri/crypto/aead.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Builds authenticated encryption from two children that share one key, a counter-mode cipher and
// a MAC, and wraps it for ESP. Encryption takes the MAC of the plaintext before the counter pass;
// decryption runs the counter pass first and then checks the MAC of its output. Both put a 16-byte
// tag block in front of the text, so the first counter block masks the tag and the text starts at
// the second. The hash and the cipher take turns in one inner request area, so their uses must not
// overlap. The request paths rely on the name and size checks made at creation.
constexpr unsigned int CCM_BLOCK = 16;

// ---- cbcmac ----

struct cbcmac_tfm_ctx {
	// Owned by the tfm: taken from the spawn in cbcmac_init_tfm and released in cbcmac_exit_tfm.
	struct crypto_cipher *child;
};

// State of one running MAC. dg is one cipher block, with its room added through descsize in
// cbcmac_create. Input is XORed straight into it, so no separate buffer for partial blocks is
// needed.
struct cbcmac_desc_ctx {
	// Bytes of dg already XORed with input of the current block. Between calls it stays below the
	// block size, because a full block is encrypted at once.
	unsigned int fill;
	u8 dg[];
};

struct cbcmac_desc_ctx *cbcmac_dctx(struct shash_desc *desc) { return (struct cbcmac_desc_ctx *)shash_desc_ctx(desc); }
struct crypto_cipher *cbcmac_child(struct shash_desc *desc)
{
	return ((struct cbcmac_tfm_ctx *)crypto_shash_ctx(desc->tfm))->child;
}

int cbcmac_setkey(struct crypto_shash *parent, const u8 *key, unsigned int keylen)
{
	return crypto_cipher_setkey(((struct cbcmac_tfm_ctx *)crypto_shash_ctx(parent))->child, key, keylen);
}

int cbcmac_init(struct shash_desc *desc)
{
	struct cbcmac_desc_ctx *d = cbcmac_dctx(desc);
	d->fill = 0;
	// With a zero chaining value the first block goes into the cipher unchanged.
	memset(d->dg, 0, crypto_shash_digestsize(desc->tfm));
	return 0;
}

// The result does not depend on how the input is split. With 16-byte blocks, two updates of 10
// bytes work like this: the second takes 6 bytes to fill the block, encrypts it, then leaves the
// other 4 with fill = 4.
int cbcmac_update(struct shash_desc *desc, const u8 *p, unsigned int len)
{
	struct cbcmac_desc_ctx *d = cbcmac_dctx(desc);
	unsigned int bs = crypto_shash_digestsize(desc->tfm);
	while (len) {
		unsigned int n = min_t(unsigned int, len, bs - d->fill);
		crypto_xor(d->dg + d->fill, p, n);
		d->fill += n;
		p += n;
		len -= n;
		if (d->fill == bs) {
			crypto_cipher_encrypt_one(cbcmac_child(desc), d->dg, d->dg);
			d->fill = 0;
		}
	}
	return 0;
}

// A partial last block counts as zero-padded.
int cbcmac_final(struct shash_desc *desc, u8 *out)
{
	struct cbcmac_desc_ctx *d = cbcmac_dctx(desc);
	// The bytes past fill were XORed with nothing, which equals zero padding. When fill is 0, dg
	// is already the result; for an empty message that is all zeros.
	if (d->fill)
		crypto_cipher_encrypt_one(cbcmac_child(desc), d->dg, d->dg);
	memcpy(out, d->dg, crypto_shash_digestsize(desc->tfm));
	return 0;
}

int cbcmac_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_spawn *spawn = (struct crypto_spawn *)crypto_instance_ctx(crypto_tfm_alg_instance(tfm));
	struct crypto_tfm *cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	((struct cbcmac_tfm_ctx *)crypto_tfm_ctx(tfm))->child = __crypto_cipher_cast(cipher);
	return 0;
}

void cbcmac_exit_tfm(struct crypto_tfm *tfm) { crypto_free_cipher(((struct cbcmac_tfm_ctx *)crypto_tfm_ctx(tfm))->child); }

int cbcmac_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
	if (err)
		return err;
	struct crypto_alg *alg = crypto_get_attr_alg(tb, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);
	struct shash_instance *inst = shash_alloc_instance(tmpl->name, alg);
	err = (int)PTR_ERR_OR_ZERO(inst);
	if (err)
		goto out_put_alg;
	err = crypto_init_spawn((struct crypto_spawn *)shash_instance_ctx(inst), alg, shash_crypto_instance(inst),
				CRYPTO_ALG_TYPE_MASK);
	if (err)
		goto out_free_inst;
	inst->alg.base.cra_priority = alg->cra_priority;
	// Any input length is accepted, hence 1. The cipher's block size becomes the digest size
	// instead, and init, update and final read it back from there.
	inst->alg.base.cra_blocksize = 1;
	inst->alg.digestsize = alg->cra_blocksize;
	// sizeof does not count the flexible array, so its block is added here: 4 + 16 = 20 bytes for
	// a 16-byte cipher.
	inst->alg.descsize = (unsigned int)sizeof(struct cbcmac_desc_ctx) + alg->cra_blocksize;
	inst->alg.base.cra_ctxsize = sizeof(struct cbcmac_tfm_ctx);
	inst->alg.base.cra_init = cbcmac_init_tfm;
	inst->alg.base.cra_exit = cbcmac_exit_tfm;
	inst->alg.init = cbcmac_init;
	inst->alg.update = cbcmac_update;
	inst->alg.final = cbcmac_final;
	inst->alg.setkey = cbcmac_setkey;
	err = shash_register_instance(tmpl, inst);
	if (err) {
// A label inside the branch lets a failed spawn setup share this release with a failed
// registration, while success skips it.
out_free_inst:
		shash_free_instance(shash_crypto_instance(inst));
	}
out_put_alg:
	// Reached on success too: the reference from the lookup is needed just while the instance is
	// built.
	crypto_mod_put(alg);
	return err;
}

// ---- ccm_base and ccm ----

struct crypto_ccm_ctx {
	struct crypto_ahash *mac;
	struct crypto_skcipher *ctr;
};

// Per-request state, reached through crctx_of. It must stay intact until completion, since the
// callbacks and an inner request still in flight use it.
struct ccm_req_ctx {
	u32 flags;
	struct scatterlist src[3];
	struct scatterlist dst[3];
	struct scatterlist sg[2];
	// Used in decryption: the received tag, zero-padded to 16 bytes, which the counter pass
	// unmasks in place.
	u8 tag_block[CCM_BLOCK];
	// Scratch with uses that follow one another: the running counter in decryption, then the
	// length prefix and padding of the associated data, then zeros for wiping.
	u8 aux_block[CCM_BLOCK];
	// Holds B0 at the start of ccm_auth and the MAC at its end. In encryption it also heads the
	// views, so the counter pass masks it in place.
	u8 mac_block[CCM_BLOCK];
	// Length of the text without the tag, in both directions.
	unsigned int cryptlen;
	// Room for the inner hash or cipher request together with that child's own context, sized in
	// ccm_init_tfm.
	char sub[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_ccm_ctx *cctx_of(struct aead_request *req)
{
	return (struct crypto_ccm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
}

// Rounds the context address up to the tfm's alignment: with mask 15, an address ending in 0x08
// moves to the next one ending in 0x10. ccm_init_tfm adds the mask to the request size to pay for
// this shift.
struct ccm_req_ctx *crctx_of(struct aead_request *req)
{
	unsigned long mask = crypto_aead_alignmask(crypto_aead_reqtfm(req));
	return (struct ccm_req_ctx *)(((unsigned long)aead_request_ctx(req) + mask) & ~mask);
}

int ccm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	struct crypto_ccm_ctx *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(aead);
	int err = crypto_aead_setkey_skcipher(aead, ctx->ctr, key, keylen);
	if (err)
		return err;
	return crypto_aead_setkey_ahash(aead, ctx->mac, key, keylen);
}

// Even sizes from 4 to 16 are those that the three-bit tag field of B0 can carry, as (4 - 2) / 2 =
// 1 up to (16 - 2) / 2 = 7.
int ccm_setauthsize(struct crypto_aead *aead, unsigned int authsize)
{
	return authsize >= 4 && authsize <= 16 && !(authsize & 1) ? 0 : -EINVAL;
}

// B0, the associated data with its length prefix and padding, then c bytes of text.
int ccm_auth(struct aead_request *req, struct scatterlist *text, unsigned int c)
{
	struct ccm_req_ctx *r = crctx_of(req);
	unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	unsigned int L = req->iv[0] + 1;
	u8 *b0 = r->mac_block;
	memcpy(b0, req->iv, CCM_BLOCK);
	// An 8-byte tag gives 3 * 8 = 24, a 16-byte tag 7 * 8 = 56. OR is enough because ccm_prepare
	// has limited iv[0] to 1..7, so these bits are still clear.
	b0[0] |= (u8)(8 * ((authsize - 2) / 2));
	if (req->assoclen)
		b0[0] |= 64;
	// The text length must fit in L bytes: with L = 3, a length of 0x1000000 leaves 1 after the
	// shift by 24 and is refused. From L = 4 on a 32-bit length fits, and the test on L also keeps
	// the shift below 32, where it would be undefined.
	if (L < 4 && c >> (8 * L))
		return -EOVERFLOW;
	// Big-endian, filled from the last byte backwards. With L = 3 and c = 0x102, bytes 13 to 15
	// become 0, 1, 2. Bytes beyond the fourth are set to 0 without shifting, since c has just 32
	// bits.
	for (unsigned int i = 0; i < L; i++)
		b0[CCM_BLOCK - 1 - i] = (u8)(i < 4 ? c >> (8 * i) : 0);

	struct ahash_request *ah = (struct ahash_request *)r->sub;
	ahash_request_set_tfm(ah, cctx_of(req)->mac);
	ahash_request_set_callback(ah, r->flags, nullptr, nullptr);
	int err = crypto_ahash_init(ah);
	sg_init_one(&r->sg[0], b0, CCM_BLOCK);
	ahash_request_set_crypt(ah, &r->sg[0], nullptr, CCM_BLOCK);
	if (!err)
		err = crypto_ahash_update(ah);
	if (!err && req->assoclen) {
		unsigned int ilen;
		// The prefix length depends on the value: 20 bytes of associated data give 00 14, while
		// 0xff00 bytes give ff fe 00 00 ff 00.
		if (req->assoclen < 0xff00) {
			put_unaligned_be16((u16)req->assoclen, r->aux_block);
			ilen = 2;
		} else {
			r->aux_block[0] = 0xff;
			r->aux_block[1] = 0xfe;
			put_unaligned_be32(req->assoclen, r->aux_block + 2);
			ilen = 6;
		}
		sg_init_one(&r->sg[0], r->aux_block, ilen);
		ahash_request_set_crypt(ah, &r->sg[0], nullptr, ilen);
		err = crypto_ahash_update(ah);
		if (!err) {
			ahash_request_set_crypt(ah, req->src, nullptr, req->assoclen);
			err = crypto_ahash_update(ah);
		}
		// The prefix counts towards the padding: 20 bytes of data and 2 of prefix make 22, so rem
		// is 6 and 10 zero bytes follow. Without them the text would not start on a block
		// boundary.
		unsigned int rem = (req->assoclen + ilen) % CCM_BLOCK;
		if (!err && rem) {
			memset(r->aux_block, 0, CCM_BLOCK);
			sg_init_one(&r->sg[0], r->aux_block, CCM_BLOCK - rem);
			ahash_request_set_crypt(ah, &r->sg[0], nullptr, CCM_BLOCK - rem);
			err = crypto_ahash_update(ah);
		}
	}
	if (!err) {
		// The MAC may overwrite B0 in the same buffer because the first update has already
		// absorbed it. A short last block of text is padded by the MAC itself.
		ahash_request_set_crypt(ah, text, r->mac_block, c);
		err = crypto_ahash_finup(ah);
	}
	return err;
}

// The counter field of the caller's IV zeroed (A0), the views over tag.
int ccm_prepare(struct aead_request *req, u8 *tag)
{
	struct ccm_req_ctx *r = crctx_of(req);
	unsigned int lp = req->iv[0];
	// iv[0] comes from the caller and sizes the memset below, so it is checked first. It holds the
	// length field's size minus one, giving fields of 2 to 8 bytes.
	if (lp < 1 || lp > 7)
		return -EINVAL;
	r->flags = aead_request_flags(req);
	// With iv[0] = 3 this clears bytes 12 to 15. It writes to the caller's buffer, so req->iv must
	// be writable.
	memset(req->iv + CCM_BLOCK - (lp + 1), 0, lp + 1);
	crypto_aead_view(r->src, tag, CCM_BLOCK, req->src, req->assoclen);
	// In place, no second view is built and ccm_dst_view returns the source view for both sides.
	if (req->src != req->dst)
		crypto_aead_view(r->dst, tag, CCM_BLOCK, req->dst, req->assoclen);
	return 0;
}

struct scatterlist *ccm_dst_view(struct aead_request *req)
{
	return req->src == req->dst ? crctx_of(req)->src : crctx_of(req)->dst;
}

void ccm_put_tag(struct aead_request *req)
{
	struct ccm_req_ctx *r = crctx_of(req);
	// Must follow the counter pass, as until then mac_block holds the unmasked MAC. Just the first
	// authsize bytes are stored, right behind the ciphertext.
	scatterwalk_map_and_copy(r->mac_block, req->dst, req->assoclen + r->cryptlen,
				 crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
}

// The backlog notice of the counter-mode step reaches the caller as it is.
void ccm_encrypt_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	if (!err)
		ccm_put_tag(req);
	aead_request_complete(req, err);
}

int ccm_encrypt(struct aead_request *req)
{
	struct ccm_req_ctx *r = crctx_of(req);
	r->cryptlen = req->cryptlen;
	int err = ccm_prepare(req, r->mac_block);
	if (err)
		return err;
	// The MAC comes first because an in-place counter pass would overwrite the plaintext. sg_next
	// skips the tag block that heads the view.
	err = ccm_auth(req, sg_next(r->src), r->cryptlen);
	if (err)
		return err;
	struct skcipher_request *sk = (struct skcipher_request *)r->sub;
	skcipher_request_set_tfm(sk, cctx_of(req)->ctr);
	skcipher_request_set_callback(sk, r->flags, ccm_encrypt_done, req);
	skcipher_request_set_crypt(sk, r->src, ccm_dst_view(req), r->cryptlen + CCM_BLOCK, req->iv);
	err = crypto_skcipher_encrypt(sk);
	// Also taken for -EINPROGRESS and -EBUSY; ccm_encrypt_done then stores the tag once the pass
	// has finished.
	if (err)
		return err;
	ccm_put_tag(req);
	return 0;
}

// After the counter-mode pass: the MAC of the plaintext against the decrypted tag.
int ccm_decrypt_check(struct aead_request *req)
{
	struct ccm_req_ctx *r = crctx_of(req);
	unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	int err = ccm_auth(req, sg_next(ccm_dst_view(req)), r->cryptlen);
	if (err)
		return err;
	// Compares in constant time, so timing does not tell how many bytes matched. It stops at
	// authsize: beyond that, tag_block holds key stream over the zero padding, not tag bytes.
	if (!crypto_memneq(r->tag_block, r->mac_block, authsize))
		return 0;
	// Never hand out text that failed its check.
	memset(r->aux_block, 0, CCM_BLOCK);
	// Wipes in pieces of at most one block: 40 bytes go as 16, 16 and 8. The associated data in
	// front is left alone.
	for (unsigned int done = 0; done < r->cryptlen;) {
		unsigned int n = min_t(unsigned int, CCM_BLOCK, r->cryptlen - done);
		scatterwalk_map_and_copy(r->aux_block, req->dst, req->assoclen + done, n, 1);
		done += n;
	}
	return -EBADMSG;
}

void ccm_decrypt_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	if (!err) {
		// The callback may run where sleeping is not allowed, so the MAC requests issued from here
		// drop the caller's flags.
		crctx_of(req)->flags = 0;
		err = ccm_decrypt_check(req);
	}
	aead_request_complete(req, err);
}

int ccm_decrypt(struct aead_request *req)
{
	struct ccm_req_ctx *r = crctx_of(req);
	unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
	// Without this check the unsigned subtraction below would wrap to a huge length.
	if (req->cryptlen < authsize)
		return -EINVAL;
	r->cryptlen = req->cryptlen - authsize;
	int err = ccm_prepare(req, r->tag_block);
	if (err)
		return err;
	// The view built by ccm_prepare refers to this buffer, so filling it afterwards still works,
	// as long as it happens before the counter pass.
	memset(r->tag_block, 0, CCM_BLOCK);
	scatterwalk_map_and_copy(r->tag_block, req->src, req->assoclen + r->cryptlen, authsize, 0);
	// The caller's IV stays A0 for B0; the counter runs on a copy.
	memcpy(r->aux_block, req->iv, CCM_BLOCK);
	struct skcipher_request *sk = (struct skcipher_request *)r->sub;
	skcipher_request_set_tfm(sk, cctx_of(req)->ctr);
	skcipher_request_set_callback(sk, r->flags, ccm_decrypt_done, req);
	skcipher_request_set_crypt(sk, r->src, ccm_dst_view(req), r->cryptlen + CCM_BLOCK, r->aux_block);
	err = crypto_skcipher_decrypt(sk);
	// A pass that went asynchronous leaves here too, and ccm_decrypt_done does the check later.
	if (err)
		return err;
	return ccm_decrypt_check(req);
}

int ccm_init_tfm(struct crypto_aead *aead)
{
	struct crypto_ccm_ctx *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(aead);
	int err = crypto_aead_pair_init(aead, &ctx->mac, &ctx->ctr, nullptr);
	if (err)
		return err;
	crypto_aead_set_reqsize(aead, crypto_aead_alignmask(aead) + (unsigned int)sizeof(struct ccm_req_ctx) +
					      crypto_aead_pair_subreq_size(ctx->mac, ctx->ctr));
	return 0;
}

void ccm_exit_tfm(struct crypto_aead *aead)
{
	struct crypto_ccm_ctx *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(aead);
	crypto_aead_pair_exit(ctx->mac, ctx->ctr, false);
}

int ccm_create_common(struct crypto_template *tmpl, struct rtattr **tb, const char *ctr_name, const char *mac_name)
{
	u32 mask;
	int err = crypto_aead_template_mask(tb, &mask);
	if (err)
		return err;
	// The MAC's requests carry no completion: it must answer at once.
	struct crypto_alg *mac_alg = crypto_find_alg(mac_name, &crypto_ahash_type, CRYPTO_ALG_TYPE_HASH,
						     CRYPTO_ALG_TYPE_AHASH_MASK | CRYPTO_ALG_ASYNC);
	if (IS_ERR(mac_alg))
		return (int)PTR_ERR(mac_alg);
	struct hash_alg_common *mac = __crypto_hash_alg_common(mac_alg);
	struct aead_instance *inst = nullptr;
	err = -EINVAL;
	// A CBC-MAC digest is one cipher block long, so the size test also rules out ciphers with
	// other block sizes.
	if (strncmp(mac_alg->cra_name, "cbcmac(", 7) || mac->digestsize != CCM_BLOCK)
		goto out_put_mac;
	inst = crypto_aead_pair_alloc(sizeof(struct crypto_aead_pair_spawns), mac, ctr_name, mask);
	err = (int)PTR_ERR_OR_ZERO(inst);
	if (err)
		goto out_put_mac;
	{
		struct skcipher_alg *ctr = crypto_spawn_skcipher_alg(&crypto_aead_pair_spawns_of(inst)->cipher);
		// Past their prefixes, "ctr(aes)" and "cbcmac(aes)" both leave "aes)", so comparing the
		// tails compares the cipher names.
		err = -EINVAL;
		// Counter mode over the same cipher the MAC uses.
		if (strncmp(ctr->base.cra_name, "ctr(", 4) || ctr->ivsize != CCM_BLOCK || ctr->base.cra_blocksize != 1 ||
		    strcmp(ctr->base.cra_name + 4, mac_alg->cra_name + 7))
			goto err_free_inst;
		err = -ENAMETOOLONG;
		// The tail brings its own closing parenthesis: "aes)" gives "ccm(aes)". A return value of
		// the buffer size or more means the name was cut off.
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "ccm(%s", ctr->base.cra_name + 4) >=
		    CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "ccm_base(%s,%s)",
			     ctr->base.cra_driver_name, mac_alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
		// The MAC was looked up as synchronous, so the counter mode alone decides whether the
		// result is asynchronous.
		inst->alg.base.cra_flags = ctr->base.cra_flags & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_priority = (mac_alg->cra_priority + ctr->base.cra_priority) / 2;
		inst->alg.base.cra_blocksize = 1;
		inst->alg.base.cra_ctxsize = sizeof(struct crypto_ccm_ctx);
		inst->alg.ivsize = CCM_BLOCK;
		inst->alg.maxauthsize = CCM_BLOCK;
		inst->alg.init = ccm_init_tfm;
		inst->alg.exit = ccm_exit_tfm;
		inst->alg.setkey = ccm_setkey;
		inst->alg.setauthsize = ccm_setauthsize;
		inst->alg.encrypt = ccm_encrypt;
		inst->alg.decrypt = ccm_decrypt;
	}
	err = crypto_aead_pair_register(tmpl, inst, mac_alg);
out_put_mac:
	crypto_mod_put(mac_alg);
	return err;
// Sits behind the return so that success does not fall into it, then jumps back to share the
// release of the MAC algorithm.
err_free_inst:
	crypto_aead_pair_free(inst);
	goto out_put_mac;
}

int ccm_base_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	const char *ctr_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(ctr_name))
		return (int)PTR_ERR(ctr_name);
	const char *mac_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(mac_name))
		return (int)PTR_ERR(mac_name);
	return ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

// Turns "aes" into "ctr(aes)" and "cbcmac(aes)", so both children use the same cipher by
// construction.
int ccm_plain_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	const char *cipher_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(cipher_name))
		return (int)PTR_ERR(cipher_name);
	char ctr_name[CRYPTO_MAX_ALG_NAME], mac_name[CRYPTO_MAX_ALG_NAME];
	if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME ||
	    snprintf(mac_name, CRYPTO_MAX_ALG_NAME, "cbcmac(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	return ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

// ---- rfc4309 ----

constexpr unsigned int RFC4309_NONCE = 3;

struct rfc4309_ctx {
	struct crypto_aead *child;
	u8 nonce[RFC4309_NONCE];
};

struct rfc4309_req_ctx {
	struct scatterlist src[3];
	struct scatterlist dst[3];
	u8 iv[CCM_BLOCK] __attribute__((aligned(16)));
	// Room for the longest accepted associated data once the 8-byte IV is taken off: 20 - 8 = 12.
	u8 assoc[12];
	// Has to stay last, because the child's request context follows it in memory.
	struct aead_request subreq;
};

struct rfc4309_ctx *r4309_of(struct crypto_aead *aead) { return (struct rfc4309_ctx *)crypto_aead_ctx(aead); }

int rfc4309_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	struct rfc4309_ctx *ctx = r4309_of(aead);
	return crypto_aead_esp_setkey(aead, ctx->child, ctx->nonce, RFC4309_NONCE, key, keylen);
}

int rfc4309_setauthsize(struct crypto_aead *aead, unsigned int authsize)
{
	if (authsize != 8 && authsize != 12 && authsize != 16)
		return -EINVAL;
	return crypto_aead_setauthsize(r4309_of(aead)->child, authsize);
}

int rfc4309_crypt(struct aead_request *req, bool encrypting)
{
	struct rfc4309_ctx *ctx = r4309_of(crypto_aead_reqtfm(req));
	struct rfc4309_req_ctx *r = (struct rfc4309_req_ctx *)aead_request_ctx(req);
	// 8 or 12 bytes of real associated data plus the 8-byte IV at their end.
	if (req->assoclen != 16 && req->assoclen != 20)
		return -EINVAL;
	// L' = 3: a 4-byte length field.
	memset(r->iv, 0, sizeof(r->iv));
	// The child's IV is then: byte 0 the length-field size minus one, bytes 1 to 3 the salt, 4 to
	// 11 the request's IV, 12 to 15 the zero counter.
	r->iv[0] = 3;
	memcpy(r->iv + 1, ctx->nonce, RFC4309_NONCE);
	memcpy(r->iv + 4, req->iv, 8);
	return crypto_aead_esp_forward(req, ctx->child, r, encrypting);
}

int rfc4309_encrypt(struct aead_request *req) { return rfc4309_crypt(req, true); }
int rfc4309_decrypt(struct aead_request *req) { return rfc4309_crypt(req, false); }

int rfc4309_init_tfm(struct crypto_aead *aead)
{
	return crypto_aead_esp_init(aead, &r4309_of(aead)->child, (unsigned int)sizeof(struct rfc4309_req_ctx));
}

void rfc4309_exit_tfm(struct crypto_aead *aead) { crypto_free_aead(r4309_of(aead)->child); }

const struct crypto_aead_form_ops rfc4309_ops = {rfc4309_init_tfm,    rfc4309_exit_tfm, rfc4309_setkey,
						  rfc4309_setauthsize, rfc4309_encrypt,  rfc4309_decrypt};

int rfc4309_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return crypto_aead_esp_create(tmpl, tb, CCM_BLOCK, sizeof(struct rfc4309_ctx), &rfc4309_ops);
}

struct crypto_template ccm_tmpls[4];

} // namespace

int crypto_ccm_module_init(void)
{
	static const struct {
		const char *name;
		int (*create)(struct crypto_template *, struct rtattr **);
	} forms[] = {{"cbcmac", cbcmac_create}, {"ccm_base", ccm_base_create}, {"ccm", ccm_plain_create},
		     {"rfc4309", rfc4309_create}};
	// The bound, the size of ccm_tmpls and the count passed to registration must all match the
	// entries in forms.
	for (int i = 0; i < 4; i++) {
		ccm_tmpls[i] = {};
		crypto_copy_name(ccm_tmpls[i].name, forms[i].name);
		ccm_tmpls[i].create = forms[i].create;
	}
	return crypto_register_templates(ccm_tmpls, 4);
}
