/* The host port's user memory: a simulated window of user addresses over a test's buffer
 * (arch/host/kernel/host_uaccess.cpp). Addresses outside it, and those from the test's
 * fault point on, fault; a copy stops at the first faulting byte, as the processor's does. */
#ifndef ASM_HOST_UACCESS_H
#define ASM_HOST_UACCESS_H

#include <ombri/types.h>

__BEGIN_DECLS
unsigned long raw_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long raw_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long raw_clear_user(void *to, unsigned long n);
/* Makes [user_base, user_base + size) user memory backed by buf, with no fault point. */
void host_user_window(unsigned long user_base, void *buf, unsigned long size);
/* Every access at or above addr faults (~0UL: none). */
void host_user_fault_from(unsigned long addr);
/* The number of user copies (of any size) made since the window was set. */
unsigned long host_user_accesses(void);
__END_DECLS

#endif
