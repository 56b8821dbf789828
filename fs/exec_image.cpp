// Program execution, second half: the steps a format takes once it has recognised its
// image. flush_old_exec is the point of no return (the other threads die, the new address
// space replaces the old one); setup_new_exec, setup_arg_pages and install_exec_creds then
// build the new image's identity, stack and credentials. Also the command-name accessors.
#include "exec_internal.h"

#include <ombri/memcontrol.h>
#include <ombri/perf_event.h>
#include <ombri/cgroup.h>
#include <ombri/binfmts.h>
#include <ombri/bug.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/membarrier.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/namei.h>
#include <ombri/pgtable.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/sched_coredump.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/task.h>
#include <ombri/tlb.h>
#include <ombri/vmacache.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <trace/events/task.h>
#include <uapi/ombri/personality.h>

namespace {

constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = VM_RAND_READ | VM_SEQ_READ;
// Extra stack reserved below the strings at set-up.
constexpr unsigned long STACK_GROWTH_ALLOWANCE = 131072;

// Moves the stack area down by shift, page tables and all: [start, end) becomes
// [start - shift, end - shift).
int exec_shift_stack(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	BUG_ON(new_start > new_end);
	// Nothing may lie in the way.
	if (vma != find_vma(mm, new_start))
		return -EFAULT;
	if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr))
		return -ENOMEM;
	if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
		return -ENOMEM;
	lru_add_drain();
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, old_start, old_end);
	unsigned long ceiling = vma->vm_next ? vma->vm_next->vm_start : USER_PGTABLES_CEILING;
	if (new_end > old_start)
		free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
	else
		free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
	tlb_finish_mmu(&tlb, old_start, old_end);
	vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr);
	return 0;
}

// At most size - 1 bytes of src and a NUL, the rest of dst zeroed so no old bytes show.
void copy_comm(char *dst, const char *src, size_t size)
{
	size_t len = strnlen(src, size - 1);
	memcpy(dst, src, len);
	memset(dst + len, 0, size - len);
}

// The last component of a path: what follows its last "/".
const char *last_component(const char *path)
{
	const char *tail = path;
	for (const char *p = path; *p; p++)
		if (*p == '/')
			tail = p + 1;
	return tail;
}

} // namespace

// ---- the point of no return ----

