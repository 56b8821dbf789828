// Bad-block lists: long ranges split into full entries, neighbours merged up to (but not
// at) the longest length, clears that split an entry and their refusal on a full table,
// the acknowledgement answers of a check, the text interface's accepted and refused forms,
// and the shown text's limit of one page.
#include "../../mm/tests/page_alloc_fixture.h"

#include <string>
#include <utility>
#include <vector>

#include <ombri/badblocks.h>
#include <ombri/errno.h>

using page_alloc_test::slab_boot;

namespace {

struct entry {
	unsigned long long start;
	int len;
	bool ack;
	bool operator==(const entry &o) const { return start == o.start && len == o.len && ack == o.ack; }
};

std::vector<entry> entries(struct badblocks *bb)
{
	std::vector<entry> v;
	for (int i = 0; i < bb->count; i++)
		v.push_back({BB_OFFSET(bb->page[i]), (int)BB_LEN(bb->page[i]), BB_ACK(bb->page[i])});
	return v;
}

// Fills the table with 512 one-sector entries two sectors apart, from sector first.
void fill(struct badblocks *bb, unsigned long long first)
{
	for (int i = 0; i < MAX_BADBLOCKS; i++)
		bb->page[i] = BB_MAKE(first + 2ULL * (unsigned)i, 1, 1);
	bb->count = MAX_BADBLOCKS;
}

class BadBlocks : public slab_boot {
protected:
	struct badblocks bb = {};
	void SetUp() override
	{
		slab_boot::SetUp();
		ASSERT_EQ(badblocks_init(&bb, 1), 0);
	}
	void TearDown() override
	{
		badblocks_exit(&bb);
		slab_boot::TearDown();
	}
};

} // namespace

TEST_F(BadBlocks, LongRangeSplitsIntoFullEntries)
{
	EXPECT_EQ(badblocks_set(&bb, 0, 1000, 1), 0);
	EXPECT_EQ(entries(&bb), (std::vector<entry>{{0, 512, true}, {512, 488, true}}));
	EXPECT_EQ(bb.changed, 1);
	sector_t first = 0;
	int len = 0;
	EXPECT_EQ(badblocks_check(&bb, 600, 1, &first, &len), 1);
	EXPECT_EQ(first, 512u);
	EXPECT_EQ(len, 488);
	// Just past the recorded range, and just before it in a fresh list.
	EXPECT_EQ(badblocks_check(&bb, 1000, 8, &first, &len), 0);
	EXPECT_EQ(badblocks_check(&bb, 999, 1, &first, &len), 1);
}

TEST_F(BadBlocks, NeighboursMergeUpToTheLongestLength)
{
	// An entry touching the end of another grows it.
	ASSERT_EQ(badblocks_set(&bb, 100, 10, 1), 0);
	EXPECT_EQ(badblocks_set(&bb, 110, 5, 1), 0);
	EXPECT_EQ(entries(&bb), (std::vector<entry>{{100, 15, true}}));

	// Covering an unacknowledged entry exactly with an acknowledged range acknowledges it;
	// a smaller acknowledged range inside one leaves it unacknowledged.
	struct badblocks b2 = {};
	ASSERT_EQ(badblocks_init(&b2, 1), 0);
	ASSERT_EQ(badblocks_set(&b2, 100, 10, 0), 0);
	EXPECT_EQ(b2.unacked_exist, 1);
	EXPECT_EQ(badblocks_set(&b2, 100, 10, 1), 0);
	EXPECT_EQ(entries(&b2), (std::vector<entry>{{100, 10, true}}));
	EXPECT_EQ(b2.unacked_exist, 0);
	ASSERT_EQ(badblocks_set(&b2, 200, 10, 0), 0);
	EXPECT_EQ(badblocks_set(&b2, 202, 3, 1), 0);
	EXPECT_EQ(entries(&b2), (std::vector<entry>{{100, 10, true}, {200, 10, false}}));
	badblocks_exit(&b2);

	// A range growing one entry up to another: the two are joined only when the union
	// is shorter than 512 (an entry grows to 512 itself, but two never join at 512).
	for (auto [second, joined] : {std::pair{312, false}, std::pair{311, true}}) {
		struct badblocks b = {};
		ASSERT_EQ(badblocks_init(&b, 1), 0);
		ASSERT_EQ(badblocks_set(&b, 0, 100, 1), 0);
		ASSERT_EQ(badblocks_set(&b, 200, second, 1), 0);
		ASSERT_EQ(badblocks_set(&b, 100, 100, 1), 0);
		if (joined)
			EXPECT_EQ(entries(&b), (std::vector<entry>{{0, 511, true}})) << second;
		else
			EXPECT_EQ(entries(&b), (std::vector<entry>{{0, 200, true}, {200, 312, true}})) << second;
		badblocks_exit(&b);
	}
	// One entry grows to exactly 512 by itself.
	struct badblocks b4 = {};
	ASSERT_EQ(badblocks_init(&b4, 1), 0);
	ASSERT_EQ(badblocks_set(&b4, 0, 100, 1), 0);
	ASSERT_EQ(badblocks_set(&b4, 100, 413, 1), 0);
	EXPECT_EQ(entries(&b4), (std::vector<entry>{{0, 512, true}, {512, 1, true}}));
	badblocks_exit(&b4);
	struct badblocks b3 = {};
	ASSERT_EQ(badblocks_init(&b3, 1), 0);
	ASSERT_EQ(badblocks_set(&b3, 0, 10, 1), 0);
	ASSERT_EQ(badblocks_set(&b3, 20, 10, 1), 0);
	ASSERT_EQ(badblocks_set(&b3, 10, 10, 1), 0);
	EXPECT_EQ(entries(&b3), (std::vector<entry>{{0, 30, true}}));
	badblocks_exit(&b3);
}

