/* Memory and string functions. */
#ifndef OMBRI_STRING_H
#define OMBRI_STRING_H

#include <ombri/types.h>

__BEGIN_DECLS
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *s1, const char *s2);
/* The first place of s2 within the first len bytes of s1. */
char *strnstr(const char *s1, const char *s2, size_t len);

/* Copies in new allocations; the _const forms skip the copy for read-only kernel data and
 * pair with kfree_const. */
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
/* Whether the text lies in the image's read-only data (never on the host). */
bool is_kernel_rodata(unsigned long addr);
bool sysfs_streq(const char *s1, const char *s2);
void kfree_const(const void *x);
__END_DECLS

/* Clears secrets: the barrier keeps the compiler from dropping a store to a dead object. */
static inline void memzero_explicit(void *s, size_t count)
{
	memset(s, 0, count);
	__asm__ __volatile__("" : : "r"(s) : "memory");
}

#endif
