// CPU hotplug: the CPU masks, the state machine that walks a CPU up and down through the
// numbered states, state registration with multi-instance states, and the per-CPU hotplug
// threads that run a CPU's online states on the CPU itself.
//
// Lock order: the maps mutex (one hotplug request at a time), then cpuhp_rwsem for
// writing (the walk; readers see a stable set of online CPUs), then the state mutex (the
// table and its instance lists).
#define TRACE_EVENT_CREATE
#include <trace/events/cpuhp.h>

#include <ombri/perf_event.h>
#include <ombri/softirq.h>
#include <ombri/workqueue.h>
#include <ombri/cpu.h>
#include <ombri/percpu-rwsem.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/init.h>
#include <ombri/irq.h>
#include <ombri/kstrtox.h>
#include <ombri/notifier.h>
#include <ombri/suspend.h>
#include <ombri/topology.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/kthread.h>
#include <ombri/list.h>
#include <ombri/mm_struct.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched_param.h>
#include <ombri/smp.h>
#include <ombri/smpboot.h>
#include <ombri/random.h>
#include <ombri/relay.h>
#include <ombri/sprintf.h>
#include <ombri/stop_machine.h>
#include <ombri/task.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>
#include <ombri/timer.h>

// ---- The state table ----

namespace {

union cpuhp_cb {
	int (*single)(unsigned int cpu);
	int (*multi)(unsigned int cpu, struct hlist_node *node);
};

struct cpuhp_step {
	const char *name;
	union cpuhp_cb startup;
	union cpuhp_cb teardown;
	struct hlist_head list;
	bool cant_stop;
	bool multi_instance;
};

int cpuhp_bringup_cpu(unsigned int cpu);
int cpuhp_finish_cpu(unsigned int cpu);
int cpuhp_takedown_cpu(unsigned int cpu);

// Performance events and the random driver share the preparation step.
int perf_then_random_prepare(unsigned int cpu)
{
	perf_event_init_cpu(cpu);
	return random_prepare_cpu(cpu);
}

// The random driver's per-CPU online step shares the workqueues' state.
int workqueue_then_random_online(unsigned int cpu)
{
	int ret = workqueue_online_cpu(cpu);
	return ret ? ret : random_online_cpu(cpu);
}

struct cpuhp_table {
	struct cpuhp_step s[CPUHP_ONLINE + 1];
	constexpr void set(int state, const char *name, int (*up)(unsigned int), int (*down)(unsigned int),
			   bool pinned = false)
	{
		s[state].name = name;
		s[state].startup.single = up;
		s[state].teardown.single = down;
		s[state].cant_stop = pinned;
	}
	constexpr cpuhp_table() : s()
	{
		set(CPUHP_OFFLINE, "offline", nullptr, nullptr);
		set(CPUHP_CREATE_THREADS, "threads:prepare", smpboot_create_threads, nullptr, true);
		set(CPUHP_PERF_PREPARE, "perf:prepare", perf_then_random_prepare, perf_event_exit_cpu);
		set(CPUHP_WORKQUEUE_PREP, "workqueue:prepare", workqueue_prepare_cpu, nullptr);
		set(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, softirq_takeover_tasklets);
		set(CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", hrtimers_prepare_cpu, hrtimers_dead_cpu);
		set(CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu);
		set(CPUHP_RELAY_PREPARE, "relay:prepare", relay_prepare_cpu, nullptr);
		set(CPUHP_SLAB_PREPARE, "slab:prepare", nullptr, nullptr);
		set(CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu);
		set(CPUHP_TIMERS_PREPARE, "timers:prepare", timers_prepare_cpu, timers_dead_cpu);
		set(CPUHP_BRINGUP_CPU, "cpu:bringup", cpuhp_bringup_cpu, cpuhp_finish_cpu, true);
		set(CPUHP_AP_IDLE_DEAD, "idle:dead", nullptr, nullptr);
		set(CPUHP_AP_OFFLINE, "ap:offline", nullptr, nullptr, true);
		set(CPUHP_AP_SCHED_STARTING, "sched:starting", sched_cpu_starting, sched_cpu_dying);
		set(CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", nullptr, rcutree_dying_cpu);
		set(CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", nullptr, smpcfd_dying_cpu);
		set(CPUHP_AP_ONLINE, "ap:online", nullptr, nullptr);
		set(CPUHP_TEARDOWN_CPU, "cpu:teardown", nullptr, cpuhp_takedown_cpu, true);
		set(CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads);
		set(CPUHP_AP_IRQ_AFFINITY_ONLINE, "irq/affinity:online", irq_affinity_online_cpu, nullptr);
		set(CPUHP_AP_PERF_ONLINE, "perf:online", perf_event_init_cpu, perf_event_exit_cpu);
		set(CPUHP_AP_WATCHDOG_ONLINE, "lockup_detector:online", nullptr, nullptr);
		set(CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", workqueue_then_random_online, workqueue_offline_cpu);
		set(CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu);
		set(CPUHP_AP_ACTIVE, "sched:active", sched_cpu_activate, sched_cpu_deactivate);
		set(CPUHP_ONLINE, "online", nullptr, nullptr);
	}
};
constinit cpuhp_table cpuhp_hp = cpuhp_table();

struct cpuhp_step *cpuhp_get_step(int state) { return &cpuhp_hp.s[state]; }

bool cpuhp_is_ap_state(int state)
{
	// The bring-up step kicks the CPU's thread itself; its teardown runs here.
	return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

bool cpuhp_is_atomic_state(int state) { return state >= CPUHP_AP_IDLE_DEAD && state < CPUHP_AP_ONLINE; }

DEFINE_MUTEX(cpuhp_state_mutex);
DEFINE_MUTEX(cpu_add_remove_lock);
int cpu_hotplug_disabled;

} // namespace

// ---- Per-CPU progress ----

struct cpuhp_cpu_progress {
	int state;
	int target;
	int fail;
	struct task_struct *thread;
	bool should_run;
	bool rollback;
	bool single;
	bool bringup;
	struct hlist_node *node;
	struct hlist_node *last;
	int cb_state;
	int result;
	struct completion up_done;
	struct completion down_done;
};

DEFINE_PER_CPU(struct cpuhp_cpu_progress, cpuhp_progress);
int cpuhp_tasks_frozen;
namespace {
struct cpumask frozen_cpus;
struct cpumask cpus_booted_once_mask;
int cpu_mitigations = 1;
bool progress_ready;

// Every possible CPU's record starts offline with no failure to inject; the boot CPU's
// is online.
void cpuhp_progress_init(void)
{
	if (progress_ready)
		return;
	progress_ready = true;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct cpuhp_cpu_progress *st = per_cpu_ptr(&cpuhp_progress, cpu);
		st->fail = CPUHP_INVALID;
		st->state = cpu_online(cpu) ? CPUHP_ONLINE : CPUHP_OFFLINE;
		st->target = st->state;
		__init_completion(&st->up_done);
		__init_completion(&st->down_done);
	}
}

struct cpuhp_cpu_progress *progress_of(unsigned int cpu)
{
	cpuhp_progress_init();
	return per_cpu_ptr(&cpuhp_progress, cpu);
}

} // namespace

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

void cpu_hotplug_disable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
}

namespace {
void __cpu_hotplug_enable(void)
{
	if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
		return;
	cpu_hotplug_disabled--;
}
} // namespace

void cpu_hotplug_enable(void)
{
	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	cpu_maps_update_done();
}

// ---- Running callbacks ----

namespace {

int cpuhp_invoke_callback(unsigned int cpu, int state, bool bringup, struct hlist_node *node,
			  struct hlist_node **lastp)
{
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	struct cpuhp_step *step = cpuhp_get_step(state);
	union cpuhp_cb cb = bringup ? step->startup : step->teardown;

	if (st->fail == state) {
		st->fail = CPUHP_INVALID;
		return cb.single ? -EAGAIN : 0;
	}
	int ret;
	if (!step->multi_instance) {
		if (!cb.single)
			return 0;
		trace_cpuhp_enter(cpu, st->target, state, cb.single);
		ret = cb.single(cpu);
		trace_cpuhp_exit(cpu, st->state, state, ret);
		return ret;
	}
	if (!cb.multi)
		return 0;
	if (node) {
		trace_cpuhp_multi_enter(cpu, st->target, state, cb.multi, node);
		ret = cb.multi(cpu, node);
		trace_cpuhp_exit(cpu, st->state, state, ret);
		return ret;
	}

	int done = 0;
	ret = 0;
	struct hlist_node *n;
	for (n = step->list.first; n; n = n->next) {
		if (lastp && n == *lastp)
			break;
		trace_cpuhp_multi_enter(cpu, st->target, state, cb.multi, n);
		ret = cb.multi(cpu, n);
		trace_cpuhp_exit(cpu, st->state, state, ret);
		if (ret) {
			if (lastp) {
				*lastp = n;
				return ret;
			}
			goto undo;
		}
		done++;
	}
	if (lastp)
		*lastp = nullptr;
	return 0;
undo:
	// Without a place to record how far it got, the walk takes back its own steps.
	cb = bringup ? step->teardown : step->startup;
	if (!cb.multi)
		return ret;
	for (n = step->list.first; n && done--; n = n->next)
		WARN_ON_ONCE(cb.multi(cpu, n));
	return ret;
}

void wait_for_ap_thread(struct cpuhp_cpu_progress *st, bool bringup)
{
	wait_for_completion(bringup ? &st->up_done : &st->down_done);
}

void complete_ap_thread(struct cpuhp_cpu_progress *st, bool bringup)
{
	complete(bringup ? &st->up_done : &st->down_done);
}

int cpuhp_set_state(struct cpuhp_cpu_progress *st, int target)
{
	int prev_state = st->state;
	st->rollback = false;
	st->last = nullptr;
	st->target = target;
	st->single = false;
	st->bringup = st->state < target;
	return prev_state;
}

void cpuhp_reset_state(struct cpuhp_cpu_progress *st, int prev_state)
{
	st->rollback = true;
	// A multi-instance step that stopped half-way is undone from where it stopped.
	if (!st->last) {
		if (st->bringup)
			st->state--;
		else
			st->state++;
	}
	st->target = prev_state;
	st->bringup = !st->bringup;
}

int cpuhp_should_run(unsigned int cpu) { return READ_ONCE(progress_of(cpu)->should_run); }

// One step of a CPU's hotplug thread: the next state of the walk, or the single callback
// it was asked for.
void cpuhp_thread_fun(unsigned int cpu)
{
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	bool bringup = st->bringup;
	int state;

	if (WARN_ON_ONCE(!st->should_run))
		return;
	// Pairs with the kicker's barrier: the request is read after the flag.
	smp_mb();
	if (st->single) {
		state = st->cb_state;
		st->should_run = false;
	} else if (bringup) {
		st->state++;
		state = st->state;
		st->should_run = st->state < st->target;
	} else {
		state = st->state;
		st->state--;
		st->should_run = st->state > st->target;
	}
	WARN_ON_ONCE(!cpuhp_is_ap_state(state));
	if (cpuhp_is_atomic_state(state)) {
		local_irq_disable();
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
		local_irq_enable();
		// Starting and dying steps must not fail.
		WARN_ON_ONCE(st->result);
	} else {
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
	}
	if (st->result) {
		// A rollback that fails leaves the CPU where it stopped.
		WARN_ON_ONCE(st->rollback);
		st->should_run = false;
	}
	if (!st->should_run)
		complete_ap_thread(st, bringup);
}

void cpuhp_create(unsigned int cpu)
{
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	init_completion(&st->up_done);
	init_completion(&st->down_done);
}

struct smp_hotplug_thread cpuhp_threads = {
	.store = &cpuhp_progress.thread,
	.list = LIST_HEAD_INIT(cpuhp_threads.list),
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = cpuhp_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

void __cpuhp_kick_ap(struct cpuhp_cpu_progress *st, unsigned int cpu)
{
	if (!st->single && st->state == st->target)
		return;
	st->result = 0;
	// The request is complete before the thread can see should_run.
	smp_mb();
	st->should_run = true;
	if (st->thread) {
		wake_up_process(st->thread);
		wait_for_ap_thread(st, st->bringup);
		return;
	}
	// Before the hotplug threads exist the walk runs its steps here.
	bool bringup = st->bringup;
	while (st->should_run)
		cpuhp_thread_fun(cpu);
	wait_for_ap_thread(st, bringup);
}

int cpuhp_kick_ap(struct cpuhp_cpu_progress *st, unsigned int cpu, int target)
{
	int prev_state = cpuhp_set_state(st, target);
	__cpuhp_kick_ap(st, cpu);
	int ret = st->result;
	if (ret) {
		cpuhp_reset_state(st, prev_state);
		__cpuhp_kick_ap(st, cpu);
	}
	return ret;
}

// Walks the CPU's hotplug thread to the record's target.
int cpuhp_kick_ap_work(unsigned int cpu)
{
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	int prev_state = st->state;
	trace_cpuhp_enter(cpu, st->target, prev_state, cpuhp_kick_ap_work);
	int ret = cpuhp_kick_ap(st, cpu, st->target);
	trace_cpuhp_exit(cpu, st->state, prev_state, ret);
	return ret;
}

int bringup_wait_for_ap(unsigned int cpu)
{
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	wait_for_ap_thread(st, true);
	if (WARN_ON_ONCE(!cpu_online(cpu)))
		return -ECANCELED;
	stop_machine_unpark((int)cpu);
	if (st->thread)
		kthread_unpark(st->thread);
	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	return cpuhp_kick_ap_work(cpu);
}

int cpuhp_bringup_cpu(unsigned int cpu)
{
	struct task_struct *idle = cpu_idle_task_get(cpu);
	if (IS_ERR(idle))
		return (int)PTR_ERR(idle);
	int ret = __cpu_up(cpu, idle);
	if (ret)
		return ret;
	return bringup_wait_for_ap(cpu);
}

int cpuhp_finish_cpu(unsigned int cpu)
{
	struct task_struct *idle = idle_thread_get(cpu);
	if (IS_ERR(idle))
		return 0;
	// The dead idle task may still borrow the memory map of the last task it ran after.
	struct mm_struct *mm = idle->active_mm;
	if (mm && mm != &init_mm) {
		idle->active_mm = &init_mm;
		mmdrop(mm);
	}
	return 0;
}

// On the dying CPU, inside stop-machine with interrupts off.
int take_cpu_down(void *)
{
	unsigned int cpu = smp_processor_id();
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	int target = max(st->target, (int)CPUHP_AP_OFFLINE);

	int err = __cpu_disable();
	if (err < 0)
		return err;
	WARN_ON(st->state != CPUHP_TEARDOWN_CPU);
	st->state--;
	for (; st->state > target; st->state--) {
		int ret = cpuhp_invoke_callback(cpu, st->state, false, nullptr, nullptr);
		WARN_ON_ONCE(ret);
	}
	tick_handover_do_timer();
	tick_offline_cpu(cpu);
	stop_machine_park((int)cpu);
	return 0;
}

int cpuhp_takedown_cpu(unsigned int cpu)
{
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	if (st->thread)
		kthread_park(st->thread);
	int err = stop_machine_cpuslocked(take_cpu_down, nullptr, cpumask_of(cpu));
	if (err) {
		// The CPU stays up: its thread takes it back to where the walk started.
		if (st->thread)
			kthread_unpark(st->thread);
		return err;
	}
	BUG_ON(cpu_online(cpu));
	// The idle task reports from the dead CPU once it has left everything.
	wait_for_ap_thread(st, false);
	BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
	__cpu_die(cpu);
	tick_cleanup_dead_cpu((int)cpu);
	rcutree_migrate_callbacks((int)cpu);
	return 0;
}

void cpuhp_complete_idle_dead(void *arg)
{
	struct cpuhp_cpu_progress *st = static_cast<struct cpuhp_cpu_progress *>(arg);
	complete_ap_thread(st, false);
}

void undo_cpu_up(unsigned int cpu, struct cpuhp_cpu_progress *st)
{
	for (st->state--; st->state > st->target; st->state--)
		cpuhp_invoke_callback(cpu, st->state, false, nullptr, nullptr);
}

int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_progress *st, int target)
{
	int prev_state = st->state;
	int ret = 0;
	while (st->state < target) {
		st->state++;
		ret = cpuhp_invoke_callback(cpu, st->state, true, nullptr, nullptr);
		if (ret) {
			st->target = prev_state;
			undo_cpu_up(cpu, st);
			break;
		}
	}
	return ret;
}

void undo_cpu_down(unsigned int cpu, struct cpuhp_cpu_progress *st)
{
	for (st->state++; st->state < st->target; st->state++)
		cpuhp_invoke_callback(cpu, st->state, true, nullptr, nullptr);
}

int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_progress *st, int target)
{
	int prev_state = st->state;
	int ret = 0;
	for (; st->state > target; st->state--) {
		ret = cpuhp_invoke_callback(cpu, st->state, false, nullptr, nullptr);
		if (ret) {
			st->target = prev_state;
			if (st->state < prev_state)
				undo_cpu_down(cpu, st);
			break;
		}
	}
	return ret;
}

int _cpu_up(unsigned int cpu, int tasks_frozen, int target)
{
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	int ret = 0;

	cpus_write_lock();
	u64 start_time = sched_clock();
	if (!cpu_present(cpu)) {
		ret = -EINVAL;
		goto out;
	}
	if (st->state >= target)
		goto out;
	if (st->state == CPUHP_OFFLINE) {
		struct task_struct *idle = idle_thread_get(cpu);
		if (IS_ERR(idle)) {
			ret = (int)PTR_ERR(idle);
			goto out;
		}
	}
	cpuhp_tasks_frozen = tasks_frozen;
	cpuhp_set_state(st, target);
	if (st->state > CPUHP_BRINGUP_CPU) {
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
	}
	ret = cpuhp_up_callbacks(cpu, st, min(target, (int)CPUHP_BRINGUP_CPU));
out:
	cpus_write_unlock();
	trace_cpuhp_latency(cpu, 1, start_time, ret);
	arch_smt_update();
	return ret;
}

int do_cpu_up(unsigned int cpu, int target)
{
	if (cpu >= NR_CPUS || !cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	// The walk waits for other CPUs' threads; it must not be starved by the tasks it waits
	// behind, so it runs as real-time while it lasts.
	struct task_struct *p = current;
	int policy = p->policy;
	if (policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_DEADLINE)
		return -EPERM;
	bool switched = false;
	if (policy != SCHED_FIFO && policy != SCHED_RR && !is_idle_task(p)) {
		struct sched_param param = { 99 };
		int err = sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
		if (err)
			return err;
		switched = true;
	}
	int ret;
	cpu_maps_update_begin();
	if (cpu_hotplug_disabled)
		ret = -EBUSY;
	else
		ret = _cpu_up(cpu, 0, target);
	cpu_maps_update_done();
	if (switched) {
		struct sched_param param = { 0 };
		int err = sched_setscheduler_nocheck(p, SCHED_NORMAL, &param);
		if (err)
			pr_err("Hotplug policy switch err=%d Task %s pid=%d\n", err, p->comm, p->pid);
	}
	return ret;
}

bool last_housekeeping_cpu(unsigned int cpu)
{
	int other;
	for_each_online_cpu(other)
		if ((unsigned int)other != cpu && !cpu_isolated((unsigned int)other))
			return false;
	return true;
}

int cpu_down_maps_locked(unsigned int cpu, int target)
{
	if (cpu_hotplug_disabled)
		return -EBUSY;
	return cpu_take_down(cpu, 0, (enum cpuhp_state)target);
}

} // namespace

int cpu_take_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	if (num_online_cpus() == 1)
		return -EBUSY;
	if (cpu >= NR_CPUS || !cpu_present(cpu))
		return -EINVAL;
	if (!tasks_frozen && !cpu_isolated(cpu) && cpu_online(cpu) && last_housekeeping_cpu(cpu))
		return -EBUSY;

	struct cpuhp_cpu_progress *st = progress_of(cpu);
	int ret = 0;
	cpus_write_lock();
	u64 start_time = sched_clock();
	cpuhp_tasks_frozen = tasks_frozen;
	int prev_state = cpuhp_set_state(st, target);
	if (st->state > CPUHP_TEARDOWN_CPU) {
		st->target = max((int)target, (int)CPUHP_TEARDOWN_CPU);
		ret = cpuhp_kick_ap_work(cpu);
		// On failure the thread has taken the CPU back up already.
		if (ret || st->state > CPUHP_TEARDOWN_CPU)
			goto out;
		st->target = target;
	}
	ret = cpuhp_down_callbacks(cpu, st, target);
	if (ret && st->state == CPUHP_TEARDOWN_CPU && st->state < prev_state) {
		cpuhp_reset_state(st, prev_state);
		__cpuhp_kick_ap(st, cpu);
	}
out:
	cpus_write_unlock();
	trace_cpuhp_latency(cpu, 0, start_time, ret);
	arch_smt_update();
	return ret;
}

int cpu_up(unsigned int cpu) { return do_cpu_up(cpu, CPUHP_ONLINE); }

int cpu_down(unsigned int cpu)
{
	cpu_maps_update_begin();
	int ret = cpu_down_maps_locked(cpu, CPUHP_OFFLINE);
	cpu_maps_update_done();
	return ret;
}

int notify_cpu_starting(unsigned int cpu)
{
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	int target = min(st->target, (int)CPUHP_AP_ONLINE);
	// RCU watches this CPU's readers from here on.
	rcu_cpu_starting(cpu);
	cpumask_set_cpu(cpu, &cpus_booted_once_mask);
	while (st->state < target) {
		st->state++;
		int ret = cpuhp_invoke_callback(cpu, st->state, true, nullptr, nullptr);
		// A CPU the hardware cannot serve (no interrupt-controller interface for it) is
		// refused here: the architecture parks it instead of letting it go online.
		if (ret) {
			pr_err("CPU%u: starting step %d failed (%d)\n", cpu, st->state, ret);
			// The CPU is taken back to where the boot side left it: that side unwinds its
			// own steps from the bring-up on. The starting steps it already ran are not
			// torn down (their teardowns are dying steps, for a CPU that was online; the
			// starting steps run again when it next starts), and RCU stops waiting for a
			// CPU that will not run.
			st->state = CPUHP_BRINGUP_CPU;
			rcu_report_dead(cpu);
			return ret;
		}
	}
	return 0;
}

void cpuhp_online_idle(enum cpuhp_state state)
{
	// The boot CPU enters its idle loop fully online.
	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	unsigned int cpu = smp_processor_id();
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	stop_machine_unpark((int)cpu);
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete_ap_thread(st, true);
}

void cpuhp_report_idle_dead(void)
{
	unsigned int cpu = smp_processor_id();
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	BUG_ON(st->state != CPUHP_AP_OFFLINE);
	st->state = CPUHP_AP_IDLE_DEAD;
	rcu_report_dead(cpu);
	// This CPU is about to stop: an online one wakes the waiter.
	smp_call_function_single((int)cpumask_first(cpu_online_mask), cpuhp_complete_idle_dead, st, 0);
}

int cpuhp_cpu_state(unsigned int cpu) { return progress_of(cpu)->state; }

int cpuhp_set_fail(unsigned int cpu, int fail)
{
	if (cpu >= NR_CPUS)
		return -EINVAL;
	if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE)
		return -EINVAL;
	// Starting and dying steps must not fail, so they cannot be made to.
	if (cpuhp_is_atomic_state(fail))
		return -EINVAL;
	struct cpuhp_step *sp = cpuhp_get_step(fail);
	if (!sp->startup.single && !sp->teardown.single)
		return -EINVAL;
	progress_of(cpu)->fail = fail;
	return 0;
}

void clear_tasks_mm_cpumask(int cpu)
{
	// No task records the CPUs its memory map was active on yet.
	WARN_ON(cpu_online((unsigned int)cpu));
}

// ---- Registration ----

namespace {

int cpuhp_reserve_state(int state)
{
	int i, end;
	if (state == CPUHP_AP_ONLINE_DYN) {
		i = CPUHP_AP_ONLINE_DYN;
		end = CPUHP_AP_ONLINE_DYN_END;
	} else {
		i = CPUHP_BP_PREPARE_DYN;
		end = CPUHP_BP_PREPARE_DYN_END;
	}
	for (; i <= end; i++)
		if (!cpuhp_get_step(i)->name)
			return i;
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

int cpuhp_store_callbacks(int state, const char *name, int (*startup)(unsigned int),
			  int (*teardown)(unsigned int), bool multi_instance)
{
	int ret = 0;
	mutex_lock(&cpuhp_state_mutex);
	if (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN) {
		ret = cpuhp_reserve_state(state);
		if (ret < 0)
			goto out;
		state = ret;
	}
	{
		struct cpuhp_step *sp = cpuhp_get_step(state);
		if (name && sp->name) {
			ret = -EBUSY;
			goto out;
		}
		sp->startup.single = startup;
		sp->teardown.single = teardown;
		sp->name = name;
		sp->multi_instance = multi_instance;
		INIT_HLIST_HEAD(&sp->list);
	}
out:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

void *cpuhp_get_teardown_cb(int state) { return (void *)cpuhp_get_step(state)->teardown.single; }

int cpuhp_call_on_cpu(unsigned int cpu, int state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	if ((bringup && !sp->startup.single) || (!bringup && !sp->teardown.single))
		return 0;
	int ret;
	struct cpuhp_cpu_progress *st = progress_of(cpu);
	if (cpuhp_is_ap_state(state) && cpu_online(cpu) && st->thread) {
		// On the CPU itself, in its hotplug thread.
		st->rollback = false;
		st->last = nullptr;
		st->node = node;
		st->bringup = bringup;
		st->cb_state = state;
		st->single = true;
		__cpuhp_kick_ap(st, cpu);
		ret = st->result;
		if (ret && st->last) {
			st->rollback = true;
			st->bringup = !bringup;
			__cpuhp_kick_ap(st, cpu);
		}
		st->node = st->last = nullptr;
	} else if (cpuhp_is_ap_state(state) && !cpu_online(cpu)) {
		ret = 0;
	} else {
		ret = cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
	}
	BUG_ON(ret && !bringup);
	return ret;
}

// Undoes a registration's startup on the CPUs before `failed`.
void cpuhp_rollback_install(unsigned int failed, int state, struct hlist_node *node)
{
	int cpu;
	for_each_present_cpu(cpu) {
		if ((unsigned int)cpu >= failed)
			break;
		if (progress_of((unsigned int)cpu)->state >= state)
			cpuhp_call_on_cpu((unsigned int)cpu, state, false, node);
	}
}

} // namespace

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
				   bool multi_instance)
{
	if ((int)state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name)
		return -EINVAL;
	bool dynstate = state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN;
	int ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
	if (ret < 0)
		return ret;
	int slot = dynstate ? ret : (int)state;
	ret = 0;
	if (invoke && startup) {
		int cpu;
		for_each_present_cpu(cpu) {
			if (progress_of((unsigned int)cpu)->state < slot)
				continue;
			ret = cpuhp_call_on_cpu((unsigned int)cpu, slot, true, nullptr);
			if (ret) {
				if (teardown)
					cpuhp_rollback_install((unsigned int)cpu, slot, nullptr);
				cpuhp_store_callbacks(slot, nullptr, nullptr, nullptr, false);
				return ret;
			}
		}
	}
	return dynstate ? slot : 0;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance)
{
	cpus_read_lock();
	int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	if ((int)state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE)
		return -EINVAL;
	struct cpuhp_step *sp = cpuhp_get_step(state);
	if (!sp->multi_instance)
		return -EINVAL;
	int ret = 0;
	mutex_lock(&cpuhp_state_mutex);
	if (invoke && sp->startup.multi) {
		int cpu;
		for_each_present_cpu(cpu) {
			if (progress_of((unsigned int)cpu)->state < (int)state)
				continue;
			ret = cpuhp_call_on_cpu((unsigned int)cpu, state, true, node);
			if (ret) {
				if (sp->teardown.multi)
					cpuhp_rollback_install((unsigned int)cpu, state, node);
				goto unlock;
			}
		}
	}
	hlist_add_head(node, &sp->list);
unlock:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	cpus_read_lock();
	int ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	if ((int)state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE)
		return -EINVAL;
	struct cpuhp_step *sp = cpuhp_get_step(state);
	if (!sp->multi_instance)
		return -EINVAL;
	cpus_read_lock();
	mutex_lock(&cpuhp_state_mutex);
	if (invoke && sp->teardown.multi) {
		int cpu;
		for_each_present_cpu(cpu)
			if (progress_of((unsigned int)cpu)->state >= (int)state)
				cpuhp_call_on_cpu((unsigned int)cpu, state, false, node);
	}
	hlist_del(node);
	mutex_unlock(&cpuhp_state_mutex);
	cpus_read_unlock();
	return 0;
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
	BUG_ON((int)state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE);
	struct cpuhp_step *sp = cpuhp_get_step(state);
	mutex_lock(&cpuhp_state_mutex);
	if (sp->multi_instance && sp->list.first) {
		WARN(1, "Error: Removing state %d which has instances left.\n", state);
		goto remove;
	}
	if (invoke && cpuhp_get_teardown_cb(state)) {
		int cpu;
		for_each_present_cpu(cpu)
			if (progress_of((unsigned int)cpu)->state >= (int)state)
				cpuhp_call_on_cpu((unsigned int)cpu, state, false, nullptr);
	}
remove:
	sp->startup.single = nullptr;
	sp->teardown.single = nullptr;
	sp->name = nullptr;
	sp->multi_instance = false;
	INIT_HLIST_HEAD(&sp->list);
	mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	cpus_read_lock();
	__cpuhp_remove_state_cpuslocked(state, invoke);
	cpus_read_unlock();
}

// ---- Suspend ----

int __freeze_secondary_cpus(int primary, bool suspend)
{
	int cpu, error = 0;
	(void)suspend;
	cpu_maps_update_begin();
	if (primary == -1) {
		primary = (int)cpumask_first(cpu_online_mask);
		if (cpu_isolated((unsigned int)primary)) {
			for_each_online_cpu(cpu)
				if (!cpu_isolated((unsigned int)cpu)) {
					primary = cpu;
					break;
				}
		}
	} else if (!cpu_online((unsigned int)primary)) {
		primary = (int)cpumask_first(cpu_online_mask);
	}
	cpumask_clear(&frozen_cpus);
	pr_info("Disabling non-boot CPUs ...\n");
	for_each_online_cpu(cpu) {
		if (cpu == primary)
			continue;
		// No wake-up source reports pending events yet, so nothing aborts the freeze here.
		error = cpu_take_down((unsigned int)cpu, 1, CPUHP_OFFLINE);
		if (!error) {
			cpumask_set_cpu((unsigned int)cpu, &frozen_cpus);
		} else {
			pr_err("Error taking CPU%d down: %d\n", cpu, error);
			break;
		}
	}
	if (!error)
		BUG_ON(num_online_cpus() > 1);
	else
		pr_err("Non-boot CPUs are not disabled\n");
	// Nothing may bring CPUs up behind the suspend's back until it brings them back.
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
	return error;
}

void arch_enable_nonboot_cpus_begin(void) {}
void arch_enable_nonboot_cpus_end(void) {}

void enable_nonboot_cpus(void)
{
	int cpu;
	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	if (cpumask_empty(&frozen_cpus))
		goto out;
	pr_info("Enabling non-boot CPUs ...\n");
	arch_enable_nonboot_cpus_begin();
	for_each_cpu(cpu, &frozen_cpus) {
		int error = _cpu_up((unsigned int)cpu, 1, CPUHP_ONLINE);
		if (!error) {
			pr_info("CPU%d is up\n", cpu);
			continue;
		}
		pr_warn("Error taking CPU%d up: %d\n", cpu, error);
	}
	arch_enable_nonboot_cpus_end();
	cpumask_clear(&frozen_cpus);
out:
	cpu_maps_update_done();
}

// ---- Boot ----

void cpuhp_threads_init(void)
{
	cpuhp_progress_init();
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	kthread_unpark(progress_of(smp_processor_id())->thread);
}

void boot_cpu_init(void)
{
	unsigned int cpu = smp_processor_id();
	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
}

void boot_cpu_hotplug_init(void)
{
	cpuhp_progress_init();
	unsigned int cpu = smp_processor_id();
	cpumask_set_cpu(cpu, &cpus_booted_once_mask);
	progress_of(cpu)->state = CPUHP_ONLINE;
	progress_of(cpu)->target = CPUHP_ONLINE;
}

// ---- Sysfs handlers ----

// "states": every named state, one "%3d: %s" line each.
ssize_t cpuhp_states_show(char *buf, size_t size)
{
	ssize_t cur = 0;
	mutex_lock(&cpuhp_state_mutex);
	for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
		struct cpuhp_step *sp = cpuhp_get_step(i);
		if (sp->name && (size_t)cur < size)
			cur += scnprintf(buf + cur, size - (size_t)cur, "%3d: %s\n", i, sp->name);
	}
	mutex_unlock(&cpuhp_state_mutex);
	return cur;
}

// "target": only fully offline and fully online may be asked for.
int cpuhp_target_store(unsigned int cpu, int target)
{
	if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE)
		return -EINVAL;
	// The same lock as the device's "online" file: the two writers must not cross.
	int ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	struct cpuhp_step *sp = cpuhp_get_step(target);
	mutex_lock(&cpuhp_state_mutex);
	bool refused = !sp->name || sp->cant_stop;
	mutex_unlock(&cpuhp_state_mutex);
	if (refused) {
		ret = -EINVAL;
	} else if (progress_of(cpu)->state < target) {
		ret = do_cpu_up(cpu, target);
	} else {
		cpu_maps_update_begin();
		ret = cpu_down_maps_locked(cpu, target);
		cpu_maps_update_done();
	}
	unlock_device_hotplug();
	return ret;
}

