// The tracepoint registry: each hook's probe array, rebuilt copy-on-write in priority order,
// published for lock-free callers, and freed only after an RCU grace period (the callers
// with preemption off) and one of tracepoint_srcu (the callers in idle context).
#include <ombri/tracepoint.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/barrier.h>
#include <asm/processor.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>
#include <ombri/srcu.h>
#include <ombri/task.h>
#include <ombri/signal_struct.h>
#include <ombri/sched.h>
#include <asm/thread_info.h>
#include <trace/events/syscalls.h>

extern "C" tracepoint_ptr_t __start___tracepoints_ptrs[] __weak;
extern "C" tracepoint_ptr_t __stop___tracepoints_ptrs[] __weak;

DEFINE_SRCU(tracepoint_srcu);

namespace {

DEFINE_MUTEX(tp_registry_mutex);

// The callers' view is the entries; the RCU head in front of them is found again when the
// block is freed.
struct tp_probe_array {
	struct rcu_head rcu;
	struct tracepoint_func probes[];
};
static_assert(sizeof(struct rcu_head) == 2 * sizeof(void *), "two words in front of the entries");

bool tp_free_ready;
struct rcu_head *tp_deferred_free_list;

struct tracepoint_func *allocate_probes(int count)
{
	size_t size;
	if (__builtin_mul_overflow((size_t)count, sizeof(struct tracepoint_func), &size) ||
	    __builtin_add_overflow(size, sizeof(struct tp_probe_array), &size))
		size = SIZE_MAX;
	struct tp_probe_array *p = (struct tp_probe_array *)kmalloc(size, GFP_KERNEL);
	return p ? p->probes : NULL;
}

void srcu_free_old_probes(struct rcu_head *head)
{
	kfree(container_of(head, struct tp_probe_array, rcu));
}

// The preemption-off callers are through; the idle-context ones are waited for next. While
// the boot task runs alone nothing can be inside the domain's reader (so its grace period,
// as synchronize_srcu's, is over at once), and its workers may not exist yet.
void rcu_free_old_probes(struct rcu_head *head)
{
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
		srcu_free_old_probes(head);
	else
		call_srcu(&tracepoint_srcu, head, srcu_free_old_probes);
}

void release_probes(struct tracepoint_func *old)
{
	if (!old)
		return;
	struct tp_probe_array *tp_probes = container_of(old, struct tp_probe_array, probes[0]);
	// Until callbacks may be queued, replaced arrays wait on a list.
	if (!tp_free_ready) {
		tp_probes->rcu.next = tp_deferred_free_list;
		tp_deferred_free_list = &tp_probes->rcu;
		return;
	}
	call_rcu(&tp_probes->rcu, rcu_free_old_probes);
}

bool tp_is_stub(struct tracepoint *tp, void *func)
{
	return func == (void *)tp_probe_stub || (tp->probestub && func == tp->probestub);
}

void *tp_stub_of(struct tracepoint *tp)
{
	return tp->probestub ? tp->probestub : (void *)tp_probe_stub;
}

struct tracepoint_func *func_add(struct tracepoint *tp, struct tracepoint_func **funcs,
				 struct tracepoint_func *tp_func, int prio)
{
	struct tracepoint_func *old = *funcs;
	int nr_probes = 0, stub_funcs = 0, pos = -1;

	if (WARN_ON(!tp_func->func))
		return (struct tracepoint_func *)ERR_PTR(-EINVAL);

	if (old) {
		for (nr_probes = 0; old[nr_probes].func; nr_probes++) {
			if (tp_is_stub(tp, old[nr_probes].func)) {
				stub_funcs++;
				continue;
			}
			if (old[nr_probes].func == tp_func->func && old[nr_probes].data == tp_func->data)
				return (struct tracepoint_func *)ERR_PTR(-EEXIST);
		}
	}
	struct tracepoint_func *new_ = allocate_probes(nr_probes - stub_funcs + 2);
	if (!new_)
		return (struct tracepoint_func *)ERR_PTR(-ENOMEM);

