// The disk registry: block majors and /proc/devices' block half, device numbers with the
// extended major, disks and their partition tables, registration and removal, the
// read-only flag, statistics and in-flight counts, names, /proc/partitions,
// /proc/diskstats and the boot-time partition list.
#include <ombri/backing-dev.h>
#include <ombri/badblocks.h>
#include <ombri/blkdev.h>
#include <ombri/elevator.h>
#include <ombri/ctype.h>
#include <ombri/device/class.h>
#include <ombri/export.h>
#include <ombri/genhd.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/kmod.h>
#include <ombri/kobj_map.h>
#include <ombri/kstrtox.h>
#include <ombri/module.h>
#include <ombri/moduleparam.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

#include "blk.h"

// Maps device numbers to disks and disks to their partitions, and walks both for look-ups and
// reports. Numbers in a disk's own minor range resolve through bdev_map, those under the extended
// major through an idr. Adding a disk allocates its number and event state, registers the device
// and its queue, and lets events run last; the memory lasts until the final device reference goes.
// Partition tables are replaced under RCU, and an iterator holds a reference on the partition it
// returned. Media events are checked by delayed work, which a nesting count holds off.
static DEFINE_MUTEX(block_class_lock);
// The top-level "block" directory in sysfs, where register_disk puts a link to each disk.
static struct kobject *block_depr;
static struct kobj_map *bdev_map;

static DEFINE_SPINLOCK(ext_devt_lock);
// Indexed by minor number under the extended major. An entry can hold null, which keeps the number
// reserved while look-ups find nothing.
static DEFINE_IDR(ext_devt_idr);

struct blk_major_name {
	struct blk_major_name *next;
	int major;
	char name[16];
};
// Chains of registered majors, hashed by major and guarded by block_class_lock. A major appears at
// most once.
static struct blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];

static inline int major_to_index(unsigned major) { return (int)(major % BLKDEV_MAJOR_HASH_SIZE); }

// The offset is the major number to print. Other majors can share its chain, so each entry is
// compared.
void blkdev_show(struct seq_file *seqf, off_t offset)
{
	mutex_lock(&block_class_lock);
	for (struct blk_major_name *dp = major_names[major_to_index((unsigned)offset)]; dp; dp = dp->next)
		if (dp->major == offset)
			seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
	mutex_unlock(&block_class_lock);
}

// Major 0 asks for a free number, which is then the return value; a given major returns 0 on
// success. A major that is already registered gives -EBUSY.
int register_blkdev(unsigned int major, const char *name)
{
	struct blk_major_name **n, *p;
	int index, ret = 0;

	mutex_lock(&block_class_lock);
	if (major == 0) {
		// A dynamic major comes only from a bucket that holds nothing at all.
		for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
			if (major_names[index] == nullptr)
				break;
		if (index == 0) {
			printk("%s: failed to get major for %s\n", __func__, name);
			ret = -EBUSY;
			goto out;
		}
		// The bucket index itself serves as the major: a registered major with that number would
		// have been in this empty chain. Bucket 0 is not tried, since 0 is the request for a
		// dynamic number.
		major = (unsigned)index;
		ret = (int)major;
	}
	if (major >= BLKDEV_MAJOR_MAX) {
		pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n", __func__, major,
		       BLKDEV_MAJOR_MAX - 1, name);
		ret = -EINVAL;
		goto out;
	}
	p = (struct blk_major_name *)kmalloc(sizeof(struct blk_major_name), GFP_KERNEL);
	if (!p) {
		ret = -ENOMEM;
		goto out;
	}
	p->major = (int)major;
	snprintf(p->name, sizeof(p->name), "%s", name);
	p->next = nullptr;
	index = major_to_index(major);
	// Ends either at an entry with the same major or at the null link that closes the chain. In
	// the second case n is the very place where the new entry is hooked in.
	for (n = &major_names[index]; *n; n = &(*n)->next)
		if ((*n)->major == (int)major)
			break;
	if (!*n) {
		*n = p;
	} else {
		ret = -EBUSY;
		printk("register_blkdev: cannot get major %u for %s\n", major, name);
		kfree(p);
	}
out:
	mutex_unlock(&block_class_lock);
	return ret;
}
EXPORT_SYMBOL(register_blkdev);

void unregister_blkdev(unsigned int major, const char *name)
{
	struct blk_major_name **n, *p = nullptr;
	int index = major_to_index(major);

	mutex_lock(&block_class_lock);
	for (n = &major_names[index]; *n; n = &(*n)->next)
		if ((*n)->major == (int)major)
			break;
	// Both number and name must match; otherwise nothing is unlinked, and p stays null, which
	// kfree accepts.
	if (!*n || strcmp((*n)->name, name)) {
		WARN_ON(1);
	} else {
		p = *n;
		*n = p->next;
	}
	mutex_unlock(&block_class_lock);
	kfree(p);
}
EXPORT_SYMBOL(unregister_blkdev);

static inline int blk_mangle_minor(int minor) { return minor; }

// Partition numbers below disk->minors get consecutive minors. On a disk at 8:16 with 16 minors,
// partition 3 becomes 8:19, while partition 16 no longer fits and takes a number under the
// extended major.
int blk_alloc_devt(struct hd_struct *part, dev_t *devt)
{
	struct gendisk *disk = part_to_disk(part);
	int idx;

	if (part->partno < disk->minors) {
		*devt = MKDEV(disk->major, disk->first_minor + part->partno);
		return 0;
	}
	// Memory is set aside here, where sleeping is allowed, so that the allocation under the
	// spinlock can do without.
	idr_preload(GFP_KERNEL);
	spin_lock_bh(&ext_devt_lock);
	idx = idr_alloc(&ext_devt_idr, part, 0, NR_EXT_DEVT, GFP_NOWAIT);
	spin_unlock_bh(&ext_devt_lock);
	idr_preload_end();
	// A used-up number space is reported as busy; other errors pass through unchanged.
	if (idx < 0)
		return idx == -ENOSPC ? -EBUSY : idx;
	*devt = MKDEV(BLOCK_EXT_MAJOR, blk_mangle_minor(idx));
	return 0;
}

// Only extended numbers are recorded in the idr, so only they need to be given back. Afterwards
// the minor can go to another partition.
void blk_free_devt(dev_t devt)
{
	if (devt == MKDEV(0, 0))
		return;
	if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
		spin_lock_bh(&ext_devt_lock);
		idr_remove(&ext_devt_idr, (unsigned long)MINOR(devt));
		spin_unlock_bh(&ext_devt_lock);
	}
}

// Makes look-ups fail while the minor stays taken until blk_free_devt, so a new disk cannot get
// the number of one that is still being torn down.
void blk_invalidate_devt(dev_t devt)
{
	if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
		spin_lock_bh(&ext_devt_lock);
		idr_replace(&ext_devt_idr, nullptr, (unsigned long)MINOR(devt));
		spin_unlock_bh(&ext_devt_lock);
	}
}

// Both forms are nine characters wide, which keeps columns aligned: 8:1 gives "0801" padded with
// blanks, and 259:0 gives "103:00000". The buffer must hold BDEVT_SIZE bytes.
char *bdevt_str(dev_t devt, char *buf)
{
	if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
		char tbuf[BDEVT_SIZE];
		snprintf(tbuf, BDEVT_SIZE, "%02x%02x", MAJOR(devt), MINOR(devt));
		snprintf(buf, BDEVT_SIZE, "%-9s", tbuf);
	} else {
		snprintf(buf, BDEVT_SIZE, "%03x:%05x", MAJOR(devt), MINOR(devt));
	}
	return buf;
}
EXPORT_SYMBOL(bdevt_str);

