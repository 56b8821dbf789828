// SHA-224 and SHA-256 as synchronous hashes over the library's SHA-256 core. One pair of
// update and finup serves both: the output form follows the digest size of the transform
// in hand, so an accelerated "sha224" that borrows these routines still writes 28 bytes.
#include "internal.h"

#include <ombri/crypto/hash.h>
#include <ombri/crypto/sha.h>
#include <ombri/export.h>

// Offers SHA-256 and SHA-224 through the synchronous hash interface, with the library doing the
// hashing on a sha256_state kept in the descriptor. The two algorithms differ in name, digest size
// and init, which loads the starting state; everything after init is common code. The module init
// builds both records with one helper and registers them together. The two constants are the
// digests of the empty message.
const u8 sha224_zero_message_hash[SHA224_DIGEST_SIZE] = {
	0xd1, 0x4a, 0x02, 0x8c, 0x2a, 0x3a, 0x2b, 0xc9, 0x47, 0x61, 0x02, 0xbb, 0x28, 0x82,
	0x34, 0xc4, 0x15, 0xa2, 0xb0, 0x1f, 0x82, 0x8e, 0xa6, 0x2a, 0xc5, 0xb3, 0xe4, 0x2f,
};
EXPORT_SYMBOL_GPL(sha224_zero_message_hash);

const u8 sha256_zero_message_hash[SHA256_DIGEST_SIZE] = {
	0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
	0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55,
};
EXPORT_SYMBOL_GPL(sha256_zero_message_hash);

namespace {

struct sha256_state *state_of(struct shash_desc *desc) { return (struct sha256_state *)shash_desc_ctx(desc); }

int crypto_sha256_init(struct shash_desc *desc) { return sha256_init(state_of(desc)); }
int crypto_sha224_init(struct shash_desc *desc) { return sha224_init(state_of(desc)); }

int crypto_sha256_final(struct shash_desc *desc, u8 *out)
{
	// Using sha256_final for a SHA-224 transform would write 32 bytes where the caller has room
	// for 28.
	if (crypto_shash_digestsize(desc->tfm) == SHA224_DIGEST_SIZE)
		return sha224_final(state_of(desc), out);
	return sha256_final(state_of(desc), out);
}

// The records have static storage because the crypto core keeps using them after registration.
struct shash_alg sha256_algs[2];

// Starts from a zeroed record, so the operations not set here stay null and registration replaces
// them with the shash defaults.
void fill(struct shash_alg *alg, const char *name, const char *driver, unsigned int digestsize,
	  int (*init)(struct shash_desc *))
{
	*alg = {};
	alg->digestsize = digestsize;
	alg->init = init;
	alg->update = crypto_sha256_update;
	alg->final = crypto_sha256_final;
	alg->finup = crypto_sha256_finup;
	alg->descsize = sizeof(struct sha256_state);
	crypto_copy_name(alg->base.cra_name, name);
	crypto_copy_name(alg->base.cra_driver_name, driver);
	alg->base.cra_priority = 100;
	alg->base.cra_blocksize = SHA256_BLOCK_SIZE;
}

} // namespace

int crypto_sha256_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return sha256_update(state_of(desc), data, len);
}
EXPORT_SYMBOL(crypto_sha256_update);

int crypto_sha256_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash)
{
	// With len 0 data is not looked at, and finup gives the same result as final.
	if (len)
		sha256_update(state_of(desc), data, len);
	return crypto_sha256_final(desc, hash);
}
EXPORT_SYMBOL(crypto_sha256_finup);

int sha256_generic_mod_init(void)
{
	fill(&sha256_algs[0], "sha256", "sha256-generic", SHA256_DIGEST_SIZE, crypto_sha256_init);
	fill(&sha256_algs[1], "sha224", "sha224-generic", SHA224_DIGEST_SIZE, crypto_sha224_init);
	return crypto_register_shashes(sha256_algs, 2);
}
