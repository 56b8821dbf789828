// The ARM CPU PMU layer around a CPU driver's register callbacks: the perf operations with
// group validation, event mapping, counter period and delta arithmetic, the overflow
// interrupt's plumbing, CPU hot-plug and CPU power-management hooks, and registration.
#include <ombri/bitops.h>
#include <ombri/device.h>
#include <ombri/sched_clock.h>
#include <asm/page.h>
#include <ombri/cpu_pm.h>
#include <ombri/cpuhotplug.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/percpu.h>
#include <ombri/perf/arm_pmu.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sysfs.h>

// Connects the perf core to the register callbacks a CPU driver fills in. A PMU is allocated with
// the perf operations set, gets its driver's callbacks and its interrupts, and is then registered;
// from there an event is mapped and checked against its group at init, takes a counter in add, is
// programmed by start, and has its count folded in by stop, read or the interrupt. Each CPU has
// its own pmu_hw_events, which records the counters in use and the event on each. Interrupts stay
// off until the hot-plug hook has set the CPU's owner slot.
#define PMU_PFX "hw perfevents: "

namespace {

// The PMU serving each CPU: the overflow interrupt's per-CPU cookie points here.
DEFINE_PER_CPU(struct arm_pmu *, cpu_pmu_owner);
// The interrupt requested for each CPU, 0 when none; a PPI's users are counted from it.
DEFINE_PER_CPU(int, cpu_pmu_irq);
// Set by the first successful registration and not replaced by later ones; perf_pmu_name and
// perf_num_counters answer from it.
struct arm_pmu *first_cpu_pmu;

// The value serves both as the largest count and as the mask that wraps counter arithmetic to the
// event's width.
u64 armpmu_max_period(struct perf_event *event)
{
	return (event->hw.flags & ARMPMU_EVT_64BIT) ? ~0ULL : 0xFFFFFFFFULL;
}

// The config packs three byte-wide indexes, so 0x010002 means cache 2, operation 0, result 1. An
// index out of range is -EINVAL; a combination the table lacks is -ENOENT, which lets
// armpmu_event_init decline the event.
int armpmu_map_cache_event(const unsigned int (*cache_map)[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
							  [PERF_COUNT_HW_CACHE_RESULT_MAX],
			   u64 config)
{
	unsigned int cache_type = (unsigned int)(config & 0xff);
	unsigned int cache_op = (unsigned int)((config >> 8) & 0xff);
	unsigned int cache_result = (unsigned int)((config >> 16) & 0xff);
	if (cache_type >= PERF_COUNT_HW_CACHE_MAX || cache_op >= PERF_COUNT_HW_CACHE_OP_MAX ||
	    cache_result >= PERF_COUNT_HW_CACHE_RESULT_MAX)
		return -EINVAL;
	if (!cache_map)
		return -ENOENT;
	unsigned int ret = (*cache_map)[cache_type][cache_op][cache_result];
	if (ret == CACHE_OP_UNSUPPORTED)
		return -ENOENT;
	return (int)ret;
}

int armpmu_map_hw_event(const unsigned int (*event_map)[PERF_COUNT_HW_MAX], u64 config)
{
	if (config >= PERF_COUNT_HW_MAX)
		return -EINVAL;
	if (!event_map)
		return -ENOENT;
	unsigned int mapping = (*event_map)[config];
	return mapping == HW_OP_UNSUPPORTED ? -ENOENT : (int)mapping;
}

} // namespace

// The PMU's own type and raw events carry the hardware event number in config, so they are masked
// and returned without any table. The generic types go through the maps, either of which may be
// null.
int armpmu_map_event(struct perf_event *event, const unsigned int (*event_map)[PERF_COUNT_HW_MAX],
		     const unsigned int (*cache_map)[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
						    [PERF_COUNT_HW_CACHE_RESULT_MAX],
		     u32 raw_event_mask)
{
	u64 config = event->attr.config;
	int type = (int)event->attr.type;
	if (type == event->pmu->type || type == PERF_TYPE_RAW)
		return (int)(config & raw_event_mask);
	switch (type) {
	case PERF_TYPE_HARDWARE:
		return armpmu_map_hw_event(event_map, config);
	case PERF_TYPE_HW_CACHE:
		return armpmu_map_cache_event(cache_map, config);
	}
	return -ENOENT;
}

// Loads the counter with minus the events left, so that it overflows when they have happened: with
// 1000 left, a 32-bit counter starts at 0xFFFFFC18. Returns 1 when a period has completed, which
// the interrupt handler takes as the cue for a sample.
int armpmu_event_set_period(struct perf_event *event)
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	struct hw_perf_event *hwc = &event->hw;
	s64 left = local64_read(&hwc->period_left);
	s64 period = (s64)hwc->sample_period;
	u64 max_period = armpmu_max_period(event);
	int ret = 0;
	// A whole period or more behind: the backlog is dropped and a fresh period starts.
	if (unlikely(left <= -period)) {
		left = period;
		local64_set(&hwc->period_left, left);
		hwc->last_period = (u64)period;
		ret = 1;
	}
	// A smaller overshoot is carried into the next period to keep the average rate: with period
	// 1000 and left at -30, the next one runs 970 events.
	if (unlikely(left <= 0)) {
		left += period;
		local64_set(&hwc->period_left, left);
		hwc->last_period = (u64)period;
		ret = 1;
	}
	// Half the counter's range: an interrupt served late still finds the counter short of
	// wrapping a second time, so no overflow goes unseen.
	if ((u64)left > (max_period >> 1))
		left = (s64)(max_period >> 1);
	// Kept in step with the value written below, so the next armpmu_event_update measures from
	// this starting point. The upper bits a 32-bit counter lacks fall away in that function's
	// mask.
	local64_set(&hwc->prev_count, -left);
	armpmu->write_counter(event, (u64)(-left) & max_period);
	perf_event_update_userpage(event);
	return ret;
}

u64 armpmu_event_update(struct perf_event *event)
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	struct hw_perf_event *hwc = &event->hw;
	u64 max_period = armpmu_max_period(event);
	u64 prev_raw_count, new_raw_count;
	// The overflow interrupt may update the same event between the read and the exchange. The
	// exchange then fails and the loop starts over, so no stretch of counting is added twice.
	do {
		prev_raw_count = (u64)local64_read(&hwc->prev_count);
		new_raw_count = armpmu->read_counter(event);
	} while (local64_cmpxchg(&hwc->prev_count, (s64)prev_raw_count, (s64)new_raw_count) != (s64)prev_raw_count);
	// The mask makes a wrapped counter come out right: from 0xFFFFFFF0 to 0x10 is 0x20 events for
	// a 32-bit event.
	u64 delta = (new_raw_count - prev_raw_count) & max_period;
	local64_add((s64)delta, &event->count);
	// This may take period_left to zero or below, which is how armpmu_event_set_period sees that
	// the period is over.
	local64_sub((s64)delta, &hwc->period_left);
	return new_raw_count;
}