// A "p" separates the partition number from a disk name that ends in a digit: partition 1 of sda
// is sda1, but partition 2 of nvme0n1 is nvme0n1p2. Partition 0 is the disk itself. The buffer
// must hold BDEVNAME_SIZE bytes.
char *disk_name(struct gendisk *hd, int partno, char *buf)
{
	if (!partno)
		snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
	else if (isdigit(hd->disk_name[strlen(hd->disk_name) - 1]))
		snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
	else
		snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
	return buf;
}

const char *bdevname(struct block_device *bdev, char *buf) { return disk_name(bdev->bd_disk, bdev->bd_partno, buf); }
EXPORT_SYMBOL(bdevname);

const char *__bdevname(dev_t dev, char *buffer)
{
	scnprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buffer;
}
EXPORT_SYMBOL(__bdevname);

// The caller must be inside an RCU read section, and the result is good only until that section
// ends because no reference is taken. Numbers outside the table give null.
struct hd_struct *__disk_get_part(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
	if (unlikely(partno < 0 || partno >= ptbl->len))
		return nullptr;
	return rcu_dereference(ptbl->part[partno]);
}

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
	rcu_read_lock();
	struct hd_struct *part = __disk_get_part(disk, partno);
	// The reference is taken before the read section ends, so the partition cannot go away in
	// between. The caller drops it with disk_put_part.
	if (part)
		get_device(part_to_dev(part));
	rcu_read_unlock();
	return part;
}
EXPORT_SYMBOL_GPL(disk_get_part);

void disk_put_part(struct hd_struct *part)
{
	if (part)
		put_device(part_to_dev(part));
}
EXPORT_SYMBOL_GPL(disk_put_part);

// Picks the starting index only; no reference is held before the first call of
// disk_part_iter_next. A forward walk begins at 1, leaving out the whole disk, unless a flag asks
// for partition 0.
void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags)
{
	rcu_read_lock();
	struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
	piter->disk = disk;
	piter->part = nullptr;
	if (flags & DISK_PITER_REVERSE)
		piter->idx = ptbl->len - 1;
	else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0))
		piter->idx = 0;
	else
		piter->idx = 1;
	piter->flags = flags;
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(disk_part_iter_init);

// Gives up the reference on the previous partition and takes one on the next, so the earlier
// result must not be used after this call. The table is read afresh each time because it can be
// replaced between calls; only the index carries over.
struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter)
{
	int inc, end;
	disk_put_part(piter->part);
	piter->part = nullptr;
	rcu_read_lock();
	struct disk_part_tbl *ptbl = rcu_dereference(piter->disk->part_tbl);
	if (piter->flags & DISK_PITER_REVERSE) {
		inc = -1;
		// The end index is not visited. In a table of length 4 a reverse walk yields 3, 2 and 1,
		// and partition 0 too when the end is -1.
		end = (piter->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) ? -1 : 0;
	} else {
		inc = 1;
		end = ptbl->len;
	}
	for (; piter->idx != end; piter->idx += inc) {
		struct hd_struct *part = rcu_dereference(ptbl->part[piter->idx]);
		if (!part)
			continue;
		// Partitions of size zero are passed over unless the flags ask for them;
		// DISK_PITER_INCL_EMPTY_PART0 makes that exception for index 0 alone.
		if (!part_nr_sects_read(part) && !(piter->flags & DISK_PITER_INCL_EMPTY) &&
		    !(piter->flags & DISK_PITER_INCL_EMPTY_PART0 && piter->idx == 0))
			continue;
		get_device(part_to_dev(part));
		piter->part = part;
		// The break skips the loop's own step, so without this the next call would return the same
		// partition again.
		piter->idx += inc;
		break;
	}
	rcu_read_unlock();
	return piter->part;
}
EXPORT_SYMBOL_GPL(disk_part_iter_next);

// Needed after a walk that is left early, since the current partition is still referenced. After a
// walk that ran to its end there is nothing left to drop.
void disk_part_iter_exit(struct disk_part_iter *piter)
{
	disk_put_part(piter->part);
	piter->part = nullptr;
}
EXPORT_SYMBOL_GPL(disk_part_iter_exit);

// The end is exclusive: a partition that starts at 2048 with 8 sectors contains 2055 but not 2056.
static bool sector_in_part(struct hd_struct *part, u64 sector)
{
	return part->start_sect <= sector && sector < part->start_sect + part_nr_sects_read(part);
}

// The caller holds the RCU read lock. The last partition that matched is tried before the table is
// searched, which pays off for runs of nearby sectors. A sector outside the partitions belongs to
// part0, so the result is not null.
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, u64 sector)
{
	struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
	struct hd_struct *part = rcu_dereference(ptbl->last_lookup);
	if (part && sector_in_part(part, sector))
		return part;
	for (int i = 1; i < ptbl->len; i++) {
		part = rcu_dereference(ptbl->part[i]);
		if (part && sector_in_part(part, sector)) {
			rcu_assign_pointer(ptbl->last_lookup, part);
			return part;
		}
	}
	return &disk->part0;
}
EXPORT_SYMBOL_GPL(disk_map_sector_rcu);

static void disk_free_ptbl_rcu_cb(struct rcu_head *head)
{
	kfree(container_of(head, struct disk_part_tbl, rcu_head));
}

static void disk_replace_part_tbl(struct gendisk *disk, struct disk_part_tbl *new_ptbl)
{
	struct disk_part_tbl *old_ptbl = rcu_dereference_protected(disk->part_tbl, 1);
	rcu_assign_pointer(disk->part_tbl, new_ptbl);
	if (old_ptbl) {
		// Readers may still be using the old table, so it is freed only after a grace period;
		// clearing its cached partition keeps them from picking that up in the meantime.
		rcu_assign_pointer(old_ptbl->last_lookup, nullptr);
		call_rcu(&old_ptbl->rcu_head, disk_free_ptbl_rcu_cb);
	}
}

// Makes room for index partno and does nothing if the table is already long enough. The old table
// is read without RCU protection, so callers must not change the table at the same time.
int disk_expand_part_tbl(struct gendisk *disk, int partno)
{
	struct disk_part_tbl *old_ptbl = rcu_dereference_protected(disk->part_tbl, 1);
	struct disk_part_tbl *new_ptbl;
	int len = old_ptbl ? old_ptbl->len : 0;
	int target = partno + 1;

	if (target < 0)
		return -EINVAL;
	// A limit of zero counts as no limit, which lets __alloc_disk_node create the first table
	// before it has set the number of minors.
	if (disk_max_parts(disk) && target > disk_max_parts(disk))
		return -EINVAL;
	if (target <= len)
		return 0;
	size_t size = sizeof(*new_ptbl) + (size_t)target * sizeof(new_ptbl->part[0]);
	// Zeroed memory means that the added slots hold no partition. Only pointers are copied from
	// the old table; the partitions themselves are shared.
	new_ptbl = (struct disk_part_tbl *)kzalloc(size, GFP_KERNEL);
	if (!new_ptbl)
		return -ENOMEM;
	new_ptbl->len = target;
	for (int i = 0; i < len; i++)
		rcu_assign_pointer(new_ptbl->part[i], old_ptbl->part[i]);
	disk_replace_part_tbl(disk, new_ptbl);
	return 0;
}

