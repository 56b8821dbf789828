// PLACEHOLDER for the formatted printers, until the kernel's vsnprintf with its pointer
// extensions lands (that work deletes this file). It formats what the boot messages need:
// %c %s %d %i %u %x %X %o %%, with flags, width, precision and the h/l/ll/z sizes; of the
// pointer forms %pa (a phys_addr_t, by reference) and %pS (an address, unsymbolised);
// any other pointer prints as "(ptrval)", never as a plain kernel address.
#include <ombri/kernel.h>
#include <ombri/string.h>

namespace {

// A small self-contained printf: format scans the string once, reads each directive's flags,
// width, precision and size, and fetches the argument to match. Text goes through out_buf, which
// stores only what fits but counts everything, so len ends as the untruncated length that
// vsnprintf returns. Integers and addresses share put_number. vscnprintf turns the length into the
// characters actually stored, and the variadic functions forward to these two.
struct out_buf {
	char *buf;
	size_t size;
	size_t len;
	void put(char c)
	{
		// One byte is held back for the NUL; with size 0 the test fails at once, so buf may then
		// be null.
		if (len + 1 < size)
			buf[len] = c;
		len++;
	}
};

// Writes blanks, sign, prefix, zeros, digits and trailing blanks. The loops share pad, so the
// first that runs uses it up. For v = 255, base 16, width 6, zero and "0x", pad is 6 - 2 - 2 = 2,
// giving "0x00ff".
void put_number(out_buf &o, unsigned long long v, unsigned base, bool upper, bool neg, int width,
		bool zero, bool left, const char *prefix)
{
	char tmp[24];
	int n = 0;
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	do {
		tmp[n++] = digits[v % base];
		v /= base;
	} while (v);
	int plen = (neg ? 1 : 0) + (int)strlen(prefix);
	int pad = width - n - plen;
	if (!left && !zero)
		for (; pad > 0; pad--)
			o.put(' ');
	if (neg)
		o.put('-');
	for (const char *p = prefix; *p; p++)
		o.put(*p);
	if (!left && zero)
		for (; pad > 0; pad--)
			o.put('0');
	while (n)
		o.put(tmp[--n]);
	for (; pad > 0; pad--)
		o.put(' ');
}

size_t format(char *buf, size_t size, const char *fmt, va_list args)
{
	out_buf o{buf, size, 0};
	for (const char *f = fmt; *f; f++) {
		if (*f != '%') {
			o.put(*f);
			continue;
		}
		bool zero = false, left = false, alt = false;
		for (f++;; f++) {
			if (*f == '0') zero = true;
			else if (*f == '-') left = true;
			else if (*f == '#') alt = true;
			else break;
		}
		int width = 0, prec = -1;
		if (*f == '*') { width = va_arg(args, int); f++; }
		while (*f >= '0' && *f <= '9')
			width = width * 10 + (*f++ - '0');
		if (*f == '.') {
			prec = 0;
			f++;
			if (*f == '*') { prec = va_arg(args, int); f++; }
			while (*f >= '0' && *f <= '9')
				prec = prec * 10 + (*f++ - '0');
		}
		int lng = 0;
		while (*f == 'l' || *f == 'z' || *f == 'h') {
			// Each 'l' or 'z' counts one step: one reads a long, two or more a long long. 'h'
			// changes nothing, since such arguments arrive as int.
			if (*f != 'h')
				lng++;
			f++;
		}
		switch (*f) {
		case 'c':
			for (int pad = width - 1; !left && pad > 0; pad--)
				o.put(' ');
			o.put((char)va_arg(args, int));
			for (int pad = width - 1; left && pad > 0; pad--)
				o.put(' ');
			break;
		case 's': {
			const char *s = va_arg(args, const char *);
			if (!s)
				s = "(null)";
			// With a precision the string needs no NUL, as long as that many bytes can be read.
			int n = (int)(prec >= 0 ? strnlen(s, (size_t)prec) : strlen(s));
			for (int pad = width - n; !left && pad > 0; pad--)
				o.put(' ');
			for (int i = 0; i < n; i++)
				o.put(s[i]);
			for (int pad = width - n; left && pad > 0; pad--)
				o.put(' ');
			break;
		}
		case 'd':
		case 'i': {
			long long v = lng >= 2 ? va_arg(args, long long) : lng ? va_arg(args, long) : va_arg(args, int);
			// Unsigned negation also covers the lowest long long.
			unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
			put_number(o, u, 10, false, v < 0, width, zero, left, "");
			break;
		}
		case 'u':
		case 'x':
		case 'X':
		case 'o': {
			unsigned long long v = lng >= 2 ? va_arg(args, unsigned long long)
					     : lng ? va_arg(args, unsigned long) : va_arg(args, unsigned int);
			unsigned base = *f == 'u' ? 10 : *f == 'o' ? 8 : 16;
			const char *prefix = alt && base == 16 ? (*f == 'X' ? "0X" : "0x") : alt && base == 8 ? "0" : "";
			put_number(o, v, base, *f == 'X', false, width, zero, left, prefix);
			break;
		}
		case 'p': {
			const void *p = va_arg(args, const void *);
			if (f[1] == 'a' && p) {
				f++;
				put_number(o, *(const phys_addr_t *)p, 16, false, false, 18, true, false, "0x");
			} else if (f[1] == 'S' || f[1] == 's') {
				f++;
				put_number(o, (unsigned long)p, 16, false, false, 18, true, false, "0x");
			} else {
				// Plain kernel addresses are never shown.
				for (const char *s = "(ptrval)"; *s; s++)
					o.put(*s);
			}
			break;
		}
		case '%':
			o.put('%');
			break;
		default:
			o.put('%');
			// A format that ends inside a directive leaves f on the NUL; stepping back lets the
			// loop's f++ land on it again instead of passing it.
			if (*f)
				o.put(*f);
			else
				f--;
			break;
		}
	}
	// The NUL goes after the text or, when it was cut, into the last byte.
	if (size)
		buf[o.len < size ? o.len : size - 1] = 0;
	return o.len;
}

} // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (size > INT_MAX)
		return 0;
	return (int)format(buf, size, fmt, args);
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int n = vsnprintf(buf, size, fmt, args);
	if ((size_t)n < size)
		return n;
	return size ? (int)size - 1 : 0;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}
