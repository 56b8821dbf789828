// SHA-256 blocks on arm64 for the library: the portable transform. The library is called
// where the SIMD unit may be off limits and opens no kernel-mode NEON section, so it uses
// no SIMD register; the SHA-2 instructions stay with the crypto API's "sha256-ce" driver.
#include <ombri/crypto/sha256.h>

void sha256_blocks(u32 state[8], const u8 *data, size_t blocks)
{
	sha256_blocks_portable(state, data, blocks);
}
