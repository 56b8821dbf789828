// Programs attached to control groups. Each group keeps, per attach type, the programs
// attached to it directly and the effective array that runs for it: its own programs first,
// then those of ancestors that allow several. A change recomputes the arrays of the whole
// subtree before it swaps any in, so a failed allocation changes nothing. The hooks below
// pick the group of the socket or task and run its array.
#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/cgroup.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/filter_skb.h>
#include <ombri/netdevice.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/uaccess.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/socket.h>

// Attach and detach edit a group's program list under cgroup_mutex, then have
// update_effective_progs rebuild the arrays of the group and its descendants. The run hooks never
// look at the lists: run_array walks the published array under RCU, so programs can run while a
// change is prepared. Each group also holds a reference on every ancestor's bpf.refcnt, which
// delays an ancestor's teardown until its descendants have finished theirs. The key below carries
// one count per attached program, raised by attach and lowered by detach and release.
DEFINE_STATIC_KEY_FALSE(cgroup_bpf_enabled_key);
EXPORT_SYMBOL(cgroup_bpf_enabled_key);

namespace {

// The limit is per group and attach type. An effective array can be longer, since it also takes in
// programs of ancestors.
constexpr u32 kMaxProgs = 64;
// The most a socket-option or sysctl program sees of a value.
constexpr int kMaxOptlen = 4096;
constexpr size_t kSysctlBuf = 4096;

// For the side that changes arrays: holding cgroup_mutex replaces the RCU read lock here, while
// run_array uses rcu_dereference.
struct bpf_prog_array *effective_of(struct cgroup *cgrp, u32 type)
{
	return rcu_dereference_protected(cgrp->bpf.effective[type], lockdep_is_held(&cgroup_mutex));
}

// Entries without a program are skipped because __cgroup_bpf_detach clears pl->prog while it tries
// out the new arrays.
u32 prog_list_length(struct list_head *head)
{
	u32 cnt = 0;
	struct bpf_prog_list *pl;
	list_for_each_entry(pl, head, node)
		if (pl->prog)
			cnt++;
	return cnt;
}

// Walking up from the parent, the first group that has programs of this type decides.
bool hierarchy_allows_attach(struct cgroup *cgrp, u32 type)
{
	// If the parent has no programs and the grandparent has one attached with flags 0, the walk
	// passes the parent and answers false at the grandparent. With BPF_F_ALLOW_OVERRIDE there, it
	// answers true.
	for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p)) {
		u32 flags = p->bpf.flags[type];
		if (flags & BPF_F_ALLOW_MULTI)
			return true;
		u32 cnt = prog_list_length(&p->bpf.progs[type]);
		// Without BPF_F_ALLOW_MULTI an attach replaces the one entry, so a second one cannot build
		// up.
		WARN_ON_ONCE(cnt > 1);
		if (cnt == 1)
			return !!(flags & BPF_F_ALLOW_OVERRIDE);
	}
	return true;
}

// A group's own programs count, and an ancestor's while nothing below it contributed or
// while it allows several.
int compute_effective_progs(struct cgroup *cgrp, u32 type, struct bpf_prog_array **array)
{
	u32 cnt = 0;
	// Say the group has 1 program, its parent 2 with BPF_F_ALLOW_MULTI, and the grandparent 1
	// without it. The count goes 1, then 3, and the grandparent is left out because the count is
	// no longer zero.
	for (struct cgroup *p = cgrp; p; p = cgroup_parent(p))
		if (cnt == 0 || (p->bpf.flags[type] & BPF_F_ALLOW_MULTI))
			cnt += prog_list_length(&p->bpf.progs[type]);
	struct bpf_prog_array *progs = bpf_prog_array_alloc(cnt, GFP_KERNEL);
	if (!progs)
		return -ENOMEM;
	cnt = 0;
	for (struct cgroup *p = cgrp; p; p = cgroup_parent(p)) {
		// This must select the same groups as the counting pass above, or the items would not fit
		// the array allocated for them.
		if (cnt > 0 && !(p->bpf.flags[type] & BPF_F_ALLOW_MULTI))
			continue;
		struct bpf_prog_list *pl;
		list_for_each_entry(pl, &p->bpf.progs[type], node) {
			if (!pl->prog)
				continue;
			struct bpf_prog_array_item *item = &progs->items[cnt++];
			// The array takes no reference of its own on the program or its storage; the reference
			// belongs to the list entry.
			item->prog = pl->prog;
			for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++)
				item->cgroup_storage[stype] = pl->storage[stype];
		}
	}
	*array = progs;
	return 0;
}

