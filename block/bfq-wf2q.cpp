// bfq's scheduling engine: hierarchical weighted fair queueing over entities (queues at
// the leaves, groups inside), three service trees per level ordered by virtual finish
// time and augmented with the subtree's smallest start, virtual times advanced by the
// service given, and idle trees that keep a recently emptied entity's timestamps so that
// it cannot jump the queue by coming back at once. The idle class gets a turn at least
// every BFQ_CL_IDLE_TIMEOUT even while higher classes are busy.
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/rbtree_augmented.h>

#include "bfq-iosched.h"

// Walks from the entity up to the top level, using the caller's variable as the cursor, so it is
// null after a complete walk.
#define for_each_entity(entity) for (; entity; entity = (entity)->parent)
// Reads the parent before the body runs, because the body may drop the last reference to the
// entity. The statement expression yields 1, so a null parent does not cut off the top entity
// itself. After a break, parent names the next level to handle.
#define for_each_entity_safe(entity, parent) \
	for (; entity && ({ parent = (entity)->parent; 1; }); entity = parent)

extern "C" {

// A queue's class of 1 to 3 becomes index 0 to 2; a class of 0 would index before the array.
// Groups have no class of their own and compete as best effort, index 1.
int bfq_class_idx(struct bfq_entity *entity)
{
	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	return bfqq ? bfqq->ioprio_class - 1 : BFQ_DEFAULT_GRP_CLASS - 1;
}

unsigned int bfq_tot_busy_queues(struct bfq_data *bfqd)
{
	return bfqd->busy_queues[0] + bfqd->busy_queues[1] + bfqd->busy_queues[2];
}

struct bfq_queue *bfq_entity_to_bfqq(struct bfq_entity *entity)
{
	// A non-null my_sched_data marks a group, for which container_of would produce a bogus queue.
	// Callers therefore use a null result as the test for a group.
	if (!entity || entity->my_sched_data)
		return nullptr;
	return container_of(entity, struct bfq_queue, entity);
}

} // extern "C"

// The root's min_start covers the entire active tree, which is why bfq_calc_vtime_jump needs no
// search.
static struct bfq_entity *bfq_root_active_entity(struct rb_root *tree)
{
	struct rb_node *node = tree->rb_node;
	return node ? rb_entry(node, struct bfq_entity, rb_node) : nullptr;
}

static struct bfq_group *bfq_entity_group_of_level(struct bfq_entity *entity)
{
	// The group whose level the entity is scheduled in: the parent's group, or the root.
	if (entity->parent)
		return container_of(entity->parent, struct bfq_group, entity);
	// A top-level entity has no parent entity, so callers have to test for null.
	return nullptr;
}

// Converts service to virtual time. For 8 sectors, 8 << 22 is 33554432, which gives 335544 at
// weight 100 and 167772 at weight 200, so the heavier entity ages half as fast. The cast comes
// before the shift so that the product is formed in 64 bits. The weight must not be zero.
static u64 bfq_delta(unsigned long service, unsigned long weight)
{
	return ((u64)service << BFQ_SERVICE_SHIFT) / weight;
}

static void bfq_calc_finish(struct bfq_entity *entity, unsigned long service)
{
	entity->finish = entity->start + bfq_delta(service, (unsigned long)entity->weight);
}

static struct bfq_entity *bfq_entity_of(struct rb_node *node)
{
	return node ? rb_entry(node, struct bfq_entity, rb_node) : nullptr;
}

// For the idle tree, which has no augmented data. The active tree has to go through
// bfq_active_extract, or the min_start values above the removed node would go stale.
static void bfq_extract(struct rb_root *root, struct bfq_entity *entity)
{
	entity->tree = nullptr;
	rb_erase(&entity->rb_node, root);
}

// Orders by finish with the wrap-safe comparison. The node must not be linked in another tree at
// this point.
static void bfq_insert(struct rb_root *root, struct bfq_entity *entity)
{
	struct rb_node **node = &root->rb_node, *parent = nullptr;
	while (*node) {
		parent = *node;
		struct bfq_entity *entry = rb_entry(parent, struct bfq_entity, rb_node);
		// Equal finish times go to the right: the earlier arrival is served first.
		if (bfq_gt(entry->finish, entity->finish))
			node = &parent->rb_left;
		else
			node = &parent->rb_right;
	}
	rb_link_node(&entity->rb_node, parent, node);
	rb_insert_color(&entity->rb_node, root);
	entity->tree = root;
}

