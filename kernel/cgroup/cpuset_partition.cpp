// How CPUs flow down the tree of CPU sets: effective CPUs, partition roots that take CPUs
// from their parent, the scheduler's domain partition derived from the sets that balance
// load, the deadline sums rebuilt after it, and the one work item through which CPU and
// memory hotplug reach every set.
#include "cpuset-internal.h"

#include <ombri/cpu.h>
#include <ombri/kthread.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched/topology.h>
#include <ombri/sched_isolation.h>
#include <ombri/slab.h>
#include <ombri/task.h>
#include <ombri/workqueue.h>

#include "../sched/sched.h"

using namespace cpuset_detail;

namespace {

// Recomputes which CPUs each set may use and then makes tasks and scheduler domains match. A
// parent's CPUs are split between effective_cpus, for its own tasks, and granted_cpus, held by
// child partitions; cpuset_update_parent_grant moves CPUs between the two under cpuset_mask_lock.
// Changes then run top down, since a set's mask is derived from its parent's, and end in one
// domain rebuild. Hotplug follows the same path from a work item: the root first, then each
// descendant, then the domains. The locked rebuild expects the CPU hotplug lock and cpuset_rwsem
// to be held already, taken in that order.
bool force_domain_rebuild;
// Number of times the slot mismatch in cpuset_build_partition may still be printed; after ten
// warnings it stays quiet.
int confused_budget = 10;

void cpuset_online_work_fn(struct work_struct *work);
DECLARE_WORK(cpuset_online_work, cpuset_online_work_fn);

// Clears the mask and its count together, because other code tests only the count to learn whether
// grants exist. The CPUs are not put back into effective_cpus; callers recompute that mask
// themselves.
void drop_grants(struct cpuset *cs)
{
	cpumask_clear(&cs->granted_cpus);
	cs->nr_granted_cpus = 0;
}

} // namespace

// The result may be empty, and each caller decides what that means. It starts from cpus_requested,
// not cpus_allowed, so a CPU that was lost can come back.
void cpuset_effective_cpus_of(struct cpumask *out, struct cpuset *cs, struct cpuset *parent)
{
	// Granted CPUs are added back first, since cs may be the very partition holding them. With a
	// parent at effective 0-3 and granted 4-5, a child requesting 4-7 gets 4-5; effective_cpus
	// alone would give it nothing. The active mask is applied last because a grant can still name
	// offline CPUs.
	if (parent->nr_granted_cpus) {
		cpumask_or(out, &parent->effective_cpus, &parent->granted_cpus);
		cpumask_and(out, out, &cs->cpus_requested);
		cpumask_and(out, out, cpu_active_mask);
	} else {
		cpumask_and(out, &cs->cpus_requested, &parent->effective_cpus);
	}
}

void cpuset_apply_cpus_to_tasks(struct cpuset *cs)
{
	bool top = cs == &root_cpuset;
	for_each_cs_task(cs, [&](struct task_struct *task) {
		// The root's per-CPU kernel threads stay where they were bound: those marked so,
		// and the ones bound to a single CPU for good (a CPU's workers).
		if (top && (task->flags & PF_KTHREAD) &&
		    (kthread_is_per_cpu(task) || ((task->flags & PF_NO_SETAFFINITY) && task->nr_cpus_allowed == 1)))
			return;
		cpuset_set_task_cpus(cs, task, &cs->effective_cpus);
	});
}

