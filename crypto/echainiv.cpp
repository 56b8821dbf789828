// "echainiv": the IV of a CBC-style AEAD derived from the transform's salt and the caller's
// sequence number by multiplication, and never sent: the IV field goes out as the
// encryption of zeros under the derived IV, the first block of the payload.
#include "internal.h"

#include <ombri/crypto/aead.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Registers an AEAD template that wraps a child AEAD and makes its IVs. Encryption reads the
// sequence number from the last 8 bytes of the caller's IV, writes zeros where the IV field goes,
// and has the child encrypt that field along with the payload, in place in the destination.
// Decryption takes the received field as the child's IV and also counts it as associated data.
// Both work on a subrequest in the request's own context and overwrite req->iv.
int echainiv_encrypt(struct aead_request *req)
{
	struct crypto_aead *geniv = crypto_aead_reqtfm(req);
	struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(geniv);
	struct aead_request *subreq = (struct aead_request *)aead_request_ctx(req);
	unsigned int ivsize = crypto_aead_ivsize(geniv);

	if (req->cryptlen < ivsize)
		return -EINVAL;
	if (req->src != req->dst) {
		int err = aead_geniv_copy_to_dst(req);
		if (err)
			return err;
	}
	aead_request_set_tfm(subreq, ctx->child);
	aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	aead_request_set_crypt(subreq, req->dst, req->dst, req->cryptlen, req->iv);
	aead_request_set_ad(subreq, req->assoclen);

	// The sequence number has to be read before the memset, and the zeros copied out before the
	// loop fills the buffer with the derived IV.
	u64 seq = get_unaligned_be64(req->iv + ivsize - 8);
	memset(req->iv, 0, ivsize);
	scatterwalk_map_and_copy(req->iv, req->dst, req->assoclen, ivsize, 1);
	for (int k = (int)ivsize - 8; k >= 0; k -= 8) {
		u64 a = get_unaligned_le64(ctx->salt + k);
		// Setting the low bit makes the factor odd, so distinct sequence numbers give distinct
		// products modulo 2^64: a salt word of 4 becomes 5, and sequence number 3 gives 15.
		a = (a | 1) * seq;
		put_unaligned_le64(a, req->iv + k);
	}
	return crypto_aead_encrypt(subreq);
}

int echainiv_decrypt(struct aead_request *req)
{
	struct crypto_aead *geniv = crypto_aead_reqtfm(req);
	struct aead_geniv_ctx *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(geniv);
	struct aead_request *subreq = (struct aead_request *)aead_request_ctx(req);
	unsigned int ivsize = crypto_aead_ivsize(geniv);

	if (req->cryptlen < ivsize)
		return -EINVAL;
	aead_request_set_tfm(subreq, ctx->child);
	aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	// With a 16-byte IV, cryptlen 80 and assoclen 8, the child gets 64 bytes to decrypt and 24
	// bytes of associated data.
	aead_request_set_crypt(subreq, req->src, req->dst, req->cryptlen - ivsize, req->iv);
	aead_request_set_ad(subreq, req->assoclen + ivsize);
	scatterwalk_map_and_copy(req->iv, req->src, req->assoclen, ivsize, 0);
	return crypto_aead_decrypt(subreq);
}

void echainiv_free(struct aead_instance *inst) { aead_geniv_free(inst); }

int echainiv_aead_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct aead_instance *inst = aead_geniv_alloc(tmpl, tb, 0, 0);
	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	int err = -EINVAL;
	// Encryption reads 8 bytes from the end of the IV and fills it in 8-byte words, so it needs a
	// nonzero multiple of 8.
	if (!inst->alg.ivsize || inst->alg.ivsize % 8)
		goto free_inst;
	inst->alg.encrypt = echainiv_encrypt;
	inst->alg.decrypt = echainiv_decrypt;
	inst->alg.init = aead_init_geniv;
	inst->alg.exit = aead_exit_geniv;
	inst->alg.base.cra_ctxsize = sizeof(struct aead_geniv_ctx) + inst->alg.ivsize;
	inst->free = echainiv_free;
	err = aead_register_instance(tmpl, inst);
	if (err)
		goto free_inst;
	return 0;
free_inst:
	aead_geniv_free(inst);
	return err;
}

void echainiv_tmpl_free(struct crypto_instance *inst)
{
	aead_geniv_free(container_of(inst, struct aead_instance, s.base));
}

struct crypto_template echainiv_tmpl;

} // namespace

int echainiv_module_init(void)
{
	echainiv_tmpl = {};
	crypto_copy_name(echainiv_tmpl.name, "echainiv");
	echainiv_tmpl.create = echainiv_aead_create;
	echainiv_tmpl.free = echainiv_tmpl_free;
	return crypto_register_template(&echainiv_tmpl);
}
