// FIFO buffers: sizes, the wrap of a copy, the record form's headers and limits, and the
// scatterlists that describe a fifo's free and used parts.
#include <gtest/gtest.h>
#include <vector>

#include <asm/host_mm.h>
#include <ombri/errno.h>
#include <ombri/kfifo.h>
#include <ombri/page_alloc.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

namespace {

class Kfifo : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_mm_init(0x80000000, 16 << 20);
		kmem_cache_init();
	}
};

TEST_F(Kfifo, SizesRoundToPowersOfTwo)
{
	struct __kfifo f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 5, 4, GFP_KERNEL));
	EXPECT_EQ(7u, f.mask);
	EXPECT_EQ(4u, f.esize);
	EXPECT_LE(32u, ksize(f.data));
	__kfifo_free(&f);
	EXPECT_EQ(nullptr, f.data);
	EXPECT_EQ(0u, f.mask);
	EXPECT_EQ(-EINVAL, __kfifo_alloc(&f, 1, 4, GFP_KERNEL));
	EXPECT_EQ(0u, f.mask);
	ASSERT_EQ(0, __kfifo_alloc(&f, 2, 4, GFP_KERNEL));
	EXPECT_EQ(1u, f.mask);
	__kfifo_free(&f);

	u8 buf[100];
	ASSERT_EQ(0, __kfifo_init(&f, buf, 100, 4));
	EXPECT_EQ(15u, f.mask) << "25 elements fit, 16 are used";
	EXPECT_EQ(0, __kfifo_init(&f, buf, 8, 4));
	EXPECT_EQ(-EINVAL, __kfifo_init(&f, buf, 7, 4)) << "one element";
}

TEST_F(Kfifo, CopiesWrapAtTheEnd)
{
	u32 store[8];
	struct __kfifo f;
	ASSERT_EQ(0, __kfifo_init(&f, store, sizeof(store), 4));
	f.in = f.out = 5;
	memset(store, 0, sizeof(store));
	const u32 in[6] = { 1, 2, 3, 4, 5, 6 };
	EXPECT_EQ(6u, __kfifo_in(&f, in, 6));
	EXPECT_EQ(11u, f.in);
	const u32 want[8] = { 4, 5, 6, 0, 0, 1, 2, 3 };
	EXPECT_EQ(0, memcmp(want, store, sizeof(want)));
	EXPECT_EQ(2u, __kfifo_in(&f, in, 6)) << "only the free room";
	u32 out[8] = {};
	EXPECT_EQ(3u, __kfifo_out_peek(&f, out, 3));
	EXPECT_EQ(5u, f.out);
	EXPECT_EQ(8u, __kfifo_out(&f, out, 10));
	const u32 all[8] = { 1, 2, 3, 4, 5, 6, 1, 2 };
	EXPECT_EQ(0, memcmp(all, out, sizeof(all)));
	EXPECT_EQ(f.in, f.out);

	// The counters run free across the 32-bit wrap.
	f.in = f.out = 0xFFFFFFFE;
	EXPECT_EQ(4u, __kfifo_in(&f, in, 4));
	EXPECT_EQ(4u, __kfifo_out(&f, out, 4));
	EXPECT_EQ(0, memcmp(in, out, 16));
}

TEST_F(Kfifo, Records)
{
	u8 store[32];
	struct __kfifo f;
	ASSERT_EQ(0, __kfifo_init(&f, store, sizeof(store), 1));
	std::vector<u8> rec(40);
	for (size_t i = 0; i < rec.size(); i++)
		rec[i] = (u8)(i + 1);
	// 20 + 1 header bytes, 11 left: 11 bytes need 12.
	EXPECT_EQ(20u, __kfifo_in_r(&f, rec.data(), 20, 1));
	EXPECT_EQ(0u, __kfifo_in_r(&f, rec.data(), 11, 1)) << "one byte short";
	EXPECT_EQ(21u, f.in);
	EXPECT_EQ(10u, __kfifo_in_r(&f, rec.data(), 10, 1)) << "exactly enough fills it";
	EXPECT_EQ(32u, f.in - f.out);

	EXPECT_EQ(20u, __kfifo_len_r(&f, 1));
	u8 out[40];
	EXPECT_EQ(10u, __kfifo_out_r(&f, out, 10, 1));
	EXPECT_EQ(0, memcmp(rec.data(), out, 10));
	EXPECT_EQ(21u, f.out) << "the whole record is consumed";
	EXPECT_EQ(10u, __kfifo_out_peek_r(&f, out, 40, 1));
	EXPECT_EQ(10u, __kfifo_out_r(&f, out, 40, 1));
	EXPECT_EQ(0u, __kfifo_out_r(&f, out, 40, 1)) << "empty";

	// A 2-byte header from the last slot wraps its second byte to slot 0.
	f.in = f.out = 31;
	u8 big[300];
	memset(big, 0x5a, sizeof(big));
	EXPECT_EQ(0u, __kfifo_in_r(&f, big, 300, 2));
	EXPECT_EQ(20u, __kfifo_in_r(&f, big, 20, 2));
	EXPECT_EQ(20, store[31]);
	EXPECT_EQ(0, store[0]);
	EXPECT_EQ(0x5a, store[1]);
	EXPECT_EQ(20u, __kfifo_len_r(&f, 2));
	__kfifo_skip_r(&f, 2);
	EXPECT_EQ(f.in, f.out);
}

