/* SHA-1 and SHA-224/256 for arm64: the descriptor states of the SHA-instruction drivers and
 * the contracts of the block cores. The instruction cores finish the hash themselves when
 * the finalize flag is set, and leave and re-enter their section between blocks when a
 * reschedule is pending. */
#ifndef ARM64_CRYPTO_SHA_CE_H
#define ARM64_CRYPTO_SHA_CE_H

#include <ombri/crypto/internal/arm64_algs.h>
#include <ombri/crypto/sha.h>
#include <stddef.h>
#include <ombri/types.h>

struct sha1ce_desc_state {
	struct sha1_state hash;
	u32 finalize_flag;
};
static_assert(sizeof(struct sha1ce_desc_state) == 104);
static_assert(offsetof(struct sha1ce_desc_state, hash.count) == 24);
static_assert(offsetof(struct sha1ce_desc_state, finalize_flag) == 96);

struct sha2ce_desc_state {
	struct sha256_state hash;
	u32 finalize_flag;
};
static_assert(sizeof(struct sha2ce_desc_state) == 112);
static_assert(offsetof(struct sha2ce_desc_state, hash.count) == 32);
static_assert(offsetof(struct sha2ce_desc_state, finalize_flag) == 104);

__BEGIN_DECLS
/* The layout the cores read instead of assuming it. */
extern const u32 sha1_ce_offsetof_count;
extern const u32 sha1_ce_offsetof_finalize;
extern const u32 sha2_ce_offsetof_count;
extern const u32 sha2_ce_offsetof_finalize;

void sha1ce_block_transform(struct sha1ce_desc_state *sst, const u8 *src, int blocks);
void sha2ce_block_transform(struct sha2ce_desc_state *sst, const u8 *src, int blocks);
/* OpenSSL's transforms: the scalar entry (its own instruction branches kept off) and the
 * Advanced SIMD one. */
void sha256_block_data_order(u32 *state, const u8 *data, size_t blocks);
void sha256_neon_block_transform(u32 *state, const u8 *data, size_t blocks);
__END_DECLS

#endif
