// Kernel virtual mappings on the host: the window is reserved host address space whose
// mapped pages are backed by the RAM window, so what a test writes through a vmalloc
// address shows in the page behind it. The free space is checked against a model after
// random runs; the failure reports, the report lines, the block and range paths of
// vm_map_ram, the lazy purge and the alignment of I/O areas are checked by hand.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "page_alloc_fixture.h"
#include <asm/pgtable-prot.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>

using namespace page_alloc_test;

size_t vmap_free_ranges(unsigned long (*out)[2], size_t max, bool *tree_ok);

namespace {

constexpr unsigned long PAGE = 4096;

// What the kernel logged while it lived.
class log_capture {
public:
	log_capture() { ::testing::internal::CaptureStderr(); }
	const std::string &text()
	{
		if (!done_) {
			text_ = ::testing::internal::GetCapturedStderr();
			done_ = true;
		}
		return text_;
	}
	~log_capture() { text(); }

private:
	bool done_ = false;
	std::string text_;
};

class Vmalloc : public slab_boot {
protected:
	void SetUp() override
	{
		slab_boot::SetUp();
		// Past the allocation-failure report's rate limit, so each test sees its own.
		host_jiffies += 3000;
	}
	void TearDown() override
	{
		vm_unmap_aliases();
		slab_boot::TearDown();
	}
	static std::string info()
	{
		size_t n = vmallocinfo_print(nullptr, 0);
		std::string s(n + 1, '\0');
		vmallocinfo_print(s.data(), s.size());
		s.resize(n);
		return s;
	}
	static std::vector<std::pair<unsigned long, unsigned long>> free_ranges(bool *ok)
	{
		static unsigned long buf[4096][2];
		size_t n = vmap_free_ranges(buf, 4096, ok);
		EXPECT_LE(n, 4096u);
		std::vector<std::pair<unsigned long, unsigned long>> v;
		for (size_t i = 0; i < n && i < 4096; i++)
			v.push_back({buf[i][0], buf[i][1]});
		return v;
	}
	static std::vector<struct page *> pages(unsigned n)
	{
		std::vector<struct page *> v;
		for (unsigned i = 0; i < n; i++)
			v.push_back(alloc_page(GFP_KERNEL));
		return v;
	}
	static void put(std::vector<struct page *> &v)
	{
		for (auto *p : v)
			__free_page(p);
		v.clear();
	}
};

TEST_F(Vmalloc, MemoryIsThePagesBehindIt)
{
	auto *p = (unsigned char *)vmalloc(3 * PAGE);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(is_vmalloc_addr(p));
	for (unsigned i = 0; i < 3; i++) {
		p[i * PAGE + 5] = (unsigned char)(0x40 + i);
		struct page *pg = vmalloc_to_page(p + i * PAGE + 5);
		ASSERT_NE(pg, nullptr);
		EXPECT_EQ(((unsigned char *)page_address(pg))[5], 0x40 + i);
	}
	EXPECT_EQ(vmalloc_to_page(p + 3 * PAGE), nullptr) << "the guard page maps nothing";
	EXPECT_EQ(vmalloc_nr_pages(), 3u);
	auto *z = (unsigned char *)vzalloc(PAGE);
	ASSERT_NE(z, nullptr);
	for (unsigned i = 0; i < PAGE; i++)
		ASSERT_EQ(z[i], 0);
	vfree(z);
	// An address inside the area frees the whole area.
	vfree(p + PAGE);
	EXPECT_EQ(vmalloc_nr_pages(), 0u);
	EXPECT_EQ(find_vm_area(p), nullptr);
}

TEST_F(Vmalloc, SizesItCannotServeAreReported)
{
	{
		log_capture log;
		EXPECT_EQ(vmalloc(0), nullptr);
		EXPECT_NE(log.text().find("vmalloc: allocation failure: 0 bytes"), std::string::npos) << log.text();
	}
	// The report is rate-limited: one per test.
	unsigned long too_big = (totalram_pages() + 1) * PAGE;
	EXPECT_EQ(vmalloc(too_big), nullptr);
	EXPECT_EQ(vmalloc_nr_pages(), 0u);
}

TEST_F(Vmalloc, OnePageShowsTwoWithItsGuard)
{
	void *p = vmalloc(PAGE);
	ASSERT_NE(p, nullptr);
	std::string s = info();
	std::smatch m;
	ASSERT_TRUE(std::regex_search(s, m, std::regex("0x\\S+-0x\\S+ +8192 \\S+ pages=1 vmalloc\n"))) << s;
	vfree(p);
}

// Past the watermarks, so that what is free is exactly what can be had.
constexpr gfp_t kAnyPage = GFP_NOWAIT | __GFP_MEMALLOC | __GFP_NOWARN;

// Takes every page but n.
struct leave_pages {
	std::vector<struct page *> held;
	explicit leave_pages(unsigned n)
	{
		while (struct page *p = alloc_page(kAnyPage))
			held.push_back(p);
		for (unsigned i = 0; i < n && !held.empty(); i++) {
			__free_page(held.back());
			held.pop_back();
		}
	}
	~leave_pages()
	{
		for (auto *p : held)
			__free_page(p);
	}
};

TEST_F(Vmalloc, PartialPopulationIsReportedAndUndone)
{
	// Tables, records and the slabs they come from exist before memory runs short.
	vfree(vmalloc(5 * PAGE));
	vm_unmap_aliases();
	std::string text;
	{
		leave_pages three(3);
		log_capture log;
		EXPECT_EQ(__vmalloc(5 * PAGE, GFP_NOWAIT | __GFP_MEMALLOC, PAGE_KERNEL), nullptr);
		text = log.text();
		// The three pages it got are back, and no more.
		for (int i = 0; i < 3; i++) {
			struct page *p = alloc_page(kAnyPage);
			ASSERT_NE(p, nullptr) << i << text;
			three.held.push_back(p);
		}
		EXPECT_EQ(alloc_page(kAnyPage), nullptr);
	}
	EXPECT_NE(text.find("vmalloc: allocation failure, allocated 12288 of 24576 bytes"), std::string::npos) << text;
	EXPECT_EQ(vmalloc_nr_pages(), 0u);
}

TEST_F(Vmalloc, BadFreesOnlyWarn)
{
	auto *p = (char *)vmalloc(PAGE);
	{
		log_capture log;
		vfree(p + 1);
		EXPECT_NE(log.text().find("Trying to vfree() bad address"), std::string::npos);
	}
	EXPECT_NE(find_vm_area(p), nullptr);
	{
		log_capture log;
		vfree(p + 8 * PAGE);
		EXPECT_NE(log.text().find("Trying to vfree() nonexistent vm area"), std::string::npos);
	}
	vfree(p);
	EXPECT_EQ(find_vm_area(p), nullptr);
}

TEST_F(Vmalloc, MapRamUsesABlockUpToSixtyFourPages)
{
	auto pg = pages(65);
	log_capture log;
	EXPECT_EQ(vm_map_ram(pg.data(), 0, -1, PAGE_KERNEL), nullptr);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);

