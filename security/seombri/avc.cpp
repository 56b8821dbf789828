// The access vector cache: earlier answers of the security server in 512 RCU chains, the
// audit decision and record of every check, permissive grants that log a denial once,
// per-command decisions for ioctl drivers, and the flush at every policy change.
#include "avc.h"

#include <ombri/audit.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/lsm_audit.h>
#include <ombri/mm.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <uapi/ombri/audit.h>

namespace {

// A check looks up its ssid, tsid and tclass triple under rcu_read_lock, asks security_compute_av
// on a miss and stores a deep copy of the answer, then works out the denied bits and, after its
// read section, the audit record. Readers take no slot lock; writers hold the slot's spinlock and
// never edit a linked node, but link a changed copy and free the old one through call_rcu.
// Sequence numbers tie entries to a policy: a decision older than latest_notif is not inserted,
// and an update applies only to a node of the same seqno. avc_init and seombri_avc_init must run
// before the first check.
struct avc_xperms_node {
	struct seombri_extended_perms xp;
	struct list_head xpd_head;
};

// One driver's per-command decision. It owns the bitmaps its xpd points to, so it is copied bitmap
// by bitmap and never by plain assignment.
struct avc_xperms_decision_node {
	struct seombri_xperms_decision xpd;
	struct list_head xpd_list;
};

struct avc_entry {
	u32 ssid;
	u32 tsid;
	u16 tclass;
	struct seombri_av_decision avd;
	// Stays null when the decision came with xp.len 0. The node owns it and frees it with itself.
	struct avc_xperms_node *xp_node;
};

struct avc_node {
	struct avc_entry ae;
	struct hlist_node list;
	// Lets call_rcu put off the free until readers that may still hold the node have left their
	// read sections.
	struct rcu_head rhead;
};

struct avc_callback_node {
	int (*callback)(u32 event);
	u32 events;
	struct avc_callback_node *next;
};

struct seombri_avc avc_cache_instance;
// Guards latest_notif, so that the compare and the store in avc_latest_notif_update are one step.
DEFINE_SPINLOCK(notif_lock);
struct avc_callback_node *avc_callbacks;
DEFINE_PER_CPU(struct avc_cache_stats, avc_stats_pcpu);

struct kmem_cache *avc_node_cachep, *avc_xperms_data_cachep, *avc_xperms_decision_cachep, *avc_xperms_cachep;

// The plain per-CPU increment needs the task to stay on one CPU, hence the preemption guard around
// it.
#define avc_cache_stats_incr(field)                              \
	do {                                                     \
		preempt_disable();                               \
		__this_cpu_inc(avc_stats_pcpu.field);           \
		preempt_enable();                                \
	} while (0)

// The mask gives a slot index only while AVC_CACHE_SLOTS is a power of two. For example ssid 1,
// tsid 2, tclass 3 give 1 ^ 8 ^ 48 = 57, so slot 57.
u32 avc_hash(u32 ssid, u32 tsid, u16 tclass) { return (ssid ^ (tsid << 2) ^ ((u32)tclass << 4)) & (AVC_CACHE_SLOTS - 1); }

/* ---- extended-permission copies ---- */

void avc_xperms_decision_free(struct avc_xperms_decision_node *xpd_node)
{
	struct seombri_xperms_decision *xpd = &xpd_node->xpd;
	// The bits in used, not the pointers, decide what is freed, so used must name exactly the
	// bitmaps this node owns.
	if (xpd->used & XPERMS_ALLOWED)
		kmem_cache_free(avc_xperms_data_cachep, xpd->allowed);
	if (xpd->used & XPERMS_AUDITALLOW)
		kmem_cache_free(avc_xperms_data_cachep, xpd->auditallow);
	if (xpd->used & XPERMS_DONTAUDIT)
		kmem_cache_free(avc_xperms_data_cachep, xpd->dontaudit);
	kmem_cache_free(avc_xperms_decision_cachep, xpd_node);
}

void avc_xperms_free(struct avc_xperms_node *xp_node)
{
	// Nodes without extended permissions pass null here.
	if (!xp_node)
		return;
	struct avc_xperms_decision_node *xpd_node, *tmp;
	list_for_each_entry_safe(xpd_node, tmp, &xp_node->xpd_head, xpd_list) {
		list_del(&xpd_node->xpd_list);
		avc_xperms_decision_free(xpd_node);
	}
	kmem_cache_free(avc_xperms_cachep, xp_node);
}

// Returns a zeroed decision with one empty bitmap for each bit in which. On success used is still
// 0; avc_copy_xperms_decision sets it. The allocations must not sleep, because callers are inside
// an RCU read section or hold a slot lock with interrupts off.
struct avc_xperms_decision_node *avc_xperms_decision_alloc(u8 which)
{
	struct avc_xperms_decision_node *xpd_node =
		(struct avc_xperms_decision_node *)kmem_cache_zalloc(avc_xperms_decision_cachep, GFP_NOWAIT | __GFP_NOWARN);
	if (!xpd_node)
		return nullptr;
	struct seombri_xperms_decision *xpd = &xpd_node->xpd;
	if (which & XPERMS_ALLOWED) {
		xpd->allowed = (struct seombri_xperms_data *)kmem_cache_zalloc(avc_xperms_data_cachep,
									      GFP_NOWAIT | __GFP_NOWARN);
		if (!xpd->allowed)
			goto error;
	}
	if (which & XPERMS_AUDITALLOW) {
		xpd->auditallow = (struct seombri_xperms_data *)kmem_cache_zalloc(avc_xperms_data_cachep,
										 GFP_NOWAIT | __GFP_NOWARN);
		if (!xpd->auditallow)
			goto error;
	}
	if (which & XPERMS_DONTAUDIT) {
		xpd->dontaudit = (struct seombri_xperms_data *)kmem_cache_zalloc(avc_xperms_data_cachep,
										GFP_NOWAIT | __GFP_NOWARN);
		if (!xpd->dontaudit)
			goto error;
	}
	return xpd_node;
error:
	// The free routine goes by used, which is still 0 from the zeroed allocation; without this
	// line the bitmaps already obtained would leak.
	xpd->used = which;
	avc_xperms_decision_free(xpd_node);
	return nullptr;
}

// The destination must already have a bitmap for each bit in src->used, which
// avc_xperms_decision_alloc(src->used) provides. Bitmaps that are not in use are not touched.
void avc_copy_xperms_decision(struct seombri_xperms_decision *dest, const struct seombri_xperms_decision *src)
{
	dest->driver = src->driver;
	dest->used = src->used;
	if (dest->used & XPERMS_ALLOWED)
		memcpy(dest->allowed->p, src->allowed->p, sizeof(src->allowed->p));
	if (dest->used & XPERMS_AUDITALLOW)
		memcpy(dest->auditallow->p, src->auditallow->p, sizeof(src->auditallow->p));
	if (dest->used & XPERMS_DONTAUDIT)
		memcpy(dest->dontaudit->p, src->dontaudit->p, sizeof(src->dontaudit->p));
}

// The node must be an unlinked copy with xp_node set, since the count and the list are changed
// with no regard for readers. The decision is copied, so src may live on the caller's stack.
int avc_add_xperms_decision(struct avc_node *node, const struct seombri_xperms_decision *src)
{
	node->ae.xp_node->xp.len++;
	struct avc_xperms_decision_node *dest_xpd = avc_xperms_decision_alloc(src->used);
	if (!dest_xpd)
		return -ENOMEM;
	avc_copy_xperms_decision(&dest_xpd->xpd, src);
	list_add(&dest_xpd->xpd_list, &node->ae.xp_node->xpd_head);
	return 0;
}

struct avc_xperms_node *avc_xperms_alloc()
{
	struct avc_xperms_node *xp_node =
		(struct avc_xperms_node *)kmem_cache_zalloc(avc_xperms_cachep, GFP_NOWAIT | __GFP_NOWARN);
	if (!xp_node)
		return nullptr;
	INIT_LIST_HEAD(&xp_node->xpd_head);
	return xp_node;
}

// Gives the node its own deep copy of src: the driver bitmap, the count and each driver decision.
// Nothing is shared, so either side can be freed alone.
int avc_xperms_populate(struct avc_node *node, struct avc_xperms_node *src)
{
	// With no extended permissions the node keeps a null xp_node, and the class permission alone
	// decides.
	if (src->xp.len == 0)
		return 0;
	struct avc_xperms_node *dest = avc_xperms_alloc();
	if (!dest)
		return -ENOMEM;
	memcpy(dest->xp.drivers.p, src->xp.drivers.p, sizeof(dest->xp.drivers.p));
	dest->xp.len = src->xp.len;
	struct avc_xperms_decision_node *src_xpd;
	list_for_each_entry(src_xpd, &src->xpd_head, xpd_list) {
		struct avc_xperms_decision_node *dest_xpd = avc_xperms_decision_alloc(src_xpd->xpd.used);
		if (!dest_xpd) {
			// node->ae.xp_node is not set yet, so the partial copy is freed here once and a later
			// avc_node_kill does not free it again.
			avc_xperms_free(dest);
			return -ENOMEM;
		}
		avc_copy_xperms_decision(&dest_xpd->xpd, &src_xpd->xpd);
		list_add(&dest_xpd->xpd_list, &dest->xpd_head);
	}
	node->ae.xp_node = dest;
	return 0;
}

// The result points into xp_node. For a cached node it is valid only until the read section or
// slot lock that protects the node is left.
struct seombri_xperms_decision *avc_xperms_decision_lookup(u8 driver, struct avc_xperms_node *xp_node)
{
	struct avc_xperms_decision_node *xpd_node;
	list_for_each_entry(xpd_node, &xp_node->xpd_head, xpd_list)
		if (xpd_node->xpd.driver == driver)
			return &xpd_node->xpd;
	return nullptr;
}

// A bitmap that is not in use answers 0: for XPERMS_ALLOWED that means the command is denied, for
// XPERMS_DONTAUDIT that its denial is not silenced.
int avc_xperms_has_perm(struct seombri_xperms_decision *xpd, u8 perm, u8 which)
{
	int rc = 0;
	if (which == XPERMS_ALLOWED && (xpd->used & XPERMS_ALLOWED))
		rc = seombri_xperm_test(xpd->allowed->p, perm);
	else if (which == XPERMS_AUDITALLOW && (xpd->used & XPERMS_AUDITALLOW))
		rc = seombri_xperm_test(xpd->auditallow->p, perm);
	else if (which == XPERMS_DONTAUDIT && (xpd->used & XPERMS_DONTAUDIT))
		rc = seombri_xperm_test(xpd->dontaudit->p, perm);
	return rc;
}

void avc_xperms_allow_perm(struct avc_xperms_node *xp_node, u8 driver, u8 perm)
{
	if (!seombri_xperm_test(xp_node->xp.drivers.p, driver))
		return;
	struct seombri_xperms_decision *xpd = avc_xperms_decision_lookup(driver, xp_node);
	if (xpd && xpd->allowed)
		seombri_xperm_set(xpd->allowed->p, perm);
}

/* ---- nodes ---- */

void avc_node_free(struct rcu_head *rhead)
{
	// Runs after the grace period, when no reader can still see the node or the extended
	// permissions it owns.
	struct avc_node *node = container_of(rhead, struct avc_node, rhead);
	avc_xperms_free(node->ae.xp_node);
	kmem_cache_free(avc_node_cachep, node);
	avc_cache_stats_incr(frees);
}

// Needs the slot's lock. The count drops at once, while the memory goes later, so active_nodes
// does not include nodes waiting for their grace period.
void avc_node_delete(struct seombri_avc *avc, struct avc_node *node)
{
	hlist_del_rcu(&node->list);
	call_rcu(&node->rhead, avc_node_free);
	atomic_dec(&avc->active_nodes);
}

// For nodes that were never linked: no reader can know them, so they are freed directly. A linked
// node must go through avc_node_delete or avc_node_replace.
void avc_node_kill(struct seombri_avc *avc, struct avc_node *node)
{
	avc_xperms_free(node->ae.xp_node);
	kmem_cache_free(avc_node_cachep, node);
	avc_cache_stats_incr(frees);
	atomic_dec(&avc->active_nodes);
}

// Needs the slot's lock. The new node is linked in front before the old one is unlinked, so a
// reader walking the chain meets at least one of them. Only the old node is taken off the count,
// as avc_alloc_node has already counted the new one.
void avc_node_replace(struct seombri_avc *avc, struct avc_node *newn, struct avc_node *old)
{
	hlist_add_before_rcu(&newn->list, &old->list);
	hlist_del_rcu(&old->list);
	call_rcu(&old->rhead, avc_node_free);
	atomic_dec(&avc->active_nodes);
}

// Evicts up to AVC_CACHE_RECLAIM nodes and returns how many went. It visits each slot at most once
// per call, so it ends even when the slots are empty or busy.
int avc_reclaim_node(struct seombri_avc *avc)
{
	int ecx = 0;
	for (int try_ = 0; try_ < AVC_CACHE_SLOTS; try_++) {
		// The shared hint moves on with each try, so successive calls continue around the table
		// instead of emptying the same slots.
		u32 hvalue = (u32)atomic_inc_return(&avc->lru_hint) & (AVC_CACHE_SLOTS - 1);
		struct hlist_head *head = &avc->slots[hvalue];
		spinlock_t *lock = &avc->slots_lock[hvalue];
		unsigned long flags;
		// A busy slot is skipped rather than waited for, so eviction never spins on another CPU's
		// slot lock.
		if (!spin_trylock_irqsave(lock, flags))
			continue;
		rcu_read_lock();
		struct avc_node *node;
		struct hlist_node *next;
		for (struct hlist_node *pos = head->first; pos; pos = next) {
			next = pos->next;
			node = hlist_entry(pos, struct avc_node, list);
			avc_node_delete(avc, node);
			avc_cache_stats_incr(reclaims);
			ecx++;
			if (ecx >= AVC_CACHE_RECLAIM) {
				rcu_read_unlock();
				spin_unlock_irqrestore(lock, flags);
				return ecx;
			}
		}
		rcu_read_unlock();
		spin_unlock_irqrestore(lock, flags);
	}
	return ecx;
}

struct avc_node *avc_alloc_node(struct seombri_avc *avc)
{
	struct avc_node *node = (struct avc_node *)kmem_cache_zalloc(avc_node_cachep, GFP_NOWAIT | __GFP_NOWARN);
	if (!node)
		return nullptr;
	INIT_HLIST_NODE(&node->list);
	avc_cache_stats_incr(allocations);
	// The new node is counted before the comparison but is not linked yet, so the eviction it sets
	// off cannot pick it. Both callers allocate before they take their slot lock, which leaves
	// that slot open to eviction too.
	if ((unsigned)atomic_inc_return(&avc->active_nodes) > avc->avc_cache_threshold)
		avc_reclaim_node(avc);
	return node;
}

void avc_node_populate(struct avc_node *node, u32 ssid, u32 tsid, u16 tclass, struct seombri_av_decision *avd)
{
	node->ae.ssid = ssid;
	node->ae.tsid = tsid;
	node->ae.tclass = tclass;
	memcpy(&node->ae.avd, avd, sizeof(node->ae.avd));
}

// Call it inside an RCU read section and use the result only there. Different triples can share a
// slot, so all three keys are compared.
struct avc_node *avc_search_node(struct seombri_avc *avc, u32 ssid, u32 tsid, u16 tclass)
{
	struct hlist_head *head = &avc->slots[avc_hash(ssid, tsid, tclass)];
	struct avc_node *node;
	hlist_for_each_entry_rcu(node, head, list)
	{
		if (ssid == node->ae.ssid && tclass == node->ae.tclass && tsid == node->ae.tsid)
			return node;
	}
	return nullptr;
}

struct avc_node *avc_lookup(struct seombri_avc *avc, u32 ssid, u32 tsid, u16 tclass)
{
	avc_cache_stats_incr(lookups);
	struct avc_node *node = avc_search_node(avc, ssid, tsid, tclass);
	if (node)
		return node;
	// Only misses are counted apart; hits are lookups minus misses.
	avc_cache_stats_incr(misses);
	return nullptr;
}

// An insert only checks: with latest_notif 5, a decision of seqno 4 gets -EAGAIN and one of seqno
// 5 passes. A policy change only raises the value, so a late, smaller number cannot turn it back.
int avc_latest_notif_update(struct seombri_avc *avc, int seqno, int is_insert)
{
	unsigned long flag;
	int ret = 0;
	spin_lock_irqsave(&notif_lock, flag);
	if (is_insert) {
		if ((u32)seqno < avc->latest_notif) {
			pr_warn("SEOmbri: avc:  seqno %d < latest_notif %d\n", seqno, (int)avc->latest_notif);
			ret = -EAGAIN;
		}
	} else {
		if ((u32)seqno > avc->latest_notif)
			avc->latest_notif = (u32)seqno;
	}
	spin_unlock_irqrestore(&notif_lock, flag);
	return ret;
}

// Failure is silent: the caller already has its decision in avd, and a check that could not be
// cached is computed again next time.
void avc_insert(struct seombri_avc *avc, u32 ssid, u32 tsid, u16 tclass, struct seombri_av_decision *avd,
		struct avc_xperms_node *xp_node)
{
	if (avc_latest_notif_update(avc, (int)avd->seqno, 1))
		return;
	struct avc_node *node = avc_alloc_node(avc);
	if (!node)
		return;
	avc_node_populate(node, ssid, tsid, tclass, avd);
	// Filled in full before it is linked, because readers may use the node as soon as it is on the
	// chain.
	if (avc_xperms_populate(node, xp_node)) {
		avc_node_kill(avc, node);
		return;
	}
	u32 hvalue = avc_hash(ssid, tsid, tclass);
	struct hlist_head *head = &avc->slots[hvalue];
	spinlock_t *lock = &avc->slots_lock[hvalue];
	unsigned long flag;
	spin_lock_irqsave(lock, flag);
	struct avc_node *pos;
	hlist_for_each_entry(pos, head, list)
	{
		// Another CPU may have missed on the same triple and inserted first; replacing its node
		// keeps one entry per triple.
		if (pos->ae.ssid == ssid && pos->ae.tsid == tsid && pos->ae.tclass == tclass) {
			avc_node_replace(avc, node, pos);
			goto found;
		}
	}
	hlist_add_head_rcu(&node->list, head);
found:
	spin_unlock_irqrestore(lock, flag);
}

// Changes a cached decision by building a modified copy and swapping it in under the slot lock. It
// returns -ENOENT when no entry of that triple and seqno is cached, and -ENOMEM when the copy
// cannot be made; in both cases the old state stays.
int avc_update_node(struct seombri_avc *avc, u32 event, u32 perms, u8 driver, u8 xperm, u32 ssid, u32 tsid,
		    u16 tclass, u32 seqno, struct seombri_xperms_decision *xpd, u32 flags)
{
	// Returns 0 although nothing changes, so success does not prove that the cache was updated.
	if (flags & AVC_NONBLOCKING)
		return 0;
	struct avc_node *node = avc_alloc_node(avc);
	if (!node)
		return -ENOMEM;
	u32 hvalue = avc_hash(ssid, tsid, tclass);
	struct hlist_head *head = &avc->slots[hvalue];
	spinlock_t *lock = &avc->slots_lock[hvalue];
	unsigned long flag;
	int rc = 0;
	spin_lock_irqsave(lock, flag);
	struct avc_node *pos, *orig = nullptr;
	hlist_for_each_entry(pos, head, list)
	{
		// The seqno must match too, so that a change worked out under one policy is not applied to
		// a decision of another.
		if (ssid == pos->ae.ssid && tsid == pos->ae.tsid && tclass == pos->ae.tclass && seqno == pos->ae.avd.seqno) {
			orig = pos;
			break;
		}
	}
	// The entry may have been evicted or flushed since the caller looked it up. The copy was not
	// linked, so it can be freed at once.
	if (!orig) {
		rc = -ENOENT;
		avc_node_kill(avc, node);
		goto out;
	}
	avc_node_populate(node, ssid, tsid, tclass, &orig->ae.avd);
	if (orig->ae.xp_node) {
		rc = avc_xperms_populate(node, orig->ae.xp_node);
		if (rc) {
			avc_node_kill(avc, node);
			goto out;
		}
	}
	switch (event) {
	case AVC_EV_GRANT:
		node->ae.avd.allowed |= perms;
		if (node->ae.xp_node && (flags & AVC_EXTENDED_PERMS))
			avc_xperms_allow_perm(node->ae.xp_node, driver, xperm);
		break;
	case AVC_EV_TRY_REVOKE:
	case AVC_EV_REVOKE:
		node->ae.avd.allowed &= ~perms;
		break;
	case AVC_EV_AUDITALLOW_ENABLE:
		node->ae.avd.auditallow |= perms;
		break;
	case AVC_EV_AUDITALLOW_DISABLE:
		node->ae.avd.auditallow &= ~perms;
		break;
	case AVC_EV_AUDITDENY_ENABLE:
		node->ae.avd.auditdeny |= perms;
		break;
	case AVC_EV_AUDITDENY_DISABLE:
		node->ae.avd.auditdeny &= ~perms;
		break;
	case AVC_EV_ADD_XPERMS:
		if (node->ae.xp_node)
			avc_add_xperms_decision(node, xpd);
		break;
	}
	// Reached only with a complete copy. The original is freed after a grace period, so readers
	// still on it see the old decision whole.
	avc_node_replace(avc, node, orig);
out:
	spin_unlock_irqrestore(lock, flag);
	return rc;
}

void avc_compute_av(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
		    struct seombri_av_decision *avd, struct avc_xperms_node *xp_node)
{
	// Called with the read lock held and returns with it held, but leaves it for the security
	// server call. Pointers to cached nodes taken before this call must not be used after it.
	rcu_read_unlock();
	// Only the driver bitmap and count come from the server here; driver decisions are fetched one
	// by one on demand, so the list starts empty.
	INIT_LIST_HEAD(&xp_node->xpd_head);
	security_compute_av(state, ssid, tsid, tclass, avd, &xp_node->xp);
	rcu_read_lock();
	avc_insert(state->avc, ssid, tsid, tclass, avd, xp_node);
}

// Decides whether missing permissions refuse the access or are let through. A 0 return leaves avd
// unchanged, so the caller can still see and log what was denied.
int avc_denied(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested, u8 driver,
	       u8 xperm, unsigned int flags, struct seombri_av_decision *avd)
{
	// A strict caller is refused even when the system or the domain is permissive.
	if (flags & AVC_STRICT)
		return -EACCES;
	if (state->enforcing && !(avd->flags & SEOMBRI_AVD_FLAGS_PERMISSIVE))
		return -EACCES;
	// With requested 0x6 and allowed 0x2, the cached copy gets 0x6 while the caller's avd keeps
	// 0x2. This check can log 0x4 as denied; the next one finds nothing denied in the cache.
	avc_update_node(state->avc, AVC_EV_GRANT, requested, driver, xperm, ssid, tsid, tclass, avd->seqno, nullptr,
			flags);
	return 0;
}

// Returns the bits to log and stores the denied bits in deniedp. With requested 0x6, allowed 0x2
// and auditdeny 0x4, both are 0x4, whether or not result refused the access.
u32 avc_audit_required(u32 requested, struct seombri_av_decision *avd, int result, u32 auditdeny, u32 *deniedp)
{
	u32 denied = requested & ~avd->allowed, audited;
	if (denied) {
		audited = denied & avd->auditdeny;
		// A nonzero auditdeny argument names the denials the caller cares about; if the policy
		// logs none of them, the record is dropped. Callers in this file pass 0, which turns the
		// test off.
		if (auditdeny && !(auditdeny & avd->auditdeny))
			audited = 0;
	} else if (result) {
		// Refused although no bit is missing: the whole request is recorded as denied, regardless
		// of the policy's audit masks.
		audited = denied = requested;
	} else {
		audited = requested & avd->auditallow;
	}
	*deniedp = denied;
	return audited;
}


/* ---- the record ---- */

void avc_dump_av(struct audit_buffer *ab, u16 tclass, u32 av)
{
	if (av == 0) {
		audit_log_format(ab, " null");
		return;
	}
	// Classes count from 1 and the map from 0. tclass must be valid here, which avc_emit_audit
	// checks first.
	const char *const *perms = secclass_map[tclass - 1].perms;
	audit_log_format(ab, " {");
	u32 i = 0, perm = 1;
	// The name list ends at a null or after 32 entries, one for each bit of av.
	while (i < 32 && perms[i]) {
		if ((perm & av) && perms[i]) {
			audit_log_format(ab, " %s", perms[i]);
			av &= ~perm;
		}
		i++;
		perm <<= 1;
	}
	// Bits left over have no name and are printed as a number: av 0x5 in a class with two names
	// prints the first name, then 0x4.
	if (av)
		audit_log_format(ab, " 0x%x", av);
	audit_log_format(ab, " }");
}

void avc_audit_pre_callback(struct audit_buffer *ab, void *a)
{
	struct common_audit_data *ad = (struct common_audit_data *)a;
	struct seombri_audit_data *sad = (struct seombri_audit_data *)ad->seombri_audit_data;
	audit_log_format(ab, "avc:  %s ", sad->denied ? "denied" : "granted");
	avc_dump_av(ab, sad->tclass, sad->audited);
	audit_log_format(ab, " for ");
}

// A SID that cannot be turned into a context is printed as its number, so the record still
// identifies both sides.
void avc_dump_query(struct audit_buffer *ab, struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass)
{
	char *scontext = nullptr;
	u32 scontext_len;
	if (!security_sid_to_string(state, ssid, &scontext, &scontext_len))
		audit_log_format(ab, " scontext=%s", scontext);
	else
		audit_log_format(ab, " ssid=%d", (int)ssid);
	kfree(scontext);
	scontext = nullptr;
	if (!security_sid_to_string(state, tsid, &scontext, &scontext_len))
		audit_log_format(ab, " tcontext=%s", scontext);
	else
		audit_log_format(ab, " tsid=%d", (int)tsid);
	kfree(scontext);
	audit_log_format(ab, " tclass=%s", secclass_map[tclass - 1].name);
}

void avc_audit_post_callback(struct audit_buffer *ab, void *a)
{
	struct common_audit_data *ad = (struct common_audit_data *)a;
	struct seombri_audit_data *sad = (struct seombri_audit_data *)ad->seombri_audit_data;
	avc_dump_query(ab, sad->state, sad->ssid, sad->tsid, sad->tclass);
	// Tells a denial that was enforced (0) from one that was logged but let through (1).
	if (sad->denied)
		audit_log_format(ab, " permissive=%u", sad->result ? 0 : 1);
	char *scontext = nullptr;
	u32 len = 0;
	if (!security_sid_to_string_inval(sad->state, sad->ssid, &scontext, &len) && scontext) {
		audit_log_format(ab, " srawcon=");
		// The context text goes through the untrusted-string writer, without its closing NUL if
		// len includes one: length 5 ending in NUL logs 4 bytes.
		audit_log_n_untrustedstring(ab, scontext, len > 0 && !scontext[len - 1] ? len - 1 : len);
	}
	kfree(scontext);
	scontext = nullptr;
	if (!security_sid_to_string_inval(sad->state, sad->tsid, &scontext, &len) && scontext) {
		audit_log_format(ab, " trawcon=");
		audit_log_n_untrustedstring(ab, scontext, len > 0 && !scontext[len - 1] ? len - 1 : len);
	}
	kfree(scontext);
}

} // namespace