int exec_kill_other_threads(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *oldsighand = tsk->sighand;
	spinlock_t *lock = &oldsighand->siglock;

	if (thread_group_empty(tsk))
		goto no_thread_group;

	spin_lock_irq(lock);
	if (signal_group_exit(sig)) {
		// Another exec or a group exit got there first.
		spin_unlock_irq(lock);
		return -EAGAIN;
	}
	sig->group_exit_task = tsk;
	sig->notify_count = zap_other_threads(tsk);
	// The leader stays a zombie until it is released below: it is waited for apart.
	if (!thread_group_leader(tsk))
		sig->notify_count--;
	while (sig->notify_count) {
		__set_current_state(TASK_KILLABLE);
		spin_unlock_irq(lock);
		schedule();
		if (__fatal_signal_pending(tsk))
			goto killed;
		spin_lock_irq(lock);
	}
	spin_unlock_irq(lock);

	if (!thread_group_leader(tsk)) {
		struct task_struct *leader = tsk->group_leader;
		// A migration of the whole process must not see the leader change under it.
		cgroup_threadgroup_change_begin(tsk);
		for (;;) {
			write_lock_irq(&tasklist_lock);
			// The leader's exit wakes us once it is a zombie (a negative count).
			sig->notify_count = -1;
			if (likely(leader->exit_state))
				break;
			__set_current_state(TASK_KILLABLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
			if (__fatal_signal_pending(tsk)) {
				cgroup_threadgroup_change_end(tsk);
				goto killed;
			}
		}
		// The process keeps its identity: this thread takes over the leader's pid, its
		// ids, its start time and its places in the task list and among its siblings.
		tsk->start_time = leader->start_time;
		tsk->real_start_time = leader->real_start_time;
		tsk->pid = leader->pid;
		change_pid(tsk, PIDTYPE_PID, task_pid(leader));
		transfer_pid(leader, tsk, PIDTYPE_TGID);
		transfer_pid(leader, tsk, PIDTYPE_PGID);
		transfer_pid(leader, tsk, PIDTYPE_SID);
		list_replace(&leader->tasks, &tsk->tasks);
		list_replace_init(&leader->sibling, &tsk->sibling);
		tsk->group_leader = tsk;
		leader->group_leader = tsk;
		tsk->exit_signal = SIGCHLD;
		leader->exit_signal = -1;
		BUG_ON(leader->exit_state != EXIT_ZOMBIE);
		leader->exit_state = EXIT_DEAD;
		write_unlock_irq(&tasklist_lock);
		cgroup_threadgroup_change_end(tsk);
		release_task(leader);
	}
	sig->group_exit_task = nullptr;
	sig->notify_count = 0;

no_thread_group:
	tsk->exit_signal = SIGCHLD;
	// The old image's POSIX timers go with it, and so do their signals still queued.
	exit_itimers(sig);
	flush_itimer_signals();
	// The handler table may be shared with another process (CLONE_SIGHAND without
	// CLONE_THREAD): the new image gets a private copy.
	if (refcount_read(&oldsighand->count) != 1) {
		struct sighand_struct *newsighand = sighand_dup(oldsighand);
		if (!newsighand)
			return -ENOMEM;
		write_lock_irq(&tasklist_lock);
		spin_lock(&oldsighand->siglock);
		__atomic_store_n(&tsk->sighand, newsighand, __ATOMIC_RELEASE);
		spin_unlock(&oldsighand->siglock);
		write_unlock_irq(&tasklist_lock);
		sighand_put(oldsighand);
	}
	return 0;

killed:
	read_lock(&tasklist_lock);
	sig->group_exit_task = nullptr;
	sig->notify_count = 0;
	read_unlock(&tasklist_lock);
	return -EAGAIN;
}

int exec_switch_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = current->mm;
	exec_mm_release(tsk, old_mm);
	if (old_mm) {
		sync_mm_rss(old_mm);
		down_read(&old_mm->mmap_sem);
		if (unlikely(old_mm->core_state)) {
			up_read(&old_mm->mmap_sem);
			return -EINTR;
		}
	}
	task_lock(tsk);
	struct mm_struct *active_mm = tsk->active_mm;
	membarrier_exec_mmap(mm);
	tsk->mm = mm;
	tsk->active_mm = mm;
	// The switch also records the new table in thread_info for the user-access window
	// of CPUs without hardware PAN.
	unsigned long flags = arch_local_irq_save();
	switch_mm(active_mm, mm, tsk);
	arch_local_irq_restore(flags);
	tsk->mm->vmacache_seqnum = 0;
	vmacache_flush(tsk);
	task_unlock(tsk);
	if (old_mm) {
		up_read(&old_mm->mmap_sem);
		BUG_ON(active_mm != old_mm);
		// A space another process still uses must not keep this task as its group owner.
		mm_update_next_owner(old_mm);
		mmput(old_mm);
		return 0;
	}
	// A kernel thread only borrowed the space it ran in.
	if (active_mm)
		mmdrop(active_mm);
	return 0;
}

void would_dump(struct ombri_binprm *bprm, struct file *file)
{
	struct inode *inode = file_inode(file);
	if (inode_permission(inode, MAY_READ) < 0)
		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
	// Only the initial user namespace exists: the new space stays in it.
}

int flush_old_exec(struct ombri_binprm *bprm)
{
	int retval = exec_kill_other_threads(current);
	if (retval)
		return retval;
	set_mm_exe_file(bprm->mm, bprm->file);
	would_dump(bprm, bprm->file);
	// The argument pages stop being charged as the binprm's: they are the stack now.
	if (bprm->vma_pages) {
		add_mm_counter(bprm->mm, MM_ANONPAGES, -(long)bprm->vma_pages);
		bprm->vma_pages = 0;
	}
	retval = exec_switch_mm(bprm->mm);
	if (retval)
		return retval;
	bprm->mm = nullptr;

	current->thread_info.addr_limit = USER_DS;
	current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
	flush_thread();
	current->personality &= ~bprm->per_clear;
	do_close_on_exec(current->files);
	return 0;
}

