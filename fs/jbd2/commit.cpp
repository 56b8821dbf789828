// The commit of one transaction to the log: lock it and wait for its handles, switch the
// revoke tables, write ordered data, the revoke blocks, descriptor blocks with the log
// copies of its metadata, then the commit block; hand the buffers to the checkpoint lists
// and finish the transaction.
#include <ombri/jbd2.h>

#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/crc32.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/wait_bit.h>
#include <ombri/writeback.h>

#include "jbd2_internal.h"

#include <trace/events/jbd2.h>

// Completes the write of a log block. For a metadata copy, b_private is the home buffer, whose
// BH_Shadow is cleared and its waiters woken. That happens before the unlock, because the commit
// waits for the lock and then asserts that the shadow bit is gone.
void jbd2_log_write_end_io(struct buffer_head *bh, int uptodate)
{
	struct buffer_head *orig_bh = (struct buffer_head *)bh->b_private;
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	if (orig_bh) {
		smp_mb__before_atomic();
		clear_bit(BH_Shadow, &orig_bh->b_state);
		smp_mb__after_atomic();
		wake_up_bit(&orig_bh->b_state, BH_Shadow);
	}
	unlock_buffer(bh);
}

unsigned long jbd2_time_diff(unsigned long start, unsigned long end)
{
	if (end >= start)
		return end - start;
	return end + ((1UL << 62) - 2 - start);
}
EXPORT_SYMBOL(jbd2_time_diff);

// Lets the buffer's owner adjust the data just before it goes to the log. A missing trigger table
// or hook is a no-op.
void jbd2_buffer_frozen_trigger(struct journal_head *jh, void *mapped_data, struct jbd2_buffer_trigger_type *triggers)
{
	if (!triggers || !triggers->t_frozen)
		return;
	triggers->t_frozen(triggers, jh2bh(jh), mapped_data, jh2bh(jh)->b_size);
}
EXPORT_SYMBOL(jbd2_buffer_frozen_trigger);

void jbd2_buffer_abort_trigger(struct journal_head *jh, struct jbd2_buffer_trigger_type *triggers)
{
	if (!triggers || !triggers->t_abort)
		return;
	triggers->t_abort(triggers, jh2bh(jh));
}
EXPORT_SYMBOL(jbd2_buffer_abort_trigger);

// Hands out the log block at j_head and maps it to a device block. The head moves before the
// mapping is tried, so a block whose mapping fails is still used up.
int jbd2_journal_next_log_block(journal_t *journal, unsigned long long *retp)
{
	write_lock(&journal->j_state_lock);
	J_ASSERT(journal->j_free > 1);
	unsigned long blocknr = journal->j_head;
	journal->j_head++;
	journal->j_free--;
	// j_last is one past the final usable block: with j_first 1 and j_last 1024, block 1023 is
	// followed by block 1.
	if (journal->j_head == journal->j_last)
		journal->j_head = journal->j_first;
	write_unlock(&journal->j_state_lock);
	return jbd2_journal_bmap(journal, blocknr, retp);
}
EXPORT_SYMBOL(jbd2_journal_next_log_block);

// Takes the next log block and returns it zeroed, with the journal header filled in and one
// reference that is dropped after its I/O. Commit blocks are made here too. Null means that no log
// block or no buffer could be had; the caller decides what to do about it.
struct buffer_head *jbd2_journal_get_descriptor_buffer(transaction_t *transaction, int type)
{
	journal_t *journal = transaction->t_journal;
	unsigned long long blocknr;
	if (jbd2_journal_next_log_block(journal, &blocknr))
		return nullptr;
	struct buffer_head *bh = __getblk(journal->j_dev, blocknr, (unsigned)journal->j_blocksize);
	if (!bh)
		return nullptr;
	lock_buffer(bh);
	memset(bh->b_data, 0, (size_t)journal->j_blocksize);
	journal_header_t *header = (journal_header_t *)bh->b_data;
	header->h_magic = cpu_to_be32(JBD2_MAGIC_NUMBER);
	header->h_blocktype = cpu_to_be32((u32)type);
	header->h_sequence = cpu_to_be32(transaction->t_tid);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	return bh;
}
EXPORT_SYMBOL(jbd2_journal_get_descriptor_buffer);

void jbd2_descriptor_block_csum_set(journal_t *j, struct buffer_head *bh)
{
	if (!jbd2_journal_has_csum_v2or3(j))
		return;
	struct jbd2_journal_block_tail *tail =
		(struct jbd2_journal_block_tail *)(bh->b_data + j->j_blocksize - sizeof(struct jbd2_journal_block_tail));
	// The field lies inside the block being summed, so it has to be zero while the sum is taken.
	tail->t_checksum = 0;
	tail->t_checksum = cpu_to_be32(jbd2_chksum(j, j->j_csum_seed, bh->b_data, (unsigned)j->j_blocksize));
}
EXPORT_SYMBOL(jbd2_descriptor_block_csum_set);

