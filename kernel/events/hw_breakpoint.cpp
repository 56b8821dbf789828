// Hardware breakpoint slots: a breakpoint event is accepted only when it can always get a
// register on every CPU where it may run. The counts are kept per CPU and per type, with a
// histogram of how many breakpoints single tasks hold, so that a CPU-bound breakpoint
// competes with the busiest task only, not with the sum of all tasks.
#include <ombri/hw_breakpoint.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// One CPU's bookkeeping for one breakpoint type. CPU-bound events are a plain count, while
// task-bound events appear only through the histogram. All of it changes under bp_slot_lock, or
// from the debugger's paths once they have seen that lock free.
struct bp_slot_info {
	u32 cpu_pinned_count;
	// Entry n: the tasks that hold n + 1 breakpoints of the type that may run here.
	u32 *task_pinned_histogram;
	u32 flexible_count;
};

DEFINE_PER_CPU(struct bp_slot_info[TYPE_MAX], bp_slot_info);
int bp_slot_count[TYPE_MAX];
// Holds the task-bound breakpoints that own a slot, linked through hw.bp_list. CPU-bound ones
// never enter it, and bp_task_pinned() counts a task's holdings by walking it.
LIST_HEAD(bp_task_list);
DEFINE_MUTEX(bp_slot_lock);
// Stays false until every histogram is allocated. Reservations are refused until then, so no null
// histogram is ever indexed.
bool bp_constraints_ready;

// The worst case over the CPUs a breakpoint may use. Each field is a separate maximum, so the two
// may come from different CPUs.
struct bp_busy_slots {
	unsigned int pinned;
	unsigned int flexible_count;
};

struct bp_slot_info *get_bp_info(int cpu, enum bp_type_idx type)
{
	return &per_cpu(bp_slot_info, cpu)[type];
}

enum bp_type_idx find_slot_idx(u64 bp_type)
{
	// Either access bit makes it a data breakpoint, so a read-only or write-only watch draws on
	// the same slots as a read-write one.
	return (bp_type & HW_BREAKPOINT_RW) ? TYPE_DATA : TYPE_INST;
}

int hw_breakpoint_weight(struct perf_event *)
{
	return 1;
}

// The most breakpoints any one task holds on the CPU.
unsigned int max_task_bp_pinned(int cpu, enum bp_type_idx type)
{
	u32 *task_pinned_histogram = get_bp_info(cpu, type)->task_pinned_histogram;
	// Scans from the top, so the first non-empty bucket is the answer. With 4 slots and buckets
	// {2, 0, 1, 0}, two tasks hold one breakpoint and one holds three: the scan stops at i = 2 and
	// returns 3.
	for (int i = bp_slot_count[type] - 1; i >= 0; i--)
		if (task_pinned_histogram[i] > 0)
			return (unsigned int)i + 1;
	return 0;
}

// The breakpoints of bp's task of the type that may run on cpu (bp itself counted if listed).
int bp_task_pinned(int cpu, struct perf_event *bp, enum bp_type_idx type)
{
	struct task_struct *tsk = bp->hw.target;
	struct perf_event *iter;
	int count = 0;
	list_for_each_entry(iter, &bp_task_list, hw.bp_list) {
		// A listed event with a negative cpu follows its task anywhere, so it counts on whichever
		// CPU is asked about.
		if (iter->hw.target == tsk && find_slot_idx(iter->attr.bp_type) == type &&
		    (iter->cpu < 0 || cpu == iter->cpu))
			count += hw_breakpoint_weight(iter);
	}
	return count;
}

const struct cpumask *cpumask_of_bp(struct perf_event *bp)
{
	if (bp->cpu >= 0)
		return cpumask_of(bp->cpu);
	// Possible CPUs, not just online ones: the task may later run on a CPU that is offline now,
	// and the slot must be there too.
	return cpu_possible_mask;
}

