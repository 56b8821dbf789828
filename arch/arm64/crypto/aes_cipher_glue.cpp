// "aes-arm64": scalar single-block AES for CPUs without the AES instructions. Each direction
// reads one 1 KiB column table and turns its entries for the other three columns, which
// keeps the lookups on a quarter of the cache lines of the four-table form. The last
// encryption round takes the S-box from byte 1 of the same table's entries; the last
// decryption round reads the inverse S-box.
#include "aes_ce.h"

#include "../../../crypto/internal.h"

#include <ombri/crypto.h>
#include <ombri/crypto/algapi.h>
#include <ombri/rotate.h>
#include <ombri/unaligned.h>

namespace {

inline u32 b0(u32 x) { return x & 0xff; }
inline u32 b1(u32 x) { return (x >> 8) & 0xff; }
inline u32 b2(u32 x) { return (x >> 16) & 0xff; }
inline u32 b3(u32 x) { return x >> 24; }

// One full round through table t of columns a, b, c, d (in ShiftRows order for output 0).
inline u32 col(const u32 *t, u32 a, u32 b, u32 c, u32 d)
{
	return t[b0(a)] ^ rol32(t[b1(b)], 8) ^ rol32(t[b2(c)], 16) ^ rol32(t[b3(d)], 24);
}

// The forward S-box as byte 1 of the forward table's entries.
inline u32 fsb(u32 x) { return (crypto_ft_tab[0][x] >> 8) & 0xff; }

inline void load(u32 s[4], const u8 *in, const u32 *rk)
{
	for (int i = 0; i < 4; i++)
		s[i] = get_unaligned_le32(in + 4 * i) ^ rk[i];
}

inline void store(u8 *out, const u32 s[4])
{
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(s[i], out + 4 * i);
}

inline void enc_round(u32 o[4], const u32 s[4], const u32 *rk)
{
	const u32 *t = crypto_ft_tab[0];
	o[0] = col(t, s[0], s[1], s[2], s[3]) ^ rk[0];
	o[1] = col(t, s[1], s[2], s[3], s[0]) ^ rk[1];
	o[2] = col(t, s[2], s[3], s[0], s[1]) ^ rk[2];
	o[3] = col(t, s[3], s[0], s[1], s[2]) ^ rk[3];
}

inline void dec_round(u32 o[4], const u32 s[4], const u32 *rk)
{
	const u32 *t = crypto_it_tab[0];
	o[0] = col(t, s[0], s[3], s[2], s[1]) ^ rk[0];
	o[1] = col(t, s[1], s[0], s[3], s[2]) ^ rk[1];
	o[2] = col(t, s[2], s[1], s[0], s[3]) ^ rk[2];
	o[3] = col(t, s[3], s[2], s[1], s[0]) ^ rk[3];
}

struct crypto_alg aes_arm64_alg;

} // namespace

// Two rounds per pass of the loop, then the ninth, eleventh or thirteenth full round and the
// last one.
void aes_arm64_encrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds)
{
	u32 s[4], t[4];
	load(s, in, rk);
	rk += 4;
	for (int pairs = (rounds - 2) / 2; pairs > 0; pairs--) {
		enc_round(t, s, rk);
		enc_round(s, t, rk + 4);
		rk += 8;
	}
	enc_round(t, s, rk);
	rk += 4;
	for (int i = 0; i < 4; i++)
		s[i] = (fsb(b0(t[i])) | fsb(b1(t[(i + 1) & 3])) << 8 | fsb(b2(t[(i + 2) & 3])) << 16 |
			fsb(b3(t[(i + 3) & 3])) << 24) ^ rk[i];
	store(out, s);
}

void aes_arm64_decrypt_block(const u32 *rk, u8 *out, const u8 *in, int rounds)
{
	const u8 *isb = crypto_aes_inv_sbox;
	u32 s[4], t[4];
	load(s, in, rk);
	rk += 4;
	for (int pairs = (rounds - 2) / 2; pairs > 0; pairs--) {
		dec_round(t, s, rk);
		dec_round(s, t, rk + 4);
		rk += 8;
	}
	dec_round(t, s, rk);
	rk += 4;
	for (int i = 0; i < 4; i++)
		s[i] = ((u32)isb[b0(t[i])] | (u32)isb[b1(t[(i + 3) & 3])] << 8 |
			(u32)isb[b2(t[(i + 2) & 3])] << 16 | (u32)isb[b3(t[(i + 1) & 3])] << 24) ^ rk[i];
	store(out, s);
}

void aes_arm64_cipher_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	aes_arm64_encrypt_block(ctx->key_enc, out, in, aes_rounds_of(ctx));
}

void aes_arm64_cipher_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
	aes_arm64_decrypt_block(ctx->key_dec, out, in, aes_rounds_of(ctx));
}

void arm64_aes::fill_cipher_alg(struct crypto_alg *alg, const char *driver, u32 priority,
				int (*setkey)(struct crypto_tfm *, const u8 *, unsigned int),
				void (*encrypt)(struct crypto_tfm *, u8 *, const u8 *),
				void (*decrypt)(struct crypto_tfm *, u8 *, const u8 *))
{
	*alg = {};
	crypto_copy_name(alg->cra_name, "aes");
	crypto_copy_name(alg->cra_driver_name, driver);
	alg->cra_priority = priority;
	alg->cra_flags = CRYPTO_ALG_TYPE_CIPHER;
	alg->cra_blocksize = AES_BLOCK_SIZE;
	alg->cra_ctxsize = sizeof(struct crypto_aes_ctx);
	alg->cra_cipher.cia_min_keysize = AES_MIN_KEY_SIZE;
	alg->cra_cipher.cia_max_keysize = AES_MAX_KEY_SIZE;
	alg->cra_cipher.cia_setkey = setkey;
	alg->cra_cipher.cia_encrypt = encrypt;
	alg->cra_cipher.cia_decrypt = decrypt;
}

int aes_arm64_cipher_mod_init(void)
{
	arm64_aes::fill_cipher_alg(&aes_arm64_alg, "aes-arm64", 200, crypto_aes_set_key, aes_arm64_cipher_encrypt,
				   aes_arm64_cipher_decrypt);
	return crypto_register_alg(&aes_arm64_alg);
}
