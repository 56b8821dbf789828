// The I/O scheduler framework: the registry of scheduler types, a queue's scheduler
// instance, the back-merge hash and sector-sorted trees the schedulers share, the
// generic merge decision for a new bio, the default choice, switching through the
// "scheduler" attribute and the "iosched" directory of a scheduler's tunables.
#include <ombri/blk-mq.h>
#include <ombri/ctype.h>
#include <ombri/elevator.h>
#include <ombri/export.h>
#include <ombri/iocontext.h>
#include <ombri/kernel.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "blk-mq.h"
#include "blk.h"

// Keeps a locked list of scheduler types and ties one of them to a request queue through an
// instance that also holds the merge hash. A bio looking for a merge tries the queue's last merged
// request, then the hash of end sectors, then the scheduler's own hook; a request whose end moved
// has to be hashed again. Looking a type up takes a module reference, which the release of the
// instance gives back. A switch freezes and quiesces the queue, takes the old instance apart
// completely and only then sets up the new one.
static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_list);

/* Back-merge hash: requests keyed by the sector they end at. */

static u64 rq_hash_key(struct request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }

static struct hlist_head *elv_hash_bucket(struct elevator_queue *e, u64 key)
{
	return &e->hash[hash_64(key, ELV_HASH_BITS)];
}

static void __elv_rqhash_del(struct request *rq)
{
	hlist_del_init(&rq->hash);
	rq->rq_flags &= ~RQF_HASHED;
}

// Tolerates a request that is not hashed, such as one elv_rqhash_find has already dropped as
// unmergeable.
void elv_rqhash_del(struct request_queue *, struct request *rq)
{
	if (ELV_ON_HASH(rq))
		__elv_rqhash_del(rq);
}
EXPORT_SYMBOL_GPL(elv_rqhash_del);

void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	// The request has one hash node, so it can sit in one bucket only; linking it a second time
	// would corrupt the lists.
	BUG_ON(ELV_ON_HASH(rq));
	hlist_add_head(&rq->hash, elv_hash_bucket(e, rq_hash_key(rq)));
	rq->rq_flags |= RQF_HASHED;
}
EXPORT_SYMBOL_GPL(elv_rqhash_add);

// Needed once the end sector has changed: a request at sector 100 with 8 sectors is filed under
// 108, and after growing to 16 sectors it must be found under 116. Removal works from the node
// itself, so the old key need not be known.
void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
	__elv_rqhash_del(rq);
	elv_rqhash_add(q, rq);
}

// Returns a request that ends exactly where offset begins, or null. Different keys can share a
// bucket, so the key is compared again, and because stale entries are unlinked on the way the walk
// must be the deletion-safe kind. The hash lives in the instance, so a scheduler must be attached.
struct request *elv_rqhash_find(struct request_queue *q, u64 offset)
{
	struct elevator_queue *e = q->elevator;
	struct hlist_node *next;
	struct request *rq;
	hlist_for_each_entry_safe(rq, next, elv_hash_bucket(e, offset), hash) {
		BUG_ON(!ELV_ON_HASH(rq));
		// A request that can no longer take merges only costs later look-ups.
		if (unlikely(!rq_mergeable(rq))) {
			__elv_rqhash_del(rq);
			continue;
		}
		if (rq_hash_key(rq) == offset)
			return rq;
	}
	return nullptr;
}

/* Sector-sorted trees. */

void elv_rb_add(struct rb_root *root, struct request *rq)
{
	// p addresses the link to fill, not a node, so an empty tree and a free child slot are handled
	// alike.
	struct rb_node **p = &root->rb_node;
	struct rb_node *parent = nullptr;
	while (*p) {
		parent = *p;
		struct request *__rq = rb_entry(parent, struct request, rb_node);
		// Equal sectors go right: a later request stays behind an earlier one.
		if (blk_rq_pos(rq) < blk_rq_pos(__rq))
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&rq->rb_node, parent, p);
	rb_insert_color(&rq->rb_node, root);
}
EXPORT_SYMBOL(elv_rb_add);

void elv_rb_del(struct rb_root *root, struct request *rq)
{
	BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
	rb_erase(&rq->rb_node, root);
	// Marking the node empty lets the check above catch a second removal.
	RB_CLEAR_NODE(&rq->rb_node);
}
EXPORT_SYMBOL(elv_rb_del);

