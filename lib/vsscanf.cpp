// sscanf: reads values from text by a format. Stops at the first mismatch and reports the
// number of assignments made; nothing is undone.
#include <ombri/sprintf.h>
#include <ombri/bitmap.h>
#include <ombri/ctype.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>

namespace {

int skip_atoi_s16(const char **s)
{
	// Unsigned arithmetic lets an overlong digit string wrap instead of overflowing a signed int.
	unsigned i = 0;
	// The first character is consumed untested, so the caller must already have seen a digit
	// there. The pointer ends on the first non-digit.
	do {
		i = i * 10 + (unsigned)(*((*s)++) - '0');
	} while (isdigit(**s));
	return (int)i;
}

bool digit_valid(char c, unsigned int base)
{
	// Base 0 shares the decimal test: an octal or hexadecimal prefix also starts with the digit 0.
	switch (base) {
	case 16:
		return isxdigit(c);
	case 8:
		return isdigit(c) && c <= '7';
	default:
		return isdigit(c);
	}
}

} // namespace

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	char *next;
	char digit;
	int num = 0;
	char qualifier;
	unsigned int base;
	union {
		long long s;
		unsigned long long u;
	} val;
	// -1 means that the format gave no width.
	s16 field_width;
	bool is_sign;

	while (*fmt) {
		// Any run of white space in the format matches any amount of it, none included.
		if (isspace(*fmt)) {
			fmt = skip_spaces(++fmt);
			str = skip_spaces(str);
		}

		// At the end of the text the terminator differs from any literal, so the scan stops before
		// str is read beyond it.
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		// "%*..." skips one input word without assigning it.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt) {
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		field_width = -1;
		if (isdigit(*fmt)) {
			field_width = (s16)skip_atoi_s16(&fmt);
			if (field_width <= 0)
				break;
		}

		qualifier = 0;
		if (*fmt == 'h' || ascii_lower(*fmt) == 'l' || *fmt == 'z') {
			qualifier = *fmt++;
			if (unlikely(qualifier == *fmt)) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;

		// Handled ahead of the end-of-text test, so a trailing %n still stores its offset. It is
		// not counted in num.
		if (*fmt == 'n') {
			*va_arg(args, int *) = (int)(str - buf);
			++fmt;
			continue;
		}

		if (!*str)
			break;

		base = 10;
		is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			// White space is copied like any other character and no terminator is added. Text
			// shorter than the width still counts as one assignment.
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = INT16_MAX;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			DECLARE_BITMAP(set, 256) = { 0 };
			unsigned int len = 0;
			bool negate = *fmt == '^';

			// The width bounds the copy: without one the destination could overflow.
			if (field_width == -1)
				return num;
			if (negate)
				++fmt;
			// Each character stands for itself, so "a-z" admits just 'a', '-' and 'z'.
			for (; *fmt && *fmt != ']'; ++fmt, ++len)
				__set_bit((unsigned char)*fmt, set);
			if (!*fmt || !len)
				return num;
			++fmt;
			if (negate) {
				// Complementing also turns on bit 0, which must be cleared again or the copy would
				// run past the end of the text. "%9[^,]" on "ab,c" stores "ab".
				bitmap_complement(set, set, 256);
				__clear_bit(0, set);
			}
			if (!test_bit((unsigned char)*str, set))
				return num;
			while (test_bit((unsigned char)*str, set) && field_width--)
				*s++ = *str++;
			*s = '\0';
			++num;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			[[fallthrough]];
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		str = skip_spaces(str);
		digit = *str;
		// The width includes the sign, so a width of 1 leaves no room for a digit. Otherwise the
		// character after the sign is the one checked.
		if (is_sign && digit == '-') {
			if (field_width == 1)
				break;
			digit = *(str + 1);
		}
		// Checked before va_arg, so a mismatch leaves the destination untouched.
		if (!digit || !digit_valid(digit, base))
			break;

		size_t limit = field_width > 0 ? (size_t)field_width : INT_MAX;
		if (is_sign)
			val.s = simple_strtoll_limit(str, limit, &next, base);
		else
			val.u = simple_strtoull_limit(str, limit, &next, base);

		// Narrow types keep the low bits without a range check: 300 read by %hhu is stored as 44.
		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = (signed char)val.s;
			else
				*va_arg(args, unsigned char *) = (unsigned char)val.u;
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = (short)val.s;
			else
				*va_arg(args, unsigned short *) = (unsigned short)val.u;
			break;
		case 'l':
			if (is_sign)
				*va_arg(args, long *) = val.s;
			else
				*va_arg(args, unsigned long *) = val.u;
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = val.s;
			else
				*va_arg(args, unsigned long long *) = val.u;
			break;
		case 'z':
			*va_arg(args, size_t *) = val.u;
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = (int)val.s;
			else
				*va_arg(args, unsigned int *) = (unsigned int)val.u;
			break;
		}
		num++;

		if (!next)
			break;
		// Scanning resumes where the number ended: "%d%s" on "12ab" gives 12 and "ab".
		str = next;
	}

	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
