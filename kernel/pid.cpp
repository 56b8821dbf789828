// Process identifiers: numbers handed out cyclically from each namespace's map, records
// that link the tasks using them, and the lookups in both directions.
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/sysctl.h>
#include <ombri/spinlock.h>

int pid_max = 32768;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = 4194304;

constinit struct pid init_struct_pid = {
	.count = REFCOUNT_INIT(1),
	.level = 0,
	.tasks = {},
	.wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd),
	.rcu = {},
	.numbers = {{.nr = 0, .ns = &init_pid_ns}},
};

constinit struct pid_namespace init_pid_ns = {
	.idr = IDR_INIT(init_pid_ns.idr),
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
};

namespace {

// Guards every namespace's number map and pid_allocated; taken with interrupts off, since
// a pid may be freed from a context that has them off.
DEFINE_SPINLOCK(pidmap_lock);

void delayed_put_pid(struct rcu_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

struct pid **task_pid_ptr(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

// Unlinks the task and, for change_pid, links the new record; the old one goes when no task
// of any kind uses it any more.
void detach_pid_common(struct task_struct *task, enum pid_type type, struct pid *new_)
{
	struct pid **pid_ptr = task_pid_ptr(task, type);
	struct pid *pid = *pid_ptr;
	hlist_del_rcu(&task->pid_links[type]);
	*pid_ptr = new_;
	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (pid_has_task(pid, (enum pid_type)tmp))
			return;
	free_pid(pid);
}

} // namespace

void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	struct pid_namespace *ns = pid->numbers[pid->level].ns;
	if (refcount_dec_and_test(&pid->count))
		kmem_cache_free(ns->pid_cachep, pid);
}

void free_pid(struct pid *pid)
{
	unsigned long flags;
	spin_lock_irqsave(&pidmap_lock, flags);
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = pid->numbers + i;
		struct pid_namespace *ns = upid->ns;
		switch (--ns->pid_allocated) {
		case 2:
		case 1:
			// The reaper may be waiting for its last children to go.
			if (ns->child_reaper)
				wake_up_process(ns->child_reaper);
			break;
		case PIDNS_ADDING:
			// The namespace's first process failed to fork: nothing will ever live in
			// it. There is no proc mount to release yet.
			WARN_ON(ns->child_reaper);
			ns->pid_allocated = 0;
			break;
		}
		idr_remove(&ns->idr, (unsigned long)upid->nr);
	}
	spin_unlock_irqrestore(&pidmap_lock, flags);
	call_rcu(&pid->rcu, delayed_put_pid);
}

struct pid *alloc_pid(struct pid_namespace *ns)
{
	struct pid *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
	if (!pid)
		return static_cast<struct pid *>(ERR_PTR(-ENOMEM));
	int retval = -ENOMEM;
	int i = (int)ns->level;
	pid->level = ns->level;
	struct pid_namespace *tmp = ns;
	for (; i >= 0; i--) {
		idr_preload(GFP_KERNEL);
		spin_lock_irq(&pidmap_lock);
		// init takes 1 and the early daemons low numbers; once the numbers have
		// wrapped, the reserved ones stay unused.
		int pid_min = idr_get_cursor(&tmp->idr) > RESERVED_PIDS ? RESERVED_PIDS : 1;
		// A null entry first: lookups must not find the record before it is complete.
		int nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
		spin_unlock_irq(&pidmap_lock);
		idr_preload_end();
		if (nr < 0) {
			retval = nr == -ENOSPC ? -EAGAIN : nr;
			goto out_free;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	refcount_set(&pid->count, 1);
	for (int type = 0; type < PIDTYPE_MAX; ++type)
		INIT_HLIST_HEAD(&pid->tasks[type]);
	init_waitqueue_head(&pid->wait_pidfd);

	spin_lock_irq(&pidmap_lock);
	if (!(ns->pid_allocated & PIDNS_ADDING))
		goto out_unlock;
	for (struct upid *upid = pid->numbers + ns->level; upid >= pid->numbers; --upid) {
		idr_replace(&upid->ns->idr, pid, (unsigned long)upid->nr);
		upid->ns->pid_allocated++;
	}
	spin_unlock_irq(&pidmap_lock);
	return pid;

out_unlock:
	spin_unlock_irq(&pidmap_lock);
out_free:
	spin_lock_irq(&pidmap_lock);
	while (++i <= (int)ns->level) {
		struct upid *upid = pid->numbers + i;
		idr_remove(&upid->ns->idr, (unsigned long)upid->nr);
	}
	// The namespace's first pid failed: its numbering starts again from the beginning.
	if (ns->pid_allocated == PIDNS_ADDING)
		idr_set_cursor(&ns->idr, 0);
	spin_unlock_irq(&pidmap_lock);
	kmem_cache_free(ns->pid_cachep, pid);
	return static_cast<struct pid *>(ERR_PTR(retval));
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	spin_lock_irq(&pidmap_lock);
	ns->pid_allocated &= ~PIDNS_ADDING;
	spin_unlock_irq(&pidmap_lock);
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	if (nr <= 0)
		return nullptr;
	return static_cast<struct pid *>(idr_find(&ns->idr, (unsigned long)nr));
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

struct pid *find_get_pid(pid_t nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	if (nr < 0)
		return nullptr;
	return static_cast<struct pid *>(idr_get_next(&ns->idr, &nr));
}

void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = *task_pid_ptr(task, type);
	hlist_add_head_rcu(&task->pid_links[type], &pid->tasks[type]);
}

void detach_pid(struct task_struct *task, enum pid_type type) { detach_pid_common(task, type, nullptr); }

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	detach_pid_common(task, type, pid);
	attach_pid(task, type);
}

void transfer_pid(struct task_struct *old, struct task_struct *new_, enum pid_type type)
{
	if (type == PIDTYPE_PID)
		new_->thread_pid = old->thread_pid;
	// The new task takes the old one's place on the record's list.
	struct hlist_node *o = &old->pid_links[type], *n = &new_->pid_links[type];
	n->next = o->next;
	n->pprev = o->pprev;
	__atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
	if (n->next)
		n->next->pprev = &n->next;
	o->pprev = nullptr;
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = rcu_dereference(pid->tasks[type].first);
	return first ? hlist_entry(first, struct task_struct, pid_links[type]) : nullptr;
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr) { return find_task_by_pid_ns(vnr, task_active_pid_ns(current)); }

struct task_struct *find_get_task_by_vpid(pid_t nr)
{
	rcu_read_lock();
	struct task_struct *task = find_task_by_vpid(nr);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	struct pid *pid = get_pid(rcu_dereference(*task_pid_ptr(task, type)));
	rcu_read_unlock();
	return pid;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	if (pid && ns->level <= pid->level) {
		struct upid *upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

pid_t pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	pid_t nr = 0;
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	if (ns && task->signal)
		nr = pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
	rcu_read_unlock();
	return nr;
}

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { return ns_of_pid(task_pid(tsk)); }

void pid_idr_init(void)
{
	// Enough numbers for the CPUs, and a floor every CPU's daemons fit above.
	pid_max = min(pid_max_max, max(pid_max, (int)(PIDS_PER_CPU_DEFAULT * num_possible_cpus())));
	pid_max_min = max(pid_max_min, (int)(PIDS_PER_CPU_MIN * num_possible_cpus()));
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);
	idr_init(&init_pid_ns.idr);
	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 8, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

// kernel."pid_max": bounded by the boot's floor and the largest number space.
struct ctl_table pid_sysctl_table[] = {
	{"pid_max", &pid_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &pid_max_min, &pid_max_max},
	{},
};
