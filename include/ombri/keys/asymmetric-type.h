/* The "asymmetric" key type: keys that hold a public key, the identifiers that name it and
 * the signature that vouches for it. */
#ifndef OMBRI_KEYS_ASYMMETRIC_TYPE_H
#define OMBRI_KEYS_ASYMMETRIC_TYPE_H

#include <ombri/key.h>
#include <ombri/types.h>

/* The four payload slots of an asymmetric key. */
enum asymmetric_payload_bits {
	asym_crypto,
	asym_subtype,
	asym_key_ids,
	asym_auth,
};

/* One identifier, allocated as one block. */
struct asymmetric_key_id {
	unsigned short len;
	unsigned char data[];
};

/* [0] the certificate identifier (serial and issuer), [1] the subject key identifier. */
struct asymmetric_key_ids {
	void *id[2];
};

__BEGIN_DECLS
extern struct key_type key_type_asymmetric;
extern struct asymmetric_key_id *asym_ca_key_id;
extern bool asym_ca_builtin_only;

struct asymmetric_key_id *asymmetric_key_generate_id(const void *val_1, size_t len_1,
						     const void *val_2, size_t len_2);
bool asymmetric_key_id_same(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2);
bool asymmetric_key_id_partial(const struct asymmetric_key_id *kid1, const struct asymmetric_key_id *kid2);
struct asymmetric_key_id *asym_id_alloc_from_hex(const char *id);
struct key *find_asymmetric_key(struct key *keyring, const struct asymmetric_key_id *id_0,
				const struct asymmetric_key_id *id_1, bool partial);
int asym_ca_keys_setup(char *str);
int asym_type_init(void);
__END_DECLS

static inline const struct asymmetric_key_ids *asymmetric_key_ids(const struct key *key)
{
	return (const struct asymmetric_key_ids *)key->payload.data[asym_key_ids];
}

#endif
