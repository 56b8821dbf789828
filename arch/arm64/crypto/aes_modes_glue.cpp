// The AES block modes with the AES instructions: internal "__" skciphers that own the SIMD
// unit for one walk step at a time, the asynchronous wrappers users reach them through, and
// a synchronous "ctr(aes)" that keeps a library fallback. The mode cores are loops over the
// single-block instruction cores; each writes back its chaining value, so a request goes on
// across walk steps. The start-up step also registers the MACs.
#include "aes_ce.h"

#include "../../../crypto/internal.h"

#include <asm/cpufeature.h>
#include <asm/neon.h>
#include <ombri/crypto/ctr.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/internal/simd.h>
#include <ombri/crypto/sha.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/scatterlist.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// Runs ECB, CBC, CTR, XTS, CBC with ciphertext stealing and ESSIV-CBC over scatterlist requests. A
// handler opens a walk, calls a mode core on each mapped step inside a NEON section, and closes
// the section before it asks for the next step. The cores update the walk's IV in place, which is
// what links one step, or one subrequest, to the next. XTS and CTS split off the last two blocks,
// because stealing needs both at once. Start-up registers the algorithms first, then the MACs,
// then the wrappers that refer to the internal algorithms by driver name; the exit function also
// undoes a start-up that failed among the wrappers.
struct aesce_xts_ctx {
	struct crypto_aes_ctx key1;
	struct crypto_aes_ctx __attribute__((aligned(8))) key2;
};
static_assert(sizeof(struct aesce_xts_ctx) == 976);

struct aesce_essiv_cbc_ctx {
	struct crypto_aes_ctx key1;
	struct crypto_aes_ctx __attribute__((aligned(8))) key2;
	// The "sha256" transform that turns the data key into the IV key. Allocated by the init hook
	// and freed by the exit hook, so it outlives any number of set-key calls.
	struct crypto_shash *hash;
};
static_assert(sizeof(struct aesce_essiv_cbc_ctx) == 984);

// --- The mode cores (inside a SIMD section) ---

void xor_block(u8 *out, const u8 *a, const u8 *b)
{
	for (int i = 0; i < AES_BLOCK_SIZE; i++)
		out[i] = a[i] ^ b[i];
}

void aesce_ecb_encrypt(u8 *out, const u8 *in, const u32 *rk, int rounds, int blocks)
{
	for (; blocks > 0; blocks--, in += AES_BLOCK_SIZE, out += AES_BLOCK_SIZE)
		aesce_encrypt_block(rk, out, in, rounds);
}

void aesce_ecb_decrypt(u8 *out, const u8 *in, const u32 *rk, int rounds, int blocks)
{
	for (; blocks > 0; blocks--, in += AES_BLOCK_SIZE, out += AES_BLOCK_SIZE)
		aesce_decrypt_block(rk, out, in, rounds);
}

void aesce_cbc_encrypt(u8 *out, const u8 *in, const u32 *rk, int rounds, int blocks, u8 *iv)
{
	for (; blocks > 0; blocks--, in += AES_BLOCK_SIZE, out += AES_BLOCK_SIZE) {
		// iv doubles as the working block, so after the loop it holds the last ciphertext block,
		// ready for the next step.
		xor_block(iv, iv, in);
		aesce_encrypt_block(rk, iv, iv, rounds);
		memcpy(out, iv, AES_BLOCK_SIZE);
	}
}

// out may equal in: each input block is kept as the next chaining value before it is
// overwritten.
void aesce_cbc_decrypt(u8 *out, const u8 *in, const u32 *rk, int rounds, int blocks, u8 *iv)
{
	u8 next[AES_BLOCK_SIZE], plain[AES_BLOCK_SIZE];
	for (; blocks > 0; blocks--, in += AES_BLOCK_SIZE, out += AES_BLOCK_SIZE) {
		memcpy(next, in, AES_BLOCK_SIZE);
		aesce_decrypt_block(rk, plain, in, rounds);
		xor_block(out, plain, iv);
		memcpy(iv, next, AES_BLOCK_SIZE);
	}
}

