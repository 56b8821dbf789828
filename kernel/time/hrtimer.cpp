// High-resolution timers. Until a CPU can run its tick device in one-shot mode, the
// periodic tick expires them (low resolution, one tick); afterwards hrtimer_interrupt
// runs from the device programmed for the earliest timer.
#include <ombri/hrtimer.h>
#include <ombri/timerfd.h>
#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/sched_nohz.h>
#include <ombri/smp.h>
#include <ombri/softirq.h>
#include <ombri/string.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>
#include <trace/events/timer.h>

// Keeps armed timers in per-CPU queues, one for each clock and expiry context, and runs their
// callbacks when they fall due. Starting a timer picks a CPU, queues it there and programs the
// device if it became the earliest; the interrupt expires the hard queues and raises a softirq
// that expires the soft ones. Queues are ordered in their own clock, and subtracting the base
// offset gives the monotonic time used for expires_next and the device. The CPU's lock guards its
// queues but is dropped around callbacks, so base->running shows cancellers what is executing.
// Timers of a departing CPU move to the CPU that does the work.
DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_cpu_bases);
// One value for all CPUs: a tick at first, 1 ns once a CPU enters high resolution. hrtimer_forward
// uses it as the shortest interval.
unsigned int hrtimer_resolution = TICK_NSEC;
bool hrtimer_highres_allowed = true;

// Where a timer points while it moves between CPUs: lockers spin until it has arrived.
static struct hrtimer_cpu_base migration_cpu_base;
static struct hrtimer_clock_base hrtimer_migration_base = { &migration_cpu_base, 0, 0, {}, NULL, {}, NULL, 0 };

struct hrtimer_clock_desc {
	clockid_t clockid;
	ktime_t (*get_time)(void);
};

static ktime_t hrtimer_get_real(void) { return ktime_get_real(); }
static ktime_t hrtimer_get_boot(void) { return ktime_get_boottime(); }
static ktime_t hrtimer_get_tai(void) { return ktime_get_clocktai(); }

// The row number is the clock base index, since hrtimers_prepare_cpu copies by position. The first
// half serves hard timers and the second half repeats the clocks for soft ones, which is why
// hrtimer_init adds half the table size.
static constexpr hrtimer_clock_desc hrtimer_clocks[HRTIMER_MAX_CLOCK_BASES] = {
	{ CLOCK_MONOTONIC, ktime_get },
	{ CLOCK_REALTIME, hrtimer_get_real },
	{ CLOCK_BOOTTIME, hrtimer_get_boot },
	{ CLOCK_TAI, hrtimer_get_tai },
	{ CLOCK_MONOTONIC, ktime_get },
	{ CLOCK_REALTIME, hrtimer_get_real },
	{ CLOCK_BOOTTIME, hrtimer_get_boot },
	{ CLOCK_TAI, hrtimer_get_tai },
};

static struct hrtimer_cpu_base *this_cpu_base(void)
{
	return &per_cpu(hrtimer_cpu_bases, smp_processor_id());
}

static int clockid_to_hrtimer_base(clockid_t clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return HRTIMER_BASE_REALTIME;
	case CLOCK_MONOTONIC:
		return HRTIMER_BASE_MONOTONIC;
	case CLOCK_BOOTTIME:
		return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI:
		return HRTIMER_BASE_TAI;
	default:
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		return HRTIMER_BASE_MONOTONIC;
	}
}

// The timer must not be queued: clearing it would wipe the links of a node that the queue still
// holds.
void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	bool soft = mode & HRTIMER_MODE_SOFT;

	memset(timer, 0, sizeof(*timer));
	// A relative realtime timer measures an interval, which the wall clock must not stretch.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	int base = clockid_to_hrtimer_base(clock_id) + (soft ? HRTIMER_MAX_CLOCK_BASES / 2 : 0);
	timer->is_soft = soft;
	timer->is_hard = !soft;
	timer->base = &this_cpu_base()->clock_base[base];
	timerqueue_init(&timer->node);
	trace_hrtimer_init(timer, clock_id, mode);
}

