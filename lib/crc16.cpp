// 16-bit CRCs. The tables are computed by the compiler from the polynomials.
#include <ombri/crc16.h>

namespace {

// Builds byte-indexed tables at compile time and folds a buffer into a running 16-bit CRC one byte
// at a time. The functions add no start value or final XOR, so a result can be passed back in to
// continue with the next buffer, and a zero length returns crc unchanged.
constexpr crc16_lookup make_reflected(u16 poly)
{
	crc16_lookup s{};
	for (unsigned int i = 0; i < 256; i++) {
		u16 crc = (u16)i;
		for (int b = 0; b < 8; b++)
			crc = (u16)((crc >> 1) ^ ((crc & 1) ? poly : 0));
		s.t[i] = crc;
	}
	return s;
}

constexpr crc16_lookup make_msb_first(u16 poly)
{
	crc16_lookup s{};
	for (unsigned int i = 0; i < 256; i++) {
		// The byte starts at the top: for i = 1, 0x0100 reaches 0x8000 after seven shifts, and the
		// eighth drops that bit and leaves 0x1021.
		u16 crc = (u16)(i << 8);
		for (int b = 0; b < 8; b++)
			crc = (u16)((crc << 1) ^ ((crc & 0x8000) ? poly : 0));
		s.t[i] = crc;
	}
	return s;
}

} // namespace

extern "C" {
extern constexpr crc16_lookup crc16_table = make_reflected(0xa001);
extern constexpr crc16_lookup crc_ccitt_table = make_reflected(0x8408);
extern constexpr crc16_lookup crc_ccitt_false_table = make_msb_first(0x1021);
}

static_assert(crc16_table.t[1] == 0xc0c1);
static_assert(crc_ccitt_table.t[1] == 0x1189);
static_assert(crc_ccitt_false_table.t[1] == 0x1021);

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = crc16_byte(crc, *buffer++);
	return crc;
}

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = crc_ccitt_byte(crc, *buffer++);
	return crc;
}

u16 crc_ccitt_false(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = (u16)((crc << 8) ^ crc_ccitt_false_table.t[((crc >> 8) ^ *buffer++) & 0xff]);
	return crc;
}