namespace {

void armpmu_read(struct perf_event *event) { armpmu_event_update(event); }

// The flags are ignored: the count is folded in on every real stop. The counter is disabled first
// so that the value read is final, and the state bit makes a second stop do nothing.
void armpmu_stop(struct perf_event *event, int)
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	struct hw_perf_event *hwc = &event->hw;
	if (!(hwc->state & PERF_HES_STOPPED)) {
		armpmu->disable(event);
		armpmu_event_update(event);
		hwc->state |= PERF_HES_STOPPED | PERF_HES_UPTODATE;
	}
}

// The period is loaded whatever the flags say; PERF_EF_RELOAD just adds the check that the count
// was up to date. Loading comes before enabling, or the counter would run on from its old value.
void armpmu_start(struct perf_event *event, int flags)
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	struct hw_perf_event *hwc = &event->hw;
	if (flags & PERF_EF_RELOAD)
		WARN_ON_ONCE(!(hwc->state & PERF_HES_UPTODATE));
	// Clearing the stopped bit is what lets the next armpmu_stop do its work.
	hwc->state = 0;
	armpmu_event_set_period(event);
	armpmu->enable(event);
}

// Undoes armpmu_add on the same CPU. The index must stay valid until the end, since both the stop
// and clear_event_idx find the counter through it.
void armpmu_del(struct perf_event *event, int)
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	struct pmu_hw_events *hw_events = armpmu_hw_events_of(armpmu, (int)smp_processor_id());
	struct hw_perf_event *hwc = &event->hw;
	int idx = hwc->idx;
	armpmu_stop(event, PERF_EF_UPDATE);
	hw_events->events[idx] = nullptr;
	armpmu->clear_event_idx(hw_events, event);
	perf_event_update_userpage(event);
	hwc->idx = -1;
}

