// What surrounds the grace-period machinery: the boot phases RCU goes through, the switches
// that choose between normal and expedited grace periods, the wait for several
// callback-based grace periods at once, and the boot set-up of RCU's node tree and queues.
#define pr_fmt(fmt) "rcu: " fmt

#include <ombri/rcupdate.h>
#include <ombri/rcupdate_wait.h>

#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/moduleparam.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/srcu.h>
#include <ombri/workqueue.h>

#include "tasks.h"
#include "tree.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

int rcu_scheduler_active;
int rcu_expedited;
int rcu_normal;
int rcu_normal_after_boot;
module_param(rcu_expedited, int, 0);
module_param(rcu_normal, int, 0);
module_param(rcu_normal_after_boot, int, 0);

// Every grace period is expedited until the kernel's own boot is over: nothing else runs yet
// that a burst of expedited work could disturb, and boot waits for many of them.
static atomic_t rcu_expedite_count = ATOMIC_INIT(1);

struct workqueue_struct *rcu_gp_wq;
struct workqueue_struct *rcu_par_gp_wq;

bool rcu_gp_is_normal(void)
{
	// While the boot task is alone, an expedited grace period costs nobody anything.
	return READ_ONCE(rcu_normal) && READ_ONCE(rcu_scheduler_active) != RCU_SCHEDULER_INIT;
}

bool rcu_gp_is_expedited(void)
{
	return READ_ONCE(rcu_expedited) || atomic_read(&rcu_expedite_count);
}

void rcu_expedite_gp(void)
{
	atomic_inc(&rcu_expedite_count);
}

void rcu_unexpedite_gp(void)
{
	atomic_dec(&rcu_expedite_count);
}

void rcu_end_inkernel_boot(void)
{
	rcu_unexpedite_gp();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
}

void rcu_scheduler_starting(void)
{
	WARN_ON(num_online_cpus() != 1);
	WARN_ON(nr_context_switches() > 0);
	WRITE_ONCE(rcu_scheduler_active, RCU_SCHEDULER_INIT);
}

// From here on other tasks run beside the boot task: a synchronous wait can no longer end
// at once because nobody could be reading.
static int rcu_set_runtime_mode(void)
{
	WRITE_ONCE(rcu_scheduler_active, RCU_SCHEDULER_RUNNING);
	rcu_spawn_tasks_kthread();
	return 0;
}
core_initcall(rcu_set_runtime_mode);

void wakeme_after_rcu(struct rcu_head *head)
{
	struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);
	complete(&rcu->completion);
}

// Entry i is waited for unless an earlier entry has the same function (its grace period
// covers this one), or checktiny says call_rcu needs no wait of its own.
static bool wait_rcu_gp_skips(bool checktiny, int i, call_rcu_func_t *crcu_array)
{
	if (checktiny && crcu_array[i] == call_rcu)
		return true;
	for (int j = 0; j < i; j++)
		if (crcu_array[j] == crcu_array[i])
			return true;
	return false;
}

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array)
{
	for (int i = 0; i < n; i++) {
		if (wait_rcu_gp_skips(checktiny, i, crcu_array))
			continue;
		rs_array[i].completion.done = 0;
		__init_waitqueue_head(&rs_array[i].completion.wait, "&x->wait", nullptr);
		crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
	}
	for (int i = 0; i < n; i++) {
		if (wait_rcu_gp_skips(checktiny, i, crcu_array))
			continue;
		wait_for_completion(&rs_array[i].completion);
	}
}

void do_trace_rcu_torture_read(const char *rcutorturename, struct rcu_head *rhp, unsigned long secs,
			       unsigned long c_old, unsigned long c)
{
}

void rcu_init(void)
{
	rcu_compute_geometry();
	rcu_init_one();
	if (dump_tree)
		rcu_dump_rcu_node_tree();
	rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_gp_wq);
	rcu_par_gp_wq = alloc_workqueue("rcu_par_gp", WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_par_gp_wq);
	srcu_init();
}
