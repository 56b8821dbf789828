// Bios: the vector class a bio gets for each size, the kmalloc'd form's limit, merging of
// ranges into the last vector, pinning user pages for direct I/O, chained completion with
// the first failure winning, splitting, bio sets sharing one slab, and advancing past the
// end.
#include "../../mm/tests/tmpfs_fixture.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/slub_def.h>
#include <ombri/mm.h>
#include <ombri/uio.h>

using namespace tmpfs_test;
using vfs_test::captured;
using vfs_test::count_of;

namespace {

// Whether a slab cache of this name exists.
bool cache_named(const char *name)
{
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_cache_list, list)
		if (!strcmp(s->name, name))
			return true;
	return false;
}

void with_bios(std::function<void()> fn)
{
	in_process([&](struct mm_struct *) {
		ASSERT_EQ(init_bio(), 0);
		fn();
	});
}

} // namespace

TEST(Bios, VectorClassesBySize)
{
	with_bios([] {
		struct {
			unsigned nr;
			bool inline_vecs;
			unsigned pool_idx;
		} cases[] = {
			{1, true, 0}, {4, true, 0}, {5, false, 3}, {16, false, 3}, {17, false, 4},
			{64, false, 4}, {65, false, 5}, {128, false, 5}, {129, false, 6}, {256, false, 6},
		};
		for (auto c : cases) {
			struct bio *bio = bio_alloc(GFP_KERNEL, c.nr);
			ASSERT_NE(bio, nullptr) << c.nr;
			EXPECT_EQ(bio->bi_max_vecs, c.nr);
			EXPECT_EQ(bio->bi_io_vec == bio->bi_inline_vecs, c.inline_vecs) << c.nr;
			EXPECT_EQ(BVEC_POOL_IDX(bio), c.pool_idx) << c.nr;
			bio_put(bio);
		}
		struct bio *none = bio_alloc(GFP_KERNEL, 0);
		EXPECT_EQ(none->bi_io_vec, nullptr);
		EXPECT_EQ(none->bi_max_vecs, 0);
		bio_put(none);
		EXPECT_EQ(bio_alloc(GFP_KERNEL, 257), nullptr);

		struct bio *k = bio_kmalloc(GFP_KERNEL, 1024);
		ASSERT_NE(k, nullptr);
		EXPECT_EQ(k->bi_max_vecs, 1024);
		EXPECT_EQ(k->bi_pool, nullptr);
		bio_put(k);
		EXPECT_EQ(bio_kmalloc(GFP_KERNEL, 1025), nullptr);
	});
}

TEST(Bios, RangesMergeOnlyWithinTheLastVectorsPage)
{
	with_bios([] {
		struct page *p = alloc_pages(GFP_KERNEL, 1); // two physically adjacent pages
		struct bio *bio = bio_alloc(GFP_KERNEL, 4);
		EXPECT_EQ(bio_add_page(bio, p, 512, 0), 512);
		EXPECT_EQ(bio_add_page(bio, p, 512, 512), 512);
		EXPECT_EQ(bio->bi_vcnt, 1);
		EXPECT_EQ(bio->bi_io_vec[0].bv_len, 1024u);
		// A gap within the page is a new vector.
		EXPECT_EQ(bio_add_page(bio, p, 100, 2048), 100);
		EXPECT_EQ(bio->bi_vcnt, 2);
		bio_reset(bio);
		EXPECT_EQ(bio->bi_vcnt, 0);
		EXPECT_EQ(bio->bi_max_vecs, 4);

		EXPECT_EQ(bio_add_page(bio, p, 96, 4000), 96);
		EXPECT_EQ(bio_add_page(bio, p + 1, 512, 0), 512);
		EXPECT_EQ(bio->bi_vcnt, 2);
		EXPECT_EQ(bio->bi_iter.bi_size, 608u);
		// Full: a fifth vector does not fit, a merge still does.
		EXPECT_EQ(bio_add_page(bio, p, 8, 100), 8);
		EXPECT_EQ(bio_add_page(bio, p, 8, 200), 8);
		EXPECT_EQ(bio->bi_vcnt, 4);
		EXPECT_EQ(bio_add_page(bio, p, 8, 300), 0);
		EXPECT_EQ(bio_add_page(bio, p, 8, 208), 8);
		bio_put(bio);
		__free_pages(p, 1);
	});
}

TEST(Bios, UserPagesPinnedIntoVectors)
{
	in_process([](struct mm_struct *) {
		ASSERT_EQ(init_bio(), 0);
		constexpr unsigned long kAddr = 0x30000000UL;
		ASSERT_EQ(map_anon(kAddr, 4 * PAGE_SIZE), (long)kAddr);
		ASSERT_TRUE(user_write(kAddr, std::string(4 * PAGE_SIZE, 'x')));
		struct iovec iov;
		struct iov_iter iter;
		ASSERT_EQ(import_single_range(WRITE, (void __user *)(kAddr + 100), 12288, &iov, &iter), 0);
		struct bio *bio = bio_alloc(GFP_KERNEL, 8);
		ASSERT_EQ(bio_iov_iter_get_pages(bio, &iter), 0);
		ASSERT_EQ(bio->bi_vcnt, 4);
		const unsigned want[] = {3996, 4096, 4096, 100};
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(bio->bi_io_vec[i].bv_len, want[i]) << i;
		EXPECT_EQ(bio->bi_io_vec[0].bv_offset, 100u);
		EXPECT_EQ(bio->bi_iter.bi_size, 12288u);
		EXPECT_EQ(iov_iter_count(&iter), 0u);
		// A populated bio is refused.
		std::string log = captured([&] { EXPECT_EQ(bio_iov_iter_get_pages(bio, &iter), -EINVAL); });
		EXPECT_EQ(count_of(log, "WARNING"), 1u) << log;
		bio_release_pages(bio, false);
		bio_put(bio);
	});
}

