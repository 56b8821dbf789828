// Page counters: try-charging at the limit of each level and the undo below a failing
// level, protected usage summed into the parent, resizing below usage, and the parse of
// limits written by user space (including empty and overflowing texts).
#include <gtest/gtest.h>

#include <string>

#include <ombri/errno.h>
#include <ombri/page_counter.h>

namespace {

struct three_levels {
	struct page_counter top, mid, leaf;
	three_levels()
	{
		page_counter_init(&top, nullptr);
		page_counter_init(&mid, &top);
		page_counter_init(&leaf, &mid);
	}
	long usage(struct page_counter &c) { return atomic_long_read(&c.usage); }
};

TEST(PageCounter, TryChargeAtEachSideOfTheLimit)
{
	three_levels t;
	t.mid.max = 10;
	page_counter_charge(&t.leaf, 9);
	struct page_counter *fail = nullptr;
	ASSERT_TRUE(page_counter_try_charge(&t.leaf, 1, &fail));
	EXPECT_EQ(t.usage(t.leaf), 10);
	EXPECT_EQ(t.usage(t.mid), 10);
	EXPECT_EQ(t.usage(t.top), 10);
	EXPECT_EQ(t.mid.watermark, 10u);

	EXPECT_FALSE(page_counter_try_charge(&t.leaf, 1, &fail));
	EXPECT_EQ(fail, &t.mid);
	EXPECT_EQ(t.mid.failcnt, 1u);
	EXPECT_EQ(t.leaf.failcnt, 0u);
	EXPECT_EQ(t.usage(t.leaf), 10);
	EXPECT_EQ(t.usage(t.mid), 10);
	EXPECT_EQ(t.usage(t.top), 10);
	EXPECT_EQ(t.mid.watermark, 10u);
}

TEST(PageCounter, FailureAtTheTopUndoesTheLevelsBelow)
{
	three_levels t;
	t.top.max = 4;
	struct page_counter *fail = nullptr;
	EXPECT_FALSE(page_counter_try_charge(&t.leaf, 5, &fail));
	EXPECT_EQ(fail, &t.top);
	EXPECT_EQ(t.usage(t.leaf), 0);
	EXPECT_EQ(t.usage(t.mid), 0);
	EXPECT_EQ(t.usage(t.top), 0);
	EXPECT_EQ(t.top.failcnt, 1u);
	// The undone charge leaves the watermarks of the levels it passed (a racy maximum).
	ASSERT_TRUE(page_counter_try_charge(&t.leaf, 4, &fail));
	page_counter_uncharge(&t.leaf, 4);
	EXPECT_EQ(t.usage(t.top), 0);
	EXPECT_EQ(t.top.watermark, 4u);
}

TEST(PageCounter, MinProtectionFollowsUsageIntoTheParent)
{
	three_levels t;
	page_counter_set_min(&t.leaf, 100);
	page_counter_charge(&t.leaf, 90);
	EXPECT_EQ(atomic_long_read(&t.leaf.min_usage), 90);
	EXPECT_EQ(atomic_long_read(&t.mid.children_min_usage), 90);
	// Usage above min protects nothing: 110 takes all 90 away again.
	page_counter_charge(&t.leaf, 20);
	EXPECT_EQ(atomic_long_read(&t.leaf.min_usage), 0);
	EXPECT_EQ(atomic_long_read(&t.mid.children_min_usage), 0);
	// Back at exactly min: all of it protected.
	page_counter_uncharge(&t.leaf, 10);
	EXPECT_EQ(atomic_long_read(&t.leaf.min_usage), 100);
	EXPECT_EQ(atomic_long_read(&t.mid.children_min_usage), 100);

	page_counter_set_low(&t.mid, 50);
	EXPECT_EQ(atomic_long_read(&t.mid.low_usage), 0);  // 100 > 50
	page_counter_uncharge(&t.leaf, 50);
	EXPECT_EQ(atomic_long_read(&t.mid.low_usage), 50);
	EXPECT_EQ(atomic_long_read(&t.top.children_low_usage), 50);
	EXPECT_EQ(atomic_long_read(&t.top.children_min_usage), 0);
}

TEST(PageCounter, SetMaxBelowUsageIsBusy)
{
	three_levels t;
	page_counter_charge(&t.leaf, 8);
	EXPECT_EQ(page_counter_set_max(&t.leaf, 7), -EBUSY);
	EXPECT_EQ(t.leaf.max, PAGE_COUNTER_MAX);
	EXPECT_EQ(page_counter_set_max(&t.leaf, 8), 0);
	EXPECT_EQ(t.leaf.max, 8u);
}

TEST(PageCounter, CancelTouchesOneLevel)
{
	three_levels t;
	page_counter_charge(&t.leaf, 3);
	page_counter_cancel(&t.leaf, 3);
	EXPECT_EQ(t.usage(t.leaf), 0);
	EXPECT_EQ(t.usage(t.mid), 3);
	EXPECT_EQ(t.usage(t.top), 3);
}

struct parse_case {
	const char *text, *max_word;
	int err;
	unsigned long pages;
};

TEST(PageCounter, Memparse)
{
	const unsigned long M = 0x7ffffffffffffUL;  // the largest limit, 2^51 - 1 pages
	const parse_case cases[] = {
		{"max", "max", 0, M},
		{"-1", "-1", 0, M},
		{"max", "-1", -EINVAL, 0},
		{"-1", "max", -EINVAL, 0},
		{"1G", "max", 0, 262144},
		{"1g", "max", 0, 262144},
		{"32M", "max", 0, 8192},
		{"4K", "max", 0, 1},
		{"4095", "max", 0, 0},
		{"4096", "max", 0, 1},
		{"4097", "max", 0, 1},
		{"8191", "max", 0, 1},
		{"8192", "max", 0, 2},
		{"0", "max", 0, 0},
		{"0x1000", "max", 0, 1},
		{"010000", "max", 0, 1},  // octal 4096
		{"10x", "max", -EINVAL, 0},
		{"1.5G", "max", -EINVAL, 0},
		{"-5", "max", -EINVAL, 0},
		{"", "max", -EINVAL, 0},
		{"K", "max", -EINVAL, 0},
		{"0x", "max", -EINVAL, 0},
		{"1GB", "max", -EINVAL, 0},
		{"4096 ", "max", -EINVAL, 0},
		// The largest limit in bytes and the byte after it.
		{"9223372036854771712", "max", 0, M},
		{"9223372036854775807", "max", 0, M},
		{"9223372036854775808", "max", 0, M},
		// Largest 64-bit count, and the first count past it: no wrap to a small limit.
		{"18446744073709551615", "max", 0, M},
		{"18446744073709551616", "max", 0, M},
		{"99999999999999999999999", "max", 0, M},
		{"16E", "max", 0, M},
		{"15E", "max", 0, M},
		{"8E", "max", 0, M},
		{"7E", "max", 0, 0x7000000000000UL},
		{"17179869184G", "max", 0, M},  // 2^64 bytes
		{"2097151T", "max", 0, 0x1fffff0000000UL},
	};
	for (const auto &c : cases) {
		unsigned long pages = 12345;
		int err = page_counter_memparse(c.text, c.max_word, &pages);
		EXPECT_EQ(err, c.err) << '"' << c.text << '"';
		if (!c.err)
			EXPECT_EQ(pages, c.pages) << '"' << c.text << '"';
		else
			EXPECT_EQ(pages, 12345u) << '"' << c.text << '"';
	}
}

} // namespace
