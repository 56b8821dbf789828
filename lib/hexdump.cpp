// Hex digits, hex text to bytes and back, and hex-dump lines for the log.
#include <ombri/hexdump.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

int hex_to_bin(unsigned char ch)
{
	// No branch depends on the character: decoding key material takes the same time for
	// every digit. Each range test yields all ones (inside) or zero by the sign of a
	// subtraction.
	int c = ch;
	unsigned char cu = ch & 0xdf;
	return -1 + ((c - '0' + 1) & (unsigned)((c - '9' - 1) & ('0' - 1 - c)) >> 8) +
	       ((cu - 'A' + 11) & (unsigned)((cu - 'F' - 1) & ('A' - 1 - cu)) >> 8);
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		int hi, lo;

		hi = hex_to_bin((unsigned char)*src++);
		if (unlikely(hi < 0))
			return -EINVAL;
		lo = hex_to_bin((unsigned char)*src++);
		if (unlikely(lo < 0))
			return -EINVAL;
		*dst++ = (u8)((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const unsigned char *_src = (const unsigned char *)src;
	while (count--)
		dst = hex_byte_pack(dst, *_src++);
	return dst;
}

namespace {

u64 load_native(const u8 *p, int size)
{
	u64 v = 0;
	memcpy(&v, p, (size_t)size);
	return v;
}

} // namespace

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	int ngroups;
	u8 ch;
	int j, lx = 0;
	int ascii_column;
	int ret;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = (size_t)rowsize;
	if (groupsize > 8 || groupsize <= 0 || (groupsize & (groupsize - 1)) != 0)
		groupsize = 1;
	if ((len % (size_t)groupsize) != 0)
		groupsize = 1;

	ngroups = (int)len / groupsize;
	ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	if (!linebuflen)
		goto overflow1;
	if (!len)
		goto nil;

	if (groupsize == 8 || groupsize == 4 || groupsize == 2) {
		const char *f = groupsize == 8 ? "%s%16.16llx" : groupsize == 4 ? "%s%8.8x" : "%s%4.4x";
		for (j = 0; j < ngroups; j++) {
			u64 v = load_native(ptr + j * groupsize, groupsize);
			if (groupsize == 8)
				ret = snprintf(linebuf + lx, linebuflen - (size_t)lx, f, j ? " " : "",
					       (unsigned long long)v);
			else
				ret = snprintf(linebuf + lx, linebuflen - (size_t)lx, f, j ? " " : "", (unsigned)v);
			if (ret >= (int)linebuflen - lx)
				goto overflow1;
			lx += ret;
		}
	} else {
		for (j = 0; j < (int)len; j++) {
			if ((int)linebuflen < lx + 2)
				goto overflow2;
			ch = ptr[j];
			linebuf[lx++] = hex_asc_hi(ch);
			if ((int)linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = hex_asc_lo(ch);
			if ((int)linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = ' ';
		}
		if (j)
			lx--;
	}
	if (!ascii)
		goto nil;

	while (lx < ascii_column) {
		if ((int)linebuflen < lx + 2)
			goto overflow2;
		linebuf[lx++] = ' ';
	}
	for (j = 0; j < (int)len; j++) {
		if ((int)linebuflen < lx + 2)
			goto overflow2;
		ch = ptr[j];
		linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
	}
nil:
	linebuf[lx] = '\0';
	return lx;
overflow2:
	linebuf[lx++] = '\0';
overflow1:
	return ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	size_t i, linelen, remaining = len;
	unsigned char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (i = 0; i < len; i += (size_t)rowsize) {
		linelen = min(remaining, (size_t)rowsize);
		remaining -= (size_t)rowsize;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, (char *)linebuf, sizeof(linebuf), ascii);

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