// min_start is kept through every rotation, copy and unlink of the active tree by the
// augmented tree's callbacks: each node holds the earliest start of its subtree.
static u64 bfq_compute_min_start(struct bfq_entity *entity)
{
	struct rb_node *node = &entity->rb_node;
	u64 min_start = entity->start;
	struct rb_node *children[2] = {node->rb_left, node->rb_right};
	// The children's stored values are taken as correct, so updates have to proceed from the
	// bottom up. With a start of 50 and children holding 40 and 70, the result is 40.
	for (struct rb_node *child : children) {
		if (!child)
			continue;
		u64 m = rb_entry(child, struct bfq_entity, rb_node)->min_start;
		if (bfq_gt(min_start, m))
			min_start = m;
	}
	return min_start;
}

static void bfq_min_start_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct bfq_entity *entity = rb_entry(rb, struct bfq_entity, rb_node);
		u64 min_start = bfq_compute_min_start(entity);
		// An ancestor depends on this node through its min_start alone, so once the value is
		// unchanged the rest of the path is already right.
		if (entity->min_start == min_start)
			break;
		entity->min_start = min_start;
		rb = rb_parent(&entity->rb_node);
	}
}

// Called when one node takes another's place in the tree: the newcomer now heads the same subtree
// and inherits its minimum.
static void bfq_min_start_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	rb_entry(rb_new, struct bfq_entity, rb_node)->min_start = rb_entry(rb_old, struct bfq_entity, rb_node)->min_start;
}

// After a rotation the new top covers exactly the nodes the old one covered, so it takes the old
// value. The old top has lost part of its subtree and is recomputed, which must come second
// because the copy needs its former value.
static void bfq_min_start_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct bfq_entity *old_entity = rb_entry(rb_old, struct bfq_entity, rb_node);
	rb_entry(rb_new, struct bfq_entity, rb_node)->min_start = old_entity->min_start;
	old_entity->min_start = bfq_compute_min_start(old_entity);
}

static const struct rb_augment_callbacks bfq_min_start_callbacks = {
	bfq_min_start_propagate,
	bfq_min_start_copy,
	bfq_min_start_rotate,
};

static void bfq_active_tree_insert(struct rb_root *root, struct bfq_entity *entity)
{
	struct rb_node **node = &root->rb_node, *parent = nullptr;
	// A new leaf is its own whole subtree. This value and those lowered on the way down have to be
	// right before rb_insert_augmented, whose rotations copy and combine them.
	entity->min_start = entity->start;
	while (*node) {
		parent = *node;
		struct bfq_entity *entry = rb_entry(parent, struct bfq_entity, rb_node);
		// The new node joins every subtree on its way down.
		if (bfq_gt(entry->min_start, entity->start))
			entry->min_start = entity->start;
		if (bfq_gt(entry->finish, entity->finish))
			node = &parent->rb_left;
		else
			node = &parent->rb_right;
	}
	rb_link_node(&entity->rb_node, parent, node);
	rb_insert_augmented(&entity->rb_node, root, &bfq_min_start_callbacks);
	entity->tree = root;
}

static void bfq_active_link(struct bfq_entity *entity)
{
	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	if (bfqq) {
		// The same list node is used for idle_list, so the queue must have been unlinked from
		// there first.
		list_add(&bfqq->bfqq_list, &bfqq->bfqd->active_list);
	} else {
		struct bfq_group *bfqg = bfq_entity_group_of_level(entity);
		if (bfqg)
			bfqg->active_entities++;
	}
}

static void bfq_active_insert(struct bfq_service_tree *st, struct bfq_entity *entity)
{
	bfq_active_tree_insert(&st->active, entity);
	bfq_active_link(entity);
}

static void bfq_active_extract(struct bfq_service_tree *st, struct bfq_entity *entity)
{
	// A null tree is how __bfq_requeue_entity recognises an entity in service that has already
	// left the active tree.
	entity->tree = nullptr;
	rb_erase_augmented(&entity->rb_node, &st->active, &bfq_min_start_callbacks);
	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	if (bfqq)
		list_del(&bfqq->bfqq_list);
	else {
		struct bfq_group *bfqg = bfq_entity_group_of_level(entity);
		if (bfqg)
			bfqg->active_entities--;
	}
}