// Returns with the lock of the timer's CPU base held and interrupts off; the caller releases it.
static struct hrtimer_clock_base *hrtimer_lock_base(const struct hrtimer *timer, unsigned long *flags)
{
	for (;;) {
		struct hrtimer_clock_base *base = READ_ONCE(timer->base);
		if (likely(base != &hrtimer_migration_base)) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			// The timer may have moved between reading its base and getting the lock, and then the
			// lock held is the wrong one.
			if (likely(base == timer->base))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

// The earliest (expires - offset) over the bases in `active`, skipping `exclude` (its
// successor in the queue counts instead); the timer found goes to *first.
static ktime_t next_event_in(struct hrtimer_cpu_base *cpu_base, unsigned int active,
			     const struct hrtimer *exclude, struct hrtimer **first)
{
	ktime_t expires_next = KTIME_MAX;

	active &= cpu_base->active_bases;
	while (active) {
		// Takes the lowest set bit each round, so a mask of binary 1010 visits base 1 and then
		// base 3.
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		active &= ~(1U << idx);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		if (!next)
			continue;
		struct hrtimer *timer = container_of(next, struct hrtimer, node);
		if (timer == exclude) {
			next = timerqueue_iterate_next(next);
			if (!next)
				continue;
			timer = container_of(next, struct hrtimer, node);
		}
		// Removing the offset puts timers of different clocks on the monotonic scale, where they
		// can be compared.
		ktime_t expires = hrtimer_get_expires(timer) - base->offset;
		if (expires < expires_next) {
			expires_next = expires;
			if (first)
				*first = timer;
		}
	}
	// A realtime timer set before the realtime offset is due at once, not in the past.
	return expires_next < 0 ? 0 : expires_next;
}

// Recomputes the earliest timer of each kind and returns the earlier time. While the softirq is
// pending or running, soft timers are left out, because hrtimer_softirq_action programs for them
// when it is done; counting them would keep firing the device for work already handed over.
static ktime_t hrtimer_next_expiry_update(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t soft = KTIME_MAX;

	if (!cpu_base->softirq_activated) {
		cpu_base->softirq_next_timer = NULL;
		soft = next_event_in(cpu_base, HRTIMER_ACTIVE_SOFT, NULL, &cpu_base->softirq_next_timer);
		cpu_base->softirq_expires_next = soft;
	}
	cpu_base->next_timer = NULL;
	ktime_t hard = next_event_in(cpu_base, HRTIMER_ACTIVE_HARD, NULL, &cpu_base->next_timer);
	if (hard > soft) {
		cpu_base->next_timer = cpu_base->softirq_next_timer;
		return soft;
	}
	return hard;
}

static void hrtimer_program_device(struct hrtimer_cpu_base *cpu_base, ktime_t expires)
{
	// Recorded even when the device is left alone, because later starts compare against it.
	cpu_base->expires_next = expires;
	// While an interrupt storm is being waited out, arming leaves the device alone.
	if (!cpu_base->hres_active || cpu_base->hang_detected)
		return;
	tick_arm_event(expires, 1);
}

// With skip_equal, a removal that leaves the earliest time unchanged does not touch the device.
// hrtimer_retrigger_cpu passes false to have it programmed in any case.
static void hrtimer_reprogram_all(struct hrtimer_cpu_base *cpu_base, bool skip_equal)
{
	ktime_t expires_next = hrtimer_next_expiry_update(cpu_base);
	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	hrtimer_program_device(cpu_base, expires_next);
}

// Called with the lock of the timer's CPU base held, for a timer that has become first in its
// queue. Being first there does not make it first on the CPU, so it is still compared with
// expires_next.
static void hrtimer_program_if_first(struct hrtimer *timer, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	struct hrtimer_clock_base *base = timer->base;
	ktime_t expires = hrtimer_get_expires(timer) - base->offset;

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	if (expires < 0)
		expires = 0;

	if (timer->is_soft) {
		struct hrtimer_cpu_base *timer_cpu_base = base->cpu_base;
		// While the softirq is active nothing needs doing: its handler looks for the first soft
		// timer again before it finishes.
		if (timer_cpu_base->softirq_activated || expires >= timer_cpu_base->softirq_expires_next)
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (expires >= timer_cpu_base->expires_next || !reprogram)
			return;
	}
	// Another CPU's device cannot be programmed from here, and inside the interrupt the final
	// recomputation covers every timer started by callbacks.
	if (base->cpu_base != cpu_base || cpu_base->in_hrtirq || expires >= cpu_base->expires_next)
		return;
	cpu_base->next_timer = timer;
	hrtimer_program_device(cpu_base, expires);
}

// Returns true when the timer is now the earliest in its queue. The bit in active_bases lets the
// scans pass over empty queues.
static bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, enum hrtimer_mode mode)
{
	trace_hrtimer_start(timer, mode);
	base->cpu_base->active_bases |= 1U << base->index;
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED | ((mode & HRTIMER_MODE_PINNED) ? HRTIMER_STATE_PINNED : 0));
	return timerqueue_add(&base->active, &timer->node);
}

