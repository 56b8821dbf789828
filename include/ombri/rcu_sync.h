/* RCU-based reader/writer switch: readers may take a fast path while it is idle, that is
 * while no writer has entered since the last completed exit.
 *
 * PLACEHOLDER: built on the grace periods of <ombri/rcupdate.h>'s stand-in until RCU lands
 * (that work replaces this header). Enter switches the state and waits a grace period, so
 * every reader that saw the switch idle (with preemption off) has left when the writer goes
 * on; exit waits one before switching back. The callback-driven replay of repeated entries
 * is not kept: enter and exit simply wait. */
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
	struct wait_queue_head gp_wait;
	struct rcu_head cb_head;
};

#define __RCU_SYNC_INITIALIZER(name) { GP_IDLE, 0, __WAIT_QUEUE_HEAD_INITIALIZER(name.gp_wait), { NULL, NULL } }

static inline void rcu_sync_init(struct rcu_sync *rsp)
{
	rsp->gp_state = GP_IDLE;
	rsp->gp_count = 0;
	init_waitqueue_head(&rsp->gp_wait);
	rsp->cb_head.next = NULL;
	rsp->cb_head.func = NULL;
}

static inline bool rcu_sync_is_idle(struct rcu_sync *rsp)
{
	smp_mb();
	return __atomic_load_n(&rsp->gp_state, __ATOMIC_RELAXED) == GP_IDLE;
}

static inline void rcu_sync_enter(struct rcu_sync *rsp)
{
	spin_lock_irq(&rsp->gp_wait.lock);
	if (rsp->gp_count++ == 0)
		__atomic_store_n(&rsp->gp_state, GP_PASSED, __ATOMIC_RELAXED);
	spin_unlock_irq(&rsp->gp_wait.lock);
	synchronize_rcu();
}

static inline void rcu_sync_exit(struct rcu_sync *rsp)
{
	synchronize_rcu();
	spin_lock_irq(&rsp->gp_wait.lock);
	if (--rsp->gp_count == 0)
		__atomic_store_n(&rsp->gp_state, GP_IDLE, __ATOMIC_RELEASE);
	spin_unlock_irq(&rsp->gp_wait.lock);
}

static inline void rcu_sync_dtor(struct rcu_sync *rsp) { (void)rsp; }

#endif
