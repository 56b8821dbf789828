// bfq's groups along the block cgroups: a policy whose per-group data is an inner entity
// of the engine with a level of its own, linked into the hierarchy when I/O first reaches
// it; queues move with their process to its new group, and the queues of a group that
// goes away are served from the root group. The weight files set a cgroup's default
// weight and per-device weights.
#include <ombri/blk-cgroup.h>
#include <ombri/cgroup_cftype.h>
#include <ombri/ctype.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "bfq-iosched.h"

// The text without its leading and trailing white space, in place.
static char *bfq_strip(char *s)
{
	// The result may point past the start of the caller's buffer: "  ab \n" gives "ab" two bytes
	// in. A text of white space alone gives the empty string.
	s = skip_spaces(s);
	size_t n = strlen(s);
	while (n && isspace((unsigned char)s[n - 1]))
		s[--n] = '\0';
	return s;
}

static struct bfq_group_data *cpd_to_bfqgd(struct blkcg_policy_data *cpd)
{
	// A null cpd must stay null through the conversion, because bfq_pd_init and
	// bfq_io_show_weight_legacy test the result.
	return cpd ? container_of(cpd, struct bfq_group_data, pd) : nullptr;
}

static struct bfq_group_data *blkcg_to_bfqgd(struct blkcg *blkcg)
{
	return cpd_to_bfqgd(blkcg_to_cpd(blkcg, &blkcg_policy_bfq));
}