static void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	u8 state = timer->state;

	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	// timerqueue_del returns false once the queue is empty, and the bit is then cleared to match.
	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1U << base->index);
	// Only the loss of the CPU's next timer can make the programmed time too early.
	if (reprogram && timer == cpu_base->next_timer)
		hrtimer_reprogram_all(cpu_base, true);
}

// Dequeues a queued timer; `restart` keeps it marked enqueued for a caller that re-arms
// at once, so that hrtimer_active never sees a gap.
static int hrtimer_dequeue(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart, bool keep_local)
{
	if (!(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	trace_hrtimer_cancel(timer);
	// A remote CPU is not reprogrammed: at worst its device fires early, finds nothing due and is
	// set for the next timer.
	bool reprogram = base->cpu_base == this_cpu_base() && !keep_local;
	u8 state = restart ? HRTIMER_STATE_ENQUEUED : HRTIMER_STATE_INACTIVE;
	__remove_hrtimer(timer, base, state, reprogram);
	return 1;
}

// Whether a remote CPU would have to be reprogrammed for this timer.
static bool hrtimer_check_target(const struct hrtimer *timer, const struct hrtimer_clock_base *new_base)
{
	ktime_t expires = hrtimer_get_expires(timer) - new_base->offset;
	// If the target's next event is at 5 ms and this timer is due at 3 ms, the answer is true and
	// hrtimer_pick_base keeps the timer on the calling CPU.
	return expires < new_base->cpu_base->expires_next;
}

// Entered with the lock of the old base held and returns with the lock of the base it returns.
// Unpinned timers may go to another CPU, but only if that CPU's device already fires early enough;
// otherwise the calling CPU takes them.
static struct hrtimer_clock_base *hrtimer_pick_base(struct hrtimer *timer, struct hrtimer_clock_base *base, bool pinned)
{
	struct hrtimer_cpu_base *this_base = this_cpu_base();
	struct hrtimer_cpu_base *new_cpu_base = this_base;
	unsigned int basenum = base->index;

	if (timer_migration_switch && !pinned)
		new_cpu_base = &per_cpu(hrtimer_cpu_bases, get_nohz_timer_target());
again:
	struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[basenum];
	if (base != new_base) {
		// A running callback keeps its base, so that cancel finds it running.
		if (unlikely(hrtimer_callback_running(timer)))
			return base;
		// Parked before the old lock is released, so nobody can lock the timer through a base it
		// is leaving.
		WRITE_ONCE(timer->base, &hrtimer_migration_base);
		raw_spin_unlock(&base->cpu_base->lock);
		raw_spin_lock(&new_base->cpu_base->lock);
		// Checked only under the target's lock, since its expires_next may have changed until
		// then. The second pass aims at this CPU and cannot come back here, so the loop ends.
		if (new_cpu_base != this_base && hrtimer_check_target(timer, new_base)) {
			raw_spin_unlock(&new_base->cpu_base->lock);
			raw_spin_lock(&base->cpu_base->lock);
			new_cpu_base = this_base;
			WRITE_ONCE(timer->base, base);
			goto again;
		}
		WRITE_ONCE(timer->base, new_base);
	} else if (new_cpu_base != this_base && hrtimer_check_target(timer, new_base)) {
		// The timer is already on the remote base, but it is now due before that CPU's next event
		// and has to come home.
		new_cpu_base = this_base;
		goto again;
	}
	return new_base;
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode)
{
	unsigned long flags;

	// The soft flag must agree with the one given to hrtimer_init, which fixed the half of the
	// bases the timer lives in.
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) ^ !timer->is_soft);
	struct hrtimer_clock_base *base = hrtimer_lock_base(timer, &flags);
	struct hrtimer_cpu_base *this_base = this_cpu_base();
	// Re-arming this CPU's first timer: the reprogramming happens once, after enqueueing.
	bool force_local = base->cpu_base == this_base && this_base->next_timer == timer;

	hrtimer_dequeue(timer, base, true, force_local);
	// A relative time becomes absolute in the base's own clock; the safe addition saturates
	// instead of wrapping to a negative expiry.
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	struct hrtimer_clock_base *new_base = force_local ? base : hrtimer_pick_base(timer, base, mode & HRTIMER_MODE_PINNED);
	bool first = enqueue_hrtimer(timer, new_base, mode);
	if (force_local) {
		// The new expiry may be later than the old one, so another timer can now be first. If this
		// one moves from 2 ms to 9 ms and another is due at 5 ms, the device is set to 5 ms.
		ktime_t next = hrtimer_next_expiry_update(this_base);
		if (next != this_base->expires_next)
			hrtimer_program_device(this_base, next);
	} else if (first) {
		hrtimer_program_if_first(timer, true);
	}
	raw_spin_unlock_irqrestore(&new_base->cpu_base->lock, flags);
}

