// Tick broadcast: one system-wide device that stays alive while per-CPU timers stop in deep
// idle, and wakes the CPUs that depend on it through their devices' broadcast operation.
#include <ombri/tick_device.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/interrupt.h>
#include <ombri/module.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/tick.h>
#include <ombri/tick_sched.h>
#include <ombri/timekeeping.h>

// One clock-event device ticks for CPUs whose own timers are placeholders or stop in deep idle. In
// periodic mode its handler passes each tick to the CPUs in tick_broadcast_mask. In one-shot mode
// CPUs register on idle entry, the device is programmed for the earliest of their events, and its
// handler wakes those that are due. The CPU running the handler is served by a direct call, the
// others through a broadcast operation. The masks and the device's mode are changed under one raw
// lock, which is dropped before a local tick handler runs.
struct tick_device tick_broadcast_slot;
// tick_broadcast_mask holds the CPUs the broadcast serves, and the on mask those that asked for it
// through tick_broadcast_control. The oneshot mask holds CPUs whose next event the device watches
// now. Pending marks a CPU already sent its wake-up, and force one that left idle with an expired
// event still to be delivered. The scratch mask is working space, valid only while the lock is
// held.
struct cpumask tick_broadcast_mask, tick_broadcast_on_mask, tick_broadcast_oneshot_mask,
	tick_broadcast_force_mask, tick_broadcast_pending_mask, tick_broadcast_scratch_mask;
// System-wide: a force on one CPU makes a later TICK_BROADCAST_OFF do nothing on every CPU.
bool tick_broadcast_forced_flag;

// Also taken from the device's interrupt handlers, so code that uses the plain lock call must
// already run with interrupts off.
static DEFINE_RAW_SPINLOCK(tick_broadcast_raw_lock);

namespace {

struct clock_event_device *bc_dev(void)
{
	return tick_broadcast_slot.device;
}

bool bc_is_hrtimer(const struct clock_event_device *bc)
{
	return bc && (bc->features & CLOCK_EVT_FEAT_HRTIMER);
}

bool bc_oneshot_mode(void)
{
	return tick_broadcast_slot.mode == TICKDEV_MODE_ONESHOT;
}

struct clock_event_device *local_dev(unsigned int cpu)
{
	return tick_get_device((int)cpu)->device;
}

// Hands the tick to the CPUs of `mask` through the first one's broadcast operation; the
// current CPU is taken out and told to run its own handler (unless the broadcast device is
// an hrtimer: running the tick from inside the hrtimer code would recurse into it).
bool tick_broadcast_deliver(struct cpumask *mask)
{
	bool local = false;
	unsigned int cpu = smp_processor_id();

	// The caller's mask is changed. With mask {1,2,3} on CPU 2 and a hardware device, {1,3} goes
	// to the broadcast operation and the result is true, so the caller must run the local handler
	// after unlocking.
	if (cpumask_test_cpu(cpu, mask)) {
		cpumask_clear_cpu(cpu, mask);
		local = !bc_is_hrtimer(bc_dev());
	}
	if (!cpumask_empty(mask)) {
		// One call covers the whole mask: the first CPU's operation is used for all the others
		// too.
		struct clock_event_device *td = local_dev(cpumask_first(mask));
		if (td && td->broadcast)
			td->broadcast(mask);
	}
	return local;
}

void tick_run_local_handler(void)
{
	struct clock_event_device *dev = local_dev(smp_processor_id());
	if (dev && dev->event_handler)
		dev->event_handler(dev);
}

void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
	if (bc)
		tick_start_periodic(bc, 1);
}