// Works out in tmp->add and tmp->del which CPUs enter and leave the parent's grant, then applies
// both in one locked step. Returns a negative error, 0, or, for GRANT_UPDATE only, 1 when the
// parent's masks were rewritten and its tasks need new CPUs. Only GRANT_UPDATE changes
// cs->partition_state; for enable and disable the caller sets it afterwards.
int cpuset_update_parent_grant(struct cpuset *cs, int cmd, struct cpumask *newmask, struct cpuset_scratch *tmp)
{
	struct cpuset *parent = parent_cs(cs);
	bool adding = false, deleting = false;
	int old_state = cs->partition_state, new_state = old_state;
	if (!parent || parent->partition_state < 1)
		return -EINVAL;
	if (newmask ? cpumask_empty(newmask) : cpumask_empty(&cs->cpus_allowed))
		return -EINVAL;
	// Enabling, disabling or changing the mask's owner is refused while child groups are online;
	// an update must still work then, because propagation and hotplug reach sets in the middle of
	// the tree.
	if (cmd != GRANT_UPDATE && css_has_online_children(&cs->css))
		return -EBUSY;
	bool was_invalid = false;
	bool part_error = false;
	if (cmd == GRANT_ENABLE) {
		// Every CPU asked for must be free in the parent, and one must be left over. From a parent
		// with 0-3, taking 2-3 works, while taking 0-3 fails with -EINVAL.
		if (!cpumask_subset(&cs->cpus_allowed, &parent->effective_cpus) ||
		    cpumask_equal(&cs->cpus_allowed, &parent->effective_cpus))
			return -EINVAL;
		cpumask_copy(&tmp->add, &cs->cpus_allowed);
		adding = true;
	} else if (cmd == GRANT_DISABLE) {
		deleting = cpumask_and(&tmp->del, &cs->cpus_allowed, &parent->granted_cpus);
	} else if (newmask) {
		// Only the difference between the old and new mask moves. With cpus_allowed 2-3, newmask
		// 3-4, and a parent at effective 0-1,4-5 and granted 2-3, CPU 2 is returned and CPU 4 is
		// taken; CPU 3 stays granted.
		deleting = cpumask_andnot(&tmp->del, &cs->cpus_allowed, newmask);
		deleting = cpumask_and(&tmp->del, &tmp->del, &parent->granted_cpus);
		cpumask_and(&tmp->add, newmask, &parent->effective_cpus);
		adding = cpumask_andnot(&tmp->add, &tmp->add, &parent->granted_cpus);
		// At least one CPU must stay with the parent.
		if (adding && cpumask_equal(&parent->effective_cpus, &tmp->add)) {
			if (!deleting)
				return -EINVAL;
			// Taking all the parent has is acceptable only if an active CPU comes back in the same
			// step. A parent at effective 4 can give up 4 while it regains 2, but not if 2 is
			// offline.
			struct cpumask left;
			if (!cpumask_and(&left, &tmp->del, cpu_active_mask))
				return -EINVAL;
			cpumask_copy(&tmp->add, &parent->effective_cpus);
		}
	} else {
		// Without a new mask, the partition tries to take whatever it is configured for and the
		// parent still has free. Needing all of the parent's free CPUs counts as an error, as the
		// parent would be left with none.
		adding = cpumask_and(&tmp->add, &cs->cpus_allowed, &parent->effective_cpus);
		part_error = cpumask_equal(&tmp->add, &parent->effective_cpus);
		// A partition none of whose CPUs is usable, granted or grantable, has nothing
		// to run on: it stays (or becomes) invalid rather than a root of no CPUs.
		struct cpumask usable;
		cpumask_or(&usable, &parent->effective_cpus, &parent->granted_cpus);
		cpumask_and(&usable, &usable, &cs->cpus_allowed);
		if (!cpumask_and(&usable, &usable, cpu_active_mask))
			part_error = true;
	}
	if (cmd == GRANT_UPDATE) {
		if (old_state == PARTITION_ROOT && part_error)
			new_state = PARTITION_INVALID;
		else if (old_state == PARTITION_INVALID && !part_error)
			new_state = PARTITION_ROOT;
		was_invalid = old_state == PARTITION_INVALID;
	}
	// A root that turns invalid in this call only has its state recorded; no mask moves and the
	// result is 0. An update that finds it already invalid goes on to the next step, which returns
	// its CPUs.
	if (!was_invalid && new_state == PARTITION_INVALID) {
		cs->partition_state = new_state;
		return 0;
	}
	if (new_state == PARTITION_INVALID) {
		adding = false;
		deleting = cpumask_and(&tmp->del, &cs->cpus_allowed, &parent->granted_cpus);
	}
	cs->partition_state = new_state;
	if (!adding && !deleting)
		return 0;
	// Both masks and the count change inside one locked section, so a reader holding the lock does
	// not find a CPU in neither mask or in both halfway through the move.
	spin_lock_irq(&cpuset_mask_lock);
	if (adding) {
		cpumask_or(&parent->granted_cpus, &parent->granted_cpus, &tmp->add);
		cpumask_andnot(&parent->effective_cpus, &parent->effective_cpus, &tmp->add);
	}
	if (deleting) {
		cpumask_andnot(&parent->granted_cpus, &parent->granted_cpus, &tmp->del);
		// A CPU that went offline while granted leaves the grant but is not handed to the parent
		// as usable.
		cpumask_and(&tmp->del, &tmp->del, cpu_active_mask);
		cpumask_or(&parent->effective_cpus, &parent->effective_cpus, &tmp->del);
	}
	parent->nr_granted_cpus = (int)cpumask_weight(&parent->granted_cpus);
	spin_unlock_irq(&cpuset_mask_lock);
	return cmd == GRANT_UPDATE ? 1 : 0;
}

