/* MD5 (RFC 1321) as a synchronous hash: its descriptor state, exported whole. */
#ifndef OMBRI_CRYPTO_MD5_H
#define OMBRI_CRYPTO_MD5_H

#include <ombri/types.h>

#define MD5_DIGEST_SIZE 16
#define MD5_HMAC_BLOCK_SIZE 64
#define MD5_BLOCK_WORDS 16
#define MD5_HASH_WORDS 4

#define MD5_H0 0x67452301UL
#define MD5_H1 0xefcdab89UL
#define MD5_H2 0x98badcfeUL
#define MD5_H3 0x10325476UL

struct md5_state {
	u32 hash[MD5_HASH_WORDS];
	u32 block[MD5_BLOCK_WORDS];
	u64 byte_count;
};
static_assert(sizeof(struct md5_state) == 88);

__BEGIN_DECLS
extern const u8 md5_zero_message_hash[MD5_DIGEST_SIZE];
__END_DECLS

#endif