// The caller holds the lock. The result of programming is ignored, so the call passes force
// instead of handling a time already past, as the periodic code does with its retry loop.
void tick_broadcast_program_for(struct clock_event_device *bc, unsigned int cpu, ktime_t expires)
{
	if (!clockevent_state_oneshot(bc))
		clockevents_set_state(bc, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_next(bc, expires, true);

	// A device that can steer its interrupt follows the CPU that sleeps the shortest.
	if ((bc->features & CLOCK_EVT_FEAT_DYNIRQ) && !cpumask_equal(bc->cpumask, clockevents_cpu_mask(cpu))) {
		bc->cpumask = clockevents_cpu_mask(cpu);
		if (bc->irq >= 0)
			__irq_set_affinity((unsigned int)bc->irq, bc->cpumask, false);
	}
}

void tick_broadcast_oneshot_handler(struct clock_event_device *dev)
{
	ktime_t now, next_event = KTIME_MAX;
	unsigned int cpu, next_cpu = 0;
	bool local;

	raw_spin_lock(&tick_broadcast_raw_lock);
	// Cleared first because it is set again only if some CPU has a later event. A stale time here
	// would make an idle CPU believe the device fires early enough for it.
	dev->next_event = KTIME_MAX;
	cpumask_clear(&tick_broadcast_scratch_mask);
	now = ktime_get();
	// Splits the waiting CPUs into due and later ones. At now = 100 with events at 90, 150 and
	// 120, the first CPU is woken and marked pending, and the device is programmed for 120 on
	// behalf of the third.
	for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
		struct clock_event_device *td = local_dev(cpu);
		if (!td)
			continue;
		if (td->next_event <= now) {
			cpumask_set_cpu(cpu, &tick_broadcast_scratch_mask);
			cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
		} else if (td->next_event < next_event) {
			next_event = td->next_event;
			next_cpu = cpu;
		}
	}
	// This CPU handles its own event now; it must not skip reprogramming at idle exit.
	cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_pending_mask);
	// CPUs that left idle with an expired event are delivered along with the due ones, once, since
	// the force mask is emptied right after.
	cpumask_or(&tick_broadcast_scratch_mask, &tick_broadcast_scratch_mask, &tick_broadcast_force_mask);
	cpumask_clear(&tick_broadcast_force_mask);
	if (WARN_ON_ONCE(!cpumask_subset(&tick_broadcast_scratch_mask, cpu_online_mask)))
		cpumask_and(&tick_broadcast_scratch_mask, &tick_broadcast_scratch_mask, cpu_online_mask);
	local = tick_broadcast_deliver(&tick_broadcast_scratch_mask);
	if (next_event != KTIME_MAX)
		tick_broadcast_program_for(dev, next_cpu, next_event);
	raw_spin_unlock(&tick_broadcast_raw_lock);

	if (local)
		tick_run_local_handler();
}

// Puts the broadcast device in one-shot service of the CPUs already depending on it.
void tick_broadcast_setup_oneshot(struct clock_event_device *bc)
{
	unsigned int cpu = smp_processor_id();

	if (!bc)
		return;
	// The first call converts the device and takes over the CPUs it served. Once the handler is
	// installed, a further call only withdraws the calling CPU from one-shot service.
	if (bc->event_handler != tick_broadcast_oneshot_handler) {
		bool was_periodic = clockevent_state_periodic(bc);

		bc->event_handler = tick_broadcast_oneshot_handler;
		cpumask_copy(&tick_broadcast_scratch_mask, &tick_broadcast_mask);
		cpumask_clear_cpu(cpu, &tick_broadcast_scratch_mask);
		cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tick_broadcast_scratch_mask);
		if (was_periodic && !cpumask_empty(&tick_broadcast_scratch_mask)) {
			unsigned int i;
			clockevents_set_state(bc, CLOCK_EVT_STATE_ONESHOT);
			// The one-shot handler finds due CPUs by their own devices' next_event. CPUs that
			// lived on periodic broadcasts need a date there, or the next interrupt would not wake
			// them.
			for_each_cpu(i, &tick_broadcast_scratch_mask) {
				struct clock_event_device *td = local_dev(i);
				if (td)
					td->next_event = tick_next_jiffy_time;
			}
			tick_broadcast_program_for(bc, cpu, tick_next_jiffy_time);
		} else {
			// Nothing is waiting, so any real event of the first CPU to go idle compares as
			// earlier and programs the device.
			bc->next_event = KTIME_MAX;
		}
	} else {
		cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
		cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
	}
}

} // namespace

void tick_broadcast_periodic_handler(struct clock_event_device *dev)
{
	bool local;

	raw_spin_lock(&tick_broadcast_raw_lock);
	// A spurious interrupt of a device that was shut down meanwhile.
	if (clockevent_state_shutdown(bc_dev())) {
		raw_spin_unlock(&tick_broadcast_raw_lock);
		return;
	}
	cpumask_and(&tick_broadcast_scratch_mask, cpu_online_mask, &tick_broadcast_mask);
	local = tick_broadcast_deliver(&tick_broadcast_scratch_mask);
	// A device in one-shot state emulates the period. The next time is counted from the previous
	// event and not from now, so handling delays do not add up: with a 4 ms period, an event due
	// at 10 ms is followed by one at 14 ms.
	if (clockevent_state_oneshot(dev))
		clockevents_program_next(dev, dev->next_event + tick_period_ns, true);
	raw_spin_unlock(&tick_broadcast_raw_lock);

	// The local handler may switch this CPU to one-shot mode, which takes the lock again.
	if (local)
		tick_run_local_handler();
}

void tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_on_mask);
	cpumask_clear(&tick_broadcast_scratch_mask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&tick_broadcast_pending_mask);
	cpumask_clear(&tick_broadcast_force_mask);
}

extern "C" void rcu_init_nohz(void);

// The ticks' start-up is also where RCU learns which CPUs hand their callbacks to threads:
// before any CPU's tick runs a callback.
void tick_init(void)
{
	tick_broadcast_init();
	rcu_init_nohz();
}

struct tick_device *tick_get_broadcast_device(void)
{
	return &tick_broadcast_slot;
}

struct cpumask *tick_get_broadcast_mask(void)
{
	return &tick_broadcast_mask;
}

struct cpumask *tick_get_broadcast_oneshot_mask(void)
{
	return &tick_broadcast_oneshot_mask;
}

bool tick_device_is_broadcast(struct clock_event_device *dev)
{
	return dev && dev == bc_dev();
}

bool tick_broadcast_in_oneshot_mode(void)
{
	return bc_oneshot_mode();
}

bool tick_broadcast_oneshot_usable(void)
{
	struct clock_event_device *bc = bc_dev();
	return bc && (bc->features & CLOCK_EVT_FEAT_ONESHOT);
}

void tick_offer_broadcast_device(struct clock_event_device *dev)
{
	struct clock_event_device *cur = bc_dev();

	if ((dev->features & (CLOCK_EVT_FEAT_DUMMY | CLOCK_EVT_FEAT_PERCPU | CLOCK_EVT_FEAT_C3STOP)) ||
	    (bc_oneshot_mode() && !(dev->features & CLOCK_EVT_FEAT_ONESHOT)))
		return;
	if (cur && dev->rating <= cur->rating)
		return;
	if (!try_module_get(dev->owner))
		return;

	clockevents_swap_device(cur, dev);
	if (cur)
		cur->event_handler = clockevents_noop_handler;
	tick_broadcast_slot.device = dev;
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_broadcast_start_periodic(dev);
	// A one-shot capable broadcast device may let C3STOP CPUs go one-shot themselves.
	if (dev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_clocksource_changed();
}

// Returns -ENODEV when the device is not the broadcast device, which tells the caller that nothing
// was updated here.
int tick_broadcast_freq_update(struct clock_event_device *dev, u32 freq)
{
	int ret = -ENODEV;

	if (tick_device_is_broadcast(dev)) {
		raw_spin_lock(&tick_broadcast_raw_lock);
		ret = __clockevents_update_freq(dev, freq);
		raw_spin_unlock(&tick_broadcast_raw_lock);
	}
	return ret;
}

// Decides, while a device is being installed for a CPU, who drives its tick. A result of 1 makes
// tick_install_device return without starting the new device; 0 lets it start the local tick.
int tick_device_needs_broadcast(struct clock_event_device *dev, int cpu)
{
	struct clock_event_device *bc = bc_dev();
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&tick_broadcast_raw_lock, flags);
	if (dev->features & CLOCK_EVT_FEAT_DUMMY) {
		// A placeholder device: the CPU's tick comes from the broadcast device alone.
		dev->event_handler = tick_periodic_handler;
		if (!dev->broadcast)
			dev->broadcast = tick_broadcast;
		cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_mask);
		if (!bc_oneshot_mode())
			tick_broadcast_start_periodic(bc);
		else
			tick_broadcast_setup_oneshot(bc);
		ret = 1;
	} else {
		if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
			cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_mask);
		else if (!dev->broadcast)
			dev->broadcast = tick_broadcast;
		// Membership survives a device change only if the CPU had asked for broadcast.
		if (!cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_on_mask))
			cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_mask);

		// In one-shot mode the CPU runs on its own device and registers again at its next idle
		// entry, so marks left from the previous device must go.
		if (bc_oneshot_mode()) {
			cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
			cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_pending_mask);
			ret = 0;
		} else {
			if (cpumask_empty(&tick_broadcast_mask) && bc)
				clockevents_stop_device(bc);
			ret = bc && !bc_is_hrtimer(bc) && cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_mask);
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_raw_lock, flags);
	return ret;
}