// Needs cgroup_mutex. The array passed in belongs to the group afterwards, so callers must forget
// their pointer to it.
void activate_effective_progs(struct cgroup *cgrp, u32 type, struct bpf_prog_array *array)
{
	struct bpf_prog_array *old = effective_of(cgrp, type);
	rcu_assign_pointer(cgrp->bpf.effective[type], array);
	// Readers still walking the old array finish before it goes.
	bpf_prog_array_free(old);
}

struct cgroup *cgroup_of_css(struct cgroup_subsys_state *css) { return container_of(css, struct cgroup, self); }

// Every live group of the subtree gets its new array, or none does.
int update_effective_progs(struct cgroup *cgrp, u32 type)
{
	struct cgroup_subsys_state *css;
	int err = 0;
	rcu_read_lock();
	css_for_each_descendant_pre(css, &cgrp->self) {
		struct cgroup *desc = cgroup_of_css(css);
		// A group whose count reached zero is waiting for its release work, which throws its
		// arrays away, so it needs no new one.
		if (percpu_ref_is_zero(&desc->bpf.refcnt))
			continue;
		// compute_effective_progs allocates with GFP_KERNEL and may sleep, which is not allowed
		// inside an RCU read section. cgroup_mutex, held by the callers, protects the walk in
		// between.
		rcu_read_unlock();
		err = compute_effective_progs(desc, type, &desc->bpf.inactive);
		rcu_read_lock();
		if (err)
			break;
	}
	// Nothing has been published yet, so dropping the prepared arrays leaves each group running
	// what it ran before.
	if (err) {
		css_for_each_descendant_pre(css, &cgrp->self) {
			struct cgroup *desc = cgroup_of_css(css);
			bpf_prog_array_free(desc->bpf.inactive);
			desc->bpf.inactive = nullptr;
		}
		rcu_read_unlock();
		return err;
	}
	// This second pass allocates nothing and so cannot fail halfway through the subtree.
	css_for_each_descendant_pre(css, &cgrp->self) {
		struct cgroup *desc = cgroup_of_css(css);
		// The count may have dropped to zero since the first pass, in which case a prepared array
		// is left over and must be freed here.
		if (percpu_ref_is_zero(&desc->bpf.refcnt)) {
			bpf_prog_array_free(desc->bpf.inactive);
			desc->bpf.inactive = nullptr;
			continue;
		}
		activate_effective_progs(desc, type, desc->bpf.inactive);
		desc->bpf.inactive = nullptr;
	}
	rcu_read_unlock();
	return 0;
}

// Clearing the slots leaves no stale pointers behind, so the same array can be passed again
// without a double free.
void storage_free_all(struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE])
{
	for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++) {
		bpf_cgroup_storage_free(storage[stype]);
		storage[stype] = nullptr;
	}
}

// A slot is null where the program has no storage of that type. Unlinking does not free: attach
// unlinks the old storage first and links it again if the change fails.
void storage_unlink_all(struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE])
{
	for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++)
		if (storage[stype])
			bpf_cgroup_storage_unlink(storage[stype]);
}

void storage_link_all(struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE], struct cgroup *cgrp,
		      u32 type)
{
	for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++)
		if (storage[stype])
			bpf_cgroup_storage_link(storage[stype], cgrp, (enum bpf_attach_type)type);
}

// Runs once the group's own reference and those of its descendants are gone. It drops the
// programs, their storage and the arrays, then lets go of the ancestors, which may start their own
// release.
void cgroup_bpf_release(struct work_struct *work)
{
	struct cgroup *cgrp = container_of(work, struct cgroup, bpf.release_work);
	mutex_lock(&cgroup_mutex);
	for (u32 type = 0; type < MAX_BPF_ATTACH_TYPE; type++) {
		struct bpf_prog_list *pl, *tmp;
		// The entry is freed inside the loop, so the safe form fetches the next one beforehand.
		list_for_each_entry_safe(pl, tmp, &cgrp->bpf.progs[type], node) {
			list_del(&pl->node);
			if (pl->prog)
				bpf_prog_put(pl->prog);
			storage_unlink_all(pl->storage);
			storage_free_all(pl->storage);
			kfree(pl);
			static_branch_dec(&cgroup_bpf_enabled_key);
		}
		struct bpf_prog_array *old = effective_of(cgrp, type);
		RCU_INIT_POINTER(cgrp->bpf.effective[type], nullptr);
		bpf_prog_array_free(old);
	}
	mutex_unlock(&cgroup_mutex);
	// Pairs with the references taken in cgroup_bpf_inherit; the group itself must stay until the
	// end, because the walk starts from it.
	for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
		percpu_ref_put(&p->bpf.refcnt);
	percpu_ref_exit(&cgrp->bpf.refcnt);
	cgroup_put(cgrp);
}

