// The kernel's own counters: the software PMU, which counts what the kernel reports through
// perf_sw_event (faults, switches, migrations, emulations, BPF output), the tracepoint PMU,
// which counts and samples trace events, and the two clock PMUs, which count time with a
// high-resolution timer per sampling event.
#include <ombri/capability.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/hardirq.h>
#include <ombri/hash.h>
#include <ombri/hrtimer.h>
#include <ombri/timekeeping.h>
#include <ombri/jump_label.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/perf_event.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/ptrace.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/trace_events.h>
#include <asm/irq.h>
#include <asm/ptrace.h>

#include "internal.h"
#include "../trace/trace_events_filter.h"

// One key per software event number, raised by perf_swevent_init for each top-level event it
// accepts and lowered by that event's destroy callback.
struct static_key perf_swevent_enabled[PERF_COUNT_SW_MAX];

namespace {

constexpr int SWEVENT_HLIST_BITS = 8;
constexpr int SWEVENT_HLIST_SIZE = 1 << SWEVENT_HLIST_BITS;

// A bucket can hold events of different numbers whose hashes collide, so ___perf_sw_event rechecks
// each one with perf_swevent_match. The rcu_head defers the free until current readers are done.
struct swevent_hlist {
	struct rcu_head rcu_head;
	struct list_head heads[SWEVENT_HLIST_SIZE];
};

// One CPU's table: the buckets its events wait in, and how many events want them.
struct swevent_htable {
	struct swevent_hlist *swevent_hlist;
	struct mutex hlist_mutex;
	// Counts users even while the CPU is offline and has no table, so perf_swevent_cpu_up knows
	// whether to build one.
	int hlist_refcount;
	bool ready;
};

struct swevent_htable swevent_htable[NR_CPUS];
// Taken around every CPU's list mutex, so a CPU coming up sees a settled user count.
DEFINE_MUTEX(swevent_users_lock);

struct swevent_htable *htable_of(int cpu)
{
	struct swevent_htable *t = &swevent_htable[cpu];
	if (!t->ready) {
		mutex_init(&t->hlist_mutex);
		t->ready = true;
	}
	return t;
}

// The type fills the upper 32 bits, so the same id under two types gives different keys: type 1
// with id 2 becomes 0x100000002. hash_64 reduces the key to 8 bits, a bucket index from 0 to 255.
u32 swevent_hash(u32 type, u64 event_id)
{
	u64 val = event_id | ((u64)type << 32);
	return hash_64(val, SWEVENT_HLIST_BITS);
}

struct swevent_hlist *swevent_hlist_deref(struct swevent_htable *t)
{
	return rcu_dereference(t->swevent_hlist);
}

// Returns null when the CPU has no table, which perf_swevent_add turns into -EINVAL and
// ___perf_sw_event takes as nothing to count. The caller must keep the table alive while it uses
// the bucket.
struct list_head *find_swevent_head_rcu(struct swevent_htable *t, u32 type, u64 event_id)
{
	struct swevent_hlist *hlist = swevent_hlist_deref(t);
	if (!hlist)
		return nullptr;
	return &hlist->heads[swevent_hash(type, event_id)];
}

struct swevent_hlist *swevent_hlist_alloc()
{
	auto *hlist = static_cast<struct swevent_hlist *>(kzalloc(sizeof(struct swevent_hlist), GFP_KERNEL));
	if (!hlist)
		return nullptr;
	for (auto &head : hlist->heads)
		INIT_LIST_HEAD(&head);
	return hlist;
}

// The pointer is cleared before the deferred free, so new readers find null while those already
// walking the buckets finish on the old table.
void swevent_hlist_release(struct swevent_htable *t)
{
	struct swevent_hlist *hlist = t->swevent_hlist;
	if (!hlist)
		return;
	rcu_assign_pointer(t->swevent_hlist, nullptr);
	kfree_rcu(hlist, rcu_head);
}

void swevent_hlist_put_cpu(int cpu)
{
	struct swevent_htable *t = htable_of(cpu);
	mutex_lock(&t->hlist_mutex);
	if (!--t->hlist_refcount)
		swevent_hlist_release(t);
	mutex_unlock(&t->hlist_mutex);
}

void swevent_hlist_put()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		swevent_hlist_put_cpu((int)cpu);
}