TEST_F(BadBlocks, ClearSplitsAndRefusesOnAFullTable)
{
	ASSERT_EQ(badblocks_set(&bb, 100, 10, 1), 0);
	bb.changed = 0;
	EXPECT_EQ(badblocks_clear(&bb, 104, 2), 0);
	EXPECT_EQ(entries(&bb), (std::vector<entry>{{100, 4, true}, {106, 4, true}}));
	EXPECT_EQ(bb.changed, 1);
	// Clearing a head, a tail and a whole entry.
	EXPECT_EQ(badblocks_clear(&bb, 100, 2), 0);
	EXPECT_EQ(badblocks_clear(&bb, 108, 2), 0);
	EXPECT_EQ(entries(&bb), (std::vector<entry>{{102, 2, true}, {106, 2, true}}));
	EXPECT_EQ(badblocks_clear(&bb, 100, 20), 0);
	EXPECT_EQ(bb.count, 0);

	// With 512 entries in use the split has no room; nothing changes.
	fill(&bb, 0);
	bb.page[MAX_BADBLOCKS - 1] = BB_MAKE(100000, 10, 1);
	bb.changed = 0;
	std::vector<entry> before = entries(&bb);
	EXPECT_EQ(badblocks_clear(&bb, 100004, 2), -ENOSPC);
	EXPECT_EQ(entries(&bb), before);
	EXPECT_EQ(bb.changed, 0);
	// A clear of the tail needs no new entry.
	EXPECT_EQ(badblocks_clear(&bb, 100008, 2), 0);
	EXPECT_EQ(BB_LEN(bb.page[MAX_BADBLOCKS - 1]), 8u);
}

TEST_F(BadBlocks, CheckAnswersByAcknowledgement)
{
	ASSERT_EQ(badblocks_set(&bb, 10, 10, 1), 0);
	ASSERT_EQ(badblocks_set(&bb, 30, 10, 0), 0);
	ASSERT_EQ(badblocks_set(&bb, 50, 10, 1), 0);
	sector_t first = 0;
	int len = 0;
	struct {
		sector_t s;
		int n;
		int want;
		sector_t first;
	} cases[] = {
		{0, 10, 0, 0},	 // ends just before the first entry
		{0, 11, 1, 10},	 // its first sector
		{19, 1, 1, 10},	 // its last sector
		{20, 10, 0, 0},	 // the gap
		{15, 20, -1, 10}, // acknowledged and unacknowledged: the lowest reached
		{45, 10, 1, 50},
		{35, 20, -1, 30},
	};
	for (auto &c : cases) {
		first = 0;
		EXPECT_EQ(badblocks_check(&bb, c.s, c.n, &first, &len), c.want) << c.s << "+" << c.n;
		if (c.want)
			EXPECT_EQ(first, c.first) << c.s << "+" << c.n;
	}
	// Blocks of 8 sectors: a partly touched block counts.
	struct badblocks b8 = {};
	ASSERT_EQ(badblocks_init(&b8, 1), 0);
	b8.shift = 3;
	ASSERT_EQ(badblocks_set(&b8, 9, 1, 1), 0); // block 1
	EXPECT_EQ(entries(&b8), (std::vector<entry>{{1, 1, true}}));
	EXPECT_EQ(badblocks_check(&b8, 15, 1, &first, &len), 1);
	EXPECT_EQ(badblocks_check(&b8, 16, 1, &first, &len), 0);
	// A clear of less than a whole block leaves it bad.
	EXPECT_EQ(badblocks_clear(&b8, 8, 7), 0);
	EXPECT_EQ(b8.count, 1);
	EXPECT_EQ(badblocks_clear(&b8, 8, 8), 0);
	EXPECT_EQ(b8.count, 0);
	badblocks_exit(&b8);
}

