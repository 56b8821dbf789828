// Backing devices: allocation, registration under a name and a never-reused id, lookup
// by id, unregistration and release; their writeback structures' set-up and tear-down,
// congestion and its waits, and the writeback workqueue.
#include <ombri/backing-dev.h>
#include <ombri/writeback.h>
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/kdev_t.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/panic.h>
#include <asm/page.h>

// Runs a backing device from allocation to its last reference. bdi_alloc_node returns a set-up
// record with one reference; registration adds the sysfs device, marks the writeback structure
// registered and makes the record findable by id. Unregistering goes the other way: lookups end
// first, then the flusher, then the device, while the memory stays until the last bdi_put.
// bdi_lock guards the id tree and the device list, and cgwb_tree_lock the congestion trees and
// writeback lists. Congestion is counted across devices, so waiters share one queue per direction.
// default_bdi_init must come before flusher work is queued, since it creates bdi_wq.
struct backing_dev_info noop_backing_dev_info;
struct workqueue_struct *bdi_wq;
DEFINE_SPINLOCK(bdi_lock);
LIST_HEAD(bdi_list);

namespace {

// Guards every congestion tree; a leaf lock taken with interrupts off.
DEFINE_SPINLOCK(cgwb_tree_lock);
struct rb_root bdi_id_tree = RB_ROOT;
// The last id handed out, changed under bdi_lock. It is incremented before use, so the first
// device gets 1 and a lookup of 0 finds nothing.
u64 bdi_id_cursor;

struct wait_queue_head congestion_wqh[2];
// Counts congestion records with their bit set, not waiters. As with the queues above, the index
// is the sync argument, which must be 0 or 1.
atomic_t nr_wb_congested[2];

// Either sets up everything or undoes its own work and returns a negative error, so wb_teardown
// must not follow a failure.
int wb_setup(struct bdi_writeback *wb, struct backing_dev_info *bdi, int blkcg_id, gfp_t gfp)
{
	memset(wb, 0, sizeof(*wb));
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	INIT_LIST_HEAD(&wb->b_dirty);
	INIT_LIST_HEAD(&wb->b_io);
	INIT_LIST_HEAD(&wb->b_more_io);
	INIT_LIST_HEAD(&wb->b_dirty_time);
	spin_lock_init(&wb->list_lock);
	// A new device is assumed to write 100 MiB/s until measured.
	wb->bw_time_stamp = jiffies;
	// In pages per second: with 4 KiB pages, 25600 * 4096 bytes is 100 MiB.
	wb->balanced_dirty_ratelimit = 25600;
	wb->dirty_ratelimit = 25600;
	wb->write_bandwidth = 25600;
	wb->avg_write_bandwidth = 25600;
	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
	wb->dwork.timer.flags |= TIMER_IRQSAFE;
	INIT_LIST_HEAD(&wb->bdi_node);

	int err = -ENOMEM;
	int i = 0;
	wb->congested = wb_congested_get_create(bdi, blkcg_id, gfp);
	if (!wb->congested)
		return -ENOMEM;
	err = fprop_local_init_percpu(&wb->completions, gfp);
	if (err)
		goto out_put_cong;
	// The index is declared above the first goto because C++ forbids jumping over its
	// initialisation, and the unwinding below needs its value.
	for (; i < NR_WB_STAT_ITEMS; i++) {
		err = percpu_counter_init(&wb->stat[i], 0, gfp);
		if (err)
			goto out_destroy_stat;
	}
	return 0;

out_destroy_stat:
	// Destroys just the counters that were set up: if number 2 failed, i is 2 and the loop frees 1
	// and then 0.
	while (i--)
		percpu_counter_destroy(&wb->stat[i]);
	fprop_local_destroy_percpu(&wb->completions);
out_put_cong:
	wb_congested_put(wb->congested);
	return err;
}

// The flusher must already be stopped, because work that runs later would use the counters freed
// here.
void wb_teardown(struct bdi_writeback *wb)
{
	WARN_ON(delayed_work_pending(&wb->dwork));
	for (int i = 0; i < NR_WB_STAT_ITEMS; i++)
		percpu_counter_destroy(&wb->stat[i]);
	fprop_local_destroy_percpu(&wb->completions);
	wb_congested_put(wb->congested);
}

// Stops a structure: no flusher is queued after this, and the one that runs now drains
// the work list of a structure that is no longer registered.
void wb_stop(struct bdi_writeback *wb)
{
	// wb_wakeup_delayed tests the same bit and queues under this lock. Once the bit is cleared
	// here, it can't queue the work again.
	spin_lock_bh(&wb->work_lock);
	if (!test_and_clear_bit(WB_registered, &wb->state)) {
		spin_unlock_bh(&wb->work_lock);
		return;
	}
	spin_unlock_bh(&wb->work_lock);
	unsigned long flags;
	spin_lock_irqsave(&cgwb_tree_lock, flags);
	list_del_rcu(&wb->bdi_node);
	spin_unlock_irqrestore(&cgwb_tree_lock, flags);
	// Pulls a pending timer forward to now, so the flush below waits for the final run and not for
	// the whole writeback interval.
	mod_delayed_work(bdi_wq, &wb->dwork, 0);
	flush_delayed_work(&wb->dwork);
	WARN_ON(!list_empty(&wb->work_list));
}

// Expects a zeroed record, from kzalloc or static storage: only the embedded wb is cleared here,
// and fields such as owner and id are left as they come.
int bdi_setup(struct backing_dev_info *bdi)
{
	bdi->dev = NULL;
	kref_init(&bdi->refcnt);
	bdi->min_ratio = 0;
	// 100 percent and the full fraction below state the same limit, which is no cap on the
	// device's share.
	bdi->max_ratio = 100;
	bdi->max_prop_frac = FPROP_FRAC_BASE;
	INIT_LIST_HEAD(&bdi->bdi_list);
	INIT_LIST_HEAD(&bdi->wb_list);
	init_waitqueue_head(&bdi->wb_waitq);
	bdi->cgwb_congested_tree = RB_ROOT;
	mutex_init(&bdi->cgwb_release_mutex);
	init_rwsem(&bdi->wb_switch_rwsem);
	timer_setup(&bdi->laptop_mode_wb_timer, laptop_mode_timer_fn, 0);
	return wb_setup(&bdi->wb, bdi, 1, GFP_KERNEL);
}

void bdi_free(struct kref *ref)
{
	// Runs when the last reference goes. A device still registered is unregistered first, since
	// its flusher has to drain before the teardown frees what it uses.
	struct backing_dev_info *bdi = container_of(ref, struct backing_dev_info, refcnt);
	if (test_bit(WB_registered, &bdi->wb.state))
		bdi_unregister(bdi);
	WARN_ON_ONCE(bdi->dev);
	wb_teardown(&bdi->wb);
	// A congestion record that outlives its device forgets it.
	unsigned long flags;
	spin_lock_irqsave(&cgwb_tree_lock, flags);
	// The device's own reference went with wb_teardown, so records left in the tree are held by
	// others. With __bdi cleared, their last wb_congested_put skips the tree, which is about to be
	// freed.
	while (struct rb_node *rbn = bdi->cgwb_congested_tree.rb_node) {
		auto *c = rb_entry(rbn, struct bdi_writeback_congested, rb_node);
		rb_erase(rbn, &bdi->cgwb_congested_tree);
		c->__bdi = NULL;
	}
	spin_unlock_irqrestore(&cgwb_tree_lock, flags);
	kfree(bdi);
}

} // namespace

