// PLACEHOLDER for printk, until the kernel log buffer, consoles and vsnprintf land (that work
// deletes this file and boot_console_write with it). It formats what the boot messages need
// (%c %s %d %i %u %x %X %o %p %%, with flags, width, precision and the h/l/ll/z sizes) and
// writes the text straight to the one boot console, dropping the level prefix. What is
// printed before the console starts is kept and replayed when it does.
#include <ombri/printk.h>
#include <ombri/string.h>
#ifdef OMBRI_HOST
#include <asm/host.h>
#endif

// Both print calls run through one formatter into a 1024-byte stack buffer, and longer messages
// are cut there. The text then goes to the console hook if it is set, or is appended to a fixed
// early store. Whoever sets the hook must call the replay next: anything printed in between comes
// out ahead of the older stored text. Host builds bypass both the hook and the store.
__BEGIN_DECLS
extern void (*boot_console_write)(const char *s, unsigned int n);
void boot_console_replay(void);
__END_DECLS

void (*boot_console_write)(const char *s, unsigned int n);

namespace {
char early_text[16384];
size_t early_len;
}

void boot_console_replay(void)
{
	if (boot_console_write && early_len) {
		boot_console_write(early_text, (unsigned int)early_len);
		// Emptying the store makes a second replay print nothing.
		early_len = 0;
	}
}

namespace {

struct out_buf {
	char *buf;
	size_t size;
	size_t len;
	void put(char c)
	{
		// One byte stays free for the terminator, while len counts on past the end so the caller
		// learns the full length. With size 0 nothing is written.
		if (len + 1 < size)
			buf[len] = c;
		len++;
	}
};

void put_number(out_buf &o, unsigned long long v, unsigned base, bool upper, bool neg, int width,
		bool zero, bool left, const char *prefix)
{
	// The longest case, a 64-bit value in octal, takes 22 digits. They are produced lowest first
	// and emitted in reverse.
	char tmp[24];
	int n = 0;
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	do {
		tmp[n++] = digits[v % base];
		v /= base;
	} while (v);
	int plen = (neg ? 1 : 0) + (int)strlen(prefix);
	// Zeros go after the sign and prefix, spaces before them: 0x1f with "%#08x" has n = 2, plen =
	// 2 and pad = 4, giving "0x00001f". If left is set, zero is ignored and the last loop pads.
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
		// A short arrives promoted to int, so h changes nothing; z counts as one l.
		while (*f == 'l' || *f == 'z' || *f == 'h') {
			if (*f != 'h')
				lng++;
			f++;
		}
		switch (*f) {
		case 'c':
			o.put((char)va_arg(args, int));
			break;
		case 's': {
			const char *s = va_arg(args, const char *);
			if (!s)
				s = "(null)";
			// With a precision, strnlen stops at that bound, so the string need not be terminated.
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
			// Negating as unsigned keeps the most negative value from overflowing.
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
		case 'p':
			// Plain kernel addresses are never shown.
			(void)va_arg(args, void *);
			for (const char *s = "(ptrval)"; *s; s++)
				o.put(*s);
			break;
		case '%':
			o.put('%');
			break;
		default:
			o.put('%');
			// A format ending in '%' steps back, so the loop's increment lands on the terminator
			// again instead of passing it.
			if (*f)
				o.put(*f);
			else
				f--;
			break;
		}
	}
	if (size)
		buf[o.len < size ? o.len : size - 1] = 0;
	return o.len;
}

} // namespace

int vprintk(const char *fmt, va_list args)
{
	char text[1024];
	if (fmt[0] == KERN_SOH_ASCII && fmt[1])
		fmt += 2;
	size_t n = format(text, sizeof(text), fmt, args);
	// The formatter returns the untruncated length, which may exceed what the buffer holds.
	if (n >= sizeof(text))
		n = sizeof(text) - 1;
#ifdef OMBRI_HOST
	host_console_write(text, n);
#else
	if (boot_console_write) {
		boot_console_write(text, (unsigned int)n);
	} else {
		size_t room = sizeof(early_text) - early_len;
		// Once the store is full, later text is dropped and the earliest kept.
		size_t keep = n < room ? n : room;
		memcpy(early_text + early_len, text, keep);
		early_len += keep;
	}
#endif
	return (int)n;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}