// The last two blocks of CBC with ciphertext stealing (17 to 32 bytes), the two final
// ciphertext blocks swapped: the whole one first, the short one last.
void aesce_cbc_cts_encrypt(u8 *out, const u8 *in, const u32 *rk, int rounds, int bytes, const u8 *iv)
{
	// 1 to 16: a full second block is handled as a tail of 16, and the two blocks are still
	// swapped.
	const int tail = bytes - AES_BLOCK_SIZE;
	u8 x[AES_BLOCK_SIZE], last[AES_BLOCK_SIZE] = {};
	xor_block(x, in, iv);
	aesce_encrypt_block(rk, x, x, rounds);
	memcpy(last, in + AES_BLOCK_SIZE, (size_t)tail);
	// The short block is zero-padded before the XOR. With 20 bytes, tail is 4 and bytes 4 to 15 of
	// last are just those of x, which is why only 4 bytes of x need to be output.
	xor_block(last, last, x);
	aesce_encrypt_block(rk, last, last, rounds);
	// Written only after all input has been read, so out may equal in.
	memcpy(out + AES_BLOCK_SIZE, x, (size_t)tail);
	memcpy(out, last, AES_BLOCK_SIZE);
}

void aesce_cbc_cts_decrypt(u8 *out, const u8 *in, const u32 *rk, int rounds, int bytes, const u8 *iv)
{
	const int tail = bytes - AES_BLOCK_SIZE;
	u8 y[AES_BLOCK_SIZE], x[AES_BLOCK_SIZE];
	aesce_decrypt_block(rk, y, in, rounds);
	memcpy(x, in + AES_BLOCK_SIZE, (size_t)tail);
	// The bytes of x that were never sent come back from y: they were XORed with zero padding, so
	// decrypting the whole block yields them as they were. With tail 4, x takes 4 bytes from the
	// input and 12 from y.
	memcpy(x + tail, y + tail, (size_t)(AES_BLOCK_SIZE - tail));
	u8 short_plain[AES_BLOCK_SIZE];
	for (int i = 0; i < tail; i++)
		short_plain[i] = y[i] ^ x[i];
	// x is now the complete first ciphertext block, so this is an ordinary CBC step against iv.
	aesce_decrypt_block(rk, y, x, rounds);
	xor_block(out, y, iv);
	memcpy(out + AES_BLOCK_SIZE, short_plain, (size_t)tail);
}

// The IV key is always a 256-bit key.
void aesce_essiv_cbc_encrypt(u8 *out, const u8 *in, const u32 *rk1, int rounds, int blocks, u8 *iv,
			     const u32 *rk2)
{
	// Encrypts the IV in place and then chains from it. Meant for the first step of a request
	// only; a second call would encrypt a chaining value.
	aesce_encrypt_block(rk2, iv, iv, 14);
	aesce_cbc_encrypt(out, in, rk1, rounds, blocks, iv);
}

void aesce_essiv_cbc_decrypt(u8 *out, const u8 *in, const u32 *rk1, int rounds, int blocks, u8 *iv,
			     const u32 *rk2)
{
	// The IV is encrypted in this direction too, so rk2 is an encryption schedule while rk1 is a
	// decryption one.
	aesce_encrypt_block(rk2, iv, iv, 14);
	aesce_cbc_decrypt(out, in, rk1, rounds, blocks, iv);
}

// The counter block as one 128-bit big-endian number. blocks = -1 writes the key stream of
// the current counter to out.
void aesce_ctr_encrypt(u8 *out, const u8 *in, const u32 *rk, int rounds, int blocks, u8 *ctr)
{
	u8 ks[AES_BLOCK_SIZE];
	// in is not read on this path, so it may be null. The counter still moves on by one.
	if (blocks == -1) {
		aesce_encrypt_block(rk, out, ctr, rounds);
		crypto_inc(ctr, AES_BLOCK_SIZE);
		return;
	}
	for (; blocks > 0; blocks--, in += AES_BLOCK_SIZE, out += AES_BLOCK_SIZE) {
		aesce_encrypt_block(rk, ks, ctr, rounds);
		crypto_inc(ctr, AES_BLOCK_SIZE);
		xor_block(out, in, ks);
	}
}

// XTS tweak times x: the tweak a little-endian number.
void xts_mul_x(u8 *t)
{
	// Both halves are read before either is written, as the update is in place. A tweak whose only
	// set bit is the top one of byte 15 becomes 0x87 in byte 0 and zero elsewhere.
	const u64 lo = get_unaligned_le64(t), hi = get_unaligned_le64(t + 8);
	put_unaligned_le64(lo << 1 ^ ((hi >> 63) ? 0x87 : 0), t);
	put_unaligned_le64(hi << 1 | lo >> 63, t + 8);
}

