// HKDF over HMAC-SHA512: the extraction of a pseudorandom key from a version-2 master key
// and the expansion of subkeys under "fscrypt\0" plus a context byte and its info. Every
// intermediate secret is wiped before its memory is given back.
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#include "fscrypt_private.h"

namespace {

// A master key is condensed once into a pseudorandom key that stays loaded in an HMAC transform;
// subkeys are then expanded from that transform in chained 64-byte blocks. fscrypt_hkdf_init must
// have succeeded before fscrypt_hkdf_derive is called, and it sets hmac_tfm only on success.
constexpr unsigned HKDF_HASHLEN = 64;
constexpr char HKDF_PREFIX[] = "fscrypt"; // with its terminating zero: 8 bytes

} // namespace

extern "C" {

int fscrypt_hkdf_init(struct fscrypt_hkdf *hkdf, const u8 *master_key, unsigned int master_key_size)
{
	struct crypto_shash *tfm = crypto_alloc_shash("hmac(sha512)", 0, 0);
	if (IS_ERR(tfm)) {
		fscrypt_msg(nullptr, KERN_ERR, "Error allocating hmac(sha512): %ld", PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	if (WARN_ON(crypto_shash_digestsize(tfm) != HKDF_HASHLEN)) {
		crypto_free_shash(tfm);
		return -EINVAL;
	}
	static const u8 salt[HKDF_HASHLEN] = {};
	u8 prk[HKDF_HASHLEN];
	int err = crypto_shash_setkey(tfm, salt, sizeof(salt));
	if (!err) {
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		err = crypto_shash_digest(desc, master_key, master_key_size, prk);
		shash_desc_zero(desc);
	}
	// The one transform is keyed twice, first with the salt to extract and now with the result, so
	// derivation never needs the master key again.
	if (!err)
		err = crypto_shash_setkey(tfm, prk, sizeof(prk));
	memzero_explicit(prk, sizeof(prk));
	if (err) {
		crypto_free_shash(tfm);
		return err;
	}
	hkdf->hmac_tfm = tfm;
	return 0;
}

int fscrypt_hkdf_derive(const struct fscrypt_hkdf *hkdf, u8 context, const u8 *info, unsigned int infolen, u8 *okm,
			unsigned int okmlen)
{
	// The block counter is a single byte starting at 1, which allows 255 blocks, or 16320 bytes.
	if (okmlen > 255 * HKDF_HASHLEN)
		return -EINVAL;
	SHASH_DESC_ON_STACK(desc, hkdf->hmac_tfm);
	desc->tfm = hkdf->hmac_tfm;
	u8 prev[HKDF_HASHLEN], tmp[HKDF_HASHLEN];
	int err = 0;
	// For 100 bytes the loop runs twice: counter 1 gives bytes 0 to 63, and counter 2, hashed
	// after the first block, gives the other 36.
	for (unsigned i = 0; i < okmlen; i += HKDF_HASHLEN) {
		u8 counter = (u8)(i / HKDF_HASHLEN + 1);
		err = crypto_shash_init(desc);
		if (!err && i)
			err = crypto_shash_update(desc, prev, HKDF_HASHLEN);
		if (!err)
			err = crypto_shash_update(desc, (const u8 *)HKDF_PREFIX, sizeof(HKDF_PREFIX));
		if (!err)
			err = crypto_shash_update(desc, &context, 1);
		if (!err && infolen)
			err = crypto_shash_update(desc, info, infolen);
		if (!err)
			err = crypto_shash_finup(desc, &counter, 1, tmp);
		if (err)
			break;
		unsigned n = okmlen - i < HKDF_HASHLEN ? okmlen - i : HKDF_HASHLEN;
		memcpy(okm + i, tmp, n);
		memcpy(prev, tmp, HKDF_HASHLEN);
	}
	memzero_explicit(prev, sizeof(prev));
	memzero_explicit(tmp, sizeof(tmp));
	shash_desc_zero(desc);
	// Earlier blocks may already be in okm; a failed call leaves no partial key there.
	if (err)
		memzero_explicit(okm, okmlen);
	return err;
}

void fscrypt_hkdf_free(struct fscrypt_hkdf *hkdf)
{
	// Accepts a state without a transform, and clearing the pointer makes a second call harmless.
	if (hkdf->hmac_tfm)
		crypto_free_shash(hkdf->hmac_tfm);
	hkdf->hmac_tfm = nullptr;
}

} // extern "C"