// Adds one user to the CPU. An offline CPU is counted without a table, which perf_swevent_cpu_up
// supplies later. If the allocation fails the count is not raised, so the caller must not put this
// CPU.
int swevent_hlist_get_cpu(int cpu)
{
	struct swevent_htable *t = htable_of(cpu);
	int err = 0;
	mutex_lock(&t->hlist_mutex);
	if (!t->swevent_hlist && cpu_online((unsigned int)cpu)) {
		struct swevent_hlist *hlist = swevent_hlist_alloc();
		if (!hlist) {
			err = -ENOMEM;
			goto out;
		}
		rcu_assign_pointer(t->swevent_hlist, hlist);
	}
	t->hlist_refcount++;
out:
	mutex_unlock(&t->hlist_mutex);
	return err;
}

int swevent_hlist_get()
{
	unsigned int cpu, failed_cpu;
	int err = 0;
	mutex_lock(&swevent_users_lock);
	for_each_possible_cpu(cpu) {
		err = swevent_hlist_get_cpu((int)cpu);
		if (err) {
			failed_cpu = cpu;
			goto fail;
		}
	}
	mutex_unlock(&swevent_users_lock);
	return 0;
fail:
	// Undoes the CPUs handled before the failure: if CPU 2 fails, 0 and 1 are put and 2 is left
	// alone, since its count was not raised. This relies on both loops visiting the CPUs in the
	// same order.
	for_each_possible_cpu(cpu) {
		if (cpu == failed_cpu)
			break;
		swevent_hlist_put_cpu((int)cpu);
	}
	mutex_unlock(&swevent_users_lock);
	return err;
}

// With null regs the user and kernel exclusions cannot be judged, so just the stopped state
// excludes the event.
bool perf_exclude_event(struct perf_event *event, struct pt_regs *regs)
{
	if (event->hw.state & PERF_HES_STOPPED)
		return true;
	if (regs) {
		if (event->attr.exclude_user && user_mode(regs))
			return true;
		if (event->attr.exclude_kernel && !user_mode(regs))
			return true;
	}
	return false;
}

bool perf_swevent_match(struct perf_event *event, u32 type, u32 event_id, struct pt_regs *regs)
{
	if (event->attr.type != type)
		return false;
	if (event->attr.config != event_id)
		return false;
	return !perf_exclude_event(event, regs);
}

// ---------------------------------------------------------------------------------------
// The software PMU.

void sw_perf_event_destroy(struct perf_event *event)
{
	u64 event_id = event->attr.config;
	// perf_swevent_init installs this callback on top-level events alone, since children take no
	// references of their own.
	WARN_ON(event->parent);
	static_key_slow_dec(&perf_swevent_enabled[event_id]);
	swevent_hlist_put();
}

// -ENOENT says the event is for another PMU, while the other errors refuse it. The range check
// must come before the key is touched, because config is the index into perf_swevent_enabled both
// here and on destroy.
int perf_swevent_init(struct perf_event *event)
{
	u64 event_id = event->attr.config;
	if (event->attr.type != PERF_TYPE_SOFTWARE)
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	// The clocks are the clock PMUs' to answer.
	if (event_id == PERF_COUNT_SW_CPU_CLOCK || event_id == PERF_COUNT_SW_TASK_CLOCK)
		return -ENOENT;
	if (event_id >= PERF_COUNT_SW_MAX)
		return -ENOENT;
	// A child shares its parent's references: the parent outlives it.
	if (!event->parent) {
		// The tables are secured before the key is raised and the destroy callback is set, so a
		// failure returns with nothing to undo.
		int err = swevent_hlist_get();
		if (err)
			return err;
		static_key_slow_inc(&perf_swevent_enabled[event_id]);
		event->destroy = sw_perf_event_destroy;
	}
	return 0;
}

