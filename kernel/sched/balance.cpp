// Load balancing of the fair class: a CPU walks its domains from the lowest up, finds the
// busiest group and in it the busiest run queue, and pulls tasks from the tail of that
// queue's task list until the imbalance is gone. When only the running task could move (a
// misfit task on a small CPU, a CPU whose capacity went to other work), the CPU stopper
// pushes it from the busy CPU instead.
#include "sched.h"

#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/sched_clock.h>
#include <ombri/spinlock.h>
#include <ombri/topology.h>
#include <trace/events/sched.h>
#include <trace/hooks/sched.h>

// This limits the tasks examined in one balance attempt, not the tasks moved: fair_balance_domain
// takes the smaller of it and the queue's length as scan_limit.
unsigned int sysctl_sched_nr_migrate = 32;
// Settings 1 to 4 are told apart in prefer_spread_on and other values switch spreading off;
// fair_rebalance_domains also tests 1 and 2 directly, so a new setting has to be added in both
// places.
unsigned int sysctl_sched_prefer_spread;
unsigned int sysctl_sched_force_lb_enable = 1;
// 25 jiffies per CPU; recomputed as CPUs come and go.
unsigned long balance_interval_cap = HZ * 4 / 10;

namespace {

// Set before tasks are taken and cleared by fair_may_migrate once a task passes the affinity test.
// If it is still set afterwards, nothing that was examined got that far, and the source CPU is
// dropped from the search.
constexpr unsigned int BAL_ALL_PINNED = 0x01;
// Asks the caller to drop the source lock for a moment and then carry on with the same scan.
constexpr unsigned int BAL_NEED_BREAK = 0x02;
// Some task cannot run on dst_cpu but can run on fallback_dst_cpu. Setting it beforehand
// suppresses the search for such a CPU, which the active push relies on.
constexpr unsigned int BAL_DST_PINNED = 0x04;
// At least one task was refused by its affinity; with imbalance left over, this makes the parent
// level treat the group as imbalanced.
constexpr unsigned int BAL_SOME_PINNED = 0x08;
constexpr unsigned int BAL_NOHZ_STATS = 0x10;
constexpr unsigned int BAL_NOHZ_AGAIN = 0x20;
// This flag and the next one are the choosy filters of the first scan in detach_tasks, which drops
// both when that scan yields nothing.
constexpr unsigned int BAL_SKIP_BIG = 0x100;
constexpr unsigned int BAL_SKIP_CLUSTER_PREF = 0x200;
constexpr unsigned int BREAK_STEP = 32;

// The numeric order is a ranking: update_sd_pick_busiest compares types with < and >, so a new
// type must be placed by how urgently it should be relieved.
enum group_type { GROUP_OTHER = 0, GROUP_MISFIT = 1, GROUP_IMBALANCED = 2, GROUP_OVERLOADED = 3 };

// The state of one balance attempt, handed from group choice to queue choice to detaching and
// attaching. The destination may change midway to another CPU of the local group, so code must
// read dst_cpu and dst_rq from here and not assume they are the calling CPU's.
struct balance_env {
	struct sched_domain *domain;
	struct rq *source_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	// The local group's span, which stays the same when dst_cpu is switched to a fallback.
	struct cpumask dst_group_mask;
	int fallback_dst_cpu;
	enum cpu_idle_type idle;
	// Load still to be pulled. detach_tasks subtracts each task's load and stops at zero or below,
	// so it may end negative.
	long imbalance;
	unsigned int src_group_running;
	// CPUs still taking part; a source whose tasks are all pinned, or a destination that was given
	// up, is removed so that a retry cannot pick it again.
	struct cpumask cpus;
	unsigned int flags;
	unsigned int scanned;
	unsigned int next_break;
	unsigned int scan_limit;
	bool prefer_spread;
	int src_group_type;
	// Tasks already off the source queue but not yet on the destination. They can run nowhere
	// until attach_tasks empties this list.
	struct list_head tasks;
};

// Sums over the CPUs of one group. avg_load is load relative to capacity, so groups of different
// size and speed can be compared by it, while group_load is the plain sum.
struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long load_per_task;
	unsigned long group_capacity;
	unsigned long group_util;
	unsigned int sum_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	int group_type;
	// Decides the type in group_classify ahead of anything else, so whoever changes it must
	// classify the group again.
	int group_no_capacity;
	unsigned long misfit_task_load;
};

// What one walk over a domain's groups found. The domain-wide avg_load is not filled by that walk;
// fair_busiest_group computes it from the totals before calculate_imbalance needs it.
struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_running;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long total_util;
	unsigned long avg_load;
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

// Lets one CPU at a time balance domains flagged SD_SERIALIZE. It is only ever tried, never waited
// for, so a CPU that loses skips the domain this time.
DEFINE_RAW_SPINLOCK(balancing);

inline bool asym_capacity(void) { return static_branch_unlikely(&sched_asym_cpucapacity); }

inline unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned long max_ul(unsigned long a, unsigned long b) { return a > b ? a : b; }

// Converts the domain's interval from milliseconds to jiffies, between 1 and balance_interval_cap.
// With an interval of 8 ms, a busy factor of 32 and HZ at 250, a busy CPU waits 256 ms, which is
// 64 jiffies.
unsigned long sd_balance_interval(struct sched_domain *sd, bool busy)
{
	unsigned long interval = sd->balance_interval;
	if (busy)
		interval *= sd->busy_factor;
	interval = msecs_to_jiffies((unsigned int)interval);
	if (interval < 1)
		interval = 1;
	if (interval > balance_interval_cap)
		interval = balance_interval_cap;
	// A misfit task waits for the next idle balance no longer than a jiffy.
	if (!busy && sd->shared && READ_ONCE(sd->shared->overutilized)) {
		int cpu;
		for_each_cpu(cpu, &sd->span)
			if (cpu_rq(cpu)->misfit_task_load)
				return 1;
	}
	return interval;
}

// Works out what a single CPU has left for fair tasks and stores it as the capacity of its one-CPU
// group; fair_group_capacity_update sums these values for the levels above.
void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long full = topology_get_cpu_scale(cpu) * topology_get_max_freq_scale(cpu) >> SCHED_CAPACITY_SHIFT;
	if (!full)
		full = 1;
	rq->cpu_capacity_max = full;
	unsigned long used = READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg);
	unsigned long irq = READ_ONCE(rq->avg_irq.util_avg);
	unsigned long cap;
	// The test keeps both subtractions from wrapping below zero. With full 1024, 256 used by the
	// other classes and 128 by interrupts, 768 * 896 / 1024 leaves 672.
	if (used >= full || irq >= full)
		cap = 1;
	else
		cap = (full - used) * (full - irq) / full;
	if (!cap)
		cap = 1;
	// At least 1 by now, since capacities are used as divisors when loads are compared.
	rq->cpu_capacity = cap;
	struct sched_group_capacity *sgc = sd->groups->capacity_rec;
	sgc->capacity = sgc->min_capacity = sgc->max_capacity = cap;
}

// Room means fewer tasks than CPUs, or utilisation below capacity by the domain's margin. With
// imbalance_pct 125, a capacity of 1000 has room while utilisation is under 800.
inline bool group_has_capacity(const struct balance_env *env, const struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	return sgs->group_capacity * 100 > sgs->group_util * env->domain->imbalance_pct;
}

bool group_is_overloaded(const struct balance_env *env, const struct sg_lb_stats *sgs)
{
	// Without more tasks than CPUs a group is never overloaded, however busy it is, because there
	// is no waiting task to take.
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	// While big tasks rotate, an idle CPU takes any extra task.
	if (env->idle != CPU_NOT_IDLE && walt_rotation_enabled())
		return true;
	// Mirror image of the test in group_has_capacity: with imbalance_pct 125 and capacity 1000 it
	// holds above 800. At exactly 800 neither this test nor the other one is true.
	return sgs->group_util * env->domain->imbalance_pct > sgs->group_capacity * 100;
}

