// "seqiv": the IV of an 8-byte-IV AEAD (GCM and CCM in their ESP forms) made from the
// caller's sequence number XORed with the transform's random salt, and sent after the
// associated data. A sender that never repeats a sequence number never repeats an IV.
#include "internal.h"

#include <ombri/crypto/aead.h>
#include <ombri/crypto/null.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Wraps a child AEAD so that it runs on a generated IV which the receiver finds in the message. On
// encryption the caller's IV is XORed with the salt, written after the associated data and counted
// as part of it for the child; decryption reads it back from the same place. Both directions build
// the child's request inside the caller's request context, and on encryption a misaligned caller
// IV travels through a heap copy.
constexpr unsigned int SEQIV_IV_BYTES = 8;

// The sub-request's IV was a realigned copy: hand its final value back to the caller.
void seqiv_aead_encrypt_complete2(struct aead_request *req, int err)
{
	struct aead_request *subreq = (struct aead_request *)aead_request_ctx(req);
	// The child may still be using the IV copy here, so it is neither handed back nor freed yet.
	if (err == -EINPROGRESS)
		return;
	if (!err)
		memcpy(req->iv, subreq->iv, SEQIV_IV_BYTES);
	kzfree(subreq->iv);
}

void seqiv_aead_encrypt_complete(struct crypto_async_request *base, int err)
{
	struct aead_request *req = (struct aead_request *)base->data;
	seqiv_aead_encrypt_complete2(req, err);
	aead_request_complete(req, err);
}

int seqiv_aead_encrypt(struct aead_request *req)
{
	struct crypto_aead *geniv = crypto_aead_reqtfm(req);
	struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(geniv);
	struct aead_request *subreq = (struct aead_request *)aead_request_ctx(req);

	// cryptlen counts the 8 IV bytes, and a smaller value would wrap in the subtraction below.
	if (req->cryptlen < SEQIV_IV_BYTES)
		return -EINVAL;
	if (req->src != req->dst) {
		int err = aead_geniv_copy_to_dst(req);
		if (err)
			return err;
	}

	crypto_completion_t compl_ = req->base.complete;
	void *data = req->base.data;
	u8 *info = req->iv;
	if (((unsigned long)info & crypto_aead_alignmask(geniv))) {
		info = (u8 *)kmemdup(req->iv, SEQIV_IV_BYTES,
				     (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC);
		if (!info)
			return -ENOMEM;
		// The copy has to be freed before the caller hears of the result, so the caller's own
		// completion is called from ours.
		compl_ = seqiv_aead_encrypt_complete;
		data = req;
	}

	aead_request_set_tfm(subreq, ctx->child);
	aead_request_set_callback(subreq, req->base.flags, compl_, data);
	aead_request_set_crypt(subreq, req->dst, req->dst, req->cryptlen - SEQIV_IV_BYTES, info);
	// With assoclen 8 and cryptlen 108 the child sees 16 bytes of associated data and 100 of
	// plaintext, and the IV lands at offset 8 of dst.
	aead_request_set_ad(subreq, req->assoclen + SEQIV_IV_BYTES);

	// The XOR comes before the write because decryption uses the sent bytes as they are, without
	// the salt.
	crypto_xor(info, ctx->salt, SEQIV_IV_BYTES);
	scatterwalk_map_and_copy(info, req->dst, req->assoclen, SEQIV_IV_BYTES, 1);

	int err = crypto_aead_encrypt(subreq);
	// A child that finishes at once does not call the completion, so the copy is dealt with here.
	if (info != req->iv)
		seqiv_aead_encrypt_complete2(req, err);
	return err;
}

int seqiv_aead_decrypt(struct aead_request *req)
{
	struct crypto_aead *geniv = crypto_aead_reqtfm(req);
	struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(geniv);
	struct aead_request *subreq = (struct aead_request *)aead_request_ctx(req);

	// The tag is counted in cryptlen as well: with a 16-byte tag, anything below 24 is refused.
	if (req->cryptlen < SEQIV_IV_BYTES + crypto_aead_authsize(geniv))
		return -EINVAL;
	aead_request_set_tfm(subreq, ctx->child);
	aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	aead_request_set_crypt(subreq, req->src, req->dst, req->cryptlen - SEQIV_IV_BYTES, req->iv);
	aead_request_set_ad(subreq, req->assoclen + SEQIV_IV_BYTES);
	scatterwalk_map_and_copy(req->iv, req->src, req->assoclen, SEQIV_IV_BYTES, 0);
	return crypto_aead_decrypt(subreq);
}

int seqiv_aead_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD);
	if (err)
		return err;
	struct aead_instance *inst = aead_geniv_alloc(tmpl, tb, 0, 0);
	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	err = -EINVAL;
	// The XOR, the copies and the lengths above are fixed at 8 bytes, so a child with another IV
	// size cannot be served.
	if (inst->alg.ivsize != SEQIV_IV_BYTES)
		goto free_inst;
	inst->alg.encrypt = seqiv_aead_encrypt;
	inst->alg.decrypt = seqiv_aead_decrypt;
	inst->alg.init = aead_init_geniv;
	inst->alg.exit = aead_exit_geniv;
	inst->alg.base.cra_ctxsize = sizeof(struct aead_geniv_ctx) + inst->alg.ivsize;
	err = aead_register_instance(tmpl, inst);
	if (err)
		goto free_inst;
	return 0;
free_inst:
	aead_geniv_free(inst);
	return err;
}

void seqiv_free(struct crypto_instance *inst) { aead_geniv_free(container_of(inst, struct aead_instance, s.base)); }

struct crypto_template seqiv_tmpl;

} // namespace

int seqiv_module_init(void)
{
	seqiv_tmpl = {};
	crypto_copy_name(seqiv_tmpl.name, "seqiv");
	seqiv_tmpl.create = seqiv_aead_create;
	seqiv_tmpl.free = seqiv_free;
	return crypto_register_template(&seqiv_tmpl);
}
