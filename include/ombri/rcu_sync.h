/* RCU-based reader/writer switch: readers may take a fast path while it is idle, that is
 * while no writer has entered since the last exit's grace period ended. A writer's entry
 * waits one grace period (none when an exit's is still pending); the switch goes idle one
 * grace period after the last writer left. */
#ifndef OMBRI_RCU_SYNC_H
#define OMBRI_RCU_SYNC_H

#include <ombri/rcupdate.h>
#include <ombri/wait.h>

enum rcu_sync_state {
	GP_IDLE = 0,
	GP_ENTER,
	GP_PASSED,
	GP_EXIT,
	GP_REPLAY,
};

struct rcu_sync {
	int gp_state;
	int gp_count;
	/* Its lock guards both counters. */
	struct wait_queue_head gp_wait;
	struct rcu_head cb_head;
};

#define __RCU_SYNC_INITIALIZER(name) { GP_IDLE, 0, __WAIT_QUEUE_HEAD_INITIALIZER(name.gp_wait), { NULL, NULL } }

/* The grace periods the switch waits for: RCU's own, or in host tests a flavour whose grace
 * periods the test ends. */
struct rcu_sync_gp_ops {
	void (*sync)(void);
	call_rcu_func_t call;
	/* Waits until every callback queued by call has run. */
	void (*wait)(void);
};

__BEGIN_DECLS
extern const struct rcu_sync_gp_ops *rcu_sync_gp;

void rcu_sync_init(struct rcu_sync *rsp);
void rcu_sync_enter_start(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_dtor(struct rcu_sync *rsp);
__END_DECLS

/* Called under rcu_read_lock. The early grace periods of <ombri/rcupdate.h> are only a
 * barrier on the writer's side, so the reader needs its own before the test to pair with
 * it; real grace periods make it unnecessary. */
static inline bool rcu_sync_is_idle(struct rcu_sync *rsp)
{
	smp_mb();
	return READ_ONCE(rsp->gp_state) == GP_IDLE;
}

#endif