// Matches the start sector only: a request covering sectors 100 to 107 is found by 100 and not by
// 104. Passing the sector just after a bio therefore finds a request the bio could be put in front
// of.
struct request *elv_rb_find(struct rb_root *root, u64 sector)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		struct request *rq = rb_entry(n, struct request, rb_node);
		if (sector < blk_rq_pos(rq))
			n = n->rb_left;
		else if (sector > blk_rq_pos(rq))
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}
EXPORT_SYMBOL(elv_rb_find);

// The neighbour in sector order, which need not be adjacent on the disk; null when rq comes first.
// The request must be in a tree.
struct request *elv_rb_former_request(struct request_queue *, struct request *rq)
{
	struct rb_node *rbprev = rb_prev(&rq->rb_node);
	return rbprev ? rb_entry_rq(rbprev) : nullptr;
}
EXPORT_SYMBOL(elv_rb_former_request);

struct request *elv_rb_latter_request(struct request_queue *, struct request *rq)
{
	struct rb_node *rbnext = rb_next(&rq->rb_node);
	return rbnext ? rb_entry_rq(rbnext) : nullptr;
}
EXPORT_SYMBOL(elv_rb_latter_request);

/* Merge decisions. */

bool elv_bio_merge_ok(struct request *rq, struct bio *bio)
{
	// The generic check comes first, so a scheduler's hook can narrow what is allowed but not
	// permit what was refused here.
	if (!blk_rq_merge_ok(rq, bio))
		return false;
	struct elevator_queue *e = rq->q->elevator;
	if (e && e->type->ops.allow_merge)
		return e->type->ops.allow_merge(rq->q, rq, bio);
	return true;
}
EXPORT_SYMBOL(elv_bio_merge_ok);

enum elv_merge elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;
	if (blk_queue_nomerges(q) || !bio_mergeable(bio))
		return ELEVATOR_NO_MERGE;
	// The request the last bio went into is the likeliest target of the next one.
	struct request *last = (struct request *)q->last_merge;
	if (last && elv_bio_merge_ok(last, bio)) {
		enum elv_merge ret = blk_try_merge(last, bio);
		if (ret != ELEVATOR_NO_MERGE) {
			*req = last;
			return ret;
		}
	}
	// With this setting only the single try against the last merged request is made; the hash and
	// the scheduler are not asked.
	if (blk_queue_noxmerges(q))
		return ELEVATOR_NO_MERGE;
	// A hit ends at the bio's first sector, so no further position check is needed: a request at
	// 100 with 8 sectors matches a bio that starts at 108.
	struct request *rq = elv_rqhash_find(q, bio->bi_iter.bi_sector);
	if (rq && elv_bio_merge_ok(rq, bio)) {
		*req = rq;
		if (blk_discard_mergable(rq))
			return ELEVATOR_DISCARD_MERGE;
		return ELEVATOR_BACK_MERGE;
	}
	// The hash knows only where requests end, so a front merge has to be found by the scheduler.
	if (e && e->type->ops.request_merge)
		return (enum elv_merge)e->type->ops.request_merge(q, req, bio);
	return ELEVATOR_NO_MERGE;
}

// Called after a bio went into rq. Only a back merge moves the end sector and so the hash key: 8
// sectors put in front of a request at 100 with 8 sectors make it 92 with 16, which still ends at
// 108.
void elv_merged_request(struct request_queue *q, struct request *rq, enum elv_merge type)
{
	struct elevator_queue *e = q->elevator;
	if (e->type->ops.request_merged)
		e->type->ops.request_merged(q, rq, type);
	if (type == ELEVATOR_BACK_MERGE)
		elv_rqhash_reposition(q, rq);
	q->last_merge = rq;
}

// Called after next was joined to the end of rq, which now ends where next did, so rq is rehashed
// in every case.
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	struct elevator_queue *e = q->elevator;
	if (e->type->ops.requests_merged)
		e->type->ops.requests_merged(q, rq, next);
	elv_rqhash_reposition(q, rq);
	q->last_merge = rq;
}