// In an asymmetric domain balanced from outside the sibling set, the siblings together may
// still take the group's extra tasks: then the group is not overloaded after all.
bool asym_siblings_have_room(const struct balance_env *env)
{
	struct cpumask sib;
	asym_cap_sibling_cpus(&sib);
	if (cpumask_empty(&sib))
		return false;
	// The set is judged by its lowest and its highest CPU.
	int first = (int)cpumask_first(&sib), last = (int)find_last_bit(cpumask_bits(&sib), nr_cpu_ids);
	if (!cpu_active((unsigned)first) || !cpu_active((unsigned)last) || cpu_isolated((unsigned)first) ||
	    cpu_isolated((unsigned)last))
		return false;
	// Two queued fair tasks or fewer over both CPUs count as room whatever their utilisation.
	if (cpu_rq(first)->cfs.queued_tasks + cpu_rq(last)->cfs.queued_tasks <= 2)
		return true;
	return (capacity_of(first) + capacity_of(last)) * 100 >
	       (cpu_util(first) + cpu_util(last)) * env->domain->imbalance_pct;
}

// The checks run from the highest type down, so the first match is the most urgent one.
// group_no_capacity and misfit_task_load must be final before the call.
int group_classify(const struct sched_group *group, const struct sg_lb_stats *sgs)
{
	if (sgs->group_no_capacity)
		return GROUP_OVERLOADED;
	if (group->capacity_rec->imbalance)
		return GROUP_IMBALANCED;
	if (sgs->misfit_task_load)
		return GROUP_MISFIT;
	return GROUP_OTHER;
}

// Gathered over all groups of a walk: update_sg_lb_stats clears its own statistics for each group
// but only ever sets these.
struct sd_flags_seen {
	bool overload;
	bool overutilized;
	bool misfit;
};

// Sums the CPUs of one group that still take part in the attempt and then derives its type. The
// run queues are read without their locks, so the figures are estimates, and the code that takes
// tasks checks again under the lock.
void update_sg_lb_stats(struct balance_env *env, struct sched_group *group, struct sg_lb_stats *sgs,
			struct sd_flags_seen *seen)
{
	*sgs = {};
	int i;
	for_each_cpu(i, &group->span) {
		if (!cpumask_test_cpu((unsigned)i, &env->cpus) || cpu_isolated((unsigned)i))
			continue;
		// Brings an idle CPU's load up to date before it is read below; a true result is
		// remembered so that a later update is requested after the walk.
		if ((env->flags & BAL_NOHZ_STATS) && fair_refresh_idle_blocked_load(i))
			env->flags |= BAL_NOHZ_AGAIN;
		struct rq *rq = cpu_rq(i);
		sgs->group_load += READ_ONCE(rq->cfs.avg.runnable_load_avg);
		sgs->group_util += cpu_util(i);
		unsigned int nr = READ_ONCE(rq->nr_running);
		sgs->sum_nr_running += nr;
		if (nr > 1)
			seen->overload = true;
		if (cpu_overutilized(i)) {
			seen->overutilized = true;
			if (rq->misfit_task_load)
				seen->misfit = true;
		}
		if (!nr && idle_cpu(i))
			sgs->idle_cpus++;
		// Keeps the largest misfit load of the group. It counts as overload even when that task is
		// alone on its CPU, because fair_newidle_balance gives up early when the root domain shows
		// no overload.
		if ((env->domain->flags & SD_ASYM_CPUCAPACITY) && sgs->misfit_task_load < rq->misfit_task_load) {
			sgs->misfit_task_load = rq->misfit_task_load;
			seen->overload = true;
		}
	}
	sgs->group_weight = group->group_weight;
	// Returns before the division by capacity below.
	if (!sgs->group_weight) {
		sgs->group_capacity = 0;
		sgs->avg_load = 0;
		sgs->group_type = GROUP_OTHER;
		sgs->group_no_capacity = 1;
		return;
	}
	sgs->group_capacity = group->capacity_rec->capacity;
	// For instance a load of 1536 on a capacity of 2048 gives 768 with a scale of 1024.
	sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
	// Must come before group_classify, which reads it.
	sgs->group_no_capacity = group_is_overloaded(env, sgs);
	sgs->group_type = group_classify(group, sgs);
	if (sgs->sum_nr_running)
		sgs->load_per_task = sgs->group_load / sgs->sum_nr_running;
}

// Says whether this group should replace the busiest one so far: type first, then load, or task
// count when spreading. The local group must already be known, as its capacity and statistics are
// used. With a margin of 1280, a misfit group whose largest CPU has capacity 512 qualifies only if
// the local maximum is above 640.
bool update_sd_pick_busiest(struct balance_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
			    struct sg_lb_stats *sgs)
{
	struct sg_lb_stats *busiest = &sds->busiest_stat;
	// A misfit group is worth pulling from only by a clearly bigger CPU with room.
	if (sgs->group_type == GROUP_MISFIT &&
	    ((u64)sg->capacity_rec->max_capacity * sched_capacity_margin_up[cpumask_first(&sg->span)] >=
		     (u64)sds->local->capacity_rec->max_capacity * 1024 ||
	     !group_has_capacity(env, &sds->local_stat)))
		return false;
	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;
	// When spreading, the number of tasks matters more than their load; utilisation only breaks a
	// tie.
	if (env->prefer_spread) {
		if (sgs->sum_nr_running != busiest->sum_nr_running)
			return sgs->sum_nr_running > busiest->sum_nr_running;
		return sgs->group_util > busiest->group_util;
	}
	if (sgs->avg_load <= busiest->avg_load)
		return false;
	if (env->domain->flags & SD_ASYM_CPUCAPACITY) {
		// A group with no waiting tasks on clearly bigger CPUs is left alone, since pulling would
		// only put a task on a slower CPU.
		if (sgs->sum_nr_running <= sgs->group_weight &&
		    (u64)sds->local->capacity_rec->max_capacity * sched_capacity_margin_up[cpumask_first(&sds->local->span)] <
			    (u64)sg->capacity_rec->min_capacity * 1024)
			return false;
		// A group of plain type is skipped when the smallest capacities differ by an eighth or
		// more of the larger one. For 1024 and 896 the difference 128 * 8 reaches 1024, so it is
		// skipped; for 1024 and 900 it is 992, so it stays.
		unsigned long a = sg->capacity_rec->min_capacity, b = sds->local->capacity_rec->min_capacity;
		unsigned long larger = max_ul(a, b), diff = a > b ? a - b : b - a;
		if (sgs->group_type == GROUP_OTHER && diff * 8 >= larger &&
		    !asym_cap_siblings((int)cpumask_first(&sg->span), (int)cpumask_first(&sds->local->span)))
			return false;
		// Both groups have the same type here, so the misfit loads can be compared directly.
		if (sgs->group_type == GROUP_MISFIT && sgs->misfit_task_load < busiest->misfit_task_load)
			return false;
	}
	return true;
}