static void bfq_idle_insert(struct bfq_service_tree *st, struct bfq_entity *entity)
{
	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	struct bfq_entity *first_idle = st->first_idle;
	struct bfq_entity *last_idle = st->last_idle;
	// On a tie the older entity stays first, in agreement with bfq_insert, which places equal
	// finish times to the right.
	if (!first_idle || bfq_gt(first_idle->finish, entity->finish))
		st->first_idle = entity;
	if (!last_idle || bfq_gt(entity->finish, last_idle->finish))
		st->last_idle = entity;
	bfq_insert(&st->idle, entity);
	if (bfqq)
		list_add(&bfqq->bfqq_list, &bfqq->bfqd->idle_list);
}

static void bfq_idle_extract(struct bfq_service_tree *st, struct bfq_entity *entity)
{
	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	// The neighbours are looked up before the erase, since the node's links cannot be followed
	// afterwards. Removing the sole entity leaves both ends null.
	if (entity == st->first_idle)
		st->first_idle = bfq_entity_of(rb_next(&entity->rb_node));
	if (entity == st->last_idle)
		st->last_idle = bfq_entity_of(rb_prev(&entity->rb_node));
	bfq_extract(&st->idle, entity);
	if (bfqq)
		list_del(&bfqq->bfqq_list);
}

// Pins a queue while the engine knows it. Group entities take no reference here, and
// bfq_forget_entity drops none for them.
static void bfq_get_entity(struct bfq_entity *entity)
{
	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	if (bfqq)
		bfqq->ref++;
}

// Undoes what activation added: the flag, the weight in wsum and the queue's reference. A queue in
// service keeps that reference, because __bfq_bfqd_reset_in_service still has to read it. The put
// comes last since it may free the queue and the entity inside it.
static void bfq_forget_entity(struct bfq_service_tree *st, struct bfq_entity *entity, bool is_in_service)
{
	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	entity->on_st_or_in_serv = false;
	st->wsum -= (unsigned long)entity->weight;
	if (bfqq && !is_in_service)
		bfq_put_queue(bfqq);
}

// The entity must be in this service tree's idle tree. It may be freed by the time this returns.
extern "C" void bfq_put_idle_entity(struct bfq_service_tree *st, struct bfq_entity *entity)
{
	bfq_idle_extract(st, entity);
	bfq_forget_entity(st, entity, entity == entity->sched_data->in_service_entity);
}

static void bfq_forget_idle(struct bfq_service_tree *st)
{
	struct bfq_entity *first_idle = st->first_idle;
	struct bfq_entity *last_idle = st->last_idle;
	if (RB_EMPTY_ROOT(&st->active) && last_idle && !bfq_gt(last_idle->finish, st->vtime))
		st->vtime = last_idle->finish; // nothing active: jump to the last idle finish
	// A finish that vtime has reached no longer holds an entity back, so remembering it would just
	// keep its weight in wsum. At most one entity is dropped per call, and later calls continue
	// the work.
	if (first_idle && !bfq_gt(first_idle->finish, st->vtime))
		bfq_put_idle_entity(st, first_idle);
}

// The result follows the queue's current class, so a caller that needs the old tree has to fetch
// it before a class change is applied.
extern "C" struct bfq_service_tree *bfq_entity_service_tree(struct bfq_entity *entity)
{
	return entity->sched_data->service_tree + bfq_class_idx(entity);
}

// Applies a pending weight or class change and returns the tree to insert into. The entity must be
// out of both trees, since its start and its tree may change, but its weight must already be
// counted in old_st.
extern "C" struct bfq_service_tree *__bfq_entity_update_weight_prio(struct bfq_service_tree *old_st,
								     struct bfq_entity *entity, bool update_class_too)
{
	struct bfq_service_tree *new_st = old_st;
	if (!entity->prio_changed)
		return new_st;

	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	old_st->wsum -= (unsigned long)entity->weight;
	smp_rmb(); // pairs with the group weight writer's barrier before prio_changed
	if (entity->new_weight != entity->orig_weight) {
		if (entity->new_weight < BFQ_MIN_WEIGHT || entity->new_weight > BFQ_MAX_WEIGHT) {
			pr_crit("update_weight_prio: new_weight %d\n", entity->new_weight);
			entity->new_weight = entity->new_weight < BFQ_MIN_WEIGHT ? BFQ_MIN_WEIGHT : BFQ_MAX_WEIGHT;
		}
		entity->orig_weight = entity->new_weight;
	}
	// Without update_class_too the class stays pending and prio_changed stays set, so a later call
	// can finish the change.
	if (bfqq && update_class_too)
		bfqq->ioprio_class = bfqq->new_ioprio_class;
	if (!bfqq || bfqq->ioprio_class == bfqq->new_ioprio_class)
		entity->prio_changed = 0;

