/* CRC-32 checksums.
 *
 * PLACEHOLDER until the library's table-driven CRC-32 lands (that work replaces this
 * header and lib/crc32_placeholder.cpp): a bit-at-a-time form, correct but slow, under the
 * final name. */
#ifndef OMBRI_CRC32_H
#define OMBRI_CRC32_H

#include <ombri/types.h>

__BEGIN_DECLS
/* Big-endian CRC-32, polynomial 0x04c11db7, no final inversion. */
u32 crc32_be(u32 crc, const void *p, size_t len);
__END_DECLS

#endif
