/* Compare-and-exchange of a 16-byte-aligned pair of words, as one atomic operation: an
 * exclusive pair load and store, which every ARMv8 processor has. */
#ifndef ASM_ARM64_CMPXCHG_H
#define ASM_ARM64_CMPXCHG_H

#include <ombri/types.h>

/* The exclusive pair loop: "st" is the store-exclusive form, "tail" what follows a
 * successful store. */
#define __ARM64_CMPXCHG_DOUBLE(name, st, tail)                                                        \
	static inline bool name(unsigned long *p, unsigned long o1, unsigned long o2, unsigned long n1,  \
				unsigned long n2)                                                       \
	{                                                                                                \
		unsigned long t1, t2;                                                                    \
		unsigned int fail;                                                                       \
		__asm__ __volatile__("1:	ldxp	%0, %1, %3\n"                                      \
				     "	eor	%0, %0, %4\n"                                             \
				     "	eor	%1, %1, %5\n"                                             \
				     "	orr	%1, %0, %1\n"                                             \
				     "	cbnz	%1, 2f\n"                                                 \
				     "	" st "	%w2, %6, %7, %3\n"                                          \
				     "	cbnz	%w2, 1b\n"                                                \
				     tail "2:"                                                          \
				     : "=&r"(t1), "=&r"(t2), "=&r"(fail), "+Q"(*(unsigned __int128 *)p)   \
				     : "r"(o1), "r"(o2), "r"(n1), "r"(n2)                                 \
				     : "memory");                                                         \
		return t2 == 0;                                                                          \
	}

/* Replaces (p[0], p[1]) by (n1, n2) when it holds (o1, o2); true when it did. Full
 * barrier on success. */
__ARM64_CMPXCHG_DOUBLE(arch_cmpxchg_double, "stlxp", "	dmb	ish\n")

/* The same for a pair that only this CPU changes (a per-CPU pair, preemption off): the
 * exclusive pair needs to be one step against this CPU's own interrupts, which clear the
 * monitor, and no other CPU has to see an order, so there is no barrier. */
__ARM64_CMPXCHG_DOUBLE(arch_cmpxchg_double_local, "stxp", "")

#undef __ARM64_CMPXCHG_DOUBLE

#endif
