// Process creation: every task is made here, by fork, vfork, clone and clone3 for user
// space, kernel_thread for the kernel and fork_idle for the idle tasks. fork_copy_task
// builds a complete child that is not yet running; _do_fork wakes it and waits for a vfork
// child. Tasks carry no file tables or fs contexts yet, so those steps give the child none.
#include <ombri/taskstats.h>
#include <ombri/audit.h>
#include <ombri/perf_event.h>
#include <ombri/security.h>
#include <ombri/cgroup.h>
#include <ombri/iocontext.h>
#include <ombri/profile.h>
#include <ombri/ptrace.h>
#include <ombri/futex.h>
#include <ombri/rtmutex.h>
#include <ombri/task.h>
#include <ombri/cred.h>
#include <ombri/sched_user.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/freezer.h>
#include <ombri/kernel.h>
#include <ombri/kthread.h>
#include <ombri/memblock.h>
#include <ombri/vmstat.h>
#include <ombri/memcontrol.h>
#include <ombri/mm_struct.h>
#include <ombri/nsproxy.h>
#include <ombri/fdtable.h>
#include <ombri/fs_struct.h>
#include <ombri/page_alloc.h>
#include <ombri/percpu.h>
#include <ombri/pid.h>
#include <ombri/pidfd.h>
#include <ombri/anon_inodes.h>
#include <ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/pid_namespace.h>
#include <ombri/random.h>
#include <ombri/scs.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/tty.h>
#include <ombri/slab.h>
#include <ombri/sysctl.h>
#include <ombri/string.h>
#include <ombri/task_switch.h>
#include <ombri/task_work.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <ombri/user_namespace.h>
#include <ombri/vmacache.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <ombri/uprobes.h>
#include <trace/events/sched.h>
#include <trace/events/task.h>

int nr_threads;
int max_threads;
unsigned long total_forks;
DEFINE_PER_CPU(unsigned long, process_counts);

int nr_processes(void)
{
	// A process made on one CPU may be reaped on another: only the sum means anything.
	long total = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		total += (long)READ_ONCE(per_cpu(process_counts, cpu));
	return (int)total;
}
DEFINE_RWLOCK(tasklist_lock);

constinit struct sighand_struct init_sighand = {
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.count = REFCOUNT_INIT(1),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
	.action = {},
};

