// The timer wheel. Each CPU has a standard base and a pinned-deferrable base; unpinned
// deferrable timers of all CPUs share one global base that the jiffies CPU services.
#include <ombri/posix-timers.h>
#include <ombri/timer.h>
#include <ombri/kernel_stat.h>
#include <ombri/sched.h>
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/cpumask.h>
#include <ombri/hrtimer.h>
#include <ombri/irqflags.h>
#include <ombri/ktime.h>
#include <ombri/mutex.h>
#include <ombri/preempt.h>
#include <ombri/sched_nohz.h>
#include <ombri/softirq.h>
#include <ombri/tick.h>
#include <ombri/atomic.h>
#include <ombri/cpu.h>
#include <ombri/workqueue.h>
#include <ombri/hardirq.h>
#include <ombri/irq_work.h>
#define TRACE_EVENT_CREATE
#include <trace/events/timer.h>

DEFINE_PER_CPU(timer_base_pair, cpu_timer_bases);
struct timer_base timer_base_deferrable;
// Latches that the global deferrable base is due, so that one CPU services it.
static atomic_t global_deferrable_due;

int sysctl_timer_migration = 1;
bool timer_migration_switch;
bool timer_nohz_switch;
static DEFINE_MUTEX(timer_switch_mutex);

static_assert(WHEEL_TIMEOUT_CUTOFF == 1056964608UL, "wheel horizon");
static_assert(WHEEL_TIMEOUT_MAX == 1040187392UL, "clamped timeout");
static_assert(WHEEL_SIZE == 576, "nine levels of 64 buckets");

static bool cpu_is_online(unsigned int cpu)
{
	return cpu < nr_cpu_ids && cpumask_test_cpu(cpu, cpu_online_mask);
}

static struct timer_base *cpu_base_of(unsigned int cpu, unsigned int idx)
{
	return &per_cpu(cpu_timer_bases, cpu)[idx];
}

static struct timer_base *timer_base_for(u32 tflags, unsigned int cpu)
{
	if (!(tflags & TIMER_DEFERRABLE))
		return cpu_base_of(cpu, BASE_STD);
	if (!(tflags & TIMER_PINNED))
		return &timer_base_deferrable;
	return cpu_base_of(cpu, BASE_DEF);
}

static unsigned int timer_get_idx(const struct timer_list *timer)
{
	return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

static void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, void *key)
{
	(void)name;
	(void)key;
	timer->entry.pprev = NULL;
	timer->function = func;
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->flags = flags | smp_processor_id();
	trace_timer_init(timer);
}

// The timer's base, locked. A timer on its way between bases has TIMER_MIGRATING set
// until the new base's lock is held, so we wait that out and re-check after locking.
static struct timer_base *timer_lock_base(struct timer_list *timer, unsigned long *flags)
{
	for (;;) {
		u32 tf = READ_ONCE(timer->flags);
		if (!(tf & TIMER_MIGRATING)) {
			struct timer_base *base = timer_base_for(tf, tf & TIMER_CPUMASK);
			raw_spin_lock_irqsave(&base->lock, *flags);
			if (READ_ONCE(timer->flags) == tf)
				return base;
			raw_spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

// A base that slept through jiffies may lag; enqueueing against a stale clock would put
// new timers into buckets too far in the future.
static void timer_base_catch_up(struct timer_base *base)
{
	if (!base->clk_stale)
		return;
	base->clk_stale = base->idle;
	unsigned long jnow = jiffies;
	if (time_before(jnow, base->base_clk + 2))
		return;
	if (time_after(base->next_due, jnow)) {
		base->base_clk = jnow;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_due, base->base_clk)))
			return;
		base->base_clk = base->next_due;
	}
}

static unsigned int calc_index(unsigned long expires, unsigned int lvl)
{
	// Round up to the level's granularity, so that the timer never fires early.
	expires = (expires + LVL_GRAN(lvl) - 1) >> LVL_SHIFT(lvl);
	return lvl * LVL_SIZE + (expires & (LVL_SIZE - 1));
}

static unsigned int wheel_bucket_index(unsigned long expires, unsigned long clk)
{
	unsigned long delta = expires - clk;

	if ((long)delta < 0)
		return clk & (LVL_SIZE - 1);
	if (delta < LVL_START(1))
		return expires & (LVL_SIZE - 1);
	if (delta >= WHEEL_TIMEOUT_CUTOFF)
		return calc_index(clk + WHEEL_TIMEOUT_MAX, LVL_DEPTH - 1);
	unsigned int lvl = 1;
	while (delta >= LVL_START(lvl + 1))
		lvl++;
	return calc_index(expires, lvl);
}

