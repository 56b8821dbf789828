// The out-of-memory killer. When reclaim and compaction cannot satisfy an allocation, one
// process is chosen (first among those whose score adjustment is not negative, only then
// among all), killed together with every process sharing its address space, allowed into
// the reserves so that it can exit, and handed to the reaper thread, which unmaps its
// private memory at once instead of waiting for the exit. It also serves the user-space
// killer: memory of a task sent SIGKILL is reaped the same way, and killing a foreground
// task can be made fatal for debugging.
#include <ombri/oom.h>

#include <ombri/cgroup.h>
#include <ombri/cred.h>
#include <ombri/freezer.h>
#include <ombri/init.h>
#include <ombri/kthread.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/moduleparam.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/reboot.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/swap.h>
#include <ombri/sysctl.h>
#include <ombri/task.h>
#include <ombri/tlb.h>
#include <ombri/vmstat.h>
#include <ombri/wait.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "oom_kill."

#define TRACE_EVENT_CREATE
#include <trace/events/oom.h>

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000
// The abort value of chosen: a victim is already dying, or the kill was deferred.
#define OOM_ABORT ((struct task_struct *)-1UL)
#define OOM_REAPER_ATTEMPTS 10
#define OOM_PANIC_DEFER (5 * HZ)
#define OOM_PANIC_FORGET (20 * HZ)

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
int sysctl_reap_mem_on_sigkill = 1;
int panic_on_adj_zero;
module_param(panic_on_adj_zero, int, 0644);

DEFINE_MUTEX(oom_lock);
bool oom_killer_off;
unsigned long oom_panic_deadline;
static atomic_t oom_victim_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(oom_victims_waitq);
static BLOCKING_NOTIFIER_HEAD(oom_notifier_chain);
static struct task_struct *oom_reap_queue;
static DEFINE_SPINLOCK(oom_reap_queue_lock);
static DECLARE_WAIT_QUEUE_HEAD(oom_reaper_waitq);
static struct task_struct *oom_reaper_thread;

namespace {
int zero = 0, two = 2;
} // namespace

struct ctl_table oom_vm_table[] = {
	{"panic_on_oom", &sysctl_panic_on_oom, sizeof(int), 0644, NULL, proc_dointvec_minmax, nullptr, &zero, &two},
	{"oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, sizeof(int), 0644, NULL, proc_dointvec, nullptr,
	 NULL, NULL},
	{"oom_dump_tasks", &sysctl_oom_dump_tasks, sizeof(int), 0644, NULL, proc_dointvec, nullptr, NULL, NULL},
	{"reap_mem_on_sigkill", &sysctl_reap_mem_on_sigkill, sizeof(int), 0644, NULL, proc_dointvec, nullptr, NULL,
	 NULL},
	{},
};

/* ---- memory reports and the suspend mask ---- */

static ATOMIC_NOTIFIER_HEAD(show_mem_notifier);
static gfp_t saved_gfp_mask;

int show_mem_notifier_register(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&show_mem_notifier, nb);
}

int show_mem_notifier_unregister(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&show_mem_notifier, nb);
}

void show_mem_call_notifiers(void) { atomic_notifier_call_chain(&show_mem_notifier, 0, NULL); }

void pm_restrict_gfp_mask(void)
{
	WARN_ON(!mutex_is_locked(&system_transition_mutex));
	// Restrictions and restores alternate: a second one would save the restricted mask.
	WARN_ON(saved_gfp_mask);
	saved_gfp_mask = gfp_allowed_mask;
	gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

void pm_restore_gfp_mask(void)
{
	WARN_ON(!mutex_is_locked(&system_transition_mutex));
	if (saved_gfp_mask) {
		gfp_allowed_mask = saved_gfp_mask;
		saved_gfp_mask = 0;
	}
}

bool pm_suspended_storage(void) { return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS); }

/* ---- choosing ---- */

