/* The architecture's user copies (arch/arm64/lib/uaccess.S), each inside the user-access
 * window. They return the number of bytes not done. */
#ifndef ASM_ARM64_UACCESS_H
#define ASM_ARM64_UACCESS_H

#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/types.h>

__BEGIN_DECLS
unsigned long __arch_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long __arch_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long __arch_clear_user(void *to, unsigned long n);
__END_DECLS

/* With UAO the unprivileged loads and stores act as privileged ones while the address limit
 * is the kernel's; with PAN on, a UAO left from such a stretch (set when the task was last
 * switched in) would turn every later user access of the call into a permission fault, so
 * each copy sets it from the limit in force. */
static inline void uaccess_window_open(void)
{
	uao_thread_switch(current);
	uaccess_ttbr0_enable();
	// Without UAO the copies use plain loads and stores, which PAN would refuse.
	if (cpus_have_const_cap(ARM64_ALT_PAN_NOT_UAO))
		__asm__ __volatile__(".inst 0xd500409f" ::: "memory"); // msr pan, #0
}

static inline void uaccess_window_close(void)
{
	if (cpus_have_const_cap(ARM64_ALT_PAN_NOT_UAO))
		__asm__ __volatile__(".inst 0xd500419f" ::: "memory"); // msr pan, #1
	uaccess_ttbr0_disable();
}

static inline unsigned long raw_copy_from_user(void *to, const void *from, unsigned long n)
{
	uaccess_window_open();
	unsigned long left = __arch_copy_from_user(to, from, n);
	uaccess_window_close();
	return left;
}

static inline unsigned long raw_copy_to_user(void *to, const void *from, unsigned long n)
{
	uaccess_window_open();
	unsigned long left = __arch_copy_to_user(to, from, n);
	uaccess_window_close();
	return left;
}

static inline unsigned long raw_clear_user(void *to, unsigned long n)
{
	uaccess_window_open();
	unsigned long left = __arch_clear_user(to, n);
	uaccess_window_close();
	return left;
}

#endif
