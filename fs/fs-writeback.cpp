// Inode writeback: the time-ordered dirty-inode lists of each writeback structure, the
// flusher that serves queued work and the periodic, background and start-all duties, the
// write of one inode, and the synchronous entries of sync and the file systems.
//
// Lock order: the device's wb_switch_rwsem, then a structure's list_lock, then an inode's
// i_lock, then the mapping's page-tree lock. work_lock guards only the work list.
#include <ombri/writeback.h>
#include <ombri/backing-dev.h>
#include <ombri/pagemap.h>
#include <ombri/bug.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sysctl.h>
#include <ombri/vmstat.h>
#include <ombri/wait_bit.h>
#include <ombri/workqueue.h>
#include "inode_internal.h"

// Dirty inodes wait on per-structure lists and a workqueue flusher carries them to disk.
// __mark_inode_dirty files an inode on b_dirty or b_dirty_time; wb_queue_expired_inodes moves the
// old enough ones to b_io; wb_write_sb_inodes writes from the tail of b_io, and requeue_inode then
// decides whether an inode leaves the lists, goes back, or waits on b_more_io. Callers reach the
// flusher through work items on work_list or through state bits, and waiters sleep on a
// wb_completion. I_SYNC gives one writer at a time the inode, while I_SYNC_QUEUED tells dirtiers
// that the flusher will place it.
unsigned int dirtytime_expire_interval = 12 * 60 * 60;

namespace {

// A flusher pass gives control back after this long once it wrote something.
constexpr unsigned long WRITEBACK_PASS_JIFFIES = HZ / 10;
// 4096 KiB expressed in pages: with 4 KiB pages PAGE_SHIFT is 12, so 4096 >> 2 gives 1024 pages.
constexpr long MIN_WRITEBACK_PAGES = 4096UL >> (PAGE_SHIFT - 10);

struct inode *wb_inode(struct list_head *head) { return list_entry(head, struct inode, i_io_list); }

bool mapping_has_dirty_pages(struct address_space *mapping)
{
	return mapping_tagged(mapping, PAGECACHE_TAG_DIRTY);
}

// Keeps WB_has_dirty_io and the device's bandwidth sum in step with the three lists.
bool wb_io_lists_populated(struct bdi_writeback *wb)
{
	// The bit makes the addition happen once per transition, however many inodes follow. Code that
	// changes avg_write_bandwidth while the bit is set has to adjust the device's sum too, or the
	// later subtraction will not match.
	if (wb_has_dirty_io(wb))
		return false;
	set_bit(WB_has_dirty_io, &wb->state);
	WARN_ON_ONCE(!wb->avg_write_bandwidth);
	atomic_long_add((long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth);
	return true;
}

void wb_io_lists_depopulated(struct bdi_writeback *wb)
{
	// b_dirty_time is left out on purpose: inodes with nothing but lazy timestamps do not count as
	// dirty I/O.
	if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io)) {
		clear_bit(WB_has_dirty_io, &wb->state);
		// The subtraction itself sits inside the warning's condition, so removing the warning
		// would also stop the sum from being updated.
		WARN_ON_ONCE(atomic_long_sub_return((long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth) < 0);
	}
}

// Moves an inode to the head of a list; true when the structure newly has dirty I/O.
bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head)
{
	list_move(&inode->i_io_list, head);
	if (head != &wb->b_dirty_time)
		return wb_io_lists_populated(wb);
	// A move to b_dirty_time may have taken the last inode off the other lists, so the dirty state
	// is checked again here.
	wb_io_lists_depopulated(wb);
	return false;
}

void inode_io_list_del_locked(struct inode *inode, struct bdi_writeback *wb)
{
	inode->i_state &= ~I_SYNC_QUEUED;
	list_del_init(&inode->i_io_list);
	wb_io_lists_depopulated(wb);
}

// Back to b_dirty, without overtaking newer inodes.
void redirty_tail_locked(struct inode *inode, struct bdi_writeback *wb)
{
	// Inodes enter b_dirty at the head and expire from the tail, so timestamps must not increase
	// from head to tail. If the newest entry was dirtied at 500 and this inode at 300, putting it
	// at the head with 300 would break the order, so it is stamped with the current time; an inode
	// from 600 keeps its stamp.
	if (!list_empty(&wb->b_dirty)) {
		struct inode *tail = wb_inode(wb->b_dirty.next);
		if (time_before(inode->dirtied_when, tail->dirtied_when))
			inode->dirtied_when = jiffies;
	}
	inode_io_list_move_locked(inode, wb, &wb->b_dirty);
	// The inode has left the flusher's queue, so from here on __mark_inode_dirty may place it
	// again.
	inode->i_state &= ~I_SYNC_QUEUED;
}

void redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
	spin_lock(&inode->i_lock);
	redirty_tail_locked(inode, wb);
	spin_unlock(&inode->i_lock);
}

// I_SYNC_QUEUED stays set, because b_more_io is spliced back into b_io at the next refill and the
// inode is still the flusher's to place.
void requeue_io(struct inode *inode, struct bdi_writeback *wb) { inode_io_list_move_locked(inode, wb, &wb->b_more_io); }

// Attaches the device's root structure at the first dirtying: without memory cgroups an
// inode keeps it for life.
struct bdi_writeback *inode_attach_wb(struct inode *inode)
{
	if (!inode->i_wb)
		inode->i_wb = &inode_to_bdi(inode)->wb;
	return inode_to_wb(inode);
}

