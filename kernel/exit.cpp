// Process exit and wait: do_exit tears a task down and makes it a zombie (or releases it at
// once), hands its children to a new parent and tells its own; wait4 and waitid let parents
// collect their children; release_task frees what is left of a reaped task.
#include <ombri/taskstats.h>
#include <ombri/audit.h>
#include <ombri/perf_event.h>
#include <ombri/cgroup.h>
#include <ombri/memcontrol.h>
#include <ombri/iocontext.h>
#include <ombri/oom.h>
#include <ombri/profile.h>
#include <ombri/coredump.h>
#include <ombri/proc_fs.h>
#include <ombri/ptrace.h>
#include <ombri/futex.h>
#include <ombri/rcupdate.h>
#include <ombri/cred.h>
#include <ombri/sched_user.h>
#include <ombri/task.h>
#include <ombri/umh.h>
#include <trace/events/sched.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/mm_struct.h>
#include <ombri/nsproxy.h>
#include <ombri/fdtable.h>
#include <ombri/fs_struct.h>
#include <ombri/panic.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/tty.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/task_switch.h>
#include <ombri/task_work.h>
#include <ombri/uaccess.h>
#include <ombri/pipe_fs_i.h>
#include <uapi/ombri/resource.h>
#include <uapi/ombri/wait.h>
#include <asm/thread_info.h>

unsigned int oops_limit = 10000;
atomic_t oops_count = ATOMIC_INIT(0);

// The memory-cgroup owner of an address space its owner leaves passes to another task that
// uses it: a child first, then a sibling, then any process. An address space nobody else
// uses keeps no owner, which would otherwise point at a task about to be freed.
void mm_update_next_owner(struct mm_struct *mm)
{
	struct task_struct *p = current, *c, *g;
retry:
	if (READ_ONCE(mm->owner) != p)
		return;
	if (atomic_read(&mm->mm_users) <= 1) {
		WRITE_ONCE(mm->owner, nullptr);
		return;
	}
	read_lock(&tasklist_lock);
	list_for_each_entry(c, &p->children, sibling)
		if (c->mm == mm)
			goto assign;
	list_for_each_entry(c, &p->real_parent->children, sibling)
		if (c->mm == mm)
			goto assign;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		if (g->flags & PF_KTHREAD)
			continue;
		for_each_thread(g, c) {
			if (c->mm == mm)
				goto assign;
			// The threads of a process share one address space.
			if (c->mm)
				break;
		}
	}
	read_unlock(&tasklist_lock);
	WRITE_ONCE(mm->owner, nullptr);
	return;
assign:
	get_task_struct(c);
	read_unlock(&tasklist_lock);
	task_lock(c);
	// The task may have left the address space meanwhile: look again.
	if (c->mm != mm) {
		task_unlock(c);
		put_task_struct(c);
		goto retry;
	}
	WRITE_ONCE(mm->owner, c);
	task_unlock(c);
	put_task_struct(c);
}

namespace {

struct wait_opts {
	enum pid_type wo_type;
	int wo_flags;
	struct pid *wo_pid;
	struct waitid_info *wo_info;
	int wo_stat;
	struct rusage *wo_rusage;
	struct wait_queue_entry child_wait;
	int notask_error;
};

bool is_global_init(struct task_struct *tsk) { return task_tgid_nr(tsk) == 1; }

void exit_mm()
{
	struct mm_struct *mm = current->mm;
	exit_mm_release(current, mm);
	if (!mm)
		return;
	down_read(&mm->mmap_sem);
	struct core_state *core_state = mm->core_state;
	if (core_state) {
		// A dump of this space is being written: it reads this thread's registers, so the
		// thread waits here, with its mm, until the dump is done.
		up_read(&mm->mmap_sem);
		coredump_park(core_state);
		down_read(&mm->mmap_sem);
	}
	// The address space stays the lazy one until the last switch away drops it.
	mmgrab(mm);
	BUG_ON(mm != current->active_mm);
	task_lock(current);
	current->mm = nullptr;
	up_read(&mm->mmap_sem);
	task_unlock(current);
	mm_update_next_owner(mm);
	mmput(mm);
	// An out-of-memory victim has given its memory back: the reserves are no longer its.
	if (test_thread_flag(TIF_MEMDIE))
		exit_oom_victim();
}

struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	for_each_thread(p, t)
		if (!(t->flags & PF_EXITING))
			return t;
	return nullptr;
}

