// The shape of RCU's combining tree, computed at boot from the CPUs this machine really
// has, and the layout of the nodes over it: which CPUs each node covers and where it sits
// under its parent. SRCU builds its node tree from the same numbers.
#define pr_fmt(fmt) "rcu: " fmt

#include "tree.h"

#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/moduleparam.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

int rcu_num_lvls = RCU_NUM_LVLS;
int num_rcu_lvl[RCU_NUM_LVLS] = NUM_RCU_LVL_INIT;
int rcu_num_nodes = NUM_RCU_NODES;
unsigned int rcu_geometry_nr_cpus;

int rcu_fanout_leaf = RCU_FANOUT_LEAF;
bool rcu_fanout_exact;
bool dump_tree;
// ULONG_MAX: not given, computed from the number of CPUs.
unsigned long jiffies_till_first_fqs = ULONG_MAX;
unsigned long jiffies_till_next_fqs = ULONG_MAX;
unsigned long jiffies_till_sched_qs = ULONG_MAX;
unsigned long jiffies_to_sched_qs;

module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(dump_tree, bool, 0444);
module_param(jiffies_till_sched_qs, ulong, 0444);
module_param(jiffies_to_sched_qs, ulong, 0444);

// Scan delays written at run time: at most a second, and the next scan no sooner than a
// jiffy after the last; the enlistment delay follows them. Written on the boot line, before
// the other delay has its value, they wait for the boot's computation to do that.
static int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (!ret) {
		WRITE_ONCE(*(unsigned long *)kp->arg, j > HZ ? HZ : j);
		if (rcu_geometry_nr_cpus)
			adjust_jiffies_till_sched_qs();
	}
	return ret;
}

static int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (!ret) {
		WRITE_ONCE(*(unsigned long *)kp->arg, j > HZ ? HZ : (j ?: 1));
		if (rcu_geometry_nr_cpus)
			adjust_jiffies_till_sched_qs();
	}
	return ret;
}

static int param_get_fqs_jiffies(char *buffer, const struct kernel_param *kp)
{
	return param_ops_ulong.get(buffer, kp);
}

static const struct kernel_param_ops first_fqs_jiffies_ops = {0, param_set_first_fqs_jiffies, param_get_fqs_jiffies,
							      nullptr};
static const struct kernel_param_ops next_fqs_jiffies_ops = {0, param_set_next_fqs_jiffies, param_get_fqs_jiffies,
							     nullptr};
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);

struct rcu_state rcu_state = {
	.name = "rcu_preempt",
	.abbr = 'p',
};
// Every CPU starts out running and watched by RCU, before any of its code runs.
DEFINE_PER_CPU(struct rcu_cpu_data, rcu_data) = {
	.dynticks_nesting = 1,
	.dynticks_nmi_nesting = RCU_NMI_NESTING_NONIDLE,
	.dynticks = ATOMIC_INIT(RCU_DYNTICK_CTRL_CTR),
};

// Big machines need longer between scans of their CPUs: one jiffy more per 256 of them.
#define RCU_JIFFIES_TILL_FORCE_QS (1 + (HZ > 250) + (HZ > 500))
#define RCU_JIFFIES_FQS_DIV 256

void adjust_jiffies_till_sched_qs(void)
{
	if (jiffies_till_sched_qs != ULONG_MAX) {
		WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
		return;
	}
	unsigned long j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
	// A CPU is asked to enlist the scheduler no sooner than a tenth of a second into the
	// grace period, whatever short scans were chosen.
	unsigned long floor = HZ / 10 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (j < floor)
		j = floor;
	pr_info("RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", (long)j);
	WRITE_ONCE(jiffies_to_sched_qs, j);
}

void rcu_compute_geometry(void)
{
	if (rcu_geometry_nr_cpus) {
		WARN_ON_ONCE(rcu_geometry_nr_cpus != nr_cpu_ids);
		return;
	}
	rcu_geometry_nr_cpus = nr_cpu_ids;

	unsigned long d = RCU_JIFFIES_TILL_FORCE_QS + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (jiffies_till_first_fqs == ULONG_MAX)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == ULONG_MAX)
		jiffies_till_next_fqs = d;
	adjust_jiffies_till_sched_qs();

	if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS)
		return;
	pr_info("Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);

	// A leaf's CPUs are bits of one word; a single CPU per leaf would make a tree of
	// nothing but overhead.
	if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > (int)(sizeof(unsigned long) * 8)) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}
	int capacity[RCU_NUM_LVLS];
	capacity[0] = rcu_fanout_leaf;
	for (int i = 1; i < RCU_NUM_LVLS; i++)
		capacity[i] = capacity[i - 1] * RCU_FANOUT;
	if (nr_cpu_ids > (unsigned int)capacity[RCU_NUM_LVLS - 1]) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}
	int lvls = 0;
	while (nr_cpu_ids > (unsigned int)capacity[lvls])
		lvls++;
	rcu_num_lvls = lvls + 1;
	rcu_num_nodes = 0;
	for (int i = 0; i < rcu_num_lvls; i++) {
		int cap = capacity[rcu_num_lvls - 1 - i];
		num_rcu_lvl[i] = (int)DIV_ROUND_UP(nr_cpu_ids, (unsigned int)cap);
		rcu_num_nodes += num_rcu_lvl[i];
	}
	for (int i = rcu_num_lvls; i < RCU_NUM_LVLS; i++)
		num_rcu_lvl[i] = 0;
}