// Tries to append rq to a request that is already queued. True means its contents now belong to
// another request.
bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq)
{
	if (blk_queue_nomerges(q))
		return false;
	struct request *last = (struct request *)q->last_merge;
	if (last && blk_attempt_req_merge(q, last, rq))
		return true;
	if (blk_queue_noxmerges(q))
		return false;
	bool ret = false;
	// A request that grew may now reach the next one: keep going while merges happen.
	for (;;) {
		// With requests at 0 and 8 queued and rq at 16, each 8 sectors long, the one at 8 takes
		// rq, then the one at 0 takes that one. The next look-up wants a request ending at 0,
		// finds none and ends the loop.
		struct request *__rq = elv_rqhash_find(q, blk_rq_pos(rq));
		if (!__rq || !blk_attempt_req_merge(q, __rq, rq))
			break;
		ret = true;
		rq = __rq;
	}
	return ret;
}

struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.next_request)
		return e->type->ops.next_request(q, rq);
	return nullptr;
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->type->ops.former_request)
		return e->type->ops.former_request(q, rq);
	return nullptr;
}

/* The registry. */

static bool elevator_match(const struct elevator_type *e, const char *name, unsigned int required_features)
{
	// Every required bit must be present: if 0x1 is required, features 0x3 pass and 0x2 fail.
	// Passing 0 makes this a pure comparison of name and alias.
	if ((e->elevator_features & required_features) != required_features)
		return false;
	if (!strcmp(e->elevator_name, name))
		return true;
	return e->elevator_alias && !strcmp(e->elevator_alias, name);
}

// The caller holds elv_list_lock, and must take a module reference before dropping it if the type
// is to be used afterwards.
static struct elevator_type *elevator_find(const char *name, unsigned int required_features)
{
	struct elevator_type *e;
	list_for_each_entry(e, &elv_list, list) {
		if (elevator_match(e, name, required_features))
			return e;
	}
	return nullptr;
}

static void elevator_put(struct elevator_type *e) { module_put(e->elevator_owner); }

// The type comes back with a module reference that the caller passes on to an instance or drops
// with elevator_put. Null covers an unknown name, missing features and a module that is being
// unloaded.
static struct elevator_type *elevator_get(struct request_queue *q, const char *name, bool try_loading)
{
	spin_lock(&elv_list_lock);
	struct elevator_type *e = elevator_find(name, q->required_elevator_features);
	if (!e && try_loading) {
		// Loading a module sleeps, and the loaded module takes this same lock in elv_register. The
		// list may have changed meanwhile, so the search starts over.
		spin_unlock(&elv_list_lock);
		request_module("%s-iosched", name);
		spin_lock(&elv_list_lock);
		e = elevator_find(name, q->required_elevator_features);
	}
	// Taken before the lock is dropped, so the type cannot be unregistered between being found and
	// being pinned.
	if (e && !try_module_get(e->elevator_owner))
		e = nullptr;
	spin_unlock(&elv_list_lock);
	return e;
}

int elv_register(struct elevator_type *e)
{
	if (e->icq_size) {
		if (WARN_ON(e->icq_size < sizeof(struct io_cq)) || WARN_ON(e->icq_align < __alignof__(struct io_cq)))
			return -EINVAL;
		snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
		// Creating a cache can sleep, so it is done before the spinlock is taken and undone if the
		// name turns out to be in use.
		e->icq_cache = kmem_cache_create(e->icq_cache_name, (unsigned)e->icq_size, (unsigned)e->icq_align, 0,
						 nullptr);
		if (!e->icq_cache)
			return -ENOMEM;
	}
	spin_lock(&elv_list_lock);
	if (elevator_find(e->elevator_name, 0)) {
		spin_unlock(&elv_list_lock);
		kmem_cache_destroy(e->icq_cache);
		e->icq_cache = nullptr;
		return -EBUSY;
	}
	list_add_tail(&e->list, &elv_list);
	spin_unlock(&elv_list_lock);
	pr_info("io scheduler %s registered\n", e->elevator_name);
	return 0;
}
EXPORT_SYMBOL_GPL(elv_register);

void elv_unregister(struct elevator_type *e)
{
	spin_lock(&elv_list_lock);
	list_del_init(&e->list);
	spin_unlock(&elv_list_lock);
	// Per-task links go back to the cache through RCU callbacks.
	if (e->icq_cache) {
		// Waits for the callbacks already queued; otherwise one could free an object into a
		// destroyed cache.
		rcu_barrier();
		kmem_cache_destroy(e->icq_cache);
		e->icq_cache = nullptr;
	}
}
EXPORT_SYMBOL_GPL(elv_unregister);