// Moves the expiry past now in whole intervals and returns how many were added. With expiry 100,
// now 350 and interval 100, two intervals lead to 300, which is still past, so a third gives 400
// and the result is 3. A timer not yet due stays as it is and yields 0.
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 0;
	ktime_t delta = now - hrtimer_get_expires(timer);

	if (delta < 0)
		return 0;
	// Changing the expiry of a queued timer would break the order of the queue. In its own
	// callback the timer is already dequeued, so forwarding works there.
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < (ktime_t)hrtimer_resolution)
		interval = hrtimer_resolution;
	if (delta >= interval) {
		orun = (u64)(delta / interval);
		ktime_t incr = (ktime_t)orun * interval;
		timer->node.expires = ktime_add_safe(timer->node.expires, incr);
		timer->_softexpires = ktime_add_safe(timer->_softexpires, incr);
		if (hrtimer_get_expires(timer) > now)
			return orun;
	}
	// The correction for an exact multiple: the timer must end up after now.
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun + 1;
}

// Takes no lock. The pinned bit alone does not count as active, because it outlives the expiry.
bool hrtimer_active(const struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned int seq;

	do {
		base = READ_ONCE(timer->base);
		seq = read_seqcount_begin(&base->seq);
		if ((READ_ONCE(timer->state) & ~HRTIMER_STATE_PINNED) != HRTIMER_STATE_INACTIVE ||
		    READ_ONCE(base->running) == timer)
			return true;
	} while (read_seqcount_retry(&base->seq, seq) || base != READ_ONCE(timer->base));
	// Reached only if neither the sequence count nor the base changed during the checks, so the
	// two readings belong together.
	return false;
}

// Returns 1 if the timer was dequeued, 0 if it was not active, and -1 if its callback is running
// and cannot be stopped.
int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	unsigned long flags;
	int ret = -1;

	if (!hrtimer_active(timer))
		return 0;
	struct hrtimer_clock_base *base = hrtimer_lock_base(timer, &flags);
	if (!hrtimer_callback_running(timer))
		ret = hrtimer_dequeue(timer, base, false, false);
	raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return ret;
}