// Walks the circular list of groups twice: once to find and measure the local group, once to
// measure the others and choose the busiest. It also publishes the overload and overutilised marks
// that later balances use to decide whether to run.
void update_sd_lb_stats(struct balance_env *env, struct sd_lb_stats *sds)
{
	struct sched_domain *child = env->domain->child;
	struct sched_group *sg = env->domain->groups;
	struct sd_flags_seen seen = {};
	bool prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);
	*sds = {};
	sds->busiest_stat.group_type = GROUP_OTHER;
	// A newly idle CPU has time to spare: it brings the idle CPUs' decaying load up to date
	// as it reads it.
	if (env->idle == CPU_NEWLY_IDLE && fair_idle_blocked_pending())
		env->flags |= BAL_NOHZ_STATS;
	// The local group first, so the others are compared against it.
	do {
		if (cpumask_test_cpu((unsigned)env->dst_cpu, &sg->span)) {
			sds->local = sg;
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->capacity_rec->next_update))
				fair_group_capacity_update(env->domain, env->dst_cpu);
			update_sg_lb_stats(env, sg, &sds->local_stat, &seen);
		}
		// The loop ends back at the first group, which is where the second walk starts.
		sg = sg->next;
	} while (sg != env->domain->groups);
	do {
		struct sg_lb_stats tmp, *sgs = &tmp;
		// The local group was measured in the first walk; here it only adds to the totals and is
		// never a candidate for the busiest.
		if (sg == sds->local) {
			sgs = &sds->local_stat;
		} else {
			update_sg_lb_stats(env, sg, sgs, &seen);
			if (prefer_sibling && sds->local && group_has_capacity(env, &sds->local_stat) &&
			    sgs->sum_nr_running > sds->local_stat.sum_nr_running + 1) {
				// Spreads tasks over siblings before any group is full. With 1 task in the local
				// group, a group of 3 is treated as overloaded, while a group of 2 is not, since
				// moving one task would only swap the two.
				sgs->group_no_capacity = 1;
				sgs->group_type = group_classify(sg, sgs);
			}
			if (sgs->group_no_capacity && (env->domain->flags & SD_ASYM_CPUCAPACITY) &&
			    !is_asym_cap_cpu(env->dst_cpu) && asym_siblings_have_room(env)) {
				// Reverses the overload finding, so the type derived from it has to be worked out
				// again before the group is compared.
				sgs->group_no_capacity = 0;
				sgs->group_type = group_classify(sg, sgs);
			}
			if (update_sd_pick_busiest(env, sds, sg, sgs)) {
				sds->busiest = sg;
				sds->busiest_stat = *sgs;
			}
		}
		trace_sched_load_balance_sg_stats(cpumask_bits(&sg->span)[0], sgs->group_type, sgs->idle_cpus,
						  sgs->sum_nr_running, sgs->group_load, sgs->group_capacity,
						  sgs->group_util, sgs->group_no_capacity, sgs->load_per_task,
						  sgs->misfit_task_load,
						  sds->busiest ? cpumask_bits(&sds->busiest->span)[0] : 0);
		sds->total_running += sgs->sum_nr_running;
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sds->total_util += sgs->group_util;
		sg = sg->next;
	} while (sg != env->domain->groups);
	if (env->flags & BAL_NOHZ_AGAIN)
		fair_idle_blocked_update_later(&env->domain->span);
	// fair_balance_domain later uses this count to decide whether an attempt that moved nothing is
	// a failure.
	if (sds->busiest)
		env->src_group_running = sds->busiest_stat.sum_nr_running;
	// The mark says whether any CPU has a second task: a pass that left out pinned-only
	// CPUs cannot tell.
	struct cpumask whole;
	cpumask_and(&whole, &env->domain->span, cpu_active_mask);
	if (!env->domain->parent && cpumask_equal(&whole, &env->cpus)) {
		struct root_domain *rd = env->dst_rq->rd;
		// Stored only on a change: newly idle CPUs read this mark, and a needless write would take
		// the cache line away from them.
		if (READ_ONCE(rd->has_overload) != (int)seen.overload)
			WRITE_ONCE(rd->has_overload, (int)seen.overload);
	}
	if (seen.overutilized) {
		fair_mark_overutilized(env->domain);
		if (seen.misfit) {
			// A misfit task can only be helped by a bigger CPU, so the nearest level above that
			// mixes capacities is marked too, letting balancing run there.
			for (struct sched_domain *sd = env->domain->parent; sd; sd = sd->parent)
				if (sd->flags & SD_ASYM_CPUCAPACITY) {
					fair_mark_overutilized(sd);
					break;
				}
		}
		// The parent is marked when this whole domain is nearly used up. With a margin of 1280 and
		// total capacity 2048, that starts at a utilisation of 1639.
		if (env->domain->parent && sds->local &&
		    (u64)sds->total_capacity * 1024 <
			    (u64)sds->total_util * sched_capacity_margin_up[cpumask_first(&sds->local->span)])
			fair_mark_overutilized(env->domain->parent);
	} else if (env->domain->shared) {
		bool was = READ_ONCE(env->domain->shared->overutilized);
		trace_sched_overutilized(env->domain, was, false);
		WRITE_ONCE(env->domain->shared->overutilized, 0);
	}
}

// Decides whether one average task is worth moving when the averages ask for less than that. It
// either sets the imbalance to one such task or leaves the value it was given.
void fix_small_imbalance(struct balance_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
	// A local group without running tasks had no per-task load computed, so the destination queue
	// supplies an estimate.
	if (!local->sum_nr_running) {
		struct rq *dst = env->dst_rq;
		local->load_per_task = dst->cfs.queued_tasks ? dst->cfs.avg.runnable_load_avg / dst->cfs.queued_tasks : 0;
	}
	unsigned long imbn = busiest->load_per_task > local->load_per_task ? 1 : 2;
	// The amount by which one average task raises avg_load on the busiest group's capacity.
	unsigned long scaled = busiest->load_per_task * SCHED_CAPACITY_SCALE / busiest->group_capacity;
	// With imbn 1 this reduces to the busiest average being at least the local one; with imbn 2
	// the busiest must lead by a whole task. For a scaled load of 100 and a local average of 300,
	// that means 400 or more.
	if (busiest->avg_load + scaled >= local->avg_load + scaled * imbn) {
		env->imbalance = (long)busiest->load_per_task;
		return;
	}
	// Would moving one task raise the throughput of the two groups together?
	unsigned long capa_now = busiest->group_capacity * min_ul(busiest->load_per_task, busiest->avg_load) +
				 local->group_capacity * min_ul(local->load_per_task, local->avg_load);
	capa_now /= SCHED_CAPACITY_SCALE;
	// The same estimate with one task moved: the busiest side loses its scaled load, and the local
	// side gains it converted to its own capacity.
	unsigned long capa_move = 0;
	if (busiest->avg_load > scaled)
		capa_move += busiest->group_capacity * min_ul(busiest->load_per_task, busiest->avg_load - scaled);
	unsigned long tmp;
	// The load added to the local side cannot exceed what the busiest group has in total.
	if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
		tmp = busiest->avg_load * busiest->group_capacity / local->group_capacity;
	else
		tmp = busiest->load_per_task * SCHED_CAPACITY_SCALE / local->group_capacity;
	capa_move += local->group_capacity * min_ul(local->load_per_task, local->avg_load + tmp);
	capa_move /= SCHED_CAPACITY_SCALE;
	if (capa_move > capa_now) {
		env->imbalance = (long)busiest->load_per_task;
		return;
	}
	// Even without a throughput gain, a task waiting on an overloaded bigger group is better off
	// on a smaller group with fewer tasks than CPUs.
	if ((env->domain->flags & SD_ASYM_CPUCAPACITY) && busiest->group_type == GROUP_OVERLOADED &&
	    busiest->sum_nr_running > busiest->group_weight && local->sum_nr_running < local->group_weight &&
	    local->group_capacity < busiest->group_capacity)
		env->imbalance = (long)busiest->load_per_task;
}

// Turns the averages into the amount of load to pull, aiming to bring both groups towards the
// domain average without pushing either past it. fair_busiest_group must have set the domain
// average first.
void calculate_imbalance(struct balance_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
	// The imbalanced mark comes from tasks that affinity kept in place, so the per-task load is
	// capped by the domain average.
	if (busiest->group_type == GROUP_IMBALANCED)
		busiest->load_per_task = min_ul(busiest->load_per_task, sds->avg_load);
	// One side is already across the domain average, so the averages justify no pull. Returning
	// here or jumping ahead also keeps the unsigned subtractions below from wrapping.
	if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
		env->imbalance = 0;
		if (busiest->group_type == GROUP_MISFIT)
			goto misfit;
		if (busiest->group_type == GROUP_OVERLOADED &&
		    (local->group_type == GROUP_OTHER || local->group_type == GROUP_MISFIT)) {
			env->imbalance = (long)busiest->load_per_task;
			return;
		}
		fix_small_imbalance(env, sds);
		return;
	}
	{
		// When both groups are overloaded, only the excess over the busiest capacity may leave.
		// Six tasks on capacity 4096 give 6144, and 2048 * 1024 / 4096 allows 512. All ones means
		// no such limit.
		unsigned long load_above_capacity = ~0UL;
		if (busiest->group_type == GROUP_OVERLOADED && local->group_type == GROUP_OVERLOADED) {
			unsigned long over = busiest->sum_nr_running * SCHED_CAPACITY_SCALE;
			load_above_capacity = over > busiest->group_capacity
						      ? (over - busiest->group_capacity) * SCHED_CAPACITY_SCALE / busiest->group_capacity
						      : ~0UL;
		}
		unsigned long max_pull = min_ul(busiest->avg_load - sds->avg_load, load_above_capacity);
		unsigned long pull = max_pull == ~0UL ? ~0UL / SCHED_CAPACITY_SCALE : max_pull;
		// The smaller of what the busiest can give and the local group can take. With a domain
		// average of 600, a busiest average of 900 on capacity 1024 gives 300 * 1024; a local
		// average of 400 on capacity 2048 takes 200 * 2048. The first is smaller, so the imbalance
		// is 300.
		u64 a = (u64)pull * busiest->group_capacity, b = (u64)(sds->avg_load - local->avg_load) * local->group_capacity;
		env->imbalance = (long)((a < b ? a : b) / SCHED_CAPACITY_SCALE);
	}