/* The instance and its "iosched" directory. */

static ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
	if (!entry->show)
		return -EIO;
	// elevator_exit holds the same mutex while it takes the scheduler down, so a tunable's handler
	// does not run in the middle of that.
	mutex_lock(&e->sysfs_lock);
	ssize_t error = e->type ? entry->show(e, page) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return error;
}

static ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
	if (!entry->store)
		return -EIO;
	mutex_lock(&e->sysfs_lock);
	ssize_t error = e->type ? entry->store(e, page, length) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return error;
}

static const struct sysfs_ops elv_sysfs_ops = {
	.show = elv_attr_show,
	.store = elv_attr_store,
};

// Runs when the last kobject reference goes, which may be after elevator_exit. The module stays
// pinned until then because e->type lives in it.
static void elevator_release(struct kobject *kobj)
{
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
	elevator_put(e->type);
	kfree(e);
}

static const struct kobj_type elv_ktype = {
	.release = elevator_release,
	.sysfs_ops = &elv_sysfs_ops,
	.default_attrs = nullptr,
	.default_groups = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
	.get_ownership = nullptr,
	.reserved = {},
};

// Takes no module reference of its own, although elevator_release drops one: the caller must
// already hold the reference that the instance takes over.
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = (struct elevator_queue *)kzalloc_node(sizeof(*eq), GFP_KERNEL, q->node);
	if (unlikely(!eq))
		return nullptr;
	eq->type = e;
	kobject_init(&eq->kobj, &elv_ktype);
	mutex_init(&eq->sysfs_lock);
	for (auto &h : eq->hash)
		INIT_HLIST_HEAD(&h);
	return eq;
}
EXPORT_SYMBOL(elevator_alloc);

void elevator_exit(struct request_queue *q, struct elevator_queue *e)
{
	// The scheduler tags go with the scheduler whether or not it has an exit of its own.
	mutex_lock(&e->sysfs_lock);
	blk_mq_exit_sched(q, e);
	mutex_unlock(&e->sysfs_lock);
	// Done after the unlock, because this may free the memory that holds the mutex.
	kobject_put(&e->kobj);
}

int elv_register_queue(struct request_queue *q, bool uevent)
{
	struct elevator_queue *e = q->elevator;
	int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
	if (!error) {
		struct elv_fs_entry *attr = e->type->elevator_attrs;
		if (attr) {
			while (attr->attr.name) {
				// A file that cannot be created ends the loop but is not reported: the scheduler
				// runs on with fewer tunables shown.
				if (sysfs_create_file(&e->kobj, &attr->attr))
					break;
				attr++;
			}
		}
		if (uevent)
			kobject_uevent(&e->kobj, KOBJ_ADD);
		e->registered = 1;
	}
	return error;
}

void elv_unregister_queue(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;
	if (e && e->registered) {
		kobject_uevent(&e->kobj, KOBJ_REMOVE);
		kobject_del(&e->kobj);
		e->registered = 0;
	}
}

/* Choosing and switching. */

bool elv_support_iosched(struct request_queue *q)
{
	if (!queue_is_mq(q) || (q->tag_set && (q->tag_set->flags & BLK_MQ_F_NO_SCHED)))
		return false;
	return true;
}

static void elevator_detach(struct request_queue *q)
{
	struct elevator_queue *old = q->elevator;
	if (old->registered)
		elv_unregister_queue(q);
	// The per-task links and the requests go while q->elevator still points at the instance they
	// belong to; the pointer is cleared last.
	ioc_clear_queue(q);
	blk_mq_sched_free_requests(q);
	elevator_exit(q, old);
	q->elevator = nullptr;
}

// The caller must have frozen and quiesced the queue, as elevator_switch does. A null new_e leaves
// the queue without a scheduler. The old one is gone before the new one is tried, so a failure
// does not bring it back.
int elevator_switch_mq(struct request_queue *q, struct elevator_type *new_e)
{

	if (q->elevator)
		elevator_detach(q);
	int ret = blk_mq_init_sched(q, new_e);
	if (ret)
		return ret;
	if (new_e) {
		ret = elv_register_queue(q, true);
		if (ret) {
			elevator_detach(q);
			return ret;
		}
	}
	return 0;
}

