// PLACEHOLDER for printk, until the kernel log buffer and consoles land (that work deletes
// this file and boot_console_write with it). It formats each message with vsnprintf and
// writes the text straight to the one boot console, dropping the level prefix. What is
// printed before the console starts is kept and replayed when it does.
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#ifdef OMBRI_HOST
#include <asm/host.h>
#endif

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
		early_len = 0;
	}
}

int vprintk(const char *fmt, va_list args)
{
	char text[1024];
	if (fmt[0] == KERN_SOH_ASCII && fmt[1])
		fmt += 2;
	size_t n = (size_t)vscnprintf(text, sizeof(text), fmt, args);
#ifdef OMBRI_HOST
	host_console_write(text, n);
#else
	if (boot_console_write) {
		boot_console_write(text, (unsigned int)n);
	} else {
		size_t room = sizeof(early_text) - early_len;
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
