// SHA-1 as a synchronous hash over the library's block transform. The transform leaves
// message words in its scratch area, so the area is wiped after every run of blocks.
#include "internal.h"

#include <ombri/crypto/sha_base.h>
#include <ombri/export.h>
#include <ombri/sha1.h>

// Plugs the SHA-1 block transform into the synchronous hash interface. Update and final hand the
// block function to the shared base helpers, which call it back with whole blocks, and finup is
// simply the two in a row. The module init fills one static record and registers it; the constant
// is the digest of the empty message.
const u8 sha1_zero_message_hash[SHA1_DIGEST_SIZE] = {
	0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
	0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09,
};
EXPORT_SYMBOL_GPL(sha1_zero_message_hash);

namespace {

void sha1_generic_block_fn(struct sha1_state *sst, u8 const *src, int blocks)
{
	u32 temp[SHA_WORKSPACE_WORDS];
	while (blocks--) {
		sha_transform(sst->state, (const char *)src, temp);
		src += SHA1_BLOCK_SIZE;
	}
	// A plain memset of an array about to go out of scope could be optimised away, which the
	// explicit form prevents.
	memzero_explicit(temp, sizeof(temp));
}

int sha1_final(struct shash_desc *desc, u8 *out)
{
	sha1_base_do_finalize(desc, sha1_generic_block_fn);
	return sha1_base_finish(desc, out);
}

struct shash_alg sha1_alg;

} // namespace

int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return sha1_base_do_update(desc, data, len, sha1_generic_block_fn);
}
EXPORT_SYMBOL(crypto_sha1_update);

int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	sha1_base_do_update(desc, data, len, sha1_generic_block_fn);
	return sha1_final(desc, out);
}
EXPORT_SYMBOL(crypto_sha1_finup);

int sha1_generic_mod_init(void)
{
	// Clearing first leaves digest, export, import and setkey null, and registration then puts the
	// shash defaults there.
	sha1_alg = {};
	sha1_alg.digestsize = SHA1_DIGEST_SIZE;
	sha1_alg.init = sha1_base_init;
	sha1_alg.update = crypto_sha1_update;
	sha1_alg.final = sha1_final;
	sha1_alg.finup = crypto_sha1_finup;
	sha1_alg.descsize = sizeof(struct sha1_state);
	crypto_copy_name(sha1_alg.base.cra_name, "sha1");
	crypto_copy_name(sha1_alg.base.cra_driver_name, "sha1-generic");
	sha1_alg.base.cra_priority = 100;
	sha1_alg.base.cra_blocksize = SHA1_BLOCK_SIZE;
	return crypto_register_shash(&sha1_alg);
}
