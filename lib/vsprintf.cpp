// The formatter: directive decoding, integer and string output, and the vsnprintf family.
// Pointer extensions are in vsprintf_pointer.cpp, the binary form in bprintf.cpp and
// scanning in vsscanf.cpp.
#include <ombri/sprintf.h>
#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/kernel.h>
#include <ombri/string.h>
#include <asm/page.h>

#include "vsprintf_internal.h"

namespace vsprintf_detail {

// Turns a printf format and its arguments into bounded text. vsnprintf wraps its va_list in
// va_source and hands it to format_with, which calls fmt_decode repeatedly: each call consumes a
// literal run or one piece of a directive and records it in the fmt_spec that the next call starts
// from. The conversion then goes to a function such as fmt_number, fmt_string or fmt_pointer.
// These return the new write position, which moves on past the end of the buffer, so the final
// position gives the untruncated length.
const char hex_asc_upper_digits[16] = { '0', '1', '2', '3', '4', '5', '6', '7',
					'8', '9', 'A', 'B', 'C', 'D', 'E', 'F' };

namespace {

// Digit pairs 00..99, the units digit first: digits are produced from the lowest upwards.
struct digit_pairs {
	char v[200];
	constexpr digit_pairs() : v()
	{
		for (int i = 0; i < 100; i++) {
			v[2 * i] = (char)('0' + i % 10);
			v[2 * i + 1] = (char)('0' + i / 10);
		}
	}
};
constexpr digit_pairs decpair;

__always_inline char *put_pair(char *buf, unsigned r)
{
	buf[0] = decpair.v[2 * r];
	buf[1] = decpair.v[2 * r + 1];
	return buf + 2;
}

// Up to eight digits of r without leading zeros, lowest first.
char *put_dec_trunc8(char *buf, unsigned r)
{
	// 12345 gives the pair 45 stored as "54", then 23 as "32", then a single '1', so the buffer
	// reads "54321".
	while (r >= 100) {
		unsigned q = r / 100;
		buf = put_pair(buf, r - 100 * q);
		r = q;
	}
	if (r < 10) {
		*buf++ = (char)('0' + r);
		return buf;
	}
	return put_pair(buf, r);
}

// Exactly eight digits of r (< 10^8), lowest first.
char *put_dec_full8(char *buf, unsigned r)
{
	// The count of pairs is fixed so that zeros inside a longer number survive: r = 5 gives
	// "50000000".
	for (int i = 0; i < 4; i++) {
		unsigned q = r / 100;
		buf = put_pair(buf, r - 100 * q);
		r = q;
	}
	return buf;
}

// The digits of n, lowest first. One or two divisions by 10^8 (done by multiplication).
char *put_dec(char *buf, unsigned long long n)
{
	constexpr unsigned long long e8 = 100000000ULL;
	if (n < e8)
		return put_dec_trunc8(buf, (unsigned)n);
	// Below 10^16 the quotient has at most eight digits, so one split is enough.
	if (n <= 9999999999999999ULL) {
		unsigned long long q = n / e8;
		buf = put_dec_full8(buf, (unsigned)(n - q * e8));
		return put_dec_trunc8(buf, (unsigned)q);
	}
	// The largest 64-bit value leaves top = 1844, so the result is at most 4 + 16 = 20 digits.
	unsigned long long top = n / (e8 * e8);
	unsigned long long rest = n - top * e8 * e8;
	unsigned long long q = rest / e8;
	buf = put_dec_full8(buf, (unsigned)(rest - q * e8));
	buf = put_dec_full8(buf, (unsigned)q);
	return put_dec_trunc8(buf, (unsigned)top);
}

// Moves len bytes at buf right by spaces and fills the gap with blanks; what would land at
// or past the end is dropped.
void move_right(char *buf, char *end, unsigned len, unsigned spaces)
{
	if (buf >= end)
		return;
	size_t size = (size_t)(end - buf);
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = (unsigned)(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

// The caller must have seen a digit at *s, because the first character is taken without a test. *s
// is left at the first character that is not a digit.
unsigned skip_atoi(const char **s)
{
	unsigned i = 0;
	do {
		i = i * 10 + (unsigned)(*((*s)++) - '0');
	} while (isdigit(**s));
	return i;
}

} // namespace

// Writes, in order, blanks, sign, base prefix, zero padding, precision zeros, digits and trailing
// blanks. field_width is first reduced by everything except padding, so what remains is the
// padding itself. For 255 in base 16 with width 8, '#', '0' and lower case, 8 - 2 - 2 leaves 4
// zeros and the text is "0x0000ff". The base must be 8, 10 or 16.
char *fmt_number(char *buf, char *end, unsigned long long num, fmt_spec spec)
{
	char tmp[3 * sizeof(num)] __aligned(2);
	char sign;
	char locase;
	bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
	bool is_zero = num == 0LL;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i;

	// Lower-case digits are the upper-case ones with the ASCII case bit: digits keep theirs.
	locase = (char)(spec.flags & SMALL);
	if (spec.flags & LEFT)
		spec.flags &= ~ZEROPAD;
	sign = 0;
	if (spec.flags & SIGN) {
		if ((long long)num < 0) {
			sign = '-';
			// Negating as unsigned also works for the lowest long long, whose magnitude has no
			// signed form.
			num = 0ULL - num;
			field_width--;
		} else if (spec.flags & PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	// Hexadecimal gets its two-character prefix even for zero ("0x0"); octal zero is already a '0'
	// and gets no further one.
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = hex_asc_upper_digits[num] | locase;
	} else if (spec.base != 10) {
		unsigned mask = spec.base - 1;
		unsigned shift = spec.base == 16 ? 4 : 3;
		do {
			tmp[i++] = hex_asc_upper_digits[(unsigned char)num & mask] | locase;
			num >>= shift;
		} while (num);
	} else {
		i = (int)(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;
	// The padding loops share field_width: whichever runs first leaves it negative, so the later
	// ones print nothing.
	if (!(spec.flags & (ZEROPAD | LEFT))) {
		while (--field_width >= 0)
			put_char(buf, end, ' ');
	}
	if (sign)
		put_char(buf, end, sign);
	if (need_pfx) {
		if (spec.base == 16 || !is_zero)
			put_char(buf, end, '0');
		if (spec.base == 16)
			put_char(buf, end, (char)('X' | locase));
	}
	if (!(spec.flags & LEFT)) {
		char c = (char)(' ' + (spec.flags & ZEROPAD));
		while (--field_width >= 0)
			put_char(buf, end, c);
	}
	// With two digits and precision 5 the test passes for 4, 3 and 2, which adds three zeros.
	while (i <= --precision)
		put_char(buf, end, '0');
	while (--i >= 0)
		put_char(buf, end, tmp[i]);
	while (--field_width >= 0)
		put_char(buf, end, ' ');
	return buf;
}

// Applies the field width to n characters that have already been written and end at buf. n has to
// count the characters dropped past the end too, because buf - n must be the start of the text.
// For "abc" and width 5 the text moves right by 2 and the result is buf + 2.
char *widen_string(char *buf, int n, char *end, fmt_spec spec)
{
	if (likely(n >= spec.field_width))
		return buf;
	unsigned spaces = (unsigned)(spec.field_width - n);
	if (!(spec.flags & LEFT)) {
		move_right(buf - n, end, (unsigned)n, spaces);
		return buf + spaces;
	}
	while (spaces--)
		put_char(buf, end, ' ');
	return buf;
}

char *string_nocheck(char *buf, char *end, const char *s, fmt_spec spec)
{
	int len = 0;
	// A precision of -1 (none) reads as no limit.
	unsigned lim = spec.precision < 0 ? ~0U : (unsigned)spec.precision;

	// The limit is tested before the byte is read, so an array of exactly precision bytes needs no
	// terminating NUL.
	while (lim--) {
		char c = *s++;
		if (!c)
			break;
		put_char(buf, end, c);
		++len;
	}
	return widen_string(buf, len, end, spec);
}

char *error_string(char *buf, char *end, const char *s, fmt_spec spec)
{
	// An error text stands in for an object: no longer than a pointer's 16 digits.
	if (spec.precision == -1)
		spec.precision = 2 * sizeof(void *);
	return string_nocheck(buf, end, s, spec);
}

bool check_pointer(char **buf, char *end, const void *ptr, fmt_spec spec)
{
	const char *msg = NULL;
	if (!ptr)
		msg = "(null)";
	else if ((unsigned long)ptr < PAGE_SIZE || IS_ERR_VALUE(ptr))
		msg = "(efault)";
	if (!msg)
		return false;
	*buf = error_string(*buf, end, msg, spec);
	return true;
}

char *fmt_string(char *buf, char *end, const char *s, fmt_spec spec)
{
	if (check_pointer(&buf, end, s, spec))
		return buf;
	return string_nocheck(buf, end, s, spec);
}

// The value is stored first and compared afterwards, since the bit-field has 24 bits and may cut
// it: 10000000 does not fit and becomes 8388607, with a one-time warning.
void set_field_width(fmt_spec *spec, int width)
{
	spec->field_width = width;
	if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
		spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(fmt_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = clamp(prec, 0, PRECISION_MAX);
}

char *format_end(char *buf, size_t size)
{
	// A buffer that reaches the top of the address space ends at its last byte.
	if ((uintptr_t)buf + size < (uintptr_t)buf)
		return (char *)UINTPTR_MAX;
	return buf + size;
}

char *put_literal(char *str, char *end, const char *text, int n)
{
	if (str < end)
		memcpy(str, text, (size_t)min_t(ptrdiff_t, n, end - str));
	return str + n;
}

char *put_char_field(char *str, char *end, char c, fmt_spec spec)
{
	if (!(spec.flags & LEFT)) {
		while (--spec.field_width > 0)
			put_char(str, end, ' ');
	}
	put_char(str, end, c);
	while (--spec.field_width > 0)
		put_char(str, end, ' ');
	return str;
}

void terminate(char *str, char *end, size_t size)
{
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
}

// Decodes the piece at fmt and returns how many characters it took. spec carries the state between
// calls, so the caller must pass the same one back: "%*.*d" takes three calls, returning after
// "%*" for the width, after ".*" for the precision and after "d" with the final type.
int fmt_decode(const char *fmt, fmt_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	// The second and third calls of a directive that takes "*" arguments.
	if (spec->type == FORMAT_TYPE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= LEFT;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	for (; *fmt; ++fmt)
		if (*fmt == '%')
			break;
	// A literal run ends before its '%', which is left for the next call: "abc%d" returns 3, then
	// 2.
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	spec->flags = 0;
	for (;;) {
		bool found = true;
		++fmt;
		switch (*fmt) {
		case '-': spec->flags |= LEFT; break;
		case '+': spec->flags |= PLUS; break;
		case ' ': spec->flags |= SPACE; break;
		case '#': spec->flags |= SPECIAL; break;
		case '0': spec->flags |= ZEROPAD; break;
		default: found = false;
		}
		if (!found)
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		// Stored truncated to the field, without a warning.
		spec->field_width = (int)skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return (int)(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = (int)skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return (int)(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		// "ll" is folded into 'L' and "hh" into 'H'. Any other doubled letter stays in place and
		// ends up in the default case below.
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FORMAT_TYPE_CHAR;
		return (int)(++fmt - start);
	case 's':
		spec->type = FORMAT_TYPE_STR;
		return (int)(++fmt - start);
	case 'p':
		spec->type = FORMAT_TYPE_PTR;
		return (int)(++fmt - start);
	case '%':
		spec->type = FORMAT_TYPE_PERCENT_CHAR;
		return (int)(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= SMALL;
		[[fallthrough]];
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= SIGN;
		break;
	case 'u':
		break;
	default:
		// %n, floating point and unknown letters: the output ends here.
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->type = FORMAT_TYPE_INVALID;
		return (int)(fmt - start);
	}

	bool is_signed = spec->flags & SIGN;
	switch (qualifier) {
	case 'L': spec->type = FORMAT_TYPE_LONG_LONG; break;
	case 'l': spec->type = is_signed ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG; break;
	case 'z': spec->type = FORMAT_TYPE_SIZE_T; break;
	case 't': spec->type = FORMAT_TYPE_PTRDIFF; break;
	case 'H': spec->type = is_signed ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE; break;
	case 'h': spec->type = is_signed ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT; break;
	default: spec->type = is_signed ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT; break;
	}
	return (int)(++fmt - start);
}

} // namespace vsprintf_detail

using namespace vsprintf_detail;

namespace {

struct va_source {
	va_list *args;

	int next_int() { return va_arg(*args, int); }
	char next_char() { return (char)(unsigned char)va_arg(*args, int); }
	char *emit_string(char *str, char *end, fmt_spec spec)
	{
		return fmt_string(str, end, va_arg(*args, char *), spec);
	}
	char *emit_pointer(const char *fmt, char *str, char *end, fmt_spec spec)
	{
		return fmt_pointer(fmt, str, end, va_arg(*args, void *), spec);
	}
	// Fetched at the argument's C type: the narrow and int types sign- or zero-extended.
	unsigned long long next_number(fmt_spec spec)
	{
		switch (spec.type) {
		case FORMAT_TYPE_LONG_LONG: return (unsigned long long)va_arg(*args, long long);
		case FORMAT_TYPE_ULONG: return va_arg(*args, unsigned long);
		case FORMAT_TYPE_LONG: return (unsigned long long)va_arg(*args, long);
		case FORMAT_TYPE_SIZE_T:
			if (spec.flags & SIGN)
				return (unsigned long long)va_arg(*args, ssize_t);
			return va_arg(*args, size_t);
		case FORMAT_TYPE_PTRDIFF: return (unsigned long long)va_arg(*args, ptrdiff_t);
		case FORMAT_TYPE_UBYTE: return (unsigned char)va_arg(*args, int);
		// An argument of 255 read with "%hhd" becomes -1 here, and widening keeps the sign for
		// fmt_number.
		case FORMAT_TYPE_BYTE: return (unsigned long long)(signed char)va_arg(*args, int);
		case FORMAT_TYPE_USHORT: return (unsigned short)va_arg(*args, int);
		case FORMAT_TYPE_SHORT: return (unsigned long long)(short)va_arg(*args, int);
		case FORMAT_TYPE_INT: return (unsigned long long)va_arg(*args, int);
		default: return va_arg(*args, unsigned int);
		}
	}
};

} // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	va_list ap;
	// The copy leaves the caller's list where it was, and a pointer to a local va_list is valid
	// also where a va_list parameter has decayed from an array.
	va_copy(ap, args);
	va_source src{ &ap };
	int ret = format_with(buf, size, fmt, src);
	va_end(ap);
	return ret;
}

// Returns the characters stored, not the length wanted: "hello" into 4 bytes gives 3 where
// vsnprintf gives 5.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i = vsnprintf(buf, size, fmt, args);
	if (likely((size_t)i < size))
		return i;
	if (size != 0)
		return (int)(size - 1);
	return 0;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	// No size is known, so the caller must provide enough room. INT_MAX is the largest size
	// format_with accepts.
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

// Writes num in decimal, right-aligned with blanks to width, without a terminating NUL. 42 with
// width 5 stores three blanks and "42" and returns 5.
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[sizeof(num) * 3] __aligned(2);
	int idx, len;

	if (num <= 9) {
		tmp[0] = (char)('0' + num);
		len = 1;
	} else {
		len = (int)(put_dec(tmp, num) - tmp);
	}
	// Checked before the first store, so buf is untouched on failure; 0 is unambiguous because a
	// success writes at least one digit.
	if (len > size || width > (unsigned)size)
		return 0;
	if (width > (unsigned)len) {
		width -= (unsigned)len;
		for (idx = 0; idx < (int)width; ++idx)
			buf[idx] = ' ';
	} else {
		width = 0;
	}
	for (idx = 0; idx < len; ++idx)
		buf[idx + (int)width] = tmp[len - idx - 1];
	return len + (int)width;
}