constinit struct signal_struct init_signals = {
	.sigcnt = REFCOUNT_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.thread_head = LIST_HEAD_INIT(init_task.thread_node),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.shared_pending = {.list = LIST_HEAD_INIT(init_signals.shared_pending.list), .signal = {}},
	.pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
	.rlim = {[0 ... RLIM_NLIMITS - 1] = {RLIM_INFINITY, RLIM_INFINITY}},
	.posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

namespace {

struct kmem_cache *task_struct_cachep;
struct kmem_cache *sighand_cachep;
struct kmem_cache *signal_cachep;
long tasks_in_use, signals_in_use, sighands_in_use;

void count(long *c, long d) { __atomic_add_fetch(c, d, __ATOMIC_RELAXED); }

void sighand_ctor(void *data)
{
	struct sighand_struct *sighand = static_cast<struct sighand_struct *>(data);
	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

// The stack: twice its size in alignment, so that the exception entry tells an overflow by
// the stack pointer's THREAD_SIZE bit, which stays clear inside the lower half.
// The stack is charged to the forking task's memory cgroup, and counted in its zone's
// and the group's kernel_stack (in KiB, as allocated): account 1 as it comes, -1 as it goes.
void *fork_alloc_stack(int node)
{
	(void)node;
	return kzalloc(2 * THREAD_STACK_SIZE, GFP_KERNEL | __GFP_ACCOUNT);
}

void account_kernel_stack(void *stack, int account)
{
	struct page *page = kmem_object_page(stack);
	if (!page)
		return;
	long kb = (long)(2 * THREAD_STACK_SIZE / 1024) * account;
	mod_zone_page_state(page_zone(page), NR_KERNEL_STACK_KB, kb);
	mod_memcg_obj_state(stack, MEMCG_KERNEL_STACK_KB, (int)kb);
}

void fork_free_stack(struct task_struct *tsk)
{
	account_kernel_stack(tsk->stack, -1);
	kfree(tsk->stack);
	tsk->stack = nullptr;
}

struct task_struct *fork_dup_task(struct task_struct *orig, int node)
{
	struct task_struct *tsk = static_cast<struct task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
	if (!tsk)
		return nullptr;
	void *stack = fork_alloc_stack(node);
	if (!stack) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	if (arch_task_copy(tsk, orig))
		goto free_stack;
	tsk->stack = stack;
	account_kernel_stack(stack, 1);
	tsk->stack_refcount = 1;
	tsk->kthread = nullptr;
	if (scs_prepare(tsk, node)) {
		account_kernel_stack(stack, -1);
		goto free_stack;
	}
	clear_ti_thread_flag(&tsk->thread_info, TIF_NEED_RESCHED);
	set_task_stack_end_magic(tsk);
	tsk->stack_canary = get_random_u64() & ~0xffUL;
	if (orig->cpus_ptr == &orig->cpus_mask)
		tsk->cpus_ptr = &tsk->cpus_mask;
	tsk->rcu_users = 2;
	tsk->usage = 1;
	tsk->wake_q.next = nullptr;
	// A new task may dirty 128 KiB before its first trip through the throttle.
	tsk->nr_dirtied = 0;
	tsk->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
	tsk->dirty_paused_when = 0;
	count(&tasks_in_use, 1);
	return tsk;
free_stack:
	kfree(stack);
	kmem_cache_free(task_struct_cachep, tsk);
	return nullptr;
}

void free_task_struct(struct task_struct *tsk)
{
	count(&tasks_in_use, -1);
	kmem_cache_free(task_struct_cachep, tsk);
}

void fork_free_task_rcu(struct rcu_head *rhp) { free_task(container_of(rhp, struct task_struct, rcu)); }

void signal_struct_put(struct signal_struct *sig)
{
	if (refcount_dec_and_test(&sig->sigcnt)) {
		count(&signals_in_use, -1);
		tty_kref_put(sig->tty);
		put_pid(sig->tty_old_pgrp);
		taskstats_tgid_free(sig);
		kmem_cache_free(signal_cachep, sig);
	}
}

int fork_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SIGHAND) {
		refcount_inc(&current->sighand->count);
		return 0;
	}
	tsk->sighand = sighand_dup(current->sighand);
	return tsk->sighand ? 0 : -ENOMEM;
}


int fork_signal(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_THREAD)
		return 0;
	struct signal_struct *sig = static_cast<struct signal_struct *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	count(&signals_in_use, 1);
	sig->nr_threads = 1;
	atomic_set(&sig->live, 1);
	refcount_set(&sig->sigcnt, 1);
	// The thread list holds the child; a fresh list head is made for it here.
	sig->thread_head.next = sig->thread_head.prev = &tsk->thread_node;
	tsk->thread_node.next = tsk->thread_node.prev = &sig->thread_head;
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	init_sigpending(&sig->shared_pending);
	raw_spin_lock_init(&sig->prev_cputime.lock);
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	task_lock(current->group_leader);
	memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	task_unlock(current->group_leader);
	posix_cputimers_group_init(&sig->posix_cputimers, sig->rlim[RLIMIT_CPU].rlim_cur);
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	mutex_init(&sig->cred_guard_mutex);
	// A new process shares its parent's terminal (taken under the lock that guards the
	// link, which a hang-up may be clearing); auditing is inherited, not its buffer.
	spin_lock_irq(&current->sighand->siglock);
	sig->tty = tty_kref_get(current->signal->tty);
	spin_unlock_irq(&current->sighand->siglock);
	tty_audit_fork(sig);
	return 0;
}

