/* The SHA-1 compression function and initial state. Padding, length encoding and buffering
 * belong to the callers. */
#ifndef OMBRI_SHA1_H
#define OMBRI_SHA1_H

#include <ombri/types.h>

#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES (512 / 8)
#define SHA_WORKSPACE_WORDS 16

__BEGIN_DECLS
void sha_init(u32 *buf);
/* The workspace is left holding message-dependent words: clear it after the last block. */
void sha_transform(u32 *digest, const char *data, u32 *array);
__END_DECLS

#endif
