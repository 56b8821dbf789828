// Checkpointing: the committed transactions whose blocks still wait to be written home,
// the passes that write them in batches, the log tail that moves once they are home, and
// the wait of a handle for log space.
#include <ombri/jbd2.h>

#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/printk.h>
#include <ombri/sched.h>

#include "jbd2_internal.h"

#include <trace/events/jbd2.h>

namespace {

// Takes jh out of whichever of its transaction's two checkpoint rings it is on. A head that
// pointed at jh moves to the next buffer; if it still equals jh after that, jh was the only member
// and the head becomes null. The links inside jh are left stale, so the caller must relink or
// forget it.
void __buffer_unlink(struct journal_head *jh)
{
	transaction_t *transaction = jh->b_cp_transaction;
	jh->b_cpnext->b_cpprev = jh->b_cpprev;
	jh->b_cpprev->b_cpnext = jh->b_cpnext;
	if (transaction->t_checkpoint_list == jh) {
		transaction->t_checkpoint_list = jh->b_cpnext;
		if (transaction->t_checkpoint_list == jh)
			transaction->t_checkpoint_list = nullptr;
	}
	if (transaction->t_checkpoint_io_list == jh) {
		transaction->t_checkpoint_io_list = jh->b_cpnext;
		if (transaction->t_checkpoint_io_list == jh)
			transaction->t_checkpoint_io_list = nullptr;
	}
}

// Moves jh to the front of t_checkpoint_io_list once it has been put in a write batch. Owner and
// journal head reference stay as they are, so the buffer still counts against the transaction
// until it is removed.
void __buffer_relink_io(struct journal_head *jh)
{
	transaction_t *transaction = jh->b_cp_transaction;
	__buffer_unlink(jh);
	if (!transaction->t_checkpoint_io_list) {
		jh->b_cpnext = jh->b_cpprev = jh;
	} else {
		jh->b_cpnext = transaction->t_checkpoint_io_list;
		jh->b_cpprev = transaction->t_checkpoint_io_list->b_cpprev;
		jh->b_cpprev->b_cpnext = jh;
		jh->b_cpnext->b_cpprev = jh;
	}
	transaction->t_checkpoint_io_list = jh;
}

// Submits the gathered buffers and drops the reference taken for each one when it entered
// j_chkpt_bhs. It can sleep, so callers release j_list_lock first. It does not wait for the
// writes; the second pass of jbd2_log_do_checkpoint does.
void jbd2_checkpoint_write_batch(journal_t *journal, int *batch_count)
{
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (int i = 0; i < *batch_count; i++)
		write_dirty_buffer(journal->j_chkpt_bhs[i], REQ_SYNC);
	blk_finish_plug(&plug);
	for (int i = 0; i < *batch_count; i++) {
		struct buffer_head *bh = journal->j_chkpt_bhs[i];
		clear_buffer_jwrite(bh);
		__brelse(bh);
		journal->j_chkpt_bhs[i] = nullptr;
	}
	*batch_count = 0;
}

// Frees the removable buffers at the front of one list; 1 when that freed the transaction.
int journal_clean_one_cp_list(struct journal_head *jh, bool destroy, bool *stopped)
{
	struct journal_head *last_jh, *next_jh = jh;
	*stopped = false;
	if (!jh)
		return 0;
	// The ring has no end marker, so its last member is noted before the walk. The successor is
	// read before each removal, because the removal unlinks jh and drops its reference.
	last_jh = jh->b_cpprev;
	do {
		jh = next_jh;
		next_jh = jh->b_cpnext;
		if (!destroy) {
			struct buffer_head *bh = jh2bh(jh);
			// A buffer that is in a transaction, locked or dirty is not home yet. One with a write
			// error stays too, so that jbd2_log_do_checkpoint still finds the error. The scan ends
			// at the first such buffer, which bounds the time spent under j_list_lock.
			if (jh->b_transaction || buffer_locked(bh) || buffer_dirty(bh) || buffer_write_io_error(bh)) {
				*stopped = true;
				return 0;
			}
		}
		if (__jbd2_journal_remove_checkpoint(jh))
			return 1;
	} while (jh != last_jh);
	return 0;
}

} // namespace

