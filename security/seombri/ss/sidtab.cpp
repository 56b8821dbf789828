// The SID table. SIDs are handed out in order of first use and never taken back; lookups
// by SID take no lock (the count is published after the entry is complete), lookups by
// context walk one hash bucket under RCU, and a policy reload converts the table into a
// new one while it stays in service.
#include "sidtab.h"

#include <asm/barrier.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/hash.h>
#include <ombri/mm.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>

#define SECINITSID_NUM 27
#define SECINITSID_UNLABELED 3
#define SID_FIRST_FREE (SECINITSID_NUM + 1)
#define SID_MAX 0xffffffffU

namespace {

u32 sidtab_level_from_count(u32 count)
{
	u32 capacity = SIDTAB_LEAF_ENTRIES;
	u32 level = 0;
	while (count > capacity) {
		capacity = (u64)capacity << SIDTAB_INNER_SHIFT > SID_MAX ? SID_MAX : capacity << SIDTAB_INNER_SHIFT;
		level++;
	}
	return level;
}

int sidtab_alloc_roots(struct sidtab *s, u32 level, gfp_t gfp)
{
	if (!s->roots[0].ptr_leaf) {
		s->roots[0].ptr_leaf = (struct sidtab_node_leaf *)kzalloc(SIDTAB_NODE_ALLOC_SIZE, gfp);
		if (!s->roots[0].ptr_leaf)
			return -ENOMEM;
	}
	for (u32 l = 1; l <= level; l++)
		if (!s->roots[l].ptr_inner) {
			s->roots[l].ptr_inner = (struct sidtab_node_inner *)kzalloc(SIDTAB_NODE_ALLOC_SIZE, gfp);
			if (!s->roots[l].ptr_inner)
				return -ENOMEM;
			s->roots[l].ptr_inner->entries[0] = s->roots[l - 1];
		}
	return 0;
}

// The slot of an index; with alloc, missing nodes are made on the way down.
struct sidtab_entry *sidtab_do_lookup(struct sidtab *s, u32 index, int alloc, gfp_t gfp = GFP_ATOMIC)
{
	u32 level = sidtab_level_from_count(index + 1);
	if (alloc && sidtab_alloc_roots(s, level, gfp))
		return nullptr;
	union sidtab_entry_inner *entry = &s->roots[level];
	u32 leaf_index = index / SIDTAB_LEAF_ENTRIES;
	while (level != 0) {
		u32 capacity_shift = (level - 1) * SIDTAB_INNER_SHIFT;
		if (!entry->ptr_inner)
			return nullptr;
		entry = &entry->ptr_inner->entries[(leaf_index >> capacity_shift) & (SIDTAB_INNER_ENTRIES - 1)];
		level--;
		if (!entry->ptr_inner && alloc) {
			// A missing inner node or leaf, as the level below asks.
			void *n = kzalloc(SIDTAB_NODE_ALLOC_SIZE, gfp);
			if (!n)
				return nullptr;
			entry->ptr_inner = (struct sidtab_node_inner *)n;
		}
	}
	if (!entry->ptr_leaf)
		return nullptr;
	return &entry->ptr_leaf->entries[index % SIDTAB_LEAF_ENTRIES];
}

struct sidtab_entry *sidtab_lookup(struct sidtab *s, u32 index)
{
	u32 count = smp_load_acquire(&s->count);
	if (index >= count)
		return nullptr;
	return sidtab_do_lookup(s, index, 0);
}

struct sidtab_entry *sidtab_lookup_initial(struct sidtab *s, u32 sid)
{
	return s->isids[sid - 1].set ? &s->isids[sid - 1].entry : nullptr;
}

struct sidtab_entry *sidtab_search_core(struct sidtab *s, u32 sid, int force)
{
	if (sid) {
		struct sidtab_entry *entry;
		if (sid > SECINITSID_NUM)
			entry = sidtab_lookup(s, sid - (SECINITSID_NUM + 1));
		else
			entry = sidtab_lookup_initial(s, sid);
		if (entry && (!entry->context.str_len || force))
			return entry;
	}
	return sidtab_lookup_initial(s, SECINITSID_UNLABELED);
}

u32 context_hash_bucket(u32 hash) { return hash_32(hash, SIDTAB_HASH_BITS); }

int context_to_sid_locked(struct sidtab *s, const struct seombri_context *context, u32 hash)
{
	struct sidtab_entry *entry;
	hlist_for_each_entry_rcu(entry, &s->context_to_sid[context_hash_bucket(hash)], list)
	{
		if (entry->context.hash && hash && entry->context.hash != hash)
			continue;
		if (context_equal(&entry->context, context))
			return (int)entry->sid;
	}
	return 0;
}

} // namespace

