// The "authenc" template: encrypt-then-MAC from a hash and a cipher. Encryption encrypts
// the payload and then authenticates associated data and ciphertext; decryption checks the
// tag in constant time before anything is decrypted, so a forged message leaves the
// destination as it was. The key blob's parser is shared with the ESSIV template.
#include "aead_pair.h"
#include "internal.h"

#include <ombri/crypto/aead.h>
#include <ombri/crypto/authenc.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/null.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

// Combines an asynchronous hash and a cipher into one AEAD, after splitting a combined key blob
// between them. Encryption runs the cipher and then crypto_authenc_genicv; decryption runs the
// hash and then crypto_authenc_decrypt_tail. Either first step may finish later, in which case its
// completion callback continues with the same second step. The request context holds the tags and
// one sub-request area that hash and cipher use in turn, so one must finish before the other is
// set up.
int crypto_authenc_extractkeys(struct crypto_authenc_keys *keys, const u8 *key, unsigned int keylen)
{
	// The parameter record's header: length and type in host order.
	if (keylen < 4)
		return -EINVAL;
	u16 rta_len, rta_type;
	memcpy(&rta_len, key, sizeof(rta_len));
	memcpy(&rta_type, key + 2, sizeof(rta_type));
	// The 8 bytes are the 4-byte header and a 4-byte big-endian cipher key length. Testing against
	// keylen keeps the read at key + 4 inside the blob.
	if (rta_len != 8 || rta_len > keylen)
		return -EINVAL;
	if (rta_type != CRYPTO_AUTHENC_KEYA_PARAM)
		return -EINVAL;
	u32 enckeylen = get_unaligned_be32(key + 4);
	key += rta_len;
	keylen -= rta_len;
	if (keylen < enckeylen)
		return -EINVAL;
	keys->enckeylen = enckeylen;
	// The authentication key comes first and takes what the cipher key leaves. A 56-byte blob with
	// enckeylen 16 has 48 bytes after the header: 32 for authentication, then 16 for the cipher.
	keys->authkeylen = keylen - enckeylen;
	// Both pointers refer to the caller's blob, so they are valid only as long as it is.
	keys->authkey = key;
	keys->enckey = key + keys->authkeylen;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_authenc_extractkeys);

int crypto_authenc_setkey_pair(struct crypto_aead *authenc, struct crypto_ahash *auth, struct crypto_skcipher *enc,
			       const u8 *key, unsigned int keylen)
{
	struct crypto_authenc_keys keys;
	int err = crypto_authenc_extractkeys(&keys, key, keylen);
	if (err) {
		crypto_aead_set_flags(authenc, CRYPTO_TFM_RES_BAD_KEY_LEN);
		err = -EINVAL;
		goto out;
	}
	// If the cipher refuses its key after this succeeds, the hash keeps the new one; the error
	// means the pair is not consistently keyed.
	err = crypto_aead_setkey_ahash(authenc, auth, keys.authkey, keys.authkeylen);
	if (!err)
		err = crypto_aead_setkey_skcipher(authenc, enc, keys.enckey, keys.enckeylen);
out:
	// A plain memset of a local about to go out of scope could be optimized away.
	memzero_explicit(&keys, sizeof(keys));
	return err;
}
EXPORT_SYMBOL_GPL(crypto_authenc_setkey_pair);