// A driver command's user buffer mapped in place: each piece pinned into its own vector,
// the bio held twice until unmapped, and every pin given back when a piece is misaligned
// or not mapped at all.
TEST(Bios, UserBuffersMappedForACommand)
{
	in_process([](struct mm_struct *) {
		ASSERT_EQ(init_bio(), 0);
		// The queue cache and kblockd, without the disk registry.
		static int blk_core = blk_dev_init();
		ASSERT_EQ(blk_core, 0);
		struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
		ASSERT_NE(q, nullptr);
		q->dma_alignment = 511;
		blk_set_default_limits(&q->limits);
		constexpr unsigned long kAddr = 0x31000000UL;
		ASSERT_EQ(map_anon(kAddr, 3 * PAGE_SIZE), (long)kAddr);
		ASSERT_TRUE(user_write(kAddr, std::string(3 * PAGE_SIZE, 'u')));
		struct page *pages[3];
		ASSERT_EQ(get_user_pages_fast(kAddr, 3, 0, pages), 3);
		int counts[3];
		for (int i = 0; i < 3; i++) {
			put_page(pages[i]);
			counts[i] = page_count(pages[i]);
		}
		auto pins = [&](int i) { return page_count(pages[i]) - counts[i]; };

		struct iovec iov[3] = {
			{(void __user *)(kAddr + 512), 1024},
			{(void __user *)(kAddr + PAGE_SIZE), PAGE_SIZE},
			{(void __user *)(kAddr + 2 * PAGE_SIZE), 512},
		};
		struct iov_iter iter;
		iov_iter_init(&iter, READ, iov, 3, 1024 + PAGE_SIZE + 512);
		struct bio *bio = bio_map_user_iov(q, &iter, GFP_KERNEL);
		ASSERT_FALSE(IS_ERR(bio)) << PTR_ERR(bio);
		EXPECT_TRUE(bio_flagged(bio, BIO_USER_MAPPED));
		EXPECT_EQ(atomic_read(&bio->__bi_cnt), 2);
		ASSERT_EQ(bio->bi_vcnt, 3);
		const unsigned lens[] = {1024, (unsigned)PAGE_SIZE, 512}, offs[] = {512, 0, 0};
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(bio->bi_io_vec[i].bv_page, pages[i]) << i;
			EXPECT_EQ(bio->bi_io_vec[i].bv_len, lens[i]) << i;
			EXPECT_EQ(bio->bi_io_vec[i].bv_offset, offs[i]) << i;
			EXPECT_EQ(pins(i), 1) << i;
		}
		EXPECT_EQ(bio->bi_iter.bi_size, 1024 + PAGE_SIZE + 512);
		EXPECT_EQ(iov_iter_count(&iter), 0u);
		bio_unmap_user(bio);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(pins(i), 0) << i;

		// The bad piece second, after one that maps: its pins go back too.
		struct {
			const char *what;
			struct iovec second;
			int err;
		} bad[] = {
			{"misaligned", {(void __user *)(kAddr + PAGE_SIZE + 100), 512}, -EINVAL},
			{"unmapped", {(void __user *)(kAddr + 16 * PAGE_SIZE), 512}, -EFAULT},
			{"misaligned again", {(void __user *)(kAddr + PAGE_SIZE + 100), 512}, -EINVAL},
		};
		for (auto &c : bad) {
			struct iovec two[2] = {iov[0], c.second};
			iov_iter_init(&iter, WRITE, two, 2, 1024 + 512);
			EXPECT_EQ(PTR_ERR(bio_map_user_iov(q, &iter, GFP_KERNEL)), c.err) << c.what;
			for (int i = 0; i < 3; i++)
				EXPECT_EQ(pins(i), 0) << c.what << " " << i;
		}
		blk_cleanup_queue(q);
	});
}

namespace {
struct chain_end {
	int calls = 0;
	blk_status_t status = 0;
	static void end(struct bio *bio)
	{
		auto *e = (chain_end *)bio->bi_private;
		e->calls++;
		e->status = bio->bi_status;
	}
};
} // namespace

