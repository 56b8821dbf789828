/* Access to user memory from the kernel. Every range is checked first: the address is
 * untagged where the task may use tags, the range may not wrap and must end at or below the
 * task's address limit. The copies run inside the architecture's user-access window and a
 * fault is caught by the exception table: it is reported, never an oops.
 *
 * copy_from_user, copy_to_user and clear_user return the number of bytes not done (0 on
 * success); get_user and put_user return 0 or -EFAULT. A failed copy_from_user zeroes the
 * part of the kernel buffer it did not fill, so no stale kernel data is used by mistake. */
#ifndef OMBRI_UACCESS_H
#define OMBRI_UACCESS_H

#include <ombri/compiler.h>
#include <ombri/errno.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/types.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

/* Between these a fault on a user address is not resolved: the access takes its fixup and
 * fails with -EFAULT at once, so user words can be touched under spinlocks. Faults are
 * resolved only where nothing is held that forbids sleeping, which is what a raised
 * preemption count tells the fault handler. */
static inline void pagefault_disable(void)
{
	preempt_count_inc();
	barrier();
}

static inline void pagefault_enable(void)
{
	barrier();
	preempt_count_dec();
}

/* Marks a pointer to user memory; such a pointer is never dereferenced directly. */
#define __user

/* The top byte replaced by the sign extension of bit 55, for the tasks that may tag. */
static inline unsigned long untagged_addr(unsigned long addr) { return (unsigned long)((long)(addr << 8) >> 8); }

static inline unsigned long user_untag(unsigned long addr)
{
	struct task_struct *tsk = current;
	if ((tsk->flags & PF_KTHREAD) || (tsk->thread_info.flags & (1UL << TIF_TAGGED_ADDR)))
		return untagged_addr(addr);
	return addr;
}

/* The highest address the current task may reach (inclusive). */
static inline unsigned long user_addr_max(void) { return current->thread_info.addr_limit; }

/* Whether the untagged range [addr, addr + size) does not wrap and ends at or below the
 * limit, which is the last reachable byte. */
static inline bool user_range_ok(unsigned long addr, unsigned long size)
{
	unsigned long end;
	if (__builtin_add_overflow(addr, size, &end))
		return false;
	return size == 0 || end - 1 <= user_addr_max();
}

/* Whether [ptr, ptr + size) is a user range the current task may reach. */
static inline bool access_ok(const void __user *ptr, unsigned long size)
{
	return user_range_ok(user_untag((unsigned long)ptr), size);
}

__BEGIN_DECLS
/* Set by "hardened_usercopy=off": every check below passes. */
extern bool bypass_usercopy_checks;
/* Stops the system when the n bytes at ptr, the kernel side of a user copy (to_user: the
 * source), are not wholly one legitimate object. */
void __check_object_size(const void *ptr, unsigned long n, bool to_user);
/* Reports a copy that broke a rule: once per boot as a warning, or as a fatal error. */
void usercopy_warn(const char *name, const char *detail, bool to_user, unsigned long offset, unsigned long len);
__noreturn void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
			       unsigned long len);
__END_DECLS

/* A size fixed at compile time is the size of the variable it is taken from, so only the
 * copies sized at run time are checked. */
static __always_inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (!__builtin_constant_p(n))
		__check_object_size(ptr, n, to_user);
}

static __always_inline __must_check unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long left = n;
	check_object_size(to, n, false);
	if (access_ok(from, n))
		left = raw_copy_from_user(to, (const void *)user_untag((unsigned long)from), n);
	if (left)
		memset((char *)to + (n - left), 0, left);
	return left;
}

static __always_inline __must_check unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	check_object_size(from, n, true);
	if (!access_ok(to, n))
		return n;
	return raw_copy_to_user((void *)user_untag((unsigned long)to), from, n);
}

static inline __must_check unsigned long clear_user(void __user *to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return raw_clear_user((void *)user_untag((unsigned long)to), n);
}

/* One value of the pointer's type; x is set to 0 on a fault. */
#define get_user(x, ptr) ({ \
	__typeof__(*(ptr)) __gu_val; \
	int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(__gu_val)) ? -EFAULT : 0; \
	(x) = __gu_err ? (__typeof__(*(ptr)))0 : __gu_val; \
	__gu_err; })

#define put_user(x, ptr) ({ \
	__typeof__(*(ptr)) __pu_val = (x); \
	copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0; })

/* Stores each value at its user address in turn; the first fault ends them with -EFAULT. */
template <typename T>
static inline long put_user_each(T v, T __user *p)
{
	return put_user(v, p);
}
template <typename T, typename... Rest>
static inline long put_user_each(T v, T __user *p, Rest... rest)
{
	long ret = put_user(v, p);
	return ret ? ret : put_user_each(rest...);
}

__BEGIN_DECLS
/* A NUL-terminated user string of at most count bytes: its length without the NUL, count
 * when none was found within count bytes (dst is then not terminated), -EFAULT. */
long strncpy_from_user(char *dst, const char __user *src, long count);
/* The size of the user string with its NUL; more than count when no NUL lies within count
 * bytes; 0 on a fault. */
long strnlen_user(const char __user *src, long count);
/* 1 when all size bytes at from are zero, 0 when one is not, -EFAULT. */
int check_zeroed_user(const void __user *from, size_t size);
/* A user structure of usize bytes into a kernel one of ksize: a shorter one is zero-extended,
 * a longer one must be zero past ksize (-E2BIG), -EFAULT. */
int copy_struct_from_user(void *dst, size_t ksize, const void __user *src, size_t usize);

/* User memory in a new kernel allocation: error pointers -ENOMEM or -EFAULT. memdup_user's
 * copy is freed with kfree, vmemdup_user's (which may be virtually contiguous) with kvfree;
 * memdup_user_nul adds a terminator. */
void *memdup_user(const void __user *src, size_t len);
void *vmemdup_user(const void __user *src, size_t len);
char *memdup_user_nul(const void __user *src, size_t len);
/* A user string of at most n bytes with its NUL: -EFAULT unreadable, -EINVAL longer. */
char *strndup_user(const char __user *s, long n);

/* Copies that may meet an unmapped address and must not sleep or oops there: 0 or -EFAULT.
 * The kernel forms reach any address, the user forms only the task's user range. */
long probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);
long probe_user_read(void *dst, const void __user *src, size_t size);
long probe_user_write(void __user *dst, const void *src, size_t size);
/* A string from an unchecked kernel address, always terminated in dst: the bytes copied
 * with the NUL, or -EFAULT. */
long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count);
long strncpy_from_unsafe_user(char *dst, const void __user *unsafe_addr, long count);
long strnlen_unsafe_user(const void __user *unsafe_addr, long count);
__END_DECLS

#endif