namespace {

struct authenc_instance_ctx {
	struct crypto_aead_pair_spawns spawns;
	// Offset of the sub-request within the request context's tail, computed once per instance by
	// crypto_authenc_prepare.
	unsigned int reqoff;
};

struct crypto_authenc_ctx {
	struct crypto_ahash *auth;
	struct crypto_skcipher *enc;
	struct crypto_sync_skcipher *null;
};
static_assert(sizeof(struct crypto_authenc_ctx) == 24);

// The scatterlists past the associated data; then the tag areas and, at reqoff, the
// sub-request.
struct authenc_request_ctx {
	struct scatterlist src[2];
	struct scatterlist dst[2];
	char tail[] CRYPTO_MINALIGN_ATTR;
};

struct authenc_instance_ctx *ictx_of(struct crypto_aead *authenc)
{
	return (struct authenc_instance_ctx *)aead_instance_ctx(aead_alg_instance(authenc));
}

// Rounds the start of tail up to the hash's alignment. With a mask of 7, an address ending in 4
// moves up by 4 bytes; crypto_authenc_prepare reserves the mask as slack for this.
u8 *computed_tag(struct authenc_request_ctx *areq_ctx, struct crypto_ahash *auth)
{
	unsigned long mask = crypto_ahash_alignmask(auth);
	return (u8 *)(((unsigned long)areq_ctx->tail + mask) & ~mask);
}

int crypto_authenc_setkey(struct crypto_aead *authenc, const u8 *key, unsigned int keylen)
{
	struct crypto_authenc_ctx *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	return crypto_authenc_setkey_pair(authenc, ctx->auth, ctx->enc, key, keylen);
}

// Finishes encryption when the hash completed asynchronously. The tag is written only on success,
// and the caller is told in either case.
void authenc_geniv_ahash_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	struct authenc_request_ctx *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	struct crypto_authenc_ctx *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	if (!err)
		scatterwalk_map_and_copy(computed_tag(areq_ctx, ctx->auth), req->dst, req->assoclen + req->cryptlen,
					 crypto_aead_authsize(authenc), 1);
	aead_request_complete(req, err);
}

// The tag over associated data and ciphertext, written after the ciphertext.
int crypto_authenc_genicv(struct aead_request *req, unsigned int flags)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	struct authenc_instance_ctx *ictx = ictx_of(authenc);
	struct crypto_authenc_ctx *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	struct crypto_ahash *auth = ctx->auth;
	struct authenc_request_ctx *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	// Uses the memory of the cipher's sub-request, which is finished by the time this is called.
	struct ahash_request *ahreq = (struct ahash_request *)(areq_ctx->tail + ictx->reqoff);
	u8 *hash = computed_tag(areq_ctx, auth);
	ahash_request_set_tfm(ahreq, auth);
	// The hash reads the destination, so the associated data must already be there along with the
	// ciphertext.
	ahash_request_set_crypt(ahreq, req->dst, hash, req->assoclen + req->cryptlen);
	ahash_request_set_callback(ahreq, flags, authenc_geniv_ahash_done, req);
	int err = crypto_ahash_digest(ahreq);
	if (err)
		return err;
	// Only authsize bytes are written, so a shorter tag is the leading part of the digest.
	scatterwalk_map_and_copy(hash, req->dst, req->assoclen + req->cryptlen, crypto_aead_authsize(authenc), 1);
	return 0;
}

void crypto_authenc_encrypt_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	// The cipher's backlog notice is not the caller's: the request goes on.
	if (err == -EINPROGRESS)
		return;
	if (!err) {
		// Flags are 0 because a completion callback may run where sleeping is not allowed, even if
		// the caller's own flags permit it. On -EINPROGRESS the hash's callback completes the
		// request instead.
		err = crypto_authenc_genicv(req, 0);
		if (err == -EINPROGRESS)
			return;
	}
	aead_request_complete(req, err);
}

// Copies the associated data through the null cipher, which passes bytes unchanged between
// scatterlists. The transform is synchronous, so the on-stack request is finished before this
// returns.
int crypto_authenc_copy_assoc(struct aead_request *req)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	struct crypto_authenc_ctx *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	SYNC_SKCIPHER_REQUEST_ON_STACK(skreq, ctx->null);
	skcipher_request_set_sync_tfm(skreq, ctx->null);
	skcipher_request_set_callback(skreq, aead_request_flags(req), nullptr, nullptr);
	skcipher_request_set_crypt(skreq, req->src, req->dst, req->assoclen, nullptr);
	return crypto_skcipher_encrypt(skreq);
}

