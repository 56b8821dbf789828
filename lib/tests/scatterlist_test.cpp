// Scatterlists: tables in chunks and their chaining, tables over page arrays, whole lists
// of fresh pages, the iterators and the copies, over the memory map of a booted RAM window.
#include <gtest/gtest.h>
#include <vector>

#include <asm/host_mm.h>
#include <ombri/errno.h>
#include <ombri/page_alloc.h>
#include <ombri/page-flags.h>
#include <ombri/vmstat.h>
#include <ombri/preempt.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

class Sg : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The memory map has to exist before the slab allocator starts, which takes its pages from
		// it. Both are set up again for each test.
		host_mm_init(0x80000000, 32 << 20);
		kmem_cache_init();
	}
	// Does this chunk sit in a page of its own from the page allocator? kmalloc'ed
	// arrays are slab objects.
	static bool is_whole_page(const struct scatterlist *chunk)
	{
		// Alignment alone is not enough: a slab object can also begin on a page boundary, so the
		// page must not be marked as slab either.
		return ((unsigned long)chunk & ~PAGE_MASK) == 0 && !PageSlab(virt_to_page(chunk));
	}
};

// The chunks of a table, each with its slot count up to its end or chain slot.
std::vector<std::pair<struct scatterlist *, unsigned>> chunks_of(struct sg_table *t)
{
	// Reads the raw slots instead of stepping with sg_next, which would hide the chain slots. The
	// list must end in a marked entry, or the inner loop runs off the chunk. A null sgl gives an
	// empty result.
	std::vector<std::pair<struct scatterlist *, unsigned>> out;
	struct scatterlist *c = t->sgl;
	while (c) {
		unsigned n = 0;
		struct scatterlist *next = NULL;
		for (;; n++) {
			// A chain slot is left out of n, while the last entry is counted. A table of 129
			// therefore comes out as 127 and 2. next stays null after the last entry, which ends
			// the outer loop.
			if (sg_is_chain(&c[n])) {
				next = sg_chain_ptr(&c[n]);
				break;
			}
			if (sg_is_last(&c[n])) {
				n++;
				break;
			}
		}
		out.push_back({ c, n });
		c = next;
	}
	return out;
}

TEST_F(Sg, AllocTableChunksAndChains)
{
	struct sg_table t;
	// 128 entries are the most one chunk holds, and they fill exactly one page. With no second
	// chunk, no slot is given up for a chain.
	ASSERT_EQ(0, sg_alloc_table(&t, 128, GFP_KERNEL));
	auto c = chunks_of(&t);
	ASSERT_EQ(1u, c.size());
	EXPECT_EQ(128u, c[0].second);
	EXPECT_TRUE(is_whole_page(c[0].first));
	EXPECT_EQ(128u, t.orig_nents);
	EXPECT_EQ(128, sg_nents(t.sgl));
	sg_free_table(&t);
	EXPECT_EQ(nullptr, t.sgl);

	ASSERT_EQ(0, sg_alloc_table(&t, 129, GFP_KERNEL));
	c = chunks_of(&t);
	ASSERT_EQ(2u, c.size());
	EXPECT_EQ(127u, c[0].second) << "127 data entries, then the chain slot";
	EXPECT_TRUE(sg_is_chain(&c[0].first[127]));
	EXPECT_EQ(0u, c[0].first[127].length);
	EXPECT_EQ(2u, c[1].second);
	EXPECT_FALSE(is_whole_page(c[1].first)) << "an array of 2 from the general allocator";
	EXPECT_EQ(129u, t.orig_nents);
	EXPECT_EQ(129, sg_nents(t.sgl));
	// The last entry can only be reached across the chain: entry 129 is the second slot of the
	// second chunk.
	EXPECT_EQ(&c[1].first[1], sg_last(t.sgl, 129));
	sg_free_table(&t);

	// 127 + 128: only a chunk that has a successor gives up a slot, so the final chunk can use all
	// of its 128.
	ASSERT_EQ(0, sg_alloc_table(&t, 255, GFP_KERNEL));
	c = chunks_of(&t);
	ASSERT_EQ(2u, c.size());
	EXPECT_EQ(128u, c[1].second);
	EXPECT_TRUE(is_whole_page(c[1].first));
	EXPECT_FALSE(sg_is_chain(&c[1].first[127]));
	EXPECT_EQ(255u, t.nents);
	sg_free_table(&t);

	// 256 needs a third chunk of one.
	ASSERT_EQ(0, sg_alloc_table(&t, 256, GFP_KERNEL));
	// The entries split as 127 + 127 + 2, because both leading chunks spend a slot on the chain.
	EXPECT_EQ(3u, chunks_of(&t).size());
	sg_free_table(&t);

	// A table without entries is refused rather than built empty.
	EXPECT_EQ(-EINVAL, sg_alloc_table(&t, 0, GFP_KERNEL));
}