static bool is_global_init_task(struct task_struct *p) { return p->tgid == 1; }

static bool oom_unkillable_task(struct task_struct *p)
{
	return is_global_init_task(p) || (p->flags & PF_KTHREAD);
}

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
	struct task_struct *t;
	rcu_read_lock();
	for_each_thread(p, t) {
		task_lock(t);
		if (likely(t->mm)) {
			rcu_read_unlock();
			return t;
		}
		task_unlock(t);
	}
	rcu_read_unlock();
	return NULL;
}

static bool in_vfork(struct task_struct *tsk)
{
	// A vfork child shares its parent's address space: killing it frees nothing.
	rcu_read_lock();
	bool ret = tsk->vfork_done && tsk->real_parent && tsk->real_parent->mm == tsk->mm;
	rcu_read_unlock();
	return ret;
}

static unsigned long mm_pgtables_bytes(struct mm_struct *mm) { return (unsigned long)atomic_long_read(&mm->pgtables_bytes); }

long oom_badness(struct task_struct *p, unsigned long totalpages)
{
	if (oom_unkillable_task(p))
		return LONG_MIN;
	p = find_lock_task_mm(p);
	if (!p)
		return LONG_MIN;
	long adj = (long)p->signal->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_SKIP, &p->mm->flags) || in_vfork(p)) {
		task_unlock(p);
		return LONG_MIN;
	}
	long points = (long)(get_mm_rss(p->mm) + get_mm_counter(p->mm, MM_SWAPENTS) +
			     mm_pgtables_bytes(p->mm) / PAGE_SIZE);
	task_unlock(p);
	adj *= (long)(totalpages / 1000);
	points += adj;
	return points;
}

static bool __task_will_free_mem(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	// A group dumping core keeps its memory until the dump is written.
	if (sig->flags & SIGNAL_GROUP_COREDUMP)
		return false;
	if (sig->flags & SIGNAL_GROUP_EXIT)
		return true;
	if (thread_group_empty(task) && (task->flags & PF_EXITING))
		return true;
	return false;
}

