// Host tests of block-device files: the block core of the memory disk, plus the page-cache
// and writeback start-up that the device's own page cache writes through.
#pragma once

#include "../../block/tests/memdisk_fixture.h"
#include "file_fixture.h"

#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/file.h>
#include <ombri/pagemap.h>
#include <uapi/ombri/fcntl.h>

namespace bdev_test {

using namespace block_test;

inline void run(std::function<void()> fn)
{
	block_test::run([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			pagecache_init();
			if (!bdi_class)
				ASSERT_EQ(bdi_class_init(), 0);
			ASSERT_EQ(default_bdi_init(), 0);
			ASSERT_EQ(blkdev_dio_init(), 0);
		}
		fn();
	});
}

// Block nodes on a library file system of their own, opened as a program opens them.
struct blk_nodes : file_test::pseudo_files {
	int count = 0;
	struct file *open(dev_t dev, int flags = O_RDWR)
	{
		std::string name = "b" + std::to_string(count++);
		struct dentry *d = fs.add(fs.root, name.c_str(), S_IFBLK | 0600);
		init_special_inode(d->d_inode, S_IFBLK | 0600, dev);
		struct path path = {mnt, d};
		return dentry_open(&path, flags, current_cred());
	}
};

} // namespace bdev_test