int perf_swevent_add(struct perf_event *event, int flags)
{
	struct swevent_htable *t = htable_of((int)smp_processor_id());
	struct hw_perf_event *hwc = &event->hw;
	if (is_sampling_event(event)) {
		hwc->last_period = hwc->sample_period;
		perf_swevent_set_period(event);
	}
	// Without PERF_EF_START the event is linked but stopped, and perf_exclude_event filters it out
	// until perf_swevent_start clears the state. This is set before list_add_rcu, since reporters
	// can see the event from then on.
	hwc->state = !(flags & PERF_EF_START);
	struct list_head *head = find_swevent_head_rcu(t, event->attr.type, event->attr.config);
	if (WARN_ON_ONCE(!head))
		return -EINVAL;
	list_add_rcu(&event->hlist_entry, head);
	perf_event_update_userpage(event);
	return 0;
}

void perf_swevent_del(struct perf_event *event, int)
{
	list_del_rcu(&event->hlist_entry);
}

// Start and stop just change the state that the match functions test; the event stays linked, so
// pausing leaves the lists alone. Read has nothing to fetch, because counts are pushed into the
// event as they happen. The tracepoint and uprobe PMUs use these three as well.
void perf_swevent_start(struct perf_event *event, int) { event->hw.state = 0; }
void perf_swevent_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
void perf_swevent_read(struct perf_event *) {}

struct pmu perf_swevent = {};

// ---------------------------------------------------------------------------------------
// The tracepoint PMU: config is the trace event's type number.

void tp_perf_event_destroy(struct perf_event *event)
{
	ftrace_profile_free_filter(event);
	perf_trace_destroy(event);
}

int perf_tp_event_init(struct perf_event *event)
{
	if (event->attr.type != PERF_TYPE_TRACEPOINT)
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	int err = perf_trace_init(event);
	if (err)
		return err;
	event->destroy = tp_perf_event_destroy;
	return 0;
}

// The uprobe PMU: each event is a local uprobe event on the file and offset it names,
// config bit 0 asking for a return probe and bits 32 to 63 the reference counter's offset.
struct pmu perf_uprobe = {};

#define PERF_PROBE_CONFIG_IS_RETPROBE 1U
#define PERF_UPROBE_REF_CTR_OFFSET_SHIFT 32

// The format text tells user space which config bits carry a setting, so these strings must agree
// with the mask and shift that perf_uprobe_event_init applies.
ssize_t retprobe_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "config:0\n");
}
ssize_t ref_ctr_offset_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "config:32-63\n");
}
struct device_attribute format_attr_retprobe = __ATTR(retprobe, 0444, retprobe_show, NULL);
struct device_attribute format_attr_ref_ctr_offset = __ATTR(ref_ctr_offset, 0444, ref_ctr_offset_show, NULL);
struct attribute *uprobe_format_attrs[] = { &format_attr_retprobe.attr, &format_attr_ref_ctr_offset.attr, nullptr };
const struct attribute_group uprobe_format_group = { .name = "format", .attrs = uprobe_format_attrs };
const struct attribute_group *uprobe_attr_groups[] = { &uprobe_format_group, nullptr };

void uprobe_perf_event_destroy(struct perf_event *event) { perf_uprobe_destroy(event); }

int perf_uprobe_event_init(struct perf_event *event)
{
	if (event->attr.type != (u32)perf_uprobe.type)
		return -ENOENT;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	// A config of 0x1000000001 asks for a return probe with its reference counter at offset 0x10.
	bool is_retprobe = event->attr.config & PERF_PROBE_CONFIG_IS_RETPROBE;
	unsigned long ref_ctr_offset = (unsigned long)(event->attr.config >> PERF_UPROBE_REF_CTR_OFFSET_SHIFT);
	int err = perf_uprobe_init(event, ref_ctr_offset, is_retprobe);
	if (err)
		return err;
	event->destroy = uprobe_perf_event_destroy;
	return 0;
}