void part_inc_in_flight(struct request_queue *q, struct hd_struct *part, int rw)
{
	if (queue_is_mq(q))
		return;
	local_inc(&per_cpu_ptr(part->dkstats, smp_processor_id())->in_flight[rw]);
	// I/O on a partition also counts for the whole disk. The test keeps I/O on part0 from being
	// counted twice.
	if (part->partno)
		local_inc(&per_cpu_ptr(part_to_disk(part)->part0.dkstats, smp_processor_id())->in_flight[rw]);
}

void part_dec_in_flight(struct request_queue *q, struct hd_struct *part, int rw)
{
	if (queue_is_mq(q))
		return;
	local_dec(&per_cpu_ptr(part->dkstats, smp_processor_id())->in_flight[rw]);
	if (part->partno)
		local_dec(&per_cpu_ptr(part_to_disk(part)->part0.dkstats, smp_processor_id())->in_flight[rw]);
}

// A request that starts on one CPU and ends on another leaves +1 and -1 in their counters, so only
// the sum means anything. The counters are read while they change, so the sum can briefly be
// negative, which is reported as 0.
void part_in_flight_rw(struct request_queue *, struct hd_struct *part, unsigned int inflight[2])
{
	long sum[2] = {0, 0};
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		sum[0] += local_read(&per_cpu_ptr(part->dkstats, cpu)->in_flight[0]);
		sum[1] += local_read(&per_cpu_ptr(part->dkstats, cpu)->in_flight[1]);
	}
	inflight[0] = sum[0] < 0 ? 0 : (unsigned)sum[0];
	inflight[1] = sum[1] < 0 ? 0 : (unsigned)sum[1];
}

unsigned int part_in_flight(struct request_queue *q, struct hd_struct *part)
{
	long sum = 0;
	unsigned int cpu;
	(void)q;
	for_each_possible_cpu(cpu)
		sum += local_read(&per_cpu_ptr(part->dkstats, cpu)->in_flight[0]) +
		       local_read(&per_cpu_ptr(part->dkstats, cpu)->in_flight[1]);
	return sum < 0 ? 0 : (unsigned)sum;
}

// ---- media events ----

struct disk_events {
	// Links the disk into the disk_events list from disk_add_events until disk_del_events.
	struct list_head node;
	struct gendisk *disk;
	// Taken around changes to block, pending and clearing once the disk is in use, and around
	// queueing the work.
	spinlock_t lock;
	struct mutex block_mutex;
	// How many callers hold checks off. The work is queued only while this is zero.
	int block;
	// Events the driver has reported that disk_clear_events has not collected yet.
	unsigned int pending;
	// Events that the next check will ask the driver to clear.
	unsigned int clearing;
	// The disk's own interval in milliseconds: 0 means no polling and -1 means that the default
	// applies.
	long poll_msecs;
	struct delayed_work dwork;
};

static DEFINE_MUTEX(disk_events_mutex);
static LIST_HEAD(disk_events);

/* "block.events_dfl_poll_msecs": the interval of disks that ask for the default; 0 polls
 * never. */
unsigned long disk_events_dfl_poll_msecs;

// The disk's own interval wins if it is 0 or more. With -1 and a default of 2000, a disk with
// DISK_EVENT_FLAG_POLL is checked every two seconds, while one without it gets 0 and is not
// polled.
static unsigned long disk_events_poll_jiffies(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	long intv_msecs = 0;
	if (ev->poll_msecs >= 0)
		intv_msecs = ev->poll_msecs;
	else if (disk->event_flags & DISK_EVENT_FLAG_POLL)
		intv_msecs = (long)disk_events_dfl_poll_msecs;
	return msecs_to_jiffies((unsigned int)intv_msecs);
}

// Once this returns, no check is running and none will be queued until the matching unblock. Calls
// nest, and they can sleep.
void disk_block_events(struct gendisk *disk)
{
	struct disk_events *ev = disk->ev;
	unsigned long flags;
	bool cancel;
	if (!ev)
		return;
	// The first blocker finishes cancelling before the others go on.
	mutex_lock(&ev->block_mutex);
	spin_lock_irqsave(&ev->lock, flags);
	// The old value counts, so only the step from 0 to 1 cancels. Cancelling waits for a running
	// check, which needs ev->lock itself, so it has to happen after the unlock.
	cancel = !ev->block++;
	spin_unlock_irqrestore(&ev->lock, flags);
	if (cancel)
		cancel_delayed_work_sync(&disk->ev->dwork);
	mutex_unlock(&ev->block_mutex);
}

// Only the call that brings the count to zero starts the work again, at once or after the polling
// interval. An unblock without a matching block is warned about and changes nothing.
static void __disk_unblock_events(struct gendisk *disk, bool check_now)
{
	struct disk_events *ev = disk->ev;
	unsigned long intv, flags;
	spin_lock_irqsave(&ev->lock, flags);
	if (WARN_ON_ONCE(ev->block <= 0))
		goto out_unlock;
	if (--ev->block)
		goto out_unlock;
	intv = disk_events_poll_jiffies(disk);
	if (check_now)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	else if (intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
out_unlock:
	spin_unlock_irqrestore(&ev->lock, flags);
}

void disk_unblock_events(struct gendisk *disk)
{
	if (disk->ev)
		__disk_unblock_events(disk, false);
}

void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
	struct disk_events *ev = disk->ev;
	if (!ev)
		return;
	spin_lock_irq(&ev->lock);
	// Recorded even while events are blocked, so the next check picks it up.
	ev->clearing |= mask;
	// An already queued check is brought forward rather than queued twice.
	if (!ev->block)
		mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
	spin_unlock_irq(&ev->lock);
}