extern "C" {

struct blkcg_gq *bfqg_to_blkg(struct bfq_group *bfqg) { return pd_to_blkg(&bfqg->pd); }

struct bfq_group *bfqq_group(struct bfq_queue *bfqq)
{
	// A queue directly in the root group has a null parent, since bfq_init_entity and
	// bfq_bfqq_move copy the group's my_entity and the root's is null. Null therefore maps back to
	// root_group.
	struct bfq_entity *group_entity = bfqq->entity.parent;
	return group_entity ? container_of(group_entity, struct bfq_group, entity) : bfqq->bfqd->root_group;
}

static void bfqg_get(struct bfq_group *bfqg) { bfqg->ref++; }

// Drops one reference and frees the group with the last. One is held from bfq_pd_alloc to
// bfq_pd_free, and one more for each queue in the group, so the memory can outlive the policy
// data's release.
static void bfqg_put(struct bfq_group *bfqg)
{
	bfqg->ref--;
	if (bfqg->ref == 0)
		kfree(bfqg);
}

void bfqg_and_blkg_get(struct bfq_group *bfqg)
{
	bfqg_get(bfqg);
	blkg_get(bfqg_to_blkg(bfqg));
}

void bfqg_and_blkg_put(struct bfq_group *bfqg)
{
	// Fetched before any reference is dropped, because the pointer is reached through bfqg->pd.
	struct blkcg_gq *blkg = bfqg_to_blkg(bfqg);
	bfqg_put(bfqg); // the policy data's own reference keeps it while blkg lives
	blkg_put(blkg);
}

// Puts an entity into bfqg, with its staged new_ values made current. Only a queue takes
// references on the group and its blkg; bfq_bfqq_move gives them back when the queue leaves. A
// group's entity takes none here.
void bfq_init_entity(struct bfq_entity *entity, struct bfq_group *bfqg)
{
	struct bfq_queue *bfqq = bfq_entity_to_bfqq(entity);
	entity->weight = entity->new_weight;
	entity->orig_weight = entity->new_weight;
	if (bfqq) {
		bfqq->ioprio = bfqq->new_ioprio;
		bfqq->ioprio_class = bfqq->new_ioprio_class;
		bfqg_and_blkg_get(bfqg);
	}
	entity->parent = bfqg->my_entity;
	entity->sched_data = &bfqg->sched_data;
}

// The null parent and null my_entity mark the top of the hierarchy: upward walks end there, and
// bfq_pd_offline skips reparenting for such a group.
void bfq_init_root_group(struct bfq_group *root_group, struct bfq_data *bfqd)
{
	root_group->entity.parent = nullptr;
	root_group->my_entity = nullptr;
	root_group->bfqd = bfqd;
	root_group->rq_pos_tree = RB_ROOT;
	for (int i = 0; i < BFQ_IOPRIO_CLASSES; i++)
		root_group->sched_data.service_tree[i] = (struct bfq_service_tree){RB_ROOT, RB_ROOT, nullptr, nullptr, 0, 0};
	root_group->sched_data.bfq_class_idle_last_service = jiffies;
}

/* The policy's callbacks. */

static struct blkcg_policy_data *bfq_cpd_alloc(gfp_t gfp)
{
	struct bfq_group_data *bgd = (struct bfq_group_data *)kzalloc(sizeof(*bgd), gfp);
	return bgd ? &bgd->pd : nullptr;
}

static void bfq_cpd_init(struct blkcg_policy_data *cpd) { cpd_to_bfqgd(cpd)->weight = BFQ_WEIGHT_LEGACY_DFL; }

static void bfq_cpd_free(struct blkcg_policy_data *cpd) { kfree(cpd_to_bfqgd(cpd)); }

static struct blkg_policy_data *bfq_pd_alloc(gfp_t gfp, struct request_queue *, struct blkcg *)
{
	struct bfq_group *bfqg = (struct bfq_group *)kzalloc(sizeof(*bfqg), gfp);
	if (!bfqg)
		return nullptr;
	bfqg->ref = 1; // the policy data's, until the core frees it
	return &bfqg->pd;
}

static void bfq_pd_init(struct blkg_policy_data *pd)
{
	struct blkcg_gq *blkg = pd_to_blkg(pd);
	struct bfq_group *bfqg = blkg_to_bfqg(blkg);
	// The elevator and its elevator_data must be in place before the policy is activated on the
	// queue, since bfqd is taken from them here.
	struct bfq_data *bfqd = (struct bfq_data *)blkg->q->elevator->elevator_data;
	struct bfq_entity *entity = &bfqg->entity;
	struct bfq_group_data *d = blkcg_to_bfqgd(blkg->blkcg);
	// A blkcg made before the policy registered may have no data: the default weight.
	entity->orig_weight = entity->weight = entity->new_weight = d ? (int)d->weight : BFQ_WEIGHT_LEGACY_DFL;
	// A non-null my_sched_data is what tells a group's entity from a queue's when
	// bfq_reparent_leaf_entity_of walks down.
	entity->my_sched_data = &bfqg->sched_data;
	bfqg->my_entity = entity; // the root group's is cleared at attach
	bfqg->bfqd = bfqd;
	bfqg->active_entities = 0;
	// bfq_bio_bfqg hands out only groups with this flag set; bfq_pd_offline clears it.
	bfqg->online = true;
	bfqg->rq_pos_tree = RB_ROOT;
	for (int i = 0; i < BFQ_IOPRIO_CLASSES; i++)
		bfqg->sched_data.service_tree[i] = (struct bfq_service_tree){RB_ROOT, RB_ROOT, nullptr, nullptr, 0, 0};
	bfqg->sched_data.bfq_class_idle_last_service = jiffies;
}

static void bfq_pd_free(struct blkg_policy_data *pd) { bfqg_put(pd_to_bfqg(pd)); }

static void bfq_pd_reset_stats(struct blkg_policy_data *) {}

} // extern "C"

// Under the root group the parent entity becomes null while sched_data still points at the root's,
// so sched_data is the field that identifies the level. No reference is taken on the parent.
static void bfq_group_set_parent(struct bfq_group *bfqg, struct bfq_group *parent)
{
	struct bfq_entity *entity = &bfqg->entity;
	entity->parent = parent->my_entity;
	entity->sched_data = &parent->sched_data;
}

static struct bfq_group *bfq_lookup_bfqg(struct bfq_data *, struct blkcg_gq *blkg)
{
	return blkg ? blkg_to_bfqg(blkg) : nullptr;
}

static void bfq_link_bfqg(struct bfq_data *bfqd, struct bfq_group *bfqg)
{
	struct bfq_group *parent;
	struct bfq_entity *entity = &bfqg->entity;
	// Walk up, hooking every group not yet linked, until the root group.
	for (; entity; entity = entity->parent) {
		struct bfq_group *curr_bfqg = container_of(entity, struct bfq_group, entity);
		// Matters when the call is for the root group itself. Otherwise the loop ends by its
		// condition: for C in B in the root, C is hooked to B, then B to the root, whose null
		// my_entity becomes B's parent.
		if (curr_bfqg == bfqd->root_group)
			break;
		struct blkcg_gq *parent_blkg = bfqg_to_blkg(curr_bfqg)->parent;
		parent = parent_blkg ? bfq_lookup_bfqg(bfqd, parent_blkg) : nullptr;
		if (!parent)
			parent = bfqd->root_group;
		bfq_group_set_parent(curr_bfqg, parent);
	}
}