// Waits for a running callback and also removes a timer that the callback re-armed. It must not be
// called from the timer's own callback, nor while holding a lock the callback needs, or the loop
// never ends.
int hrtimer_cancel(struct hrtimer *timer)
{
	int ret;
	while ((ret = hrtimer_try_to_cancel(timer)) < 0)
		cpu_relax();
	return ret;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	unsigned long flags;
	(void)adjust;
	struct hrtimer_clock_base *base = hrtimer_lock_base(timer, &flags);
	// Negative once the expiry has passed.
	ktime_t rem = hrtimer_get_expires(timer) - base->get_time();
	raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return rem;
}

ktime_t hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	ktime_t expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	// In high resolution the device is already programmed for these timers, so the answer stays
	// KTIME_MAX.
	if (!cpu_base->hres_active) {
		unsigned int active = cpu_base->softirq_activated ? HRTIMER_ACTIVE_HARD : HRTIMER_ACTIVE_ALL;
		expires = next_event_in(cpu_base, active, NULL, NULL);
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

// The counterpart for high resolution: tells when the CPU would next be needed if the excluded
// timer were not there. In low resolution it returns KTIME_MAX.
ktime_t hrtimer_next_event_without(const struct hrtimer *exclude)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	ktime_t expires = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (cpu_base->hres_active) {
		unsigned int active = cpu_base->softirq_activated ? HRTIMER_ACTIVE_HARD : HRTIMER_ACTIVE_ALL;
		expires = next_event_in(cpu_base, active, exclude, NULL);
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

static ktime_t hrtimer_sync_offsets(struct hrtimer_cpu_base *base)
{
	ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;
	ktime_t now = tk_now_and_offsets(&base->clock_was_set_seq, offs_real, offs_boot, offs_tai);

	// Soft bases run on the same clocks as the hard ones, so they must get the same offsets, or a
	// clock change would reach only half of the timers.
	base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

static void hrtimer_run_one(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base,
			    struct hrtimer *timer, unsigned long flags, ktime_t now)
{
	// Set before the queued state is cleared below, so hrtimer_active finds the timer either
	// queued or running.
	base->running = timer;
	// Makes the switch from queued to running atomic for hrtimer_active.
	raw_write_seqcount_begin(&base->seq);
	raw_write_seqcount_end(&base->seq);
	// The pinned bit is kept for a possible restart. Nothing is reprogrammed, because the expiry
	// path sets the device after all callbacks.
	__remove_hrtimer(timer, base, timer->state & HRTIMER_STATE_PINNED, false);
	enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

	// The callback runs without the lock, so it can start or cancel timers on this CPU itself.
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	trace_hrtimer_expire_entry(timer, now);
	enum hrtimer_restart restart = fn(timer);
	trace_hrtimer_expire_exit(timer);
	raw_spin_lock_irq(&cpu_base->lock);

	// The callback may have re-armed the timer itself; then it is queued already. A pinned
	// timer stays pinned when it restarts, or quiescing its CPU would move it.
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base,
				(timer->state & HRTIMER_STATE_PINNED) ? HRTIMER_MODE_ABS_PINNED : HRTIMER_MODE_ABS);
	// Marks the step from running back to idle or queued, so a reader that saw the old state and
	// then no running timer has to retry.
	raw_write_seqcount_begin(&base->seq);
	raw_write_seqcount_end(&base->seq);
	WARN_ON_ONCE(base->running != timer);
	base->running = NULL;
}

// Called with the CPU base lock held, which is dropped for each callback. Bases that become active
// meanwhile are not visited in this pass, but the next recomputation of the expiry counts them.
static void hrtimer_expire_bases(struct hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long flags,
				 unsigned int active_mask)
{
	unsigned int active = cpu_base->active_bases & active_mask;

	while (active) {
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		active &= ~(1U << idx);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		ktime_t basenow = now + base->offset;
		struct timerqueue_node *node;
		// The head is fetched afresh each time, because the queue may have changed while the lock
		// was dropped.
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);
			// Timers run from their soft expiry on, while the device is set for the hard one, so
			// one interrupt can serve several. With soft 100, hard 150 and now 120, a timer runs
			// early along with the one that caused the interrupt.
			if (basenow < hrtimer_get_softexpires(timer))
				break;
			hrtimer_run_one(cpu_base, base, timer, flags, basenow);
		}
	}
}

