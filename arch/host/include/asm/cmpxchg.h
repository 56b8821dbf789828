/* Compare-and-exchange of a 16-byte-aligned pair of words on the host: cmpxchg16b. */
#ifndef ASM_HOST_CMPXCHG_H
#define ASM_HOST_CMPXCHG_H

#include <ombri/types.h>

/* Replaces (p[0], p[1]) by (n1, n2) when it holds (o1, o2); true when it did. */
static inline bool arch_cmpxchg_double(unsigned long *p, unsigned long o1, unsigned long o2, unsigned long n1,
				       unsigned long n2)
{
	bool ok;
	__asm__ __volatile__("lock cmpxchg16b %1"
			     : "=@ccz"(ok), "+m"(*(unsigned __int128 *)p), "+a"(o1), "+d"(o2)
			     : "b"(n1), "c"(n2)
			     : "memory");
	return ok;
}

/* The same for a pair that only this CPU changes (a per-CPU pair, preemption off). A
 * simulated CPU takes its interrupts only where the task holding it unmasks them, never
 * between two instructions, so a plain compare and store is one step for everything that
 * may touch the pair; the locked form would add the cost of a cross-CPU atomic that the
 * processor's own form does not pay. */
static inline bool arch_cmpxchg_double_local(unsigned long *p, unsigned long o1, unsigned long o2, unsigned long n1,
					     unsigned long n2)
{
	__asm__ __volatile__("" ::: "memory");
	if (p[0] != o1 || p[1] != o2)
		return false;
	p[0] = n1;
	p[1] = n2;
	__asm__ __volatile__("" ::: "memory");
	return true;
}

#endif