int crypto_authenc_encrypt(struct aead_request *req)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	struct authenc_instance_ctx *ictx = ictx_of(authenc);
	struct crypto_authenc_ctx *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	struct authenc_request_ctx *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	struct skcipher_request *skreq = (struct skcipher_request *)(areq_ctx->tail + ictx->reqoff);
	// Skips the associated data, which is authenticated but not encrypted. In place, source and
	// destination are the same list.
	struct scatterlist *src = scatterwalk_ffwd(areq_ctx->src, req->src, req->assoclen), *dst = src;
	if (req->src != req->dst) {
		int err = crypto_authenc_copy_assoc(req);
		if (err)
			return err;
		dst = scatterwalk_ffwd(areq_ctx->dst, req->dst, req->assoclen);
	}
	skcipher_request_set_tfm(skreq, ctx->enc);
	skcipher_request_set_callback(skreq, aead_request_flags(req), crypto_authenc_encrypt_done, req);
	skcipher_request_set_crypt(skreq, src, dst, req->cryptlen, req->iv);
	int err = crypto_skcipher_encrypt(skreq);
	// This includes -EINPROGRESS, after which crypto_authenc_encrypt_done adds the tag; carrying
	// on here would hash unfinished ciphertext.
	if (err)
		return err;
	return crypto_authenc_genicv(req, aead_request_flags(req));
}

// Second half of decryption, entered once the computed tag is in place, either directly or from
// authenc_verify_ahash_done.
int crypto_authenc_decrypt_tail(struct aead_request *req, unsigned int flags)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	struct authenc_instance_ctx *ictx = ictx_of(authenc);
	struct crypto_authenc_ctx *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	struct authenc_request_ctx *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	unsigned int authsize = crypto_aead_authsize(authenc);
	struct skcipher_request *skreq = (struct skcipher_request *)(areq_ctx->tail + ictx->reqoff);
	// The received tag goes right behind the compared part of the computed one. With a 32-byte
	// digest and authsize 16 it overwrites digest bytes 16 to 31, which are not compared.
	u8 *hash = computed_tag(areq_ctx, ctx->auth), *ihash = hash + authsize;
	// On decryption cryptlen includes the tag. With assoclen 16, cryptlen 48 and authsize 16, the
	// tag starts at offset 48 and the ciphertext is 32 bytes.
	scatterwalk_map_and_copy(ihash, req->src, req->assoclen + req->cryptlen - authsize, authsize, 0);
	if (crypto_memneq(ihash, hash, authsize))
		return -EBADMSG;
	struct scatterlist *src = scatterwalk_ffwd(areq_ctx->src, req->src, req->assoclen), *dst = src;
	if (req->src != req->dst)
		dst = scatterwalk_ffwd(areq_ctx->dst, req->dst, req->assoclen);
	skcipher_request_set_tfm(skreq, ctx->enc);
	// Nothing remains to be done after the cipher, so it completes straight to the caller's
	// callback. Setting up this request overwrites the hash's, but the tags lie before reqoff and
	// were already compared.
	skcipher_request_set_callback(skreq, flags, req->base.complete, req->base.data);
	skcipher_request_set_crypt(skreq, src, dst, req->cryptlen - authsize, req->iv);
	return crypto_skcipher_decrypt(skreq);
}

void authenc_verify_ahash_done(struct crypto_async_request *areq, int err)
{
	struct aead_request *req = (struct aead_request *)areq->data;
	if (!err) {
		// A mismatch comes back as -EBADMSG and is passed to the caller below.
		err = crypto_authenc_decrypt_tail(req, 0);
		if (err == -EINPROGRESS)
			return;
	}
	aead_request_complete(req, err);
}

