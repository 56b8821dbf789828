/* The kernel's interface to the LZ4 block format. */
#ifndef OMBRI_LZ4_H
#define OMBRI_LZ4_H

#include <ombri/types.h>

#define LZ4_COMPRESSBOUND(isize) ((isize) + ((isize) / 255) + 16)

__BEGIN_DECLS
/* Decodes one block; the decoded size, or a negative value for malformed input or an output
 * that would not fit. Never reads or writes outside the two buffers. */
int LZ4_decompress_safe(const char *source, char *dest, int compressedSize, int maxDecompressedSize);
__END_DECLS

#endif
