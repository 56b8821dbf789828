#include <gtest/gtest.h>

#include <string>

#include "page_alloc_fixture.h"
#include "../../lib/tests/console_text.h"
#include <ombri/gfp.h>

using namespace page_alloc_test;

namespace {

// One page freed to this CPU's list with one field of the free-time checks wrong: each is
// reported with its own reason and the page is never handed out again; a clean page goes
// back to the list and is the next one handed out. The list keeps what it is given (a
// high mark well above what the test frees), so only the check at free time can stop a
// bad page. Fewer than 60 reports in this process, so none is suppressed.
TEST(PageFreeCheck, EachFieldStopsTheFree)
{
	host_mm_init(kBase, 16 << 20);
	pageset_update(&zone_pageset(normal_zone(), 0)->pcp, 64, 8);
	struct page *const clean = alloc_pages(__GFP_NOWARN, 0);
	ASSERT_NE(clean, nullptr);

	struct bad_field {
		const char *name;
		void (*spoil)(struct page *);
		const char *reason;
	};
	const bad_field cases[] = {
		{"mapcount", [](struct page *p) { atomic_set(&p->_mapcount, 0); }, "nonzero mapcount"},
		{"mapcount below -1", [](struct page *p) { atomic_set(&p->_mapcount, -2); }, "nonzero mapcount"},
		{"mapping", [](struct page *p) { p->mapping = (struct address_space *)0x1000; }, "non-NULL mapping"},
		{"refcount", [](struct page *p) { set_page_count(p, 1); }, "nonzero _refcount"},
		{"checked flag", [](struct page *p) { p->flags |= 1UL << PG_lru; },
		 "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"},
		{"cgroup", [](struct page *p) { p->mem_cgroup = (struct mem_cgroup *)0x2000; },
		 "page still charged to cgroup"},
	};
	for (const bad_field &c : cases) {
		SCOPED_TRACE(c.name);
		struct page *p = alloc_pages(__GFP_NOWARN, 0);
		ASSERT_NE(p, nullptr);
		set_page_count(p, 0);
		c.spoil(p);
		testing::internal::CaptureStderr();
		free_unref_page(p);
		std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
		EXPECT_NE(out.find("BUG: Bad page state in process"), std::string::npos) << out;
		EXPECT_NE(out.find(std::string("page dumped because: ") + c.reason + "\n"), std::string::npos) << out;
		// Whatever the list gives next, it is not the bad page.
		struct page *next = alloc_pages(__GFP_NOWARN, 0);
		EXPECT_NE(next, p);
		__free_pages(next, 0);
	}

	// A clean page freed raises no report and is the next one taken (lists are LIFO).
	testing::internal::CaptureStderr();
	__free_pages(clean, 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr().find("Bad page state"), std::string::npos);
	EXPECT_EQ(alloc_pages(__GFP_NOWARN, 0), clean);
}

} // namespace