	new_st = bfq_entity_service_tree(entity);
	int prev_weight = entity->weight;
	// With orig_weight 100 and wr_coeff 30 the weight becomes 3000. The clamp above limits the
	// configured weight, not this product.
	int new_weight = entity->orig_weight * (bfqq ? (int)bfqq->wr_coeff : 1);
	if (prev_weight != new_weight && bfqq) {
		struct bfq_data *bfqd = bfqq->bfqd;
		struct rb_root *root = &bfqd->queue_weights_tree;
		// The queue leaves its weight counter while the old weight is still in place and joins
		// another after the assignment. A raised queue does not rejoin.
		__bfq_weights_tree_remove(bfqd, bfqq, root);
		entity->weight = new_weight;
		if (bfqq->wr_coeff == 1)
			bfq_weights_tree_add(bfqd, bfqq, root);
	}
	entity->weight = new_weight;
	new_st->wsum += (unsigned long)entity->weight;
	// The old start belongs to another tree's time scale and would place the entity arbitrarily
	// early or late here.
	if (new_st != old_st)
		entity->start = new_st->vtime;
	return new_st;
}

// Charges service to the queue and to its ancestors, and moves vtime on at each of their levels.
// With 8 sectors and a wsum of 200, vtime grows by 167772 while an entity of weight 100 uses up
// 335544, which is its half share.
extern "C" void bfq_bfqq_served(struct bfq_queue *bfqq, int served)
{
	struct bfq_entity *entity = &bfqq->entity;
	if (!bfqq->service_from_backlogged)
		bfqq->first_IO_time = jiffies;
	if (bfqq->wr_coeff > 1)
		bfqq->service_from_wr += (unsigned long)served;
	bfqq->service_from_backlogged += (unsigned long)served;
	for_each_entity(entity) {
		struct bfq_service_tree *st = bfq_entity_service_tree(entity);
		entity->service += served;
		// The served entity's own weight is part of wsum, which keeps the divisor above zero.
		st->vtime += bfq_delta((unsigned long)served, st->wsum);
		bfq_forget_idle(st);
	}
}

// Charges a slow queue for the time it held the device, as if it had worked at the pace of a full
// budget per timeout. With a maximum budget of 16384, 50 ms of a 125 ms timeout count as 6553
// sectors; a queue that received 1000 is charged another 5553. A queue that already received more
// is charged nothing extra.
extern "C" void bfq_bfqq_charge_time(struct bfq_data *bfqd, struct bfq_queue *bfqq, unsigned long time_ms)
{
	struct bfq_entity *entity = &bfqq->entity;
	// The fixed default budget timeout, whatever the tunable says.
	const unsigned long timeout_ms = jiffies_to_msecs(HZ / 8);
	unsigned long bounded_time_ms = min(time_ms, timeout_ms);
	int serv_to_charge_for_time = (int)((unsigned long)bfqd->bfq_max_budget * bounded_time_ms / timeout_ms);
	int tot_serv_to_charge = max(serv_to_charge_for_time, entity->service);
	// The budget is raised along with the charge, so that the service recorded below does not
	// exceed it.
	if (tot_serv_to_charge > entity->budget)
		entity->budget = tot_serv_to_charge;
	bfq_bfqq_served(bfqq, max(0, tot_serv_to_charge - entity->service));
}

static void bfq_update_fin_time_enqueue(struct bfq_entity *entity, struct bfq_service_tree *st, bool backshifted)
{
	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	// The weight has to be settled first, because the finish is computed from it and the entity
	// may move to another class's tree.
	st = __bfq_entity_update_weight_prio(st, entity, true);
	bfq_calc_finish(entity, (unsigned long)entity->budget);
	if (backshifted && bfq_gt(st->vtime, entity->finish)) {
		// Moves the timestamps of a backshifted entity forward. With vtime 1000 and finish 700 the
		// gap is 300: an unraised queue or a group is moved to finish at 1000, while a queue with
		// wr_coeff 30 is moved by 10 to 710 and so keeps most of its lead.
		u64 delta = st->vtime - entity->finish;
		if (bfqq)
			delta /= bfqq->wr_coeff;
		entity->start += delta;
		entity->finish += delta;
	}
	// The insertion comes last, since the finish is the tree's key and must not change while the
	// entity is linked.
	bfq_active_insert(st, entity);
}

