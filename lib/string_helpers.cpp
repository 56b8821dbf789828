// Sizes with units, escaping and unescaping, printable copies of strings.
#include <ombri/string_helpers.h>
#include <ombri/ctype.h>
#include <ombri/hexdump.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

// Formats sizes for people, turns backslash sequences into bytes and back, and joins pointer
// arrays. Unescaping tries one helper per enabled flag; a helper that refuses leaves both cursors
// where they were, so the next can try the same text. The escaping helpers share a counter that
// keeps running past the end of the destination. The quotable copy relies on that to measure
// first, allocate, then escape again with the same settings.
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
	static const char *const units_10[] = { "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB" };
	static const char *const units_2[] = { "B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB" };
	static const char *const *const units_str[] = { units_10, units_2 };
	static const unsigned int divisor[] = { 1000, 1024 };
	static const unsigned int rounding[] = { 500, 50, 5 };
	int i = 0, j;
	u32 remainder = 0, sf_cap;
	char tmp[8];
	const char *unit;

	tmp[0] = '\0';

	if (blk_size == 0)
		size = 0;
	// Zero must not reach the digit loop below: multiplied by ten it stays zero, and the loop
	// would not end. It prints as 0 B.
	if (size == 0)
		goto out;

	// Both factors below 2^32 so that their product fits in 64 bits.
	while (blk_size >> 32) {
		blk_size /= divisor[units];
		i++;
	}
	while (size >> 32) {
		size /= divisor[units];
		i++;
	}

	size *= blk_size;
	while (size >= divisor[units]) {
		remainder = (u32)(size % divisor[units]);
		size /= divisor[units];
		i++;
	}

	// Three significant digits: two decimals for 1..9, one for 10..99, none above.
	sf_cap = (u32)size;
	for (j = 0; sf_cap * 10 < 1000; j++)
		sf_cap *= 10;

	if (units == STRING_UNITS_2) {
		// Thousandths of the 1024ths.
		remainder *= 1000;
		remainder >>= 10;
	}

	// Rounds at the first digit that will be cut off. In decimal units 1999 bytes is 1 remainder
	// 999; adding 5 gives 1004, which carries and prints as 2.00 kB.
	remainder += rounding[j];
	if (remainder >= 1000) {
		remainder -= 1000;
		size += 1;
	}

	if (j) {
		snprintf(tmp, sizeof(tmp), ".%03u", remainder);
		// Keeps the point and j digits. In binary units 1536 bytes leave 512, scaled to 500 and
		// rounded to 505, so .505 is cut to .50 and prints as 1.50 KiB.
		tmp[j + 1] = '\0';
	}

out:
	// The product of two 64-bit factors can go past the last unit in the tables.
	if (i >= (int)ARRAY_SIZE(units_2))
		unit = "UNK";
	else
		unit = units_str[units][i];

	snprintf(buf, (size_t)len, "%u%s %s", (u32)size, tmp, unit);
}

namespace {

bool unescape_space(char **src, char **dst)
{
	char *q = *dst, c = **src;
	switch (c) {
	case 'n': *q = '\n'; break;
	case 'r': *q = '\r'; break;
	case 't': *q = '\t'; break;
	case 'v': *q = '\v'; break;
	case 'f': *q = '\f'; break;
	default: return false;
	}
	*dst += 1;
	*src += 1;
	return true;
}

// Takes one to three digits: 377 gives 255, but 400 stops after 40 (32 in decimal) and leaves the
// last 0 as ordinary text.
bool unescape_octal(char **src, char **dst)
{
	char *p = *src;
	u8 num;

	if (!isodigit(*p))
		return false;
	num = (u8)(*p++ - '0');
	// A third digit only while the value still fits in a byte.
	while (num < 32 && isodigit(*p) && (p < *src + 3))
		num = (u8)((num << 3) + (*p++ - '0'));
	**dst = (char)num;
	*dst += 1;
	*src = p;
	return true;
}

bool unescape_hex(char **src, char **dst)
{
	// Works on a copy of the cursor, so an x with no hex digit after it is refused with nothing
	// consumed.
	char *p = *src;
	int digit;
	u8 num;

	if (*p++ != 'x')
		return false;
	num = (u8)(digit = hex_to_bin((unsigned char)*p++));
	if (digit < 0)
		return false;
	digit = hex_to_bin((unsigned char)*p);
	if (digit >= 0) {
		p++;
		num = (u8)((num << 4) | digit);
	}
	**dst = (char)num;
	*dst += 1;
	*src = p;
	return true;
}

bool unescape_special(char **src, char **dst)
{
	char *q = *dst, c = **src;
	switch (c) {
	case '"': *q = '"'; break;
	case '\\': *q = '\\'; break;
	case 'a': *q = '\a'; break;
	case 'e': *q = '\e'; break;
	default: return false;
	}
	*dst += 1;
	*src += 1;
	return true;
}

} // namespace

// The size includes the terminator; zero wraps at the first decrement and so sets no practical
// limit. dst may equal src, as the output never gets ahead of the input.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	while (*src && --size) {
		// An unconverted sequence takes two bytes, so with room for only one, or at the end of the
		// text, the backslash is copied like any other character.
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
				continue;

			// Not converted: the backslash and the character after it, unexamined.
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return (int)(out - dst);
}