// Visits parents before children, so each child computes from a mask already updated. The rebuild
// is only noted during the walk and done once at the end, after the RCU lock is released, because
// it allocates memory and takes a mutex.
void cpuset_propagate_cpus(struct cpuset *cs, struct cpuset_scratch *tmp)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset *cp;
	bool need_rebuild = false;
	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, cs)
	{
		struct cpuset *parent = parent_cs(cp);
		if (!parent)
			continue;
		cpuset_effective_cpus_of(&tmp->new_cpus, cp, parent);
		// In v2 mode a set with no usable CPU borrows its parent's. The flag makes sure each
		// borrower is counted once in children_on_parent_cpus, which tells cpuset_set_partition
		// whether siblings need a refresh.
		if (is_in_v2_mode() && cpumask_empty(&tmp->new_cpus)) {
			cpumask_copy(&tmp->new_cpus, &parent->effective_cpus);
			if (!cp->on_parent_cpus) {
				cp->on_parent_cpus = 1;
				parent->children_on_parent_cpus++;
			}
		} else if (cp->on_parent_cpus) {
			cp->on_parent_cpus = 0;
			WARN_ON_ONCE(!parent->children_on_parent_cpus);
			parent->children_on_parent_cpus--;
		}
		// A plain member whose CPUs stay the same cannot change anything below it, so its whole
		// subtree is skipped. A partition is not skipped, as its state may have to change even
		// with equal CPUs.
		if (!cp->partition_state && cpumask_equal(&tmp->new_cpus, &cp->effective_cpus)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		// The set the walk started from keeps its partition state; only descendants are adjusted
		// to what their parent has become.
		if (cp != cs && cp->partition_state) {
			switch (parent->partition_state) {
			case PARTITION_MEMBER:
				WARN_ON_ONCE(cp->partition_state != PARTITION_INVALID);
				cp->partition_state = PARTITION_MEMBER;
				clear_bit(CPUSET_CPU_EXCLUSIVE, &cp->flags);
				break;
			case PARTITION_ROOT:
				// This call writes only tmp->add and tmp->del, so tmp->new_cpus computed above is
				// still valid afterwards. A result of 1 means CPUs moved into or out of the
				// parent, whose tasks are then updated.
				if (cpuset_update_parent_grant(cp, GRANT_UPDATE, nullptr, tmp))
					cpuset_apply_cpus_to_tasks(parent);
				break;
			case PARTITION_INVALID:
				cp->partition_state = PARTITION_INVALID;
				drop_grants(cp);
				break;
			}
		}
		// The reference keeps this set, and with it the walk's position, alive while the RCU lock
		// is dropped for the update. A set going offline is passed over.
		if (!css_tryget_online(&cp->css))
			continue;
		rcu_read_unlock();
		spin_lock_irq(&cpuset_mask_lock);
		cpumask_copy(&cp->effective_cpus, &tmp->new_cpus);
		if (cp->nr_granted_cpus && cp->partition_state != PARTITION_ROOT) {
			drop_grants(cp);
		} else if (cp->nr_granted_cpus) {
			// A partition's own tasks stay off the CPUs it granted further down. With new CPUs 4-5
			// and grant 5-6, effective becomes 4 and the grant shrinks to 5. With grant 4-5
			// nothing would remain, so the grant is dropped and effective is 4-5.
			cpumask_andnot(&cp->effective_cpus, &cp->effective_cpus, &cp->granted_cpus);
			if (cpumask_empty(&cp->effective_cpus)) {
				cpumask_copy(&cp->effective_cpus, &tmp->new_cpus);
				drop_grants(cp);
			} else if (!cpumask_subset(&cp->granted_cpus, &tmp->new_cpus)) {
				// A grant outside the new CPUs can no longer be honoured.
				cpumask_and(&cp->granted_cpus, &cp->granted_cpus, &tmp->new_cpus);
				cp->nr_granted_cpus = (int)cpumask_weight(&cp->granted_cpus);
			}
		}
		spin_unlock_irq(&cpuset_mask_lock);
		WARN_ON(!is_in_v2_mode() && !cpumask_equal(&cp->cpus_allowed, &cp->effective_cpus));
		cpuset_apply_cpus_to_tasks(cp);
		// In v2 mode only partition roots shape the domains; in legacy mode any set with CPUs that
		// balances load does.
		if (!cpumask_empty(&cp->cpus_allowed) && is_sched_load_balance(cp) &&
		    (!is_in_v2_mode() || is_partition_root(cp)))
			need_rebuild = true;
		rcu_read_lock();
		css_put(&cp->css);
	}
	rcu_read_unlock();
	if (need_rebuild)
		rebuild_sched_domains_held();
}