TEST(Bios, ChainedParentEndsAfterTheThirdCompletionWithTheFirstFailure)
{
	with_bios([] {
		chain_end e;
		struct bio *parent = bio_alloc(GFP_KERNEL, 0);
		parent->bi_private = &e;
		parent->bi_end_io = chain_end::end;
		struct bio *a = bio_alloc(GFP_KERNEL, 0), *b = bio_alloc(GFP_KERNEL, 0);
		bio_chain(a, parent);
		bio_chain(b, parent);
		a->bi_status = BLK_STS_MEDIUM;
		bio_endio(a);
		EXPECT_EQ(e.calls, 0);
		b->bi_status = BLK_STS_TIMEOUT; // a later failure does not replace the first
		bio_endio(b);
		EXPECT_EQ(e.calls, 0);
		bio_endio(parent);
		EXPECT_EQ(e.calls, 1);
		EXPECT_EQ(e.status, BLK_STS_MEDIUM);
		bio_put(parent);
	});
}

TEST(Bios, SplitSharesTheVectors)
{
	with_bios([] {
		struct page *p = alloc_page(GFP_KERNEL);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_iter.bi_sector = 40;
		bio_add_page(bio, p, 4096, 0);
		bio_set_flag(bio, BIO_TRACE_COMPLETION);
		struct bio *front = bio_split(bio, 3, GFP_KERNEL, &fs_bio_set);
		ASSERT_NE(front, nullptr);
		EXPECT_EQ(front->bi_iter.bi_sector, 40u);
		EXPECT_EQ(bio_sectors(front), 3u);
		EXPECT_EQ(bio->bi_iter.bi_sector, 43u);
		EXPECT_EQ(bio_sectors(bio), 5u);
		EXPECT_EQ(front->bi_io_vec, bio->bi_io_vec);
		EXPECT_TRUE(bio_flagged(front, BIO_CLONED));
		EXPECT_TRUE(bio_flagged(front, BIO_TRACE_COMPLETION));
		EXPECT_EQ(bio->bi_iter.bi_bvec_done, 1536u);
		// The rest starts in the same page, 1536 bytes in.
		struct bio_vec bv = bio_iter_iovec(bio, bio->bi_iter);
		EXPECT_EQ(bv.bv_offset, 1536u);
		EXPECT_EQ(bv.bv_len, 2560u);
		bio_put(front);
		bio_put(bio);
		__free_page(p);
	});
}

TEST(Bios, SetsWithOneFrontPadShareACache)
{
	with_bios([] {
		struct bio_set a = {}, b = {}, c = {};
		ASSERT_EQ(bioset_init(&a, 2, 64, BIOSET_NEED_BVECS), 0);
		ASSERT_EQ(bioset_init(&b, 4, 64, 0), 0);
		ASSERT_EQ(bioset_init(&c, 2, 128, 0), 0);
		EXPECT_EQ(a.bio_slab, b.bio_slab);
		EXPECT_NE(a.bio_slab, c.bio_slab);
		char name[16];
		snprintf(name, sizeof(name), "%s", a.bio_slab->name);
		EXPECT_EQ(strncmp(name, "bio-", 4), 0) << name;
		// A set without vectors refuses a bio that needs them.
		std::string log = captured([&] { EXPECT_EQ(bio_alloc_bioset(GFP_KERNEL, 1, &b), nullptr); });
		struct kmem_cache *shared = a.bio_slab;
		bioset_exit(&a);
		// Still alive for the other set.
		struct bio *bio = bio_alloc_bioset(GFP_KERNEL, 0, &b);
		ASSERT_NE(bio, nullptr);
		EXPECT_EQ(virt_to_head_page(bio)->slab_cache, shared);
		bio_put(bio);
		EXPECT_TRUE(cache_named(name));
		bioset_exit(&b);
		EXPECT_FALSE(cache_named(name)) << name; // the second exit destroys it
		bioset_exit(&c);
		// Every slab gone: a new set with the same pad makes a new cache.
		ASSERT_EQ(bioset_init(&a, 2, 64, 0), 0);
		bioset_exit(&a);
	});
}

TEST(Bios, AdvancingPastTheEndWarnsOnceAndEmptiesTheBio)
{
	with_bios([] {
		struct page *p = alloc_page(GFP_KERNEL);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio_add_page(bio, p, 4096, 0);
		bio->bi_opf = REQ_OP_READ;
		std::string log = captured([&] { bio_advance(bio, 8192); });
		EXPECT_EQ(count_of(log, "Attempted to advance past end of bvec iter"), 1u) << log;
		EXPECT_EQ(bio->bi_iter.bi_size, 0u);
		EXPECT_EQ(bio->bi_iter.bi_idx, 0u);
		bio_reset(bio);
		bio_add_page(bio, p, 4096, 0);
		log = captured([&] { bio_advance(bio, 8192); });
		EXPECT_EQ(count_of(log, "Attempted to advance past end of bvec iter"), 0u) << log;
		// A payload-less bio only moves.
		bio_reset(bio);
		bio->bi_opf = REQ_OP_DISCARD;
		bio->bi_iter.bi_size = 1 << 20;
		bio_advance(bio, 4096);
		EXPECT_EQ(bio->bi_iter.bi_sector, 8u);
		EXPECT_EQ(bio->bi_iter.bi_size, (1u << 20) - 4096);
		bio_put(bio);
		__free_page(p);
	});
}
