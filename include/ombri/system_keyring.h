/* The keyring of keys the kernel trusts by construction, the loader of the certificate
 * list compiled into the image, and the check of a PKCS#7 signature against trusted keys. */
#pragma once

#include <ombri/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct key;
struct key_type;
union key_payload;
struct pkcs7_message;
enum key_being_used_for : int;

extern struct key *builtin_trusted_keys;

/* Selectors of the keyring a signature is checked against, beside a real keyring or null
 * (the built-in one). */
#define VERIFY_USE_SECONDARY_KEYRING ((struct key *)1UL)
#define VERIFY_USE_PLATFORM_KEYRING ((struct key *)2UL)

int load_certificate_list(const u8 cert_list[], unsigned long list_size, struct key *keyring);

int restrict_link_by_builtin_trusted(struct key *dest_keyring, const struct key_type *type,
				     const union key_payload *payload, struct key *restriction_key);

int verify_pkcs7_signature(const void *data, size_t len, const void *raw_pkcs7, size_t pkcs7_len,
			   struct key *trusted_keys, enum key_being_used_for usage,
			   int (*view_content)(void *ctx, const void *data, size_t len, size_t asn1hdrlen),
			   void *ctx);
int verify_pkcs7_message_sig(const void *data, size_t len, struct pkcs7_message *pkcs7,
			     struct key *trusted_keys, enum key_being_used_for usage,
			     int (*view_content)(void *ctx, const void *data, size_t len, size_t asn1hdrlen),
			     void *ctx);

#ifdef __cplusplus
}
#endif