int armpmu_add(struct perf_event *event, int flags)
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	int cpu = (int)smp_processor_id();
	struct pmu_hw_events *hw_events = armpmu_hw_events_of(armpmu, cpu);
	struct hw_perf_event *hwc = &event->hw;
	// A PMU may serve some of the CPUs only; elsewhere its counters must not be touched.
	if (!cpumask_test_cpu((unsigned int)cpu, &armpmu->supported_cpus))
		return -ENOENT;
	int idx = armpmu->get_event_idx(hw_events, event);
	if (idx < 0)
		return idx;
	// The index goes in before the disable, because the driver's callback picks the counter by it.
	// The counter is then quiet before the interrupt handler can find the event in the table.
	event->hw.idx = idx;
	armpmu->disable(event);
	hw_events->events[idx] = event;
	// Marked stopped and up to date, so the check in armpmu_start passes and a stop without a
	// start has no effect.
	hwc->state = PERF_HES_STOPPED | PERF_HES_UPTODATE;
	if (flags & PERF_EF_START)
		armpmu_start(event, PERF_EF_RELOAD);
	perf_event_update_userpage(event);
	return 0;
}

// Tells whether the event fits beside those already placed in hw_events, and claims a counter
// there if it needs one. Software events and events that are not about to run pass without a
// counter; an event of another hardware PMU fails the group.
bool validate_event(struct pmu *pmu, struct pmu_hw_events *hw_events, struct perf_event *event)
{
	if (event->event_caps & PERF_EV_CAP_SOFTWARE)
		return true;
	if (event->pmu != pmu)
		return false;
	if (event->state < PERF_EVENT_STATE_OFF)
		return true;
	if (event->state == PERF_EVENT_STATE_OFF && !event->attr.enable_on_exec)
		return true;
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	return armpmu->get_event_idx(hw_events, event) >= 0;
}

// Rehearses scheduling the whole group at once: leader, siblings and the new event claim counters
// in an empty scratch table, so neither the real table nor a register changes. A group that could
// never fit is refused here instead of never being counted.
int validate_group(struct perf_event *event)
{
	struct perf_event *sibling, *leader = event->group_leader;
	struct pmu_hw_events fake_pmu = {};
	if (!validate_event(event->pmu, &fake_pmu, leader))
		return -EINVAL;
	if (event == leader)
		return 0;
	list_for_each_entry(sibling, &leader->sibling_list, sibling_list)
		if (!validate_event(event->pmu, &fake_pmu, sibling))
			return -EINVAL;
	if (!validate_event(event->pmu, &fake_pmu, event))
		return -EINVAL;
	return 0;
}

int __hw_perf_event_init(struct perf_event *event)
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	struct hw_perf_event *hwc = &event->hw;
	// Cleared before map_event, which may set the 64-bit flag here; the period below and the group
	// check both depend on that flag.
	hwc->flags = 0;
	int mapping = armpmu->map_event(event);
	if (mapping < 0)
		return mapping;
	hwc->idx = -1;
	hwc->config_base = 0;
	hwc->config = 0;
	hwc->event_base = 0;
	if (armpmu->set_event_filter && armpmu->set_event_filter(hwc, &event->attr))
		return -EOPNOTSUPP;
	// ORed in after the filter, which may assign config_base afresh as the PMUv3 one does. The
	// group check reads the event number from here.
	hwc->config_base |= (unsigned long)mapping;
	if (!is_sampling_event(event)) {
		// A counting event still needs interrupts to fold in the counter before it wraps:
		// half the range leaves the handler time to run.
		hwc->sample_period = armpmu_max_period(event) >> 1;
		// For a 32-bit event this is 0x7FFFFFFF.
		hwc->last_period = hwc->sample_period;
		local64_set(&hwc->period_left, (s64)hwc->sample_period);
	}
	return validate_group(event);
}

// Returning -ENOENT tells the perf core to offer the event to another PMU, while other errors are
// final. An event with cpu -1 is bound to no CPU and is not checked against the mask.
int armpmu_event_init(struct perf_event *event)
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	if (event->cpu != -1 && !cpumask_test_cpu((unsigned int)event->cpu, &armpmu->supported_cpus))
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	// A first mapping that just asks whether the event belongs here. Other errors surface from the
	// second mapping in __hw_perf_event_init.
	if (armpmu->map_event(event) == -ENOENT)
		return -ENOENT;
	return __hw_perf_event_init(event);
}

