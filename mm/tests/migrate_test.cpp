// Migration of mapped pages on the host, in a real address space: an anonymous page moves
// under its process with its contents and the state of its entry (written, used, writable)
// kept; a page shared by parent and child after fork moves in both; a page that cannot move
// gets its own entries back; and a fault on a migration entry waits for the move, then finds
// the new page.
#include "tmpfs_fixture.h"
#include "fault_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"

#include <atomic>
#include <string>

#include <ombri/migrate.h>
#include <ombri/mman.h>
#include <ombri/page-flags.h>
#include <ombri/page-isolation.h>
#include <ombri/reclaim.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>

using namespace tmpfs_test;

extern "C" long sys_mprotect(unsigned long, size_t, unsigned long);

namespace {

constexpr unsigned long kAddr = 0x10000000UL;

u64 pte_of(struct mm_struct *mm, unsigned long addr) { return fault_test::entry_of(mm, addr); }

struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
	u64 pte = pte_of(mm, addr);
	return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

// Takes the page mapped at addr off its LRU list as migration wants it: the isolation's
// reference only, counted as isolated.
struct page *isolate_at(struct mm_struct *mm, unsigned long addr)
{
	lru_add_drain_all();
	struct page *page = page_at(mm, addr);
	if (!page || isolate_lru_page(page))
		return nullptr;
	mod_node_page_state(page_pgdat(page), (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)), 1);
	return page;
}

// Migrates the isolated page; the number not migrated.
int migrate_one(struct page *page)
{
	LIST_HEAD(pages);
	list_add(&page->lru, &pages);
	int left = migrate_pages(&pages, alloc_migrate_target, nullptr, 0, MIGRATE_SYNC, MR_SYSCALL);
	putback_movable_pages(&pages);
	// Whatever went back to a list is there, not in a CPU's add cache.
	lru_add_drain_all();
	return left;
}

// A process of the machine whose CPUs' add caches can be drained (migration drains them).
bool drains_up;
template <typename Fn> void in_migrating_process(Fn fn)
{
	in_process([&](struct mm_struct *mm) {
		if (!drains_up) {
			drains_up = true;
			mm_internals_setup();
		}
		fn(mm);
	});
}

std::string pattern(char c) { return std::string(kPg, c); }

// Each state an anonymous entry can be in when its page moves comes back on the new page,
// except the access flag: the new entry starts old.
TEST(MigrateMapped, AnonymousPageMovesWithItsContentsAndEntryState)
{
	struct state_case {
		const char *name;
		bool make_old;      // the access flag cleared before the move
		bool write_protect; // mprotect to read-only before the move
		bool young, write;  // expected of the new entry
	};
	const state_case cases[] = {
		{"written", false, false, false, true},
		{"written, then aged", true, false, false, true},
		{"written, then write-protected", false, true, false, false},
	};
	for (const state_case &c : cases) {
		SCOPED_TRACE(c.name);
		in_migrating_process([&](struct mm_struct *mm) {
			ASSERT_EQ(map_anon(kAddr, kPg), (long)kAddr);
			ASSERT_TRUE(user_write(kAddr, pattern('m')));
			if (c.write_protect)
				ASSERT_EQ(sys_mprotect(kAddr, kPg, PROT_READ), 0);
			if (c.make_old) {
				u64 *pte = pgtable_entry_table(pgtable_entry_table(mm->pgd[pgd_index(kAddr)])[pmd_index(kAddr)]) +
					   pte_index(kAddr);
				ptep_test_and_clear_young(pte);
			}
			unsigned long rss = get_mm_counter(mm, MM_ANONPAGES);
			struct page *old = isolate_at(mm, kAddr);
			ASSERT_NE(old, nullptr);
			unsigned long old_pfn = page_to_pfn(old);
			struct anon_vma *av = find_vma(mm, kAddr)->anon_vma;
			int av_refs = atomic_read(&av->refcount);

			ASSERT_EQ(migrate_one(old), 0);

			u64 pte = pte_of(mm, kAddr);
			ASSERT_TRUE(pte_present(pte));
			EXPECT_NE(pte_pfn(pte), old_pfn);
			EXPECT_EQ(pte_young(pte), c.young);
			EXPECT_EQ(pte_write(pte), c.write);
			EXPECT_TRUE(pte_dirty(pte)) << "the page was written";
			struct page *now = pfn_to_page(pte_pfn(pte));
			EXPECT_TRUE(PageAnon(now));
			EXPECT_EQ(page_mapcount(now), 1);
			EXPECT_EQ(page_count(now), 1) << "the mapping's reference only";
			EXPECT_TRUE(PageLRU(now));
			EXPECT_EQ(page_address_in_vma(now, find_vma(mm, kAddr)), kAddr);
			EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), rss);
			EXPECT_EQ(atomic_read(&av->refcount), av_refs) << "the move's anon_vma reference went";
			EXPECT_EQ(memcmp(page_address(now), pattern('m').data(), kPg), 0);
			EXPECT_EQ(user_read(kAddr, kPg), pattern('m'));
			if (c.write) {
				// Writable as before: the write lands on the new frame without another copy.
				ASSERT_TRUE(user_write(kAddr, "after"));
				EXPECT_EQ(pte_pfn(pte_of(mm, kAddr)), page_to_pfn(now));
				EXPECT_EQ(memcmp(page_address(now), "after", 5), 0);
			}
		});
	}
}

