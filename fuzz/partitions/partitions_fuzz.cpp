// Reads a partition table from a disk whose sectors are the input, as a rescan reads it.
// The first four bytes shape the disk: byte 0 its logical block size (512 or 4096) and its
// slots (4, 16, or 256 with extended numbers), bytes 1-2 its capacity (8 sectors to
// 16 MiB), byte 3 the "gpt" option; the rest is the disk from sector 0, zeroes after it.
// Whatever the disk holds, the readers end, read no sector at or past the capacity (they
// set access_beyond_eod instead), fill only slots below the limit, free what they
// allocated, and every slot the rescan would add lies inside the disk once it is cut.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/blkdev.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>

#include "../../block/partitions/check.h"

namespace {

const uint8_t *disk_bytes;
size_t disk_len;
u64 capacity;
bool read_past_end;

// The disk's page cache is filled from the input.
int fuzz_readpage(struct file *, struct page *page)
{
	u64 first = (u64)page->index * (PAGE_SIZE / 512);
	if (first >= capacity)
		read_past_end = true;
	char *dst = (char *)page_address(page);
	memset(dst, 0, PAGE_SIZE);
	u64 off = (u64)page->index * PAGE_SIZE;
	if (off < disk_len)
		memcpy(dst, disk_bytes + off, (size_t)(disk_len - off < PAGE_SIZE ? disk_len - off : PAGE_SIZE));
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

const struct address_space_operations fuzz_aops = {.readpage = fuzz_readpage};
const struct block_device_operations fuzz_fops = {};

struct inode *dinode;
struct block_device bdev;
struct gendisk disk;
struct request_queue *queue;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	pagecache_init();
	dinode = (struct inode *)kzalloc(sizeof(*dinode), GFP_KERNEL);
	inode_init_once(dinode);
	// A disk's inode lives on the block file system; the page cache asks its super block.
	dinode->i_sb = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
	dinode->i_mapping = &dinode->i_data;
	dinode->i_data.host = dinode;
	dinode->i_data.a_ops = &fuzz_aops;
	mapping_set_gfp_mask(&dinode->i_data, GFP_KERNEL);
	queue = (struct request_queue *)kzalloc(sizeof(*queue), GFP_KERNEL);
	blk_set_default_limits(&queue->limits);
	disk.queue = queue;
	disk.fops = &fuzz_fops;
	snprintf(disk.disk_name, sizeof(disk.disk_name), "fuzzdisk0");
	bdev.bd_disk = &disk;
	bdev.bd_queue = queue;
	bdev.bd_inode = dinode;
	bdev.bd_contains = &bdev;
	// The slot table and the entry arrays (up to 4 MiB, two at once) come from vmalloc: map
	// the largest once, so that later inputs reuse the same ranges and records; lazily
	// freed ranges are purged after each input.
	for (int i = 0; i < 2; i++) {
		void *slots = vmalloc(64 << 10), *a = vmalloc(4 << 20), *b = vmalloc(4 << 20);
		vfree(b);
		vfree(a);
		vfree(slots);
		vm_unmap_aliases();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4 || size > (64 << 10))
		return -1;
	unsigned lbs = (data[0] & 1) ? 4096 : 512;
	static const int minors[] = {4, 16, 16, 1};
	disk.minors = minors[(data[0] >> 1) & 3];
	disk.flags = ((data[0] >> 1) & 3) == 2 ? GENHD_FL_EXT_DEVT : 0;
	if (disk.minors == 1)
		disk.minors = 2;
	u64 sectors = 8 + (u64)(data[1] | data[2] << 8) % 32761;
	if (lbs == 4096)
		sectors &= ~7ULL;
	capacity = sectors;
	queue->limits.logical_block_size = lbs;
	queue->limits.physical_block_size = lbs;
	set_capacity(&disk, capacity);
	i_size_write(dinode, (loff_t)(capacity << 9));
	force_gpt = data[3] & 1;
	disk_bytes = data + 4;
	disk_len = size - 4;
	read_past_end = false;

	// A first read, unwatched: vmalloc's free-space records split and its per-CPU spare
	// record is taken and refilled the way this input's allocations need, so that the
	// watched read below starts from the state it leaves behind.
	struct parsed_partitions *state = check_partition(&disk, &bdev);
	if (state && !IS_ERR(state))
		free_partitions(state);
	truncate_inode_pages(dinode->i_mapping, 0);
	vm_unmap_aliases();
	read_past_end = false;

	fuzz::heap_watch watch;
	state = check_partition(&disk, &bdev);
	FUZZ_CHECK(!read_past_end);
	if (state && !IS_ERR(state)) {
		FUZZ_CHECK(state->limit == disk_max_parts(&disk));
		FUZZ_CHECK(state->parts[0].size == 0);
		for (int p = 1; p < state->limit; p++) {
			sector_t from = state->parts[p].from, len = state->parts[p].size;
			if (!len)
				continue;
			enum slot_fit fit = partition_slot_fit(from, len, capacity);
			if (fit == SLOT_START_BEYOND)
				continue;
			if (fit == SLOT_SIZE_BEYOND)
				len = capacity - from;
			FUZZ_CHECK_MSG(from < capacity && len <= capacity - from, "p%d %llu+%llu on %llu", p,
				       (unsigned long long)from, (unsigned long long)len, (unsigned long long)capacity);
			FUZZ_CHECK(strnlen(state->parts[p].info.uuid, sizeof(state->parts[p].info.uuid)) <
				   sizeof(state->parts[p].info.uuid));
		}
		free_partitions(state);
	} else if (IS_ERR(state)) {
		FUZZ_CHECK(PTR_ERR(state) == -ENOSPC || PTR_ERR(state) == -1);
	}
	force_gpt = 0;
	// Nothing stays cached from one disk to the next.
	truncate_inode_pages(dinode->i_mapping, 0);
	vm_unmap_aliases();
	watch.check();
	return 0;
}
