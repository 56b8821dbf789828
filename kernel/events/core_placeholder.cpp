// PLACEHOLDER for the performance-event core, until it lands (that work deletes this file
// and keeps the breakpoint layer's callers as they are). Its smallest form for breakpoint
// events: kernel counters of the one registered PMU, bound to a task or to one CPU. A task's
// events are put into the CPU's registers when it switches in and taken out when it switches
// out; a CPU's events are put in on that CPU at once. No event reaches user space
// (perf_event_open is not built), so the default overflow handler only counts hits.
#include <ombri/perf_event.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/hw_breakpoint.h>
#include <ombri/irqflags.h>
#include <ombri/list.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/task.h>

// Who may use performance events (kernel.perf_event_paranoid); the symbol-address policy
// reads it too. 2: only kernel-side counting for unprivileged users.
int sysctl_perf_event_paranoid = 2;

namespace {

struct pmu *breakpoint_pmu;
// Every event; the switch path walks it with interrupts off.
LIST_HEAD(perf_events);
DEFINE_RAW_SPINLOCK(perf_events_lock);
int nr_task_events;

// On the CPU whose registers it goes into or comes out of, interrupts off.
void event_sched_in(struct perf_event *event)
{
	if (event->state != PERF_EVENT_STATE_INACTIVE || event->oncpu >= 0)
		return;
	if (event->pmu->add(event, PERF_EF_START) == 0) {
		event->oncpu = (int)smp_processor_id();
		event->state = PERF_EVENT_STATE_ACTIVE;
	}
}

void event_sched_out(struct perf_event *event)
{
	if (event->oncpu != (int)smp_processor_id())
		return;
	event->pmu->del(event, 0);
	event->oncpu = -1;
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->state = PERF_EVENT_STATE_INACTIVE;
}

// Whether the event belongs in this CPU's registers now.
bool event_runs_here(struct perf_event *event)
{
	if (event->hw.target)
		return event->hw.target == current;
	return event->cpu == (int)smp_processor_id();
}

void remote_sched_in(void *info)
{
	struct perf_event *event = static_cast<struct perf_event *>(info);
	unsigned long flags;
	raw_spin_lock_irqsave(&perf_events_lock, flags);
	if (event_runs_here(event))
		event_sched_in(event);
	raw_spin_unlock_irqrestore(&perf_events_lock, flags);
}

void remote_sched_out(void *info)
{
	struct perf_event *event = static_cast<struct perf_event *>(info);
	unsigned long flags;
	raw_spin_lock_irqsave(&perf_events_lock, flags);
	event_sched_out(event);
	raw_spin_unlock_irqrestore(&perf_events_lock, flags);
}

// The CPU that must act on the event: its own CPU, the task's CPU while it runs, or none.
int event_cpu(struct perf_event *event)
{
	if (event->oncpu >= 0)
		return event->oncpu;
	if (!event->hw.target)
		return event->cpu;
	return event->hw.target == current ? (int)smp_processor_id() : -1;
}

void event_sync(struct perf_event *event, void (*fn)(void *))
{
	preempt_disable();
	int cpu = event_cpu(event);
	preempt_enable();
	if (cpu >= 0)
		smp_call_function_single(cpu, fn, event, 1);
}

} // namespace

int perf_pmu_register(struct pmu *pmu, const char *, int type)
{
	if (type != PERF_TYPE_BREAKPOINT)
		return -EINVAL;
	breakpoint_pmu = pmu;
	return 0;
}

void perf_overflow_default(struct perf_event *event, struct perf_sample_data *, struct pt_regs *)
{
	__atomic_add_fetch(&event->count, 1, __ATOMIC_RELAXED);
}

struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu, struct task_struct *task,
						    perf_overflow_handler_t callback, void *context)
{
	if (attr->type != PERF_TYPE_BREAKPOINT || !breakpoint_pmu)
		return static_cast<struct perf_event *>(ERR_PTR(-ENOENT));
	if ((task && cpu >= 0) || (!task && (cpu < 0 || cpu >= NR_CPUS || !cpu_online(cpu))))
		return static_cast<struct perf_event *>(ERR_PTR(-EINVAL));
	struct perf_event *event = static_cast<struct perf_event *>(kzalloc(sizeof(*event), GFP_KERNEL));
	if (!event)
		return static_cast<struct perf_event *>(ERR_PTR(-ENOMEM));
	event->attr = *attr;
	event->cpu = cpu;
	event->oncpu = -1;
	event->pmu = breakpoint_pmu;
	event->hw.target = task;
	event->hw.sample_period = attr->sample_period;
	INIT_LIST_HEAD(&event->hw.bp_list);
	event->overflow_handler = callback ? callback : perf_overflow_default;
	event->overflow_handler_context = context;
	event->state = attr->disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
	int err = event->pmu->event_init(event);
	if (err) {
		kfree(event);
		return static_cast<struct perf_event *>(ERR_PTR(err));
	}
	if (task)
		get_task_struct(task);
	unsigned long flags;
	raw_spin_lock_irqsave(&perf_events_lock, flags);
	list_add_tail(&event->event_entry, &perf_events);
	if (task)
		nr_task_events++;
	raw_spin_unlock_irqrestore(&perf_events_lock, flags);
	if (event->state == PERF_EVENT_STATE_INACTIVE)
		event_sync(event, remote_sched_in);
	return event;
}

void perf_event_enable(struct perf_event *event)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&perf_events_lock, flags);
	if (event->state == PERF_EVENT_STATE_OFF)
		event->state = PERF_EVENT_STATE_INACTIVE;
	raw_spin_unlock_irqrestore(&perf_events_lock, flags);
	event_sync(event, remote_sched_in);
}

void perf_event_disable_local(struct perf_event *event)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&perf_events_lock, flags);
	event_sched_out(event);
	event->state = PERF_EVENT_STATE_OFF;
	raw_spin_unlock_irqrestore(&perf_events_lock, flags);
}

void perf_event_disable(struct perf_event *event)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&perf_events_lock, flags);
	event->state = PERF_EVENT_STATE_OFF;
	raw_spin_unlock_irqrestore(&perf_events_lock, flags);
	event_sync(event, remote_sched_out);
}

int perf_event_release_kernel(struct perf_event *event)
{
	perf_event_disable(event);
	unsigned long flags;
	raw_spin_lock_irqsave(&perf_events_lock, flags);
	list_del(&event->event_entry);
	if (event->hw.target)
		nr_task_events--;
	raw_spin_unlock_irqrestore(&perf_events_lock, flags);
	if (event->destroy)
		event->destroy(event);
	if (event->hw.target)
		put_task_struct(event->hw.target);
	kfree(event);
	return 0;
}

int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	event->overflow_handler(event, data, regs);
	return 0;
}

void perf_bp_event(struct perf_event *bp, void *regs)
{
	struct perf_sample_data data = {bp->hw.info.trigger};
	if (!(bp->hw.state & PERF_HES_STOPPED))
		perf_event_overflow(bp, &data, static_cast<struct pt_regs *>(regs));
}

namespace {
// The events of one task go out or in as it does; out of line, since the switch itself
// only asks whether any event follows a task.
noinline void sched_task_events(struct task_struct *task, bool in)
{
	struct perf_event *event;
	raw_spin_lock(&perf_events_lock);
	list_for_each_entry(event, &perf_events, event_entry) {
		if (event->hw.target != task)
			continue;
		if (in)
			event_sched_in(event);
		else
			event_sched_out(event);
	}
	raw_spin_unlock(&perf_events_lock);
}
} // namespace

void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *)
{
	if (__atomic_load_n(&nr_task_events, __ATOMIC_RELAXED))
		sched_task_events(prev, false);
}

void perf_event_task_sched_in(struct task_struct *, struct task_struct *next)
{
	if (__atomic_load_n(&nr_task_events, __ATOMIC_RELAXED))
		sched_task_events(next, true);
}

int perf_event_init(void)
{
	return init_hw_breakpoint();
}
subsys_initcall(perf_event_init);
