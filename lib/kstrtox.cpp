// Text to integers. The digit scanner here is shared by the whole-string conversions, the
// simple_strto family, the scanf family and the bitmap list parser.
#include <ombri/kstrtox.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>

// Converts text to integers in two styles. The strict functions settle the radix, scan the digits,
// allow one trailing newline and require the string to end there, storing a result only on
// success. Narrower types are converted at 64 bits first and then range-checked. The lenient
// simple_ functions share the radix and digit steps but stop at the first character that does not
// fit and can report where that was.
const char *kstrtox_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			// "0x" without a hex digit after it is octal 0 followed by an 'x'.
			if (ascii_lower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	// Applies to a base of 16 passed in as well as one detected above, so both "0x1f" and "1f"
	// read as 31 under base 16.
	if (*base == 16 && s[0] == '0' && ascii_lower(s[1]) == 'x')
		s += 2;
	return s;
}

// Returns the number of characters consumed with KSTRTOX_OVERFLOW or-ed in, so callers must test
// or mask that flag before using the count to advance. No digits gives 0 and a value of 0.
unsigned int kstrtox_parse_digits_limit(const char *s, unsigned int base, unsigned long long *p,
					size_t max_chars)
{
	unsigned long long res = 0;
	unsigned int rv = 0;

	while (max_chars--) {
		unsigned int c = (unsigned char)*s;
		// Setting bit 0x20 folds 'A'-'F' onto 'a'-'f', so one range test covers both cases.
		unsigned int lc = c | 0x20;
		unsigned int val;

		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (lc >= 'a' && lc <= 'f')
			val = lc - 'a' + 10;
		else
			break;
		// A digit too large for the base ends the number instead of failing: "19" in base 8
		// consumes one character and yields 1.
		if (val >= base)
			break;
		// Only a value with one of its top four bits set can overflow on the next step.
		if (unlikely(res & (~0ULL << 60))) {
			// Dividing avoids overflowing inside the test itself. In base 10 with res
			// 1844674407370955161, a next digit of 5 gives exactly ULLONG_MAX, while 6 lowers the
			// quotient to ...160 and sets the flag. Scanning continues so the count still covers
			// the remaining digits.
			if (res > (ULLONG_MAX - val) / base)
				rv |= KSTRTOX_OVERFLOW;
		}
		res = res * base + val;
		rv++;
		s++;
	}
	*p = res;
	return rv;
}

unsigned int kstrtox_parse_digits(const char *s, unsigned int base, unsigned long long *res)
{
	return kstrtox_parse_digits_limit(s, base, res, INT_MAX);
}

namespace {

int kstrtoull_core(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value;
	unsigned int rv;

	s = kstrtox_fixup_radix(s, &base);
	rv = kstrtox_parse_digits(s, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	// Exactly one newline is tolerated: "12\n" converts, "12\n\n" is -EINVAL.
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

} // namespace

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return kstrtoull_core(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		// Calls the core directly, not kstrtoull, so a second sign as in "-+5" is refused.
		rv = kstrtoull_core(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		// Magnitudes up to 2^63 negate to a non-positive value; 2^63 itself is the minimum.
		if ((long long)(0ULL - tmp) > 0)
			return -ERANGE;
		*res = (long long)(0ULL - tmp);
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		// A magnitude above 2^63 - 1 turns negative in the cast, which is how it is detected.
		if ((long long)tmp < 0)
			return -ERANGE;
		*res = (long long)tmp;
	}
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return kstrtoull(s, base, (unsigned long long *)res);
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	return kstrtoll(s, base, (long long *)res);
}

namespace {

template <typename T> int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	// The value must survive the round trip through T: 300 as u8 becomes 44, differs, and is
	// refused.
	if (tmp != (T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

template <typename T> int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != (T)tmp)
		return -ERANGE;
	*res = (T)tmp;
	return 0;
}

} // namespace

int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrto_signed(s, base, res); }

int kstrtobool(const char *s, bool *res)
{
	// Only the leading one or two characters decide, so "yes" and "1abc" are both true; *res is
	// untouched on error.
	if (!s)
		return -EINVAL;

	switch (s[0]) {
	case 'y':
	case 'Y':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		default:
			break;
		}
		break;
	default:
		break;
	}
	return -EINVAL;
}

unsigned long long simple_strtoull_limit(const char *cp, size_t max_chars, char **endp, unsigned int base)
{
	const char *start = cp;
	unsigned long long result = 0;

	cp = kstrtox_fixup_radix(cp, &base);
	size_t prefix_chars = (size_t)(cp - start);
	// The prefix uses up part of the field: "0x1f" with max_chars 3 leaves one digit, giving 1
	// with *endp at the 'f'.
	if (prefix_chars < max_chars) {
		unsigned int rv = kstrtox_parse_digits_limit(cp, base, &result, max_chars - prefix_chars);
		// Overflow is not reported here: the value has wrapped.
		cp += rv & ~KSTRTOX_OVERFLOW;
	} else {
		// The field is used up by the prefix: nothing is converted.
		cp = start + max_chars;
	}
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

long long simple_strtoll_limit(const char *cp, size_t max_chars, char **endp, unsigned int base)
{
	// The minus sign counts against the field width too, hence max_chars - 1.
	if (*cp == '-' && max_chars > 0)
		return (long long)(0ULL - simple_strtoull_limit(cp + 1, max_chars - 1, endp, base));
	return (long long)simple_strtoull_limit(cp, max_chars, endp, base);
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull_limit(cp, INT_MAX, endp, base);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoll_limit(cp, INT_MAX, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoll(cp, endp, base);
}
