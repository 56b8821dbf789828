/* The instruction-cache policy of the system, as the CPUs reported it when they came up
 * (cpuinfo sets the flags from every CPU's CTR_EL0 and never clears one): one aliasing CPU
 * makes the system's cache aliasing. */
#ifndef ASM_ARM64_CACHETYPE_H
#define ASM_ARM64_CACHETYPE_H

#include <ombri/bitops.h>

#define ICACHEF_ALIASING 0
#define ICACHEF_VPIPT 1

__BEGIN_DECLS
extern unsigned long __icache_flags;
__END_DECLS

static inline bool icache_is_aliasing(void)
{
	return test_bit(ICACHEF_ALIASING, &__icache_flags);
}

static inline bool icache_is_vpipt(void)
{
	return test_bit(ICACHEF_VPIPT, &__icache_flags);
}

#endif
