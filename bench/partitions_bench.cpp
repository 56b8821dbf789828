// Reading partition tables. Run: build/host/bench_partitions.
//  - BM_check_partition/gpt128 and /dos20: check_partition of the sgdisk GPT with 128
//    partitions and of the sfdisk MS-DOS table with 20 logical partitions (the images the
//    partition tests use, build/host/partition-tables), the disk's pages copied in from
//    memory on every read as a cold page cache would fill them;
//  - BM_libfdisk/gpt128 and /dos20: libfdisk reading the partitions of the same image files
//    in the same process (the host's page cache holds them).
#include "bench_table.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/blkdev.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/slab.h>

#include "../block/partitions/check.h"

int libfdisk_count_partitions(const char *path);

namespace {

std::once_flag booted;
std::vector<char> bytes;
struct inode *dinode;
struct block_device bdev;
struct gendisk disk;

std::string image_path(const char *name)
{
	// Beside the benchmark in the build folder, wherever it is run from.
	const char *dir = getenv("OMBRI_BINARY_DIR");
	std::string base = dir ? dir : std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
	return base + "/partition-tables/" + name;
}

int bench_readpage(struct file *, struct page *page)
{
	size_t off = (size_t)page->index * PAGE_SIZE;
	char *dst = (char *)page_address(page);
	if (off < bytes.size())
		memcpy(dst, bytes.data() + off, bytes.size() - off < PAGE_SIZE ? bytes.size() - off : PAGE_SIZE);
	else
		memset(dst, 0, PAGE_SIZE);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}
const struct address_space_operations bench_aops = {.readpage = bench_readpage};
const struct block_device_operations bench_fops = {};

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 512 << 20);
		kmem_cache_init();
		pagecache_init();
		dinode = (struct inode *)kzalloc(sizeof(*dinode), GFP_KERNEL);
		inode_init_once(dinode);
		dinode->i_sb = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
		dinode->i_mapping = &dinode->i_data;
		dinode->i_data.host = dinode;
		dinode->i_data.a_ops = &bench_aops;
		mapping_set_gfp_mask(&dinode->i_data, GFP_KERNEL);
		struct request_queue *q = (struct request_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
		blk_set_default_limits(&q->limits);
		disk.queue = q;
		disk.fops = &bench_fops;
		disk.minors = 16;
		disk.flags = GENHD_FL_EXT_DEVT;
		snprintf(disk.disk_name, sizeof(disk.disk_name), "bench0");
		bdev.bd_disk = &disk;
		bdev.bd_queue = q;
		bdev.bd_inode = dinode;
		bdev.bd_contains = &bdev;
	});
}

void load(const char *name)
{
	std::ifstream in(image_path(name), std::ios::binary);
	bytes.assign(std::istreambuf_iterator<char>(in), {});
	set_capacity(&disk, bytes.size() / 512);
	i_size_write(dinode, (loff_t)bytes.size());
}

void BM_check_partition(benchmark::State &state, const char *name, int want)
{
	boot_once();
	load(name);
	if (bytes.empty()) {
		state.SkipWithError("no image: build the partition_tables target");
		return;
	}
	for (auto _ : state) {
		struct parsed_partitions *p = check_partition(&disk, &bdev);
		if (!p || IS_ERR(p)) {
			state.SkipWithError("no table found");
			return;
		}
		int n = 0;
		for (int i = 1; i < p->limit; i++)
			n += p->parts[i].size != 0;
		if (n != want) {
			state.SkipWithError("wrong partition count");
			return;
		}
		free_partitions(p);
		truncate_inode_pages(dinode->i_mapping, 0);
	}
}

void BM_libfdisk(benchmark::State &state, const char *name, int want)
{
	std::string path = image_path(name);
	for (auto _ : state) {
		if (libfdisk_count_partitions(path.c_str()) != want) {
			state.SkipWithError("libfdisk found another count");
			return;
		}
	}
}

// 128 GPT partitions; 20 logical partitions, one primary and the extended partition.
BENCHMARK_CAPTURE(BM_check_partition, gpt128, "gpt128.img", 128);
BENCHMARK_CAPTURE(BM_check_partition, dos20, "dos20.img", 22);
BENCHMARK_CAPTURE(BM_libfdisk, gpt128, "gpt128.img", 128);
BENCHMARK_CAPTURE(BM_libfdisk, dos20, "dos20.img", 22);

const std::vector<bench_table::row> rows = {
	{"partitions: GPT of 128 entries", "BM_check_partition/gpt128", "BM_libfdisk/gpt128"},
	{"partitions: MS-DOS with 20 logicals", "BM_check_partition/dos20", "BM_libfdisk/dos20"},
};

} // namespace

int main(int argc, char **argv) { return bench_table::run(argc, argv, rows); }
