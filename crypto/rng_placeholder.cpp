// PLACEHOLDER for the default random-number generator, until the random-number generator
// type and the DRBG land (that work replaces this file). Until then the default generator
// hands out bytes of the kernel's random pool, which is what the DRBG seeds itself from:
// callers get unpredictable bytes either way.
#include <ombri/crypto/rng.h>
#include <ombri/export.h>
#include <ombri/mutex.h>
#include <ombri/random.h>

namespace {
DEFINE_MUTEX(crypto_default_rng_lock);
int crypto_default_rng_refcnt;
// The pool needs no transform; a record stands for it so that callers hold something.
struct crypto_rng pool_rng;
} // namespace

struct crypto_rng *crypto_default_rng;
EXPORT_SYMBOL_GPL(crypto_default_rng);

int crypto_get_default_rng(void)
{
	mutex_lock(&crypto_default_rng_lock);
	crypto_default_rng = &pool_rng;
	crypto_default_rng_refcnt++;
	mutex_unlock(&crypto_default_rng_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_get_default_rng);

void crypto_put_default_rng(void)
{
	mutex_lock(&crypto_default_rng_lock);
	crypto_default_rng_refcnt--;
	mutex_unlock(&crypto_default_rng_lock);
}
EXPORT_SYMBOL_GPL(crypto_put_default_rng);

int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	get_random_bytes(rdata, (int)dlen);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_rng_get_bytes);
