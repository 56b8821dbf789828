// Scheduling domains: for every CPU a chain of domains from its cluster up to all CPUs,
// each cut into groups, built for a set of CPUs from the topology table; levels that add
// nothing are removed, every CPU gets shortcut pointers to the domains its balancer and its
// wake-ups look at, and a partition call rebuilds what changed.
#include "sched.h"

#include <ombri/cpu.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kstrtox.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/sched_isolation.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/topology.h>

// Building runs in passes over one CPU mask: scratch records are allocated per topology level and
// CPU, domains are chained from the bottom level up, groups are linked into rings, and capacities
// are filled in. Records in use are then claimed out of the scratch tables, so that the final
// cleanup frees only the leftovers. Each finished chain is trimmed and published in its run queue
// under the queue's lock, and the chain it replaces is freed through RCU. Repartitioning detaches
// old masks before it builds new ones. The mutex here serializes partition_sched_domains, while
// the _locked variant leaves locking to its caller.
DEFINE_MUTEX(sched_domains_mutex);
int sched_debug_enabled;
// Negative means no request: set_domain_attribute then leaves the wake-up and new-idle flags as
// sd_init set them.
int default_relax_domain_level = -1;
int sched_domain_level_max;
// Used as a count, raised once for each built mask that has an asymmetric level, so one partition
// going away does not switch it off for another.
DEFINE_STATIC_KEY_FALSE(sched_asym_cpucapacity);

DEFINE_PER_CPU(struct sched_domain *, llc_domain);
DEFINE_PER_CPU(int, llc_size);
// First CPU of the cache domain, or the CPU's own number when it has none. cpus_share_cache
// compares these ids alone and needs no walk of the domains.
DEFINE_PER_CPU(int, llc_id);
DEFINE_PER_CPU(struct sched_domain_shared *, llc_shared);
DEFINE_PER_CPU(struct sched_domain *, numa_domain);
DEFINE_PER_CPU(struct sched_domain *, asym_packing_domain);
DEFINE_PER_CPU(struct sched_domain *, asym_capacity_domain);

