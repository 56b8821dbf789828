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
#include <ombri/softirq.h>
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

// The settings that differ from the defaults, said once at boot.
void rcu_bootup_announce(void)
{
	pr_info("Preemptible hierarchical RCU implementation.\n");
	if (rcu_fanout_exact)
		pr_info("\tHierarchical RCU autobalancing is disabled.\n");
	pr_info("\tRCU dyntick-idle grace-period acceleration is enabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
		pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS, nr_cpu_ids);
	if (blimit != 10)
		pr_info("\tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
	if (qhimark != 10000)
		pr_info("\tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
	if (qlowmark != 100)
		pr_info("\tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
	if (jiffies_till_first_fqs != ULONG_MAX)
		pr_info("\tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n", (long)jiffies_till_first_fqs);
	if (jiffies_till_next_fqs != ULONG_MAX)
		pr_info("\tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_next_fqs);
	if (jiffies_till_sched_qs != ULONG_MAX)
		pr_info("\tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
			(long)jiffies_till_sched_qs);
	if (rcu_kick_kthreads)
		pr_info("\tKick kthreads if too-long grace period.\n");
	if (gp_preinit_delay)
		pr_info("\tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		pr_info("\tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	if (!use_softirq)
		pr_info("\tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
	if (rcu_normal)
		printk(KERN_INFO "\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		printk(KERN_INFO "\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		printk(KERN_INFO "\tAll grace periods are expedited (rcu_expedited).\n");
	if (READ_ONCE(rcu_cpu_stall_suppress))
		printk(KERN_INFO "\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
	if (rcu_cpu_stall_timeout != 21)
		printk(KERN_INFO "\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n",
		       rcu_cpu_stall_timeout);
	if (rcu_task_stall_timeout != 150000)
		printk(KERN_INFO "\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
		       rcu_task_stall_timeout);
	else
		printk(KERN_INFO "\tTasks RCU enabled.\n");
}

void rcu_init_tree(void)
{
	// Once: the grace-period machinery may already run on it.
	static bool built;
	if (built)
		return;
	built = true;
	rcu_bootup_announce();
	rcu_compute_geometry();
	rcu_init_one();
	if (dump_tree)
		rcu_dump_rcu_node_tree();
	if (use_softirq)
		open_softirq(RCU_SOFTIRQ, rcu_core_softirq);
	// The CPUs already up (the boot CPU; on the host, every simulated one) join the tree.
	int cpu;
	for_each_online_cpu(cpu) {
		rcutree_prepare_cpu((unsigned int)cpu);
		rcu_cpu_starting((unsigned int)cpu);
		rcutree_online_cpu((unsigned int)cpu);
	}
}

void rcu_init(void)
{
	rcu_init_tree();
	rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_gp_wq);
	rcu_par_gp_wq = alloc_workqueue("rcu_par_gp", WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_par_gp_wq);
	srcu_init();
}