// Files a logged buffer that still has to be written home, which pins the transaction's log space.
// The buffer may be on one checkpoint list at most, so the commit removes an older entry first.
// The journal head reference taken here is dropped by __jbd2_journal_remove_checkpoint.
void __jbd2_journal_insert_checkpoint(struct journal_head *jh, transaction_t *transaction)
{
	J_ASSERT_JH(jh, buffer_dirty(jh2bh(jh)) || buffer_jbddirty(jh2bh(jh)));
	J_ASSERT_JH(jh, jh->b_cp_transaction == nullptr);
	jbd2_journal_grab_journal_head(jh2bh(jh));
	jh->b_cp_transaction = transaction;
	if (!transaction->t_checkpoint_list) {
		jh->b_cpnext = jh->b_cpprev = jh;
	} else {
		jh->b_cpnext = transaction->t_checkpoint_list;
		jh->b_cpprev = transaction->t_checkpoint_list->b_cpprev;
		jh->b_cpprev->b_cpnext = jh;
		jh->b_cpnext->b_cpprev = jh;
	}
	transaction->t_checkpoint_list = jh;
}

// Returns 1 only when this removal also freed the transaction; the caller must then touch neither
// the transaction nor its lists again. A buffer on no checkpoint list gives 0.
int __jbd2_journal_remove_checkpoint(struct journal_head *jh)
{
	transaction_t *transaction = jh->b_cp_transaction;
	if (!transaction)
		return 0;
	journal_t *journal = transaction->t_journal;
	__buffer_unlink(jh);
	jh->b_cp_transaction = nullptr;
	jbd2_journal_put_journal_head(jh);
	if (transaction->t_checkpoint_list || transaction->t_checkpoint_io_list)
		return 0;
	// Empty lists are not enough while the commit is still working on the transaction. The commit
	// tests the lists itself after setting T_FINISHED and frees the transaction then.
	if (transaction->t_state != T_FINISHED)
		return 0;
	struct transaction_chp_stats_s *stats = &transaction->t_chp_stats;
	// cs_chp_time holds the start time until here and becomes a duration; 0 means no checkpoint
	// pass ever began on it.
	if (stats->cs_chp_time)
		stats->cs_chp_time = jbd2_time_diff(stats->cs_chp_time, jiffies);
	trace_jbd2_checkpoint_stats(jbd2_trace_dev(journal), transaction->t_tid, stats);
	__jbd2_journal_drop_transaction(journal, transaction);
	jbd2_journal_free_transaction(transaction);
	return 1;
}

// Unlinks the transaction from the checkpoint ring and checks that nothing refers to it any more.
// Freeing is left to the caller.
void __jbd2_journal_drop_transaction(journal_t *journal, transaction_t *transaction)
{
	trace_jbd2_drop_transaction(journal, transaction);
	if (transaction->t_cpnext) {
		transaction->t_cpnext->t_cpprev = transaction->t_cpprev;
		transaction->t_cpprev->t_cpnext = transaction->t_cpnext;
		// In a ring of one, t_cpnext is the transaction itself, so the second test sees no change
		// and empties the ring.
		if (journal->j_checkpoint_transactions == transaction)
			journal->j_checkpoint_transactions = transaction->t_cpnext;
		if (journal->j_checkpoint_transactions == transaction)
			journal->j_checkpoint_transactions = nullptr;
	}
	J_ASSERT(transaction->t_state == T_FINISHED);
	J_ASSERT(transaction->t_buffers == nullptr);
	J_ASSERT(transaction->t_forget == nullptr);
	J_ASSERT(transaction->t_shadow_list == nullptr);
	J_ASSERT(transaction->t_checkpoint_list == nullptr);
	J_ASSERT(transaction->t_checkpoint_io_list == nullptr);
	J_ASSERT(atomic_read(&transaction->t_updates) == 0);
	J_ASSERT(journal->j_committing_transaction != transaction);
	J_ASSERT(journal->j_running_transaction != transaction);
}

