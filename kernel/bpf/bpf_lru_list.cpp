// The LRU element lists. Recency is approximated by a reference bit that lookups set and
// rotation clears: referenced elements move to the active list, the others drift to the
// tail of the inactive list, where eviction looks first.
#include "bpf_lru_list.h"

#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/smp.h>

namespace {

// Hands out hash map elements and takes them back, evicting through the map's callback when none
// is free. In the shared form a CPU pops from its local free list, refills that from common_lru in
// batches and, failing that, takes a node from another CPU; in the per-CPU form each CPU has a
// complete map_lru_list. A node's type names the list it was last put on, and counts cover just
// the active and inactive lists. A local lock is taken before the shared one, and two local locks
// are not held together. map_lru_init must run before map_lru_populate, which links nodes into its
// lists.
bool is_counted(u8 type) { return type == MAP_LRU_LIST_ACTIVE || type == MAP_LRU_LIST_INACTIVE; }

bool is_free(u8 type) { return type == MAP_LRU_LIST_FREE || type == MAP_LRU_LOCAL_LIST_FREE; }

int next_possible_cpu(int cpu)
{
	// Past the last possible CPU cpumask_next returns at least nr_cpu_ids; wrapping to the first
	// CPU makes the steal walk in common_pop_free a ring that comes back to its start.
	unsigned int next = cpumask_next(cpu, cpu_possible_mask);
	if (next >= nr_cpu_ids)
		next = cpumask_first(cpu_possible_mask);
	return (int)next;
}

struct map_lru_node *node_of(struct list_head *entry) { return container_of(entry, struct map_lru_node, list); }

// The cursor of the inactive rotation never points at a node that leaves the list.
void step_cursor_off(struct map_lru_list *l, struct map_lru_node *node)
{
	// Must run while the node is still linked, because after list_move its prev belongs to another
	// list. prev is also the direction the rotation walks in, so no node is skipped.
	if (&node->list == l->inactive_cursor)
		l->inactive_cursor = l->inactive_cursor->prev;
}

// A node already on one of l's active and inactive lists moves to the head of another.
void list_move_to(struct map_lru_list *l, struct map_lru_node *node, u8 type)
{
	// percpu_pop_free also brings nodes here from the free list, whose type 2 would index past the
	// two counters.
	if (is_counted(node->type))
		l->counts[node->type]--;
	l->counts[type]++;
	node->ref = 0;
	step_cursor_off(l, node);
	node->type = type;
	list_move(&node->list, &l->lists[type]);
}

// A node from a per-CPU list joins l's active or inactive list.
void list_take_in(struct map_lru_list *l, struct map_lru_node *node, u8 type)
{
	// A pending node is not in l's counts and cannot be the cursor, so nothing has to be undone
	// first.
	l->counts[type]++;
	node->ref = 0;
	node->type = type;
	list_move(&node->list, &l->lists[type]);
}

// The old count and the cursor are settled before type is overwritten. free_list may be l's own or
// a CPU's local one; the caller holds the locks of both.
void list_move_to_free(struct map_lru_list *l, struct map_lru_node *node, struct list_head *free_list, u8 free_type)
{
	if (is_counted(node->type))
		l->counts[node->type]--;
	step_cursor_off(l, node);
	node->type = free_type;
	list_move(&node->list, free_list);
}

void list_init(struct map_lru_list *l)
{
	for (auto &h : l->lists)
		INIT_LIST_HEAD(&h);
	for (auto &c : l->counts)
		c = 0;
	l->inactive_cursor = &l->lists[MAP_LRU_LIST_INACTIVE];
	raw_spin_lock_init(&l->lock);
}

void rotate_active(struct map_lru *lru, struct map_lru_list *l)
{
	struct list_head *active = &l->lists[MAP_LRU_LIST_ACTIVE];
	// Referenced nodes return to the head of this same list, where the reverse walk would meet
	// them again. The node that was first at the start marks one full pass: with A, B, C all
	// referenced, C, B and A move and the loop stops at A.
	struct list_head *first = active->next;
	struct map_lru_node *node, *tmp;
	u32 i = 0;
	list_for_each_entry_safe_reverse(node, tmp, active, list) {
		bool last = &node->list == first;
		list_move_to(l, node, node->ref ? MAP_LRU_LIST_ACTIVE : MAP_LRU_LIST_INACTIVE);
		if (++i == lru->scan_batch || last)
			break;
	}
}

void rotate_inactive(struct map_lru *lru, struct map_lru_list *l)
{
	struct list_head *inactive = &l->lists[MAP_LRU_LIST_INACTIVE];
	if (list_empty(inactive))
		return;
	// The walk goes through prev, from the tail to the head, so the cursor's next is the last node
	// of a full lap. If that is the list head itself, the lap ends at the first node.
	struct list_head *last = l->inactive_cursor->next;
	if (last == inactive)
		last = last->next;
	struct list_head *cur = l->inactive_cursor;
	struct list_head *next = cur;
	u32 i = 0;
	while (i < lru->scan_batch) {
		if (cur == inactive) {
			// Every node may have gone to the active list meanwhile.
			if (list_empty(inactive))
				break;
			cur = cur->prev;
			continue;
		}
		struct map_lru_node *node = node_of(cur);
		// Read before the move, after which cur->prev would lead into the active list.
		next = cur->prev;
		if (node->ref)
			list_move_to(l, node, MAP_LRU_LIST_ACTIVE);
		if (cur == last)
			break;
		cur = next;
		i++;
	}
	l->inactive_cursor = list_empty(inactive) ? inactive : next;
}

void rotate(struct map_lru *lru, struct map_lru_list *l)
{
	// Active nodes are demoted just while they outnumber the inactive ones; the inactive list is
	// scanned on each call.
	if (l->counts[MAP_LRU_LIST_INACTIVE] < l->counts[MAP_LRU_LIST_ACTIVE])
		rotate_active(lru, l);
	rotate_inactive(lru, l);
}

// Frees up to `target` nodes of l into free_list; when the inactive tail gives none, one
// node is taken regardless of its reference bit, so that a full map can still insert.
u32 shrink(struct map_lru *lru, struct map_lru_list *l, u32 target, struct list_head *free_list, u8 free_type)
{
	struct list_head *inactive = &l->lists[MAP_LRU_LIST_INACTIVE];
	struct map_lru_node *node, *tmp;
	u32 freed = 0, i = 0;
	list_for_each_entry_safe_reverse(node, tmp, inactive, list) {
		// Promoted and refused nodes count too, which bounds the scan to scan_batch nodes.
		if (i++ == lru->scan_batch)
			break;
		if (node->ref) {
			list_move_to(l, node, MAP_LRU_LIST_ACTIVE);
		} else if (lru->evict_fn(lru->evict_arg, node)) {
			list_move_to_free(l, node, free_list, free_type);
			if (++freed == target)
				break;
		}
	}
	if (freed)
		return freed;
	struct list_head *victims = list_empty(inactive) ? &l->lists[MAP_LRU_LIST_ACTIVE] : inactive;
	list_for_each_entry_safe_reverse(node, tmp, victims, list) {
		if (lru->evict_fn(lru->evict_arg, node)) {
			list_move_to_free(l, node, free_list, free_type);
			return 1;
		}
	}
	return 0;
}

void set_hash(struct map_lru *lru, struct map_lru_node *node, u32 hash)
{
	*(u32 *)((char *)node + lru->hash_field_offset) = hash;
}

// The local pending list goes back to the shared list, oldest first.
void flush_pending(struct map_lru_local_list *loc_l, struct map_lru_list *l)
{
	struct map_lru_node *node, *tmp;
	// make_pending adds at the head, so the reverse walk meets the oldest node first and the
	// newest ends nearest the head of its new list.
	list_for_each_entry_safe_reverse(node, tmp, &loc_l->lists[MAP_LRU_LOCAL_LIST_PENDING - MAP_LRU_LOCAL_LIST_FREE],
					 list)
		list_take_in(l, node, node->ref ? MAP_LRU_LIST_ACTIVE : MAP_LRU_LIST_INACTIVE);
}

struct list_head *local_free(struct map_lru_local_list *loc_l)
{
	return &loc_l->lists[MAP_LRU_LOCAL_LIST_FREE - MAP_LRU_LOCAL_LIST_FREE];
}

struct list_head *local_pending(struct map_lru_local_list *loc_l)
{
	return &loc_l->lists[MAP_LRU_LOCAL_LIST_PENDING - MAP_LRU_LOCAL_LIST_FREE];
}

void refill_local(struct map_lru *lru, struct map_lru_local_list *loc_l)
{
	struct map_lru_list *l = &lru->common_lru;
	// The plain lock is enough: common_pop_free already holds the local lock with interrupts off.
	raw_spin_lock(&l->lock);
	flush_pending(loc_l, l);
	rotate(lru, l);
	u32 moved = 0;
	struct map_lru_node *node, *tmp;
	list_for_each_entry_safe(node, tmp, &l->lists[MAP_LRU_LIST_FREE], list) {
		list_move_to_free(l, node, local_free(loc_l), MAP_LRU_LOCAL_LIST_FREE);
		if (++moved == MAP_LRU_LOCAL_FREE_TARGET)
			break;
	}
	// If the shared free list gave 100 nodes, up to 28 more are evicted straight into the local
	// list. It may still end up empty, which the caller checks.
	if (moved < MAP_LRU_LOCAL_FREE_TARGET)
		shrink(lru, l, MAP_LRU_LOCAL_FREE_TARGET - moved, local_free(loc_l), MAP_LRU_LOCAL_LIST_FREE);
	raw_spin_unlock(&l->lock);
}

void make_pending(struct map_lru *lru, struct map_lru_local_list *loc_l, int cpu, struct map_lru_node *node, u32 hash)
{
	set_hash(lru, node, hash);
	// map_lru_push_free finds the pending list, and the lock that guards it, through this CPU
	// number.
	node->cpu = (u16)cpu;
	node->type = MAP_LRU_LOCAL_LIST_PENDING;
	node->ref = 0;
	list_move(&node->list, local_pending(loc_l));
}

// A pending node of another CPU that its map gives up: unreferenced ones first.
struct map_lru_node *evict_pending(struct map_lru *lru, struct map_lru_local_list *loc_l)
{
	struct map_lru_node *node;
	for (int pass = 0; pass < 2; pass++) {
		list_for_each_entry_reverse(node, local_pending(loc_l), list) {
			if ((pass == 1 || !node->ref) && lru->evict_fn(lru->evict_arg, node))
				return node;
		}
	}
	return nullptr;
}

struct map_lru_node *common_pop_free(struct map_lru *lru, u32 hash)
{
	int cpu = (int)raw_smp_processor_id();
	struct map_lru_local_list *loc_l = per_cpu_ptr(lru->local_list, cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&loc_l->lock, flags);
	struct map_lru_node *node = list_first_entry_or_null(local_free(loc_l), struct map_lru_node, list);
	if (!node) {
		refill_local(lru, loc_l);
		node = list_first_entry_or_null(local_free(loc_l), struct map_lru_node, list);
	}
	if (node)
		make_pending(lru, loc_l, cpu, node, hash);
	raw_spin_unlock_irqrestore(&loc_l->lock, flags);
	if (node)
		return node;