void xts_block(const u32 *rk, int rounds, bool enc, u8 *out, const u8 *in, const u8 *tweak)
{
	u8 b[AES_BLOCK_SIZE];
	xor_block(b, in, tweak);
	if (enc)
		aesce_encrypt_block(rk, b, b, rounds);
	else
		aesce_decrypt_block(rk, b, b, rounds);
	xor_block(out, b, tweak);
}

// XTS over bytes (at least 16); a final partial block steals from the block before it. The
// tweak key has the data key's length. iv holds the last tweak used.
void aesce_xts_crypt(bool enc, u8 *out, const u8 *in, const u32 *rk1, int rounds, int bytes, const u32 *rk2,
		     u8 *iv, int first)
{
	// On the first call iv is the request's IV and becomes the first tweak. Later it holds the
	// last tweak used, so it has to be advanced once before use. The data key's round count serves
	// for rk2 as well, because set-key splits the key in equal halves.
	if (first)
		aesce_encrypt_block(rk2, iv, iv, rounds);
	else
		xts_mul_x(iv);
	const int tail = bytes % AES_BLOCK_SIZE;
	// Without stealing every block is plain; with it the last whole one waits for the pair.
	int blocks = bytes / AES_BLOCK_SIZE - (tail ? 1 : 0);
	while (blocks-- > 0) {
		xts_block(rk1, rounds, enc, out, in, iv);
		in += AES_BLOCK_SIZE;
		out += AES_BLOCK_SIZE;
		// No step after the very last plain block, which keeps iv at the last tweak used; a
		// following call does that multiplication itself.
		if (blocks || tail)
			xts_mul_x(iv);
	}
	if (!tail)
		return;
	// The last whole block and the short one: with the tweaks t (iv) and t * x.
	u8 next[AES_BLOCK_SIZE], cc[AES_BLOCK_SIZE], pp[AES_BLOCK_SIZE];
	memcpy(next, iv, AES_BLOCK_SIZE);
	xts_mul_x(next);
	// Encryption uses the tweaks in order. Decryption meets the block made with the later tweak
	// first, so the two change places. For 40 bytes the first block uses tweak 0; encryption then
	// takes 1 and 2, decryption 2 and 1.
	const u8 *whole_tweak = enc ? iv : next, *short_tweak = enc ? next : iv;
	xts_block(rk1, rounds, enc, cc, in, whole_tweak);
	// The short input is saved before the write to the same offset of out below, which keeps
	// in-place requests correct.
	memcpy(pp, in + AES_BLOCK_SIZE, (size_t)tail);
	memcpy(pp + tail, cc + tail, (size_t)(AES_BLOCK_SIZE - tail));
	memcpy(out + AES_BLOCK_SIZE, cc, (size_t)tail);
	xts_block(rk1, rounds, enc, out, pp, short_tweak);
	memcpy(iv, next, AES_BLOCK_SIZE);
}

// --- Key setting ---

int aesce_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *in_key, unsigned int key_len)
{
	int err = ce_aes_expandkey((struct crypto_aes_ctx *)crypto_skcipher_ctx(tfm), in_key, key_len);
	if (err)
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
	return err;
}

int aesce_xts_setkey(struct crypto_skcipher *tfm, const u8 *in_key, unsigned int key_len)
{
	struct aesce_xts_ctx *ctx = (struct aesce_xts_ctx *)crypto_skcipher_ctx(tfm);
	// Must come before the split: an odd length has no two equal halves, and half would silently
	// drop a byte.
	if (key_len % 2) {
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	const unsigned int half = key_len / 2;
	// Equal halves are refused only when the caller asked for that check. crypto_memneq compares
	// without stopping at the first difference, so timing does not tell how much of the two halves
	// agrees.
	if ((crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_FORBID_WEAK_KEYS) &&
	    !crypto_memneq(in_key, in_key + half, half)) {
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_RES_WEAK_KEY);
		return -EINVAL;
	}
	int err = ce_aes_expandkey(&ctx->key1, in_key, half);
	if (!err)
		err = ce_aes_expandkey(&ctx->key2, in_key + half, half);
	if (err) {
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
		return -EINVAL;
	}
	return 0;
}