// Raises the fields of slots to the largest values found, so the caller must pass them in as zero.
// Example for a task holding 1 breakpoint: CPU 0 has 1 CPU-bound and CPU 1 has 2, giving 2 and 3,
// so pinned ends at 3.
void bp_fetch_busy_slots(struct bp_busy_slots *slots, struct perf_event *bp, enum bp_type_idx type)
{
	const struct cpumask *cpumask = cpumask_of_bp(bp);
	int cpu;
	for_each_cpu(cpu, cpumask) {
		struct bp_slot_info *info = get_bp_info(cpu, type);
		unsigned int nr = info->cpu_pinned_count;
		// A CPU-bound breakpoint meets whichever task is running, hence the busiest one counts. A
		// task's own breakpoint shares the registers only with that task's others and the
		// CPU-bound ones.
		if (!bp->hw.target)
			nr += max_task_bp_pinned(cpu, type);
		else
			nr += bp_task_pinned(cpu, bp, type);
		if (nr > slots->pinned)
			slots->pinned = nr;
		if (info->flexible_count > slots->flexible_count)
			slots->flexible_count = info->flexible_count;
	}
}

// Moves the task from its old histogram bucket to the new one.
void toggle_bp_task_slot(struct perf_event *bp, int cpu, enum bp_type_idx type, int weight)
{
	u32 *task_pinned_histogram = get_bp_info(cpu, type)->task_pinned_histogram;
	// The count must be the one before the change, which is why bp_toggle_slot() edits the list
	// only after this has run for every CPU. Adding a second breakpoint: count 1, old_idx 0,
	// new_idx 1. Removing it again: bp is still listed, count 2, old_idx 1, new_idx 0. An index of
	// -1 means the task holds none and has no bucket.
	int old_idx = bp_task_pinned(cpu, bp, type) - 1;
	int new_idx = old_idx + weight;
	if (old_idx >= 0)
		task_pinned_histogram[old_idx]--;
	if (new_idx >= 0)
		task_pinned_histogram[new_idx]++;
}

void bp_toggle_slot(struct perf_event *bp, bool enable, enum bp_type_idx type, int weight)
{
	if (!enable)
		weight = -weight;
	// A CPU-bound breakpoint touches one counter on its own CPU and returns before any list work.
	// A negative weight added to the u32 wraps around to a subtraction.
	if (!bp->hw.target) {
		get_bp_info(bp->cpu, type)->cpu_pinned_count += weight;
		return;
	}
	int cpu;
	for_each_cpu(cpu, cpumask_of_bp(bp))
		toggle_bp_task_slot(bp, cpu, type, weight);
	if (enable)
		list_add_tail(&bp->hw.bp_list, &bp_task_list);
	else
		list_del(&bp->hw.bp_list);
}

// Takes a slot or changes nothing: the counts move only after every check has passed. The limit
// check also keeps the histogram index below bp_slot_count. With 4 slots and no flexible_count, 3
// pinned plus this one is 4 and fits; 4 pinned makes 5 and gives -ENOSPC.
int bp_reserve_slot_locked(struct perf_event *bp, u64 bp_type)
{
	struct bp_busy_slots slots = {0, 0};
	if (!bp_constraints_ready)
		return -ENOMEM;
	if (bp_type == HW_BREAKPOINT_EMPTY || bp_type == HW_BREAKPOINT_INVALID)
		return -EINVAL;
	enum bp_type_idx type = find_slot_idx(bp_type);
	int weight = hw_breakpoint_weight(bp);
	bp_fetch_busy_slots(&slots, bp, type);
	// A flexible_count breakpoint keeps one slot for itself.
	slots.pinned += (unsigned int)weight + (slots.flexible_count ? 1 : 0);
	if (slots.pinned > (unsigned int)bp_slot_count[type])
		return -ENOSPC;
	bp_toggle_slot(bp, true, type, weight);
	return 0;
}

// The type must be the one the slot was reserved under, or the wrong counters go down.
void bp_release_slot_locked(struct perf_event *bp, u64 bp_type)
{
	enum bp_type_idx type = find_slot_idx(bp_type);
	bp_toggle_slot(bp, false, type, hw_breakpoint_weight(bp));
}

int bp_modify_slot_locked(struct perf_event *bp, u64 old_type, u64 new_type)
{
	// Releasing first lets the breakpoint reuse its own slot. With every slot taken, reserving the
	// new type first could fail with -ENOSPC even for a change that needs no extra register.
	bp_release_slot_locked(bp, old_type);
	int err = bp_reserve_slot_locked(bp, new_type);
	if (err) {
		// The old slot was free a moment ago, under the same lock.
		WARN_ON(bp_reserve_slot_locked(bp, old_type));
	}
	return err;
}

int bp_modify_slot(struct perf_event *bp, u64 old_type, u64 new_type)
{
	mutex_lock(&bp_slot_lock);
	int ret = bp_modify_slot_locked(bp, old_type, new_type);
	mutex_unlock(&bp_slot_lock);
	return ret;
}

