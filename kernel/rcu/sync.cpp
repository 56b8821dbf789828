// The reader/writer switch on top of RCU. The first writer waits a grace period, so that
// every reader that may have seen the switch idle has left its fast path; later writers
// that arrive while the switch is on need no wait. The last writer's exit starts a grace
// period by callback, after which readers return to the fast path; a writer that comes
// back before then finds the switch still on, and an exit during that grace period asks
// for one more (replay) instead of stacking callbacks.
#include <ombri/rcu_sync.h>

#include <ombri/bug.h>
#include <ombri/kernel.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>

namespace {

void rcu_sync_synchronize(void)
{
	synchronize_rcu();
}

void rcu_sync_call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	call_rcu(head, func);
}

void rcu_sync_rcu_barrier(void)
{
	rcu_barrier();
}

constexpr struct rcu_sync_gp_ops rcu_gp_ops = {rcu_sync_synchronize, rcu_sync_call_rcu, rcu_sync_rcu_barrier};

} // namespace

const struct rcu_sync_gp_ops *rcu_sync_gp = &rcu_gp_ops;

void rcu_sync_init(struct rcu_sync *rsp)
{
	memset(rsp, 0, sizeof(*rsp));
	init_waitqueue_head(&rsp->gp_wait);
}

void rcu_sync_enter_start(struct rcu_sync *rsp)
{
	rsp->gp_count++;
	rsp->gp_state = GP_PASSED;
}

// The end of a grace period the switch waited for. The next one is asked for only after
// the lock is dropped: a flavour may run the callback at once.
static void rcu_sync_func(struct rcu_head *rhp)
{
	struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, cb_head);
	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);
	bool again = false;
	unsigned long flags;
	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	if (rsp->gp_count) {
		// A writer came back (or this is the first entry): readers stay off the fast path.
		WRITE_ONCE(rsp->gp_state, GP_PASSED);
		wake_up_locked(&rsp->gp_wait);
	} else if (rsp->gp_state == GP_REPLAY) {
		// A writer entered and left during this grace period: its readers need another.
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
		again = true;
	} else {
		WRITE_ONCE(rsp->gp_state, GP_IDLE);
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
	if (again)
		rcu_sync_gp->call(&rsp->cb_head, rcu_sync_func);
}

void rcu_sync_enter(struct rcu_sync *rsp)
{
	spin_lock_irq(&rsp->gp_wait.lock);
	int gp_state = rsp->gp_state;
	if (gp_state == GP_IDLE) {
		WRITE_ONCE(rsp->gp_state, GP_ENTER);
		WARN_ON_ONCE(rsp->gp_count);
	}
	rsp->gp_count++;
	spin_unlock_irq(&rsp->gp_wait.lock);
	if (gp_state == GP_IDLE) {
		rcu_sync_gp->sync();
		rcu_sync_func(&rsp->cb_head);
		return;
	}
	wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= GP_PASSED);
}

void rcu_sync_exit(struct rcu_sync *rsp)
{
	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->gp_count) == 0);
	bool call = false;
	spin_lock_irq(&rsp->gp_wait.lock);
	if (!--rsp->gp_count) {
		if (rsp->gp_state == GP_PASSED) {
			WRITE_ONCE(rsp->gp_state, GP_EXIT);
			call = true;
		} else if (rsp->gp_state == GP_EXIT) {
			WRITE_ONCE(rsp->gp_state, GP_REPLAY);
		}
	}
	spin_unlock_irq(&rsp->gp_wait.lock);
	if (call)
		rcu_sync_gp->call(&rsp->cb_head, rcu_sync_func);
}

void rcu_sync_dtor(struct rcu_sync *rsp)
{
	WARN_ON_ONCE(READ_ONCE(rsp->gp_count));
	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);
	spin_lock_irq(&rsp->gp_wait.lock);
	if (rsp->gp_state == GP_REPLAY)
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
	int gp_state = rsp->gp_state;
	spin_unlock_irq(&rsp->gp_wait.lock);
	if (gp_state != GP_IDLE) {
		rcu_sync_gp->wait();
		WARN_ON_ONCE(READ_ONCE(rsp->gp_state) != GP_IDLE);
	}
}
