// "des" and "des3_ede" as single-block ciphers over the library's DES. The library reports
// weak keys and still writes the schedule; whether such a key may be used is the
// transform's request: refused only when the user forbids weak keys, and then the context
// is wiped so nothing of the key stays behind.
#include "internal.h"

#include <ombri/crypto/des.h>
#include <ombri/errno.h>
#include <ombri/string.h>

namespace {

template <typename CTX> int weak_key_policy(struct crypto_tfm *tfm, CTX *dctx, int err)
{
	if (err == -ENOKEY)
		err = (crypto_tfm_get_flags(tfm) & CRYPTO_TFM_REQ_FORBID_WEAK_KEYS) ? -EINVAL : 0;
	if (err) {
		memzero_explicit(dctx, sizeof(*dctx));
		crypto_tfm_set_flags(tfm, CRYPTO_TFM_RES_WEAK_KEY);
	}
	return err;
}

int des_block_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct des_ctx *dctx = (struct des_ctx *)crypto_tfm_ctx(tfm);
	return weak_key_policy(tfm, dctx, des_expand_key(dctx, key, keylen));
}

void des_block_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	des_encrypt((const struct des_ctx *)crypto_tfm_ctx(tfm), dst, src);
}

void des_block_decrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	des_decrypt((const struct des_ctx *)crypto_tfm_ctx(tfm), dst, src);
}

int des3_block_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct des3_ede_ctx *dctx = (struct des3_ede_ctx *)crypto_tfm_ctx(tfm);
	return weak_key_policy(tfm, dctx, des3_ede_expand_key(dctx, key, keylen));
}

void des3_block_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	des3_ede_encrypt((const struct des3_ede_ctx *)crypto_tfm_ctx(tfm), dst, src);
}

void des3_block_decrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	des3_ede_decrypt((const struct des3_ede_ctx *)crypto_tfm_ctx(tfm), dst, src);
}

struct crypto_alg des_algs[2];

void fill(struct crypto_alg *alg, const char *name, const char *driver, unsigned int ctxsize, unsigned int keysize,
	  int (*setkey)(struct crypto_tfm *, const u8 *, unsigned int), void (*enc)(struct crypto_tfm *, u8 *, const u8 *),
	  void (*dec)(struct crypto_tfm *, u8 *, const u8 *))
{
	*alg = {};
	crypto_copy_name(alg->cra_name, name);
	crypto_copy_name(alg->cra_driver_name, driver);
	alg->cra_priority = 100;
	alg->cra_flags = CRYPTO_ALG_TYPE_CIPHER;
	alg->cra_blocksize = DES_BLOCK_SIZE;
	alg->cra_ctxsize = ctxsize;
	alg->cra_cipher.cia_min_keysize = keysize;
	alg->cra_cipher.cia_max_keysize = keysize;
	alg->cra_cipher.cia_setkey = setkey;
	alg->cra_cipher.cia_encrypt = enc;
	alg->cra_cipher.cia_decrypt = dec;
}

} // namespace

int des_generic_mod_init(void)
{
	fill(&des_algs[0], "des", "des-generic", sizeof(struct des_ctx), DES_KEY_SIZE, des_block_setkey,
	     des_block_encrypt, des_block_decrypt);
	fill(&des_algs[1], "des3_ede", "des3_ede-generic", sizeof(struct des3_ede_ctx), DES3_EDE_KEY_SIZE,
	     des3_block_setkey, des3_block_encrypt, des3_block_decrypt);
	return crypto_register_algs(des_algs, 2);
}