// Builds the temporary buffer head that writes jh_in to log block blocknr and files jh_in on the
// shadow list. Bit 0 of the result says the first word was escaped, bit 1 that a copy was made
// here, so a live block beginning with the journal magic gives 3. A failed allocation gives
// -ENOMEM.
int jbd2_journal_write_metadata_buffer(transaction_t *transaction, struct journal_head *jh_in,
				       struct buffer_head **bh_out, sector_t blocknr)
{
	journal_t *journal = transaction->t_journal;
	struct buffer_head *bh_in = jh2bh(jh_in);
	int need_copy_out = 0, done_copy_out = 0, do_escape = 0;
	J_ASSERT_BH(bh_in, buffer_jbddirty(bh_in));
	struct buffer_head *new_bh = alloc_buffer_head(GFP_NOFS | __GFP_NOFAIL);
	// This single reference is the one the commit drops once the write is done, just before it
	// frees the buffer head.
	atomic_set(&new_bh->b_count, 1);

	spin_lock(&jh_in->b_state_lock);
repeat:
	char *data = jh_in->b_frozen_data ? jh_in->b_frozen_data : bh_in->b_data;
	if (!jh_in->b_frozen_data)
		jbd2_buffer_frozen_trigger(jh_in, data, jh_in->b_triggers);
	// A data block that begins with the journal magic could be taken for a journal block during
	// recovery. Its first word is zeroed in the log, and the tag's escape flag tells recovery to
	// put the magic back.
	if (be32_to_cpup((const __be32 *)data) == JBD2_MAGIC_NUMBER) {
		need_copy_out = 1;
		do_escape = 1;
	}
	if (need_copy_out && !done_copy_out) {
		spin_unlock(&jh_in->b_state_lock);
		char *tmp = (char *)jbd2_alloc(bh_in->b_size, GFP_NOFS);
		if (!tmp) {
			brelse(new_bh);
			return -ENOMEM;
		}
		spin_lock(&jh_in->b_state_lock);
		if (jh_in->b_frozen_data) {
			jbd2_free(tmp, bh_in->b_size);
			goto repeat;
		}
		// The escape must not reach the live buffer, so the zeroing is done in this copy. It hangs
		// on the journal head as frozen data and is freed when the forget list is processed.
		jh_in->b_frozen_data = tmp;
		memcpy(tmp, data, bh_in->b_size);
		data = tmp;
		done_copy_out = 1;
		jh_in->b_frozen_triggers = jh_in->b_triggers;
	}
	if (do_escape)
		memset(data, 0, 4);
	// The new buffer head points straight at the chosen data, so a block that needs no escape is
	// logged without copying it.
	set_bh_page(new_bh, virt_to_page(data), offset_in_page(data));
	new_bh->b_size = bh_in->b_size;
	new_bh->b_bdev = journal->j_dev;
	new_bh->b_blocknr = blocknr;
	new_bh->b_private = bh_in;
	set_buffer_mapped(new_bh);
	set_buffer_dirty(new_bh);
	*bh_out = new_bh;

	// j_list_lock nests inside b_state_lock; the forget loop of the commit keeps the same order.
	spin_lock(&journal->j_list_lock);
	__jbd2_journal_file_buffer(jh_in, transaction, BJ_Shadow);
	spin_unlock(&journal->j_list_lock);
	// Marks the home buffer as being read by log I/O; jbd2_log_write_end_io clears the bit.
	set_buffer_shadow(bh_in);
	spin_unlock(&jh_in->b_state_lock);
	return do_escape | (done_copy_out << 1);
}
EXPORT_SYMBOL(jbd2_journal_write_metadata_buffer);