namespace {

// A CPU whose topology the architecture has not stored yet is a cluster of its own.
const struct cpumask *cpu_core_group(int cpu)
{
	const struct cpumask *m = cpu_coregroup_mask(cpu);
	return cpumask_test_cpu((unsigned)cpu, m) ? m : cpumask_of((unsigned)cpu);
}

// May be wider than the mask being built; sd_init cuts it down to cpu_map.
const struct cpumask *cpu_all_cpus(int) { return cpu_online_mask; }

int cpu_core_flags(void) { return SD_SHARE_PKG_RESOURCES; }

// The order matters: levels go from the narrowest to the widest, and asym_cpu_capacity_level
// compares entry addresses to tell which is higher. The entry with a null mask ends every walk.
struct sched_domain_topology_level default_topology[] = {
	{ cpu_core_group, cpu_core_flags, 0, 0, nullptr, "MC" },
	{ cpu_all_cpus, nullptr, 0, 0, nullptr, "DIE" },
	{ nullptr, nullptr, 0, 0, nullptr, nullptr },
};

#define for_each_sd_topology(tl) for (struct sched_domain_topology_level *tl = sched_domain_topology; tl->mask; tl++)

// The current partition: its masks, their count and attributes (none: all default).
struct cpumask *doms_cur;
int ndoms_cur;
struct sched_domain_attr *dattr_cur;
struct cpumask fallback_doms;

// Stands in for a missing attribute in dattrs_equal, so a null array and an explicit -1 count as
// the same setting.
const struct sched_domain_attr default_attr = { -1 };

inline unsigned long cpu_capacity_scale(int cpu) { return topology_get_cpu_scale(cpu); }

// ---- Freeing ----

void free_sched_groups(struct sched_group *sg, bool free_capacity)
{
	// A domain whose groups were never built has nothing to drop.
	if (!sg)
		return;
	struct sched_group *first = sg;
	do {
		// Read before the drop, since sg may be freed below. The end test compares only the
		// address of first and does not read through it.
		struct sched_group *next = sg->next;
		if (free_capacity && --sg->capacity_rec->ref == 0)
			kfree(sg->capacity_rec);
		if (--sg->ref == 0)
			kfree(sg);
		sg = next;
	} while (sg != first);
}

// Frees at once, so it fits only a domain that no reader can reach: one not yet published, or one
// past its grace period.
void destroy_sched_domain(struct sched_domain *sd)
{
	// Groups are shared by the chains of the CPUs they cover; the last holder frees them.
	free_sched_groups(sd->groups, true);
	if (sd->shared && --sd->shared->ref == 0)
		kfree(sd->shared);
	kfree(sd);
}

void destroy_sched_domains_rcu(struct rcu_head *head)
{
	// The head sits in the lowest domain, and one callback frees the whole chain above it. The
	// parent pointer has to be read before its domain is freed.
	struct sched_domain *sd = container_of(head, struct sched_domain, rcu);
	while (sd) {
		struct sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

void destroy_sched_domains(struct sched_domain *sd)
{
	if (sd)
		call_rcu(&sd->rcu, destroy_sched_domains_rcu);
}

// ---- Degenerate levels ----

constexpr int SD_NEEDS_GROUPS = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC |
				SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY | SD_SHARE_PKG_RESOURCES |
				SD_SHARE_POWERDOMAIN;
static_assert(SD_NEEDS_GROUPS == 0x3cf);

// Decides whether a level adds nothing. sd_init gives every domain SD_LOAD_BALANCE, so for those
// the test is whether the ring holds a single group, which leaves nothing to balance against. The
// groups must already be built, as the ring is read without a null check.
bool sd_degenerate(const struct sched_domain *sd)
{
	if (cpumask_weight(&sd->span) == 1)
		return true;
	if (sd->flags & SD_NEEDS_GROUPS)
		return sd->groups == sd->groups->next;
	return !(sd->flags & SD_WAKE_AFFINE);
}

bool sd_parent_degenerate(const struct sched_domain *sd, const struct sched_domain *parent)
{
	if (sd_degenerate(parent))
		return true;
	// A wider parent brings in CPUs the child cannot reach, so it stays.
	if (!cpumask_equal(&sd->span, &parent->span))
		return false;
	int pflags = parent->flags;
	// With one group a parent can balance nothing: only its wake-up flags could matter.
	if (parent->groups == parent->groups->next)
		pflags &= ~(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
			    SD_ASYM_CPUCAPACITY | SD_SHARE_CPUCAPACITY | SD_SHARE_POWERDOMAIN |
			    SD_SHARE_PKG_RESOURCES | SD_SERIALIZE | SD_PREFER_SIBLING);
	// True when the parent has no remaining flag that the child lacks. With child flags A and B
	// and parent flag A the parent is redundant; with parent flags A and C it stays because of C.
	return !(~sd->flags & pflags);
}

// ---- The debug dump ----

int debug_one_level(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask)
{
	struct sched_group *group = sd->groups;
	// Gathers the CPUs of the groups seen so far: an overlap with it means a repeated CPU, and at
	// the end it must equal the domain's span.
	cpumask_clear(groupmask);
	printk(KERN_DEBUG "%*s domain-%d: ", level, "", level);
	if (!(sd->flags & SD_LOAD_BALANCE)) {
		printk(KERN_CONT "does not load-balance\n");
		if (sd->parent)
			printk(KERN_ERR "ERROR: !SD_LOAD_BALANCE domain has parent");
		// A non-zero return stops sched_domain_debug from walking further up.
		return -1;
	}
	printk(KERN_CONT "span=%*pbl level=%s\n", cpumask_pr_args(&sd->span), sd->name);
	if (!cpumask_test_cpu((unsigned)cpu, &sd->span))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (group && !cpumask_test_cpu((unsigned)cpu, &group->span))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);
	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	do {
		// Tested inside the loop as well as for the first group, so a broken ring ends the dump
		// instead of being followed.
		if (!group) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (cpumask_empty(&group->span)) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		if (!(sd->flags & SD_OVERLAP) && cpumask_intersects(groupmask, &group->span)) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, &group->span);
		printk(KERN_CONT " %d:{ span=%*pbl", group->capacity_rec->id, cpumask_pr_args(&group->span));
		if ((sd->flags & SD_OVERLAP) && !cpumask_equal(&group->capacity_rec->balance_mask, &group->span))
			printk(KERN_CONT " mask=%*pbl", cpumask_pr_args(&group->capacity_rec->balance_mask));
		if (group->capacity_rec->capacity != SCHED_CAPACITY_SCALE)
			printk(KERN_CONT " cap=%lu", group->capacity_rec->capacity);
		// The first group is the one holding this CPU, so it must cover exactly what the child
		// domain spans.
		if (group == sd->groups && sd->child && !cpumask_equal(&sd->child->span, &group->span))
			printk(KERN_ERR "ERROR: domain->groups does not match domain->child\n");
		printk(KERN_CONT " }");
		group = group->next;
		if (group != sd->groups)
			printk(KERN_CONT ",");
	} while (group != sd->groups);
	printk(KERN_CONT "\n");
	if (!cpumask_equal(&sd->span, groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent && !cpumask_subset(&sd->span, &sd->parent->span))
		printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
	return 0;
}

// Called on the trimmed chain before it is published, so it shows what the balancer will see.
void sched_domain_debug(struct sched_domain *sd, int cpu)
{
	if (!sched_debug_enabled)
		return;
	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}
	printk(KERN_DEBUG "CPU%d attaching sched-domain(s):\n", cpu);
	struct cpumask groupmask;
	for (int level = 0; sd; level++, sd = sd->parent)
		if (debug_one_level(sd, cpu, level, &groupmask))
			break;
}

// ---- Shortcuts ----

struct sched_domain *highest_flag_domain(int cpu, int flag)
{
	struct sched_domain *hsd = nullptr;
	// Stops at the first level without the flag, so it suits flags that are set from the bottom up
	// without a gap. With the flag on MC but not on DIE the result is MC; if the lowest level
	// lacks it, the result is null.
	for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
		if (!(sd->flags & flag))
			break;
		hsd = sd;
	}
	return hsd;
}

struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
	// Skips levels without the flag, which suits one that starts higher up, such as
	// SD_ASYM_CPUCAPACITY set on DIE alone.
	for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent)
		if (sd->flags & flag)
			return sd;
	return nullptr;
}

// Reads the chain through rq->sd, so it must run after the new chain is published there. For CPU 5
// in a cluster of CPUs 4-7 the id is 4 and the size 4.
void update_top_cache_domain(int cpu)
{
	struct sched_domain *sd = highest_flag_domain(cpu, SD_SHARE_PKG_RESOURCES);
	// Without a cache-sharing domain the CPU counts as a cache of one, so cpus_share_cache is
	// false between it and its neighbours. A one-CPU cluster ends up here, because its MC level is
	// removed as degenerate.
	int id = cpu, size = 1;
	struct sched_domain_shared *sds = nullptr;
	if (sd) {
		id = (int)cpumask_first(&sd->span);
		size = (int)cpumask_weight(&sd->span);
		sds = sd->shared;
	}
	rcu_assign_pointer(per_cpu(llc_domain, cpu), sd);
	per_cpu(llc_size, cpu) = size;
	per_cpu(llc_id, cpu) = id;
	rcu_assign_pointer(per_cpu(llc_shared, cpu), sds);
	rcu_assign_pointer(per_cpu(numa_domain, cpu), lowest_flag_domain(cpu, SD_NUMA));
	rcu_assign_pointer(per_cpu(asym_packing_domain, cpu), highest_flag_domain(cpu, SD_ASYM_PACKING));
	rcu_assign_pointer(per_cpu(asym_capacity_domain, cpu), lowest_flag_domain(cpu, SD_ASYM_CPUCAPACITY));
}

// Takes over sd, which may be null to detach the CPU. Both callers hold the RCU read lock across
// the call, so the old chain cannot be freed before the shortcut pointers have moved off it.
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	for (struct sched_domain *tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			// tmp does not advance after a removal: the next level up has become its parent and
			// must be compared with it in turn.
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
			// The sibling preference belongs to the level that balances between them.
			if (parent->flags & SD_PREFER_SIBLING)
				tmp->flags |= SD_PREFER_SIBLING;
			// No grace period is needed, as this chain has not been published yet.
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	// The loop above tests only parents, so the lowest domain gets its own check. A single-CPU MC
	// level goes here and DIE becomes the bottom.
	if (sd && sd_degenerate(sd)) {
		struct sched_domain *tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd)
			sd->child = nullptr;
	}
	sched_domain_debug(sd, cpu);
	struct rq_lock_state rs;
	// The root domain and the chain change under one hold of the lock, so a holder of it never
	// sees one new and the other old.
	lock_rq_irqsave(rq, &rs);
	root_domain_attach_rq(rq, rd);
	struct sched_domain *old = rq->sd;
	rcu_assign_pointer(rq->sd, sd);
	unlock_rq(rq, &rs);
	// Lockless readers may still be walking the old chain, so it is freed only after a grace
	// period.
	destroy_sched_domains(old);
	update_top_cache_domain(cpu);
	domain_sysctl_mark_dirty(cpu);
}

// ---- Building ----

struct build_data {
	struct sched_domain *result[NR_CPUS];
	struct root_domain *rd;
};