// A child tests its parent's filter: the filter belongs to the event user space opened.
bool perf_tp_filter_match(struct perf_event *event, void *record)
{
	auto *filter = static_cast<struct event_filter *>(event->parent ? event->parent->filter : event->filter);
	return !filter || filter_match_preds(filter, record);
}

bool perf_tp_event_match(struct perf_event *event, void *record)
{
	if (event->hw.state & PERF_HES_STOPPED)
		return false;
	// Trace events fire in the kernel: an event that leaves the kernel out sees none.
	if (event->attr.exclude_kernel)
		return false;
	return perf_tp_filter_match(event, record);
}

struct pmu perf_tracepoint = {};

// ---------------------------------------------------------------------------------------
// The clock PMUs.

enum hrtimer_restart perf_swevent_hrtimer(struct hrtimer *hrtimer)
{
	struct perf_event *event = container_of(hrtimer, struct perf_event, hw.hrtimer);
	enum hrtimer_restart ret = HRTIMER_RESTART;
	if (event->state != PERF_EVENT_STATE_ACTIVE)
		return HRTIMER_NORESTART;
	event->pmu->read(event);
	struct perf_sample_data data;
	perf_sample_data_init(&data, 0, event->hw.last_period);
	struct pt_regs *regs = get_irq_regs();
	// Without interrupted registers there is no sample, but the timer goes on. A nonzero result
	// from event_overflow asks to stop, and returning HRTIMER_NORESTART carries that out.
	if (regs && !perf_exclude_event(event, regs)) {
		if (!(event->attr.exclude_idle && is_idle_task(current)))
			if (perf_internal::event_overflow(event, 1, &data, regs))
				ret = HRTIMER_NORESTART;
	}
	// The floor is 10000 ns, so a sample_period of 4000 still fires every 10000. hrtimer_forward
	// moves the expiry by whole periods until it is past now, so a late callback skips missed
	// ticks instead of firing in a burst.
	s64 period = (s64)event->hw.sample_period;
	if (period < 10000)
		period = 10000;
	hrtimer_forward(hrtimer, ktime_get(), (ktime_t)period);
	return ret;
}

void perf_swevent_start_hrtimer(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (!is_sampling_event(event))
		return;
	// period_left holds what perf_swevent_cancel_hrtimer saved: 3000 ns left arms the timer for
	// 3000, even below the floor. A negative rest, from a timer already overdue, becomes 10000,
	// and zero starts a full period of at least 10000.
	s64 period = local64_read(&hwc->period_left);
	if (period) {
		if (period < 0)
			period = 10000;
		local64_set(&hwc->period_left, 0);
	} else {
		period = (s64)hwc->sample_period;
		if (period < 10000)
			period = 10000;
	}
	hrtimer_start(&hwc->hrtimer, (ktime_t)period, HRTIMER_MODE_REL_PINNED_HARD);
}

void perf_swevent_cancel_hrtimer(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (is_sampling_event(event)) {
		ktime_t remaining = hrtimer_get_remaining(&hwc->hrtimer);
		local64_set(&hwc->period_left, (s64)remaining);
		hrtimer_cancel(&hwc->hrtimer);
	}
}