TEST_F(Kfifo, RecordOverTheHeaderLimitIsCut)
{
	struct __kfifo f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 1024, 1, GFP_KERNEL));
	EXPECT_EQ(255u, __kfifo_max_r(300, 1));
	EXPECT_EQ(255u, __kfifo_max_r(255, 1));
	EXPECT_EQ(254u, __kfifo_max_r(254, 1));
	EXPECT_EQ(65535u, __kfifo_max_r(70000, 2));
	std::vector<u8> rec(300), next(5, 0x77);
	for (size_t i = 0; i < rec.size(); i++)
		rec[i] = (u8)i;
	EXPECT_EQ(255u, __kfifo_in_r(&f, rec.data(), 300, 1));
	EXPECT_EQ(256u, f.in) << "the header and 255 bytes";
	EXPECT_EQ(5u, __kfifo_in_r(&f, next.data(), 5, 1));
	// Both records read back whole and in step.
	u8 out[300];
	EXPECT_EQ(255u, __kfifo_out_r(&f, out, 300, 1));
	EXPECT_EQ(0, memcmp(rec.data(), out, 255));
	EXPECT_EQ(5u, __kfifo_out_r(&f, out, 300, 1));
	EXPECT_EQ(0, memcmp(next.data(), out, 5));
	__kfifo_free(&f);
}

TEST_F(Kfifo, DmaScatterlists)
{
	// A fifo over two pages: a region that wraps is described as two entries; one over
	// the page boundary stays one entry, the pages being consecutive.
	struct page *pg = alloc_pages(GFP_KERNEL, 1);
	struct __kfifo f;
	ASSERT_EQ(0, __kfifo_init(&f, page_address(pg), 8192, 1));
	struct scatterlist sg[4];
	sg_init_table(sg, 4);
	f.in = f.out = 4000;
	EXPECT_EQ(1u, __kfifo_dma_in_prepare(&f, sg, 4, 1000));
	EXPECT_EQ(pg, sg_page(&sg[0]));
	EXPECT_EQ(4000u, sg[0].offset);
	EXPECT_EQ(1000u, sg[0].length);
	f.in = f.out = 8000;
	sg_init_table(sg, 4);
	EXPECT_EQ(2u, __kfifo_dma_in_prepare(&f, sg, 4, 300));
	EXPECT_EQ(pg + 1, sg_page(&sg[0]));
	EXPECT_EQ(8000u - 4096, sg[0].offset);
	EXPECT_EQ(192u, sg[0].length);
	EXPECT_EQ(pg, sg_page(&sg[1]));
	EXPECT_EQ(0u, sg[1].offset);
	EXPECT_EQ(108u, sg[1].length);
	sg_init_table(sg, 4);
	EXPECT_EQ(1u, __kfifo_dma_in_prepare(&f, sg, 1, 300)) << "the entries run out";
	EXPECT_EQ(0u, __kfifo_dma_in_prepare(&f, sg, 0, 300));
	__kfifo_dma_in_finish(&f, 300);
	EXPECT_EQ(0u, __kfifo_dma_out_prepare(&f, sg, 4, 0));
	sg_init_table(sg, 4);
	EXPECT_EQ(2u, __kfifo_dma_out_prepare(&f, sg, 4, 1000)) << "limited to what is used";
	EXPECT_EQ(108u, sg[1].length);

	// Records: room after the header, then the header written at the finish.
	f.in = f.out = 0;
	sg_init_table(sg, 4);
	EXPECT_EQ(1u, __kfifo_dma_in_prepare_r(&f, sg, 4, 50, 2));
	EXPECT_EQ(2u, sg[0].offset);
	EXPECT_EQ(50u, sg[0].length);
	__kfifo_dma_in_finish_r(&f, 50, 2);
	EXPECT_EQ(52u, f.in);
	EXPECT_EQ(50u, __kfifo_len_r(&f, 2));
	EXPECT_EQ(0u, __kfifo_dma_out_prepare_r(&f, sg, 4, 51, 2)) << "51 + 2 > 52";
	EXPECT_EQ(1u, __kfifo_dma_out_prepare_r(&f, sg, 4, 50, 2));
	__kfifo_dma_out_finish_r(&f, 2);
	EXPECT_EQ(f.in, f.out);
	__free_pages(pg, 1);
}

} // namespace

