/* Compare-and-exchange of a 16-byte-aligned pair of words, as one atomic operation: an
 * exclusive pair load and store, which every ARMv8 processor has, or the LSE pair
 * compare-and-swap where the CPUs have it. */
#ifndef ASM_ARM64_CMPXCHG_H
#define ASM_ARM64_CMPXCHG_H

#include <ombri/types.h>
#include <asm/alternative.h>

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

#undef __ARM64_CMPXCHG_DOUBLE

/* The same for a pair that only this CPU changes (a per-CPU pair, preemption off): it needs
 * to be one step against this CPU's own interrupts, and no other CPU has to see an order,
 * so there is no barrier. Where every CPU has the LSE atomics the pair compare-and-swap
 * does it in one instruction: the branch to the exclusive loop, kept out of the way at the
 * end of the function, becomes a no-op once the capability is known. CASP wants each pair
 * in an even register and the next one, and leaves the pair it found in the first; both
 * forms end at the same test of whether that was (o1, o2). */
static inline bool arch_cmpxchg_double_local(unsigned long *p, unsigned long o1, unsigned long o2, unsigned long n1,
					     unsigned long n2)
{
	register unsigned long seen1 __asm__("x0") = o1;
	register unsigned long seen2 __asm__("x1") = o2;
	register unsigned long new1 __asm__("x2") = n1;
	register unsigned long new2 __asm__("x3") = n2;
	unsigned int fail, same;
	__asm__ __volatile__(".arch_extension lse\n"
			     ALTERNATIVE("b 3f", "nop", ARM64_HAS_LSE_ATOMICS)
			     "	casp	%[s1], %[s2], %[n1], %[n2], %[v]\n"
			     "	cmp	%[s1], %[o1]\n"
			     "	ccmp	%[s2], %[o2], #0, eq\n"
			     "4:	cset	%w[same], eq\n"
			     "	.subsection 1\n"
			     "3:	ldxp	%[s1], %[s2], %[v]\n"
			     "	cmp	%[s1], %[o1]\n"
			     "	ccmp	%[s2], %[o2], #0, eq\n"
			     "	b.ne	4b\n"
			     "	stxp	%w[fail], %[n1], %[n2], %[v]\n"
			     "	cbnz	%w[fail], 3b\n"
			     "	b	4b\n"
			     "	.previous"
			     : [s1] "+&r"(seen1), [s2] "+&r"(seen2), [fail] "=&r"(fail), [same] "=&r"(same),
			       [v] "+Q"(*(unsigned __int128 *)p)
			     : [o1] "r"(o1), [o2] "r"(o2), [n1] "r"(new1), [n2] "r"(new2)
			     : "memory");
	return same != 0;
}

#endif
