/* The host port's user-word operations of futexes, over the simulated user memory
 * (host_uaccess.cpp): atomic on the word as the processor's are, faulting where a user copy
 * would (outside the window, from the fault point on, and, with page faults disabled, on a
 * page that is not present and writable yet). host_futex_lose_reservations makes the next
 * operations fail as an exclusive store that keeps losing its reservation would. */
#ifndef ASM_HOST_FUTEX_H
#define ASM_HOST_FUTEX_H

#include <ombri/types.h>

#define FUTEX_MAX_LOOPS 128

__BEGIN_DECLS
int arch_futex_atomic_op_inuser(int op, int oparg, int *oval, u32 *uaddr);
int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 *uaddr, u32 oldval, u32 newval);
/* The next n exclusive stores fail (each operation gives up after FUTEX_MAX_LOOPS). */
void host_futex_lose_reservations(unsigned long n);
/* The user word at addr, or null where an access would fault (host_uaccess.cpp). */
u32 *host_user_word(unsigned long addr, bool write);
__END_DECLS

#endif
