// PLACEHOLDER for the number parsers and command-line option helpers the boot options need,
// until the kernel's string-to-number conversion and option helpers land (that work deletes
// this file): simple_strtoull and simple_strtoul, get_option and memparse.
#include <ombri/kernel.h>

namespace {

// Anything that is not a hex digit gives 16, which is below no base up to 16, so the caller's one
// comparison also ends the number.
int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return 16;
}

bool is_hex_prefix(const char *cp)
{
	return cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X') && digit_value(cp[2]) < 16;
}

} // namespace

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	// "0x1f" is read as hex and "017" as octal 15, while "0xg" falls back to octal: it gives 0 and
	// ends at the x.
	if (base == 0)
		base = is_hex_prefix(cp) ? 16 : cp[0] == '0' ? 8 : 10;
	if (base == 16 && cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X'))
		cp += 2;
	unsigned long long v = 0;
	for (int d; (d = digit_value(*cp)) < (int)base; cp++)
		v = v * base + (unsigned)d;
	if (endp)
		*endp = (char *)cp;
	return v;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return (unsigned long)simple_strtoull(cp, endp, base);
}

// Returns 0 for no number, 1 for a number alone, 2 when a comma followed and was skipped, and 3
// when a dash follows, which is left in place. "5,7" stores 5, returns 2 and leaves *str at the 7.
int get_option(char **str, int *pint)
{
	char *cur = *str;
	if (!cur || !*cur)
		return 0;
	bool neg = *cur == '-';
	unsigned long long v = simple_strtoull(cur + (neg ? 1 : 0), str, 0);
	*pint = neg ? -(int)v : (int)v;
	if (*str == cur + (neg ? 1 : 0)) {
		*str = cur;
		return 0;
	}
	if (**str == '-')
		return 3;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	return 1;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *end;
	unsigned long long v = simple_strtoull(ptr, &end, 0);
	unsigned shift = 0;
	// Each suffix falls through the smaller ones, 10 bits a step: "2M" shifts by 20 and gives
	// 2097152. The shared K step moves end past the one suffix letter.
	switch (*end) {
	case 'E': case 'e': shift += 10; [[fallthrough]];
	case 'P': case 'p': shift += 10; [[fallthrough]];
	case 'T': case 't': shift += 10; [[fallthrough]];
	case 'G': case 'g': shift += 10; [[fallthrough]];
	case 'M': case 'm': shift += 10; [[fallthrough]];
	case 'K': case 'k': shift += 10; end++; break;
	default: break;
	}
	if (retptr)
		*retptr = end;
	return v << shift;
}
