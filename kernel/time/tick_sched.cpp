// Tickless idle: the tick emulated by a per-CPU hrtimer once a CPU runs one-shot, stopped
// while the CPU idles with nothing due, restarted on the way out, with jiffies and the
// idle time kept right across the gap.
#include <ombri/profile.h>
#include <ombri/tick_sched.h>
#include <asm/irq.h>
#include <asm/ptrace.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kernel_stat.h>
#include <ombri/kstrtox.h>
#include <ombri/kthread.h>
#include <ombri/loadavg.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched_nohz.h>
#include <ombri/smp.h>
#include <ombri/softirq.h>
#include <ombri/string.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>

// The tick-dependency bits by name, as the tick_stop event prints them.
static inline __maybe_unused const char *tick_dep_name(int dep)
{
	switch (dep) {
	case 0: return "NONE";
	case 1: return "POSIX_TIMER";
	case 2: return "PERF_EVENTS";
	case 4: return "SCHED";
	case 8: return "CLOCK_UNSTABLE";
	default: return "";
	}
}

#define TRACE_EVENT_CREATE
#define TRACE_SYSTEM timer
#include <ombri/trace_event_define.h>

TRACE_EVENT(tick_stop,
	TP_PROTO(int success, int dependency),
	TP_ARGS(success, dependency),
	TP_STRUCT__entry(
		__field(int, success)
		__field(int, dependency)
	),
	TP_fast_assign(
		__entry->success = success;
		__entry->dependency = dependency;
	),
	TP_printk("success=%d dependency=%s", __entry->success, tick_dep_name(__entry->dependency)));


DEFINE_PER_CPU(struct tick_sched_data, tick_cpu_sched);

bool tick_nohz_enabled = true;
unsigned long nohz_mode_active;
int sched_skew_tick;
ktime_t jiffies_last_update;

namespace {

// RCU's softirq alone is no reason to warn: it is allowed to be pending at idle entry.
constexpr unsigned long softirq_warn_mask = 0xfffffdffUL;
int softirq_warnings;

DECLARE_WORK(timer_nohz_active_work, timer_switches_update_work);

ktime_t jiffies_last_update_get(void)
{
	unsigned int seq;
	ktime_t t;

	do {
		seq = read_seqbegin(&jiffies_seq);
		t = jiffies_last_update;
	} while (read_seqretry(&jiffies_seq, seq));
	return t;
}

void nohz_activate(struct tick_sched_data *ts, enum tick_nohz_mode mode)
{
	if (!tick_nohz_enabled)
		return;
	ts->nohz_mode = mode;
	// The first CPU to go tickless lets the timer wheel place timers for idle CPUs.
	if (!test_and_set_bit(0, &nohz_mode_active))
		queue_work(system_wq, &timer_nohz_active_work);
}

// The jiffies duty and its catch-up, common to both tick handlers.
void tick_sched_do_timer(struct tick_sched_data *ts, ktime_t now)
{
	int cpu = (int)smp_processor_id();

	// Nobody keeps jiffies while the last duty holder sleeps: the first CPU to tick takes over.
	if (READ_ONCE(tick_jiffies_cpu) == TICK_DUTY_NONE)
		WRITE_ONCE(tick_jiffies_cpu, cpu);
	if (READ_ONCE(tick_jiffies_cpu) == cpu)
		tick_catch_up_jiffies(now);
	if (ts->in_idle)
		ts->got_idle_tick = 1;
}

void tick_sched_handle(struct tick_sched_data *ts, struct pt_regs *regs)
{
	// A tick while stopped is an idle CPU woken early: its idle time stands as counted.
	if (ts->tick_stopped) {
		ts->idle_jiffies++;
		ts->next_tick = 0;
	}
	update_process_times(user_mode(regs));
	profile_tick(CPU_PROFILING);
}

// One emulated tick; without the interrupted registers (called outside an interrupt)
// there is no process time to account.
void tick_sched_tick(struct tick_sched_data *ts, ktime_t now)
{
	struct pt_regs *regs = get_irq_regs();

	tick_sched_do_timer(ts, now);
	if (regs)
		tick_sched_handle(ts, regs);
	else
		ts->next_tick = 0;
}

enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
	struct tick_sched_data *ts = container_of(timer, struct tick_sched_data, tick_timer);
	ktime_t now = ktime_get();