struct backing_dev_info *bdi_alloc_node(gfp_t gfp, int node)
{
	(void)node;
	auto *bdi = (struct backing_dev_info *)kzalloc(sizeof(struct backing_dev_info), gfp);
	if (!bdi)
		return NULL;
	if (bdi_setup(bdi)) {
		// Plain kfree and not bdi_put: wb_setup has already undone its part, and bdi_free would
		// tear it down again.
		kfree(bdi);
		return NULL;
	}
	return bdi;
}

int bdi_register_va(struct backing_dev_info *bdi, const char *fmt, va_list args)
{
	// Registering a registered device succeeds without change: it keeps its first name and id.
	if (bdi->dev)
		return 0;
	vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
	// The finished name goes through "%s" so that a percent sign in it is not read as a format.
	struct device *dev = device_create(bdi_class, NULL, MKDEV(0, 0), bdi, "%s", bdi->dev_name);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);

	unsigned long flags;
	spin_lock_irqsave(&cgwb_tree_lock, flags);
	// The list is changed under cgwb_tree_lock, the lock wb_stop takes to remove the entry.
	list_add_tail_rcu(&bdi->wb.bdi_node, &bdi->wb_list);
	spin_unlock_irqrestore(&cgwb_tree_lock, flags);
	bdi->dev = dev;
	set_bit(WB_registered, &bdi->wb.state);

	spin_lock_bh(&bdi_lock);
	// The id is set before the record is linked, as the walk below orders by it. Ids don't repeat,
	// so the walk needs no case for equality.
	bdi->id = ++bdi_id_cursor;
	struct rb_node **p = &bdi_id_tree.rb_node, *parent = NULL;
	while (*p) {
		parent = *p;
		auto *b = rb_entry(parent, struct backing_dev_info, rb_node);
		p = bdi->id < b->id ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&bdi->rb_node, parent, p);
	rb_insert_color(&bdi->rb_node, &bdi_id_tree);
	list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	spin_unlock_bh(&bdi_lock);
	return 0;
}