// Also the cleanup after a half-finished allocation: levels without data are skipped and unset
// entries are null. After a successful build, the claimed entries are null too, so only unused
// records are freed.
void free_build_data(const struct cpumask *cpu_map, struct build_data *d)
{
	for_each_sd_topology(tl) {
		struct sd_data *sdd = tl->data;
		if (!sdd)
			continue;
		int j;
		for_each_cpu(j, cpu_map) {
			kfree(sdd->sd[j]);
			kfree(sdd->sds[j]);
			kfree(sdd->sg[j]);
			kfree(sdd->sgc[j]);
		}
		kfree(sdd);
		tl->data = nullptr;
	}
	// Once a run queue holds the root domain its reference count keeps it; one that was never
	// attached is freed here.
	if (d->rd && !d->rd->ref_count)
		kfree(d->rd);
	kfree(d);
}

struct build_data *alloc_build_data(const struct cpumask *cpu_map)
{
	auto *d = static_cast<struct build_data *>(kzalloc(sizeof(struct build_data), GFP_KERNEL));
	if (!d)
		return nullptr;
	for_each_sd_topology(tl) {
		auto *sdd = static_cast<struct sd_data *>(kzalloc(sizeof(struct sd_data), GFP_KERNEL));
		// Stored before the check, so that on failure this level reads as null and free_build_data
		// passes over it.
		tl->data = sdd;
		if (!sdd)
			goto fail;
		int j;
		for_each_cpu(j, cpu_map) {
			sdd->sd[j] = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
			sdd->sds[j] = static_cast<struct sched_domain_shared *>(kzalloc(sizeof(struct sched_domain_shared), GFP_KERNEL));
			sdd->sg[j] = static_cast<struct sched_group *>(kzalloc(sizeof(struct sched_group), GFP_KERNEL));
			sdd->sgc[j] = static_cast<struct sched_group_capacity *>(kzalloc(sizeof(struct sched_group_capacity), GFP_KERNEL));
			if (!sdd->sd[j] || !sdd->sds[j] || !sdd->sg[j] || !sdd->sgc[j])
				goto fail;
			// A group starts as a ring of one, so a walk over it ends even before
			// build_sched_groups links it.
			sdd->sg[j]->next = sdd->sg[j];
			sdd->sgc[j]->id = j;
		}
	}
	d->rd = static_cast<struct root_domain *>(kzalloc(sizeof(struct root_domain), GFP_KERNEL));
	if (!d->rd)
		goto fail;
	root_domain_init(d->rd);
	return d;
fail:
	free_build_data(cpu_map, d);
	return nullptr;
}

// The lowest level at which every CPU sees one of the largest capacity, or none when all
// CPUs are alike.
struct sched_domain_topology_level *asym_cpu_capacity_level(const struct cpumask *cpu_map)
{
	int first = (int)cpumask_first(cpu_map), i, j;
	unsigned long cap = cpu_capacity_scale(first);
	bool asym = false;
	for_each_cpu(i, cpu_map)
		if (cpu_capacity_scale(i) != cap)
			asym = true;
	if (!asym)
		return nullptr;
	struct sched_domain_topology_level *asym_tl = nullptr;
	for_each_cpu(i, cpu_map) {
		// With CPUs 0-3 at 512 and 4-7 at 1024, CPU 0 finds nothing larger in its MC mask but
		// meets 1024 in DIE, so DIE is chosen. CPUs 4-7 already start at the maximum and change
		// nothing.
		unsigned long max_seen = cpu_capacity_scale(i);
		for_each_sd_topology(tl) {
			// The answer must hold for every CPU, so it only moves up; levels below the one
			// already found need no search.
			if (asym_tl && tl < asym_tl)
				continue;
			for_each_cpu(j, tl->mask(i)) {
				if (!cpumask_test_cpu((unsigned)j, cpu_map))
					continue;
				if (cpu_capacity_scale(j) > max_seen) {
					max_seen = cpu_capacity_scale(j);
					asym_tl = tl;
				}
			}
		}
	}
	return asym_tl;
}

