// Tick devices: which clock-event device drives each CPU's tick, the periodic tick at HZ,
// its one-shot emulation, and the switch to one-shot operation.
#include <ombri/profile.h>
#include <ombri/tick_device.h>
#include <asm/irq.h>
#include <ombri/interrupt.h>
#include <ombri/sched_clock.h>
#include <ombri/tick_sched.h>
#include <ombri/spinlock.h>
#include <asm/ptrace.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/loadavg.h>
#include <ombri/module.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/seqlock.h>
#include <ombri/smp.h>
#include <ombri/tick.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
int tick_jiffies_cpu = TICK_DUTY_BOOT;
ktime_t tick_next_jiffy_time;
ktime_t tick_period_ns;
DEFINE_SEQLOCK(jiffies_seq);

void clockevents_noop_handler(struct clock_event_device *dev)
{
	(void)dev;
}

struct tick_device *tick_get_device(int cpu)
{
	return per_cpu_ptr(&tick_cpu_device, cpu);
}

// Advances jiffies by one period on the duty CPU; every CPU runs its per-tick work.
static void tick_do_periodic_work(int cpu)
{
	if (tick_jiffies_cpu == cpu) {
		write_seqlock(&jiffies_seq);
		tick_next_jiffy_time += tick_period_ns;
		jiffies_advance(1);
		calc_global_load(1);
		write_sequnlock(&jiffies_seq);
		tk_tick_update();
	}
	struct pt_regs *regs = get_irq_regs();
	update_process_times(regs && user_mode(regs));
	profile_tick(CPU_PROFILING);
}

void tick_periodic_handler(struct clock_event_device *dev)
{
	int cpu = smp_processor_id();
	ktime_t next = dev->next_event;

	tick_do_periodic_work(cpu);

	// The CPU may have switched to one-shot operation from inside the tick.
	if (dev->event_handler != tick_periodic_handler)
		return;
	if (!clockevent_state_oneshot(dev))
		return;
	for (;;) {
		next += tick_period_ns;
		if (!clockevents_program_next(dev, next, false))
			return;
		// Missed a period: account it only when time comes from a real counter, or the
		// loop would advance time by itself.
		if (timekeeping_valid_for_hres())
			tick_do_periodic_work(cpu);
	}
}

void tick_start_periodic(struct clock_event_device *dev, int broadcast)
{
	ktime_t next;
	unsigned int seq;

	dev->event_handler = broadcast ? tick_broadcast_periodic_handler : tick_periodic_handler;
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return;

	if ((dev->features & CLOCK_EVT_FEAT_PERIODIC) && !tick_broadcast_in_oneshot_mode()) {
		clockevents_set_state(dev, CLOCK_EVT_STATE_PERIODIC);
		return;
	}

	do {
		seq = read_seqbegin(&jiffies_seq);
		next = tick_next_jiffy_time;
	} while (read_seqretry(&jiffies_seq, seq));

	clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
	while (clockevents_program_next(dev, next, false))
		next += tick_period_ns;
}

static void tick_install_device(struct tick_device *td, struct clock_event_device *newdev, int cpu)
{
	struct clock_event_device *olddev = td->device;
	void (*handler)(struct clock_event_device *) = NULL;
	ktime_t next_event = 0;

	if (!olddev) {
		if (tick_jiffies_cpu == TICK_DUTY_BOOT) {
			tick_jiffies_cpu = cpu;
			tick_next_jiffy_time = ktime_get();
			tick_period_ns = NSEC_PER_SEC / HZ;
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = olddev->event_handler;
		next_event = olddev->next_event;
		olddev->event_handler = clockevents_noop_handler;
	}

	td->device = newdev;
	if (!cpumask_equal(newdev->cpumask, clockevents_cpu_mask((unsigned int)cpu)) && newdev->irq >= 0)
		__irq_set_affinity((unsigned int)newdev->irq, clockevents_cpu_mask((unsigned int)cpu), false);

	// A stand-in for broadcast, or a CPU already served by the broadcast device.
	if (tick_device_needs_broadcast(newdev, cpu))
		return;

	if (td->mode == TICKDEV_MODE_PERIODIC) {
		tick_start_periodic(newdev, 0);
	} else {
		tick_oneshot_setup(newdev, handler, next_event);
	}
}

static bool cpumask_is_only(const struct cpumask *m, int cpu)
{
	return m && cpumask_weight(m) == 1 && cpumask_test_cpu((unsigned int)cpu, m);
}

bool tick_device_is_better(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	if (!curdev || newdev->rating > curdev->rating)
		return true;
	// A different mask wins only for a device of this CPU alone over a shared one: two
	// shared devices with different masks would otherwise displace each other for ever,
	// since the loser is offered again at once.
	return !bitmap_equal(cpumask_bits(newdev->cpumask), cpumask_bits(curdev->cpumask), nr_cpumask_bits) &&
	       cpumask_is_only(newdev->cpumask, smp_processor_id()) &&
	       !cpumask_is_only(curdev->cpumask, smp_processor_id());
}

static bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu)
{
	if (!cpumask_test_cpu((unsigned int)cpu, newdev->cpumask))
		return false;
	// A device emulated by an hrtimer cannot drive the tick that runs the hrtimers: it can
	// only stand in for broadcast.
	if (newdev->features & CLOCK_EVT_FEAT_HRTIMER)
		return false;
	if (cpumask_is_only(newdev->cpumask, cpu))
		return true;
	// A shared device would need its interrupt steered here, which is not offered yet.
	if (newdev->irq >= 0)
		return false;
	if (curdev && cpumask_is_only(curdev->cpumask, cpu))
		return false;
	return true;
}

