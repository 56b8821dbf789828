// Tickless-idle support: bringing jiffies up to date after the tick was stopped.
#include <ombri/tick_device.h>
#include <ombri/jiffies.h>
#include <ombri/timekeeping.h>

ktime_t jiffies_last_update;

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
	tick_next_jiffy_time = jiffies_last_update + tick_period_ns;
	write_sequnlock(&jiffies_seq);
	tk_tick_update();
}
