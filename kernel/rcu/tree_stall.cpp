// Stall warnings: a grace period that outlives the stall timeout is reported from the tick,
// by the stalled CPU itself or by another, once per period; and the settings, the
// suppression owned by panic, SysRq and the trace dump, that all reports share.
#define pr_fmt(fmt) "rcu: " fmt

#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/kernel_stat.h>
#include <ombri/percpu.h>
#include <ombri/sched.h>
#include <ombri/softirq.h>
#include <ombri/sprintf.h>
#include <ombri/swait.h>
#include <ombri/timer.h>
#include <ombri/jiffies.h>
#include <ombri/moduleparam.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/printk.h>

#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

int rcu_cpu_stall_ftrace_dump;
int rcu_cpu_stall_suppress;
// Seconds.
int rcu_cpu_stall_timeout = 21;
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);
module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_timeout, int, 0644);

int sysctl_panic_on_rcu_stall;

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

bool sysrq_rcu;
module_param(sysrq_rcu, bool, 0444);

// The timeout is written at run time by anyone: every use clamps it and writes the clamped
// value back, so that what reads back is what is in force.
int rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
	if (till_stall_check < RCU_STALL_MIN_TIMEOUT) {
		WRITE_ONCE(rcu_cpu_stall_timeout, RCU_STALL_MIN_TIMEOUT);
		till_stall_check = RCU_STALL_MIN_TIMEOUT;
	} else if (till_stall_check > RCU_STALL_MAX_TIMEOUT) {
		WRITE_ONCE(rcu_cpu_stall_timeout, RCU_STALL_MAX_TIMEOUT);
		till_stall_check = RCU_STALL_MAX_TIMEOUT;
	}
	return till_stall_check * HZ;
}

// Half the counter space ahead: the running grace period never reaches it, and the next
// start sets a fresh deadline.
void rcu_cpu_stall_reset(void)
{
	WRITE_ONCE(rcu_state.jiffies_stall, jiffies + ULONG_MAX / 2);
}

// SysRq handling can hold a CPU long enough to look stalled; it silences reports only if
// nobody else did.
void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = RCU_STALL_SUPPRESS_SYSRQ;
}

void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == RCU_STALL_SUPPRESS_SYSRQ)
		rcu_cpu_stall_suppress = 0;
}

// A panicking machine stops every CPU: nothing it shows afterwards is a stall.
static int rcu_panic(struct notifier_block *, unsigned long, void *)
{
	rcu_cpu_stall_suppress = RCU_STALL_SUPPRESS_PANIC;
	return NOTIFY_DONE;
}

static struct notifier_block rcu_panic_block = {
	.notifier_call = rcu_panic,
};

// The interrupt-delivery probe the scan queues on a CPU that keeps a grace period waiting:
// its arrival shows the CPU still takes interrupts.
void rcu_iw_handler(struct irq_work *iwp)
{
	struct rcu_cpu_data *rdp = container_of(iwp, struct rcu_cpu_data, rcu_iw);
	struct rcu_node *rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	if (!WARN_ON_ONCE(!rdp->rcu_iw_pending)) {
		rdp->rcu_iw_gp_seq = rnp->gp_seq;
		rdp->rcu_iw_pending = false;
	}
	raw_spin_unlock(&rnp->lock);
}

static int check_cpu_stall_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	return 0;
}
early_initcall(check_cpu_stall_init);

void record_gp_stall_check_time(void)
{
	unsigned long j = jiffies;
	unsigned long j1 = (unsigned long)rcu_jiffies_till_stall_check();
	WRITE_ONCE(rcu_state.gp_start, j);
	smp_wmb(); // gp_start before jiffies_stall, pairs with the check's reads
	WRITE_ONCE(rcu_state.jiffies_stall, j + j1);
	rcu_state.jiffies_resched = j + j1 / 2;
	rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);
}

