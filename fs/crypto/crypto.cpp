// The IV of a block for every policy flag, and one cipher run over a contiguous run of
// bytes (a whole name, or blocks of contents) in place or between two buffers.
#include <ombri/crypto/skcipher.h>
#include <ombri/crypto.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/scatterlist.h>
#include <ombri/string.h>

#include "fscrypt_private.h"

namespace {
bool warned_ino_lblk64, warned_lblk32;
} // namespace

extern "C" {

int fscrypt_generate_iv(union fscrypt_iv *iv, u64 lblk, const struct fscrypt_info *ci)
{
	u8 flags = ci->ci_pol.version == FSCRYPT_POLICY_V1 ? ci->ci_pol.v1.flags : ci->ci_pol.v2.flags;
	memset(iv, 0, ci->ci_cipher_mode->ivsize);
	u64 value = lblk;
	if (flags & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64) {
		u64 ino = ci->ci_owner_inode->i_ino;
		// Numbers wider than 32 bits would give two blocks one IV under one key, which XTS
		// turns into a visible equality of their plaintexts: such a block is refused.
		if (lblk > U32_MAX || ino > U32_MAX) {
			if (!warned_ino_lblk64) {
				warned_ino_lblk64 = true;
				WARN(1, "fscrypt: IV_INO_LBLK_64 block %llu of inode %llu does not fit in 32 bits\n",
				     (unsigned long long)lblk, (unsigned long long)ino);
			}
			return -EINVAL;
		}
		value = ino << 32 | lblk;
	} else if (flags & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32) {
		if (lblk > U32_MAX && !warned_lblk32) {
			warned_lblk32 = true;
			WARN(1, "fscrypt: IV_INO_LBLK_32 block %llu does not fit in 32 bits\n", (unsigned long long)lblk);
		}
		value = (u32)(ci->ci_ino_hash32 + (u32)lblk);
	} else if (flags & FSCRYPT_POLICY_FLAG_DIRECT_KEY) {
		memcpy(iv->nonce, ci->ci_file_nonce, FSCRYPT_FILE_NONCE_SIZE);
	}
	iv->lblk_num = cpu_to_le64(value);
	return 0;
}

int fscrypt_crypt_block(const struct fscrypt_info *ci, bool encrypt, u64 lblk, const void *src, void *dst,
			unsigned len, gfp_t gfp)
{
	union fscrypt_iv iv;
	int err = fscrypt_generate_iv(&iv, lblk, ci);
	if (err)
		return err;
	struct crypto_skcipher *tfm = __atomic_load_n(&ci->ci_key.cipher, __ATOMIC_ACQUIRE);
	if (WARN_ON(!tfm || len < FS_CRYPTO_BLOCK_SIZE))
		return -EINVAL;
	struct skcipher_request *req = skcipher_request_alloc(tfm, gfp);
	if (!req)
		return -ENOMEM;
	struct scatterlist sg_src, sg_dst;
	DECLARE_CRYPTO_WAIT(wait);
	sg_init_one(&sg_src, src, len);
	sg_init_one(&sg_dst, dst, len);
	skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG | CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
	skcipher_request_set_crypt(req, &sg_src, &sg_dst, len, &iv);
	err = crypto_wait_req(encrypt ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req), &wait);
	skcipher_request_free(req);
	memzero_explicit(&iv, sizeof(iv));
	if (err)
		fscrypt_msg(ci->ci_owner_inode, KERN_ERR, "%scryption failed for block %llu: %d", encrypt ? "En" : "De",
			    (unsigned long long)lblk, err);
	return err;
}

} // extern "C"