int hw_breakpoint_parse(struct perf_event *bp, const struct perf_event_attr *attr, struct arch_hw_breakpoint *hw)
{
	int err = hw_breakpoint_arch_parse(bp, attr, hw);
	if (err)
		return err;
	if (arch_check_bp_in_kernelspace(hw)) {
		if (attr->exclude_kernel)
			return -EINVAL;
		// Breakpoints in kernel space stop every task that runs there.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}
	return 0;
}

void bp_event_destroy(struct perf_event *event)
{
	release_bp_slot(event);
}

int bp_event_init(struct perf_event *bp)
{
	if (bp->attr.type != PERF_TYPE_BREAKPOINT)
		return -ENOENT;
	if (bp->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	int err = register_perf_hw_breakpoint(bp);
	if (err)
		return err;
	// Set only on success. The core frees a failed event without calling destroy, so a slot is
	// given back exactly once on either path.
	bp->destroy = bp_event_destroy;
	return 0;
}

int bp_event_add(struct perf_event *bp, int flags)
{
	if (!(flags & PERF_EF_START))
		bp->hw.state = PERF_HES_STOPPED;
	// A non-zero result from the install below makes the core leave the event inactive.
	bp->hw.last_period = bp->hw.sample_period;
	return arch_install_hw_breakpoint(bp);
}

void bp_event_del(struct perf_event *bp, int)
{
	arch_uninstall_hw_breakpoint(bp);
}

void bp_event_start(struct perf_event *bp, int)
{
	// Start and stop only flip the flag that perf_bp_event() tests before it reports a hit; the
	// register itself is not touched here.
	bp->hw.state = 0;
}

void bp_event_stop(struct perf_event *bp, int)
{
	bp->hw.state = PERF_HES_STOPPED;
}

} // namespace

struct pmu hw_breakpoint_pmu = {
	.name = "breakpoint",
	.type = PERF_TYPE_BREAKPOINT,
	// Breakpoints are scheduled with the software events: they take no counter.
	.task_ctx_nr = perf_sw_context,
	.event_init = bp_event_init,
	.add = bp_event_add,
	.del = bp_event_del,
	.start = bp_event_start,
	.stop = bp_event_stop,
	.read = hw_breakpoint_pmu_read,
};

int reserve_bp_slot(struct perf_event *bp)
{
	mutex_lock(&bp_slot_lock);
	int ret = bp_reserve_slot_locked(bp, bp->attr.bp_type);
	mutex_unlock(&bp_slot_lock);
	return ret;
}

void release_bp_slot(struct perf_event *bp)
{
	mutex_lock(&bp_slot_lock);
	bp_release_slot_locked(bp, bp->attr.bp_type);
	mutex_unlock(&bp_slot_lock);
}

// The kernel debugger must not sleep: it gives up when anyone holds the lock.
int dbg_reserve_bp_slot(struct perf_event *bp)
{
	if (mutex_is_locked(&bp_slot_lock))
		return -1;
	return bp_reserve_slot_locked(bp, bp->attr.bp_type);
}

int dbg_release_bp_slot(struct perf_event *bp)
{
	if (mutex_is_locked(&bp_slot_lock))
		return -1;
	bp_release_slot_locked(bp, bp->attr.bp_type);
	return 0;
}

int register_perf_hw_breakpoint(struct perf_event *bp)
{
	struct arch_hw_breakpoint hw = {};
	// The slot comes before the parse, so a parse failure has to hand it back here. hw.info is
	// written only when both have succeeded.
	int err = reserve_bp_slot(bp);
	if (err)
		return err;
	err = hw_breakpoint_parse(bp, &bp->attr, &hw);
	if (err) {
		release_bp_slot(bp);
		return err;
	}
	bp->hw.info = hw;
	return 0;
}

struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
					       void *context, struct task_struct *tsk)
{
	// The cpu of -1 makes the event follow tsk on every CPU. The core refuses a null tsk with
	// -EINVAL, and failures come back as an ERR_PTR, not as null.
	return perf_event_create_kernel_counter(attr, -1, tsk, triggered, context);
}