// Needs sd->level, so it runs after the child is linked. With a request of 0, MC at level 0 gets
// both flags and DIE at level 1 loses both. A partition's own attribute wins over the boot option.
void set_domain_attribute(struct sched_domain *sd, const struct sched_domain_attr *attr)
{
	int request;
	if (attr && attr->relax_domain_level >= 0)
		request = attr->relax_domain_level;
	else if (default_relax_domain_level >= 0)
		request = default_relax_domain_level;
	else
		return;
	if (sd->level > request)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
	else
		sd->flags |= (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

struct sched_domain *sd_init(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
			     struct sched_domain *child, int dflags, int cpu)
{
	struct sd_data *sdd = tl->data;
	struct sched_domain *sd = sdd->sd[cpu];
	// Taken from the full topology mask, not from the part inside cpu_map, so the balance
	// intervals do not shrink for a small partition.
	unsigned int weight = cpumask_weight(tl->mask(cpu));
	int sd_flags = tl->sd_flags ? tl->sd_flags() : 0;
	if (WARN_ONCE(sd_flags & ~SD_TOPOLOGY_FLAGS, "wrong sd_flags in topology description\n"))
		sd_flags &= SD_TOPOLOGY_FLAGS;
	struct cpumask span;
	cpumask_and(&span, cpu_map, tl->mask(cpu));
	memset(sd, 0, sizeof(*sd));
	sd->min_interval = weight;
	sd->max_interval = 2 * weight;
	sd->busy_factor = 32;
	sd->imbalance_pct = 125;
	sd->cache_nice_tries = 0;
	sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE |
		    SD_PREFER_SIBLING | sd_flags | dflags;
	sd->last_balance = jiffies;
	sd->next_decay_max_lb_cost = jiffies;
	sd->balance_interval = weight;
	sd->name = tl->name;
	cpumask_copy(&sd->span, &span);
	// Balancing between clusters of different capacity must not spread tasks evenly below.
	if ((sd->flags & SD_ASYM_CPUCAPACITY) && child)
		child->flags &= ~SD_PREFER_SIBLING;
	if (sd->flags & SD_SHARE_CPUCAPACITY) {
		sd->imbalance_pct = 110;
	} else if (sd->flags & SD_SHARE_PKG_RESOURCES) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
	} else {
		sd->cache_nice_tries = 1;
	}
	// All CPUs of the span use the record of its first CPU: for CPUs 4-7 that is sds[4], which
	// ends with four references, while sds[5] to sds[7] stay unused and are freed after the build.
	sd->shared = sdd->sds[cpumask_first(&sd->span)];
	sd->shared->ref++;
	if (sd->flags & SD_SHARE_PKG_RESOURCES)
		sd->shared->nr_busy_cpus = (int)cpumask_weight(&sd->span);
	// Valid only during the build, since free_build_data frees the level data at its end.
	sd->private_ = sdd;
	return sd;
}

struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
					const struct sched_domain_attr *attr, struct sched_domain *child, int dflags,
					int cpu)
{
	struct sched_domain *sd = sd_init(tl, cpu_map, child, dflags, cpu);
	if (child) {
		// The lowest domain keeps level 0 from the memset, so MC is 0 and DIE is 1.
		sd->level = child->level + 1;
		if (sd->level > sched_domain_level_max)
			sched_domain_level_max = sd->level;
		child->parent = sd;
		sd->child = child;
		if (!cpumask_subset(&child->span, &sd->span)) {
			printk(KERN_ERR "BUG: arch topology borken\n");
			printk(KERN_ERR "     the %s domain not a subset of the %s domain\n", child->name, sd->name);
			// Widened so that the rule that a parent covers its child holds even with a bad
			// topology table.
			cpumask_or(&sd->span, &sd->span, &child->span);
		}
	}
	set_domain_attribute(sd, attr);
	return sd;
}

// Returns the shared group that holds this CPU and takes a reference on it and on its capacity
// record. One group stands for one child domain and is stored under that child's first CPU: asking
// for CPU 5 at DIE, over an MC domain of 4-7, gives sg[4] with span 4-7. Without a child the group
// is the CPU alone.
struct sched_group *get_group(int cpu, struct sd_data *sdd)
{
	struct sched_domain *sd = sdd->sd[cpu];
	struct sched_domain *child = sd->child;
	if (child)
		cpu = (int)cpumask_first(&child->span);
	struct sched_group *sg = sdd->sg[cpu];
	sg->capacity_rec = sdd->sgc[cpu];
	bool seen = sg->ref++ > 0;
	bool capacity_seen = sg->capacity_rec->ref++ > 0;
	// Another CPU's chain has already filled it in, so only the references were needed.
	if (seen) {
		WARN_ON(!capacity_seen);
		return sg;
	}
	if (child) {
		cpumask_copy(&sg->span, &child->span);
	} else {
		cpumask_clear(&sg->span);
		cpumask_set_cpu((unsigned)cpu, &sg->span);
	}
	cpumask_copy(&sg->capacity_rec->balance_mask, &sg->span);
	// A starting value of full capacity for each CPU, four times the scale for a group of four;
	// init_sched_groups_capacity has it updated later.
	sg->capacity_rec->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(&sg->span);
	sg->capacity_rec->min_capacity = SCHED_CAPACITY_SCALE;
	sg->capacity_rec->max_capacity = SCHED_CAPACITY_SCALE;
	return sg;
}