// Queues with several hardware queues get no default scheduler. For the others mq-deadline is used
// only if it is already registered, since no module load is tried.
static struct elevator_type *elevator_get_default(struct request_queue *q)
{
	if (q->nr_hw_queues != 1)
		return nullptr;
	return elevator_get(q, "mq-deadline", false);
}

static struct elevator_type *elevator_get_by_features(struct request_queue *q)
{
	struct elevator_type *e, *found = nullptr;
	spin_lock(&elv_list_lock);
	list_for_each_entry(e, &elv_list, list) {
		if ((e->elevator_features & q->required_elevator_features) == q->required_elevator_features) {
			found = e;
			break;
		}
	}
	if (found && !try_module_get(found->elevator_owner))
		found = nullptr;
	spin_unlock(&elv_list_lock);
	return found;
}

void elevator_init_mq(struct request_queue *q)
{
	if (!elv_support_iosched(q))
		return;
	WARN_ON_ONCE(blk_queue_registered(q));
	if (unlikely(q->elevator))
		return;
	struct elevator_type *e = q->required_elevator_features ? elevator_get_by_features(q) : elevator_get_default(q);
	if (!e)
		return;
	// Freezing waits for requests in flight and quiescing stops dispatch, so no request meets a
	// half-installed scheduler.
	blk_mq_freeze_queue(q);
	blk_mq_quiesce_queue(q);
	int err = blk_mq_init_sched(q, e);
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
	if (err) {
		pr_warn("\"%s\" elevator initialization failed, falling back to \"none\"\n", e->elevator_name);
		elevator_put(e);
	}
}

static int elevator_switch(struct request_queue *q, struct elevator_type *new_e)
{
	blk_mq_freeze_queue(q);
	blk_mq_quiesce_queue(q);
	int err = elevator_switch_mq(q, new_e);
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
	return err;
}

static int __elevator_change(struct request_queue *q, const char *name)
{
	if (!blk_queue_registered(q))
		return -ENOENT;
	// Any text that starts with "none" asks for no scheduler.
	if (!strncmp(name, "none", 4)) {
		if (!q->elevator)
			return 0;
		return elevator_switch(q, nullptr);
	}
	char elevator_name[ELV_NAME_MAX];
	// Text written to sysfs usually ends in a newline: "mq-deadline\n" is trimmed to "mq-deadline"
	// before the look-up.
	snprintf(elevator_name, sizeof(elevator_name), "%s", name);
	char *start = skip_spaces(elevator_name);
	size_t len = strlen(start);
	while (len && isspace((unsigned char)start[len - 1]))
		start[--len] = 0;
	struct elevator_type *e = elevator_get(q, start, true);
	if (!e)
		return -EINVAL;
	// The active scheduler answers to its name or its alias. Nothing is switched then, so the
	// reference just taken goes back.
	if (q->elevator && elevator_match(q->elevator->type, start, 0)) {
		elevator_put(e);
		return 0;
	}
	return elevator_switch(q, e);
}

ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count)
{
	// A queue that cannot have a scheduler accepts the write and ignores it, reporting all bytes
	// as used.
	if (!elv_support_iosched(q))
		return (ssize_t)count;
	int ret = __elevator_change(q, page);
	return ret ? ret : (ssize_t)count;
}

// The active choice stands in brackets. With mq-deadline as the only registered type the line is
// "[mq-deadline] none" when it is active and "[none] mq-deadline " when it is not.
ssize_t elv_iosched_show(struct request_queue *q, char *page)
{
	struct elevator_queue *e = q->elevator;
	struct elevator_type *elv = e ? e->type : nullptr;
	ssize_t len = 0;
	if (!queue_is_mq(q))
		return sprintf(page, "none\n");
	if (!e)
		len += sprintf(page + len, "[none] ");
	spin_lock(&elv_list_lock);
	struct elevator_type *__e;
	list_for_each_entry(__e, &elv_list, list) {
		if (elv && elevator_match(elv, __e->elevator_name, 0)) {
			len += sprintf(page + len, "[%s] ", elv->elevator_name);
			continue;
		}
		if (elv_support_iosched(q) &&
		    (__e->elevator_features & q->required_elevator_features) == q->required_elevator_features)
			len += sprintf(page + len, "%s ", __e->elevator_name);
	}
	spin_unlock(&elv_list_lock);
	if (e)
		len += sprintf(page + len, "none");
	len += sprintf(page + len, "\n");
	return len;
}
