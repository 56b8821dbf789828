// PLACEHOLDER: see include/ombri/crc32.h.
#include <ombri/crc32.h>

// Folds bytes into a CRC-32 most significant bit first, leaving seed and result uninverted.
u32 crc32_be(u32 crc, const void *p, size_t len)
{
	const u8 *b = static_cast<const u8 *>(p);
	while (len--) {
		crc ^= (u32)*b++ << 24;
		for (int i = 0; i < 8; i++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
	}
	return crc;
}