void build_sched_groups(struct sched_domain *sd, int cpu)
{
	struct sd_data *sdd = static_cast<struct sd_data *>(sd->private_);
	struct sched_group *first = nullptr, *last = nullptr;
	struct cpumask covered;
	cpumask_clear(&covered);
	int i;
	// Starting at cpu puts its own group first, as sd->groups must hold the CPU. For CPU 5 in 0-7
	// the walk takes group 4-7, skips 6 and 7, wraps to 0 and takes 0-3. CPU 0 links the same two
	// groups into the same ring, but starts at 0-3.
	for_each_cpu_wrap(i, &sd->span, cpu) {
		if (cpumask_test_cpu((unsigned)i, &covered))
			continue;
		struct sched_group *sg = get_group(i, sdd);
		cpumask_or(&covered, &covered, &sg->span);
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	last->next = first;
	sd->groups = first;
}

// The records this chain uses stay; build_sched_domains frees the rest.
void claim_allocations(int cpu, struct sched_domain *sd)
{
	struct sd_data *sdd = static_cast<struct sd_data *>(sd->private_);
	WARN_ON_ONCE(sdd->sd[cpu] != sd);
	// Clearing the slot hands the domain over to the chain, and free_build_data then passes a null
	// to kfree.
	sdd->sd[cpu] = nullptr;
	// The slot is judged by its references, not by whether this CPU's chain uses it. Groups must
	// therefore be complete for all CPUs before the first claim.
	if (sdd->sds[cpu] && sdd->sds[cpu]->ref)
		sdd->sds[cpu] = nullptr;
	if (sdd->sg[cpu] && sdd->sg[cpu]->ref)
		sdd->sg[cpu] = nullptr;
	if (sdd->sgc[cpu] && sdd->sgc[cpu]->ref)
		sdd->sgc[cpu] = nullptr;
}

void init_sched_groups_capacity(int cpu, struct sched_domain *sd)
{
	struct sched_group *sg = sd->groups;
	do {
		struct cpumask usable;
		// Isolated CPUs stay in the group's span but do not count towards its weight.
		cpumask_andnot(&usable, &sg->span, cpu_isolated_mask);
		sg->group_weight = cpumask_weight(&usable);
		if (sd->flags & SD_ASYM_PACKING) {
			// Packing priority: the lower CPU number first.
			sg->asym_prefer_cpu = (int)cpumask_first(&sg->span);
		}
		// The group is shared, so one CPU, the first of its balance mask, updates the capacity for
		// all.
		if (cpu == (int)cpumask_first(&sg->capacity_rec->balance_mask))
			fair_group_capacity_update(sd, cpu);
		sg = sg->next;
	} while (sg != sd->groups);
}

bool masks_equal_or_disjoint(const struct cpumask *a, const struct cpumask *b)
{
	return cpumask_equal(a, b) || !cpumask_intersects(a, b);
}

} // namespace

struct sched_domain_topology_level *sched_domain_topology = default_topology;