// With i_lock held: hands over to the structure's list_lock, which nests outside it.
struct bdi_writeback *locked_inode_to_wb_and_lock_list(struct inode *inode)
{
	// list_lock may not be taken inside i_lock, so i_lock is dropped first. The inode's structure
	// could change in that gap, hence the comparison under the new lock and the retry. Returns
	// with list_lock held and i_lock released.
	for (;;) {
		struct bdi_writeback *wb = inode_to_wb(inode);
		spin_unlock(&inode->i_lock);
		spin_lock(&wb->list_lock);
		if (likely(wb == inode->i_wb))
			return wb;
		spin_unlock(&wb->list_lock);
		spin_lock(&inode->i_lock);
	}
}

struct bdi_writeback *inode_to_wb_and_lock_list(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	return locked_inode_to_wb_and_lock_list(inode);
}

// Called with i_lock held, after the inode has been put on its final list: once I_SYNC is clear, a
// waiter may go on to tear the inode down.
void inode_sync_complete(struct inode *inode)
{
	inode->i_state &= ~I_SYNC;
	inode_add_lru(inode);
	// Waiters test the bit after waking.
	smp_mb();
	wake_up_bit(&inode->i_state, __I_SYNC);
}

// Enters and returns with i_lock held but drops it to sleep, so anything read from the inode
// before the call must be read again. The loop is needed because another writer can set I_SYNC
// between the wake-up and the relock.
void __inode_wait_for_writeback(struct inode *inode)
{
	while (inode->i_state & I_SYNC) {
		spin_unlock(&inode->i_lock);
		wait_on_bit(&inode->i_state, __I_SYNC, TASK_UNINTERRUPTIBLE);
		spin_lock(&inode->i_lock);
	}
}

} // namespace

void inode_io_list_remove(struct inode *inode)
{
	struct bdi_writeback *wb = inode_to_wb_and_lock_list(inode);
	spin_lock(&inode->i_lock);
	inode_io_list_del_locked(inode, wb);
	spin_unlock(&inode->i_lock);
	spin_unlock(&wb->list_lock);
}

void sb_mark_inode_writeback(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	// The unlocked test spares the lock when the inode is already listed; the second test, under
	// the lock, decides. Interrupts are saved and disabled, so callers may come with them already
	// off.
	if (list_empty(&inode->i_wb_list)) {
		unsigned long flags;
		spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
		if (list_empty(&inode->i_wb_list))
			list_add_tail(&inode->i_wb_list, &sb->s_inodes_wb);
		spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
	}
}

void sb_clear_inode_writeback(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (!list_empty(&inode->i_wb_list)) {
		unsigned long flags;
		spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
		if (!list_empty(&inode->i_wb_list))
			list_del_init(&inode->i_wb_list);
		spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
	}
}

void inode_wait_for_writeback(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	__inode_wait_for_writeback(inode);
	spin_unlock(&inode->i_lock);
}

int inode_congested(struct inode *inode, int cong_bits)
{
	// An inode gets i_wb at its first dirtying; until then the device's root structure answers for
	// it.
	if (inode && inode->i_wb)
		return wb_congested(inode_to_wb(inode), cong_bits);
	return wb_congested(&inode_to_bdi(inode)->wb, cong_bits);
}

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;
	int dirtytime = flags & I_DIRTY_TIME;

	// The file system's hook runs before i_lock is taken, which leaves it free to sleep or to take
	// locks of its own.
	if (flags & (I_DIRTY_INODE | I_DIRTY_TIME)) {
		if (sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, flags & (I_DIRTY_INODE | I_DIRTY_TIME));
	}
	// A full inode write carries the timestamps as well, so the lazy flag is redundant next to
	// inode dirt.
	if (flags & I_DIRTY_INODE)
		flags &= ~I_DIRTY_TIME;
	dirtytime = flags & I_DIRTY_TIME;

	// Pairs with the barrier in the single-inode write: either it sees the new dirt, or
	// this side sees the bits it cleared.
	smp_mb();
	// The common case ends here without a lock: redirtying a page of an inode that already has
	// I_DIRTY_PAGES changes nothing. A lazy timestamp request also ends here when the inode is
	// already due for a full write.
	if (((inode->i_state & (unsigned long)flags) == (unsigned long)flags) ||
	    (dirtytime && (inode->i_state & I_DIRTY_INODE)))
		return;

	spin_lock(&inode->i_lock);
	// The unlocked test may have raced with another dirtier, so it is repeated under i_lock.
	if (dirtytime && (inode->i_state & I_DIRTY_INODE))
		goto out_unlock_inode;
	if ((inode->i_state & (unsigned long)flags) != (unsigned long)flags) {
		// Taken before the new flags go in. I_DIRTY does not cover I_DIRTY_TIME, so an inode with
		// lazy timestamps alone counts as not dirty and moves from b_dirty_time to b_dirty when
		// real dirt arrives.
		const bool was_dirty = inode->i_state & I_DIRTY;
		inode_attach_wb(inode);
		if (flags & I_DIRTY_INODE)
			inode->i_state &= ~I_DIRTY_TIME;
		inode->i_state |= (unsigned long)flags;

		// The flusher places a queued inode when it is done with it.
		if (inode->i_state & I_SYNC_QUEUED)
			goto out_unlock_inode;
		// An unhashed inode keeps its dirty bits but is put on no list; block device inodes are
		// exempt from the test.
		if (!S_ISBLK(inode->i_mode) && inode_unhashed(inode))
			goto out_unlock_inode;
		if (inode->i_state & I_FREEING)
			goto out_unlock_inode;

		// An inode already dirty keeps its place: the lists stay ordered by first dirtying.
		if (!was_dirty) {
			// This trades i_lock for list_lock, which is why the branch returns by itself instead
			// of going through out_unlock_inode.
			struct bdi_writeback *wb = locked_inode_to_wb_and_lock_list(inode);
			WARN((wb->bdi->capabilities & BDI_CAP_NO_WRITEBACK) == 0 && !test_bit(WB_registered, &wb->state),
			     "bdi-%s not registered\n", wb->bdi->name);
			inode->dirtied_when = jiffies;
			if (dirtytime)
				inode->dirtied_time_when = jiffies;
			struct list_head *dirty_list = (inode->i_state & I_DIRTY) ? &wb->b_dirty : &wb->b_dirty_time;
			// True only when the structure goes from no dirty I/O to some; later inodes rely on
			// the timer already armed.
			bool wakeup_bdi = inode_io_list_move_locked(inode, wb, dirty_list);
			spin_unlock(&wb->list_lock);
			// The first dirty inode starts the periodic flush of its structure.
			if (bdi_cap_writeback_dirty(wb->bdi) && wakeup_bdi)
				wb_wakeup_delayed(wb);
			return;
		}
	}