// After fork parent and child share the page read-only: the reverse map's walk over the
// lineage finds both entries, both name the new page, and each side's next write still
// copies it for itself.
TEST(MigrateMapped, APageSharedAcrossForkMovesInBoth)
{
	in_migrating_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, kPg), (long)kAddr);
		ASSERT_TRUE(user_write(kAddr, pattern('f')));
		struct mm_struct *child = fork_dup_mm(current, mm);
		ASSERT_NE(child, nullptr);
		in_address_space(child, [&] { EXPECT_EQ(user_read(kAddr, kPg), pattern('f')); });
		struct page *old = isolate_at(mm, kAddr);
		ASSERT_NE(old, nullptr);
		ASSERT_EQ(page_mapcount(old), 2);
		unsigned long old_pfn = page_to_pfn(old);

		ASSERT_EQ(migrate_one(old), 0);

		u64 parent_pte = pte_of(mm, kAddr), child_pte = pte_of(child, kAddr);
		ASSERT_TRUE(pte_present(parent_pte));
		ASSERT_TRUE(pte_present(child_pte));
		EXPECT_NE(pte_pfn(parent_pte), old_pfn);
		EXPECT_EQ(pte_pfn(parent_pte), pte_pfn(child_pte));
		EXPECT_FALSE(pte_write(parent_pte));
		EXPECT_FALSE(pte_write(child_pte));
		struct page *now = pfn_to_page(pte_pfn(parent_pte));
		EXPECT_EQ(page_mapcount(now), 2);
		in_address_space(child, [&] {
			EXPECT_EQ(user_read(kAddr, kPg), pattern('f'));
			EXPECT_TRUE(user_write(kAddr, "child"));
		});
		EXPECT_NE(pte_pfn(pte_of(child, kAddr)), page_to_pfn(now)) << "the child's write copied";
		EXPECT_EQ(user_read(kAddr, kPg), pattern('f'));
		EXPECT_EQ(page_mapcount(now), 1);
		mmput(child);
	});
}