static void disk_check_events(struct disk_events *ev, unsigned int *clearing_ptr)
{
	struct gendisk *disk = ev->disk;
	static const char *const disk_uevents[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};
	// Room for both strings and the null entry that ends the list.
	char *envp[3] = {};
	// The driver is asked to clear exactly these bits, and only they are dropped from
	// *clearing_ptr afterwards. A flush that arrives during the driver call keeps its bits for the
	// next check.
	unsigned int clearing = *clearing_ptr;
	unsigned int events;
	unsigned long intv;
	int nr_events = 0;

	// Called without the spinlock, so the driver may sleep here.
	events = disk->fops->check_events(disk, clearing);
	spin_lock_irq(&ev->lock);
	// Events still waiting to be collected are removed, so user space is told of each one once
	// until disk_clear_events takes it.
	events &= ~ev->pending;
	ev->pending |= events;
	*clearing_ptr &= ~clearing;
	intv = disk_events_poll_jiffies(disk);
	// This keeps polling alive: each check queues the next. While events are blocked, the unblock
	// does so instead.
	if (!ev->block && intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
	spin_unlock_irq(&ev->lock);

	if (!(disk->event_flags & DISK_EVENT_FLAG_UEVENT))
		return;
	// Bit i of the events belongs to string i. Only events the disk declares are announced,
	// although all new ones have been added to pending.
	for (int i = 0; i < 2; i++)
		if (events & disk->events & (1u << i))
			envp[nr_events++] = (char *)disk_uevents[i];
	if (nr_events)
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

static void disk_events_workfn(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct disk_events *ev = container_of(dwork, struct disk_events, dwork);
	disk_check_events(ev, &ev->clearing);
}

// Returns the events in mask that have happened and marks them as collected. Blocking first keeps
// the polling work from running beside the check made here.
unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask)
{
	struct disk_events *ev = disk->ev;
	unsigned int pending;
	unsigned int clearing = mask;

	if (!ev) {
		// Without event state there is only the driver's media_changed call to ask, and it can
		// answer for a media change alone.
		if ((mask & DISK_EVENT_MEDIA_CHANGE) && disk->fops->media_changed && disk->fops->media_changed(disk))
			return DISK_EVENT_MEDIA_CHANGE;
		return 0;
	}
	disk_block_events(disk);
	spin_lock_irq(&ev->lock);
	// Earlier flush requests are moved into a local copy, because disk_flush_events can set new
	// bits in ev->clearing even while events are blocked.
	clearing |= ev->clearing;
	ev->clearing = 0;
	spin_unlock_irq(&ev->lock);
	disk_check_events(ev, &clearing);
	// Bits set by now come from a flush during the check. It queued no work because events were
	// blocked, so a check is started right away.
	__disk_unblock_events(disk, ev->clearing ? true : false);
	spin_lock_irq(&ev->lock);
	pending = ev->pending & mask;
	ev->pending &= ~mask;
	spin_unlock_irq(&ev->lock);
	WARN_ON_ONCE(clearing & mask);
	return pending;
}

// A disk whose driver has no check_events, or that declares no events, keeps a null ev. Running
// out of memory has the same effect: the disk is still added, only without events.
static void disk_alloc_events(struct gendisk *disk)
{
	if (!disk->fops->check_events || !disk->events)
		return;
	struct disk_events *ev = (struct disk_events *)kzalloc(sizeof(*ev), GFP_KERNEL);
	if (!ev) {
		pr_warn("%s: failed to initialize events\n", disk->disk_name);
		return;
	}
	INIT_LIST_HEAD(&ev->node);
	ev->disk = disk;
	spin_lock_init(&ev->lock);
	mutex_init(&ev->block_mutex);
	// Starts out blocked, so no check can run before disk_add_events.
	ev->block = 1;
	ev->poll_msecs = -1;
	INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
	disk->ev = ev;
}

static void disk_add_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	mutex_lock(&disk_events_mutex);
	list_add_tail(&disk->ev->node, &disk_events);
	mutex_unlock(&disk_events_mutex);
	// Blocked from allocation on: unblocked now, with a check at once.
	__disk_unblock_events(disk, true);
}

static void disk_del_events(struct gendisk *disk)
{
	if (!disk->ev)
		return;
	// Not undone here: the count stays raised, and disk_release expects to find it at 1.
	disk_block_events(disk);
	mutex_lock(&disk_events_mutex);
	list_del_init(&disk->ev->node);
	mutex_unlock(&disk_events_mutex);
}

/* Writing the default interval re-checks every unblocked disk at once, which re-arms it
 * with the new interval. */
int disk_events_set_dfl_poll_msecs(const char *val)
{
	unsigned long intv;
	int ret = kstrtoul(val, 0, &intv);
	if (ret < 0)
		return ret;
	disk_events_dfl_poll_msecs = intv;
	// disk_del_events needs this mutex to unlink a disk, so the entries stay on the list during
	// the walk.
	mutex_lock(&disk_events_mutex);
	struct disk_events *ev;
	list_for_each_entry(ev, &disk_events, node)
		disk_flush_events(ev->disk, 0);
	mutex_unlock(&disk_events_mutex);
	return 0;
}

static int disk_events_dfl_poll_msecs_param_set(const char *val, const struct kernel_param *)
{
	return disk_events_set_dfl_poll_msecs(val);
}

static const struct kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
	.flags = 0,
	.set = disk_events_dfl_poll_msecs_param_set,
	.get = [](char *buffer, const struct kernel_param *) {
		return sprintf(buffer, "%lu\n", disk_events_dfl_poll_msecs);
	},
	.free = nullptr,
};

#undef MODULE_PARAM_PREFIX
// Replaces the default prefix, which is derived from the module's name, so that the parameter
// appears under "block.".
#define MODULE_PARAM_PREFIX "block."
module_param_cb(events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops, &disk_events_dfl_poll_msecs, 0644);

// ---- sysfs attributes of a disk ----

static ssize_t part_stat_show_line(struct hd_struct *p, struct request_queue *q, char *buf)
{
	// The order of the columns is the interface, since readers go by position: reads, writes,
	// requests in flight, the two busy times, then discards. Nanoseconds are cut to whole
	// milliseconds, so 2500000 prints as 2, while the busy times are converted from jiffies.
	unsigned int inflight = part_in_flight(q, p);
	return sprintf(buf,
		       "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u\n",
		       part_stat_read(p, ios[STAT_READ]), part_stat_read(p, merges[STAT_READ]),
		       (unsigned long long)part_stat_read(p, sectors[STAT_READ]),
		       (unsigned int)(part_stat_read(p, nsecs[STAT_READ]) / 1000000), part_stat_read(p, ios[STAT_WRITE]),
		       part_stat_read(p, merges[STAT_WRITE]), (unsigned long long)part_stat_read(p, sectors[STAT_WRITE]),
		       (unsigned int)(part_stat_read(p, nsecs[STAT_WRITE]) / 1000000), inflight,
		       jiffies_to_msecs(part_stat_read(p, io_ticks)), jiffies_to_msecs(part_stat_read(p, time_in_queue)),
		       part_stat_read(p, ios[STAT_DISCARD]), part_stat_read(p, merges[STAT_DISCARD]),
		       (unsigned long long)part_stat_read(p, sectors[STAT_DISCARD]),
		       (unsigned int)(part_stat_read(p, nsecs[STAT_DISCARD]) / 1000000));
}

ssize_t part_stat_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct hd_struct *p = dev_to_part(dev);
	return part_stat_show_line(p, part_to_disk(p)->queue, buf);
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct hd_struct *p = dev_to_part(dev);
	unsigned int inflight[2];
	part_in_flight_rw(part_to_disk(p)->queue, p, inflight);
	return sprintf(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

// Prints a count of sectors. It also serves as the "size" file of a whole disk.
ssize_t part_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)part_nr_sects_read(dev_to_part(dev)));
}

static ssize_t disk_range_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}
static ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}
static ssize_t disk_removable_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE ? 1 : 0));
}
static ssize_t disk_hidden_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_HIDDEN ? 1 : 0));
}
static ssize_t disk_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}
static ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	struct queue_limits *l = &disk->queue->limits;
	// The misaligned mark takes precedence: the file then shows -1 whatever offset is stored.
	return sprintf(buf, "%d\n", l->misaligned ? -1 : (int)l->alignment_offset);
}
static ssize_t disk_discard_alignment_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	struct queue_limits *l = &disk->queue->limits;
	return sprintf(buf, "%d\n", l->discard_misaligned ? -1 : (int)l->discard_alignment);
}
static ssize_t disk_capability_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%x\n", dev_to_disk(dev)->flags);
}

static ssize_t disk_events_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	static const char *const names[] = {"media_change", "eject_request"};
	// A disk whose events are not sent to user space shows an empty file. Otherwise the names are
	// separated by blanks, as in "media_change eject_request".
	if (!(disk->event_flags & DISK_EVENT_FLAG_UEVENT))
		return 0;
	ssize_t pos = 0;
	for (int i = 0; i < 2; i++)
		if (disk->events & (1 << i))
			pos += sprintf(buf + pos, "%s%s", pos ? " " : "", names[i]);
	if (pos)
		pos += sprintf(buf + pos, "\n");
	return pos;
}
static ssize_t disk_events_async_show(struct device *, struct device_attribute *, char *) { return 0; }

static ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	if (!disk->ev)
		return sprintf(buf, "-1\n");
	return sprintf(buf, "%ld\n", disk->ev->poll_msecs);
}
static ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *, const char *buf,
					    size_t count)
{
	struct gendisk *disk = dev_to_disk(dev);
	char *end;
	if (!count || !buf[0])
		return -EINVAL;
	const char *s = buf;
	if (*s == '-' || *s == '+')
		s++;
	// The conversion returns 0 for text without digits, and 0 would turn polling off, so a digit
	// is required after the optional sign.
	if (!isdigit(*s))
		return -EINVAL;
	long intv = simple_strtol(buf, &end, 10);
	if (intv < -1)
		return -EINVAL;
	if (!disk->ev)
		return -ENODEV;
	// The interval changes while no check can run. The immediate check after the unblock then
	// queues its successor with the new value.
	disk_block_events(disk);
	disk->ev->poll_msecs = intv;
	__disk_unblock_events(disk, true);
	return (ssize_t)count;
}

static struct device_attribute dev_attr_range = __ATTR(range, 0444, disk_range_show, nullptr);
static struct device_attribute dev_attr_ext_range = __ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
static struct device_attribute dev_attr_removable = __ATTR(removable, 0444, disk_removable_show, nullptr);
static struct device_attribute dev_attr_hidden = __ATTR(hidden, 0444, disk_hidden_show, nullptr);
static struct device_attribute dev_attr_ro = __ATTR(ro, 0444, disk_ro_show, nullptr);
static struct device_attribute dev_attr_size = __ATTR(size, 0444, part_size_show, nullptr);
static struct device_attribute dev_attr_alignment_offset =
	__ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
static struct device_attribute dev_attr_discard_alignment =
	__ATTR(discard_alignment, 0444, disk_discard_alignment_show, nullptr);
static struct device_attribute dev_attr_capability = __ATTR(capability, 0444, disk_capability_show, nullptr);
static struct device_attribute dev_attr_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
static struct device_attribute dev_attr_inflight = __ATTR(inflight, 0444, part_inflight_show, nullptr);
static struct device_attribute dev_attr_events = __ATTR(events, 0444, disk_events_show, nullptr);
static struct device_attribute dev_attr_events_async = __ATTR(events_async, 0444, disk_events_async_show, nullptr);
static struct device_attribute dev_attr_events_poll_msecs =
	__ATTR(events_poll_msecs, 0644, disk_events_poll_msecs_show, disk_events_poll_msecs_store);

// The disk's bad-block list, when its driver keeps one; ranges written here are recorded
// as acknowledged.
static ssize_t disk_badblocks_show(struct device *dev, struct device_attribute *, char *page)
{
	struct badblocks *bb = (struct badblocks *)dev_to_disk(dev)->bb;
	if (!bb)
		return sprintf(page, "\n");
	return badblocks_show(bb, page, 0);
}

static ssize_t disk_badblocks_store(struct device *dev, struct device_attribute *, const char *page, size_t len)
{
	struct badblocks *bb = (struct badblocks *)dev_to_disk(dev)->bb;
	if (!bb)
		return -ENXIO;
	return badblocks_store(bb, page, len, 0);
}
static struct device_attribute dev_attr_badblocks = __ATTR(badblocks, 0644, disk_badblocks_show, disk_badblocks_store);

static struct attribute *disk_attrs[] = {
	&dev_attr_range.attr, &dev_attr_ext_range.attr, &dev_attr_removable.attr, &dev_attr_hidden.attr,
	&dev_attr_ro.attr, &dev_attr_size.attr, &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
	&dev_attr_capability.attr, &dev_attr_stat.attr, &dev_attr_inflight.attr, &dev_attr_badblocks.attr, nullptr,
};

// Mode 0 leaves the file out, so only a disk with a bad-block list shows "badblocks". This is
// decided when the files are created, so disk->bb must be set before the disk is added.
static umode_t disk_visible(struct kobject *kobj, struct attribute *a, int)
{
	struct gendisk *disk = dev_to_disk(container_of(kobj, struct device, kobj));
	if (a == &dev_attr_badblocks.attr && !disk->bb)
		return 0;
	return a->mode;
}
static const struct attribute_group disk_attr_group = {.name = nullptr, .is_visible = disk_visible, .attrs = disk_attrs};
static const struct attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

// Not part of the disk's group: __device_add_disk creates these after registering the disk, and
// del_gendisk removes them.
static struct attribute *disk_events_attrs[] = {
	&dev_attr_events.attr, &dev_attr_events_async.attr, &dev_attr_events_poll_msecs.attr, nullptr,
};

// Runs when the last reference to the device goes, perhaps long after del_gendisk. Until then the
// extended minor stays reserved and the queue stays referenced.
static void disk_release(struct device *dev)
{
	struct gendisk *disk = dev_to_disk(dev);
	blk_free_devt(dev->devt);
	if (disk->ev)
		WARN_ON_ONCE(disk->ev->block != 1);
	kfree(disk->ev);
	// A null replacement only retires the current table, which is freed after a grace period.
	disk_replace_part_tbl(disk, nullptr);
	free_percpu(disk->part0.dkstats);
	percpu_ref_exit(&disk->part0.ref);
	if (disk->queue)
		blk_put_queue(disk->queue);
	kfree(disk);
}

static char *block_devnode(struct device *dev, umode_t *mode, kuid_t *, kgid_t *)
{
	struct gendisk *disk = dev_to_disk(dev);
	if (disk->devnode)
		return disk->devnode(disk, mode);
	return nullptr;
}

const struct device_type disk_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.uevent = nullptr,
	.devnode = block_devnode,
	.release = disk_release,
	.pm = nullptr,
};

struct class_ block_class = {.name = "block"};

// Nothing to free here: part0 is embedded in the gendisk, which disk_release frees.
static void part0_release(struct percpu_ref *) {}

// Too many minors are cut to DISK_MAX_PARTS with a message, not refused. The disk comes back with
// one device reference, which put_disk drops; once the device is initialised the memory must be
// released that way and not with kfree.
struct gendisk *__alloc_disk_node(int minors, int node_id)
{
	if (minors > DISK_MAX_PARTS) {
		printk(KERN_ERR "block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
		minors = DISK_MAX_PARTS;
	}
	struct gendisk *disk = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL);
	if (!disk)
		return nullptr;
	disk->part0.dkstats = (struct disk_stats __percpu *)__alloc_percpu(sizeof(struct disk_stats), 8);
	if (!disk->part0.dkstats)
		goto out_free_disk;
	init_rwsem(&disk->lookup_sem);
	disk->node_id = node_id;
	// Gives a table of length 1, whose only slot is then filled with the embedded part0, so
	// partition 0 exists from the start.
	if (disk_expand_part_tbl(disk, 0))
		goto out_free_stats;
	rcu_assign_pointer(disk->part_tbl->part[0], &disk->part0);
	if (percpu_ref_init(&disk->part0.ref, part0_release, 0, GFP_KERNEL))
		goto out_free_tbl;
	disk->minors = minors;
	disk_to_dev(disk)->class_ = &block_class;
	disk_to_dev(disk)->type = &disk_type;
	device_initialize(disk_to_dev(disk));
	return disk;

out_free_tbl:
	// Freed directly, without a grace period, because the table has had no readers yet.
	kfree(disk->part_tbl);
out_free_stats:
	free_percpu(disk->part0.dkstats);
out_free_disk:
	kfree(disk);
	return nullptr;
}
EXPORT_SYMBOL(__alloc_disk_node);

