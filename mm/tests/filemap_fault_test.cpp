// Files mapped into an address space: the checks of a file mapping against how the file was
// opened, the holds an area keeps on its file, and faults that map the page cache (reads
// map the cache's own page, a private write copies it, a fault past the end is SIGBUS).
// The process's memory is reached through the user copies, which fault as user code would.
#include "../../fs/tests/pagecache_fs.h"
#include "file_mapping.h"

#include <ombri/file.h>
#include <ombri/mm.h>
#include <ombri/mman.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/shmem_fs.h>
#include <ombri/mm_struct.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/swap.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

using namespace pagecache_test;

namespace {

using file_mapping::fops_with;
using file_mapping::kAddr;
using file_mapping::kPg;
using file_mapping::map_file;
using file_mapping::user_char;
using file_mapping::with_mm;


TEST(FilemapFault, PrivateWriteLeavesTheCachePageUnchanged)
{
	run_in_task([] {
		one_medium_file mf(std::string(kPg, 'a') + std::string(kPg, 'b'));
		struct file_operations fops = fops_with(generic_file_mmap);
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		with_mm([&](struct mm_struct *mm) {
			ASSERT_EQ(map_file(of.get(), 2 * kPg, PROT_READ | PROT_WRITE, MAP_PRIVATE), (long)kAddr);
			struct vm_area_struct *vma = find_vma(mm, kAddr);
			ASSERT_NE(vma, nullptr);
			EXPECT_EQ(vma->vm_ops, &generic_file_vm_ops);
			EXPECT_EQ(vma->vm_file, of.get());
			EXPECT_EQ(atomic_long_read(&of->f_count), 2);
			EXPECT_EQ(vma_interval_tree_iter_first(&mf.mapping->i_mmap, 1, 1), vma);

			// A read maps the cache's own page.
			EXPECT_EQ(user_char(kAddr + kPg + 7), 'b');
			struct page *cache = cached(mf.mapping, 1);
			ASSERT_NE(cache, nullptr);
			EXPECT_EQ(page_mapcount(cache), 1);

			// A write gets a private copy: the cache page and read() keep the file's bytes.
			char x = 'X';
			EXPECT_EQ(copy_to_user((void __user *)(kAddr + kPg + 7), &x, 1), 0ul);
			EXPECT_EQ(user_char(kAddr + kPg + 7), 'X');
			EXPECT_EQ(user_char(kAddr + kPg + 8), 'b');
			EXPECT_EQ(page_mapcount(cache), 0);
			EXPECT_EQ(((char *)page_address(cache))[7], 'b');
			EXPECT_EQ(of.read(kPg + 7, 2), "bb");
			EXPECT_FALSE(PageDirty(cache));
			// The copy is anonymous memory of the process and goes on the LRU like it.
			struct page *copy = follow_page(vma, kAddr + kPg, 0);
			ASSERT_NE(copy, nullptr);
			ASSERT_NE(copy, cache);
			lru_add_drain();
			EXPECT_TRUE(PageAnon(copy));
			EXPECT_TRUE(PageLRU(copy) && PageActive(copy));

			// Unmapping gives the area's holds back.
			EXPECT_EQ(vm_munmap(kAddr, 2 * kPg), 0);
			EXPECT_EQ(vma_interval_tree_iter_first(&mf.mapping->i_mmap, 0, ~0UL), nullptr);
		});
		EXPECT_EQ(atomic_long_read(&of->f_count), 1);
	});
}

// A write as the very first touch of a private file page: the copy is made from the file's
// page at the area's offset, not from a zeroed page or another page of the file, and the
// file keeps its bytes.
TEST(FilemapFault, FirstTouchWriteCopiesTheFilePageAtTheAreasOffset)
{
	run_in_task([] {
		one_medium_file mf(std::string(kPg, 'a') + std::string(kPg, 'b') + std::string(kPg, 'c'));
		struct file_operations fops = fops_with(generic_file_mmap);
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		with_mm([&](struct mm_struct *) {
			ASSERT_EQ(map_file(of.get(), kPg, PROT_READ | PROT_WRITE, MAP_PRIVATE, 1), (long)kAddr);
			char p = 'P';
			EXPECT_EQ(copy_to_user((void __user *)(kAddr + 7), &p, 1), 0ul);
			std::string seen(9, '\0');
			EXPECT_EQ(copy_from_user(seen.data(), (const void __user *)kAddr, seen.size()), 0ul);
			EXPECT_EQ(seen, "bbbbbbbPb");
			EXPECT_EQ(user_char(kAddr + kPg - 1), 'b');
			EXPECT_EQ(of.read(kPg, 9), "bbbbbbbbb");
			struct page *cache = cached(mf.mapping, 1);
			ASSERT_NE(cache, nullptr);
			EXPECT_EQ(((char *)page_address(cache))[7], 'b');
			EXPECT_FALSE(PageDirty(cache));
			EXPECT_EQ(vm_munmap(kAddr, kPg), 0);
		});
	});
}

TEST(FilemapFault, FaultPastTheEndOfTheFileFails)
{
	run_in_task([] {
		// Two pages and one byte: the third page is the file's last, the fourth lies past it.
		one_medium_file mf(std::string(2 * kPg + 1, 'c'));
		struct file_operations fops = fops_with(generic_file_mmap);
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		with_mm([&](struct mm_struct *) {
			ASSERT_EQ(map_file(of.get(), 4 * kPg, PROT_READ, MAP_SHARED), (long)kAddr);
			EXPECT_EQ(user_char(kAddr + 2 * kPg), 'c');
			EXPECT_EQ(user_char(kAddr + 2 * kPg + 1), 0);
			char c;
			EXPECT_EQ(copy_from_user(&c, (const void __user *)(kAddr + 3 * kPg), 1), 1ul);
		});
	});
}

TEST(FilemapFault, SharedWritableMappingIsCountedAndShareable)
{
	run_in_task([] {
		one_medium_file mf(std::string(kPg, 'd'));
		struct file_operations fops = fops_with(generic_file_mmap);
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		with_mm([&](struct mm_struct *) {
			ASSERT_EQ(map_file(of.get(), kPg, PROT_READ | PROT_WRITE, MAP_SHARED), (long)kAddr);
			EXPECT_EQ(atomic_read(&mf.mapping->i_mmap_writable), 1);
			EXPECT_TRUE(mapping_writably_mapped(mf.mapping));
			// A shared write reaches the cache page, which is now dirty.
			char x = 'Y';
			EXPECT_EQ(copy_to_user((void __user *)(kAddr + 3), &x, 1), 0ul);
			struct page *cache = cached(mf.mapping, 0);
			ASSERT_NE(cache, nullptr);
			EXPECT_EQ(((char *)page_address(cache))[3], 'Y');
			EXPECT_TRUE(PageDirty(cache));
			EXPECT_EQ(of.read(3, 1), "Y");
			// Unmapping gives the count back.
			EXPECT_EQ(vm_munmap(kAddr, kPg), 0);
			EXPECT_EQ(atomic_read(&mf.mapping->i_mmap_writable), 0);
			// Refusals of shared writable mappings (a sealed file) keep new ones out.
			atomic_set(&mf.mapping->i_mmap_writable, -1);
			EXPECT_EQ(map_file(of.get(), kPg, PROT_READ | PROT_WRITE, MAP_SHARED), -EPERM);
			atomic_set(&mf.mapping->i_mmap_writable, 0);
		});
		EXPECT_EQ(atomic_long_read(&of->f_count), 1);
	});
}

// A write through a shared entry dirties a cache page as write() does, and is throttled
// as write() is. A caller that can redo the fault gets mmap_sem back while it waits.
TEST(FilemapFault, SharedWriteFaultsAreThrottled)
{
	run_in_task([] {
		one_medium_file mf(std::string(2 * kPg, 'f'));
		struct file_operations fops = fops_with(generic_file_mmap);
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		with_mm([&](struct mm_struct *mm) {
			ASSERT_EQ(map_file(of.get(), 2 * kPg, PROT_READ | PROT_WRITE, MAP_SHARED), (long)kAddr);
			// A dirtier at its pause count is checked at once, which starts its count over.
			current->nr_dirtied = current->nr_dirtied_pause = 32;
			char x = 'Z';
			EXPECT_EQ(copy_to_user((void __user *)kAddr, &x, 1), 0ul);
			EXPECT_TRUE(PageDirty(cached(mf.mapping, 0)));
			EXPECT_EQ(current->nr_dirtied, 0);

			current->nr_dirtied = current->nr_dirtied_pause = 32;
			down_read(&mm->mmap_sem);
			struct vm_area_struct *vma = find_vma(mm, kAddr + kPg);
			ASSERT_NE(vma, nullptr);
			vm_fault_t ret =
				handle_mm_fault(vma, kAddr + kPg, FAULT_FLAG_WRITE | FAULT_FLAG_USER | FAULT_FLAG_ALLOW_RETRY);
			EXPECT_EQ(ret & (VM_FAULT_RETRY | VM_FAULT_ERROR), (vm_fault_t)VM_FAULT_RETRY);
			EXPECT_EQ(current->nr_dirtied, 0);
			// mmap_sem was given back: a writer gets it now.
			ASSERT_TRUE(down_write_trylock(&mm->mmap_sem));
			up_write(&mm->mmap_sem);
			EXPECT_EQ(atomic_long_read(&of->f_count), 2) << "the file's pin went with the wait";
			EXPECT_EQ(user_char(kAddr + kPg), 'f');
			EXPECT_TRUE(PageDirty(cached(mf.mapping, 1)));
			current->nr_dirtied = current->nr_dirtied_pause = 0;
		});
	});
}

TEST(FilemapFault, SplittingAFileAreaKeepsBothPartsInTheFileTree)
{
	run_in_task([] {
		one_medium_file mf(std::string(4 * kPg, 'e'));
		struct file_operations fops = fops_with(generic_file_mmap);
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		with_mm([&](struct mm_struct *mm) {
			ASSERT_EQ(map_file(of.get(), 4 * kPg, PROT_READ | PROT_WRITE, MAP_SHARED), (long)kAddr);
			// A hole in the middle leaves two areas over file pages 0 and 2-3.
			EXPECT_EQ(vm_munmap(kAddr + kPg, kPg), 0);
			EXPECT_EQ(mm->map_count, 2);
			EXPECT_EQ(atomic_read(&mf.mapping->i_mmap_writable), 2);
			EXPECT_EQ(atomic_long_read(&of->f_count), 3);
			struct vm_area_struct *low = find_vma(mm, kAddr), *high = find_vma(mm, kAddr + 2 * kPg);
			EXPECT_EQ(vma_interval_tree_iter_first(&mf.mapping->i_mmap, 0, 0), low);
			EXPECT_EQ(vma_interval_tree_iter_first(&mf.mapping->i_mmap, 1, 1), nullptr);
			EXPECT_EQ(vma_interval_tree_iter_first(&mf.mapping->i_mmap, 3, 3), high);
			EXPECT_EQ(high->vm_pgoff, 2u);
			EXPECT_EQ(user_char(kAddr + 3 * kPg), 'e');
		});
		EXPECT_EQ(atomic_read(&mf.mapping->i_mmap_writable), 0);
		EXPECT_EQ(atomic_long_read(&of->f_count), 1);
	});
}

// Truncation unmaps the file's pages from the processes; without even_cows a private copy
// made by a write stays, with it the copy goes too and a new fault reads the file again.
TEST(FilemapFault, TruncationWithoutEvenCowsKeepsCopyOnWriteCopies)
{
	run_in_task([] {
		one_medium_file mf(std::string(kPg, 'a') + std::string(kPg, 'b'));
		struct file_operations fops = fops_with(generic_file_mmap);
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		with_mm([&](struct mm_struct *) {
			ASSERT_EQ(map_file(of.get(), 2 * kPg, PROT_READ | PROT_WRITE, MAP_PRIVATE), (long)kAddr);
			EXPECT_EQ(user_char(kAddr), 'a');
			char x = 'X';
			EXPECT_EQ(copy_to_user((void __user *)(kAddr + kPg), &x, 1), 0ul);
			struct page *cache0 = cached(mf.mapping, 0);
			ASSERT_NE(cache0, nullptr);
			EXPECT_EQ(page_mapcount(cache0), 1);

			unmap_mapping_range(mf.mapping, 0, 0, 0);
			EXPECT_EQ(page_mapcount(cache0), 0);
			EXPECT_EQ(user_char(kAddr + kPg), 'X');

			unmap_mapping_range(mf.mapping, 0, 0, 1);
			EXPECT_EQ(user_char(kAddr + kPg), 'b');
			EXPECT_EQ(user_char(kAddr), 'a');
			// A range of one byte unmaps its page alone.
			EXPECT_EQ(page_mapcount(cache0), 1);
			unmap_mapping_range(mf.mapping, kPg, 1, 1);
			EXPECT_EQ(page_mapcount(cache0), 1);
			EXPECT_EQ(page_mapcount(cached(mf.mapping, 1)), 0);
		});
	});
}

// The checks of a file mapping against the open file, each with the answer a caller gets.
TEST(FilemapFault, MappingChecksFollowHowTheFileWasOpened)
{
	run_in_task([] {
		one_medium_file mf(std::string(kPg, 'f'));
		struct file_operations plain = fops_with(generic_file_mmap);
		struct file_operations readonly = fops_with(generic_file_readonly_mmap);
		struct file_operations none = fops_with(nullptr);
		constexpr unsigned long kMaxPgoff = 0x7FFFFFFFFFFFEUL; // (LLONG_MAX - 4096) >> 12
		struct row {
			const char *what;
			const struct file_operations *fops;
			fmode_t drop_mode;
			unsigned long prot, flags, pgoff;
			long expect; // 0: mapped
		} rows[] = {
			{"private read", &plain, 0, PROT_READ, MAP_PRIVATE, 0, 0},
			{"private write of a read-only open", &plain, FMODE_WRITE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0, 0},
			{"shared write of a read-only open", &plain, FMODE_WRITE, PROT_READ | PROT_WRITE, MAP_SHARED, 0,
			 -EACCES},
			{"shared read of a read-only open", &plain, FMODE_WRITE, PROT_READ, MAP_SHARED, 0, 0},
			{"private read of a write-only open", &plain, FMODE_READ, PROT_READ, MAP_PRIVATE, 0, -EACCES},
			{"no mmap operation", &none, 0, PROT_READ, MAP_PRIVATE, 0, -ENODEV},
			{"read-only mmap, shared write", &readonly, 0, PROT_READ | PROT_WRITE, MAP_SHARED, 0, -EINVAL},
			{"read-only mmap, shared read of a writable open", &readonly, 0, PROT_READ, MAP_SHARED, 0,
			 -EINVAL},
			{"read-only mmap, private write", &readonly, 0, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0, 0},
			{"shared ignores unknown flags", &plain, 0, PROT_READ, MAP_SHARED | MAP_SYNC, 0, 0},
			{"validated shared refuses them", &plain, 0, PROT_READ, MAP_SHARED_VALIDATE | MAP_SYNC, 0,
			 -EOPNOTSUPP},
			{"last offset of the largest file", &plain, 0, PROT_READ, MAP_PRIVATE, kMaxPgoff, 0},
			{"one page further", &plain, 0, PROT_READ, MAP_PRIVATE, kMaxPgoff + 1, -EOVERFLOW},
			{"grows down", &plain, 0, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, 0, -EINVAL},
			{"no map type", &plain, 0, PROT_READ, 0, 0, -EINVAL},
		};
		with_mm([&](struct mm_struct *mm) {
			for (const row &r : rows) {
				open_file of(mf.fs, mf.d);
				of->f_op = r.fops;
				of->f_mode &= ~r.drop_mode;
				long got = map_file(of.get(), kPg, r.prot, r.flags, r.pgoff);
				EXPECT_EQ(got, r.expect ? r.expect : (long)kAddr) << r.what;
				if (got == (long)kAddr) {
					EXPECT_EQ(vm_munmap(kAddr, kPg), 0) << r.what;
				}
				EXPECT_EQ(mm->map_count, 0) << r.what;
				EXPECT_EQ(atomic_long_read(&of->f_count), 1) << r.what;
			}
		});
		EXPECT_EQ(atomic_read(&mf.mapping->i_mmap_writable), 0);
	});
}

// What a placement operation was asked, and what it answers.
struct placement_call {
	struct file *file;
	unsigned long pgoff;
	int calls;
	unsigned long answer;
} placement;

unsigned long record_placement(struct file *file, unsigned long, unsigned long, unsigned long pgoff, unsigned long)
{
	placement.file = file;
	placement.pgoff = pgoff;
	placement.calls++;
	return placement.answer;
}

// A mapping without a fixed address goes where the file's own placement operation says; its
// error comes back as it is, and an answer that is misaligned or leaves no room below the
// top of the address space is refused.
TEST(FilemapFault, TheFilesOwnPlacementChoosesTheAddress)
{
	run_in_task([] {
		one_medium_file mf(std::string(4 * kPg, 'p'));
		struct file_operations fops = fops_with(generic_file_mmap);
		fops.get_unmapped_area = record_placement;
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		constexpr unsigned long kTop = 1UL << 39;
		struct row {
			const char *what;
			unsigned long answer;
			long expect;
		} rows[] = {
			{"an address of its choice", 0x7654320000UL, 0x7654320000L},
			{"an error", (unsigned long)-ENODEV, -ENODEV},
			{"a misaligned address", 0x7654320010UL, -EINVAL},
			{"the highest place that fits", kTop - 2 * kPg, (long)(kTop - 2 * kPg)},
			{"one page higher", kTop - kPg, -ENOMEM},
		};
		with_mm([&](struct mm_struct *mm) {
			for (const row &r : rows) {
				placement = {nullptr, 0, 0, r.answer};
				long got = (long)vm_mmap_pages(of.get(), 0, 2 * kPg, PROT_READ, MAP_PRIVATE, 1);
				EXPECT_EQ(got, r.expect) << r.what;
				EXPECT_EQ(placement.calls, 1) << r.what;
				EXPECT_EQ(placement.file, of.get()) << r.what;
				EXPECT_EQ(placement.pgoff, 1ul) << r.what;
				if (got > 0)
					EXPECT_EQ(vm_munmap((unsigned long)got, 2 * kPg), 0) << r.what;
				EXPECT_EQ(mm->map_count, 0) << r.what;
			}
		});
	});
}

// Without an operation of the file's, the process's own placement serves it with the
// file's offset; shared anonymous memory is placed as shared memory, from offset 0.
TEST(FilemapFault, PlacementWithoutTheFilesOperation)
{
	run_in_task([] {
		one_medium_file mf(std::string(kPg, 'q'));
		struct file_operations fops = fops_with(generic_file_mmap);
		open_file of(mf.fs, mf.d);
		of->f_op = &fops;
		with_mm([&](struct mm_struct *mm) {
			mm->get_unmapped_area = record_placement;
			struct row {
				const char *what;
				struct file *file;
				unsigned long flags, want_pgoff;
			} rows[] = {
				{"file without an operation", of.get(), MAP_PRIVATE, 5},
				{"shared anonymous memory", nullptr, MAP_SHARED, 0},
				{"private anonymous memory", nullptr, MAP_PRIVATE, 5},
			};
			for (const row &r : rows) {
				placement = {nullptr, 99, 0, 0x5550000000UL};
				EXPECT_EQ(get_unmapped_area(r.file, 0, kPg, 5, r.flags), 0x5550000000UL) << r.what;
				EXPECT_EQ(placement.calls, 1) << r.what;
				EXPECT_EQ(placement.file, r.file) << r.what;
				EXPECT_EQ(placement.pgoff, r.want_pgoff) << r.what;
			}
			mm->get_unmapped_area = nullptr;
		});
	});
}

struct page *driver_page;

// A driver that maps a page of its own into the area and then fails.
int map_then_fail(struct file *, struct vm_area_struct *vma)
{
	int err = vm_insert_page(vma, vma->vm_start, driver_page);
	return err ? err : -EIO;
}

// The PTE table that covers addr in mm, or nullptr.
u64 *pte_table_at(struct mm_struct *mm, unsigned long addr)
{
	u64 pgd = mm->pgd[pgd_index(addr)];
	if (!pgtable_entry_is_table(pgd))
		return nullptr;
	u64 pmd = pgtable_entry_table(pgd)[pmd_index(addr)];
	return pgtable_entry_is_table(pmd) ? pgtable_entry_table(pmd) : nullptr;
}

// A file's mmap operation that fails after mapping something leaves nothing behind: the
// page it mapped has its reference back, and the page tables made for it are freed, unless
// an area beside it shares them, whose page stays mapped.
TEST(FilemapFault, FailedMmapOperationFreesItsPageTables)
{
	run_in_task([] {
		one_medium_file mf(std::string(kPg, 'r'));
		struct file_operations fops = fops_with(map_then_fail);
		for (bool neighbour : {false, true}) {
			SCOPED_TRACE(neighbour ? "an anonymous area two pages up" : "alone");
			open_file of(mf.fs, mf.d);
			of->f_op = &fops;
			driver_page = alloc_page(GFP_KERNEL);
			ASSERT_NE(driver_page, nullptr);
			with_mm([&](struct mm_struct *mm) {
				if (neighbour) {
					ASSERT_EQ((long)vm_mmap_pages(nullptr, kAddr + 2 * kPg, kPg, PROT_READ | PROT_WRITE,
								      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
						  (long)(kAddr + 2 * kPg));
					char x = 'n';
					ASSERT_EQ(copy_to_user((void __user *)(kAddr + 2 * kPg), &x, 1), 0ul);
				}
				EXPECT_EQ(map_file(of.get(), kPg, PROT_READ, MAP_SHARED), -EIO);
				EXPECT_EQ(page_count(driver_page), 1);
				EXPECT_EQ(mm->map_count, neighbour ? 1 : 0);
				u64 *table = pte_table_at(mm, kAddr);
				EXPECT_EQ(table != nullptr, neighbour);
				if (table)
					EXPECT_EQ(table[pte_index(kAddr)], 0ul);
				if (neighbour)
					EXPECT_EQ(user_char(kAddr + 2 * kPg), 'n');
			});
			EXPECT_EQ(atomic_long_read(&of->f_count), 1);
			__free_page(driver_page);
		}
	});
}

} // namespace