// Brings in an entity that is neither active nor in service, whether it is new, forgotten or
// remembered in the idle tree.
static void __bfq_activate_entity(struct bfq_entity *entity, bool non_blocking_wait_rq)
{
	struct bfq_service_tree *st = bfq_entity_service_tree(entity);
	bool backshifted = false;
	u64 min_vstart;
	// A queue flagged as returning without having blocked may start from its old finish, although
	// vtime has passed it. bfq_update_fin_time_enqueue then limits how far behind it may be
	// placed.
	if (non_blocking_wait_rq && bfq_gt(st->vtime, entity->finish)) {
		backshifted = true;
		min_vstart = entity->finish;
	} else {
		min_vstart = st->vtime;
	}
	if (entity->tree == &st->idle) {
		bfq_idle_extract(st, entity);
		// The later of the two times wins. With vtime 500 and an old finish of 800 the start is
		// 800, so emptying and returning gains nothing. The weight and the reference were kept in
		// the idle tree and are not added again.
		entity->start = bfq_gt(min_vstart, entity->finish) ? min_vstart : entity->finish;
	} else {
		entity->start = min_vstart;
		st->wsum += (unsigned long)entity->weight;
		bfq_get_entity(entity);
		entity->on_st_or_in_serv = true;
	}
	if (!bfq_entity_to_bfqq(entity)) {
		struct bfq_group *bfqg = container_of(entity, struct bfq_group, entity);
		struct bfq_data *bfqd = bfqg->bfqd;
		// The flag keeps a group that is activated repeatedly from being counted twice.
		if (!entity->in_groups_with_pending_reqs) {
			entity->in_groups_with_pending_reqs = true;
			bfqd->num_groups_with_pending_reqs++;
		}
	}
	bfq_update_fin_time_enqueue(entity, st, backshifted);
}

static void __bfq_requeue_entity(struct bfq_entity *entity)
{
	struct bfq_sched_data *sd = entity->sched_data;
	struct bfq_service_tree *st = bfq_entity_service_tree(entity);
	if (entity == sd->in_service_entity) {
		// Replaces the finish projected from the budget by one based on the service received, and
		// the next turn starts there. With a budget of 80 of which 40 was used, the entity
		// advances by 40 over its weight, not by 80.
		bfq_calc_finish(entity, (unsigned long)entity->service);
		entity->start = entity->finish;
		if (entity->tree)
			bfq_active_extract(st, entity);
	} else {
		// An entity that is waiting keeps its start; it is taken out because a new budget or
		// weight changes the finish it is sorted by.
		bfq_active_extract(st, entity);
	}
	bfq_update_fin_time_enqueue(entity, st, false);
}

static void __bfq_activate_requeue_entity(struct bfq_entity *entity, struct bfq_sched_data *sd, bool non_blocking_wait_rq)
{
	struct bfq_service_tree *st = bfq_entity_service_tree(entity);
	if (sd->in_service_entity == entity || entity->tree == &st->active)
		__bfq_requeue_entity(entity);
	else
		__bfq_activate_entity(entity, non_blocking_wait_rq);
}

// Finds the earliest finish among the entities whose start is not after vtime. Since min_start
// tells whether a subtree holds an eligible entity, one path down the tree is enough.
static struct bfq_entity *bfq_first_active_entity(struct bfq_service_tree *st, u64 vtime)
{
	struct bfq_entity *entry, *first = nullptr;
	struct rb_node *node = st->active.rb_node;
	while (node) {
		entry = rb_entry(node, struct bfq_entity, rb_node);
	left:
		if (!bfq_gt(entry->start, vtime))
			first = entry;
		if (node->rb_left) {
			entry = rb_entry(node->rb_left, struct bfq_entity, rb_node);
			// An eligible entity on the left finishes no later than the current one, so the search
			// moves there even if the current one qualifies.
			if (!bfq_gt(entry->min_start, vtime)) {
				node = node->rb_left;
				goto left;
			}
		}
		// Nothing on the left is eligible here, so an eligible current entity is the answer and
		// the right subtree, with later finishes, is skipped.
		if (first)
			break;
		node = node->rb_right;
	}
	return first;
}

// Needs a non-empty active tree. If all starts lie in the future, nobody would be eligible, so the
// time jumps to the earliest: with vtime 100 and starts of 150 and 180 it returns 150.
static u64 bfq_calc_vtime_jump(struct bfq_service_tree *st)
{
	struct bfq_entity *root_entity = bfq_root_active_entity(&st->active);
	if (bfq_gt(root_entity->min_start, st->vtime))
		return root_entity->min_start;
	return st->vtime;
}

