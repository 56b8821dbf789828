// Clock-event devices: registry, state machine, ns-to-tick conversion and programming.
#include <ombri/clockchips.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/mutex.h>
#include <ombri/bug.h>
#include <ombri/clocksource.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/printk.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>
#include <ombri/irqflags.h>
#include <ombri/timekeeping.h>

static LIST_HEAD(clockevent_device_list);
static LIST_HEAD(released_device_list);
static DEFINE_RAW_SPINLOCK(clockevents_raw_lock);

// Single-CPU masks, filled on first use; a device that names no mask serves its registrar.
static struct cpumask cpu_single_masks[NR_CPUS];

const struct cpumask *clockevents_cpu_mask(unsigned int cpu)
{
	struct cpumask *m = &cpu_single_masks[cpu];
	if (!cpumask_test_cpu(cpu, m)) {
		cpumask_clear(m);
		cpumask_set_cpu(cpu, m);
	}
	return m;
}

static u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	u64 clc = (u64)latch << evt->shift;
	u64 rnd;

	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	rnd = (u64)evt->mult - 1;

	// A shift that loses bits means the latch is beyond what the device can represent.
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ULL;

	// Round up so the programmed delta never falls short, unless that would overflow or,
	// for the upper bound, push the result past what the ticks can reach.
	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;

	clc /= evt->mult;
	return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}

static int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;

	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n",
			      clockevent_get_state(dev)))
			return -EINVAL;
		return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
	}
	return -ENOSYS;
}

void clockevents_set_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (clockevent_get_state(dev) == state)
		return;
	if (__clockevents_switch_state(dev, state))
		return;
	clockevent_set_state(dev, state);

	// A one-shot device with no conversion factor would divide by zero when programmed.
	if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
		dev->mult = 1;
}

void clockevents_stop_device(struct clock_event_device *dev)
{
	clockevents_set_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

int clockevents_resume_tick(struct clock_event_device *dev)
{
	return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

// Escalating retries from the minimum delta; the minimum itself is never enlarged.
static int clockevents_program_min_delta(struct clock_event_device *dev)
{
	for (int i = 1; i <= 10; i++) {
		u64 delta = (u64)i * dev->min_delta_ns;
		dev->next_event = ktime_get() + (ktime_t)delta;
		if (clockevent_state_shutdown(dev))
			return 0;
		dev->retries++;
		unsigned long clc = (unsigned long)((delta * dev->mult) >> dev->shift);
		if (dev->set_next_event(clc, dev) == 0)
			return 0;
	}
	return -ETIME;
}

int clockevents_program_next(struct clock_event_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;

	dev->next_event = expires;
	if (clockevent_state_shutdown(dev))
		return 0;

	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));

	if (dev->features & CLOCK_EVT_FEAT_KTIME)
		return dev->set_next_ktime(expires, dev);

	int64_t delta = expires - ktime_get();
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;

	u64 d = (u64)delta;
	if (d > dev->max_delta_ns)
		d = dev->max_delta_ns;
	if (d < dev->min_delta_ns)
		d = dev->min_delta_ns;

	unsigned long clc = (unsigned long)((d * dev->mult) >> dev->shift);
	int rc = dev->set_next_event(clc, dev);
	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

// Re-offers replaced devices; a newly registered one may have freed a place for them.
static void clockevents_notify_released(void)
{
	while (!list_empty(&released_device_list)) {
		struct clock_event_device *dev =
			list_entry(released_device_list.next, struct clock_event_device, list);
		list_del(&dev->list);
		list_add(&dev->list, &clockevent_device_list);
		tick_offer_device(dev);
	}
}

void clockevents_register_device(struct clock_event_device *dev)
{
	unsigned long flags;

	clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);

	if (!dev->cpumask) {
		WARN_ON(cpumask_weight(cpu_possible_mask) > 1);
		dev->cpumask = clockevents_cpu_mask(smp_processor_id());
	}

	raw_spin_lock_irqsave(&clockevents_raw_lock, flags);
	list_add(&dev->list, &clockevent_device_list);
	tick_offer_device(dev);
	clockevents_notify_released();
	raw_spin_unlock_irqrestore(&clockevents_raw_lock, flags);
}

void clockevents_calc_deltas(struct clock_event_device *dev, u32 freq)
{
	u64 sec;

	// Periodic-only devices are never programmed by delta.
	if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return;

	sec = dev->max_delta_ticks;
	sec /= freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_ticks > 0xFFFFFFFFUL)
		sec = 600;

	clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_calc_deltas(dev, freq);
	clockevents_register_device(dev);
}

int __clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	clockevents_calc_deltas(dev, freq);
	if (clockevent_state_oneshot(dev))
		return clockevents_program_next(dev, dev->next_event, false);
	if (clockevent_state_periodic(dev))
		return __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
	return 0;
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	// The broadcast device changes under the broadcast lock; any other one here.
	ret = tick_broadcast_freq_update(dev, freq);
	if (ret == -ENODEV)
		ret = __clockevents_update_freq(dev, freq);
	local_irq_restore(flags);
	return ret;
}

void clockevents_swap_device(struct clock_event_device *old, struct clock_event_device *new_)
{
	if (old) {
		module_put(old->owner);
		clockevents_set_state(old, CLOCK_EVT_STATE_DETACHED);
		list_del(&old->list);
		list_add(&old->list, &released_device_list);
	}
	if (new_) {
		WARN_ON(!clockevent_state_detached(new_));
		clockevents_stop_device(new_);
	}
}