TEST_F(BadBlocks, FullTable)
{
	fill(&bb, 1000);
	bb.changed = 0;
	EXPECT_EQ(badblocks_set(&bb, 10, 1, 1), 1);
	EXPECT_EQ(bb.changed, 1);
	EXPECT_EQ(bb.count, MAX_BADBLOCKS);
	EXPECT_EQ(badblocks_store(&bb, "10 1", 4, 0), -ENOSPC);
	// A range joining an existing entry still fits.
	// (1000, 1) grows over 1001 and meets (1002, 1): one entry of 3.
	EXPECT_EQ(badblocks_set(&bb, 1001, 1, 1), 0);
	EXPECT_EQ(BB_LEN(bb.page[0]), 3u);
	EXPECT_EQ(bb.count, MAX_BADBLOCKS - 1);

	struct badblocks off = {};
	ASSERT_EQ(badblocks_init(&off, 0), 0);
	EXPECT_EQ(badblocks_set(&off, 0, 1, 1), 1);
	char page[4096];
	EXPECT_EQ(badblocks_show(&off, page, 0), 0);
	badblocks_exit(&off);
}

TEST_F(BadBlocks, StoreAcceptsTwoNumbersAndANewlineOnly)
{
	struct {
		const char *text;
		ssize_t want;
	} cases[] = {
		{"100 8", 5}, {"200 8\n", 6}, {"300 8x", -EINVAL}, {"300 8 ", -EINVAL},
		{"300 0", -EINVAL}, {"300 -1", -EINVAL}, {"300", -EINVAL}, {"", -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(badblocks_store(&bb, c.text, strlen(c.text), 0), c.want) << c.text;
	EXPECT_EQ(entries(&bb), (std::vector<entry>{{100, 8, true}, {200, 8, true}}));
	EXPECT_EQ(badblocks_store(&bb, "400 2\n", 6, 1), 6);
	EXPECT_EQ(bb.unacked_exist, 1);

	char page[4096];
	ASSERT_EQ(badblocks_show(&bb, page, 0), 18);
	EXPECT_STREQ(page, "100 8\n200 8\n400 2\n");
	ASSERT_EQ(badblocks_show(&bb, page, 1), 6);
	EXPECT_STREQ(page, "400 2\n");
	ack_all_badblocks(&bb); // not saved yet: nothing happens
	EXPECT_EQ(bb.unacked_exist, 1);
	bb.changed = 0;
	ack_all_badblocks(&bb);
	EXPECT_EQ(bb.unacked_exist, 0);
	EXPECT_EQ(badblocks_show(&bb, page, 1), 0);
	EXPECT_STREQ(page, "");
}

TEST_F(BadBlocks, ShowStaysInsideOnePage)
{
	// 512 lines of 17 + 1 + 3 + 1 characters would be 11,264 characters.
	for (int i = 0; i < MAX_BADBLOCKS; i++)
		bb.page[i] = BB_MAKE(100000000000000000ULL / 8 + 1000ULL * (unsigned)i, 512, 1);
	bb.count = MAX_BADBLOCKS;
	std::vector<char> page(4096 + 64, 'Z');
	ssize_t n = badblocks_show(&bb, page.data(), 0);
	EXPECT_EQ(n, 4095);
	EXPECT_EQ(page[4095], '\0');
	EXPECT_EQ(page[4096], 'Z');
	EXPECT_EQ(strlen(page.data()), 4095u);
	EXPECT_EQ(std::string(page.data(), 23), "12500000000000000 512\n1");
}