// Whether the task gives its memory back by itself: every user of its address space exits.
static bool oom_task_exiting(struct task_struct *task)
{
	struct mm_struct *mm = task->mm;
	if (!mm)
		return false;
	if (!__task_will_free_mem(task))
		return false;
	if (test_bit(MMF_OOM_SKIP, &mm->flags))
		return false;
	if (atomic_read(&mm->mm_users) <= 1)
		return true;
	bool ret = true;
	struct task_struct *p;
	rcu_read_lock();
	list_for_each_entry_rcu(p, &init_task.tasks, tasks) {
		if (same_thread_group(task, p))
			continue;
		struct task_struct *t = find_lock_task_mm(p);
		if (!t)
			continue;
		bool shares = t->mm == mm;
		task_unlock(t);
		if (shares && !__task_will_free_mem(p)) {
			ret = false;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

static bool is_sysrq_oom(struct oom_control *oc) { return oc->order == -1; }
static bool is_memcg_oom(struct oom_control *oc) { return oc->memcg != NULL; }

static void oom_drop_chosen(struct oom_control *oc)
{
	if (oc->chosen && oc->chosen != OOM_ABORT)
		put_task_struct(oc->chosen);
}

static int oom_rate_task(struct task_struct *task, struct oom_control *oc)
{
	if (oom_unkillable_task(task))
		return 0;
	// A victim still releasing its memory: wait for it rather than kill another.
	if (!is_sysrq_oom(oc) && task->signal->oom_mm) {
		if (test_bit(MMF_OOM_SKIP, &task->signal->oom_mm->flags))
			return 0;
		oom_drop_chosen(oc);
		oc->chosen = OOM_ABORT;
		return 1;
	}
	struct task_struct *t = find_lock_task_mm(task);
	if (!t)
		return 0;
	short adj = t->signal->oom_score_adj;
	task_unlock(t);
	if (adj < oc->min_kill_adj)
		return 0;
	long points;
	if (task->signal->oom_flag_origin) {
		points = LONG_MAX;
	} else {
		points = oom_badness(task, oc->totalpages);
		if (points == LONG_MIN || points < oc->chosen_points)
			return 0;
	}
	oom_drop_chosen(oc);
	get_task_struct(task);
	oc->chosen = task;
	oc->chosen_points = points;
	return 0;
}

static int oom_rate_group_task(struct task_struct *task, void *arg)
{
	return oom_rate_task(task, static_cast<struct oom_control *>(arg));
}

static void oom_select_victim(struct oom_control *oc)
{
	// A group's OOM chooses among the group's own tasks only.
	if (is_memcg_oom(oc)) {
		mem_cgroup_scan_tasks(oc->memcg, oom_rate_group_task, oc);
		return;
	}
	struct task_struct *p;
	rcu_read_lock();
	list_for_each_entry_rcu(p, &init_task.tasks, tasks)
		if (oom_rate_task(p, oc))
			break;
	rcu_read_unlock();
}

/* ---- reports ---- */

static const char *const oom_constraint_text[] = {
	"CONSTRAINT_NONE",
	"CONSTRAINT_CPUSET",
	"CONSTRAINT_MEMORY_POLICY",
	"CONSTRAINT_MEMCG",
};

static int oom_report_task(struct task_struct *p, void *arg)
{
	(void)arg;
	if (oom_unkillable_task(p))
		return 0;
	struct task_struct *task = find_lock_task_mm(p);
	if (!task)
		return 0;
	pr_info("[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", task->pid,
		from_kuid(&init_user_ns, task_uid(task)), task->tgid, task->mm->total_vm, get_mm_rss(task->mm),
		(long)mm_pgtables_bytes(task->mm), get_mm_counter(task->mm, MM_SWAPENTS),
		task->signal->oom_score_adj, task->comm);
	task_unlock(task);
	return 0;
}

static void oom_report_tasks(struct oom_control *oc)
{
	pr_info("Tasks state (memory values in pages):\n");
	pr_info("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n");
	// A group that ran out lists its own members: the rest of the machine is not short.
	if (is_memcg_oom(oc)) {
		mem_cgroup_scan_tasks(oc->memcg, oom_report_task, NULL);
		return;
	}
	struct task_struct *p;
	rcu_read_lock();
	list_for_each_entry_rcu(p, &init_task.tasks, tasks)
		oom_report_task(p, NULL);
	rcu_read_unlock();
}

static void oom_report_header(struct oom_control *oc, struct task_struct *p)
{
	pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", current->comm,
		oc->gfp_mask, &oc->gfp_mask, oc->order, current->signal->oom_score_adj);
	dump_stack();
	if (is_memcg_oom(oc)) {
		mem_cgroup_print_oom_meminfo(oc->memcg);
	} else {
		show_mem(SHOW_MEM_FILTER_NODES, oc->nodemask);
		show_mem_call_notifiers();
	}
	if (sysctl_oom_dump_tasks)
		oom_report_tasks(oc);
	if (p) {
		pr_info("oom-kill:constraint=%s,nodemask=", oom_constraint_text[oc->constraint]);
		if (oc->nodemask)
			pr_cont("%*pbl", MAX_NUMNODES_BITS, oc->nodemask->bits);
		mem_cgroup_print_oom_context(oc->memcg, p);
		pr_cont(",task=%s,pid=%d,uid=%d\n", p->comm, p->pid, from_kuid(&init_user_ns, task_uid(p)));
	}
}

/* ---- killing ---- */

static void oom_mark_victim(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	WARN_ON(oom_killer_off);
	// Marked once: the reserves are the group's from the first kill on.
	if ((__atomic_fetch_or(&tsk->thread_info.flags, 1UL << TIF_MEMDIE, __ATOMIC_RELAXED) >> TIF_MEMDIE) & 1)
		return;
	// The group keeps its address space for the killer's later questions.
	if (!cmpxchg(&tsk->signal->oom_mm, (struct mm_struct *)NULL, mm)) {
		mmgrab(tsk->signal->oom_mm);
		set_bit(MMF_OOM_VICTIM, &mm->flags);
	}
	__thaw_task(tsk);
	atomic_inc(&oom_victim_count);
	trace_mark_victim(tsk->pid);
}

static void oom_queue_for_reaper(struct task_struct *tsk)
{
	spin_lock(&oom_reap_queue_lock);
	if (test_and_set_bit(MMF_OOM_REAP_QUEUED, &tsk->signal->oom_mm->flags)) {
		spin_unlock(&oom_reap_queue_lock);
		return;
	}
	get_task_struct(tsk);
	tsk->oom_reaper_list = oom_reap_queue;
	oom_reap_queue = tsk;
	spin_unlock(&oom_reap_queue_lock);
	trace_wake_reaper(tsk->pid);
	wake_up(&oom_reaper_waitq);
}

static void oom_kill_task_and_sharers(struct task_struct *victim, const char *message)
{
	struct task_struct *p = find_lock_task_mm(victim);
	if (!p) {
		put_task_struct(victim);
		return;
	}
	if (victim != p) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}
	struct mm_struct *mm = victim->mm;
	mmgrab(mm);
	count_vm_event(OOM_KILL);
	memcg_memory_event_mm(mm, MEMCG_OOM_KILL);
	// Privileged: the victim cannot block it.
	do_send_sig_info(SIGKILL, SEND_SIG_PRIV, victim, PIDTYPE_TGID);
	oom_panic_deadline = 0;
	oom_mark_victim(victim);
	pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, UID:%u pgtables:%lukB oom_score_adj:%hd\n",
	       message, victim->pid, victim->comm, mm->total_vm << (PAGE_SHIFT - 10),
	       get_mm_counter(mm, MM_ANONPAGES) << (PAGE_SHIFT - 10), get_mm_counter(mm, MM_FILEPAGES) << (PAGE_SHIFT - 10),
	       get_mm_counter(mm, MM_SHMEMPAGES) << (PAGE_SHIFT - 10), from_kuid(&init_user_ns, task_uid(victim)),
	       mm_pgtables_bytes(mm) >> 10, victim->signal->oom_score_adj);
	task_unlock(victim);

	// Everyone sharing the address space goes too, or the memory stays; init cannot, so
	// the space is never reaped and the next OOM may choose another victim.
	bool can_reap = true;
	rcu_read_lock();
	list_for_each_entry_rcu(p, &init_task.tasks, tasks) {
		if (same_thread_group(p, victim))
			continue;
		struct task_struct *t = find_lock_task_mm(p);
		if (!t)
			continue;
		bool shares = t->mm == mm;
		task_unlock(t);
		if (!shares)
			continue;
		if (is_global_init_task(p)) {
			can_reap = false;
			set_bit(MMF_OOM_SKIP, &mm->flags);
			pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", victim->pid, victim->comm, p->pid, p->comm);
			continue;
		}
		if (p->flags & PF_KTHREAD)
			continue;
		do_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_TGID);
	}
	rcu_read_unlock();
	if (can_reap)
		oom_queue_for_reaper(victim);
	mmdrop(mm);
	put_task_struct(victim);
}