static void bfq_update_vtime(struct bfq_service_tree *st, u64 new_value)
{
	if (new_value > st->vtime) {
		st->vtime = new_value;
		// A later vtime may have caught up with the first idle finish.
		bfq_forget_idle(st);
	}
}

static struct bfq_entity *__bfq_lookup_next_entity(struct bfq_service_tree *st, bool in_service)
{
	if (RB_EMPTY_ROOT(&st->active))
		return nullptr;
	u64 new_vtime = bfq_calc_vtime_jump(st);
	// While an entity of the level is in service, the jump is used for this lookup but not stored,
	// because vtime still has to advance by the service that entity receives.
	if (!in_service)
		bfq_update_vtime(st, new_vtime);
	return bfq_first_active_entity(st, new_vtime);
}

static struct bfq_entity *bfq_lookup_next_entity(struct bfq_sched_data *sd, bool expiration)
{
	struct bfq_service_tree *st = sd->service_tree;
	struct bfq_service_tree *idle_class_st = st + (BFQ_IOPRIO_CLASSES - 1);
	struct bfq_entity *entity = nullptr;
	int class_idx = 0;
	// The idle class gets a turn once its last consideration is old enough, so that it
	// cannot starve behind busy higher classes.
	if (time_is_before_jiffies(sd->bfq_class_idle_last_service + BFQ_CL_IDLE_TIMEOUT)) {
		// Starting at the last index makes the loop below look at the idle class alone. The tree
		// was found non-empty, so the lookup yields an entity.
		if (!RB_EMPTY_ROOT(&idle_class_st->active))
			class_idx = BFQ_IOPRIO_CLASSES - 1;
		// The period restarts even if the idle class was empty, so a queue arriving later may wait
		// a full timeout behind busier classes.
		sd->bfq_class_idle_last_service = jiffies;
	}
	for (; class_idx < BFQ_IOPRIO_CLASSES; class_idx++) {
		// On expiration the entity still recorded as in service is on its way out, so the level is
		// treated as having none and vtime may be moved.
		entity = __bfq_lookup_next_entity(st + class_idx, sd->in_service_entity && !expiration);
		if (entity)
			break;
	}
	return entity;
}

// A group's entity takes the budget of the child it will serve next; a smaller budget
// can change the group's own place in its parent's level.
static bool bfq_update_parent_budget(struct bfq_entity *next_in_service)
{
	struct bfq_entity *group_entity = next_in_service->parent;
	if (!group_entity)
		return false;
	// Only a smaller budget is reported, as it gives the group an earlier finish. A larger one is
	// stored without asking for a new choice above.
	bool shrank = next_in_service->budget < group_entity->budget;
	group_entity->budget = next_in_service->budget;
	return shrank;
}

// Refreshes the level's choice and returns true if the parent level has to reconsider its own,
// because this level had no candidate before or the group's budget shrank. A null new_entity
// forces a full lookup.
static bool bfq_update_next_in_service(struct bfq_sched_data *sd, struct bfq_entity *new_entity, bool expiration)
{
	struct bfq_entity *next_in_service = sd->next_in_service;
	bool parent_sched_may_change = false;
	bool change_without_lookup = false;

	if (new_entity && new_entity != sd->next_in_service) {
		change_without_lookup = true;
		if (next_in_service) {
			unsigned int new_entity_class_idx = (unsigned)bfq_class_idx(new_entity);
			struct bfq_service_tree *st = sd->service_tree + new_entity_class_idx;
			// The new entity replaces the candidate directly if it is of the same class, already
			// eligible and finishes earlier. In other cases the trees are searched. With no
			// candidate at all it is taken at once.
			change_without_lookup = new_entity_class_idx == (unsigned)bfq_class_idx(next_in_service) &&
						!bfq_gt(new_entity->start, st->vtime) &&
						bfq_gt(next_in_service->finish, new_entity->finish);
		}
		if (change_without_lookup)
			next_in_service = new_entity;
	}
	if (!change_without_lookup)
		next_in_service = bfq_lookup_next_entity(sd, expiration);

	if (next_in_service) {
		bool new_budget_triggers_change = bfq_update_parent_budget(next_in_service);
		// Reads the previous candidate, so it has to run before the assignment below.
		parent_sched_may_change = !sd->next_in_service || new_budget_triggers_change;
	}
	sd->next_in_service = next_in_service;
	return parent_sched_may_change;
}