	// Nothing here or in the shared list: take from the other CPUs' caches.
	int first = loc_l->steal_cursor;
	int steal = first;
	// The own lock has been dropped, so two CPUs stealing from each other cannot deadlock. The
	// walk ends with a node or after one lap.
	do {
		struct map_lru_local_list *victim = per_cpu_ptr(lru->local_list, steal);
		raw_spin_lock_irqsave(&victim->lock, flags);
		node = list_first_entry_or_null(local_free(victim), struct map_lru_node, list);
		if (!node)
			node = evict_pending(lru, victim);
		// Unlinked under the victim's lock, so that nobody else can take it before it joins the
		// own pending list below.
		if (node)
			list_del_init(&node->list);
		raw_spin_unlock_irqrestore(&victim->lock, flags);
		steal = next_possible_cpu(steal);
	} while (!node && steal != first);

	raw_spin_lock_irqsave(&loc_l->lock, flags);
	// steal has already moved on, so the next theft starts with the CPU after the last one tried.
	loc_l->steal_cursor = (u16)steal;
	if (node)
		make_pending(lru, loc_l, cpu, node, hash);
	raw_spin_unlock_irqrestore(&loc_l->lock, flags);
	return node;
}

struct map_lru_node *percpu_pop_free(struct map_lru *lru, u32 hash)
{
	struct map_lru_list *l = per_cpu_ptr(lru->percpu_lru, raw_smp_processor_id());
	unsigned long flags;
	raw_spin_lock_irqsave(&l->lock, flags);
	rotate(lru, l);
	struct list_head *free_list = &l->lists[MAP_LRU_LIST_FREE];
	if (list_empty(free_list))
		shrink(lru, l, MAP_LRU_PERCPU_FREE_TARGET, free_list, MAP_LRU_LIST_FREE);
	struct map_lru_node *node = list_first_entry_or_null(free_list, struct map_lru_node, list);
	if (node) {
		set_hash(lru, node, hash);
		list_move_to(l, node, MAP_LRU_LIST_INACTIVE);
	}
	raw_spin_unlock_irqrestore(&l->lock, flags);
	return node;
}

} // namespace

