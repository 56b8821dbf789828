/* Copies between kernel and user memory.
 *
 * PLACEHOLDER until the user copies of process creation land (that work replaces this
 * header). In the host build "user memory" is the test's own memory: a copy is a plain
 * copy, and only the first page (NULL and what is near it) faults. The image has no user
 * copies yet and answers every access with a fault. */
#ifndef OMBRI_UACCESS_H
#define OMBRI_UACCESS_H

#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/types.h>

#define __user

namespace uaccess_placeholder {
#ifdef OMBRI_HOST
inline bool user_range_ok(const void *p, size_t n)
{
	return n == 0 || (unsigned long)p >= 4096;
}
#else
inline bool user_range_ok(const void *, size_t n)
{
	return n == 0;
}
#endif
} // namespace uaccess_placeholder

/* Both return the number of bytes not copied. */
static inline unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (!uaccess_placeholder::user_range_ok(to, n))
		return n;
	memcpy(to, from, n);
	return 0;
}

static inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (!uaccess_placeholder::user_range_ok(from, n)) {
		memset(to, 0, n);
		return n;
	}
	memcpy(to, from, n);
	return 0;
}

/* 0 or -EFAULT. */
#define get_user(x, ptr)                                                                       \
	({                                                                                     \
		__typeof__(*(ptr)) __gu_val{};                                                 \
		int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(*(ptr))) ? -EFAULT : 0;      \
		(x) = __gu_val;                                                                \
		__gu_err;                                                                      \
	})
#define put_user(x, ptr)                                                                       \
	({                                                                                     \
		__typeof__(*(ptr)) __pu_val = (x);                                             \
		copy_to_user((ptr), &__pu_val, sizeof(*(ptr))) ? -EFAULT : 0;                      \
	})

/* Copies a string of at most count bytes; its length (count when it did not end within
 * count) or -EFAULT. */
static inline long strncpy_from_user(char *dst, const char __user *src, long count)
{
	if (count <= 0)
		return 0;
	if (!uaccess_placeholder::user_range_ok(src, 1))
		return -EFAULT;
	long n = 0;
	while (n < count) {
		dst[n] = src[n];
		if (!dst[n])
			return n;
		n++;
	}
	return n;
}

#endif
