/* The SHA-1 and SHA-2 digests as synchronous hashes: their descriptor states, the digests
 * of the empty message, and the update and finup entry points that faster implementations
 * share with the portable ones. */
#ifndef OMBRI_CRYPTO_SHA_H
#define OMBRI_CRYPTO_SHA_H

#include <ombri/crypto/sha256.h>
#include <ombri/types.h>

/* Three block-hash states are in play: sha1_state and sha512_state here, and sha256_state from the
   included header. Each keeps the chaining words, a running byte count and one block of pending
   input, and the count also tells how much of that block is filled. SHA-384 has no state of its
   own: it runs in sha512_state with other starting words and a shorter output. */
#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64
#define SHA384_DIGEST_SIZE 48
#define SHA384_BLOCK_SIZE 128
#define SHA512_DIGEST_SIZE 64
#define SHA512_BLOCK_SIZE 128

#define SHA1_H0 0x67452301UL
#define SHA1_H1 0xefcdab89UL
#define SHA1_H2 0x98badcfeUL
#define SHA1_H3 0x10325476UL
#define SHA1_H4 0xc3d2e1f0UL

/* The low 32 bits of each word are the matching SHA-224 starting word, for example c1059ed8 in H0. */
#define SHA384_H0 0xcbbb9d5dc1059ed8ULL
#define SHA384_H1 0x629a292a367cd507ULL
#define SHA384_H2 0x9159015a3070dd17ULL
#define SHA384_H3 0x152fecd8f70e5939ULL
#define SHA384_H4 0x67332667ffc00b31ULL
#define SHA384_H5 0x8eb44a8768581511ULL
#define SHA384_H6 0xdb0c2e0d64f98fa7ULL
#define SHA384_H7 0x47b5481dbefa4fa4ULL

#define SHA512_H0 0x6a09e667f3bcc908ULL
#define SHA512_H1 0xbb67ae8584caa73bULL
#define SHA512_H2 0x3c6ef372fe94f82bULL
#define SHA512_H3 0xa54ff53a5f1d36f1ULL
#define SHA512_H4 0x510e527fade682d1ULL
#define SHA512_H5 0x9b05688c2b3e6c1fULL
#define SHA512_H6 0x1f83d9abfb41bd6bULL
#define SHA512_H7 0x5be0cd19137e2179ULL

/* The five words take 20 bytes and 4 bytes of padding align count, so 24 + 8 + 64 = 96. */
struct sha1_state {
	u32 state[SHA1_DIGEST_SIZE / 4];
	/* Counted in bytes; it becomes bits only when the padding is written. */
	u64 count;
	u8 buffer[SHA1_BLOCK_SIZE];
};
static_assert(sizeof(struct sha1_state) == 96);

struct sha512_state {
	u64 state[SHA512_DIGEST_SIZE / 8];
	/* A 128-bit byte count with the low half in count[0] and the carry in count[1]. */
	u64 count[2];
	u8 buf[SHA512_BLOCK_SIZE];
};
static_assert(sizeof(struct sha512_state) == 208);

struct shash_desc;

__BEGIN_DECLS
extern const u8 sha1_zero_message_hash[SHA1_DIGEST_SIZE];
extern const u8 sha224_zero_message_hash[SHA224_DIGEST_SIZE];
extern const u8 sha256_zero_message_hash[SHA256_DIGEST_SIZE];
extern const u8 sha384_zero_message_hash[SHA384_DIGEST_SIZE];
extern const u8 sha512_zero_message_hash[SHA512_DIGEST_SIZE];

int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash);
int crypto_sha256_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha256_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash);
int crypto_sha512_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha512_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash);
__END_DECLS

#endif