int fork_mm(unsigned long clone_flags, struct task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	// The copied cache names the parent's areas.
	vmacache_flush(tsk);
	struct mm_struct *oldmm = current->mm;
	// A kernel thread has no address space to give.
	if (!oldmm)
		return 0;
	struct mm_struct *mm;
	if (clone_flags & CLONE_VM) {
		mmget(oldmm);
		mm = oldmm;
	} else {
		mm = fork_dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

void mm_release_task(struct task_struct *tsk, struct mm_struct *mm)
{
	// A step in progress and the return probes end with the address space.
	uprobe_free_utask(tsk);
	if (tsk->clear_child_tid) {
		if (!(tsk->signal->flags & SIGNAL_GROUP_COREDUMP) && atomic_read(&mm->mm_users) > 1) {
			// Errors are ignored: the thread is going and no one can be told.
			(void)put_user(0, tsk->clear_child_tid);
			// Whoever joins the thread sleeps on that word.
			(void)do_futex((u32 *)tsk->clear_child_tid, FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
		}
		tsk->clear_child_tid = nullptr;
	}
	if (tsk->vfork_done)
		fork_complete_vfork(tsk);
}

int fork_wait_vfork(struct task_struct *child, struct completion *vfork)
{
	// Waiting on the child holds nothing of the freezer's: it counts the parent as frozen
	// meanwhile, and the parent freezes for real once the wait ends during a freeze.
	freezer_do_not_count();
	int killed = wait_for_completion_killable(vfork);
	freezer_count();
	if (killed) {
		task_lock(child);
		child->vfork_done = nullptr;
		task_unlock(child);
	}
	put_task_struct(child);
	return killed;
}

// The flag rules of fork_copy_task's first step.
int fork_check_flags(u64 clone_flags)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;
	// A global or container init may not make siblings that no one would reap.
	if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
		return -EINVAL;
	if (clone_flags & CLONE_THREAD) {
		if (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID))
			return -EINVAL;
		if (current->nsproxy && task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children)
			return -EINVAL;
	}
	if ((clone_flags & CLONE_PIDFD) && (clone_flags & (CLONE_DETACHED | CLONE_THREAD)))
		return -EINVAL;
	return 0;
}

} // namespace

struct sighand_struct *sighand_dup(struct sighand_struct *old)
{
	struct sighand_struct *sig = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
	if (!sig)
		return nullptr;
	count(&sighands_in_use, 1);
	refcount_set(&sig->count, 1);
	spin_lock_irq(&old->siglock);
	memcpy(sig->action, old->action, sizeof(sig->action));
	spin_unlock_irq(&old->siglock);
	return sig;
}

void sighand_put(struct sighand_struct *sighand)
{
	if (refcount_dec_and_test(&sighand->count)) {
		signalfd_cleanup(sighand);
		count(&sighands_in_use, -1);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

void set_task_stack_end_magic(struct task_struct *tsk)
{
	// The lowest word of the stack: an overflow that runs over it is caught when it is checked.
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

long task_struct_count(void) { return __atomic_load_n(&tasks_in_use, __ATOMIC_RELAXED); }
long signal_struct_count(void) { return __atomic_load_n(&signals_in_use, __ATOMIC_RELAXED); }
long sighand_struct_count(void) { return __atomic_load_n(&sighands_in_use, __ATOMIC_RELAXED); }

void set_max_threads(unsigned long nr_pages)
{
	u64 threads;
	unsigned long bytes;
	// One stack of THREAD_STACK_SIZE per thread may use at most an eighth of memory.
	if (__builtin_mul_overflow(nr_pages, (unsigned long)PAGE_SIZE, &bytes))
		threads = FUTEX_TID_MASK;
	else
		threads = bytes / (THREAD_STACK_SIZE * 8);
	max_threads = (int)clamp_t(u64, threads, 20, FUTEX_TID_MASK);
}

void fork_init(void)
{
	task_struct_cachep = kmem_cache_create_usercopy("task_struct", sizeof(struct task_struct), 64,
							SLAB_PANIC | SLAB_ACCOUNT,
							__builtin_offsetof(struct task_struct, thread),
							sizeof(struct thread_struct), nullptr);
	set_max_threads(totalram_pages());
	fork_set_limits();
	// Core files only where a process asks for them (its soft limit raised): otherwise
	// every crash would leave one in its working directory.
	init_task.signal->rlim[RLIMIT_CORE].rlim_cur = 0;
}

void fork_set_limits(void)
{
	unsigned long half = (unsigned long)max_threads / 2;
	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = half;
	init_task.signal->rlim[RLIMIT_NPROC].rlim_max = half;
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		init_user_ns.ucount_max[i] = (int)half;
}

void proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU | SLAB_ACCOUNT,
					   sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mm_cache_init();
	nsproxy_cache_init();
	fs_struct_cache_init();
	files_struct_cache_init();
}

void *try_get_task_stack(struct task_struct *tsk)
{
	int old = __atomic_load_n(&tsk->stack_refcount, __ATOMIC_RELAXED);
	do {
		if (!old)
			return nullptr;
	} while (!__atomic_full(__atomic_compare_exchange_n(&tsk->stack_refcount, &old, old + 1, false, __ATOMIC_ACQ_REL,
					      __ATOMIC_RELAXED)));
	return tsk->stack;
}

void put_task_stack(struct task_struct *tsk)
{
	if (__atomic_full(__atomic_sub_fetch(&tsk->stack_refcount, 1, __ATOMIC_ACQ_REL)))
		return;
	// A live task's stack is in use: leak it rather than free it under the task.
	if (WARN_ON(tsk->state != TASK_DEAD))
		return;
	fork_free_stack(tsk);
}

void free_task(struct task_struct *tsk)
{
	scs_release(tsk);
	if (tsk->stack_refcount) {
		// A task that never ran still owns its stack.
		WARN_ON(tsk->state != TASK_DEAD && tsk->state != TASK_NEW);
		fork_free_stack(tsk);
	}
	release_thread(tsk);
	arch_release_task_struct(tsk);
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	free_task_struct(tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state && tsk->state != TASK_NEW);
	WARN_ON(tsk == current);
	security_task_free(tsk);
	cgroup_free(tsk);
	exit_creds(tsk);
	put_seccomp_filter(tsk);
	signal_struct_put(tsk->signal);
	// A hand-off listener answering NOTIFY_OK takes the structure over and frees it later.
	if (!profile_handoff_task(tsk))
		free_task(tsk);
}

void put_task_struct_rcu_user(struct task_struct *task)
{
	if (__atomic_full(__atomic_sub_fetch(&task->rcu_users, 1, __ATOMIC_ACQ_REL)) == 0)
		call_rcu(&task->rcu, [](struct rcu_head *rhp) {
			struct task_struct *p = container_of(rhp, struct task_struct, rcu);
			trace_sched_process_free(p);
			perf_event_delayed_put(p);
			put_task_struct(p);
		});
}

void fork_complete_vfork(struct task_struct *tsk)
{
	task_lock(tsk);
	struct completion *vfork = tsk->vfork_done;
	if (vfork) {
		tsk->vfork_done = nullptr;
		complete(vfork);
	}
	task_unlock(tsk);
}

void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exit_release(tsk);
	mm_release_task(tsk, mm);
}

void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exec_release(tsk);
	mm_release_task(tsk, mm);
}