int aesce_essiv_cbc_setkey(struct crypto_skcipher *tfm, const u8 *in_key, unsigned int key_len)
{
	struct aesce_essiv_cbc_ctx *ctx = (struct aesce_essiv_cbc_ctx *)crypto_skcipher_ctx(tfm);
	int err = ce_aes_expandkey(&ctx->key1, in_key, key_len);
	if (err)
		goto bad;
	{
		// These variables live in a block of their own because C++ does not let the goto above
		// jump past initialised declarations.
		u8 digest[SHA256_DIGEST_SIZE];
		SHASH_DESC_ON_STACK(desc, ctx->hash);
		desc->tfm = ctx->hash;
		err = crypto_shash_digest(desc, in_key, key_len, digest);
		if (err)
			return err;
		// The digest is 32 bytes, so the IV key is AES-256 for any data key length; the ESSIV
		// cores rely on that with their fixed 14 rounds.
		err = ce_aes_expandkey(&ctx->key2, digest, sizeof(digest));
		memzero_explicit(digest, sizeof(digest));
	}
	if (!err)
		return 0;
bad:
	crypto_skcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
	return -EINVAL;
}

int aesce_essiv_cbc_init_tfm(struct crypto_skcipher *tfm)
{
	struct aesce_essiv_cbc_ctx *ctx = (struct aesce_essiv_cbc_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_shash *hash = crypto_alloc_shash("sha256", 0, 0);
	if (IS_ERR(hash))
		return (int)PTR_ERR(hash);
	ctx->hash = hash;
	return 0;
}

void aesce_essiv_cbc_exit_tfm(struct crypto_skcipher *tfm)
{
	crypto_free_shash(((struct aesce_essiv_cbc_ctx *)crypto_skcipher_ctx(tfm))->hash);
}

// --- Request handlers ---

const struct crypto_aes_ctx *aes_ctx_of(struct skcipher_request *req)
{
	return (const struct crypto_aes_ctx *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
}

u8 *walk_dst(struct skcipher_walk *walk) { return (u8 *)walk->dst.virt.addr; }
const u8 *walk_src(struct skcipher_walk *walk) { return (const u8 *)walk->src.virt.addr; }

// Whole blocks of every step through one core call in a section of their own.
template <typename Core>
int each_step_blocks(struct skcipher_request *req, Core core)
{
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);
	int blocks;
	// Ends when less than a block is mapped, which covers an empty request too.
	while ((blocks = (int)(walk.nbytes / AES_BLOCK_SIZE))) {
		kernel_neon_begin();
		core(&walk, blocks);
		kernel_neon_end();
		// Bytes short of a block are handed back to the walk as not processed. The section is
		// closed by now because the walk was opened as non-atomic and may sleep while it moves on.
		err = skcipher_walk_done(&walk, (int)(walk.nbytes % AES_BLOCK_SIZE));
	}
	return err;
}

int ecb_crypt(struct skcipher_request *req, bool enc)
{
	const struct crypto_aes_ctx *ctx = aes_ctx_of(req);
	const int rounds = aes_rounds_of(ctx);
	return each_step_blocks(req, [&](struct skcipher_walk *w, int blocks) {
		if (enc)
			aesce_ecb_encrypt(walk_dst(w), walk_src(w), ctx->key_enc, rounds, blocks);
		else
			aesce_ecb_decrypt(walk_dst(w), walk_src(w), ctx->key_dec, rounds, blocks);
	});
}

int aesce_ecb_encrypt_req(struct skcipher_request *req) { return ecb_crypt(req, true); }
int aesce_ecb_decrypt_req(struct skcipher_request *req) { return ecb_crypt(req, false); }

int cbc_crypt(struct skcipher_request *req, const struct crypto_aes_ctx *ctx, bool enc)
{
	const int rounds = aes_rounds_of(ctx);
	return each_step_blocks(req, [&](struct skcipher_walk *w, int blocks) {
		if (enc)
			aesce_cbc_encrypt(walk_dst(w), walk_src(w), ctx->key_enc, rounds, blocks, (u8 *)w->iv);
		else
			aesce_cbc_decrypt(walk_dst(w), walk_src(w), ctx->key_dec, rounds, blocks, (u8 *)w->iv);
	});
}

int aesce_cbc_encrypt_req(struct skcipher_request *req) { return cbc_crypt(req, aes_ctx_of(req), true); }
int aesce_cbc_decrypt_req(struct skcipher_request *req) { return cbc_crypt(req, aes_ctx_of(req), false); }

// The first step through the ESSIV core (the request IV encrypted with the IV key), the
// rest as plain CBC.
int essiv_cbc_crypt(struct skcipher_request *req, bool enc)
{
	const struct aesce_essiv_cbc_ctx *ctx =
		(const struct aesce_essiv_cbc_ctx *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
	const int rounds = aes_rounds_of(&ctx->key1);
	// Captured by reference, so it lasts across the walk steps: only the first one encrypts the
	// IV, and the later ones go on from the chaining value left in w->iv.
	bool first = true;
	return each_step_blocks(req, [&](struct skcipher_walk *w, int blocks) {
		u8 *iv = (u8 *)w->iv;
		if (first && enc)
			aesce_essiv_cbc_encrypt(walk_dst(w), walk_src(w), ctx->key1.key_enc, rounds, blocks, iv,
						ctx->key2.key_enc);
		else if (first)
			aesce_essiv_cbc_decrypt(walk_dst(w), walk_src(w), ctx->key1.key_dec, rounds, blocks, iv,
						ctx->key2.key_enc);
		else if (enc)
			aesce_cbc_encrypt(walk_dst(w), walk_src(w), ctx->key1.key_enc, rounds, blocks, iv);
		else
			aesce_cbc_decrypt(walk_dst(w), walk_src(w), ctx->key1.key_dec, rounds, blocks, iv);
		first = false;
	});
}

int aesce_essiv_cbc_encrypt_req(struct skcipher_request *req) { return essiv_cbc_crypt(req, true); }
int aesce_essiv_cbc_decrypt_req(struct skcipher_request *req) { return essiv_cbc_crypt(req, false); }

int aesce_ctr_encrypt_req(struct skcipher_request *req)
{
	const struct crypto_aes_ctx *ctx = aes_ctx_of(req);
	const int rounds = aes_rounds_of(ctx);
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);
	int blocks;
	while ((blocks = (int)(walk.nbytes / AES_BLOCK_SIZE))) {
		kernel_neon_begin();
		aesce_ctr_encrypt(walk_dst(&walk), walk_src(&walk), ctx->key_enc, rounds, blocks, (u8 *)walk.iv);
		kernel_neon_end();
		err = skcipher_walk_done(&walk, (int)(walk.nbytes % AES_BLOCK_SIZE));
	}
	// The loop leaves fewer than 16 bytes here. For a 37-byte request in one step it handles 32,
	// and 5 arrive at this point.
	if (walk.nbytes) {
		// The request's short tail: one key-stream block.
		u8 ks[AES_BLOCK_SIZE] = {};
		// Only n bytes of the key stream are used; the rest of the block is dropped, so a short
		// tail can only end a request.
		const unsigned int n = walk.nbytes;
		kernel_neon_begin();
		aesce_ctr_encrypt(ks, nullptr, ctx->key_enc, rounds, -1, (u8 *)walk.iv);
		kernel_neon_end();
		crypto_xor_cpy(walk_dst(&walk), walk_src(&walk), ks, n);
		memzero_explicit(ks, sizeof(ks));
		err = skcipher_walk_done(&walk, 0);
	}
	return err;
}

// One counter block through the library, with interrupts held off around the table
// lookups.
void aesce_ctr_encrypt_one(struct crypto_skcipher *tfm, const u8 *src, u8 *dst)
{
	const struct crypto_aes_ctx *ctx = (const struct crypto_aes_ctx *)crypto_skcipher_ctx(tfm);
	unsigned long flags;
	local_irq_save(flags);
	// The library reads the schedule that aesce_skcipher_setkey stored, as both share one layout,
	// so no second key is kept for the fallback.
	aes_encrypt(ctx, dst, src);
	local_irq_restore(flags);
}

int aesce_ctr_encrypt_sync(struct skcipher_request *req)
{
	// Decided once per request; the chosen path then handles all of it.
	if (!crypto_simd_usable())
		return crypto_ctr_encrypt_walk(req, aesce_ctr_encrypt_one);
	return aesce_ctr_encrypt_req(req);
}

// A request over the first len bytes of req, same IV and flags, run synchronously here.
void init_subrequest(struct skcipher_request *sub, struct skcipher_request *req, unsigned int len)
{
	skcipher_request_set_tfm(sub, crypto_skcipher_reqtfm(req));
	// The flags carry over but the completion callback does not: the handler reports the result of
	// the whole request by its return value.
	skcipher_request_set_callback(sub, req->base.flags, nullptr, nullptr);
	skcipher_request_set_crypt(sub, req->src, req->dst, len, req->iv);
}

// The source and destination past the first len bytes.
void forward_lists(struct skcipher_request *req, unsigned int len, struct scatterlist sg_src[2],
		   struct scatterlist sg_dst[2], struct scatterlist **src, struct scatterlist **dst)
{
	*src = *dst = scatterwalk_ffwd(sg_src, req->src, len);
	// An in-place request keeps one list for both sides, so the follow-up walk is in place as
	// well.
	if (req->dst != req->src)
		*dst = scatterwalk_ffwd(sg_dst, req->dst, len);
}

int xts_crypt(struct skcipher_request *req, bool enc)
{
	const struct aesce_xts_ctx *ctx =
		(const struct aesce_xts_ctx *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
	const int rounds = aes_rounds_of(&ctx->key1);
	// Only the data key depends on the direction. The tweak is encrypted both ways, so
	// key2.key_enc is passed in either case.
	const u32 *rk1 = enc ? ctx->key1.key_enc : ctx->key1.key_dec;
	if (req->cryptlen < AES_BLOCK_SIZE)
		return -EINVAL;
	int tail = (int)(req->cryptlen % AES_BLOCK_SIZE);
	struct skcipher_request subreq, *const orig = req;
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);
	// Needed only if the request has a partial block and does not fit in one step. If it fits, the
	// core does the stealing itself and tail is cleared.
	if (tail > 0 && walk.nbytes < walk.total) {
		// The stolen pair must reach the core in one piece: walk all but the last two
		// blocks first, then the pair on its own.
		const int blocks = (int)DIV_ROUND_UP(req->cryptlen, AES_BLOCK_SIZE) - 2;
		// Gives up the walk just opened, releasing what it mapped, before another one starts over
		// the same data.
		skcipher_walk_done(&walk, -ECANCELED);
		// For 100 bytes, blocks is 7 - 2 = 5: 80 bytes go first and the pair is the remaining 20.
		// From 17 to 31 bytes blocks is 0, the loop below does nothing and first is still true for
		// the pair.
		init_subrequest(&subreq, req, (unsigned int)blocks * AES_BLOCK_SIZE);
		req = &subreq;
		err = skcipher_walk_virt(&walk, req, false);
	} else {
		tail = 0;
	}
	bool first = true;
	while (walk.nbytes >= AES_BLOCK_SIZE) {
		unsigned int nbytes = walk.nbytes;
		// A step that is not the last is cut to whole blocks, or the core would take its odd bytes
		// for the end of the message and steal there. What was cut off goes back to the walk.
		if (walk.nbytes < walk.total)
			nbytes &= ~(unsigned int)(AES_BLOCK_SIZE - 1);
		kernel_neon_begin();
		aesce_xts_crypt(enc, walk_dst(&walk), walk_src(&walk), rk1, rounds, (int)nbytes, ctx->key2.key_enc,
				(u8 *)walk.iv, first);
		kernel_neon_end();
		first = false;
		err = skcipher_walk_done(&walk, (int)(walk.nbytes - nbytes));
	}
	if (err || !tail)
		return err;
	struct scatterlist sg_src[2], sg_dst[2], *src, *dst;
	// Still the length of the first part; the next statement overwrites it with the pair's length,
	// so the order matters.
	forward_lists(orig, subreq.cryptlen, sg_src, sg_dst, &src, &dst);
	skcipher_request_set_crypt(&subreq, src, dst, AES_BLOCK_SIZE + (unsigned int)tail, orig->iv);
	// The pair is 17 to 31 bytes and the walk size registered for this mode is 32, which lets it
	// arrive in a single step.
	err = skcipher_walk_virt(&walk, &subreq, false);
	if (err)
		return err;
	// first is false if blocks came before, so the core advances the tweak they left in the IV;
	// otherwise it encrypts the IV here.
	kernel_neon_begin();
	aesce_xts_crypt(enc, walk_dst(&walk), walk_src(&walk), rk1, rounds, (int)walk.nbytes, ctx->key2.key_enc,
			(u8 *)walk.iv, first);
	kernel_neon_end();
	return skcipher_walk_done(&walk, 0);
}

int aesce_xts_encrypt_req(struct skcipher_request *req) { return xts_crypt(req, true); }
int aesce_xts_decrypt_req(struct skcipher_request *req) { return xts_crypt(req, false); }

int cts_cbc_crypt(struct skcipher_request *req, bool enc)
{
	const struct crypto_aes_ctx *ctx = aes_ctx_of(req);
	const int rounds = aes_rounds_of(ctx);
	// All but the last two blocks, the short one counted as a block: 40 bytes give 3 - 2 = 1, so
	// 16 go through CBC and 24 to the stealing core. 48 bytes split as 16 and 32.
	int cbc_blocks = (int)DIV_ROUND_UP(req->cryptlen, AES_BLOCK_SIZE) - 2;
	// One block alone has nothing to steal from and is plain CBC; less than a block cannot be
	// processed at all.
	if (req->cryptlen <= AES_BLOCK_SIZE) {
		if (req->cryptlen < AES_BLOCK_SIZE)
			return -EINVAL;
		cbc_blocks = 1;
	}
	struct skcipher_request subreq;
	struct scatterlist sg_src[2], sg_dst[2], *src = req->src, *dst = req->dst;
	if (cbc_blocks > 0) {
		const unsigned int len = (unsigned int)cbc_blocks * AES_BLOCK_SIZE;
		init_subrequest(&subreq, req, len);
		// The subrequest shares the request's IV buffer, so the last chaining value ends up there
		// and the pair below starts from it.
		int err = cbc_crypt(&subreq, ctx, enc);
		if (err)
			return err;
		if (req->cryptlen == AES_BLOCK_SIZE)
			return 0;
		forward_lists(req, len, sg_src, sg_dst, &src, &dst);
	}
	// 17 to 32 bytes remain. src and dst are the request's own lists if no CBC part came before,
	// else the forwarded ones set in the next call.
	init_subrequest(&subreq, req, req->cryptlen - (unsigned int)cbc_blocks * AES_BLOCK_SIZE);
	skcipher_request_set_crypt(&subreq, src, dst, subreq.cryptlen, req->iv);
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, &subreq, false);
	if (err)
		return err;
	kernel_neon_begin();
	if (enc)
		aesce_cbc_cts_encrypt(walk_dst(&walk), walk_src(&walk), ctx->key_enc, rounds, (int)walk.nbytes,
				      (const u8 *)walk.iv);
	else
		aesce_cbc_cts_decrypt(walk_dst(&walk), walk_src(&walk), ctx->key_dec, rounds, (int)walk.nbytes,
				      (const u8 *)walk.iv);
	kernel_neon_end();
	return skcipher_walk_done(&walk, 0);
}

