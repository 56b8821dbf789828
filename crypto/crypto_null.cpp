// Algorithms that do nothing, for users that ask for no encryption or no authentication
// through the normal interfaces, and a cheap data mover: "ecb(cipher_null)" copies a
// request's bytes from source to destination.
#include "internal.h"

#include <ombri/crypto/hash.h>
#include <ombri/crypto/null.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/mutex.h>
#include <ombri/string.h>

namespace {

// Fills in and registers four records (a one-byte cipher, a compressor, a hash and a skcipher)
// whose callbacks either copy their input or just return success. crypto_null_mod_init runs
// null_records first, because the records hold no names or callbacks until then. The get and put
// pair below hands out one counted skcipher transform; it is looked up by name, so registration
// has to come before the first get. The count and the pointer change only under
// null_skcipher_lock.
int null_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	if (slen > *dlen)
		return -EINVAL;
	memcpy(dst, src, slen);
	*dlen = slen;
	return 0;
}

int null_init(struct shash_desc *desc) { return 0; }
int null_update(struct shash_desc *desc, const u8 *data, unsigned int len) { return 0; }
// Writes nothing to out, which agrees with digest_null's digest size: null_records never sets it,
// so it stays zero.
int null_final(struct shash_desc *desc, u8 *out) { return 0; }
int null_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out) { return 0; }
int null_hash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return 0; }

int null_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen) { return 0; }
// One byte is a whole block here, since the record gives a block size of 1.
void null_crypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src) { memcpy(dst, src, 1); }

int null_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen) { return 0; }

// Serves as both encrypt and decrypt. Each pass handles the walk.nbytes bytes currently mapped,
// then skcipher_walk_done moves on to the next piece; the 0 tells it that no byte of this piece
// was left over.
int null_skcipher_crypt(struct skcipher_request *req)
{
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes) {
		// For an in-place request both addresses can be the same, and then the bytes are already
		// where they belong.
		if (walk.src.virt.addr != walk.dst.virt.addr)
			memcpy(walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
		err = skcipher_walk_done(&walk, 0);
	}
	return err;
}

struct crypto_alg null_algs[2];
struct shash_alg digest_null;
struct skcipher_alg skcipher_null;

// Fields not set here keep the zero of static storage, among them the key size limits and the
// skcipher's IV size, so these algorithms take an empty key and no IV.
void null_records(void)
{
	struct crypto_alg *cipher = &null_algs[0], *comp = &null_algs[1];
	crypto_copy_name(cipher->cra_name, "cipher_null");
	crypto_copy_name(cipher->cra_driver_name, "cipher_null-generic");
	cipher->cra_flags = CRYPTO_ALG_TYPE_CIPHER;
	cipher->cra_blocksize = 1;
	cipher->cra_cipher.cia_setkey = null_setkey;
	cipher->cra_cipher.cia_encrypt = null_crypt;
	cipher->cra_cipher.cia_decrypt = null_crypt;

	crypto_copy_name(comp->cra_name, "compress_null");
	crypto_copy_name(comp->cra_driver_name, "compress_null-generic");
	comp->cra_flags = CRYPTO_ALG_TYPE_COMPRESS;
	comp->cra_blocksize = 1;
	comp->cra_compress.coa_compress = null_compress;
	comp->cra_compress.coa_decompress = null_compress;

	digest_null.init = null_init;
	digest_null.update = null_update;
	digest_null.final = null_final;
	digest_null.digest = null_digest;
	digest_null.setkey = null_hash_setkey;
	crypto_copy_name(digest_null.base.cra_name, "digest_null");
	crypto_copy_name(digest_null.base.cra_driver_name, "digest_null-generic");
	digest_null.base.cra_blocksize = 1;

	skcipher_null.setkey = null_skcipher_setkey;
	skcipher_null.encrypt = null_skcipher_crypt;
	skcipher_null.decrypt = null_skcipher_crypt;
	crypto_copy_name(skcipher_null.base.cra_name, "ecb(cipher_null)");
	crypto_copy_name(skcipher_null.base.cra_driver_name, "ecb-cipher_null");
	skcipher_null.base.cra_priority = 100;
	skcipher_null.base.cra_blocksize = 1;
}

} // namespace

int crypto_null_mod_init(void)
{
	null_records();
	int ret = crypto_register_algs(null_algs, 2);
	if (ret < 0)
		return ret;
	ret = crypto_register_shash(&digest_null);
	if (ret < 0)
		goto out_unregister_algs;
	ret = crypto_register_skcipher(&skcipher_null);
	if (ret < 0)
		goto out_unregister_shash;
	return 0;

// The labels fall through, so a late failure undoes the earlier registrations in reverse order.
out_unregister_shash:
	crypto_unregister_shash(&digest_null);
out_unregister_algs:
	crypto_unregister_algs(null_algs, 2);
	return ret;
}

// One "ecb(cipher_null)" transform shared by every template that only moves data with it.
namespace {
DEFINE_MUTEX(null_skcipher_lock);
struct crypto_sync_skcipher *null_skcipher_shared;
int null_skcipher_users;
} // namespace

// Returns the shared transform, allocating it for the first user, or an ERR_PTR. Each successful
// call must be paired with one crypto_put_default_null_skcipher.
struct crypto_sync_skcipher *crypto_get_default_null_skcipher(void)
{
	struct crypto_sync_skcipher *tfm;
	// Held across the allocation, so two first callers cannot each create a transform.
	mutex_lock(&null_skcipher_lock);
	tfm = null_skcipher_shared;
	if (!tfm) {
		tfm = crypto_alloc_sync_skcipher("ecb(cipher_null)", 0, 0);
		// A failure leaves the pointer null and the count unchanged: the next caller tries again,
		// and the one that failed must not call put.
		if (IS_ERR(tfm))
			goto unlock;
		null_skcipher_shared = tfm;
	}
	null_skcipher_users++;
unlock:
	mutex_unlock(&null_skcipher_lock);
	return tfm;
}
EXPORT_SYMBOL_GPL(crypto_get_default_null_skcipher);

void crypto_put_default_null_skcipher(void)
{
	mutex_lock(&null_skcipher_lock);
	// With two users the first put only lowers the count to 1; the second reaches 0 and frees.
	// Clearing the pointer makes a later get allocate afresh.
	if (!--null_skcipher_users) {
		crypto_free_sync_skcipher(null_skcipher_shared);
		null_skcipher_shared = nullptr;
	}
	mutex_unlock(&null_skcipher_lock);
}
EXPORT_SYMBOL_GPL(crypto_put_default_null_skcipher);