// The last put of a percpu_ref can come in a context that must not sleep, while the release takes
// a mutex, hence the work item.
void cgroup_bpf_release_fn(struct percpu_ref *ref)
{
	struct cgroup *cgrp = container_of(ref, struct cgroup, bpf.refcnt);
	INIT_WORK(&cgrp->bpf.release_work, cgroup_bpf_release);
	queue_work(system_wq, &cgrp->bpf.release_work);
}

} // namespace

int cgroup_bpf_inherit(struct cgroup *cgrp)
{
	// Only groups of the default hierarchy run programs.
	if (cgrp->root != &cgrp_dfl_root)
		return 0;
	// Starts as all null, so that the cleanup path can tell nothing apart by hand: types not
	// reached yet simply hold no array.
	struct bpf_prog_array *arrays[MAX_BPF_ATTACH_TYPE] = {};
	int ret = percpu_ref_init(&cgrp->bpf.refcnt, cgroup_bpf_release_fn, 0, GFP_KERNEL);
	if (ret)
		return ret;
	// Taken on every ancestor, not just the parent; each failure exit below and the release work
	// must give back the same set.
	for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
		percpu_ref_get(&p->bpf.refcnt);
	for (u32 i = 0; i < MAX_BPF_ATTACH_TYPE; i++) {
		INIT_LIST_HEAD(&cgrp->bpf.progs[i]);
		cgrp->bpf.flags[i] = 0;
		RCU_INIT_POINTER(cgrp->bpf.effective[i], nullptr);
	}
	cgrp->bpf.inactive = nullptr;
	// All arrays are computed before the first is activated, so a failure here has only the local
	// ones to free.
	for (u32 i = 0; i < MAX_BPF_ATTACH_TYPE; i++) {
		if (compute_effective_progs(cgrp, i, &arrays[i]))
			goto cleanup;
	}
	for (u32 i = 0; i < MAX_BPF_ATTACH_TYPE; i++)
		activate_effective_progs(cgrp, i, arrays[i]);
	return 0;
cleanup:
	for (u32 i = 0; i < MAX_BPF_ATTACH_TYPE; i++)
		bpf_prog_array_free(arrays[i]);
	for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
		percpu_ref_put(&p->bpf.refcnt);
	percpu_ref_exit(&cgrp->bpf.refcnt);
	return -ENOMEM;
}

void cgroup_bpf_offline(struct cgroup *cgrp)
{
	if (cgrp->root != &cgrp_dfl_root)
		return;
	// The release work drops this reference once the last descendant let go.
	cgroup_get(cgrp);
	// The kill drops the initial reference taken by percpu_ref_init. While descendants still hold
	// theirs, the count stays above zero and the arrays stay in place.
	percpu_ref_kill(&cgrp->bpf.refcnt);
}