// Finds the group that serves a bio: the nearest one, from the bio's own blkg upward, where both
// the blkg and the bfq group are online, else the root group. The bio is associated again with the
// cgroup chosen, so the two agree. If C is offline and its parent B is online, the bio goes to B.
extern "C" struct bfq_group *bfq_bio_bfqg(struct bfq_data *bfqd, struct bio *bio)
{
	// A request without a bio (made by the driver or a test) belongs to the root group.
	struct blkcg_gq *blkg = bio ? bio->bi_blkg : nullptr;
	struct bfq_group *bfqg;
	while (blkg) {
		if (!blkg->online) {
			blkg = blkg->parent;
			continue;
		}
		bfqg = blkg_to_bfqg(blkg);
		if (bfqg && bfqg->online) {
			bio_associate_blkg_from_css(bio, &blkg->blkcg->css);
			return bfqg;
		}
		blkg = blkg->parent;
	}
	if (bio)
		bio_associate_blkg_from_css(bio, &bfqg_to_blkg(bfqd->root_group)->blkcg->css);
	return bfqd->root_group;
}

// Moves a queue to bfqg in a fixed order: out of service, off the old group's trees, references
// and pointers switched, then active again in the new group if it is busy. The callers here that
// empty a group hold bfqd->lock.
extern "C" void bfq_bfqq_move(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct bfq_group *bfqg)
{
	struct bfq_entity *entity = &bfqq->entity;
	if (bfqq == &bfqd->oom_bfqq)
		return; // stays in the root group until detach
	bfqq->ref++; // keeps it through the steps below
	// The queue in service is expired first, so that it is not the one being served when its
	// entity changes level.
	if (bfqq == bfqd->in_service_queue)
		bfq_bfqq_expire(bfqd, bfqd->in_service_queue, false, BFQQE_PREEMPTED);
	// Has to come before sched_data changes, because the service tree to leave is found through
	// the entity's present level.
	if (bfq_bfqq_busy(bfqq))
		bfq_deactivate_bfqq(bfqd, bfqq, false, false);
	else if (entity->on_st_or_in_serv)
		bfq_put_idle_entity(bfq_entity_service_tree(entity), entity);
	// bfqq_group reads entity->parent, so the old group's references must be dropped before the
	// pointer is overwritten.
	bfqg_and_blkg_put(bfqq_group(bfqq));
	entity->parent = bfqg->my_entity;
	entity->sched_data = &bfqg->sched_data;
	bfqg_and_blkg_get(bfqg);
	// Busy means requests are still queued; without this activation they would sit in a queue that
	// is on no tree of the new group.
	if (bfq_bfqq_busy(bfqq)) {
		if (unlikely(!bfqd->nonrot_with_queueing))
			bfq_pos_tree_add_move(bfqd, bfqq);
		bfq_activate_bfqq(bfqd, bfqq);
	}
	// With no queue in service and no request in the driver, no completion is due that could
	// restart dispatching, so it is asked for here.
	if (!bfqd->in_service_queue && !bfqd->rq_in_driver)
		bfq_schedule_dispatch(bfqd);
	// May drop the last reference, so bfqq is not to be touched after this.
	bfq_put_queue(bfqq);
}

