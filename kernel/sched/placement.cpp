// Where a fair task runs when it wakes, is created or executes a new program: the
// capacity-fit tests, the per-domain overutilisation mark and the misfit load the balancer
// reads, and the classic choice (wake-affine, an idle CPU of the cache domain, the idlest
// group for fork and exec). The energy-aware choice needs the load tracker's cluster order;
// until it has one, that choice always answers "none" and the classic one decides.
#include "sched.h"

#include <ombri/energy_model.h>
#include <ombri/jiffies.h>
#include <ombri/sched_clock.h>
#include <ombri/sched_isolation.h>
#include <trace/events/sched.h>
#include <trace/hooks/sched.h>

#define MARGIN8(v) v, v, v, v, v, v, v, v
#define MARGIN32(v) MARGIN8(v), MARGIN8(v), MARGIN8(v), MARGIN8(v)
// A larger NR_CPUS would leave the tail of both tables zero, and a zero margin makes
// fair_fits_with_margin accept any task on capacity alone.
static_assert(NR_CPUS == 32, "the margin tables are written for 32 CPUs");
// A task fits while it needs less than about 95% of a CPU (up), 85% when moving down.
unsigned int sched_capacity_margin_up[NR_CPUS] = { MARGIN32(1078) };
unsigned int sched_capacity_margin_down[NR_CPUS] = { MARGIN32(1205) };