void setup_new_exec(struct ombri_binprm *bprm)
{
	bprm->secureexec |= bprm->cap_elevated;
	if (bprm->secureexec) {
		current->pdeath_signal = 0;
		if (bprm->rlim_stack.rlim_cur > _STK_LIM)
			bprm->rlim_stack.rlim_cur = _STK_LIM;
	}
	arch_pick_mmap_layout(current->mm, &bprm->rlim_stack);
	current->sas_ss_sp = 0;
	current->sas_ss_size = 0;

	if ((bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) || !uid_eq(current_euid(), current_uid()) ||
	    !gid_eq(current_egid(), current_gid())) {
		int mode = READ_ONCE(suid_dumpable);
		if (!WARN_ON(mode < SUID_DUMP_DISABLE || mode > SUID_DUMP_ROOT))
			set_dumpable(current->mm, mode);
	} else {
		set_dumpable(current->mm, SUID_DUMP_USER);
	}

	arch_setup_new_exec();
	__set_task_comm(current, last_component(bprm->filename), true);
	current->mm->task_size = TASK_SIZE;
	current->self_exec_id++;
	flush_signal_handlers(current, 0);
	// enable_on_exec events start counting with the new program.
	perf_event_exec();
}

int setup_arg_pages(struct ombri_binprm *bprm, unsigned long stack_top, int executable_stack)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->vma;
	struct vm_area_struct *prev = nullptr;

	stack_top = arch_align_stack(stack_top);
	stack_top = PAGE_ALIGN(stack_top);
	if (unlikely(stack_top < mmap_min_addr) || unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
		return -ENOMEM;

	unsigned long stack_shift = vma->vm_end - stack_top;
	bprm->p -= stack_shift;
	mm->arg_start = bprm->p;
	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	unsigned long vm_flags = VM_GROWSDOWN | VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT;
	if (executable_stack == EXSTACK_ENABLE_X)
		vm_flags |= VM_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		vm_flags &= ~VM_EXEC;
	vm_flags |= mm->def_flags;
	vm_flags |= VM_STACK_INCOMPLETE_SETUP;

	int ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
	if (ret)
		goto out_unlock;
	BUG_ON(prev != vma);

	if (stack_shift) {
		ret = exec_shift_stack(vma, stack_shift);
		if (ret)
			goto out_unlock;
	}

	vm_write_begin(vma);
	vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
	vm_write_end(vma);
	{
		unsigned long stack_size = vma->vm_end - vma->vm_start;
		unsigned long rlim_stack = bprm->rlim_stack.rlim_cur & PAGE_MASK;
		unsigned long stack_base;
		if (stack_size + STACK_GROWTH_ALLOWANCE > rlim_stack)
			stack_base = vma->vm_end - rlim_stack;
		else
			stack_base = vma->vm_start - STACK_GROWTH_ALLOWANCE;
		mm->start_stack = bprm->p;
		if (expand_stack(vma, stack_base))
			ret = -EFAULT;
	}
out_unlock:
	up_write(&mm->mmap_sem);
	return ret;
}

void install_exec_creds(struct ombri_binprm *bprm)
{
	security_bprm_committing_creds(bprm);
	commit_creds(bprm->cred);
	bprm->cred = nullptr;
	security_bprm_committed_creds(bprm);
	mutex_unlock(&current->signal->cred_guard_mutex);
}

void finalize_exec(struct ombri_binprm *bprm)
{
	task_lock(current->group_leader);
	current->signal->rlim[RLIMIT_STACK] = bprm->rlim_stack;
	task_unlock(current->group_leader);
}

// ---- command names ----

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	task_lock(tsk);
	copy_comm(buf, tsk->comm, buf_size < sizeof(tsk->comm) ? buf_size : sizeof(tsk->comm));
	task_unlock(tsk);
	return buf;
}

void __set_task_comm(struct task_struct *tsk, const char *from, bool exec)
{
	task_lock(tsk);
	trace_task_rename(tsk, from);
	copy_comm(tsk->comm, from, sizeof(tsk->comm));
	task_unlock(tsk);
	perf_event_comm(tsk, exec);
}
