// Callback offloading: the CPUs named on the boot line hand their callbacks to kernel
// threads, so that no softirq work lands on them. Each such CPU has a callback thread; about
// the square root of their number share a grace-period thread each, which waits for grace
// periods on behalf of its group and wakes the callback threads whose callbacks are ready.
//
// Lock order: a CPU's nocb_lock, then its nocb_bypass_lock or its leaf's lock; a leader's
// nocb_gp_lock alone.
#define pr_fmt(fmt) "rcu: " fmt

#include <ombri/bitmap.h>
#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/math.h>
#include <ombri/moduleparam.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/swait.h>
#include <ombri/timer.h>

#include "rcu.h"
#include "rcu_segcblist.h"
#include "tree.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

struct cpumask rcu_nocb_cpus;
bool rcu_nocb_poll;
// CPUs per grace-period thread; -1 (or anything below 1): about the square root of the
// number of CPUs.
int rcu_nocb_gp_stride = -1;
module_param(rcu_nocb_gp_stride, int, 0444);
// Enqueues per jiffy that still take the main list's lock; beyond, the bypass list.
int nocb_nobypass_lim_per_jiffy = 16 * 1000 / HZ;
module_param(nocb_nobypass_lim_per_jiffy, int, 0);

static bool rcu_nocb_all_word(const char *str)
{
	return tolower(str[0]) == 'a' && tolower(str[1]) == 'l' && tolower(str[2]) == 'l' && !str[3];
}

// Every CPU there can be: a list that does not parse offloads them all rather than none, as
// whoever asked wanted some CPUs kept quiet.
static void rcu_nocb_set_all(void)
{
	cpumask_clear(&rcu_nocb_cpus);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		cpumask_set_cpu(cpu, &rcu_nocb_cpus);
}

int rcu_nocb_setup(char *str)
{
	if (rcu_nocb_all_word(str)) {
		rcu_nocb_set_all();
		return 1;
	}
	cpumask_clear(&rcu_nocb_cpus);
	if (bitmap_parselist(str, cpumask_bits(&rcu_nocb_cpus), NR_CPUS) < 0) {
		pr_warn("rcu_nocbs= bad CPU range, all CPUs set\n");
		rcu_nocb_set_all();
	}
	return 1;
}
__setup("rcu_nocbs=", rcu_nocb_setup);

int parse_rcu_nocb_poll(char *)
{
	rcu_nocb_poll = true;
	return 0;
}
early_param("rcu_nocb_poll", parse_rcu_nocb_poll);

// The group size: a value below 1 would make every group boundary a division by zero, so
// it means "computed" like -1 does.
static int rcu_nocb_stride(void)
{
	int ls = READ_ONCE(rcu_nocb_gp_stride);
	if (ls < 1) {
		unsigned long root = int_sqrt(nr_cpu_ids);
		ls = (int)(nr_cpu_ids / (root ? root : 1));
		WRITE_ONCE(rcu_nocb_gp_stride, ls);
	}
	return ls;
}

// Groups the offloaded CPUs in order: the first CPU at or past each multiple of the stride
// leads a group, the others are chained behind it.
void rcu_organize_nocb_kthreads(void)
{
	int ls = rcu_nocb_stride();
	int nl = 0;
	bool firsttime = true;
	bool gotnocbs = false;
	bool gotnocbscbs = true;
	struct rcu_cpu_data *rdp_gp = nullptr;
	struct rcu_cpu_data *rdp_prev = nullptr;
	int cpu;

	for_each_cpu(cpu, &rcu_nocb_cpus) {
		struct rcu_cpu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		rdp->nocb_next_cb_rdp = nullptr;
		if (cpu >= nl) {
			nl = (cpu + ls) / ls * ls;
			rdp->nocb_gp_rdp = rdp;
			rdp_gp = rdp;
			if (dump_tree) {
				if (!firsttime)
					pr_cont("%s\n", gotnocbscbs ? "" : " (self only)");
				gotnocbscbs = false;
				firsttime = false;
				pr_alert("%s: No-CB GP kthread CPU %d:", __func__, cpu);
			}
			gotnocbs = true;
		} else {
			gotnocbscbs = true;
			rdp->nocb_gp_rdp = rdp_gp;
			rdp_prev->nocb_next_cb_rdp = rdp;
			if (dump_tree)
				pr_cont(" %d", cpu);
		}
		rdp_prev = rdp;
	}
	if (gotnocbs && dump_tree)
		pr_cont("%s\n", gotnocbscbs ? "" : " (self only)");
}