// Reruns propagation for the siblings that borrow the parent's CPUs: their own configuration is
// unchanged, but the mask they borrow has just moved. The set that caused the change is left out.
void cpuset_refresh_siblings(struct cpuset *parent, struct cpuset *cs, struct cpuset_scratch *tmp)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset *sibling;
	rcu_read_lock();
	cpuset_for_each_child(sibling, pos_css, parent)
	{
		if (sibling == cs || !sibling->on_parent_cpus)
			continue;
		if (!css_tryget_online(&sibling->css))
			continue;
		rcu_read_unlock();
		cpuset_propagate_cpus(sibling, tmp);
		rcu_read_lock();
		css_put(&sibling->css);
	}
	rcu_read_unlock();
}

// Switches a set between member and partition root. Once the grant has succeeded, the order is
// parent tasks, borrowing siblings, then domains, each depending on the masks settled before it.
int cpuset_set_partition(struct cpuset *cs, int new_state)
{
	int err;
	struct cpuset *parent = parent_cs(cs);
	struct cpuset_scratch tmp = {};
	if (new_state == cs->partition_state)
		return 0;
	// An invalid partition cannot be made a root directly; it has to go back to member first.
	if (new_state == PARTITION_ROOT && cs->partition_state != PARTITION_MEMBER)
		return -EINVAL;
	// Leaving the invalid state changes only the state and the exclusive flag: the parent's grant
	// is not touched, so neither tasks nor domains are updated.
	if (cs->partition_state == PARTITION_INVALID) {
		cs->partition_state = PARTITION_MEMBER;
		cpuset_set_flag(CPUSET_CPU_EXCLUSIVE, cs, 0);
		return 0;
	}
	if (new_state == PARTITION_ROOT) {
		if (cpumask_empty(&cs->cpus_allowed))
			return -EINVAL;
		// Exclusivity is claimed before any CPU is taken, and given up again if the parent refuses
		// the grant, so a failed switch leaves the set a non-exclusive member.
		err = cpuset_set_flag(CPUSET_CPU_EXCLUSIVE, cs, 1);
		if (err)
			return err;
		err = cpuset_update_parent_grant(cs, GRANT_ENABLE, nullptr, &tmp);
		if (err) {
			cpuset_set_flag(CPUSET_CPU_EXCLUSIVE, cs, 0);
			return err;
		}
		cs->partition_state = PARTITION_ROOT;
	} else {
		err = cpuset_update_parent_grant(cs, GRANT_DISABLE, nullptr, &tmp);
		if (err)
			return err;
		cs->partition_state = PARTITION_MEMBER;
		cpuset_set_flag(CPUSET_CPU_EXCLUSIVE, cs, 0);
	}
	// Both directions changed the parent's effective CPUs. The parent exists here, because
	// cpuset_update_parent_grant returns -EINVAL for a set without one.
	cpuset_apply_cpus_to_tasks(parent);
	if (parent->children_on_parent_cpus)
		cpuset_refresh_siblings(parent, cs, &tmp);
	rebuild_sched_domains_held();
	return 0;
}

// ---- Scheduling domains ----

namespace {

// Raises dattr to the highest relax_domain_level among the load-balancing sets of the subtree and
// never lowers it, so the caller can run it over several subtrees in turn after starting from -1.
// A set without CPUs ends the search below it.
void relax_level_of_tree(struct sched_domain_attr *dattr, struct cpuset *root_cs)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset *cp;
	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, root_cs)
	{
		if (cpumask_empty(&cp->cpus_allowed)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		if (is_sched_load_balance(cp) && cp->relax_domain_level > dattr->relax_domain_level)
			dattr->relax_domain_level = cp->relax_domain_level;
	}
	rcu_read_unlock();
}

} // namespace