// Adapts a process's two queues to its new group. An async queue of another group is just let go,
// a sync queue the process has to itself is moved, and a merged or shared sync queue is let go if
// any queue on its merge chain lies in another group, as moving it would carry other processes
// along.
static void __bfq_bic_change_cgroup(struct bfq_data *bfqd, struct bfq_io_cq *bic, struct bfq_group *bfqg)
{
	struct bfq_queue *async_bfqq = bic_to_bfqq(bic, false);
	struct bfq_queue *sync_bfqq = bic_to_bfqq(bic, true);
	// Groups are compared by the address of their sched_data, which is set for the root group too,
	// where entity.parent is null.
	if (async_bfqq && async_bfqq->entity.sched_data != &bfqg->sched_data) {
		bic_set_bfqq(bic, nullptr, false);
		bfq_release_process_ref(bfqd, async_bfqq);
	}
	if (sync_bfqq) {
		if (!sync_bfqq->new_bfqq && !bfq_bfqq_coop(sync_bfqq)) {
			if (sync_bfqq->entity.sched_data != &bfqg->sched_data)
				bfq_bfqq_move(bfqd, sync_bfqq, bfqg);
		} else {
			struct bfq_queue *bfqq;
			// Leaves bfqq at the first queue that lies outside bfqg, or null when the whole chain
			// is in bfqg.
			for (bfqq = sync_bfqq; bfqq; bfqq = bfqq->new_bfqq) {
				if (bfqq->entity.sched_data != &bfqg->sched_data)
					break;
				// The chain may lead back to its start; that counts as its end. The test for null
				// below must then break, since the loop's step would read through bfqq.
				if (bfqq->new_bfqq == sync_bfqq)
					bfqq = nullptr;
				if (!bfqq)
					break;
			}
			if (bfqq) {
				// Comes before the release, which may free sync_bfqq, from which the rest of the
				// chain is reached.
				bfq_put_cooperator(sync_bfqq);
				bfq_release_process_ref(bfqd, sync_bfqq);
				bic_set_bfqq(bic, nullptr, true);
			}
		}
	}
}

// Called with a bio to bring the process's queues into the bio's group. The cgroup's serial number
// kept in bic makes the usual case, an unchanged group, a single comparison.
extern "C" void bfq_bic_update_cgroup(struct bfq_io_cq *bic, struct bio *bio)
{
	struct bfq_data *bfqd = bic_to_bfqd(bic);
	struct bfq_group *bfqg = bfq_bio_bfqg(bfqd, bio);
	u64 serial_nr = bfqg_to_blkg(bfqg)->blkcg->css.serial_nr;
	if (unlikely(!bfqd) || likely(bic->blkcg_serial_nr == serial_nr))
		return;
	// The group must be hooked to its ancestors before a queue is activated inside it, as the
	// change below may do.
	bfq_link_bfqg(bfqd, bfqg);
	__bfq_bic_change_cgroup(bfqd, bic, bfqg);
	bic->blkcg_serial_nr = serial_nr;
}

static struct bfq_entity *bfq_reparent_leaf_entity_of(struct bfq_entity *child_entity, int ioprio_class)
{
	// Down to a queue: through groups, by the first active entity of the same class, or
	// by the level's entity in service when that tree is empty.
	while (child_entity->my_sched_data) {
		struct bfq_sched_data *child_sd = child_entity->my_sched_data;
		struct rb_node *child_node = rb_first(&child_sd->service_tree[ioprio_class].active);
		if (child_node)
			child_entity = rb_entry(child_node, struct bfq_entity, rb_node);
		else
			child_entity = child_sd->in_service_entity;
		// The level has neither an active entity of this class nor one in service, so there is no
		// queue to find.
		if (!child_entity)
			return nullptr;
	}
	return child_entity;
}

static void bfq_reparent_leaf_entity(struct bfq_data *bfqd, struct bfq_entity *entity, int ioprio_class)
{
	struct bfq_entity *leaf = bfq_reparent_leaf_entity_of(entity, ioprio_class);
	struct bfq_queue *bfqq = leaf ? bfq_entity_to_bfqq(leaf) : nullptr;
	if (bfqq)
		bfq_bfqq_move(bfqd, bfqq, bfqd->root_group);
}

static void bfq_reparent_active_queues(struct bfq_data *bfqd, struct bfq_group *bfqg, struct bfq_service_tree *st,
				       int ioprio_class)
{
	struct rb_node *child_node;
	struct bfq_entity *entity;
	// The first node is looked up afresh each time, because moving the queue changes the tree; a
	// saved next node could be stale.
	while ((child_node = rb_first(&st->active))) {
		entity = rb_entry(child_node, struct bfq_entity, rb_node);
		struct bfq_entity *leaf = bfq_reparent_leaf_entity_of(entity, ioprio_class);
		struct bfq_queue *bfqq = leaf ? bfq_entity_to_bfqq(leaf) : nullptr;
		if (!bfqq || bfqq == &bfqd->oom_bfqq)
			break; // nothing movable: avoid looping on it
		bfq_bfqq_move(bfqd, bfqq, bfqd->root_group);
	}
	// The loop sees only what is on the active tree, so the entity in service is handled apart.
	if (bfqg->sched_data.in_service_entity)
		bfq_reparent_leaf_entity(bfqd, bfqg->sched_data.in_service_entity, ioprio_class);
}

