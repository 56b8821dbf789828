// The ANSI X9.31 A.2.4 generator over AES-128 ("ansi_cprng"). A fresh transform refuses
// to produce anything until a seed of V, key and optionally DT arrives; a block equal to
// its predecessor sends it back to that state.
#include "internal.h"

#include <ombri/crypto/rng.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/hexdump.h>
#include <ombri/printk.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>

// Serves random bytes out of a 16-byte block and runs one step of the generator whenever that
// block is used up. Setup allocates the cipher and loads built-in values but leaves the unseeded
// flag set, so a reseed must succeed before a generate call returns any bytes. Both paths meet in
// cprng_state: cprng_reset rewrites it and get_prng_bytes consumes it, each under the state's
// spinlock. The AES key goes into a separate cipher transform that teardown frees.
#define MODULE_PARAM_PREFIX "ansi_cprng."
#include <ombri/moduleparam.h>

namespace {

constexpr unsigned int DEFAULT_BLK_SZ = 16;
constexpr unsigned int DEFAULT_PRNG_KSZ = 16;

// Only ever stand in until the first seed: an unseeded generator produces nothing.
const char DEFAULT_PRNG_KEY[] = "Ombri X9.31 key!";
const char DEFAULT_V_SEED[] = "Ombri X9.31 V0!!";
static_assert(sizeof(DEFAULT_PRNG_KEY) == DEFAULT_PRNG_KSZ + 1 && sizeof(DEFAULT_V_SEED) == DEFAULT_BLK_SZ + 1);

constexpr u32 CPRNG_WHOLE_BLOCKS = 0x1;
// Set on a fresh transform, during a reset and after a repeated block; only a reset whose setkey
// succeeds clears it.
constexpr u32 CPRNG_UNSEEDED = 0x2;

int dbg;

// Field order matters: teardown wipes from the start of the struct up to cipher, so a buffer added
// after cipher would be missed by that wipe.
struct cprng_state {
	spinlock_t lock;
	unsigned char out_block[DEFAULT_BLK_SZ];
	unsigned char last_block[DEFAULT_BLK_SZ];
	unsigned char dt[DEFAULT_BLK_SZ];
	unsigned char i[DEFAULT_BLK_SZ];
	unsigned char v[DEFAULT_BLK_SZ];
	// Bytes of out_block already handed out, 0 to 16; at 16 the block is spent and the next
	// request must run a step first.
	u32 out_used;
	struct crypto_cipher *cipher;
	u32 flags;
};

#define dbgprint(fmt, ...) \
	do { \
		if (dbg) \
			printk(fmt, ##__VA_ARGS__); \
	} while (0)

void hexdump(const char *note, const unsigned char *buf, unsigned int size)
{
	if (dbg)
		print_hex_dump(KERN_CRIT, note, DUMP_PREFIX_OFFSET, 16, 1, buf, size, false);
}

struct cprng_state *cprng_of(struct crypto_rng *tfm) { return (struct cprng_state *)crypto_rng_ctx(tfm); }

void xor_block(unsigned char *out, const unsigned char *a, const unsigned char *b)
{
	for (unsigned int k = 0; k < DEFAULT_BLK_SZ; k++)
		out[k] = a[k] ^ b[k];
}

// One block: I = E(DT), R = E(I ^ V), V = E(R ^ I), DT + 1.
int cprng_step(struct cprng_state *ctx)
{
	unsigned char tmp[DEFAULT_BLK_SZ];

	dbgprint(KERN_CRIT "Calling _get_more_prng_bytes for context %p\n", ctx);
	hexdump("Input DT: ", ctx->dt, DEFAULT_BLK_SZ);
	hexdump("Input I: ", ctx->i, DEFAULT_BLK_SZ);
	hexdump("Input V: ", ctx->v, DEFAULT_BLK_SZ);

	crypto_cipher_encrypt_one(ctx->cipher, ctx->i, ctx->dt);
	hexdump("tmp stage 0: ", ctx->i, DEFAULT_BLK_SZ);
	xor_block(tmp, ctx->i, ctx->v);
	hexdump("tmp stage 1: ", tmp, DEFAULT_BLK_SZ);
	crypto_cipher_encrypt_one(ctx->cipher, ctx->out_block, tmp);
	// After a reset last_block holds zeros, so the first block is compared with those. out_used is
	// still 16 on this path, so nothing of the repeated block is served.
	if (!memcmp(ctx->out_block, ctx->last_block, DEFAULT_BLK_SZ)) {
		pr_err("ctx %p Failed repetition check!\n", ctx);
		ctx->flags |= CPRNG_UNSEEDED;
		memzero_explicit(tmp, sizeof(tmp));
		return -EINVAL;
	}
	memcpy(ctx->last_block, ctx->out_block, DEFAULT_BLK_SZ);
	xor_block(tmp, ctx->out_block, ctx->i);
	hexdump("tmp stage 2: ", tmp, DEFAULT_BLK_SZ);
	crypto_cipher_encrypt_one(ctx->cipher, ctx->v, tmp);
	memzero_explicit(tmp, sizeof(tmp));

	// DT is a 128-bit big-endian counter.
	for (int k = DEFAULT_BLK_SZ - 1; k >= 0; k--) {
		// The carry moves left only when a byte wraps to 0: a DT ending in 01 ff becomes 02 00,
		// while one ending in 01 fe stops at 01 ff.
		ctx->dt[k] += 1;
		if (ctx->dt[k] != 0)
			break;
	}
	dbgprint(KERN_CRIT "Returning new block for context %p\n", ctx);
	ctx->out_used = 0;
	hexdump("Output DT: ", ctx->dt, DEFAULT_BLK_SZ);
	hexdump("Output I: ", ctx->i, DEFAULT_BLK_SZ);
	hexdump("Output V: ", ctx->v, DEFAULT_BLK_SZ);
	hexdump("New Random Data: ", ctx->out_block, DEFAULT_BLK_SZ);
	return 0;
}

int get_prng_bytes(unsigned char *buf, size_t nbytes, struct cprng_state *ctx)
{
	unsigned char *ptr = buf;
	int err = -EINVAL;

	spin_lock_bh(&ctx->lock);
	if (ctx->flags & CPRNG_UNSEEDED)
		goto done;
	if ((ctx->flags & CPRNG_WHOLE_BLOCKS) && nbytes < DEFAULT_BLK_SZ)
		goto done;
	if (ctx->flags & CPRNG_WHOLE_BLOCKS)
		nbytes = DEFAULT_BLK_SZ;
	dbgprint(KERN_CRIT "getting %d random bytes for context %p\n", (int)nbytes, ctx);
	// With out_used at 10, a request for 30 bytes takes 6 from the current block, then 16, then 8,
	// and leaves out_used at 8 for the next caller.
	while (nbytes) {
		if (ctx->out_used == DEFAULT_BLK_SZ && cprng_step(ctx)) {
			// The bytes already written plus those still owed make up the full request, so the
			// caller gets zeros and not a partial result: a 40-byte request failing on its third
			// block clears 32 + 8.
			memset(buf, 0, (size_t)(ptr - buf) + nbytes);
			goto done;
		}
		// What is left of the block, a whole block, or the final part of one.
		size_t n = min_t(size_t, nbytes, DEFAULT_BLK_SZ - ctx->out_used);
		memcpy(ptr, ctx->out_block + ctx->out_used, n);
		ctx->out_used += (u32)n;
		ptr += n;
		nbytes -= n;
	}
	err = 0;
done:
	spin_unlock_bh(&ctx->lock);
	dbgprint(KERN_CRIT "returning %d from get_prng_bytes in context %p\n", err, ctx);
	return err;
}

int cprng_reset(struct cprng_state *ctx, const unsigned char *key, const unsigned char *V, const unsigned char *DT)
{
	spin_lock_bh(&ctx->lock);
	// Set first and cleared only after setkey succeeds, so a rejected key leaves the generator
	// refusing requests.
	ctx->flags |= CPRNG_UNSEEDED;
	memcpy(ctx->v, V ? V : (const unsigned char *)DEFAULT_V_SEED, DEFAULT_BLK_SZ);
	if (DT)
		memcpy(ctx->dt, DT, DEFAULT_BLK_SZ);
	else
		memset(ctx->dt, 0, DEFAULT_BLK_SZ);
	memset(ctx->out_block, 0, DEFAULT_BLK_SZ);
	memset(ctx->last_block, 0, DEFAULT_BLK_SZ);
	// Marks the zeroed block as spent, so the first request runs a step instead of serving zeros.
	ctx->out_used = DEFAULT_BLK_SZ;
	int ret = crypto_cipher_setkey(ctx->cipher, key ? key : (const unsigned char *)DEFAULT_PRNG_KEY,
				       DEFAULT_PRNG_KSZ);
	if (ret)
		dbgprint(KERN_CRIT "PRNG: setkey() failed flags=%x\n", crypto_cipher_get_flags(ctx->cipher));
	else
		ctx->flags &= ~CPRNG_UNSEEDED;
	spin_unlock_bh(&ctx->lock);
	return ret;
}

int cprng_tfm_setup(struct crypto_tfm *tfm)
{
	struct cprng_state *ctx = (struct cprng_state *)crypto_tfm_ctx(tfm);
	spin_lock_init(&ctx->lock);
	ctx->cipher = crypto_alloc_cipher("aes", 0, 0);
	if (IS_ERR(ctx->cipher)) {
		dbgprint(KERN_CRIT "Failed to alloc tfm for context %p\n", ctx);
		return (int)PTR_ERR(ctx->cipher);
	}
	if (cprng_reset(ctx, nullptr, nullptr, nullptr) < 0) {
		crypto_free_cipher(ctx->cipher);
		return -EINVAL;
	}
	// The built-in key and V are no seed.
	ctx->flags |= CPRNG_UNSEEDED;
	return 0;
}

void cprng_tfm_teardown(struct crypto_tfm *tfm)
{
	struct cprng_state *ctx = (struct cprng_state *)crypto_tfm_ctx(tfm);
	crypto_free_cipher(ctx->cipher);
	memzero_explicit(ctx, offsetof(struct cprng_state, cipher));
}

int cprng_produce(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *rdata, unsigned int dlen)
{
	return get_prng_bytes(rdata, dlen, cprng_of(tfm));
}

// V, then the key, then DT when the seed holds it.
int cprng_reseed(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	struct cprng_state *ctx = cprng_of(tfm);
	// 32 bytes are the least that hold V and the key. A seed of 48 or more also supplies DT from
	// bytes 32 to 47; a shorter one starts DT at zero.
	if (slen < DEFAULT_PRNG_KSZ + DEFAULT_BLK_SZ)
		return -EINVAL;
	const u8 *dt = slen >= 2 * DEFAULT_BLK_SZ + DEFAULT_PRNG_KSZ ? seed + DEFAULT_BLK_SZ + DEFAULT_PRNG_KSZ : nullptr;
	cprng_reset(ctx, seed + DEFAULT_BLK_SZ, seed, dt);
	return (ctx->flags & CPRNG_UNSEEDED) ? -EINVAL : 0;
}

struct rng_alg rng_algs[] = {{
	.generate = cprng_produce,
	.seed = cprng_reseed,
	.seedsize = DEFAULT_PRNG_KSZ + 2 * DEFAULT_BLK_SZ,
	.base =
		{
			.cra_ctxsize = sizeof(struct cprng_state),
			.cra_priority = 100,
			.cra_name = "stdrng",
			.cra_driver_name = "ansi_cprng",
			.cra_init = cprng_tfm_setup,
			.cra_exit = cprng_tfm_teardown,
		},
}};

} // namespace

// "Boolean to enable debugging (0/1 == off/on)": boot line only, not shown in sysfs.
module_param(dbg, int, 0);

int prng_mod_init(void) { return crypto_register_rngs(rng_algs, 1); }