// Sets whose effective CPUs overlap must share a domain; the result is one mask per group of
// overlapping sets, limited to housekeeping CPUs. Attributes are optional: if their allocation
// fails, *attrs is null and the masks are still delivered.
void cpuset_build_partition(int *n, struct cpumask **masks, struct sched_domain_attr **attrs)
{
	struct cpuset *top = &root_cpuset;
	struct cpuset **csa = nullptr;
	int csn = 0, ndoms = 0;
	struct cpumask *doms = nullptr;
	struct sched_domain_attr *dattr = nullptr;
	const struct cpumask *hk = housekeeping_cpumask(HK_FLAG_DOMAIN);
	bool balance = is_sched_load_balance(top);
	struct cgroup_subsys_state *pos_css;
	struct cpuset *cp;

	// When the root balances load and has granted nothing, every set lies inside it and a single
	// domain is enough.
	if (balance && !top->nr_granted_cpus) {
		ndoms = 1;
		doms = alloc_sched_domains(ndoms);
		if (!doms)
			goto done;
		dattr = static_cast<struct sched_domain_attr *>(kmalloc(sizeof(*dattr), GFP_KERNEL));
		if (dattr) {
			dattr->relax_domain_level = -1;
			relax_level_of_tree(dattr, top);
		}
		cpumask_and(doms, &top->effective_cpus, hk);
		goto done;
	}
	{
		int count = static_key_count(&cpusets_enabled_key.key);
		// One record for each enabled set plus one for the root; a negative key count falls back
		// to two. The walk below stops when the array is full.
		size_t records = count < 0 ? 2 : (size_t)count + 1;
		csa = static_cast<struct cpuset **>(kmalloc_array(records, sizeof(*csa), GFP_KERNEL));
		if (!csa)
			goto done;
		if (balance)
			csa[csn++] = top;
		rcu_read_lock();
		cpuset_for_each_descendant_pre(cp, pos_css, top)
		{
			if (cp == top)
				continue;
			if ((size_t)csn >= records)
				break;
			// A set that has CPUs but does not balance, or has no housekeeping CPU, contributes no
			// domain itself, yet its children are still visited because they may balance.
			if (!cpumask_empty(&cp->cpus_allowed) &&
			    !(is_sched_load_balance(cp) && cpumask_intersects(&cp->cpus_allowed, hk)))
				continue;
			// The root is already in the array, so a set within its effective CPUs would add
			// nothing.
			if (balance && cpumask_subset(&cp->cpus_allowed, &top->effective_cpus))
				continue;
			if (is_sched_load_balance(cp) && !cpumask_empty(&cp->effective_cpus))
				csa[csn++] = cp;
			// Below an ordinary set the children's CPUs are covered by the set just handled. A
			// partition root is searched further, since CPUs it granted to nested partitions are
			// missing from its own effective mask.
			if (!is_partition_root(cp))
				pos_css = css_rightmost_descendant(pos_css);
		}
		rcu_read_unlock();
	}
	for (int i = 0; i < csn; i++)
		csa[i]->partition_id = i;
	ndoms = csn;
restart:
	// Merges overlapping sets until none with different ids remain. For 0-1, 1-2 and 4-5 the ids
	// start as 0, 1, 2; the first two share CPU 1, so the second takes id 0 and ndoms drops from 3
	// to 2. Each merge restarts the scan, as the joined group may now meet others, and the falling
	// count guarantees an end.
	for (int i = 0; i < csn; i++) {
		struct cpuset *a = csa[i];
		int apn = a->partition_id;
		for (int j = 0; j < csn; j++) {
			struct cpuset *b = csa[j];
			int bpn = b->partition_id;
			if (apn != bpn && cpumask_intersects(&a->effective_cpus, &b->effective_cpus)) {
				for (int k = 0; k < csn; k++)
					if (csa[k]->partition_id == bpn)
						csa[k]->partition_id = apn;
				ndoms--;
				goto restart;
			}
		}
	}
	doms = alloc_sched_domains((unsigned int)ndoms);
	if (!doms)
		goto done;
	dattr = static_cast<struct sched_domain_attr *>(kmalloc_array((size_t)ndoms, sizeof(*dattr), GFP_KERNEL));
	{
		// Fills one slot per remaining id. Members are marked -1 once used, so later rounds of the
		// outer loop skip them; in the example above the slots become 0-2 and 4-5.
		int nslot = 0;
		for (int i = 0; i < csn; i++) {
			struct cpuset *a = csa[i];
			int apn = a->partition_id;
			if (apn < 0)
				continue;
			if (nslot == ndoms) {
				if (confused_budget > 0) {
					confused_budget--;
					pr_warn("rebuild_sched_domains confused: nslot %d, ndoms %d, csn %d, i %d, apn %d\n", nslot,
						ndoms, csn, i, apn);
				}
				continue;
			}
			struct cpumask *dp = doms + nslot;
			cpumask_clear(dp);
			if (dattr)
				dattr[nslot].relax_domain_level = -1;
			for (int j = i; j < csn; j++) {
				struct cpuset *b = csa[j];
				if (apn == b->partition_id) {
					cpumask_or(dp, dp, &b->effective_cpus);
					cpumask_and(dp, dp, hk);
					if (dattr)
						relax_level_of_tree(dattr + nslot, b);
					b->partition_id = -1;
				}
			}
			nslot++;
		}
		BUG_ON(nslot != ndoms);
	}
done:
	kfree(csa);
	// Without a mask array the caller is told of one domain and gets a null *masks.
	if (!doms)
		ndoms = 1;
	*n = ndoms;
	*masks = doms;
	*attrs = dattr;
}