// Hands due soft timers to the softirq. Setting the soft expiry to KTIME_MAX keeps it from being
// raised twice and lets the handler install a new first timer afterwards.
static void hrtimer_raise_soft_if_due(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
	if (now >= cpu_base->softirq_expires_next) {
		cpu_base->softirq_expires_next = KTIME_MAX;
		cpu_base->softirq_activated = 1;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}
}

// Expires what is due and programs the next event, going round again if that event has passed
// meanwhile. hrtimers_move_cpu also calls it directly with a null device, and the CPU's own tick
// device is used then.
void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	unsigned long flags;
	int retries = 0;

	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	// The event that brought us here is spent; until the device is programmed again below,
	// nothing is due on it.
	if (!dev)
		dev = tick_get_device((int)smp_processor_id())->device;
	if (dev)
		dev->next_event = KTIME_MAX;
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t entry_time, now, expires_next;
	entry_time = now = hrtimer_sync_offsets(cpu_base);
	for (;;) {
		// Timers started by callbacks on this CPU now leave the device alone; it is programmed
		// once, after the last callback.
		cpu_base->in_hrtirq = 1;
		cpu_base->expires_next = KTIME_MAX;
		hrtimer_raise_soft_if_due(cpu_base, now);
		hrtimer_expire_bases(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
		expires_next = hrtimer_next_expiry_update(cpu_base);
		cpu_base->expires_next = expires_next;
		cpu_base->in_hrtirq = 0;
		raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
		// Zero means the event was accepted, which also ends an earlier hang.
		if (!tick_arm_event(expires_next, 0)) {
			cpu_base->hang_detected = 0;
			return;
		}
		// The next event is already past: go round again, at most three times in all.
		raw_spin_lock_irqsave(&cpu_base->lock, flags);
		// The callbacks took time and may have set the clock, so both the time and the offsets are
		// read again.
		now = hrtimer_sync_offsets(cpu_base);
		cpu_base->nr_retries++;
		if (++retries >= 3)
			break;
	}
	cpu_base->nr_hangs++;
	// From here on hrtimer_program_device leaves the device alone, so new timers cannot shorten
	// the pause programmed below. The flag goes when a later interrupt arms the device
	// successfully.
	cpu_base->hang_detected = 1;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	ktime_t delta = now - entry_time;
	if ((unsigned int)delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = (unsigned int)delta;
	// Leave the machine at least the time the interrupt took, at most 100 ms.
	if (delta > 100 * NSEC_PER_MSEC)
		expires_next = now + 100 * NSEC_PER_MSEC;
	else
		expires_next = now + delta;
	tick_arm_event(expires_next, 1);
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
	}
}

// On failure the CPU stays in low resolution and the periodic tick goes on expiring its timers.
static void hrtimer_enter_highres(void)
{
	struct hrtimer_cpu_base *base = this_cpu_base();

	if (tick_highres_setup(hrtimer_interrupt)) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return;
	}
	// Set before the steps below, because hrtimer_program_device and hrtimer_retrigger_cpu do
	// nothing to the device without it.
	base->hres_active = 1;
	hrtimer_resolution = 1;
	tick_sched_timer_start();
	hrtimer_retrigger_cpu();
}

