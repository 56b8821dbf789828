// I/O vector iterators over kernel vectors, pieces of pages and the sink: copies and their
// cursor, full copies that fail whole, revert, queries, and checksumming copies.
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

#include "../../mm/tests/page_alloc_fixture.h"
#include <ombri/checksum.h>
#include <ombri/page-flags.h>
#include <ombri/uio.h>

using namespace page_alloc_test;

namespace {

class Iov : public slab_boot {};

TEST_F(Iov, KvecCopiesMoveTheCursor)
{
	char a[10], b[20], c[5];
	struct kvec v[3] = { { a, 10 }, { b, 20 }, { c, 5 } };
	struct iov_iter it;
	iov_iter_kvec(&it, READ, v, 3, 35);
	std::vector<char> src(40);
	std::iota(src.begin(), src.end(), 1);
	EXPECT_EQ(12u, _copy_to_iter(src.data(), 12, &it));
	EXPECT_EQ(23u, it.count);
	EXPECT_EQ(&v[1], it.kvec);
	EXPECT_EQ(2u, it.nr_segs);
	EXPECT_EQ(2u, it.iov_offset);
	EXPECT_EQ(10, a[9]);
	EXPECT_EQ(12, b[1]);
	EXPECT_EQ(18u, iov_iter_single_seg_count(&it));
	EXPECT_EQ(23u, _copy_to_iter(src.data() + 12, 28, &it)) << "no more than count";
	EXPECT_EQ(0u, it.count);
	EXPECT_EQ(35, c[4]);

	// Revert across two segments restores the segment pointer and count.
	iov_iter_revert(&it, 25);
	EXPECT_EQ(25u, it.count);
	EXPECT_EQ(&v[1], it.kvec) << "at the start of the second segment";
	EXPECT_EQ(2u, it.nr_segs);
	EXPECT_EQ(0u, it.iov_offset);
	iov_iter_revert(&it, 3);
	EXPECT_EQ(&v[0], it.kvec);
	EXPECT_EQ(3u, it.nr_segs);
	EXPECT_EQ(7u, it.iov_offset);
	iov_iter_advance(&it, 3);
	char back[25];
	EXPECT_EQ(25u, _copy_from_iter(back, 25, &it));
	EXPECT_EQ(11, back[0]);
	EXPECT_EQ(35, back[24]);

	// The revert bound: one past MAX_RW_COUNT warns and changes nothing.
	testing::internal::CaptureStderr();
	iov_iter_revert(&it, 0x7FFFF001);
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("WARNING"));
	EXPECT_EQ(0u, it.count);
	EXPECT_EQ(&v[3], it.kvec);
	iov_iter_revert(&it, 0x7FFFF000 - 0x7FFFF000 + 5);
	EXPECT_EQ(5u, it.count);
	EXPECT_EQ(&v[2], it.kvec);
	EXPECT_EQ(0u, it.iov_offset);
	// MAX_RW_COUNT itself is the last amount allowed (nothing is copied, so the segments
	// may describe more memory than there is).
	struct kvec huge[2] = { { a, 0x40000000 }, { b, 0x40000000 } };
	iov_iter_kvec(&it, READ, huge, 2, 0x80000000);
	iov_iter_advance(&it, 0x7FFFF800);
	iov_iter_revert(&it, 0x7FFFF000);
	EXPECT_EQ(0x7FFFF800u, it.count);
	EXPECT_EQ(&huge[0], it.kvec);
	EXPECT_EQ(0x800u, it.iov_offset);
}

