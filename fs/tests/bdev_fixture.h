// Host tests of block-device files: the block core of the memory disk, plus the page-cache
// and writeback start-up that the device's own page cache writes through.
#pragma once

#include "../../block/tests/memdisk_fixture.h"

#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/pagemap.h>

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
		}
		fn();
	});
}

} // namespace bdev_test