// A member of a group killed whole: all but the unkillable and those already leaving.
static int oom_kill_group_member(struct task_struct *task, void *message)
{
	if (oom_unkillable_task(task) || task->signal->oom_score_adj == OOM_SCORE_ADJ_MIN)
		return 0;
	if (task->signal->oom_mm)
		return 0;
	get_task_struct(task);
	oom_kill_task_and_sharers(task, static_cast<const char *>(message));
	return 0;
}

static void oom_kill_chosen(struct oom_control *oc, const char *message)
{
	struct task_struct *victim = oc->chosen;
	static DEFINE_RATELIMIT_STATE(oom_rs, OOM_PANIC_DEFER, 10);

	task_lock(victim);
	if (oom_task_exiting(victim)) {
		oom_mark_victim(victim);
		oom_queue_for_reaper(victim);
		task_unlock(victim);
		put_task_struct(victim);
		return;
	}
	task_unlock(victim);
	// Victims of the first pass were expected: only a kill below 0 is worth a report.
	if (oc->min_kill_adj < 0 && ___ratelimit(&oom_rs, "oom_kill_process"))
		oom_report_header(oc, victim);
	// A group that asked to be killed whole goes with its member.
	struct mem_cgroup *oom_group = mem_cgroup_get_oom_group(victim, oc->memcg);
	oom_kill_task_and_sharers(victim, message);
	if (oom_group) {
		mem_cgroup_print_oom_group(oom_group);
		mem_cgroup_scan_tasks(oom_group, oom_kill_group_member, (void *)message);
		css_put(&oom_group->css);
	}
}