	tick_sched_tick(ts, now);
	if (ts->tick_stopped)
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, now, tick_period_ns);
	return HRTIMER_RESTART;
}

void tick_nohz_lowres_handler(struct clock_event_device *dev)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now = ktime_get();

	dev->next_event = KTIME_MAX;
	tick_sched_tick(ts, now);
	if (ts->tick_stopped)
		return;
	hrtimer_forward(&ts->tick_timer, now, tick_period_ns);
	tick_arm_event(hrtimer_get_expires(&ts->tick_timer), 1);
}

// Low-resolution tickless mode: the device is programmed directly, the hrtimer only holds
// the time of the next tick.
void tick_nohz_switch_to_lowres(void)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);

	if (!tick_nohz_enabled)
		return;
	if (tick_enter_oneshot_mode(tick_nohz_lowres_handler))
		return;
	hrtimer_init(&ts->tick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	hrtimer_set_expires_range_ns(&ts->tick_timer, jiffies_last_update_get(), 0);
	hrtimer_forward(&ts->tick_timer, ktime_get(), tick_period_ns);
	tick_arm_event(hrtimer_get_expires(&ts->tick_timer), 1);
	nohz_activate(ts, NOHZ_MODE_LOWRES);
}

void tick_idle_account(struct tick_sched_data *ts, ktime_t now)
{
	ktime_t delta = now - ts->idle_entry_time;

	// The scheduler counts tasks waiting for I/O; until it does, no CPU has any.
	ts->idle_sleep_time += delta;
	ts->idle_entry_time = now;
}

void tick_idle_stop_accounting(struct tick_sched_data *ts, ktime_t now)
{
	tick_idle_account(ts, now);
	ts->idle_active = 0;
}

void tick_idle_start_accounting(struct tick_sched_data *ts)
{
	ts->idle_entry_time = ktime_get();
	ts->idle_active = 1;
}

bool tick_may_stop(struct tick_sched_data *ts, int cpu)
{
	if (!cpu_online((unsigned int)cpu)) {
		if (READ_ONCE(tick_jiffies_cpu) == cpu)
			WRITE_ONCE(tick_jiffies_cpu, TICK_DUTY_NONE);
		ts->next_tick = 0;
		return false;
	}
	if (ts->nohz_mode == NOHZ_MODE_INACTIVE)
		return false;
	if (need_resched())
		return false;
	unsigned long pending = local_softirq_pending();
	if (pending) {
		// A CPU on its way up or down runs with its softirq thread parked, so what an
		// interrupt's exit left for the thread waits for the next interrupt: the tick kept
		// here brings it. Only a CPU whose thread could have run them has lost track.
		struct task_struct *k = per_cpu(ksoftirqd, (unsigned int)cpu);
		bool parked = !k || __kthread_should_park(k);
		if (!parked && (pending & softirq_warn_mask) && softirq_warnings < 10) {
			pr_warn("NOHZ: local_softirq_pending %02x\n", (unsigned int)pending);
			softirq_warnings++;
		}
		return false;
	}
	return true;
}

// When this CPU could next be woken: 0 to keep ticking, else the stop time.
u64 tick_next_stop_time(struct tick_sched_data *ts, int cpu)
{
	u64 basemono, next_tick, next_rcu, delta, expires;
	unsigned long basejiff;
	unsigned int seq;

	do {
		seq = read_seqbegin(&jiffies_seq);
		basemono = (u64)jiffies_last_update;
		basejiff = jiffies;
	} while (read_seqretry(&jiffies_seq, seq));
	ts->last_jiffies = basejiff;
	ts->timer_expires_base = basemono;

	if (rcu_needs_cpu(basemono, &next_rcu) || irq_work_needs_cpu() ||
	    (local_softirq_pending() & (1UL << TIMER_SOFTIRQ))) {
		next_tick = basemono + (u64)TICK_NSEC;
	} else {
		ts->next_timer = timer_wheel_next_event(basejiff, basemono);
		next_tick = next_rcu < ts->next_timer ? next_rcu : ts->next_timer;
	}

	delta = next_tick - basemono;
	if (delta <= (u64)TICK_NSEC) {
		timer_base_leave_idle();
		if (!ts->tick_stopped) {
			ts->timer_expires = 0;
			return 0;
		}
	}

	// The CPU that keeps jiffies (or kept them last) may not sleep past the clock's limit.
	int duty = READ_ONCE(tick_jiffies_cpu);
	delta = (u64)KTIME_MAX;
	if (cpu == duty || (duty == TICK_DUTY_NONE && ts->had_jiffies_duty))
		delta = timekeeping_max_deferment();
	expires = delta < (u64)KTIME_MAX - basemono ? basemono + delta : (u64)KTIME_MAX;
	ts->timer_expires = expires < next_tick ? expires : next_tick;
	return ts->timer_expires;
}

