// crc32c through the crypto API: the "crc32c" transform of the highest priority, allocated
// once at start-up after the algorithms registered, so an accelerated driver serves every
// caller without their knowing.
#include <ombri/bug.h>
#include <ombri/crc32.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/string.h>

#include "../crypto/internal.h"

namespace {
struct crypto_shash *tfm;
} // namespace

u32 crc32c(u32 crc, const void *address, unsigned int length)
{
	SHASH_DESC_ON_STACK(shash, tfm);
	// Callers before start-up have nothing to hash through.
	BUG_ON(!tfm);
	shash->tfm = tfm;
	*(u32 *)shash_desc_ctx(shash) = crc;
	int err = crypto_shash_update(shash, (const u8 *)address, length);
	BUG_ON(err);
	return *(u32 *)shash_desc_ctx(shash);
}
EXPORT_SYMBOL(crc32c);

const char *crc32c_impl(void) { return crypto_shash_driver_name(tfm); }
EXPORT_SYMBOL(crc32c_impl);

int libcrc32c_mod_init(void)
{
	struct crypto_shash *t = crypto_alloc_shash("crc32c", 0, 0);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	tfm = t;
	return 0;
}
