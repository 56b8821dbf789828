/* PKCS#7 SignedData messages: parsing, signer checks and trust against a keyring. */
#ifndef OMBRI_CRYPTO_PKCS7_H
#define OMBRI_CRYPTO_PKCS7_H

#include <ombri/types.h>
#include <ombri/verification.h>

/* A message is an opaque handle: pkcs7_parse_message makes it from raw bytes, the other calls work
   on it, and pkcs7_free_message releases it. Content kept outside the message has to be supplied
   before verification, which needs it for the digest. */
struct key;
struct pkcs7_message;

__BEGIN_DECLS
struct pkcs7_message *pkcs7_parse_message(const void *data, size_t datalen);
void pkcs7_free_message(struct pkcs7_message *pkcs7);
int pkcs7_get_content_data(const struct pkcs7_message *pkcs7, const void **_data, size_t *_datalen,
			   size_t *_headerlen);
int pkcs7_supply_detached_data(struct pkcs7_message *pkcs7, const void *data, size_t datalen);
/* Checks the signatures themselves; whether a signer is trusted is a separate question for
   pkcs7_validate_trust. */
int pkcs7_verify(struct pkcs7_message *pkcs7, enum key_being_used_for usage);
int pkcs7_validate_trust(struct pkcs7_message *pkcs7, struct key *trust_keyring);
int pkcs7_get_digest(struct pkcs7_message *pkcs7, const u8 **buf, u32 *len, u8 *hash_algo);
__END_DECLS

#endif