struct task_struct *fork_copy_task(struct pid *pid, int trace, int node, struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	int retval = fork_check_flags(clone_flags);
	if (retval)
		return static_cast<struct task_struct *>(ERR_PTR(retval));
	// A signal for the whole process group that comes while the child is being copied
	// must reach the child too, or the group would have a member that never heard of it:
	// the record collects such signals until the child is linked into the group. One that
	// is pending already restarts the fork once it has been handled.
	struct multiprocess_signals delayed;
	sigemptyset(&delayed.signal);
	INIT_HLIST_NODE(&delayed.node);
	spin_lock_irq(&current->sighand->siglock);
	if (!(clone_flags & CLONE_THREAD))
		hlist_add_head(&delayed.node, &current->signal->multiprocess);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);

	int pidfd = -1;
	struct file *pidfile = nullptr;
	struct task_struct *p = nullptr;
	retval = -ERESTARTNOINTR;
	if (signal_pending(current))
		goto fork_out;
	retval = -ENOMEM;
	p = fork_dup_task(current, node);
	if (!p)
		goto fork_out;
	// The copied chain pointer holds no reference until the copy under the siglock.
	p->seccomp = {};
	clear_ti_thread_flag(&p->thread_info, TIF_SECCOMP);
	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? args->child_tid : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? args->child_tid : nullptr;
	futex_init_task(p);
	rt_mutex_init_task(p);
	// The child inherits its nodes; its readers start on a counter of its own, and its
	// spreading starts afresh.
	seqcount_init(&p->mems_allowed_seq);
	p->cpuset_mem_spread_rotor = -1;
	p->cpuset_slab_spread_rotor = -1;
	cgroup_fork(p);

	// A user at its process limit forks no more, unless it is root or holds a right to go
	// past resource limits or to administer the system.
	retval = -EAGAIN;
	if (atomic_read(&p->real_cred->user->processes) >= (long)task_rlimit(p, RLIMIT_NPROC)) {
		if (p->real_cred->user != INIT_USER && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
			goto bad_fork_free;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;
	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	retval = -EAGAIN;
	if (__atomic_load_n(&nr_threads, __ATOMIC_RELAXED) >= max_threads)
		goto bad_fork_cleanup_count;

	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	ptrace_init_task(p, false);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	p->utime = p->stime = p->gtime = 0;
	acct_clear_integrals(p);
	// prctl's PR_SET_TIMERSLACK 0 goes back to the slack the task was born with.
	p->default_timer_slack_ns = current->timer_slack_ns;
	// A grace period of Tasks RCU that waits on the parent does not wait on the child.
	p->rcu_tasks_holdout = 0;
	p->rcu_tasks_idle_cpu = -1;
	INIT_LIST_HEAD(&p->rcu_tasks_holdout_list);
	// A child starts outside any reader, even when its parent forks from inside one.
	p->rcu_read_lock_nesting = 0;
	p->rcu_read_unlock_special.s = 0;
	INIT_LIST_HEAD(&p->rcu_node_entry);
	p->rcu_blocked_node = nullptr;
	p->prev_cputime.utime = p->prev_cputime.stime = 0;
	raw_spin_lock_init(&p->prev_cputime.lock);
	posix_cputimers_init(&p->posix_cputimers);
	p->task_works = nullptr;
	p->ioac = {};
	// A throttle the parent owes is not the child's.
	p->throttle_queue = nullptr;
	p->use_memdelay = false;
	p->splice_pipe = NULL;
	init_sigpending(&p->pending);
	p->jobctl = 0;
	sigemptyset(&p->real_blocked);
	// A thread sharing the memory does not share the stack its creator's handlers run on.
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
		p->sas_ss_sp = 0;
		p->sas_ss_size = 0;
		p->sas_ss_flags = SS_DISABLE;
	}
	p->exit_state = 0;
	p->exit_code = 0;

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	retval = perf_event_init_task(p);
	if (retval)
		goto bad_fork_cleanup_count;
	retval = security_task_alloc(p, clone_flags);
	if (retval)
		goto bad_fork_cleanup_perf;
	retval = audit_alloc(p);
	if (retval)
		goto bad_fork_cleanup_security;
	retval = fork_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_audit;
	retval = fork_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = fork_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = copy_files(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_io(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_namespaces;
	retval = copy_thread_tls(clone_flags, args->stack, args->stack_size, p, args->tls);
	if (retval)
		goto bad_fork_cleanup_io;

	// A new thread joins its group under the semaphore that migrations of whole
	// processes hold, so that no move sees half a group.
	if (clone_flags & CLONE_THREAD)
		cgroup_threadgroup_change_begin(current);
	retval = cgroup_can_fork(p);
	if (retval)
		goto bad_fork_cgroup_threadgroup_change_end;
	if (pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children);
		if (IS_ERR(pid)) {
			retval = (int)PTR_ERR(pid);
			goto bad_fork_cancel_cgroup;
		}
	}
	// The parent's descriptor for the child, installed only once nothing can fail.
	if (clone_flags & CLONE_PIDFD) {
		retval = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
		if (retval < 0)
			goto bad_fork_free_pid;
		pidfd = retval;
		pidfile = anon_inode_getfile("[pidfd]", &pidfd_fops, pid, O_RDWR | O_CLOEXEC);
		if (IS_ERR(pidfile)) {
			put_unused_fd((unsigned int)pidfd);
			retval = (int)PTR_ERR(pidfile);
			goto bad_fork_free_pid;
		}
		get_pid(pid);
		retval = put_user(pidfd, args->pidfd);
		if (retval)
			goto bad_fork_put_pidfd;
	}

	// No single-stepping is inherited.
	clear_ti_thread_flag(&p->thread_info, TIF_SINGLESTEP);
	clear_ti_thread_flag(&p->thread_info, TIF_SYSCALL_TRACE);
	clear_ti_thread_flag(&p->thread_info, TIF_SYSCALL_EMU);

	p->pid = pid_nr(pid);
	if (clone_flags & CLONE_THREAD) {
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		p->group_leader = p;
		p->tgid = p->pid;
	}
	p->pdeath_signal = 0;
	INIT_LIST_HEAD(&p->thread_group);
	// The start as proc reports it counts the time the system spent suspended too.
	p->start_time = ktime_get_ns();
	p->real_start_time = (u64)ktime_get_boottime();

	write_lock_irq(&tasklist_lock);
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
		p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : current->group_leader->exit_signal;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
		p->exit_signal = args->exit_signal;
	}
	spin_lock(&current->sighand->siglock);
	// Under the siglock, so that a filter installed on all threads at once reaches the child.
	copy_seccomp(p);
	if (!(p->nsproxy->pid_ns_for_children->pid_allocated & PIDNS_ADDING)) {
		retval = -ENOMEM;
		goto bad_fork_cancel;
	}
	if (fatal_signal_pending(current)) {
		retval = -EINTR;
		goto bad_fork_cancel;
	}
	for (int type = 0; type < PIDTYPE_MAX; type++)
		INIT_HLIST_NODE(&p->pid_links[type]);
	if (likely(p->pid)) {
		ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);
		p->thread_pid = pid;
		if (thread_group_leader(p)) {
			p->signal->pids[PIDTYPE_TGID] = pid;
			p->signal->pids[PIDTYPE_PGID] = current->signal->pids[PIDTYPE_PGID];
			p->signal->pids[PIDTYPE_SID] = current->signal->pids[PIDTYPE_SID];
			if (pid_nr_ns(pid, ns_of_pid(pid)) == 1) {
				ns_of_pid(pid)->child_reaper = p;
				p->signal->flags |= SIGNAL_UNKILLABLE;
			}
			p->signal->has_child_subreaper =
				p->real_parent->signal->has_child_subreaper || p->real_parent->signal->is_child_subreaper;
			// The child takes them on its first way out to user space; one it blocks
			// leaves the flag to be cleared there.
			p->signal->shared_pending.signal = delayed.signal;
			if (!sigisemptyset(&delayed.signal))
				set_ti_thread_flag(&p->thread_info, TIF_SIGPENDING);
			list_add_tail(&p->sibling, &p->real_parent->children);
			// Readers walk the task list and the thread lists under RCU alone.
			list_add_tail_rcu(&p->tasks, &init_task.tasks);
			attach_pid(p, PIDTYPE_TGID);
			attach_pid(p, PIDTYPE_PGID);
			attach_pid(p, PIDTYPE_SID);
			__this_cpu_inc(process_counts);
		} else {
			current->signal->nr_threads++;
			atomic_inc(&current->signal->live);
			refcount_inc(&current->signal->sigcnt);
			list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
			list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
			// A group stop in progress counts the new thread in.
			task_join_group_stop(p);
		}
		attach_pid(p, PIDTYPE_PID);
		nr_threads++;
	}
	total_forks++;
	hlist_del_init(&delayed.node);
	spin_unlock(&current->sighand->siglock);
	// The system-call events mark every thread under this lock: the child takes its
	// creator's mark as it is now, not as it was when the record was copied.
	if (test_thread_flag(TIF_SYSCALL_TRACEPOINT))
		set_ti_thread_flag(&p->thread_info, TIF_SYSCALL_TRACEPOINT);
	else
		clear_ti_thread_flag(&p->thread_info, TIF_SYSCALL_TRACEPOINT);
	write_unlock_irq(&tasklist_lock);
	if (pidfile)
		fd_install((unsigned int)pidfd, pidfile);
	cgroup_post_fork(p);
	if (clone_flags & CLONE_THREAD)
		cgroup_threadgroup_change_end(current);
	uprobe_copy_process(p, clone_flags);
	trace_task_newtask(p, clone_flags);
	perf_event_fork(p);
	return p;