static void bfq_flush_idle_tree(struct bfq_service_tree *st)
{
	// Deactivation takes the entity off the idle tree and so advances first_idle; the loop depends
	// on that to end.
	struct bfq_entity *entity = st->first_idle;
	for (; entity; entity = st->first_idle)
		__bfq_deactivate_entity(entity, false);
}

// Async queues belong to the group, not to one process. Each is moved to the root group, then the
// group's own reference is dropped; a process still holding the queue finds it there.
extern "C" void bfq_put_async_queues(struct bfq_data *bfqd, struct bfq_group *bfqg)
{
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < IOPRIO_BE_NR; j++) {
			struct bfq_queue **bfqq_ptr = &bfqg->async_bfqq[i][j];
			if (*bfqq_ptr) {
				bfq_bfqq_move(bfqd, *bfqq_ptr, bfqd->root_group);
				bfq_put_queue(*bfqq_ptr);
				*bfqq_ptr = nullptr;
			}
		}
	if (bfqg->async_idle_bfqq) {
		bfq_bfqq_move(bfqd, bfqg->async_idle_bfqq, bfqd->root_group);
		bfq_put_queue(bfqg->async_idle_bfqq);
		bfqg->async_idle_bfqq = nullptr;
	}
}

// Empties a group that goes away, under bfqd->lock. For each class the active queues move to the
// root group and the idle entities are dropped; only then does the group's own entity leave its
// parent's level.
static void bfq_pd_offline(struct blkg_policy_data *pd)
{
	struct bfq_group *bfqg = pd_to_bfqg(pd);
	struct bfq_data *bfqd = bfqg->bfqd;
	struct bfq_entity *entity = bfqg->my_entity;
	unsigned long flags;
	spin_lock_irqsave(&bfqd->lock, flags);
	// Null for the root group, which has no level above it to leave and nowhere else to send its
	// queues.
	if (entity) {
		for (int i = 0; i < BFQ_IOPRIO_CLASSES; i++) {
			struct bfq_service_tree *st = bfqg->sched_data.service_tree + i;
			bfq_reparent_active_queues(bfqd, bfqg, st, i);
			bfq_flush_idle_tree(st);
		}
		__bfq_deactivate_entity(entity, false);
	}
	bfq_put_async_queues(bfqd, bfqg);
	// Set under the same lock as the moves, so that later lookups in bfq_bio_bfqg climb past this
	// group.
	bfqg->online = false;
	spin_unlock_irqrestore(&bfqd->lock, flags);
}

extern "C" void bfq_end_wr_async(struct bfq_data *bfqd)
{
	struct blkcg_gq *blkg;
	list_for_each_entry(blkg, &bfqd->queue->blkg_list, q_node) {
		struct bfq_group *bfqg = blkg_to_bfqg(blkg);
		// The root group is left to the call after the loop, so it is handled once whether or not
		// its blkg is on the list.
		if (bfqg && bfqg != bfqd->root_group)
			bfq_end_wr_async_queues(bfqd, bfqg);
	}
	bfq_end_wr_async_queues(bfqd, bfqd->root_group);
}

// Activating the policy makes the group data for the queue's blkgs, the root's included, which is
// then returned. Null means failure.
extern "C" struct bfq_group *bfq_create_group_hierarchy(struct bfq_data *bfqd, int)
{
	int ret = blkcg_activate_policy(bfqd->queue, &blkcg_policy_bfq);
	if (ret)
		return nullptr;
	return bfqd->queue->root_blkg ? blkg_to_bfqg(bfqd->queue->root_blkg) : nullptr;
}

/* Weights. */