void tick_broadcast_control(enum tick_broadcast_mode mode)
{
	unsigned int cpu = smp_processor_id();
	struct clock_event_device *dev = local_dev(cpu), *bc;
	unsigned long flags;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP) || (dev->features & CLOCK_EVT_FEAT_DUMMY))
		return;

	raw_spin_lock_irqsave(&tick_broadcast_raw_lock, flags);
	bc = bc_dev();
	// Compared with the state after the switch, so the device is started by the first CPU to join
	// and stopped by the last to leave. Going from one CPU to two changes nothing.
	bool was_empty = cpumask_empty(&tick_broadcast_mask);

	switch (mode) {
	case TICK_BROADCAST_FORCE:
		tick_broadcast_forced_flag = true;
		[[fallthrough]];
	case TICK_BROADCAST_ON:
		cpumask_set_cpu(cpu, &tick_broadcast_on_mask);
		if (!cpumask_test_cpu(cpu, &tick_broadcast_mask)) {
			cpumask_set_cpu(cpu, &tick_broadcast_mask);
			// In periodic mode the broadcast replaces the local tick at once. In one-shot mode the
			// local device runs on until idle entry shuts it down.
			if (bc && !bc_is_hrtimer(bc) && !bc_oneshot_mode())
				clockevents_stop_device(dev);
		}
		break;
	case TICK_BROADCAST_OFF:
		// Once forced, a CPU's timer is not trusted again.
		if (tick_broadcast_forced_flag)
			break;
		cpumask_clear_cpu(cpu, &tick_broadcast_on_mask);
		if (cpumask_test_cpu(cpu, &tick_broadcast_mask)) {
			cpumask_clear_cpu(cpu, &tick_broadcast_mask);
			if (!bc_oneshot_mode())
				tick_start_periodic(dev, 0);
		}
		break;
	}

	if (bc) {
		bool is_empty = cpumask_empty(&tick_broadcast_mask);
		if (is_empty && !was_empty) {
			clockevents_stop_device(bc);
		} else if (was_empty && !is_empty) {
			if (!bc_oneshot_mode())
				tick_broadcast_start_periodic(bc);
			else
				tick_broadcast_setup_oneshot(bc);
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_raw_lock, flags);
}

void tick_broadcast_oneshot_switch(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_raw_lock, flags);
	tick_broadcast_slot.mode = TICKDEV_MODE_ONESHOT;
	tick_broadcast_setup_oneshot(bc_dev());
	raw_spin_unlock_irqrestore(&tick_broadcast_raw_lock, flags);
}

int tick_broadcast_idle_transition(enum tick_broadcast_state state)
{
	struct clock_event_device *bc, *dev;
	unsigned int cpu = smp_processor_id();
	int ret = 0;
	ktime_t now;

	// A cheap test before locking; the device is read again under the lock because it can be
	// replaced in between.
	if (!bc_dev())
		return -EBUSY;
	dev = local_dev(cpu);

	raw_spin_lock(&tick_broadcast_raw_lock);
	bc = bc_dev();

	if (state == TICK_BROADCAST_ENTER) {
		// The CPU that runs the broadcast hrtimer has to stay awake for the others.
		if (bc_is_hrtimer(bc) && bc->next_event != KTIME_MAX && bc->bound_on == (int)cpu) {
			ret = -EBUSY;
			goto out;
		}
		if (!bc_oneshot_mode()) {
			ret = bc_is_hrtimer(bc) ? -EBUSY : 0;
			goto out;
		}
		// Registers only once, so a repeated entry does not shut down or program anything again.
		if (!cpumask_test_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			cpumask_set_cpu(cpu, &tick_broadcast_oneshot_mask);
			WARN_ON_ONCE(cpumask_test_cpu(cpu, &tick_broadcast_pending_mask));
			// A broadcast hrtimer that runs here, or that is about to be pulled here for
			// this CPU's earlier event, needs this CPU awake: its timer is kept.
			if (!bc_is_hrtimer(bc) || (bc->bound_on != (int)cpu && dev->next_event >= bc->next_event))
				clockevents_set_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
			if (cpumask_test_cpu(cpu, &tick_broadcast_force_mask)) {
				// A wake-up for this CPU is already owed by the next broadcast, so deep idle is
				// refused.
				ret = -EBUSY;
			} else if (dev->next_event < bc->next_event) {
				// Only an earlier event moves the device: with the broadcast due at 500, an event
				// at 300 reprograms it and one at 700 leaves it alone.
				tick_broadcast_program_for(bc, cpu, dev->next_event);
				// Programming the hrtimer binds it to the calling CPU, so bound_on has to be
				// tested after the call. The CPU now hosts the broadcast, takes its own timer back
				// and stays out of deep idle.
				if (bc_is_hrtimer(bc) && bc->bound_on == (int)cpu) {
					cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
					clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
					ret = -EBUSY;
				}
			}
		}
	} else {
		// On exit, a CPU that is not registered still has its timer running and needs nothing.
		if (cpumask_test_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
			clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
			// The broadcast already sent this CPU its wake-up: the IPI runs the event.
			if (cpumask_test_cpu(cpu, &tick_broadcast_pending_mask)) {
				cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
				goto out;
			}
			// No event was armed before idle, so there is nothing to restore.
			if (dev->next_event == KTIME_MAX)
				goto out;
			now = ktime_get();
			// Reprogramming a time already past would only re-arm at once, for ever;
			// the next broadcast handles this CPU instead.
			if (dev->next_event <= now) {
				cpumask_set_cpu(cpu, &tick_broadcast_force_mask);
				goto out;
			}
			tick_arm_event(dev->next_event, 1);
		}
	}
out:
	raw_spin_unlock(&tick_broadcast_raw_lock);
	return ret;
}

