// AES with two 256-byte boxes and no combined round tables: the column mixing is computed,
// and the box in use is read whole before the first key- or data-dependent lookup, so the
// lookups that follow hit lines already in the data cache.
#include <ombri/crypto/aes.h>
#include <ombri/const_table.h>
#include <ombri/errno.h>
#include <ombri/rotate.h>
#include <ombri/unaligned.h>

namespace {

constexpr u8 gf_mul(u8 a, u8 b)
{
	u8 p = 0;
	for (int i = 0; i < 8; i++) {
		if (b & 1)
			p ^= a;
		a = (u8)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
		b >>= 1;
	}
	return p;
}

constexpr u8 rotl8(u8 v, int n)
{
	return (u8)((v << n) | (v >> (8 - n)));
}

struct aes_boxes {
	u8 sbox[256];
	u8 inv_sbox[256];
};

// Walks the multiplicative group by the generator 3 so that each inverse is found from the
// logarithm: inverse(3^k) = 3^(255 - k).
constexpr aes_boxes make_boxes()
{
	aes_boxes b{};
	u8 exp[256] = {}, log[256] = {};
	u8 x = 1;
	for (int k = 0; k < 255; k++) {
		exp[k] = x;
		log[x] = (u8)k;
		x = gf_mul(x, 3);
	}
	for (unsigned int i = 0; i < 256; i++) {
		u8 inv = i ? exp[(255 - log[i]) % 255] : 0;
		u8 v = (u8)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
		b.sbox[i] = v;
		b.inv_sbox[v] = (u8)i;
	}
	return b;
}

constexpr aes_boxes boxes = make_boxes();
static_assert(boxes.sbox[0] == 0x63 && boxes.sbox[1] == 0x7c && boxes.inv_sbox[0x63] == 0);

} // namespace

#define SBOX(i) boxes.sbox[i]
#define INV_SBOX(i) boxes.inv_sbox[i]
extern "C" {
constinit const u8 crypto_aes_sbox[256] __aligned(64) = { TABLE_256(SBOX) };
constinit const u8 crypto_aes_inv_sbox[256] __aligned(64) = { TABLE_256(INV_SBOX) };
}

namespace {

// Multiplication by x of four bytes packed in a word.
inline u32 mul_by_x(u32 w)
{
	u32 x = w & 0x7f7f7f7f;
	u32 y = w & 0x80808080;
	return (x << 1) ^ (y >> 7) * 0x1b;
}

inline u32 mul_by_x2(u32 w)
{
	u32 x = w & 0x3f3f3f3f;
	u32 y = w & 0x80808080;
	u32 z = w & 0x40404040;
	return (x << 2) ^ (y >> 7) * 0x36 ^ (z >> 6) * 0x1b;
}

// The first byte of a column is in the low 8 bits: rotating right by 8 moves row r + 1
// into row r.
inline u32 mix_columns(u32 x)
{
	u32 y = mul_by_x(x) ^ ror32(x, 16);
	return y ^ ror32(x ^ y, 8);
}

inline u32 inv_mix_columns(u32 x)
{
	u32 y = mul_by_x2(x);
	return mix_columns(x ^ y ^ ror32(y, 16));
}

inline u32 subw(u32 in)
{
	return (u32)crypto_aes_sbox[in & 0xff] | (u32)crypto_aes_sbox[(in >> 8) & 0xff] << 8 |
	       (u32)crypto_aes_sbox[(in >> 16) & 0xff] << 16 | (u32)crypto_aes_sbox[in >> 24] << 24;
}

// SubBytes and ShiftRows (or their inverses) for output column i: row r comes from column
// i + r (i - r for the inverse).
inline u32 sub_shift(const u8 *box, const u32 *st, int i, bool inverse)
{
	u32 w = 0;
	for (int r = 0; r < 4; r++) {
		int col = inverse ? (i - r + 4) & 3 : (i + r) & 3;
		w |= (u32)box[(st[col] >> (8 * r)) & 0xff] << (8 * r);
	}
	return w;
}

// Reads one byte of every 64-byte line of the box; each group of four xors to zero, so the
// state is unchanged. The box pointer is hidden from the optimiser, which would otherwise
// fold the reads of constant data away.
inline void preload_box(const u8 *box, u32 *st, const u8 (&idx)[4][4])
{
	__asm__("" : "+r"(box));
	for (int i = 0; i < 4; i++)
		st[i] ^= (u32)(box[idx[i][0]] ^ box[idx[i][1]] ^ box[idx[i][2]] ^ box[idx[i][3]]);
}

constexpr u8 enc_preload[4][4] = { { 0, 64, 134, 195 }, { 16, 82, 158, 221 }, { 32, 96, 160, 234 },
				   { 48, 112, 186, 241 } };
constexpr u8 dec_preload[4][4] = { { 0, 64, 129, 200 }, { 16, 83, 150, 212 }, { 32, 96, 160, 236 },
				   { 48, 112, 187, 247 } };

void aes_crypt(const u32 *rkp, int rounds, u8 *out, const u8 *in, const u8 *box, const u8 (&preload)[4][4],
	       bool inverse)
{
	u32 st0[4], st1[4];

	for (int i = 0; i < 4; i++)
		st0[i] = get_unaligned_le32(in + 4 * i) ^ rkp[i];
	preload_box(box, st0, preload);
	rkp += 4;

	for (int round = 1;; round++, rkp += 4) {
		for (int i = 0; i < 4; i++)
			st1[i] = sub_shift(box, st0, i, inverse);
		if (round == rounds)
			break;
		for (int i = 0; i < 4; i++)
			st0[i] = (inverse ? inv_mix_columns(st1[i]) : mix_columns(st1[i])) ^ rkp[i];
	}
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(st1[i] ^ rkp[i], out + 4 * i);
}

} // namespace

int aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
	u32 kwords = key_len / 4;
	u32 rc = 1;

	if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
		return -EINVAL;

	ctx->key_length = key_len;
	for (u32 i = 0; i < kwords; i++)
		ctx->key_enc[i] = get_unaligned_le32(in_key + 4 * i);

	const u32 total = key_len + 28; // 44, 52 or 60 words
	for (u32 i = kwords; i < total; i += kwords) {
		u32 *rki = ctx->key_enc + i - kwords, *rko = ctx->key_enc + i;
		rko[0] = ror32(subw(rki[kwords - 1]), 8) ^ rc ^ rki[0];
		rko[1] = rko[0] ^ rki[1];
		rko[2] = rko[1] ^ rki[2];
		rko[3] = rko[2] ^ rki[3];
		rc = ((rc << 1) ^ ((rc & 0x80) ? 0x1b : 0)) & 0xff;
		if (i + 4 >= total)
			break;
		if (kwords == 6) {
			rko[4] = rko[3] ^ rki[4];
			rko[5] = rko[4] ^ rki[5];
		} else if (kwords == 8) {
			rko[4] = subw(rko[3]) ^ rki[4];
			rko[5] = rko[4] ^ rki[5];
			rko[6] = rko[5] ^ rki[6];
			rko[7] = rko[6] ^ rki[7];
		}
	}

	// The Equivalent Inverse Cipher: round keys in reverse order, the inner ones passed
	// through InvMixColumns.
	ctx->key_dec[0] = ctx->key_enc[key_len + 24];
	ctx->key_dec[1] = ctx->key_enc[key_len + 25];
	ctx->key_dec[2] = ctx->key_enc[key_len + 26];
	ctx->key_dec[3] = ctx->key_enc[key_len + 27];
	u32 j = 4;
	for (u32 i = key_len + 20; i >= 4; i -= 4, j += 4) {
		ctx->key_dec[j] = inv_mix_columns(ctx->key_enc[i]);
		ctx->key_dec[j + 1] = inv_mix_columns(ctx->key_enc[i + 1]);
		ctx->key_dec[j + 2] = inv_mix_columns(ctx->key_enc[i + 2]);
		ctx->key_dec[j + 3] = inv_mix_columns(ctx->key_enc[i + 3]);
	}
	ctx->key_dec[j] = ctx->key_enc[0];
	ctx->key_dec[j + 1] = ctx->key_enc[1];
	ctx->key_dec[j + 2] = ctx->key_enc[2];
	ctx->key_dec[j + 3] = ctx->key_enc[3];
	return 0;
}

void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
	aes_crypt(ctx->key_enc, 6 + (int)ctx->key_length / 4, out, in, crypto_aes_sbox, enc_preload, false);
}

void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
	aes_crypt(ctx->key_dec, 6 + (int)ctx->key_length / 4, out, in, crypto_aes_inv_sbox, dec_preload, true);
}