static void wheel_insert(struct timer_base *base, struct timer_list *timer, unsigned int idx)
{
	hlist_add_head(&timer->entry, base->buckets + idx);
	__set_bit(idx, base->pending_bits);
	timer_set_idx(timer, idx);
	trace_timer_start(timer, timer->expires, timer->flags);
}

static void kick_idle_base_cpu(struct timer_base *base, struct timer_list *timer)
{
	if (!timer_nohz_switch || (timer->flags & TIMER_DEFERRABLE))
		return;
	if (base->idle && time_before(timer->expires, base->next_due)) {
		// Never below base_clk: a later catch-up must not move the clock backwards.
		base->next_due = time_before(timer->expires, base->base_clk) ? base->base_clk : timer->expires;
		wake_up_nohz_cpu((int)base->cpu);
	}
}

static void wheel_add(struct timer_base *base, struct timer_list *timer)
{
	wheel_insert(base, timer, wheel_bucket_index(timer->expires, base->base_clk));
	kick_idle_base_cpu(base, timer);
}

static int wheel_remove_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	unsigned int idx = timer_get_idx(timer);
	struct hlist_node *entry = &timer->entry;
	if (!entry->next && entry->pprev == &base->buckets[idx].first)
		__clear_bit(idx, base->pending_bits);
	__hlist_del(entry);
	entry->next = (struct hlist_node *)LIST_POISON2;
	if (clear_pending)
		entry->pprev = NULL;
	trace_timer_cancel(timer);
	return 1;
}

// Moves a timer to `new_base` under the old base's lock, which is dropped; returns the
// new base, locked. The migrating flag keeps lockers off the timer while no lock holds it.
static struct timer_base *timer_migrate(struct timer_list *timer, struct timer_base *base,
					struct timer_base *new_base, u32 cpu)
{
	timer->flags |= TIMER_MIGRATING;
	raw_spin_unlock(&base->lock);
	raw_spin_lock(&new_base->lock);
	WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | cpu);
	return new_base;
}

enum { MOD_TIMER_PENDING_ONLY = 1, MOD_TIMER_REDUCE = 2 };

static int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned int idx = UINT_MAX;
	unsigned long clk = 0, flags;
	struct timer_base *base;
	int ret = 0;

	BUG_ON(!timer->function);

	if (timer_pending(timer)) {
		long diff = (long)(timer->expires - expires);
		if (!diff)
			return 1;
		if ((options & MOD_TIMER_REDUCE) && diff <= 0)
			return 1;
		base = timer_lock_base(timer, &flags);
		timer_base_catch_up(base);
		if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) &&
		    time_before_eq(timer->expires, expires)) {
			ret = 1;
			goto out_unlock;
		}
		clk = base->base_clk;
		idx = wheel_bucket_index(expires, clk);
		// Same bucket: only the expiry changes, no relinking.
		if (idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE) || time_after(timer->expires, expires))
				timer->expires = expires;
			ret = 1;
			goto out_unlock;
		}
	} else {
		base = timer_lock_base(timer, &flags);
		timer_base_catch_up(base);
	}

	ret = wheel_remove_pending(timer, base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY))
		goto out_unlock;

	{
		unsigned int cpu = smp_processor_id();
		if (timer_migration_switch && !(timer->flags & TIMER_PINNED))
			cpu = (unsigned int)get_nohz_timer_target();
		struct timer_base *new_base = timer_base_for(timer->flags, cpu);
		// A timer whose callback runs stays put, so that del_timer_sync finds it running.
		if (base != new_base && base->running != timer) {
			base = timer_migrate(timer, base, new_base, new_base->cpu);
			timer_base_catch_up(base);
		} else if (base == new_base && (timer->flags & TIMER_CPUMASK) != base->cpu) {
			// A deferrable timer found the global base from its initial CPU; it now
			// names the base it sits on. Either value leads lockers to this base.
			WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_CPUMASK) | base->cpu);
		}
	}

	timer->expires = expires;
	if (idx != UINT_MAX && clk == base->base_clk) {
		wheel_insert(base, timer, idx);
		kick_idle_base_cpu(base, timer);
	} else {
		wheel_add(base, timer);
	}

