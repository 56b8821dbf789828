/* Hexadecimal digits, conversion between hex text and bytes, and hex-dump lines. */
#ifndef OMBRI_HEXDUMP_H
#define OMBRI_HEXDUMP_H

#include <ombri/types.h>

/* Splits each byte into two hex digits through hex_asc, high nibble before low, and declares the
   parsing and dump calls. The macros mask before indexing, so an argument wider than a byte still
   picks one of sixteen digits. */
enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1,
	DUMP_PREFIX_OFFSET = 2,
};

__BEGIN_DECLS
extern const char hex_asc[];
extern const char hex_asc_upper[];
int hex_to_bin(unsigned char ch);
int __must_check hex2bin(u8 *dst, const char *src, size_t count);
char *bin2hex(char *dst, const void *src, size_t count);
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
__END_DECLS

#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]

static inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	/* The pointer has moved past both digits, so calls can be chained. No terminator is written;
	   the caller adds it. */
	return buf;
}

#endif