out_unlock_inode:
	spin_unlock(&inode->i_lock);
}

/* ---- choosing what to write ---- */

namespace {

// Moves the expired inodes from the tail of delaying_queue to the head of dispatch_queue,
// grouping them by superblock. Returns how many moved.
int move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue,
			unsigned long dirtied_before)
{
	LIST_HEAD(tmp);
	struct super_block *sb = NULL;
	bool do_sb_sort = false;
	int moved = 0;
	// The tail holds the oldest inode, so the scan can stop at the first one dirtied after the
	// limit; a stamp equal to the limit counts as expired. Adding each at the head of tmp keeps
	// the oldest at the tail.
	while (!list_empty(delaying_queue)) {
		struct inode *inode = wb_inode(delaying_queue->prev);
		if (time_after(inode->dirtied_when, dirtied_before))
			break;
		list_move(&inode->i_io_list, &tmp);
		moved++;
		spin_lock(&inode->i_lock);
		// From here until the flusher requeues the inode, __mark_inode_dirty sets bits but leaves
		// the list position alone.
		inode->i_state |= I_SYNC_QUEUED;
		spin_unlock(&inode->i_lock);
		if (sb && sb != inode->i_sb)
			do_sb_sort = true;
		sb = inode->i_sb;
	}
	if (!do_sb_sort) {
		list_splice(&tmp, dispatch_queue);
		return moved;
	}
	// Grouping avoids taking and dropping s_umount for every change of superblock. If the inodes
	// from oldest to newest are A1, B1, A2, the first round moves A1 and A2 and the second B1;
	// b_io is consumed from its tail, so they are written as A1, A2, B1.
	while (!list_empty(&tmp)) {
		sb = wb_inode(tmp.prev)->i_sb;
		// prev is fetched before the move, since list_move relinks pos into the other list.
		for (struct list_head *pos = tmp.prev, *prev = pos->prev; pos != &tmp; pos = prev, prev = pos->prev) {
			struct inode *inode = wb_inode(pos);
			if (inode->i_sb == sb)
				list_move(&inode->i_io_list, dispatch_queue);
		}
	}
	return moved;
}

void wb_queue_expired_inodes(struct bdi_writeback *wb, struct wb_writeback_work *work, unsigned long dirtied_before)
{
	// Retries go in first and newly expired inodes are added at the head, so the retries, nearer
	// the tail, are written first. Needs list_lock.
	list_splice_init(&wb->b_more_io, &wb->b_io);
	int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, dirtied_before);
	unsigned long time_expire_jif = dirtied_before;
	// Ordinary passes take lazy timestamps only after the long interval, 43200 seconds by default;
	// a sync takes them up to the same limit as other dirt.
	if (!work->for_sync)
		time_expire_jif = jiffies - dirtytime_expire_interval * HZ;
	moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, time_expire_jif);
	// Inodes coming from b_dirty_time may be the first to count as dirty I/O, so the bit and the
	// bandwidth sum are brought up to date.
	if (moved)
		wb_io_lists_populated(wb);
}

/* ---- writing one inode ---- */

int write_inode(struct inode *inode, struct writeback_control *wbc)
{
	if (inode->i_sb->s_op->write_inode && !is_bad_inode(inode))
		return inode->i_sb->s_op->write_inode(inode, wbc);
	return 0;
}