int modify_user_hw_breakpoint_check(struct perf_event *bp, struct perf_event_attr *attr, bool check)
{
	struct arch_hw_breakpoint hw = {};
	// Parsing into a local copy means a rejected attr leaves both the slot counts and the event as
	// they were.
	int err = hw_breakpoint_parse(bp, attr, &hw);
	if (err)
		return err;
	if (check) {
		// Takes the current attributes with the four changeable fields replaced by the new ones.
		// Whatever still differs from attr is a change that is not allowed here.
		struct perf_event_attr old_attr = bp->attr;
		old_attr.bp_addr = attr->bp_addr;
		old_attr.bp_type = attr->bp_type;
		old_attr.bp_len = attr->bp_len;
		old_attr.disabled = attr->disabled;
		if (memcmp(&old_attr, attr, sizeof(*attr)))
			return -EINVAL;
	}
	if (bp->attr.bp_type != attr->bp_type) {
		err = bp_modify_slot(bp, bp->attr.bp_type, attr->bp_type);
		if (err)
			return err;
	}
	// The attributes change only after the slot has moved, since a later release goes by
	// attr.bp_type.
	bp->attr.bp_addr = attr->bp_addr;
	bp->attr.bp_type = attr->bp_type;
	bp->attr.bp_len = attr->bp_len;
	bp->attr.disabled = attr->disabled;
	bp->hw.info = hw;
	return 0;
}

int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr)
{
	perf_event_disable(bp);
	int err = modify_user_hw_breakpoint_check(bp, attr, false);
	// Reads bp->attr, not attr: after a failed change it still holds the old settings, so a
	// breakpoint that was enabled goes on with them.
	if (!bp->attr.disabled)
		perf_event_enable(bp);
	return err;
}

void unregister_hw_breakpoint(struct perf_event *bp)
{
	if (!bp)
		return;
	perf_event_release_kernel(bp);
}

struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
						void *context)
{
	struct perf_event **cpu_events = static_cast<struct perf_event **>(kcalloc(NR_CPUS, sizeof(*cpu_events), GFP_KERNEL));
	if (!cpu_events)
		return static_cast<struct perf_event **>(ERR_PTR(-ENOMEM));
	int err = 0, cpu;
	// Keeps the set of online CPUs fixed, so none comes or goes while the loop creates an event
	// for each.
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		struct perf_event *bp = perf_event_create_kernel_counter(attr, cpu, nullptr, triggered, context);
		if (IS_ERR(bp)) {
			err = (int)PTR_ERR(bp);
			break;
		}
		cpu_events[cpu] = bp;
	}
	cpus_read_unlock();
	if (!err)
		return cpu_events;
	// Also cleans up a partly filled array: kcalloc() zeroed it, and unregister_hw_breakpoint()
	// skips the null entries of CPUs not reached or not online.
	unregister_wide_hw_breakpoint(cpu_events);
	return static_cast<struct perf_event **>(ERR_PTR(err));
}

void unregister_wide_hw_breakpoint(struct perf_event **cpu_events)
{
	int cpu;
	for_each_possible_cpu(cpu)
		unregister_hw_breakpoint(cpu_events[cpu]);
	kfree(cpu_events);
}

int init_hw_breakpoint(void)
{
	int cpu;
	for (int i = 0; i < TYPE_MAX; i++)
		bp_slot_count[i] = hw_breakpoint_slots(i);
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < TYPE_MAX; i++) {
			struct bp_slot_info *info = get_bp_info(cpu, (enum bp_type_idx)i);
			info->task_pinned_histogram = static_cast<u32 *>(kcalloc((size_t)bp_slot_count[i], sizeof(u32), GFP_KERNEL));
			if (!info->task_pinned_histogram)
				goto err;
		}
	}
	// Must precede the registration: once the PMU is known, events can be created, and their
	// reservation fails while this is false.
	bp_constraints_ready = true;
	perf_pmu_register(&hw_breakpoint_pmu, "breakpoint", PERF_TYPE_BREAKPOINT);
	return 0;
err:
	// Walks all entries, including those not yet allocated, because kfree() accepts null. The PMU
	// stays unregistered, so the core answers later requests with -ENOENT.
	for_each_possible_cpu(cpu) {
		for (int i = 0; i < TYPE_MAX; i++) {
			kfree(get_bp_info(cpu, (enum bp_type_idx)i)->task_pinned_histogram);
			get_bp_info(cpu, (enum bp_type_idx)i)->task_pinned_histogram = nullptr;
		}
	}
	return -ENOMEM;
}
