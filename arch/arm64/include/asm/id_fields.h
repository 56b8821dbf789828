/* Fields of the ID registers that code reads on its own, before (or beside) the CPU-feature
 * code: where they sit, and how their values read. Shared by the assembly and C++.
 *
 * Every field is 4 bits wide. Most are unsigned: 0 means absent, larger values mean more.
 * A few are signed: 0 and the positive values mean present (growing with the value), and
 * only the negative ones (0xF, i.e. -1) mean not implemented. Taking a signed field as
 * unsigned, or testing it for non-zero, turns a CPU that has the feature into one that
 * lacks it: a CPU whose TGran4 reads 1 (4 KiB pages with 52-bit addresses) has 4 KiB pages. */
#ifndef ASM_ARM64_ID_FIELDS_H
#define ASM_ARM64_ID_FIELDS_H

/* ID_AA64MMFR0_EL1 */
#define ID_AA64MMFR0_PARANGE_SHIFT 0
#define ID_AA64MMFR0_PARANGE_48 0x5
#define ID_AA64MMFR0_BIGEND_SHIFT 8	/* unsigned: 1 mixed endian at every level */
#define ID_AA64MMFR0_BIGENDEL0_SHIFT 16	/* unsigned: 1 mixed endian at EL0 */
#define ID_AA64MMFR0_TGRAN16_SHIFT 20	/* unsigned: 0 no 16 KiB pages */
#define ID_AA64MMFR0_TGRAN64_SHIFT 24	/* signed */
#define ID_AA64MMFR0_TGRAN4_SHIFT 28	/* signed */
/* The lowest value of a signed granule field (TGran4, TGran64) that has the granule. */
#define ID_AA64MMFR0_TGRAN_SUPPORTED_MIN 0

/* ID_AA64DFR0_EL1 */
#define ID_AA64DFR0_PMUVER_SHIFT 8	/* signed: 0xF is a PMU of the implementer's own design */

/* TCR_EL1.IPS, the output address size: encoded as PARange up to 48 bits. */
#define TCR_IPS_SHIFT 32

#ifndef __ASSEMBLY__
#include <ombri/types.h>

#include "boot.h"

namespace arm64_id {

constexpr u64 field(u64 reg, unsigned shift)
{
	return (reg >> shift) & 0xf;
}

constexpr s64 signed_field(u64 reg, unsigned shift)
{
	return (s64)(reg << (60 - shift)) >> 60;
}

/* What the boot path's boot_granule_status and boot_tcr_ips answer, for C++ that has to
 * agree with them. */
constexpr long granule_status(u64 mmfr0)
{
	return signed_field(mmfr0, ID_AA64MMFR0_TGRAN4_SHIFT) >= ID_AA64MMFR0_TGRAN_SUPPORTED_MIN
		? 0 : CPU_STUCK_IN_KERNEL | CPU_STUCK_REASON_NO_GRAN;
}

constexpr u64 tcr_ips(u64 mmfr0)
{
	u64 parange = field(mmfr0, ID_AA64MMFR0_PARANGE_SHIFT);
	return parange < ID_AA64MMFR0_PARANGE_48 ? parange : ID_AA64MMFR0_PARANGE_48;
}

} // namespace arm64_id
#endif

#endif