bad_fork_cancel:
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
bad_fork_put_pidfd:
	if (pidfile) {
		fput(pidfile);
		put_unused_fd((unsigned int)pidfd);
	}
bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cancel_cgroup:
	cgroup_cancel_fork(p);
bad_fork_cgroup_threadgroup_change_end:
	if (clone_flags & CLONE_THREAD)
		cgroup_threadgroup_change_end(current);
bad_fork_cleanup_io:
	if (p->io_context)
		exit_io_context(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_mm:
	if (p->mm) {
		if (p->mm->owner == p)
			p->mm->owner = nullptr;
		mmput(p->mm);
	}
bad_fork_cleanup_signal:
	if (!(clone_flags & CLONE_THREAD))
		signal_struct_put(p->signal);
bad_fork_cleanup_sighand:
	sighand_put(p->sighand);
bad_fork_cleanup_audit:
	__audit_free(p);
bad_fork_cleanup_security:
	security_task_free(p);
bad_fork_cleanup_perf:
	perf_event_free_task(p);
bad_fork_cleanup_count:
	atomic_dec(&p->cred->user->processes);
	exit_creds(p);
bad_fork_free:
	// A chain taken under the siglock before a late refusal (nothing before it).
	put_seccomp_filter(p);
	p->state = TASK_DEAD;
	put_task_stack(p);
	// Its kthread record, if any, is its creator's to free.
	p->flags &= ~PF_KTHREAD;
	call_rcu(&p->rcu, fork_free_task_rcu);
fork_out:
	spin_lock_irq(&current->sighand->siglock);
	hlist_del_init(&delayed.node);
	spin_unlock_irq(&current->sighand->siglock);
	return static_cast<struct task_struct *>(ERR_PTR(retval));
}

