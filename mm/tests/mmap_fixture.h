/* Host tests of the areas of an address space: a process of the simulated machine with an
 * address space of its own, and a checker of everything the list and the gap-augmented
 * tree promise. */
#ifndef MM_TESTS_MMAP_FIXTURE_H
#define MM_TESTS_MMAP_FIXTURE_H

#include "../../kernel/locking/tests/sleepers.h"
#include "page_alloc_fixture.h"

#include <functional>
#include <string>

#include <ombri/mm.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/mman.h>
#include <ombri/mm_struct.h>
#include <ombri/pgtable.h>
#include <ombri/rbtree.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <uapi/ombri/resource.h>

namespace mmap_test {

constexpr unsigned long kPage = 4096;
constexpr unsigned long kTask64 = 1UL << 39;
constexpr unsigned long kBase64 = 0x2000000000UL;  // a quarter of the task size
constexpr unsigned long kBase32 = 0x40000000UL;

// Runs fn as a process with a fresh address space of the 64-bit layout, top-down from
// mmap_base, and takes the space down afterwards.
inline void as_process(std::function<void(struct mm_struct *)> fn, unsigned long mmap_base = 0x7000000000UL)
{
	sim_task t;
	t.start(1, [&] {
		struct mm_struct *mm = mm_alloc();
		ASSERT_NE(mm, nullptr);
		mm->task_size = kTask64;
		mm->mmap_base = mmap_base;
		mm->get_unmapped_area = arch_get_unmapped_area_topdown;
		struct mm_struct *lazy = current->active_mm;
		current->flags &= ~PF_KTHREAD;
		current->mm = current->active_mm = mm;
		fn(mm);
		current->mm = nullptr;
		current->active_mm = lazy;
		current->flags |= PF_KTHREAD;
		mmput(mm);
	});
	ASSERT_TRUE(t.finish());
}

inline long map(unsigned long addr, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE,
		unsigned long flags = MAP_PRIVATE)
{
	return ksys_mmap_pgoff(addr, len, prot, flags | MAP_ANONYMOUS, (unsigned long)-1, 0);
}

inline unsigned long subtree_gap(struct rb_node *node, std::string &why);

// Every promise of the list and tree: order, links, counts, the highest end, and each
// node's rb_subtree_gap equal to the largest gap below it. Empty when all hold.
inline std::string check_areas(struct mm_struct *mm)
{
	std::string why;
	int count = 0;
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_prev != prev)
			why += "bad vm_prev; ";
		if (vma->vm_start >= vma->vm_end || (vma->vm_start | vma->vm_end) % kPage)
			why += "bad bounds; ";
		if (prev && prev->vm_end > vma->vm_start)
			why += "overlap; ";
		if (vma->vm_sequence.sequence & 1)
			why += "edit left open; ";
		if (atomic_read(&vma->vm_ref_count) != 1)
			why += "reference count; ";
		prev = vma;
		count++;
	}
	if (count != mm->map_count)
		why += "map_count " + std::to_string(mm->map_count) + " for " + std::to_string(count) + " areas; ";
	if (mm->highest_vm_end != (prev ? prev->vm_end : 0))
		why += "highest_vm_end; ";
	// The tree holds the list in order.
	struct vm_area_struct *vma = mm->mmap;
	for (struct rb_node *nd = rb_first(&mm->mm_rb); nd; nd = rb_next(nd), vma = vma ? vma->vm_next : nullptr)
		if (rb_entry(nd, struct vm_area_struct, vm_rb) != vma)
			why += "tree order; ";
	if (vma)
		why += "tree short; ";
	subtree_gap(mm->mm_rb.rb_node, why);
	return why;
}

inline unsigned long subtree_gap(struct rb_node *node, std::string &why)
{
	if (!node)
		return 0;
	struct vm_area_struct *vma = rb_entry(node, struct vm_area_struct, vm_rb);
	unsigned long start = vm_start_gap(vma);
	unsigned long prev_end = vma->vm_prev ? vma->vm_prev->vm_end : 0;
	unsigned long gap = start > prev_end ? start - prev_end : 0;
	unsigned long l = subtree_gap(node->rb_left, why), r = subtree_gap(node->rb_right, why);
	unsigned long most = gap > l ? gap : l;
	if (r > most)
		most = r;
	if (vma->rb_subtree_gap != most)
		why += "rb_subtree_gap at " + std::to_string(vma->vm_start) + "; ";
	return most;
}

// The areas as (start, end) pairs in address order.
inline std::vector<std::pair<unsigned long, unsigned long>> areas(struct mm_struct *mm)
{
	std::vector<std::pair<unsigned long, unsigned long>> out;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		out.emplace_back(vma->vm_start, vma->vm_end);
	return out;
}

// Memory and the slab allocator come up once per process: the scheduler's start, with the
// first process, makes the address-space caches in them, and they must outlive the tests.
class MmapTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_workqueue_early();
		host_mm_init(page_alloc_test::kBase, 128 << 20);
		kmem_cache_init();
		mmap_init();
		// What the boot's initcalls make for faults and the reverse map.
		anon_vma_init();
		mm_zero_page_init();
	}
};

} // namespace mmap_test

#endif