out_unlock:
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, 0);
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int timer_reduce(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_REDUCE);
}

void add_timer(struct timer_list *timer)
{
	BUG_ON(timer_pending(timer));
	__mod_timer(timer, timer->expires, 0);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	unsigned long flags;

	BUG_ON(timer_pending(timer) || !timer->function);
	struct timer_base *new_base = timer_base_for(timer->flags, (unsigned int)cpu);
	struct timer_base *base = timer_lock_base(timer, &flags);
	if (base != new_base)
		base = timer_migrate(timer, base, new_base, (u32)cpu);
	timer_base_catch_up(base);
	wheel_add(base, timer);
	raw_spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(struct timer_list *timer)
{
	unsigned long flags;
	int ret = 0;

	if (timer_pending(timer)) {
		struct timer_base *base = timer_lock_base(timer, &flags);
		ret = wheel_remove_pending(timer, base, true);
		raw_spin_unlock_irqrestore(&base->lock, flags);
	}
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
	unsigned long flags;
	int ret = -1;
	struct timer_base *base = timer_lock_base(timer, &flags);
	if (base->running != timer)
		ret = wheel_remove_pending(timer, base, true);
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int del_timer_sync(struct timer_list *timer)
{
	WARN_ON(in_irq() && !(timer->flags & TIMER_IRQSAFE));
	for (;;) {
		int ret = try_to_del_timer_sync(timer);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

static void timer_invoke(struct timer_list *timer, void (*fn)(struct timer_list *), unsigned long baseclk)
{
	int count = preempt_count();

	trace_timer_expire_entry(timer, baseclk);
	fn(timer);
	trace_timer_expire_exit(timer);
	if (count != preempt_count()) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN(1, "timer: %pS preempt leak: %08x -> %08x\n", fn, count, preempt_count());
		}
		// Repair, so that one broken callback does not poison the rest of the softirq.
		preempt_count_set((u64)count);
	}
}

static void expire_timers(struct timer_base *base, struct hlist_head *head)
{
	while (!hlist_empty(head)) {
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);
		void (*fn)(struct timer_list *) = timer->function;

		base->running = timer;
		__hlist_del(&timer->entry);
		timer->entry.next = (struct hlist_node *)LIST_POISON2;
		timer->entry.pprev = NULL;
		if (timer->flags & TIMER_IRQSAFE) {
			raw_spin_unlock(&base->lock);
			timer_invoke(timer, fn, base->base_clk - 1);
			raw_spin_lock(&base->lock);
		} else {
			raw_spin_unlock_irq(&base->lock);
			timer_invoke(timer, fn, base->base_clk - 1);
			raw_spin_lock_irq(&base->lock);
		}
		base->running = NULL;
	}
}

static void hlist_move_all(struct hlist_head *from, struct hlist_head *to)
{
	to->first = from->first;
	if (to->first)
		to->first->pprev = &to->first;
	from->first = NULL;
}

// Distance from `clk` (a bucket position within the level) to the next pending bucket of
// the level starting at `offset`, wrapping round; -1 when the level is empty.
static int next_pending_bucket(struct timer_base *base, unsigned int offset, unsigned int clk)
{
	unsigned int start = offset + clk, end = offset + LVL_SIZE;
	unsigned long pos = find_next_bit(base->pending_bits, end, start);
	if (pos < end)
		return (int)(pos - start);
	pos = find_next_bit(base->pending_bits, start, offset);
	return pos < start ? (int)(pos + LVL_SIZE - start) : -1;
}

// The earliest jiffy at which a bucket is due; the horizon when the wheel is empty.
static unsigned long wheel_next_due(struct timer_base *base, bool *found)
{
	unsigned long clk = base->base_clk;
	unsigned long next = base->base_clk + NEXT_TIMER_MAX_DELTA;

	*found = false;
	for (unsigned int lvl = 0, offset = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, clk & (LVL_SIZE - 1));
		if (pos >= 0) {
			unsigned long tmp = (clk + (unsigned long)pos) << LVL_SHIFT(lvl);
			if (time_before(tmp, next))
				next = tmp;
			*found = true;
		}
		unsigned long adj = clk & ((1UL << LVL_CLK_SHIFT) - 1) ? 1 : 0;
		clk >>= LVL_CLK_SHIFT;
		clk += adj;
	}
	return next;
}

