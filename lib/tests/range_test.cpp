// Range lists: a table of add, merge, subtract and compaction cases over small arrays.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console_text.h"

#include <ombri/range.h>

namespace {

using ranges = std::vector<std::pair<u64, u64>>;

ranges as_pairs(const struct range *r, int n)
{
	ranges out;
	for (int i = 0; i < n; i++)
		out.push_back({r[i].start, r[i].end});
	return out;
}

std::string captured(const std::function<void()> &fn)
{
	testing::internal::CaptureStderr();
	fn();
	return console_text::without_prefixes(testing::internal::GetCapturedStderr());
}

TEST(Range, AddAndMerge)
{
	struct range r[4] = {};
	int n = add_range(r, 4, 0, 5, 5);
	EXPECT_EQ(n, 0) << "an empty interval changes nothing";
	EXPECT_EQ(add_range(r, 4, 0, 6, 5), 0);
	n = add_range(r, 4, 0, 0, 10);
	n = add_range(r, 4, n, 20, 30);
	EXPECT_EQ(n, 2);
	// Touching on both sides: one slot covers all three.
	n = add_range_with_merge(r, 4, n, 10, 20);
	EXPECT_EQ(n, 1);
	EXPECT_EQ(as_pairs(r, 4), (ranges{{0, 30}, {0, 0}, {0, 0}, {0, 0}}));
	// A gap of one keeps them apart; an overlap merges.
	n = add_range_with_merge(r, 4, n, 31, 40);
	EXPECT_EQ(as_pairs(r, n), (ranges{{0, 30}, {31, 40}}));
	n = add_range_with_merge(r, 4, n, 35, 50);
	EXPECT_EQ(as_pairs(r, n), (ranges{{0, 30}, {31, 50}}));
	EXPECT_EQ(add_range_with_merge(r, 4, n, 7, 7), n);
	// Full: plain adds stop at the capacity.
	struct range full[2] = {{0, 1}, {2, 3}};
	EXPECT_EQ(add_range(full, 2, 2, 5, 6), 2);
}

TEST(Range, Subtract)
{
	struct {
		ranges before;
		u64 start, end;
		ranges after;
	} cases[] = {
		{{{0, 10}, {0, 0}}, 0, 10, {{0, 0}, {0, 0}}},   // covers the slot
		{{{0, 10}, {0, 0}}, 0, 4, {{4, 10}, {0, 0}}},   // its start
		{{{0, 10}, {0, 0}}, 6, 12, {{0, 6}, {0, 0}}},   // its end
		{{{0, 10}, {0, 0}}, 5, 6, {{0, 5}, {6, 10}}},   // inside: split into the free slot
		{{{0, 10}, {0, 0}}, 10, 20, {{0, 10}, {0, 0}}}, // touches only
		{{{0, 10}, {0, 0}}, 6, 6, {{0, 10}, {0, 0}}},   // empty interval
	};
	for (auto &c : cases) {
		struct range r[2];
		for (int i = 0; i < 2; i++)
			r[i] = {c.before[(size_t)i].first, c.before[(size_t)i].second};
		subtract_range(r, 2, c.start, c.end);
		EXPECT_EQ(as_pairs(r, 2), c.after) << c.start << ".." << c.end;
	}
	// No free slot for the tail: it is lost, with a message.
	struct range full[2] = {{0, 10}, {20, 30}};
	std::string log = captured([&] { subtract_range(full, 2, 5, 6); });
	EXPECT_EQ(log, "subtract_range: run out of slot in ranges\n");
	EXPECT_EQ(as_pairs(full, 2), (ranges{{0, 5}, {20, 30}}));
}

TEST(Range, CleanAndSort)
{
	struct range r[4] = {{0, 0}, {30, 40}, {0, 0}, {10, 20}};
	EXPECT_EQ(clean_sort_range(r, 4), 2);
	EXPECT_EQ(as_pairs(r, 4), (ranges{{10, 20}, {30, 40}, {0, 0}, {0, 0}}));
	struct range all[3] = {{5, 6}, {1, 2}, {3, 4}};
	EXPECT_EQ(clean_sort_range(all, 3), 3);
	EXPECT_EQ(as_pairs(all, 3), (ranges{{1, 2}, {3, 4}, {5, 6}}));
	struct range none[2] = {};
	EXPECT_EQ(clean_sort_range(none, 2), 0);
	struct range some[3] = {{9, 10}, {1, 2}, {0, 0}};
	sort_range(some, 2);
	EXPECT_EQ(as_pairs(some, 3), (ranges{{1, 2}, {9, 10}, {0, 0}}));
}

} // namespace