// Writes the inode's pages and, if it was dirty itself, its metadata. I_SYNC is held.
int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;
	WARN_ON(!(inode->i_state & I_SYNC));

	// Data goes out before the inode: writing pages may itself change metadata, such as block
	// allocation, which the inode write below should include. The first error met is the one
	// returned.
	int ret = do_writepages(mapping, wbc);
	// Integrity writeback waits for the data; sync(2) waits for everything afterwards.
	if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
		int err = filemap_fdatawait_range(mapping, 0, LLONG_MAX);
		if (ret == 0)
			ret = err;
	}
	// Timestamps due for writing become ordinary metadata dirt.
	if (inode->i_state & I_DIRTY_TIME) {
		// Marking the inode I_DIRTY_SYNC also clears I_DIRTY_TIME, so the timestamps are picked up
		// by the dirty bits collected just below.
		if (wbc->sync_mode == WB_SYNC_ALL || wbc->for_sync ||
		    time_after(jiffies, inode->dirtied_time_when + dirtytime_expire_interval * HZ))
			__mark_inode_dirty(inode, I_DIRTY_SYNC);
	}

	spin_lock(&inode->i_lock);
	// The bits are cleared before the metadata is written, not after. A change made during the
	// write then sets them again and leads to another write, where clearing afterwards would lose
	// it.
	unsigned dirty = (unsigned)(inode->i_state & I_DIRTY);
	inode->i_state &= ~(unsigned long)dirty;
	// Pairs with __mark_inode_dirty: dirt set after this point is seen by it, or we see it.
	smp_mb();
	// Pages may remain when the budget ran out or when they were dirtied meanwhile; the flag has
	// to say so, or the inode would look clean.
	if (mapping_has_dirty_pages(mapping))
		inode->i_state |= I_DIRTY_PAGES;
	spin_unlock(&inode->i_lock);

	// Page dirt alone needs no inode write.
	if (dirty & ~I_DIRTY_PAGES) {
		int err = write_inode(inode, wbc);
		if (ret == 0)
			ret = err;
	}
	return ret;
}

// Picks the list for an inode that has just been written, with list_lock and i_lock held and
// I_SYNC still set.
void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
	if (inode->i_state & I_FREEING)
		return;
	// A sync writes what was dirty when it started, not what is dirtied meanwhile.
	if ((inode->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
		inode->dirtied_when = jiffies;

	// Skipped pages could not be written now, so the inode waits on b_dirty instead of being
	// retried at once through b_more_io.
	if (wbc->pages_skipped) {
		redirty_tail_locked(inode, wb);
		return;
	}
	if (mapping_has_dirty_pages(inode->i_mapping)) {
		// An exhausted budget means the inode was cut short and should continue in the next round.
		// Dirty pages with budget left over mean they were redirtied or could not be written, and
		// an immediate retry might just spin.
		if (wbc->nr_to_write <= 0)
			requeue_io(inode, wb);
		else
			redirty_tail_locked(inode, wb);
	} else if (inode->i_state & I_DIRTY) {
		// Metadata was dirtied again during the write, while the pages are clean.
		redirty_tail_locked(inode, wb);
	} else if (inode->i_state & I_DIRTY_TIME) {
		// Stamped afresh because b_dirty_time is also ordered by dirtied_when.
		inode->dirtied_when = jiffies;
		inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
		inode->i_state &= ~I_SYNC_QUEUED;
	} else {
		inode_io_list_del_locked(inode, wb);
	}
}

long writeback_chunk_size(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	// Integrity and tagged work must get through an inode in one go; a partial chunk would send it
	// back to b_more_io.
	if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
		return LONG_MAX;
	long pages = (long)min(wb->avg_write_bandwidth / 2, global_wb_domain.dirty_limit / 8);
	pages = min(pages, work->nr_pages);
	// Rounds to a multiple of the minimum and always above the request: with a minimum of 1024, 0
	// gives 1024 and 1500 gives 2048. A chunk can therefore exceed work->nr_pages and drive it
	// below zero, which is why callers test for <= 0.
	return round_down(pages + MIN_WRITEBACK_PAGES, MIN_WRITEBACK_PAGES);
}

// Called and left with wb->list_lock held, though it is dropped around each inode's write. Returns
// the progress made: pages written plus one for each inode that ended up clean.
long wb_write_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = work->sync_mode;
	wbc.tagged_writepages = work->tagged_writepages;
	wbc.for_kupdate = work->for_kupdate;
	wbc.for_background = work->for_background;
	wbc.for_sync = work->for_sync;
	wbc.range_cyclic = work->range_cyclic;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		if (inode->i_sb != sb) {
			// Work for one superblock sets foreign inodes aside and goes on. Work for all of them
			// stops here, so that wb_write_all_sbs can take the next superblock's s_umount.
			if (work->sb) {
				redirty_tail(inode, wb);
				continue;
			}
			break;
		}
		spin_lock(&inode->i_lock);
		// An inode still being set up or already being torn down is not written; it goes back to
		// b_dirty.
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			redirty_tail_locked(inode, wb);
			spin_unlock(&inode->i_lock);
			continue;
		}
		if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
			// Another writer has it; come back to it later in this work.
			requeue_io(inode, wb);
			spin_unlock(&inode->i_lock);
			continue;
		}
		// i_lock is already held, so the inode cannot change state between leaving list_lock and
		// the I_SYNC handling below.
		spin_unlock(&wb->list_lock);
		if (inode->i_state & I_SYNC) {
			__inode_wait_for_writeback(inode);
			spin_unlock(&inode->i_lock);
			spin_lock(&wb->list_lock);
			// Both locks were dropped during the wait, so the inode may have moved or gone. The
			// loop starts over from the tail instead of using the pointer again.
			continue;
		}
		// No reference is taken, so I_SYNC alone holds the inode in place while neither lock is
		// held.
		inode->i_state |= I_SYNC;
		wbc.wb = wb;
		wbc.inode = inode;
		spin_unlock(&inode->i_lock);

		long write_chunk = writeback_chunk_size(wb, work);
		wbc.nr_to_write = write_chunk;
		wbc.pages_skipped = 0;
		__writeback_single_inode(inode, &wbc);
		wbc.wb = NULL;
		wbc.inode = NULL;

		// The work is charged for what was attempted, the progress counts what was written. With a
		// chunk of 2048, 548 left over and 100 skipped, nr_pages falls by 1500 and wrote grows by
		// 1400.
		work->nr_pages -= write_chunk - wbc.nr_to_write;
		long progress = write_chunk - wbc.nr_to_write - wbc.pages_skipped;
		wrote += progress > 0 ? progress : 0;

		cond_resched();

		struct bdi_writeback *tmp_wb = inode_to_wb_and_lock_list(inode);
		spin_lock(&inode->i_lock);
		// Counts an inode that needed only a metadata write, which would otherwise look like no
		// progress and end the caller's loop early.
		if (!(inode->i_state & I_DIRTY_ALL))
			wrote++;
		// Requeue before completing: when I_SYNC is cleared, the inode must already be on its
		// proper list.
		requeue_inode(inode, tmp_wb, &wbc);
		inode_sync_complete(inode);
		spin_unlock(&inode->i_lock);
		if (unlikely(tmp_wb != wb)) {
			spin_unlock(&tmp_wb->list_lock);
			spin_lock(&wb->list_lock);
		}
		// The limits apply only after something was written, so each pass makes progress even if
		// the time has already run out.
		if (wrote) {
			if (time_is_before_jiffies(start_time + WRITEBACK_PASS_JIFFIES))
				break;
			if (work->nr_pages <= 0)
				break;
		}
	}
	return wrote;
}