namespace {

// The event a tracer asked to hear of for this creation, 0 for none.
int fork_trace_event(const struct kernel_clone_args *args)
{
	if (args->flags & CLONE_UNTRACED)
		return 0;
	int event;
	if (args->flags & CLONE_VFORK)
		event = PTRACE_EVENT_VFORK;
	else if (args->exit_signal != SIGCHLD)
		event = PTRACE_EVENT_CLONE;
	else
		event = PTRACE_EVENT_FORK;
	return ptrace_event_enabled(current, event) ? event : 0;
}

} // namespace

long _do_fork(struct kernel_clone_args *args)
{
	int trace = fork_trace_event(args);
	struct task_struct *p = fork_copy_task(nullptr, trace, NUMA_NO_NODE, args);
	// Each fork mixes its moment into the entropy pool.
	add_device_randomness(nullptr, 0);
	if (IS_ERR(p))
		return PTR_ERR(p);
	trace_sched_process_fork(current, p);
	struct pid *pid = get_task_pid(p, PIDTYPE_PID);
	pid_t nr = pid_vnr(pid);
	if (args->flags & CLONE_PARENT_SETTID)
		(void)put_user(nr, args->parent_tid);
	struct completion vfork;
	if (args->flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}
	wake_up_new_task(p);
	// The child is traced from birth: its tracer hears of it before it runs far.
	if (unlikely(trace))
		ptrace_event_pid(trace, pid);
	if ((args->flags & CLONE_VFORK) && !fork_wait_vfork(p, &vfork) &&
	    ptrace_event_enabled(current, PTRACE_EVENT_VFORK_DONE))
		ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pid);
	put_pid(pid);
	return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct kernel_clone_args args = {};
	args.flags = (((u32)flags | CLONE_VM | CLONE_UNTRACED) & ~CSIGNAL);
	args.exit_signal = (int)((u32)flags & CSIGNAL);
	args.stack = (unsigned long)fn;
	args.stack_size = (unsigned long)arg;
	return (pid_t)_do_fork(&args);
}