	int nr_new = 0;
	if (old) {
		// A new probe goes after every live probe of the same or higher priority.
		for (int i = 0; i < nr_probes; i++) {
			if (tp_is_stub(tp, old[i].func))
				continue;
			if (pos < 0 && old[i].prio < prio)
				pos = nr_new++;
			new_[nr_new++] = old[i];
		}
	}
	if (pos < 0)
		pos = nr_new++;
	new_[pos] = *tp_func;
	new_[pos].prio = prio;
	new_[nr_new].func = NULL;
	new_[nr_new].data = NULL;
	new_[nr_new].prio = 0;
	*funcs = new_;
	return old;
}

struct tracepoint_func *func_remove(struct tracepoint *tp, struct tracepoint_func **funcs,
				    struct tracepoint_func *tp_func)
{
	struct tracepoint_func *old = *funcs;
	int nr_probes = 0, nr_del = 0;

	if (!old)
		return (struct tracepoint_func *)ERR_PTR(-ENOENT);

	if (tp_func->func) {
		for (nr_probes = 0; old[nr_probes].func; nr_probes++) {
			if (tp_is_stub(tp, old[nr_probes].func) ||
			    (old[nr_probes].func == tp_func->func &&
			     (old[nr_probes].data == tp_func->data || tp_is_stub(tp, tp_func->func))))
				nr_del++;
		}
	}

	if (nr_probes - nr_del == 0) {
		*funcs = NULL;
		return old;
	}

	struct tracepoint_func *new_ = allocate_probes(nr_probes - nr_del + 1);
	if (new_) {
		int j = 0;
		for (int i = 0; old[i].func; i++) {
			if (!tp_is_stub(tp, old[i].func) &&
			    !(old[i].func == tp_func->func &&
			      (old[i].data == tp_func->data || tp_is_stub(tp, tp_func->func))))
				new_[j++] = old[i];
		}
		new_[nr_probes - nr_del].func = NULL;
		new_[nr_probes - nr_del].data = NULL;
		*funcs = new_;
		return old;
	}

	// No memory for a smaller array: the probe becomes the hook's own empty probe in place.
	// Whole-word stores, so a caller sees the old probe or the stub.
	for (int i = 0; old[i].func; i++) {
		if (old[i].func == tp_func->func && old[i].data == tp_func->data) {
			WRITE_ONCE(old[i].func, tp_stub_of(tp));
			old[i].prio = old[i + 1].func ? old[i + 1].prio : -1;
		}
	}
	*funcs = old;
	return old;
}

int tracepoint_add_func(struct tracepoint *tp, struct tracepoint_func *func, int prio, bool warn)
{
	if (tp->regfunc && !static_key_count(&tp->key)) {
		int ret = tp->regfunc();
		if (ret < 0)
			return ret;
	}

	struct tracepoint_func *tp_funcs = tp->funcs;
	struct tracepoint_func *old = func_add(tp, &tp_funcs, func, prio);
	if (IS_ERR(old)) {
		WARN_ON_ONCE(warn && PTR_ERR(old) != -ENOMEM);
		return (int)PTR_ERR(old);
	}

	rcu_assign_pointer(tp->funcs, tp_funcs);
	if (!static_key_count(&tp->key)) {
		cpus_read_lock();
		static_key_slow_inc_cpuslocked(&tp->key);
		cpus_read_unlock();
	}
	release_probes(old);
	return 0;
}

int tracepoint_remove_func(struct tracepoint *tp, struct tracepoint_func *func)
{
	struct tracepoint_func *tp_funcs = tp->funcs;
	struct tracepoint_func *old = func_remove(tp, &tp_funcs, func);

	if (IS_ERR(old)) {
		WARN_ON_ONCE(PTR_ERR(old) != -ENOMEM);
		return (int)PTR_ERR(old);
	}
	if (tp_funcs == old)
		return 0; // changed in place

	if (!tp_funcs) {
		if (tp->unregfunc && static_key_count(&tp->key))
			tp->unregfunc();
		if (static_key_count(&tp->key))
			static_key_slow_dec(&tp->key);
	}
	rcu_assign_pointer(tp->funcs, tp_funcs);
	release_probes(old);
	return 0;
}

int tracepoint_register(struct tracepoint *tp, void *probe, void *data, int prio, bool warn)
{
	struct tracepoint_func tp_func = { probe, data, prio };
	mutex_lock(&tp_registry_mutex);
	int ret = tracepoint_add_func(tp, &tp_func, prio, warn);
	mutex_unlock(&tp_registry_mutex);
	return ret;
}

} // namespace