static void bfq_activate_requeue_entity(struct bfq_entity *entity, bool non_blocking_wait_rq, bool requeue,
					bool expiration)
{
	for_each_entity(entity) {
		struct bfq_sched_data *sd = entity->sched_data;
		__bfq_activate_requeue_entity(entity, sd, non_blocking_wait_rq);
		// The climb stops once a level's change leaves its parent unaffected. With requeue set it
		// goes on to the top, because the ancestors of a served queue have received service too
		// and need new timestamps.
		if (!bfq_update_next_in_service(sd, entity, expiration) && !requeue)
			break;
	}
}

// Removes the entity from its own level and leaves the ancestors to bfq_deactivate_entity. A false
// result means that it was not active and nothing was touched.
extern "C" bool __bfq_deactivate_entity(struct bfq_entity *entity, bool ins_into_idle_tree)
{
	struct bfq_sched_data *sd = entity->sched_data;
	if (!entity->on_st_or_in_serv)
		return false;
	struct bfq_service_tree *st = bfq_entity_service_tree(entity);
	bool is_in_service = entity == sd->in_service_entity;
	bfq_calc_finish(entity, (unsigned long)entity->service);
	if (is_in_service)
		sd->in_service_entity = nullptr;
	else
		entity->service = 0; // the service of an entity not in service is already charged
	// Neither branch applies to a queue in service that has already been extracted, as its tree is
	// null.
	if (entity->tree == &st->active)
		bfq_active_extract(st, entity);
	else if (!is_in_service && entity->tree == &st->idle)
		bfq_idle_extract(st, entity);
	// Timestamps are worth keeping if the finish lies after vtime. With vtime 500, a finish of 800
	// is remembered and one of 450 is forgotten. Forgetting may free the entity, so it must not be
	// used after this.
	if (!ins_into_idle_tree || !bfq_gt(entity->finish, st->vtime))
		bfq_forget_entity(st, entity, is_in_service);
	else
		bfq_idle_insert(st, entity);
	return true;
}

// Works in two stages: it deactivates upwards as long as levels become empty, then requeues the
// remaining ancestors, whose levels still have work.
static void bfq_deactivate_entity(struct bfq_entity *entity, bool ins_into_idle_tree, bool expiration)
{
	struct bfq_sched_data *sd;
	struct bfq_entity *parent = nullptr;
	for_each_entity_safe(entity, parent) {
		sd = entity->sched_data;
		if (!__bfq_deactivate_entity(entity, ins_into_idle_tree))
			return; // not active: nothing above changes
		// If another entity was the candidate, it remains valid and no lookup is needed.
		if (sd->next_in_service == entity)
			bfq_update_next_in_service(sd, nullptr, expiration);
		if (sd->next_in_service || sd->in_service_entity)
			break; // the level still has something to serve
		ins_into_idle_tree = true; // empty ancestors keep their timestamps
	}
	// The first ancestor that was not deactivated, or null if the levels were emptied right up to
	// the top.
	entity = parent;
	for_each_entity(entity) {
		__bfq_requeue_entity(entity);
		sd = entity->sched_data;
		// On expiration the walk goes all the way up, since the ancestors were in service and must
		// have their timestamps settled.
		if (!bfq_update_next_in_service(sd, entity, expiration) && !expiration)
			break;
	}
}

extern "C" bool next_queue_may_preempt(struct bfq_data *bfqd)
{
	struct bfq_sched_data *sd = &bfqd->root_group->sched_data;
	return sd->next_in_service != sd->in_service_entity;
}

// Descends from the root along the choices already made, marking each entity as in service, and
// returns the queue at the bottom.
extern "C" struct bfq_queue *bfq_get_next_queue(struct bfq_data *bfqd)
{
	struct bfq_entity *entity = nullptr;
	struct bfq_sched_data *sd;
	struct bfq_queue *bfqq;
	// With a busy queue present, the levels along the path have a candidate; the descent uses
	// next_in_service without testing it for null.
	if (bfq_tot_busy_queues(bfqd) == 0)
		return nullptr;
	sd = &bfqd->root_group->sched_data;
	for (; sd; sd = entity->my_sched_data) {
		entity = sd->next_in_service;
		sd->in_service_entity = entity;
		// A queue, or a group with a single child, leaves its tree at once: nothing
		// else at its level could be chosen before it is requeued.
		if (bfq_entity_to_bfqq(entity) ||
		    container_of(entity, struct bfq_group, entity)->active_entities == 1)
			bfq_active_extract(bfq_entity_service_tree(entity), entity);
	}
	bfqq = bfq_entity_to_bfqq(entity);
	// The picked entities may have left their trees, so the candidates are worked out again from
	// the bottom up, until a level no longer affects its parent.
	for_each_entity(entity) {
		struct bfq_sched_data *level = entity->sched_data;
		if (!bfq_update_next_in_service(level, nullptr, false))
			break;
	}
	return bfqq;
}

