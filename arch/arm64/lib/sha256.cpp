// SHA-256 blocks on arm64 for the library: OpenSSL's scalar transform, which runs on the
// general registers alone. The library is called where the SIMD unit may be off limits and
// opens no kernel-mode NEON section, so the SHA-2 instructions stay with the crypto API's
// "sha256-ce" driver.
#include <ombri/crypto/sha256.h>

extern "C" void sha256_block_data_order(u32 *state, const u8 *data, size_t blocks);

void sha256_blocks(u32 state[8], const u8 *data, size_t blocks)
{
	sha256_block_data_order(state, data, blocks);
}
