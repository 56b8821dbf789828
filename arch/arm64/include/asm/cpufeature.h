/* PLACEHOLDER for the CPU capability interface, until CPU feature detection lands (that work
 * replaces this header). Capabilities are answered by reading the ID register directly on
 * the running CPU; only the capabilities listed here are known, every other number reads as
 * absent, so a caller falls back to its portable path rather than using a missing feature. */
#ifndef ASM_ARM64_CPUFEATURE_H
#define ASM_ARM64_CPUFEATURE_H

#include <ombri/types.h>

#define ARM64_HAS_PAN 4
#define ARM64_HAS_UAO 9
#define ARM64_UNMAP_KERNEL_AT_EL0 23
#define ARM64_HAS_CRC32 33
#define ARM64_SSBS 34
#define ARM64_WORKAROUND_1418040 35
#define ARM64_HAS_ADDRESS_AUTH_ARCH 38
#define ARM64_HAS_ADDRESS_AUTH_IMP_DEF 39
#define ARM64_HAS_GENERIC_AUTH_ARCH 40
#define ARM64_HAS_GENERIC_AUTH_IMP_DEF 41

/* Set once every capability is decided and patched in. Nothing is decided ahead here: each
 * answer is read from the ID registers when asked, so they are final from the start. */
static constexpr bool arm64_const_caps_ready = true;

static inline bool cpus_have_const_cap(int num)
{
	u64 isar0, mmfr1;

	switch (num) {
	case ARM64_HAS_PAN:
		__asm__("mrs %0, ID_AA64MMFR1_EL1" : "=r"(mmfr1));
		return ((mmfr1 >> 20) & 0xf) != 0;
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
