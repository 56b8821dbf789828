/* The keyring of keys the kernel trusts by construction, and the loader of the certificate
 * list compiled into the image. */
#pragma once

#include <ombri/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct key;

extern struct key *builtin_trusted_keys;

int certificate_list_load(const u8 *list, unsigned long list_size, struct key *keyring);

#ifdef __cplusplus
}
#endif