// percpu_lru shares its storage with common_lru and local_list, so one branch's fields are valid
// and the percpu flag tells later calls which.
int map_lru_init(struct map_lru *lru, bool percpu, u32 hash_field_offset, map_lru_evict_t evict_fn, void *evict_arg)
{
	int cpu;
	if (percpu) {
		lru->percpu_lru = alloc_percpu(struct map_lru_list);
		if (!lru->percpu_lru)
			return -ENOMEM;
		for_each_possible_cpu(cpu)
			list_init(per_cpu_ptr(lru->percpu_lru, cpu));
		lru->scan_batch = MAP_LRU_PERCPU_FREE_TARGET;
	} else {
		lru->local_list = alloc_percpu(struct map_lru_local_list);
		if (!lru->local_list)
			return -ENOMEM;
		for_each_possible_cpu(cpu) {
			struct map_lru_local_list *loc_l = per_cpu_ptr(lru->local_list, cpu);
			for (auto &h : loc_l->lists)
				INIT_LIST_HEAD(&h);
			loc_l->steal_cursor = (u16)cpu;
			raw_spin_lock_init(&loc_l->lock);
		}
		list_init(&lru->common_lru);
		lru->scan_batch = MAP_LRU_LOCAL_FREE_TARGET;
	}
	lru->percpu = percpu;
	lru->evict_fn = evict_fn;
	lru->evict_arg = evict_arg;
	lru->hash_field_offset = hash_field_offset;
	return 0;
}

