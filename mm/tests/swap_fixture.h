// Host tests of swap over the memory disks of the block tests: the machine with block-device
// files, the commit accounting and swap's start-up, and disks whose first page is a swap
// header, as mkswap leaves one.
#pragma once

#include "../../fs/tests/bdev_fixture.h"

#include <cstring>
#include <memory>

#include <ombri/mman.h>
#include <ombri/swap.h>

namespace swap_test {

// Runs fn in a task on the machine with swap started.
inline void run(std::function<void()> fn)
{
	bdev_test::run([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			// swapoff asks the commit accounting whether memory can take the pages back.
			mmap_init();
			ASSERT_EQ(swapfile_init(), 0);
			// Boot is over: storage is not suspended, so a cached copy may be dropped.
			gfp_allowed_mask = (gfp_t)0x17FFFFF;
		}
		fn();
	});
}

// The configuration of a memory disk of pages pages whose first page is a swap header with
// last_page.
inline block_test::memdisk_config header_disk(const char *name, unsigned long pages, uint32_t last_page)
{
	block_test::memdisk_config c;
	c.name = name;
	c.sectors = pages * 8;
	c.content = [last_page](block_test::memdisk &m) {
		m.pages[0] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		auto *h = (union swap_header *)page_address(m.pages[0]);
		h->info.version = 1;
		h->info.last_page = last_page;
		memcpy(h->magic.magic, "SWAPSPACE2", 10);
	};
	return c;
}

// Such a disk.
struct swap_disk {
	std::unique_ptr<block_test::memdisk> d;
	swap_disk(const char *name, unsigned long pages, uint32_t last_page)
		: d(std::make_unique<block_test::memdisk>(header_disk(name, pages, last_page)))
	{
	}
	dev_t devt() { return disk_devt(d->disk); }
};

} // namespace swap_test