static void oom_check_panic(struct oom_control *oc)
{
	if (likely(!sysctl_panic_on_oom))
		return;
	if (sysctl_panic_on_oom != 2 && oc->constraint != CONSTRAINT_NONE)
		return;
	if (is_sysrq_oom(oc))
		return;
	unsigned long now = jiffies;
	// The panic waits five seconds for the state to resolve; a window long past is
	// forgotten and a new one starts.
	if (!oom_panic_deadline || time_after_eq(now, oom_panic_deadline + OOM_PANIC_FORGET)) {
		oom_panic_deadline = now + OOM_PANIC_DEFER;
		oom_drop_chosen(oc);
		oc->chosen = OOM_ABORT;
		return;
	}
	if (time_after(now, oom_panic_deadline)) {
		oom_report_header(oc, NULL);
		panic("Out of memory: %s panic_on_oom is enabled\n",
		      sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
	}
	oom_drop_chosen(oc);
	oc->chosen = OOM_ABORT;
}

bool out_of_memory(struct oom_control *oc)
{
	static DEFINE_RATELIMIT_STATE(select_rs, OOM_PANIC_DEFER, 10);
	static DEFINE_RATELIMIT_STATE(retry_rs, OOM_PANIC_DEFER, 10);

	if (oom_killer_off)
		return false;
	oc->min_kill_adj = OOM_SCORE_ADJ_MIN;
	oc->chosen = NULL;

	if (!is_memcg_oom(oc)) {
		unsigned long freed = 0;
		blocking_notifier_call_chain(&oom_notifier_chain, 0, &freed);
		if (freed > 0)
			return true;
	}
	// Already on its way out: let it have the reserves and its memory reaped.
	task_lock(current);
	bool exiting = oom_task_exiting(current);
	task_unlock(current);
	if (exiting) {
		oom_mark_victim(current);
		oom_queue_for_reaper(current);
		return true;
	}
	// A request that may not enter file systems has not reclaimed everything it could.
	if (oc->gfp_mask && !(oc->gfp_mask & __GFP_FS) && !is_memcg_oom(oc))
		return true;

	oc->constraint = CONSTRAINT_NONE;
	oc->totalpages = totalram_pages() + total_swap_pages;
	oc->nodemask = NULL;
	if (is_memcg_oom(oc)) {
		oc->constraint = CONSTRAINT_MEMCG;
		unsigned long max = mem_cgroup_get_max(oc->memcg);
		oc->totalpages = max ? max : 1;
	}

	if (!is_memcg_oom(oc) && sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
	    current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		oom_check_panic(oc);
		if (oc->chosen == OOM_ABORT)
			return true;
		get_task_struct(current);
		oc->chosen = current;
		oom_kill_chosen(oc, "Out of memory (oom_kill_allocating_task)");
		return true;
	}

	oc->chosen_points = LONG_MIN;
	oc->min_kill_adj = 0;
	oom_select_victim(oc);
	if (!oc->chosen) {
		if (___ratelimit(&select_rs, "out_of_memory"))
			pr_warn("Could not find task with adj >= %d\n", 0);
		oc->min_kill_adj = OOM_SCORE_ADJ_MIN;
		oc->chosen_points = 0;
		if (current->signal->oom_mm) {
			if (___ratelimit(&retry_rs, "out_of_memory"))
				pr_warn("current killed, retry\n");
			return true;
		}
	}
	if (!oc->chosen) {
		oom_check_panic(oc);
		if (!oc->chosen) {
			oc->chosen_points = LONG_MIN;
			oc->min_kill_adj = OOM_SCORE_ADJ_MIN;
			oom_select_victim(oc);
			if (!oc->chosen) {
				oom_report_header(oc, NULL);
				pr_warn("Out of memory and no killable processes...\n");
				if (!is_sysrq_oom(oc) && !is_memcg_oom(oc))
					panic("System is deadlocked on memory\n");
			}
		}
	}
	if (oc->chosen && oc->chosen != OOM_ABORT)
		oom_kill_chosen(oc, is_memcg_oom(oc) ? "Memory cgroup out of memory" : "Out of memory");
	return !!oc->chosen;
}

int register_oom_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&oom_notifier_chain, nb); }

