// Memory disks that carry a partition table image made by the real tools, registered so
// that registration reads the table as it would on a phone's disk.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../../../fs/tests/bdev_fixture.h"

#include <ombri/genhd.h>

namespace table_test {

using namespace block_test;

inline std::string table_path(const std::string &name)
{
	const char *dir = getenv("OMBRI_BINARY_DIR");
	return std::string(dir ? dir : ".") + "/partition-tables/" + name;
}

inline std::vector<char> image(const std::string &name)
{
	std::ifstream in(table_path(name), std::ios::binary);
	EXPECT_TRUE(in.good()) << name;
	return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Copies bytes into the disk's pages, as if the disk had always held them.
inline void fill_disk(memdisk &d, const std::vector<char> &bytes)
{
	u64 limit = std::min<u64>(bytes.size(), d.nr_pages * PAGE_SIZE);
	for (u64 off = 0; off < limit; off += PAGE_SIZE) {
		u64 n = std::min<u64>(PAGE_SIZE, limit - off);
		bool zero = true;
		for (u64 i = 0; i < n && zero; i++)
			zero = bytes[off + i] == 0;
		if (zero)
			continue;
		u64 idx = off / PAGE_SIZE;
		if (!d.pages[idx])
			d.pages[idx] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		memcpy(page_address(d.pages[idx]), bytes.data() + off, n);
	}
}

struct table_disk_config {
	const char *name = "hostdisk0";
	std::string image;
	u64 sectors = 0; // 0: the image's size
	unsigned logical = 512;
	int minors = 16;
	int flags = 0;
	const struct block_device_operations *fops = nullptr;
};

struct table_disk {
	std::unique_ptr<memdisk> d;
	std::string log; // what registration logged

	explicit table_disk(const table_disk_config &c)
	{
		std::vector<char> bytes = image(c.image);
		memdisk_config mc;
		mc.name = c.name;
		mc.sectors = c.sectors ? c.sectors : bytes.size() / 512;
		mc.logical = c.logical;
		mc.physical = c.logical;
		mc.minors = c.minors;
		mc.flags = c.flags;
		mc.fops = c.fops;
		mc.part_scan = true;
		mc.content = [bytes](memdisk &m) { fill_disk(m, bytes); };
		log = captured([&] { d = std::make_unique<memdisk>(mc); });
	}
	~table_disk()
	{
		d.reset();
		// The deleted partitions' destruction waits for a grace period and runs as work.
		rcu_barrier();
		flush_scheduled_work();
	}
	struct gendisk *disk() { return d->disk; }
};

struct found {
	int partno;
	u64 start, size;
	bool operator==(const found &o) const { return partno == o.partno && start == o.start && size == o.size; }
};
inline std::ostream &operator<<(std::ostream &os, const found &f)
{
	return os << "p" << f.partno << "(" << f.start << "+" << f.size << ")";
}

inline std::vector<found> partitions_of(struct gendisk *disk)
{
	std::vector<found> v;
	struct disk_part_tbl *t = disk->part_tbl;
	for (int i = 1; i < t->len; i++)
		if (t->part[i])
			v.push_back({i, t->part[i]->start_sect, t->part[i]->nr_sects});
	return v;
}

inline struct hd_struct *part_of(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *t = disk->part_tbl;
	return partno < t->len ? t->part[partno] : nullptr;
}

} // namespace table_test
