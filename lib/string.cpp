// Memory and string functions. In the image these are also the C-library entry points that
// compiler-generated code and the linked libraries call.
#include <ombri/string.h>

// Whole aligned words when source and destination share their offset within a word (any
// two buffers of the allocators, pages, most structures), bytes otherwise; only aligned
// accesses, as for memset below.
void *memcpy(void *dst, const void *src, size_t n)
{
	typedef unsigned long __attribute__((may_alias)) word;
	unsigned char *d = (unsigned char *)dst;
	const unsigned char *s = (const unsigned char *)src;
	if (n >= 2 * sizeof(word) && ((unsigned long)d - (unsigned long)s) % sizeof(word) == 0) {
		for (; (unsigned long)d % sizeof(word); n--)
			*d++ = *s++;
		word *q = (word *)d;
		const word *r = (const word *)s;
		for (; n >= 2 * sizeof(word); n -= 2 * sizeof(word), q += 2, r += 2) {
			word a = r[0], b = r[1];
			q[0] = a;
			q[1] = b;
		}
		// A last whole word, so that at most seven bytes go one at a time.
		if (n >= sizeof(word)) {
			*q++ = *r++;
			n -= sizeof(word);
		}
		d = (unsigned char *)q;
		s = (const unsigned char *)r;
	}
	while (n--)
		*d++ = *s++;
	return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
	unsigned char *d = (unsigned char *)dst;
	const unsigned char *s = (const unsigned char *)src;
	if (d <= s || d >= s + n) {
		while (n--)
			*d++ = *s++;
	} else {
		d += n;
		s += n;
		while (n--)
			*--d = *--s;
	}
	return dst;
}

// Whole aligned words in the middle of a run of 16 bytes or more: every zeroed allocation
// and page goes through here. Only aligned stores, as memory mapped for devices (or any
// memory before the MMU is on) takes no unaligned ones.
void *memset(void *s, int c, size_t n)
{
	typedef unsigned long __attribute__((may_alias)) word;
	unsigned char *p = (unsigned char *)s;
	if (n >= 2 * sizeof(word)) {
		for (; (unsigned long)p % sizeof(word); n--)
			*p++ = (unsigned char)c;
		word w = (unsigned char)c * 0x0101010101010101UL;
		word *q = (word *)p;
		for (; n >= 2 * sizeof(word); n -= 2 * sizeof(word), q += 2) {
			q[0] = w;
			q[1] = w;
		}
		p = (unsigned char *)q;
	}
	while (n--)
		*p++ = (unsigned char)c;
	return s;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x < *y ? -1 : 1;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;
	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return NULL;
}

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return (size_t)(p - s);
}

size_t strnlen(const char *s, size_t maxlen)
{
	size_t n = 0;
	while (n < maxlen && s[n])
		n++;
	return n;
}

int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			return 0;
	}
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
		if (x != y)
			return x < y ? -1 : 1;
		if (!x)
			return 0;
	}
	return 0;
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		if (*s == (char)c)
			return (char *)s;
		if (!*s)
			return NULL;
	}
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return (char *)s1;
	for (; len >= l2; len--, s1++)
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
	return NULL;
}

char *strstr(const char *s1, const char *s2) { return strnstr(s1, s2, strlen(s1)); }

char *strrchr(const char *s, int c)
{
	const char *last = NULL;
	for (;; s++) {
		if (*s == (char)c)
			last = s;
		if (!*s)
			return (char *)last;
	}
}

// Text written to a sysfs file usually ends in the newline of the shell's echo: it compares
// equal to the same text without one.
bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}
