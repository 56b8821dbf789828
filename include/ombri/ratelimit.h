/* Rate limiting: at most `burst` events per `interval` jiffies; refused events are counted
 * and reported when the next interval starts. */
#ifndef OMBRI_RATELIMIT_H
#define OMBRI_RATELIMIT_H

#include <ombri/spinlock.h>
#include <ombri/jiffies.h>
#include <ombri/printk.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

/* The owner reports the suppressed count itself when it releases the state. */
#define RATELIMIT_MSG_ON_RELEASE 1UL

struct ratelimit_state {
	raw_spinlock_t lock;
	int interval; /* jiffies; 0 disables limiting */
	int burst;
	int printed;
	int missed;
	unsigned long begin; /* start of the current interval; 0 before the first event */
	unsigned long flags;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{ __RAW_SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	raw_spin_lock_init(&rs->lock);
	rs->interval = interval;
	rs->burst = burst;
	rs->printed = rs->missed = 0;
	rs->begin = 0;
	rs->flags = 0;
}

static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags) { rs->flags = flags; }

__BEGIN_DECLS
int ___ratelimit(struct ratelimit_state *rs, const char *func);
/* The kernel's shared limit for repeated messages (kernel.printk_ratelimit and _burst). */
extern struct ratelimit_state printk_ratelimit_state;
int __printk_ratelimit(const char *func);
__END_DECLS

#define __ratelimit(state) ___ratelimit(state, __func__)
#define printk_ratelimit() __printk_ratelimit(__func__)

#define printk_ratelimited(fmt, ...) ({ \
	static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST); \
	if (__ratelimit(&_rs)) \
		printk(fmt, ##__VA_ARGS__); })
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

#endif