// With exact_lock this is the pair that bdev_map uses for a disk. The data pointer is the disk
// itself, so each number in its range leads to the same kobject.
static struct kobject *exact_match(dev_t, int *, void *data)
{
	struct gendisk *p = (struct gendisk *)data;
	return &disk_to_dev(p)->kobj;
}

// Takes the references for a look-up through the map; -1 tells it that the disk or its driver is
// going away.
static int exact_lock(dev_t, void *data)
{
	struct gendisk *p = (struct gendisk *)data;
	if (!get_disk_and_module(p))
		return -1;
	return 0;
}

static void dev_set_uevent_suppress(struct device *dev, int val) { dev->kobj.uevent_suppress = val ? 1 : 0; }

static void register_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups)
{
	struct device *ddev = disk_to_dev(disk);
	int err;

	ddev->parent = parent;
	dev_set_name(ddev, "%s", disk->disk_name);
	// The add event goes out once the partitions are there.
	dev_set_uevent_suppress(ddev, 1);
	if (groups) {
		WARN_ON(ddev->groups);
		ddev->groups = groups;
	}
	if (device_add(ddev))
		return;
	err = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
	if (err) {
		// Without the link the registration is taken back, so no device stays behind that lacks
		// its entry under "block".
		device_del(ddev);
		return;
	}
	disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
	disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
	if (disk->flags & GENHD_FL_HIDDEN)
		return;
	// An open of the whole disk reads its partition table, while the add events are still
	// held back. Until partition tables are read the open only checks the disk's size.
	if (disk_part_scan_enabled(disk) && get_capacity(disk)) {
		struct block_device *bdev = bdget_disk(disk, 0);
		if (bdev) {
			bdev->bd_invalidated = 1;
			if (!blkdev_get(bdev, FMODE_READ, NULL))
				blkdev_put(bdev, FMODE_READ);
		}
	}
	dev_set_uevent_suppress(ddev, 0);
	kobject_uevent(&ddev->kobj, KOBJ_ADD);

	// The partitions the table gave were added while the disk's events were held: theirs
	// follow the disk's own.
	struct disk_part_iter piter;
	struct hd_struct *part;
	disk_part_iter_init(&piter, disk, 0);
	while ((part = disk_part_iter_next(&piter)))
		kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
	disk_part_iter_exit(&piter);
}

static void __device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups,
			      bool register_queue)
{
	dev_t devt;
	int retval;

	// A queue gets its default scheduler before its directory shows the choice.
	if (register_queue)
		elevator_init_mq(disk->queue);
	WARN_ON(disk->minors && !(disk->major || disk->first_minor));
	WARN_ON(!disk->minors && !(disk->flags & (GENHD_FL_EXT_DEVT | GENHD_FL_HIDDEN)));

	// Set before the number can be looked up, because get_gendisk turns away a disk without this
	// flag.
	disk->flags |= GENHD_FL_UP;
	retval = blk_alloc_devt(&disk->part0, &devt);
	if (retval) {
		WARN_ON(1);
		return;
	}
	// For a disk with minors of its own these are the values it already had. A disk with none has
	// just received an extended number, which is stored here for later use.
	disk->major = (int)MAJOR(devt);
	disk->first_minor = (int)MINOR(devt);
	// Comes before register_disk, which may open the disk; the state exists by then but is still
	// blocked.
	disk_alloc_events(disk);

	if (disk->flags & GENHD_FL_HIDDEN) {
		// A hidden disk gets no device number in sysfs and no region in the map, so it cannot be
		// opened by number; the flags also keep it out of partition scans and listings.
		disk->flags |= GENHD_FL_SUPPRESS_PARTITION_INFO;
		disk->flags |= GENHD_FL_NO_PART_SCAN;
	} else {
		disk_to_dev(disk)->devt = devt;
		// The disk's writeback context, named after its device number.
		retval = bdi_register_owner(disk->queue->backing_dev_info, disk_to_dev(disk));
		WARN_ON(retval);
		// From here on an open by device number can find the disk.
		blk_register_region(disk_devt(disk), (unsigned long)disk->minors, nullptr, exact_match, exact_lock, disk);
	}
	register_disk(parent, disk, groups);
	if (register_queue)
		blk_register_queue(disk);
	// Held for the disk's whole life and dropped by disk_release, so the queue outlasts its users
	// on the disk side.
	WARN_ON_ONCE(!blk_get_queue(disk->queue));
	if (sysfs_create_files(&disk_to_dev(disk)->kobj, (const struct attribute *const *)disk_events_attrs) < 0)
		pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
	disk_add_events(disk);
}

void device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups)
{
	__device_add_disk(parent, disk, groups, true);
}
EXPORT_SYMBOL(device_add_disk);

// Leaves out both the choice of a default scheduler and the registration of the queue.
void device_add_disk_no_queue_reg(struct device *parent, struct gendisk *disk)
{
	__device_add_disk(parent, disk, nullptr, false);
}
EXPORT_SYMBOL(device_add_disk_no_queue_reg);

// Writes back and drops the cached pages of a disk or partition, as before its table is
// read again or the partition goes.
int invalidate_partition(struct gendisk *disk, int partno)
{
	int res = 0;
	struct block_device *bdev = bdget_disk(disk, partno);
	if (bdev) {
		fsync_bdev(bdev);
		res = __invalidate_device(bdev, true);
		bdput(bdev);
	}
	return res;
}

void del_gendisk(struct gendisk *disk)
{
	struct disk_part_iter piter;
	struct hd_struct *part;

	// Comes first, so that no check runs against a disk that is being taken apart.
	disk_del_events(disk);
	// The partitions go first, from the highest number down.
	disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
	while ((part = disk_part_iter_next(&piter))) {
		invalidate_partition(disk, part->partno);
		delete_partition(disk, part->partno);
	}
	disk_part_iter_exit(&piter);
	sysfs_remove_files(&disk_to_dev(disk)->kobj, (const struct attribute *const *)disk_events_attrs);
	// Pairs with the read lock in get_gendisk: a look-up either finished its test before this
	// point or finds GENHD_FL_UP cleared and fails.
	down_write(&disk->lookup_sem);
	// A node still open on the disk keeps a stale device object; the next open makes a new
	// one, which finds no disk.
	bdev_unhash_inode(disk_devt(disk));
	set_capacity(disk, 0);
	disk->flags &= ~GENHD_FL_UP;
	up_write(&disk->lookup_sem);

	if (disk->queue) {
		// Before the device number can be given to another disk.
		if (!(disk->flags & GENHD_FL_HIDDEN))
			bdi_unregister(disk->queue->backing_dev_info);
		blk_unregister_queue(disk);
	} else {
		WARN_ON(1);
	}
	if (!(disk->flags & GENHD_FL_HIDDEN))
		blk_unregister_region(disk_devt(disk), (unsigned long)disk->minors);
	// Cuts off look-ups only; an extended number stays reserved until disk_release.
	blk_invalidate_devt(disk_devt(disk));

	kobject_put(disk->part0.holder_dir);
	kobject_put(disk->slave_dir);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(disk->part0.dkstats, cpu), 0, sizeof(struct disk_stats));
	disk->part0.stamp = 0;
	sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
	device_del(disk_to_dev(disk));
}
EXPORT_SYMBOL(del_gendisk);