int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notifier_chain, nb);
}

bool tsk_is_oom_victim(struct task_struct *tsk) { return tsk->signal->oom_mm; }

void pagefault_out_of_memory(void)
{
	// A victim already has the reserves and is dying: the retried fault needs nothing more.
	if (tsk_is_oom_victim(current))
		return;
	if (!mutex_trylock(&oom_lock))
		return;
	struct oom_control oc = {};
	oc.gfp_mask = 0;
	oc.order = 0;
	out_of_memory(&oc);
	mutex_unlock(&oom_lock);
}

/* ---- the reaper ---- */

bool __oom_reap_task_mm(struct mm_struct *mm)
{
	// Faults and user copies from here on must not see what was unmapped as zeros.
	set_bit(MMF_UNSTABLE, &mm->flags);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB))
			continue;
		// Only private memory: shared pages stay with whoever else maps them.
		if (vma_is_anonymous(vma) || !(vma->vm_flags & VM_SHARED)) {
			struct mmu_gather tlb;
			tlb_gather_mmu(&tlb, mm, vma->vm_start, vma->vm_end);
			unmap_vma_page_range(&tlb, vma, vma->vm_start, vma->vm_end, NULL);
			tlb_finish_mmu(&tlb, vma->vm_start, vma->vm_end);
		}
	}
	return true;
}

static bool oom_reap_victim_mm(struct task_struct *tsk, struct mm_struct *mm)
{
	if (!down_read_trylock(&mm->mmap_sem)) {
		trace_skip_task_reaping(tsk->pid);
		return false;
	}
	// The exit path is tearing it down already.
	if (test_bit(MMF_OOM_SKIP, &mm->flags)) {
		trace_skip_task_reaping(tsk->pid);
		up_read(&mm->mmap_sem);
		return true;
	}
	trace_start_task_reaping(tsk->pid);
	__oom_reap_task_mm(mm);
	pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
		tsk->pid, tsk->comm, get_mm_counter(mm, MM_ANONPAGES) << (PAGE_SHIFT - 10),
		get_mm_counter(mm, MM_FILEPAGES) << (PAGE_SHIFT - 10), get_mm_counter(mm, MM_SHMEMPAGES) << (PAGE_SHIFT - 10));
	trace_finish_task_reaping(tsk->pid);
	up_read(&mm->mmap_sem);
	return true;
}

