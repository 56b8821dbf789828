// Two kernel tasks that wake each other kRounds times through a pair of completions; the
// pinger measures the whole exchange. Used by the scheduler's switch and balance benchmarks.
#pragma once

#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/sched.h>
#include <ombri/timekeeping.h>

namespace ping_pong {

constexpr int kRounds = 2000;
inline struct completion ping, pong, done;
inline u64 elapsed;
// The pinger's switches by preemption: about kRounds when each wake-up of the ponger preempts
// it, 0 when it always sleeps first.
inline unsigned long preempted;

inline int ponger(void *)
{
	for (int i = 0; i < kRounds; i++) {
		wait_for_completion(&ping);
		complete(&pong);
	}
	return 0;
}

inline int pinger(void *)
{
	unsigned long before = current->nivcsw;
	u64 start = ktime_get_ns();
	for (int i = 0; i < kRounds; i++) {
		complete(&ping);
		wait_for_completion(&pong);
	}
	elapsed = ktime_get_ns() - start;
	preempted = current->nivcsw - before;
	complete(&done);
	return 0;
}

inline void reset(void)
{
	init_completion(&ping);
	init_completion(&pong);
	init_completion(&done);
}

// The two tasks made (not yet woken) after a reset; false when either could not be.
inline bool make_pair(struct task_struct **a, struct task_struct **b)
{
	reset();
	*a = kthread_create(pinger, nullptr, "bench-ping");
	*b = kthread_create(ponger, nullptr, "bench-pong");
	return !IS_ERR(*a) && !IS_ERR(*b);
}

} // namespace ping_pong