// Finds the oldest transaction whose log blocks are still needed: first the checkpoint ring, then
// the committing one, then the running one, which has no blocks yet and so gives j_head. Returns
// nonzero when that tid is newer than the recorded tail, meaning that the tail can move.
int jbd2_journal_get_log_tail(journal_t *journal, tid_t *tid, unsigned long *block)
{
	read_lock(&journal->j_state_lock);
	spin_lock(&journal->j_list_lock);
	transaction_t *transaction = journal->j_checkpoint_transactions;
	if (transaction) {
		*tid = transaction->t_tid;
		*block = transaction->t_log_start;
	} else if ((transaction = journal->j_committing_transaction) != nullptr) {
		*tid = transaction->t_tid;
		*block = transaction->t_log_start;
	} else if ((transaction = journal->j_running_transaction) != nullptr) {
		*tid = transaction->t_tid;
		*block = journal->j_head;
	} else {
		*tid = journal->j_transaction_sequence;
		*block = journal->j_head;
	}
	int ret = tid_gt(*tid, journal->j_tail_sequence);
	spin_unlock(&journal->j_list_lock);
	read_unlock(&journal->j_state_lock);
	return ret;
}

int __jbd2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block)
{
	BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
	// The new tail must be on disk before any of the space it frees is written again.
	int ret = jbd2_journal_update_sb_log_tail(journal, tid, block, REQ_SYNC | REQ_FUA);
	if (ret)
		return ret;
	write_lock(&journal->j_state_lock);
	// The log is a ring, so a smaller block number means the tail wrapped. With j_first 1, j_last
	// 1001, a tail of 900 and a new block of 100, the difference is -800 and adding 1000 gives 200
	// freed blocks.
	unsigned long freed = block - journal->j_tail;
	if (block < journal->j_tail)
		freed += journal->j_last - journal->j_first;
	trace_jbd2_update_log_tail(journal, tid, block, freed);
	journal->j_free += freed;
	journal->j_tail_sequence = tid;
	journal->j_tail = block;
	write_unlock(&journal->j_state_lock);
	return 0;
}

void jbd2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block)
{
	mutex_lock_io(&journal->j_checkpoint_mutex);
	// The caller took its numbers earlier without the mutex, so another task may have moved the
	// tail further since; it must not go back.
	if (tid_gt(tid, journal->j_tail_sequence))
		__jbd2_update_log_tail(journal, tid, block);
	mutex_unlock(&journal->j_checkpoint_mutex);
}

// Returns 0 when the tail moved, 1 when there was nothing to free, and a negative error on an
// aborted journal or a failed superblock write.
int jbd2_cleanup_journal_tail(journal_t *journal)
{
	tid_t first_tid;
	unsigned long blocknr;
	if (is_journal_aborted(journal))
		return -EIO;
	if (!jbd2_journal_get_log_tail(journal, &first_tid, &blocknr))
		return 1;
	J_ASSERT(blocknr != 0);
	// Blocks written home may still sit in the disk's volatile cache. They must be durable before
	// the log copies that could restore them are given up.
	if (journal->j_flags & JBD2_BARRIER)
		blkdev_issue_flush(journal->j_fs_dev, GFP_NOFS, nullptr);
	return __jbd2_update_log_tail(journal, first_tid, blocknr);
}

