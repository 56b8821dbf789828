/* A kind of asymmetric key: the operations that work its key material. */
#ifndef OMBRI_KEYS_ASYMMETRIC_SUBTYPE_H
#define OMBRI_KEYS_ASYMMETRIC_SUBTYPE_H

#include <ombri/keys/asymmetric-type.h>

/* Defines the operations table that an asymmetric key carries in one of its payload slots, and the
   accessor that fetches it. Callers go from the key to its subtype and then call through the
   table. */
struct seq_file;
struct kernel_pkey_params;
struct kernel_pkey_query;
struct public_key_signature;
struct module;

struct asymmetric_key_subtype {
	struct module *owner;
	const char *name;
	unsigned short name_len;
	void (*describe)(const struct key *key, struct seq_file *m);
	void (*destroy)(void *payload_crypto, void *payload_auth);
	int (*query)(const struct kernel_pkey_params *params, struct kernel_pkey_query *info);
	int (*eds_op)(struct kernel_pkey_params *params, const void *in, void *out);
	int (*verify_signature)(const struct key *key, const struct public_key_signature *sig);
};

static inline struct asymmetric_key_subtype *asymmetric_key_subtype(const struct key *key)
{
	/* The slot is data[1] and untyped, so the cast holds only for asymmetric keys. */
	return (struct asymmetric_key_subtype *)key->payload.data[asym_subtype];
}

#endif
