/* PLACEHOLDER for the instruction-cache policy flags, until CPU identification lands (that
 * work replaces this header with the flags it sets from every CPU's CTR_EL0). Until then
 * the running CPU's CTR_EL0 answers, with the same reading: a VIPT or an unknown policy
 * aliases. */
#ifndef ASM_ARM64_CACHETYPE_H
#define ASM_ARM64_CACHETYPE_H

#include <asm/sysreg.h>

static inline bool icache_is_aliasing(void)
{
	unsigned l1ip = (unsigned)(read_sysreg(ctr_el0) >> 14) & 3;
	return l1ip == 1 || l1ip == 2;
}

#endif