void map_lru_destroy(struct map_lru *lru)
{
	if (lru->percpu)
		free_percpu(lru->percpu_lru);
	else
		free_percpu(lru->local_list);
}

void map_lru_populate(struct map_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems)
{
	// No lock is taken while the nodes are linked, so the map must not be in use yet.
	char *p = (char *)buf + node_offset;
	if (!lru->percpu) {
		struct map_lru_list *l = &lru->common_lru;
		for (u32 i = 0; i < nr_elems; i++, p += elem_size) {
			auto *node = (struct map_lru_node *)p;
			node->type = MAP_LRU_LIST_FREE;
			node->ref = 0;
			list_add(&node->list, &l->lists[MAP_LRU_LIST_FREE]);
		}
		return;
	}
	u32 per_cpu = nr_elems / num_possible_cpus();
	int cpu;
	for_each_possible_cpu(cpu) {
		struct map_lru_list *l = per_cpu_ptr(lru->percpu_lru, cpu);
		for (u32 i = 0; i < per_cpu; i++, p += elem_size) {
			auto *node = (struct map_lru_node *)p;
			node->cpu = (u16)cpu;
			node->type = MAP_LRU_LIST_FREE;
			node->ref = 0;
			list_add(&node->list, &l->lists[MAP_LRU_LIST_FREE]);
		}
	}
}

struct map_lru_node *map_lru_pop_free(struct map_lru *lru, u32 hash)
{
	return lru->percpu ? percpu_pop_free(lru, hash) : common_pop_free(lru, hash);
}

void map_lru_push_free(struct map_lru *lru, struct map_lru_node *node)
{
	unsigned long flags;
	if (WARN_ONCE(is_free(READ_ONCE(node->type)), "map_lru: node %p is already free\n", node))
		return;
	if (lru->percpu) {
		// The CPU was fixed by map_lru_populate, so a node returns to its home list even when
		// freed elsewhere.
		struct map_lru_list *l = per_cpu_ptr(lru->percpu_lru, node->cpu);
		raw_spin_lock_irqsave(&l->lock, flags);
		list_move_to_free(l, node, &l->lists[MAP_LRU_LIST_FREE], MAP_LRU_LIST_FREE);
		raw_spin_unlock_irqrestore(&l->lock, flags);
		return;
	}
	if (READ_ONCE(node->type) == MAP_LRU_LOCAL_LIST_PENDING) {
		struct map_lru_local_list *loc_l = per_cpu_ptr(lru->local_list, node->cpu);
		raw_spin_lock_irqsave(&loc_l->lock, flags);
		// Tested again under the lock: since the first look the node may have been flushed to the
		// shared list, and then the code below frees it there.
		if (node->type == MAP_LRU_LOCAL_LIST_PENDING) {
			node->ref = 0;
			node->type = MAP_LRU_LOCAL_LIST_FREE;
			list_move(&node->list, local_free(loc_l));
			raw_spin_unlock_irqrestore(&loc_l->lock, flags);
			return;
		}
		raw_spin_unlock_irqrestore(&loc_l->lock, flags);
	}
	struct map_lru_list *l = &lru->common_lru;
	raw_spin_lock_irqsave(&l->lock, flags);
	list_move_to_free(l, node, &l->lists[MAP_LRU_LIST_FREE], MAP_LRU_LIST_FREE);
	raw_spin_unlock_irqrestore(&l->lock, flags);
}
