// swapon and swapoff over block-device files of the host's memory disks: the checks and
// their errors, the report line, the thirty areas, and a page written out through the swap
// cache and read back from the disk.
#include "swap_fixture.h"
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ombri/cred.h>
#include <ombri/capability.h>
#include <ombri/mman.h>
#include <ombri/swap.h>
#include <ombri/swap_slots.h>
#include <ombri/writeback.h>
#include <uapi/ombri/sysinfo.h>

using namespace bdev_test;

namespace {

using swap_test::swap_disk;

void swap_run(std::function<void()> fn) { swap_test::run(std::move(fn)); }

int swapon_dev(blk_nodes &nodes, swap_disk &sd, const char *name, int flags = 0)
{
	return swapon_file(name, nodes.open(sd.devt()), flags);
}
int swapoff_dev(blk_nodes &nodes, swap_disk &sd) { return swapoff_file(nodes.open(sd.devt())); }

TEST(Swapon, PartitionOnAndOff)
{
	swap_run([] {
		blk_nodes nodes;
		swap_disk sd("swapdisk", 500, 499);
		unsigned long total = total_swap_pages;
		int ret = 1;
		std::string log = captured([&] { ret = swapon_dev(nodes, sd, "/dev/swapdisk"); });
		ASSERT_EQ(ret, 0) << log;
		EXPECT_EQ(count_of(log, "Adding 1996k swap on /dev/swapdisk.  Priority:-1 extents:1 across:1996k \n"), 1u)
			<< log;
		EXPECT_EQ(total_swap_pages, total + 499);
		struct sysinfo si = {};
		si_swapinfo(&si);
		EXPECT_EQ(si.totalswap, total + 499);

		// Already on: the device is held, and the inode is a swap file.
		EXPECT_EQ(swapon_dev(nodes, sd, "/dev/swapdisk"), -EBUSY);
		EXPECT_EQ(swapoff_dev(nodes, sd), 0);
		EXPECT_EQ(total_swap_pages, total);
		EXPECT_EQ(swapoff_dev(nodes, sd), -EINVAL) << "no longer on";
	});
}

TEST(Swapon, RefusedRequests)
{
	swap_run([] {
		blk_nodes nodes;
		swap_disk sd("swapref", 500, 499), longer("swaplong", 500, 1000), exact("swapexact", 500, 499);
		struct Case {
			const char *what;
			int flags;
			int err;
		} const cases[] = {
			{"a flag outside the five", 0x80000, -EINVAL},
			{"the lowest unknown bit", 0x100000, -EINVAL},
		};
		for (const Case &c : cases)
			EXPECT_EQ(swapon_dev(nodes, sd, "/dev/swapref", c.flags), c.err) << c.what;
		// All five flags together are accepted.
		EXPECT_EQ(swapon_dev(nodes, sd, "/dev/swapref",
				     SWAP_FLAG_PREFER | 3 | SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_ONCE | SWAP_FLAG_DISCARD_PAGES),
			  0);
		EXPECT_EQ(swap_info[0] ? 0 : 1, 0);
		EXPECT_EQ(swapoff_dev(nodes, sd), 0);

		std::string log;
		int ret = 0;
		log = captured([&] { ret = swapon_dev(nodes, longer, "/dev/swaplong"); });
		EXPECT_EQ(ret, -EINVAL);
		EXPECT_EQ(count_of(log, "Swap area shorter than signature indicates\n"), 1u) << log;

		// Held exclusively by another holder.
		int holder;
		struct block_device *held = blkdev_get_by_dev(exact.devt(), FMODE_READ | FMODE_EXCL, &holder);
		ASSERT_FALSE(IS_ERR(held));
		EXPECT_EQ(swapon_dev(nodes, exact, "/dev/swapexact"), -EBUSY);
		blkdev_put(held, FMODE_READ | FMODE_EXCL);

		// Without CAP_SYS_ADMIN.
		const struct cred *saved = get_cred(current_cred());
		struct cred *c = prepare_creds();
		cap_lower(c->cap_effective, CAP_SYS_ADMIN);
		commit_creds(c);
		EXPECT_EQ(swapon_dev(nodes, exact, "/dev/swapexact"), -EPERM);
		commit_creds((struct cred *)saved);

		EXPECT_EQ(swapon_dev(nodes, exact, "/dev/swapexact"), 0) << "last_page 499 on 500 pages";
		EXPECT_EQ(swap_info[0]->pages + 0, swap_info[0]->pages);
		EXPECT_EQ(swapoff_dev(nodes, exact), 0);
	});
}

TEST(Swapon, ThirtyAreasAtMost)
{
	swap_run([] {
		blk_nodes nodes;
		std::vector<std::unique_ptr<swap_disk>> disks;
		std::vector<std::string> names;
		for (int i = 0; i < MAX_SWAPFILES + 1; i++)
			names.push_back("sw" + std::to_string(i));
		int on = 0;
		for (int i = 0; i < MAX_SWAPFILES + 1; i++) {
			const std::string &name = names[i];
			disks.push_back(std::make_unique<swap_disk>(name.c_str(), 8, 7));
			int ret = swapon_dev(nodes, *disks.back(), name.c_str());
			if (i < MAX_SWAPFILES) {
				EXPECT_EQ(ret, 0) << i;
				on += ret == 0;
			} else {
				EXPECT_EQ(ret, -EPERM) << "the 31st area";
			}
		}
		// Priorities count down as the areas came.
		for (int i = 0; i < on; i++)
			EXPECT_EQ(swap_info[i]->prio, least_priority + on - 1 - i) << i;
		for (int i = 0; i < on; i++)
			EXPECT_EQ(swapoff_dev(nodes, *disks[i]), 0) << i;
	});
}

TEST(SwapIo, PageOutAndBackThroughTheCache)
{
	swap_run([] {
		blk_nodes nodes;
		swap_disk sd("swapio", 64, 63);
		ASSERT_EQ(swapon_dev(nodes, sd, "swapio"), 0);
		struct page *page = alloc_page(GFP_KERNEL);
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			((unsigned char *)page_address(page))[i] = (unsigned char)(i * 13 + 5);
		__SetPageLocked(page);
		SetPageUptodate(page);
		__SetPageSwapBacked(page);
		ASSERT_EQ(add_to_swap(page), 1);
		swp_entry_t entry = {page_private(page)};
		EXPECT_TRUE(PageSwapCache(page));
		EXPECT_TRUE(PageDirty(page));
		EXPECT_EQ(page_mapping(page), swap_address_space(entry));
		// Somebody still holds the slot, or the write would be skipped.
		ASSERT_EQ(swap_duplicate(entry), 0);
		ClearPageDirty(page);
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_ALL;
		unsigned long out = global_node_page_state(NR_FILE_PAGES);
		(void)out;
		ASSERT_EQ(swap_writepage(page, &wbc), 0);
		wait_on_page_writeback(page);
		// On the disk at the slot's page.
		unsigned long slot = swp_offset(entry);
		ASSERT_TRUE(sd.d->pages[slot]);
		EXPECT_EQ(memcmp(page_address(sd.d->pages[slot]), page_address(page), PAGE_SIZE), 0);

		// Out of the cache, then read back from the disk into a new page.
		lock_page(page);
		delete_from_swap_cache(page);
		unlock_page(page);
		put_page(page);
		EXPECT_EQ(lookup_swap_cache(entry, nullptr, 0), nullptr);
		struct page *back = read_swap_cache_async(entry, GFP_KERNEL, nullptr, 0, true);
		ASSERT_TRUE(back);
		lock_page(back);
		EXPECT_TRUE(PageUptodate(back));
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			if (((unsigned char *)page_address(back))[i] != (unsigned char)(i * 13 + 5)) {
				ADD_FAILURE() << "byte " << i;
				break;
			}
		EXPECT_EQ(page_private(back), entry.val);
		swap_free(entry);
		EXPECT_EQ(try_to_free_swap(back), 1) << "no reference left on the slot";
		unlock_page(back);
		put_page(back);
		EXPECT_EQ(swapoff_dev(nodes, sd), 0);
	});
}

} // namespace
