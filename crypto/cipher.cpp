// The single-block cipher's and the compressor's operation tables: no type record, so the
// transform carries them itself. Keys and blocks at unaligned addresses go through aligned
// copies, so an algorithm with an alignment mask sees only aligned ones.
#include "internal.h"
#include "legacy_cipher.h"

#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Fills in the function pointers through which a single-block cipher or a compressor transform is
// called. The choice is made once per transform: a cipher without an alignment mask gets the
// algorithm's own block functions, while one with a mask gets wrappers that look at both addresses
// on each call and detour through a stack copy when either is misaligned. Keys go through
// crypto_legacy_setkey, which checks the length and uses a heap copy in the same case.
u8 *cipher_align_ptr(u8 *p, unsigned long mask) { return (u8 *)(((unsigned long)p + mask) & ~mask); }

int cipher_setkey_alg(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->__crt_alg->cra_cipher.cia_setkey(tfm, key, keylen);
}

int cipher_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	// Result bits left by an earlier call are dropped first, so a bad-length flag seen afterwards
	// belongs to this key.
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	return crypto_legacy_setkey(tfm, key, keylen, cia->cia_min_keysize, cia->cia_max_keysize, cipher_setkey_alg);
}

void cipher_crypt_unaligned(void (*fn)(struct crypto_tfm *, u8 *, const u8 *), struct crypto_tfm *tfm, u8 *dst,
			    const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int size = crypto_tfm_alg_blocksize(tfm);
	u8 buffer[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
	// Aligning moves the pointer up by at most alignmask bytes, which the extra room in the buffer
	// covers: with mask 15, 0x1003 becomes 0x1010.
	u8 *tmp = cipher_align_ptr(buffer, alignmask);
	memcpy(tmp, src, size);
	fn(tfm, tmp, tmp);
	memcpy(dst, tmp, size);
}

void cipher_encrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
	// OR-ing the addresses tests both at once: with mask 3, 0x1000 and 0x2002 leave 2, so the copy
	// is taken.
	if (((unsigned long)dst | (unsigned long)src) & alignmask) {
		cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
		return;
	}
	cipher->cia_encrypt(tfm, dst, src);
}

void cipher_decrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
	if (((unsigned long)dst | (unsigned long)src) & alignmask) {
		cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
		return;
	}
	cipher->cia_decrypt(tfm, dst, src);
}

int crypto_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->__crt_alg->cra_compress.coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->__crt_alg->cra_compress.coa_decompress(tfm, src, slen, dst, dlen);
}

} // namespace

int crypto_legacy_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen, unsigned int min_keysize,
			 unsigned int max_keysize, int (*set)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen))
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	// Both bounds are inclusive. A rejected length is reported twice, as a flag on the transform
	// and as -EINVAL, and the algorithm's own function is not called.
	if (keylen < min_keysize || keylen > max_keysize) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	if (!((unsigned long)key & alignmask))
		return set(tfm, key, keylen);
	// GFP_ATOMIC keeps the allocation from sleeping, so callers in atomic context can set a
	// misaligned key, at the price of a possible -ENOMEM.
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = cipher_align_ptr(buffer, alignmask);
	memcpy(alignbuffer, key, keylen);
	int ret = set(tfm, alignbuffer, keylen);
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

int crypto_init_cipher_ops(struct crypto_tfm *tfm)
{
	struct cipher_tfm *ops = &tfm->crt_cipher;
	struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
	ops->cit_setkey = cipher_setkey;
	ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
	ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
	return 0;
}

int crypto_init_compress_ops(struct crypto_tfm *tfm)
{
	struct compress_tfm *ops = &tfm->crt_compress;
	ops->cot_compress = crypto_compress;
	ops->cot_decompress = crypto_decompress;
	return 0;
}