struct task_struct *fork_idle(int cpu)
{
	struct kernel_clone_args args = {};
	args.flags = CLONE_VM;
	struct task_struct *task = fork_copy_task(&init_struct_pid, 0, NUMA_NO_NODE, &args);
	if (!IS_ERR(task)) {
		for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type)
			INIT_HLIST_NODE(&task->pid_links[type]);
		task->thread_pid = &init_struct_pid;
		init_idle(task, cpu);
	}
	return task;
}

bool legacy_clone_args_valid(const struct kernel_clone_args *kargs)
{
	// clone passes one user pointer for both.
	return !((kargs->flags & CLONE_PIDFD) && (kargs->flags & CLONE_PARENT_SETTID));
}

int clone3_copy_args(struct kernel_clone_args *kargs, struct clone_args *uargs, size_t usize)
{
	struct clone_args args;
	if (usize > PAGE_SIZE)
		return -E2BIG;
	if (usize < CLONE_ARGS_SIZE_VER0)
		return -EINVAL;
	int err = copy_struct_from_user(&args, sizeof(args), uargs, usize);
	if (err)
		return err;
	// Checked at full width: a narrowing first would let 2^32 + 17 pass as 17.
	if (args.exit_signal > _NSIG)
		return -EINVAL;
	kargs->flags = args.flags;
	kargs->pidfd = (int *)(unsigned long)args.pidfd;
	kargs->child_tid = (int *)(unsigned long)args.child_tid;
	kargs->parent_tid = (int *)(unsigned long)args.parent_tid;
	kargs->exit_signal = (int)args.exit_signal;
	kargs->stack = (unsigned long)args.stack;
	kargs->stack_size = (unsigned long)args.stack_size;
	kargs->tls = (unsigned long)args.tls;
	// The flags above the legacy 32 bits are refused by the check that follows; keep them.
	return 0;
}