long wb_write_all_sbs(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	unsigned long start_time = jiffies;
	long wrote = 0;
	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		struct super_block *sb = inode->i_sb;
		// Must not block: list_lock is a spinlock, and a task that holds s_umount may be waiting
		// for this very flusher, as in sync_inodes_sb.
		if (!down_read_trylock(&sb->s_umount)) {
			// Being mounted or unmounted: try again later.
			redirty_tail(inode, wb);
			continue;
		}
		wrote += wb_write_sb_inodes(sb, wb, work);
		up_read(&sb->s_umount);
		if (wrote) {
			if (time_is_before_jiffies(start_time + WRITEBACK_PASS_JIFFIES))
				break;
			if (work->nr_pages <= 0)
				break;
		}
	}
	return wrote;
}

/* ---- the flusher ---- */

unsigned long get_nr_dirty_pages(void)
{
	// Dirty inodes are added so that metadata-only dirt still gives a non-zero budget; with a
	// budget of 0 the duties do not run.
	return global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS) +
	       (unsigned long)get_nr_dirty_inodes();
}

// Runs one work item until its budget is spent, its reason to run has gone, or nothing is left to
// write. Returns the pages charged to the item.
long wb_writeback_loop(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	unsigned long wb_start = jiffies;
	long nr_pages = work->nr_pages;
	// For work that is neither periodic nor background the limit stays at the start time, so
	// inodes dirtied during the run do not prolong it.
	unsigned long dirtied_before = jiffies;
	spin_lock(&wb->list_lock);
	for (;;) {
		if (work->nr_pages <= 0)
			break;
		// Background and periodic work yield to anything queued.
		if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
			break;
		// Background work has a budget of LONG_MAX, so falling below the threshold is what
		// normally ends it.
		if (work->for_background && !wb_over_bg_thresh(wb))
			break;
		// The interval is in hundredths of a second, hence the factor of 10 to milliseconds: 3000
		// means dirt older than 30 seconds. It is recomputed each round, so inodes that expire
		// meanwhile are taken too.
		if (work->for_kupdate)
			dirtied_before = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
		else if (work->for_background)
			dirtied_before = jiffies;

		if (list_empty(&wb->b_io))
			wb_queue_expired_inodes(wb, work, dirtied_before);
		// Work for one superblock skips the s_umount trylock: the submitter holds it while
		// waiting, as the submitting functions check.
		long progress = work->sb ? wb_write_sb_inodes(work->sb, wb, work) : wb_write_all_sbs(wb, work);
		wb_update_bandwidth(wb, wb_start);
		if (progress)
			continue;
		if (list_empty(&wb->b_more_io))
			break;
		// Nothing written but inodes wait for retry: wait for the oldest one's writer.
		struct inode *inode = wb_inode(wb->b_more_io.prev);
		// i_lock is taken before list_lock is let go, so the inode cannot slip away between
		// choosing it and waiting for it.
		spin_lock(&inode->i_lock);
		spin_unlock(&wb->list_lock);
		__inode_wait_for_writeback(inode);
		spin_unlock(&inode->i_lock);
		spin_lock(&wb->list_lock);
	}
	spin_unlock(&wb->list_lock);
	return nr_pages - work->nr_pages;
}

struct wb_writeback_work *get_next_work_item(struct bdi_writeback *wb)
{
	struct wb_writeback_work *work = NULL;
	spin_lock_bh(&wb->work_lock);
	if (!list_empty(&wb->work_list)) {
		work = list_entry(wb->work_list.next, struct wb_writeback_work, list);
		list_del_init(&work->list);
	}
	spin_unlock_bh(&wb->work_lock);
	return work;
}