misfit:
	if (busiest->group_type == GROUP_MISFIT &&
	    (env->idle == CPU_NEWLY_IDLE || local->sum_nr_running < local->group_weight)) {
		// A misfit task moves as a whole, so anything less than its load would not be enough to
		// pull it.
		if ((unsigned long)env->imbalance < busiest->misfit_task_load)
			env->imbalance = (long)busiest->misfit_task_load;
	}
	// Less than one average task cannot be moved as asked: either a whole task is taken for an
	// idle CPU, or fix_small_imbalance decides.
	if ((unsigned long)env->imbalance < busiest->load_per_task) {
		if (busiest->group_type == GROUP_OVERLOADED &&
		    (local->group_type == GROUP_OTHER || local->group_type == GROUP_MISFIT) &&
		    env->idle != CPU_NOT_IDLE) {
			env->imbalance = (long)busiest->load_per_task;
			return;
		}
		fix_small_imbalance(env, sds);
	}
}

bool root_domain_has_perf_domains(struct rq *rq) { return rq->rd && READ_ONCE(rq->rd->perf_domains); }

// Returns the group to pull from with env->imbalance and env->src_group_type set, or null with an
// imbalance of 0. The order of the checks matters: the forced cases come before the comparison of
// averages, which would turn some of them away.
struct sched_group *fair_busiest_group(struct balance_env *env)
{
	struct sd_lb_stats sds;
	update_sd_lb_stats(env, &sds);
	struct sg_lb_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;
	// While energy-aware placement is in charge only newly-idle (or spreading) balances
	// may pull, and never towards a bigger CPU from a group of several.
	if (root_domain_has_perf_domains(env->dst_rq) && env->domain->shared &&
	    !READ_ONCE(env->domain->shared->overutilized)) {
		if (!(env->idle == CPU_NEWLY_IDLE || env->prefer_spread) || !sds.local || !sds.busiest)
			goto out_balanced;
		int lcpu = (int)cpumask_first(&sds.local->span), bcpu = (int)cpumask_first(&sds.busiest->span);
		if (sds.busiest->group_weight > 1 && capacity_orig_of(lcpu) > capacity_orig_of(bcpu))
			goto out_balanced;
		// Between equal CPUs a lone task gains nothing by moving, so the first CPU of the busiest
		// group needs at least two.
		if ((capacity_orig_of(lcpu) == capacity_orig_of(bcpu) || asym_cap_siblings(lcpu, bcpu)) &&
		    cpu_rq(bcpu)->nr_running < 2)
			goto out_balanced;
	}
	if (!sds.busiest || busiest->sum_nr_running == 0)
		goto out_balanced;
	sds.avg_load = sds.total_capacity ? SCHED_CAPACITY_SCALE * sds.total_load / sds.total_capacity : 0;
	// Affinity makes the averages misleading for such a group, so they are not consulted.
	if (busiest->group_type == GROUP_IMBALANCED)
		goto force_balance;
	if (env->idle != CPU_NOT_IDLE && group_has_capacity(env, local) &&
	    (busiest->group_no_capacity || env->prefer_spread))
		goto force_balance;
	if (busiest->group_type == GROUP_MISFIT)
		goto force_balance;
	// Pulling into a group that is already at or above either average would only turn the
	// imbalance round.
	if (local->avg_load >= busiest->avg_load || local->avg_load >= sds.avg_load)
		goto out_balanced;
	if (env->idle == CPU_IDLE) {
		// Unless the group is overloaded, the local group needs at least two more idle CPUs: with
		// 3 against 1 the pull goes on, with 2 against 1 it would just move the idleness.
		if (busiest->group_type != GROUP_OVERLOADED && local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
	} else if (100 * busiest->avg_load <= env->domain->imbalance_pct * local->avg_load) {
		// The gap is within the domain's tolerance. With imbalance_pct 125, a local average of 400
		// tolerates a busiest average of up to 500.
		goto out_balanced;
	}
force_balance:
	// fair_busiest_queue and the decision to push read this type later, so it is recorded before
	// the group is returned.
	env->src_group_type = busiest->group_type;
	calculate_imbalance(env, &sds);
	trace_sched_load_balance_stats(cpumask_bits(&sds.busiest->span)[0], busiest->group_type, busiest->avg_load,
				       busiest->load_per_task, sds.local ? cpumask_bits(&sds.local->span)[0] : 0,
				       local->group_type, local->avg_load, local->load_per_task, sds.avg_load,
				       (unsigned long)env->imbalance);
	return env->imbalance ? sds.busiest : nullptr;
out_balanced:
	env->imbalance = 0;
	return nullptr;
}

// Picks the CPU to pull from within the chosen group, or null when none qualifies. For a misfit
// group only the largest misfit load counts; otherwise it is the load relative to capacity.
struct rq *fair_busiest_queue(struct balance_env *env, struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long busiest_load = 0, busiest_capacity = 1, busiest_misfit = 0;
	int i;
	for_each_cpu(i, &group->span) {
		if (!cpumask_test_cpu((unsigned)i, &env->cpus))
			continue;
		struct rq *rq = cpu_rq(i);
		if (env->src_group_type == GROUP_MISFIT) {
			if (rq->misfit_task_load > busiest_misfit) {
				busiest_misfit = rq->misfit_task_load;
				busiest = rq;
			}
			continue;
		}
		// The pending push will take the spare task, so there would be nothing left to pull.
		if (READ_ONCE(rq->push_requested) && rq->nr_running <= 2)
			continue;
		unsigned long capacity = capacity_of(i);
		// A bigger CPU with one task, or with two of which the running one uses little, serves
		// them better than the smaller destination would.
		if ((env->domain->flags & SD_ASYM_CPUCAPACITY) && capacity > capacity_of(env->dst_cpu) &&
		    (rq->nr_running == 1 || (rq->nr_running == 2 && task_util(rq->curr) < 102)))
			continue;
		unsigned long wl = rq->cfs.avg.runnable_load_avg;
		// A lone task heavier than the imbalance stays, unless its CPU has lost much of its
		// capacity to other work. With imbalance_pct 125 and a maximum of 1000, that is a
		// remaining capacity below 800.
		if (rq->nr_running == 1 && wl > (unsigned long)env->imbalance &&
		    !(capacity * env->domain->imbalance_pct < rq->cpu_capacity_max * 100))
			continue;
		// The most load per capacity; a later CPU wins a tie.
		if ((u64)wl * busiest_capacity >= (u64)busiest_load * capacity) {
			// The ratios are compared by cross-multiplying, which avoids rounding: 300 on capacity
			// 400 beats 600 on 1000, as 300 * 1000 exceeds 600 * 400.
			busiest_load = wl;
			busiest_capacity = capacity;
			busiest = rq;
		}
	}
	// The destination lies in the local group, which is never chosen as busiest, even after a
	// switch to a fallback CPU.
	BUG_ON(busiest == env->dst_rq);
	return busiest;
}

// Tells whether the task probably still has its data in the source CPU's cache: it is a buddy the
// source wants to run next, or it ran more recently than the migration cost. A cost of -1 makes
// fair tasks always hot, 0 never, apart from the buddy case.
bool task_hot(struct task_struct *p, struct balance_env *env)
{
	if (p->sched_class != &fair_class || p->policy == SCHED_IDLE)
		return false;
	struct rq *src = env->source_rq;
	if (env->dst_rq->nr_running && (src->cfs.next_buddy == &p->se || src->cfs.last_buddy == &p->se))
		return true;
	if (sysctl_sched_migration_cost == (unsigned int)-1)
		return true;
	if (sysctl_sched_migration_cost == 0)
		return false;
	s64 delta = (s64)(src->clock_task - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

// Decides whether one task may go to env->dst_cpu; the source lock must be held. The order carries
// meaning: a refusal before BAL_ALL_PINNED is cleared counts as pinned, and a refusal after it
// counts as a matter of choice that a later attempt may decide differently.
bool fair_may_migrate(struct task_struct *p, struct balance_env *env)
{
	int can_migrate = 1;
	// The hook can only forbid a move; a yes from it still has to pass the tests below.
	trace_virelan_rvh_can_migrate_task(p, env->dst_cpu, &can_migrate);
	if (!can_migrate)
		return false;
	unsigned long src_cap = capacity_orig_of(env->src_cpu), dst_cap = capacity_orig_of(env->dst_cpu);
	// A group's most boosted task never goes down, and a task back from I/O wait stays off
	// the smallest CPUs when it is not already on one.
	if (READ_ONCE(p->boost) == TASK_BOOST_STRICT_MAX && walt_task_in_rtg(p) && dst_cap < src_cap)
		return false;
	if (walt_task_iowaited(p) && src_cap != dst_cap && dst_cap == min_max_possible_capacity())
		return false;
	if ((p->flags & PF_KTHREAD) && kthread_is_per_cpu(p))
		return false;
	if (!cpumask_test_cpu((unsigned)env->dst_cpu, p->cpus_ptr)) {
		if (schedstat_enabled())
			p->se.statistics.nr_failed_migrations_affine++;
		env->flags |= BAL_SOME_PINNED;
		// A newly idle CPU pulls for itself alone, and one fallback is enough, so the search is
		// skipped in both cases.
		if (env->idle == CPU_NEWLY_IDLE || (env->flags & BAL_DST_PINNED))
			return false;
		int cpu;
		for_each_cpu(cpu, &env->dst_group_mask) {
			if (cpumask_test_cpu((unsigned)cpu, &env->cpus) && cpumask_test_cpu((unsigned)cpu, p->cpus_ptr)) {
				env->flags |= BAL_DST_PINNED;
				env->fallback_dst_cpu = cpu;
				break;
			}
		}
		return false;
	}
	// From here on the task could run on the destination, so the source is worth coming back to
	// even if this attempt refuses the task.
	env->flags &= ~BAL_ALL_PINNED;
	if ((env->flags & BAL_SKIP_CLUSTER_PREF) && !walt_task_prefers_cluster(p, env->dst_cpu))
		return false;
	if ((env->flags & BAL_SKIP_BIG) && !fair_task_fits_cpu(p, env->dst_cpu))
		return false;
	// This task is already promised to the stopper, which moves it to the CPU it was paired with.
	if (p == walt_rotation_push_task(env->source_rq))
		return false;
	// A running task cannot be taken off by another CPU; that needs the stopper of its own CPU.
	if (task_current(env->source_rq, p)) {
		if (schedstat_enabled())
			p->se.statistics.nr_failed_migrations_running++;
		return false;
	}
	// A group that keeps off the smallest CPUs goes there only to relieve a bigger CPU.
	if (env->idle == CPU_NEWLY_IDLE && walt_task_rtg_skip_min(p) && src_cap != dst_cap &&
	    dst_cap == min_max_possible_capacity()) {
		unsigned long min_cap = dst_cap;
		bool relief = false;
		int cpu;
		for_each_cpu(cpu, &env->cpus) {
			if (capacity_orig_of(cpu) != min_cap && cpu_overutilized(cpu)) {
				relief = true;
				break;
			}
		}
		if (!relief)
			return false;
	}
	bool hot = task_hot(p, env);
	// Cache warmth only protects a task while the destination is busy and balancing has not failed
	// too often; an idle CPU is worth a cold cache.
	if (env->idle != CPU_NOT_IDLE || !hot || env->domain->nr_balance_failed > env->domain->cache_nice_tries) {
		if (hot && schedstat_enabled()) {
			env->domain->lb_hot_gained[env->idle]++;
			p->se.statistics.nr_forced_migrations++;
		}
		return true;
	}
	if (schedstat_enabled())
		p->se.statistics.nr_failed_migrations_hot++;
	return false;
}

// Off the source, with its lock held; the migrating mark keeps wakers off until the
// destination queues it.
void detach_task(struct task_struct *p, struct balance_env *env)
{
	// The mark goes first, then the task leaves the queue, and only then does its CPU change.
	// Callers refresh the source clock beforehand, which is why DQ_NOCLOCK is passed.
	__atomic_store_n(&p->on_rq, ON_RQ_MIGRATING, __ATOMIC_RELAXED);
	rq_deactivate(env->source_rq, p, DQ_NOCLOCK);
	set_task_cpu(p, (unsigned int)env->dst_cpu);
}

// Moves tasks from the tail of the source queue to env->tasks until the imbalance is covered, and
// returns how many. The caller holds the source lock, and must attach the tasks after dropping it.
int detach_tasks(struct balance_env *env)
{
	struct list_head *tasks = &env->source_rq->fair_tasks;
	int detached = 0;
	if (env->imbalance <= 0)
		return 0;
	// First only the tasks that stay in their preferred cluster and fit the destination;
	// when none does, any task.
	if (!same_cluster(env->dst_cpu, env->src_cpu))
		env->flags |= BAL_SKIP_CLUSTER_PREF;
	if (capacity_orig_of(env->dst_cpu) < capacity_orig_of(env->src_cpu))
		env->flags |= BAL_SKIP_BIG;
	// Remembered so that the second, less choosy scan gets the same budget as the first.
	unsigned int scanned_start = env->scanned;
redo:
	while (!list_empty(tasks)) {
		// An idle destination must not take the source's last task, which would only swap the idle
		// CPU.
		if (env->idle != CPU_NOT_IDLE && env->source_rq->nr_running <= 1)
			break;
		struct task_struct *p = list_last_entry(tasks, struct task_struct, se.group_node);
		env->scanned++;
		// Refused tasks stay on the list, so this limit is what ends a scan that finds nothing.
		if (env->scanned > env->scan_limit)
			break;
		// Bounds the time the lock is held with interrupts off: after 32 tasks, the next one ends
		// the batch and the caller comes back for more.
		if (env->scanned > env->next_break) {
			env->next_break += BREAK_STEP;
			env->flags |= BAL_NEED_BREAK;
			break;
		}
		if (!fair_may_migrate(p, env)) {
			trace_sched_load_balance_skip_tasks(env->src_cpu, cpu_util(env->src_cpu), env->src_group_type,
							    env->dst_cpu, cpu_util(env->dst_cpu), p->pid,
							    cpumask_bits(p->cpus_ptr)[0], task_util(p),
							    p->se.avg.load_avg);
			// Moved to the head, so the next look at the tail finds a different task.
			list_move(&p->se.group_node, tasks);
			continue;
		}
		// At least 1, so that moving tasks without load still uses up the imbalance.
		unsigned long load = max_ul(p->se.avg.load_avg, 1);
		// Skips a task that would overshoot by more than the imbalance itself. For an imbalance of
		// 300, a load of 700 is skipped, while 600 is taken and leaves -300.
		if (!env->prefer_spread && (env->source_rq->nr_running > 2 || (env->flags & BAL_SKIP_BIG)) &&
		    (long)load / 2 > env->imbalance) {
			list_move(&p->se.group_node, tasks);
			continue;
		}
		detach_task(p, env);
		// The list node is free again once the task is off its queue, so it serves for the private
		// list.
		list_add(&p->se.group_node, &env->tasks);
		detached++;
		env->imbalance -= (long)load;
		// One task is enough to leave the newly idle CPU busy.
		if (env->idle == CPU_NEWLY_IDLE)
			break;
		if (env->imbalance <= 0)
			break;
	}
	// Nothing passed the preferences, so they are dropped and the scan starts over. With both
	// flags clear this cannot happen a second time in the same call.
	if ((env->flags & (BAL_SKIP_BIG | BAL_SKIP_CLUSTER_PREF)) && !detached) {
		env->flags &= ~(BAL_SKIP_BIG | BAL_SKIP_CLUSTER_PREF);
		env->scanned = scanned_start;
		goto redo;
	}
	if (schedstat_enabled())
		env->domain->lb_gained[env->idle] += (unsigned)detached;
	return detached;
}

// Needs the lock of rq held and its clock refreshed. The task's CPU must already point here, as
// detach_task leaves it.
void attach_one_task(struct rq *rq, struct task_struct *p)
{
	BUG_ON(task_rq(p) != rq);
	rq_activate(rq, p, EQ_NOCLOCK);
	rq_check_preempt(rq, p, 0);
}

// Takes the destination lock only after the source lock is dropped, so the two are never held
// together and need no locking order.
void attach_tasks(struct balance_env *env)
{
	struct rq *rq = env->dst_rq;
	struct rq_lock_state rs;
	lock_rq_irqsave(rq, &rs);
	rq_clock_refresh(rq);
	while (!list_empty(&env->tasks)) {
		struct task_struct *p = list_first_entry(&env->tasks, struct task_struct, se.group_node);
		list_del_init(&p->se.group_node);
		attach_one_task(rq, p);
	}
	fair_check_overutilized(rq);
	unlock_rq(rq, &rs);
}

// On the busy CPU, from its stopper: moves one task to the CPU that asked.
int fair_active_push_stop(void *data)
{
	// The requester has set push_requested, push_target and the reservation. Running as the
	// stopper means the task that was on this CPU is now merely queued, so it can be moved. All
	// paths end by clearing the request, whether or not a task was found.
	struct rq *busiest = static_cast<struct rq *>(data);
	int busiest_cpu = busiest->cpu_id;
	int target_cpu = busiest->push_target;
	struct rq *target = cpu_rq(target_cpu);
	struct task_struct *p = nullptr;
	struct rq_lock_state rs;
	lock_rq_irqsave(busiest, &rs);
	// Time has passed since the request, so its conditions are tested again under the lock.
	if (!cpu_active((unsigned)busiest_cpu) || !cpu_active((unsigned)target_cpu) ||
	    busiest_cpu != (int)smp_processor_id() || !busiest->push_requested || busiest->nr_running <= 1)
		goto out_unlock;
	rq_clock_refresh(busiest);
	if (struct task_struct *rot = walt_rotation_push_task(busiest)) {
		// A big task the tracker rotates goes to the CPU it was paired with.
		if (task_on_rq_queued(rot) && rot->state == TASK_RUNNING && task_rq(rot) == busiest &&
		    cpu_online((unsigned)target_cpu)) {
			// Only the fields that detach_task reads are filled in.
			struct balance_env env = {};
			env.dst_cpu = target_cpu;
			env.dst_rq = target;
			env.src_cpu = busiest_cpu;
			env.source_rq = busiest;
			detach_task(rot, &env);
			p = rot;
		}
		goto out_unlock;
	}
	{
		struct sched_domain *sd;
		rcu_read_lock();
		// Finds the lowest level that joins the two CPUs and allows balancing; without one,
		// nothing is moved.
		for_each_domain(target_cpu, sd) {
			if ((sd->flags & SD_LOAD_BALANCE) && cpumask_test_cpu((unsigned)busiest_cpu, &sd->span))
				break;
		}
		if (sd) {
			struct balance_env env = {};
			env.domain = sd;
			env.dst_cpu = target_cpu;
			env.dst_rq = target;
			env.src_cpu = busiest_cpu;
			env.source_rq = busiest;
			// The idle type makes fair_may_migrate disregard cache warmth, and the preset flag
			// stops it looking for another destination, since the target is fixed.
			env.idle = CPU_IDLE;
			env.flags = BAL_DST_PINNED;
			env.scan_limit = ~0U;
			cpumask_copy(&env.cpus, cpu_active_mask);
			INIT_LIST_HEAD(&env.tasks);
			if (schedstat_enabled())
				sd->alb_count++;
			// From the tail, as the balancer pulls; the walk stops at the head
			// itself, never reading it as a task.
			for (struct list_head *pos = busiest->fair_tasks.prev; pos != &busiest->fair_tasks; pos = pos->prev) {
				struct task_struct *t = list_entry(pos, struct task_struct, se.group_node);
				if (fair_may_migrate(t, &env)) {
					p = t;
					break;
				}
			}
			if (p) {
				detach_task(p, &env);
				sd->nr_balance_failed = 0;
				if (schedstat_enabled()) {
					sd->alb_pushed++;
					sd->lb_gained[CPU_IDLE]++;
				}
			} else if (schedstat_enabled()) {
				sd->alb_failed++;
			}
		}
		rcu_read_unlock();
	}
out_unlock:
	// Cleared under the same lock that guards setting it, so a new request can follow at once.
	busiest->push_requested = 0;
	clear_reserved(target_cpu);
	walt_clear_rotation_push_task(busiest);
	unlock_rq(busiest, &rs);
	// The task is queued only after the source lock is gone; until then its migrating mark
	// protects it.
	if (p) {
		lock_rq_irqsave(target, &rs);
		rq_clock_refresh(target);
		attach_one_task(target, p);
		fair_check_overutilized(target);
		unlock_rq(target, &rs);
	}
	return 0;
}

// Settings 1 and 2 apply to whatever idle type is passed, 3 and 4 only to a newly idle CPU; the
// odd ones are limited to the smallest CPUs.
bool prefer_spread_on(enum cpu_idle_type idle, int cpu)
{
	auto smallest = [cpu] { return capacity_orig_of(cpu) == min_max_possible_capacity(); };
	switch (sysctl_sched_prefer_spread) {
	case 1:
		return smallest();
	case 2:
		return true;
	case 3:
		return idle == CPU_NEWLY_IDLE && smallest();
	case 4:
		return idle == CPU_NEWLY_IDLE;
	default:
		return false;
	}
}


// A CPU above the smallest cluster goes looking for work when big tasks wait on the
// smallest CPUs and it has no I/O of its own outstanding.
bool fair_newidle_force_lb(struct rq *rq)
{
	if (!sysctl_sched_force_lb_enable || READ_ONCE(rq->nr_io_waiters) || !walt_smallest_cluster_has_big_tasks())
		return false;
	return capacity_orig_of(rq->cpu_id) != min_max_possible_capacity();
}

// Says whether the running task should be pushed over right away, without waiting for repeated
// failures. A busy destination never asks for this.
bool voluntary_push(struct balance_env *env, struct sched_group *busiest_group)
{
	struct rq *src = env->source_rq;
	struct sched_domain *sd = env->domain;
	if (env->idle == CPU_NOT_IDLE)
		return false;
	bool one_fair = src->cfs.queued_tasks == 1;
	// The lone task would gain clearly more capacity: with imbalance_pct 125 and 400 on the
	// source, the destination must offer more than 500.
	if (one_fair && (u64)capacity_of(env->src_cpu) * sd->imbalance_pct < (u64)capacity_of(env->dst_cpu) * 100)
		return true;
	if (one_fair && capacity_of(env->src_cpu) < src->cpu_capacity_max && env->src_group_type == GROUP_MISFIT)
		return true;
	if (env->src_group_type == GROUP_MISFIT)
		return true;
	if (capacity_of(env->src_cpu) < capacity_of(env->dst_cpu) && src->cpu_capacity_max < env->dst_rq->cpu_capacity_max &&
	    one_fair && cpu_overutilized(env->src_cpu) && !cpu_overutilized(env->dst_cpu))
		return true;
	(void)busiest_group;
	return false;
}

} // namespace

// Refreshes the capacity of the local group. At the lowest level it is measured from the CPU,
// above that it is summed from the child's groups, so a level is only as fresh as the one below
// it.
void fair_group_capacity_update(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *sdg = sd->groups;
	unsigned long interval = sd_balance_interval(sd, false);
	// Newly idle balances leave the capacity alone until this time.
	sdg->capacity_rec->next_update = jiffies + interval;
	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}
	unsigned long capacity = 0, min_capacity = ~0UL, max_capacity = 0;
	struct sched_group *group = child->groups;
	do {
		if (!cpu_isolated(cpumask_first(&group->span))) {
			struct sched_group_capacity *sgc = group->capacity_rec;
			capacity += sgc->capacity;
			min_capacity = min_ul(min_capacity, sgc->min_capacity);
			max_capacity = max_ul(max_capacity, sgc->max_capacity);
		}
		group = group->next;
	} while (group != child->groups);
	sdg->capacity_rec->capacity = capacity;
	// The starting value survives only when all groups were skipped as isolated, and becomes 0.
	sdg->capacity_rec->min_capacity = min_capacity == ~0UL ? 0 : min_capacity;
	sdg->capacity_rec->max_capacity = max_capacity;
}

// One balance attempt at one level; returns the number of tasks moved. It tries to pull first, and
// if nothing moved it may ask the busy CPU's stopper to push. Clearing *continue_balancing tells
// the caller to stop climbing. No run queue lock may be held on entry, because both queues are
// locked here in turn.
int fair_balance_domain(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
			int *continue_balancing)
{
	struct sched_group *group = nullptr;
	struct rq *busiest = nullptr;
	int moved = 0, active_balance = 0;
	struct sched_domain *parent = sd->parent;
	struct balance_env env = {};
	env.domain = sd;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	cpumask_copy(&env.dst_group_mask, &sd->groups->span);
	env.idle = idle;
	env.next_break = BREAK_STEP;
	env.fallback_dst_cpu = -1;
	// Spreading stops at an asymmetric level that the CPU is not a sibling within.
	env.prefer_spread = idle != CPU_NOT_IDLE && prefer_spread_on(idle, this_cpu) &&
			    !((sd->flags & SD_ASYM_CPUCAPACITY) && !is_asym_cap_cpu(this_cpu));
	INIT_LIST_HEAD(&env.tasks);
	cpumask_and(&env.cpus, &sd->span, cpu_active_mask);
	if (schedstat_enabled())
		sd->lb_count[idle]++;
redo:
	// Only one CPU of the local group balances for it: the first idle one, else the
	// group's balance CPU.
	if (idle != CPU_NEWLY_IDLE) {
		int balance_cpu = -1, cpu;
		struct cpumask m;
		cpumask_and(&m, &sd->groups->capacity_rec->balance_mask, &env.cpus);
		for_each_cpu(cpu, &m) {
			if (idle_cpu(cpu) && !cpu_isolated((unsigned)cpu)) {
				balance_cpu = cpu;
				break;
			}
		}
		// No idle CPU in the mask, so its first CPU takes the duty.
		if (balance_cpu < 0)
			balance_cpu = (int)cpumask_first(&sd->groups->capacity_rec->balance_mask);
		if (balance_cpu != this_cpu) {
			*continue_balancing = 0;
			goto out_balanced;
		}
	}
	group = fair_busiest_group(&env);
	if (!group) {
		if (schedstat_enabled())
			sd->lb_nobusyg[idle]++;
		goto out_balanced;
	}
	busiest = fair_busiest_queue(&env, group);
	if (!busiest) {
		if (schedstat_enabled())
			sd->lb_nobusyq[idle]++;
		goto out_balanced;
	}
	if (schedstat_enabled())
		sd->lb_imbalance[idle] += (unsigned)env.imbalance;
	env.src_cpu = busiest->cpu_id;
	env.source_rq = busiest;
	// With a single task there is nothing waiting to pull; only the push further down can help.
	if (busiest->nr_running > 1) {
		// Assumed until fair_may_migrate finds a task that is allowed to move.
		env.flags |= BAL_ALL_PINNED;
		env.scan_limit = min_ul(sysctl_sched_nr_migrate, busiest->nr_running);
more_balance:
		struct rq_lock_state rs;
		lock_rq_irqsave(busiest, &rs);
		rq_clock_refresh(busiest);
		// One of the two tasks is about to be pushed, so pulling the other could empty the CPU.
		if (busiest->push_requested && busiest->nr_running == 2) {
			unlock_rq(busiest, &rs);
			goto no_move;
		}
		int cur = detach_tasks(&env);
		unlock_rq(busiest, &rs);
		if (cur) {
			attach_tasks(&env);
			moved += cur;
		}
		// The scan count and next_break are kept, so the next round continues the budget instead
		// of starting afresh.
		if (env.flags & BAL_NEED_BREAK) {
			env.flags &= ~BAL_NEED_BREAK;
			if (busiest->nr_running > 1)
				goto more_balance;
		}
		// Load remains that another CPU of the local group may take, so the pull goes on for that
		// CPU. The old destination leaves the mask and cannot be chosen again, which keeps this
		// loop finite.
		if ((env.flags & BAL_DST_PINNED) && env.imbalance > 0 && busiest->nr_running > 1) {
			cpumask_clear_cpu((unsigned)env.dst_cpu, &env.cpus);
			env.dst_rq = cpu_rq(env.fallback_dst_cpu);
			env.dst_cpu = env.fallback_dst_cpu;
			env.flags &= ~BAL_DST_PINNED;
			env.scanned = 0;
			env.next_break = BREAK_STEP;
			goto more_balance;
		}
		// The parent level will then rank this group as imbalanced and can move the load affinity
		// held back here.
		if (parent && (env.flags & BAL_SOME_PINNED) && env.imbalance > 0)
			parent->groups->capacity_rec->imbalance = 1;
		// This source has nothing to give. It is removed and the search starts over while CPUs
		// outside the local group remain; each round removes one, so it ends.
		if (env.flags & BAL_ALL_PINNED) {
			cpumask_clear_cpu((unsigned)busiest->cpu_id, &env.cpus);
			struct cpumask outside;
			cpumask_andnot(&outside, &env.cpus, &env.dst_group_mask);
			if (!cpumask_empty(&outside)) {
				env.scanned = 0;
				env.next_break = BREAK_STEP;
				env.flags = 0;
				goto redo;
			}
			goto out_all_pinned;
		}
	}
no_move:
	if (!moved) {
		// Newly idle attempts are not counted, so that their frequency does not force pushes.
		if (idle != CPU_NEWLY_IDLE && env.src_group_running > 1)
			sd->nr_balance_failed++;
		// With cache_nice_tries at 1, the fourth failure in a row asks for a push.
		bool push = (env.src_group_type == GROUP_OVERLOADED && busiest->misfit_task_load) ||
			    sd->nr_balance_failed > sd->cache_nice_tries + 2;
		bool voluntary = voluntary_push(&env, group) ||
				 (env.src_group_type == GROUP_OVERLOADED && busiest->misfit_task_load);
		if (push || voluntary) {
			struct rq_lock_state rs;
			lock_rq_irqsave(busiest, &rs);
			// A CPU that a push is already bound for, or that is pushing, waits for it.
			if (is_reserved(this_cpu) || is_reserved(busiest->cpu_id)) {
				unlock_rq(busiest, &rs);
				*continue_balancing = 0;
				moved = 0;
				goto out;
			}
			// The running task is the likely one to be pushed, so if it may not go to this CPU the
			// stopper is not disturbed.
			struct task_struct *curr = busiest->curr;
			if (!cpumask_test_cpu((unsigned)this_cpu, curr->cpus_ptr) ||
			    (READ_ONCE(curr->boost) == TASK_BOOST_STRICT_MAX && walt_task_in_rtg(curr) &&
			     capacity_orig_of(this_cpu) < capacity_orig_of(busiest->cpu_id))) {
				unlock_rq(busiest, &rs);
				env.flags |= BAL_ALL_PINNED;
				goto out_one_pinned;
			}
			bool queued = false;
			if (!busiest->push_requested && !cpu_isolated((unsigned)busiest->cpu_id)) {
				// Set under the busy queue's lock so that only one push is pending there. The lock
				// is dropped before the stopper is queued, because the stopper takes it itself.
				busiest->push_requested = 1;
				busiest->push_target = this_cpu;
				mark_reserved(this_cpu);
				unlock_rq(busiest, &rs);
				queued = stop_one_cpu_nowait((unsigned)busiest->cpu_id, fair_active_push_stop, busiest,
							     &busiest->push_stop_work);
				// The stopper was not queued and will not clean up, so the request and the
				// reservation are taken back here.
				if (!queued) {
					lock_rq_irqsave(busiest, &rs);
					clear_reserved(this_cpu);
					busiest->push_requested = 0;
					unlock_rq(busiest, &rs);
				}
				*continue_balancing = 0;
				if (queued) {
					active_balance = 1;
					// Keeps the count above both thresholds, for moving cache-warm tasks and for
					// pushing, until a push succeeds and resets it.
					sd->nr_balance_failed = sd->cache_nice_tries + 9;
					if (voluntary)
						sd->balance_interval = (unsigned int)sd->min_interval;
					else if (sd->balance_interval < sd->max_interval)
						sd->balance_interval *= 2;
					goto out;
				}
			} else {
				unlock_rq(busiest, &rs);
			}
			sd->nr_balance_failed = sd->cache_nice_tries + 9;
			sd->balance_interval = (unsigned int)sd->min_interval;
			goto out;
		}
	} else {
		sd->nr_balance_failed = 0;
	}
	sd->balance_interval = (unsigned int)sd->min_interval;
	goto out;
out_balanced:
	if (schedstat_enabled())
		sd->lb_balanced[idle]++;
	// This level is balanced, so the mark left for the parent no longer applies.
	if (parent && parent->groups->capacity_rec->imbalance)
		parent->groups->capacity_rec->imbalance = 0;
out_all_pinned:
out_one_pinned:
	// Failures caused by affinity must not build up to a push, which could not move the tasks
	// either.
	if (env.flags & BAL_ALL_PINNED)
		sd->nr_balance_failed = 0;
	// Backs off by doubling the interval. When all tasks are pinned, it goes on doubling while
	// below 512, even past max_interval.
	if (idle != CPU_NEWLY_IDLE &&
	    (((env.flags & BAL_ALL_PINNED) && sd->balance_interval < 512) || sd->balance_interval < sd->max_interval))
		sd->balance_interval *= 2;
	moved = 0;
out:
	trace_sched_load_balance(this_cpu, idle, *continue_balancing, group ? cpumask_bits(&group->span)[0] : 0,
				 busiest ? (int)busiest->nr_running : 0, (unsigned long)env.imbalance, env.flags, moved,
				 sd->balance_interval, active_balance,
				 sd->shared ? READ_ONCE(sd->shared->overutilized) : 0, env.prefer_spread);
	return moved;
}

// The periodic balance of one CPU: climbs its domains, balances those whose interval has passed,
// and records when the next one is due.
void fair_rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	int cpu = rq->cpu_id;
	int continue_balancing = 1;
	bool busy = idle != CPU_IDLE;
	unsigned long next_balance = jiffies + 60 * HZ;
	bool update_next = false, need_decay = false;
	u64 max_cost = 0;
	bool has_pd = root_domain_has_perf_domains(rq);
	bool spread = sysctl_sched_prefer_spread == 2 ||
		      (sysctl_sched_prefer_spread == 1 && capacity_orig_of(cpu) == min_max_possible_capacity());
	struct sched_domain *sd;
	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
			// Lets an old peak cost fade about once a second, or newly idle balancing could stay
			// switched off because of it: 512000 becomes 506000.
			sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
			sd->next_decay_max_lb_cost = jiffies + HZ;
			need_decay = true;
		}
		max_cost += sd->max_newidle_lb_cost;
		// Energy-aware placement keeps tasks where they use least energy until a CPU
		// is overutilised; without it the periodic balance always runs.
		if (has_pd && !(sd->shared && READ_ONCE(sd->shared->overutilized)) && !spread)
			continue;
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (!continue_balancing) {
			// After a decay the walk goes on to the top without balancing, so that max_cost covers
			// all domains.
			if (need_decay)
				continue;
			break;
		}
		unsigned long interval = sd_balance_interval(sd, busy);
		bool serialize = sd->flags & SD_SERIALIZE;
		if (serialize && !raw_spin_trylock(&balancing))
			goto next;
		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (fair_balance_domain(cpu, rq, sd, idle, &continue_balancing)) {
				// Tasks may have arrived here or gone to a sibling, so the CPU is asked again
				// before the higher levels are balanced.
				idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
				busy = idle != CPU_IDLE;
			}
			sd->last_balance = jiffies;
			interval = sd_balance_interval(sd, busy);
		}
		if (serialize)
			raw_spin_unlock(&balancing);
next:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next = true;
		}
	}
	// Never below the migration cost, however cheap the balances have been.
	if (need_decay)
		rq->max_idle_balance_cost = max_cost > sysctl_sched_migration_cost ? max_cost : sysctl_sched_migration_cost;
	rcu_read_unlock();
	if (update_next)
		rq->next_balance = next_balance;
}

// Ages the load that sleeping tasks left on a CPU, which no running task would otherwise bring up
// to date. It takes the queue lock itself, so the caller must not hold it.
void fair_decay_blocked_load(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_lock_state rs;
	lock_rq_irqsave(rq, &rs);
	rq_clock_refresh(rq);
	u64 now = rq->clock_scaled - rq->pelt_idle_lost;
	const struct sched_class *c = rq->curr->sched_class;
	pelt_update_rt(now, rq, c == &realtime_class);
	pelt_update_dl(now, rq, c == &deadline_class);
	bool others = rq->avg_rt.util_avg || rq->avg_dl.util_avg || rq->avg_irq.util_avg;
	pelt_fold_removed(&rq->cfs);
	pelt_update_queue(now, &rq->cfs);
	rq->blocked_update_tick = jiffies;
	// Once all averages are zero there is nothing left to decay, and the CPU needs no more
	// updates.
	if (!rq->cfs.avg.load_avg && !rq->cfs.avg.util_avg && !others)
		rq->blocked_load_pending = 0;
	unlock_rq(rq, &rs);
}

