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

#endif
