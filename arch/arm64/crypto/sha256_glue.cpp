// "sha256-arm64" and "sha224-arm64" over OpenSSL's scalar SHA-256 transform, which never
// touches the SIMD unit, and "-arm64-neon" over its Advanced SIMD transform. A NEON section
// covers at most one block, so the preemptible kernel is never held off longer than that.
#include "sha_ce.h"

#include "../../../crypto/internal.h"

#include <asm/cpufeature.h>
#include <asm/neon.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/internal/simd.h>
#include <ombri/crypto/sha_base.h>
#include <ombri/errno.h>

#ifdef OMBRI_IMAGE
// OpenSSL's entry picks its own instruction branches from this word; 0 keeps it on the
// scalar path, which is the one the scalar driver promises.
extern "C" {
__attribute__((visibility("hidden"))) unsigned int OPENSSL_armcap_P = 0;
}
#endif

namespace {

struct sha256_state *state_of(struct shash_desc *desc) { return (struct sha256_state *)shash_desc_ctx(desc); }

// Hands the transform only the state words. The byte count and the partial-block buffer stay with
// the sha_base helpers, which pass whole blocks here.
void scalar_blocks(struct sha256_state *sst, const u8 *src, int blocks)
{
	sha256_block_data_order(sst->state, src, (size_t)blocks);
}

void neon_blocks(struct sha256_state *sst, const u8 *src, int blocks)
{
	sha256_neon_block_transform(sst->state, src, (size_t)blocks);
}

int sha256arm_init(struct shash_desc *desc) { return sha256_init(state_of(desc)); }
int sha224arm_init(struct shash_desc *desc) { return sha224_init(state_of(desc)); }

int sha256arm_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return sha256_base_do_update(desc, data, len, scalar_blocks);
}

int sha256arm_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	if (len)
		sha256_base_do_update(desc, data, len, scalar_blocks);
	sha256_base_do_finalize(desc, scalar_blocks);
	return sha256_base_finish(desc, out);
}

int sha256arm_final(struct shash_desc *desc, u8 *out) { return sha256arm_finup(desc, nullptr, 0, out); }

// Cuts the input at block boundaries, one section per cut. With count at 70 and 200 bytes to add,
// partial is 6 and the chunks are 58, 64, 64 and 14.
int sha256arm_neon_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	// The scalar path opens no section, so it takes the input in one go.
	if (!crypto_simd_usable())
		return sha256_base_do_update(desc, data, len, scalar_blocks);
	while (len > 0) {
		// Read again on each pass because the update below advances count; once a chunk has filled
		// the block it is 0.
		unsigned int partial = (unsigned int)(state_of(desc)->count % SHA256_BLOCK_SIZE);
		unsigned int chunk = len;
		if (chunk + partial > SHA256_BLOCK_SIZE)
			chunk = SHA256_BLOCK_SIZE - partial;
		kernel_neon_begin();
		sha256_base_do_update(desc, data, chunk, neon_blocks);
		kernel_neon_end();
		data += chunk;
		len -= chunk;
	}
	return 0;
}

int sha256arm_neon_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	// Both transforms work on the same sha256_state, so the scalar finup can finish a message that
	// NEON updates began.
	if (!crypto_simd_usable())
		return sha256arm_finup(desc, data, len, out);
	// The update opens and closes its own sections, so it has to be over before the one for the
	// padding begins. The final path arrives with a null pointer and length 0 and skips it.
	if (len)
		sha256arm_neon_update(desc, data, len);
	kernel_neon_begin();
	sha256_base_do_finalize(desc, neon_blocks);
	kernel_neon_end();
	return sha256_base_finish(desc, out);
}

int sha256arm_neon_final(struct shash_desc *desc, u8 *out) { return sha256arm_neon_finup(desc, nullptr, 0, out); }

struct shash_alg sha256_arm64_algs[2];
struct shash_alg sha256_neon_algs[2];

// Clears the structure, then picks the scalar or the NEON set of methods. The priority decides who
// answers to the shared name: 150 beats 125, and the 200 of the SHA-instruction drivers beats
// both.
void fill(struct shash_alg *alg, const char *name, const char *driver, int priority, unsigned int digestsize,
	  int (*init)(struct shash_desc *), bool neon)
{
	*alg = {};
	alg->init = init;
	alg->update = neon ? sha256arm_neon_update : sha256arm_update;
	alg->final = neon ? sha256arm_neon_final : sha256arm_final;
	alg->finup = neon ? sha256arm_neon_finup : sha256arm_finup;
	alg->descsize = sizeof(struct sha256_state);
	alg->digestsize = digestsize;
	crypto_copy_name(alg->base.cra_name, name);
	crypto_copy_name(alg->base.cra_driver_name, driver);
	alg->base.cra_priority = priority;
	alg->base.cra_blocksize = SHA256_BLOCK_SIZE;
}

} // namespace

int sha256_arm64_mod_init(void)
{
	fill(&sha256_arm64_algs[0], "sha256", "sha256-arm64", 125, SHA256_DIGEST_SIZE, sha256arm_init, false);
	fill(&sha256_arm64_algs[1], "sha224", "sha224-arm64", 125, SHA224_DIGEST_SIZE, sha224arm_init, false);
	int err = crypto_register_shashes(sha256_arm64_algs, 2);
	// A CPU without Advanced SIMD is no failure: err is 0 here and the scalar pair stays
	// registered alone.
	if (err || !cpu_have_feature(KERNEL_HWCAP_ASIMD))
		return err;
	fill(&sha256_neon_algs[0], "sha256", "sha256-arm64-neon", 150, SHA256_DIGEST_SIZE, sha256arm_init, true);
	fill(&sha256_neon_algs[1], "sha224", "sha224-arm64-neon", 150, SHA224_DIGEST_SIZE, sha224arm_init, true);
	err = crypto_register_shashes(sha256_neon_algs, 2);
	// A failed NEON registration takes the scalar pair back out, so an init that reports an error
	// does not leave that pair behind.
	if (err)
		crypto_unregister_shashes(sha256_arm64_algs, 2);
	return err;
}
