// PLACEHOLDER: see <ombri/timekeeping.h>.
#include <ombri/timekeeping.h>

// Sets the starting jiffies count and answers mono, raw and boot time alike from local_clock().
u64 jiffies_64 = INITIAL_JIFFIES;

u64 ktime_get_mono_fast_ns(void) { return local_clock(); }
u64 ktime_get_raw_fast_ns(void) { return local_clock(); }
u64 ktime_get_boot_fast_ns(void) { return local_clock(); }