struct task_struct *find_child_reaper(struct task_struct *father)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;
	if (likely(reaper != father))
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		return reaper;
	}
	return pid_ns->child_reaper;
}

// A live thread of the group first, then the nearest subreaper, then the reaper.
struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
	struct task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;
	if (father->signal->has_child_subreaper) {
		unsigned int ns_level = task_pid(father)->level;
		for (struct task_struct *reaper = father->real_parent; reaper != &init_task && reaper != child_reaper &&
								      task_pid(reaper)->level == ns_level;
		     reaper = reaper->real_parent) {
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	p->exit_signal = SIGCHLD;
	// An untraced zombie leader with no threads left is reported to its new parent at once.
	if (p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	(void)father;
}

void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	// The tracer's tracees go first: they run on untraced (or die, with PT_EXITKILL).
	if (unlikely(!list_empty(&father->ptraced)))
		exit_ptrace(father, dead);
	struct task_struct *reaper = find_child_reaper(father);
	if (list_empty(&father->children))
		return;
	reaper = find_new_reaper(father, reaper);
	struct task_struct *p, *t;
	list_for_each_entry(p, &father->children, sibling) {
		for_each_thread(p, t) {
			t->real_parent = reaper;
			// A traced thread keeps reporting to its tracer.
			if (likely(!t->ptrace))
				t->parent = reaper;
			// The signal a child asked for when its parent dies.
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
		}
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

void exit_report_death(struct task_struct *tsk, int group_dead)
{
	LIST_HEAD(dead);
	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	(void)group_dead;
	tsk->exit_state = EXIT_ZOMBIE;
	bool autoreap;
	if (unlikely(tsk->ptrace)) {
		// The tracer hears first; a thread or a tracee not its own is a plain SIGCHLD.
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && tsk->parent == tsk->real_parent
				  ? tsk->exit_signal
				  : SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}
	if (autoreap) {
		tsk->exit_state = EXIT_DEAD;
		list_add(&tsk->ptrace_entry, &dead);
	}
	if (unlikely(tsk->signal->notify_count < 0))
		wake_up_process(tsk->signal->group_exit_task);
	write_unlock_irq(&tasklist_lock);
	while (!list_empty(&dead)) {
		struct task_struct *p = list_first_entry(&dead, struct task_struct, ptrace_entry);
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

// Under tasklist_lock (write) and the siglock: the task leaves its group and the tree.
void exit_signal_detach(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	if (group_dead) {
		sig->curr_target = nullptr;
	} else {
		if (sig->notify_count > 0 && !--sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
	}
	// The thread's times go to the group's totals for dead threads.
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->gtime += tsk->gtime;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	sig->nr_threads--;
	nr_threads--;
	// Timers on the dead thread's clocks, or the dead process's, can never fire.
	posix_cpu_timers_exit(tsk);
	if (group_dead)
		posix_cpu_timers_exit_group(tsk);
	detach_pid(tsk, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(tsk, PIDTYPE_TGID);
		detach_pid(tsk, PIDTYPE_PGID);
		detach_pid(tsk, PIDTYPE_SID);
		list_del_rcu(&tsk->tasks);
		list_del_init(&tsk->sibling);
		__this_cpu_dec(process_counts);
	}
	list_del_rcu(&tsk->thread_group);
	list_del_rcu(&tsk->thread_node);
	// Signals nobody will take any more give their entries back.
	flush_sigqueue(&tsk->pending);
	if (group_dead)
		flush_sigqueue(&sig->shared_pending);
}

struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? task->thread_pid : task->signal->pids[type];
}

// What wait reports of a status word: wait4 the word, waitid the cause and its value.
void fill_wait_result(struct wait_opts *wo, int status, pid_t pid, uid_t uid)
{
	wo->wo_stat = status;
	if (!wo->wo_info)
		return;
	if ((status & 0x7f) == 0) {
		wo->wo_info->cause = CLD_EXITED;
		wo->wo_info->status = (status >> 8) & 0xff;
	} else {
		wo->wo_info->cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		wo->wo_info->status = status & 0x7f;
	}
	wo->wo_info->pid = pid;
	wo->wo_info->uid = uid;
}

void fill_wait_stop(struct wait_opts *wo, int why, int code, pid_t pid, uid_t uid)
{
	wo->wo_stat = why == CLD_CONTINUED ? 0xffff : (code << 8) | 0x7f;
	if (!wo->wo_info)
		return;
	wo->wo_info->cause = why;
	wo->wo_info->status = code;
	wo->wo_info->pid = pid;
	wo->wo_info->uid = uid;
}

// The reaped child's usage: its group's times and context switches, with its own reaped
// children's. The rest of getrusage's fields come with resource accounting.
void fill_child_rusage(struct rusage *ru, struct task_struct *p)
{
	memset(ru, 0, sizeof(*ru));
	struct task_cputime tg;
	thread_group_cputime(p, &tg);
	u64 ut = tg.utime + p->signal->cutime, st = tg.stime + p->signal->cstime;
	ru->ru_utime.tv_sec = (long)(ut / 1000000000);
	ru->ru_utime.tv_usec = (long)(ut % 1000000000 / 1000);
	ru->ru_stime.tv_sec = (long)(st / 1000000000);
	ru->ru_stime.tv_usec = (long)(st % 1000000000 / 1000);
	ru->ru_nvcsw = (long)(p->signal->nvcsw + p->nvcsw + p->signal->cnvcsw);
	ru->ru_nivcsw = (long)(p->signal->nivcsw + p->nivcsw + p->signal->cnivcsw);
}

int exit_status(struct task_struct *p)
{
	return (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
}

bool eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

int eligible_child(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	if (ptrace || (wo->wo_flags & __WALL))
		return 1;
	// A clone child (one that does not report with SIGCHLD) only with __WCLONE.
	if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE))
		return 0;
	return 1;
}

int wait_reap_zombie(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	pid_t pid = task_pid_vnr(p);
	uid_t uid = from_kuid_munged(current_user_ns(), task_uid(p));
	if (!(wo->wo_flags & WEXITED))
		return 0;
	if (unlikely(wo->wo_flags & WNOWAIT)) {
		// Reported, and left a zombie for the next wait.
		int status = exit_status(p);
		if (wo->wo_rusage)
			fill_child_rusage(wo->wo_rusage, p);
		read_unlock(&tasklist_lock);
		fill_wait_result(wo, status, pid, uid);
		return pid;
	}
	// A tracer that is not the parent only learns of the end: the parent reaps.
	int state = (ptrace && !same_thread_group(current, p->real_parent)) ? EXIT_TRACE : EXIT_DEAD;
	if (cmpxchg(&p->exit_state, EXIT_ZOMBIE, state) != EXIT_ZOMBIE)
		return 0;
	if (state == EXIT_TRACE) {
		read_unlock(&tasklist_lock);
		int status = exit_status(p);
		if (wo->wo_rusage)
			fill_child_rusage(wo->wo_rusage, p);
		fill_wait_result(wo, status, pid, uid);
		write_lock_irq(&tasklist_lock);
		__ptrace_unlink(p);
		state = EXIT_ZOMBIE;
		if (thread_group_leader(p) && do_notify_parent(p, p->exit_signal))
			state = EXIT_DEAD;
		p->exit_state = state;
		write_unlock_irq(&tasklist_lock);
		if (state == EXIT_DEAD)
			release_task(p);
		return pid;
	}
	if (thread_group_leader(p)) {
		// The last reap of a group: its times go to the parent group's totals.
		struct signal_struct *psig = current->signal, *sig = p->signal;
		struct task_cputime tg;
		thread_group_cputime(p, &tg);
		spin_lock_irq(&current->sighand->siglock);
		psig->cutime += tg.utime + sig->cutime;
		psig->cstime += tg.stime + sig->cstime;
		psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
		psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
		psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
		spin_unlock_irq(&current->sighand->siglock);
	}
	if (wo->wo_rusage)
		fill_child_rusage(wo->wo_rusage, p);
	read_unlock(&tasklist_lock);
	fill_wait_result(wo, exit_status(p), pid, uid);
	release_task(p);
	return pid;
}

// 0 to go on, a pid when one was reported, or an error; the tasklist lock is dropped when
// something was reported.
// The code a stopped child reports: a tracee's stop to its tracer, the group's stop to the
// parent (WUNTRACED).
int *task_stopped_code(struct task_struct *p, bool ptrace)
{
	if (ptrace) {
		if ((READ_ONCE(p->state) & __TASK_TRACED) && !(p->jobctl & JOBCTL_LISTENING))
			return &p->exit_code;
	} else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
		return &p->signal->group_exit_code;
	}
	return nullptr;
}

int wait_task_stopped(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	if (!task_stopped_code(p, ptrace))
		return 0;
	int exit_code = 0;
	uid_t uid = 0;
	spin_lock_irq(&p->sighand->siglock);
	int *p_code = task_stopped_code(p, ptrace);
	if (p_code && *p_code) {
		exit_code = *p_code;
		// Reported once: the next wait waits for the next stop.
		if (!(wo->wo_flags & WNOWAIT))
			*p_code = 0;
		uid = from_kuid_munged(current_user_ns(), task_uid(p));
	}
	spin_unlock_irq(&p->sighand->siglock);
	if (!exit_code)
		return 0;
	pid_t pid = task_pid_vnr(p);
	read_unlock(&tasklist_lock);
	fill_wait_stop(wo, ptrace ? CLD_TRAPPED : CLD_STOPPED, exit_code, pid, uid);
	return pid;
}

int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->wo_flags & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	uid_t uid = from_kuid_munged(current_user_ns(), task_uid(p));
	spin_unlock_irq(&p->sighand->siglock);
	pid_t pid = task_pid_vnr(p);
	read_unlock(&tasklist_lock);
	fill_wait_stop(wo, CLD_CONTINUED, SIGCONT, pid, uid);
	return pid;
}

int wait_check_child(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	int exit_state = READ_ONCE(p->exit_state);
	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	if (!eligible_child(wo, ptrace, p))
		return 0;
	// A child the caller's group also traces is seen through the tracee list.
	if (likely(!ptrace) && unlikely(p->ptrace) && p->parent == p->real_parent)
		ptrace = true;
	if (exit_state == EXIT_ZOMBIE) {
		// A leader is reported only after its last thread; a child traced by another
		// is the tracer's to see first.
		if (!(thread_group_leader(p) && !thread_group_empty(p)) && (ptrace || likely(!p->ptrace)))
			return wait_reap_zombie(wo, ptrace, p);
		wo->notask_error = 0;
		return 0;
	}
	wo->notask_error = 0;
	int ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_check_child(wo, false, p);
		if (ret)
			return ret;
	}
	return 0;
}

// The list head is not a tracee's link: the walk never forms a task pointer from it.
int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
	for (struct list_head *n = tsk->ptraced.next; n != &tsk->ptraced; n = n->next) {
		struct task_struct *p = list_entry(n, struct task_struct, ptrace_entry);
		int ret = wait_check_child(wo, true, p);
		if (ret)
			return ret;
	}
	return 0;
}