extern "C" void bfq_group_set_weight(struct bfq_group *bfqg, u64 weight, u64 dev_weight)
{
	// A device weight wins over the cgroup's, and 0 stands for none: weight 100 with dev_weight
	// 300 gives 300, with dev_weight 0 it gives 100.
	weight = dev_weight ?: weight;
	bfqg->entity.dev_weight = (int)dev_weight;
	// An unchanged weight raises no prio_changed. A changed one is only staged here, for the
	// engine to apply.
	if ((unsigned short)weight != bfqg->entity.new_weight) {
		bfqg->entity.new_weight = (unsigned short)weight;
		smp_wmb(); // new_weight before prio_changed: the engine reads them the other way
		bfqg->entity.prio_changed = 1;
	}
}

// Sets the cgroup's default and passes it to its group on every device. The dev_weight of 0 also
// removes device weights set earlier.
extern "C" int bfq_io_set_weight_legacy(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	struct bfq_group_data *bfqgd = blkcg_to_bfqgd(blkcg);
	struct blkcg_gq *blkg;
	if (val < BFQ_MIN_WEIGHT || val > BFQ_MAX_WEIGHT)
		return -ERANGE;
	spin_lock_irq(&blkcg->lock);
	bfqgd->weight = (unsigned short)val;
	hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		struct bfq_group *bfqg = blkg_to_bfqg(blkg);
		if (bfqg)
			bfq_group_set_weight(bfqg, val, 0);
	}
	spin_unlock_irq(&blkcg->lock);
	return 0;
}

static u64 bfqg_prfill_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int)
{
	struct bfq_group *bfqg = pd_to_bfqg(pd);
	// Returning 0 without printing leaves out devices that have no weight of their own.
	if (!bfqg->entity.dev_weight)
		return 0;
	return __blkg_prfill_u64(sf, pd, (u64)bfqg->entity.dev_weight);
}

extern "C" int bfq_io_show_weight_legacy(struct seq_file *sf, void *)
{
	struct bfq_group_data *bfqgd = blkcg_to_bfqgd(css_to_blkcg(seq_css(sf)));
	seq_printf(sf, "%u\n", bfqgd ? bfqgd->weight : 0);
	return 0;
}

extern "C" int bfq_io_show_weight(struct seq_file *sf, void *)
{
	struct blkcg *blkcg = css_to_blkcg(seq_css(sf));
	struct bfq_group_data *bfqgd = blkcg_to_bfqgd(blkcg);
	seq_printf(sf, "default %u\n", bfqgd->weight);
	blkcg_print_blkgs(sf, blkcg, bfqg_prfill_weight_device, &blkcg_policy_bfq, 0, false);
	return 0;
}

// A whole text that is one unsigned number in any base, or "default N".
static bool bfq_parse_cgroup_weight(char *buf, u64 *v)
{
	char *end;
	if (!*buf)
		return false;
	if (isdigit((unsigned char)*buf)) {
		unsigned long long n = simple_strtoull(buf, &end, 0);
		// The number must be the whole text. "8:0 300" stops at the colon and is refused, which
		// sends bfq_io_set_weight on to the per-device form. Base 0 takes "0x64" as 100.
		if (!*end) {
			*v = n;
			return true;
		}
		return false;
	}
	if (strncmp(buf, "default", 7) == 0) {
		char *p = skip_spaces(buf + 7);
		if (!isdigit((unsigned char)*p))
			return false;
		*v = simple_strtoull(p, &end, 10);
		return true;
	}
	return false;
}

// Handles "MAJ:MIN N" and "MAJ:MIN default". blkg_conf_prep resolves the device and leaves
// ctx.body at the rest. Once it has succeeded, each way out must pass through blkg_conf_finish.
static ssize_t bfq_io_set_device_weight(struct kernfs_open_file *of, char *buf, size_t nbytes)
{
	struct blkg_conf_ctx ctx;
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct bfq_group *bfqg;
	u64 v;
	int ret = blkg_conf_prep(blkcg, &blkcg_policy_bfq, buf, &ctx);
	if (ret)
		return ret;
	char *body = skip_spaces(ctx.body);
	char *end;
	if (isdigit((unsigned char)*body)) {
		v = simple_strtoull(body, &end, 10);
		// 0 is refused as a number because it is the internal value for no device weight, which is
		// written as "default".
		if (v == 0 || v > BFQ_MAX_WEIGHT) {
			ret = -ERANGE;
			goto finish;
		}
	} else if (!strcmp(bfq_strip(body), "default")) {
		v = 0;
	} else {
		ret = -EINVAL;
		goto finish;
	}
	bfqg = blkg_to_bfqg(ctx.blkg);
	bfq_group_set_weight(bfqg, (u64)bfqg->entity.weight, v);
finish:
	blkg_conf_finish(&ctx);
	return ret ?: (ssize_t)nbytes;
}

