// What the certificate and message targets share: the algorithms a certificate or message may
// name, looked up once in a task so that the template instances the manager builds stand and
// the inputs' lookups on the fuzzer's own thread find them (or their absence) without waiting
// for the manager; the errors their parsers may give; and the check that a pointer a record
// keeps lies inside the input.
#ifndef FUZZ_PUBKEY_FUZZ_H
#define FUZZ_PUBKEY_FUZZ_H

#include <cstdint>
#include <cstdio>

#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>

namespace fuzz {

inline void pubkey_warm_up()
{
	for (const char *hash : {"md4", "md5", "sha1", "sha224", "sha256", "sha384", "sha512", "streebog256",
				 "streebog512"}) {
		struct crypto_shash *h = crypto_alloc_shash(hash, 0, 0);
		if (!IS_ERR(h))
			crypto_free_shash(h);
		char name[64];
		snprintf(name, sizeof(name), "pkcs1pad(rsa,%s)", hash);
		struct crypto_akcipher *a = crypto_alloc_akcipher(name, 0, 0);
		if (!IS_ERR(a))
			crypto_free_akcipher(a);
	}
	for (const char *name : {"pkcs1pad(rsa)", "ecrdsa"}) {
		struct crypto_akcipher *a = crypto_alloc_akcipher(name, 0, 0);
		if (!IS_ERR(a))
			crypto_free_akcipher(a);
	}
}

// The parsers' answers; the message calls may also find no content or no trusted key.
inline bool pubkey_allowed(long err, bool message_calls)
{
	switch (-err) {
	case 0:
	case EBADMSG:
	case EINVAL:
	case ENOPKG:
	case EKEYREJECTED:
	case EMSGSIZE:
	case ENOMEM:
		return true;
	case ENODATA:
	case ENOKEY:
		return message_calls;
	default:
		return false;
	}
}

inline bool inside(const uint8_t *data, size_t size, const void *p, size_t len)
{
	const uint8_t *q = (const uint8_t *)p;
	return q >= data && q <= data + size && len <= (size_t)(data + size - q);
}

} // namespace fuzz

#endif
