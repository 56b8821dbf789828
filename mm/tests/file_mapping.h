/* Host tests of files mapped into an address space: the medium file's operations with an
 * mmap operation, a fresh address space as the task's own, a file mapped at a fixed place,
 * and the process's bytes read through the user copies, which fault as user code would. */
#pragma once

#include "../../fs/tests/pagecache_fs.h"

#include <ombri/file.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/shmem_fs.h>
#include <ombri/swap.h>
#include <ombri/task.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/uaccess.h>

namespace file_mapping {

constexpr unsigned long kAddr = 0x10000000UL;
constexpr unsigned long kPg = 4096;

// The medium file's operations with an mmap operation of choice.
inline struct file_operations fops_with(int (*mmap)(struct file *, struct vm_area_struct *))
{
	struct file_operations fops = pagecache_test::medium_fops;
	fops.mmap = mmap;
	return fops;
}

// Runs fn with a fresh address space as the task's own, then takes it down.
template <typename Fn> void with_mm(Fn fn)
{
	// What the boot makes for address spaces, over each test's fresh memory.
	mmap_init();
	anon_vma_init();
	ASSERT_EQ(mm_zero_page_init(), 0);
	struct mm_struct *mm = mm_alloc();
	ASSERT_NE(mm, nullptr);
	mm->task_size = 1UL << 39;
	struct mm_struct *lazy = current->active_mm;
	current->flags &= ~PF_KTHREAD;
	current->mm = current->active_mm = mm;
	host_user_window(0, nullptr, 0);
	fn(mm);
	current->mm = nullptr;
	current->active_mm = lazy;
	current->flags |= PF_KTHREAD;
	mmput(mm);
	// The committed-memory counter lives in this test's memory: off the counters' list.
	percpu_counter_destroy(&vm_committed_as);
}

inline long map_file(struct file *file, unsigned long len, unsigned long prot, unsigned long flags, unsigned long pgoff = 0)
{
	return (long)vm_mmap_pages(file, kAddr, len, prot, flags | MAP_FIXED, pgoff);
}

inline char user_char(unsigned long addr)
{
	char c = 0;
	EXPECT_EQ(copy_from_user(&c, (const void __user *)addr, 1), 0ul);
	return c;
}

} // namespace file_mapping
