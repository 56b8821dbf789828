/* Public keys and the signatures made with them: what the certificate and message parsers
 * fill, and the check of one signature against one key. */
#ifndef OMBRI_CRYPTO_PUBLIC_KEY_H
#define OMBRI_CRYPTO_PUBLIC_KEY_H

#include <ombri/oid_registry.h>
#include <ombri/types.h>

struct key;
struct key_type;
union key_payload;
struct asymmetric_key_id;

/* The key material as the certificate carries it (for RSA the DER RSAPublicKey). */
struct public_key {
	void *key;
	u32 keylen;
	enum OID algo;
	void *params;
	u32 paramlen;
	bool key_is_private;
	const char *id_type;
	const char *pkey_algo;
};

/* One signature: who made it, its value and the digest of what it signs. */
struct public_key_signature {
	struct asymmetric_key_id *auth_ids[2];
	u8 *s;
	u32 s_size;
	u8 *digest;
	u8 digest_size;
	const char *pkey_algo;
	const char *hash_algo;
	const char *encoding;
};

__BEGIN_DECLS
extern struct asymmetric_key_subtype public_key_subtype;

void public_key_free(struct public_key *key);
void public_key_signature_free(struct public_key_signature *sig);
int public_key_verify_signature(const struct public_key *pkey, const struct public_key_signature *sig);
/* The akcipher algorithm an operation with this encoding and hash runs on the key. */
int pubkey_select_akcipher_name(char *alg_name, const char *encoding, const char *hash_algo,
				const struct public_key *pkey);

int verify_signature(const struct key *key, const struct public_key_signature *sig);

int restrict_link_by_signature(struct key *dest_keyring, const struct key_type *type,
			       const union key_payload *payload, struct key *trust_keyring);
int restrict_link_by_key_or_keyring(struct key *dest_keyring, const struct key_type *type,
				    const union key_payload *payload, struct key *trusted);
int restrict_link_by_key_or_keyring_chain(struct key *dest_keyring, const struct key_type *type,
					  const union key_payload *payload, struct key *trusted);
__END_DECLS

#endif
