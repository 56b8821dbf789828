// Stack growth from several CPUs at once: four kernel threads working in one user address
// space write below a stack area that grows down, each at its own depth, all starting
// together, for a thousand rounds (a fresh area each round). The writes fault through the
// processor's handler, which grows the area with the address space held only for reading.
// After each round the area must reach exactly the deepest write, its offset must have
// moved down with its start page for page, and the reverse map must find every page
// written at the address it was written to.
#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/uaccess.h>
#include <ombri/wait.h>

#include "own_address_space.h"

namespace {

constexpr unsigned kThreads = 4;
constexpr unsigned long kRounds = 1000;
constexpr unsigned long kPg = PAGE_SIZE;
// The area's one page at creation; the threads write 1 to 4 pages below it.
constexpr unsigned long kTop = 0x4000000000UL;

struct growth {
	struct mm_struct *mm;
	unsigned long go;  // the round the threads may start
	bool stop;
	atomic_t ready, finished;
	struct wait_queue_head wq;
	struct completion round_done;
};

struct grower {
	growth *g;
	unsigned index;
	unsigned long failed_writes;
	struct completion done;
};

growth state;
grower growers[kThreads];

// The depth (in pages below the area's first page) thread i writes at in a round: the four
// depths differ, so that the deepest write must win however the faults interleave.
unsigned long depth_of(unsigned i, unsigned long round) { return 1 + (i + round) % kThreads; }

int grower_thread(void *arg)
{
	grower *w = static_cast<grower *>(arg);
	growth *g = w->g;
	use_mm(g->mm);
	for (unsigned long round = 1; round <= kRounds; round++) {
		wait_event(g->wq, READ_ONCE(g->go) >= round);
		if (READ_ONCE(g->stop))
			break;
		// Start together, so that the four faults overlap as far as the CPUs let them.
		atomic_inc(&g->ready);
		while ((unsigned long)atomic_read(&g->ready) < kThreads * round)
			cpu_relax();
		unsigned long depth = depth_of(w->index, round);
		if (put_user((char)depth, (char __user *)(kTop - depth * kPg)))
			w->failed_writes++;
		if ((unsigned long)atomic_inc_return(&g->finished) == kThreads * round)
			complete(&g->round_done);
	}
	unuse_mm(g->mm);
	complete(&w->done);
	return 0;
}

struct rmap_hits {
	struct vm_area_struct *vma;
	unsigned long address;
	unsigned found, stray;
};

bool count_hit(struct page *, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	rmap_hits *h = static_cast<rmap_hits *>(arg);
	if (vma == h->vma && address == h->address)
		h->found++;
	else
		h->stray++;
	return true;
}

// What one round left; false (with the reason reported) at the first thing wrong.
bool check_round(struct ktest *t, struct mm_struct *mm, unsigned long round, unsigned long pgoff0)
{
	down_read(&mm->mmap_sem);
	bool ok = true;
	struct vm_area_struct *vma = find_vma(mm, kTop);
	if (!vma || vma->vm_start != kTop - kThreads * kPg || vma->vm_end != kTop + kPg ||
	    vma->vm_pgoff != pgoff0 - kThreads) {
		ktest_fail(t, __FILE__, __LINE__,
			   "round %lu: area [0x%lx, 0x%lx) offset 0x%lx, expected [0x%lx, 0x%lx) offset 0x%lx", round,
			   vma ? vma->vm_start : 0, vma ? vma->vm_end : 0, vma ? vma->vm_pgoff : 0,
			   kTop - kThreads * kPg, kTop + kPg, pgoff0 - kThreads);
		ok = false;
	}
	for (unsigned long depth = 1; ok && depth <= kThreads; depth++) {
		unsigned long addr = kTop - depth * kPg;
		struct page *page = follow_page(vma, addr, FOLL_GET);
		if (!page) {
			ktest_fail(t, __FILE__, __LINE__, "round %lu: no page at 0x%lx", round, addr);
			ok = false;
			break;
		}
		char c = *(char *)page_address(page);
		rmap_hits hits = {vma, addr, 0, 0};
		struct rmap_walk_control rwc = {};
		rwc.arg = &hits;
		rwc.rmap_one = count_hit;
		lock_page(page);
		rmap_walk(page, &rwc);
		unlock_page(page);
		put_page(page);
		if (c != (char)depth || hits.found != 1 || hits.stray) {
			ktest_fail(t, __FILE__, __LINE__, "round %lu: page at 0x%lx holds %d, reverse map found %u, %u stray",
				   round, addr, c, hits.found, hits.stray);
			ok = false;
		}
	}
	up_read(&mm->mmap_sem);
	return ok;
}

void four_threads_grow_one_stack_at_once(struct ktest *t)
{
	if (num_online_cpus() < kThreads) {
		ktest_skip(t, "needs four online CPUs");
		return;
	}
	own_address_space as;
	KTEST_EXPECT(t, as.mm != nullptr);
	if (!as.mm)
		return;
	growth *g = &state;
	g->mm = as.mm;
	g->go = 0;
	g->stop = false;
	atomic_set(&g->ready, 0);
	atomic_set(&g->finished, 0);
	init_waitqueue_head(&g->wq);
	init_completion(&g->round_done);
	struct task_struct *tasks[kThreads] = {};
	for (unsigned i = 0; i < kThreads; i++) {
		growers[i] = {g, i, 0, {}};
		init_completion(&growers[i].done);
		struct task_struct *task = kthread_create(grower_thread, &growers[i], "stack_grow/%u", i);
		KTEST_EXPECT(t, !IS_ERR(task));
		if (IS_ERR(task))
			return;
		struct cpumask only;
		cpumask_clear(&only);
		cpumask_set_cpu(i, &only);
		set_cpus_allowed_ptr(task, &only);
		tasks[i] = task;
		wake_up_process(task);
	}

	unsigned long round = 1;
	for (; round <= kRounds; round++) {
		long addr = ksys_mmap_pgoff(kTop, kPg, PROT_READ | PROT_WRITE,
					    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, (unsigned long)-1, 0);
		if (addr != (long)kTop) {
			ktest_fail(t, __FILE__, __LINE__, "round %lu: mmap gave %ld", round, addr);
			break;
		}
		unsigned long pgoff0 = find_vma(as.mm, kTop)->vm_pgoff;
		smp_store_release(&g->go, round);
		wake_up_all(&g->wq);
		wait_for_completion(&g->round_done);
		bool ok = check_round(t, as.mm, round, pgoff0);
		KTEST_EXPECT_EQ(t, vm_munmap(kTop - 16 * kPg, 17 * kPg), 0);
		if (!ok)
			break;
	}
	// Threads waiting for a round that will not come leave.
	WRITE_ONCE(g->stop, round <= kRounds);
	smp_store_release(&g->go, kRounds + 1);
	wake_up_all(&g->wq);
	for (unsigned i = 0; i < kThreads; i++) {
		wait_for_completion(&growers[i].done);
		kthread_stop(tasks[i]);
		KTEST_EXPECT_EQ(t, growers[i].failed_writes, 0ul);
	}
}

const struct ktest_case cases[] = {
	KTEST_CASE(four_threads_grow_one_stack_at_once),
	{},
};

} // namespace

KTEST_SUITE(stack_growth, cases);
