// The trace clocks and the table the trace core offers for selection.
#include <ombri/trace_clock.h>
#include <ombri/atomic.h>
#include <ombri/preempt.h>
#include <ombri/irqflags.h>
#include <ombri/preempt.h>
#include <ombri/jiffies.h>
#include <ombri/timekeeping.h>
// The scheduler clock of this CPU: served by the kernel log's clock until the scheduler's lands.
#include "../printk/context_placeholder.h"

u64 trace_clock_local(void)
{
	preempt_disable();
	u64 clock = local_clock();
	preempt_enable();
	return clock;
}

// What perf events read: the same scheduler clock here.
u64 trace_clock(void)
{
	return local_clock();
}

// Ticks of USER_HZ since boot, multiplication first: the conversion is exact for 250 Hz.
u64 trace_clock_jiffies(void)
{
	u64 ticks = get_jiffies_64() - INITIAL_JIFFIES;
	return ticks * (1000000000ULL / HZ) / (1000000000ULL / USER_HZ);
}

namespace {

struct {
	u64 prev_time;
	unsigned int lock;
} trace_clock_global_state;

atomic64_t trace_clock_counter_value;

} // namespace

// Never earlier than a value already handed out. Updates of the shared value are tried,
// never waited for, so NMIs and losers of the try-lock return a clamped value unpublished.
u64 trace_clock_global(void)
{
	unsigned long flags;
	local_irq_save(flags);

	smp_rmb();
	u64 prev_time = READ_ONCE(trace_clock_global_state.prev_time);
	u64 now = local_clock();
	if ((s64)(now - prev_time) < 0)
		now = prev_time;

	if (!in_nmi() && !__atomic_load_n(&trace_clock_global_state.lock, __ATOMIC_RELAXED)) {
		unsigned int free = 0;
		if (__atomic_compare_exchange_n(&trace_clock_global_state.lock, &free, 1, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
			prev_time = READ_ONCE(trace_clock_global_state.prev_time);
			if ((s64)(now - prev_time) < 0)
				now = prev_time;
			WRITE_ONCE(trace_clock_global_state.prev_time, now);
			__atomic_store_n(&trace_clock_global_state.lock, 0, __ATOMIC_RELEASE);
		}
	}

	local_irq_restore(flags);
	return now;
}

u64 trace_clock_counter(void)
{
	return (u64)atomic64_add_return(1, &trace_clock_counter_value);
}

constinit const struct trace_clock_entry trace_clocks[TRACE_CLOCK_COUNT] = {
	{ trace_clock_local, "local", 1 },
	{ trace_clock_global, "global", 1 },
	{ trace_clock_counter, "counter", 0 },
	{ trace_clock_jiffies, "uptime", 0 },
	{ trace_clock, "perf", 1 },
	{ ktime_get_mono_fast_ns, "mono", 1 },
	{ ktime_get_raw_fast_ns, "mono_raw", 1 },
	{ ktime_get_boot_fast_ns, "boot", 1 },
};
