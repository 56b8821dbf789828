// "chacha20", "xchacha20" and "xchacha12": the ChaCha stream ciphers over the library's
// block and HChaCha functions. Each walk step is used up to its last whole 64-byte block,
// and the rest presented again with the next, so the block counter never skips a partial
// block in the middle of a request.
#include "internal.h"

#include <ombri/crypto/chacha.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// XORs a request with a keystream, so one path serves for both encryption and decryption. An entry
// point turns the key context and a 16-byte starting IV into a sixteen-word state;
// chacha_crypt_walk then maps the request piece by piece and passes the pieces here. The state
// belongs to one request and carries the block counter from piece to piece, while the transform's
// context is just read, so the key has to be set beforehand. The extended-nonce form derives a
// sub-key on its own stack and then joins the same walk.
void chacha_docrypt(u32 *state, u8 *dst, const u8 *src, unsigned int bytes, int nrounds)
{
	u8 stream[CHACHA_BLOCK_SIZE];
	while (bytes >= CHACHA_BLOCK_SIZE) {
		chacha_block(state, stream, nrounds);
		crypto_xor_cpy(dst, src, stream, CHACHA_BLOCK_SIZE);
		bytes -= CHACHA_BLOCK_SIZE;
		dst += CHACHA_BLOCK_SIZE;
		src += CHACHA_BLOCK_SIZE;
	}
	// A tail uses the front of a keystream block and drops the rest: 150 bytes make two full
	// blocks and a 22-byte tail. The next call would start on a fresh block, so an uneven length
	// belongs at the end of a request.
	if (bytes) {
		chacha_block(state, stream, nrounds);
		crypto_xor_cpy(dst, src, stream, bytes);
	}
	memzero_explicit(stream, sizeof(stream));
}

int chacha_crypt_walk(struct skcipher_request *req, const struct chacha_ctx *ctx, const u8 *iv)
{
	struct skcipher_walk walk;
	u32 state[16];
	int err = skcipher_walk_virt(&walk, req, false);
	crypto_chacha_init(state, ctx, iv);
	while (walk.nbytes > 0) {
		unsigned int nbytes = walk.nbytes;
		// With more data to follow, a step of 100 bytes is cut to 64 and the other 36 go back to
		// the walk through skcipher_walk_done. On the last step nbytes equals walk.total and the
		// tail passes uncut.
		if (nbytes < walk.total)
			nbytes &= ~(unsigned int)(CHACHA_BLOCK_SIZE - 1);
		chacha_docrypt(state, (u8 *)walk.dst.virt.addr, (const u8 *)walk.src.virt.addr, nbytes, ctx->nrounds);
		err = skcipher_walk_done(&walk, (int)(walk.nbytes - nbytes));
	}
	memzero_explicit(state, sizeof(state));
	return err;
}

// The round count is stored beside the key, which lets the crypt functions serve 12 and 20 rounds
// alike. A wrong key length returns before the old key is touched.
int chacha_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keysize, int nrounds)
{
	struct chacha_ctx *ctx = (struct chacha_ctx *)crypto_skcipher_ctx(tfm);
	if (keysize != CHACHA_KEY_SIZE)
		return -EINVAL;
	for (int i = 0; i < 8; i++)
		ctx->key[i] = get_unaligned_le32(key + 4 * i);
	ctx->nrounds = nrounds;
	return 0;
}

struct skcipher_alg chacha_algs[3];

} // namespace

void crypto_chacha_init(u32 *state, const struct chacha_ctx *ctx, const u8 *iv)
{
	// Words 0 to 3 are constants, 4 to 11 the key and 12 to 15 the IV, the last read as
	// little-endian.
	state[0] = CHACHA_CONSTANT_EXPA;
	state[1] = CHACHA_CONSTANT_ND_3;
	state[2] = CHACHA_CONSTANT_2_BY;
	state[3] = CHACHA_CONSTANT_TE_K;
	for (int i = 0; i < 8; i++)
		state[4 + i] = ctx->key[i];
	for (int i = 0; i < 4; i++)
		state[12 + i] = get_unaligned_le32(iv + 4 * i);
}
EXPORT_SYMBOL_GPL(crypto_chacha_init);

int crypto_chacha20_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keysize)
{
	return chacha_setkey(tfm, key, keysize, 20);
}
EXPORT_SYMBOL_GPL(crypto_chacha20_setkey);

int crypto_chacha12_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keysize)
{
	return chacha_setkey(tfm, key, keysize, 12);
}
EXPORT_SYMBOL_GPL(crypto_chacha12_setkey);

int crypto_chacha_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	return chacha_crypt_walk(req, (const struct chacha_ctx *)crypto_skcipher_ctx(tfm), req->iv);
}
EXPORT_SYMBOL_GPL(crypto_chacha_crypt);

int crypto_xchacha_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	const struct chacha_ctx *ctx = (const struct chacha_ctx *)crypto_skcipher_ctx(tfm);
	struct chacha_ctx subctx;
	u32 state[16];
	u8 real_iv[16];

	// The sub-key from the key and the first 16 IV bytes.
	crypto_chacha_init(state, ctx, req->iv);
	hchacha_block(state, subctx.key, ctx->nrounds);
	subctx.nrounds = ctx->nrounds;

	// The stream's IV: bytes 24..31 (the block counter starts from 24..27), then 16..23.
	memcpy(&real_iv[0], req->iv + 24, 8);
	memcpy(&real_iv[8], req->iv + 16, 8);
	// The derived context is a local, so the transform's own key stays unchanged for other
	// requests.
	int err = chacha_crypt_walk(req, &subctx, real_iv);
	memzero_explicit(&subctx, sizeof(subctx));
	memzero_explicit(state, sizeof(state));
	return err;
}
EXPORT_SYMBOL_GPL(crypto_xchacha_crypt);

int chacha_generic_mod_init(void)
{
	static const struct {
		const char *name, *driver;
		unsigned int ivsize;
		int (*setkey)(struct crypto_skcipher *, const u8 *, unsigned int);
		int (*crypt)(struct skcipher_request *);
	} forms[3] = {
		{"chacha20", "chacha20-generic", CHACHA_IV_SIZE, crypto_chacha20_setkey, crypto_chacha_crypt},
		{"xchacha20", "xchacha20-generic", XCHACHA_IV_SIZE, crypto_chacha20_setkey, crypto_xchacha_crypt},
		{"xchacha12", "xchacha12-generic", XCHACHA_IV_SIZE, crypto_chacha12_setkey, crypto_xchacha_crypt},
	};
	for (int i = 0; i < 3; i++) {
		struct skcipher_alg *alg = &chacha_algs[i];
		*alg = {};
		crypto_copy_name(alg->base.cra_name, forms[i].name);
		crypto_copy_name(alg->base.cra_driver_name, forms[i].driver);
		alg->base.cra_priority = 100;
		// A block size of 1 admits requests of uneven length; the 64-byte unit of the keystream is
		// stated in chunksize instead.
		alg->base.cra_blocksize = 1;
		alg->base.cra_ctxsize = sizeof(struct chacha_ctx);
		alg->min_keysize = CHACHA_KEY_SIZE;
		alg->max_keysize = CHACHA_KEY_SIZE;
		alg->ivsize = forms[i].ivsize;
		alg->chunksize = CHACHA_BLOCK_SIZE;
		alg->setkey = forms[i].setkey;
		alg->encrypt = forms[i].crypt;
		alg->decrypt = forms[i].crypt;
	}
	return crypto_register_skciphers(chacha_algs, 3);
}
