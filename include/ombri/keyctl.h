/* Public-key operations asked of a key: what the keyctl layer hands a key type's
 * asymmetric operations, and what the type tells of itself. */
#pragma once

#include <ombri/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct key;

enum kernel_pkey_operation {
	kernel_pkey_encrypt,
	kernel_pkey_decrypt,
	kernel_pkey_sign,
	kernel_pkey_verify,
};

struct kernel_pkey_params {
	struct key *key;
	const char *encoding;
	const char *hash_algo;
	char *info;
	u32 in_len;
	union {
		u32 out_len;
		u32 in2_len;
	};
	enum kernel_pkey_operation op : 8;
};

struct kernel_pkey_query {
	u32 supported_ops;
	u32 key_size;
	u16 max_data_size;
	u16 max_sig_size;
	u16 max_enc_size;
	u16 max_dec_size;
};

#ifdef __cplusplus
}
#endif