void tick_broadcast_recheck_oneshot(void)
{
	struct clock_event_device *dev = local_dev(smp_processor_id());

	if (dev && cpumask_test_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask) &&
	    clockevent_state_oneshot_stopped(dev))
		clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
}

// Removes a CPU from every service mask, so no later broadcast targets it or waits for its event.
// In periodic mode the device is stopped once it has no CPU left.
void tick_broadcast_forget_cpu(unsigned int cpu)
{
	raw_spin_lock(&tick_broadcast_raw_lock);
	cpumask_clear_cpu(cpu, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_on_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
	if (!bc_oneshot_mode() && bc_dev() && cpumask_empty(&tick_broadcast_mask))
		clockevents_stop_device(bc_dev());
	raw_spin_unlock(&tick_broadcast_raw_lock);
}

void tick_broadcast_suspend(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_raw_lock, flags);
	if (bc_dev())
		clockevents_stop_device(bc_dev());
	raw_spin_unlock_irqrestore(&tick_broadcast_raw_lock, flags);
}

// tick_resume calls this before the local resume, so the broadcast is running again when
// tick_broadcast_resume_check decides whether the CPU needs its own tick.
void tick_broadcast_resume(void)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_raw_lock, flags);
	bc = bc_dev();
	if (bc) {
		clockevents_resume_tick(bc);
		if (!cpumask_empty(&tick_broadcast_mask)) {
			if (!bc_oneshot_mode())
				tick_broadcast_start_periodic(bc);
			else
				clockevents_set_state(bc, CLOCK_EVT_STATE_ONESHOT);
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_raw_lock, flags);
}

// True means the periodic broadcast already drives this CPU, and tick_resume_local then leaves the
// local tick unstarted. In one-shot mode each CPU restarts its own device.
bool tick_broadcast_resume_check(void)
{
	if (bc_oneshot_mode())
		return false;
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
}

// The receiving end of a broadcast: runs this CPU's tick handler as if its own timer had fired.
int tick_receive_broadcast(void)
{
	struct clock_event_device *dev = local_dev(smp_processor_id());

	if (!dev)
		return -ENODEV;
	if (!dev->event_handler)
		return -EINVAL;
	dev->event_handler(dev);
	return 0;
}

// Runs on a surviving CPU. Programming the hrtimer again with the same expiry pins it to the
// caller and updates bound_on; otherwise the sleeping CPUs would depend on a timer queued on the
// dead one. With nothing armed (KTIME_MAX) there is nothing to move.
void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_raw_lock, flags);
	bc = bc_dev();
	if (bc && bc_is_hrtimer(bc) && bc->bound_on == deadcpu && bc->next_event != KTIME_MAX)
		clockevents_program_next(bc, bc->next_event, true);
	raw_spin_unlock_irqrestore(&tick_broadcast_raw_lock, flags);
}