// Ends the service of the current queue, which must not be null. A true result means that the last
// reference was dropped here and the caller must not touch the queue again.
extern "C" bool __bfq_bfqd_reset_in_service(struct bfq_data *bfqd)
{
	struct bfq_queue *in_serv_bfqq = bfqd->in_service_queue;
	struct bfq_entity *in_serv_entity = &in_serv_bfqq->entity;
	struct bfq_entity *entity = in_serv_entity;
	bfq_clear_bfqq_wait_request(in_serv_bfqq);
	// This variant does not wait for a timer handler that is already running.
	hrtimer_try_to_cancel(&bfqd->idle_slice_timer);
	bfqd->in_service_queue = nullptr;
	for_each_entity(entity)
		entity->sched_data->in_service_entity = nullptr;
	// The engine's reference is dropped here for a queue no tree holds any more.
	if (!in_serv_entity->on_st_or_in_serv) {
		// The count is read before the put, after which the queue may no longer exist.
		int ref = in_serv_bfqq->ref;
		bfq_put_queue(in_serv_bfqq);
		if (ref == 1)
			return true;
	}
	return false;
}

extern "C" void bfq_deactivate_bfqq(struct bfq_data *, struct bfq_queue *bfqq, bool ins_into_idle_tree, bool expiration)
{
	bfq_deactivate_entity(&bfqq->entity, ins_into_idle_tree, expiration);
}

extern "C" void bfq_activate_bfqq(struct bfq_data *, struct bfq_queue *bfqq)
{
	struct bfq_entity *entity = &bfqq->entity;
	// The flag is passed on before it is cleared, so it affects this one activation.
	bfq_activate_requeue_entity(entity, bfq_bfqq_non_blocking_wait_rq(bfqq), false, false);
	bfq_clear_bfqq_non_blocking_wait_rq(bfqq);
}

extern "C" void bfq_requeue_bfqq(struct bfq_data *bfqd, struct bfq_queue *bfqq, bool expiration)
{
	struct bfq_entity *entity = &bfqq->entity;
	// For the queue in service the climb covers all its ancestors; for a waiting one it stops as
	// soon as a level's change has no effect above.
	bfq_activate_requeue_entity(entity, false, bfqq == bfqd->in_service_queue, expiration);
}

extern "C" void bfq_del_bfqq_busy(struct bfq_data *bfqd, struct bfq_queue *bfqq, bool expiration)
{
	bfq_clear_bfqq_busy(bfqq);
	bfqd->busy_queues[bfqq->ioprio_class - 1]--;
	if (bfqq->wr_coeff > 1)
		bfqd->wr_busy_queues--;
	// Asks for the idle tree, so that a queue returning soon finds its old timestamps. The queue
	// is read again below although the engine's reference may be gone, so something else must
	// still hold it.
	bfq_deactivate_bfqq(bfqd, bfqq, true, expiration);
	// With requests still dispatched, the queue stays in the weight counters for now.
	if (!bfqq->dispatched)
		bfq_weights_tree_remove(bfqd, bfqq);
}

extern "C" void bfq_add_bfqq_busy(struct bfq_data *bfqd, struct bfq_queue *bfqq)
{
	// Activation comes first because it applies a pending class change, and the counter below is
	// chosen by the class in force.
	bfq_activate_bfqq(bfqd, bfqq);
	bfq_mark_bfqq_busy(bfqq);
	bfqd->busy_queues[bfqq->ioprio_class - 1]++;
	// A queue with dispatched requests kept its weight counter when it last stopped being busy, so
	// adding it again would count it twice.
	if (!bfqq->dispatched && bfqq->wr_coeff == 1)
		bfq_weights_tree_add(bfqd, bfqq, &bfqd->queue_weights_tree);
	if (bfqq->wr_coeff > 1)
		bfqd->wr_busy_queues++;
}