int crypto_authenc_decrypt(struct aead_request *req)
{
	struct crypto_aead *authenc = crypto_aead_reqtfm(req);
	struct authenc_instance_ctx *ictx = ictx_of(authenc);
	struct crypto_authenc_ctx *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(authenc);
	struct authenc_request_ctx *areq_ctx = (struct authenc_request_ctx *)aead_request_ctx(req);
	unsigned int authsize = crypto_aead_authsize(authenc);
	struct ahash_request *ahreq = (struct ahash_request *)(areq_ctx->tail + ictx->reqoff);
	ahash_request_set_tfm(ahreq, ctx->auth);
	// Hashes the associated data and ciphertext but not the received tag, reading from the source
	// since nothing has been decrypted yet.
	ahash_request_set_crypt(ahreq, req->src, computed_tag(areq_ctx, ctx->auth),
				req->assoclen + req->cryptlen - authsize);
	ahash_request_set_callback(ahreq, aead_request_flags(req), authenc_verify_ahash_done, req);
	int err = crypto_ahash_digest(ahreq);
	if (err)
		return err;
	return crypto_authenc_decrypt_tail(req, aead_request_flags(req));
}

int crypto_authenc_init_tfm(struct crypto_aead *tfm)
{
	struct crypto_authenc_ctx *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(tfm);
	int err = crypto_aead_pair_init(tfm, &ctx->auth, &ctx->enc, &ctx->null);
	if (err)
		return err;
	// The sub-request size depends on the algorithms chosen, so this must follow
	// crypto_aead_pair_init. The sum covers the scatterlists, the tag area up to reqoff and the
	// shared sub-request.
	crypto_aead_set_reqsize(tfm, (unsigned int)sizeof(struct authenc_request_ctx) + ictx_of(tfm)->reqoff +
					     crypto_aead_pair_subreq_size(ctx->auth, ctx->enc));
	return 0;
}

void crypto_authenc_exit_tfm(struct crypto_aead *tfm)
{
	struct crypto_authenc_ctx *ctx = (struct crypto_authenc_ctx *)crypto_aead_ctx(tfm);
	crypto_aead_pair_exit(ctx->auth, ctx->enc, true);
}

// Two tags (computed and received), then the sub-request on a request's alignment.
void crypto_authenc_prepare(struct aead_instance *inst, const struct hash_alg_common *auth)
{
	struct authenc_instance_ctx *ctx = (struct authenc_instance_ctx *)aead_instance_ctx(inst);
	// Rounds two digests plus the alignment slack up to a multiple of CRYPTO_MINALIGN. With
	// 20-byte digests, a mask of 3 and a CRYPTO_MINALIGN of 8, 43 bytes are needed and (43 + 7) &
	// ~7 gives 48.
	ctx->reqoff = (2 * auth->digestsize + auth->base.cra_alignmask + CRYPTO_MINALIGN - 1) &
		      ~(unsigned int)(CRYPTO_MINALIGN - 1);
}

// Filled by position, so the entries must follow the order of the struct's members.
const struct crypto_aead_form_ops crypto_authenc_ops = {crypto_authenc_init_tfm, crypto_authenc_exit_tfm,
							crypto_authenc_setkey,   nullptr,
							crypto_authenc_encrypt,  crypto_authenc_decrypt};

// The context sizes go along with the callbacks so that the shared code can allocate for this
// template; crypto_authenc_prepare supplies the offset that depends on the hash.
int crypto_authenc_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	return crypto_authenc_form_create(tmpl, tb, sizeof(struct authenc_instance_ctx),
					  sizeof(struct crypto_authenc_ctx), &crypto_authenc_ops, crypto_authenc_prepare);
}

struct crypto_template crypto_authenc_tmpl;

} // namespace

int crypto_authenc_module_init(void)
{
	// The template is filled in completely before it is registered, as it can be used from then
	// on.
	crypto_authenc_tmpl = {};
	crypto_copy_name(crypto_authenc_tmpl.name, "authenc");
	crypto_authenc_tmpl.create = crypto_authenc_create;
	return crypto_register_template(&crypto_authenc_tmpl);
}
