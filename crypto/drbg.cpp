// The HMAC DRBG (four hash cores, each with and without prediction resistance) under the
// generic name "stdrng". Seed material comes from the kernel's pool and, where the Jitter
// RNG passed its start-up test, from that too. A state seeded before the pool was ready is
// only partially seeded: it reseeds as soon as the pool is ready, or after 50 requests.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/crypto/drbg.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

// Fields in order: type and strength flags, state length, output block length, the name used in
// driver names, and the keyed hash behind it. Both lengths equal the digest size, which
// drbg_backend_alloc checks for the block. Order matters: a later core gets a higher priority in
// drbg_init, so SHA-256 ranks above the other three, and index 0 is what drbg_convert_tfm_core
// falls back to.
const struct drbg_core drbg_hmac_cores[] = {
	{DRBG_HMAC | DRBG_STRENGTH128, 20, 20, "hmac_sha1", "hmac(sha1)"},
	{DRBG_HMAC | DRBG_STRENGTH256, 48, 48, "hmac_sha384", "hmac(sha384)"},
	{DRBG_HMAC | DRBG_STRENGTH256, 64, 64, "hmac_sha512", "hmac(sha512)"},
	{DRBG_HMAC | DRBG_STRENGTH256, 32, 32, "hmac_sha256", "hmac(sha256)"},
};
constexpr int drbg_core_count = sizeof(drbg_hmac_cores) / sizeof(drbg_hmac_cores[0]);

// Every core with prediction resistance, then every core without.
struct rng_alg drbg_algs[2 * drbg_core_count];

unsigned short drbg_sec_strength(u32 flags)
{
	switch (flags & DRBG_STRENGTH_MASK) {
	case DRBG_STRENGTH128:
		return 16;
	case DRBG_STRENGTH192:
		return 24;
	default:
		return 32;
	}
}

unsigned int drbg_statelen(const struct drbg_state *drbg) { return drbg->core ? drbg->core->statelen : 0; }
unsigned int drbg_blocklen(const struct drbg_state *drbg) { return drbg->core ? drbg->core->blocklen_bytes : 0; }

// The backend: the core's keyed hash and one descriptor of it.
struct drbg_backend {
	struct crypto_shash *tfm;
	struct shash_desc *desc;
};

struct drbg_backend *drbg_backend_of(struct drbg_state *drbg) { return (struct drbg_backend *)drbg->priv_data; }

// The key lives in the transform, not in the descriptor, so C must be loaded again whenever it
// changes; between calls the transform keeps the last one.
int drbg_kcapi_hmacsetkey(struct drbg_state *drbg, const unsigned char *key)
{
	return crypto_shash_setkey(drbg_backend_of(drbg)->tfm, key, drbg_statelen(drbg));
}

// outval = HMAC over the chained pieces of in.
int drbg_kcapi_hash(struct drbg_state *drbg, unsigned char *outval, const struct drbg_string *in)
{
	struct shash_desc *desc = drbg_backend_of(drbg)->desc;
	int err = crypto_shash_init(desc);
	// Feeds the pieces one after another, so a chain of V, 0x00 and the seed hashes like one
	// joined buffer. The first error stops the loop and skips the final.
	for (; !err && in; in = in->next)
		err = crypto_shash_update(desc, in->buf, (unsigned int)in->len);
	// outval may be the buffer of an input piece, as with V = HMAC(V), since the digest is written
	// after all input is absorbed.
	if (!err)
		err = crypto_shash_final(desc, outval);
	return err;
}

int drbg_backend_free(struct drbg_state *drbg)
{
	struct drbg_backend *b = drbg_backend_of(drbg);
	if (!b)
		return 0;
	if (b->desc) {
		memzero_explicit(b->desc, sizeof(*b->desc) + crypto_shash_descsize(b->tfm));
		kfree(b->desc);
	}
	crypto_free_shash(b->tfm);
	kzfree(b);
	// A cleared pointer makes a second call return at once; drbg_state_free does call this twice,
	// through crypto_fini and directly.
	drbg->priv_data = nullptr;
	return 0;
}