void perf_swevent_init_hrtimer(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	if (!is_sampling_event(event))
		return;
	hrtimer_init(&hwc->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	hwc->hrtimer.function = perf_swevent_hrtimer;
	// A frequency becomes a fixed period once: a timer has no count to steer by.
	if (event->attr.freq) {
		// A rate of 4000 per second becomes 1000000000 / 4000 = 250000 ns, which also replaces the
		// rate in attr.
		long freq = (long)event->attr.sample_freq;
		event->attr.sample_period = (u64)(1000000000L / freq);
		hwc->sample_period = event->attr.sample_period;
		local64_set(&hwc->period_left, (s64)hwc->sample_period);
		hwc->last_period = hwc->sample_period;
		event->attr.freq = 0;
	}
}

// Clock events carry the same type as the other software counters, so config alone tells them
// apart, and a mismatch returns -ENOENT to leave the event to another PMU. No destroy callback is
// set, as no table or key reference is taken.
int clock_event_init(struct perf_event *event, u64 config)
{
	if (event->attr.type != PERF_TYPE_SOFTWARE)
		return -ENOENT;
	if (event->attr.config != config)
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	perf_swevent_init_hrtimer(event);
	return 0;
}

// Adds the time since the last update and makes now the new base: after a start at 100, updates at
// 150 and 180 add 50 and 30. Swapping the base in one exchange keeps a timer callback and a read
// from both counting the same span.
void cpu_clock_event_update(struct perf_event *event)
{
	u64 now = local_clock();
	s64 prev = local64_xchg(&event->hw.prev_count, (s64)now);
	local64_add((s64)now - prev, &event->count);
}

void cpu_clock_event_start(struct perf_event *event, int)
{
	// The base is set before the timer starts, because the timer callback updates the count from
	// it.
	local64_set(&event->hw.prev_count, (s64)local_clock());
	perf_swevent_start_hrtimer(event);
}

void cpu_clock_event_stop(struct perf_event *event, int)
{
	// The timer is cancelled first so that its callback cannot run after the final update.
	perf_swevent_cancel_hrtimer(event);
	cpu_clock_event_update(event);
}

int cpu_clock_event_add(struct perf_event *event, int flags)
{
	if (flags & PERF_EF_START)
		cpu_clock_event_start(event, flags);
	perf_event_update_userpage(event);
	return 0;
}

void cpu_clock_event_del(struct perf_event *event, int flags) { cpu_clock_event_stop(event, flags); }
void cpu_clock_event_read(struct perf_event *event) { cpu_clock_event_update(event); }
int cpu_clock_event_init(struct perf_event *event) { return clock_event_init(event, PERF_COUNT_SW_CPU_CLOCK); }

struct pmu perf_cpu_clock = {};

void task_clock_event_update(struct perf_event *event, u64 now)
{
	s64 prev = local64_xchg(&event->hw.prev_count, (s64)now);
	local64_add((s64)now - prev, &event->count);
}

void task_clock_event_start(struct perf_event *event, int)
{
	local64_set(&event->hw.prev_count, (s64)event->ctx->time);
	perf_swevent_start_hrtimer(event);
}

void task_clock_event_stop(struct perf_event *event, int)
{
	perf_swevent_cancel_hrtimer(event);
	task_clock_event_update(event, event->ctx->time);
}

int task_clock_event_add(struct perf_event *event, int flags)
{
	if (flags & PERF_EF_START)
		task_clock_event_start(event, flags);
	perf_event_update_userpage(event);
	return 0;
}

void task_clock_event_del(struct perf_event *event, int) { task_clock_event_stop(event, PERF_EF_UPDATE); }

// A read between switches sees the time up to now without moving the context's clock,
// which only the scheduling code advances.
void task_clock_event_read(struct perf_event *event)
{
	// With ctx->time 500, a timestamp of 1000 and a clock of 1040, the count is brought up to 540.
	u64 now = local_clock();
	u64 delta = now - event->ctx->timestamp;
	task_clock_event_update(event, event->ctx->time + delta);
}

int task_clock_event_init(struct perf_event *event) { return clock_event_init(event, PERF_COUNT_SW_TASK_CLOCK); }

struct pmu perf_task_clock = {};

// Sets the fields the five PMUs here have in common. It must run before perf_pmu_register, after
// which the core may call these functions.
void fill_software_pmu(struct pmu *pmu, int (*init)(struct perf_event *), int (*add)(struct perf_event *, int),
		       void (*del)(struct perf_event *, int), void (*start)(struct perf_event *, int),
		       void (*stop)(struct perf_event *, int), void (*read)(struct perf_event *))
{
	pmu->task_ctx_nr = perf_sw_context;
	pmu->capabilities = PERF_PMU_CAP_NO_NMI;
	pmu->event_init = init;
	pmu->add = add;
	pmu->del = del;
	pmu->start = start;
	pmu->stop = stop;
	pmu->read = read;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Reporting.

void ___perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	struct perf_sample_data data;
	if (WARN_ON_ONCE(!regs))
		return;
	perf_sample_data_init(&data, addr, 0);
	// The data source is "not available": nothing but the PMU's own records says where.
	data.data_src = PERF_MEM_NA_VALUE;
	struct swevent_htable *t = htable_of((int)smp_processor_id());
	rcu_read_lock();
	struct list_head *head = find_swevent_head_rcu(t, PERF_TYPE_SOFTWARE, event_id);
	if (head) {
		struct perf_event *event;
		list_for_each_entry_rcu(event, head, hlist_entry)
			if (perf_swevent_match(event, PERF_TYPE_SOFTWARE, event_id, regs))
				perf_internal::swevent_event(event, nr, &data, regs);
	}
	rcu_read_unlock();
}

void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	// Preemption stays off for the whole report because the recursion context and the table both
	// belong to this CPU. A negative context means a report is already under way at this level,
	// and the count is dropped so that reporting cannot recurse into itself.
	preempt_disable();
	int rctx = perf_swevent_get_recursion_context();
	if (rctx >= 0) {
		___perf_sw_event(event_id, nr, regs, addr);
		perf_swevent_put_recursion_context(rctx);
	}
	preempt_enable();
}

