// "aes-generic": the table-driven single-block AES cipher. Each full round is sixteen
// table lookups (one per state byte, in ShiftRows order) folded with the round key; the
// last round, which has no MixColumns, uses tables of the bare S-box. The key schedule is
// the library's.
#include "internal.h"

#include <ombri/crypto/aes.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/rotate.h>
#include <ombri/unaligned.h>

namespace {

// Every table here is computed at compile time from field arithmetic: xtime and gf_mul feed
// sbox_of, its values fill boxes, and make_tables turns those into the full-round and last-round
// tables. The block functions read the exported copies for full rounds and the private last-round
// tables for the final one. They walk the round keys that crypto_aes_set_key leaves in the
// transform's context, so a key must be set before a block is processed. aes_generic_mod_init
// fills in and registers the algorithm that ties them together.
constexpr u8 xtime(u8 x) { return (u8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Adds (xors) in a doubled once per bit position for each set bit of b. For gf_mul(0x63, 3), bit 0
// adds 0x63, a becomes 0xc6, and bit 1 adds that, giving 0xa5.
constexpr u8 gf_mul(u8 a, u8 b)
{
	u8 p = 0;
	for (int i = 0; i < 8; i++) {
		if (b & 1)
			p ^= a;
		a = xtime(a);
		b >>= 1;
	}
	return p;
}

constexpr u8 rotl8(u8 x, int s) { return (u8)((x << s) | (x >> (8 - s))); }

// S(x): the inverse in GF(2^8) (x^254, 0 for 0) through the affine map.
constexpr u8 sbox_of(u8 x)
{
	// Square and multiply: 254 has bits 1 to 7 set, so inv collects x^2, x^4 up to x^128, whose
	// exponents sum to 254.
	u8 inv = 1, base = x;
	for (int e = 254; e; e >>= 1) {
		if (e & 1)
			inv = gf_mul(inv, base);
		base = gf_mul(base, base);
	}
	if (!x)
		inv = 0;
	// For x = 0 the rotations vanish and only the constant remains, so S(0) is 0x63.
	return (u8)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
}

struct sboxes {
	u8 fwd[256], inv[256];
};

constexpr sboxes make_sboxes()
{
	sboxes s = {};
	for (int x = 0; x < 256; x++) {
		u8 v = sbox_of((u8)x);
		s.fwd[x] = v;
		// The S-box is a permutation, so this fills each inverse slot exactly once: fwd[0] = 0x63
		// gives inv[0x63] = 0.
		s.inv[v] = (u8)x;
	}
	return s;
}

constexpr sboxes boxes = make_sboxes();

// b0 lands in the low byte, matching the little-endian loads of the state. The casts come before
// the shifts so that a b3 of 0x80 or more does not reach an int's sign bit.
constexpr u32 pack(u8 b0, u8 b1, u8 b2, u8 b3) { return (u32)b0 | (u32)b1 << 8 | (u32)b2 << 16 | (u32)b3 << 24; }

struct tables {
	// The first index is the byte's position in its state word, the second the byte's value.
	u32 t[4][256];
};

enum table_kind { FORWARD, INVERSE, FORWARD_LAST, INVERSE_LAST };

constexpr tables make_tables(table_kind kind)
{
	tables out = {};
	for (int x = 0; x < 256; x++) {
		u32 w = 0;
		switch (kind) {
		case FORWARD: {
			u8 s = boxes.fwd[x];
			// One MixColumns column, low byte first. For x = 0, s is 0x63 and the bytes c6, 63,
			// 63, a5 make 0xa56363c6, the value asserted below.
			w = pack(gf_mul(s, 2), s, s, gf_mul(s, 3));
			break;
		}
		case INVERSE: {
			u8 s = boxes.inv[x];
			// The InvMixColumns column. For x = 0, s is 0x52 and the word is 0x50a7f451.
			w = pack(gf_mul(s, 14), gf_mul(s, 9), gf_mul(s, 13), gf_mul(s, 11));
			break;
		}
		case FORWARD_LAST:
			w = boxes.fwd[x];
			break;
		case INVERSE_LAST:
			w = boxes.inv[x];
			break;
		}
		// Full-round table k is table 0 rotated left by 8 * k bits, so entry 0 of forward table 1
		// is 0x6363c6a5. k = 0 is set apart because shifting a u32 by 32 is undefined. The
		// last-round words hold a single byte, so a plain shift loses nothing.
		for (int k = 0; k < 4; k++)
			out.t[k][x] = (kind == FORWARD || kind == INVERSE) ? (k ? (w << (8 * k)) | (w >> (32 - 8 * k)) : w)
									    : w << (8 * k);
	}
	return out;
}

constexpr tables ft = make_tables(FORWARD);
constexpr tables it = make_tables(INVERSE);

constexpr u32 ft_entry(int k, int x) { return ft.t[k][x]; }
constexpr u32 it_entry(int k, int x) { return it.t[k][x]; }
// Stops the build if the field arithmetic, the S-boxes or the byte order of pack change the
// tables.
static_assert(ft_entry(0, 0) == 0xa56363c6 && it_entry(0, 0) == 0x50a7f451);

__attribute__((aligned(64))) constexpr tables aes_final_round_tab = make_tables(FORWARD_LAST);
__attribute__((aligned(64))) constexpr tables aes_inv_final_round_tab = make_tables(INVERSE_LAST);

inline u32 byte_of(u32 x, int n) { return (x >> (8 * n)) & 0xff; }

// One forward round of output word i: the bytes of columns i, i+1, i+2, i+3 (ShiftRows).
#define F_ROUND(bo, bi, k) \
	do { \
		bo[0] = crypto_ft_tab[0][byte_of(bi[0], 0)] ^ crypto_ft_tab[1][byte_of(bi[1], 1)] ^ \
			crypto_ft_tab[2][byte_of(bi[2], 2)] ^ crypto_ft_tab[3][byte_of(bi[3], 3)] ^ (k)[0]; \
		bo[1] = crypto_ft_tab[0][byte_of(bi[1], 0)] ^ crypto_ft_tab[1][byte_of(bi[2], 1)] ^ \
			crypto_ft_tab[2][byte_of(bi[3], 2)] ^ crypto_ft_tab[3][byte_of(bi[0], 3)] ^ (k)[1]; \
		bo[2] = crypto_ft_tab[0][byte_of(bi[2], 0)] ^ crypto_ft_tab[1][byte_of(bi[3], 1)] ^ \
			crypto_ft_tab[2][byte_of(bi[0], 2)] ^ crypto_ft_tab[3][byte_of(bi[1], 3)] ^ (k)[2]; \
		bo[3] = crypto_ft_tab[0][byte_of(bi[3], 0)] ^ crypto_ft_tab[1][byte_of(bi[0], 1)] ^ \
			crypto_ft_tab[2][byte_of(bi[1], 2)] ^ crypto_ft_tab[3][byte_of(bi[2], 3)] ^ (k)[3]; \
		(k) += 4; \
	} while (0)

// Same byte selection as F_ROUND, but each lookup gives one bare S-box byte in its place. k is not
// advanced, since no round key follows.
#define F_LAST(bo, bi, k) \
	do { \
		const u32(*fl)[256] = aes_final_round_tab.t; \
		bo[0] = fl[0][byte_of(bi[0], 0)] ^ fl[1][byte_of(bi[1], 1)] ^ fl[2][byte_of(bi[2], 2)] ^ \
			fl[3][byte_of(bi[3], 3)] ^ (k)[0]; \
		bo[1] = fl[0][byte_of(bi[1], 0)] ^ fl[1][byte_of(bi[2], 1)] ^ fl[2][byte_of(bi[3], 2)] ^ \
			fl[3][byte_of(bi[0], 3)] ^ (k)[1]; \
		bo[2] = fl[0][byte_of(bi[2], 0)] ^ fl[1][byte_of(bi[3], 1)] ^ fl[2][byte_of(bi[0], 2)] ^ \
			fl[3][byte_of(bi[1], 3)] ^ (k)[2]; \
		bo[3] = fl[0][byte_of(bi[3], 0)] ^ fl[1][byte_of(bi[0], 1)] ^ fl[2][byte_of(bi[1], 2)] ^ \
			fl[3][byte_of(bi[2], 3)] ^ (k)[3]; \
	} while (0)

// The inverse rounds take the columns the other way round (InvShiftRows).
#define I_ROUND(bo, bi, k) \
	do { \
		bo[0] = crypto_it_tab[0][byte_of(bi[0], 0)] ^ crypto_it_tab[1][byte_of(bi[3], 1)] ^ \
			crypto_it_tab[2][byte_of(bi[2], 2)] ^ crypto_it_tab[3][byte_of(bi[1], 3)] ^ (k)[0]; \
		bo[1] = crypto_it_tab[0][byte_of(bi[1], 0)] ^ crypto_it_tab[1][byte_of(bi[0], 1)] ^ \
			crypto_it_tab[2][byte_of(bi[3], 2)] ^ crypto_it_tab[3][byte_of(bi[2], 3)] ^ (k)[1]; \
		bo[2] = crypto_it_tab[0][byte_of(bi[2], 0)] ^ crypto_it_tab[1][byte_of(bi[1], 1)] ^ \
			crypto_it_tab[2][byte_of(bi[0], 2)] ^ crypto_it_tab[3][byte_of(bi[3], 3)] ^ (k)[2]; \
		bo[3] = crypto_it_tab[0][byte_of(bi[3], 0)] ^ crypto_it_tab[1][byte_of(bi[2], 1)] ^ \
			crypto_it_tab[2][byte_of(bi[1], 2)] ^ crypto_it_tab[3][byte_of(bi[0], 3)] ^ (k)[3]; \
		(k) += 4; \
	} while (0)

// Same byte selection as I_ROUND, with bare inverse S-box bytes and k left where it is.
#define I_LAST(bo, bi, k) \
	do { \
		const u32(*il)[256] = aes_inv_final_round_tab.t; \
		bo[0] = il[0][byte_of(bi[0], 0)] ^ il[1][byte_of(bi[3], 1)] ^ il[2][byte_of(bi[2], 2)] ^ \
			il[3][byte_of(bi[1], 3)] ^ (k)[0]; \
		bo[1] = il[0][byte_of(bi[1], 0)] ^ il[1][byte_of(bi[0], 1)] ^ il[2][byte_of(bi[3], 2)] ^ \
			il[3][byte_of(bi[2], 3)] ^ (k)[1]; \
		bo[2] = il[0][byte_of(bi[2], 0)] ^ il[1][byte_of(bi[1], 1)] ^ il[2][byte_of(bi[0], 2)] ^ \
			il[3][byte_of(bi[3], 3)] ^ (k)[2]; \
		bo[3] = il[0][byte_of(bi[3], 0)] ^ il[1][byte_of(bi[2], 1)] ^ il[2][byte_of(bi[1], 2)] ^ \
			il[3][byte_of(bi[0], 3)] ^ (k)[3]; \
	} while (0)

// Runs 10, 12 or 14 rounds for 16-, 24- or 32-byte keys, with the state swapping between b0 and
// b1. The whole input is loaded before any output is written, so in and out may be the same block.
void aes_encrypt_block(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	// Words 0 to 3 are xored into the input, so the rounds start at word 4. With a 16-byte key,
	// nine full rounds bring kp to word 40 for F_LAST.
	const u32 *kp = ctx->key_enc + 4;
	const unsigned int key_len = ctx->key_length;
	u32 b0[4], b1[4];
	for (int i = 0; i < 4; i++)
		b0[i] = get_unaligned_le32(in + 4 * i) ^ ctx->key_enc[i];
	// 24- and 32-byte keys add their two or four rounds ahead of the ten common ones.
	if (key_len > 24) {
		F_ROUND(b1, b0, kp);
		F_ROUND(b0, b1, kp);
	}
	// A 32-byte key takes both branches, a 24-byte key only this one. Rounds are added in pairs so
	// that the state is back in b0 for the common rounds.
	if (key_len > 16) {
		F_ROUND(b1, b0, kp);
		F_ROUND(b0, b1, kp);
	}
	F_ROUND(b1, b0, kp);
	F_ROUND(b0, b1, kp);
	F_ROUND(b1, b0, kp);
	F_ROUND(b0, b1, kp);
	F_ROUND(b1, b0, kp);
	F_ROUND(b0, b1, kp);
	F_ROUND(b1, b0, kp);
	F_ROUND(b0, b1, kp);
	F_ROUND(b1, b0, kp);
	// The ninth common round left the state in b1, hence the swapped arguments.
	F_LAST(b0, b1, kp);
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(b0[i], out + 4 * i);
}

// Mirrors aes_encrypt_block but reads key_dec from its start. Those keys must already be in order
// of use, and the middle ones passed through InvMixColumns, because I_ROUND adds the key after the
// table has mixed the column.
void aes_decrypt_block(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	const u32 *kp = ctx->key_dec + 4;
	const unsigned int key_len = ctx->key_length;
	u32 b0[4], b1[4];
	for (int i = 0; i < 4; i++)
		b0[i] = get_unaligned_le32(in + 4 * i) ^ ctx->key_dec[i];
	if (key_len > 24) {
		I_ROUND(b1, b0, kp);
		I_ROUND(b0, b1, kp);
	}
	if (key_len > 16) {
		I_ROUND(b1, b0, kp);
		I_ROUND(b0, b1, kp);
	}
	I_ROUND(b1, b0, kp);
	I_ROUND(b0, b1, kp);
	I_ROUND(b1, b0, kp);
	I_ROUND(b0, b1, kp);
	I_ROUND(b1, b0, kp);
	I_ROUND(b0, b1, kp);
	I_ROUND(b1, b0, kp);
	I_ROUND(b0, b1, kp);
	I_ROUND(b1, b0, kp);
	I_LAST(b0, b1, kp);
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(b0[i], out + 4 * i);
}

// Registered by address, so it needs storage that outlives aes_generic_mod_init.
struct crypto_alg aes_alg;

} // namespace

// The exported tables, spelled out entry by entry from the compile-time ones.
#define AES_T4(f, k, x) f(k, x), f(k, x + 1), f(k, x + 2), f(k, x + 3)
#define AES_T16(f, k, x) AES_T4(f, k, x), AES_T4(f, k, x + 4), AES_T4(f, k, x + 8), AES_T4(f, k, x + 12)
#define AES_T64(f, k, x) AES_T16(f, k, x), AES_T16(f, k, x + 16), AES_T16(f, k, x + 32), AES_T16(f, k, x + 48)
#define AES_T256(f, k) {AES_T64(f, k, 0), AES_T64(f, k, 64), AES_T64(f, k, 128), AES_T64(f, k, 192)}

// Row k copies ft.t[k]. The entries are constant expressions, so no start-up code has to fill the
// array.
__attribute__((aligned(64))) const u32 crypto_ft_tab[4][256] = {
	AES_T256(ft_entry, 0), AES_T256(ft_entry, 1), AES_T256(ft_entry, 2), AES_T256(ft_entry, 3)};
EXPORT_SYMBOL_GPL(crypto_ft_tab);
__attribute__((aligned(64))) const u32 crypto_it_tab[4][256] = {
	AES_T256(it_entry, 0), AES_T256(it_entry, 1), AES_T256(it_entry, 2), AES_T256(it_entry, 3)};
EXPORT_SYMBOL_GPL(crypto_it_tab);

#undef AES_T4
#undef AES_T16
#undef AES_T64
#undef AES_T256

// aes_expandkey decides which lengths are valid; whatever error it gives is reported as -EINVAL
// with the bad-length flag set. The transform's context must hold a crypto_aes_ctx, as the block
// functions read the same one.
int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	struct crypto_aes_ctx *ctx = (struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	if (aes_expandkey(ctx, in_key, key_len)) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_aes_set_key);

int aes_generic_mod_init(void)
{
	aes_alg = {};
	crypto_copy_name(aes_alg.cra_name, "aes");
	crypto_copy_name(aes_alg.cra_driver_name, "aes-generic");
	aes_alg.cra_priority = 100;
	aes_alg.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
	aes_alg.cra_blocksize = AES_BLOCK_SIZE;
	// Must cover the structure that the setkey and block functions cast the context to.
	aes_alg.cra_ctxsize = sizeof(struct crypto_aes_ctx);
	aes_alg.cra_cipher.cia_min_keysize = AES_MIN_KEY_SIZE;
	aes_alg.cra_cipher.cia_max_keysize = AES_MAX_KEY_SIZE;
	aes_alg.cra_cipher.cia_setkey = crypto_aes_set_key;
	aes_alg.cra_cipher.cia_encrypt = aes_encrypt_block;
	aes_alg.cra_cipher.cia_decrypt = aes_decrypt_block;
	return crypto_register_alg(&aes_alg);
}