void tp_probe_stub(void)
{
}

int tracepoint_probe_register_prio_may_exist(struct tracepoint *tp, void *probe, void *data, int prio)
{
	return tracepoint_register(tp, probe, data, prio, false);
}

// A restricted hook takes one probe for good: a second would silently be ignored when the
// hook fires, so its registration is refused where the caller can see it.
int tracepoint_probe_register_restricted(struct tracepoint *tp, void *probe, void *data)
{
	mutex_lock(&tp_registry_mutex);
	int ret = -EBUSY;
	if (WARN(tp->funcs, "restricted hook %s already has a probe\n", tp->name))
		goto out;
	{
		struct tracepoint_func tp_func = { probe, data, TRACEPOINT_DEFAULT_PRIO };
		ret = tracepoint_add_func(tp, &tp_func, TRACEPOINT_DEFAULT_PRIO, true);
	}
out:
	mutex_unlock(&tp_registry_mutex);
	return ret;
}

int tracepoint_probe_register_prio(struct tracepoint *tp, void *probe, void *data, int prio)
{
	return tracepoint_register(tp, probe, data, prio, true);
}

int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data)
{
	return tracepoint_probe_register_prio(tp, probe, data, TRACEPOINT_DEFAULT_PRIO);
}

int tracepoint_probe_register_may_exist(struct tracepoint *tp, void *probe, void *data)
{
	return tracepoint_probe_register_prio_may_exist(tp, probe, data, TRACEPOINT_DEFAULT_PRIO);
}

int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data)
{
	struct tracepoint_func tp_func = { probe, data, 0 };
	mutex_lock(&tp_registry_mutex);
	int ret = tracepoint_remove_func(tp, &tp_func);
	mutex_unlock(&tp_registry_mutex);
	return ret;
}

void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv)
{
	for (tracepoint_ptr_t *iter = __start___tracepoints_ptrs; iter < __stop___tracepoints_ptrs; iter++)
		fct(*iter, priv);
}

// Both kinds of caller: the preemption-off walks end within an RCU grace period, the
// idle-context ones within one of the tracepoint domain. A probe's data may be freed after.
void tracepoint_synchronize_unregister(void)
{
	synchronize_srcu(&tracepoint_srcu);
	synchronize_rcu();
}

// Until the post-core level RCU callbacks may not be queued: probe arrays replaced before
// then wait on a list of their own, newest first.
int release_early_probes(void)
{
	tp_free_ready = true;
	while (tp_deferred_free_list) {
		struct rcu_head *head = tp_deferred_free_list;
		tp_deferred_free_list = head->next;
		call_rcu(head, rcu_free_old_probes);
	}
	return 0;
}
postcore_initcall(release_early_probes);

namespace {

int tp_syscall_refcount;

// Every thread of every process, under the task list's lock: a thread made meanwhile copies
// its creator's flag.
void syscall_tracepoint_flag_all(bool on)
{
	read_lock(&tasklist_lock);
	struct task_struct *g, *t;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		for_each_thread(g, t) {
			if (on)
				set_ti_thread_flag(&t->thread_info, TIF_SYSCALL_TRACEPOINT);
			else
				clear_ti_thread_flag(&t->thread_info, TIF_SYSCALL_TRACEPOINT);
		}
	}
	read_unlock(&tasklist_lock);
}

} // namespace

// Both system-call tracepoints share the count; the registry calls these under its mutex.
int syscall_regfunc(void)
{
	if (!tp_syscall_refcount)
		syscall_tracepoint_flag_all(true);
	tp_syscall_refcount++;
	return 0;
}

void syscall_unregfunc(void)
{
	if (!--tp_syscall_refcount)
		syscall_tracepoint_flag_all(false);
}