// A page someone else holds cannot move: every pass gives up, the migration entries are
// replaced by entries for the page that stays, in the state they had but old, and the page is
// reported as not migrated.
TEST(MigrateMapped, APinnedPageGetsItsOwnEntriesBack)
{
	in_migrating_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, kPg), (long)kAddr);
		ASSERT_TRUE(user_write(kAddr, pattern('p')));
		u64 before = pte_of(mm, kAddr);
		struct page *old = isolate_at(mm, kAddr);
		ASSERT_NE(old, nullptr);
		get_page(old);
		EXPECT_EQ(migrate_one(old), 1);
		u64 after = pte_of(mm, kAddr);
		EXPECT_EQ(pte_pfn(after), page_to_pfn(old));
		EXPECT_TRUE(pte_write(after));
		EXPECT_TRUE(pte_dirty(after));
		EXPECT_FALSE(pte_young(after)) << "a restored entry starts old";
		EXPECT_EQ(after & ~PTE_AF, before & ~PTE_AF);
		EXPECT_EQ(page_mapcount(old), 1);
		EXPECT_TRUE(PageLRU(old)) << "back on its list";
		put_page(old);
		EXPECT_EQ(user_read(kAddr, kPg), pattern('p'));
	});
}

// A thread of the process faults on the page while it is on the move: it sleeps on the
// migration entry until the page lock goes, and its read and write then reach the new page.
TEST(MigrateMapped, AFaultOnAMigrationEntryWaitsAndFindsTheNewPage)
{
	in_migrating_process([](struct mm_struct *mm) {
		ASSERT_EQ(map_anon(kAddr, kPg), (long)kAddr);
		ASSERT_TRUE(user_write(kAddr, pattern('w')));
		struct page *old = isolate_at(mm, kAddr);
		ASSERT_NE(old, nullptr);

		// The steps of a move, with the page held between unmapping and remapping.
		lock_page(old);
		ASSERT_TRUE(try_to_unmap(old, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS), nullptr));
		u64 entry = pte_of(mm, kAddr);
		ASSERT_TRUE(pte_is_migration(entry));
		EXPECT_EQ(pte_swp_offset(entry), page_to_pfn(old));
		EXPECT_TRUE(is_write_migration_pte(entry));
		EXPECT_TRUE(migration_pte_dirty(entry));

		std::atomic<bool> done{false};
		std::string seen;
		bool wrote = false;
		sim_task thread;
		thread.start(2, [&] {
			struct mm_struct *lazy = current->active_mm;
			current->flags &= ~PF_KTHREAD;
			current->mm = current->active_mm = mm;
			seen = user_read(kAddr, kPg);
			wrote = user_write(kAddr, "thread");
			current->mm = nullptr;
			current->active_mm = lazy;
			current->flags |= PF_KTHREAD;
			done = true;
		});
		// Asleep on the page lock, its look-up reference already given back.
		ASSERT_TRUE(wait_until([&] { return PageWaiters(old) && page_count(old) == 1; }));
		settle();
		EXPECT_FALSE(done.load()) << "the fault went through a migration entry";

		struct page *newpage = alloc_page(GFP_HIGHUSER_MOVABLE);
		ASSERT_NE(newpage, nullptr);
		lock_page(newpage);
		ASSERT_EQ(migrate_page(nullptr, newpage, old, MIGRATE_SYNC), MIGRATEPAGE_SUCCESS);
		remove_migration_ptes(old, newpage, false);
		unlock_page(newpage);
		unlock_page(old);
		ASSERT_TRUE(thread.finish());
		EXPECT_EQ(seen, pattern('w'));
		EXPECT_TRUE(wrote);
		EXPECT_EQ(pte_pfn(pte_of(mm, kAddr)), page_to_pfn(newpage));
		EXPECT_EQ(memcmp(page_address(newpage), "thread", 6), 0);

		// The isolation's reference was the old page's last; the new one joins its list.
		mod_node_page_state(page_pgdat(old), NR_ISOLATED_ANON, -1);
		put_page(old);
		putback_lru_page(newpage);
		lru_add_drain_all();
		EXPECT_EQ(page_count(newpage), 1);
		EXPECT_TRUE(PageLRU(newpage));
	});
}

} // namespace
