// SHA-256 blocks on arm64: the portable transform until the SHA-2 instructions' driver lands.
#include <ombri/crypto/sha256.h>

void sha256_blocks(u32 state[8], const u8 *data, size_t blocks)
{
	sha256_blocks_portable(state, data, blocks);
}