// Builds and attaches the domains of one mask. The mask must not be empty, and a failed allocation
// returns before any run queue is touched.
int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
	if (WARN_ON(cpumask_empty(cpu_map)))
		return -EINVAL;
	struct build_data *d = alloc_build_data(cpu_map);
	if (!d)
		return -ENOMEM;
	struct sched_domain_topology_level *asym_tl = asym_cpu_capacity_level(cpu_map);
	int i, j;
	for_each_cpu(i, cpu_map) {
		struct sched_domain *sd = nullptr;
		for_each_sd_topology(tl) {
			int dflags = tl == asym_tl ? SD_ASYM_CPUCAPACITY : 0;
			// Without overlap, two CPUs' masks at one level must be the same or have nothing in
			// common: 0-3 with 4-7 is fine, 0-3 with 2-5 raises the warning.
			if (!(tl->flags & SDTL_OVERLAP)) {
				for_each_cpu(j, cpu_map)
					if (j != i)
						WARN_ON_ONCE(!masks_equal_or_disjoint(tl->mask(j), tl->mask(i)));
			}
			sd = build_sched_domain(tl, cpu_map, attr, sd, dflags, i);
			// The chain is later walked upwards from its lowest domain, so that is the one
			// remembered.
			if (tl == sched_domain_topology)
				d->result[i] = sd;
			if (tl->flags & SDTL_OVERLAP)
				sd->flags |= SD_OVERLAP;
			// Higher levels could add no CPU of this mask, so the chain ends here and their
			// records stay unclaimed.
			if (cpumask_equal(cpu_map, &sd->span))
				break;
		}
	}
	// A pass of its own, because get_group reads the child of other CPUs' domains: every chain
	// must exist before any group is built.
	for_each_cpu(i, cpu_map)
		for (struct sched_domain *sd = d->result[i]; sd; sd = sd->parent) {
			sd->span_weight = cpumask_weight(&sd->span);
			build_sched_groups(sd, i);
		}
	// Downwards, so that smaller groups are updated before the larger ones made of them. When CPU
	// 0 reaches its DIE group 0-3, the MC groups of CPUs 3, 2 and 1 are done, and its own MC level
	// came just before.
	for (i = (int)nr_cpu_ids - 1; i >= 0; i--) {
		if (!cpumask_test_cpu((unsigned)i, cpu_map))
			continue;
		for (struct sched_domain *sd = d->result[i]; sd; sd = sd->parent) {
			claim_allocations(i, sd);
			init_sched_groups_capacity(i, sd);
		}
	}
	struct root_domain *rd = d->rd;
	rcu_read_lock();
	for_each_cpu(i, cpu_map) {
		// The strict comparison leaves a tie with the lowest CPU number. With 0-3 at 512 and 4-7
		// at 1024, the minimum is CPU 0 and the maximum CPU 4.
		if (rd->max_cap_orig_cpu < 0 || cpu_capacity_scale(i) > cpu_capacity_scale(rd->max_cap_orig_cpu))
			rd->max_cap_orig_cpu = i;
		if (rd->min_cap_orig_cpu < 0 || cpu_capacity_scale(i) < cpu_capacity_scale(rd->min_cap_orig_cpu))
			rd->min_cap_orig_cpu = i;
		cpu_attach_domain(d->result[i], rd, i);
	}
	for_each_cpu(i, cpu_map) {
		unsigned long cap = cpu_capacity_scale(i);
		// Only a third capacity matches here; with one or two sizes the field keeps its initial
		// value.
		if (cap != cpu_capacity_scale(rd->min_cap_orig_cpu) && cap != cpu_capacity_scale(rd->max_cap_orig_cpu)) {
			rd->mid_cap_orig_cpu = i;
			break;
		}
	}
	rcu_read_unlock();
	if (rd->max_cap_orig_cpu >= 0) {
		rd->max_cpu_capacity.value = cpu_capacity_scale(rd->max_cap_orig_cpu);
		rd->max_cpu_capacity.cpu = rd->max_cap_orig_cpu;
	}
	if (asym_tl)
		static_branch_inc(&sched_asym_cpucapacity);
	free_build_data(cpu_map, d);
	return 0;
}

struct cpumask *alloc_sched_domains(unsigned int ndoms)
{
	return static_cast<struct cpumask *>(kcalloc(ndoms, sizeof(struct cpumask), GFP_KERNEL));
}

void free_sched_domains(struct cpumask *doms, unsigned int) { kfree(doms); }

namespace {

void domain_cpus(struct cpumask *out)
{
	cpumask_and(out, cpu_active_mask, housekeeping_cpumask(HK_FLAG_DOMAIN));
}

bool dattrs_equal(const struct sched_domain_attr *cur, int idx_cur, const struct sched_domain_attr *nw, int idx_new)
{
	// A missing attribute is the default.
	const struct sched_domain_attr *a = cur ? &cur[idx_cur] : &default_attr;
	// Both sides fall back to the same default, so a null array equals an entry of -1 but not one
	// of 0.
	const struct sched_domain_attr *b = nw ? &nw[idx_new] : &default_attr;
	return a->relax_domain_level == b->relax_domain_level;
}

void detach_destroy_domains(const struct cpumask *cpu_map)
{
	// Looked up before the loop, since attaching a null chain clears this pointer. An empty mask
	// gives a number past the last CPU and is skipped.
	unsigned int first = cpumask_first(cpu_map);
	if (first < nr_cpu_ids && rcu_access_pointer(per_cpu(asym_capacity_domain, first)))
		static_branch_dec(&sched_asym_cpucapacity);
	rcu_read_lock();
	int i;
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(nullptr, &default_root_domain, i);
	rcu_read_unlock();
}

} // namespace

