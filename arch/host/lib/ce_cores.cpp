// The arm64 crypto cores on the host processor: models of their contracts over the portable
// AES and SHA code, so that the glue around them (buffering, the finalize flag, the MAC
// fill logic, the fallbacks) runs and is tested here. The host has no preemption to yield
// to inside a core, so the models never leave their section.
#include "../../arm64/crypto/aes_ce.h"
#include "../../arm64/crypto/sha_ce.h"

#include <ombri/crypto/sha256.h>
#include <ombri/sha1.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

// What the tests read: calls of the instruction-core models, padding blocks the SHA models
// appended, and the NEON transform's calls with the most blocks one call took.
extern "C" {
unsigned int host_ce_core_calls;
unsigned int host_sha_ce_pads;
unsigned int host_neon_calls;
unsigned int host_neon_max_blocks;
}

namespace {

struct crypto_aes_ctx schedule_of(const u32 *rk, int rounds, bool dec)
{
	struct crypto_aes_ctx ctx = {};
	ctx.key_length = (u32)(rounds - 6) * 4;
	memcpy(dec ? ctx.key_dec : ctx.key_enc, rk, 16 * (size_t)(rounds + 1));
	return ctx;
}

u8 xtime(u8 x) { return (u8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

u8 gf_mul(u8 a, u8 b)
{
	u8 p = 0;
	for (; b; b >>= 1, a = xtime(a))
		if (b & 1)
			p ^= a;
	return p;
}

// The padding block the instruction cores append for a whole-block message.
void pad_block(u8 block[64], u64 count)
{
	memset(block, 0, 64);
	block[0] = 0x80;
	put_unaligned_be64(count << 3, block + 56);
}

} // namespace

void aesce_encrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds)
{
	host_ce_core_calls++;
	struct crypto_aes_ctx ctx = schedule_of(rk, rounds, false);
	aes_encrypt(&ctx, out, in);
}

void aesce_decrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds)
{
	host_ce_core_calls++;
	struct crypto_aes_ctx ctx = schedule_of(rk, rounds, true);
	aes_decrypt(&ctx, out, in);
}

u32 aesce_sub_word(u32 in)
{
	host_ce_core_calls++;
	u32 out = 0;
	for (int i = 0; i < 4; i++)
		out |= (u32)crypto_aes_sbox[(in >> (8 * i)) & 0xff] << (8 * i);
	return out;
}

void aesce_invert_round_key(u32 *out, const u32 *in)
{
	host_ce_core_calls++;
	u8 b[16], o[16];
	memcpy(b, in, 16);
	for (int c = 0; c < 4; c++) {
		const u8 *s = b + 4 * c;
		for (int r = 0; r < 4; r++)
			o[4 * c + r] = gf_mul(s[r], 14) ^ gf_mul(s[(r + 1) & 3], 11) ^ gf_mul(s[(r + 2) & 3], 13) ^
				       gf_mul(s[(r + 3) & 3], 9);
	}
	memcpy(out, o, 16);
}

void aesce_mac_update_blocks(const u8 *in, const u32 *rk, int rounds, int blocks, u8 *dg,
			     int enc_before, int enc_after)
{
	host_ce_core_calls++;
	struct crypto_aes_ctx ctx = schedule_of(rk, rounds, false);
	if (enc_before)
		aes_encrypt(&ctx, dg, dg);
	while (blocks--) {
		for (int i = 0; i < 16; i++)
			dg[i] ^= in[i];
		in += 16;
		if (blocks || enc_after)
			aes_encrypt(&ctx, dg, dg);
	}
}

void sha1ce_block_transform(struct sha1ce_desc_state *sst, const u8 *src, int blocks)
{
	host_ce_core_calls++;
	u32 temp[SHA_WORKSPACE_WORDS];
	for (; blocks > 0; blocks--, src += 64)
		sha_transform(sst->hash.state, (const char *)src, temp);
	if (sst->finalize_flag) {
		host_sha_ce_pads++;
		u8 pad[64];
		pad_block(pad, sst->hash.count);
		sha_transform(sst->hash.state, (const char *)pad, temp);
	}
	memzero_explicit(temp, sizeof(temp));
}

void sha2ce_block_transform(struct sha2ce_desc_state *sst, const u8 *src, int blocks)
{
	host_ce_core_calls++;
	sha256_blocks_portable(sst->hash.state, src, (size_t)blocks);
	if (sst->finalize_flag) {
		host_sha_ce_pads++;
		u8 pad[64];
		pad_block(pad, sst->hash.count);
		sha256_blocks_portable(sst->hash.state, pad, 1);
	}
}

void sha256_block_data_order(u32 *state, const u8 *data, size_t blocks)
{
	sha256_blocks_portable(state, data, blocks);
}

void sha256_neon_block_transform(u32 *state, const u8 *data, size_t blocks)
{
	host_neon_calls++;
	if (blocks > host_neon_max_blocks)
		host_neon_max_blocks = (unsigned int)blocks;
	sha256_blocks_portable(state, data, blocks);
}
