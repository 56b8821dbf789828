// The page-cache index: insertion against pages and shadows, look-ups with their flags,
// the range walks at the top of the index, the page lock's sleepers and the writeback
// errors each open file sees once.
#include <atomic>

#include "../../fs/tests/pagecache_fs.h"
#include "../../kernel/locking/tests/sleepers.h"

#include <ombri/pagevec.h>
#include <ombri/signal.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>

using namespace pagecache_test;

namespace {

struct page *new_page() { return alloc_page(GFP_KERNEL); }

TEST(Filemap, InsertionFailsOnAPageAndReplacesAShadow)
{
	run_in_task([] {
		pagecache_fs fs;
		struct address_space *mapping = fs.ram_file("f")->d_inode->i_mapping;
		long file_pages = (long)global_node_page_state(NR_FILE_PAGES);

		struct page *first = new_page();
		ASSERT_EQ(add_to_page_cache_lru(first, mapping, 3, GFP_KERNEL), 0);
		EXPECT_TRUE(PageLocked(first));
		EXPECT_EQ(first->mapping, mapping);
		EXPECT_EQ(first->index, 3u);
		// The LRU's add vector holds one more until it drains.
		lru_add_drain();
		EXPECT_EQ(page_ref_count(first), 2); // ours and the cache's
		EXPECT_EQ(mapping->nrpages, 1u);
		EXPECT_EQ((long)global_node_page_state(NR_FILE_PAGES), file_pages + 1);

		// A page holds the index: the newcomer comes back unlocked, unattached, still ours.
		struct page *second = new_page();
		EXPECT_EQ(add_to_page_cache_lru(second, mapping, 3, GFP_KERNEL), -EEXIST);
		EXPECT_FALSE(PageLocked(second));
		EXPECT_EQ(second->mapping, nullptr);
		EXPECT_EQ(page_ref_count(second), 1);
		EXPECT_EQ(mapping->nrpages, 1u);

		// A shadow entry (what reclaim leaves) gives way and stops being counted.
		xa_lock_irq(&mapping->i_pages);
		__xa_store(&mapping->i_pages, 4, xa_mk_value(77), GFP_ATOMIC);
		mapping->nrexceptional++;
		xa_unlock_irq(&mapping->i_pages);
		EXPECT_EQ(find_get_page(mapping, 4), nullptr); // a shadow is no page
		EXPECT_EQ(find_get_entry(mapping, 4), xa_mk_value(77));
		ASSERT_EQ(add_to_page_cache_lru(second, mapping, 4, GFP_KERNEL), 0);
		EXPECT_EQ(mapping->nrexceptional, 0u);
		EXPECT_EQ(mapping->nrpages, 2u);

		for (struct page *p : {first, second}) {
			unlock_page(p);
			put_page(p);
		}
		truncate_inode_pages(mapping, 0);
		EXPECT_EQ(mapping->nrpages, 0u);
		EXPECT_EQ((long)global_node_page_state(NR_FILE_PAGES), file_pages);
	});
}

TEST(Filemap, RacingCreatorsBothGetTheWinnersPage)
{
	constexpr int kRounds = 200;
	run_in_task([] {
		pagecache_fs fs;
		struct address_space *mapping = fs.ram_file("race")->d_inode->i_mapping;
		struct page *got[2][kRounds] = {};
		std::atomic<int> at{0};
		sim_task racers[2];
		for (int r = 0; r < 2; r++)
			racers[r].start(2 + r, [&, r] {
				for (int i = 0; i < kRounds; i++) {
					// Both start each round together. The wait gives the CPU up to
					// whatever else is queued on it: a simulated CPU takes no tick or
					// reschedule while its task spins, and the second racer's thread
					// may first have to run here (on the first racer's CPU) before it
					// can move to its own, while the first already waits for it.
					at.fetch_add(1);
					while (at.load() < 2 * (i + 1))
						yield();
					struct page *page =
						pagecache_get_page(mapping, (pgoff_t)i, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
					got[r][i] = page;
					if (page) {
						unlock_page(page);
						put_page(page);
					}
				}
				// The pages this CPU queued for the LRU go onto it.
				lru_add_drain();
			});
		ASSERT_TRUE(racers[0].finish());
		ASSERT_TRUE(racers[1].finish());
		for (int i = 0; i < kRounds; i++) {
			ASSERT_NE(got[0][i], nullptr);
			EXPECT_EQ(got[0][i], got[1][i]) << "round " << i;
			EXPECT_EQ(page_ref_count(got[0][i]), 1) << "round " << i; // the cache's alone
		}
		EXPECT_EQ(mapping->nrpages, (unsigned long)kRounds);
		truncate_inode_pages(mapping, 0);
	});
}

TEST(Filemap, LookupFlags)
{
	run_in_task([] {
		pagecache_fs fs;
		struct address_space *mapping = fs.ram_file("f")->d_inode->i_mapping;

		// Absent and not created.
		EXPECT_EQ(pagecache_get_page(mapping, 0, FGP_LOCK, 0), nullptr);
		EXPECT_EQ(mapping->nrpages, 0u);

		// Created with FGP_ACCESSED: referenced before anyone can see it, and locked.
		struct page *page = pagecache_get_page(mapping, 0, FGP_LOCK | FGP_CREAT | FGP_ACCESSED, GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		EXPECT_TRUE(PageLocked(page));
		EXPECT_TRUE(PageReferenced(page));
		int refs = page_ref_count(page);

		// Held locked by us: a no-wait locker gets nothing and leaves no reference behind.
		EXPECT_EQ(pagecache_get_page(mapping, 0, FGP_LOCK | FGP_NOWAIT, 0), nullptr);
		EXPECT_EQ(page_ref_count(page), refs);
		unlock_page(page);
		put_page(page);

		// For a fault: created unlocked.
		page = pagecache_get_page(mapping, 1, FGP_CREAT | FGP_FOR_MMAP, GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		EXPECT_FALSE(PageLocked(page));
		put_page(page);

		// Neither FGP_LOCK nor FGP_FOR_MMAP: one warning, and the page comes back locked.
		std::string log = vfs_test::captured([&] {
			page = pagecache_get_page(mapping, 2, FGP_CREAT, GFP_KERNEL);
		});
		ASSERT_NE(page, nullptr);
		EXPECT_TRUE(PageLocked(page));
		EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
		unlock_page(page);
		put_page(page);

		// find_lock_entry returns a page locked and still attached.
		page = find_lock_entry(mapping, 1);
		ASSERT_NE(page, nullptr);
		EXPECT_TRUE(PageLocked(page));
		EXPECT_EQ(page->mapping, mapping);
		unlock_page(page);
		put_page(page);
		truncate_inode_pages(mapping, 0);
	});
}

// Fills the mapping with pages at the given indices (unlocked, only the cache's reference).
void populate(struct address_space *mapping, std::initializer_list<pgoff_t> indices)
{
	for (pgoff_t i : indices) {
		struct page *page = new_page();
		ASSERT_EQ(add_to_page_cache_lru(page, mapping, i, GFP_KERNEL), 0);
		SetPageUptodate(page);
		unlock_page(page);
		put_page(page);
	}
}

TEST(Filemap, RangeWalksAndTheirEnds)
{
	run_in_task([] {
		pagecache_fs fs;
		struct address_space *mapping = fs.ram_file("f")->d_inode->i_mapping;
		constexpr pgoff_t kTop = ~0UL;
		populate(mapping, {10, 11, 12, 13, 20, kTop - 1, kTop});

		// Misses: the first empty slot, index + max_scan when all are present, 0 on wrap.
		EXPECT_EQ(page_cache_next_miss(mapping, 10, 16), 14u);
		EXPECT_EQ(page_cache_next_miss(mapping, 10, 3), 13u);
		EXPECT_EQ(page_cache_next_miss(mapping, 10, 4), 14u);
		EXPECT_EQ(page_cache_next_miss(mapping, kTop - 1, 5), 0u);
		EXPECT_EQ(page_cache_prev_miss(mapping, 13, 16), 9u);
		EXPECT_EQ(page_cache_prev_miss(mapping, 13, 2), 11u);

		// Contiguous run from 10 stops at the hole after 13.
		struct page *pages[8];
		EXPECT_EQ(find_get_pages_contig(mapping, 10, 8, pages), 4u);
		release_pages(pages, 4);

		// A range walk with room for all advances past its end.
		pgoff_t start = 11;
		EXPECT_EQ(find_get_pages_range(mapping, &start, 20, 8, pages), 4u);
		EXPECT_EQ(start, 21u);
		release_pages(pages, 4);
		// Cut short by the room: resumes after the last page returned.
		start = 10;
		EXPECT_EQ(find_get_pages_range(mapping, &start, 20, 2, pages), 2u);
		EXPECT_EQ(start, 12u);
		release_pages(pages, 2);

		// Tags: with end at the top and fewer pages than room, the index stays at the top
		// instead of wrapping to 0.
		xa_lock_irq(&mapping->i_pages);
		for (pgoff_t i : {12UL, kTop})
			__xa_set_mark(&mapping->i_pages, i, PAGECACHE_TAG_TOWRITE);
		xa_unlock_irq(&mapping->i_pages);
		pgoff_t index = 0;
		EXPECT_EQ(find_get_pages_range_tag(mapping, &index, kTop, PAGECACHE_TAG_TOWRITE, 8, pages), 2u);
		EXPECT_EQ(pages[0]->index, 12u);
		EXPECT_EQ(pages[1]->index, kTop);
		EXPECT_EQ(index, kTop);
		release_pages(pages, 2);
		index = 0;
		EXPECT_EQ(find_get_pages_range_tag(mapping, &index, 100, PAGECACHE_TAG_TOWRITE, 8, pages), 1u);
		EXPECT_EQ(index, 101u);
		release_pages(pages, 1);

		// Byte ranges: a page inside, none inside, an end before the start.
		EXPECT_TRUE(filemap_range_has_page(mapping, 20 * 4096 + 4095, 21 * 4096));
		EXPECT_FALSE(filemap_range_has_page(mapping, 14 * 4096, 20 * 4096 - 1));
		EXPECT_FALSE(filemap_range_has_page(mapping, 21 * 4096, 20 * 4096));
		// Truncation's range ends before the top index: those two go by hand.
		for (pgoff_t i : {kTop - 1, kTop}) {
			struct page *page = find_lock_page(mapping, i);
			delete_from_page_cache(page);
			unlock_page(page);
			put_page(page);
		}
		truncate_inode_pages(mapping, 0);
		EXPECT_EQ(mapping->nrpages, 0u);
	});
}

TEST(Filemap, LockSleepersAndWritebackWaiters)
{
	run_in_task([] {
		pagecache_fs fs;
		struct address_space *mapping = fs.ram_file("f")->d_inode->i_mapping;
		struct page *page = pagecache_get_page(mapping, 0, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
		std::atomic<bool> b_locked{false};
		sim_task b;
		b.start(2, [&] {
			lock_page(page);
			b_locked = true;
			unlock_page(page);
		});
		// B sleeps on the page's queue, and the page says somebody waits.
		ASSERT_TRUE(wait_until([&] { return queued_on(page_waitqueue(page)) == 1; }));
		EXPECT_TRUE(PageWaiters(page));
		EXPECT_FALSE(b_locked.load());
		unlock_page(page);
		ASSERT_TRUE(b.finish());
		EXPECT_TRUE(b_locked.load());
		// With nobody left on the queue the flag is gone: later unlocks skip the table.
		EXPECT_FALSE(PageLocked(page));
		EXPECT_FALSE(PageWaiters(page));
		put_page(page);
		truncate_inode_pages(mapping, 0);
	});
}

TEST(Filemap, KillableWaitsEndOnAFatalSignal)
{
	run_in_task([] {
		pagecache_fs fs;
		struct address_space *mapping = fs.ram_file("f")->d_inode->i_mapping;
		struct page *page = pagecache_get_page(mapping, 0, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
		std::atomic<int> lock_ret{1}, wait_ret{1};
		sim_task killed;
		killed.start(2, [&] {
			// Killed: SIGKILL pending, and the flag that sleeps look at.
			sigaddset(&current->pending.signal, SIGKILL);
			set_thread_flag(TIF_SIGPENDING);
			lock_ret = lock_page_killable(page);
			wait_ret = wait_on_page_locked_killable(page);
			sigdelset(&current->pending.signal, SIGKILL);
			clear_thread_flag(TIF_SIGPENDING);
		});
		ASSERT_TRUE(killed.finish());
		EXPECT_EQ(lock_ret.load(), -EINTR);
		EXPECT_EQ(wait_ret.load(), -EINTR);
		// The page is still ours, and nobody is left on its queue.
		EXPECT_TRUE(PageLocked(page));
		EXPECT_EQ(queued_on(page_waitqueue(page)), 0);
		unlock_page(page);
		EXPECT_FALSE(PageWaiters(page));
		put_page(page);
		truncate_inode_pages(mapping, 0);
	});
}

TEST(Filemap, EndOfWritebackWakesItsWaiterAndClearsTheTag)
{
	run_in_task([] {
		pagecache_fs fs;
		struct address_space *mapping = fs.medium_file("f")->d_inode->i_mapping;
		struct page *page = pagecache_get_page(mapping, 0, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
		SetPageUptodate(page);
		set_page_writeback(page);
		EXPECT_TRUE(xa_get_mark(&mapping->i_pages, 0, PAGECACHE_TAG_WRITEBACK));
		unlock_page(page);
		std::atomic<bool> woke{false};
		sim_task waiter;
		waiter.start(2, [&] {
			wait_on_page_writeback(page);
			woke = true;
		});
		ASSERT_TRUE(wait_until([&] { return queued_on(page_waitqueue(page)) == 1; }));
		EXPECT_FALSE(woke.load());
		end_page_writeback(page);
		ASSERT_TRUE(waiter.finish());
		EXPECT_FALSE(PageWriteback(page));
		EXPECT_FALSE(xa_get_mark(&mapping->i_pages, 0, PAGECACHE_TAG_WRITEBACK));
		put_page(page);
		truncate_inode_pages(mapping, 0);
	});
}

TEST(Filemap, CheckErrorsReportsAndClearsTheFlags)
{
	struct row {
		bool eio, enospc;
		int want;
	};
	// -EIO wins when both were recorded; both go either way.
	const row rows[] = {{false, false, 0}, {true, false, -EIO}, {false, true, -ENOSPC}, {true, true, -EIO}};
	run_in_task([&] {
		pagecache_fs fs;
		struct address_space *mapping = fs.ram_file("f")->d_inode->i_mapping;
		for (const row &r : rows) {
			if (r.eio)
				set_bit(AS_EIO, &mapping->flags);
			if (r.enospc)
				set_bit(AS_ENOSPC, &mapping->flags);
			EXPECT_EQ(filemap_check_errors(mapping), r.want) << r.eio << r.enospc;
			EXPECT_FALSE(test_bit(AS_EIO, &mapping->flags));
			EXPECT_FALSE(test_bit(AS_ENOSPC, &mapping->flags));
		}
		// mapping_set_error picks the flag by the error.
		mapping_set_error(mapping, -ENOSPC);
		EXPECT_TRUE(test_bit(AS_ENOSPC, &mapping->flags));
		EXPECT_EQ(filemap_fdatawait_keep_errors(mapping), -ENOSPC);
		EXPECT_TRUE(test_bit(AS_ENOSPC, &mapping->flags)); // kept
		mapping_set_error(mapping, -EROFS);
		EXPECT_EQ(filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX), -EIO);
		EXPECT_EQ(filemap_check_errors(mapping), -EIO);
	});
}

TEST(Filemap, EachFileSeesAWritebackErrorOnce)
{
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file("f", &m);
		struct address_space *mapping = d->d_inode->i_mapping;
		open_file writer(fs, d);
		ASSERT_EQ(writer.write(0, std::string(100, 'a')), 100);

		// The write-out fails; nobody has asked yet.
		m->write_error = -EIO;
		ASSERT_EQ(filemap_fdatawrite(mapping), 0);
		flush_workqueue(system_wq);
		EXPECT_EQ(filemap_fdatawait_keep_errors(mapping), -EIO);

		// Opened after the error but before anyone saw it: it reports it.
		open_file late(fs, d);
		EXPECT_EQ(late.fsync(), -EIO);
		EXPECT_EQ(late.fsync(), 0);
		// The writer was open all along and sees it too, once.
		EXPECT_EQ(writer.fsync(), -EIO);
		EXPECT_EQ(writer.fsync(), 0);
		// Opened after it was seen: nothing to report.
		open_file later(fs, d);
		EXPECT_EQ(later.fsync(), 0);

		// A new error after it was seen is new to everybody.
		m->write_error = -ENOSPC;
		ASSERT_EQ(writer.write(0, "b"), 1);
		EXPECT_EQ(later.fsync(), -ENOSPC);
		EXPECT_EQ(writer.fsync(), -ENOSPC);
		EXPECT_EQ(late.fsync(), -ENOSPC);
	});
}

TEST(Filemap, WriteAndWaitAfterAFailedStartDoesNotWait)
{
	run_in_task([] {
		pagecache_fs fs;
		medium *m;
		struct dentry *d = fs.medium_file("f", &m);
		struct address_space *mapping = d->d_inode->i_mapping;
		open_file f(fs, d);
		ASSERT_EQ(f.write(0, std::string(4096, 'x')), 4096);
		// Page 0 in flight with its completion held back: a waiter would sleep on it.
		m->hold_completions = true;
		ASSERT_EQ(filemap_fdatawrite(mapping), 0);
		ASSERT_TRUE(PageWriteback(cached(mapping, 0)));
		// Page 1 dirty, and the device refuses to start.
		ASSERT_EQ(f.write(4096, "y"), 1);
		m->start_error = -EIO;
		set_bit(AS_ENOSPC, &mapping->flags);
		EXPECT_EQ(filemap_write_and_wait(mapping), -EIO);
		EXPECT_TRUE(PageWriteback(cached(mapping, 0))); // not waited for
		EXPECT_FALSE(test_bit(AS_ENOSPC, &mapping->flags));

		// Once the device works: everything written, nothing in flight.
		m->start_error = 0;
		m->hold_completions = false;
		release_completions();
		EXPECT_EQ(filemap_write_and_wait(mapping), 0);
		EXPECT_FALSE(PageWriteback(cached(mapping, 0)));
		EXPECT_EQ(m->at(4095, 2), "xy");
	});
}

} // namespace