	void *small = vm_map_ram(pg.data(), 64, -1, PAGE_KERNEL);
	ASSERT_NE(small, nullptr);
	EXPECT_NE(info().find(" 4194304 vm_map_ram\n"), std::string::npos) << "a whole 4 MiB block" << info();
	void *big = vm_map_ram(pg.data(), 65, -1, PAGE_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_NE(info().find(" 266240 vm_map_ram\n"), std::string::npos) << "65 pages of its own, no guard";
	((char *)small)[PAGE * 63] = 'a';
	EXPECT_EQ(((char *)big)[PAGE * 63], 'a') << "both map the same pages";
	EXPECT_EQ(((char *)page_address(pg[63]))[0], 'a');
	vm_unmap_ram(big, 65);
	vm_unmap_ram(small, 64);
	put(pg);
}

// A retired block leaves the busy list at once, but its range is reused only after the
// purge; meanwhile the report lists it, after a last area that has a vm_struct.
TEST_F(Vmalloc, RetiredBlockWaitsForThePurge)
{
	auto pg = pages(64);
	std::vector<void *> maps;
	for (int i = 0; i < 16; i++) {
		maps.push_back(vm_map_ram(pg.data(), 64, -1, PAGE_KERNEL));
		ASSERT_NE(maps.back(), nullptr);
	}
	void *last = vmalloc(PAGE);
	ASSERT_GT((unsigned long)last, (unsigned long)maps[0]);
	for (void *m : maps)
		vm_unmap_ram(m, 64);
	std::string s = info();
	EXPECT_EQ(s.find("vm_map_ram"), std::string::npos) << s;
	EXPECT_NE(s.find(" 4194304 unpurged vm_area\n"), std::string::npos) << s;
	vm_unmap_aliases();
	EXPECT_EQ(info().find("unpurged"), std::string::npos);
	vfree(last);
	put(pg);
}

TEST_F(Vmalloc, IoAreasAreAlignedBySize)
{
	struct {
		unsigned long size, align;
	} cases[] = {{1, 4096}, {3UL << 20, 4UL << 20}, {4UL << 20, 4UL << 20}, {(4UL << 20) + 1, 8UL << 20},
		     {2UL << 30, 1UL << 30}};
	for (auto &c : cases) {
		// A small area first, so the lowest fit is not aligned by chance.
		struct vm_struct *pad = get_vm_area(PAGE, VM_IOREMAP);
		struct vm_struct *a = get_vm_area(c.size, VM_IOREMAP);
		ASSERT_NE(a, nullptr) << c.size;
		EXPECT_EQ((unsigned long)a->addr % c.align, 0u) << c.size;
		EXPECT_NE((unsigned long)a->addr % (c.align * 2), 1u);
		free_vm_area(a);
		free_vm_area(pad);
	}
}

// Three neighbours, the middle one freed and purged: a request of its size fills the hole
// exactly and no free range is left there.
TEST_F(Vmalloc, ExactFitLeavesNoFreeRange)
{
	struct vm_struct *a = get_vm_area(2 * PAGE, VM_NO_GUARD);
	struct vm_struct *b = get_vm_area(2 * PAGE, VM_NO_GUARD);
	struct vm_struct *c = get_vm_area(2 * PAGE, VM_NO_GUARD);
	ASSERT_TRUE(a && b && c);
	ASSERT_EQ((unsigned long)b->addr, (unsigned long)a->addr + 2 * PAGE);
	void *hole = b->addr;
	free_vm_area(b);
	vm_unmap_aliases();
	bool ok;
	auto before = free_ranges(&ok);
	ASSERT_TRUE(ok);
	struct vm_struct *d = get_vm_area(2 * PAGE, VM_NO_GUARD);
	ASSERT_EQ(d->addr, hole);
	auto after = free_ranges(&ok);
	EXPECT_TRUE(ok);
	EXPECT_EQ(after.size(), before.size() - 1);
	for (auto *v : {a, c, d})
		free_vm_area(v);
}

// Random reservations, frees and purges against a model of the busy ranges: after every
// purge the free list is exactly the complement of what is busy, merged and sorted, and
// every subtree maximum holds.
TEST_F(Vmalloc, FreeTreeEqualsTheModel)
{
	std::mt19937 rng(141);
	std::map<unsigned long, std::pair<unsigned long, struct vm_struct *>> busy;  // start -> end, area
	bool ok;
	vfree(vmalloc(PAGE));
	vm_unmap_aliases();
	// Ranges outside what the test reserves stay as they were.
	auto baseline = free_ranges(&ok);
	ASSERT_TRUE(ok);
	for (int step = 0; step < 600; step++) {
		unsigned op = rng() % 10;
		if (op < 6 || busy.empty()) {
			unsigned long pages = 1 + rng() % 40;
			unsigned long align = 1UL << (12 + rng() % 6);
			struct vm_struct *v = __get_vm_area(pages * PAGE, VM_NO_GUARD, VMALLOC_START, VMALLOC_END);
			(void)align;
			ASSERT_NE(v, nullptr);
			unsigned long s = (unsigned long)v->addr;
			auto next = busy.lower_bound(s);
			if (next != busy.end())
				ASSERT_LE(s + pages * PAGE, next->first);
			if (next != busy.begin())
				ASSERT_LE(std::prev(next)->second.first, s);
			busy[s] = {s + pages * PAGE, v};
		} else {
			auto it = busy.begin();
			std::advance(it, (long)(rng() % busy.size()));
			free_vm_area(it->second.second);
			busy.erase(it);
		}
		if (rng() % 4)
			continue;
		vm_unmap_aliases();
		auto got = free_ranges(&ok);
		ASSERT_TRUE(ok) << "step " << step;
		// The model: the baseline's free ranges less every busy range.
		std::vector<std::pair<unsigned long, unsigned long>> want;
		for (auto [fs, fe] : baseline) {
			unsigned long cur = fs;
			for (auto it = busy.lower_bound(0); it != busy.end(); ++it) {
				unsigned long bs = it->first, be = it->second.first;
				if (be <= cur || bs >= fe)
					continue;
				if (bs > cur)
					want.push_back({cur, bs});
				cur = be;
			}
			if (cur < fe)
				want.push_back({cur, fe});
		}
		ASSERT_EQ(got, want) << "step " << step;
	}
	for (auto &b : busy)
		free_vm_area(b.second.second);
}

TEST_F(Vmalloc, KvmallocFallsBackOnlyWhenItMaySleep)
{
	void *small = kvmalloc_node(8192, GFP_NOWAIT, -1);
	ASSERT_NE(small, nullptr);
	EXPECT_FALSE(is_vmalloc_addr(small));
	kvfree(small);
	// Larger than the largest contiguous block: only vmalloc can serve it.
	EXPECT_EQ(kvmalloc_node(8UL << 20, GFP_NOWAIT, -1), nullptr);
	void *big = kvmalloc_node(8UL << 20, GFP_KERNEL, -1);
	ASSERT_NE(big, nullptr);
	EXPECT_TRUE(is_vmalloc_addr(big));
	kvfree(big);
	EXPECT_EQ(vmalloc_nr_pages(), 0u);
}

TEST_F(Vmalloc, VmapMapsTheCallersPagesAndLeavesThem)
{
	auto pg = pages(4);
	auto *v = (char *)vmap(pg.data(), 4, VM_MAP, PAGE_KERNEL);
	ASSERT_NE(v, nullptr);
	v[3 * PAGE] = 'z';
	EXPECT_EQ(((char *)page_address(pg[3]))[0], 'z');
	EXPECT_NE(info().find(" 20480 "), std::string::npos);
	EXPECT_NE(info().find(" vmap\n"), std::string::npos);
	vunmap(v);
	EXPECT_EQ(find_vm_area(v), nullptr);
	EXPECT_EQ(page_ref_count(pg[3]), 1) << "vunmap leaves the pages to their owner";
	EXPECT_EQ(((char *)page_address(pg[3]))[0], 'z');
	put(pg);
}

} // namespace