int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = bdi_register_va(bdi, fmt, args);
	va_end(args);
	return ret;
}

int bdi_register_owner(struct backing_dev_info *bdi, struct device *owner)
{
	// The name is the owner's device number, for example "8:16" for major 8 and minor 16.
	int rc = bdi_register(bdi, "%u:%u", MAJOR(owner->devt), MINOR(owner->devt));
	if (rc)
		return rc;
	// Registered twice for owners: the caller's mistake, shown (the new owner is kept).
	WARN_ON(bdi->owner);
	bdi->owner = owner;
	// Keeps the owner alive until bdi_unregister puts it.
	get_device(owner);
	return 0;
}

// Each step checks its own state, so bdi_free can unregister a device and a repeated call finds
// nothing left to undo. It sleeps, both for the grace period and for the flusher, so it can't be
// called with a spinlock held.
void bdi_unregister(struct backing_dev_info *bdi)
{
	spin_lock_bh(&bdi_lock);
	// dev tells whether the record was linked; erasing a node that never entered the tree would
	// corrupt it.
	if (bdi->dev) {
		rb_erase(&bdi->rb_node, &bdi_id_tree);
		list_del_rcu(&bdi->bdi_list);
	}
	spin_unlock_bh(&bdi_lock);
	// No lookup may still see it when the caller lets it go.
	synchronize_rcu_expedited();
	wb_stop(&bdi->wb);
	// The global sum of minimum ratios gets this device's share back.
	if (bdi->min_ratio)
		bdi_set_min_ratio(bdi, 0);
	if (bdi->dev) {
		device_unregister(bdi->dev);
		bdi->dev = NULL;
	}
	if (bdi->owner) {
		put_device(bdi->owner);
		bdi->owner = NULL;
	}
}

void bdi_put(struct backing_dev_info *bdi) { kref_put(&bdi->refcnt, bdi_free); }

struct backing_dev_info *bdi_get_by_id(u64 id)
{
	struct backing_dev_info *found = NULL;
	spin_lock_bh(&bdi_lock);
	for (struct rb_node *n = bdi_id_tree.rb_node; n;) {
		auto *b = rb_entry(n, struct backing_dev_info, rb_node);
		if (id < b->id) {
			n = n->rb_left;
		} else if (id > b->id) {
			n = n->rb_right;
		} else {
			// Taken before the lock is dropped, so unregistering can't let the record go in
			// between. The caller owes a bdi_put.
			kref_get(&b->refcnt);
			found = b;
			break;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return found;
}

const char *bdi_dev_name(struct backing_dev_info *bdi)
{
	if (!bdi || !bdi->dev)
		return "(unknown)";
	return bdi->dev_name;
}

/* ---- congestion ---- */

void set_wb_congested(struct bdi_writeback_congested *congested, int sync)
{
	unsigned long bit = sync ? WB_sync_congested : WB_async_congested;
	// Just the change from clear to set is counted, so setting a congested record again leaves the
	// count right for the matching clear.
	if (!test_and_set_bit(bit, &congested->state))
		atomic_inc(&nr_wb_congested[sync]);
}

void clear_wb_congested(struct bdi_writeback_congested *congested, int sync)
{
	unsigned long bit = sync ? WB_sync_congested : WB_async_congested;
	if (test_and_clear_bit(bit, &congested->state))
		atomic_dec(&nr_wb_congested[sync]);
	// Pairs with the waiter's queueing: either it sees the clear bit or we see it queued.
	smp_mb__after_atomic();
	if (waitqueue_active(&congestion_wqh[sync]))
		wake_up(&congestion_wqh[sync]);
}

namespace {

// Sleeps once and does not check congestion again: a clear on any device in this direction ends
// the wait early. Returns the jiffies left, or 0 when the timeout ran out.
long congestion_sleep(int sync, long timeout)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&congestion_wqh[sync], &wait, TASK_UNINTERRUPTIBLE);
	long ret = io_schedule_timeout(timeout);
	finish_wait(&congestion_wqh[sync], &wait);
	return ret;
}

} // namespace