// The caller holds cgroup_mutex. On success the group takes over the caller's reference on prog,
// to be dropped by detach, replacement or release; on an error the reference stays with the
// caller.
int __cgroup_bpf_attach(struct cgroup *cgrp, struct bpf_prog *prog, enum bpf_attach_type type, u32 flags)
{
	struct list_head *progs = &cgrp->bpf.progs[type];
	struct bpf_prog *old_prog = nullptr;
	struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE] = {};
	struct bpf_cgroup_storage *old_storage[MAX_BPF_CGROUP_STORAGE_TYPE] = {};
	struct bpf_prog_list *pl;
	bool pl_was_allocated;
	int err;

	// The two modes exclude each other; with neither flag, groups below may not attach programs of
	// this type while one is attached here.
	if ((flags & BPF_F_ALLOW_OVERRIDE) && (flags & BPF_F_ALLOW_MULTI))
		return -EINVAL;
	if (!hierarchy_allows_attach(cgrp, type))
		return -EPERM;
	// The mode is fixed while programs are attached.
	if (!list_empty(progs) && cgrp->bpf.flags[type] != flags)
		return -EPERM;
	if (prog_list_length(progs) >= kMaxProgs)
		return -E2BIG;
	// Storage is allocated before the list is touched, so a failure here needs no rollback of the
	// group.
	for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++) {
		storage[stype] = bpf_cgroup_storage_alloc(prog, (enum bpf_cgroup_storage_type)stype);
		if (IS_ERR(storage[stype])) {
			// The slot holds an error code, not a pointer, and must be cleared before the common
			// free sees it.
			storage[stype] = nullptr;
			storage_free_all(storage);
			return -ENOMEM;
		}
	}
	if (flags & BPF_F_ALLOW_MULTI) {
		list_for_each_entry(pl, progs, node) {
			// The same program may appear only once in a group's list, since detach finds its
			// entry by the program pointer.
			if (pl->prog == prog) {
				storage_free_all(storage);
				return -EINVAL;
			}
		}
		pl = (struct bpf_prog_list *)kmalloc(sizeof(*pl), GFP_KERNEL);
		if (!pl) {
			storage_free_all(storage);
			return -ENOMEM;
		}
		pl_was_allocated = true;
		pl->prog = prog;
		for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++)
			pl->storage[stype] = storage[stype];
		list_add_tail(&pl->node, progs);
	} else {
		if (list_empty(progs)) {
			pl = (struct bpf_prog_list *)kmalloc(sizeof(*pl), GFP_KERNEL);
			if (!pl) {
				storage_free_all(storage);
				return -ENOMEM;
			}
			pl_was_allocated = true;
			list_add_tail(&pl->node, progs);
		} else {
			// In single-program mode the existing entry is reused. The old program and storage are
			// kept aside until the new arrays are in place, so that a failure can put them back.
			pl = list_first_entry(progs, struct bpf_prog_list, node);
			old_prog = pl->prog;
			for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++) {
				old_storage[stype] = pl->storage[stype];
				if (old_storage[stype])
					bpf_cgroup_storage_unlink(old_storage[stype]);
			}
			pl_was_allocated = false;
		}
		pl->prog = prog;
		for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++)
			pl->storage[stype] = storage[stype];
	}
	u32 old_flags = cgrp->bpf.flags[type];
	// Set before the update, because compute_effective_progs reads the flags to decide which
	// ancestors contribute.
	cgrp->bpf.flags[type] = flags;
	err = update_effective_progs(cgrp, type);
	// Undo in full: flags, then either the old program with its storage linked again, or removal
	// of the entry added above.
	if (err) {
		cgrp->bpf.flags[type] = old_flags;
		storage_free_all(storage);
		if (old_prog) {
			pl->prog = old_prog;
			for (int stype = 0; stype < MAX_BPF_CGROUP_STORAGE_TYPE; stype++)
				pl->storage[stype] = old_storage[stype];
			storage_link_all(old_storage, cgrp, type);
		}
		if (pl_was_allocated) {
			list_del(&pl->node);
			kfree(pl);
		}
		return err;
	}
	// A replacement raises the key here and lowers it below, so the count stays the same and never
	// touches zero in between.
	static_branch_inc(&cgroup_bpf_enabled_key);
	storage_free_all(old_storage);
	if (old_prog) {
		bpf_prog_put(old_prog);
		static_branch_dec(&cgroup_bpf_enabled_key);
	}
	// The new storage is linked only now, so the failure path above can free it without unlinking.
	storage_link_all(storage, cgrp, type);
	return 0;
}

// The caller holds cgroup_mutex and keeps its own reference on prog; the one dropped at the end is
// the reference the group took over at attach.
int __cgroup_bpf_detach(struct cgroup *cgrp, struct bpf_prog *prog, enum bpf_attach_type type)
{
	struct list_head *progs = &cgrp->bpf.progs[type];
	u32 flags = cgrp->bpf.flags[type];
	struct bpf_prog_list *pl;
	struct bpf_prog *old_prog;

	if (flags & BPF_F_ALLOW_MULTI) {
		// With several programs possible, the caller has to name the one to remove.
		if (!prog)
			return -EINVAL;
		bool found = false;
		list_for_each_entry(pl, progs, node) {
			if (pl->prog == prog) {
				found = true;
				break;
			}
		}
		if (!found)
			return -ENOENT;
	} else {
		if (list_empty(progs))
			return -ENOENT;
		// The one program goes whatever descriptor named it.
		pl = list_first_entry(progs, struct bpf_prog_list, node);
	}
	old_prog = pl->prog;
	// The entry stays on the list but no longer counts, so the arrays are built without it. If the
	// update fails, restoring this one pointer undoes the detach.
	pl->prog = nullptr;
	int err = update_effective_progs(cgrp, type);
	if (err) {
		pl->prog = old_prog;
		return err;
	}
	list_del(&pl->node);
	storage_unlink_all(pl->storage);
	storage_free_all(pl->storage);
	kfree(pl);
	// A leftover BPF_F_ALLOW_MULTI would make hierarchy_allows_attach keep saying yes to groups
	// below, though nothing is attached here any more.
	if (list_empty(progs))
		cgrp->bpf.flags[type] = 0;
	bpf_prog_put(old_prog);
	static_branch_dec(&cgroup_bpf_enabled_key);
	return 0;
}