// The backend's alignment mask, or an errno.
int drbg_backend_alloc(struct drbg_state *drbg)
{
	struct crypto_shash *tfm = crypto_alloc_shash(drbg->core->backend_cra_name, 0, 0);
	if (IS_ERR(tfm)) {
		pr_info("DRBG: could not allocate digest TFM handle: %s\n", drbg->core->backend_cra_name);
		return (int)PTR_ERR(tfm);
	}
	// The digest is written straight into V and C, so a hash whose size differs from the table
	// would overrun them or leave part of them stale.
	BUG_ON(drbg_blocklen(drbg) != crypto_shash_digestsize(tfm));
	struct drbg_backend *b = (struct drbg_backend *)kzalloc(sizeof(*b), GFP_KERNEL);
	struct shash_desc *desc =
		(struct shash_desc *)kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL);
	if (!b || !desc) {
		kfree(b);
		kfree(desc);
		crypto_free_shash(tfm);
		return -ENOMEM;
	}
	desc->tfm = tfm;
	b->tfm = tfm;
	b->desc = desc;
	drbg->priv_data = b;
	return (int)crypto_shash_alignmask(tfm);
}

int drbg_hmac_init(struct drbg_state *drbg) { return drbg_backend_alloc(drbg); }
int drbg_hmac_fini(struct drbg_state *drbg) { return drbg_backend_free(drbg); }

// The HMAC update: a first seeding starts from V = 01..01 under the all-zero key; the
// second round runs only when there is seed material.
int drbg_hmac_mix(struct drbg_state *drbg, struct drbg_string *seed, bool reseed)
{
	static const unsigned char prefixes[2] = {0x00, 0x01};
	unsigned int statelen = drbg_statelen(drbg);
	int err;
	// V and the key are set up here for a first seeding, with C already zeroed by
	// drbg_seed_from_sources. On a reseed the transform still holds the key of the last update.
	if (!reseed) {
		memset(drbg->V, 1, statelen);
		err = drbg_kcapi_hmacsetkey(drbg, drbg->C);
		if (err)
			return err;
	}
	struct drbg_string vdata, prefix;
	drbg_string_fill(&vdata, drbg->V, statelen);
	// Round 0 computes K = HMAC(K, V || 00 || seed) and then V = HMAC(K, V). Round 1 does the same
	// with 01 in place of 00. The key has to be reloaded before V is computed, since V must come
	// from the new one. Without a seed the loop ends after round 0.
	for (int i = 0; i < 2; i++) {
		drbg_string_fill(&prefix, &prefixes[i], 1);
		vdata.next = &prefix;
		prefix.next = seed;
		err = drbg_kcapi_hash(drbg, drbg->C, &vdata);
		if (!err)
			err = drbg_kcapi_hmacsetkey(drbg, drbg->C);
		vdata.next = nullptr;
		if (!err)
			err = drbg_kcapi_hash(drbg, drbg->V, &vdata);
		if (err)
			return err;
		if (!seed)
			break;
	}
	return 0;
}

// buflen bytes of V's successive values; the additional input updates the state before
// and after. The produced length, or an errno.
int drbg_hmac_output(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen, struct drbg_string *addtl)
{
	int err;
	if (addtl && addtl->len) {
		err = drbg_hmac_mix(drbg, addtl, true);
		if (err)
			return err;
	}
	struct drbg_string vdata;
	drbg_string_fill(&vdata, drbg->V, drbg_statelen(drbg));
	unsigned int len = 0;
	// For 100 bytes with SHA-256 the copies are 32, 32, 32 and 4 bytes; the rest of the last V is
	// dropped, because the update below replaces V.
	while (len < buflen) {
		err = drbg_kcapi_hash(drbg, drbg->V, &vdata);
		if (err)
			return err;
		unsigned int n = min_t(unsigned int, drbg_blocklen(drbg), buflen - len);
		memcpy(buf + len, drbg->V, n);
		len += n;
	}
	// Runs even without additional input: replacing K and V afterwards keeps a later look at the
	// state from revealing the bytes just produced.
	err = drbg_hmac_mix(drbg, addtl && addtl->len ? addtl : nullptr, true);
	return err ? err : (int)len;
}

const struct drbg_state_ops drbg_hmac_ops = {
	.update = drbg_hmac_mix,
	.generate = drbg_hmac_output,
	.crypto_init = drbg_hmac_init,
	.crypto_fini = drbg_hmac_fini,
};