extern "C" int sidtab_init(struct sidtab *s)
{
	memset(s, 0, sizeof(*s));
	spin_lock_init(&s->lock);
	return 0;
}

extern "C" int sidtab_set_initial(struct sidtab *s, u32 sid, const struct seombri_context *context)
{
	if (sid == 0 || sid > SECINITSID_NUM)
		return -EINVAL;
	struct sidtab_isid_entry *isid = &s->isids[sid - 1];
	if (isid->set)
		context_destroy(&isid->entry.context);
	int rc = context_cpy(&isid->entry.context, context);
	if (rc)
		return rc;
	isid->set = 1;
	// Several initial SIDs may share a context: the context finds the first one set.
	if (!context_to_sid_locked(s, context, context->hash)) {
		isid->entry.sid = sid;
		hlist_add_head_rcu(&isid->entry.list, &s->context_to_sid[context_hash_bucket(context->hash)]);
	}
	return 0;
}

extern "C" struct seombri_context *sidtab_search(struct sidtab *s, u32 sid)
{
	struct sidtab_entry *e = sidtab_search_core(s, sid, 0);
	return e ? &e->context : nullptr;
}

extern "C" struct seombri_context *sidtab_search_force(struct sidtab *s, u32 sid)
{
	struct sidtab_entry *e = sidtab_search_core(s, sid, 1);
	return e ? &e->context : nullptr;
}

extern "C" int sidtab_context_to_sid(struct sidtab *s, const struct seombri_context *context, u32 *sid)
{
	unsigned long flags;
	rcu_read_lock();
	int found = context_to_sid_locked(s, context, context->hash);
	rcu_read_unlock();
	if (found) {
		*sid = (u32)found;
		return 0;
	}
	spin_lock_irqsave(&s->lock, flags);
	int rc = 0;
	struct sidtab_convert_params *convert;
	struct sidtab_entry *dst, *dst_convert;
	u32 count;
	found = context_to_sid_locked(s, context, context->hash);
	if (found) {
		*sid = (u32)found;
		goto out_unlock;
	}
	count = s->count;
	// The SID of this entry is count + 28; refuse before it would pass the largest u32.
	rc = -EOVERFLOW;
	if (count > SID_MAX - SID_FIRST_FREE)
		goto out_unlock;
	rc = -ENOMEM;
	dst = sidtab_do_lookup(s, count, 1);
	if (!dst)
		goto out_unlock;
	dst->sid = count + SID_FIRST_FREE;
	rc = context_cpy(&dst->context, context);
	if (rc)
		goto out_unlock;
	convert = s->convert;
	if (convert) {
		struct sidtab *target = convert->target;
		rc = -ENOMEM;
		dst_convert = sidtab_do_lookup(target, count, 1);
		if (!dst_convert) {
			context_destroy(&dst->context);
			goto out_unlock;
		}
		rc = convert->func(&dst->context, &dst_convert->context, convert->args);
		if (rc) {
			context_destroy(&dst->context);
			goto out_unlock;
		}
		dst_convert->sid = count + SID_FIRST_FREE;
		smp_store_release(&target->count, count + 1);
		hlist_add_head_rcu(&dst_convert->list,
				   &target->context_to_sid[context_hash_bucket(dst_convert->context.hash)]);
	}
	if (context->str_len)
		pr_info("SEOmbri:  Context %s is not valid (left unmapped).\n", context->str);
	*sid = dst->sid;
	smp_store_release(&s->count, count + 1);
	hlist_add_head_rcu(&dst->list, &s->context_to_sid[context_hash_bucket(dst->context.hash)]);
	rc = 0;
out_unlock:
	spin_unlock_irqrestore(&s->lock, flags);
	return rc;
}

