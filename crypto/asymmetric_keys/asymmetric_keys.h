/* Shared between the asymmetric key type's files. */
#pragma once

#include <ombri/keys/asymmetric-type.h>

/* Declares, with C linkage, the helpers that match and parse key identifiers and the query,
   encrypt, decrypt and sign operations on a key. The parameter structs are only named, since just
   pointers to them are passed. */
struct kernel_pkey_params;
struct kernel_pkey_query;

__BEGIN_DECLS
bool asym_ids_match_either(const struct asymmetric_key_ids *kids, const struct asymmetric_key_id *match_id);
int asym_id_parse_hex(struct asymmetric_key_id *match_id, const char *id, size_t hexlen);
int query_asymmetric_key(const struct kernel_pkey_params *params, struct kernel_pkey_query *info);
int encrypt_blob(struct kernel_pkey_params *params, const void *data, void *enc);
int decrypt_blob(struct kernel_pkey_params *params, const void *enc, void *data);
int create_signature(struct kernel_pkey_params *params, const void *data, void *enc);
__END_DECLS