void armpmu_enable(struct pmu *pmu)
{
	struct arm_pmu *armpmu = to_arm_pmu(pmu);
	int cpu = (int)smp_processor_id();
	struct pmu_hw_events *hw_events = armpmu_hw_events_of(armpmu, cpu);
	if (!cpumask_test_cpu((unsigned int)cpu, &armpmu->supported_cpus))
		return;
	// find_first_bit returns the size when no bit is set, so the PMU stays stopped while no
	// counter is in use.
	if (find_first_bit(hw_events->used_mask, (unsigned long)armpmu->num_events) < (unsigned long)armpmu->num_events)
		armpmu->start(armpmu);
}

void armpmu_disable(struct pmu *pmu)
{
	struct arm_pmu *armpmu = to_arm_pmu(pmu);
	if (!cpumask_test_cpu(smp_processor_id(), &armpmu->supported_cpus))
		return;
	armpmu->stop(armpmu);
}

// A zero keeps the event from being scheduled on this CPU.
int armpmu_filter_match(struct perf_event *event)
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	if (!cpumask_test_cpu(smp_processor_id(), &armpmu->supported_cpus))
		return 0;
	return armpmu->filter_match ? armpmu->filter_match(event) : 1;
}

// Prints the CPUs as a list, for example 0-3 for the first four.
ssize_t cpus_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct arm_pmu *armpmu = to_arm_pmu(static_cast<struct pmu *>(dev_get_drvdata(dev)));
	return snprintf(buf, PAGE_SIZE, "%*pbl\n", cpumask_pr_args(&armpmu->supported_cpus));
}

struct device_attribute dev_attr_cpus = __ATTR(cpus, 0444, cpus_show, nullptr);
struct attribute *armpmu_common_attrs[] = {&dev_attr_cpus.attr, nullptr};
// Without a group name the attribute sits directly in the PMU's device directory.
const struct attribute_group armpmu_common_attr_group = {.name = nullptr, .is_visible = nullptr,
							 .attrs = armpmu_common_attrs};

// The cookie is the address of a per-CPU slot, not the PMU itself, so one request can serve every
// CPU of a PPI. The time taken is reported to the perf core, which lowers the sampling rate if
// handlers run too long.
irqreturn_t armpmu_dispatch_irq(int irq, void *dev)
{
	struct arm_pmu *armpmu = *static_cast<struct arm_pmu **>(dev);
	if (WARN_ON_ONCE(!armpmu))
		return IRQ_NONE;
	u64 start_clock = sched_clock();
	irqreturn_t ret = armpmu->handle_irq(armpmu);
	u64 finish_clock = sched_clock();
	perf_sample_event_took(finish_clock - start_clock);
	return ret;
}

// Fills in the operations the perf core calls; the register callbacks stay null until the CPU
// driver's init sets them. On failure nothing is left allocated.
struct arm_pmu *__armpmu_alloc(gfp_t flags)
{
	auto *pmu = static_cast<struct arm_pmu *>(kzalloc(sizeof(struct arm_pmu), flags));
	if (!pmu) {
		pr_info(PMU_PFX "failed to allocate PMU device!\n");
		return nullptr;
	}
	pmu->hw_events = static_cast<struct pmu_hw_events *>(kcalloc(NR_CPUS, sizeof(struct pmu_hw_events), flags));
	if (!pmu->hw_events) {
		pr_info(PMU_PFX "failed to allocate per-cpu PMU data.\n");
		kfree(pmu);
		return nullptr;
	}
	pmu->pmu.pmu_enable = armpmu_enable;
	pmu->pmu.pmu_disable = armpmu_disable;
	pmu->pmu.event_init = armpmu_event_init;
	pmu->pmu.add = armpmu_add;
	pmu->pmu.del = armpmu_del;
	pmu->pmu.start = armpmu_start;
	pmu->pmu.stop = armpmu_stop;
	pmu->pmu.read = armpmu_read;
	pmu->pmu.filter_match = armpmu_filter_match;
	pmu->pmu.attr_groups = pmu->attr_groups;
	// Tells the perf core that the system may have several CPU PMUs, each serving part of the
	// CPUs.
	pmu->pmu.capabilities = PERF_PMU_CAP_HETEROGENEOUS_CPUS;
	pmu->attr_groups[ARMPMU_ATTR_GROUP_COMMON] = &armpmu_common_attr_group;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct pmu_hw_events *events = &pmu->hw_events[cpu];
		raw_spin_lock_init(&events->pmu_lock);
		events->percpu_pmu = pmu;
	}
	return pmu;
}