namespace {

void jbd2_commit_block_csum_set(journal_t *j, struct buffer_head *bh)
{
	if (!jbd2_journal_has_csum_v2or3(j))
		return;
	struct commit_header *h = (struct commit_header *)bh->b_data;
	// All three fields are cleared first so that the sum covers the block with an empty checksum.
	h->h_chksum_type = 0;
	h->h_chksum_size = 0;
	h->h_chksum[0] = 0;
	h->h_chksum[0] = cpu_to_be32(jbd2_chksum(j, j->j_csum_seed, bh->b_data, (unsigned)j->j_blocksize));
}

// Sums the transaction's sequence number and then the block as it is logged, after any escaping.
// Including the sequence keeps a stale block of an earlier transaction from matching. The older
// tag format has room for 16 bits only, so 0x12345678 is stored as 0x5678.
void jbd2_block_tag_csum_set(journal_t *j, journal_block_tag_t *tag, struct buffer_head *bh, u32 sequence)
{
	if (!jbd2_journal_has_csum_v2or3(j))
		return;
	__be32 seq = cpu_to_be32(sequence);
	u32 csum32 = jbd2_chksum(j, j->j_csum_seed, &seq, sizeof(seq));
	csum32 = jbd2_chksum(j, csum32, bh->b_data, (unsigned)bh->b_size);
	if (jbd2_has_feature_csum3(j))
		((journal_block_tag3_t *)tag)->t_checksum = cpu_to_be32(csum32);
	else
		tag->t_checksum = cpu_to_be16((u16)csum32);
}

void write_tag_block(journal_t *j, journal_block_tag_t *tag, unsigned long long block)
{
	tag->t_blocknr = cpu_to_be32((u32)(block & 0xffffffffU));
	// Two shifts give the upper 32 bits without a single shift by 32, which would be undefined on
	// a 32-bit type. Block 0x100000005 is stored as low 5 and high 1.
	if (jbd2_has_feature_64bit(j))
		tag->t_blocknr_high = cpu_to_be32((u32)((block >> 31) >> 1));
}

// 0 when written (or nothing to write on an aborted journal), 1 when no commit block could
// be had, else the submission's error.
int journal_submit_commit_record(journal_t *journal, transaction_t *commit_transaction, struct buffer_head **cbh,
				 u32 crc32_sum)
{
	*cbh = nullptr;
	if (is_journal_aborted(journal))
		return 0;
	struct buffer_head *bh = jbd2_journal_get_descriptor_buffer(commit_transaction, JBD2_COMMIT_BLOCK);
	if (!bh)
		return 1;
	struct commit_header *tmp = (struct commit_header *)bh->b_data;
	struct timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	tmp->h_commit_sec = cpu_to_be64((u64)now.tv_sec);
	tmp->h_commit_nsec = cpu_to_be32((u32)now.tv_nsec);
	if (jbd2_has_feature_checksum(journal)) {
		tmp->h_chksum_type = JBD2_CRC32_CHKSUM;
		tmp->h_chksum_size = JBD2_CRC32_CHKSUM_SIZE;
		tmp->h_chksum[0] = cpu_to_be32(crc32_sum);
	}
	jbd2_commit_block_csum_set(journal, bh);
	// The lock stands for the running I/O: jbd2_log_write_end_io releases it, and
	// journal_wait_on_commit_record sleeps on it.
	lock_buffer(bh);
	clear_buffer_dirty(bh);
	set_buffer_uptodate(bh);
	bh->b_end_io = jbd2_log_write_end_io;
	int ret;
	// The preflush makes the earlier log blocks durable before the commit block, and FUA makes the
	// commit block itself durable. With async commit the block goes out without that order, and
	// the commit flushes the journal device afterwards.
	if ((journal->j_flags & JBD2_BARRIER) && !jbd2_has_feature_async_commit(journal))
		ret = submit_bh(REQ_OP_WRITE, REQ_SYNC | REQ_PREFLUSH | REQ_FUA, bh);
	else
		ret = submit_bh(REQ_OP_WRITE, REQ_SYNC, bh);
	*cbh = bh;
	return ret;
}

// Waits for the commit block and drops the reference that came with it from
// jbd2_journal_get_descriptor_buffer.
int journal_wait_on_commit_record(journal_t *journal, struct buffer_head *bh)
{
	clear_buffer_dirty(bh);
	wait_on_buffer(bh);
	int ret = buffer_uptodate(bh) ? 0 : -EIO;
	put_bh(bh);
	return ret;
}

// Starts writeback of the ordered data of each inode marked for it, so that committed metadata
// does not point at blocks never written. Returns the first error but still goes through the
// remaining inodes.
int journal_submit_data_buffers(journal_t *journal, transaction_t *commit_transaction)
{
	int ret = 0;
	struct jbd2_inode *jinode;
	spin_lock(&journal->j_list_lock);
	list_for_each_entry(jinode, &commit_transaction->t_inode_list, i_list) {
		if (!(jinode->i_flags & JI_WRITE_DATA))
			continue;
		struct address_space *mapping = jinode->i_vfs_inode->i_mapping;
		// Writeback can sleep, so the list lock is dropped. This flag shows that the commit is
		// using the inode meanwhile, since the walk needs it to stay on the list.
		jinode->i_flags |= JI_COMMIT_RUNNING;
		spin_unlock(&journal->j_list_lock);
		trace_jbd2_submit_inode_data(jinode->i_vfs_inode);
		int err = __filemap_fdatawrite_range(mapping, jinode->i_dirty_start, jinode->i_dirty_end, WB_SYNC_ALL);
		if (!ret)
			ret = err;
		spin_lock(&journal->j_list_lock);
		J_ASSERT(jinode->i_transaction == commit_transaction);
		jinode->i_flags &= ~JI_COMMIT_RUNNING;
		// The cleared flag must be visible before the wakeup looks for waiters, or a waiter could
		// be missed.
		smp_mb();
		wake_up_bit(&jinode->i_flags, __JI_COMMIT_RUNNING);
	}
	spin_unlock(&journal->j_list_lock);
	return ret;
}

// Waits for the data writes, then takes the inodes off this transaction. The keep_errors variant
// leaves the error recorded in the mapping, so a later fsync can still report it.
int journal_finish_inode_data_buffers(journal_t *journal, transaction_t *commit_transaction)
{
	int ret = 0;
	struct jbd2_inode *jinode, *next_i;
	spin_lock(&journal->j_list_lock);
	list_for_each_entry(jinode, &commit_transaction->t_inode_list, i_list) {
		if (!(jinode->i_flags & JI_WAIT_DATA))
			continue;
		jinode->i_flags |= JI_COMMIT_RUNNING;
		spin_unlock(&journal->j_list_lock);
		int err = filemap_fdatawait_range_keep_errors(jinode->i_vfs_inode->i_mapping, jinode->i_dirty_start,
							      jinode->i_dirty_end);
		if (!ret)
			ret = err;
		spin_lock(&journal->j_list_lock);
		jinode->i_flags &= ~JI_COMMIT_RUNNING;
		smp_mb();
		wake_up_bit(&jinode->i_flags, __JI_COMMIT_RUNNING);
	}
	list_for_each_entry_safe(jinode, next_i, &commit_transaction->t_inode_list, i_list) {
		list_del(&jinode->i_list);
		// An inode that the running transaction has also claimed moves to that transaction's list
		// and keeps its dirty range; otherwise the range is reset.
		if (jinode->i_next_transaction) {
			jinode->i_transaction = jinode->i_next_transaction;
			jinode->i_next_transaction = nullptr;
			list_add(&jinode->i_list, &jinode->i_transaction->t_inode_list);
		} else {
			jinode->i_transaction = nullptr;
			jinode->i_dirty_start = 0;
			jinode->i_dirty_end = 0;
		}
	}
	spin_unlock(&journal->j_list_lock);
	return ret;
}

// Drops the caller's reference and, if that was the last one on a clean buffer of a page already
// cut from its mapping, tries to free the page's buffers. The page lock is only tried, so this
// does not wait for it.
void release_buffer_page(struct buffer_head *bh)
{
	if (buffer_dirty(bh) || atomic_read(&bh->b_count) != 1)
		goto nope;
	{
		struct page *page = bh->b_page;
		if (!page || page->mapping || !trylock_page(page))
			goto nope;
		// Keeps the page alive once the buffer reference is gone.
		get_page(page);
		__brelse(bh);
		try_to_free_buffers(page);
		unlock_page(page);
		put_page(page);
		return;
	}
nope:
	__brelse(bh);
}

} // namespace

