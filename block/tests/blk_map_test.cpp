// Buffers of a driver's own commands as bios: kernel buffers mapped in place or copied
// (alignment, the task's stack, the size limit), bounce copies of an iterator's data,
// the orphaned copy-back, wrapping ranges, running the command, and the re-dirtying of
// pages cleaned while a direct read was in flight.
#include "mq_fixture.h"

#include <ombri/page-flags.h>
#include <ombri/task.h>
#include <ombri/uio.h>

using namespace mq_test;

TEST(MqMap, KernelBuffersMapInPlaceOrCopy)
{
	mq_run([] {
		mqdisk d({.name = "mapk"});
		struct request_queue *q = d.queue;
		ASSERT_EQ(queue_dma_alignment(q), 511);
		struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
		char *aligned = (char *)page_address(pg);
		char *heap = (char *)kmalloc(8192, GFP_KERNEL);
		// On the task's kernel stack, page-aligned within it: still copied.
		char *stack = (char *)current->stack + 4096;
		struct {
			const char *what;
			void *buf;
			unsigned len;
			int ret;
			bool copied;
		} cases[] = {
			{"page", aligned, 4096, 0, false},
			{"4-byte aligned", heap + 4, 512, 0, true},
			{"odd length", aligned, 100, 0, true},
			{"stack", stack, 4096, 0, true},
			{"largest", nullptr, queue_max_hw_sectors(q) << 9, 0, false},
			{"one more", nullptr, (queue_max_hw_sectors(q) << 9) + 1, -EINVAL, false},
			{"empty", aligned, 0, -EINVAL, false},
			{"null", nullptr, 512, -EINVAL, false},
		};
		void *big = nullptr;
		for (auto &c : cases) {
			void *buf = c.buf;
			if (!buf && c.len != 512) {
				big = big ? big : alloc_pages_exact((queue_max_hw_sectors(q) << 9) + PAGE_SIZE, GFP_KERNEL);
				buf = big;
			}
			struct request *rq = blk_mq_alloc_request(q, REQ_OP_DRV_OUT, 0);
			ASSERT_FALSE(IS_ERR(rq));
			EXPECT_EQ(blk_rq_map_kern(q, rq, buf, c.len, GFP_KERNEL), c.ret) << c.what;
			if (!c.ret) {
				EXPECT_EQ((rq->rq_flags & RQF_COPY_USER) != 0, c.copied) << c.what;
				EXPECT_EQ(blk_rq_bytes(rq), c.len) << c.what;
				ASSERT_NE(rq->bio, nullptr);
				bool in_place = rq->bio->bi_io_vec[0].bv_page == virt_to_page(buf);
				EXPECT_EQ(in_place, !c.copied) << c.what;
				rq->__sector = 0;
				blk_execute_rq(q, d.disk, rq, 0);
				EXPECT_EQ(((mq_pdu *)blk_mq_rq_to_pdu(rq))->status, BLK_STS_OK) << c.what;
			} else {
				EXPECT_EQ(rq->bio, nullptr) << c.what;
			}
			blk_mq_free_request(rq);
		}
		if (big)
			free_pages_exact(big, (queue_max_hw_sectors(q) << 9) + PAGE_SIZE);
		kfree(heap);
		__free_page(pg);
	});
}

TEST(MqMap, CopiedReadsComeBackIntoTheBuffer)
{
	mq_run([] {
		mqdisk d({.name = "mapread"});
		struct request_queue *q = d.queue;
		char *src = (char *)kmalloc(8192, GFP_KERNEL);
		for (int i = 0; i < 4100; i++)
			src[4 + i] = (char)(i * 13);
		// Written through a copy (4-byte aligned), read back through another.
		struct request *w = blk_mq_alloc_request(q, REQ_OP_DRV_OUT, 0);
		ASSERT_FALSE(IS_ERR(w));
		w->__sector = 16;
		ASSERT_EQ(blk_rq_map_kern(q, w, src + 4, 4096, GFP_KERNEL), 0);
		w->__sector = 16;
		blk_execute_rq(q, d.disk, w, 0);
		blk_mq_free_request(w);
		char *dst = (char *)kzalloc(8192, GFP_KERNEL);
		struct request *r = blk_mq_alloc_request(q, REQ_OP_DRV_IN, 0);
		ASSERT_FALSE(IS_ERR(r));
		ASSERT_EQ(blk_rq_map_kern(q, r, dst + 8, 4096, GFP_KERNEL), 0);
		EXPECT_TRUE(r->rq_flags & RQF_COPY_USER);
		r->__sector = 16;
		blk_execute_rq(q, d.disk, r, 0);
		blk_mq_free_request(r);
		EXPECT_EQ(memcmp(dst + 8, src + 4, 4096), 0);
		EXPECT_EQ(dst[7], 0);
		EXPECT_EQ(dst[8 + 4096], 0);
		kfree(src);
		kfree(dst);
		// A range that wraps round the address space is no buffer.
		struct bio *bio = bio_copy_kern(q, (void *)(~0UL - 100), 4096, GFP_KERNEL, 1);
		EXPECT_EQ(PTR_ERR(bio), -EINVAL);
	});
}

