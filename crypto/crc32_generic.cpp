// "crc32c" and "crc32" as keyed synchronous hashes over the library's CRC routines. Their
// conventions differ and users rely on it: "crc32c" seeds with all ones and inverts its
// output (the standard CRC-32C); "crc32" seeds with zero and does not invert (a raw CRC
// whose seed and final inversion are the caller's business). The key is the seed.
#include "internal.h"

#include <ombri/crc32.h>
#include <ombri/crypto/hash.h>
#include <ombri/errno.h>
#include <ombri/unaligned.h>

namespace {

struct crc_key_ctx {
	u32 seed;
};
struct crc_desc_ctx {
	u32 value;
};

using crc_fn = u32 (*)(u32, unsigned char const *, size_t);

template <crc_fn CRC, u32 SEED, u32 OUT_XOR> struct crc_shash {
	static int cra_init(struct crypto_tfm *tfm)
	{
		((struct crc_key_ctx *)crypto_tfm_ctx(tfm))->seed = SEED;
		return 0;
	}
	static int setkey(struct crypto_shash *hash, const u8 *key, unsigned int keylen)
	{
		if (keylen != sizeof(u32)) {
			crypto_shash_set_flags(hash, CRYPTO_TFM_RES_BAD_KEY_LEN);
			return -EINVAL;
		}
		((struct crc_key_ctx *)crypto_shash_ctx(hash))->seed = get_unaligned_le32(key);
		return 0;
	}
	static int init(struct shash_desc *desc)
	{
		((struct crc_desc_ctx *)shash_desc_ctx(desc))->value =
			((struct crc_key_ctx *)crypto_shash_ctx(desc->tfm))->seed;
		return 0;
	}
	static int update(struct shash_desc *desc, const u8 *data, unsigned int len)
	{
		struct crc_desc_ctx *ctx = (struct crc_desc_ctx *)shash_desc_ctx(desc);
		ctx->value = CRC(ctx->value, data, len);
		return 0;
	}
	static int final(struct shash_desc *desc, u8 *out)
	{
		put_unaligned_le32(((struct crc_desc_ctx *)shash_desc_ctx(desc))->value ^ OUT_XOR, out);
		return 0;
	}
	static int finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
	{
		struct crc_desc_ctx *ctx = (struct crc_desc_ctx *)shash_desc_ctx(desc);
		put_unaligned_le32(CRC(ctx->value, data, len) ^ OUT_XOR, out);
		return 0;
	}
	static int digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
	{
		u32 seed = ((struct crc_key_ctx *)crypto_shash_ctx(desc->tfm))->seed;
		put_unaligned_le32(CRC(seed, data, len) ^ OUT_XOR, out);
		return 0;
	}
	static struct shash_alg record(const char *name, const char *driver)
	{
		struct shash_alg alg = {};
		alg.init = init;
		alg.update = update;
		alg.final = final;
		alg.finup = finup;
		alg.digest = digest;
		alg.setkey = setkey;
		alg.descsize = sizeof(struct crc_desc_ctx);
		alg.digestsize = sizeof(u32);
		crypto_copy_name(alg.base.cra_name, name);
		crypto_copy_name(alg.base.cra_driver_name, driver);
		alg.base.cra_priority = 100;
		alg.base.cra_flags = CRYPTO_ALG_OPTIONAL_KEY;
		alg.base.cra_blocksize = 1;
		alg.base.cra_ctxsize = sizeof(struct crc_key_ctx);
		alg.base.cra_init = cra_init;
		return alg;
	}
};

using crc32c_shash = crc_shash<__crc32c_le, 0xffffffff, 0xffffffff>;
using crc32_shash = crc_shash<crc32_le, 0, 0>;

struct shash_alg crc32c_alg;
struct shash_alg crc32_alg;

} // namespace

int crc32c_mod_init(void)
{
	crc32c_alg = crc32c_shash::record("crc32c", "crc32c-generic");
	return crypto_register_shash(&crc32c_alg);
}

int crc32_mod_init(void)
{
	crc32_alg = crc32_shash::record("crc32", "crc32-generic");
	return crypto_register_shash(&crc32_alg);
}
