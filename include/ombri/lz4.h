/* The kernel's interface to the LZ4 block format. */
#ifndef OMBRI_LZ4_H
#define OMBRI_LZ4_H

#include <ombri/types.h>

#define LZ4_COMPRESSBOUND(isize) ((isize) + ((isize) / 255) + 16)
/* The compressor's state: the library's stream record, which its caller provides. */
#define LZ4_MEM_COMPRESS 16416
#define LZ4_ACCELERATION_DEFAULT 1

__BEGIN_DECLS
/* Decodes one block; the decoded size, or a negative value for malformed input or an output
 * that would not fit. Never reads or writes outside the two buffers. */
int LZ4_decompress_safe(const char *source, char *dest, int compressedSize, int maxDecompressedSize);
/* Decodes a block until targetOutputSize bytes are out (or the block ends, or dstCapacity is
 * reached); the decoded size, or a negative value for malformed input. Never reads or writes
 * outside the two buffers. */
int LZ4_decompress_safe_partial(const char *source, char *dest, int compressedSize, int targetOutputSize,
				int maxDecompressedSize);
/* Encodes one block with state (LZ4_MEM_COMPRESS bytes, 8-byte aligned) as its hash table;
 * the encoded size, or 0 when it would not fit in dstCapacity. */
int LZ4_compress_fast_extState(void *state, const char *source, char *dest, int inputSize, int dstCapacity,
			       int acceleration);
__END_DECLS

#endif