static unsigned int collect_expired(struct timer_base *base, struct hlist_head *heads)
{
	unsigned long clk = base->base_clk;
	unsigned int levels = 0;

	for (unsigned int i = 0; i < LVL_DEPTH; i++) {
		unsigned int idx = (clk & (LVL_SIZE - 1)) + i * LVL_SIZE;
		if (test_bit(idx, base->pending_bits)) {
			__clear_bit(idx, base->pending_bits);
			hlist_move_all(base->buckets + idx, heads + i);
		}
		levels = i + 1;
		if (clk & ((1UL << LVL_CLK_SHIFT) - 1))
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

static void timer_base_run(struct timer_base *base)
{
	struct hlist_head heads[LVL_DEPTH];

	if (time_before(jiffies, READ_ONCE(base->base_clk)))
		return;
	raw_spin_lock_irq(&base->lock);
	base->clk_stale = false;
	while (time_after_eq(jiffies, base->base_clk)) {
		unsigned int levels = 0;
		for (auto &h : heads)
			INIT_HLIST_HEAD(&h);
		unsigned long jnow = jiffies;
		bool collect = true;
		// After a long gap, jump over the empty jiffies with one bitmap search.
		if (time_after(jnow, base->base_clk + 2)) {
			bool found;
			unsigned long next = wheel_next_due(base, &found);
			if (time_after(next, jnow)) {
				base->base_clk = jnow;
				collect = false;
			} else {
				base->base_clk = next;
			}
		}
		if (collect)
			levels = collect_expired(base, heads);
		base->base_clk++;
		while (levels--)
			expire_timers(base, heads + levels);
	}
	raw_spin_unlock_irq(&base->lock);
}

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;

	// Skew the CPUs apart, so that they do not all wake on the same jiffy.
	j += (unsigned long)cpu * 3;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= (unsigned long)cpu * 3;
	return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}
// The CPU only staggers the rounding between CPUs, so a caller that may move between
// CPUs gets a sound result from whichever it ran on.
unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, (int)raw_smp_processor_id()); }
unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, (int)raw_smp_processor_id());
}
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, (int)raw_smp_processor_id()); }
unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, (int)raw_smp_processor_id());
}

u64 timer_wheel_next_event(unsigned long basej, u64 basem)
{
	struct timer_base *base = cpu_base_of(smp_processor_id(), BASE_STD);
	u64 expires = KTIME_MAX;
	bool found;

	if (!cpu_is_online(smp_processor_id()))
		return expires;

	raw_spin_lock(&base->lock);
	unsigned long nextevt = wheel_next_due(base, &found);
	base->next_due = nextevt;
	if (time_after(basej, base->base_clk)) {
		if (time_after(nextevt, basej))
			base->base_clk = basej;
		else if (time_after(nextevt, base->base_clk))
			base->base_clk = nextevt;
	}
	if (time_before_eq(nextevt, basej)) {
		expires = basem;
		base->idle = false;
	} else {
		if (found)
			expires = basem + (u64)(nextevt - basej) * TICK_NSEC;
		// Sleeping longer than a tick: the clock goes stale until the CPU wakes.
		if (expires - basem > TICK_NSEC) {
			base->clk_stale = true;
			base->idle = true;
		}
	}
	raw_spin_unlock(&base->lock);

	u64 nexthr = (u64)hrtimer_get_next_event();
	if (expires <= nexthr)
		return expires;
	if (nexthr <= basem)
		return basem;
	return DIV_ROUND_UP(nexthr, (u64)TICK_NSEC) * TICK_NSEC;
}

void timer_base_leave_idle(void)
{
	WRITE_ONCE(cpu_base_of(smp_processor_id(), BASE_STD)->idle, false);
}

bool check_pending_deferrable_timers(int cpu)
{
	int duty = READ_ONCE(tick_jiffies_cpu);
	if (cpu != duty && duty != -1)
		return false;
	if (time_after_eq(jiffies, READ_ONCE(timer_base_deferrable.base_clk)))
		return atomic_cmpxchg(&global_deferrable_due, 0, 1) == 0;
	return false;
}