void put_disk(struct gendisk *disk)
{
	if (disk)
		put_device(disk_to_dev(disk));
}
EXPORT_SYMBOL(put_disk);

// Pins the driver's module first, since the disk's operations live in it, then the disk. A disk
// whose last reference is already gone cannot be revived, and the module reference goes back in
// that case. Null means the disk must not be used.
struct kobject *get_disk_and_module(struct gendisk *disk)
{
	if (!disk->fops)
		return nullptr;
	struct module *owner = disk->fops->owner;
	if (owner && !try_module_get(owner))
		return nullptr;
	struct kobject *kobj = kobject_get_unless_zero(&disk_to_dev(disk)->kobj);
	if (kobj == nullptr) {
		module_put(owner);
		return nullptr;
	}
	return kobj;
}
EXPORT_SYMBOL(get_disk_and_module);

void put_disk_and_module(struct gendisk *disk)
{
	if (disk) {
		// Read before put_disk, which may free the disk. The module goes last, so the driver's
		// code is still loaded during a release.
		struct module *owner = disk->fops->owner;
		put_disk(disk);
		module_put(owner);
	}
}
EXPORT_SYMBOL(put_disk_and_module);

// On success the caller owns a reference to the disk and one to its driver's module, and returns
// both with put_disk_and_module.
struct gendisk *get_gendisk(dev_t devt, int *partno)
{
	struct gendisk *disk = nullptr;

	if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
		struct kobject *kobj = kobj_lookup(bdev_map, devt, partno);
		if (kobj)
			disk = dev_to_disk(kobj_to_dev(kobj));
	} else {
		// Holding the lock keeps the entry in place between finding the partition and taking the
		// references.
		spin_lock_bh(&ext_devt_lock);
		struct hd_struct *part = (struct hd_struct *)idr_find(&ext_devt_idr, (unsigned long)MINOR(devt));
		if (part && get_disk_and_module(part_to_disk(part))) {
			*partno = part->partno;
			disk = part_to_disk(part);
		}
		spin_unlock_bh(&ext_devt_lock);
	}
	if (!disk)
		return nullptr;
	down_read(&disk->lookup_sem);
	// The references keep the memory alive but say nothing about the disk's state: it may be
	// hidden, or del_gendisk may have got here first.
	if (unlikely((disk->flags & GENHD_FL_HIDDEN) || !(disk->flags & GENHD_FL_UP))) {
		up_read(&disk->lookup_sem);
		put_disk_and_module(disk);
		return nullptr;
	}
	up_read(&disk->lookup_sem);
	return disk;
}
EXPORT_SYMBOL(get_gendisk);

// User space is told only when the disk's own flag changes, but each partition is set in any case,
// empty ones included. This also overrides what set_device_ro chose for a single partition.
void set_disk_ro(struct gendisk *disk, int flag)
{
	struct disk_part_iter piter;
	struct hd_struct *part;

	if (disk->part0.policy != flag) {
		char event[] = "DISK_RO=1";
		char *envp[] = {event, nullptr};
		// Index 8 is the digit after the equals sign.
		if (!flag)
			event[8] = '0';
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
		disk->part0.policy = flag;
	}
	disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
	while ((part = disk_part_iter_next(&piter)))
		part->policy = flag;
	disk_part_iter_exit(&piter);
}
EXPORT_SYMBOL(set_disk_ro);

// Affects this one device, a partition or the whole disk, and sends no event.
void set_device_ro(struct block_device *bdev, int flag) { bdev->bd_part->policy = flag; }
EXPORT_SYMBOL(set_device_ro);

int bdev_read_only(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	return bdev->bd_part->policy;
}
EXPORT_SYMBOL(bdev_read_only);

// ---- walks over every disk ----

template <typename Fn> static void for_each_disk(Fn fn)
{
	struct class_dev_iter iter;
	struct device *dev;
	// Before the block class is registered there is no disk to walk.
	if (!block_class.p)
		return;
	class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
	// The callback returns true to go on and false to stop; the iterator is closed on either path.
	while ((dev = class_dev_iter_next(&iter)))
		if (!fn(dev_to_disk(dev)))
			break;
	class_dev_iter_exit(&iter);
}

// Returns 0:0 when no disk has that name or the partition cannot be resolved.
dev_t blk_lookup_devt(const char *name, int partno)
{
	dev_t devt = MKDEV(0, 0);
	for_each_disk([&](struct gendisk *disk) {
		if (strcmp(dev_name(disk_to_dev(disk)), name))
			return true;
		// Numbers in the disk's own range are worked out without checking that the partition
		// exists: on a disk at 8:0 with 16 minors, partition 5 is 8:5 even before the table is
		// read. Beyond that range the partition must be there, since its number came from the idr.
		if (partno < disk->minors) {
			devt = MKDEV(MAJOR(disk_devt(disk)), MINOR(disk_devt(disk)) + partno);
			return false;
		}
		struct hd_struct *part = disk_get_part(disk, partno);
		if (part) {
			devt = part_devt(part);
			disk_put_part(part);
			return false;
		}
		disk_put_part(part);
		return true;
	});
	return devt;
}

// Ignores case and looks at no more than len characters, so a shorter len compares only the
// beginning. Two strings that end together earlier are equal.
static bool uuid_matches(const char *a, const char *b, int len)
{
	for (int i = 0; i < len; i++) {
		char x = a[i], y = b[i];
		if (tolower(x) != tolower(y))
			return false;
		if (!x)
			return true;
	}
	return true;
}

// The offset is added to the number of the matching partition: the UUID of partition 1 with offset
// 2 gives partition 3. The search stops at the first match, so the result is 0 if the partition at
// that offset does not exist.
dev_t blk_lookup_partuuid(const char *uuid, int len, int offset)
{
	dev_t res = 0;
	for_each_disk([&](struct gendisk *disk) {
		struct disk_part_iter piter;
		struct hd_struct *part;
		disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
		while ((part = disk_part_iter_next(&piter))) {
			if (!part->info || !uuid_matches(part->info->uuid, uuid, len))
				continue;
			struct hd_struct *target = disk_get_part(disk, part->partno + offset);
			if (target) {
				res = part_devt(target);
				disk_put_part(target);
			}
			// Leaving from inside the loop skips the call below, so the iterator's reference must
			// be dropped here as well.
			disk_part_iter_exit(&piter);
			return false;
		}
		disk_part_iter_exit(&piter);
		return true;
	});
	return res;
}

// The label must match exactly, including case, and the first disk that has it wins.
dev_t blk_lookup_partlabel(const char *label)
{
	dev_t res = 0;
	for_each_disk([&](struct gendisk *disk) {
		struct disk_part_iter piter;
		struct hd_struct *part;
		disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
		while ((part = disk_part_iter_next(&piter))) {
			if (part->info && !strcmp((const char *)part->info->volname, label)) {
				res = part_devt(part);
				disk_part_iter_exit(&piter);
				return false;
			}
		}
		disk_part_iter_exit(&piter);
		return true;
	});
	return res;
}