namespace {

constexpr unsigned long UBASE = 0x200000;

class KfifoUser : public Kfifo {
protected:
	alignas(8) static inline u8 umem[1024];
	void SetUp() override
	{
		Kfifo::SetUp();
		for (unsigned k = 0; k < sizeof(umem); k++)
			umem[k] = (u8)k;
		host_user_window(UBASE, umem, sizeof(umem));
	}
	void TearDown() override { host_user_fault_from(~0UL); }
	static void *user(unsigned long off) { return (void *)(UBASE + off); }
};

TEST_F(KfifoUser, FaultsCountWholeElements)
{
	struct __kfifo f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 16, 4, GFP_KERNEL));
	f.in = f.out = 14; // the copy wraps
	host_user_fault_from(UBASE + 4 * 3 + 2);
	unsigned int copied = 99;
	EXPECT_EQ(-EFAULT, __kfifo_from_user(&f, user(0), 10 * 4 + 3, &copied));
	EXPECT_EQ(12u, copied) << "three whole elements before the fault";
	EXPECT_EQ(17u, f.in);
	host_user_fault_from(~0UL);
	EXPECT_EQ(0, __kfifo_from_user(&f, user(0), 100 * 4, &copied));
	EXPECT_EQ(13u * 4, copied) << "the free room";
	u32 first;
	EXPECT_EQ(1u, __kfifo_out_peek(&f, &first, 1));
	EXPECT_EQ(0x03020100u, first);

	host_user_fault_from(UBASE + 512 + 5);
	EXPECT_EQ(-EFAULT, __kfifo_to_user(&f, user(512), 16 * 4, &copied));
	EXPECT_EQ(4u, copied);
	EXPECT_EQ(15u, f.out);
	__kfifo_free(&f);
}

TEST_F(KfifoUser, RecordsFromUserAreWholeOrNothing)
{
	struct __kfifo f;
	ASSERT_EQ(0, __kfifo_alloc(&f, 1024, 1, GFP_KERNEL));
	unsigned int copied;
	EXPECT_EQ(0, __kfifo_from_user_r(&f, user(0), 300, &copied, 1));
	EXPECT_EQ(255u, copied) << "cut to the 1-byte header's limit";
	EXPECT_EQ(256u, f.in);
	host_user_fault_from(UBASE + 10);
	EXPECT_EQ(-EFAULT, __kfifo_from_user_r(&f, user(0), 20, &copied, 1));
	EXPECT_EQ(0u, copied);
	EXPECT_EQ(256u, f.in) << "nothing stored";
	host_user_fault_from(UBASE + 600);
	EXPECT_EQ(-EFAULT, __kfifo_to_user_r(&f, user(500), 300, &copied, 1));
	EXPECT_EQ(0u, f.out) << "nothing consumed";
	host_user_fault_from(~0UL);
	EXPECT_EQ(0, __kfifo_to_user_r(&f, user(500), 300, &copied, 1));
	EXPECT_EQ(255u, copied);
	EXPECT_EQ(254, umem[500 + 254]);
	EXPECT_EQ(0, __kfifo_to_user_r(&f, user(500), 300, &copied, 1));
	EXPECT_EQ(0u, copied) << "empty";
	__kfifo_free(&f);
}

} // namespace