// A failing chunk allocation after the first leaves counts that free every chunk built.
unsigned fail_after;
// Pointer and slot count of each chunk, in call order. Comparing the two logs checks that every
// chunk is freed once, with the size it was allocated with and in the same order.
std::vector<std::pair<struct scatterlist *, unsigned>> alloc_log, free_log;
// fail_after is the number of calls that still succeed: with 2, the third call returns NULL. The
// counter then wraps round to its maximum, so later calls succeed again. A failed call is not
// logged.
struct scatterlist *failing_alloc(unsigned n, gfp_t gfp)
{
	if (!fail_after--)
		return NULL;
	auto *p = (struct scatterlist *)kmalloc_array(n, sizeof(struct scatterlist), gfp);
	alloc_log.push_back({ p, n });
	return p;
}
void logging_free(struct scatterlist *sgl, unsigned n)
{
	free_log.push_back({ sgl, n });
	kfree(sgl);
}

TEST_F(Sg, PartialTableFreesEveryChunk)
{
	struct sg_table t;
	alloc_log.clear();
	free_log.clear();
	fail_after = 2;
	// 40 entries in chunks of 16 need 15 + 15 + 10, and the third allocation is the one that
	// fails.
	ASSERT_EQ(-ENOMEM, __sg_alloc_table(&t, 40, 16, NULL, 0, GFP_KERNEL, failing_alloc));
	EXPECT_EQ(31u, t.orig_nents) << "15 + 15 entries and the last chunk's chain slot";
	// The free has to be given the same chunk size as the allocation, since it finds the chunks
	// from the count alone. It splits 31 into 15 plus a chain slot and then 16, so both chunks are
	// freed as arrays of 16.
	__sg_free_table(&t, 16, 0, logging_free);
	EXPECT_EQ(alloc_log, free_log);
	EXPECT_EQ(nullptr, t.sgl);

	// A caller's first chunk is used once and never freed.
	struct scatterlist first[4];
	alloc_log.clear();
	free_log.clear();
	fail_after = 100;
	// The caller's 4 slots hold 3 entries and the chain, and the remaining 7 fit in one allocated
	// chunk. Passing the 4 again to the free makes it skip that first chunk, which lives on the
	// stack here.
	ASSERT_EQ(0, __sg_alloc_table(&t, 10, 8, first, 4, GFP_KERNEL, failing_alloc));
	EXPECT_EQ(first, t.sgl);
	EXPECT_EQ(10, sg_nents(t.sgl));
	__sg_free_table(&t, 8, 4, logging_free);
	EXPECT_EQ(alloc_log, free_log);
	ASSERT_EQ(1u, free_log.size());
	EXPECT_EQ(7u, free_log[0].second) << "3 + 7 data entries";
}

TEST_F(Sg, NentsForLen)
{
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	u8 *buf = (u8 *)page_address(alloc_page(GFP_KERNEL));
	// The running totals are 10, 30 and 60 bytes. A length of 11 therefore needs the second entry,
	// and 61 is more than the list holds.
	sg_set_buf(&sg[0], buf, 10);
	sg_set_buf(&sg[1], buf + 10, 20);
	sg_set_buf(&sg[2], buf + 30, 30);
	EXPECT_EQ(0, sg_nents_for_len(sg, 0));
	EXPECT_EQ(1, sg_nents_for_len(sg, 10));
	EXPECT_EQ(2, sg_nents_for_len(sg, 11));
	EXPECT_EQ(3, sg_nents_for_len(sg, 60));
	EXPECT_EQ(-EINVAL, sg_nents_for_len(sg, 61));
	EXPECT_EQ(-EINVAL, sg_nents_for_len(NULL, 1));
}