// The record a decision calls for, if any.
extern "C" int avc_audit(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested,
	      struct seombri_av_decision *avd, int result, struct common_audit_data *a, int flags)
{
	u32 denied, audited = avc_audit_required(requested, avd, result, 0, &denied);
	if (!audited)
		return 0;
	// Writing a record may block, so a caller that must not block gets -ECHILD and no record is
	// written.
	if (flags & MAY_NOT_BLOCK)
		return -ECHILD;
	return avc_emit_audit(state, ssid, tsid, tclass, requested, audited, denied, result, a);
}

extern "C" void avc_cache_stats_of(unsigned int cpu, struct avc_cache_stats *out)
{
	*out = per_cpu(avc_stats_pcpu, cpu);
}

// Other CPUs may keep counting during the walk, so the sums are not a snapshot of one moment.
extern "C" void avc_cache_stats_sum(struct avc_cache_stats *out)
{
	memset(out, 0, sizeof(*out));
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct avc_cache_stats *st = &per_cpu(avc_stats_pcpu, cpu);
		out->lookups += st->lookups;
		out->misses += st->misses;
		out->allocations += st->allocations;
		out->reclaims += st->reclaims;
		out->frees += st->frees;
	}
}

// Sets up the single static instance and hands out its address, so each caller gets the same
// cache. Its latest_notif is not set here and starts at 0 as static data.
extern "C" void seombri_avc_init(struct seombri_avc **avc)
{
	avc_cache_instance.avc_cache_threshold = AVC_DEF_CACHE_THRESHOLD;
	for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
		INIT_HLIST_HEAD(&avc_cache_instance.slots[i]);
		spin_lock_init(&avc_cache_instance.slots_lock[i]);
	}
	atomic_set(&avc_cache_instance.active_nodes, 0);
	atomic_set(&avc_cache_instance.lru_hint, 0);
	*avc = &avc_cache_instance;
}

