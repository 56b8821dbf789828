#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_alloc_fixture.h"
#include "../../lib/tests/console_text.h"
#include <ombri/gfp.h>
#include <ombri/jiffies.h>
#include <ombri/panic.h>

#include <asm/host.h>

using namespace page_alloc_test;

namespace {

size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += what.size())
		n++;
	return n;
}

// Bad pages are reported in bursts of 60, then counted for a minute; a bad page is never
// reused. One process for this test: the burst state lives for the whole boot.
TEST(BadPage, BurstThenSuppressedCountAndTaint)
{
	host_mm_init(kBase, 16 << 20);
	std::vector<struct page *> pages;
	for (int i = 0; i < 101; i++) {
		struct page *p = alloc_pages(__GFP_NOWARN, 0);
		ASSERT_NE(p, nullptr);
		pages.push_back(p);
	}
	unsigned long free = zone_page_state(normal_zone(), NR_FREE_PAGES);
	EXPECT_FALSE(test_taint(TAINT_BAD_PAGE));

	host_jiffies = 10 * HZ;
	testing::internal::CaptureStderr();
	for (int i = 0; i < 100; i++) {
		// Freed while still "mapped" somewhere: 100 reports within one second.
		pages[i]->mapping = (struct address_space *)0x1000;
		host_jiffies += 1;
		__free_pages(pages[i], 0);
	}
	std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(count(out, "BUG: Bad page state in process swapper  pfn:"), 60u);
	EXPECT_EQ(count(out, "page dumped because: non-NULL mapping"), 60u);
	EXPECT_EQ(count(out, "messages suppressed"), 0u);
	EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
	drain_all_pages(NULL);
	EXPECT_EQ(zone_page_state(normal_zone(), NR_FREE_PAGES), free) << "no bad page went back";

	host_jiffies += 61 * HZ;
	pages[100]->flags |= 1UL << PG_lru;
	testing::internal::CaptureStderr();
	__free_pages(pages[100], 0);
	out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("BUG: Bad page state: 40 messages suppressed\n"), std::string::npos) << out;
	EXPECT_EQ(count(out, "BUG: Bad page state in process"), 1u);
	EXPECT_NE(out.find("page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set"), std::string::npos) << out;
	EXPECT_NE(out.find("bad because of flags: 0x10("), std::string::npos) << out;
}

} // namespace
