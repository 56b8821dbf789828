// The "authencesn" template: encrypt-then-MAC for ESP with extended sequence numbers. The
// MAC covers the high half of the sequence number as if it followed the payload, though
// ESP never sends it: the caller puts it in bytes 4-7 of the associated data, and around
// the hashing the template moves it behind the payload (bytes 0-3 moving up to 4-7) and
// back. Decryption checks the tag before anything is decrypted.
#include "aead_pair.h"
#include "internal.h"

#include <ombri/crypto/aead.h>
#include <ombri/crypto/authenc.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/null.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

struct authencesn_tfm_state {
	unsigned int subreq_offset;
	struct crypto_ahash *auth;
	struct crypto_skcipher *enc;
	struct crypto_sync_skcipher *null;
};
static_assert(sizeof(struct authencesn_tfm_state) == 32);

// The scatterlists past a prefix of the buffers; then the computed and the received tag
// and, at subreq_offset, the sub-request.
struct authencesn_request_ctx {
	struct scatterlist src[2];
	struct scatterlist dst[2];
	char tail[] CRYPTO_MINALIGN_ATTR;
};

// The associated data's first 8 bytes are the SPI and the high sequence word.
constexpr unsigned int ESN_HEAD = 8;

struct authencesn_tfm_state *state_of(struct crypto_aead *aead)
{
	return (struct authencesn_tfm_state *)crypto_aead_ctx(aead);
}

struct authencesn_request_ctx *rctx_of(struct aead_request *req)
{
	return (struct authencesn_request_ctx *)aead_request_ctx(req);
}

u8 *ohash_of(struct aead_request *req)
{
	struct crypto_ahash *auth = state_of(crypto_aead_reqtfm(req))->auth;
	unsigned long mask = crypto_ahash_alignmask(auth);
	return (u8 *)(((unsigned long)rctx_of(req)->tail + mask) & ~mask);
}

u8 *ihash_of(struct aead_request *req)
{
	return ohash_of(req) + crypto_ahash_digestsize(state_of(crypto_aead_reqtfm(req))->auth);
}

void *subreq_of(struct aead_request *req)
{
	return rctx_of(req)->tail + state_of(crypto_aead_reqtfm(req))->subreq_offset;
}

int authencesn_set_keys(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
	struct authencesn_tfm_state *st = state_of(aead);
	return crypto_authenc_setkey_pair(aead, st->auth, st->enc, key, keylen);
}

int authencesn_set_tag_size(struct crypto_aead *aead, unsigned int authsize)
{
	return authsize > 0 && authsize < 4 ? -EINVAL : 0;
}

int authencesn_copy(struct aead_request *req, unsigned int len)
{
	SYNC_SKCIPHER_REQUEST_ON_STACK(nreq, state_of(crypto_aead_reqtfm(req))->null);
	skcipher_request_set_sync_tfm(nreq, state_of(crypto_aead_reqtfm(req))->null);
	skcipher_request_set_callback(nreq, aead_request_flags(req), nullptr, nullptr);
	skcipher_request_set_crypt(nreq, req->src, req->dst, len, nullptr);
	return crypto_skcipher_encrypt(nreq);
}

// A, B at bytes 0-7 of the destination: A to 4-7, B to L..L+3.
void esn_move_out(struct aead_request *req, unsigned int L)
{
	u32 tmp[2];
	scatterwalk_map_and_copy(tmp, req->dst, 0, ESN_HEAD, 0);
	scatterwalk_map_and_copy(&tmp[0], req->dst, 4, 4, 1);
	scatterwalk_map_and_copy(&tmp[1], req->dst, L, 4, 1);
}

void esn_move_back(struct aead_request *req, unsigned int L)
{
	u32 tmp[2];
	scatterwalk_map_and_copy(&tmp[0], req->dst, 4, 4, 0);
	scatterwalk_map_and_copy(&tmp[1], req->dst, L, 4, 0);
	scatterwalk_map_and_copy(tmp, req->dst, 0, ESN_HEAD, 1);
}

// The hash over destination bytes 4 to 4 + L (A, the rest of the associated data, the
// payload, B), with the bytes moved out; the moves are undone by the caller.
int esn_digest(struct aead_request *req, unsigned int L, unsigned int flags, crypto_completion_t done)
{
	struct authencesn_tfm_state *st = state_of(crypto_aead_reqtfm(req));
	struct ahash_request *ahreq = (struct ahash_request *)subreq_of(req);
	esn_move_out(req, L);
	struct scatterlist *sg = scatterwalk_ffwd(rctx_of(req)->dst, req->dst, 4);
	ahash_request_set_tfm(ahreq, st->auth);
	ahash_request_set_crypt(ahreq, sg, ohash_of(req), L);
	ahash_request_set_callback(ahreq, flags, done, req);
	return crypto_ahash_digest(ahreq);
}

void authencesn_seal_tail(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	unsigned int L = req->assoclen + req->cryptlen;
	esn_move_back(req, L);
	scatterwalk_map_and_copy(ohash_of(req), req->dst, L, crypto_aead_authsize(aead), 1);
}

void authencesn_seal_hash_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	if (!err)
		authencesn_seal_tail(req);
	aead_request_complete(req, err);
}

int authencesn_seal_hash(struct aead_request *req, unsigned int flags)
{
	if (!crypto_aead_authsize(crypto_aead_reqtfm(req)))
		return 0;
	int err = esn_digest(req, req->assoclen + req->cryptlen, flags, authencesn_seal_hash_done);
	if (err)
		return err;
	authencesn_seal_tail(req);
	return 0;
}