// The flags are the group's own even when the effective array is asked for, whose programs may
// come from ancestors.
int __cgroup_bpf_query(struct cgroup *cgrp, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	__u32 __user *prog_ids = (__u32 __user *)(unsigned long)attr->query.prog_ids;
	enum bpf_attach_type type = (enum bpf_attach_type)attr->query.attach_type;
	struct list_head *progs = &cgrp->bpf.progs[type];
	u32 flags = cgrp->bpf.flags[type];
	struct bpf_prog_array *effective = effective_of(cgrp, type);
	bool want_effective = attr->query.query_flags & BPF_F_QUERY_EFFECTIVE;
	int cnt = want_effective ? bpf_prog_array_length(effective) : (int)prog_list_length(progs);
	int ret = 0;

	if (copy_to_user(&uattr->query.attach_flags, &flags, sizeof(flags)))
		return -EFAULT;
	// The full count is written before any ids: with room for 2 and 5 attached, the caller reads
	// 5, gets 2 ids and -ENOSPC.
	if (copy_to_user(&uattr->query.prog_cnt, &cnt, sizeof(cnt)))
		return -EFAULT;
	// A call with no room for ids is a plain question for the count and succeeds.
	if (attr->query.prog_cnt == 0 || !prog_ids || !cnt)
		return 0;
	if ((int)attr->query.prog_cnt < cnt) {
		cnt = (int)attr->query.prog_cnt;
		ret = -ENOSPC;
	}
	// An error from the copy takes precedence over -ENOSPC.
	if (want_effective)
		return bpf_prog_array_copy_to_user(effective, prog_ids, (u32)cnt) ?: ret;
	struct bpf_prog_list *pl;
	int i = 0;
	list_for_each_entry(pl, progs, node) {
		if (!pl->prog)
			continue;
		u32 id = pl->prog->aux->id;
		if (copy_to_user(prog_ids + i, &id, sizeof(id)))
			return -EFAULT;
		if (++i == cnt)
			break;
	}
	return ret;
}