// Takes the running transaction through T_LOCKED, T_SWITCH, T_FLUSH, T_COMMIT, T_COMMIT_DFLUSH,
// T_COMMIT_JFLUSH and T_COMMIT_CALLBACK to T_FINISHED. It sleeps and takes j_state_lock and
// possibly j_checkpoint_mutex, so it must be entered without them. There must be a running
// transaction and no committing one. Errors are not returned; they abort the journal.
void jbd2_journal_commit_transaction(journal_t *journal)
{
	struct transaction_run_stats_s stats = {};
	transaction_t *commit_transaction;
	struct journal_head *jh;
	struct buffer_head *descriptor = nullptr, *cbh = nullptr;
	struct blk_plug plug;
	unsigned long first_block = 0;
	tid_t first_tid = 0;
	int update_tail, err = 0, bufs = 0, flags = 0, first_tag = 0, tag_flag, i;
	unsigned long long blocknr;
	char *tagp = nullptr;
	int space_left = 0;
	u32 crc32_sum = ~0U;
	int csum_size = jbd2_journal_has_csum_v2or3(journal) ? (int)sizeof(struct jbd2_journal_block_tail) : 0;
	int tag_bytes = (int)journal_tag_bytes(journal);
	journal_block_tag_t *tag = nullptr;
	LIST_HEAD(io_bufs);
	LIST_HEAD(log_bufs);
	ktime_t start_time;

	// The superblock of a flushed journal has to name a valid tail again before new log blocks are
	// written. The mutex keeps the tail from changing during the write.
	if (journal->j_flags & JBD2_FLUSHED) {
		mutex_lock_io(&journal->j_checkpoint_mutex);
		jbd2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_tail, REQ_SYNC);
		mutex_unlock(&journal->j_checkpoint_mutex);
	}
	J_ASSERT(journal->j_running_transaction != nullptr);
	J_ASSERT(journal->j_committing_transaction == nullptr);
	trace_jbd2_start_commit(journal, journal->j_running_transaction);

	write_lock(&journal->j_state_lock);
	commit_transaction = journal->j_running_transaction;
	J_ASSERT(commit_transaction->t_state == T_RUNNING);
	commit_transaction->t_state = T_LOCKED;
	trace_jbd2_commit_locking(journal, commit_transaction);
	stats.rs_wait = commit_transaction->t_max_wait;
	stats.rs_request_delay = 0;
	stats.rs_locked = jiffies;
	if (commit_transaction->t_requested)
		stats.rs_request_delay = jbd2_time_diff(commit_transaction->t_requested, stats.rs_locked);
	stats.rs_running = jbd2_time_diff(commit_transaction->t_start, stats.rs_locked);

	spin_lock(&commit_transaction->t_handle_lock);
	while (atomic_read(&commit_transaction->t_updates)) {
		DEFINE_WAIT(wait);
		// The task queues itself before it tests the count again, so a handle that ends in between
		// still wakes it.
		prepare_to_wait(&journal->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&commit_transaction->t_updates)) {
			spin_unlock(&commit_transaction->t_handle_lock);
			write_unlock(&journal->j_state_lock);
			schedule();
			write_lock(&journal->j_state_lock);
			spin_lock(&commit_transaction->t_handle_lock);
		}
		finish_wait(&journal->j_wait_updates, &wait);
	}
	spin_unlock(&commit_transaction->t_handle_lock);
	commit_transaction->t_state = T_SWITCH;

	J_ASSERT(atomic_read(&commit_transaction->t_outstanding_credits) <= journal->j_max_transaction_buffers);

	// Buffers a handle took write access to but never dirtied go back where they were.
	while (commit_transaction->t_reserved_list) {
		jh = commit_transaction->t_reserved_list;
		if (jh->b_committed_data) {
			struct buffer_head *bh = jh2bh(jh);
			spin_lock(&jh->b_state_lock);
			jbd2_free(jh->b_committed_data, bh->b_size);
			jh->b_committed_data = nullptr;
			spin_unlock(&jh->b_state_lock);
		}
		jbd2_journal_refile_buffer(journal, jh);
	}
	write_unlock(&journal->j_state_lock);

	// Buffers that are already home are dropped cheaply here, which may let the log tail move
	// later in this commit.
	spin_lock(&journal->j_list_lock);
	__jbd2_journal_clean_checkpoint_list(journal, false);
	spin_unlock(&journal->j_list_lock);

	jbd2_clear_buffer_revoked_flags(journal);
	// Revokes made from now on go to a fresh table for the next transaction, while this commit
	// writes out the old one.
	jbd2_journal_switch_revoke_table(journal);

	write_lock(&journal->j_state_lock);
	// Credits reserved but not claimed do not belong to this transaction's own buffers, so they
	// come off before its size is recorded and checked.
	atomic_sub(atomic_read(&journal->j_reserved_credits), &commit_transaction->t_outstanding_credits);
	// The phase statistics hold a start time first and become a duration when the next phase
	// begins: locked at jiffy 100 and flushing from 130 gives rs_locked 30.
	stats.rs_flushing = jiffies;
	stats.rs_locked = jbd2_time_diff(stats.rs_locked, stats.rs_flushing);
	commit_transaction->t_state = T_FLUSH;
	trace_jbd2_commit_flushing(journal, commit_transaction);
	// From here a new running transaction can be started beside this one, so the handles waiting
	// on the locked transaction are woken.
	journal->j_committing_transaction = commit_transaction;
	journal->j_running_transaction = nullptr;
	start_time = ktime_get();
	commit_transaction->t_log_start = journal->j_head;
	wake_up_all(&journal->j_wait_transaction_locked);
	write_unlock(&journal->j_state_lock);

	err = journal_submit_data_buffers(journal, commit_transaction);
	if (err)
		jbd2_journal_abort(journal, err);

	blk_start_plug(&plug);
	jbd2_journal_write_revoke_records(commit_transaction, &log_bufs);

	write_lock(&journal->j_state_lock);
	commit_transaction->t_state = T_COMMIT;
	write_unlock(&journal->j_state_lock);
	trace_jbd2_commit_logging(journal, commit_transaction);
	stats.rs_logging = jiffies;
	stats.rs_flushing = jbd2_time_diff(stats.rs_flushing, stats.rs_logging);
	stats.rs_blocks = (u32)atomic_read(&commit_transaction->t_outstanding_credits);
	J_ASSERT(commit_transaction->t_nr_buffers <= atomic_read(&commit_transaction->t_outstanding_credits));

	err = 0;
	bufs = 0;
	descriptor = nullptr;
	while (commit_transaction->t_buffers) {
		jh = commit_transaction->t_buffers;
		// After an abort no metadata may reach the log or its home. The remaining buffers lose
		// their journal-dirty mark and leave the list. The error paths below simply continue, so
		// their buffer comes back through here.
		if (is_journal_aborted(journal)) {
			clear_buffer_jbddirty(jh2bh(jh));
			jbd2_buffer_abort_trigger(jh, jh->b_frozen_data ? jh->b_frozen_triggers : jh->b_triggers);
			jbd2_journal_refile_buffer(journal, jh);
			// That was the last buffer, but a descriptor and copies may already be gathered. They
			// still have to be submitted, because the loops below wait for them.
			if (!commit_transaction->t_buffers)
				goto start_journal_io;
			continue;
		}
		if (!descriptor) {
			J_ASSERT(bufs == 0);
			descriptor = jbd2_journal_get_descriptor_buffer(commit_transaction, JBD2_DESCRIPTOR_BLOCK);
			if (!descriptor) {
				jbd2_journal_abort(journal, -EIO);
				continue;
			}
			tagp = &descriptor->b_data[sizeof(journal_header_t)];
			space_left = descriptor->b_size - sizeof(journal_header_t);
			first_tag = 1;
			set_buffer_jwrite(descriptor);
			set_buffer_dirty(descriptor);
			journal->j_wbuf[bufs++] = descriptor;
			list_add_tail(&descriptor->b_assoc_buffers, &log_bufs);
		}
		err = jbd2_journal_next_log_block(journal, &blocknr);
		if (err) {
			jbd2_journal_abort(journal, err);
			continue;
		}
		atomic_dec(&commit_transaction->t_outstanding_credits);
		// Holds the home buffer while it is shadowed; released after its log copy has been
		// written.
		get_bh(jh2bh(jh));
		set_bit(BH_JWrite, &jh2bh(jh)->b_state);
		flags = jbd2_journal_write_metadata_buffer(commit_transaction, jh, &journal->j_wbuf[bufs], blocknr);
		if (flags < 0) {
			jbd2_journal_abort(journal, flags);
			continue;
		}
		list_add_tail(&journal->j_wbuf[bufs]->b_assoc_buffers, &io_bufs);
		tag_flag = 0;
		if (flags & 1)
			tag_flag |= JBD2_FLAG_ESCAPE;
		// Only the first tag of a descriptor is followed by the journal's UUID; the others carry
		// this flag instead.
		if (!first_tag)
			tag_flag |= JBD2_FLAG_SAME_UUID;
		tag = (journal_block_tag_t *)tagp;
		write_tag_block(journal, tag, jh2bh(jh)->b_blocknr);
		tag->t_flags = cpu_to_be16((u16)tag_flag);
		jbd2_block_tag_csum_set(journal, tag, journal->j_wbuf[bufs], commit_transaction->t_tid);
		tagp += tag_bytes;
		space_left -= tag_bytes;
		bufs++;
		if (first_tag) {
			memcpy(tagp, journal->j_uuid, 16);
			tagp += 16;
			space_left -= 16;
			first_tag = 0;
		}
		// The descriptor is closed when the write array is full, no buffer is left, or another tag
		// with a UUID and the checksum tail might not fit. With 16-byte tags and a 4-byte tail
		// that is below 36 bytes.
		if (bufs == journal->j_wbufsize || commit_transaction->t_buffers == nullptr ||
		    space_left < tag_bytes + 16 + csum_size) {
			tag->t_flags |= cpu_to_be16(JBD2_FLAG_LAST_TAG);
start_journal_io:
			// Set only now that the last tag flag is in place, since the sum covers the whole
			// block. The descriptor can be null when an abort jumped here.
			if (descriptor)
				jbd2_descriptor_block_csum_set(journal, descriptor);
			for (i = 0; i < bufs; i++) {
				struct buffer_head *bh = journal->j_wbuf[i];
				if (jbd2_has_feature_checksum(journal))
					crc32_sum = crc32_be(crc32_sum, (const unsigned char *)bh->b_data, bh->b_size);
				lock_buffer(bh);
				clear_buffer_dirty(bh);
				set_buffer_uptodate(bh);
				bh->b_end_io = jbd2_log_write_end_io;
				submit_bh(REQ_OP_WRITE, REQ_SYNC, bh);
			}
			cond_resched();
			descriptor = nullptr;
			bufs = 0;
		}
	}

	err = journal_finish_inode_data_buffers(journal, commit_transaction);
	if (err) {
		// Failed file data does not fail the commit unless the journal was told to abort on it;
		// the metadata is still consistent.
		pr_warn("JBD2: Detected IO errors while flushing file data on %s\n", journal->j_devname);
		if (journal->j_flags & JBD2_ABORT_ON_SYNCDATA_ERR)
			jbd2_journal_abort(journal, err);
		err = 0;
	}

	// The tail is read before the flushes below but written only after them, so the log blocks it
	// frees are not given up early.
	update_tail = jbd2_journal_get_log_tail(journal, &first_tid, &first_block);
	write_lock(&journal->j_state_lock);
	if (update_tail) {
		long freed = (long)first_block - (long)journal->j_tail;
		if (first_block < journal->j_tail)
			freed += (long)(journal->j_last - journal->j_first);
		// Each move costs a synchronous superblock write, so it is done here only when it frees at
		// least a quarter of the log, such as 256 blocks out of 1024.
		if (freed < (long)(journal->j_maxlen / 4))
			update_tail = 0;
	}
	J_ASSERT(commit_transaction->t_state == T_COMMIT);
	commit_transaction->t_state = T_COMMIT_DFLUSH;
	write_unlock(&journal->j_state_lock);

	// With a separate journal device, the preflush of the commit block does not reach the file
	// system's disk, so its data is flushed here.
	if (commit_transaction->t_need_data_flush && journal->j_fs_dev != journal->j_dev &&
	    (journal->j_flags & JBD2_BARRIER))
		blkdev_issue_flush(journal->j_fs_dev, GFP_NOFS, nullptr);

	if (jbd2_has_feature_async_commit(journal)) {
		err = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
		if (err)
			jbd2_journal_abort(journal, err);
	}
	blk_finish_plug(&plug);

	// Newest first: by the time the oldest is waited for most of the I/O is done.
	while (!list_empty(&io_bufs)) {
		struct buffer_head *bh = list_entry(io_bufs.prev, struct buffer_head, b_assoc_buffers);
		wait_on_buffer(bh);
		cond_resched();
		if (unlikely(!buffer_uptodate(bh)))
			err = -EIO;
		list_del_init(&bh->b_assoc_buffers);
		clear_buffer_jwrite(bh);
		bh->b_private = nullptr;
		put_bh(bh);
		J_ASSERT(atomic_read(&bh->b_count) == 0);
		free_buffer_head(bh);

		// Copies and shadowed buffers were queued in the same order and both are taken from the
		// tail, so this journal head belongs to the copy just freed.
		jh = commit_transaction->t_shadow_list->b_tprev;
		bh = jh2bh(jh);
		clear_buffer_jwrite(bh);
		J_ASSERT_BH(bh, buffer_jbddirty(bh));
		J_ASSERT_BH(bh, !buffer_shadow(bh));
		// The home buffer stays with the transaction on the forget list until the commit block is
		// written and it can be handed to checkpointing.
		jbd2_journal_file_buffer(jh, commit_transaction, BJ_Forget);
		__brelse(bh);
		stats.rs_blocks_logged++;
	}
	J_ASSERT(commit_transaction->t_shadow_list == nullptr);

	// Descriptor and revoke blocks have no shadowed buffer, so they only need the wait and the
	// release.
	while (!list_empty(&log_bufs)) {
		struct buffer_head *bh = list_entry(log_bufs.prev, struct buffer_head, b_assoc_buffers);
		wait_on_buffer(bh);
		cond_resched();
		if (unlikely(!buffer_uptodate(bh)))
			err = -EIO;
		clear_buffer_jwrite(bh);
		list_del_init(&bh->b_assoc_buffers);
		__brelse(bh);
		stats.rs_blocks_logged++;
	}
	if (err)
		jbd2_journal_abort(journal, err);

	write_lock(&journal->j_state_lock);
	J_ASSERT(commit_transaction->t_state == T_COMMIT_DFLUSH);
	commit_transaction->t_state = T_COMMIT_JFLUSH;
	write_unlock(&journal->j_state_lock);

	// Without async commit the commit block goes out only after the waits above, so it cannot be
	// on disk while a block it vouches for is still being written.
	if (!jbd2_has_feature_async_commit(journal)) {
		err = journal_submit_commit_record(journal, commit_transaction, &cbh, crc32_sum);
		if (err)
			jbd2_journal_abort(journal, err);
	}
	// No buffer comes back on an aborted journal, so there may be nothing to wait for.
	if (cbh)
		err = journal_wait_on_commit_record(journal, cbh);
	stats.rs_blocks_logged++;
	if (jbd2_has_feature_async_commit(journal) && (journal->j_flags & JBD2_BARRIER))
		blkdev_issue_flush(journal->j_dev, GFP_NOFS, nullptr);
	if (err)
		jbd2_journal_abort(journal, err);
	if (update_tail)
		jbd2_update_log_tail(journal, first_tid, first_block);

	J_ASSERT(list_empty(&commit_transaction->t_inode_list));
	J_ASSERT(commit_transaction->t_buffers == nullptr);
	J_ASSERT(commit_transaction->t_checkpoint_list == nullptr);
	J_ASSERT(commit_transaction->t_shadow_list == nullptr);