void finish_writeback_work(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	// done is read before the item is freed, and waitq before the count drops. The completion may
	// live on the waiter's stack, and once the count reaches zero the waiter can return and the
	// stack slot is gone.
	struct wb_completion *done = work->done;
	if (work->free_when_done)
		kfree(work);
	if (done) {
		wait_queue_head_t *waitq = done->waitq;
		if (atomic_dec_and_test(&done->cnt))
			wake_up_all(waitq);
	}
}

void wb_kick_flusher(struct bdi_writeback *wb)
{
	// The registered test and the arming share work_lock with wb_queue_work. A delay of 0 also
	// brings forward a flush that is already pending for later.
	spin_lock_bh(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	spin_unlock_bh(&wb->work_lock);
}

void wb_queue_work(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	// Counted before the item becomes visible to the flusher, which could otherwise finish it and
	// drop the count first.
	if (work->done)
		atomic_inc(&work->done->cnt);
	spin_lock_bh(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state)) {
		list_add_tail(&work->list, &wb->work_list);
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
		spin_unlock_bh(&wb->work_lock);
		return;
	}
	spin_unlock_bh(&wb->work_lock);
	// An unregistered structure has no flusher to serve the item, so it is finished unwritten: the
	// count is dropped again and the waiter does not hang.
	finish_writeback_work(wb, work);
}

// The item lives on the stack and is never queued: the flusher runs it directly, so it needs no
// completion and no freeing.
long run_duty(struct bdi_writeback *wb, long nr_pages, enum wb_reason reason, bool kupdate, bool background)
{
	struct wb_writeback_work work = {};
	work.nr_pages = nr_pages;
	work.sync_mode = WB_SYNC_NONE;
	work.for_kupdate = kupdate;
	work.for_background = background;
	work.range_cyclic = 1;
	work.reason = reason;
	return wb_writeback_loop(wb, &work);
}

long wb_flusher_cycle(struct bdi_writeback *wb)
{
	long wrote = 0;
	set_bit(WB_writeback_running, &wb->state);
	// Explicit requests go first, since someone may be waiting for them; the duties below yield to
	// new ones inside wb_writeback_loop.
	while (struct wb_writeback_work *work = get_next_work_item(wb)) {
		wrote += wb_writeback_loop(wb, work);
		finish_writeback_work(wb, work);
	}
	if (test_bit(WB_start_all, &wb->state)) {
		long nr_pages = (long)get_nr_dirty_pages();
		if (nr_pages)
			wrote += run_duty(wb, nr_pages, wb->start_all_reason, false, false);
		// Cleared after the pass, so requests that arrive while it runs fold into it.
		clear_bit(WB_start_all, &wb->state);
	}
	if (dirty_writeback_interval) {
		// Also in hundredths of a second: 500 gives a flush every 5 seconds, and 0 turns the
		// periodic duty off. The time is recorded even when nothing is dirty.
		unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
		if (time_after_eq(jiffies, expired)) {
			wb->last_old_flush = jiffies;
			long nr_pages = (long)get_nr_dirty_pages();
			if (nr_pages)
				wrote += run_duty(wb, nr_pages, WB_REASON_PERIODIC, true, false);
		}
	}
	if (wb_over_bg_thresh(wb))
		wrote += run_duty(wb, LONG_MAX, WB_REASON_BACKGROUND, false, true);
	clear_bit(WB_writeback_running, &wb->state);
	return wrote;
}

void wb_request_start_all(struct bdi_writeback *wb, enum wb_reason reason)
{
	// The plain test comes before the atomic one to avoid bouncing the cache line on repeated
	// calls. The task that sets the bit is the one that stores the reason and wakes the flusher.
	if (!wb_has_dirty_io(wb))
		return;
	// One start-all at a time is enough, however often reclaim asks.
	if (test_bit(WB_start_all, &wb->state) || test_and_set_bit(WB_start_all, &wb->state))
		return;
	wb->start_all_reason = reason;
	wb_kick_flusher(wb);
}

} // namespace

void wb_workfn(struct work_struct *work)
{
	struct bdi_writeback *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);
	set_worker_desc("flush-%s", bdi_dev_name(wb->bdi));
	current->flags |= PF_SWAPWRITE;

	// The rescuer thread serves other work items as well, so it must not stay here for a full
	// cycle. An unregistered structure is drained completely even there, because wb_kick_flusher
	// no longer re-arms it.
	if (likely(!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state))) {
		do {
			wb_flusher_cycle(wb);
		} while (!list_empty(&wb->work_list));
	} else {
		// On the rescuer, under memory pressure: a bounded turn.
		struct wb_writeback_work w = {};
		w.nr_pages = 1024;
		w.sync_mode = WB_SYNC_NONE;
		w.range_cyclic = 1;
		w.reason = WB_REASON_FORKER_THREAD;
		spin_lock(&wb->list_lock);
		if (list_empty(&wb->b_io))
			wb_queue_expired_inodes(wb, &w, jiffies);
		wb_write_all_sbs(wb, &w);
		spin_unlock(&wb->list_lock);
	}

	// Items left over are served at once; remaining dirt waits for the periodic timer, unless the
	// interval is 0.
	if (!list_empty(&wb->work_list))
		wb_kick_flusher(wb);
	else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
		wb_wakeup_delayed(wb);
	current->flags &= ~PF_SWAPWRITE;
}

