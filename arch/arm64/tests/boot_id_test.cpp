// The boot path's reading of ID_AA64MMFR0_EL1: which CPUs have the kernel's 4 KiB pages
// (TGran4 is a signed field) and which output address size TCR_EL1 gets. The in-kernel head
// suite holds the boot assembly to the same table on the real processor.
#include <gtest/gtest.h>

#include "../include/asm/id_fields.h"
#include "boot_id_cases.h"

namespace {

TEST(BootId, GranuleStatusAndIpsOverTheTable)
{
	for (const boot_id_case &c : boot_id_cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(arm64_id::granule_status(c.mmfr0), c.status);
		EXPECT_EQ(arm64_id::tcr_ips(c.mmfr0), c.ips);
	}
}

TEST(BootId, SignedFieldsReadNegativeFromEight)
{
	const struct {
		u64 reg;
		unsigned shift;
		s64 value;
	} cases[] = {
		{0x0, 28, 0},
		{0x10000000, 28, 1},
		{0x70000000, 28, 7},
		{0x80000000, 28, -8},
		{0xf0000000, 28, -1},
		{0x0f00, 8, -1}, // PMUVer of an implementer's own PMU
		{0xfffffffff1ffffffULL, 24, 1}, // neighbours do not leak in
		{0xf000000000000000ULL, 60, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reg);
		EXPECT_EQ(arm64_id::signed_field(c.reg, c.shift), c.value);
		EXPECT_EQ(arm64_id::field(c.reg, c.shift), (u64)c.value & 0xf);
	}
}

} // namespace
