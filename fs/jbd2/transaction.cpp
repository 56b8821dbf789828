// Handles and the running transaction: credits and their admission, nested starts,
// reserved handles, extend and restart, locking updates; the access a handle declares for
// each buffer (write, create, undo), dirtying, forgetting, the buffer lists of a
// transaction, the page-cache hooks and the ordered-data inode lists.
#include <ombri/jbd2.h>

#include <ombri/blkdev.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched/mm.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/wait_bit.h>
#include <ombri/writeback.h>

#include "jbd2_internal.h"

#include <trace/events/jbd2.h>

// Lets a task change metadata buffers under a handle that joins the journal's running transaction
// once its block count fits the transaction limit and the log space. start_this_handle admits it
// and opens a transaction if none runs; the access functions make the transaction the buffer's
// owner or next owner, jbd2_journal_dirty_metadata spends a credit and files it for logging, and
// jbd2_journal_stop returns unspent credits. Access must be taken before the contents change,
// because that is when the committing transaction's copy is saved. Locks nest as j_state_lock,
// b_state_lock, j_list_lock.
struct kmem_cache *jbd2_transaction_cache;
struct kmem_cache *jbd2_handle_cache;

// A second call without the matching destroy trips the assertion, since it would overwrite the
// pointer to a live cache.
int jbd2_journal_init_transaction_cache(void)
{
	J_ASSERT(!jbd2_transaction_cache);
	jbd2_transaction_cache = kmem_cache_create("jbd2_transaction_s", sizeof(transaction_t), 0,
						   SLAB_HWCACHE_ALIGN | SLAB_TEMPORARY, nullptr);
	if (!jbd2_transaction_cache) {
		pr_emerg("JBD2: failed to create transaction cache\n");
		return -ENOMEM;
	}
	return 0;
}

void jbd2_journal_destroy_transaction_cache(void)
{
	kmem_cache_destroy(jbd2_transaction_cache);
	jbd2_transaction_cache = nullptr;
}