void clockevents_suspend(void)
{
	struct clock_event_device *dev;

	list_for_each_entry_reverse(dev, &clockevent_device_list, list)
		if (dev->suspend && !clockevent_state_detached(dev))
			dev->suspend(dev);
}

void clockevents_resume(void)
{
	struct clock_event_device *dev;

	list_for_each_entry(dev, &clockevent_device_list, list)
		if (dev->resume && !clockevent_state_detached(dev))
			dev->resume(dev);
}

void tick_offline_cpu(unsigned int cpu)
{
	raw_spin_lock(&clockevents_raw_lock);
	tick_broadcast_forget_cpu(cpu);
	raw_spin_unlock(&clockevents_raw_lock);
}

void tick_cleanup_dead_cpu(int cpu)
{
	struct clock_event_device *dev, *tmp;
	unsigned long flags;

	raw_spin_lock_irqsave(&clockevents_raw_lock, flags);
	tick_release_cpu_device((unsigned int)cpu);
	// Released devices are offered again on the next registration; none is for a dead CPU.
	list_for_each_entry_safe(dev, tmp, &released_device_list, list)
		list_del(&dev->list);
	// The dead CPU's own devices go; shared ones and the broadcast device stay.
	list_for_each_entry_safe(dev, tmp, &clockevent_device_list, list) {
		if (cpumask_test_cpu((unsigned int)cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 &&
		    !tick_device_is_broadcast(dev)) {
			BUG_ON(!clockevent_state_detached(dev));
			list_del(&dev->list);
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_raw_lock, flags);
}

// The best unused device that could replace ced as this CPU's tick device, with a
// reference on its module; NULL when there is none.
static struct clock_event_device *clockevents_find_replacement(struct clock_event_device *ced)
{
	struct clock_event_device *dev, *newdev = NULL;

	list_for_each_entry(dev, &clockevent_device_list, list) {
		if (dev == ced || !clockevent_state_detached(dev))
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		if (!try_module_get(dev->owner))
			continue;
		if (newdev)
			module_put(newdev->owner);
		newdev = dev;
	}
	return newdev;
}

// On the CPU concerned, under the raw lock.
static int clockevents_unbind_here(struct clock_event_device *ced, int cpu)
{
	if (clockevent_state_detached(ced)) {
		list_del(&ced->list);
		return 0;
	}
	if (ced != tick_get_device(cpu)->device)
		return -EBUSY;
	struct clock_event_device *newdev = clockevents_find_replacement(ced);
	if (!newdev)
		return -EBUSY;
	tick_take_replacement(newdev);
	list_del(&ced->list);
	return 0;
}

static DEFINE_MUTEX(clockevents_sysfs_mutex);

struct ce_unbind {
	struct clock_event_device *ce;
	int res;
};

// A tick device is changed only by its own CPU, so the work runs there.
static void clockevents_unbind_fn(void *arg)
{
	struct ce_unbind *cu = (struct ce_unbind *)arg;
	int cpu = (int)smp_processor_id();

	raw_spin_lock(&clockevents_raw_lock);
	cu->res = clockevents_unbind_here(cu->ce, cpu);
	raw_spin_unlock(&clockevents_raw_lock);
}

static int clockevents_unbind_on(struct clock_event_device *ced, int cpu)
{
	struct ce_unbind cu = { ced, -ENODEV };
	// An offline CPU runs nothing and leaves the preset answer.
	smp_call_function_single(cpu, clockevents_unbind_fn, &cu, 1);
	return cu.res;
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
	mutex_lock(&clockevents_sysfs_mutex);
	int ret = clockevents_unbind_on(ced, cpu);
	mutex_unlock(&clockevents_sysfs_mutex);
	return ret;
}

ssize_t clockevents_current_device_show(int cpu, char *buf, size_t size)
{
	struct clock_event_device *dev;
	unsigned long flags;
	ssize_t count = 0;

	raw_spin_lock_irqsave(&clockevents_raw_lock, flags);
	dev = cpu < 0 ? tick_get_broadcast_device()->device : tick_get_device(cpu)->device;
	if (dev && dev->name)
		count = snprintf(buf, size, "%s\n", dev->name);
	raw_spin_unlock_irqrestore(&clockevents_raw_lock, flags);
	return count;
}

ssize_t clockevents_unbind_device_store(int cpu, const char *buf, size_t count)
{
	struct clock_event_device *iter, *ce = NULL;
	char name[CS_NAME_LEN];
	unsigned long flags;
	size_t len = count;
	ssize_t ret;

	if (!len || len >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[len - 1] == '\n')
		len--;
	if (!len)
		return -EINVAL;
	memcpy(name, buf, len);
	name[len] = 0;

	mutex_lock(&clockevents_sysfs_mutex);
	raw_spin_lock_irqsave(&clockevents_raw_lock, flags);
	ret = -ENODEV;
	list_for_each_entry(iter, &clockevent_device_list, list) {
		if (!strcmp(iter->name, name)) {
			ce = iter;
			break;
		}
	}
	if (ce) {
		if (clockevent_state_detached(ce)) {
			list_del(&ce->list);
			ret = 0;
			ce = NULL;
		} else if (ce != tick_get_device(cpu)->device) {
			ret = -EBUSY;
			ce = NULL;
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_raw_lock, flags);
	// The CPU's own tick device: unbound on that CPU, with a replacement or not at all.
	if (ce)
		ret = clockevents_unbind_on(ce, cpu);
	mutex_unlock(&clockevents_sysfs_mutex);
	return ret ? ret : (ssize_t)count;
}
