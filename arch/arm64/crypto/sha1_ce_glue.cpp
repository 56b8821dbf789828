// "sha1-ce": SHA-1 with the SHA instructions. A finup of a whole number of blocks on a fresh
// descriptor hands the padding to the core (the finalize flag), so one section hashes the
// message and its padding without a pass through the buffer. Where the SIMD unit is off
// limits the generic SHA-1 does the work on the same state.
#include "sha_ce.h"

#include "../../../crypto/internal.h"

#include <asm/cpufeature.h>
#include <asm/neon.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/internal/simd.h>
#include <ombri/crypto/sha_base.h>
#include <ombri/errno.h>

const u32 sha1_ce_offsetof_count = offsetof(struct sha1ce_desc_state, hash.count);
const u32 sha1_ce_offsetof_finalize = offsetof(struct sha1ce_desc_state, finalize_flag);

namespace {

struct sha1ce_desc_state *ce_state(struct shash_desc *desc)
{
	return (struct sha1ce_desc_state *)shash_desc_ctx(desc);
}

void sha1ce_blocks(struct sha1_state *sst, const u8 *src, int blocks)
{
	sha1ce_block_transform((struct sha1ce_desc_state *)sst, src, blocks);
}

int sha1ce_init(struct shash_desc *desc) { return sha1_base_init(desc); }

int sha1ce_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	if (!crypto_simd_usable())
		return crypto_sha1_update(desc, data, len);
	ce_state(desc)->finalize_flag = 0;
	kernel_neon_begin();
	sha1_base_do_update(desc, data, len, sha1ce_blocks);
	kernel_neon_end();
	return 0;
}

int sha1ce_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct sha1ce_desc_state *sctx = ce_state(desc);
	const bool finalize = !sctx->hash.count && len && !(len % SHA1_BLOCK_SIZE);
	if (!crypto_simd_usable())
		return crypto_sha1_finup(desc, data, len, out);
	// The core pads only a message it sees whole, from its first block to its last.
	sctx->finalize_flag = finalize;
	kernel_neon_begin();
	sha1_base_do_update(desc, data, len, sha1ce_blocks);
	if (!finalize)
		sha1_base_do_finalize(desc, sha1ce_blocks);
	kernel_neon_end();
	return sha1_base_finish(desc, out);
}

int sha1ce_final(struct shash_desc *desc, u8 *out)
{
	if (!crypto_simd_usable())
		return crypto_sha1_finup(desc, nullptr, 0, out);
	ce_state(desc)->finalize_flag = 0;
	kernel_neon_begin();
	sha1_base_do_finalize(desc, sha1ce_blocks);
	kernel_neon_end();
	return sha1_base_finish(desc, out);
}

struct shash_alg sha1_ce_alg;

} // namespace

int cpu_feature_match_SHA1_init(void)
{
	if (!cpu_have_feature(KERNEL_HWCAP_SHA1))
		return -ENODEV;
	sha1_ce_alg = {};
	sha1_ce_alg.init = sha1ce_init;
	sha1_ce_alg.update = sha1ce_update;
	sha1_ce_alg.final = sha1ce_final;
	sha1_ce_alg.finup = sha1ce_finup;
	sha1_ce_alg.descsize = sizeof(struct sha1ce_desc_state);
	sha1_ce_alg.digestsize = SHA1_DIGEST_SIZE;
	crypto_copy_name(sha1_ce_alg.base.cra_name, "sha1");
	crypto_copy_name(sha1_ce_alg.base.cra_driver_name, "sha1-ce");
	sha1_ce_alg.base.cra_priority = 200;
	sha1_ce_alg.base.cra_blocksize = SHA1_BLOCK_SIZE;
	return crypto_register_shash(&sha1_ce_alg);
}