extern "C" void avc_init(void)
{
	// Makes repeated calls harmless. SLAB_PANIC stops the kernel when a cache cannot be created,
	// so the results need no null check.
	if (avc_node_cachep)
		return;
	avc_node_cachep = kmem_cache_create("avc_node", sizeof(struct avc_node), 0, SLAB_PANIC, nullptr);
	avc_xperms_cachep = kmem_cache_create("avc_xperms_node", sizeof(struct avc_xperms_node), 0, SLAB_PANIC, nullptr);
	avc_xperms_decision_cachep = kmem_cache_create("avc_xperms_decision_node",
						       sizeof(struct avc_xperms_decision_node), 0, SLAB_PANIC, nullptr);
	avc_xperms_data_cachep =
		kmem_cache_create("avc_xperms_data", sizeof(struct seombri_xperms_data), 0, SLAB_PANIC, nullptr);
}

extern "C" unsigned int avc_entry_target_get(struct seombri_avc *avc) { return avc->avc_cache_threshold; }

// Nothing is evicted at once; the next allocation that takes the count over the new target starts
// the reclaim.
extern "C" void avc_entry_target_set(struct seombri_avc *avc, unsigned int target)
{
	avc->avc_cache_threshold = target;
}

extern "C" u32 avc_latest_seqno(struct seombri_avc *avc) { return avc->latest_notif; }

