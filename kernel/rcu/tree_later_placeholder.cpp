// PLACEHOLDER: what the grace-period machinery calls of expedited grace periods, stall
// warnings and callback offloading, in their smallest correct forms, until those land (each
// deletes its part of this file): no expedited grace period runs of its own (the expedited
// wait is a normal grace period, so no CPU ever owes an expedited quiescent state), grace
// periods are not checked for stalls yet, and no CPU's callbacks are offloaded.
#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#include <ombri/jiffies.h>
#include <ombri/moduleparam.h>
#include <ombri/rcupdate.h>
#include <ombri/rcupdate_wait.h>
#include <ombri/spinlock.h>


// Expedited grace periods.

void synchronize_rcu_expedited(void)
{
	if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE)
		return;
	call_rcu_func_t crcu[] = {call_rcu};
	struct rcu_synchronize rs[1];
	__wait_rcu_gp(false, 1, crcu, rs);
}

unsigned long rcu_exp_batches_completed(void) { return rcu_state.expedited_sequence; }

void rcu_report_exp_cpu(struct rcu_cpu_data *rdp) { WRITE_ONCE(rdp->exp_deferred_qs, false); }

void rcu_report_exp_node(struct rcu_node *rnp, bool wake) {}

// Stall warnings: the deadlines are kept, nothing checks them yet.

void check_cpu_stall(struct rcu_cpu_data *rdp) {}

// Callback offloading: the boot line's mask is read and grouped, but no CPU is offloaded
// yet, so every list is the CPU's own and needs no lock beyond its masked interrupts.

bool rcu_nocb_try_bypass(struct rcu_cpu_data *rdp, struct rcu_head *rhp, bool *was_alldone, unsigned long flags)
{
	*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
	return false;
}

void rcu_nocb_wake_after_enqueue(struct rcu_cpu_data *rdp, bool was_alldone, unsigned long flags)
{
	local_irq_restore(flags);
}

bool rcu_nocb_flush_bypass(struct rcu_cpu_data *rdp, struct rcu_head *rhp, unsigned long j) { return true; }
void rcu_nocb_list_lock(struct rcu_cpu_data *rdp) {}
void rcu_nocb_list_unlock(struct rcu_cpu_data *rdp) {}
void rcu_nocb_list_unlock_irqrestore(struct rcu_cpu_data *rdp, unsigned long flags) { local_irq_restore(flags); }
bool rcu_nocb_need_deferred_wakeup(struct rcu_cpu_data *rdp) { return false; }
void do_nocb_deferred_wakeup(struct rcu_cpu_data *rdp) {}
void rcu_nocb_wake_after_merge(struct rcu_cpu_data *rdp, unsigned long flags) { local_irq_restore(flags); }
struct swait_queue_head *rcu_nocb_gp_get(struct rcu_node *rnp) { return &rnp->nocb_gp_wq[rcu_seq_ctr(rnp->gp_seq) & 0x1]; }
void rcu_nocb_gp_cleanup(struct swait_queue_head *sq) { swake_up_all(sq); }
void rcu_boot_init_nocb_percpu_data(struct rcu_cpu_data *rdp) {}
void rcu_spawn_one_nocb_kthread(int cpu) {}
void rcu_spawn_nocb_kthreads(void) {}
void rcu_init_nohz(void) {}
