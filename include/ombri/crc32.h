/* CRC-32 (IEEE 802.3) and CRC-32C (Castagnoli), reflected, and CRC-32 non-reflected. Every
 * routine takes the running CRC and neither seeds nor inverts it: formats differ on that. */
#ifndef OMBRI_CRC32_H
#define OMBRI_CRC32_H

#include <ombri/types.h>

#define CRC32_POLY_LE 0xedb88320u
#define CRC32_POLY_BE 0x04c11db7u
#define CRC32C_POLY_LE 0x82f63b78u

__BEGIN_DECLS
/* A slice-by-8 set: table k holds the CRC of a byte followed by k zero bytes. */
struct crc32_tables {
	u32 t[8][256];
};
extern const struct crc32_tables crc32_le_tables;
extern const struct crc32_tables crc32c_le_tables;
extern const struct crc32_tables crc32_be_tables;

u32 __pure crc32_le_portable(u32 crc, unsigned char const *p, size_t len);
u32 __pure crc32c_le_portable(u32 crc, unsigned char const *p, size_t len);
u32 __pure crc32_be(u32 crc, unsigned char const *p, size_t len);

/* The architecture's fastest form; the portable routines when the CPU offers nothing better. */
u32 __pure crc32_le(u32 crc, unsigned char const *p, size_t len);
u32 __pure __crc32c_le(u32 crc, unsigned char const *p, size_t len);

u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

/* CRC-32C through the crypto layer's "crc32c" transform. */
u32 crc32c(u32 crc, const void *address, unsigned int length);
const char *crc32c_impl(void);
__END_DECLS

/* CRC of A followed by B, from the CRCs of both and the length of B. */
static inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return crc32_le_shift(crc1, len2) ^ crc2;
}

static inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return __crc32c_le_shift(crc1, len2) ^ crc2;
}

#endif
