// zram against the compression libraries' own Python bindings: the host writes a corpus of
// 256 pages into a file served as hostdisk0, the guest stores every page in a zram device
// with "lz4" and then with "lzo", and prints what the device counted; block_peer_check.py
// holds the counts to python3-lz4's and python3-lzo's lengths of the same pages.
#include "../../../fs/tests/kernel_mount.h"
#include "../zram/zram_drv.h"
#include "hostdisk.h"
#include "page_io.h"

#include <ombri/bio.h>
#include <ombri/kstrtox.h>
#include <ombri/ktest.h>
#include <ombri/vmalloc.h>
#include <ombri/zsmalloc.h>

namespace {

constexpr unsigned kPages = 256;

void corpus_through_lz4_and_lzo(struct ktest *t)
{
	struct gendisk *src = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	KTEST_EXPECT(t, src);
	if (!src)
		return;
	KTEST_EXPECT_EQ(t, get_capacity(src), kPages * 8);
	struct page *pages[kPages];
	for (unsigned i = 0; i < kPages; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KTEST_EXPECT_EQ(t, block_page_io(src, REQ_OP_READ, (sector_t)i * 8, pages[i]), 0);
	}
	kernel_mount sys("sysfs");
	char buf[64], path[64];
	static const char *const algs[] = {"lz4", "lzo"};
	for (const char *alg : algs) {
		long r = sys.read("class/zram-control/hot_add", buf, sizeof(buf));
		int n = -1;
		KTEST_EXPECT(t, r > 0 && !kstrtoint(buf, 10, &n));
		if (n < 0)
			break;
		snprintf(path, sizeof(path), "block/zram%d/comp_algorithm", n);
		KTEST_EXPECT_EQ(t, sys.write(path, alg, strlen(alg)), (long)strlen(alg));
		snprintf(path, sizeof(path), "block/zram%d/disksize", n);
		KTEST_EXPECT_EQ(t, sys.write(path, "1M", 2), 2);
		mutex_lock(&zram_index_lock);
		struct zram *z = (struct zram *)idr_find(&zram_index, (unsigned long)n);
		mutex_unlock(&zram_index_lock);
		for (unsigned i = 0; i < kPages; i++)
			KTEST_EXPECT_EQ(t, block_page_io(z->disk, REQ_OP_WRITE, (sector_t)i * 8, pages[i]), 0);
		if (!strcmp(alg, "lz4"))
			printk("zram-peer: huge_class_size %zu\n", zs_huge_class_size(z->mem_pool));
		printk("zram-peer: %s compr_data_size %lld same_pages %lld huge_pages %lld\n", alg,
		       (long long)atomic64_read(&z->stats.compr_data_size), (long long)atomic64_read(&z->stats.same_pages),
		       (long long)atomic64_read(&z->stats.huge_pages));
		// And every page reads back as it was.
		struct page *back = alloc_page(GFP_KERNEL);
		for (unsigned i = 0; i < kPages; i++) {
			KTEST_EXPECT_EQ(t, block_page_io(z->disk, REQ_OP_READ, (sector_t)i * 8, back), 0);
			if (memcmp(page_address(back), page_address(pages[i]), PAGE_SIZE)) {
				ktest_fail(t, __FILE__, __LINE__, "%s: page %u reads back changed", alg, i);
				break;
			}
		}
		__free_page(back);
		snprintf(path, sizeof(path), "block/zram%d/reset", n);
		KTEST_EXPECT_EQ(t, sys.write(path, "1", 1), 1);
		snprintf(buf, sizeof(buf), "%d", n);
		KTEST_EXPECT_EQ(t, sys.write("class/zram-control/hot_remove", buf, strlen(buf)), (long)strlen(buf));
	}
	for (unsigned i = 0; i < kPages; i++)
		__free_page(pages[i]);
}

const struct ktest_case zram_peer_cases[] = {
	KTEST_CASE(corpus_through_lz4_and_lzo),
	{},
};

} // namespace

KTEST_SUITE(zram_peer, zram_peer_cases);
