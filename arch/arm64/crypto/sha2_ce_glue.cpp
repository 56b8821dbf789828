// "sha224-ce" and "sha256-ce": SHA-2 with the SHA instructions, one update, final and finup
// for both (the transform's digest size picks the output). As for SHA-1, a whole-block finup
// on a fresh descriptor lets the core append the padding; where the SIMD unit is off limits
// the scalar transform works on the same state.
#include "sha_ce.h"

#include "../../../crypto/internal.h"

#include <asm/cpufeature.h>
#include <asm/neon.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/internal/simd.h>
#include <ombri/crypto/sha_base.h>
#include <ombri/errno.h>

// The extern declarations in sha_ce.h matter here: without them a namespace-scope const has
// internal linkage in C++ and the assembly could not link against it.
const u32 sha2_ce_offsetof_count = offsetof(struct sha2ce_desc_state, hash.count);
const u32 sha2_ce_offsetof_finalize = offsetof(struct sha2ce_desc_state, finalize_flag);

namespace {

struct sha2ce_desc_state *ce_state(struct shash_desc *desc)
{
	return (struct sha2ce_desc_state *)shash_desc_ctx(desc);
}

// The cast holds because hash is the first member of sha2ce_desc_state and the state sits in a
// descriptor of that size. A bare sha256_state would have the core read the flag beyond its end.
void sha2ce_blocks(struct sha256_state *sst, const u8 *src, int blocks)
{
	sha2ce_block_transform((struct sha2ce_desc_state *)sst, src, blocks);
}

void sha256_scalar_blocks(struct sha256_state *sst, const u8 *src, int blocks)
{
	sha256_block_data_order(sst->state, src, (size_t)blocks);
}

int sha2ce_sha224_init(struct shash_desc *desc) { return sha224_init(&ce_state(desc)->hash); }
int sha2ce_sha256_init(struct shash_desc *desc) { return sha256_init(&ce_state(desc)->hash); }

int sha2ce_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	if (!crypto_simd_usable())
		return sha256_base_do_update(desc, data, len, sha256_scalar_blocks);
	// Init receives only the hash member, so the flag is undefined until it is written here. A
	// leftover 1 would make the core pad in the middle of a message.
	ce_state(desc)->finalize_flag = 0;
	kernel_neon_begin();
	sha256_base_do_update(desc, data, len, sha2ce_blocks);
	kernel_neon_end();
	return 0;
}

int sha2ce_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct sha2ce_desc_state *sctx = ce_state(desc);
	// Taken before the update, which advances count. On a fresh descriptor 128 bytes give true;
	// 100 bytes give false, and so does 0, since no block would reach the core to carry the
	// padding.
	const bool finalize = !sctx->hash.count && len && !(len % SHA256_BLOCK_SIZE);
	if (!crypto_simd_usable()) {
		if (len)
			sha256_base_do_update(desc, data, len, sha256_scalar_blocks);
		sha256_base_do_finalize(desc, sha256_scalar_blocks);
		return sha256_base_finish(desc, out);
	}
	sctx->finalize_flag = finalize;
	kernel_neon_begin();
	sha256_base_do_update(desc, data, len, sha2ce_blocks);
	// If the core has already padded, finalizing here would hash a second padding block and spoil
	// the digest.
	if (!finalize)
		sha256_base_do_finalize(desc, sha2ce_blocks);
	kernel_neon_end();
	return sha256_base_finish(desc, out);
}

int sha2ce_final(struct shash_desc *desc, u8 *out)
{
	if (!crypto_simd_usable()) {
		sha256_base_do_finalize(desc, sha256_scalar_blocks);
		return sha256_base_finish(desc, out);
	}
	ce_state(desc)->finalize_flag = 0;
	kernel_neon_begin();
	sha256_base_do_finalize(desc, sha2ce_blocks);
	kernel_neon_end();
	return sha256_base_finish(desc, out);
}

struct shash_alg sha2_ce_algs[2];

void fill(struct shash_alg *alg, const char *name, const char *driver, unsigned int digestsize,
	  int (*init)(struct shash_desc *))
{
	*alg = {};
	alg->init = init;
	alg->update = sha2ce_update;
	alg->final = sha2ce_final;
	alg->finup = sha2ce_finup;
	// Sized for the larger structure, since the core reads the flag at offset 104, behind the hash
	// state.
	alg->descsize = sizeof(struct sha2ce_desc_state);
	alg->digestsize = digestsize;
	crypto_copy_name(alg->base.cra_name, name);
	crypto_copy_name(alg->base.cra_driver_name, driver);
	// Higher than the 125 and 150 of the drivers in sha256_glue.cpp, so lookups of plain "sha256"
	// and "sha224" land here.
	alg->base.cra_priority = 200;
	alg->base.cra_blocksize = SHA256_BLOCK_SIZE;
}

} // namespace

int cpu_feature_match_SHA2_init(void)
{
	if (!cpu_have_feature(KERNEL_HWCAP_SHA2))
		return -ENODEV;
	fill(&sha2_ce_algs[0], "sha224", "sha224-ce", SHA224_DIGEST_SIZE, sha2ce_sha224_init);
	fill(&sha2_ce_algs[1], "sha256", "sha256-ce", SHA256_DIGEST_SIZE, sha2ce_sha256_init);
	return crypto_register_shashes(sha2_ce_algs, 2);
}
