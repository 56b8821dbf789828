// The "ecb" template: every whole block through the single-block cipher on its own. A
// length that is not a multiple of the block size is the walk's to refuse.
#include "internal.h"

#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>

namespace {

int crypto_ecb_crypt(struct skcipher_request *req, bool enc)
{
	struct crypto_cipher *cipher = skcipher_cipher_simple(crypto_skcipher_reqtfm(req));
	const unsigned int bsize = crypto_cipher_blocksize(cipher);
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);
	unsigned int nbytes;
	while ((nbytes = walk.nbytes) != 0) {
		const u8 *src = (const u8 *)walk.src.virt.addr;
		u8 *dst = (u8 *)walk.dst.virt.addr;
		do {
			if (enc)
				crypto_cipher_encrypt_one(cipher, dst, src);
			else
				crypto_cipher_decrypt_one(cipher, dst, src);
			src += bsize;
			dst += bsize;
		} while ((nbytes -= bsize) >= bsize);
		err = skcipher_walk_done(&walk, (int)nbytes);
	}
	return err;
}

int crypto_ecb_encrypt(struct skcipher_request *req) { return crypto_ecb_crypt(req, true); }
int crypto_ecb_decrypt(struct skcipher_request *req) { return crypto_ecb_crypt(req, false); }

int crypto_ecb_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_alg *cipher_alg;
	struct skcipher_instance *inst = skcipher_alloc_instance_simple(tmpl, tb, &cipher_alg);
	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	inst->alg.ivsize = 0; // ECB has no IV
	inst->alg.encrypt = crypto_ecb_encrypt;
	inst->alg.decrypt = crypto_ecb_decrypt;
	int err = skcipher_register_instance(tmpl, inst);
	if (err)
		inst->free(inst);
	crypto_mod_put(cipher_alg);
	return err;
}

struct crypto_template crypto_ecb_tmpl;

} // namespace

int crypto_ecb_module_init(void)
{
	crypto_ecb_tmpl = {};
	crypto_copy_name(crypto_ecb_tmpl.name, "ecb");
	crypto_ecb_tmpl.create = crypto_ecb_create;
	return crypto_register_template(&crypto_ecb_tmpl);
}
