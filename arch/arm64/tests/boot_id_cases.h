// Values of ID_AA64MMFR0_EL1 and what the boot path must make of them: the early status it
// leaves (0: the CPU goes on; 0x202: stuck, no 4 KiB pages) and the TCR_EL1.IPS it programs.
// One table for the host test of the C++ answers and the in-kernel test of the assembly, so
// that both are held to the same facts. The other fields are set in most rows, so a field
// read from the wrong bits shows.
#ifndef ARM64_TESTS_BOOT_ID_CASES_H
#define ARM64_TESTS_BOOT_ID_CASES_H

#include <ombri/types.h>

struct boot_id_case {
	const char *name;
	u64 mmfr0;
	long status;
	u64 ips;
};

inline constexpr boot_id_case boot_id_cases[] = {
	// TGran4 (bits 31:28) is signed: 0 and up have 4 KiB pages, the negative values do not.
	{"cortex-a57: 4 KiB pages, 44-bit PA", 0x0000000000001124, 0, 4},
	{"cortex-a76: also 16 KiB pages, 40-bit PA", 0x0000000000101122, 0, 2},
	{"4 KiB pages with 52-bit addresses, 52-bit PA", 0x0000032310201126, 0, 5},
	{"TGran4 7: the largest positive value", 0x0000000070001125, 0, 5},
	{"TGran4 0xF: no 4 KiB pages", 0x00000000f0101122, 0x202, 2},
	{"TGran4 8: the most negative value", 0x0000000080001124, 0x202, 4},
	{"TGran4 0xF among all-ones fields", 0xfffffffffeeeeee5, 0x202, 5},
	// Neither other granule field says anything about 4 KiB pages.
	{"no 64 KiB pages (TGran64 0xF)", 0x000000000f001122, 0, 2},
	{"no 16 KiB pages (TGran16 0)", 0x0000000000001122, 0, 2},
	// IPS follows PARange up to 48 bits and stays there.
	{"PARange 32 bits", 0x0000000000001120, 0, 0},
	{"PARange 48 bits", 0x0000000000001125, 0, 5},
	{"PARange 52 bits: IPS says 48", 0x0000000000001126, 0, 5},
	{"PARange 52 bits, stage-2 fields set", 0x00000fff00001126, 0, 5},
};

// What the early kernel map's blocks get, by the CPU's MIDR_EL1 and the image's
// displacement: non-global once the base is randomised (a displacement above the 2 MiB
// misalignment), except on the CPUs of Cavium erratum 27456 (ThunderX r0p0 to r1p1,
// ThunderX 81xx r0p0). The C++ answer before the capabilities are final is held to it too.
struct boot_ng_case {
	const char *name;
	u64 midr;
	u64 displacement;
	bool non_global;
};

inline constexpr boot_ng_case boot_ng_cases[] = {
	{"cortex-a76, linked base", 0x414fd0b1, 0, false},
	{"cortex-a76, 1 MiB misaligned only", 0x414fd0b1, 0x100000, false},
	{"cortex-a76, randomised by 2 MiB", 0x414fd0b1, 0x200000, true},
	{"cortex-a57, randomised and misaligned", 0x411fd070, 0x3a5e00000 | 0x1ff000, true},
	{"ThunderX r0p0, randomised", 0x430f0a10, 0x40000000, false},
	{"ThunderX r1p1, randomised", 0x431f0a11, 0x40000000, false},
	{"ThunderX r1p2, randomised: past the erratum", 0x431f0a12, 0x40000000, true},
	{"ThunderX r2p0, randomised", 0x432f0a10, 0x40000000, true},
	{"ThunderX 81xx r0p0, randomised", 0x430f0a20, 0x40000000, false},
	{"ThunderX 81xx r0p1, randomised", 0x430f0a21, 0x40000000, true},
	{"ThunderX 83xx r0p0, randomised: not affected", 0x430f0a30, 0x40000000, true},
	{"ThunderX r0p0, linked base", 0x430f0a10, 0, false},
};

#endif