void tick_offer_device(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	struct tick_device *td = tick_get_device(cpu);
	struct clock_event_device *curdev = td->device;

	if (!tick_check_percpu(curdev, newdev, cpu) || !tick_device_is_better(curdev, newdev)) {
		tick_offer_broadcast_device(newdev);
		return;
	}
	if (!try_module_get(newdev->owner))
		return;

	// The broadcast device doubling as this CPU's placeholder is not handed back.
	if (tick_device_is_broadcast(curdev)) {
		clockevents_stop_device(curdev);
		curdev = NULL;
	}
	clockevents_swap_device(curdev, newdev);
	tick_install_device(td, newdev, cpu);
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_clock_check_local();
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	return tick_check_percpu(curdev, newdev, cpu) && tick_device_is_better(curdev, newdev);
}

void tick_take_replacement(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	struct tick_device *td = tick_get_device(cpu);

	clockevents_swap_device(td->device, newdev);
	tick_install_device(td, newdev, cpu);
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_clock_check_local();
}

int tick_arm_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->device;

	if (!dev)
		return -ENODEV;
	if (expires == KTIME_MAX) {
		clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
		return 0;
	}
	if (clockevent_state_oneshot_stopped(dev))
		clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
	return clockevents_program_next(dev, expires, force);
}

int tick_enter_oneshot_mode(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = tick_get_device(smp_processor_id());
	struct clock_event_device *dev = td->device;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}

	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
	tick_broadcast_oneshot_switch();
	return 0;
}

bool tick_oneshot_usable(void)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->device;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return false;
	return !(dev->features & CLOCK_EVT_FEAT_C3STOP) || tick_broadcast_oneshot_usable();
}

int tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->device;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP))
		return 0;
	return tick_broadcast_idle_transition(state);
}

int tick_oneshot_setup(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
		       ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_set_state(newdev, CLOCK_EVT_STATE_ONESHOT);
	return clockevents_program_next(newdev, next_event, true);
}

void tick_oneshot_resume(void)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->device;

	if (!dev)
		return;
	clockevents_set_state(dev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_next(dev, ktime_get(), true);
}

int tick_highres_setup(void (*handler)(struct clock_event_device *))
{
	return tick_enter_oneshot_mode(handler);
}

int tick_oneshot_mode_active(void)
{
	// The answer is the running CPU's tick device, read there: a caller that could move
	// would read a device its owner may be switching.
	preempt_disable();
	int oneshot = tick_get_device(smp_processor_id())->mode == TICKDEV_MODE_ONESHOT;
	preempt_enable();
	return oneshot;
}

void tick_suspend_local(void)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->device;

	if (dev)
		clockevents_stop_device(dev);
}

void tick_resume_local(void)
{
	struct tick_device *td = tick_get_device(smp_processor_id());
	struct clock_event_device *dev = td->device;

	if (!dev)
		return;
	clockevents_resume_tick(dev);
	if (tick_broadcast_resume_check())
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_start_periodic(dev, 0);
	else
		tick_oneshot_resume();
}

void tick_suspend_device(void)
{
	tick_suspend_local();
	tick_broadcast_suspend();
}

void tick_resume(void)
{
	tick_broadcast_resume();
	tick_resume_local();
}

unsigned int tick_frozen_cpus;
static DEFINE_RAW_SPINLOCK(tick_freeze_raw_lock);

void tick_freeze(void)
{
	raw_spin_lock(&tick_freeze_raw_lock);
	tick_frozen_cpus++;
	if (tick_frozen_cpus == num_online_cpus()) {
		system_state = SYSTEM_SUSPEND;
		sched_clock_on_suspend();
		tk_suspend();
	} else {
		tick_suspend_local();
	}
	raw_spin_unlock(&tick_freeze_raw_lock);
}

void tick_unfreeze(void)
{
	raw_spin_lock(&tick_freeze_raw_lock);
	if (tick_frozen_cpus == num_online_cpus()) {
		tk_resume();
		sched_clock_on_resume();
		system_state = SYSTEM_RUNNING;
	} else {
		tick_resume_local();
	}
	tick_frozen_cpus--;
	raw_spin_unlock(&tick_freeze_raw_lock);
}

void tick_release_cpu_device(unsigned int cpu)
{
	struct tick_device *td = tick_get_device((int)cpu);
	struct clock_event_device *dev = td->device;

	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		// Forced: the dead CPU cannot shut its own timer down any more.
		clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
		clockevents_swap_device(dev, NULL);
		dev->event_handler = clockevents_noop_handler;
		td->device = NULL;
	}
}

void tick_handover_do_timer(void)
{
	if (tick_jiffies_cpu == (int)smp_processor_id()) {
		unsigned int cpu = cpumask_first(cpu_online_mask);
		tick_jiffies_cpu = cpu < nr_cpu_ids ? (int)cpu : TICK_DUTY_NONE;
	}
}
