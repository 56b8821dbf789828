/* Rate limits for repeated messages: at most burst calls pass in each interval.
 *
 * PLACEHOLDER until the core kernel's rate limits land (that work replaces this header and
 * kernel/ratelimit_placeholder.cpp and keeps the names). */
#ifndef OMBRI_RATELIMIT_H
#define OMBRI_RATELIMIT_H

#include <ombri/types.h>
#include <ombri/spinlock.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * 250)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
	raw_spinlock_t lock;
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
	unsigned long flags;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{ __RAW_SPIN_LOCK_UNLOCKED(name), (interval_init), (burst_init), 0, 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

__BEGIN_DECLS
int ___ratelimit(struct ratelimit_state *rs, const char *func);
__END_DECLS

#define __ratelimit(state) ___ratelimit(state, __func__)

#endif