// The counter starts at 1 and drbg_generate compares with >, so a threshold of 50 lets 50 slices
// through and the 51st reseeds.
void drbg_set_seeded(struct drbg_state *drbg, enum drbg_seed_state state)
{
	drbg->seeded = state;
	drbg->reseed_ctr = 1;
	drbg->reseed_threshold = state == DRBG_SEED_STATE_FULL ? drbg_max_requests() : DRBG_PARTIAL_RESEED_REQUESTS;
}

// Entropy from the pool (and the Jitter RNG), followed by pers, through the update.
int drbg_seed_from_sources(struct drbg_state *drbg, struct drbg_string *pers, bool reseed)
{
	// Entropy and nonce of the strongest core from both sources.
	unsigned char entropy[((32 + 16) * 2)];
	struct drbg_string data;
	enum drbg_seed_state new_state = DRBG_SEED_STATE_FULL;
	int err;

	if (pers && pers->len > drbg_max_addtl())
		return -EINVAL;
	if (drbg->test_data.buf) {
		drbg_string_fill(&data, drbg->test_data.buf, drbg->test_data.len);
	} else {
		// A first seeding adds half as much again for the nonce: 32 becomes 48 bytes per source,
		// and two sources fill the 96-byte buffer exactly. A reseed takes 32 from each.
		unsigned int n = drbg_sec_strength(drbg->core->flags);
		if (!reseed)
			n = n * 3 / 2;
		// Asked before the bytes are drawn: if the pool gets ready in between, the state is marked
		// partial although it need not be, never the reverse.
		if (!rng_is_initialized())
			new_state = DRBG_SEED_STATE_PARTIAL;
		get_random_bytes(entropy, (int)n);
		unsigned int len = n;
		if (drbg->jent) {
			// Cleared first because a reseed carries on after -EAGAIN, and that half must not then
			// hold stale stack bytes. The pool's half still goes in. A first seeding accepts no
			// error.
			memset(entropy + n, 0, n);
			err = crypto_rng_get_bytes(drbg->jent, entropy + n, n);
			if (err && !(reseed && err == -EAGAIN)) {
				memzero_explicit(entropy, sizeof(entropy));
				return err;
			}
			len = 2 * n;
		}
		drbg_string_fill(&data, entropy, len);
	}
	if (pers && pers->len)
		data.next = pers;
	if (!reseed) {
		memset(drbg->V, 0, drbg_statelen(drbg));
		memset(drbg->C, 0, drbg_statelen(drbg));
	}
	err = drbg->d_ops->update(drbg, &data, reseed);
	if (!err)
		drbg_set_seeded(drbg, new_state);
	memzero_explicit(entropy, sizeof(entropy));
	return err;
}

// Tears down to the state before instantiation: clearing core makes the next drbg_op_seed
// instantiate anew. core must outlast the buffer wipes because their length is read from it.
// test_data is left alone, so test entropy set earlier still applies.
void drbg_state_free(struct drbg_state *drbg)
{
	if (drbg->jent && !IS_ERR(drbg->jent))
		crypto_free_rng(drbg->jent);
	drbg->jent = nullptr;
	if (drbg->d_ops)
		drbg->d_ops->crypto_fini(drbg);
	drbg_backend_free(drbg);
	unsigned int statelen = drbg_statelen(drbg);
	if (drbg->V) {
		memzero_explicit(drbg->Vbuf, statelen);
		kzfree(drbg->Vbuf);
	}
	if (drbg->C) {
		memzero_explicit(drbg->Cbuf, statelen);
		kzfree(drbg->Cbuf);
	}
	kzfree(drbg->scratchpadbuf);
	drbg->V = drbg->Vbuf = drbg->C = drbg->Cbuf = nullptr;
	drbg->scratchpad = drbg->scratchpadbuf = nullptr;
	drbg->reseed_ctr = 0;
	drbg->d_ops = nullptr;
	drbg->core = nullptr;
}

// Rounds up to the mask's boundary, the mask being a power of two less one: 0x1003 with mask 7
// gives 0x1008. The allocation's extra mask bytes make room for the shift.
unsigned char *drbg_align(unsigned char *p, int mask) { return (unsigned char *)(((unsigned long)p + mask) & ~(unsigned long)mask); }

