// The host port has no CRC instructions: the exported CRCs are the portable routines.
#include <ombri/crc32.h>

u32 crc32_le(u32 crc, unsigned char const *p, size_t len)
{
	return crc32_le_portable(crc, p, len);
}

u32 __crc32c_le(u32 crc, unsigned char const *p, size_t len)
{
	return crc32c_le_portable(crc, p, len);
}