namespace {

// Clears the sums first and then adds every task again, so nothing is counted twice. Sets without
// effective CPUs are skipped along with their subtrees. The root is not pinned like the others.
void rebuild_dl_sums(void)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset *cs;
	// Links tasks into their css_set lists if that has not happened yet; css_task_iter_start warns
	// when a walk begins without it.
	if (root_cpuset.css.cgroup)
		cgroup_enable_task_cg_lists();
	rcu_read_lock();
	dl_clear_root_domain(&default_root_domain);
	cpuset_for_each_descendant_pre(cs, pos_css, &root_cpuset)
	{
		if (cpumask_empty(&cs->effective_cpus)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		if (cs != &root_cpuset && !css_tryget_online(&cs->css))
			continue;
		rcu_read_unlock();
		for_each_cs_task(cs, [](struct task_struct *task) { dl_add_task_root_domain(task); });
		rcu_read_lock();
		if (cs != &root_cpuset)
			css_put(&cs->css);
	}
	rcu_read_unlock();
}

} // namespace

void rebuild_sched_domains_held(void)
{
	lockdep_assert_cpus_held();
	// A rebuild racing with a CPU going away would build domains over it; the hotplug
	// work that follows rebuilds with the CPUs left.
	if (!root_cpuset.nr_granted_cpus && !cpumask_equal(&root_cpuset.effective_cpus, cpu_active_mask))
		return;
	// With grants the root's effective mask is legitimately smaller than the active mask, so the
	// equality test above says nothing. Instead every partition root reachable through other
	// partition roots must lie within the active CPUs.
	if (root_cpuset.nr_granted_cpus) {
		struct cgroup_subsys_state *pos_css;
		struct cpuset *cs;
		bool stale = false;
		rcu_read_lock();
		cpuset_for_each_descendant_pre(cs, pos_css, &root_cpuset)
		{
			if (!is_partition_root(cs)) {
				pos_css = css_rightmost_descendant(pos_css);
				continue;
			}
			if (!cpumask_subset(&cs->effective_cpus, cpu_active_mask)) {
				stale = true;
				break;
			}
		}
		rcu_read_unlock();
		if (stale)
			return;
	}
	int ndoms;
	struct cpumask *doms;
	struct sched_domain_attr *attr;
	// The new layout is allocated and computed before the mutex is taken. Installing the domains
	// and rebuilding the deadline sums share one hold of it, so the sums belong to the domains
	// just installed.
	cpuset_build_partition(&ndoms, &doms, &attr);
	mutex_lock(&sched_domains_mutex);
	partition_sched_domains_locked(ndoms, doms, attr);
	rebuild_dl_sums();
	mutex_unlock(&sched_domains_mutex);
}

void rebuild_sched_domains(void)
{
	cpus_read_lock();
	percpu_down_write(&cpuset_rwsem);
	rebuild_sched_domains_held();
	percpu_up_write(&cpuset_rwsem);
	cpus_read_unlock();
}

// ---- Hotplug ----