int cgroup_bpf_prog_attach(const union bpf_attr *attr, enum bpf_prog_type ptype, struct bpf_prog *prog)
{
	struct cgroup *cgrp = cgroup_get_from_fd((int)attr->target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	// Guards the lists, flags and arrays for the whole operation; the reference from the
	// descriptor lookup keeps the group itself alive.
	mutex_lock(&cgroup_mutex);
	int ret = __cgroup_bpf_attach(cgrp, prog, (enum bpf_attach_type)attr->attach_type, attr->attach_flags);
	mutex_unlock(&cgroup_mutex);
	cgroup_put(cgrp);
	return ret;
}

int cgroup_bpf_prog_detach(const union bpf_attr *attr, enum bpf_prog_type ptype)
{
	struct cgroup *cgrp = cgroup_get_from_fd((int)attr->target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	// A descriptor that names no program of this type names no program at all.
	struct bpf_prog *prog = bpf_prog_get_type_dev(attr->attach_bpf_fd, ptype, false);
	if (IS_ERR(prog))
		prog = nullptr;
	mutex_lock(&cgroup_mutex);
	int ret = __cgroup_bpf_detach(cgrp, prog, (enum bpf_attach_type)attr->attach_type);
	mutex_unlock(&cgroup_mutex);
	// This drops only the lookup's reference; the group's own was handled by the detach.
	if (prog)
		bpf_prog_put(prog);
	cgroup_put(cgrp);
	return ret;
}

int cgroup_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct cgroup *cgrp = cgroup_get_from_fd((int)attr->query.target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	mutex_lock(&cgroup_mutex);
	int ret = __cgroup_bpf_query(cgrp, attr, uattr);
	mutex_unlock(&cgroup_mutex);
	cgroup_put(cgrp);
	return ret;
}

/* ---- running the arrays ---- */

DEFINE_PER_CPU(struct bpf_cgroup_storage *, bpf_cgroup_storage[MAX_BPF_CGROUP_STORAGE_TYPE]);

namespace {

// The AND of every program's result (bit 0 decides); 1 for an empty array. With run_cb
// each run keeps the packet's control block as it found it; cn collects bit 1.
u32 run_array(struct cgroup *cgrp, u32 type, const void *ctx, struct sk_buff *save_cb = nullptr, u32 *cn = nullptr)
{
	// Starting from 1 means that no programs, or no array at all, allows the action.
	u32 ret = 1;
	// The storage pointers set below are per CPU, so the task must not move or be preempted
	// between setting them and running the program.
	preempt_disable();
	rcu_read_lock();
	struct bpf_prog_array *array = rcu_dereference(cgrp->bpf.effective[type]);
	if (array) {
		struct bpf_prog *prog;
		// An item with a null program ends the array. The loop does not stop at a refusal: later
		// programs still run.
		for (struct bpf_prog_array_item *item = array->items; (prog = READ_ONCE(item->prog)); item++) {
			bpf_cgroup_storage_set(item->cgroup_storage);
			u32 r;
			if (save_cb) {
				// The program's window of the packet lives in the control block.
				char saved[sizeof(save_cb->cb)];
				memcpy(saved, save_cb->cb, sizeof(saved));
				// Repeated for every program, because restoring the control block after a run also
				// wipes the pointers computed here.
				bpf_compute_data_pointers(save_cb);
				r = BPF_PROG_RUN(prog, ctx);
				memcpy(save_cb->cb, saved, sizeof(saved));
			} else {
				r = BPF_PROG_RUN(prog, ctx);
			}
			if (cn)
				*cn |= r & 2;
			// Results 3 and then 2 give ret 1, then 0, while cn becomes 2: refused, with the
			// congestion bit set.
			ret &= r & 1;
		}
	}
	rcu_read_unlock();
	preempt_enable();
	return ret;
}

// Lets the socket-option hooks skip allocating and copying buffers. The answer can be outdated on
// return, which does no harm as run_array copes with an empty array.
bool array_empty(struct cgroup *cgrp, u32 type)
{
	rcu_read_lock();
	struct bpf_prog_array *array = rcu_dereference(cgrp->bpf.effective[type]);
	bool empty = !array || bpf_prog_array_is_empty(array);
	rcu_read_unlock();
	return empty;
}

struct cgroup *sock_cgroup(struct sock *sk) { return sock_cgroup_ptr(&sk->sk_cgrp_data); }

} // namespace

int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, enum bpf_attach_type type)
{
	// Request and time-wait sockets are not full sockets and lack the fields read below.
	if (!sk || !sk_fullsock(sk))
		return 0;
	if (sk->sk_family != AF_INET && sk->sk_family != AF_INET6)
		return 0;
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;
	// If data is already 20 bytes past the network header, offset is 20: the push moves data back
	// by 20 and the pull afterwards restores it.
	unsigned int offset = (unsigned int)(skb->data - skb_network_header(skb));
	struct sock *save_sk = skb->sk;
	// The programs reach the socket through the packet, so it points to sk during the run and is
	// put back afterwards.
	skb->sk = sk;
	// The programs see the packet from its network header on.
	__skb_push(skb, offset);
	int ret;
	if (type == BPF_CGROUP_INET_EGRESS) {
		u32 cn = 0;
		// By result: 1 gives NET_XMIT_SUCCESS, 3 gives NET_XMIT_CN, 2 gives NET_XMIT_DROP and 0
		// gives -EPERM.
		u32 ok = run_array(cgrp, type, skb, skb, &cn);
		if (ok)
			ret = cn ? NET_XMIT_CN : NET_XMIT_SUCCESS;
		else
			ret = cn ? NET_XMIT_DROP : -EPERM;
	} else {
		ret = run_array(cgrp, type, skb, skb) == 1 ? 0 : -EPERM;
	}
	__skb_pull(skb, offset);
	skb->sk = save_sk;
	return ret;
}
EXPORT_SYMBOL(__cgroup_bpf_run_filter_skb);

// The socket itself is the context the programs receive.
int __cgroup_bpf_run_filter_sk(struct sock *sk, enum bpf_attach_type type)
{
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;
	return run_array(cgrp, type, sk) == 1 ? 0 : -EPERM;
}
EXPORT_SYMBOL(__cgroup_bpf_run_filter_sk);

int __cgroup_bpf_run_filter_sock_addr(struct sock *sk, struct sockaddr *uaddr, enum bpf_attach_type type,
				      void *t_ctx)
{
	// Only the internet families' addresses are checked here.
	if (sk->sk_family != AF_INET && sk->sk_family != AF_INET6)
		return 0;
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;
	struct sockaddr_storage unspec;
	struct bpf_sock_addr_kern ctx = {.sk = sk, .uaddr = uaddr, .tmp_reg = 0, .t_ctx = t_ctx};
	if (!ctx.uaddr) {
		memset(&unspec, 0, sizeof(unspec));
		ctx.uaddr = (struct sockaddr *)&unspec;
	}
	return run_array(cgrp, type, &ctx) == 1 ? 0 : -EPERM;
}
EXPORT_SYMBOL(__cgroup_bpf_run_filter_sock_addr);

// The group comes from sk, while the programs see only sock_ops.
int __cgroup_bpf_run_filter_sock_ops(struct sock *sk, struct bpf_sock_ops_kern *sock_ops, enum bpf_attach_type type)
{
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;
	return run_array(cgrp, type, sock_ops) == 1 ? 0 : -EPERM;
}
EXPORT_SYMBOL(__cgroup_bpf_run_filter_sock_ops);

// Unlike the other hooks this returns 1 for a refusal, not a negative error.
int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
				      enum bpf_attach_type type)
{
	// The access bits go in the upper half and the device type in the lower: access 6 with type 2
	// gives 0x60002.
	struct bpf_cgroup_dev_ctx ctx = {
		.access_type = ((u32)access << 16) | (u32)dev_type,
		.major = major,
		.minor = minor,
	};
	// Keeps the task's group from going away between the lookup and the end of the run.
	rcu_read_lock();
	struct cgroup *cgrp = task_dfl_cgroup(current);
	u32 allow = run_array(cgrp, type, &ctx);
	rcu_read_unlock();
	return allow == 1 ? 0 : 1;
}
EXPORT_SYMBOL(__cgroup_bpf_check_dev_permission);