// Looks for work as a CPU runs out of it. Returns a positive value when fair tasks are queued, 0
// when there are none and -1 when another class has tasks. The queue lock is held on entry and
// return but dropped in between, so the caller cannot rely on what it read before.
int fair_newidle_balance(struct rq *rq, struct rq_lock_state *rs)
{
	int this_cpu = rq->cpu_id;
	int pulled = 0;
	u64 curr_cost = 0;
	unsigned long next_balance = jiffies + HZ;
	bool force_lb = fair_newidle_force_lb(rq);
	bool prefer_spread = prefer_spread_on(CPU_NEWLY_IDLE, this_cpu);
	if (cpu_isolated((unsigned)this_cpu))
		return 0;
	rq->misfit_task_load = 0;
	// Stamped before balancing, so the time spent searching counts as idle time.
	rq->idle_since = rq_clock_read(rq);
	if (!cpu_active((unsigned)this_cpu))
		return 0;
	// A bigger CPU that could relieve the smallest ones of big tasks, or one that spreads,
	// balances however short its idle time.
	u64 avg_idle = force_lb || prefer_spread ? ~0ULL : rq->avg_idle;
	struct sched_domain *sd;
	// Searching is not worth it when the idle time is expected to be shorter than a migration
	// costs, or when no CPU was seen with a task to spare.
	if (avg_idle < sysctl_sched_migration_cost || !READ_ONCE(rq->rd->has_overload)) {
		rcu_read_lock();
		sd = rcu_dereference(rq->sd);
		if (sd) {
			unsigned long nb = sd->last_balance + sd_balance_interval(sd, false);
			if (time_after(next_balance, nb))
				next_balance = nb;
		}
		rcu_read_unlock();
		fair_newidle_blocked_update(rq);
		goto out;
	}
	// The lock must go, because the calls below lock this queue and others themselves.
	rq_unpin_for_unlock(rq, rs);
	raw_spin_unlock(&rq->queue_lock);
	fair_decay_blocked_load(this_cpu);
	{
		int continue_balancing = 1;
		rcu_read_lock();
		for_each_domain(this_cpu, sd) {
			if (!(sd->flags & SD_LOAD_BALANCE))
				continue;
			// Spreading stops at this level, so the real idle estimate replaces the unlimited one.
			if (prefer_spread && !force_lb && (sd->flags & SD_ASYM_CPUCAPACITY) && !is_asym_cap_cpu(this_cpu))
				avg_idle = rq->avg_idle;
			// Stops when the next level could outlast the idle time: with 500000 expected and
			// 300000 spent, a level that has cost 250000 is not started.
			if (avg_idle < curr_cost + sd->max_newidle_lb_cost) {
				unsigned long nb = sd->last_balance + sd_balance_interval(sd, false);
				if (time_after(next_balance, nb))
					next_balance = nb;
				break;
			}
			if (sd->flags & SD_BALANCE_NEWIDLE) {
				u64 t0 = sched_clock_cpu(this_cpu);
				pulled = fair_balance_domain(this_cpu, rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
				u64 cost = sched_clock_cpu(this_cpu) - t0;
				if (cost > sd->max_newidle_lb_cost)
					sd->max_newidle_lb_cost = cost;
				curr_cost += cost;
			}
			unsigned long nb = sd->last_balance + sd_balance_interval(sd, false);
			if (time_after(next_balance, nb))
				next_balance = nb;
			// Something may have been queued here while the lock was dropped, and it should not
			// wait for further levels.
			if (pulled || rq->nr_running > 0 || !continue_balancing)
				break;
		}
		rcu_read_unlock();
	}
	raw_spin_lock(&rq->queue_lock);
	rq_repin_after_lock(rq, rs);
	if (curr_cost > rq->max_idle_balance_cost)
		rq->max_idle_balance_cost = curr_cost;
out:
	// The next balance can only be brought forward here, never put off.
	if (time_after(rq->next_balance, next_balance))
		rq->next_balance = next_balance;
	// What is queued now counts, not just what was pulled, since wakeups could come in while the
	// lock was dropped.
	if (rq->nr_running != rq->cfs.queued_tasks)
		pulled = -1;
	else if (rq->cfs.queued_tasks)
		pulled = 1;
	if (pulled)
		rq->idle_since = 0;
	return pulled;
}

// Allows a tenth of a second per online CPU that is not isolated, so larger systems balance less
// often. With HZ at 250 and 8 such CPUs the cap is 200 jiffies.
void update_balance_interval_cap(void)
{
	struct cpumask m;
	cpumask_andnot(&m, cpu_online_mask, cpu_isolated_mask);
	balance_interval_cap = HZ * cpumask_weight(&m) / 10;
	if (!balance_interval_cap)
		balance_interval_cap = 1;
}
