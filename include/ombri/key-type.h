/* Key types: what a subsystem registers to keep keys of its own kind. */
#pragma once

#include <ombri/key.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the callback table through which a subsystem supplies its own kind of key, and the
   structures those callbacks work on. A payload first goes to preparse, which fills a
   key_preparsed_payload; instantiate or update then moves the result into the key, and
   free_preparse releases what is left. Searches run in a similar way, with match_preparse
   adjusting the key_match_data and match_free cleaning up after it. */
struct seq_file;
struct kernel_pkey_query;
struct kernel_pkey_params;
struct public_key_signature;

/* How a search tests a candidate. */
#define KEYRING_SEARCH_LOOKUP_DIRECT 0
#define KEYRING_SEARCH_LOOKUP_ITERATE 1
struct key_match_data {
	bool (*cmp)(const struct key *key, const struct key_match_data *match_data);
	const void *raw_data;
	void *preparsed;
	unsigned lookup_type;
};

/* What a type makes of a payload before the key is touched. */
struct key_preparsed_payload {
	const char *orig_description;
	char *description;
	union key_payload payload;
	const void *data;
	size_t datalen;
	/* This is a size_t, while struct key keeps its quotalen in an unsigned short, so 65536 would
	   not fit there. */
	size_t quotalen;
	time64_t expiry;
};

#define KEY_TYPE_NET_DOMAIN 0x00000001

struct key_type {
	const char *name;
	size_t def_datalen;
	unsigned int flags;
	int (*vet_description)(const char *description);
	int (*preparse)(struct key_preparsed_payload *prep);
	void (*free_preparse)(struct key_preparsed_payload *prep);
	int (*instantiate)(struct key *key, struct key_preparsed_payload *prep);
	int (*update)(struct key *key, struct key_preparsed_payload *prep);
	int (*match_preparse)(struct key_match_data *match_data);
	void (*match_free)(struct key_match_data *match_data);
	void (*revoke)(struct key *key);
	void (*destroy)(struct key *key);
	void (*describe)(const struct key *key, struct seq_file *p);
	long (*read)(const struct key *key, char *buffer, size_t buflen);
	int (*request_key)(struct key *auth_key, void *aux);
	struct key_restriction *(*lookup_restriction)(const char *params);
	int (*asym_query)(const struct kernel_pkey_params *params, struct kernel_pkey_query *info);
	int (*asym_eds_op)(struct kernel_pkey_params *params, const void *in, void *out);
	int (*asym_verify_signature)(struct kernel_pkey_params *params, const void *in,
				     const void *in2);
	/* The list link is embedded, so a registered type must stay in memory until it is
	   unregistered. */
	struct list_head link;
	void *lock_class;
};

extern struct key_type key_type_keyring;
extern struct key_type key_type_dead;

int register_key_type(struct key_type *ktype);
void unregister_key_type(struct key_type *ktype);
struct key_type *key_type_lookup(const char *type);
void key_type_put(struct key_type *ktype);
/* Matches the instantiate member's signature, so a type whose preparse does all the work can use
   it directly. */
int generic_key_instantiate(struct key *key, struct key_preparsed_payload *prep);

#ifdef __cplusplus
}
#endif
