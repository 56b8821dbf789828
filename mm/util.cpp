// Copies of strings and memory in new allocations.
#include <ombri/slab.h>
#include <ombri/string.h>

#ifndef OMBRI_HOST
extern "C" char __start_rodata[], __end_rodata[];
#endif

namespace {

// Text in the image's read-only data lives as long as the kernel: no copy is needed. The
// host build has no such section of its own, so everything is copied there.
bool is_kernel_rodata(unsigned long addr)
{
#ifdef OMBRI_HOST
	(void)addr;
	return false;
#else
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
#endif
}

} // namespace

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return NULL;
	size_t len = strlen(s) + 1;
	char *buf = (char *)kmalloc(len, gfp);
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return NULL;
	return kmemdup_nul(s, strnlen(s, max), gfp);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s || len == SIZE_MAX)
		return NULL;
	char *buf = (char *)kmalloc(len + 1, gfp);
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}