namespace {

// Moves the tasks of a record left without CPUs or nodes to the nearest ancestor with both.
void cpuset_evacuate_empty(struct cpuset *cs)
{
	struct cpuset *parent = parent_cs(cs);
	// The climb has no test for a missing parent; it relies on the root having both CPUs and
	// memory.
	while (cpumask_empty(&parent->cpus_allowed) || nodes_empty(parent->mems_allowed))
		parent = parent_cs(parent);
	if (cgroup_transfer_tasks(parent->css.cgroup, cs->css.cgroup)) {
		char name[64];
		if (cgroup_name(cs->css.cgroup, name, sizeof(name)) < 0)
			name[0] = '\0';
		pr_err("cpuset: failed to transfer tasks out of empty cpuset ");
		pr_cont("%s", name);
		pr_cont("\n");
	}
}

// Brings one set in line with its parent after hotplug. A null tmp means legacy mode, where no
// partition handling is done. Parents must have been handled first, as their effective masks are
// read here.
void cpuset_online_update_set(struct cpuset *cs, struct cpuset_scratch *tmp)
{
	struct cpumask new_cpus;
	nodemask_t new_mems;
	bool cpus_updated, mems_updated;
	struct cpuset *parent;
retry:
	wait_event(cpuset_attach_waitq, cs->attaching == 0);
	percpu_down_write(&cpuset_rwsem);
	// Another attach may begin between the wakeup and taking the lock, so the counter is checked
	// again under it and the wait repeated.
	if (cs->attaching) {
		percpu_up_write(&cpuset_rwsem);
		goto retry;
	}
	parent = parent_cs(cs);
	cpuset_effective_cpus_of(&new_cpus, cs, parent);
	new_mems = nodes_and(cs->mems_allowed, parent->effective_mems);
	if (cs->nr_granted_cpus)
		cpumask_andnot(&new_cpus, &new_cpus, &cs->granted_cpus);
	if (tmp && cs->partition_state) {
		if (is_partition_root(cs) && (cpumask_empty(&new_cpus) || parent->partition_state == PARTITION_INVALID)) {
			// Before giving up, the partition takes back what it granted to its children and
			// recomputes; that alone may leave it with CPUs.
			if (cs->nr_granted_cpus) {
				spin_lock_irq(&cpuset_mask_lock);
				drop_grants(cs);
				spin_unlock_irq(&cpuset_mask_lock);
				cpuset_effective_cpus_of(&new_cpus, cs, parent);
			}
			if (parent->partition_state == PARTITION_INVALID || cpumask_empty(&new_cpus)) {
				cpuset_update_parent_grant(cs, GRANT_DISABLE, nullptr, tmp);
				// Set after the call, because GRANT_DISABLE does not change the state itself.
				cs->partition_state = PARTITION_INVALID;
			}
			force_domain_rebuild = true;
		}
		// A partition that gained CPUs back takes every one of them from the parent, not
		// only the first: a CPU left in both would be claimed twice.
		if (parent->partition_state == PARTITION_ROOT &&
		    (cs->partition_state == PARTITION_INVALID || !cpumask_subset(&new_cpus, &parent->granted_cpus)) &&
		    cpuset_update_parent_grant(cs, GRANT_UPDATE, nullptr, tmp))
			force_domain_rebuild = true;
	}
	cpus_updated = !cpumask_equal(&new_cpus, &cs->effective_cpus);
	mems_updated = !nodes_equal(new_mems, cs->effective_mems);
	if (is_in_v2_mode()) {
		if (cpumask_empty(&new_cpus))
			cpumask_copy(&new_cpus, &parent->effective_cpus);
		if (nodes_empty(new_mems))
			new_mems = parent->effective_mems;
		spin_lock_irq(&cpuset_mask_lock);
		cpumask_copy(&cs->effective_cpus, &new_cpus);
		cs->effective_mems = new_mems;
		spin_unlock_irq(&cpuset_mask_lock);
		if (cpus_updated)
			cpuset_apply_cpus_to_tasks(cs);
		if (mems_updated)
			cpuset_rebind_tasks_nodes(cs);
	} else {
		spin_lock_irq(&cpuset_mask_lock);
		// Legacy mode overwrites the configured masks too. CPUs can return later because they are
		// computed from cpus_requested, whereas nodes are cut from mems_allowed itself and are not
		// restored by this function.
		cpumask_copy(&cs->cpus_allowed, &new_cpus);
		cpumask_copy(&cs->effective_cpus, &new_cpus);
		cs->mems_allowed = new_mems;
		cs->effective_mems = new_mems;
		spin_unlock_irq(&cpuset_mask_lock);
		// Tasks of a set that has just become empty are not rebound here; they are moved to an
		// ancestor below.
		if (cpus_updated && !cpumask_empty(&cs->cpus_allowed))
			cpuset_apply_cpus_to_tasks(cs);
		if (mems_updated && !nodes_empty(cs->mems_allowed))
			cpuset_rebind_tasks_nodes(cs);
		if (cpumask_empty(&cs->cpus_allowed) || nodes_empty(cs->mems_allowed)) {
			percpu_up_write(&cpuset_rwsem);
			cpuset_evacuate_empty(cs);
			percpu_down_write(&cpuset_rwsem);
		}
	}
	percpu_up_write(&cpuset_rwsem);
}

// Used only by the hotplug work, which does not run concurrently with itself, so one static copy
// needs no lock. It is zeroed at the start of each v2 run.
constinit struct cpuset_scratch hotplug_scratch = {};

void cpuset_online_work_fn(struct work_struct *work)
{
	struct cpuset_scratch *tmp = nullptr;
	bool on_dfl = is_in_v2_mode();
	if (on_dfl) {
		hotplug_scratch = {};
		tmp = &hotplug_scratch;
	}
	percpu_down_write(&cpuset_rwsem);
	struct cpumask new_cpus;
	cpumask_copy(&new_cpus, cpu_active_mask);
	nodemask_t new_mems = node_states_memory;
	// Once the root has granted CPUs its effective mask differs from the active one anyway, so
	// that comparison cannot show a change and every run counts as one.
	bool cpus_updated = root_cpuset.nr_granted_cpus || !cpumask_equal(&root_cpuset.effective_cpus, &new_cpus);
	bool mems_updated = !nodes_equal(root_cpuset.effective_mems, new_mems);
	if (cpus_updated) {
		spin_lock_irq(&cpuset_mask_lock);
		if (!on_dfl)
			cpumask_copy(&root_cpuset.cpus_allowed, &new_cpus);
		if (root_cpuset.nr_granted_cpus) {
			// If only granted CPUs are still active, the root would have none. With grant 2-3,
			// active 0-3 leaves the root 0-1, but active 2-3 cancels the grant and gives the root
			// 2-3.
			if (cpumask_subset(&new_cpus, &root_cpuset.granted_cpus))
				drop_grants(&root_cpuset);
			else
				cpumask_andnot(&new_cpus, &new_cpus, &root_cpuset.granted_cpus);
		}
		cpumask_copy(&root_cpuset.effective_cpus, &new_cpus);
		spin_unlock_irq(&cpuset_mask_lock);
	}
	if (mems_updated) {
		spin_lock_irq(&cpuset_mask_lock);
		if (!on_dfl)
			root_cpuset.mems_allowed = new_mems;
		root_cpuset.effective_mems = new_mems;
		spin_unlock_irq(&cpuset_mask_lock);
		cpuset_rebind_tasks_nodes(&root_cpuset);
	}
	// Released before the walk, because cpuset_online_update_set waits for attaches and takes the
	// lock anew for each set.
	percpu_up_write(&cpuset_rwsem);
	if (cpus_updated || mems_updated) {
		struct cgroup_subsys_state *pos_css;
		struct cpuset *cs;
		rcu_read_lock();
		cpuset_for_each_descendant_pre(cs, pos_css, &root_cpuset)
		{
			if (cs == &root_cpuset || !css_tryget_online(&cs->css))
				continue;
			rcu_read_unlock();
			cpuset_online_update_set(cs, tmp);
			rcu_read_lock();
			css_put(&cs->css);
		}
		rcu_read_unlock();
	}
	if (cpus_updated || READ_ONCE(force_domain_rebuild)) {
		// The flag is cleared before the rebuild, so a request arriving while it runs is kept for
		// the next run instead of being wiped out.
		WRITE_ONCE(force_domain_rebuild, false);
		rebuild_sched_domains();
	}
}

} // namespace

void cpuset_update_active_cpus(void)
{
	// A CPU going down leaves its domains at once; if it is back before the work runs, the
	// work sees the same CPUs as before and would rebuild nothing, leaving it without any.
	WRITE_ONCE(force_domain_rebuild, true);
	// Scheduled only after the flag is set, so the work started by this call finds it.
	schedule_work(&cpuset_online_work);
}

// Returns after the queued work has finished. The caller must not hold cpuset_rwsem, which the
// work needs to take.
void cpuset_wait_for_hotplug(void) { flush_work(&cpuset_online_work); }

// Queues nothing itself: the request takes effect the next time the hotplug work runs.
void cpuset_force_rebuild(void) { WRITE_ONCE(force_domain_rebuild, true); }