// Writes home the blocks of the oldest checkpoint transaction only, so a caller needing more space
// calls again. The first pass submits batches, the second waits for them, and then the tail is
// moved. j_checkpoint_mutex must be held; it is dropped for a while when a commit has to be waited
// for.
int jbd2_log_do_checkpoint(journal_t *journal)
{
	struct journal_head *jh;
	struct buffer_head *bh;
	transaction_t *transaction;
	tid_t this_tid;
	int result, batch_count = 0;

	result = jbd2_cleanup_journal_tail(journal);
	trace_jbd2_checkpoint(journal, result);
	if (result <= 0)
		return result;
	result = 0;
	spin_lock(&journal->j_list_lock);
	if (!journal->j_checkpoint_transactions)
		goto out;
	transaction = journal->j_checkpoint_transactions;
	if (transaction->t_chp_stats.cs_chp_time == 0)
		transaction->t_chp_stats.cs_chp_time = jiffies;
	// The transaction can be freed whenever j_list_lock is dropped and its address used again, so
	// both pointer and tid are compared after each restart.
	this_tid = transaction->t_tid;
restart:
	if (journal->j_checkpoint_transactions != transaction || transaction->t_tid != this_tid)
		goto out;
	while (transaction->t_checkpoint_list) {
		jh = transaction->t_checkpoint_list;
		bh = jh2bh(jh);
		if (buffer_locked(bh)) {
			get_bh(bh);
			spin_unlock(&journal->j_list_lock);
			wait_on_buffer(bh);
			__brelse(bh);
			if (batch_count)
				jbd2_checkpoint_write_batch(journal, &batch_count);
			spin_lock(&journal->j_list_lock);
			goto restart;
		}
		// A newer transaction has the buffer, and writing it home now could put changes on disk
		// before they are in the log. That transaction is committed first. The mutex is released
		// for the wait because the commit may need it itself.
		if (jh->b_transaction != nullptr) {
			transaction_t *t = jh->b_transaction;
			tid_t tid = t->t_tid;
			transaction->t_chp_stats.cs_forced_to_close++;
			spin_unlock(&journal->j_list_lock);
			if (unlikely(journal->j_flags & JBD2_UNMOUNT))
				pr_err("JBD2: %s: Waiting for Godot: block %llu\n", journal->j_devname,
				       (unsigned long long)bh->b_blocknr);
			if (batch_count)
				jbd2_checkpoint_write_batch(journal, &batch_count);
			jbd2_log_start_commit(journal, tid);
			mutex_unlock(&journal->j_checkpoint_mutex);
			jbd2_log_wait_commit(journal, tid);
			mutex_lock_io(&journal->j_checkpoint_mutex);
			spin_lock(&journal->j_list_lock);
			goto restart;
		}
		// Already written by someone else, so only a possible write error is left to pick up.
		if (!buffer_dirty(bh)) {
			if (unlikely(buffer_write_io_error(bh)) && !result)
				result = -EIO;
			if (__jbd2_journal_remove_checkpoint(jh))
				goto out;
			continue;
		}
		get_bh(bh);
		J_ASSERT_BH(bh, !buffer_jwrite(bh));
		journal->j_chkpt_bhs[batch_count++] = bh;
		__buffer_relink_io(jh);
		transaction->t_chp_stats.cs_written++;
		// A batch also goes out early when the CPU or the lock is wanted elsewhere. The lock was
		// dropped for it, so the lists are looked at afresh.
		if (batch_count == JBD2_NR_BATCH || need_resched() || spin_is_contended(&journal->j_list_lock)) {
			spin_unlock(&journal->j_list_lock);
			jbd2_checkpoint_write_batch(journal, &batch_count);
			spin_lock(&journal->j_list_lock);
			goto restart;
		}
	}
	if (batch_count) {
		spin_unlock(&journal->j_list_lock);
		jbd2_checkpoint_write_batch(journal, &batch_count);
		spin_lock(&journal->j_list_lock);
		goto restart;
	}
restart2:
	if (journal->j_checkpoint_transactions != transaction || transaction->t_tid != this_tid)
		goto out;
	while (transaction->t_checkpoint_io_list) {
		jh = transaction->t_checkpoint_io_list;
		bh = jh2bh(jh);
		if (buffer_locked(bh)) {
			get_bh(bh);
			spin_unlock(&journal->j_list_lock);
			wait_on_buffer(bh);
			__brelse(bh);
			spin_lock(&journal->j_list_lock);
			goto restart2;
		}
		if (unlikely(buffer_write_io_error(bh)) && !result)
			result = -EIO;
		if (__jbd2_journal_remove_checkpoint(jh))
			break;
	}
out:
	spin_unlock(&journal->j_list_lock);
	// A failed home write aborts the journal and leaves the tail alone, since the log may hold the
	// only good copy.
	if (result < 0)
		jbd2_journal_abort(journal, result);
	else
		result = jbd2_cleanup_journal_tail(journal);
	return result < 0 ? result : 0;
}

