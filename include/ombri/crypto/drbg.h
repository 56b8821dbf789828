/* The HMAC deterministic random bit generator: its cores, limits and transform state. */
#ifndef OMBRI_CRYPTO_DRBG_H
#define OMBRI_CRYPTO_DRBG_H

#include <ombri/crypto/hash.h>
#include <ombri/crypto/rng.h>
#include <ombri/mutex.h>

/* Core flags: the kind of core, then its security strength. */
#define DRBG_HMAC 0x00000002
#define DRBG_STRENGTH128 0x00000008
#define DRBG_STRENGTH192 0x00000010
#define DRBG_STRENGTH256 0x00000020
#define DRBG_TYPE_MASK 0x00000007
#define DRBG_STRENGTH_MASK 0x00000038

/* A piece of seed material or input: pieces chain through next. */
struct drbg_string {
	const unsigned char *buf;
	size_t len;
	struct drbg_string *next;
};

static inline void drbg_string_fill(struct drbg_string *string, const unsigned char *buf, size_t len)
{
	string->buf = buf;
	string->len = len;
	string->next = nullptr;
}

struct drbg_core {
	u32 flags;
	u8 statelen;
	u8 blocklen_bytes;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char backend_cra_name[CRYPTO_MAX_ALG_NAME];
};

enum drbg_seed_state {
	DRBG_SEED_STATE_UNSEEDED,
	DRBG_SEED_STATE_PARTIAL,
	DRBG_SEED_STATE_FULL,
};

struct drbg_state;

struct drbg_state_ops {
	/* reseed: false on the first seeding, which starts from the initial V and key. */
	int (*update)(struct drbg_state *drbg, struct drbg_string *seed, bool reseed);
	int (*generate)(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen, struct drbg_string *addtl);
	int (*crypto_init)(struct drbg_state *drbg);
	int (*crypto_fini)(struct drbg_state *drbg);
};

struct drbg_state {
	struct mutex drbg_mutex;
	unsigned char *V;
	unsigned char *Vbuf;
	unsigned char *C;
	unsigned char *Cbuf;
	size_t reseed_ctr;
	size_t reseed_threshold;
	unsigned char *scratchpad;
	unsigned char *scratchpadbuf;
	void *priv_data;
	enum drbg_seed_state seeded;
	bool pr;
	struct crypto_rng *jent;
	const struct drbg_state_ops *d_ops;
	const struct drbg_core *core;
	struct drbg_string test_data;
};

/* Bytes one generate slice produces at most. */
static inline size_t drbg_max_request_bytes(void) { return 1 << 16; }
/* Longest additional input or personalisation string. */
static inline size_t drbg_max_addtl(void) { return 1ull << 35; }
/* Generate calls between reseeds of a fully seeded state. */
static inline size_t drbg_max_requests(void) { return 1 << 20; }
/* ...and of a partially seeded one. */
#define DRBG_PARTIAL_RESEED_REQUESTS 50

static inline struct drbg_state *drbg_of(struct crypto_rng *tfm) { return (struct drbg_state *)crypto_rng_ctx(tfm); }

#endif
