// The life of an address-space descriptor: creation for a new process or a forked child,
// the two reference counts, teardown when the last user goes and the record's free when
// the last reference goes, and the accessors that borrow a task's address space.
#include <ombri/swapfile.h>
#include <ombri/aio.h>
#include <ombri/mm_struct.h>
#include <ombri/ptrace.h>
#include <ombri/mm.h>
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/rcupdate.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uprobes.h>
#include <ombri/user_namespace.h>
#include <asm/page.h>

struct mm_struct init_mm = {};
struct kmem_cache *vm_area_cachep;

namespace {

struct kmem_cache *mm_cachep;
long mm_in_use;

// The filter of an address space made without a parent one (see "coredump_filter=").
unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT << MMF_DUMP_FILTER_SHIFT;

int coredump_filter_setup(char *s)
{
	unsigned long val;
	if (!s || kstrtoul(s, 0, &val))
		return 0;
	default_dump_filter = (val << MMF_DUMP_FILTER_SHIFT) & MMF_DUMP_FILTER_MASK;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

struct mm_struct *allocate_mm()
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
	if (mm)
		__atomic_add_fetch(&mm_in_use, 1, __ATOMIC_RELAXED);
	return mm;
}

void free_mm(struct mm_struct *mm)
{
	__atomic_sub_fetch(&mm_in_use, 1, __ATOMIC_RELAXED);
	kmem_cache_free(mm_cachep, mm);
}

struct mm_struct *mm_setup(struct mm_struct *mm, struct task_struct *p)
{
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_sem);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->mmap = nullptr;
	mm->core_state = nullptr;
	atomic_long_set(&mm->pgtables_bytes, 0);
	mm->map_count = 0;
	mm->locked_vm = 0;
	mm->pinned_vm = 0;
	for (atomic_long_t &c : mm->rss_stat)
		atomic_long_set(&c, 0);
	cpumask_clear(&mm->cpu_mask);
	spin_lock_init(&mm->ioctx_lock);
	mm->ioctx_table = nullptr;
	mm->owner = p;
	mm->exe_file = nullptr;
	mm->uprobes_state.xol_area = nullptr;
	if (current->mm) {
		mm->flags = current->mm->flags & MMF_INIT_MASK;
		mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}
	mm->pgd = (u64 *)get_zeroed_page(GFP_KERNEL);
	if (!mm->pgd) {
		free_mm(mm);
		return nullptr;
	}
	atomic64_set(&mm->context.id, 0);
	mm->user_ns = get_user_ns(&init_user_ns);
	return mm;
}

const char *const rss_names[NR_MM_COUNTERS] = {"MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS", "MM_SHMEMPAGES"};

void mm_teardown(struct mm_struct *mm)
{
	// Asynchronous requests write into the address space: they finish before it goes.
	exit_aio(mm);
	exit_mmap(mm);
	// Its swap entries went with the areas: the unuse pass has nothing left to visit.
	swap_mm_untrack(mm);
	// After the areas: the slot page was one of them. Process context, unlike the last
	// drop of the record, which a context switch may make.
	uprobe_clear_state(mm);
	set_mm_exe_file(mm, nullptr);
	mm->binfmt = nullptr;
	mmdrop(mm);
}

void mmput_async_fn(struct work_struct *work) { mm_teardown(container_of(work, struct mm_struct, async_put_work)); }
void mmdrop_async_fn(struct work_struct *work) { __mmdrop(container_of(work, struct mm_struct, async_put_work)); }

} // namespace

void mm_cache_init(void)
{
	mm_cachep = kmem_cache_create_usercopy("mm_struct", sizeof(struct mm_struct), 0,
					       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
					       __builtin_offsetof(struct mm_struct, saved_auxv),
					       sizeof(((struct mm_struct *)nullptr)->saved_auxv), nullptr);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0, SLAB_PANIC | SLAB_ACCOUNT,
					   nullptr);
}

long mm_struct_count(void) { return __atomic_load_n(&mm_in_use, __ATOMIC_RELAXED); }

struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memset(mm, 0, sizeof(*mm));
	return mm_setup(mm, current);
}

struct mm_struct *fork_dup_mm(struct task_struct *tsk, struct mm_struct *oldmm)
{
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_setup(mm, tsk))
		return nullptr;
	// The child runs the same program: it shares the executable file (dropped by the
	// teardown that a failed copy ends in).
	mm->exe_file = get_mm_exe_file(oldmm);
	// Registration must not write breakpoints into a half-copied space.
	uprobe_start_dup_mmap();
	int err = fork_dup_mmap(mm, oldmm);
	if (!err)
		uprobe_dup_mmap(oldmm, mm);
	uprobe_end_dup_mmap();
	if (err) {
		// Unmaps whatever was copied.
		mm->binfmt = nullptr;
		mmput(mm);
		return nullptr;
	}
	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	return mm;
}

void mmput(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users))
		mm_teardown(mm);
}

void mmput_async(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users)) {
		INIT_WORK(&mm->async_put_work, mmput_async_fn);
		queue_work(system_unbound_wq, &mm->async_put_work);
	}
}

void __mmdrop(struct mm_struct *mm)
{
	WARN_ON_ONCE(mm == &init_mm);
	WARN_ON_ONCE(mm == current->mm);
	WARN_ON_ONCE(mm == current->active_mm);
	free_page((unsigned long)mm->pgd);
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = atomic_long_read(&mm->rss_stat[i]);
		if (x)
			printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm, rss_names[i], x);
	}
	if (long bytes = atomic_long_read(&mm->pgtables_bytes))
		printk(KERN_ALERT "BUG: non-zero pgtables_bytes on freeing mm: %ld\n", bytes);
	free_mm(mm);
}

void mm_drop_deferred(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count)) {
		INIT_WORK(&mm->async_put_work, mmdrop_async_fn);
		queue_work(system_wq, &mm->async_put_work);
	}
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm) {
		// A kernel thread's mm is borrowed; it is not the thread's to hand out.
		if (task->flags & PF_KTHREAD)
			mm = nullptr;
		else
			mmget(mm);
	}
	task_unlock(task);
	return mm;
}

struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	struct mm_struct *mm = get_task_mm(task);
	// Another's address space only to a caller that may trace it.
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		return static_cast<struct mm_struct *>(ERR_PTR(-EACCES));
	}
	return mm;
}

struct file *get_mm_exe_file(struct mm_struct *mm)
{
	// Files are freed after a grace period, so the one read here is still a file; a count
	// of zero means it is being replaced, and the next read finds its successor.
	struct file *exe_file;
	rcu_read_lock();
	do
		exe_file = __atomic_load_n(&mm->exe_file, __ATOMIC_ACQUIRE);
	while (exe_file && !atomic_long_add_unless(&exe_file->f_count, 1, 0));
	rcu_read_unlock();
	return exe_file;
}

struct file *get_task_exe_file(struct task_struct *task)
{
	struct file *exe_file = nullptr;
	task_lock(task);
	if (task->mm && !(task->flags & PF_KTHREAD))
		exe_file = get_mm_exe_file(task->mm);
	task_unlock(task);
	return exe_file;
}

void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
	// The address space holds a reference of its own: the exec's file and the mappings of
	// it go away on their own schedule.
	if (new_exe_file)
		get_file(new_exe_file);
	struct file *old = __atomic_full(__atomic_exchange_n(&mm->exe_file, new_exe_file, __ATOMIC_ACQ_REL));
	if (old)
		fput(old);
}