// Sets up the handle and inode caches together or not at all: when the second fails, the first is
// destroyed and its pointer cleared, so the caller has nothing to undo.
int jbd2_journal_init_handle_cache(void)
{
	jbd2_handle_cache = kmem_cache_create("jbd2_journal_handle", sizeof(handle_t), 8, SLAB_TEMPORARY, nullptr);
	if (!jbd2_handle_cache) {
		pr_emerg("JBD2: failed to create handle cache\n");
		return -ENOMEM;
	}
	jbd2_inode_cache = kmem_cache_create("jbd2_inode", sizeof(struct jbd2_inode), 8, 0, nullptr);
	if (!jbd2_inode_cache) {
		pr_emerg("JBD2: failed to create inode cache\n");
		kmem_cache_destroy(jbd2_handle_cache);
		jbd2_handle_cache = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void jbd2_journal_destroy_handle_cache(void)
{
	kmem_cache_destroy(jbd2_handle_cache);
	jbd2_handle_cache = nullptr;
	kmem_cache_destroy(jbd2_inode_cache);
	jbd2_inode_cache = nullptr;
}

struct kmem_cache *jbd2_inode_cache;

// Null is accepted because start_this_handle passes its spare transaction here whether or not the
// spare was used.
void jbd2_journal_free_transaction(transaction_t *transaction)
{
	if (transaction)
		kmem_cache_free(jbd2_transaction_cache, transaction);
}
EXPORT_SYMBOL(jbd2_journal_free_transaction);

// The task's journal_info field holds its open handle, which is how a nested start finds the outer
// one and how stop and restart check that they run in the right task.
handle_t *journal_current_handle(void)
{
	void *info = current->journal_info;
	// Below one page: a journal-less file system's nesting count, no handle.
	if ((unsigned long)info < 4096)
		return nullptr;
	return (handle_t *)info;
}
EXPORT_SYMBOL(journal_current_handle);

namespace {

// Turns a zeroed transaction into the running one. The caller holds j_state_lock for writing and
// has checked that none is running, so the ID counter and the pointer change together.
void jbd2_get_transaction(journal_t *journal, transaction_t *transaction)
{
	transaction->t_journal = journal;
	transaction->t_state = T_RUNNING;
	transaction->t_start_time = ktime_get();
	// The ID is taken before the counter moves on. IDs wrap, so they are compared with tid_geq and
	// not with plain operators.
	transaction->t_tid = journal->j_transaction_sequence++;
	transaction->t_expires = jiffies + journal->j_commit_interval;
	spin_lock_init(&transaction->t_handle_lock);
	atomic_set(&transaction->t_updates, 0);
	// Reserved handles join later without passing add_transaction_credits, so their blocks are
	// charged up front. With 30 blocks reserved the transaction opens at 30, and starting such a
	// handle adds nothing.
	atomic_set(&transaction->t_outstanding_credits, atomic_read(&journal->j_reserved_credits));
	atomic_set(&transaction->t_handle_count, 0);
	INIT_LIST_HEAD(&transaction->t_inode_list);
	INIT_LIST_HEAD(&transaction->t_private_list);
	journal->j_commit_timer.expires = round_jiffies_up(transaction->t_expires);
	add_timer(&journal->j_commit_timer);
	J_ASSERT(journal->j_running_transaction == nullptr);
	journal->j_running_transaction = transaction;
	transaction->t_max_wait = 0;
	transaction->t_start = jiffies;
	transaction->t_requested = 0;
}

// Sleeps once until the running transaction is unlocked again, asking for its commit when
// nobody has. Called with j_state_lock held for reading; returns with it dropped.
void wait_transaction_locked(journal_t *journal)
{
	DEFINE_WAIT(wait);
	tid_t tid = journal->j_running_transaction->t_tid;
	// The task queues itself before the lock is dropped; otherwise a wake-up between the unlock
	// and schedule would be lost. The commit request is compared under the same lock.
	prepare_to_wait_exclusive(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
	bool need_to_start = !tid_geq(journal->j_commit_request, tid);
	read_unlock(&journal->j_state_lock);
	if (need_to_start)
		jbd2_log_start_commit(journal, tid);
	schedule();
	finish_wait(&journal->j_wait_transaction_locked, &wait);
}

// The wait of a reserved handle that finds the transaction in T_SWITCH, the state in which even
// reserved handles may not join. No commit is requested here. Entered with j_state_lock held for
// reading and left without it, on the warning path too.
void wait_transaction_switching(journal_t *journal)
{
	DEFINE_WAIT(wait);
	if (WARN_ON(!journal->j_running_transaction || journal->j_running_transaction->t_state != T_SWITCH)) {
		read_unlock(&journal->j_state_lock);
		return;
	}
	prepare_to_wait_exclusive(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
	read_unlock(&journal->j_state_lock);
	schedule();
	finish_wait(&journal->j_wait_transaction_locked, &wait);
}

// Two kinds of sleepers watch this counter: starts waiting for room and jbd2_journal_lock_updates
// waiting for zero. Lowering it must therefore be followed by the wake-up.
void sub_reserved_credits(journal_t *journal, int blocks)
{
	atomic_sub(blocks, &journal->j_reserved_credits);
	wake_up(&journal->j_wait_reserved);
}

// 0: the credits are admitted; 1: the lock was dropped and something waited, try again.
int add_transaction_credits(journal_t *journal, int blocks, int rsv_blocks)
{
	// Entered with j_state_lock held for reading, and it stays held when 0 is returned. Credits
	// are atomic, so several handles can be admitted at once under the shared lock.
	transaction_t *t = journal->j_running_transaction;
	int total = blocks + rsv_blocks;
	if (t->t_state != T_RUNNING) {
		WARN_ON_ONCE(t->t_state >= T_FLUSH);
		wait_transaction_locked(journal);
		return 1;
	}
	// The credits are added first and tested afterwards, so that parallel callers see each other's
	// claims; each refusal below takes them off again. With a limit of 256 and 200 outstanding, a
	// request for 50 plus 20 reserved gives 270 and is undone.
	int needed = atomic_add_return(total, &t->t_outstanding_credits);
	if (needed > journal->j_max_transaction_buffers) {
		atomic_sub(total, &t->t_outstanding_credits);
		// A fresh transaction starts out charged with the reserved credits, so a commit would not
		// help when those alone leave no room. With a limit of 256, 100 reserved and 180 asked
		// for, 280 is too many even then, and the wait is for reservations to be released.
		// Otherwise the wait is for the next transaction.
		if (atomic_read(&journal->j_reserved_credits) + total > journal->j_max_transaction_buffers) {
			read_unlock(&journal->j_state_lock);
			wait_event(journal->j_wait_reserved, atomic_read(&journal->j_reserved_credits) + total <=
								     journal->j_max_transaction_buffers);
			return 1;
		}
		wait_transaction_locked(journal);
		return 1;
	}
	if (jbd2_log_space_left(journal) < (unsigned long)jbd2_space_needed(journal)) {
		atomic_sub(total, &t->t_outstanding_credits);
		read_unlock(&journal->j_state_lock);
		write_lock(&journal->j_state_lock);
		// The space is measured again under the write lock, since another task may have freed some
		// while no lock was held. Either way the caller starts over, because the running
		// transaction may have changed too.
		if (jbd2_log_space_left(journal) < (unsigned long)jbd2_space_needed(journal))
			__jbd2_log_wait_for_space(journal);
		write_unlock(&journal->j_state_lock);
		return 1;
	}
	if (!rsv_blocks)
		return 0;
	needed = atomic_add_return(rsv_blocks, &journal->j_reserved_credits);
	// Reservations may take at most half of a transaction, which leaves room for ordinary handles.
	// With a limit of 256 and 100 reserved, 40 more make 140, above 128, so both charges are
	// undone and the task waits until the sum fits.
	if (needed > journal->j_max_transaction_buffers / 2) {
		sub_reserved_credits(journal, rsv_blocks);
		atomic_sub(total, &t->t_outstanding_credits);
		read_unlock(&journal->j_state_lock);
		wait_event(journal->j_wait_reserved, atomic_read(&journal->j_reserved_credits) + rsv_blocks <=
							     journal->j_max_transaction_buffers / 2);
		return 1;
	}
	return 0;
}

// Attaches the handle to the running transaction, looping until it is admitted. After each wait
// everything is examined afresh, as the transaction seen before may be gone. On an error return no
// credits have been booked and the handle is not the task's current one.
int start_this_handle(journal_t *journal, handle_t *handle, gfp_t gfp_mask)
{
	int blocks = handle->h_buffer_credits;
	int rsv_blocks = handle->h_rsv_handle ? handle->h_rsv_handle->h_buffer_credits : 0;
	// Such a request could never be admitted, so waiting would not end. With a limit of 256, 200
	// blocks plus 60 reserved is refused here.
	if (rsv_blocks > journal->j_max_transaction_buffers / 2 ||
	    blocks + rsv_blocks > journal->j_max_transaction_buffers) {
		pr_err("JBD2: %s wants too many credits credits:%d rsv_credits:%d max:%d\n", current->comm, blocks,
		       rsv_blocks, journal->j_max_transaction_buffers);
		WARN_ON(1);
		return -ENOSPC;
	}
	transaction_t *new_transaction = nullptr;
	// The handle's wait for its transaction counts from here.
	unsigned long started = jiffies;
	for (;;) {
		// The transaction is allocated before any lock is taken because the allocation may sleep.
		if (!journal->j_running_transaction && !new_transaction) {
			// A caller that forbids file system reclaim may itself be part of writeback and have
			// no way to back out, so its allocation is not allowed to fail. GFP_NOFS, as passed by
			// jbd2_journal_start, falls in this case.
			if (!(gfp_mask & __GFP_FS))
				gfp_mask |= __GFP_NOFAIL;
			new_transaction = (transaction_t *)kmem_cache_zalloc(jbd2_transaction_cache, gfp_mask);
			if (!new_transaction)
				return -ENOMEM;
		}
		read_lock(&journal->j_state_lock);
		BUG_ON(journal->j_flags & JBD2_UNMOUNT);
		if (is_journal_aborted(journal) || (journal->j_errno != 0 && !(journal->j_flags & JBD2_ACK_ERR))) {
			read_unlock(&journal->j_state_lock);
			jbd2_journal_free_transaction(new_transaction);
			return -EROFS;
		}
		// Reserved handles pass the barrier: jbd2_journal_lock_updates waits for their credits to
		// drain after raising it, and holding them back would deadlock the two.
		if (!handle->h_reserved && journal->j_barrier_count) {
			read_unlock(&journal->j_state_lock);
			wait_event(journal->j_wait_transaction_locked, journal->j_barrier_count == 0);
			continue;
		}
		if (!journal->j_running_transaction) {
			read_unlock(&journal->j_state_lock);
			// The transaction seen before the lock was taken has gone to commit
			// since: a new one must be allocated first.
			if (!new_transaction)
				continue;
			write_lock(&journal->j_state_lock);
			// The conditions are tested again because the read lock was dropped before the write
			// lock was taken. If another task installed a transaction first, the spare is kept for
			// a later pass and freed at the end.
			if (!journal->j_running_transaction && (handle->h_reserved || !journal->j_barrier_count)) {
				jbd2_get_transaction(journal, new_transaction);
				new_transaction = nullptr;
			}
			write_unlock(&journal->j_state_lock);
			continue;
		}
		transaction_t *transaction = journal->j_running_transaction;
		if (!handle->h_reserved) {
			if (add_transaction_credits(journal, blocks, rsv_blocks))
				continue;
		} else {
			if (transaction->t_state == T_SWITCH) {
				wait_transaction_switching(journal);
				continue;
			}
			// The blocks were charged to the transaction when it opened or when the reservation
			// was made, so only the journal-wide count goes down. From here the handle counts as
			// an ordinary one.
			sub_reserved_credits(journal, blocks);
			handle->h_reserved = 0;
		}
		transaction->t_max_wait = max(transaction->t_max_wait, jiffies - started);
		handle->h_transaction = transaction;
		handle->h_requested_credits = (unsigned)blocks;
		handle->h_start_jiffies = jiffies;
		// The update is counted while j_state_lock is still held, so the transaction cannot change
		// state between admission and the count that holds it open.
		atomic_inc(&transaction->t_updates);
		atomic_inc(&transaction->t_handle_count);
		read_unlock(&journal->j_state_lock);
		break;
	}
	journal_set_current_handle(handle);
	jbd2_journal_free_transaction(new_transaction);
	// While the handle is open, memory reclaim must not call back into the file system, which
	// could wait for the very transaction this handle holds open. Stop and restart undo this.
	handle->saved_alloc_context = memalloc_nofs_save();
	return 0;
}

handle_t *new_handle(int nblocks)
{
	handle_t *handle = (handle_t *)kmem_cache_zalloc(jbd2_handle_cache, GFP_NOFS);
	if (!handle)
		return nullptr;
	handle->h_buffer_credits = nblocks;
	handle->h_ref = 1;
	return handle;
}

void free_handle(handle_t *handle) { kmem_cache_free(jbd2_handle_cache, handle); }

} // namespace

// Opens a handle, or joins the one the task already has. A nested call only raises h_ref and
// ignores its own nblocks and rsv_blocks, so the outermost start must ask for enough for
// everything inside it.
handle_t *jbd2__journal_start(journal_t *journal, int nblocks, int rsv_blocks, gfp_t gfp_mask, unsigned int type,
			      unsigned int line_no)
{
	handle_t *handle = journal_current_handle();
	if (!journal)
		return (handle_t *)ERR_PTR(-EROFS);
	if (handle) {
		J_ASSERT(handle->h_transaction->t_journal == journal);
		handle->h_ref++;
		return handle;
	}
	handle = new_handle(nblocks);
	if (!handle)
		return (handle_t *)ERR_PTR(-ENOMEM);
	if (rsv_blocks) {
		handle_t *rsv = new_handle(rsv_blocks);
		if (!rsv) {
			free_handle(handle);
			return (handle_t *)ERR_PTR(-ENOMEM);
		}
		rsv->h_reserved = 1;
		rsv->h_journal = journal;
		handle->h_rsv_handle = rsv;
	}
	int err = start_this_handle(journal, handle, gfp_mask);
	// A failed start has booked no reservation, so both handles are simply freed;
	// jbd2_journal_free_reserved would subtract credits that were never added.
	if (err < 0) {
		if (handle->h_rsv_handle)
			free_handle(handle->h_rsv_handle);
		free_handle(handle);
		return (handle_t *)ERR_PTR(err);
	}
	handle->h_type = type & 0xff;
	handle->h_line_no = line_no & 0xffff;
	trace_jbd2_handle_start(jbd2_trace_dev(journal), handle->h_transaction->t_tid, type, line_no, nblocks);
	return handle;
}
EXPORT_SYMBOL(jbd2__journal_start);

handle_t *jbd2_journal_start(journal_t *journal, int nblocks) { return jbd2__journal_start(journal, nblocks, 0, GFP_NOFS, 0, 0); }
EXPORT_SYMBOL(jbd2_journal_start);

// Gives up a reservation that will not be used. The credits must still be booked in
// j_reserved_credits, and the handle is gone afterwards.
void jbd2_journal_free_reserved(handle_t *handle)
{
	journal_t *journal = handle->h_journal;
	WARN_ON(!handle->h_reserved);
	sub_reserved_credits(journal, handle->h_buffer_credits);
	free_handle(handle);
}
EXPORT_SYMBOL(jbd2_journal_free_reserved);

// Starts a handle whose credits were set aside earlier, so it waits neither for room nor for a
// barrier. The task must have no other handle open. When the start itself fails the reservation is
// released and the handle freed, and the caller must not touch it again.
int jbd2_journal_start_reserved(handle_t *handle, unsigned int type, unsigned int line_no)
{
	journal_t *journal = handle->h_journal;
	if (WARN_ON(!handle->h_reserved)) {
		jbd2_journal_stop(handle);
		return -EIO;
	}
	if (WARN_ON(journal_current_handle())) {
		jbd2_journal_free_reserved(handle);
		return -EIO;
	}
	handle->h_journal = nullptr;
	int ret = start_this_handle(journal, handle, GFP_NOFS);
	if (ret < 0) {
		// jbd2_journal_free_reserved finds the journal through this field, so it is put back
		// before the call.
		handle->h_journal = journal;
		jbd2_journal_free_reserved(handle);
		return ret;
	}
	handle->h_type = type & 0xff;
	handle->h_line_no = line_no & 0xffff;
	trace_jbd2_handle_start(jbd2_trace_dev(journal), handle->h_transaction->t_tid, type, line_no,
				handle->h_buffer_credits);
	return 0;
}
EXPORT_SYMBOL(jbd2_journal_start_reserved);

// Asks for more credits without waiting. 0 means granted, 1 means refused with the handle
// unchanged, and a negative value means the journal has aborted. After a 1 the caller can go on
// with what it has or restart.
int jbd2_journal_extend(handle_t *handle, int nblocks)
{
	transaction_t *transaction = handle->h_transaction;
	if (is_handle_aborted(handle))
		return -EROFS;
	journal_t *journal = transaction->t_journal;
	int result = 1;
	read_lock(&journal->j_state_lock);
	if (transaction->t_state != T_RUNNING)
		goto out;
	spin_lock(&transaction->t_handle_lock);
	trace_jbd2_handle_extend(jbd2_trace_dev(journal), transaction->t_tid, handle->h_type, handle->h_line_no,
				 handle->h_buffer_credits, nblocks);
	{
		int wanted = atomic_add_return(nblocks, &transaction->t_outstanding_credits);
		// The new total must fit the transaction limit and, with a share for the log's own control
		// blocks added, the free log space. On refusal the addition is taken back.
		if (wanted > journal->j_max_transaction_buffers ||
		    (unsigned long)(wanted + (wanted >> JBD2_CONTROL_BLOCKS_SHIFT)) > jbd2_log_space_left(journal)) {
			atomic_sub(nblocks, &transaction->t_outstanding_credits);
		} else {
			handle->h_buffer_credits += nblocks;
			handle->h_requested_credits += (unsigned)nblocks;
			result = 0;
		}
	}
	spin_unlock(&transaction->t_handle_lock);
out:
	read_unlock(&journal->j_state_lock);
	return result;
}
EXPORT_SYMBOL(jbd2_journal_extend);

// Ends the handle's part in its transaction and starts it again with nblocks credits, possibly in
// a later one. Changes made before and after may commit separately, so the caller's structures
// must be consistent at this point. If the new start fails the handle is left without a
// transaction and must still be passed to jbd2_journal_stop.
int jbd2__journal_restart(handle_t *handle, int nblocks, gfp_t gfp_mask)
{
	if (is_handle_aborted(handle))
		return 0;
	transaction_t *transaction = handle->h_transaction;
	journal_t *journal = transaction->t_journal;
	J_ASSERT(atomic_read(&transaction->t_updates) > 0);
	J_ASSERT(journal_current_handle() == handle);
	read_lock(&journal->j_state_lock);
	spin_lock(&transaction->t_handle_lock);
	atomic_sub(handle->h_buffer_credits, &transaction->t_outstanding_credits);
	// The reservation is withdrawn because start_this_handle books it again along with the new
	// credits; left in place it would be counted twice.
	if (handle->h_rsv_handle)
		sub_reserved_credits(journal, handle->h_rsv_handle->h_buffer_credits);
	if (atomic_dec_and_test(&transaction->t_updates))
		wake_up(&journal->j_wait_updates);
	// The ID is copied while the locks are held, since the transaction may finish and be freed
	// once its last update is gone.
	tid_t tid = transaction->t_tid;
	spin_unlock(&transaction->t_handle_lock);
	handle->h_transaction = nullptr;
	journal_set_current_handle(nullptr);
	bool need_to_start = !tid_geq(journal->j_commit_request, tid);
	read_unlock(&journal->j_state_lock);
	if (need_to_start)
		jbd2_log_start_commit(journal, tid);
	handle->h_buffer_credits = nblocks;
	memalloc_nofs_restore(handle->saved_alloc_context);
	return start_this_handle(journal, handle, gfp_mask);
}
EXPORT_SYMBOL(jbd2__journal_restart);

int jbd2_journal_restart(handle_t *handle, int nblocks) { return jbd2__journal_restart(handle, nblocks, GFP_NOFS); }
EXPORT_SYMBOL(jbd2_journal_restart);

// Stops new updates and waits out the running ones. The caller must not have a handle open on this
// journal, as it would wait for itself. On return j_barrier is held until
// jbd2_journal_unlock_updates.
void jbd2_journal_lock_updates(journal_t *journal)
{
	write_lock(&journal->j_state_lock);
	// The barrier goes up before any waiting: ordinary starts are now held back, so the counts
	// awaited below can only drain.
	++journal->j_barrier_count;
	if (atomic_read(&journal->j_reserved_credits)) {
		write_unlock(&journal->j_state_lock);
		wait_event(journal->j_wait_reserved, atomic_read(&journal->j_reserved_credits) == 0);
		write_lock(&journal->j_state_lock);
	}
	for (;;) {
		transaction_t *transaction = journal->j_running_transaction;
		if (!transaction)
			break;
		DEFINE_WAIT(wait);
		spin_lock(&transaction->t_handle_lock);
		// Queued before the count is read, so that the final drop in jbd2_journal_stop either is
		// seen here or wakes this task.
		prepare_to_wait(&journal->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&transaction->t_updates)) {
			spin_unlock(&transaction->t_handle_lock);
			finish_wait(&journal->j_wait_updates, &wait);
			break;
		}
		spin_unlock(&transaction->t_handle_lock);
		write_unlock(&journal->j_state_lock);
		schedule();
		finish_wait(&journal->j_wait_updates, &wait);
		write_lock(&journal->j_state_lock);
	}
	write_unlock(&journal->j_state_lock);
	// The mutex lets one locker through at a time. With two callers the barrier count is 2, and
	// ordinary handles stay out until both have unlocked.
	mutex_lock(&journal->j_barrier);
}
EXPORT_SYMBOL(jbd2_journal_lock_updates);

void jbd2_journal_unlock_updates(journal_t *journal)
{
	J_ASSERT(journal->j_barrier_count != 0);
	mutex_unlock(&journal->j_barrier);
	write_lock(&journal->j_state_lock);
	--journal->j_barrier_count;
	write_unlock(&journal->j_state_lock);
	// Sleepers on this queue can be exclusive waiters, of which a plain wake_up rouses just one,
	// so all are woken to look at the barrier again.
	wake_up_all(&journal->j_wait_transaction_locked);
}
EXPORT_SYMBOL(jbd2_journal_unlock_updates);

// Closes one level of the handle. Only the outermost call returns credits, may start a commit and
// frees the handle. A handle marked h_sync returns after its transaction has committed, except in
// a task that is reclaiming memory.
int jbd2_journal_stop(handle_t *handle)
{
	transaction_t *transaction = handle->h_transaction;
	int err = 0, wait_for_commit = 0;
	if (!transaction) {
		// A reserved handle never started, or one whose restart failed.
		J_ASSERT(handle->h_ref > 0);
		if (--handle->h_ref > 0)
			return 0;
		if (handle->h_rsv_handle)
			jbd2_journal_free_reserved(handle->h_rsv_handle);
		if (journal_current_handle() == handle)
			journal_set_current_handle(nullptr);
		memalloc_nofs_restore(handle->saved_alloc_context);
		free_handle(handle);
		return 0;
	}
	journal_t *journal = transaction->t_journal;
	J_ASSERT(journal_current_handle() == handle);
	if (is_handle_aborted(handle))
		err = -EIO;
	else
		J_ASSERT(atomic_read(&transaction->t_updates) > 0);
	if (--handle->h_ref > 0)
		return err;

	pid_t pid = current->pid;
	// A synchronous writer may sleep briefly before forcing the commit, so that other tasks can
	// join the same transaction. A task that was also the last synchronous writer skips this,
	// because it would most likely be waiting for nobody.
	if (handle->h_sync && journal->j_last_sync_writer != pid && journal->j_max_batch_time) {
		journal->j_last_sync_writer = pid;
		read_lock(&journal->j_state_lock);
		u64 commit_time = journal->j_average_commit_time;
		read_unlock(&journal->j_state_lock);
		// The batch limits are in microseconds and the average in nanoseconds, hence the factor
		// 1000. An average of 20000000 with a maximum of 15000 is cut to 15000000, or 15 ms. The
		// sleep happens only if the transaction is younger than that.
		u64 lo = 1000ULL * journal->j_min_batch_time, hi = 1000ULL * journal->j_max_batch_time;
		commit_time = commit_time < lo ? lo : commit_time > hi ? hi : commit_time;
		u64 trans_time = (u64)ktime_to_ns(ktime_get() - transaction->t_start_time);
		if (trans_time < commit_time) {
			ktime_t expires = ktime_add_ns(ktime_get(), commit_time);
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_hrtimeout_range(&expires, 0, HRTIMER_MODE_ABS);
		}
	}
	trace_jbd2_handle_stats(jbd2_trace_dev(journal), transaction->t_tid, handle->h_type, handle->h_line_no,
				(int)(jiffies - handle->h_start_jiffies), handle->h_sync, (int)handle->h_requested_credits,
				(int)handle->h_requested_credits - handle->h_buffer_credits);
	// Set while this handle still holds the transaction open, so the commit cannot begin without
	// seeing it.
	if (handle->h_sync)
		transaction->t_synchronous_commit = 1;
	journal_set_current_handle(nullptr);
	// What the handle did not spend goes back; the credits of dirtied buffers stay charged to the
	// transaction.
	atomic_sub(handle->h_buffer_credits, &transaction->t_outstanding_credits);
	tid_t tid = transaction->t_tid;
	// Three things ask for a commit: a synchronous handle, a transaction over its limit, and one
	// past its expiry time. The request is made before the update count drops, while the
	// transaction still surely exists.
	if (handle->h_sync || atomic_read(&transaction->t_outstanding_credits) > journal->j_max_transaction_buffers ||
	    time_after_eq(jiffies, transaction->t_expires)) {
		jbd2_log_start_commit(journal, tid);
		if (handle->h_sync && !(current->flags & PF_MEMALLOC))
			wait_for_commit = 1;
	}
	// The transaction may go the moment its last update drops: nothing reads it after.
	if (atomic_dec_and_test(&transaction->t_updates)) {
		wake_up(&journal->j_wait_updates);
		if (journal->j_barrier_count)
			wake_up(&journal->j_wait_transaction_locked);
	}
	if (wait_for_commit)
		err = jbd2_log_wait_commit(journal, tid);
	// A reserved handle still attached was never started, so its credits are released. A caller
	// that wants to start it later must detach it from this handle before stopping.
	if (handle->h_rsv_handle)
		jbd2_journal_free_reserved(handle->h_rsv_handle);
	memalloc_nofs_restore(handle->saved_alloc_context);
	free_handle(handle);
	return err;
}
EXPORT_SYMBOL(jbd2_journal_stop);

// ---- Buffer lists ----

namespace {

// The lists are circular and doubly linked, with the head pointing at the oldest entry. A new
// buffer goes in just before the head, which is the tail, so insertion order is kept.
void __blist_add_buffer(struct journal_head **list, struct journal_head *jh)
{
	if (!*list) {
		jh->b_tnext = jh->b_tprev = jh;
		*list = jh;
	} else {
		struct journal_head *first = *list, *last = first->b_tprev;
		jh->b_tprev = last;
		jh->b_tnext = first;
		last->b_tnext = first->b_tprev = jh;
	}
}

// The head moves on first; if it comes back to the same entry, that was the only one and the list
// becomes empty. The entry's own links are left stale.
void __blist_del_buffer(struct journal_head **list, struct journal_head *jh)
{
	if (*list == jh) {
		*list = jh->b_tnext;
		if (*list == jh)
			*list = nullptr;
	}
	jh->b_tprev->b_tnext = jh->b_tnext;
	jh->b_tnext->b_tprev = jh->b_tprev;
}

// Types without a list, such as BJ_None, give null, and the callers then skip the linking.
struct journal_head **list_of(transaction_t *transaction, unsigned jlist)
{
	switch (jlist) {
	case BJ_Metadata:
		return &transaction->t_buffers;
	case BJ_Forget:
		return &transaction->t_forget;
	case BJ_Shadow:
		return &transaction->t_shadow_list;
	case BJ_Reserved:
		return &transaction->t_reserved_list;
	default:
		return nullptr;
	}
}

// Takes the buffer off its list but leaves b_transaction and the journal head reference alone, so
// it can be filed again. Both b_state_lock and j_list_lock must be held.
void __jbd2_journal_temp_unlink_buffer(struct journal_head *jh)
{
	transaction_t *transaction = jh->b_transaction;
	struct buffer_head *bh = jh2bh(jh);
	if (jh->b_jlist != BJ_None)
		J_ASSERT_JH(jh, transaction != nullptr);
	struct journal_head **list = transaction ? list_of(transaction, jh->b_jlist) : nullptr;
	if (jh->b_jlist == BJ_Metadata) {
		transaction->t_nr_buffers--;
		J_ASSERT_JH(jh, transaction->t_nr_buffers >= 0);
	}
	if (list)
		__blist_del_buffer(list, jh);
	jh->b_jlist = BJ_None;
	// A buffer leaving its list becomes dirty in the ordinary sense, which lets writeback take it
	// to its home location. After an abort the mark is dropped instead, so an uncommitted change
	// does not reach the disk this way.
	if (transaction && is_journal_aborted(transaction->t_journal))
		clear_buffer_jbddirty(bh);
	else if (test_clear_buffer_jbddirty(bh))
		mark_buffer_dirty(bh);
}

// Ends the transaction's ownership but not its reference on the journal head; the caller drops
// that once it is done with jh.
void __jbd2_journal_unfile_buffer(struct journal_head *jh)
{
	__jbd2_journal_temp_unlink_buffer(jh);
	jh->b_transaction = nullptr;
}

} // namespace

// Puts the buffer on one of the transaction's lists, moving it if it is on another. It needs
// b_state_lock and j_list_lock, and the buffer may not belong to a different transaction. Filing
// it where it already is changes nothing.
void __jbd2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist)
{
	struct buffer_head *bh = jh2bh(jh);
	J_ASSERT_JH(jh, jh->b_jlist < BJ_Types);
	J_ASSERT_JH(jh, jh->b_transaction == transaction || jh->b_transaction == nullptr);
	if (jh->b_transaction && jh->b_jlist == (unsigned)jlist)
		return;
	int was_dirty = 0;
	if (jlist == BJ_Metadata || jlist == BJ_Reserved || jlist == BJ_Shadow || jlist == BJ_Forget) {
		if (buffer_dirty(bh))
			pr_warn("JBD2: Spotted dirty metadata buffer (dev = %pg, blocknr = %llu). There's a risk of "
				"filesystem corruption in case of system crash.\n",
				bh->b_bdev, (unsigned long long)bh->b_blocknr);
		// The ordinary dirty bit would let writeback write the block before its transaction
		// commits. Both bits are cleared now, as unlinking would turn jbddirty back into dirty,
		// and only jbddirty is set again at the end.
		if (test_clear_buffer_dirty(bh) || test_clear_buffer_jbddirty(bh))
			was_dirty = 1;
	}
	// A transaction holds one reference on each journal head it owns. It is taken on first filing
	// only, not on a move between lists.
	if (jh->b_transaction)
		__jbd2_journal_temp_unlink_buffer(jh);
	else
		jbd2_journal_grab_journal_head(bh);
	jh->b_transaction = transaction;
	struct journal_head **list = list_of(transaction, (unsigned)jlist);
	if (jlist == BJ_Metadata)
		transaction->t_nr_buffers++;
	if (list)
		__blist_add_buffer(list, jh);
	jh->b_jlist = (unsigned)jlist;
	if (was_dirty)
		set_buffer_jbddirty(bh);
}
EXPORT_SYMBOL(__jbd2_journal_file_buffer);

void jbd2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist)
{
	spin_lock(&jh->b_state_lock);
	spin_lock(&transaction->t_journal->j_list_lock);
	__jbd2_journal_file_buffer(jh, transaction, jlist);
	spin_unlock(&transaction->t_journal->j_list_lock);
	spin_unlock(&jh->b_state_lock);
}
EXPORT_SYMBOL(jbd2_journal_file_buffer);

// Called when the owning transaction is finished with the buffer: it passes to the next
// transaction or, if there is none, is released. In the second case the reference is dropped and
// jh may be freed, so callers that use it afterwards need one of their own.
void __jbd2_journal_refile_buffer(struct journal_head *jh)
{
	struct buffer_head *bh = jh2bh(jh);
	if (!jh->b_next_transaction) {
		__jbd2_journal_unfile_buffer(jh);
		jbd2_journal_put_journal_head(jh);
		return;
	}
	// Saved and cleared before the unlink, which would otherwise make the buffer plainly dirty and
	// open to writeback although the next transaction has not committed.
	int was_dirty = test_clear_buffer_jbddirty(bh);
	__jbd2_journal_temp_unlink_buffer(jh);
	// The old owner's reference passes to the new one, so none is taken or dropped on this path.
	jh->b_transaction = jh->b_next_transaction;
	jh->b_next_transaction = nullptr;
	// A freed buffer goes to the forget list even if it was modified. Otherwise a modified one
	// will be logged, and one with access declared but no change yet waits on the reserved list.
	int jlist = buffer_freed(bh) ? BJ_Forget : jh->b_modified ? BJ_Metadata : BJ_Reserved;
	J_ASSERT_JH(jh, jh->b_transaction->t_state == T_RUNNING);
	// Filed again on its new transaction: the list head refuses a buffer it believes
	// already on that list, so the link is made here directly.
	transaction_t *t = jh->b_transaction;
	struct journal_head **list = list_of(t, (unsigned)jlist);
	if (jlist == BJ_Metadata)
		t->t_nr_buffers++;
	__blist_add_buffer(list, jh);
	jh->b_jlist = (unsigned)jlist;
	if (was_dirty)
		set_buffer_jbddirty(bh);
}
EXPORT_SYMBOL(__jbd2_journal_refile_buffer);

void jbd2_journal_refile_buffer(journal_t *journal, struct journal_head *jh)
{
	// The refile may drop the last other reference, and the locks released below live inside jh,
	// so an extra one is held until they are free.
	jbd2_journal_grab_journal_head(jh2bh(jh));
	spin_lock(&jh->b_state_lock);
	spin_lock(&journal->j_list_lock);
	__jbd2_journal_refile_buffer(jh);
	spin_unlock(&journal->j_list_lock);
	spin_unlock(&jh->b_state_lock);
	jbd2_journal_put_journal_head(jh);
}
EXPORT_SYMBOL(jbd2_journal_refile_buffer);

void jbd2_journal_unfile_buffer(journal_t *journal, struct journal_head *jh)
{
	jbd2_journal_grab_journal_head(jh2bh(jh));
	spin_lock(&jh->b_state_lock);
	spin_lock(&journal->j_list_lock);
	__jbd2_journal_unfile_buffer(jh);
	// This drops the transaction's reference; the one taken at the top goes last, after the
	// unlocks.
	jbd2_journal_put_journal_head(jh);
	spin_unlock(&journal->j_list_lock);
	spin_unlock(&jh->b_state_lock);
	jbd2_journal_put_journal_head(jh);
}
EXPORT_SYMBOL(jbd2_journal_unfile_buffer);

// ---- Access to buffers ----

namespace {

void jbd2_freeze_jh_data(struct journal_head *jh)
{
	struct buffer_head *bh = jh2bh(jh);
	if (!buffer_uptodate(bh)) {
		pr_err("JBD2 unexpected failure: %s: %s;\n", "jbd2_freeze_jh_data", "buffer_uptodate(bh)");
		pr_err("Possible IO failure.\n\n");
	}
	// The trigger runs on the live data before the copy, so the frozen copy includes whatever it
	// changes. The trigger set is remembered with the copy, because the buffer may be given
	// another one later.
	jbd2_buffer_frozen_trigger(jh, bh->b_data, jh->b_triggers);
	memcpy(jh->b_frozen_data, bh->b_data, bh->b_size);
	jh->b_frozen_triggers = jh->b_triggers;
}

// Makes the handle's transaction the owner or next owner of the buffer before the caller changes
// it. If the committing transaction still needs the present contents they are copied to
// b_frozen_data first. Each step that has to sleep drops the lock and starts over, since the
// buffer's state may have changed. force_copy asks for the copy even when the buffer is not on the
// metadata list.
int do_get_write_access(handle_t *handle, struct journal_head *jh, int force_copy)
{
	transaction_t *transaction = handle->h_transaction;
	journal_t *journal = transaction->t_journal;
	struct buffer_head *bh = jh2bh(jh);
	char *frozen_buffer = nullptr;
	int error = 0;
repeat:
	lock_buffer(bh);
	spin_lock(&jh->b_state_lock);
	if (buffer_dirty(bh)) {
		if (jh->b_transaction) {
			J_ASSERT_JH(jh, jh->b_transaction == transaction ||
						jh->b_transaction == journal->j_committing_transaction);
			if (jh->b_next_transaction)
				J_ASSERT_JH(jh, jh->b_next_transaction == transaction);
			pr_warn("JBD2: Spotted dirty metadata buffer (dev = %pg, blocknr = %llu). There's a risk of "
				"filesystem corruption in case of system crash.\n",
				bh->b_bdev, (unsigned long long)bh->b_blocknr);
		}
		// The dirty bit is swapped for jbddirty under the buffer lock, so that this does not race
		// with a write-out in progress. From here the journal decides when the block goes home.
		if (test_clear_buffer_dirty(bh))
			set_buffer_jbddirty(bh);
	}
	unlock_buffer(bh);
	if (is_handle_aborted(handle)) {
		spin_unlock(&jh->b_state_lock);
		error = -EROFS;
		goto out;
	}
	if (jh->b_transaction == transaction || jh->b_next_transaction == transaction)
		goto done;
	// A transaction new to the buffer has not paid for it yet; a zero here makes the first
	// jbd2_journal_dirty_metadata charge a credit.
	jh->b_modified = 0;
	if (!jh->b_transaction) {
		J_ASSERT_JH(jh, !jh->b_next_transaction);
		// Makes the fields written above visible before the owner is. jbd2_write_access_granted
		// reads the owner without a lock and lets its caller go straight on to the buffer.
		smp_wmb();
		spin_lock(&journal->j_list_lock);
		__jbd2_journal_file_buffer(jh, transaction, BJ_Reserved);
		spin_unlock(&journal->j_list_lock);
		goto done;
	}
	// The committing transaction already has its own copy, so the live data may change and only
	// the next owner has to be recorded.
	if (jh->b_frozen_data) {
		J_ASSERT_JH(jh, !jh->b_next_transaction);
		goto attach_next;
	}
	J_ASSERT_JH(jh, jh->b_transaction == journal->j_committing_transaction);
	// The buffer's live data is being written to the log at this moment; changing it would put
	// mixed contents there. The task waits for the shadow bit to clear.
	if (buffer_shadow(bh)) {
		spin_unlock(&jh->b_state_lock);
		wait_on_bit_io(&bh->b_state, BH_Shadow, TASK_UNINTERRUPTIBLE);
		goto repeat;
	}
	if (jh->b_jlist == BJ_Metadata || force_copy) {
		// The allocation may sleep, so it is made without the spinlock and everything is checked
		// again. If the second pass finds no copy is needed, the memory is freed at the end.
		if (!frozen_buffer) {
			spin_unlock(&jh->b_state_lock);
			frozen_buffer = (char *)jbd2_alloc(jh2bh(jh)->b_size, GFP_NOFS | __GFP_NOFAIL);
			goto repeat;
		}
		jh->b_frozen_data = frozen_buffer;
		frozen_buffer = nullptr;
		jbd2_freeze_jh_data(jh);
	}
attach_next:
	smp_wmb();
	jh->b_next_transaction = transaction;
done:
	spin_unlock(&jh->b_state_lock);
	// A revoke recorded in this transaction would make recovery skip the copy about to be logged
	// as well, so it is withdrawn.
	jbd2_journal_cancel_revoke(handle, jh);
out:
	if (frozen_buffer)
		jbd2_free(frozen_buffer, bh->b_size);
	return error;
}

// Quick test without locks for a buffer this transaction already owns or is next to own. False
// only means unknown and sends the caller down the slow path. With undo set, a committed copy must
// exist too.
bool jbd2_write_access_granted(handle_t *handle, struct buffer_head *bh, bool undo)
{
	if (buffer_dirty(bh))
		return false;
	bool ret = false;
	// The journal head can be detached and reused at any moment. RCU keeps its memory readable,
	// and the b_bh test after the barrier confirms that the fields just read belonged to this
	// buffer.
	rcu_read_lock();
	if (!buffer_jbd(bh))
		goto out;
	{
		struct journal_head *jh = READ_ONCE(*(struct journal_head **)&bh->b_private);
		if (!jh)
			goto out;
		if (undo && !jh->b_committed_data)
			goto out;
		if (READ_ONCE(jh->b_transaction) != handle->h_transaction &&
		    READ_ONCE(jh->b_next_transaction) != handle->h_transaction)
			goto out;
		smp_mb();
		if (unlikely(jh->b_bh != bh))
			goto out;
		ret = true;
	}
out:
	rcu_read_unlock();
	return ret;
}

} // namespace

int jbd2_journal_get_write_access(handle_t *handle, struct buffer_head *bh)
{
	if (is_handle_aborted(handle))
		return -EROFS;
	if (jbd2_write_access_granted(handle, bh, false))
		return 0;
	struct journal_head *jh = jbd2_journal_add_journal_head(bh);
	int rc = do_get_write_access(handle, jh, 0);
	jbd2_journal_put_journal_head(jh);
	return rc;
}
EXPORT_SYMBOL(jbd2_journal_get_write_access);

// Access for a newly allocated block whose old contents do not matter, so no copy is frozen. The
// caller holds the buffer lock and fills the block in afterwards. The buffer may be unowned, in
// this transaction, or on the committing transaction's forget list after having been freed there.
int jbd2_journal_get_create_access(handle_t *handle, struct buffer_head *bh)
{
	transaction_t *transaction = handle->h_transaction;
	struct journal_head *jh = jbd2_journal_add_journal_head(bh);
	if (is_handle_aborted(handle)) {
		jbd2_journal_put_journal_head(jh);
		return -EROFS;
	}
	journal_t *journal = transaction->t_journal;
	spin_lock(&jh->b_state_lock);
	J_ASSERT_JH(jh, jh->b_transaction == transaction || jh->b_transaction == nullptr ||
				(jh->b_transaction == journal->j_committing_transaction && jh->b_jlist == BJ_Forget));
	J_ASSERT_JH(jh, jh->b_next_transaction == nullptr);
	J_ASSERT_JH(jh, buffer_locked(jh2bh(jh)));
	if (jh->b_transaction == nullptr) {
		// A dirty bit left from the block's earlier use is dropped, not turned into jbddirty: the
		// old contents are not worth writing.
		clear_buffer_dirty(jh2bh(jh));
		jh->b_modified = 0;
		spin_lock(&journal->j_list_lock);
		__jbd2_journal_file_buffer(jh, transaction, BJ_Reserved);
		spin_unlock(&journal->j_list_lock);
	} else if (jh->b_transaction == journal->j_committing_transaction) {
		jh->b_modified = 0;
		smp_wmb();
		jh->b_next_transaction = transaction;
	}
	spin_unlock(&jh->b_state_lock);
	jbd2_journal_cancel_revoke(handle, jh);
	jbd2_journal_put_journal_head(jh);
	return 0;
}
EXPORT_SYMBOL(jbd2_journal_get_create_access);

// Write access that also keeps the present contents in b_committed_data, for callers that must see
// a block as it was before this transaction, for example to avoid reusing space whose freeing is
// not yet committed. An existing copy is kept as it is.
int jbd2_journal_get_undo_access(handle_t *handle, struct buffer_head *bh)
{
	if (is_handle_aborted(handle))
		return -EROFS;
	if (jbd2_write_access_granted(handle, bh, true))
		return 0;
	struct journal_head *jh = jbd2_journal_add_journal_head(bh);
	char *committed_data = nullptr;
	// The copy is forced so that a committing transaction has its own frozen data, apart from the
	// undo copy made below.
	int err = do_get_write_access(handle, jh, 1);
	if (err)
		goto out;
repeat:
	if (!jh->b_committed_data)
		committed_data = (char *)jbd2_alloc(jh2bh(jh)->b_size, GFP_NOFS | __GFP_NOFAIL);
	spin_lock(&jh->b_state_lock);
	if (!jh->b_committed_data) {
		// The copy seen before the lock was taken has gone, so memory is needed after all and is
		// allocated without the lock. In the opposite race the unused memory is freed at the end.
		if (!committed_data) {
			spin_unlock(&jh->b_state_lock);
			goto repeat;
		}
		jh->b_committed_data = committed_data;
		committed_data = nullptr;
		memcpy(jh->b_committed_data, bh->b_data, bh->b_size);
	}
	spin_unlock(&jh->b_state_lock);
out:
	jbd2_journal_put_journal_head(jh);
	if (committed_data)
		jbd2_free(committed_data, bh->b_size);
	return err;
}
EXPORT_SYMBOL(jbd2_journal_get_undo_access);

// The buffer must already have a journal head, so this comes after one of the access calls;
// without one it warns and does nothing.
void jbd2_journal_set_triggers(struct buffer_head *bh, struct jbd2_buffer_trigger_type *type)
{
	struct journal_head *jh = jbd2_journal_grab_journal_head(bh);
	if (WARN_ON(!jh))
		return;
	jh->b_triggers = type;
	jbd2_journal_put_journal_head(jh);
}
EXPORT_SYMBOL(jbd2_journal_set_triggers);

// Declares that the buffer has been changed under this handle. The first call for a buffer in a
// transaction costs one credit and further calls are free. A buffer still owned by the committing
// transaction is only marked and joins this one when it is refiled.
int jbd2_journal_dirty_metadata(handle_t *handle, struct buffer_head *bh)
{
	transaction_t *transaction = handle->h_transaction;
	if (!buffer_jbd(bh))
		return -EUCLEAN;
	struct journal_head *jh = bh2jh(bh);
	journal_t *journal;
	int ret = 0;
	// The common repeated call returns without taking the lock. The lock is taken only if the
	// buffer looks misfiled, to confirm that before asserting.
	if (jh->b_modified == 1) {
		if (jh->b_transaction == transaction && jh->b_jlist != BJ_Metadata) {
			spin_lock(&jh->b_state_lock);
			if (jh->b_transaction == transaction && jh->b_jlist != BJ_Metadata)
				pr_err("JBD2: assertion failure: h_type=%u h_line_no=%u block_no=%llu jlist=%u\n",
				       handle->h_type, handle->h_line_no, (unsigned long long)bh->b_blocknr, jh->b_jlist);
			J_ASSERT_JH(jh, jh->b_transaction != transaction || jh->b_jlist == BJ_Metadata);
			spin_unlock(&jh->b_state_lock);
		}
		return 0;
	}
	journal = transaction->t_journal;
	spin_lock(&jh->b_state_lock);
	if (is_handle_aborted(handle)) {
		ret = -EROFS;
		goto out_unlock_bh;
	}
	if (jh->b_modified == 0) {
		// A handle that has used up its credits gets -ENOSPC and the buffer is not filed, as going
		// on would take log space nobody set aside.
		if (handle->h_buffer_credits <= 0) {
			ret = -ENOSPC;
			goto out_unlock_bh;
		}
		jh->b_modified = 1;
		handle->h_buffer_credits--;
	}
	if (jh->b_transaction == transaction && jh->b_jlist == BJ_Metadata) {
		if (unlikely(transaction != journal->j_running_transaction)) {
			pr_err("JBD2: %s: jh->b_transaction (%llu, %p, %u) != journal->j_running_transaction (%p, %u)\n",
			       journal->j_devname, (unsigned long long)bh->b_blocknr, (void *)jh->b_transaction,
			       jh->b_transaction ? jh->b_transaction->t_tid : 0, (void *)journal->j_running_transaction,
			       journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0);
			ret = -EINVAL;
		}
		goto out_unlock_bh;
	}
	set_buffer_jbddirty(bh);
	// The one valid case is a buffer owned by the committing transaction with this one next in
	// line. b_modified is set by now, so __jbd2_journal_refile_buffer will put it on the metadata
	// list later.
	if (jh->b_transaction != transaction) {
		if (unlikely(jh->b_transaction != journal->j_committing_transaction ||
			     jh->b_next_transaction != transaction)) {
			pr_err("jbd2_journal_dirty_metadata: %s: bad jh for block %llu: transaction (%p, %u), "
			       "jh->b_transaction (%p, %u), jh->b_next_transaction (%p, %u), jlist %u\n",
			       journal->j_devname, (unsigned long long)bh->b_blocknr, (void *)transaction,
			       transaction->t_tid, (void *)jh->b_transaction,
			       jh->b_transaction ? jh->b_transaction->t_tid : 0, (void *)jh->b_next_transaction,
			       jh->b_next_transaction ? jh->b_next_transaction->t_tid : 0, jh->b_jlist);
			WARN_ON(1);
			ret = -EINVAL;
		}
		goto out_unlock_bh;
	}
	J_ASSERT_JH(jh, jh->b_frozen_data == nullptr);
	spin_lock(&journal->j_list_lock);
	__jbd2_journal_file_buffer(jh, transaction, BJ_Metadata);
	spin_unlock(&journal->j_list_lock);
out_unlock_bh:
	spin_unlock(&jh->b_state_lock);
	return ret;
}
EXPORT_SYMBOL(jbd2_journal_dirty_metadata);

// Drops a buffer whose block is being freed, so that its contents need not be logged. The caller's
// reference on bh is used up on every path except the early return for an aborted handle.
int jbd2_journal_forget(handle_t *handle, struct buffer_head *bh)
{
	transaction_t *transaction = handle->h_transaction;
	if (is_handle_aborted(handle))
		return -EROFS;
	journal_t *journal = transaction->t_journal;
	int drop_reserve = 0, err = 0, was_modified;
	struct journal_head *jh = jbd2_journal_grab_journal_head(bh);
	if (!jh) {
		__bforget(bh);
		return 0;
	}
	spin_lock(&jh->b_state_lock);
	// A block with an undo copy must not be forgotten, so this is reported and returned as -EIO.
	if (jh->b_committed_data) {
		pr_err("JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_forget", "!jh->b_committed_data");
		pr_err("inconsistent data on disk\n");
		err = -EIO;
		goto drop;
	}
	was_modified = jh->b_modified;
	jh->b_modified = 0;
	if (jh->b_transaction == transaction) {
		clear_buffer_dirty(bh);
		clear_buffer_jbddirty(bh);
		if (was_modified)
			drop_reserve = 1;
		spin_lock(&journal->j_list_lock);
		// An older transaction still waits for this block to be checkpointed. The buffer stays on
		// the forget list, so the old copy in the log remains covered until this transaction
		// commits.
		if (jh->b_cp_transaction) {
			__jbd2_journal_temp_unlink_buffer(jh);
			__jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
		} else {
			__jbd2_journal_unfile_buffer(jh);
			jbd2_journal_put_journal_head(jh);
		}
		spin_unlock(&journal->j_list_lock);
	} else if (jh->b_transaction) {
		J_ASSERT_JH(jh, jh->b_transaction == journal->j_committing_transaction);
		// The committing transaction still needs the buffer. It is marked freed and this
		// transaction becomes the next owner, so the refile sends it to the forget list instead of
		// the metadata list.
		set_buffer_freed(bh);
		if (!jh->b_next_transaction) {
			spin_lock(&journal->j_list_lock);
			jh->b_next_transaction = transaction;
			spin_unlock(&journal->j_list_lock);
		} else {
			J_ASSERT(jh->b_next_transaction == transaction);
			if (was_modified)
				drop_reserve = 1;
		}
	} else {
		spin_lock(&journal->j_list_lock);
		if (!jh->b_cp_transaction) {
			spin_unlock(&journal->j_list_lock);
			goto drop;
		}
		// A clean buffer has already been written home, so the checkpoint has nothing left to wait
		// for and lets go of it. A dirty one is tied to this transaction instead.
		if (!buffer_dirty(bh)) {
			__jbd2_journal_remove_checkpoint(jh);
			spin_unlock(&journal->j_list_lock);
			goto drop;
		}
		clear_buffer_dirty(bh);
		__jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
		spin_unlock(&journal->j_list_lock);
	}
	spin_unlock(&jh->b_state_lock);
	jbd2_journal_put_journal_head(jh);
	// The block will not be logged after all, so the credit paid when it was dirtied goes back to
	// the handle.
	if (drop_reserve)
		handle->h_buffer_credits++;
	__brelse(bh);
	return err;
drop:
	spin_unlock(&jh->b_state_lock);
	jbd2_journal_put_journal_head(jh);
	__bforget(bh);
	return err;
}
EXPORT_SYMBOL(jbd2_journal_forget);

// ---- Page hooks ----

namespace {

// Detaches a buffer from a finished checkpoint so that its page can be freed. A locked or dirty
// buffer may not have reached its home location yet, and one with a next transaction is still in
// use; both are left alone.
void __journal_try_to_free_buffer(journal_t *journal, struct buffer_head *bh)
{
	struct journal_head *jh = bh2jh(bh);
	if (buffer_locked(bh) || buffer_dirty(bh))
		return;
	if (jh->b_next_transaction)
		return;
	spin_lock(&journal->j_list_lock);
	if (!jh->b_transaction && jh->b_cp_transaction)
		__jbd2_journal_remove_checkpoint(jh);
	spin_unlock(&journal->j_list_lock);
}

// Strips the buffer of its state and its disk mapping. The journal must have let go first, which
// the assertion checks through jbddirty.
void clear_buffer_for_unmap(struct buffer_head *bh)
{
	J_ASSERT_BH(bh, !buffer_jbddirty(bh));
	clear_buffer_dirty(bh);
	clear_buffer_mapped(bh);
	clear_buffer_req(bh);
	clear_buffer_new(bh);
	clear_buffer_delay(bh);
	clear_buffer_unwritten(bh);
	bh->b_bdev = nullptr;
}

// Takes a buffer of a truncated page away from its owner. 1 means the journal is done with it; 0
// means a checkpoint still needs it, so it stays on the transaction's forget list and the page
// must keep its buffers.
int __dispose_buffer(struct journal_head *jh, transaction_t *transaction)
{
	struct buffer_head *bh = jh2bh(jh);
	if (jh->b_cp_transaction) {
		__jbd2_journal_temp_unlink_buffer(jh);
		clear_buffer_dirty(bh);
		__jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
		return 0;
	}
	__jbd2_journal_unfile_buffer(jh);
	jbd2_journal_put_journal_head(jh);
	return 1;
}

// Detaches one buffer from the journal when its part of the page is thrown away. 1 allows the
// page's buffers to be freed, 0 forbids it, and -EBUSY means a commit must finish first. The three
// locks together keep the buffer from changing transaction while the case is chosen.
int journal_unmap_buffer(journal_t *journal, struct buffer_head *bh, int partial_page)
{
	int may_free = 1;
	if (!buffer_jbd(bh)) {
		clear_buffer_for_unmap(bh);
		return 1;
	}
	write_lock(&journal->j_state_lock);
	struct journal_head *jh = jbd2_journal_grab_journal_head(bh);
	if (!jh) {
		write_unlock(&journal->j_state_lock);
		clear_buffer_for_unmap(bh);
		return 1;
	}
	spin_lock(&jh->b_state_lock);
	spin_lock(&journal->j_list_lock);
	transaction_t *transaction = jh->b_transaction;
	if (transaction == nullptr) {
		if (!jh->b_cp_transaction)
			goto zap_buffer;
		if (!buffer_dirty(bh)) {
			__jbd2_journal_remove_checkpoint(jh);
			goto zap_buffer;
		}
		// The older contents are still needed until the truncation itself is committed, so the
		// buffer is tied to the running transaction or, failing that, the committing one. With
		// neither present no truncation is pending, and the checkpoint can drop it.
		if (journal->j_running_transaction) {
			may_free = __dispose_buffer(jh, journal->j_running_transaction);
			goto zap_buffer;
		}
		if (journal->j_committing_transaction) {
			may_free = __dispose_buffer(jh, journal->j_committing_transaction);
			goto zap_buffer;
		}
		clear_buffer_jbddirty(bh);
		__jbd2_journal_remove_checkpoint(jh);
		goto zap_buffer;
	} else if (transaction == journal->j_committing_transaction) {
		// The page stays in use and its tail buffer may be written again, but it cannot be
		// unmapped while the commit holds it. The caller has to wait for the commit and try again.
		if (partial_page) {
			spin_unlock(&journal->j_list_lock);
			spin_unlock(&jh->b_state_lock);
			write_unlock(&journal->j_state_lock);
			jbd2_journal_put_journal_head(jh);
			return -EBUSY;
		}
		// The commit goes on with the buffer and sees by this mark that it was freed. If it was
		// changed, the running transaction becomes the next owner. The buffer keeps its mapping,
		// as the return skips clear_buffer_for_unmap.
		set_buffer_freed(bh);
		if (journal->j_running_transaction && buffer_jbddirty(bh))
			jh->b_next_transaction = journal->j_running_transaction;
		jh->b_modified = 0;
		spin_unlock(&journal->j_list_lock);
		spin_unlock(&jh->b_state_lock);
		write_unlock(&journal->j_state_lock);
		jbd2_journal_put_journal_head(jh);
		return 0;
	} else {
		J_ASSERT_JH(jh, transaction == journal->j_running_transaction);
		may_free = __dispose_buffer(jh, transaction);
	}
zap_buffer:
	// A buffer on the page at the end of the file can be used again in the same transaction. Were
	// b_modified still set, the next jbd2_journal_dirty_metadata would take it for already filed
	// and paid for.
	jh->b_modified = 0;
	spin_unlock(&journal->j_list_lock);
	spin_unlock(&jh->b_state_lock);
	write_unlock(&journal->j_state_lock);
	jbd2_journal_put_journal_head(jh);
	clear_buffer_for_unmap(bh);
	return may_free;
}

} // namespace

// Tries to free a locked page's buffers, first releasing those whose checkpoint is finished. One
// buffer still held by the journal is enough to give up and return 0.
int jbd2_journal_try_to_free_buffers(journal_t *journal, struct page *page, gfp_t gfp_mask)
{
	J_ASSERT(PageLocked(page));
	if (!page_has_buffers(page))
		return 0;
	struct buffer_head *head = page_buffers(page), *bh = head;
	bool has_write_io_error = false;
	do {
		// A buffer without a journal head needs no work; continue still evaluates the loop
		// condition and so moves on to the next buffer.
		struct journal_head *jh = jbd2_journal_grab_journal_head(bh);
		if (!jh)
			continue;
		spin_lock(&jh->b_state_lock);
		__journal_try_to_free_buffer(journal, bh);
		spin_unlock(&jh->b_state_lock);
		jbd2_journal_put_journal_head(jh);
		if (buffer_jbd(bh))
			goto busy;
		// Freeing the buffer would lose the only trace of a failed write home, and the log could
		// then be trimmed past the copy still needed. The journal is aborted after the loop, once
		// the spinlocks are free.
		if (buffer_write_io_error(bh)) {
			pr_err("JBD2: Error while async write back metadata bh %llu.", (unsigned long long)bh->b_blocknr);
			has_write_io_error = true;
		}
	} while ((bh = bh->b_this_page) != head);
	{
		int ret = try_to_free_buffers(page);
		if (has_write_io_error)
			jbd2_journal_abort(journal, -EIO);
		return ret;
	}
busy:
	if (has_write_io_error)
		jbd2_journal_abort(journal, -EIO);
	return 0;
}
EXPORT_SYMBOL(jbd2_journal_try_to_free_buffers);

// Discards the buffers that lie wholly inside the given range. In a 4096-byte page with 1024-byte
// buffers, offset 1536 and length 2560 discard those at 2048 and 3072; the one at 1024 is only
// partly covered and stays.
int jbd2_journal_invalidatepage(journal_t *journal, struct page *page, unsigned int offset, unsigned int length)
{
	unsigned int stop = offset + length;
	int partial_page = (offset || length < PAGE_SIZE);
	int may_free = 1;
	J_ASSERT(PageLocked(page));
	J_ASSERT(stop <= PAGE_SIZE && stop >= offset);
	if (!page_has_buffers(page))
		return 0;
	struct buffer_head *head = page_buffers(page), *bh = head, *next;
	unsigned int curr_off = 0;
	do {
		unsigned int next_off = curr_off + (unsigned)bh->b_size;
		// Read before the buffer is unmapped, so the walk does not depend on its state afterwards.
		next = bh->b_this_page;
		if (next_off > stop)
			return 0;
		if (offset <= curr_off) {
			lock_buffer(bh);
			int ret = journal_unmap_buffer(journal, bh, partial_page);
			unlock_buffer(bh);
			if (ret < 0)
				return ret;
			// A single 0 is enough to keep the buffers on the page. They are freed only if the
			// whole page was discarded and the journal has released each of them.
			may_free &= ret;
		}
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	if (!partial_page && may_free && try_to_free_buffers(page))
		J_ASSERT(!page_has_buffers(page));
	return 0;
}
EXPORT_SYMBOL(jbd2_journal_invalidatepage);

// ---- Ordered data ----

namespace {

// Records that data in a byte range must be dealt with before this transaction commits. Ranges are
// merged into one that spans them all: 0 to 4095 and 8192 to 12287 become 0 to 12287, the gap
// included. flags says whether the commit writes the data or only waits for it.
int jbd2_journal_file_inode(handle_t *handle, struct jbd2_inode *jinode, unsigned long flags, loff_t start_byte,
			    loff_t end_byte)
{
	transaction_t *transaction = handle->h_transaction;
	if (is_handle_aborted(handle))
		return -EROFS;
	journal_t *journal = transaction->t_journal;
	spin_lock(&journal->j_list_lock);
	jinode->i_flags |= flags;
	if (jinode->i_dirty_end) {
		jinode->i_dirty_start = min(jinode->i_dirty_start, start_byte);
		jinode->i_dirty_end = max(jinode->i_dirty_end, end_byte);
	} else {
		jinode->i_dirty_start = start_byte;
		jinode->i_dirty_end = end_byte;
	}
	if (jinode->i_transaction == transaction || jinode->i_next_transaction == transaction)
		goto done;
	transaction->t_need_data_flush = 1;
	// The inode is still on the committing transaction's list and can be linked into one list
	// only, so the running transaction is noted as the next owner.
	if (jinode->i_transaction) {
		J_ASSERT(jinode->i_next_transaction == nullptr);
		J_ASSERT(jinode->i_transaction == journal->j_committing_transaction);
		jinode->i_next_transaction = transaction;
		goto done;
	}
	J_ASSERT(!jinode->i_next_transaction);
	jinode->i_transaction = transaction;
	list_add(&jinode->i_list, &transaction->t_inode_list);
done:
	spin_unlock(&journal->j_list_lock);
	return 0;
}

} // namespace

// The end is inclusive: start 4096 and length 8192 cover bytes 4096 to 12287. The commit both
// writes this data and waits for it.
int jbd2_journal_inode_ranged_write(handle_t *handle, struct jbd2_inode *jinode, loff_t start_byte, loff_t length)
{
	return jbd2_journal_file_inode(handle, jinode, JI_WRITE_DATA | JI_WAIT_DATA, start_byte,
				       start_byte + length - 1);
}
EXPORT_SYMBOL(jbd2_journal_inode_ranged_write);

// For data whose writing the caller starts itself; the commit only waits for it to finish.
int jbd2_journal_inode_ranged_wait(handle_t *handle, struct jbd2_inode *jinode, loff_t start_byte, loff_t length)
{
	return jbd2_journal_file_inode(handle, jinode, JI_WAIT_DATA, start_byte, start_byte + length - 1);
}
EXPORT_SYMBOL(jbd2_journal_inode_ranged_wait);

// Called before a file is cut to new_size. If the committing transaction has the inode on its
// list, the data past the new end is written first, since that commit may expose blocks whose
// contents would be lost once the truncation drops the pages.
int jbd2_journal_begin_ordered_truncate(journal_t *journal, struct jbd2_inode *jinode, loff_t new_size)
{
	// Read without a lock as a cheap first test: an inode in no transaction has no ordered data to
	// protect.
	if (!jinode->i_transaction)
		return 0;
	read_lock(&journal->j_state_lock);
	transaction_t *commit_trans = journal->j_committing_transaction;
	read_unlock(&journal->j_state_lock);
	spin_lock(&journal->j_list_lock);
	transaction_t *inode_trans = jinode->i_transaction;
	spin_unlock(&journal->j_list_lock);
	if (inode_trans == commit_trans) {
		int ret = filemap_fdatawrite_range(jinode->i_vfs_inode->i_mapping, new_size, LLONG_MAX);
		if (ret) {
			jbd2_journal_abort(journal, ret);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(jbd2_journal_begin_ordered_truncate);

// Must run before the structure is first used; afterwards it belongs to no transaction and has no
// dirty range.
void jbd2_journal_init_jbd_inode(struct jbd2_inode *jinode, struct inode *inode)
{
	memset(jinode, 0, sizeof(*jinode));
	jinode->i_vfs_inode = inode;
	INIT_LIST_HEAD(&jinode->i_list);
}
EXPORT_SYMBOL(jbd2_journal_init_jbd_inode);

// Takes the inode off its transaction's list before it is freed, so the commit does not follow a
// dead pointer. A null journal means there is nothing to detach.
void jbd2_journal_release_jbd_inode(journal_t *journal, struct jbd2_inode *jinode)
{
	if (!journal)
		return;
restart:
	spin_lock(&journal->j_list_lock);
	// The commit is using this inode outside j_list_lock, so the task sleeps until the flag clears
	// and then looks again from the start, as i_transaction may have changed meanwhile.
	if (jinode->i_flags & JI_COMMIT_RUNNING) {
		spin_unlock(&journal->j_list_lock);
		wait_on_bit(&jinode->i_flags, __JI_COMMIT_RUNNING, TASK_UNINTERRUPTIBLE);
		goto restart;
	}
	if (jinode->i_transaction) {
		list_del(&jinode->i_list);
		jinode->i_transaction = nullptr;
	}
	spin_unlock(&journal->j_list_lock);
}
EXPORT_SYMBOL(jbd2_journal_release_jbd_inode);