// The per-CPU files, as text: "state" and "target" and "fail" read as "%d"; a write parses
// a decimal int (its error comes back) and answers the byte count on success.
ssize_t cpuhp_state_show(unsigned int cpu, char *buf, size_t size)
{
	return scnprintf(buf, size, "%d\n", progress_of(cpu)->state);
}

ssize_t cpuhp_target_show(unsigned int cpu, char *buf, size_t size)
{
	return scnprintf(buf, size, "%d\n", progress_of(cpu)->target);
}

ssize_t cpuhp_target_write(unsigned int cpu, const char *buf, size_t count)
{
	int target;
	int ret = kstrtoint(buf, 10, &target);
	if (ret)
		return ret;
	ret = cpuhp_target_store(cpu, target);
	return ret ? ret : (ssize_t)count;
}

ssize_t cpuhp_fail_show(unsigned int cpu, char *buf, size_t size)
{
	return scnprintf(buf, size, "%d\n", progress_of(cpu)->fail);
}

ssize_t cpuhp_fail_write(unsigned int cpu, const char *buf, size_t count)
{
	int fail;
	int ret = kstrtoint(buf, 10, &fail);
	if (ret)
		return ret;
	ret = cpuhp_set_fail(cpu, fail);
	return ret ? ret : (ssize_t)count;
}