void tick_stop_at(struct tick_sched_data *ts, int cpu)
{
	struct clock_event_device *dev = tick_get_device(cpu)->device;
	u64 basemono = ts->timer_expires_base;
	ktime_t tick = (ktime_t)ts->timer_expires;

	ts->timer_expires_base = 0;
	if (READ_ONCE(tick_jiffies_cpu) == cpu) {
		WRITE_ONCE(tick_jiffies_cpu, TICK_DUTY_NONE);
		ts->had_jiffies_duty = 1;
	} else if (READ_ONCE(tick_jiffies_cpu) != TICK_DUTY_NONE) {
		ts->had_jiffies_duty = 0;
	}

	if (ts->tick_stopped && tick == ts->next_tick) {
		if (tick == KTIME_MAX || ts->next_tick == hrtimer_get_expires(&ts->tick_timer))
			return;
		static bool reported;
		if (!reported) {
			reported = true;
			WARN_ON_ONCE(1);
			pr_info("basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
				(unsigned long long)basemono, (unsigned long long)ts->next_tick,
				(unsigned long long)(dev ? dev->next_event : 0), hrtimer_active(&ts->tick_timer),
				(unsigned long long)hrtimer_get_expires(&ts->tick_timer));
		}
	}

	if (!ts->tick_stopped) {
		calc_load_nohz_start();
		// Its periodic balance stops with the tick: a busy CPU balances on its behalf.
		nohz_balance_enter_idle(cpu);
		ts->last_tick = hrtimer_get_expires(&ts->tick_timer);
		ts->tick_stopped = 1;
		trace_tick_stop(1, 0);
	}

	ts->next_tick = tick;
	if (tick == KTIME_MAX) {
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
			hrtimer_cancel(&ts->tick_timer);
		return;
	}
	if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
		hrtimer_start(&ts->tick_timer, tick, HRTIMER_MODE_ABS_PINNED_HARD);
	} else {
		hrtimer_set_expires_range_ns(&ts->tick_timer, tick, 0);
		tick_arm_event(tick, 1);
	}
}

void tick_restart_from_idle(struct tick_sched_data *ts, ktime_t now)
{
	tick_catch_up_jiffies(now);
	timer_base_leave_idle();
	calc_load_nohz_stop();
	ts->tick_stopped = 0;
	ts->idle_exit_time = now;

	hrtimer_cancel(&ts->tick_timer);
	hrtimer_set_expires_range_ns(&ts->tick_timer, ts->last_tick, 0);
	hrtimer_forward(&ts->tick_timer, now, tick_period_ns);
	if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
		hrtimer_start(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer), HRTIMER_MODE_ABS_PINNED_HARD);
	else
		tick_arm_event(hrtimer_get_expires(&ts->tick_timer), 1);
	ts->next_tick = 0;
	// No tick charged the time slept to anybody: it was idle time, whole ticks of it.
	unsigned long ticks = jiffies - ts->idle_jiffies;
	if (ticks && ticks < (unsigned long)LONG_MAX)
		account_idle_ticks(ticks);
}