// Drops buffers that are already home, without any I/O, oldest transaction first. With destroy set
// the buffers' state is not looked at. It may return early when the CPU is wanted, so a caller
// that needs an empty ring has to loop. Runs under j_list_lock.
void __jbd2_journal_clean_checkpoint_list(journal_t *journal, bool destroy)
{
	transaction_t *transaction = journal->j_checkpoint_transactions, *last_transaction, *next_transaction;
	bool stopped;
	if (!transaction)
		return;
	last_transaction = transaction->t_cpprev;
	next_transaction = transaction;
	do {
		transaction = next_transaction;
		// Read before the cleaning, which may free the transaction.
		next_transaction = transaction->t_cpnext;
		if (journal_clean_one_cp_list(transaction->t_checkpoint_list, destroy, &stopped))
			continue;
		if (need_resched())
			return;
		if (stopped)
			continue;
		if (!transaction->t_checkpoint_io_list)
			return;
		if (!journal_clean_one_cp_list(transaction->t_checkpoint_io_list, destroy, &stopped))
			return;
		if (need_resched())
			return;
	} while (transaction != last_transaction);
}

void jbd2_journal_destroy_checkpoint(journal_t *journal)
{
	for (;;) {
		spin_lock(&journal->j_list_lock);
		if (!journal->j_checkpoint_transactions) {
			spin_unlock(&journal->j_list_lock);
			break;
		}
		__jbd2_journal_clean_checkpoint_list(journal, true);
		spin_unlock(&journal->j_list_lock);
		cond_resched();
	}
}

// Entered and left with j_state_lock held for writing, though it is dropped in between. Loops
// until the log has room for the needed blocks or the journal is aborted.
void __jbd2_log_wait_for_space(journal_t *journal)
{
	int nblocks = jbd2_space_needed(journal);
	while (jbd2_log_space_left(journal) < (unsigned long)nblocks) {
		write_unlock(&journal->j_state_lock);
		mutex_lock_io(&journal->j_checkpoint_mutex);
		write_lock(&journal->j_state_lock);
		if (is_journal_aborted(journal)) {
			mutex_unlock(&journal->j_checkpoint_mutex);
			return;
		}
		spin_lock(&journal->j_list_lock);
		// Measured again because another task may have freed space while this one waited for the
		// mutex.
		unsigned long space_left = jbd2_log_space_left(journal);
		if (space_left < (unsigned long)nblocks) {
			int chkpt = journal->j_checkpoint_transactions != nullptr;
			tid_t tid = 0;
			if (journal->j_committing_transaction)
				tid = journal->j_committing_transaction->t_tid;
			spin_unlock(&journal->j_list_lock);
			write_unlock(&journal->j_state_lock);
			if (chkpt) {
				jbd2_log_do_checkpoint(journal);
			} else if (jbd2_cleanup_journal_tail(journal) == 0) {
				// The tail moved: space was freed without writing.
			} else if (tid) {
				// Only the committing transaction holds space. Its commit may take
				// j_checkpoint_mutex, so waiting with the mutex held could deadlock.
				mutex_unlock(&journal->j_checkpoint_mutex);
				jbd2_log_wait_commit(journal, tid);
				write_lock(&journal->j_state_lock);
				continue;
			} else {
				pr_err("%s: needed %d blocks and only had %d space available\n", "__jbd2_log_wait_for_space",
				       nblocks, (int)space_left);
				pr_err("%s: no way to get more journal space in %s\n", "__jbd2_log_wait_for_space",
				       journal->j_devname);
				WARN_ON(1);
				jbd2_journal_abort(journal, -EIO);
			}
			write_lock(&journal->j_state_lock);
		} else {
			spin_unlock(&journal->j_list_lock);
		}
		mutex_unlock(&journal->j_checkpoint_mutex);
	}
}