void run_local_timers(void)
{
	unsigned int cpu = smp_processor_id();
	hrtimer_run_queues();
	if (time_after_eq(jiffies, READ_ONCE(cpu_base_of(cpu, BASE_STD)->base_clk)) ||
	    time_after_eq(jiffies, READ_ONCE(cpu_base_of(cpu, BASE_DEF)->base_clk)))
		raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick)
{
	account_process_tick(current, user_tick);
	run_local_timers();
	rcu_clock_tick(user_tick);
	if (in_irq())
		irq_work_tick();
	scheduler_tick();
	run_posix_cpu_timers();
}

void timer_softirq_action(struct softirq_action *h)
{
	(void)h;
	timer_base_run(cpu_base_of(smp_processor_id(), BASE_STD));
	timer_base_run(cpu_base_of(smp_processor_id(), BASE_DEF));
	int duty = READ_ONCE(tick_jiffies_cpu);
	if ((atomic_cmpxchg(&global_deferrable_due, 1, 0) == 1 && duty == -1) ||
	    duty == (int)smp_processor_id())
		timer_base_run(&timer_base_deferrable);
}

// Moves the timers of `cpu` to this CPU's bases; pinned ones only when asked.
static void timers_move_cpu(unsigned int cpu, bool move_pinned)
{
	// The bases taken in are those of the CPU we run on: stay on it from choosing them to the
	// end, or a move in between puts the timers on a third CPU's wheel.
	preempt_disable();
	unsigned int self = smp_processor_id();
	if (cpu == self) {
		preempt_enable();
		return;
	}
	for (unsigned int b = 0; b < 2; b++) {
		struct timer_base *old_base = cpu_base_of(cpu, b);
		struct timer_base *new_base = cpu_base_of(self, b);
		unsigned long flags;

		raw_spin_lock_irqsave(&new_base->lock, flags);
		raw_spin_lock(&old_base->lock);
		timer_base_catch_up(new_base);
		BUG_ON(!cpu_is_online(cpu) && old_base->running);
		for (unsigned int i = 0; i < WHEEL_SIZE; i++) {
			struct timer_list *timer;
			struct hlist_node *n;
			hlist_for_each_entry_safe(timer, n, old_base->buckets + i, entry) {
				if (!move_pinned && (timer->flags & TIMER_PINNED))
					continue;
				wheel_remove_pending(timer, old_base, false);
				timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
				wheel_insert(new_base, timer, wheel_bucket_index(timer->expires, new_base->base_clk));
			}
		}
		raw_spin_unlock(&old_base->lock);
		raw_spin_unlock_irqrestore(&new_base->lock, flags);
	}
	preempt_enable();
}

int timers_dead_cpu(unsigned int cpu)
{
	BUG_ON(cpu_is_online(cpu));
	timers_move_cpu(cpu, true);
	return 0;
}

void timer_quiesce_cpu(void *cpup)
{
	timers_move_cpu(*(unsigned int *)cpup, false);
}

int timers_prepare_cpu(unsigned int cpu)
{
	for (unsigned int b = 0; b < 2; b++) {
		struct timer_base *base = cpu_base_of(cpu, b);
		base->base_clk = jiffies;
		base->next_due = base->base_clk + NEXT_TIMER_MAX_DELTA;
		base->idle = false;
		base->clk_stale = true;
	}
	return 0;
}

static void timer_base_init(struct timer_base *base, u32 cpu)
{
	raw_spin_lock_init(&base->lock);
	base->running = NULL;
	base->cpu = cpu;
	base->base_clk = jiffies;
	base->next_due = base->base_clk + NEXT_TIMER_MAX_DELTA;
	base->idle = false;
	base->clk_stale = false;
	for (auto &w : base->pending_bits)
		w = 0;
	for (auto &h : base->buckets)
		INIT_HLIST_HEAD(&h);
}

void init_timers(void)
{
	timer_base_init(&timer_base_deferrable, nr_cpu_ids);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		for (unsigned int b = 0; b < 2; b++)
			timer_base_init(cpu_base_of(cpu, b), cpu);
	atomic_set(&global_deferrable_due, 0);
	open_softirq(TIMER_SOFTIRQ, timer_softirq_action);
}

static void timer_migration_update(void)
{
	timer_migration_switch = sysctl_timer_migration && timer_nohz_switch;
}

void timer_switches_update_work(struct work_struct *work)
{
	(void)work;
	mutex_lock(&timer_switch_mutex);
	cpus_read_lock();
	timer_nohz_switch = true;
	timer_migration_update();
	cpus_read_unlock();
	mutex_unlock(&timer_switch_mutex);
}
