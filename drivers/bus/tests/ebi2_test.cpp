// The EBI2 chip-select programming over register blocks filled with a pattern, from the
// children of a dtc-built tree: enable masks, capped timings, timings left unwritten.
#include "../../of/tests/of_fixture.h"

#include <string>

#include <ombri/bnqe-ebi2.h>

namespace {

struct Ebi2 : of_test::live_tree {
	Ebi2() : live_tree("ebi2") {}
};

constexpr u32 PATTERN = 0xa5a5a5a5;

u32 &word(u8 *base, unsigned long off) { return *reinterpret_cast<u32 *>(base + off); }

TEST_F(Ebi2, ChipSelectsAndTimingsFromTheChildren)
{
	alignas(4) u8 cs[4];
	alignas(4) u8 xmem[0x40];
	for (unsigned long off = 0; off < sizeof(xmem); off += 4)
		word(xmem, off) = PATTERN;
	// As the probe leaves it: every chip select off, the other bits untouched.
	word(cs, 0) = PATTERN & ~0x3ffu;
	of_test::log_capture cap;
	int n = bnqe_ebi2_setup_chipselects(path("/ebi2@1a100000"), cs, xmem);
	std::string log = cap.text();
	EXPECT_EQ(n, 4) << "CS 0, 2, 3, 5; not 6, not the disabled one";
	EXPECT_EQ(word(cs, 0), (PATTERN & ~0x3ffu) | 0x003 | 0x010 | 0x020 | 0x300);

	// CS0: 3 << 24 | 31 << 16 | 28 << 8 | 9 << 4 | 9 and the address-hold bit.
	const struct {
		unsigned long off;
		u32 want;
	} regs[] = {
		{0x08, 0x031f1c99}, {0x28, 0x00000020},	// CS0
		{0x0c, PATTERN}, {0x2c, PATTERN},	// CS1: no device
		{0x10, 0xf0ff0000}, {0x30, 0x0f030000},	// CS2: capped values
		{0x14, PATTERN}, {0x34, PATTERN},	// CS3: no timings, none written
		{0x18, PATTERN}, {0x38, PATTERN},	// CS4: disabled
		{0x1c, 0x0000000f}, {0x3c, PATTERN},	// CS5: a slow value only
	};
	for (const auto &r : regs)
		EXPECT_EQ(word(xmem, r.off), r.want) << std::hex << r.off;

	for (const char *line : {"too high value for bnqe,xmem-recovery-cycles: 16, capped at 15\n",
				 "too high value for bnqe,xmem-write-delta-cycles: 300, capped at 255\n",
				 "invalid chipselect 6, we only support 0-5\n",
				 "CS0: SLOW CFG 0x031f1c99, FAST CFG 0x00000020\n",
				 "CS3: SLOW CFG 0x00000000, FAST CFG 0x00000000\n"})
		EXPECT_NE(log.find(line), std::string::npos) << line << log;
	EXPECT_EQ(log.find("CS6"), std::string::npos) << log;
	EXPECT_EQ(log.find("CS4"), std::string::npos) << log;
}

TEST_F(Ebi2, ChildWithoutRegEndsTheSetUp)
{
	alignas(4) u8 cs[4] = {};
	alignas(4) u8 xmem[0x40] = {};
	EXPECT_EQ(bnqe_ebi2_setup_chipselects(path("/ebi2-noreg@1a200000"), cs, xmem), -EINVAL);
	EXPECT_EQ(word(cs, 0), 0u);
}

} // namespace