namespace {

int sidtab_convert_tree(union sidtab_entry_inner *edst, union sidtab_entry_inner *esrc, u32 *pos, u32 count,
			u32 level, struct sidtab_convert_params *convert)
{
	if (level != 0) {
		if (!edst->ptr_inner) {
			edst->ptr_inner = (struct sidtab_node_inner *)kzalloc(SIDTAB_NODE_ALLOC_SIZE, GFP_KERNEL);
			if (!edst->ptr_inner)
				return -ENOMEM;
		}
		for (u32 i = 0; i < SIDTAB_INNER_ENTRIES && *pos < count; i++) {
			if (!esrc->ptr_inner->entries[i].ptr_inner)
				return -EINVAL;
			int rc = sidtab_convert_tree(&edst->ptr_inner->entries[i], &esrc->ptr_inner->entries[i], pos,
						     count, level - 1, convert);
			if (rc)
				return rc;
		}
		return 0;
	}
	if (!edst->ptr_leaf) {
		edst->ptr_leaf = (struct sidtab_node_leaf *)kzalloc(SIDTAB_NODE_ALLOC_SIZE, GFP_KERNEL);
		if (!edst->ptr_leaf)
			return -ENOMEM;
	}
	for (u32 i = 0; i < SIDTAB_LEAF_ENTRIES && *pos < count; i++, (*pos)++) {
		int rc = convert->func(&esrc->ptr_leaf->entries[i].context, &edst->ptr_leaf->entries[i].context,
				       convert->args);
		if (rc)
			return rc;
	}
	cond_resched();
	return 0;
}

} // namespace

extern "C" int sidtab_convert(struct sidtab *s, struct sidtab_convert_params *params)
{
	unsigned long flags;
	spin_lock_irqsave(&s->lock, flags);
	if (s->convert) {
		spin_unlock_irqrestore(&s->lock, flags);
		return -EBUSY;
	}
	u32 count = s->count;
	// The target gets every node it will need; a table without entries beyond the
	// initial ones needs none (index count - 1 would wrap).
	if (count && !sidtab_do_lookup(params->target, count - 1, 1)) {
		spin_unlock_irqrestore(&s->lock, flags);
		return -ENOMEM;
	}
	params->target->count = count;
	s->convert = params;
	spin_unlock_irqrestore(&s->lock, flags);

	pr_info("SEOmbri:  Converting %u SID table entries...\n", count);
	u32 pos = 0;
	u32 level = sidtab_level_from_count(count);
	int rc = 0;
	if (count)
		rc = sidtab_convert_tree(&params->target->roots[level], &s->roots[level], &pos, count, level, params);
	if (rc) {
		pr_err("SEOmbri: Failed to convert SID table: %d\n", rc);
		spin_lock_irqsave(&s->lock, flags);
		s->convert = nullptr;
		spin_unlock_irqrestore(&s->lock, flags);
		return rc;
	}
	spin_lock_irqsave(&s->lock, flags);
	for (u32 i = 0; i < count; i++) {
		struct sidtab_entry *entry = sidtab_do_lookup(params->target, i, 0);
		entry->sid = i + SID_FIRST_FREE;
		hlist_add_head_rcu(&entry->list, &params->target->context_to_sid[context_hash_bucket(entry->context.hash)]);
	}
	spin_unlock_irqrestore(&s->lock, flags);
	return 0;
}

namespace {

void sidtab_destroy_tree(union sidtab_entry_inner entry, u32 level)
{
	if (level != 0) {
		struct sidtab_node_inner *node = entry.ptr_inner;
		if (!node)
			return;
		for (u32 i = 0; i < SIDTAB_INNER_ENTRIES; i++)
			sidtab_destroy_tree(node->entries[i], level - 1);
		kfree(node);
	} else {
		struct sidtab_node_leaf *node = entry.ptr_leaf;
		if (!node)
			return;
		for (u32 i = 0; i < SIDTAB_LEAF_ENTRIES; i++)
			context_destroy(&node->entries[i].context);
		kfree(node);
	}
}

} // namespace

extern "C" void sidtab_destroy(struct sidtab *s)
{
	for (u32 i = 0; i < SECINITSID_NUM; i++)
		if (s->isids[i].set)
			context_destroy(&s->isids[i].entry.context);
	u32 level = SIDTAB_MAX_LEVEL;
	while (level && !s->roots[level].ptr_inner)
		--level;
	sidtab_destroy_tree(s->roots[level], level);
}

extern "C" int sidtab_hash_stats(struct sidtab *s, char *page)
{
	int chain_len, slots_used = 0, max_chain_len = 0, entries = 0;
	rcu_read_lock();
	for (int i = 0; i < SIDTAB_HASH_BUCKETS; i++) {
		chain_len = 0;
		struct sidtab_entry *entry;
		hlist_for_each_entry_rcu(entry, &s->context_to_sid[i], list) chain_len++;
		if (chain_len) {
			slots_used++;
			entries += chain_len;
		}
		if (chain_len > max_chain_len)
			max_chain_len = chain_len;
	}
	rcu_read_unlock();
	return scnprintf(page, PAGE_SIZE, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n", entries, slots_used,
			 SIDTAB_HASH_BUCKETS, max_chain_len);
}
