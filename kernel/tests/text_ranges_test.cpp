// Which addresses are kernel text: each section's bounds on both sides, and the init text
// while the system boots but not once it runs (saved traces may still name it).
#include <gtest/gtest.h>

#include <ombri/extable.h>
#include <ombri/kernel.h>

namespace {

struct TextRanges : testing::Test {
	void SetUp() override
	{
		host_kernel_sections = {0x10000, 0x20000, 0x30000, 0x31000, 0x40000, 0x48000};
	}
	void TearDown() override
	{
		host_kernel_sections = {};
		system_state = SYSTEM_BOOTING;
	}
};

struct range_case {
	unsigned long addr;
	int core_booting, core_running, any_running, init, data;
};

TEST_F(TextRanges, BoundsOnBothSides)
{
	const range_case cases[] = {
		{0xffff, 0, 0, 0, 0, 0},  {0x10000, 1, 1, 1, 0, 0}, {0x1ffff, 1, 1, 1, 0, 0},
		{0x20000, 0, 0, 0, 0, 0}, // one byte past the end of the text
		{0x2ffff, 0, 0, 0, 0, 0}, {0x30000, 1, 0, 1, 1, 0}, {0x30fff, 1, 0, 1, 1, 0},
		{0x31000, 0, 0, 0, 0, 0}, {0x3ffff, 0, 0, 0, 0, 0}, {0x40000, 0, 0, 0, 0, 1},
		{0x47fff, 0, 0, 0, 0, 1}, {0x48000, 0, 0, 0, 0, 0},
	};
	for (const range_case &c : cases) {
		SCOPED_TRACE(std::to_string(c.addr));
		system_state = SYSTEM_BOOTING;
		EXPECT_EQ(core_kernel_text(c.addr), c.core_booting);
		EXPECT_EQ(kernel_text_address(c.addr), c.core_booting);
		EXPECT_EQ(func_ptr_is_kernel_text((void *)c.addr), c.core_booting);
		system_state = SYSTEM_RUNNING;
		EXPECT_EQ(core_kernel_text(c.addr), c.core_running);
		EXPECT_EQ(kernel_text_address(c.addr), c.core_running);
		EXPECT_EQ(__kernel_text_address(c.addr), c.any_running);
		EXPECT_EQ(init_kernel_text(c.addr), c.init);
		EXPECT_EQ(core_kernel_data(c.addr), c.data);
	}
}

TEST_F(TextRanges, AFaultWithoutAnEntryHasNoFixup)
{
	EXPECT_EQ(search_exception_tables(0x10004), nullptr);
}

} // namespace