long congestion_wait(int sync, long timeout) { return congestion_sleep(sync, timeout); }

// Returns without sleeping when no record is congested in this direction. The result is still the
// time left: a timeout of 25 with no tick passed gives 25.
long wait_iff_congested(int sync, long timeout)
{
	unsigned long start = jiffies;
	if (atomic_read(&nr_wb_congested[sync]) == 0) {
		long left = timeout - (long)(jiffies - start);
		return left < 0 ? 0 : left;
	}
	return congestion_sleep(sync, timeout);
}

// Returns the record for this device and id with a reference for the caller, or NULL without
// memory. The allocation is done outside the spinlock because gfp may allow sleeping, so the tree
// must be searched again afterwards.
struct bdi_writeback_congested *wb_congested_get_create(struct backing_dev_info *bdi, int blkcg_id, gfp_t gfp)
{
	struct bdi_writeback_congested *new_congested = NULL, *congested;
	unsigned long flags;
retry:
	spin_lock_irqsave(&cgwb_tree_lock, flags);
	struct rb_node **node = &bdi->cgwb_congested_tree.rb_node, *parent = NULL;
	while (*node) {
		parent = *node;
		congested = rb_entry(parent, struct bdi_writeback_congested, rb_node);
		// Larger ids go left, so the tree is in descending order; the insertion relies on this
		// same walk.
		if (congested->blkcg_id < blkcg_id) {
			node = &parent->rb_left;
		} else if (congested->blkcg_id > blkcg_id) {
			node = &parent->rb_right;
		} else {
			refcount_inc(&congested->refcnt);
			spin_unlock_irqrestore(&cgwb_tree_lock, flags);
			// Another caller inserted the same id while this one allocated, so the spare is
			// dropped. On the first pass it is NULL, which kfree ignores.
			kfree(new_congested);
			return congested;
		}
	}
	if (new_congested) {
		rb_link_node(&new_congested->rb_node, parent, node);
		rb_insert_color(&new_congested->rb_node, &bdi->cgwb_congested_tree);
		spin_unlock_irqrestore(&cgwb_tree_lock, flags);
		return new_congested;
	}
	spin_unlock_irqrestore(&cgwb_tree_lock, flags);

	new_congested = (struct bdi_writeback_congested *)kzalloc(sizeof(*new_congested), gfp);
	if (!new_congested)
		return NULL;
	// This one reference is the caller's. The tree holds none, which is why the last put has to
	// erase the node.
	refcount_set(&new_congested->refcnt, 1);
	new_congested->__bdi = bdi;
	new_congested->blkcg_id = blkcg_id;
	goto retry;
}

void wb_congested_put(struct bdi_writeback_congested *congested)
{
	unsigned long flags;
	spin_lock_irqsave(&cgwb_tree_lock, flags);
	// Dropped under the tree lock, so wb_congested_get_create can't find a record whose count has
	// reached zero.
	if (!refcount_dec_and_test(&congested->refcnt)) {
		spin_unlock_irqrestore(&cgwb_tree_lock, flags);
		return;
	}
	if (congested->__bdi) {
		rb_erase(&congested->rb_node, &congested->__bdi->cgwb_congested_tree);
		congested->__bdi = NULL;
	}
	spin_unlock_irqrestore(&cgwb_tree_lock, flags);
	kfree(congested);
}

