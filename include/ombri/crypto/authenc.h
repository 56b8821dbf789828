/* The key blob of the authenc AEADs: a parameter record (length 8, type 1) holding the
 * encryption key's length, big-endian, then the authentication key, then the encryption
 * key. */
#ifndef OMBRI_CRYPTO_AUTHENC_H
#define OMBRI_CRYPTO_AUTHENC_H

#include <ombri/types.h>

struct crypto_aead;
struct crypto_ahash;
struct crypto_skcipher;

enum {
	CRYPTO_AUTHENC_KEYA_UNSPEC,
	CRYPTO_AUTHENC_KEYA_PARAM,
};

struct crypto_authenc_key_param {
	__be32 enckeylen;
};

struct crypto_authenc_keys {
	const u8 *authkey;
	const u8 *enckey;
	unsigned int authkeylen;
	unsigned int enckeylen;
};

__BEGIN_DECLS
/* 0, or -EINVAL for a blob that is not one; never reads past keylen bytes. */
int crypto_authenc_extractkeys(struct crypto_authenc_keys *keys, const u8 *key, unsigned int keylen);
/* The blob's two keys into the hash and the cipher of an authenc-style AEAD, with the
 * AEAD's request flags passed down and the inner result flags passed up. */
int crypto_authenc_setkey_pair(struct crypto_aead *authenc, struct crypto_ahash *auth, struct crypto_skcipher *enc,
			       const u8 *key, unsigned int keylen);
__END_DECLS

#endif
