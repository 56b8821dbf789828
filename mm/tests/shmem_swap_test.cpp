// tmpfs and swap on the host's simulated machine, over a swap area on a memory disk: reclaim
// writes a file's pages out (the slot then holds the swap entry), reads, truncation, hole
// punches and eviction find them there, swapoff brings them back, and the memory advice
// reads swapped pages ahead or drops them.
#include "swap_fixture.h"
#include "tmpfs_fixture.h"
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <ombri/mman.h>
#include <ombri/mm.h>
#include <uapi/ombri/mman.h>
#include <ombri/reclaim.h>
#include <ombri/swap.h>
#include <ombri/swap_slots.h>
#include <ombri/syscalls.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>
#include <uapi/ombri/falloc.h>
#include "../shmem_internal.h"

using namespace bdev_test;
using tmpfs_test::tmpfs_file;

namespace {

constexpr unsigned long kPg = 4096;

void swap_run(std::function<void()> fn) { swap_test::run(std::move(fn)); }

// A memory disk of 64 pages holding a swap area of 63 slots, switched on for the case.
struct swap_area {
	blk_nodes nodes;
	swap_test::swap_disk sd{"shmswap", 64, 63};
	bool on = false;
	swap_area()
	{
		on = swapon_file("shmswap", nodes.open(sd.devt()), 0) == 0;
		EXPECT_TRUE(on);
	}
	int off()
	{
		int ret = swapoff_file(nodes.open(sd.devt()));
		if (!ret)
			on = false;
		return ret;
	}
	~swap_area()
	{
		if (on)
			EXPECT_EQ(off(), 0);
	}
	struct swap_info_struct *si() const { return swap_info[0]; }
	// The disk's copy of slot.
	const unsigned char *slot(unsigned long s) const
	{
		return sd.d->pages[s] ? (const unsigned char *)page_address(sd.d->pages[s]) : nullptr;
	}
};

unsigned long event(enum vm_event_item item)
{
	unsigned long v[NR_VM_EVENT_ITEMS];
	all_vm_events(v);
	return v[item];
}

std::string pattern(unsigned long page)
{
	std::string s(kPg, '\0');
	for (unsigned long i = 0; i < kPg; i++)
		s[i] = (char)(page * 31 + i * 7 + 1);
	return s;
}

// A file of pages patterned pages.
void fill(tmpfs_file &f, unsigned long pages)
{
	for (unsigned long p = 0; p < pages; p++)
		ASSERT_EQ(f.write((loff_t)(p * kPg), pattern(p)), (ssize_t)kPg);
}

// Reclaim takes the file's page at index, as MADV_PAGEOUT's reclaim does: true when the
// page went to swap (its slot holds a value afterwards).
bool push_out(tmpfs_file &f, pgoff_t index)
{
	lru_add_drain();
	struct page *page = find_get_page(f.mapping(), index);
	if (!page)
		return false;
	bool isolated = isolate_lru_page(page) == 0;
	put_page(page);
	if (!isolated)
		return false;
	ClearPageReferenced(page);
	LIST_HEAD(list);
	list_add(&page->lru, &list);
	reclaim_pages(&list);
	return xa_is_value(xa_load(&f.mapping()->i_pages, index));
}

swp_entry_t slot_entry(tmpfs_file &f, pgoff_t index)
{
	void *e = xa_load(&f.mapping()->i_pages, index);
	return xa_is_value(e) ? radix_to_swp_entry(e) : swp_entry_t{0};
}

TEST(ShmemSwap, WriteOutThenReadBack)
{
	swap_run([] {
		swap_area area;
		ASSERT_TRUE(area.on);
		tmpfs_file f(shm_mnt);
		fill(f, 4);
		long free_before = get_nr_swap_pages();
		unsigned long shmem_before = global_node_page_state(NR_SHMEM);
		unsigned long out_before = event(PSWPOUT);

		ASSERT_TRUE(push_out(f, 1));
		ASSERT_TRUE(push_out(f, 2));
		EXPECT_EQ(event(PSWPOUT) - out_before, 2u);
		EXPECT_EQ(f.info()->swapped, 2u);
		EXPECT_EQ(f.info()->alloced, 4u) << "swapped pages stay the file's";
		EXPECT_EQ(f.mapping()->nrpages, 2u);
		EXPECT_EQ(f.mapping()->nrexceptional, 2u);
		EXPECT_EQ(global_node_page_state(NR_SHMEM), shmem_before - 2);
		EXPECT_EQ(get_nr_swap_pages(), free_before - 2);
		EXPECT_FALSE(list_empty(&f.info()->swaplist)) << "listed for swapoff";
		// The slot is the file's, and the disk holds the page.
		for (pgoff_t i = 1; i <= 2; i++) {
			swp_entry_t e = slot_entry(f, i);
			ASSERT_NE(e.val, 0u);
			struct page *cached = lookup_swap_cache(e, nullptr, 0);
			if (cached) {
				wait_on_page_writeback(cached);
				put_page(cached);
			}
			EXPECT_EQ(area.si()->swap_map[swp_offset(e)] & ~SWAP_HAS_CACHE, SWAP_MAP_SHMEM);
			ASSERT_NE(area.slot(swp_offset(e)), nullptr);
			EXPECT_EQ(memcmp(area.slot(swp_offset(e)), pattern(i).data(), kPg), 0) << i;
		}
		// SEEK_DATA counts a swapped page as data; the usage reports count it.
		EXPECT_EQ(shmem_partial_swap_usage(f.mapping(), 0, 4), 2 * kPg);
		EXPECT_EQ(shmem_partial_swap_usage(f.mapping(), 2, 4), kPg);
		EXPECT_EQ(shmem_partial_swap_usage(f.mapping(), 3, 4), 0u);
		EXPECT_EQ(vfs_llseek(f.f, 4096, SEEK_DATA), 4096);
		EXPECT_EQ(vfs_llseek(f.f, 4096, SEEK_HOLE), 4 * (loff_t)kPg);

		// Reading the file brings them back, whole, and frees their slots.
		for (unsigned long p = 0; p < 4; p++)
			EXPECT_EQ(f.read((loff_t)(p * kPg), kPg), pattern(p)) << p;
		EXPECT_EQ(f.info()->swapped, 0u);
		EXPECT_EQ(f.mapping()->nrpages, 4u);
		EXPECT_EQ(f.mapping()->nrexceptional, 0u);
		EXPECT_EQ(global_node_page_state(NR_SHMEM), shmem_before);
		EXPECT_EQ(get_nr_swap_pages(), free_before);
		EXPECT_EQ(area.si()->inuse_pages, 0u);
		struct page *page = find_get_page(f.mapping(), 1);
		ASSERT_NE(page, nullptr);
		EXPECT_TRUE(PageDirty(page)) << "the file holds the only copy again";
		EXPECT_FALSE(PageSwapCache(page));
		put_page(page);
	});
}

TEST(ShmemSwap, PagesThatStay)
{
	swap_run([] {
		struct Case {
			const char *what;
			bool locked;
			bool area;
		} const cases[] = {
			{"a locked file", true, true},
			{"no swap area", false, false},
		};
		for (const Case &c : cases) {
			std::unique_ptr<swap_area> area;
			if (c.area)
				area = std::make_unique<swap_area>();
			tmpfs_file f(shm_mnt);
			fill(f, 1);
			if (c.locked)
				f.info()->flags |= VM_LOCKED;
			struct page *page = find_lock_page(f.mapping(), 0);
			ASSERT_NE(page, nullptr);
			ASSERT_TRUE(clear_page_dirty_for_io(page));
			struct writeback_control wbc = {};
			wbc.for_reclaim = 1;
			EXPECT_EQ(f.mapping()->a_ops->writepage(page, &wbc), AOP_WRITEPAGE_ACTIVATE) << c.what;
			// Still locked for reclaim, dirty, in the file.
			EXPECT_TRUE(PageLocked(page)) << c.what;
			EXPECT_TRUE(PageDirty(page)) << c.what;
			EXPECT_EQ(page->mapping, f.mapping()) << c.what;
			EXPECT_EQ(f.info()->swapped, 0u) << c.what;
			EXPECT_TRUE(list_empty(&f.info()->swaplist)) << c.what;
			unlock_page(page);
			put_page(page);
			f.info()->flags &= ~VM_LOCKED;
		}
	});
}

TEST(ShmemSwap, TruncationAndHolesFreeTheSlots)
{
	swap_run([] {
		swap_area area;
		ASSERT_TRUE(area.on);
		tmpfs_file f(shm_mnt);
		fill(f, 4);
		long free_before = get_nr_swap_pages();
		for (pgoff_t i = 1; i < 4; i++)
			ASSERT_TRUE(push_out(f, i)) << i;
		EXPECT_EQ(f.info()->swapped, 3u);

		// A hole over page 2 takes its slot.
		ASSERT_EQ(vfs_fallocate(f.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * kPg, kPg), 0);
		EXPECT_EQ(f.info()->swapped, 2u);
		EXPECT_EQ(slot_entry(f, 2).val, 0u);
		EXPECT_EQ(f.read(2 * kPg, kPg), std::string(kPg, '\0'));

		// Truncating into page 1, which is out: it comes back with its tail zeroed; page 3's
		// slot goes.
		struct iattr attr = {};
		attr.ia_valid = ATTR_SIZE;
		attr.ia_size = (loff_t)kPg + 100;
		inode_lock(f.inode());
		int changed = notify_change(f.f->f_path.dentry, &attr, nullptr);
		inode_unlock(f.inode());
		ASSERT_EQ(changed, 0);
		EXPECT_EQ(f.info()->swapped, 0u);
		EXPECT_EQ(f.mapping()->nrexceptional, 0u);
		EXPECT_EQ(f.info()->alloced, 2u);
		struct page *page = find_get_page(f.mapping(), 1);
		ASSERT_NE(page, nullptr);
		const unsigned char *b = (const unsigned char *)page_address(page);
		EXPECT_EQ(memcmp(b, pattern(1).data(), 100), 0) << "the kept bytes";
		bool tail_zero = true;
		for (unsigned long i = 100; i < kPg; i++)
			tail_zero &= b[i] == 0;
		EXPECT_TRUE(tail_zero) << "the cut bytes";
		put_page(page);
		EXPECT_EQ(get_nr_swap_pages(), free_before);
	});
}

TEST(ShmemSwap, SwapoffBringsTheFileBack)
{
	swap_run([] {
		swap_area area;
		ASSERT_TRUE(area.on);
		tmpfs_file f(shm_mnt);
		fill(f, 6);
		for (pgoff_t i = 0; i < 6; i += 2)
			ASSERT_TRUE(push_out(f, i)) << i;
		tmpfs_file gone(shm_mnt);
		fill(gone, 2);
		ASSERT_TRUE(push_out(gone, 0));
		EXPECT_EQ(area.si()->inuse_pages, 4u);

		ASSERT_EQ(area.off(), 0);
		EXPECT_EQ(f.info()->swapped, 0u);
		EXPECT_EQ(f.mapping()->nrexceptional, 0u);
		EXPECT_EQ(f.mapping()->nrpages, 6u);
		EXPECT_TRUE(list_empty(&f.info()->swaplist)) << "nothing left in swap";
		for (unsigned long p = 0; p < 6; p++)
			EXPECT_EQ(f.read((loff_t)(p * kPg), kPg), pattern(p)) << p;
		EXPECT_EQ(gone.read(0, kPg), pattern(0));
	});
}

TEST(ShmemSwap, EvictionFreesTheSlots)
{
	swap_run([] {
		swap_area area;
		ASSERT_TRUE(area.on);
		long free_before = get_nr_swap_pages();
		{
			tmpfs_file f(shm_mnt);
			fill(f, 3);
			for (pgoff_t i = 0; i < 3; i++)
				ASSERT_TRUE(push_out(f, i)) << i;
			EXPECT_FALSE(list_empty(&shmem_swaplist));
		}
		flush_delayed_fput();
		EXPECT_TRUE(list_empty(&shmem_swaplist)) << "the evicted file left the list";
		EXPECT_EQ(get_nr_swap_pages(), free_before);
	});
}

// ---- memory advice over swapped pages ----

constexpr unsigned long kAddr = 0x40000000;

std::string user_page(unsigned long addr)
{
	return tmpfs_test::user_read(addr, kPg);
}

void fill_user(unsigned long addr, unsigned long pages)
{
	for (unsigned long p = 0; p < pages; p++)
		ASSERT_TRUE(tmpfs_test::user_write(addr + p * kPg, pattern(p)));
}

// Each kind of mapping is paged out, then read ahead with MADV_WILLNEED: the pages come
// into the swap cache at once, and touching them later reads nothing more.
TEST(SwapAdvice, WillneedReadsSwappedPagesAhead)
{
	swap_run([] {
		swap_area area;
		ASSERT_TRUE(area.on);
		struct Case {
			const char *what;
			unsigned long flags;
		} const cases[] = {
			{"private anonymous", MAP_PRIVATE},
			{"shared anonymous (tmpfs)", MAP_SHARED},
		};
		for (const Case &c : cases) {
			tmpfs_test::with_address_space([&](struct mm_struct *mm) {
				// The task's cache of areas knows the last case's space.
				vmacache_flush(current);
				constexpr unsigned long pages = 8;
				ASSERT_EQ(tmpfs_test::map_anon(kAddr, pages * kPg, c.flags), (long)kAddr) << c.what;
				fill_user(kAddr, pages);
				unsigned int used = area.si()->inuse_pages;
				unsigned long out = event(PSWPOUT);
				ASSERT_EQ(do_madvise(current, mm, kAddr, pages * kPg, MADV_PAGEOUT), 0) << c.what;
				EXPECT_EQ(event(PSWPOUT) - out, pages) << c.what;
				EXPECT_EQ(area.si()->inuse_pages - used, pages) << c.what;
				unsigned long in = event(PSWPIN);
				ASSERT_EQ(do_madvise(current, mm, kAddr, pages * kPg, MADV_WILLNEED), 0) << c.what;
				EXPECT_EQ(event(PSWPIN) - in, pages) << c.what << ": every page read ahead";
				for (unsigned long p = 0; p < pages; p++)
					EXPECT_EQ(user_page(kAddr + p * kPg), pattern(p)) << c.what << " page " << p;
				EXPECT_EQ(event(PSWPIN) - in, pages) << c.what << ": the faults found them cached";
			});
		}
	});
}

TEST(SwapAdvice, FreeDropsSwappedPages)
{
	swap_run([] {
		swap_area area;
		ASSERT_TRUE(area.on);
		long free_before = get_nr_swap_pages();
		tmpfs_test::with_address_space([&](struct mm_struct *mm) {
			vmacache_flush(current);
			constexpr unsigned long pages = 4;
			ASSERT_EQ(tmpfs_test::map_anon(kAddr, pages * kPg), (long)kAddr);
			fill_user(kAddr, pages);
			ASSERT_EQ(do_madvise(current, mm, kAddr, pages * kPg, MADV_PAGEOUT), 0);
			EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), (long)pages);
			EXPECT_EQ(get_nr_swap_pages(), free_before - (long)pages);
			// Page 0 back in memory, still in the swap cache beside its slot.
			EXPECT_EQ(user_page(kAddr), pattern(0));
			ASSERT_EQ(do_madvise(current, mm, kAddr, pages * kPg, MADV_FREE), 0);
			EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), 0);
			EXPECT_EQ(area.si()->inuse_pages, 0u) << "every slot freed";
			EXPECT_EQ(get_nr_swap_pages(), free_before);
			// What was in swap reads as zeros now; the page in memory keeps its data until
			// reclaim takes it.
			for (unsigned long p = 1; p < pages; p++)
				EXPECT_EQ(user_page(kAddr + p * kPg), std::string(kPg, '\0')) << p;
			EXPECT_EQ(user_page(kAddr), pattern(0));
		});
	});
}

} // namespace
