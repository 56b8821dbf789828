/* PLACEHOLDER for the CPU capability interface, until CPU feature detection lands (that work
 * replaces this header). Capabilities are answered by reading the ID register directly on
 * the running CPU; only the capabilities listed here are known, every other number reads as
 * absent, so a caller falls back to its portable path rather than using a missing feature. */
#ifndef ASM_ARM64_CPUFEATURE_H
#define ASM_ARM64_CPUFEATURE_H

#include <ombri/types.h>

#define ARM64_HAS_CRC32 33

static inline bool cpus_have_const_cap(int num)
{
	u64 isar0;

	switch (num) {
	case ARM64_HAS_CRC32:
		__asm__("mrs %0, ID_AA64ISAR0_EL1" : "=r"(isar0));
		return ((isar0 >> 16) & 0xf) != 0;
	default:
		return false;
	}
}

/* Errata of the running CPU; none is detected yet, so every workaround stays off. */
static inline bool this_cpu_has_cap(int num)
{
	(void)num;
	return false;
}

#endif