// The first seeding: the core's backend and buffers, the Jitter RNG, then the seed.
int drbg_instantiate(struct drbg_state *drbg, struct drbg_string *pers, int coreref, bool pr)
{
	drbg->core = &drbg_hmac_cores[coreref];
	drbg->pr = pr;
	drbg->seeded = DRBG_SEED_STATE_UNSEEDED;
	drbg->reseed_threshold = drbg_max_requests();
	if ((drbg->core->flags & DRBG_TYPE_MASK) != DRBG_HMAC) {
		drbg->core = nullptr;
		return -EOPNOTSUPP;
	}
	drbg->d_ops = &drbg_hmac_ops;
	int mask = drbg->d_ops->crypto_init(drbg);
	if (mask < 0) {
		drbg->d_ops = nullptr;
		drbg->core = nullptr;
		return mask;
	}
	unsigned int statelen = drbg_statelen(drbg);
	drbg->Vbuf = (unsigned char *)kzalloc(statelen + mask, GFP_KERNEL);
	drbg->Cbuf = (unsigned char *)kzalloc(statelen + mask, GFP_KERNEL);
	int err = -ENOMEM;
	if (!drbg->Vbuf || !drbg->Cbuf)
		goto fail;
	drbg->V = drbg_align(drbg->Vbuf, mask);
	drbg->C = drbg_align(drbg->Cbuf, mask);
	if (!drbg->test_data.buf) {
		drbg->jent = crypto_alloc_rng("jitterentropy_rng", 0, 0);
		if (IS_ERR(drbg->jent)) {
			err = (int)PTR_ERR(drbg->jent);
			drbg->jent = nullptr;
			if (err != -ENOENT)
				goto fail;
			pr_info("DRBG: Continuing without Jitter RNG\n");
		}
	}
	err = drbg_seed_from_sources(drbg, pers, false);
	if (err)
		goto fail;
	return 0;
fail:
	drbg_state_free(drbg);
	return err;
}

// Prediction resistance and core from the transform's driver name.
void drbg_convert_tfm_core(const char *name, int *coreref, bool *pr)
{
	// drbg_nopr_hmac_sha256 loses its first 10 characters, leaving hmac_sha256, core 3 without
	// prediction resistance. A name that matches nothing ends as core 0 with it.
	static const char pr_prefix[] = "drbg_pr_", nopr_prefix[] = "drbg_nopr_";
	*coreref = 0;
	*pr = true;
	if (!strncmp(name, nopr_prefix, sizeof(nopr_prefix) - 1)) {
		name += sizeof(nopr_prefix) - 1;
		*pr = false;
	} else if (!strncmp(name, pr_prefix, sizeof(pr_prefix) - 1)) {
		name += sizeof(pr_prefix) - 1;
	} else {
		return;
	}
	for (int i = 0; i < drbg_core_count; i++)
		if (!strcmp(name, drbg_hmac_cores[i].cra_name)) {
			*coreref = i;
			return;
		}
	*pr = true;
}

int drbg_op_seed(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	struct drbg_state *drbg = drbg_of(tfm);
	struct drbg_string pers, *persp = nullptr;
	int coreref;
	bool pr;
	drbg_convert_tfm_core(crypto_rng_driver_name(tfm), &coreref, &pr);
	if (seed && slen) {
		drbg_string_fill(&pers, seed, slen);
		persp = &pers;
	}
	mutex_lock(&drbg->drbg_mutex);
	// A null core means not yet instantiated or torn down after a failed attempt, so the first
	// call builds the state and later ones mix fresh entropy into the existing one. coreref and pr
	// are used in the first case alone.
	int err = drbg->core ? drbg_seed_from_sources(drbg, persp, true) : drbg_instantiate(drbg, persp, coreref, pr);
	mutex_unlock(&drbg->drbg_mutex);
	return err;
}

void drbg_op_test_entropy(struct crypto_rng *tfm, const u8 *data, unsigned int len)
{
	struct drbg_state *drbg = drbg_of(tfm);
	mutex_lock(&drbg->drbg_mutex);
	drbg_string_fill(&drbg->test_data, data, len);
	mutex_unlock(&drbg->drbg_mutex);
}