void rcu_init_levelspread(int *levelspread, const int *levelcnt)
{
	if (rcu_fanout_exact) {
		levelspread[rcu_num_lvls - 1] = rcu_fanout_leaf;
		for (int i = rcu_num_lvls - 2; i >= 0; i--)
			levelspread[i] = RCU_FANOUT;
		return;
	}
	int ccur, cprv = (int)nr_cpu_ids;
	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		ccur = levelcnt[i];
		levelspread[i] = (cprv + ccur - 1) / ccur;
		cprv = ccur;
	}
}

void rcu_init_one(void)
{
	if (rcu_num_lvls < 1 || rcu_num_lvls > RCU_NUM_LVLS)
		panic("rcu_init_one: rcu_num_lvls out of range");

	rcu_state.level[0] = &rcu_state.node[0];
	for (int i = 1; i < rcu_num_lvls; i++)
		rcu_state.level[i] = rcu_state.level[i - 1] + num_rcu_lvl[i - 1];
	int levelspread[RCU_NUM_LVLS];
	rcu_init_levelspread(levelspread, num_rcu_lvl);

	int cpustride = 1;
	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		cpustride *= levelspread[i];
		struct rcu_node *rnp = rcu_state.level[i];
		for (int j = 0; j < num_rcu_lvl[i]; j++, rnp++) {
			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqs_lock);
			spin_lock_init(&rnp->exp_lock);
			rnp->gp_seq = rcu_state.gp_seq;
			rnp->gp_seq_needed = rcu_state.gp_seq;
			rnp->completedqs = rcu_state.gp_seq;
			rnp->qsmask = 0;
			rnp->rcu_gp_init_mask = 0;
			rnp->qsmaskinit = 0;
			rnp->qsmaskinitnext = 0;
			rnp->exp_qsmask = 0;
			rnp->exp_qsmaskinit = 0;
			rnp->exp_qsmaskinitnext = 0;
			rnp->fully_online_mask = 0;
			rnp->cpu_lo = j * cpustride;
			rnp->cpu_hi = (j + 1) * cpustride - 1;
			if (rnp->cpu_hi >= (int)nr_cpu_ids)
				rnp->cpu_hi = (int)nr_cpu_ids - 1;
			if (i == 0) {
				rnp->parent_index = 0;
				rnp->parent_bit = 0;
				rnp->parent = nullptr;
			} else {
				rnp->parent_index = (u8)(j % levelspread[i - 1]);
				rnp->parent_bit = 1UL << rnp->parent_index;
				rnp->parent = rcu_state.level[i - 1] + j / levelspread[i - 1];
			}
			rnp->level = (u8)i;
			rnp->wait_blocked_tasks = false;
			INIT_LIST_HEAD(&rnp->blkd_tasks);
			rnp->gp_tasks = nullptr;
			rnp->exp_tasks = nullptr;
			rnp->boost_tasks = nullptr;
			__init_swait_queue_head(&rnp->nocb_gp_wq[0], "&rnp->nocb_gp_wq[0]", nullptr);
			__init_swait_queue_head(&rnp->nocb_gp_wq[1], "&rnp->nocb_gp_wq[1]", nullptr);
			static const char *const exp_wq_names[4] = {
				"&rnp->exp_wq[0]", "&rnp->exp_wq[1]", "&rnp->exp_wq[2]", "&rnp->exp_wq[3]",
			};
			for (int k = 0; k < 4; k++)
				__init_waitqueue_head(&rnp->exp_wq[k], exp_wq_names[k], nullptr);
			rnp->exp_seq_rq = rcu_state.gp_seq;
			rnp->exp_need_flush = false;
		}
	}
	__init_swait_queue_head(&rcu_state.gp_wq, "&rcu_state.gp_wq", nullptr);
	__init_swait_queue_head(&rcu_state.expedited_wq, "&rcu_state.expedited_wq", nullptr);
	mutex_init(&rcu_state.barrier_mutex);
	mutex_init(&rcu_state.exp_mutex);
	mutex_init(&rcu_state.exp_wake_mutex);
	init_completion(&rcu_state.barrier_completion);
	raw_spin_lock_init(&rcu_state.ofl_lock);

	struct rcu_node *rnp = rcu_first_leaf_node();
	int cpu;
	for_each_possible_cpu(cpu) {
		while (cpu > rnp->cpu_hi)
			rnp++;
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		rdp->mynode = rnp;
		rdp->grpmask = 1UL << (cpu - rnp->cpu_lo);
		rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_ofl_gp_flags = RCU_GP_CLEANED;
		rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
		rdp->rcu_onl_gp_flags = RCU_GP_CLEANED;
		rdp->cpu = cpu;
		// The tree is new: every CPU joins it afresh through rcu_cpu_starting.
		per_cpu(rcu_cpu_started, cpu) = 0;
		WARN_ON_ONCE(rdp->dynticks_nesting != 1);
		WARN_ON_ONCE(rcu_dynticks_in_eqs(rcu_dynticks_snap(rdp)));
		init_irq_work(&rdp->rcu_iw, rcu_iw_handler);
		rcu_boot_init_nocb_percpu_data(rdp);
	}
}

void rcu_dump_rcu_node_tree(void)
{
	pr_info("rcu_node tree layout dump\n");
	// One line per level: up to 32 nodes of at most "31:31 ^63  ".
	char line[32 * 12 + 1];
	int level = 0;
	size_t len = 0;
	line[0] = '\0';
	struct rcu_node *rnp;
	rcu_for_each_node_breadth_first(rnp) {
		if (rnp->level != level) {
			pr_info(" %s\n", line);
			level = rnp->level;
			len = 0;
			line[0] = '\0';
		}
		len += (size_t)scnprintf(line + len, sizeof(line) - len, "%d:%d ^%d  ", rnp->cpu_lo, rnp->cpu_hi,
					 rnp->parent_index);
	}
	pr_info(" %s\n", line);
}