int aesce_cts_cbc_encrypt_req(struct skcipher_request *req) { return cts_cbc_crypt(req, true); }
int aesce_cts_cbc_decrypt_req(struct skcipher_request *req) { return cts_cbc_crypt(req, false); }

// --- Registration ---

constexpr int mode_count = 7;
struct skcipher_alg aesce_mode_algs[mode_count];
// Same index as aesce_mode_algs. The entry of the synchronous "ctr(aes)" stays null, as do those a
// failed start-up never reached.
struct simd_skcipher_alg *aesce_simd_algs[mode_count];
// Lets aesce_glue_exit skip MACs that were never registered or are already gone.
bool macs_registered;

void fill(struct skcipher_alg *alg, const char *name, const char *driver, u32 priority, bool internal,
	  unsigned int blocksize, unsigned int ctxsize, unsigned int min_key, unsigned int ivsize,
	  unsigned int chunk, unsigned int walk, int (*setkey)(struct crypto_skcipher *, const u8 *, unsigned int),
	  int (*encrypt)(struct skcipher_request *), int (*decrypt)(struct skcipher_request *))
{
	*alg = {};
	crypto_copy_name(alg->base.cra_name, name);
	crypto_copy_name(alg->base.cra_driver_name, driver);
	alg->base.cra_priority = priority;
	alg->base.cra_flags = internal ? CRYPTO_ALG_INTERNAL : 0;
	alg->base.cra_blocksize = blocksize;
	alg->base.cra_ctxsize = ctxsize;
	alg->min_keysize = min_key;
	// 16 to 32 bytes for a single key, 32 to 64 for the XTS pair. Lengths in between that are not
	// AES key sizes are refused by the set-key functions.
	alg->max_keysize = 2 * min_key;
	alg->ivsize = ivsize;
	alg->chunksize = chunk;
	alg->walksize = walk;
	alg->setkey = setkey;
	alg->encrypt = encrypt;
	alg->decrypt = decrypt;
}