TEST_F(Sg, TableFromPagesMergesConsecutivePages)
{
	// An order-3 block is 8 pages in a row, so block + 5 to block + 7 below belong to it too.
	struct page *block = alloc_pages(GFP_KERNEL, 3);
	ASSERT_NE(nullptr, block);
	struct page *pages[4] = { block, block + 1, block + 2, block + 3 };
	struct sg_table t;
	// With the data starting 100 bytes into the first page, this size ends 100 bytes before the
	// end of the fourth.
	const unsigned long size = 4 * 4096 - 200;
	ASSERT_EQ(0, sg_alloc_table_from_pages(&t, pages, 4, 100, size, GFP_KERNEL));
	ASSERT_EQ(1u, t.nents);
	EXPECT_EQ(block, sg_page(t.sgl));
	EXPECT_EQ(100u, t.sgl->offset);
	EXPECT_EQ(size, t.sgl->length);
	sg_free_table(&t);

	// The second page out of line (the others follow it): two entries, the first ending
	// at its page.
	pages[1] = block + 5;
	pages[2] = block + 6;
	pages[3] = block + 7;
	ASSERT_EQ(0, sg_alloc_table_from_pages(&t, pages, 4, 100, size, GFP_KERNEL));
	ASSERT_EQ(2u, t.nents);
	EXPECT_EQ(100u, t.sgl[0].offset);
	// The first entry stops at the end of its page with 3996 bytes. The second takes the remaining
	// 12188, which is 3 pages less the 100 bytes unused at the end.
	EXPECT_EQ(4096u - 100, t.sgl[0].length);
	EXPECT_EQ(block + 5, sg_page(&t.sgl[1]));
	EXPECT_EQ(0u, t.sgl[1].offset);
	EXPECT_EQ(3u * 4096 - 100, t.sgl[1].length);
	sg_free_table(&t);

	// A segment limit of two pages splits the run; the limit itself must be pages.
	pages[1] = block + 1;
	pages[2] = block + 2;
	pages[3] = block + 3;
	ASSERT_EQ(0, __sg_alloc_table_from_pages(&t, pages, 4, 0, 4 * 4096, 2 * 4096, GFP_KERNEL));
	ASSERT_EQ(2u, t.nents);
	EXPECT_EQ(2u * 4096, t.sgl[0].length);
	EXPECT_EQ(block + 2, sg_page(&t.sgl[1]));
	sg_free_table(&t);
	// A limit equal to the whole run does not split it.
	ASSERT_EQ(0, __sg_alloc_table_from_pages(&t, pages, 4, 0, 4 * 4096, 4 * 4096, GFP_KERNEL));
	EXPECT_EQ(1u, t.nents);
	sg_free_table(&t);
	testing::internal::CaptureStderr();
	// 4097 is not a multiple of the page size, and 0 would allow no data at all; both are refused.
	EXPECT_EQ(-EINVAL, __sg_alloc_table_from_pages(&t, pages, 4, 0, 100, 4096 + 1, GFP_KERNEL));
	EXPECT_EQ(-EINVAL, __sg_alloc_table_from_pages(&t, pages, 4, 0, 100, 0, GFP_KERNEL));
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("WARNING"));
}

TEST_F(Sg, SglAllocOrder)
{
	unsigned n = 0;
	// The number of free pages must return to this value after each free below, which shows that
	// no page of a list was left behind.
	unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
	// With the third argument true the list gets one spare slot for later chaining. n leaves it
	// out, and the end mark sits on it instead of on the third data entry.
	struct scatterlist *sgl = sgl_alloc_order(3 * 4096, 0, true, GFP_KERNEL, &n);
	ASSERT_NE(nullptr, sgl);
	EXPECT_EQ(3u, n);
	EXPECT_FALSE(sg_is_last(&sgl[2]));
	EXPECT_TRUE(sg_is_last(&sgl[3])) << "the spare slot ends the list";
	EXPECT_EQ(nullptr, sg_page(&sgl[3]));
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(4096u, sgl[i].length);
		EXPECT_NE(nullptr, sg_page(&sgl[i]));
	}
	sgl_free(sgl);
	EXPECT_EQ(free_before, global_zone_page_state(NR_FREE_PAGES));

	// The last entry takes what is left; order 1 hands out pairs of pages.
	sgl = sgl_alloc_order(3 * 4096 + 1, 1, false, GFP_KERNEL, &n);
	ASSERT_NE(nullptr, sgl);
	EXPECT_EQ(2u, n);
	// 12289 bytes fill one pair of pages (8192) and leave 4097, which is one byte too many for a
	// single page and so needs a second pair.
	EXPECT_EQ(8192u, sgl[0].length);
	EXPECT_EQ(4097u, sgl[1].length);
	EXPECT_TRUE(sg_is_last(&sgl[1]));
	// The free must be given the order of the allocation, or it would return the wrong number of
	// pages for each entry.
	sgl_free_order(sgl, 1);
	EXPECT_EQ(free_before, global_zone_page_state(NR_FREE_PAGES));

	// Rounding this length up to whole pages passes the top of the 64-bit range; the call has to
	// fail instead of building a list that is far too short.
	EXPECT_EQ(nullptr, sgl_alloc_order(~0ULL - 10, 0, false, GFP_KERNEL, &n));
}

