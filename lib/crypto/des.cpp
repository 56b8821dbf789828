// DES and Triple DES (EDE). The f-function uses eight 64-entry tables that combine each
// S-box with the P permutation; the tables and the bit permutations are computed by the
// compiler from the standard's tables, which are kept here in the standard's own numbering
// (bit 1 is the most significant bit).
#include <ombri/crypto/des.h>
#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/rotate.h>
#include <ombri/unaligned.h>

namespace {

constexpr u8 IP_TABLE[64] = {
	58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
	62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
	57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
	61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

constexpr u8 PC1_TABLE[56] = {
	57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
	10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
	63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
	14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4,
};

constexpr u8 PC2_TABLE[48] = {
	14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
	23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
	41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
	44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

constexpr u8 SHIFTS[16] = { 1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1 };

constexpr u8 P_TABLE[32] = {
	16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
	2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25,
};

constexpr u8 S_BOXES[8][64] = {
	{ 14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
	  0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
	  4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
	  15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13 },
	{ 15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
	  3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
	  0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
	  13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9 },
	{ 10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
	  13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
	  13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
	  1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12 },
	{ 7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
	  13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
	  10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
	  3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14 },
	{ 2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
	  14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
	  4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
	  11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3 },
	{ 12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
	  10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
	  9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
	  4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13 },
	{ 4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
	  13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
	  1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
	  6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12 },
	{ 13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
	  1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
	  7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
	  2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11 },
};

// Bit n (1-based, 1 = most significant) of a value of width w.
constexpr u64 bit_of(u64 v, int n, int w)
{
	return (v >> (w - n)) & 1;
}

// S-box j combined with P: the 32-bit f-function contribution of the 6-bit input x.
constexpr u32 sp_entry(int j, unsigned int x)
{
	unsigned int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 0xf;
	u32 s = (u32)S_BOXES[j][row * 16 + col] << (28 - 4 * j);
	u32 out = 0;
	for (int i = 0; i < 32; i++)
		out |= (u32)bit_of(s, P_TABLE[i], 32) << (31 - i);
	return out;
}

struct sp_tables {
	u32 t[8][64];
};

constexpr sp_tables make_sp()
{
	sp_tables sp{};
	for (int j = 0; j < 8; j++)
		for (unsigned int x = 0; x < 64; x++)
			sp.t[j][x] = sp_entry(j, x);
	return sp;
}

constexpr sp_tables SP = make_sp();

// A 64-bit permutation by lookup: table[byte position][byte value] holds the output bits
// that input byte contributes.
struct perm64 {
	u64 t[8][256];
};

constexpr perm64 make_perm(bool inverse)
{
	u8 map[64] = {}; // output bit i (0-based from the top) comes from input bit map[i]
	for (int i = 0; i < 64; i++) {
		if (inverse)
			map[IP_TABLE[i] - 1] = (u8)i;
		else
			map[i] = (u8)(IP_TABLE[i] - 1);
	}
	perm64 p{};
	for (int i = 0; i < 64; i++) {
		int src = map[i];
		for (unsigned int v = 0; v < 256; v++)
			if ((v >> (7 - src % 8)) & 1)
				p.t[src / 8][v] |= 1ull << (63 - i);
	}
	return p;
}

constexpr perm64 IP = make_perm(false);
constexpr perm64 FP = make_perm(true);

inline u64 permute(const perm64 &p, u64 v)
{
	u64 out = 0;
	for (int i = 0; i < 8; i++)
		out |= p.t[i][(v >> (56 - 8 * i)) & 0xff];
	return out;
}

// The expansion E is folded into two rotations: ror 3 puts the 6-bit inputs of S-boxes
// 1, 3, 5, 7 (0-based 0, 2, 4, 6) at bits 24, 16, 8, 0, and ror 7 those of boxes 2, 4, 6, 8
// at bits 16, 8, 0, 24. The round-key words hold the key bits at the same places.
inline u32 des_f(u32 r, const u32 *k)
{
	u32 u = ror32(r, 3) ^ k[0];
	u32 v = ror32(r, 7) ^ k[1];
	return SP.t[0][(u >> 24) & 0x3f] ^ SP.t[2][(u >> 16) & 0x3f] ^ SP.t[4][(u >> 8) & 0x3f] ^
	       SP.t[6][u & 0x3f] ^ SP.t[1][(v >> 16) & 0x3f] ^ SP.t[3][(v >> 8) & 0x3f] ^
	       SP.t[5][v & 0x3f] ^ SP.t[7][(v >> 24) & 0x3f];
}

// Sixteen rounds; the halves come out exchanged, ready for the next pass or the final
// permutation. step is +2 walking the schedule forward, -2 backward.
inline void des_rounds(u32 &l, u32 &r, const u32 *k, int step)
{
	for (int i = 0; i < 16; i++, k += step) {
		u32 t = l ^ des_f(r, k);
		l = r;
		r = t;
	}
	u32 t = l;
	l = r;
	r = t;
}

inline bool is_dual_half(u32 h)
{
	return h == 0 || h == 0xfffffff || h == 0xaaaaaaa || h == 0x5555555;
}

// Builds the 16 round-key pairs; returns 0 exactly for the weak and semi-weak keys, whose
// C and D registers are constant or alternating, so that every round key has a dual.
u32 des_ekey(u32 *pe, const u8 *k)
{
	u64 key = get_unaligned_be64(k);
	u64 cd = 0;
	for (int i = 0; i < 56; i++)
		cd |= bit_of(key, PC1_TABLE[i], 64) << (55 - i);
	u32 c = (u32)(cd >> 28) & 0xfffffff, d = (u32)cd & 0xfffffff;
	bool dual = is_dual_half(c) && is_dual_half(d);

	for (int round = 0; round < 16; round++) {
		for (int s = 0; s < SHIFTS[round]; s++) {
			c = ((c << 1) | (c >> 27)) & 0xfffffff;
			d = ((d << 1) | (d >> 27)) & 0xfffffff;
		}
		u64 both = (u64)c << 28 | d;
		u64 sub = 0;
		for (int i = 0; i < 48; i++)
			sub |= bit_of(both, PC2_TABLE[i], 56) << (47 - i);
		u32 g[8];
		for (int j = 0; j < 8; j++)
			g[j] = (u32)(sub >> (42 - 6 * j)) & 0x3f;
		pe[2 * round] = g[0] << 24 | g[2] << 16 | g[4] << 8 | g[6];
		pe[2 * round + 1] = g[7] << 24 | g[1] << 16 | g[3] << 8 | g[5];
	}
	memzero_explicit(&key, sizeof(key));
	memzero_explicit(&cd, sizeof(cd));
	return dual ? 0 : 1;
}

inline void des_crypt_block(const u32 *k, int step, u8 *dst, const u8 *src)
{
	u64 v = permute(IP, get_unaligned_be64(src));
	u32 l = (u32)(v >> 32), r = (u32)v;
	des_rounds(l, r, k, step);
	put_unaligned_be64(permute(FP, (u64)l << 32 | r), dst);
}

// The decryption order of a schedule: its pairs reversed.
void reverse_schedule(u32 *dst, const u32 *src)
{
	for (int i = 0; i < 16; i++) {
		dst[2 * i] = src[30 - 2 * i];
		dst[2 * i + 1] = src[31 - 2 * i];
	}
}

int des3_ede_verify_key(const u8 *key, unsigned int key_len)
{
	u8 copy[DES3_EDE_KEY_SIZE];
	int ret = 0;

	memcpy(copy, key, sizeof(copy));
	if (!memcmp(copy, copy + DES_KEY_SIZE, DES_KEY_SIZE) ||
	    !memcmp(copy + DES_KEY_SIZE, copy + 2 * DES_KEY_SIZE, DES_KEY_SIZE))
		ret = -ENOKEY;
	memzero_explicit(copy, sizeof(copy));
	return ret;
}

} // namespace

int des_expand_key(struct des_ctx *ctx, const u8 *key, unsigned int keylen)
{
	if (keylen != DES_KEY_SIZE)
		return -EINVAL;
	return des_ekey(ctx->expkey, key) ? 0 : -ENOKEY;
}

void des_encrypt(const struct des_ctx *ctx, u8 *dst, const u8 *src)
{
	des_crypt_block(ctx->expkey, 2, dst, src);
}

void des_decrypt(const struct des_ctx *ctx, u8 *dst, const u8 *src)
{
	des_crypt_block(ctx->expkey + 30, -2, dst, src);
}

int des3_ede_expand_key(struct des3_ede_ctx *ctx, const u8 *key, unsigned int keylen)
{
	u32 k2[DES_EXPKEY_WORDS];
	int err;

	if (keylen != DES3_EDE_KEY_SIZE)
		return -EINVAL;
	err = des3_ede_verify_key(key, keylen);

	des_ekey(ctx->expkey, key);
	des_ekey(k2, key + DES_KEY_SIZE);
	reverse_schedule(ctx->expkey + DES_EXPKEY_WORDS, k2);
	des_ekey(ctx->expkey + 2 * DES_EXPKEY_WORDS, key + 2 * DES_KEY_SIZE);
	memzero_explicit(k2, sizeof(k2));
	return err;
}

// One initial and one final permutation: between the passes they would cancel.
void des3_ede_encrypt(const struct des3_ede_ctx *dctx, u8 *dst, const u8 *src)
{
	const u32 *k = dctx->expkey;
	u64 v = permute(IP, get_unaligned_be64(src));
	u32 l = (u32)(v >> 32), r = (u32)v;

	des_rounds(l, r, k, 2);
	des_rounds(l, r, k + 32, 2);
	des_rounds(l, r, k + 64, 2);
	put_unaligned_be64(permute(FP, (u64)l << 32 | r), dst);
}

void des3_ede_decrypt(const struct des3_ede_ctx *dctx, u8 *dst, const u8 *src)
{
	const u32 *k = dctx->expkey + DES3_EDE_EXPKEY_WORDS - 2;
	u64 v = permute(IP, get_unaligned_be64(src));
	u32 l = (u32)(v >> 32), r = (u32)v;

	des_rounds(l, r, k, -2);
	des_rounds(l, r, k - 32, -2);
	des_rounds(l, r, k - 64, -2);
	put_unaligned_be64(permute(FP, (u64)l << 32 | r), dst);
}