// When the programs allow the access and replaced the value, *new_buf receives a buffer that the
// caller must free, and *pcount its length. Otherwise both stay untouched.
int __cgroup_bpf_run_filter_sysctl(struct ctl_table_header *head, struct ctl_table *table, int write,
				   void __user *buf, size_t *pcount, loff_t *ppos, void **new_buf,
				   enum bpf_attach_type type)
{
	struct bpf_sysctl_kern ctx = {
		.head = head,
		.table = table,
		.cur_val = nullptr,
		.cur_len = kSysctlBuf,
		.new_val = nullptr,
		.new_len = 0,
		.new_updated = 0,
		.write = write,
		.ppos = ppos,
		.tmp_reg = 0,
	};
	// The current value as the entry's own handler writes it; the programs decide what an
	// unreadable one means.
	ctx.cur_val = kmalloc(kSysctlBuf, GFP_KERNEL);
	// A private position, so that reading the current value does not move the caller's *ppos.
	loff_t pos = 0;
	if (!ctx.cur_val || table->proc_handler(table, 0, ctx.cur_val, &ctx.cur_len, &pos))
		ctx.cur_len = 0;
	// Only a write with data has a new value to show; up to 4096 bytes of it are copied, and a
	// failed copy shows as length 0.
	if (write && buf && *pcount) {
		ctx.new_val = kzalloc(kSysctlBuf, GFP_KERNEL);
		ctx.new_len = min(kSysctlBuf, *pcount);
		if (!ctx.new_val || copy_from_user(ctx.new_val, buf, ctx.new_len))
			ctx.new_len = 0;
	}
	// Taken only now, since the allocations, the handler and the user copy above may all sleep.
	rcu_read_lock();
	struct cgroup *cgrp = task_dfl_cgroup(current);
	u32 ret = run_array(cgrp, type, &ctx);
	rcu_read_unlock();
	kfree(ctx.cur_val);
	if (ret == 1 && ctx.new_updated) {
		*new_buf = ctx.new_val;
		*pcount = ctx.new_len;
	} else {
		kfree(ctx.new_val);
	}
	return ret == 1 ? 0 : -EPERM;
}
EXPORT_SYMBOL(__cgroup_bpf_run_filter_sysctl);

