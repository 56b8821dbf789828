/* Text to integers: the strict whole-string kstrto family and the lenient simple_strto family.
 * The kstrto forms write *res only on success. */
#ifndef OMBRI_KSTRTOX_H
#define OMBRI_KSTRTOX_H

#include <ombri/types.h>

/* Set in the digit scanner's count when the value did not fit in 64 bits. */
#define KSTRTOX_OVERFLOW (1U << 31)

/* Converts text to integers through two families that report differently. The kstrto calls return
   a status the caller must check and pass the value through res; the simple_strto calls return the
   value itself, leaving no separate error result. The inline wrappers add no checks of their own,
   so range checking rests with the function each one forwards to. */
__BEGIN_DECLS
const char *kstrtox_fixup_radix(const char *s, unsigned int *base);
/* The return carries both the digit count and KSTRTOX_OVERFLOW in bit 31, so test and strip the
   flag before using the count: 20 digits with overflow read as 0x80000014. */
unsigned int kstrtox_parse_digits(const char *s, unsigned int base, unsigned long long *res);
unsigned int kstrtox_parse_digits_limit(const char *s, unsigned int base, unsigned long long *res,
					size_t max_chars);

int __must_check kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int __must_check kstrtoll(const char *s, unsigned int base, long long *res);
int __must_check _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int __must_check _kstrtol(const char *s, unsigned int base, long *res);
int __must_check kstrtouint(const char *s, unsigned int base, unsigned int *res);
int __must_check kstrtoint(const char *s, unsigned int base, int *res);
int __must_check kstrtou16(const char *s, unsigned int base, u16 *res);
int __must_check kstrtos16(const char *s, unsigned int base, s16 *res);
int __must_check kstrtou8(const char *s, unsigned int base, u8 *res);
int __must_check kstrtos8(const char *s, unsigned int base, s8 *res);
int __must_check kstrtobool(const char *s, bool *res);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
/* Here max_chars comes before endp, whereas kstrtox_parse_digits_limit takes it last. */
unsigned long long simple_strtoull_limit(const char *cp, size_t max_chars, char **endp, unsigned int base);
long long simple_strtoll_limit(const char *cp, size_t max_chars, char **endp, unsigned int base);
__END_DECLS

/* long and long long have the same size and alignment here. */
static_assert(sizeof(long) == sizeof(long long), "kstrtoul relies on a 64-bit long");
/* The cast is sound only because of the assertion above: with a 4-byte long, the 8-byte store
   through res would overwrite the 4 bytes after it. */
static inline int __must_check kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return kstrtoull(s, base, (unsigned long long *)res);
}
static inline int __must_check kstrtol(const char *s, unsigned int base, long *res)
{
	return kstrtoll(s, base, (long long *)res);
}
static inline int __must_check kstrtou64(const char *s, unsigned int base, u64 *res)
{
	return kstrtoull(s, base, res);
}
static inline int __must_check kstrtos64(const char *s, unsigned int base, s64 *res)
{
	return kstrtoll(s, base, res);
}
/* Goes to the 32-bit parser, not kstrtoull, so that the limit applied is that of the destination:
   4294967295 is the largest value that fits. */
static inline int __must_check kstrtou32(const char *s, unsigned int base, u32 *res)
{
	return kstrtouint(s, base, res);
}
static inline int __must_check kstrtos32(const char *s, unsigned int base, s32 *res)
{
	return kstrtoint(s, base, res);
}

#endif