void wb_wakeup_delayed(struct bdi_writeback *wb)
{
	// The interval is in hundredths of a second: 500 becomes 5000 ms.
	unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
	spin_lock_bh(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		queue_delayed_work(bdi_wq, &wb->dwork, timeout);
	spin_unlock_bh(&wb->work_lock);
}

/* ---- attribute files ---- */

ssize_t bdi_read_ahead_kb_show(struct backing_dev_info *bdi, char *buf)
{
	// Pages to KiB: with 4 KiB pages the shift is 2, so 32 pages read as 128.
	return scnprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)(bdi->ra_pages << (PAGE_SHIFT - 10)));
}

ssize_t bdi_read_ahead_kb_store(struct backing_dev_info *bdi, const char *buf, size_t count)
{
	unsigned long long kb;
	int ret = kstrtoull(buf, 10, &kb);
	if (ret < 0)
		return ret;
	// Rounds down to whole pages: with 4 KiB pages, 130 stores 32 pages and reads back as 128, and
	// anything below 4 stores 0.
	bdi->ra_pages = (unsigned long)(kb >> (PAGE_SHIFT - 10));
	return (ssize_t)count;
}

ssize_t bdi_min_ratio_show(struct backing_dev_info *bdi, char *buf)
{
	return scnprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)bdi->min_ratio);
}

ssize_t bdi_min_ratio_store(struct backing_dev_info *bdi, const char *buf, size_t count)
{
	unsigned int ratio;
	int ret = kstrtouint(buf, 10, &ratio);
	if (ret < 0)
		return ret;
	ret = bdi_set_min_ratio(bdi, ratio);
	// Returning count tells the writer that the whole input was taken; an error from the setter
	// goes back unchanged.
	return ret ? ret : (ssize_t)count;
}

ssize_t bdi_max_ratio_show(struct backing_dev_info *bdi, char *buf)
{
	return scnprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)bdi->max_ratio);
}

ssize_t bdi_max_ratio_store(struct backing_dev_info *bdi, const char *buf, size_t count)
{
	unsigned int ratio;
	int ret = kstrtouint(buf, 10, &ratio);
	if (ret < 0)
		return ret;
	ret = bdi_set_max_ratio(bdi, ratio);
	return ret ? ret : (ssize_t)count;
}

ssize_t bdi_stable_pages_required_show(struct backing_dev_info *bdi, char *buf)
{
	return scnprintf(buf, PAGE_SIZE - 1, "%d\n", (bdi->capabilities & BDI_CAP_STABLE_WRITES) ? 1 : 0);
}

/* ---- a superblock's own device ---- */

int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...)
{
	struct backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
	if (!bdi)
		return -ENOMEM;
	bdi->name = sb->s_type->name;
	va_list args;
	va_start(args, fmt);
	int err = bdi_register_va(bdi, fmt, args);
	va_end(args);
	if (err) {
		// Drops the only reference, which frees the record; the superblock has not been touched
		// yet.
		bdi_put(bdi);
		return err;
	}
	// The superblock should still point at the shared no-op device; another one here would be
	// overwritten.
	WARN_ON(sb->s_bdi != &noop_backing_dev_info);
	sb->s_bdi = bdi;
	sb->s_iflags |= SB_I_PERSB_BDI;
	return 0;
}

int super_setup_bdi(struct super_block *sb)
{
	static atomic_long_t bdi_seq;
	// One counter serves every filesystem type, so names differ even between types. The first call
	// for "ext4" gives "ext4-0"; the type name is cut at 28 characters.
	return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name, atomic_long_inc_return(&bdi_seq) - 1);
}

/* ---- start-up ---- */

void noop_bdi_setup(void)
{
	// Lets a second call return at once, since setting up again would reset the reference count
	// and lists of a device in use.
	static bool done;
	if (done)
		return;
	done = true;
	for (auto &wq : congestion_wqh)
		init_waitqueue_head(&wq);
	if (bdi_setup(&noop_backing_dev_info))
		panic("no memory for the no-op backing device");
	noop_backing_dev_info.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
	noop_backing_dev_info.name = "noop";
}

int __init default_bdi_init(void)
{
	// An existing workqueue means that start-up is already done.
	if (bdi_wq)
		return 0;
	noop_bdi_setup();
	// Flushers must keep running while the system prepares to suspend: not freezable.
	bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS, 0);
	return bdi_wq ? 0 : -ENOMEM;
}

subsys_initcall(default_bdi_init);