void fill_mode_algs()
{
	const unsigned int bs = AES_BLOCK_SIZE, ks = AES_MIN_KEY_SIZE, aes_ctx = sizeof(struct crypto_aes_ctx);
	fill(&aesce_mode_algs[0], "__ecb(aes)", "__ecb-aes-ce", 300, true, bs, aes_ctx, ks, 0, 0, 0,
	     aesce_skcipher_setkey, aesce_ecb_encrypt_req, aesce_ecb_decrypt_req);
	fill(&aesce_mode_algs[1], "__cbc(aes)", "__cbc-aes-ce", 300, true, bs, aes_ctx, ks, bs, 0, 0,
	     aesce_skcipher_setkey, aesce_cbc_encrypt_req, aesce_cbc_decrypt_req);
	// Block size 1 admits any length, while the chunk of 16 keeps every step but the last at whole
	// blocks. Both directions use one handler, since CTR XORs the same key stream either way.
	fill(&aesce_mode_algs[2], "__ctr(aes)", "__ctr-aes-ce", 300, true, 1, aes_ctx, ks, bs, bs, 0,
	     aesce_skcipher_setkey, aesce_ctr_encrypt_req, aesce_ctr_encrypt_req);
	// Not internal, so callers can reach it by name without a wrapper; its handlers therefore
	// check for the SIMD unit themselves. Its priority is one below that of the internal
	// "__ctr(aes)".
	fill(&aesce_mode_algs[3], "ctr(aes)", "ctr-aes-ce", 299, false, 1, aes_ctx, ks, bs, bs, 0,
	     aesce_skcipher_setkey, aesce_ctr_encrypt_sync, aesce_ctr_encrypt_sync);
	// The walk size of two blocks, here and for CTS, is what brings a stolen pair to the core in
	// one step.
	fill(&aesce_mode_algs[4], "__xts(aes)", "__xts-aes-ce", 300, true, bs, sizeof(struct aesce_xts_ctx), 2 * ks,
	     bs, 0, 2 * bs, aesce_xts_setkey, aesce_xts_encrypt_req, aesce_xts_decrypt_req);
	fill(&aesce_mode_algs[5], "__cts(cbc(aes))", "__cts-cbc-aes-ce", 300, true, bs, aes_ctx, ks, bs, 0, 2 * bs,
	     aesce_skcipher_setkey, aesce_cts_cbc_encrypt_req, aesce_cts_cbc_decrypt_req);
	fill(&aesce_mode_algs[6], "__essiv(cbc(aes),sha256)", "__essiv-cbc-aes-sha256-ce", 301, true, bs,
	     sizeof(struct aesce_essiv_cbc_ctx), ks, bs, 0, 0, aesce_essiv_cbc_setkey, aesce_essiv_cbc_encrypt_req,
	     aesce_essiv_cbc_decrypt_req);
	// Set after fill, which clears the whole record. The other modes hold nothing that needs these
	// hooks.
	aesce_mode_algs[6].init = aesce_essiv_cbc_init_tfm;
	aesce_mode_algs[6].exit = aesce_essiv_cbc_exit_tfm;
}

} // namespace