void oom_reap_victim(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->signal->oom_mm;
	int attempts = 0;
	while (attempts++ < OOM_REAPER_ATTEMPTS && !oom_reap_victim_mm(tsk, mm))
		schedule_timeout_idle(HZ / 10);
	if (attempts > OOM_REAPER_ATTEMPTS && !test_bit(MMF_OOM_SKIP, &mm->flags))
		pr_info("oom_reaper: unable to reap pid:%d (%s)\n", tsk->pid, tsk->comm);
	tsk->oom_reaper_list = NULL;
	// Reaped or given up: the killer no longer waits for this address space.
	set_bit(MMF_OOM_SKIP, &mm->flags);
	put_task_struct(tsk);
}

static int oom_reaper_main(void *unused)
{
	set_freezable();
	for (;;) {
		struct task_struct *tsk = NULL;
		wait_event_freezable(oom_reaper_waitq, READ_ONCE(oom_reap_queue) != NULL);
		spin_lock(&oom_reap_queue_lock);
		if (oom_reap_queue) {
			tsk = oom_reap_queue;
			oom_reap_queue = tsk->oom_reaper_list;
		}
		spin_unlock(&oom_reap_queue_lock);
		if (tsk)
			oom_reap_victim(tsk);
	}
	return 0;
}

int oom_reaper_setup(void)
{
	struct task_struct *t = kthread_create(oom_reaper_main, NULL, "oom_reaper");
	if (!IS_ERR(t)) {
		oom_reaper_thread = t;
		wake_up_process(t);
	}
	return 0;
}
subsys_initcall(oom_reaper_setup);

void add_to_oom_reaper(struct task_struct *p)
{
	static DEFINE_RATELIMIT_STATE(reaper_rs, OOM_PANIC_DEFER, 10);
	if (!sysctl_reap_mem_on_sigkill)
		return;
	p = find_lock_task_mm(p);
	if (!p)
		return;
	get_task_struct(p);
	if (oom_task_exiting(p)) {
		struct mm_struct *mm = p->mm;
		if (!cmpxchg(&p->signal->oom_mm, (struct mm_struct *)NULL, mm)) {
			mmgrab(p->signal->oom_mm);
			set_bit(MMF_OOM_VICTIM, &mm->flags);
		}
		oom_panic_deadline = 0;
		oom_queue_for_reaper(p);
	}
	task_unlock(p);
	if (!strncmp(current->comm, "lmkd", TASK_COMM_LEN) && p->signal->oom_score_adj == 0 &&
	    ___ratelimit(&reaper_rs, "add_to_oom_reaper")) {
		show_mem(SHOW_MEM_FILTER_NODES, NULL);
		show_mem_call_notifiers();
	}
	put_task_struct(p);
}

void check_panic_on_foreground_kill(struct task_struct *p)
{
	if (strncmp(current->comm, "lmkd", TASK_COMM_LEN) || p->signal->oom_score_adj != 0 || !panic_on_adj_zero)
		return;
	show_mem(SHOW_MEM_FILTER_NODES, NULL);
	show_mem_call_notifiers();
	panic("Attempt to kill foreground task: %s", p->comm);
}

/* ---- suspend ---- */

void exit_oom_victim(void)
{
	clear_thread_flag(TIF_MEMDIE);
	if (!atomic_dec_return(&oom_victim_count))
		wake_up_all(&oom_victims_waitq);
}

void oom_killer_enable(void)
{
	oom_killer_off = false;
	pr_info("OOM killer enabled.\n");
}

bool oom_killer_disable(long timeout)
{
	if (mutex_lock_killable(&oom_lock))
		return false;
	oom_killer_off = true;
	mutex_unlock(&oom_lock);
	long ret = wait_event_interruptible_timeout(oom_victims_waitq, !atomic_read(&oom_victim_count), timeout);
	if (ret <= 0) {
		oom_killer_enable();
		return false;
	}
	pr_info("OOM killer disabled.\n");
	return true;
}