void printk_all_partitions(void)
{
	for_each_disk([](struct gendisk *disk) {
		struct disk_part_iter piter;
		struct hd_struct *part;
		char name_buf[BDEVNAME_SIZE];
		char devt_buf[BDEVT_SIZE];
		if (get_capacity(disk) == 0 || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
			return true;
		disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
		while ((part = disk_part_iter_next(&piter))) {
			bool is_part0 = part == &disk->part0;
			// Halving turns sectors into blocks of two, so 2048 sectors print as 1024. Partitions
			// are indented under their disk, and the line stays open because the disk's driver
			// name is added to it below.
			printk("%s%s %10llu %s %s", is_part0 ? "" : "  ", bdevt_str(part_devt(part), devt_buf),
			       (unsigned long long)part_nr_sects_read(part) >> 1, disk_name(disk, part->partno, name_buf),
			       part->info ? part->info->uuid : "");
			if (is_part0) {
				struct device *parent = disk_to_dev(disk)->parent;
				if (parent && parent->driver)
					printk(KERN_CONT " driver: %s\n", parent->driver->name);
				else
					printk(KERN_CONT " (driver?)\n");
			} else {
				printk(KERN_CONT "\n");
			}
		}
		disk_part_iter_exit(&piter);
		return true;
	});
}

// ---- /proc/partitions and /proc/diskstats ----

static void *disk_seqf_start(struct seq_file *seqf, loff_t *pos)
{
	// Kept in private_ across the calls of one pass. seq_file calls stop even when start finds no
	// disk, and that is where the iterator is freed.
	struct class_dev_iter *iter = (struct class_dev_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
	if (!iter)
		return ERR_PTR(-ENOMEM);
	seqf->private_ = iter;
	class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
	struct device *dev;
	loff_t skip = *pos;
	// The class iterator cannot jump to a position, so each pass counts from the beginning:
	// position 2 takes three steps, passing two disks and returning the third.
	do {
		dev = class_dev_iter_next(iter);
		if (!dev)
			return nullptr;
	} while (skip--);
	return dev_to_disk(dev);
}

static void *disk_seqf_next(struct seq_file *seqf, void *, loff_t *pos)
{
	(*pos)++;
	struct device *dev = class_dev_iter_next((struct class_dev_iter *)seqf->private_);
	return dev ? dev_to_disk(dev) : nullptr;
}

static void disk_seqf_stop(struct seq_file *seqf, void *)
{
	struct class_dev_iter *iter = (struct class_dev_iter *)seqf->private_;
	// There is no iterator to close if start could not allocate one.
	if (iter) {
		class_dev_iter_exit(iter);
		kfree(iter);
		seqf->private_ = nullptr;
	}
}

static void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
	void *p = disk_seqf_start(seqf, pos);
	// The heading belongs to the first pass only; a later one starts at a higher position. Without
	// a disk the file stays empty.
	if (!IS_ERR_OR_NULL(p) && !*pos)
		seq_puts(seqf, "major minor  #blocks  name\n\n");
	return p;
}

static int show_partition(struct seq_file *seqf, void *v)
{
	struct gendisk *sgp = (struct gendisk *)v;
	struct disk_part_iter piter;
	struct hd_struct *part;
	char buf[BDEVNAME_SIZE];

	// Left out are disks without capacity and removable disks that cannot have partitions.
	if (!get_capacity(sgp) || (!disk_max_parts(sgp) && (sgp->flags & GENHD_FL_REMOVABLE)))
		return 0;
	if (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO)
		return 0;
	disk_part_iter_init(&piter, sgp, DISK_PITER_INCL_PART0);
	while ((part = disk_part_iter_next(&piter)))
		seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
			   (unsigned long long)part_nr_sects_read(part) >> 1, disk_name(sgp, part->partno, buf));
	disk_part_iter_exit(&piter);
	return 0;
}

static const struct seq_operations partitions_op = {
	.start = show_partition_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = show_partition,
};

static int diskstats_show(struct seq_file *seqf, void *v)
{
	struct gendisk *gp = (struct gendisk *)v;
	struct disk_part_iter piter;
	struct hd_struct *hd;
	char buf[BDEVNAME_SIZE];

	// A disk of size zero still gets its line here, unlike in /proc/partitions, while empty
	// partitions are left out.
	disk_part_iter_init(&piter, gp, DISK_PITER_INCL_EMPTY_PART0);
	while ((hd = disk_part_iter_next(&piter))) {
		unsigned int inflight = part_in_flight(gp->queue, hd);
		seq_printf(seqf,
			   "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u\n",
			   MAJOR(part_devt(hd)), MINOR(part_devt(hd)), disk_name(gp, hd->partno, buf),
			   part_stat_read(hd, ios[STAT_READ]), part_stat_read(hd, merges[STAT_READ]),
			   part_stat_read(hd, sectors[STAT_READ]),
			   (unsigned int)(part_stat_read(hd, nsecs[STAT_READ]) / 1000000),
			   part_stat_read(hd, ios[STAT_WRITE]), part_stat_read(hd, merges[STAT_WRITE]),
			   part_stat_read(hd, sectors[STAT_WRITE]),
			   (unsigned int)(part_stat_read(hd, nsecs[STAT_WRITE]) / 1000000), inflight,
			   jiffies_to_msecs(part_stat_read(hd, io_ticks)),
			   jiffies_to_msecs(part_stat_read(hd, time_in_queue)), part_stat_read(hd, ios[STAT_DISCARD]),
			   part_stat_read(hd, merges[STAT_DISCARD]), part_stat_read(hd, sectors[STAT_DISCARD]),
			   (unsigned int)(part_stat_read(hd, nsecs[STAT_DISCARD]) / 1000000));
	}
	disk_part_iter_exit(&piter);
	return 0;
}

static const struct seq_operations diskstats_op = {
	.start = disk_seqf_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = diskstats_show,
};

int proc_genhd_init(void)
{
	proc_create_seq("diskstats", 0, nullptr, &diskstats_op);
	proc_create_seq("partitions", 0, nullptr, &partitions_op);
	return 0;
}
module_init(proc_genhd_init);

void blk_register_region(dev_t devt, unsigned long range, struct module *module,
			 struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *), void *data)
{
	kobj_map(bdev_map, devt, range, module, probe, lock, data);
}

void blk_unregister_region(dev_t devt, unsigned long range) { kobj_unmap(bdev_map, devt, range); }

// The map's fallback for a number that no driver has claimed. It asks for a module by major and
// minor, then by major alone if the first request gives a positive result. It yields no disk
// itself; a driver that loads registers its own region.
static struct kobject *base_probe(dev_t devt, int *, void *)
{
	if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
		request_module("block-major-%d", MAJOR(devt));
	return nullptr;
}

int genhd_device_init(void)
{
	int error;
	block_class.dev_kobj = sysfs_dev_block_kobj;
	// Comes before anything that walks disks: for_each_disk takes an unregistered class to mean
	// there are none.
	error = class_register(&block_class);
	if (unlikely(error))
		return error;
	// The map shares its mutex with the table of majors.
	bdev_map = kobj_map_init(base_probe, &block_class_lock);
	blk_dev_init();
	// Claims the extended major under a name of its own, so register_blkdev refuses it to drivers.
	register_blkdev(BLOCK_EXT_MAJOR, "blkext");
	block_depr = kobject_create_and_add("block", nullptr);
	return 0;
}
// For built-in code this level runs before module_init, so the class and the map are ready when
// drivers start adding disks.
subsys_initcall(genhd_device_init);