TEST_F(Iov, FullCopiesFailWhole)
{
	char a[8], b[8];
	memset(a, 'a', 8);
	memset(b, 'b', 8);
	struct kvec v[2] = { { a, 8 }, { b, 8 } };
	struct iov_iter it;
	iov_iter_kvec(&it, WRITE, v, 2, 16);
	char out[17];
	EXPECT_FALSE(_copy_from_iter_full(out, 17, &it));
	EXPECT_EQ(16u, it.count) << "unchanged";
	EXPECT_EQ(&v[0], it.kvec);
	EXPECT_TRUE(_copy_from_iter_full(out, 16, &it));
	EXPECT_EQ(0u, it.count);
	EXPECT_EQ('b', out[15]);

	// Nothing comes out of a sink.
	struct iov_iter sink;
	iov_iter_discard(&sink, READ, 100);
	testing::internal::CaptureStderr();
	EXPECT_EQ(0u, _copy_from_iter(out, 10, &sink));
	EXPECT_FALSE(_copy_from_iter_full(out, 10, &sink));
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("WARNING"));
	EXPECT_EQ(100u, sink.count);
	EXPECT_EQ(30u, _copy_to_iter(out, 30, &sink)) << "into it, only count shrinks";
	EXPECT_EQ(70u, sink.count);
	struct iov_iter d;
	testing::internal::CaptureStderr();
	EXPECT_EQ(nullptr, dup_iter(&d, &sink, GFP_KERNEL));
	EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStderr().find("WARNING")) << "a sink has no array";
}

TEST_F(Iov, BvecPiecesSplitAtPages)
{
	struct page *pg = alloc_pages(GFP_KERNEL, 1);
	char *mem = (char *)page_address(pg);
	memset(mem, 0, 8192);
	struct bio_vec bv[2] = { { pg, 200, 4000 }, { pg + 1, 50, 200 } };
	struct iov_iter it;
	iov_iter_bvec(&it, READ, bv, 2, 250);
	std::vector<char> src(250, 'x');
	EXPECT_EQ(250u, _copy_to_iter(src.data(), 250, &it));
	EXPECT_EQ('x', mem[4000]);
	EXPECT_EQ('x', mem[4199]) << "across the page boundary";
	EXPECT_EQ(0, mem[4200]);
	EXPECT_EQ(0, mem[4096 + 199]);
	EXPECT_EQ('x', mem[4096 + 200]);
	EXPECT_EQ('x', mem[4096 + 249]);
	EXPECT_EQ(0, mem[4096 + 250]);

	iov_iter_bvec(&it, READ, bv, 2, 250);
	EXPECT_EQ(3, iov_iter_npages(&it, 10)) << "one per page-sized piece";
	EXPECT_EQ(2, iov_iter_npages(&it, 2));
	EXPECT_EQ(0xFFAUL, iov_iter_alignment(&it)) << "4000 | 96, 0 | 104, 200 | 50";
	size_t start;
	struct page *got;
	int ref = page_ref_count(pg);
	EXPECT_EQ(96, iov_iter_get_pages(&it, &got, 1000, 4, &start));
	EXPECT_EQ(pg, got);
	EXPECT_EQ(4000u, start);
	EXPECT_EQ(ref + 1, page_ref_count(pg));
	page_ref_sub_and_test(pg, 1);
	EXPECT_EQ(250u, it.count) << "pinning does not advance";
	// The allocating form makes the array for the one page of a bio piece.
	struct page **arr_pages = nullptr;
	iov_iter_advance(&it, 100);
	int tail_ref = page_ref_count(pg + 1);
	EXPECT_EQ(100, iov_iter_get_pages_alloc(&it, &arr_pages, 1000, &start)) << "the rest of the piece";
	ASSERT_NE(nullptr, arr_pages);
	EXPECT_EQ(pg + 1, arr_pages[0]);
	EXPECT_EQ(4u, start) << "4000 + 100 is 4 into the second page";
	EXPECT_EQ(tail_ref + 1, page_ref_count(pg + 1));
	page_ref_sub_and_test(pg + 1, 1);
	kvfree(arr_pages);

	// Past the end of the array: warned, and the walk stops.
	iov_iter_bvec(&it, READ, bv, 2, 300);
	testing::internal::CaptureStderr();
	iov_iter_advance(&it, 300);
	EXPECT_NE(std::string::npos,
		  testing::internal::GetCapturedStderr().find("Attempted to advance past end of bvec iter"));
	EXPECT_EQ(50u, it.count);

	struct kvec kv = { mem, 10 };
	struct iov_iter k;
	iov_iter_kvec(&k, READ, &kv, 1, 10);
	EXPECT_EQ(-EFAULT, iov_iter_get_pages(&k, &got, 10, 1, &start));
	EXPECT_EQ(-EFAULT, iov_iter_get_pages_alloc(&k, &arr_pages, 10, &start));
	struct iov_iter dup;
	const void *arr = dup_iter(&dup, &k, GFP_KERNEL);
	ASSERT_NE(nullptr, arr);
	EXPECT_NE((const void *)&kv, arr);
	EXPECT_EQ(mem, dup.kvec->iov_base);
	kfree(arr);
	__free_pages(pg, 1);
}