// Builds the table for users that arrived while the CPU was offline and were counted without one.
// swevent_users_lock is taken before hlist_mutex, the same order as in swevent_hlist_get;
// reversing it here could deadlock.
void perf_swevent_cpu_up(unsigned int cpu)
{
	struct swevent_htable *t = htable_of((int)cpu);
	mutex_lock(&swevent_users_lock);
	mutex_lock(&t->hlist_mutex);
	if (t->hlist_refcount > 0 && !t->swevent_hlist) {
		struct swevent_hlist *hlist = swevent_hlist_alloc();
		WARN_ON(!hlist);
		rcu_assign_pointer(t->swevent_hlist, hlist);
	}
	mutex_unlock(&t->hlist_mutex);
	mutex_unlock(&swevent_users_lock);
}

bool perf_swevent_cpu_has_hlist(unsigned int cpu) { return htable_of((int)cpu)->swevent_hlist != nullptr; }

// The callbacks are filled in before registration, and the first failure skips the remaining
// registrations and is returned. The clock PMUs pass -1 instead of a fixed type, since their
// events are recognised by PERF_TYPE_SOFTWARE and config.
int perf_swevent_register_pmus(void)
{
	fill_software_pmu(&perf_swevent, perf_swevent_init, perf_swevent_add, perf_swevent_del, perf_swevent_start,
			  perf_swevent_stop, perf_swevent_read);
	fill_software_pmu(&perf_cpu_clock, cpu_clock_event_init, cpu_clock_event_add, cpu_clock_event_del,
			  cpu_clock_event_start, cpu_clock_event_stop, cpu_clock_event_read);
	fill_software_pmu(&perf_task_clock, task_clock_event_init, task_clock_event_add, task_clock_event_del,
			  task_clock_event_start, task_clock_event_stop, task_clock_event_read);
	fill_software_pmu(&perf_tracepoint, perf_tp_event_init, perf_trace_add, perf_trace_del, perf_swevent_start,
			  perf_swevent_stop, perf_swevent_read);
	int ret = perf_pmu_register(&perf_swevent, "software", PERF_TYPE_SOFTWARE);
	if (!ret)
		ret = perf_pmu_register(&perf_tracepoint, "tracepoint", PERF_TYPE_TRACEPOINT);
	if (!ret)
		ret = perf_pmu_register(&perf_cpu_clock, nullptr, -1);
	if (!ret)
		ret = perf_pmu_register(&perf_task_clock, nullptr, -1);
	if (!ret) {
		fill_software_pmu(&perf_uprobe, perf_uprobe_event_init, perf_trace_add, perf_trace_del,
				  perf_swevent_start, perf_swevent_stop, perf_swevent_read);
		perf_uprobe.attr_groups = uprobe_attr_groups;
		ret = perf_pmu_register(&perf_uprobe, "uprobe", -1);
	}
	return ret;
}