namespace {

inline bool asym_capacity(void) { return static_branch_unlikely(&sched_asym_cpucapacity); }

// The floor is applied before the ceiling, so where the two conflict the ceiling wins: with a
// floor of 600, a ceiling of 400 and a utilisation of 100, the answer is 400.
unsigned long clamped_task_util(struct task_struct *p)
{
	unsigned long util = task_util(p);
	unsigned long lo = task_clamp_compute(p, UCLAMP_MIN), hi = task_clamp_compute(p, UCLAMP_MAX);
	if (util < lo)
		util = lo;
	if (util > hi)
		util = hi;
	return util;
}

// False for a CPU with nothing queued, so it never overlaps with a truly empty one. One queued
// task of another policy is enough to make the counts differ.
bool cpu_runs_only_idle_policy(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	return rq->nr_running && rq->nr_running == rq->cfs.queued_idle_policy_tasks;
}

bool available_idle_cpu(int cpu) { return idle_cpu(cpu); }

// Utilisation of a CPU as if p were not part of it, so that find_idlest_group does not hold a
// task's own past against the CPU it last ran on. The CPU and task averages are separate figures,
// hence the floor at 0 in place of an unsigned wrap.
unsigned long cpu_util_excluding(int cpu, struct task_struct *p)
{
	unsigned long util = cpu_util(cpu);
	if ((int)task_cpu(p) != cpu || p->state == TASK_WAKING || !p->se.avg.last_update_time)
		return util;
	unsigned long tu = task_util(p);
	return util > tu ? util - tu : 0;
}

// Counts how often the current task changes the task it wakes. The count is halved at most once
// per call, when more than a second has passed since the last halving, however long the gap was.
// It has to run before fair_wakes_wide, which reads the count.
void record_wakee(struct task_struct *p)
{
	if (time_after(jiffies, current->wakee_flip_decay_ts + HZ)) {
		current->wakee_flips >>= 1;
		current->wakee_flip_decay_ts = jiffies;
	}
	if (current->last_wakee != p) {
		current->last_wakee = p;
		current->wakee_flips++;
	}
}

// A waker that keeps switching between more wakees than one cache holds (or wakes that
// many at once) spreads them instead of pulling them to itself.
bool fair_wakes_wide(struct task_struct *p, int this_cpu, int hint)
{
	unsigned int size = (unsigned int)per_cpu(llc_size, this_cpu);
	if ((unsigned int)hint >= size)
		return true;
	unsigned int master = current->wakee_flips, slave = p->wakee_flips;
	unsigned int hi = master > slave ? master : slave, lo = master > slave ? slave : master;
	// Both sides must be busy switchers, and the busier one by a factor of the cache size. With 4
	// CPUs sharing the cache, counts of 5 and 20 are wide (20 is not below 5 * 4), while 5 and 19,
	// or 3 and 100, are not.
	if (lo < size || hi < lo * size)
		return false;
	return true;
}

// Answers either this_cpu or prev_cpu. Idleness is tried first because it needs no load figures:
// with a shared cache and this CPU idle, an idle prev_cpu is preferred, and a sync waker that is
// alone on its queue is about to leave the CPU free. Only when neither settles it are the loads
// compared.
int fair_affine_target(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu, bool sync)
{
	if (schedstat_enabled())
		p->se.statistics.nr_wakeups_affine_attempts++;
	int target = -1;
	if (available_idle_cpu(this_cpu) && cpus_share_cache(this_cpu, prev_cpu))
		target = available_idle_cpu(prev_cpu) ? prev_cpu : this_cpu;
	else if (sync && cpu_rq(this_cpu)->nr_running == 1)
		target = this_cpu;
	if (target < 0) {
		s64 this_load = (s64)cpu_rq(this_cpu)->cfs.avg.runnable_load_avg;
		// A sync waker is expected to sleep soon, so its load is taken off this CPU. If it
		// outweighs the whole recorded load, the CPU will be as good as empty and is chosen
		// without the comparison.
		if (sync) {
			s64 current_load = (s64)current->se.avg.load_avg;
			if (current_load > this_load)
				target = this_cpu;
			this_load -= current_load;
		}
		if (target < 0) {
			s64 task_load = (s64)p->se.avg.load_avg;
			// Load per capacity on each side with p placed here, cross-multiplied to avoid a
			// division. The previous CPU is charged half the domain's imbalance margin: with
			// imbalance_pct 125 the factor is 112. At equal capacities, a task load of 100, 50
			// here and 250 there give 150 * 100 = 15000 against 150 * 112 = 16800, so the task
			// moves here.
			s64 this_eff = (this_load + task_load) * 100 * (s64)capacity_of(prev_cpu);
			s64 prev_eff = ((s64)cpu_rq(prev_cpu)->cfs.avg.runnable_load_avg - task_load) *
				       (100 + ((s64)sd->imbalance_pct - 100) / 2) * (s64)capacity_of(this_cpu);
			// Equal figures keep the task on prev_cpu; this one unit turns such a tie towards the
			// waker's CPU when the wake-up is sync.
			if (sync)
				prev_eff += 1;
			if (this_eff >= prev_eff)
				return prev_cpu;
			target = this_cpu;
		}
	}
	if (schedstat_enabled()) {
		sd->ttwu_move_affine++;
		p->se.statistics.nr_wakeups_affine++;
	}
	return target;
}

bool idle_candidate(int cpu) { return available_idle_cpu(cpu) || cpu_runs_only_idle_policy(cpu); }

// On systems with unequal CPUs the task must need less than 80% of the CPU's present capacity: at
// capacity 1000, 799 fits and 800 does not. With equal CPUs there is nothing to choose by size, so
// each one fits.
bool fits_idle_sibling(struct task_struct *p, int cpu)
{
	return !asym_capacity() || clamped_task_util(p) * 1280 < capacity_of(cpu) * 1024;
}

// Looks for an idle CPU from target onwards, with an effort in proportion to how long this CPU
// tends to stay idle against what a scan has cost. Falls back to the first CPU found with only
// idle-policy tasks, or -1.
int fair_scan_llc_idle(struct task_struct *p, struct sched_domain *sd, int target)
{
	struct rq *local = this_rq();
	u64 avg_idle = local->avg_idle / 512;
	u64 avg_cost = sd->avg_scan_cost + 1;
	u64 span_avg = sd->span_weight * avg_idle;
	// The budget is decremented before the test, so nr allows nr - 1 looks. With 8 CPUs, avg_idle
	// 512000 and a scan cost of 999, it is 8 * 1000 / 1000 = 8, hence seven looks; the minimum of
	// 4 gives three. Isolated CPUs are skipped without using any of it.
	int nr = span_avg > 4 * avg_cost ? (int)(span_avg / avg_cost) : 4;
	u64 start = sched_clock_cpu((int)smp_processor_id());
	int idle_policy_cpu = -1, cpu;
	struct cpumask cpus;
	cpumask_and(&cpus, &sd->span, p->cpus_ptr);
	for_each_cpu_wrap(cpu, &cpus, target) {
		if (cpu_isolated((unsigned)cpu))
			continue;
		if (!--nr)
			return idle_policy_cpu;
		if (available_idle_cpu(cpu))
			break;
		if (idle_policy_cpu < 0 && cpu_runs_only_idle_policy(cpu))
			idle_policy_cpu = cpu;
	}
	if ((unsigned)cpu >= nr_cpu_ids)
		return idle_policy_cpu;
	// The cost moves an eighth of the way to the latest measurement. The arithmetic is signed
	// because a scan quicker than the average must pull it down. Only scans that found an idle CPU
	// get here.
	s64 delta = (s64)(sched_clock_cpu((int)smp_processor_id()) - start) - (s64)sd->avg_scan_cost;
	sd->avg_scan_cost = (u64)((s64)sd->avg_scan_cost + delta / 8);
	return cpu;
}

// Tries the cheap candidates in order (target, the previous CPU, the recently used one) before any
// scan, and answers target when nothing better turns up, so the result is always a CPU number.
int fair_idle_sibling(struct task_struct *p, int prev, int target)
{
	// A sleeping task's averages stand still, so they are decayed to its queue's clock first;
	// otherwise the fit tests below would judge it by the utilisation it had when it went to
	// sleep.
	if (asym_capacity())
		pelt_update_entity_blocked(task_rq(p)->cfs.avg.last_update_time, &p->se);
	if (idle_candidate(target) && fits_idle_sibling(p, target))
		return target;
	if (prev != target && cpus_share_cache(prev, target) && idle_candidate(prev) && fits_idle_sibling(p, prev))
		return prev;
	int recent = p->recent_used_cpu;
	if (recent != prev && recent != target && recent >= 0 && cpus_share_cache(recent, target) &&
	    idle_candidate(recent) && cpumask_test_cpu((unsigned)recent, p->cpus_ptr) && fits_idle_sibling(p, recent)) {
		// The slot now gets prev, so that the CPU the task is leaving becomes the candidate for a
		// later wake-up.
		p->recent_used_cpu = prev;
		return recent;
	}
	struct sched_domain *sd;
	// With unequal CPUs this search replaces the cache-domain scan. The first idle candidate that
	// fits wins; failing that, the idle candidate with the most capacity, since it falls short by
	// the least.
	if (asym_capacity() && (sd = rcu_dereference(per_cpu(asym_capacity_domain, target)))) {
		int cpu, best = -1;
		unsigned long best_cap = 0;
		struct cpumask cpus;
		cpumask_and(&cpus, &sd->span, p->cpus_ptr);
		for_each_cpu_wrap(cpu, &cpus, target) {
			if (!idle_candidate(cpu))
				continue;
			if (fits_idle_sibling(p, cpu))
				return cpu;
			if (capacity_of(cpu) > best_cap) {
				best_cap = capacity_of(cpu);
				best = cpu;
			}
		}
		return best >= 0 ? best : target;
	}
	sd = rcu_dereference(per_cpu(llc_domain, target));
	if (!sd)
		return target;
	int found = fair_scan_llc_idle(p, sd, target);
	return found >= 0 ? found : target;
}

// Compares the groups of one domain level by load and spare capacity. A null answer means that the
// local group is good enough, and fair_idlest_cpu then goes on one level down.
struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu, int sd_flag)
{
	unsigned long imbalance_scale = 100 + (sd->imbalance_pct - 100) / 2;
	unsigned long imbalance = (unsigned long)(sd->imbalance_pct - 100) * 1024 / 100;
	unsigned long min_runnable = ~0UL, min_load = ~0UL, this_runnable = 0, this_load = 0;
	long most_spare = 0, this_spare = 0;
	struct sched_group *idlest = nullptr, *most_spare_sg = nullptr, *group = sd->groups;
	bool local_seen = false;
	do {
		// In a do-while loop, continue jumps to the condition, which is where group advances; a
		// skipped group therefore does not stall the walk.
		if (!cpumask_intersects(&group->span, p->cpus_ptr))
			continue;
		bool local = cpumask_test_cpu((unsigned)this_cpu, &group->span);
		unsigned long runnable = 0, load = 0;
		long spare = 0;
		int i;
		for_each_cpu(i, &group->span) {
			struct rq *rq = cpu_rq(i);
			runnable += rq->cfs.avg.runnable_load_avg;
			load += rq->cfs.avg.load_avg;
			long s = (long)capacity_of(i) - (long)cpu_util_excluding(i, p);
			if (s > spare)
				spare = s;
		}
		// Sums are scaled to the group's capacity so that groups of different size compare; the
		// fallback to 1 avoids a division by zero.
		unsigned long cap = group->capacity_rec->capacity ? group->capacity_rec->capacity : 1;
		runnable = runnable * 1024 / cap;
		load = load * 1024 / cap;
		if (local) {
			local_seen = true;
			this_runnable = runnable;
			this_load = load;
			this_spare = spare;
		} else {
			// A clearly lower runnable load wins outright; within the margin the longer-term load
			// average decides. With imbalance_pct 125 the margin is 256 and the scale 112, so a
			// group at 700 displaces one at 1000, while one at 800 must also have the lower
			// average by about 12%.
			if (runnable + imbalance < min_runnable) {
				min_runnable = runnable;
				min_load = load;
				idlest = group;
			} else if (runnable < min_runnable + imbalance && 100 * min_load > imbalance_scale * load) {
				min_load = load;
				idlest = group;
			}
			if (spare > most_spare) {
				most_spare = spare;
				most_spare_sg = group;
			}
		}
	} while (group = group->next, group != sd->groups);
	(void)local_seen;
	// Spare capacity is no guide for a fork: pelt_init_entity starts the new task with zero
	// utilisation, so almost any group would seem to have room. Otherwise half the task's
	// utilisation is enough room, and the local group is kept if its spare, scaled up by the
	// margin, beats the best of the others.
	if (!(sd_flag & SD_BALANCE_FORK)) {
		long half = (long)(task_util(p) / 2);
		if (this_spare > half && (long)imbalance_scale * this_spare > 100 * most_spare)
			return nullptr;
		if (most_spare > half)
			return most_spare_sg;
	}
	if (!idlest)
		return nullptr;
	if (min_runnable > this_runnable + imbalance)
		return nullptr;
	if (this_runnable < min_runnable + imbalance && 100 * this_load < imbalance_scale * min_load)
		return nullptr;
	return idlest;
}