TEST_F(Iov, PageCopiesStayInsideThePage)
{
	struct page *pg = alloc_page(GFP_KERNEL);
	char buf[16];
	struct kvec kv = { buf, 16 };
	struct iov_iter it;
	iov_iter_kvec(&it, READ, &kv, 1, 16);
	EXPECT_EQ(16u, copy_page_to_iter(pg, 4080, 16, &it));
	iov_iter_kvec(&it, READ, &kv, 1, 16);
	testing::internal::CaptureStderr();
	EXPECT_EQ(0u, copy_page_to_iter(pg, 4081, 16, &it));
	EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("WARNING"));
	EXPECT_EQ(16u, it.count);
	__free_page(pg);
}

TEST_F(Iov, ChecksumSplitAtAnOddOffsetMatchesTheWhole)
{
	std::vector<u8> data(101);
	for (size_t k = 0; k < data.size(); k++)
		data[k] = (u8)(k * 37 + 11);
	__wsum whole = csum_partial(data.data(), 101, 0);

	// From an iterator of two pieces, the first of odd length.
	struct kvec v[2] = { { data.data(), 51 }, { data.data() + 51, 50 } };
	struct iov_iter it;
	iov_iter_kvec(&it, WRITE, v, 2, 101);
	std::vector<u8> out(101);
	__wsum sum = 0;
	EXPECT_EQ(101u, csum_and_copy_from_iter(out.data(), 101, &sum, &it));
	EXPECT_EQ(csum_fold(whole), csum_fold(sum));
	EXPECT_EQ(data, out);

	// Into an iterator in two calls, the stream position carried in the state.
	std::vector<u8> dst(101);
	struct kvec d = { dst.data(), 101 };
	iov_iter_kvec(&it, READ, &d, 1, 101);
	struct csum_state st = { 0, 0 };
	EXPECT_EQ(51u, csum_and_copy_to_iter(data.data(), 51, &st, &it));
	EXPECT_EQ(50u, csum_and_copy_to_iter(data.data() + 51, 50, &st, &it));
	EXPECT_EQ(101u, st.off);
	EXPECT_EQ(csum_fold(whole), csum_fold(st.csum));
	EXPECT_EQ(data, dst);

	iov_iter_kvec(&it, WRITE, v, 2, 101);
	sum = 0;
	EXPECT_FALSE(csum_and_copy_from_iter_full(out.data(), 102, &sum, &it));
	EXPECT_EQ(101u, it.count);
	EXPECT_TRUE(csum_and_copy_from_iter_full(out.data(), 101, &sum, &it));
	EXPECT_EQ(csum_fold(whole), csum_fold(sum));
}

int sum_lengths(struct kvec *v, void *ctx)
{
	*(size_t *)ctx += v->iov_len;
	return *(size_t *)ctx >= 15 ? 7 : 0;
}

TEST_F(Iov, RangesAndGaps)
{
	alignas(16) char a[32], b[32];
	struct kvec v[2] = { { a, 10 }, { b, 20 } };
	struct iov_iter it;
	iov_iter_kvec(&it, WRITE, v, 2, 30);
	size_t total = 0;
	EXPECT_EQ(7, iov_iter_for_each_range(&it, 30, sum_lengths, &total)) << "the first non-zero result";
	EXPECT_EQ(30u, total);
	EXPECT_EQ(0, iov_iter_for_each_range(&it, 0, sum_lengths, &total));
	// First piece: 30 bytes remain but it holds 10 -> 30; second: start address ORed in.
	EXPECT_EQ(30UL | (unsigned long)b, iov_iter_gap_alignment(&it));
	struct iov_iter sink;
	iov_iter_discard(&sink, READ, 10);
	EXPECT_EQ(-EINVAL, iov_iter_for_each_range(&sink, 10, sum_lengths, &total));
	EXPECT_EQ(0u, iov_iter_alignment(&sink));
	EXPECT_EQ(0, iov_iter_npages(&sink, 10));
}

} // namespace