TEST(MqMap, BounceCopiesOfAnIterator)
{
	mq_run([] {
		mqdisk d({.name = "bounce", .with_disk = false});
		struct request_queue *q = d.queue;
		char *buf = (char *)kmalloc(6000, GFP_KERNEL);
		memset(buf, 0x3c, 6000);
		struct kvec kv = {buf, 6000};
		// A write copies the data in before returning.
		struct iov_iter it;
		iov_iter_kvec(&it, WRITE, &kv, 1, 6000);
		struct bio *bio = bio_copy_user_iov(q, nullptr, &it, GFP_KERNEL);
		ASSERT_FALSE(IS_ERR(bio));
		EXPECT_EQ(bio->bi_iter.bi_size, 6000u);
		EXPECT_EQ(iov_iter_count(&it), 0u);
		EXPECT_EQ(((unsigned char *)page_address(bio->bi_io_vec[1].bv_page))[0], 0x3c);
		bio->bi_opf = REQ_OP_WRITE;
		// No user memory map here: a worker's copy-back is refused, and the bio freed.
		EXPECT_EQ(bio_uncopy_user(bio), -EINTR);
		// A read's bounce pages start zeroed, whatever they held before.
		for (int n = 0; n < 4; n++) {
			struct page *p = alloc_page(GFP_KERNEL);
			memset(page_address(p), 0xa5, PAGE_SIZE);
			__free_page(p);
		}
		iov_iter_kvec(&it, READ, &kv, 1, 6000);
		bio = bio_copy_user_iov(q, nullptr, &it, GFP_KERNEL);
		ASSERT_FALSE(IS_ERR(bio));
		for (unsigned i = 0; i < bio->bi_vcnt; i++) {
			unsigned char *p = (unsigned char *)page_address(bio->bi_io_vec[i].bv_page);
			bool zero = true;
			for (unsigned k = 0; k < bio->bi_io_vec[i].bv_len; k++)
				zero &= p[k] == 0;
			EXPECT_TRUE(zero) << i;
		}
		EXPECT_EQ(buf[0], 0x3c); // nothing copied in for a read
		EXPECT_EQ(bio_uncopy_user(bio), -EINTR);
		// An empty iterator maps nothing.
		iov_iter_kvec(&it, READ, &kv, 1, 0);
		EXPECT_EQ(PTR_ERR(bio_map_user_iov(q, &it, GFP_KERNEL)), -EINVAL);
		kfree(buf);
	});
}

TEST(MqMap, PagesCleanedDuringADirectReadAreDirtiedAgain)
{
	mq_run([] {
		for (bool clean_one : {false, true}) {
			struct bio *bio = bio_kmalloc(GFP_KERNEL, 2);
			struct page *p[2];
			for (auto &pg : p) {
				pg = alloc_page(GFP_KERNEL);
				get_page(pg); // the test's own, to look afterwards
				bio_add_page(bio, pg, PAGE_SIZE, 0);
			}
			bio_set_pages_dirty(bio);
			EXPECT_TRUE(PageDirty(p[0]));
			EXPECT_TRUE(PageDirty(p[1]));
			if (clean_one)
				ClearPageDirty(p[1]);
			bio_check_pages_dirty(bio);
			// Released at once, or by the work: either way both pages end dirty and
			// with only the test's reference.
			flush_scheduled_work();
			for (auto &pg : p) {
				EXPECT_TRUE(PageDirty(pg)) << clean_one;
				EXPECT_EQ(page_ref_count(pg), 1) << clean_one;
				ClearPageDirty(pg);
				put_page(pg);
			}
		}
	});
}