int armpmu_cpu_online_hook(unsigned int cpu, struct hlist_node *node)
{
	struct arm_pmu *pmu = hlist_entry_safe(node, struct arm_pmu, node);
	if (!cpumask_test_cpu(cpu, &pmu->supported_cpus))
		return 0;
	if (pmu->reset)
		pmu->reset(pmu);
	// The owner is set before the interrupt is enabled, as armpmu_dispatch_irq follows this slot
	// at once.
	per_cpu(cpu_pmu_owner, cpu) = pmu;
	int irq = pmu->hw_events[cpu].irq;
	if (irq) {
		if (irq_is_percpu_devid((unsigned int)irq))
			enable_percpu_irq((unsigned int)irq, IRQ_TYPE_NONE);
		else
			enable_irq((unsigned int)irq);
	}
	return 0;
}

// Mirrors the online hook: the interrupt goes off before the owner slot is cleared.
int armpmu_cpu_offline_hook(unsigned int cpu, struct hlist_node *node)
{
	struct arm_pmu *pmu = hlist_entry_safe(node, struct arm_pmu, node);
	if (!cpumask_test_cpu(cpu, &pmu->supported_cpus))
		return 0;
	int irq = pmu->hw_events[cpu].irq;
	if (irq) {
		if (irq_is_percpu_devid((unsigned int)irq))
			disable_percpu_irq((unsigned int)irq);
		else
			disable_irq_nosync((unsigned int)irq);
	}
	per_cpu(cpu_pmu_owner, cpu) = nullptr;
	return 0;
}