namespace {
bool clone3_stack_valid(struct kernel_clone_args *kargs)
{
	if (kargs->stack == 0)
		return kargs->stack_size == 0;
	if (kargs->stack_size == 0)
		return false;
	// The range may not wrap and must be user memory.
	if (!access_ok((void *)kargs->stack, kargs->stack_size))
		return false;
	kargs->stack += kargs->stack_size;
	return true;
}
} // namespace

bool clone3_check_args(struct kernel_clone_args *kargs)
{
	if (kargs->flags & ~(u64)0xffffffffULL)
		return false;
	if (kargs->flags & (CLONE_DETACHED | CSIGNAL))
		return false;
	if ((kargs->flags & (CLONE_THREAD | CLONE_PARENT)) && kargs->exit_signal)
		return false;
	return clone3_stack_valid(kargs);
}

long ksys_unshare(unsigned long unshare_flags)
{
	if (unshare_flags & CLONE_NEWUSER)
		unshare_flags |= CLONE_THREAD | CLONE_FS;
	if (unshare_flags & ~(CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM | CLONE_FILES |
			      CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUSER |
			      CLONE_NEWPID | CLONE_NEWCGROUP))
		return -EINVAL;
	if (unshare_flags & CLONE_VM)
		unshare_flags |= CLONE_SIGHAND;
	if (unshare_flags & CLONE_SIGHAND)
		unshare_flags |= CLONE_THREAD;
	// Only the trivial case of these is supported: nothing else shares them.
	if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && !thread_group_empty(current))
		return -EINVAL;
	if ((unshare_flags & (CLONE_SIGHAND | CLONE_VM)) && refcount_read(&current->sighand->count) > 1)
		return -EINVAL;
	if ((unshare_flags & CLONE_VM) && current->mm && atomic_read(&current->mm->mm_users) > 1)
		return -EINVAL;
	if (unshare_flags & CLONE_NEWNS)
		unshare_flags |= CLONE_FS;
	// No user namespaces can be made yet.
	if (unshare_flags & CLONE_NEWUSER)
		return -EINVAL;
	// A shared root, working directory and umask become the caller's own, so that what it
	// changes later no longer changes them for the tasks it shared them with (a new mount
	// namespace asks for this too: it moves root and cwd onto its copies).
	if ((unshare_flags & CLONE_FS) && current->fs && current->fs->users > 1) {
		int err = unshare_fs_struct();
		if (err)
			return err;
	}
	// A descriptor table shared with other tasks becomes a private copy.
	struct files_struct *new_files = nullptr;
	if ((unshare_flags & CLONE_FILES) && current->files && atomic_read(&current->files->count) > 1) {
		int error;
		new_files = dup_fd(current->files, &error);
		if (!new_files)
			return error;
	}
	struct nsproxy *new_nsproxy = nullptr;
	int err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, nullptr, nullptr);
	if (err) {
		if (new_files)
			put_files_struct(new_files);
		return err;
	}
	if (new_nsproxy) {
		switch_task_namespaces(current, new_nsproxy);
		perf_event_namespaces(current);
	}
	if (new_files)
		reset_files_struct(new_files);
	return 0;
}

int unshare_files(struct files_struct **displaced)
{
	struct task_struct *task = current;
	*displaced = nullptr;
	if (!task->files || atomic_read(&task->files->count) <= 1)
		return 0;
	int error;
	struct files_struct *copy = dup_fd(task->files, &error);
	if (!copy)
		return error;
	// The old table keeps the task's reference: the caller drops it, or puts it back.
	*displaced = task->files;
	task_lock(task);
	task->files = copy;
	task_unlock(task);
	return 0;
}

// kernel."threads-max": max_threads through an integer handler bounded to 1 .. FUTEX_TID_MASK.
int sysctl_max_threads(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int threads = max_threads, min = 1, max = FUTEX_TID_MASK;
	struct ctl_table t = *table;
	t.data = &threads;
	t.extra1 = &min;
	t.extra2 = &max;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	max_threads = threads;
	return 0;
}

struct ctl_table fork_sysctl_table[] = {
	{"threads-max", nullptr, sizeof(int), 0644, nullptr, sysctl_max_threads, nullptr, nullptr, nullptr},
	{},
};
