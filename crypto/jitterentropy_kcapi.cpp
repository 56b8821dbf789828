// "jitterentropy_rng": one collector per transform, used by one caller at a time under the
// transform's spinlock; registered only when the timer passes the start-up health test.
#include "internal.h"
#include "jitterentropy.h"

#include <ombri/crypto/rng.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/spinlock.h>

namespace {

// Offers the jitter collector as a random number generator. Each transform allocates its collector
// at init and frees it at cleanup, and reads in between hold the lock because they change the
// collector's pool and timing history.
struct jent_rng_ctx {
	spinlock_t lock;
	struct jent_collector *entropy_collector;
};

int jent_kcapi_init(struct crypto_tfm *tfm)
{
	struct jent_rng_ctx *rng = (struct jent_rng_ctx *)crypto_tfm_ctx(tfm);
	spin_lock_init(&rng->lock);
	// Oversampling 1 with no flags keeps the memory-access noise on. The allocation also runs a
	// first pool generation.
	rng->entropy_collector = jent_collector_alloc(1, 0);
	return rng->entropy_collector ? 0 : -ENOMEM;
}

void jent_kcapi_cleanup(struct crypto_tfm *tfm)
{
	struct jent_rng_ctx *rng = (struct jent_rng_ctx *)crypto_tfm_ctx(tfm);
	spin_lock(&rng->lock);
	jent_collector_free(rng->entropy_collector);
	rng->entropy_collector = nullptr;
	spin_unlock(&rng->lock);
}

int jent_kcapi_random(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *rdata, unsigned int dlen)
{
	struct jent_rng_ctx *rng = (struct jent_rng_ctx *)crypto_rng_ctx(tfm);
	spin_lock(&rng->lock);
	// Each 8 bytes or part of them costs a pool generation under the lock: 20 bytes take three.
	// src and slen are ignored.
	int ret = jent_read_entropy(rng->entropy_collector, rdata, dlen);
	spin_unlock(&rng->lock);
	return ret;
}

// Entropy is harvested, not seeded.
int jent_kcapi_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen) { return 0; }

struct rng_alg jent_alg = {
	.generate = jent_kcapi_random,
	.seed = jent_kcapi_reset,
	.seedsize = 0,
	.base =
		{
			.cra_ctxsize = sizeof(struct jent_rng_ctx),
			.cra_priority = 100,
			.cra_name = "jitterentropy_rng",
			.cra_driver_name = "jitterentropy_rng",
			.cra_init = jent_kcapi_init,
			.cra_exit = jent_kcapi_cleanup,
		},
};

} // namespace

int jent_mod_init(void)
{
	// Verdicts are positive codes, so the number is only logged and the caller gets -EFAULT, with
	// nothing registered.
	int ret = jent_entropy_init();
	if (ret) {
		pr_info("jitterentropy: Initialization failed with host not compliant with requirements: %d\n", ret);
		return -EFAULT;
	}
	return crypto_register_rng(&jent_alg);
}

void jent_mod_exit(void) { crypto_unregister_rng(&jent_alg); }