// Callers without a CPU-set partition pass one mask of none: active housekeeping CPUs.
void partition_sched_domains_locked(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new)
{
	// A changed topology makes every comparison below fail, so all old domains are detached and
	// all new ones built, even for equal masks.
	bool new_topology = topology_update_cpu_topology() != 0;
	int i, j, n;
	// The directory goes while its domains may be freed, and comes back over the new ones.
	domain_sysctl_unregister();
	if (!doms_new) {
		WARN_ON_ONCE(dattr_new);
		n = 0;
		doms_new = alloc_sched_domains(1);
		if (doms_new) {
			n = 1;
			domain_cpus(&doms_new[0]);
		}
	} else {
		n = ndoms_new;
	}
	// Going from 0-3 and 4-7 to 0-3 and 4-5 keeps the first mask and detaches the second. All
	// detaching comes before any building, as a new mask may take CPUs from several old ones.
	for (i = 0; i < ndoms_cur; i++) {
		bool kept = false;
		for (j = 0; j < n && !new_topology; j++) {
			if (cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j)) {
				// Kept as it is: its deadline tasks' bandwidth is summed again by the
				// caller, as the partition may have moved tasks between root domains.
				unsigned int cpu = cpumask_first(&doms_cur[i]);
				if (cpu < nr_cpu_ids)
					dl_clear_root_domain(cpu_rq(cpu)->rd);
				kept = true;
				break;
			}
		}
		if (!kept)
			detach_destroy_domains(&doms_cur[i]);
	}
	n = ndoms_cur;
	if (!doms_new) {
		// The comparison above also ran with no new masks, so everything is detached already. Zero
		// here forces a build and keeps the old list, which may be this same fallback mask, from
		// being compared after it is overwritten.
		n = 0;
		doms_new = &fallback_doms;
		domain_cpus(doms_new);
	}
	for (i = 0; i < ndoms_new; i++) {
		// Uses the same test as the detach loop, so a mask that was kept there is not built a
		// second time here.
		bool exists = false;
		for (j = 0; j < n && !new_topology; j++)
			if (cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j))
				exists = true;
		if (!exists && !cpumask_empty(&doms_new[i]))
			build_sched_domains(&doms_new[i], dattr_new ? &dattr_new[i] : nullptr);
	}
	// One switch covers all partitions: a single mask with performance domains, kept or newly
	// built, is enough to turn it on.
	bool has_eas = false;
	for (i = 0; i < ndoms_new; i++) {
		bool kept = false;
		for (j = 0; j < n && !sched_energy_update; j++) {
			unsigned int first = cpumask_first(&doms_cur[j]);
			if (cpumask_equal(&doms_new[i], &doms_cur[j]) && first < nr_cpu_ids &&
			    rcu_access_pointer(cpu_rq(first)->rd->perf_domains)) {
				kept = true;
				break;
			}
		}
		if (kept)
			has_eas = true;
		else if (!cpumask_empty(&doms_new[i]))
			has_eas |= build_perf_domains(&doms_new[i]);
	}
	sched_energy_set(has_eas);
	// The fallback mask is static storage and must not reach kfree.
	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, (unsigned)ndoms_cur);
	kfree(dattr_cur);
	// The caller's arrays are taken over here and freed by the next repartition, so they must come
	// from the allocator and must not be used by the caller afterwards.
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;
	domain_sysctl_register();
}

void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new)
{
	mutex_lock(&sched_domains_mutex);
	partition_sched_domains_locked(ndoms_new, doms_new, dattr_new);
	mutex_unlock(&sched_domains_mutex);
}

// Sets up the first partition as a single mask, so that the next repartition has something to
// compare with. The mutex is not taken here.
int sched_init_domains(const struct cpumask *cpu_map)
{
	cpumask_clear(&fallback_doms);
	(void)topology_update_cpu_topology();
	ndoms_cur = 1;
	doms_cur = alloc_sched_domains(1);
	// Even without memory for the list there is a mask to build from, and the repartition code
	// recognises it by its address.
	if (!doms_cur)
		doms_cur = &fallback_doms;
	cpumask_and(doms_cur, cpu_map, housekeeping_cpumask(HK_FLAG_DOMAIN));
	int err = build_sched_domains(doms_cur, nullptr);
	domain_sysctl_register();
	return err;
}

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	return per_cpu(llc_id, this_cpu) == per_cpu(llc_id, that_cpu);
}

// ---- Boot options ----

int setup_relax_domain_level(char *str)
{
	int level;
	// Base 0 also takes hexadecimal and octal forms. A negative number is accepted and means no
	// request.
	if (!str || kstrtoint(str, 0, &level))
		printk(KERN_WARNING "Unable to set relax_domain_level\n");
	else
		default_relax_domain_level = level;
	// For __setup a return of 1 means the option was handled, so even a bad value is not passed on
	// as unknown.
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

int sched_debug_setup(char *)
{
	sched_debug_enabled = 1;
	// For early_param success is 0, the opposite of the __setup handler above.
	return 0;
}
early_param("sched_debug", sched_debug_setup);