void wb_start_background_writeback(struct bdi_writeback *wb)
{
	// The flusher checks the background threshold itself.
	wb_kick_flusher(wb);
}

void wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason)
{
	rcu_read_lock();
	if (bdi_has_dirty_io(bdi)) {
		struct bdi_writeback *wb;
		list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
			wb_request_start_all(wb, reason);
	}
	rcu_read_unlock();
}

void wakeup_flusher_threads(enum wb_reason reason)
{
	rcu_read_lock();
	struct backing_dev_info *bdi;
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		if (!bdi_has_dirty_io(bdi))
			continue;
		struct bdi_writeback *wb;
		list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
			wb_request_start_all(wb, reason);
	}
	rcu_read_unlock();
}

void wb_wait_for_completion(struct wb_completion *done)
{
	// The count starts at one on behalf of the waiter, so items finishing early cannot bring it to
	// zero while others are still being queued. That share is given up here, before the sleep.
	atomic_dec(&done->cnt);
	wait_event(*done->waitq, !atomic_read(&done->cnt));
}

namespace {

// Splits a superblock's work across the device's structures by their share of its
// bandwidth. Without memory cgroups only the root structure is on the list.
void bdi_split_work(struct backing_dev_info *bdi, struct wb_writeback_work *base_work, bool skip_if_busy)
{
	rcu_read_lock();
	struct bdi_writeback *wb;
	list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node) {
		// Lazy timestamps do not count as dirty I/O, so an integrity sync checks b_dirty_time
		// separately; otherwise it would pass over a structure that holds nothing else.
		if (!wb_has_dirty_io(wb) && (base_work->sync_mode == WB_SYNC_NONE || list_empty(&wb->b_dirty_time)))
			continue;
		if (skip_if_busy && writeback_in_progress(wb))
			continue;
		long nr_pages = base_work->nr_pages;
		// LONG_MAX means everything and is not divided. Otherwise 1000 pages on a structure with
		// 30 of the device's 100 units of bandwidth become 300; rounding up keeps a small share
		// from becoming 0.
		if (nr_pages != LONG_MAX) {
			unsigned long this_bw = wb->avg_write_bandwidth;
			unsigned long tot_bw = (unsigned long)atomic_long_read(&bdi->tot_write_bandwidth);
			if (tot_bw && this_bw < tot_bw)
				nr_pages = (long)DIV_ROUND_UP((unsigned long)nr_pages * this_bw, tot_bw);
		}
		// Sleeping is not allowed inside the RCU read section, hence the atomic allocation.
		auto *work = (struct wb_writeback_work *)kmalloc(sizeof(struct wb_writeback_work), GFP_ATOMIC);
		if (work) {
			*work = *base_work;
			work->nr_pages = nr_pages;
			work->free_when_done = 1;
			INIT_LIST_HEAD(&work->list);
			wb_queue_work(wb, work);
			continue;
		}
		// No memory: queue an item of our own and wait for it.
		struct wb_writeback_work stack_work = *base_work;
		// The stack item has its own completion, so the caller's count is untouched. It must be
		// waited for before this scope ends, because the flusher uses the item in place; the RCU
		// section is left for that sleep.
		DEFINE_WB_COMPLETION(fallback, bdi);
		stack_work.nr_pages = nr_pages;
		stack_work.free_when_done = 0;
		stack_work.done = &fallback;
		INIT_LIST_HEAD(&stack_work.list);
		wb_queue_work(wb, &stack_work);
		rcu_read_unlock();
		wb_wait_for_completion(&fallback);
		rcu_read_lock();
	}
	rcu_read_unlock();
}

void __writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason, bool skip_if_busy)
{
	struct backing_dev_info *bdi = sb->s_bdi;
	// Without dirty I/O there is nothing to start, and pages already under writeback are not
	// waited for here.
	if (!bdi_has_dirty_io(bdi) || bdi == &noop_backing_dev_info)
		return;
	DEFINE_WB_COMPLETION(done, bdi);
	struct wb_writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_NONE;
	work.tagged_writepages = 1;
	work.done = &done;
	work.nr_pages = (long)nr;
	work.reason = reason;
	// s_umount must be held by the caller, since the flusher writes this superblock without taking
	// it.
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	bdi_split_work(sb->s_bdi, &work, skip_if_busy);
	wb_wait_for_completion(&done);
}

// Waits for every page that was under writeback when the call began.
void wait_sb_inodes(struct super_block *sb)
{
	LIST_HEAD(sync_list);
	// Serialises syncs of one superblock: a second one would otherwise miss inodes that the first
	// holds on its private list, and return too early.
	mutex_lock(&sb->s_sync_lock);
	unsigned long flags;
	spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
	// Taking the whole list at once bounds the walk: inodes that start writeback later land on
	// s_inodes_wb and are not visited.
	list_splice_init(&sb->s_inodes_wb, &sync_list);
	while (!list_empty(&sync_list)) {
		struct inode *inode = list_first_entry(&sync_list, struct inode, i_wb_list);
		struct address_space *mapping = inode->i_mapping;
		// Back on the superblock's list first: its writeback may still be running.
		list_move_tail(&inode->i_wb_list, &sb->s_inodes_wb);
		if (!mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK))
			continue;
		spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) {
			spin_unlock(&inode->i_lock);
			spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
			continue;
		}
		// The reference holds the inode through the wait, where no lock is held. It is dropped
		// before the spinlock is retaken, as the final iput can sleep.
		__iget(inode);
		spin_unlock(&inode->i_lock);
		// Errors stay recorded on the mapping, so a later fsync of the file can still report them.
		filemap_fdatawait_keep_errors(mapping);
		cond_resched();
		iput(inode);
		spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
	}
	spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
	mutex_unlock(&sb->s_sync_lock);
}

} // namespace

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	__writeback_inodes_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}

