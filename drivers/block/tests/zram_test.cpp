// zram on the host, through the sysfs files of a device made by start-up: the algorithm
// list before and after a change (a name only the crypto API knows shown after the list),
// sizing once with the refusals that follow, pages kept as their repeated word or whole,
// the statistics files in their formats, and reset.
#include "../../../block/tests/memdisk_fixture.h"
#include "../../../crypto/tests/crypto_fixture.h"
#include "../zram/zram_drv.h"

#include <ombri/device/class.h>
#include <asm/host_mm.h>
#include <ombri/pagemap.h>
#include <ombri/vmstat.h>
#include <ombri/zsmalloc.h>

using namespace block_test;

namespace {

struct zram_up {
	sysfs_mount sys;
	zram_up()
	{
		// The pool's pages are movable: the page cache and the allocator's internals as
		// zsmalloc's own tests set them up.
		mm_internals_setup();
		host_exact_vmstat();
		pagecache_init();
		EXPECT_EQ(zs_init(), 0);
		num_devices = 1;
		EXPECT_EQ(zram_init(), 0);
	}
};

zram_up *up()
{
	static zram_up *u = new zram_up;
	return u;
}

struct zram *zram_of(int n) { return (struct zram *)idr_find(&zram_index, (unsigned long)n); }
struct kobject *kobj_of(int n) { return &disk_to_dev(zram_of(n)->disk)->kobj; }

std::string read(int n, const char *name) { return up()->sys.read(kobj_of(n), name); }
ssize_t write(int n, const char *name, const std::string &text) { return up()->sys.write(kobj_of(n), name, text); }

int page_write(struct zram *z, u64 sector, const void *data)
{
	struct page *pg = alloc_page(GFP_KERNEL);
	memcpy(page_address(pg), data, PAGE_SIZE);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = z->disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = REQ_OP_WRITE;
	bio_add_page(bio, pg, PAGE_SIZE, 0);
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	__free_page(pg);
	return ret;
}

std::vector<u8> page_read(struct zram *z, u64 sector)
{
	struct page *pg = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = z->disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = REQ_OP_READ;
	bio_add_page(bio, pg, PAGE_SIZE, 0);
	EXPECT_EQ(submit_bio_wait(bio), 0);
	bio_put(bio);
	std::vector<u8> out((u8 *)page_address(pg), (u8 *)page_address(pg) + PAGE_SIZE);
	__free_page(pg);
	return out;
}

} // namespace

TEST(Zram, AlgorithmListAndSizingOnce)
{
	// The compressors registered as start-up registers them.
	crypto_test::machine_up();
	run([] {
		up();
		ASSERT_NE(zram_of(0), nullptr);
		EXPECT_STREQ(zram_of(0)->disk->disk_name, "zram0");
		EXPECT_EQ(read(0, "comp_algorithm"), "lzo [lzo-rle] lz4 zstd \n");
		EXPECT_EQ(write(0, "comp_algorithm", "deflate"), 7);
		EXPECT_EQ(read(0, "comp_algorithm"), "lzo lzo-rle lz4 zstd [deflate] \n");
		// A name the crypto API knows must come without the newline the list test forgives.
		EXPECT_EQ(write(0, "comp_algorithm", "nosuch\n"), -EINVAL);
		EXPECT_EQ(write(0, "comp_algorithm", "lz4\n"), 4);
		EXPECT_EQ(read(0, "comp_algorithm"), "lzo lzo-rle [lz4] zstd \n");
		EXPECT_EQ(read(0, "initstate"), "0\n");
		EXPECT_EQ(read(0, "disksize"), "0\n");
		// 4097 bytes are two pages; a second size is refused, and so is a new algorithm.
		EXPECT_EQ(write(0, "disksize", "4097"), 4);
		EXPECT_EQ(read(0, "disksize"), "8192\n");
		std::string log = captured([] { EXPECT_EQ(write(0, "disksize", "1M"), -EBUSY); });
		EXPECT_NE(log.find("zram: Cannot change disksize for initialized device"), std::string::npos) << log;
		log = captured([] { EXPECT_EQ(write(0, "comp_algorithm", "zstd"), -EBUSY); });
		EXPECT_NE(log.find("zram: Can't change algorithm for initialized device"), std::string::npos) << log;
		EXPECT_EQ(write(0, "reset", "1"), 1);
		EXPECT_EQ(read(0, "initstate"), "0\n");
		EXPECT_EQ(read(0, "comp_algorithm"), "lzo lzo-rle [lz4] zstd \n");
	});
}

TEST(Zram, SameFilledAndWholePagesAndTheStatisticsFiles)
{
	crypto_test::machine_up();
	run([] {
		up();
		struct zram *z = zram_of(0);
		ASSERT_EQ(write(0, "comp_algorithm", "lz4"), 3);
		ASSERT_EQ(write(0, "disksize", "64K"), 3);
		std::vector<u8> same(PAGE_SIZE), rnd(PAGE_SIZE);
		for (unsigned i = 0; i < PAGE_SIZE; i += 8) {
			u64 w = 0xfeedfacecafebeefULL;
			memcpy(&same[i], &w, 8);
		}
		u32 x = 86;
		for (auto &b : rnd)
			b = (u8)((x = x * 1103515245u + 12345u) >> 24);
		EXPECT_EQ(page_write(z, 0, same.data()), 0);
		EXPECT_EQ(page_write(z, 8, rnd.data()), 0);
		EXPECT_EQ(page_read(z, 0), same);
		EXPECT_EQ(page_read(z, 8), rnd);
		// One page kept as its word (no pool memory), one stored whole (one pool page).
		char want[160];
		snprintf(want, sizeof(want), "%8llu %8llu %8llu %8lu %8ld %8llu %8lu %8llu\n", 8192ULL, 4096ULL, 4096ULL, 0UL,
			 4096L, 1ULL, 0UL, 1ULL);
		EXPECT_EQ(read(0, "mm_stat"), want);
		EXPECT_EQ(read(0, "io_stat"), "       0        0        0        0\n");
		EXPECT_EQ(read(0, "debug_stat"), "version: 1\n       0        0\n");
		EXPECT_EQ(write(0, "mem_used_max", "5"), -EINVAL);
		EXPECT_EQ(write(0, "reset", "1"), 1);
		snprintf(want, sizeof(want), "%8llu %8llu %8llu %8lu %8ld %8llu %8lu %8llu\n", 0ULL, 0ULL, 0ULL, 0UL, 0L, 0ULL,
			 0UL, 0ULL);
		EXPECT_EQ(read(0, "mm_stat"), want);
	});
}
