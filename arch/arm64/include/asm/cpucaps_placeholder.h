/* PLACEHOLDER for the image's capability answers, until the boot path runs the capability
 * detection of asm/cpufeature.h (the work that wires init_cpu_features, update_cpu_features
 * and setup_cpu_features into the CPU start-up and switches PAN on through it removes this
 * file). Until then each answer is read from the running CPU's ID register; only the
 * capabilities listed here are known, every other number reads as absent, so a caller falls
 * back to its portable path rather than using a missing feature. */
#ifndef ASM_ARM64_CPUCAPS_PLACEHOLDER_H
#define ASM_ARM64_CPUCAPS_PLACEHOLDER_H

#include <ombri/types.h>

/* Set once every capability is decided and patched in. Nothing is decided ahead here: each
 * answer is read from the ID registers when asked, so they are final from the start. */
static constexpr bool arm64_const_caps_ready = true;

static inline bool cpus_have_const_cap(int num)
{
	u64 isar0, mmfr1, pfr0;

	switch (num) {
	case ARM64_SVE:
		__asm__("mrs %0, ID_AA64PFR0_EL1" : "=r"(pfr0));
		return ((pfr0 >> 32) & 0xf) != 0;
	case ARM64_HAS_NO_FPSIMD:
		// FP is a signed field: only its negative values mean "not implemented".
		__asm__("mrs %0, ID_AA64PFR0_EL1" : "=r"(pfr0));
		return ((pfr0 >> 16) & 0xf) == 0xf;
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

static inline bool system_supports_fpsimd(void) { return !cpus_have_const_cap(ARM64_HAS_NO_FPSIMD); }
static inline bool system_supports_sve(void) { return cpus_have_const_cap(ARM64_SVE); }

/* Errata of the running CPU; none is detected yet, so every workaround stays off. */
static inline bool this_cpu_has_cap(int num)
{
	(void)num;
	return false;
}

#endif