void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	// Best effort: if s_umount is contended the call does nothing, and structures whose flusher is
	// already running are skipped.
	if (!down_read_trylock(&sb->s_umount))
		return;
	__writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason, true);
	up_read(&sb->s_umount);
}

void sync_inodes_sb(struct super_block *sb)
{
	struct backing_dev_info *bdi = sb->s_bdi;
	// Even without dirty I/O there may be pages under writeback and timestamp-only inodes.
	if (bdi == &noop_backing_dev_info)
		return;
	DEFINE_WB_COMPLETION(done, bdi);
	struct wb_writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_ALL;
	work.nr_pages = LONG_MAX;
	work.range_cyclic = 0;
	work.done = &done;
	work.reason = WB_REASON_SYNC;
	work.for_sync = 1;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	// No inode may move to another structure while the work is split and waited for.
	down_write(&bdi->wb_switch_rwsem);
	bdi_split_work(bdi, &work, false);
	wb_wait_for_completion(&done);
	up_write(&bdi->wb_switch_rwsem);
	// With for_sync set, the flusher does not wait for the data of each inode, so the wait for all
	// of it happens here, once everything has been submitted.
	wait_sb_inodes(sb);
}

// The caller must hold a reference or be the one freeing the inode, as the first checks demand.
// Writes the inode in the calling task, using I_SYNC to keep the flusher out.
int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
	spin_lock(&inode->i_lock);
	if (!atomic_read(&inode->i_count))
		WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
	else
		WARN_ON(inode->i_state & I_WILL_FREE);
	if (inode->i_state & I_SYNC) {
		// Another writer is busy with the inode: without an integrity request that is good enough,
		// while WB_SYNC_ALL has to wait and then write whatever is still dirty.
		if (wbc->sync_mode != WB_SYNC_ALL) {
			spin_unlock(&inode->i_lock);
			return 0;
		}
		__inode_wait_for_writeback(inode);
	}
	WARN_ON(inode->i_state & I_SYNC);
	// Nothing to do; the lists are left alone.
	if (!(inode->i_state & I_DIRTY_ALL) &&
	    (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK))) {
		spin_unlock(&inode->i_lock);
		return 0;
	}
	inode->i_state |= I_SYNC;
	wbc->inode = inode;
	// An inode with pages under writeback but no dirt may reach this point, so the structure is
	// attached here if it has none yet.
	wbc->wb = inode_attach_wb(inode);
	spin_unlock(&inode->i_lock);

	int ret = __writeback_single_inode(inode, wbc);
	wbc->wb = NULL;
	wbc->inode = NULL;

	// i_lock was dropped for the write and must be taken inside list_lock, so both are acquired
	// afresh in that order.
	struct bdi_writeback *wb = inode_to_wb_and_lock_list(inode);
	spin_lock(&inode->i_lock);
	// A still dirty inode keeps its place on the lists.
	if (!(inode->i_state & I_DIRTY_ALL))
		inode_io_list_del_locked(inode, wb);
	spin_unlock(&wb->list_lock);
	inode_sync_complete(inode);
	spin_unlock(&inode->i_lock);
	return ret;
}

int write_inode_now(struct inode *inode, int sync)
{
	struct writeback_control wbc = {};
	wbc.nr_to_write = LONG_MAX;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	// A mapping without writeback has no pages to send out, so the budget is 0 and just the inode
	// itself is written.
	if (!mapping_cap_writeback_dirty(inode->i_mapping))
		wbc.nr_to_write = 0;
	return sync_inode(inode, &wbc);
}

// With wait set, WB_SYNC_ALL also makes __writeback_single_inode wait for data already under
// writeback, although no new pages are started.
int sync_inode_metadata(struct inode *inode, int wait)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.nr_to_write = 0; // metadata only
	return sync_inode(inode, &wbc);
}

/* ---- lazy timestamps ---- */

namespace {

struct delayed_work dirtytime_work;

// Inodes on b_dirty_time do not set WB_has_dirty_io, so the periodic timer may not be running for
// them. This work wakes such structures and then re-arms itself.
void wakeup_dirtytime_writeback(struct work_struct *w)
{
	(void)w;
	rcu_read_lock();
	struct backing_dev_info *bdi;
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		struct bdi_writeback *wb;
		list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
			if (!list_empty(&wb->b_dirty_time))
				wb_kick_flusher(wb);
	}
	rcu_read_unlock();
	schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
}

int __init start_dirtytime_writeback(void)
{
	INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
	schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
	return 0;
}

} // namespace

device_initcall(start_dirtytime_writeback);

int dirtytime_interval_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	// Running the work now re-arms it with the new interval; otherwise the old delay, up to 12
	// hours by default, would have to pass first. A null function means the work has not been
	// initialised yet, and the initcall will use the new value.
	if (ret == 0 && write && dirtytime_work.work.func)
		mod_delayed_work(system_wq, &dirtytime_work, 0);
	return ret;
}