u64 tick_cpu_time_us(int cpu, u64 *last_update_time, bool iowait)
{
	struct tick_sched_data *ts = tick_sched_get(cpu);
	ktime_t now, total;

	if (!test_bit(0, &nohz_mode_active))
		return (u64)-1;
	now = ktime_get();
	if (last_update_time) {
		if (ts->idle_active)
			tick_idle_account(ts, now);
		*last_update_time = (u64)now / NSEC_PER_USEC;
		total = iowait ? ts->iowait_sleep_time : ts->idle_sleep_time;
	} else {
		total = iowait ? ts->iowait_sleep_time : ts->idle_sleep_time;
		// With no I/O waiters the running interval is idle time, never I/O wait.
		if (ts->idle_active && !iowait)
			total += now - ts->idle_entry_time;
	}
	return (u64)total / NSEC_PER_USEC;
}

int setup_tick_nohz(char *str)
{
	return kstrtobool(str, &tick_nohz_enabled) == 0;
}

int skew_tick_setup(char *str)
{
	return kstrtoint(str, 0, &sched_skew_tick);
}

} // namespace

__setup("nohz=", setup_tick_nohz);
early_param("skew_tick", skew_tick_setup);

struct tick_sched_data *tick_sched_get(int cpu)
{
	return per_cpu_ptr(&tick_cpu_sched, cpu);
}

void tick_catch_up_jiffies(ktime_t now)
{
	unsigned long ticks = 1;
	ktime_t delta;

	// The common case needs no lock: less than a period has passed since the last update.
	delta = now - READ_ONCE(jiffies_last_update);
	if (delta < tick_period_ns)
		return;

	write_seqlock(&jiffies_seq);
	delta = now - jiffies_last_update;
	if (delta < tick_period_ns) {
		write_sequnlock(&jiffies_seq);
		return;
	}

	jiffies_last_update += tick_period_ns;
	delta -= tick_period_ns;
	// A long sleep is made good in one step rather than one period at a time.
	if (delta >= tick_period_ns) {
		unsigned long more = (unsigned long)(delta / tick_period_ns);
		jiffies_last_update += (ktime_t)more * tick_period_ns;
		ticks += more;
	}
	jiffies_advance(ticks);
	calc_global_load(ticks);
	tick_next_jiffy_time = jiffies_last_update + tick_period_ns;
	write_sequnlock(&jiffies_seq);
	tk_tick_update();
}

void tick_clocksource_changed(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		set_bit(0, &tick_sched_get((int)cpu)->clock_check);
}

void tick_clock_check_local(void)
{
	set_bit(0, &this_cpu_ptr(&tick_cpu_sched)->clock_check);
}

int tick_want_oneshot_switch(int allow_nohz)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);

	if (!test_and_clear_bit(0, &ts->clock_check))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_oneshot_usable())
		return 0;
	if (!allow_nohz)
		return 1;
	tick_nohz_switch_to_lowres();
	return 0;
}

void tick_sched_timer_start(void)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now = ktime_get();

	hrtimer_init(&ts->tick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	ts->tick_timer.function = tick_sched_timer;

	write_seqlock(&jiffies_seq);
	if (!jiffies_last_update)
		jiffies_last_update = tick_next_jiffy_time;
	write_sequnlock(&jiffies_seq);
	hrtimer_set_expires_range_ns(&ts->tick_timer, jiffies_last_update_get(), 0);

	// Spread the CPUs' ticks over half a period so that they do not contend for jiffies.
	if (sched_skew_tick) {
		u64 offset = (u64)(tick_period_ns >> 1) / cpumask_weight(cpu_possible_mask) * smp_processor_id();
		hrtimer_set_expires_range_ns(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer) + (ktime_t)offset, 0);
	}

	hrtimer_forward(&ts->tick_timer, now, tick_period_ns);
	hrtimer_start(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer), HRTIMER_MODE_ABS_PINNED_HARD);
	nohz_activate(ts, NOHZ_MODE_HIGHRES);
}

void tick_sched_timer_cancel(int cpu)
{
	struct tick_sched_data *ts = tick_sched_get(cpu);

	if (ts->tick_timer.base)
		hrtimer_cancel(&ts->tick_timer);
	memset(ts, 0, sizeof(*ts));
}

void tick_nohz_idle_enter(void)
{
	struct tick_sched_data *ts;

	local_irq_disable();
	ts = this_cpu_ptr(&tick_cpu_sched);
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->in_idle = 1;
	tick_idle_start_accounting(ts);
	local_irq_enable();
}

