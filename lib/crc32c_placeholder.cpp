// PLACEHOLDER for crc32c over the crypto layer, until the crypto API lands (that work
// replaces this file with the version that allocates the "crc32c" transform at start-up and
// hashes through it). Meanwhile the library routine that the transform itself would run
// computes the same value directly.
#include <ombri/crc32.h>

u32 crc32c(u32 crc, const void *address, unsigned int length)
{
	return __crc32c_le(crc, (const unsigned char *)address, length);
}

const char *crc32c_impl(void)
{
	return "crc32c-generic";
}