namespace {

// Counts every character, stores those that fit (the destination may be absent when only
// the length is wanted).
struct escape_out {
	char *dst;
	size_t osz;
	size_t n;
	void put(char c)
	{
		if (n < osz)
			dst[n] = c;
		++n;
	}
};

bool escape_passthrough(unsigned char c, escape_out &o)
{
	o.put((char)c);
	return true;
}

bool escape_space(unsigned char c, escape_out &o)
{
	char to;
	switch (c) {
	case '\n': to = 'n'; break;
	case '\r': to = 'r'; break;
	case '\t': to = 't'; break;
	case '\v': to = 'v'; break;
	case '\f': to = 'f'; break;
	default: return false;
	}
	o.put('\\');
	o.put(to);
	return true;
}

bool escape_special(unsigned char c, escape_out &o)
{
	char to;
	switch (c) {
	case '\\': to = '\\'; break;
	case '\a': to = 'a'; break;
	case '\e': to = 'e'; break;
	default: return false;
	}
	o.put('\\');
	o.put(to);
	return true;
}

bool escape_null(unsigned char c, escape_out &o)
{
	if (c)
		return false;
	o.put('\\');
	o.put('0');
	return true;
}

// Accepts every byte, so it must be tried after the selective helpers, and hex gets no turn when
// both flags are set. The fixed three digits keep a digit that follows from being read as part of
// the sequence: byte 7 becomes \007.
bool escape_octal(unsigned char c, escape_out &o)
{
	o.put('\\');
	o.put((char)(((c >> 6) & 0x07) + '0'));
	o.put((char)(((c >> 3) & 0x07) + '0'));
	o.put((char)(((c >> 0) & 0x07) + '0'));
	return true;
}

bool escape_hex(unsigned char c, escape_out &o)
{
	o.put('\\');
	o.put('x');
	o.put(hex_asc_hi(c));
	o.put(hex_asc_lo(c));
	return true;
}

} // namespace

// Returns the length the whole output needs; more than osz means it was cut, possibly inside a
// sequence. No terminator is added.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only)
{
	escape_out o{ dst, osz, 0 };
	bool is_dict = only && *only;

	while (isz--) {
		unsigned char c = (unsigned char)*src++;

		// A NUL byte is always in the set: the search finds the set's terminator.
		if ((flags & ESCAPE_NP && isprint(c)) || (is_dict && !strchr(only, c))) {
			// Left alone.
		} else {
			if (flags & ESCAPE_SPACE && escape_space(c, o))
				continue;
			if (flags & ESCAPE_SPECIAL && escape_special(c, o))
				continue;
			if (flags & ESCAPE_NULL && escape_null(c, o))
				continue;
			if (flags & ESCAPE_OCTAL && escape_octal(c, o))
				continue;
			if (flags & ESCAPE_HEX && escape_hex(c, o))
				continue;
		}
		escape_passthrough(c, o);
	}
	return (int)o.n;
}

int string_escape_mem_ascii(const char *src, size_t isz, char *dst, size_t osz)
{
	escape_out o{ dst, osz, 0 };

	while (isz--) {
		unsigned char c = (unsigned char)*src++;
		if (!isprint(c) || !isascii(c) || c == '"' || c == '\\')
			escape_hex(c, o);
		else
			escape_passthrough(c, o);
	}
	return (int)o.n;
}

// The caller owns the copy. A null source or a failed allocation gives NULL.
char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	size_t slen, dlen;
	char *dst;
	const int flags = ESCAPE_HEX;
	const char esc[] = "\f\n\r\t\v\a\e\\\"";

	if (!src)
		return NULL;
	slen = strlen(src);

	// With no room given, nothing is stored through the null destination and only the length comes
	// back.
	dlen = (size_t)string_escape_mem(src, slen, NULL, 0, flags, esc);
	dst = (char *)kmalloc(dlen + 1, gfp);
	if (!dst)
		return NULL;

	WARN_ON(string_escape_mem(src, slen, dst, dlen, flags, esc) != (int)dlen);
	dst[dlen] = '\0';
	return dst;
}

// The new array belongs to the caller but holds the same pointers, not copies of what they point
// to.
void **__memcat_p(void **a, void **b)
{
	void **p = a, **new_arr;
	size_t nr = 0;

	// Both arrays are null-terminated.
	while (*p++)
		nr++;
	p = b;
	while (*p++)
		nr++;

	new_arr = (void **)kmalloc_array(nr + 1, sizeof(void *), GFP_KERNEL);
	if (!new_arr)
		return NULL;

	// Filled from the end: the terminator, then b's pointers, then a's.
	size_t i = nr;
	new_arr[i] = NULL;
	for (p = b; *p; p++)
		;
	// With two pointers in a and one in b, b's goes to slot 2 and a's to slots 1 and 0.
	while (p > b)
		new_arr[--i] = *--p;
	for (p = a; *p; p++)
		;
	while (p > a)
		new_arr[--i] = *--p;
	return new_arr;
}