int armpmu_pm_notifier(struct notifier_block *b, unsigned long cmd, void *)
{
	struct arm_pmu *armpmu = container_of(b, struct arm_pmu, cpu_pm_nb);
	int cpu = (int)smp_processor_id();
	struct pmu_hw_events *hw_events = armpmu_hw_events_of(armpmu, cpu);
	if (!cpumask_test_cpu((unsigned int)cpu, &armpmu->supported_cpus))
		return NOTIFY_DONE;
	// The power-down lost the registers: a PMU back from it starts from reset.
	if (cmd == CPU_PM_EXIT && armpmu->reset)
		armpmu->reset(armpmu);
	// With no counter in use there is nothing to save or restore.
	if (find_first_bit(hw_events->used_mask, (unsigned long)armpmu->num_events) >=
	    (unsigned long)armpmu->num_events)
		return NOTIFY_OK;
	switch (cmd) {
	case CPU_PM_ENTER:
		armpmu->stop(armpmu);
		// Stopping each event folds its count into memory before the registers can be lost.
		for (int idx = 0; idx < armpmu->num_events; idx++)
			if (hw_events->events[idx])
				armpmu_stop(hw_events->events[idx], PERF_EF_UPDATE);
		return NOTIFY_OK;
	// A failed entry is undone like an exit, but without the reset above, since the power-down did
	// not happen.
	case CPU_PM_EXIT:
	case CPU_PM_ENTER_FAILED:
		// Each counter is reloaded from its period_left first; the PMU as a whole is switched on
		// last.
		for (int idx = 0; idx < armpmu->num_events; idx++)
			if (hw_events->events[idx])
				armpmu_start(hw_events->events[idx], PERF_EF_RELOAD);
		armpmu->start(armpmu);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

} // namespace

struct arm_pmu *armpmu_alloc(void) { return __armpmu_alloc(GFP_KERNEL); }
// For callers that cannot sleep.
struct arm_pmu *armpmu_alloc_atomic(void) { return __armpmu_alloc(GFP_ATOMIC); }

void armpmu_free(struct arm_pmu *pmu)
{
	kfree(pmu->hw_events);
	kfree(pmu);
}

// Binds an interrupt to a CPU's owner slot. An ordinary interrupt belongs to one CPU and is
// requested for each; a PPI has one number for all CPUs, so the first CPU requests it and the
// others only record it. Zero means no interrupt and succeeds.
int armpmu_request_irq(int irq, int cpu)
{
	int err = 0;
	const irq_handler_t handler = armpmu_dispatch_irq;
	if (!irq)
		return 0;
	if (!irq_is_percpu_devid((unsigned int)irq)) {
		unsigned long irq_flags;
		err = irq_force_affinity((unsigned int)irq, cpumask_of((unsigned int)cpu));
		// With a single possible CPU the interrupt can go nowhere else, so failing to set its
		// affinity does no harm.
		if (err && num_possible_cpus() > 1) {
			pr_warn(PMU_PFX "unable to set irq affinity (irq=%d, cpu=%u)\n", irq, cpu);
			goto err_out;
		}
		irq_flags = IRQF_PERCPU | IRQF_NOBALANCING | IRQF_NO_THREAD;
		// Must come before request_irq, which would otherwise enable the line before the online
		// hook has set the owner.
		irq_set_status_flags((unsigned int)irq, IRQ_NOAUTOEN);
		err = request_irq((unsigned int)irq, handler, irq_flags, "arm-pmu", per_cpu_ptr(&cpu_pmu_owner, cpu));
	} else {
		bool in_use = false;
		unsigned int c;
		for_each_possible_cpu(c)
			if (per_cpu(cpu_pmu_irq, c) == irq)
				in_use = true;
		if (!in_use)
			err = request_percpu_irq((unsigned int)irq, handler, "arm-pmu", &cpu_pmu_owner);
	}
	if (err)
		goto err_out;
	// Recorded only on success, so armpmu_free_irq passes over a CPU whose request failed.
	per_cpu(cpu_pmu_irq, cpu) = irq;
	return 0;
err_out:
	pr_err(PMU_PFX "unable to request IRQ%d for ARM PMU counters\n", irq);
	return err;
}

void armpmu_free_irq(int irq, int cpu)
{
	if (per_cpu(cpu_pmu_irq, cpu) == 0)
		return;
	if (WARN_ON(irq != per_cpu(cpu_pmu_irq, cpu)))
		return;
	if (!irq_is_percpu_devid((unsigned int)irq)) {
		free_irq((unsigned int)irq, per_cpu_ptr(&cpu_pmu_owner, cpu));
	} else {
		int users = 0;
		unsigned int c;
		for_each_possible_cpu(c)
			if (per_cpu(cpu_pmu_irq, c) == irq)
				users++;
		// This CPU's slot is still set and counts as a user, so one means it is the last.
		if (users == 1)
			free_percpu_irq((unsigned int)irq, &cpu_pmu_owner);
	}
	per_cpu(cpu_pmu_irq, cpu) = 0;
}

// The interrupts must already be requested: adding the hot-plug instance runs the online hook on
// CPUs that are up, which resets their counters and enables their interrupts. The perf
// registration comes last, as events may arrive as soon as it returns. A failure unwinds in
// reverse.
int armpmu_register(struct arm_pmu *pmu)
{
	int ret = cpuhp_state_add_instance(CPUHP_AP_PERF_ARM_STARTING, &pmu->node);
	if (ret)
		return ret;
	pmu->cpu_pm_nb.notifier_call = armpmu_pm_notifier;
	ret = cpu_pm_register_notifier(&pmu->cpu_pm_nb);
	if (ret)
		goto out_remove;
	// Without a filter the perf core must turn away events that ask to exclude user, kernel or
	// other modes.
	if (!pmu->set_event_filter)
		pmu->pmu.capabilities |= PERF_PMU_CAP_NO_EXCLUDE;
	// The -1 asks the perf core to assign the type number that armpmu_map_event compares with.
	ret = perf_pmu_register(&pmu->pmu, pmu->name, -1);
	if (ret)
		goto out_unregister;
	if (!first_cpu_pmu)
		first_cpu_pmu = pmu;
	pr_info(PMU_PFX "enabled with %s PMU driver, %d counters available\n", pmu->name, pmu->num_events);
	return 0;
out_unregister:
	cpu_pm_unregister_notifier(&pmu->cpu_pm_nb);
out_remove:
	cpuhp_state_remove_instance_nocalls(CPUHP_AP_PERF_ARM_STARTING, &pmu->node);
	return ret;
}

int armpmu_hotplug_setup(void)
{
	int ret = cpuhp_setup_state_multi(CPUHP_AP_PERF_ARM_STARTING, "perf/arm/pmu:starting", armpmu_cpu_online_hook,
					  armpmu_cpu_offline_hook);
	if (ret)
		pr_err(PMU_PFX "CPU hotplug notifier for ARM PMU could not be registered: %d\n", ret);
	return ret;
}
// This initcall level runs before device_initcall, so the state exists when a PMU driver adds its
// instance.
subsys_initcall(armpmu_hotplug_setup);

const char *perf_pmu_name(void) { return first_cpu_pmu ? first_cpu_pmu->name : nullptr; }
int perf_num_counters(void) { return first_cpu_pmu ? first_cpu_pmu->num_events : 0; }
