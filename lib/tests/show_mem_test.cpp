// System-state queries: the node search on this one-node system and the memory summary.
#include <gtest/gtest.h>

#include "../../mm/tests/page_alloc_fixture.h"
#include "console_text.h"
#include <ombri/nodemask.h>
#include <ombri/reclaim.h>

using namespace page_alloc_test;

namespace {

TEST(NextNodeIn, OneNode)
{
	nodemask_t m = {};
	EXPECT_EQ(1, __next_node_in(0, &m)) << "empty: MAX_NUMNODES";
	// Node 0 is the only bit set. A search after node 0 runs off the end and starts over from the
	// front; a start of -1 finds it directly.
	set_bit(0, m.bits);
	EXPECT_EQ(0, __next_node_in(0, &m)) << "wraps to itself";
	EXPECT_EQ(0, __next_node_in(-1, &m));
}

TEST_F(slab_boot, ShowMemSummary)
{
	testing::internal::CaptureStderr();
	show_mem(0, NULL);
	// With the console prefixes removed, a pattern with a newline on both sides matches one whole
	// line of the report.
	std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(std::string::npos, out.find("Mem-Info:\n"));
	// A 64 MiB window: 16384 pages, all present.
	EXPECT_NE(std::string::npos, out.find("\n16384 pages RAM\n")) << out;
	EXPECT_NE(std::string::npos, out.find("\n0 pages HighMem/MovableOnly\n"));
	struct zone *z = normal_zone();
	// How much is reserved depends on what boot took, so the expected number is computed from the
	// zone instead of being fixed.
	std::string reserved = "\n" + std::to_string(z->present_pages - zone_managed_pages(z)) + " pages reserved\n";
	EXPECT_NE(std::string::npos, out.find(reserved)) << out;
	EXPECT_NE(std::string::npos, out.find("\n0 pages cma reserved\n"));
	EXPECT_LT(out.find("Mem-Info:"), out.find("pages RAM")) << "after the free-area report";
}

} // namespace
