/* "cryptd": a synchronous skcipher, hash or AEAD run later, in process context, by the
 * "cryptd" workqueue from per-CPU queues. The SIMD wrappers allocate it by the inner
 * driver's name and hand it the requests they cannot run where they are. */
#ifndef OMBRI_CRYPTO_CRYPTD_H
#define OMBRI_CRYPTO_CRYPTD_H

#include <ombri/crypto/aead.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>

struct cryptd_skcipher {
	struct crypto_skcipher base;
};

struct cryptd_ahash {
	struct crypto_ahash base;
};

struct cryptd_aead {
	struct crypto_aead base;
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

/* The same for hashes (the child a synchronous hash, its descriptor in the request) and
 * AEADs. */
struct cryptd_ahash *cryptd_alloc_ahash(const char *alg_name, u32 type, u32 mask);
struct crypto_shash *cryptd_ahash_child(struct cryptd_ahash *tfm);
struct shash_desc *cryptd_shash_desc(struct ahash_request *req);
bool cryptd_ahash_queued(struct cryptd_ahash *tfm);
void cryptd_free_ahash(struct cryptd_ahash *tfm);
struct cryptd_aead *cryptd_alloc_aead(const char *alg_name, u32 type, u32 mask);
struct crypto_aead *cryptd_aead_child(struct cryptd_aead *tfm);
bool cryptd_aead_queued(struct cryptd_aead *tfm);
void cryptd_free_aead(struct cryptd_aead *tfm);

int cryptd_init(void);
__END_DECLS

#endif
