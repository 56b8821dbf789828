// The random-number generator front end: registration, transforms, (re)seeding, and the
// kernel's shared default generator, created at its first use and kept until it is deleted
// with no users left.
#include "internal.h"

#include <ombri/crypto/rng.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/mutex.h>
#include <ombri/nlmsg.h>
#include <ombri/random.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/cryptouser.h>

namespace {

// Connects random-number generators to the crypto API and manages one shared instance.
// crypto_get_default_rng allocates and seeds that instance when there is none and counts the user,
// crypto_put_default_rng drops the count, and crypto_del_default_rng frees the instance. The mutex
// guards both the pointer and the count, so creation and deletion cannot overlap. Each successful
// get needs one put after the last use.
DEFINE_MUTEX(crypto_default_rng_lock);
unsigned int crypto_default_rng_refcnt;

int crypto_rng_init_tfm(struct crypto_tfm *tfm) { return 0; }

void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : rng\n");
	seq_printf(m, "seedsize     : %u\n", container_of(alg, struct rng_alg, base)->seedsize);
}

int crypto_rng_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct crypto_report_rng rrng;
	memset(&rrng, 0, sizeof(rrng));
	// Copies no terminator; the cleared record supplies it.
	memcpy(rrng.type, "rng", 3);
	rrng.seedsize = container_of(alg, struct rng_alg, base)->seedsize;
	return nla_put(skb, CRYPTOCFGA_REPORT_RNG, sizeof(rrng), &rrng);
}

} // namespace

const struct crypto_type crypto_rng_front = {
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_rng_init_tfm,
	.show = crypto_rng_show,
	.report = crypto_rng_report,
	.type = CRYPTO_ALG_TYPE_RNG,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_rng, base),
};
EXPORT_SYMBOL_GPL(crypto_rng_front);

struct crypto_rng *crypto_default_rng;
EXPORT_SYMBOL_GPL(crypto_default_rng);

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_rng *)crypto_alloc_tfm(alg_name, &crypto_rng_front, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_rng);

int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	u8 *buf = nullptr;
	// A null seed with a length asks for a random one; a null seed with length 0 goes to the
	// algorithm as it is.
	if (!seed && slen) {
		buf = (u8 *)kmalloc(slen, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
		// A seed drawn before the pool is ready would be guessable.
		int err = wait_for_random_bytes();
		if (err) {
			kzfree(buf);
			return err;
		}
		get_random_bytes(buf, (int)slen);
		seed = buf;
	}
	int err = crypto_rng_alg(tfm)->seed(tfm, seed, slen);
	// Wipes the drawn seed before freeing it; when the caller supplied the seed, buf is null and
	// nothing happens.
	kzfree(buf);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_rng_reset);

int crypto_get_default_rng(void)
{
	int err;
	mutex_lock(&crypto_default_rng_lock);
	if (!crypto_default_rng) {
		struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
		if (IS_ERR(rng)) {
			err = (int)PTR_ERR(rng);
			goto unlock;
		}
		// Seeded before it is published, so no user can get hold of an unseeded generator. On
		// failure the pointer stays null and the next call tries again.
		err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
		if (err) {
			crypto_free_rng(rng);
			goto unlock;
		}
		crypto_default_rng = rng;
	}
	// Counted under the same lock as the creation, so a deletion cannot slip in between.
	crypto_default_rng_refcnt++;
	err = 0;
unlock:
	mutex_unlock(&crypto_default_rng_lock);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_get_default_rng);

void crypto_put_default_rng(void)
{
	mutex_lock(&crypto_default_rng_lock);
	// Reaching zero frees nothing; the seeded generator stays for the next user.
	crypto_default_rng_refcnt--;
	mutex_unlock(&crypto_default_rng_lock);
}
EXPORT_SYMBOL_GPL(crypto_put_default_rng);

int crypto_del_default_rng(void)
{
	int err = -EBUSY;
	mutex_lock(&crypto_default_rng_lock);
	// Refuses with -EBUSY while users remain; if no generator was ever created, it still succeeds.
	if (!crypto_default_rng_refcnt) {
		if (crypto_default_rng)
			crypto_free_rng(crypto_default_rng);
		crypto_default_rng = nullptr;
		err = 0;
	}
	mutex_unlock(&crypto_default_rng_lock);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_del_default_rng);

int crypto_register_rng(struct rng_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	// Bounds the buffer that crypto_rng_reset allocates when called with the algorithm's own seed
	// size.
	if (alg->seedsize > RNG_MAX_SEEDSIZE)
		return -EINVAL;
	base->cra_type = &crypto_rng_front;
	// Clear the type bits first, or a type left in the flags would mix with the new one.
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_RNG;
	return crypto_register_alg(base);
}
EXPORT_SYMBOL_GPL(crypto_register_rng);

void crypto_unregister_rng(struct rng_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_rng);

int crypto_register_rngs(struct rng_alg *algs, int count)
{
	// The unregister function is passed along so that entries already registered can be taken back
	// if a later one fails.
	return crypto_register_array(algs, count, crypto_register_rng, crypto_unregister_rng);
}
EXPORT_SYMBOL_GPL(crypto_register_rngs);

void crypto_unregister_rngs(struct rng_alg *algs, int count)
{
	// Last registered, first removed; a count of 0 does nothing.
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_rng(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_rngs);