void aesce_glue_exit(void)
{
	// Wrappers go first because they sit on the internal algorithms unregistered at the end.
	// Clearing each pointer and the flag below keeps a later pass from freeing anything twice.
	for (auto &simd : aesce_simd_algs) {
		if (simd)
			simd_skcipher_free(simd);
		simd = nullptr;
	}
	if (macs_registered)
		aesce_mac_unregister();
	macs_registered = false;
	crypto_unregister_skciphers(aesce_mode_algs, mode_count);
}

int aesce_glue_init(void)
{
	if (!cpu_have_feature(KERNEL_HWCAP_AES))
		return -ENODEV;
	fill_mode_algs();
	int err = crypto_register_skciphers(aesce_mode_algs, mode_count);
	if (err)
		return err;
	err = aesce_mac_register();
	if (err) {
		// No wrapper exists yet, so taking back the modes is enough here.
		crypto_unregister_skciphers(aesce_mode_algs, mode_count);
		return err;
	}
	macs_registered = true;
	for (int i = 0; i < mode_count; i++) {
		const struct crypto_alg *base = &aesce_mode_algs[i].base;
		if (!(base->cra_flags & CRYPTO_ALG_INTERNAL))
			continue;
		// Skipping two characters drops the "__" prefix: "__ecb(aes)" is offered to users as
		// "ecb(aes)", driver "ecb-aes-ce", on top of "__ecb-aes-ce".
		struct simd_skcipher_alg *simd =
			simd_skcipher_create_compat(base->cra_name + 2, base->cra_driver_name + 2, base->cra_driver_name);
		if (IS_ERR(simd)) {
			err = (int)PTR_ERR(simd);
			// The error is read out first. The failed entry is still null at this point, so the
			// exit function frees just the wrappers made before it, then the MACs and the modes.
			aesce_glue_exit();
			return err;
		}
		aesce_simd_algs[i] = simd;
	}
	return 0;
}