// The low-resolution path. Once the CPU has switched it returns at once, since hrtimer_interrupt
// does the work from then on.
void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	unsigned long flags;

	if (cpu_base->hres_active)
		return;
	if (tick_want_oneshot_switch(!hrtimer_highres_allowed)) {
		hrtimer_enter_highres();
		// Timers already due are not run here: the switch has programmed the device for the
		// earliest timer, and its interrupt expires them.
		return;
	}
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_sync_offsets(cpu_base);
	hrtimer_raise_soft_if_due(cpu_base, now);
	hrtimer_expire_bases(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// Finds the first soft timer after the soft queues have changed. With reprogram false only the
// bookkeeping is updated and the device is left to the caller.
static void hrtimer_soft_program(struct hrtimer_cpu_base *cpu_base, bool reprogram)
{
	struct hrtimer *first = NULL;
	ktime_t soft = next_event_in(cpu_base, HRTIMER_ACTIVE_SOFT, NULL, &first);
	if (soft == KTIME_MAX || !first)
		return;
	cpu_base->softirq_next_timer = first;
	hrtimer_program_if_first(first, reprogram);
}

void hrtimer_softirq_action(struct softirq_action *h)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	unsigned long flags;
	(void)h;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_sync_offsets(cpu_base);
	hrtimer_expire_bases(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);
	// Must be cleared before hrtimer_soft_program, because hrtimer_program_if_first ignores soft
	// timers while it is set.
	cpu_base->softirq_activated = 0;
	hrtimer_soft_program(cpu_base, true);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// Needed after a clock set: with a changed offset the same expiry falls at another monotonic time,
// so the programmed event may be wrong. In low resolution each tick reads the offsets anyway.
void hrtimer_retrigger_cpu(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	unsigned long flags;

	if (!cpu_base->hres_active)
		return;
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	hrtimer_sync_offsets(cpu_base);
	hrtimer_reprogram_all(cpu_base, false);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

static void hrtimer_retrigger_fn(void *arg)
{
	(void)arg;
	hrtimer_retrigger_cpu();
}

// Every CPU in high resolution has its next event to recompute against the new offsets.
void hrtimer_clocks_changed(void)
{
	on_each_cpu(hrtimer_retrigger_fn, NULL, 1);
	// Timers read as files and armed to be cancelled by a clock set learn of it now.
	timerfd_clock_was_set();
}

static void hrtimer_clock_change_fn(struct work_struct *work)
{
	(void)work;
	hrtimer_clocks_changed();
}

static DECLARE_WORK(hrtimer_clock_change_work, hrtimer_clock_change_fn);

// For callers that cannot wait for other CPUs: on_each_cpu must not be called with interrupts
// disabled, so a worker calls it. A request made while the work is still pending joins it.
void hrtimer_clocks_changed_later(void)
{
	queue_work(system_wq, &hrtimer_clock_change_work);
}

// This CPU is corrected at once, the others through the work queue.
void hrtimers_resume(void)
{
	hrtimer_retrigger_cpu();
	hrtimer_clocks_changed_later();
}

// Must run before the CPU's bases are used. It resets the queues without looking at them, so
// timers from an earlier life of the CPU must have been moved away by then.
int hrtimers_prepare_cpu(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_cpu_bases, cpu);

	raw_spin_lock_init(&cpu_base->lock);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *b = &cpu_base->clock_base[i];
		b->cpu_base = cpu_base;
		// Doubles as the bit number in active_bases.
		b->index = i;
		b->clockid = hrtimer_clocks[i].clockid;
		b->get_time = hrtimer_clocks[i].get_time;
		seqcount_init(&b->seq);
		b->running = NULL;
		timerqueue_init_head(&b->active);
	}
	cpu_base->cpu = cpu;
	cpu_base->active_bases = 0;
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->in_hrtirq = 0;
	cpu_base->softirq_activated = 0;
	cpu_base->next_timer = NULL;
	cpu_base->softirq_next_timer = NULL;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	return 0;
}