// page must hold PAGE_SIZE bytes. The entry count also covers nodes allocated but not linked yet,
// so it can differ from what the chains hold.
extern "C" int avc_hash_stats_show(struct seombri_avc *avc, char *page)
{
	int slots_used = 0, max_chain_len = 0;
	rcu_read_lock();
	for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
		int chain_len = 0;
		struct avc_node *node;
		hlist_for_each_entry_rcu(node, &avc->slots[i], list) chain_len++;
		if (chain_len) {
			slots_used++;
			if (chain_len > max_chain_len)
				max_chain_len = chain_len;
		}
	}
	rcu_read_unlock();
	return scnprintf(page, PAGE_SIZE, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n",
			 atomic_read(&avc->active_nodes), slots_used, AVC_CACHE_SLOTS, max_chain_len);
}

// Pushes to the front, so the newest callback runs first. The list has no lock of its own;
// registration must not run at the same time as another one or a policy reset.
extern "C" int avc_add_callback(int (*callback)(u32 event), u32 events)
{
	struct avc_callback_node *c = (struct avc_callback_node *)kzalloc(sizeof(*c), GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	c->callback = callback;
	c->events = events;
	c->next = avc_callbacks;
	avc_callbacks = c;
	return 0;
}

extern "C" void avc_flush_cache(struct seombri_avc *avc)
{
	for (int i = 0; i < AVC_CACHE_SLOTS; i++) {
		struct hlist_head *head = &avc->slots[i];
		spinlock_t *lock = &avc->slots_lock[i];
		unsigned long flag;
		spin_lock_irqsave(lock, flag);
		rcu_read_lock();
		struct hlist_node *next;
		for (struct hlist_node *pos = head->first; pos; pos = next) {
			// Read before the delete, since the node's memory belongs to RCU from then on.
			next = pos->next;
			avc_node_delete(avc, hlist_entry(pos, struct avc_node, list));
		}
		rcu_read_unlock();
		spin_unlock_irqrestore(lock, flag);
	}
}

// Empties the cache, then runs the callbacks registered for AVC_EV_RESET. One failing callback
// does not stop the rest; the first error is what the caller gets.
extern "C" int avc_policy_reset(struct seombri_avc *avc, u32 seqno)
{
	int rc = 0;
	avc_flush_cache(avc);
	for (struct avc_callback_node *c = avc_callbacks; c; c = c->next)
		if (c->events & AVC_EV_RESET) {
			int tmprc = c->callback(AVC_EV_RESET);
			if (!rc)
				rc = tmprc;
		}
	avc_latest_notif_update(avc, (int)seqno, 0);
	return rc;
}

extern "C" int avc_emit_audit(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested,
			      u32 audited, u32 denied, int result, struct common_audit_data *a)
{
	// The record callbacks index secclass_map by tclass - 1, so 0 or a class past the end must be
	// stopped here.
	if (WARN_ON(!tclass || tclass > SECCLASS_NUM))
		return -EINVAL;
	struct common_audit_data stack_data;
	if (!a) {
		a = &stack_data;
		memset(a, 0, sizeof(*a));
		a->type = LSM_AUDIT_DATA_NONE;
	}
	struct seombri_audit_data sad = {ssid, tsid, tclass, requested, audited, denied, result, state};
	void *saved = a->seombri_audit_data;
	// sad lives on this stack frame, so the caller's pointer is put back after the record is
	// written and a reused audit structure is not left pointing to it.
	a->seombri_audit_data = &sad;
	common_lsm_audit(a, avc_audit_pre_callback, avc_audit_post_callback);
	a->seombri_audit_data = saved;
	return 0;
}

// Returns the verdict and fills avd so that the caller can audit later. The decision is copied out
// because the node may be freed once the read section ends.
extern "C" int avc_check_access_noaudit(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
					u32 requested, unsigned int flags, struct seombri_av_decision *avd)
{
	// An empty request would have no denied bits and so be granted; it is refused instead, and avd
	// is not filled.
	if (WARN_ON(!requested))
		return -EACCES;
	struct avc_xperms_node xp_node;
	int rc = 0;
	rcu_read_lock();
	struct avc_node *node = avc_lookup(state->avc, ssid, tsid, tclass);
	if (!node)
		avc_compute_av(state, ssid, tsid, tclass, avd, &xp_node);
	else
		memcpy(avd, &node->ae.avd, sizeof(*avd));
	u32 denied = requested & ~avd->allowed;
	if (denied)
		rc = avc_denied(state, ssid, tsid, tclass, requested, 0, 0, flags, avd);
	rcu_read_unlock();
	return rc;
}

extern "C" int avc_check_access_flags(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
				      u32 requested, struct common_audit_data *auditdata, int flags)
{
	struct seombri_av_decision avd;
	int rc = avc_check_access_noaudit(state, ssid, tsid, tclass, requested, 0, &avd);
	int rc2 = avc_audit(state, ssid, tsid, tclass, requested, &avd, rc, auditdata, flags);
	// An audit error takes precedence, even over a grant, so the caller can see that the record
	// was not written.
	return rc2 ? rc2 : rc;
}

extern "C" int avc_check_access(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass, u32 requested,
				struct common_audit_data *auditdata)
{
	return avc_check_access_flags(state, ssid, tsid, tclass, requested, auditdata, 0);
}

// The class permission and the single command xperm of the driver must both be allowed. A refused
// command is expressed by clearing requested in the local avd, so denial and audit then work as
// for a plain check.
extern "C" int avc_check_ioctl_access(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
				      u32 requested, u8 driver, u8 xperm, struct common_audit_data *ad)
{
	struct seombri_av_decision avd;
	struct seombri_xperms_decision local_xpd, *xpd = nullptr;
	struct seombri_xperms_data allowed, auditallow, dontaudit;
	struct avc_xperms_node local_xp_node, *xp_node;
	int rc = 0, rc2;
	if (WARN_ON(!requested))
		return -EACCES;
	rcu_read_lock();
	struct avc_node *node = avc_lookup(state->avc, ssid, tsid, tclass);
	if (!node) {
		avc_compute_av(state, ssid, tsid, tclass, &avd, &local_xp_node);
		xp_node = &local_xp_node;
	} else {
		memcpy(&avd, &node->ae.avd, sizeof(avd));
		xp_node = node->ae.xp_node;
	}
	// Without extended permissions the class permission decides alone.
	if (!xp_node || !xp_node->xp.len)
		goto decision;
	local_xpd.allowed = &allowed;
	local_xpd.auditallow = &auditallow;
	local_xpd.dontaudit = &dontaudit;
	xpd = avc_xperms_decision_lookup(driver, xp_node);
	if (!xpd) {
		// The policy has extended permissions for this triple but none for this driver, so its
		// commands are refused without asking the server.
		if (!seombri_xperm_test(xp_node->xp.drivers.p, driver)) {
			avd.allowed &= ~requested;
			goto decision;
		}
		// The server call runs outside the read section, so from here xp_node may point to freed
		// memory; only local_xpd is used afterwards.
		rcu_read_unlock();
		security_compute_xperms_decision(state, ssid, tsid, tclass, driver, &local_xpd);
		rcu_read_lock();
		// Caches the driver's decision for later commands. The result can be ignored, since this
		// check goes on with local_xpd either way.
		avc_update_node(state->avc, AVC_EV_ADD_XPERMS, requested, driver, xperm, ssid, tsid, tclass, avd.seqno,
				&local_xpd, 0);
		xpd = &local_xpd;
	} else {
		// One word of each present bitmap holds the command's bit.
		local_xpd.used = xpd->used;
		local_xpd.driver = xpd->driver;
		memset(&allowed, 0, sizeof(allowed));
		memset(&auditallow, 0, sizeof(auditallow));
		memset(&dontaudit, 0, sizeof(dontaudit));
		// The bitmaps are copied to the stack so that auditing can read them after the read
		// section. Command 0x27 is 39, and 39 >> 5 = 1, so only word 1 is needed.
		if (xpd->used & XPERMS_ALLOWED)
			allowed.p[(xperm >> 5) & 7] = xpd->allowed->p[(xperm >> 5) & 7];
		if (xpd->used & XPERMS_AUDITALLOW)
			auditallow.p[(xperm >> 5) & 7] = xpd->auditallow->p[(xperm >> 5) & 7];
		if (xpd->used & XPERMS_DONTAUDIT)
			dontaudit.p[(xperm >> 5) & 7] = xpd->dontaudit->p[(xperm >> 5) & 7];
		xpd = &local_xpd;
	}
	if (!avc_xperms_has_perm(xpd, xperm, XPERMS_ALLOWED))
		avd.allowed &= ~requested;
decision:
	{
		u32 denied = requested & ~avd.allowed;
		if (denied)
			rc = avc_denied(state, ssid, tsid, tclass, requested, driver, xperm, AVC_EXTENDED_PERMS, &avd);
		// From here on xpd is null or points to local_xpd, so nothing below depends on a cached
		// node.
		rcu_read_unlock();
		u32 audited = avc_audit_required(requested, &avd, rc, 0, &denied);
		// The command's own bitmaps narrow what the class masks chose: a denial is dropped if the
		// command is in dontaudit, and a grant is logged only if it is in auditallow.
		if (audited && xpd) {
			if (denied) {
				if (avc_xperms_has_perm(xpd, xperm, XPERMS_DONTAUDIT))
					audited = 0;
			} else if (!avc_xperms_has_perm(xpd, xperm, XPERMS_AUDITALLOW)) {
				audited = 0;
			}
		}
		if (!audited)
			return rc;
		rc2 = avc_emit_audit(state, ssid, tsid, tclass, requested, audited, denied, rc, ad);
		return rc2 ? rc2 : rc;
	}
}
