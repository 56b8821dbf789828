#include <gtest/gtest.h>

#include <string>

#include "../../../kernel/time/tests/time_fixture.h"

#include <ombri/clocksource_mmio.h>
#include <ombri/errno.h>

namespace {

using namespace time_fixture;

std::string read_available()
{
	char buf[4096];
	ssize_t n = available_clocksource_show(buf);
	return std::string(buf, (size_t)n);
}

class ClocksourceMmio : public TimeTest {};

TEST_F(ClocksourceMmio, ReadersAndRegistration)
{
	alignas(8) static u32 reg;
	EXPECT_EQ(clocksource_mmio_init(&reg, "bad15", 1000000, 100, 15, clocksource_mmio_readl_up), -EINVAL);
	EXPECT_EQ(clocksource_mmio_init(&reg, "bad65", 1000000, 100, 65, clocksource_mmio_readl_up), -EINVAL);
	EXPECT_EQ(read_available().find("bad"), std::string::npos);

	ASSERT_EQ(clocksource_mmio_init(&reg, "down24", 1000000, 100, 24, clocksource_mmio_readl_down), 0);
	EXPECT_NE(read_available().find("down24"), std::string::npos);

	struct mmio_clocksource m = {};
	m.counter_reg = &reg;
	m.clksrc.mask = CLOCKSOURCE_MASK(24);
	const struct {
		u32 val;
		u64 (*read)(struct clocksource *);
		u64 mask, want;
	} cases[] = {
		{ 0, clocksource_mmio_readl_down, CLOCKSOURCE_MASK(24), 0xFFFFFF },
		{ 0x10, clocksource_mmio_readl_down, CLOCKSOURCE_MASK(24), 0xFFFFEF },
		{ 0x12345678, clocksource_mmio_readl_up, CLOCKSOURCE_MASK(32), 0x12345678 },
		{ 0x1234, clocksource_mmio_readw_up, CLOCKSOURCE_MASK(16), 0x1234 },
		{ 0x0001, clocksource_mmio_readw_down, CLOCKSOURCE_MASK(16), 0xFFFE },
	};
	for (const auto &c : cases) {
		reg = c.val;
		m.clksrc.mask = c.mask;
		EXPECT_EQ(c.read(&m.clksrc), c.want) << std::hex << c.val;
	}
}

} // namespace