void tick_nohz_idle_stop_tick(void)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = (int)smp_processor_id();
	u64 expires;

	if (check_pending_deferrable_timers(cpu))
		raise_softirq_irqoff(TIMER_SOFTIRQ);

	if (ts->timer_expires_base)
		expires = ts->timer_expires;
	else if (tick_may_stop(ts, cpu))
		expires = tick_next_stop_time(ts, cpu);
	else
		return;

	ts->idle_calls++;
	if (expires > 0) {
		int was_stopped = ts->tick_stopped;
		tick_stop_at(ts, cpu);
		ts->idle_sleeps++;
		ts->idle_expires = (ktime_t)expires;
		if (!was_stopped && ts->tick_stopped)
			ts->idle_jiffies = ts->last_jiffies;
	} else {
		ts->timer_expires_base = 0;
	}
}

void tick_nohz_idle_retain_tick(void)
{
	this_cpu_ptr(&tick_cpu_sched)->timer_expires_base = 0;
	timer_base_leave_idle();
}

void tick_nohz_idle_restart_tick(void)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->tick_stopped)
		tick_restart_from_idle(ts, ktime_get());
}

void tick_nohz_idle_exit(void)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);
	ktime_t now = 0;

	local_irq_disable();
	WARN_ON_ONCE(!ts->in_idle);
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->in_idle = 0;
	if (ts->idle_active || ts->tick_stopped)
		now = ktime_get();
	if (ts->idle_active)
		tick_idle_stop_accounting(ts, now);
	if (ts->tick_stopped)
		tick_restart_from_idle(ts, now);
	local_irq_enable();
}

void tick_irq_enter(void)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);

	tick_broadcast_recheck_oneshot();
	if (!ts->idle_active && !ts->tick_stopped)
		return;
	ktime_t now = ktime_get();
	if (ts->idle_active)
		tick_idle_stop_accounting(ts, now);
	if (ts->tick_stopped) {
		unsigned long flags;
		ts->idle_wake_time = now;
		local_irq_save(flags);
		tick_catch_up_jiffies(now);
		local_irq_restore(flags);
	}
}

void tick_nohz_irq_exit(void)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->in_idle)
		tick_idle_start_accounting(ts);
}

bool tick_nohz_idle_got_tick(void)
{
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->got_idle_tick) {
		ts->got_idle_tick = 0;
		return true;
	}
	return false;
}

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
	struct clock_event_device *dev = tick_get_device((int)smp_processor_id())->device;
	struct tick_sched_data *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = (int)smp_processor_id();
	ktime_t now = ts->idle_entry_time;

	WARN_ON_ONCE(!ts->in_idle);
	*delta_next = dev ? dev->next_event - now : KTIME_MAX;
	if (!tick_may_stop(ts, cpu))
		return *delta_next;
	u64 next_event = tick_next_stop_time(ts, cpu);
	if (!next_event)
		return *delta_next;
	ktime_t next_hrtimer = hrtimer_next_event_without(&ts->tick_timer);
	ktime_t soonest = (ktime_t)next_event < next_hrtimer ? (ktime_t)next_event : next_hrtimer;
	return soonest - now;
}

ktime_t tick_nohz_get_next_hrtimer(void)
{
	struct clock_event_device *dev = tick_get_device((int)smp_processor_id())->device;
	return dev ? dev->next_event : KTIME_MAX;
}

unsigned long tick_nohz_get_idle_calls_cpu(int cpu)
{
	return tick_sched_get(cpu)->idle_calls;
}

unsigned long tick_nohz_get_idle_calls(void)
{
	return tick_nohz_get_idle_calls_cpu((int)smp_processor_id());
}

bool tick_nohz_tick_stopped_cpu(int cpu)
{
	return tick_sched_get(cpu)->tick_stopped;
}

bool tick_nohz_tick_stopped(void)
{
	return tick_nohz_tick_stopped_cpu((int)smp_processor_id());
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	return tick_cpu_time_us(cpu, last_update_time, false);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	return tick_cpu_time_us(cpu, last_update_time, true);
}