// Returns 1 if the programs handled the option, 0 if the kernel should go on, or a negative error.
// With 0, *level and *optname may have changed; if *kernel_optval was set, it replaces the user's
// buffer and the caller owns it.
int __cgroup_bpf_run_filter_setsockopt(struct sock *sk, int *level, int *optname, char __user *optval, int *optlen,
				       char **kernel_optval)
{
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp || array_empty(cgrp, BPF_CGROUP_SETSOCKOPT))
		return 0;
	// A program may grow a short value, up to one page.
	int max_optlen = max(16, *optlen);
	if (max_optlen > kMaxOptlen)
		max_optlen = kMaxOptlen;
	struct bpf_sockopt_kern ctx = {};
	ctx.optval = (u8 *)kzalloc((size_t)max_optlen, GFP_USER);
	if (!ctx.optval)
		return -ENOMEM;
	// An *optlen of 4 gives a 16-byte zeroed buffer, so a program can extend the value to 16
	// bytes.
	ctx.optval_end = ctx.optval + max_optlen;
	ctx.sk = sk;
	ctx.level = *level;
	ctx.optname = *optname;
	// The true length, even beyond the buffer: for 8000 the programs see 4096 bytes, and must
	// lower optlen or the check below returns -EFAULT.
	ctx.optlen = *optlen;
	int ret;
	if (copy_from_user(ctx.optval, optval, (size_t)min(*optlen, max_optlen))) {
		ret = -EFAULT;
		goto out;
	}
	// The programs run with the socket locked; the user copy is finished before that.
	lock_sock(sk);
	ret = (int)run_array(cgrp, BPF_CGROUP_SETSOCKOPT, &ctx);
	release_sock(sk);
	if (ret != 1) {
		ret = -EPERM;
		goto out;
	}
	if (ctx.optlen == -1) {
		// The programs took the option themselves.
		ret = 1;
	} else if (ctx.optlen > max_optlen || ctx.optlen < -1) {
		ret = -EFAULT;
	} else {
		ret = 0;
		*level = ctx.level;
		*optname = ctx.optname;
		// A length of 0 means the programs leave the value alone: the kernel goes on with the
		// user's own buffer and *optlen, and this copy is freed.
		if (ctx.optlen != 0) {
			*optlen = ctx.optlen;
			*kernel_optval = (char *)ctx.optval;
			return 0;
		}
	}
out:
	kfree(ctx.optval);
	return ret;
}
EXPORT_SYMBOL(__cgroup_bpf_run_filter_setsockopt);

// Runs after the kernel's own handler, whose result comes in as retval. Without programs that
// result is passed straight through.
int __cgroup_bpf_run_filter_getsockopt(struct sock *sk, int level, int optname, char __user *optval,
				       int __user *optlen, int max_optlen, int retval)
{
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp || array_empty(cgrp, BPF_CGROUP_GETSOCKOPT))
		return retval;
	if (max_optlen < 0)
		return -EINVAL;
	if (max_optlen > kMaxOptlen)
		max_optlen = kMaxOptlen;
	struct bpf_sockopt_kern ctx = {};
	// A zero-length buffer still has a place for the pointers to point at.
	ctx.optval = (u8 *)kzalloc(max_optlen ? (size_t)max_optlen : 1, GFP_USER);
	if (!ctx.optval)
		return -ENOMEM;
	ctx.optval_end = ctx.optval + max_optlen;
	ctx.sk = sk;
	ctx.level = level;
	ctx.optname = optname;
	// Holds only if the handler failed: the programs then get a zeroed buffer of full size to fill
	// in a value of their own.
	ctx.optlen = max_optlen;
	ctx.retval = retval;
	int ret;
	if (!retval) {
		int len;
		// What the kernel's handler produced, as far as the programs may see it.
		if (get_user(len, optlen) || len < 0) {
			ret = -EFAULT;
			goto out;
		}
		// A reported length of 10 with a 4-byte buffer gives 4, so the copy stays inside both
		// buffers.
		ctx.optlen = min(len, max_optlen);
		if (copy_from_user(ctx.optval, optval, (size_t)ctx.optlen)) {
			ret = -EFAULT;
			goto out;
		}
	}
	lock_sock(sk);
	ret = (int)run_array(cgrp, BPF_CGROUP_GETSOCKOPT, &ctx);
	release_sock(sk);
	if (ret != 1) {
		ret = -EPERM;
		goto out;
	}
	// Here -1 has no special meaning, unlike in the setsockopt hook; a negative length is an
	// error.
	if (ctx.optlen > max_optlen || ctx.optlen < 0) {
		ret = -EFAULT;
		goto out;
	}
	// Programs may clear the kernel's error, never make one up.
	if (ctx.retval != 0 && ctx.retval != retval) {
		ret = -EFAULT;
		goto out;
	}
	// A length of 0 leaves the user's value and length as the handler wrote them.
	if (ctx.optlen != 0) {
		if (copy_to_user(optval, ctx.optval, (size_t)ctx.optlen) || put_user(ctx.optlen, optlen)) {
			ret = -EFAULT;
			goto out;
		}
	}
	// Either the handler's own result or 0, if a program cleared the error.
	ret = ctx.retval;
out:
	kfree(ctx.optval);
	return ret;
}
EXPORT_SYMBOL(__cgroup_bpf_run_filter_getsockopt);
