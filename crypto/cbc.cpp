// The "cbc" template. The walk's IV is the chaining value: it ends as the last ciphertext
// block, so consecutive requests chain. Decryption in place keeps the last ciphertext block
// aside and runs from the last block to the first, since each block's plaintext needs the
// ciphertext before it, which an in-place pass front to back would already have overwritten.
#include "internal.h"

#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/log2.h>
#include <ombri/string.h>

namespace {

int cbc_encrypt_segment(struct skcipher_walk *walk, struct crypto_cipher *cipher, unsigned int bsize)
{
	const u8 *src = (const u8 *)walk->src.virt.addr;
	u8 *dst = (u8 *)walk->dst.virt.addr;
	u8 *iv = (u8 *)walk->iv;
	unsigned int nbytes = walk->nbytes;
	do {
		crypto_xor_cpy(dst, src, iv, bsize);
		crypto_cipher_encrypt_one(cipher, dst, dst);
		iv = dst;
		src += bsize;
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);
	memcpy(walk->iv, iv, bsize);
	return (int)nbytes;
}

int cbc_encrypt_inplace(struct skcipher_walk *walk, struct crypto_cipher *cipher, unsigned int bsize)
{
	u8 *src = (u8 *)walk->src.virt.addr;
	u8 *iv = (u8 *)walk->iv;
	unsigned int nbytes = walk->nbytes;
	do {
		crypto_xor(src, iv, bsize);
		crypto_cipher_encrypt_one(cipher, src, src);
		iv = src;
		src += bsize;
	} while ((nbytes -= bsize) >= bsize);
	memcpy(walk->iv, iv, bsize);
	return (int)nbytes;
}

int cbc_decrypt_segment(struct skcipher_walk *walk, struct crypto_cipher *cipher, unsigned int bsize)
{
	const u8 *src = (const u8 *)walk->src.virt.addr;
	u8 *dst = (u8 *)walk->dst.virt.addr;
	const u8 *iv = (const u8 *)walk->iv;
	unsigned int nbytes = walk->nbytes;
	do {
		crypto_cipher_decrypt_one(cipher, dst, src);
		crypto_xor(dst, iv, bsize);
		iv = src;
		src += bsize;
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);
	memcpy(walk->iv, iv, bsize);
	return (int)nbytes;
}

int cbc_decrypt_inplace(struct skcipher_walk *walk, struct crypto_cipher *cipher, unsigned int bsize)
{
	u8 *src = (u8 *)walk->src.virt.addr;
	unsigned int nbytes = walk->nbytes;
	u8 last_iv[MAX_CIPHER_BLOCKSIZE];
	// From the last block to the first.
	src += nbytes - (nbytes & (bsize - 1)) - bsize;
	memcpy(last_iv, src, bsize);
	for (;;) {
		crypto_cipher_decrypt_one(cipher, src, src);
		if ((nbytes -= bsize) < bsize)
			break;
		crypto_xor(src, src - bsize, bsize);
		src -= bsize;
	}
	crypto_xor(src, (const u8 *)walk->iv, bsize);
	memcpy(walk->iv, last_iv, bsize);
	return (int)nbytes;
}

int crypto_cbc_crypt(struct skcipher_request *req, bool enc)
{
	struct crypto_cipher *cipher = skcipher_cipher_simple(crypto_skcipher_reqtfm(req));
	const unsigned int bsize = crypto_cipher_blocksize(cipher);
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes) {
		bool inplace = walk.src.virt.addr == walk.dst.virt.addr;
		int left;
		if (enc)
			left = inplace ? cbc_encrypt_inplace(&walk, cipher, bsize) : cbc_encrypt_segment(&walk, cipher, bsize);
		else
			left = inplace ? cbc_decrypt_inplace(&walk, cipher, bsize) : cbc_decrypt_segment(&walk, cipher, bsize);
		err = skcipher_walk_done(&walk, left);
	}
	return err;
}

int crypto_cbc_encrypt(struct skcipher_request *req) { return crypto_cbc_crypt(req, true); }
int crypto_cbc_decrypt(struct skcipher_request *req) { return crypto_cbc_crypt(req, false); }

int crypto_cbc_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_alg *cipher_alg;
	struct skcipher_instance *inst = skcipher_alloc_instance_simple(tmpl, tb, &cipher_alg);
	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);
	int err = -EINVAL;
	// The walk's partial-block arithmetic masks with the block size.
	if (!is_power_of_2(cipher_alg->cra_blocksize))
		goto out_free_inst;
	inst->alg.encrypt = crypto_cbc_encrypt;
	inst->alg.decrypt = crypto_cbc_decrypt;
	err = skcipher_register_instance(tmpl, inst);
	if (err) {
out_free_inst:
		inst->free(inst);
	}
	crypto_mod_put(cipher_alg);
	return err;
}

struct crypto_template crypto_cbc_tmpl;

} // namespace

int crypto_cbc_module_init(void)
{
	crypto_cbc_tmpl = {};
	crypto_copy_name(crypto_cbc_tmpl.name, "cbc");
	crypto_cbc_tmpl.create = crypto_cbc_create;
	return crypto_register_template(&crypto_cbc_tmpl);
}