extern "C" ssize_t bfq_io_set_weight(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	u64 v;
	// Written values usually end in a newline, which bfq_parse_cgroup_weight would refuse after a
	// plain number.
	buf = bfq_strip(buf);
	if (!*buf)
		return -ERANGE; // no number at all: out of range, as an empty weight
	if (bfq_parse_cgroup_weight(buf, &v)) {
		int ret = bfq_io_set_weight_legacy(of_css(of), nullptr, v);
		return ret ?: (ssize_t)nbytes;
	}
	return bfq_io_set_device_weight(of, buf, nbytes);
}

// The tables are filled at compile time: the image runs no constructors.
static constexpr struct cftype bfq_file(const char *name, int (*show)(struct seq_file *, void *))
{
	struct cftype c = cftype_named(name);
	c.seq_show = show;
	return c;
}

// A weight file: never on the root, which has no weight of its own.
static constexpr struct cftype bfq_weight_file(const char *name, int (*show)(struct seq_file *, void *),
					       ssize_t (*write)(struct kernfs_open_file *, char *, size_t, loff_t),
					       int (*write_u64)(struct cgroup_subsys_state *, struct cftype *, u64))
{
	struct cftype c = bfq_file(name, show);
	c.flags = CFTYPE_NOT_ON_ROOT;
	c.write = write;
	c.write_u64 = write_u64;
	return c;
}

// The empty last entry ends the table.
constinit static struct cftype bfq_blkg_files[] = {
	bfq_weight_file("bfq.weight", bfq_io_show_weight, bfq_io_set_weight, nullptr),
	{},
};

// Not const, because bfq_cgroup_files_set_policy fills in private_ at run time. "bfq.weight" takes
// a plain number here, while "bfq.weight_device" shares the text handlers of the other table.
constinit static struct cftype bfq_blkcg_legacy_files[] = {
	bfq_weight_file("bfq.weight", bfq_io_show_weight_legacy, nullptr, bfq_io_set_weight_legacy),
	bfq_weight_file("bfq.weight_device", bfq_io_show_weight, bfq_io_set_weight, nullptr),
	bfq_file("bfq.io_service_bytes", blkg_print_stat_bytes),
	bfq_file("bfq.io_serviced", blkg_print_stat_ios),
	bfq_file("bfq.io_service_bytes_recursive", blkg_print_stat_bytes_recursive),
	bfq_file("bfq.io_serviced_recursive", blkg_print_stat_ios_recursive),
	{},
};

// No online callback is needed, since bfq_link_bfqg hooks a group to its parents when I/O reaches
// it. Binding reuses bfq_cpd_init and so puts the weight back to the default.
constinit struct blkcg_policy blkcg_policy_bfq = {
	.plid = 0,
	.dfl_cftypes = bfq_blkg_files,
	.legacy_cftypes = bfq_blkcg_legacy_files,
	.cpd_alloc_fn = bfq_cpd_alloc,
	.cpd_init_fn = bfq_cpd_init,
	.cpd_free_fn = bfq_cpd_free,
	.cpd_bind_fn = bfq_cpd_init,
	.pd_alloc_fn = bfq_pd_alloc,
	.pd_init_fn = bfq_pd_init,
	.pd_online_fn = nullptr,
	.pd_offline_fn = bfq_pd_offline,
	.pd_free_fn = bfq_pd_free,
	.pd_reset_stats_fn = bfq_pd_reset_stats,
	.pd_stat_fn = nullptr,
};

// The statistics files select this policy in the core's printers by its slot, known only
// once it is registered.
extern "C" void bfq_cgroup_files_set_policy(int plid)
{
	// Stops at the empty name that ends the table. The weight files get the slot too, though their
	// handlers do not read it.
	for (struct cftype *c = bfq_blkcg_legacy_files; c->name[0]; c++)
		c->private_ = (unsigned long)plid;
}