int child_wait_callback(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
	struct task_struct *p = static_cast<struct task_struct *>(key);
	if (!eligible_pid(wo, p))
		return 0;
	if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

bool pid_has_type_task(struct wait_opts *wo)
{
	rcu_read_lock();
	bool has = pid_task(wo->wo_pid, wo->wo_type) != nullptr;
	rcu_read_unlock();
	return has;
}

long do_wait(struct wait_opts *wo)
{
	trace_sched_process_wait(wo->wo_pid);
	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	long retval;
repeat:
	wo->notask_error = -ECHILD;
	if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || !pid_has_type_task(wo))) {
		retval = wo->notask_error;
		goto end;
	}
	set_current_state(TASK_INTERRUPTIBLE);
	read_lock(&tasklist_lock);
	{
		struct task_struct *tsk = current;
		do {
			retval = do_wait_thread(wo, tsk);
			if (retval)
				goto end;
			retval = ptrace_do_wait(wo, tsk);
			if (retval)
				goto end;
			if (wo->wo_flags & __WNOTHREAD)
				break;
		} while_each_thread(current, tsk);
	}
	read_unlock(&tasklist_lock);
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG)) {
		retval = -ERESTARTSYS;
		if (!signal_pending(current)) {
			schedule();
			goto repeat;
		}
	}
end:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

} // namespace

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	int zap_leader;
repeat:
	// The task stops counting against its user's process limit.
	atomic_dec(&__task_cred(p)->user->processes);
	// Its proc directories go from the cache while its numbers are still attached.
	proc_flush_task(p);
	cgroup_release(p);
	write_lock_irq(&tasklist_lock);
	if (unlikely(p->ptrace))
		__ptrace_unlink(p);
	struct sighand_struct *sighand = p->sighand;
	spin_lock(&sighand->siglock);
	exit_signal_detach(p);
	p->sighand = nullptr;
	spin_unlock(&sighand->siglock);
	sighand_put(sighand);
	zap_leader = 0;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		zap_leader = do_notify_parent(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);
	release_thread(p);
	put_task_struct_rcu_user(p);
	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

void do_exit(long code)
{
	struct task_struct *tsk = current;
	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");
	tsk->thread_info.addr_limit = USER_DS;
	if (unlikely(preempt_count())) {
		printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, task_pid_nr(tsk),
		       (int)preempt_count());
		preempt_count_set(PREEMPT_ENABLED);
	}
	profile_task_exit(tsk);
	// A tracer that asked sees the task once more, with its exit code, before it goes.
	ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);
	if (unlikely(tsk->flags & PF_EXITING)) {
		printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
		// PI lockers waiting for this owner's clean-up must not wait for ever.
		futex_exit_recursive(tsk);
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule();
		}
	}
	// Leaving the group excludes migrations of whole processes, as joining it does.
	cgroup_threadgroup_change_begin(tsk);
	exit_signals(tsk);
	cgroup_threadgroup_change_end(tsk);
	int group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead && unlikely(is_global_init(tsk)))
		panic("Attempted to kill init! exitcode=0x%08x\n", tsk->signal->group_exit_code ?: (int)code);
	// The process's timers go with its last thread: none may fire on a dead group.
	if (group_dead) {
		hrtimer_cancel(&tsk->signal->real_timer);
		exit_itimers(tsk->signal);
	}
	tsk->exit_code = (int)code;
	// The call that ends the task is still recorded, while its memory and names are there.
	__audit_free(tsk);
	// The statistics go out while the address space is still there for its peaks.
	acct_update_integrals(tsk);
	taskstats_exit(tsk, group_dead);
	exit_mm();
	trace_sched_process_exit(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	if (tsk->io_context)
		exit_io_context(tsk);
	// A leaving session leader hangs its terminal up; the group's audit record goes out.
	if (group_dead) {
		disassociate_ctty(1);
		tty_audit_exit();
	}
	if (tsk->splice_pipe) {
		free_pipe_info(tsk->splice_pipe);
		tsk->splice_pipe = NULL;
	}
	exit_task_namespaces(tsk);
	exit_task_work(tsk);
	perf_event_exit_task(tsk);
	cgroup_exit(tsk);
	if (unlikely(tsk->flags & PF_UMH))
		__exit_umh(tsk);
	// A Tasks RCU grace period that no longer finds the task in its scan waits for it here.
	exit_tasks_rcu_start();
	exit_report_death(tsk, group_dead);
	// A task that dies inside a reader leaves it, so the grace periods it held can end.
	exit_rcu();
	exit_tasks_rcu_finish();
	preempt_disable();
	do_task_dead();
}

void complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

void do_group_exit(int exit_code)
{
	BUG_ON(exit_code & 0x80);
	struct signal_struct *sig = current->signal;
	if (sig->flags & SIGNAL_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (sig->group_exit_task) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		struct sighand_struct *const sighand = current->sighand;
		spin_lock_irq(&sighand->siglock);
		if (sig->flags & SIGNAL_GROUP_EXIT || sig->group_exit_task) {
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

void make_task_dead(int signr)
{
	unsigned int limit = __atomic_load_n(&oops_limit, __ATOMIC_RELAXED);
	if (atomic_inc_return(&oops_count) >= (int)limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", limit);
	do_exit(signr);
}

long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	// -INT_MIN has no value.
	if (upid == INT_MIN)
		return -ESRCH;
	struct wait_opts wo = {};
	enum pid_type type;
	struct pid *pid = nullptr;
	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_info = nullptr;
	wo.wo_stat = 0;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	if (ret > 0 && stat_addr && put_user(wo.wo_stat, stat_addr))
		ret = -EFAULT;
	return ret;
}

long waitid_common(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru)
{
	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	enum pid_type type;
	struct pid *pid = nullptr;
	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		pid = find_get_pid(upid);
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid < 0)
			return -EINVAL;
		pid = upid ? find_get_pid(upid) : get_task_pid(current, PIDTYPE_PGID);
		break;
	case P_PIDFD:
		if (upid < 0)
			return -EINVAL;
		pid = pidfd_get_pid((unsigned int)upid);
		if (IS_ERR(pid))
			return PTR_ERR(pid);
		type = PIDTYPE_PID;
		break;
	default:
		return -EINVAL;
	}
	struct wait_opts wo = {};
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	return ret;
}

namespace {
int oops_limit_min = 0;
} // namespace

// kernel."oops_limit": 0 is no limit.
struct ctl_table kern_exit_table[] = {
	{"oops_limit", &oops_limit, sizeof(oops_limit), 0644, nullptr, proc_dointvec_minmax, nullptr, &oops_limit_min, nullptr},
	{},
};