TEST_F(Sg, MappingWalkAndCopies)
{
	struct page *block = alloc_pages(GFP_KERNEL, 2);
	u8 *mem = (u8 *)page_address(block);
	// 13 is odd, so any 256 bytes in a row are all different, and a copy that is off by a few
	// bytes shows up.
	for (int i = 0; i < 4 * 4096; i++)
		mem[i] = (u8)(i * 13 + 1);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	// Covers bytes 5000 to 10999 of the block. The second entry starts at 12288, so the bytes
	// between them are not part of the list.
	sg_set_page(&sg[0], block, 6000, 5000); // starts in the entry's second page
	sg_set_page(&sg[1], block + 3, 100, 0);

	struct sg_mapping_iter m;
	// The iterator hands out one piece per page: 3192 bytes from in-page offset 904, then the
	// other 2808 of the first entry, then the 100 of the second.
	sg_miter_start(&m, sg, 2, SG_MITER_FROM_SG);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(block + 1, m.page);
	EXPECT_EQ(mem + 5000, m.addr);
	EXPECT_EQ(4096u - 904, m.length) << "in-page offset 904";
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(block + 2, m.page);
	EXPECT_EQ(6000u - (4096 - 904), m.length);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(block + 3, m.page);
	EXPECT_EQ(100u, m.length);
	EXPECT_FALSE(sg_miter_next(&m));
	sg_miter_stop(&m);

	// Page iteration counts the pages the offset covers too.
	struct sg_page_iter pi;
	std::vector<struct page *> seen;
	for_each_sg_page(sg, &pi, 2, 0)
		seen.push_back(sg_page_iter_page(&pi));
	// Offset and length of the first entry reach 11000, which is three pages counted from block;
	// the second entry adds the fourth.
	EXPECT_EQ((std::vector<struct page *>{ block, block + 1, block + 2, block + 3 }), seen);

	std::vector<u8> out(6100), want(6100);
	memcpy(want.data(), mem + 5000, 6000);
	memcpy(want.data() + 6000, mem + 3 * 4096, 100);
	// The copies must leave the preemption count as they found it; it is compared again after the
	// reads and after the writes.
	int pc = preempt_count();
	// 7000 bytes are asked for, but the copy stops at the end of the list, so a buffer of 6100 is
	// enough.
	EXPECT_EQ(6100u, sg_copy_to_buffer(sg, 2, out.data(), 7000));
	EXPECT_EQ(pc, preempt_count());
	EXPECT_EQ(want, out);
	std::vector<u8> part(10);
	// Skipping 5995 bytes takes the last 5 of the first entry and the first 5 of the second.
	EXPECT_EQ(10u, sg_pcopy_to_buffer(sg, 2, part.data(), 10, 5995));
	EXPECT_EQ(std::vector<u8>(want.begin() + 5995, want.begin() + 6005), part);
	EXPECT_EQ(0u, sg_pcopy_to_buffer(sg, 2, part.data(), 10, 6100)) << "skip past the list";
	EXPECT_EQ(0u, sg_pcopy_to_buffer(sg, 2, part.data(), 10, 7000));

	std::vector<u8> in(50, 0xab);
	// 20 bytes go to the end of the first entry and 30 to the start of the second, so byte 30
	// there must keep its old value.
	EXPECT_EQ(50u, sg_pcopy_from_buffer(sg, 2, in.data(), 50, 5980));
	EXPECT_EQ(0xab, mem[5000 + 5999]);
	EXPECT_EQ(0xab, mem[3 * 4096 + 29]);
	EXPECT_NE(0xab, mem[3 * 4096 + 30]);
	// A skip of 6000 passes exactly the first entry, and the zeroes cover the 30 bytes just
	// written to the second.
	EXPECT_EQ(30u, sg_zero_buffer(sg, 2, 30, 6000));
	EXPECT_EQ(0, mem[3 * 4096 + 29]);
	EXPECT_EQ(pc, preempt_count());
}

} // namespace
