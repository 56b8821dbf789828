/* "cryptd": a synchronous skcipher run later, in process context, by the "cryptd"
 * workqueue from per-CPU queues. The SIMD wrappers allocate it by the inner driver's name
 * and hand it the requests they cannot run where they are. */
#ifndef OMBRI_CRYPTO_CRYPTD_H
#define OMBRI_CRYPTO_CRYPTD_H

#include <ombri/crypto/skcipher.h>

struct cryptd_skcipher {
	struct crypto_skcipher base;
};

__BEGIN_DECLS
/* The length every CPU's queue is given ("cryptd.cryptd_max_cpu_qlen", default 1000). */
extern unsigned int cryptd_max_cpu_qlen;

struct cryptd_skcipher *cryptd_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
struct crypto_skcipher *cryptd_skcipher_child(struct cryptd_skcipher *tfm);
/* Whether requests of this handle are queued or running. */
bool cryptd_skcipher_queued(struct cryptd_skcipher *tfm);
/* Drops the caller's reference: the transform goes when its last queued request is done. */
void cryptd_free_skcipher(struct cryptd_skcipher *tfm);

int cryptd_init(void);
__END_DECLS

#endif
