// The kernel's LZ4 block decoder: the LZ4 library's safe decoder.
#include <ombri/lz4.h>

#include "liblz4_shim.h"

// Turns negative sizes away with -1 before the shim is entered, so they never open a NEON section;
// other calls return the library's own result. The partial form checks its target size too.
int LZ4_decompress_safe(const char *source, char *dest, int compressedSize, int maxDecompressedSize)
{
	if (compressedSize < 0 || maxDecompressedSize < 0)
		return -1;
	return liblz4_decompress_safe(source, dest, compressedSize, maxDecompressedSize);
}

int LZ4_decompress_safe_partial(const char *source, char *dest, int compressedSize, int targetOutputSize,
				int maxDecompressedSize)
{
	if (compressedSize < 0 || targetOutputSize < 0 || maxDecompressedSize < 0)
		return -1;
	return liblz4_decompress_safe_partial(source, dest, compressedSize, targetOutputSize, maxDecompressedSize);
}