void authencesn_seal_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	if (!err) {
		err = authencesn_seal_hash(req, 0);
		if (err == -EINPROGRESS)
			return;
	}
	aead_request_complete(req, err);
}

int authencesn_seal(struct aead_request *req)
{
	struct authencesn_tfm_state *st = state_of(crypto_aead_reqtfm(req));
	struct authencesn_request_ctx *rctx = rctx_of(req);
	struct skcipher_request *skreq = (struct skcipher_request *)subreq_of(req);
	// The moves read and write the associated data's first 8 bytes.
	if (req->assoclen < ESN_HEAD)
		return -EINVAL;
	struct scatterlist *src = scatterwalk_ffwd(rctx->src, req->src, req->assoclen), *dst = src;
	if (req->src != req->dst) {
		int err = authencesn_copy(req, req->assoclen);
		if (err)
			return err;
		dst = scatterwalk_ffwd(rctx->dst, req->dst, req->assoclen);
	}
	skcipher_request_set_tfm(skreq, st->enc);
	skcipher_request_set_callback(skreq, aead_request_flags(req), authencesn_seal_done, req);
	skcipher_request_set_crypt(skreq, src, dst, req->cryptlen, req->iv);
	int err = crypto_skcipher_encrypt(skreq);
	if (err)
		return err;
	return authencesn_seal_hash(req, aead_request_flags(req));
}

// After the hash (if any): the bytes back, the tags compared, then the payload decrypted
// in the destination, completing straight to the caller.
int authencesn_open_tail(struct aead_request *req, unsigned int flags)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	struct authencesn_tfm_state *st = state_of(aead);
	unsigned int authsize = crypto_aead_authsize(aead), n = req->cryptlen - authsize;
	if (authsize) {
		esn_move_back(req, req->assoclen + n);
		if (crypto_memneq(ihash_of(req), ohash_of(req), authsize))
			return -EBADMSG;
	}
	struct skcipher_request *skreq = (struct skcipher_request *)subreq_of(req);
	struct scatterlist *dst = scatterwalk_ffwd(rctx_of(req)->dst, req->dst, req->assoclen);
	skcipher_request_set_tfm(skreq, st->enc);
	skcipher_request_set_callback(skreq, flags, req->base.complete, req->base.data);
	skcipher_request_set_crypt(skreq, dst, dst, n, req->iv);
	return crypto_skcipher_decrypt(skreq);
}

void authencesn_open_hash_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	if (!err) {
		err = authencesn_open_tail(req, 0);
		if (err == -EINPROGRESS)
			return;
	}
	aead_request_complete(req, err);
}

int authencesn_open(struct aead_request *req)
{
	struct crypto_aead *aead = crypto_aead_reqtfm(req);
	unsigned int authsize = crypto_aead_authsize(aead);
	if (req->assoclen < ESN_HEAD || req->cryptlen < authsize)
		return -EINVAL;
	unsigned int n = req->cryptlen - authsize, L = req->assoclen + n;
	if (req->src != req->dst) {
		int err = authencesn_copy(req, L);
		if (err)
			return err;
	}
	// Before the move: in place, the move writes over the tag's first bytes.
	scatterwalk_map_and_copy(ihash_of(req), req->src, L, authsize, 0);
	if (authsize) {
		int err = esn_digest(req, L, aead_request_flags(req), authencesn_open_hash_done);
		if (err)
			return err;
	}
	return authencesn_open_tail(req, aead_request_flags(req));
}

int authencesn_tfm_setup(struct crypto_aead *aead)
{
	struct authencesn_tfm_state *st = state_of(aead);
	int err = crypto_aead_pair_init(aead, &st->auth, &st->enc, &st->null);
	if (err)
		return err;
	// Both tags, on the hash's alignment, then the sub-request on a request's alignment.
	unsigned int mask = crypto_ahash_alignmask(st->auth);
	st->subreq_offset = (2 * crypto_ahash_digestsize(st->auth) + mask + CRYPTO_MINALIGN - 1) &
			    ~(unsigned int)(CRYPTO_MINALIGN - 1);
	crypto_aead_set_reqsize(aead, (unsigned int)sizeof(struct authencesn_request_ctx) + st->subreq_offset +
					      crypto_aead_pair_subreq_size(st->auth, st->enc));
	return 0;
}

void authencesn_tfm_teardown(struct crypto_aead *aead)
{
	struct authencesn_tfm_state *st = state_of(aead);
	crypto_aead_pair_exit(st->auth, st->enc, true);
}

const struct crypto_aead_form_ops authencesn_ops = {authencesn_tfm_setup,    authencesn_tfm_teardown,
						    authencesn_set_keys,     authencesn_set_tag_size,
						    authencesn_seal,         authencesn_open};

int authencesn_instance_build(struct crypto_template *tmpl, struct rtattr **tb)
{
	return crypto_authenc_form_create(tmpl, tb, sizeof(struct crypto_aead_pair_spawns),
					  sizeof(struct authencesn_tfm_state), &authencesn_ops, nullptr);
}

struct crypto_template authencesn_tmpl;

} // namespace

int crypto_authenc_esn_module_init(void)
{
	authencesn_tmpl = {};
	crypto_copy_name(authencesn_tmpl.name, "authencesn");
	authencesn_tmpl.create = authencesn_instance_build;
	return crypto_register_template(&authencesn_tmpl);
}