restart_loop:
	spin_lock(&journal->j_list_lock);
	while (commit_transaction->t_forget) {
		transaction_t *cp_transaction;
		struct buffer_head *bh;
		int try_to_free = 0;
		jh = commit_transaction->t_forget;
		// b_state_lock must be taken before j_list_lock, so the list lock is dropped and taken
		// again below.
		spin_unlock(&journal->j_list_lock);
		bh = jh2bh(jh);
		get_bh(bh);
		// Held across the refile, which may drop the list's own reference.
		jbd2_journal_grab_journal_head(bh);
		spin_lock(&jh->b_state_lock);
		J_ASSERT_JH(jh, jh->b_transaction == commit_transaction);
		// Once the commit is done, the frozen copy is the newest committed version and replaces
		// the old one. Without committed data nobody needs the frozen copy and it is freed.
		if (jh->b_committed_data) {
			jbd2_free(jh->b_committed_data, bh->b_size);
			jh->b_committed_data = nullptr;
			if (jh->b_frozen_data) {
				jh->b_committed_data = jh->b_frozen_data;
				jh->b_frozen_data = nullptr;
				jh->b_frozen_triggers = nullptr;
			}
		} else if (jh->b_frozen_data) {
			jbd2_free(jh->b_frozen_data, bh->b_size);
			jh->b_frozen_data = nullptr;
			jh->b_frozen_triggers = nullptr;
		}
		spin_lock(&journal->j_list_lock);
		// The newer contents are now in the log, so the older transaction no longer has to wait
		// for this block. It may be freed by this very removal.
		cp_transaction = jh->b_cp_transaction;
		if (cp_transaction) {
			cp_transaction->t_chp_stats.cs_dropped++;
			__jbd2_journal_remove_checkpoint(jh);
		}
		// The block was freed and no later transaction uses it, so it must not be written home.
		if (buffer_freed(bh) && !jh->b_next_transaction) {
			struct address_space *mapping;
			clear_buffer_freed(bh);
			clear_buffer_jbddirty(bh);
			mapping = READ_ONCE(bh->b_page->mapping);
			// Block device buffers stay mapped. Buffers of file pages lose their mapping, so that
			// a page still in use cannot write to a block that may by now belong to something
			// else.
			if (mapping && !(mapping->host && S_ISBLK(mapping->host->i_mode))) {
				clear_buffer_mapped(bh);
				clear_buffer_new(bh);
				clear_buffer_req(bh);
				bh->b_bdev = nullptr;
			}
		}
		if (buffer_jbddirty(bh)) {
			// The insert asserts that the buffer is still dirty, so on an aborted journal the mark
			// is cleared only afterwards.
			__jbd2_journal_insert_checkpoint(jh, commit_transaction);
			if (is_journal_aborted(journal))
				clear_buffer_jbddirty(bh);
		} else {
			J_ASSERT_BH(bh, !buffer_dirty(bh));
			if (!jh->b_next_transaction)
				try_to_free = 1;
		}
		__jbd2_journal_refile_buffer(jh);
		spin_unlock(&jh->b_state_lock);
		jbd2_journal_put_journal_head(jh);
		if (try_to_free)
			release_buffer_page(bh);
		else
			__brelse(bh);
		if (need_resched() || spin_is_contended(&journal->j_list_lock)) {
			spin_unlock(&journal->j_list_lock);
			cond_resched();
			spin_lock(&journal->j_list_lock);
		}
	}
	spin_unlock(&journal->j_list_lock);

	write_lock(&journal->j_state_lock);
	spin_lock(&journal->j_list_lock);
	// Other tasks can add to the forget list while the lock is dropped. The last test is made
	// under both locks, which are then kept until the transaction is on the checkpoint ring.
	if (commit_transaction->t_forget) {
		spin_unlock(&journal->j_list_lock);
		write_unlock(&journal->j_state_lock);
		goto restart_loop;
	}
	if (journal->j_checkpoint_transactions == nullptr) {
		journal->j_checkpoint_transactions = commit_transaction;
		commit_transaction->t_cpnext = commit_transaction;
		commit_transaction->t_cpprev = commit_transaction;
	} else {
		// Joins just before the head, which makes it the newest; the head stays the oldest, the
		// one checkpointed first.
		commit_transaction->t_cpnext = journal->j_checkpoint_transactions;
		commit_transaction->t_cpprev = commit_transaction->t_cpnext->t_cpprev;
		commit_transaction->t_cpnext->t_cpprev = commit_transaction;
		commit_transaction->t_cpprev->t_cpnext = commit_transaction;
	}
	spin_unlock(&journal->j_list_lock);

	J_ASSERT(commit_transaction->t_state == T_COMMIT_JFLUSH);
	commit_transaction->t_start = jiffies;
	stats.rs_logging = jbd2_time_diff(stats.rs_logging, commit_transaction->t_start);
	stats.rs_handle_count = (u32)atomic_read(&commit_transaction->t_handle_count);
	int requested = commit_transaction->t_requested ? 1 : 0;
	commit_transaction->t_state = T_COMMIT_CALLBACK;
	J_ASSERT(commit_transaction == journal->j_committing_transaction);
	journal->j_commit_sequence = commit_transaction->t_tid;
	journal->j_committing_transaction = nullptr;
	u64 commit_time = (u64)ktime_to_ns(ktime_get() - start_time);
	// A running average that gives the new sample a quarter of the weight: an average of 8 and a
	// commit of 4 give 7. The first commit sets it directly.
	if (likely(journal->j_average_commit_time))
		journal->j_average_commit_time = (commit_time + journal->j_average_commit_time * 3) / 4;
	else
		journal->j_average_commit_time = commit_time;
	write_unlock(&journal->j_state_lock);

	if (journal->j_commit_callback)
		journal->j_commit_callback(journal, commit_transaction);
	trace_jbd2_end_commit(journal, commit_transaction);

	// Copied now because the transaction may be freed below, here or by a checkpoint once the
	// locks are released.
	tid_t commit_transaction_tid = commit_transaction->t_tid;
	write_lock(&journal->j_state_lock);
	spin_lock(&journal->j_list_lock);
	commit_transaction->t_state = T_FINISHED;
	// Nothing is left to write home, so no checkpoint pass would ever free this transaction. State
	// and lists are handled under j_list_lock, so that __jbd2_journal_remove_checkpoint cannot
	// free it as well.
	if (commit_transaction->t_checkpoint_list == nullptr && commit_transaction->t_checkpoint_io_list == nullptr) {
		__jbd2_journal_drop_transaction(journal, commit_transaction);
		jbd2_journal_free_transaction(commit_transaction);
	}
	spin_unlock(&journal->j_list_lock);
	write_unlock(&journal->j_state_lock);
	wake_up(&journal->j_wait_done_commit);

	trace_jbd2_run_stats(jbd2_trace_dev(journal), commit_transaction_tid, &stats);
	spin_lock(&journal->j_history_lock);
	journal->j_stats.ts_tid++;
	journal->j_stats.ts_requested += (unsigned long)requested;
	journal->j_stats.run.rs_wait += stats.rs_wait;
	journal->j_stats.run.rs_request_delay += stats.rs_request_delay;
	journal->j_stats.run.rs_running += stats.rs_running;
	journal->j_stats.run.rs_locked += stats.rs_locked;
	journal->j_stats.run.rs_flushing += stats.rs_flushing;
	journal->j_stats.run.rs_logging += stats.rs_logging;
	journal->j_stats.run.rs_handle_count += stats.rs_handle_count;
	journal->j_stats.run.rs_blocks += stats.rs_blocks;
	journal->j_stats.run.rs_blocks_logged += stats.rs_blocks_logged;
	spin_unlock(&journal->j_history_lock);
}
EXPORT_SYMBOL(jbd2_journal_commit_transaction);