// The registers a switch reports its counts with: the caller's place, in kernel mode.
void perf_fetch_caller_regs(struct pt_regs *regs)
{
	*regs = {};
	regs->pc = (u64)__builtin_return_address(0);
	regs->regs[29] = (u64)__builtin_frame_address(0);
	regs->sp = (u64)__builtin_frame_address(0);
	regs->pstate = PSR_MODE_EL1h;
}

// Reads and clears the mark, so that one migration is reported once.
bool perf_task_take_migrated(struct task_struct *task)
{
	if (!task->sched_migrated)
		return false;
	task->sched_migrated = 0;
	return true;
}

// Bypasses the recursion context and the preemption guard of __perf_sw_event, so it must be called
// with preemption already off.
void __perf_sw_event_sched(u32 event_id, u64 nr, u64 addr)
{
	struct pt_regs regs;
	perf_fetch_caller_regs(&regs);
	___perf_sw_event(event_id, nr, &regs, addr);
}

// ---------------------------------------------------------------------------------------
// Trace records.

void perf_trace_run_bpf_submit(void *raw_data, int size, int rctx, struct trace_event_call *call, u64 count,
			       struct pt_regs *regs, struct list_head *head, struct task_struct *task)
{
	// The program runs even when no event is listening; a zero result from it, or an empty list,
	// drops the record. That path returns early and so releases rctx itself; otherwise
	// perf_tp_event does.
	if (READ_ONCE(call->prog_array)) {
		// Tracepoint programs find the registers in the record's first word.
		*(struct pt_regs **)raw_data = regs;
		if (!trace_call_bpf(call, raw_data) || list_empty(head)) {
			perf_swevent_put_recursion_context(rctx);
			return;
		}
	}
	perf_tp_event((u16)call->event.type, count, raw_data, size, regs, head, rctx, task);
}

// The caller must have taken rctx, which is released here at the end. The sample points at the
// caller's record, so the record must stay valid until both loops are done.
void perf_tp_event(u16 event_type, u64 count, void *record, int entry_size, struct pt_regs *regs,
		   struct list_head *head, int rctx, struct task_struct *task)
{
	struct perf_raw_record raw = {(u32)entry_size, record};
	struct perf_sample_data data;
	perf_sample_data_init(&data, 0, 0);
	data.raw = &raw;
	perf_trace_buf_update(record, event_type);
	struct perf_event *event;
	list_for_each_entry_rcu(event, head, hlist_entry)
		if (perf_tp_event_match(event, record))
			perf_internal::swevent_event(event, count, &data, regs);
	// A record about another task also goes to that task's own events on this CPU.
	if (task && task != current) {
		rcu_read_lock();
		struct perf_event_context *ctx = rcu_dereference(task->perf_event_ctxp[perf_sw_context]);
		if (ctx) {
			unsigned int cpu = smp_processor_id();
			// This walks the task's whole context rather than the list in head, so CPU, type and
			// config have to be checked here before the usual match.
			list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
				if (event->cpu != (int)cpu)
					continue;
				if (event->attr.type != PERF_TYPE_TRACEPOINT || event->attr.config != event_type)
					continue;
				if (perf_tp_event_match(event, record))
					perf_internal::swevent_event(event, count, &data, regs);
			}
		}
		rcu_read_unlock();
	}
	perf_swevent_put_recursion_context(rctx);
}
