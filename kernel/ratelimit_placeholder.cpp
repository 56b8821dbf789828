// PLACEHOLDER: see include/ombri/ratelimit.h.
#include <ombri/ratelimit.h>
#include <ombri/jiffies.h>
#include <ombri/printk.h>

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	if (!rs->interval)
		return 1;
	// A caller racing with another just loses its message rather than spinning.
	if (!raw_spin_trylock(&rs->lock))
		return 0;
	unsigned long now = jiffies;
	if (!rs->begin)
		rs->begin = now;
	if (time_after(now, rs->begin + (unsigned long)rs->interval)) {
		if (rs->missed)
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
		rs->begin = now;
		rs->printed = 0;
		rs->missed = 0;
	}
	int ret;
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	raw_spin_unlock(&rs->lock);
	return ret;
}
