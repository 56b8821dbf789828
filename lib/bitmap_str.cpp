// The two text forms of bitmaps: comma-separated 32-bit hexadecimal chunks, most significant
// first ("1,00000000"), and range lists ("0-3,8,10-11", with "a-b:used/group" patterns).
#include <ombri/bitmap.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/sprintf.h>
#include <asm/page.h>

// Turns text into the bits of a caller's bitmap and back, as hexadecimal chunks or decimal range
// lists. Both parsers clear the mask before reading and fill it as they go, so an error found
// midway can leave it partly filled. The hex parser is bounded by buflen, while the list parser
// runs to a NUL or to a newline that directly follows a plain range. Printing is left to the
// bitmap formats of scnprintf.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp, int nmaskbits)
{
	int c, old_c, totaldigits, ndigits, nchunks, nbits;
	u32 chunk;

	// Text from user space goes through the user-copy forms, which are not built yet.
	if (is_user)
		return -EFAULT;

	bitmap_zero(maskp, (unsigned)nmaskbits);
	nchunks = nbits = totaldigits = c = 0;
	do {
		chunk = 0;
		ndigits = totaldigits;

		while (buflen) {
			old_c = c;
			c = (unsigned char)*buf++;
			buflen--;
			if (isspace(c))
				continue;
			// No blanks inside the text once a digit has been read.
			if (totaldigits && c && isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (!isxdigit(c))
				return -EINVAL;
			// A nonzero top nibble would be shifted out by the next digit. Leading zeros pass, so
			// "000000001" is 1 while "100000000" overflows.
			if (chunk & ~((1UL << (32 - 4)) - 1))
				return -EOVERFLOW;
			chunk = (chunk << 4) | (u32)(isdigit(c) ? c - '0' : ascii_lower((char)c) - 'a' + 10);
			totaldigits++;
		}
		if (ndigits == totaldigits)
			return -EINVAL;
		// Leading zero chunks take no room, so "0,1" fits a mask narrower than 32 bits.
		if (nchunks == 0 && chunk == 0)
			continue;

		__bitmap_shift_left(maskp, maskp, 32, (unsigned)nmaskbits);
		*maskp |= chunk;
		nchunks++;
		// The top chunk counts only up to its highest set bit: "1,00000000" needs 1 + 32 = 33 bits
		// and overflows a 32-bit mask.
		nbits += (nchunks == 1) ? fls(chunk) : 32;
		if (nbits > nmaskbits)
			return -EOVERFLOW;
	} while (buflen && c == ',');
	return 0;
}

namespace {

bool end_of_str(char c) { return c == '\0' || c == '\n'; }
bool is_separator(char c) { return isspace(c) || c == ','; }
bool end_of_region(char c) { return is_separator(c) || end_of_str(c); }

int bitmap_getnum(const char **str, unsigned int *num)
{
	unsigned long long n;
	unsigned int len = kstrtox_parse_digits(*str, 10, &n);
	if (!len)
		return -EINVAL;
	if ((len & KSTRTOX_OVERFLOW) || n != (unsigned int)n)
		return -EOVERFLOW;
	*num = (unsigned int)n;
	*str += len;
	return 0;
}

} // namespace

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	bitmap_zero(maskp, (unsigned)nmaskbits);
	if (!buf)
		return 0;

	for (;;) {
		unsigned int start, end, used, group;
		bool last = false;
		int err;

		while (is_separator(*buf))
			buf++;
		if (!*buf)
			return 0;

		err = bitmap_getnum(&buf, &start);
		if (err)
			return err;
		end = start;
		if (!end_of_region(*buf)) {
			if (*buf != '-')
				return -EINVAL;
			buf++;
			err = bitmap_getnum(&buf, &end);
			if (err)
				return err;
		}
		if (end_of_region(*buf)) {
			// A plain range becomes a pattern whose single group reaches past end, so the loop
			// below runs once; for "0-3" both are 4. An end of 0xffffffff wraps them to 0, which
			// the group check refuses.
			used = group = end + 1;
			last = end_of_str(*buf);
		} else {
			if (*buf != ':')
				return -EINVAL;
			buf++;
			err = bitmap_getnum(&buf, &used);
			if (err)
				return err;
			if (*buf != '/')
				return -EINVAL;
			buf++;
			err = bitmap_getnum(&buf, &group);
			if (err)
				return err;
		}

		if (start > end || group == 0 || used > group)
			return -EINVAL;
		if (end >= (unsigned int)nmaskbits)
			return -ERANGE;

		// Compared in 64 bits: start + group may pass the top of 32 bits on the last step.
		for (unsigned long long s = start; s <= end; s += group) {
			// The last group is cut at end: "0-9:4/8" sets bits 0-3, then at 8 only min(2, 4) = 2
			// bits, 8 and 9.
			unsigned long long n = min_t(unsigned long long, end - s + 1, used);
			bitmap_set(maskp, (unsigned int)s, (unsigned int)n);
		}
		if (last)
			return 0;
	}
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	// Only the room left in buf's page, so the text cannot run into the next page.
	size_t len = PAGE_SIZE - ((unsigned long)buf & ~PAGE_MASK);

	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
		    : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}