// "smt/control": this kernel cannot switch SMT siblings off.
ssize_t cpuhp_smt_control_show(char *buf, size_t size) { return scnprintf(buf, size, "notimplemented\n"); }
ssize_t cpuhp_smt_control_write(const char *, size_t) { return -ENODEV; }

// "smt/active": whether any online CPU has an online thread sibling.
ssize_t cpuhp_smt_active_show(char *buf, size_t size)
{
	bool active = false;
	int cpu;
	for_each_online_cpu(cpu) {
		struct cpumask siblings;
		if (cpumask_and(&siblings, topology_sibling_cpumask((unsigned int)cpu), cpu_online_mask) &&
		    cpumask_weight(&siblings) > 1)
			active = true;
	}
	return scnprintf(buf, size, "%d\n", active ? 1 : 0);
}

// ---- The power-management notifier ----

// No CPU comes or goes while the system prepares to sleep and until it is back: the freeze
// of the secondaries is the only walk then.
int cpu_hotplug_pm_callback(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case PM_SUSPEND_PREPARE:
	case PM_HIBERNATION_PREPARE:
		cpu_hotplug_disable();
		break;
	case PM_POST_SUSPEND:
	case PM_POST_HIBERNATION:
		cpu_hotplug_enable();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

namespace {
struct notifier_block cpu_hotplug_pm_notifier = {.notifier_call = cpu_hotplug_pm_callback, .next = nullptr, .priority = 0};
} // namespace

int cpu_hotplug_pm_sync_init(void) { return register_pm_notifier(&cpu_hotplug_pm_notifier); }
core_initcall(cpu_hotplug_pm_sync_init);

// ---- Mitigation switches and the SMT hook ----

bool cpu_mitigations_off(void) { return cpu_mitigations == 0; }
bool cpu_mitigations_auto_nosmt(void) { return cpu_mitigations == 2; }
void arch_smt_update(void) {}
