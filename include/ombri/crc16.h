/* 16-bit CRCs: CRC-16/ARC and the two CCITT forms. The caller passes the running value. */
#ifndef OMBRI_CRC16_H
#define OMBRI_CRC16_H

#include <ombri/types.h>

__BEGIN_DECLS
struct crc16_lookup {
	u16 t[256];
};
extern const struct crc16_lookup crc16_table;
extern const struct crc16_lookup crc_ccitt_table;
extern const struct crc16_lookup crc_ccitt_false_table;

u16 __pure crc16(u16 crc, const u8 *buffer, size_t len);
u16 __pure crc_ccitt(u16 crc, const u8 *buffer, size_t len);
u16 __pure crc_ccitt_false(u16 crc, const u8 *buffer, size_t len);
__END_DECLS

static inline u16 crc16_byte(u16 crc, const u8 data)
{
	/* The data byte meets the CRC's low byte to choose the entry, and the high byte moves down.
	   With crc 0x1234 and data 0x34 the index is 0, giving 0x12 ^ t[0]. */
	return (crc >> 8) ^ crc16_table.t[(crc ^ data) & 0xff];
}

static inline u16 crc_ccitt_byte(u16 crc, const u8 c)
{
	return (crc >> 8) ^ crc_ccitt_table.t[(crc ^ c) & 0xff];
}

#endif