// One slice of at most 64 KiB, under the state's mutex.
int drbg_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen, struct drbg_string *addtl)
{
	int err;
	if (!drbg->core || !buf || !buflen || (addtl && !addtl->buf && addtl->len) ||
	    (addtl && addtl->len > drbg_max_addtl()))
		return -EINVAL;
	// Marking the state unseeded before the reseed matters when that fails: the call returns no
	// output, and the next one tries to reseed again.
	if (drbg->reseed_ctr > drbg->reseed_threshold)
		drbg->seeded = DRBG_SEED_STATE_UNSEEDED;
	if (drbg->pr || drbg->seeded == DRBG_SEED_STATE_UNSEEDED) {
		// The additional input goes into the reseed only.
		err = drbg_seed_from_sources(drbg, addtl, true);
		if (err)
			return err;
		addtl = nullptr;
	} else if (drbg->seeded == DRBG_SEED_STATE_PARTIAL && rng_is_initialized()) {
		unsigned char entropy[32];
		unsigned int n = drbg_sec_strength(drbg->core->flags);
		struct drbg_string data;
		get_random_bytes(entropy, (int)n);
		drbg_string_fill(&data, entropy, n);
		err = drbg->d_ops->update(drbg, &data, true);
		memzero_explicit(entropy, sizeof(entropy));
		if (err)
			return err;
		drbg_set_seeded(drbg, DRBG_SEED_STATE_FULL);
	}
	if (addtl && !addtl->len)
		addtl = nullptr;
	int len = drbg->d_ops->generate(drbg, buf, buflen, addtl);
	drbg->reseed_ctr++;
	return len < 0 ? len : 0;
}

int drbg_op_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen)
{
	struct drbg_state *drbg = drbg_of(tfm);
	struct drbg_string addtl, *addtlp = nullptr;
	if (src || slen) {
		drbg_string_fill(&addtl, src, slen);
		addtlp = &addtl;
	}
	if (!dst || !dlen)
		return -EINVAL;
	// Large requests let other users in between slices.
	unsigned int done = 0;
	// With a slice limit of 65536, 150000 bytes go out as 65536, 65536 and 18928. The additional
	// input is given to each slice. An error midway returns at once, with the earlier slices
	// already in dst.
	do {
		unsigned int n = (unsigned int)min_t(size_t, dlen - done, drbg_max_request_bytes());
		mutex_lock(&drbg->drbg_mutex);
		int err = drbg_generate(drbg, dst + done, n, addtlp);
		mutex_unlock(&drbg->drbg_mutex);
		if (err)
			return err;
		done += n;
	} while (done < dlen);
	return 0;
}

int drbg_tfm_setup(struct crypto_tfm *tfm)
{
	struct drbg_state *drbg = (struct drbg_state *)crypto_tfm_ctx(tfm);
	mutex_init(&drbg->drbg_mutex);
	return 0;
}

void drbg_tfm_teardown(struct crypto_tfm *tfm)
{
	struct drbg_state *drbg = (struct drbg_state *)crypto_tfm_ctx(tfm);
	drbg_state_free(drbg);
}

void drbg_build_record(struct rng_alg *alg, int i, bool pr, int priority)
{
	memset(alg, 0, sizeof(*alg));
	crypto_copy_name(alg->base.cra_name, "stdrng");
	snprintf(alg->base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s%s", pr ? "drbg_pr_" : "drbg_nopr_",
		 drbg_hmac_cores[i].cra_name);
	alg->base.cra_priority = priority;
	alg->base.cra_ctxsize = sizeof(struct drbg_state);
	alg->base.cra_init = drbg_tfm_setup;
	alg->base.cra_exit = drbg_tfm_teardown;
	alg->generate = drbg_op_generate;
	alg->seed = drbg_op_seed;
	alg->set_ent = drbg_op_test_entropy;
	alg->seedsize = 0;
}

} // namespace

int drbg_init(void)
{
	// Priorities run from 200 to 203 with prediction resistance and from 204 to 207 without. The
	// crypto core picks the highest for a generic name, so stdrng means drbg_nopr_hmac_sha256
	// unless something outranks it.
	int priority = 200;
	for (int i = 0; i < drbg_core_count; i++)
		drbg_build_record(&drbg_algs[i], i, true, priority++);
	for (int i = 0; i < drbg_core_count; i++)
		drbg_build_record(&drbg_algs[drbg_core_count + i], i, false, priority++);
	return crypto_register_rngs(drbg_algs, 2 * drbg_core_count);
}