// Preference runs from a CPU with only idle-policy tasks, taken at once, through the most recently
// idled CPU, to the least loaded one. Once an idle CPU is seen, loads are no longer looked at.
int find_idlest_group_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	if (group->group_weight == 1)
		return (int)cpumask_first(&group->span);
	unsigned long min_load = ~0UL;
	u64 latest_idle = 0;
	int least_loaded = this_cpu, idlest = -1, i;
	struct cpumask cpus;
	cpumask_and(&cpus, &group->span, p->cpus_ptr);
	for_each_cpu(i, &cpus) {
		if (cpu_runs_only_idle_policy(i))
			return i;
		struct rq *rq = cpu_rq(i);
		if (available_idle_cpu(i)) {
			// No idle-state driver: every idle CPU is in the same state, the most
			// recently idled one has the warmest caches.
			if (idlest < 0 || rq->idle_since > latest_idle) {
				latest_idle = rq->idle_since;
				idlest = i;
			}
		} else if (idlest < 0 && rq->cfs.avg.runnable_load_avg < min_load) {
			min_load = rq->cfs.avg.runnable_load_avg;
			least_loaded = i;
		}
	}
	return idlest >= 0 ? idlest : least_loaded;
}

// Narrows the choice from the widest domain down: pick a group, pick a CPU in it, then repeat
// inside that CPU's smaller domains until none is left.
int fair_idlest_cpu(struct sched_domain *sd, struct task_struct *p, int cpu, int prev_cpu, int sd_flag)
{
	if (!cpumask_intersects(&sd->span, p->cpus_ptr))
		return prev_cpu;
	if (!(sd_flag & SD_BALANCE_FORK))
		pelt_update_entity_blocked(task_rq(p)->cfs.avg.last_update_time, &p->se);
	int new_cpu = cpu;
	while (sd) {
		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		struct sched_group *group = find_idlest_group(sd, p, cpu, sd_flag);
		if (!group) {
			sd = sd->child;
			continue;
		}
		new_cpu = find_idlest_group_cpu(group, p, cpu);
		if (new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		cpu = new_cpu;
		unsigned int weight = sd->span_weight;
		sd = nullptr;
		struct sched_domain *tmp;
		// The walk restarts from the new CPU's own domains and keeps the widest flagged one that
		// is strictly smaller than the last. After a span of 8, domains of 4 and 8 give the 4. The
		// strict shrinking is what ends the outer loop.
		for_each_domain(cpu, tmp) {
			if (weight <= tmp->span_weight)
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
	return new_cpu;
}

} // namespace

unsigned int sysctl_sched_many_wakeup_threshold = 1000;

// Every performance domain counts: a task moved between clusters changes the energy of both.
unsigned long fair_estimate_energy(struct task_struct *p, int dst_cpu, struct perf_domain *pd)
{
	unsigned long energy = 0;
	for (; pd; pd = pd->next) {
		unsigned long sum_util = 0, max_util = 0;
		int cpu, first = -1;
		for_each_cpu(cpu, &pd->em_pd->cpus) {
			if (!cpu_online((unsigned)cpu))
				continue;
			if (first < 0)
				first = cpu;
			unsigned long util = cpu_util(cpu), tu = task_util(p);
			bool here = (int)task_cpu(p) == cpu && task_on_rq_queued(p);
			if (here && cpu != dst_cpu)
				util = util > tu ? util - tu : 0;
			else if (cpu == dst_cpu && !here)
				util += tu;
			// Capped per CPU before summing, because a CPU cannot deliver more than its full
			// capacity however much is asked of it.
			if (util > capacity_orig_of(cpu))
				util = capacity_orig_of(cpu);
			sum_util += util;
			if (util > max_util)
				max_util = util;
		}
		if (first < 0)
			continue;
		// A hook that leaves the value at 0 hands the domain to the energy model. The first online
		// CPU stands for the domain's capacity, and a domain with no CPU online adds nothing.
		unsigned long hooked = 0;
		trace_virelan_vh_em_pd_energy(pd->em_pd, max_util, sum_util, &hooked);
		energy += hooked ? hooked : em_pd_energy(pd->em_pd, max_util, sum_util, capacity_orig_of(first));
	}
	return energy;
}

int fair_energy_select_cpu(struct task_struct *p, int prev_cpu, int sync, int hint)
{
	(void)sync;
	int cpu = (int)smp_processor_id();
	task_boost_expire(p);
	// A waker of very many tasks gains nothing from a search for each.
	if (hint >= (int)sysctl_sched_many_wakeup_threshold && prev_cpu != cpu &&
	    cpumask_test_cpu((unsigned)prev_cpu, p->cpus_ptr))
		return prev_cpu;
	// The search runs over the load tracker's cluster order, which it has not built yet.
	return -1;
}

// A move to a smaller CPU uses the stricter margin of the destination, any other case that of the
// task's present CPU. At 1024 without a step down, 972 fits and 973 does not; stepping down to
// 400, the limit is 339. The products are widened to 64 bits.
bool fair_fits_with_margin(struct task_struct *p, unsigned long capacity, int cpu)
{
	int task_cpu_now = (int)task_cpu(p);
	unsigned int margin = capacity_orig_of(cpu) < capacity_orig_of(task_cpu_now) ? sched_capacity_margin_down[cpu]
										  : sched_capacity_margin_up[task_cpu_now];
	return (u64)clamped_task_util(p) * margin < (u64)capacity * 1024;
}

unsigned int sysctl_sched_user_hint;

// A boost with a period ends once the period has passed; one without a period lasts until
// its owner clears it.
void task_boost_expire(struct task_struct *p)
{
	if (READ_ONCE(p->boost_period) && sched_clock() > READ_ONCE(p->boost_expires)) {
		WRITE_ONCE(p->boost, TASK_BOOST_NONE);
		WRITE_ONCE(p->boost_period, 0);
		WRITE_ONCE(p->boost_expires, 0);
	}
}

bool fair_task_fits_cpu(struct task_struct *p, int cpu)
{
	task_boost_expire(p);
	unsigned long cap = capacity_orig_of(cpu);
	struct root_domain *rd = cpu_rq(cpu)->rd;
	// Nothing bigger exists to move to, so the task fits whatever it needs. This has to come
	// before the boost test, which could otherwise turn a boosted task away from the biggest CPUs
	// too.
	if (rd && cap == READ_ONCE(rd->max_cpu_capacity.value))
		return true;
	int boost = READ_ONCE(p->boost);
	// A boosted task, or one asking for a floor, is meant for a bigger cluster than the
	// smallest; one boosted above mid for the biggest.
	bool not_smallest = task_boost_on_big(p) || boost > TASK_BOOST_NONE || task_clamp_compute(p, UCLAMP_MIN) ||
			    (sysctl_sched_user_hint == 1000 && walt_task_rtg_skip_min(p));
	// The smallest CPUs refuse all such tasks; those in between refuse only a boost above mid.
	if (not_smallest && (cap == min_max_possible_capacity() ? true : boost > TASK_BOOST_ON_MID))
		return false;
	return fair_fits_with_margin(p, cap, cpu);
}

// The counterpart of the upward fit test, for a whole CPU with extra utilisation added: at
// capacity 1024, 972 is still fine and 973 is over.
bool cpu_overutilized_with(int cpu, unsigned long extra)
{
	return (u64)capacity_orig_of(cpu) * 1024 < (u64)(cpu_util(cpu) + extra) * sched_capacity_margin_up[cpu];
}

bool cpu_overutilized(int cpu) { return cpu_overutilized_with(cpu, 0); }

void fair_mark_overutilized(struct sched_domain *sd)
{
	if (sd->shared) {
		trace_sched_overutilized(sd, READ_ONCE(sd->shared->overutilized), true);
		WRITE_ONCE(sd->shared->overutilized, 1);
	}
}

// The mark is read before the utilisation is worked out, so a domain already marked costs neither
// the calculation nor another write to shared data. The RCU read section keeps the domain alive
// while it is used.
void fair_check_overutilized(struct rq *rq)
{
	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(rq->sd);
	if (sd && sd->shared && !READ_ONCE(sd->shared->overutilized) && cpu_overutilized(rq->cpu_id))
		fair_mark_overutilized(sd);
	rcu_read_unlock();
}

void fair_update_misfit(struct task_struct *p, struct rq *rq)
{
	if (!asym_capacity())
		return;
	if (!p || p->nr_cpus_allowed == 1 || fair_task_fits_cpu(p, rq->cpu_id)) {
		rq->misfit_task_load = 0;
		return;
	}
	unsigned long load = p->se.avg.load_avg;
	// Zero means no misfit, so a misfit task whose load average has decayed to 0 is still recorded
	// as 1.
	rq->misfit_task_load = load > 1 ? load : 1;
}

int fair_select_cpu(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags, int hint)
{
	// An exiting waker's sync hint is ignored.
	bool sync = (wake_flags & WAKE_SYNC) && !(current->flags & PF_EXITING);
	int hooked = -1;
	// A CPU chosen by the hook is final: it returns before the waker's switch count is touched.
	trace_virelan_rvh_select_task_rq_fair(p, prev_cpu, sd_flag, wake_flags, &hooked);
	if (hooked >= 0)
		return hooked;
	int cpu = (int)smp_processor_id();
	int new_cpu = prev_cpu;
	if (static_branch_unlikely(&sched_energy_present)) {
		rcu_read_lock();
		new_cpu = fair_energy_select_cpu(p, prev_cpu, sync, hint);
		rcu_read_unlock();
		return new_cpu >= 0 ? new_cpu : prev_cpu;
	}
	bool want_affine = false;
	if (sd_flag & SD_BALANCE_WAKE) {
		record_wakee(p);
		want_affine = !fair_wakes_wide(p, cpu, hint) && cpumask_test_cpu((unsigned)cpu, p->cpus_ptr);
	}
	struct sched_domain *tmp, *sd = nullptr;
	rcu_read_lock();
	// Domains are walked from the smallest up. An affine wake-up stops at the first one that also
	// spans prev_cpu, and clearing sd there selects the idle-sibling search over the idlest-group
	// one. Otherwise sd ends as the widest flagged domain, and without affinity the first
	// unflagged balancing domain ends the climb.
	for_each_domain(cpu, tmp) {
		if (!(tmp->flags & SD_LOAD_BALANCE))
			continue;
		if (want_affine && (tmp->flags & SD_WAKE_AFFINE) && cpumask_test_cpu((unsigned)prev_cpu, &tmp->span)) {
			if (cpu != prev_cpu)
				new_cpu = fair_affine_target(tmp, p, cpu, prev_cpu, sync);
			sd = nullptr;
			break;
		}
		if (tmp->flags & sd_flag)
			sd = tmp;
		else if (!want_affine)
			break;
	}
	if (sd) {
		new_cpu = fair_idlest_cpu(sd, p, cpu, prev_cpu, sd_flag);
	} else if (sd_flag & SD_BALANCE_WAKE) {
		new_cpu = fair_idle_sibling(p, prev_cpu, new_cpu);
		// Stored on the waker, not on p: it is the waker's own next wake-up that will try this CPU
		// as its recent one.
		if (want_affine)
			current->recent_used_cpu = cpu;
	}
	rcu_read_unlock();
	return new_cpu;
}