// Called with both CPU base locks held. Each round takes the head out of the old queue, so pinned
// timers that stay need a queue of their own; left in place, the first of them would be fetched
// forever.
static void hrtimer_move_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base,
			      bool move_pinned, bool offline)
{
	struct timerqueue_head keep;
	struct timerqueue_node *node;

	timerqueue_init_head(&keep);
	// A CPU that is offline cannot be in the middle of a callback; one that is merely being
	// quiesced can.
	BUG_ON(offline && old_base->running);
	while ((node = timerqueue_getnext(&old_base->active))) {
		struct hrtimer *timer = container_of(node, struct hrtimer, node);
		bool pinned = timer->state & HRTIMER_STATE_PINNED;
		// Still marked enqueued while it moves, so that hrtimer_active stays true.
		__remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, false);
		if (pinned && !move_pinned) {
			timerqueue_add(&keep, &timer->node);
			continue;
		}
		timer->base = new_base;
		// Queued without the pinned flag: the timer has lost its CPU and may migrate freely the
		// next time it is started.
		enqueue_hrtimer(timer, new_base, HRTIMER_MODE_ABS);
	}
	while ((node = timerqueue_getnext(&keep))) {
		struct hrtimer *timer = container_of(node, struct hrtimer, node);
		timerqueue_del(&keep, node);
		enqueue_hrtimer(timer, old_base, HRTIMER_MODE_ABS_PINNED);
	}
}

// Pulls the timers of scpu over to the calling CPU. Pinned ones come along only if move_pinned is
// set.
static void hrtimers_move_cpu(unsigned int scpu, bool move_pinned)
{
	struct hrtimer_cpu_base *new_base = this_cpu_base();
	struct hrtimer_cpu_base *old_base = &per_cpu(hrtimer_cpu_bases, scpu);
	bool offline = !(scpu < nr_cpu_ids && cpumask_test_cpu(scpu, cpu_online_mask));
	unsigned long flags;

	if (old_base == new_base)
		return;
	// Interrupts stay off until the moved timers have been expired and programmed, so this CPU's
	// timer interrupt cannot try to take a lock held here.
	local_irq_save(flags);
	raw_spin_lock(&new_base->lock);
	raw_spin_lock(&old_base->lock);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		hrtimer_move_list(&old_base->clock_base[i], &new_base->clock_base[i], move_pinned, offline);
	// Only the soft bookkeeping is updated, because hrtimer_interrupt programs the device below
	// and in low resolution the next tick finds the timers.
	hrtimer_soft_program(new_base, false);
	raw_spin_unlock(&old_base->lock);
	raw_spin_unlock(&new_base->lock);
	// A CPU in high resolution has a tick device; expire what is due and reprogram it.
	if (new_base->hres_active)
		hrtimer_interrupt(NULL);
	local_irq_restore(flags);
}

int hrtimers_dead_cpu(unsigned int cpu)
{
	BUG_ON(cpu < nr_cpu_ids && cpumask_test_cpu(cpu, cpu_online_mask));
	tick_sched_timer_cancel((int)cpu);
	// A softirq raised while moving overdue soft timers waits until the move is complete and runs
	// when bottom halves are enabled again.
	local_bh_disable();
	hrtimers_move_cpu(cpu, true);
	local_bh_enable();
	return 0;
}

// Empties a CPU that stays online, so its pinned timers remain. The argument points to the number
// of that CPU, and the timers go to the CPU this runs on.
void hrtimer_quiesce_cpu(void *cpup)
{
	hrtimers_move_cpu(*(unsigned int *)cpup, false);
}

// Prepares only the CPU it runs on; any other needs its own hrtimers_prepare_cpu call first.
void hrtimers_init(void)
{
	hrtimers_prepare_cpu(smp_processor_id());
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_softirq_action);
}

// Switching it off makes hrtimer_run_queues pass true to tick_want_oneshot_switch. A value that
// cannot be parsed leaves the setting unchanged and is reported as not handled.
static int __init setup_hrtimer_hres(char *str)
{
	return kstrtobool(str, &hrtimer_highres_allowed) == 0;
}
__setup("highres=", setup_hrtimer_hres);
