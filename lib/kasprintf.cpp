// Formatted strings in new allocations: measure, allocate, format again.
#include <ombri/kasprintf.h>
#include <ombri/bug.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned int first, second;
	char *p;
	va_list aq;

	// Measuring uses up a va_list, so it runs on a copy and ap stays fresh for the second pass.
	va_copy(aq, ap);
	first = (unsigned int)vsnprintf(NULL, 0, fmt, aq);
	va_end(aq);

	// The measured count leaves out the terminating NUL: "%d" with 42 gives 2, so 3 bytes are
	// allocated.
	p = (char *)kmalloc(first + 1, gfp);
	if (!p)
		return NULL;

	second = (unsigned int)vsnprintf(p, first + 1, fmt, ap);
	// If an argument's text grew between passes, the string is cut to the measured size and still
	// returned.
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	// Even "%%" fails this test and gets full formatting.
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(ap, const char *), gfp);
	return kvasprintf(gfp, fmt, ap);
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}
