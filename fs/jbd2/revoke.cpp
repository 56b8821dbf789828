// Revoke records: a block freed by a transaction must not be replayed from an older log
// copy. The running transaction's records live in one of two hash tables (the other holds
// the committing transaction's until the commit writes them as revoke blocks); recovery
// keeps the set it read from the log in the same table.
#include <ombri/jbd2.h>

#include <ombri/export.h>
#include <ombri/hash.h>
#include <ombri/log2.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

#include "jbd2_internal.h"

// Says that copies of blocknr logged in transaction sequence or earlier must not be replayed.
struct jbd2_revoke_record_s {
	struct list_head hash;
	tid_t sequence;
	unsigned long long blocknr;
};

struct jbd2_revoke_table_s {
	int hash_size;
	int hash_shift;
	struct list_head *hash_table;
};

namespace {

constinit struct kmem_cache *jbd2_revoke_record_cache;
constinit struct kmem_cache *jbd2_revoke_table_cache;

// hash_64 yields hash_shift bits, so a table of 256 lists has a shift of 8 and indexes 0 to 255.
// The lookup goes to whichever table j_revoke points to at that moment.
inline int hash(journal_t *journal, unsigned long long block)
{
	return (int)hash_64(block, journal->j_revoke->hash_shift);
}

// Adds without looking for an existing record of the same block; jbd2_journal_set_revoke does that
// search first.
int insert_revoke_hash(journal_t *journal, unsigned long long blocknr, tid_t seq)
{
	gfp_t gfp_mask = GFP_NOFS;
	// Inside a handle, or in a task that is not a kernel thread, the allocation retries until it
	// succeeds. Otherwise it can fail, and the caller gets -ENOMEM.
	if (journal_current_handle() || !(current->flags & PF_KTHREAD))
		gfp_mask |= __GFP_NOFAIL;
	struct jbd2_revoke_record_s *record =
		(struct jbd2_revoke_record_s *)kmem_cache_alloc(jbd2_revoke_record_cache, gfp_mask);
	if (!record)
		return -ENOMEM;
	record->sequence = seq;
	record->blocknr = blocknr;
	struct list_head *hash_list = &journal->j_revoke->hash_table[hash(journal, blocknr)];
	spin_lock(&journal->j_revoke_lock);
	list_add(&record->hash, hash_list);
	spin_unlock(&journal->j_revoke_lock);
	return 0;
}

// The lock covers only the list walk. The record is used after it is dropped, so callers depend on
// nobody freeing it meanwhile.
struct jbd2_revoke_record_s *find_revoke_record(journal_t *journal, unsigned long long blocknr)
{
	struct list_head *hash_list = &journal->j_revoke->hash_table[hash(journal, blocknr)];
	struct jbd2_revoke_record_s *record;
	spin_lock(&journal->j_revoke_lock);
	list_for_each_entry(record, hash_list, hash) {
		if (record->blocknr == blocknr) {
			spin_unlock(&journal->j_revoke_lock);
			return record;
		}
	}
	spin_unlock(&journal->j_revoke_lock);
	return nullptr;
}

struct jbd2_revoke_table_s *jbd2_journal_init_revoke_table(int hash_size)
{
	struct jbd2_revoke_table_s *table =
		(struct jbd2_revoke_table_s *)kmem_cache_alloc(jbd2_revoke_table_cache, GFP_KERNEL);
	if (!table)
		return nullptr;
	table->hash_size = hash_size;
	table->hash_shift = (int)ilog2((unsigned)hash_size);
	table->hash_table = (struct list_head *)kmalloc_array((size_t)hash_size, sizeof(struct list_head), GFP_KERNEL);
	if (!table->hash_table) {
		kmem_cache_free(jbd2_revoke_table_cache, table);
		return nullptr;
	}
	for (int i = 0; i < hash_size; i++)
		INIT_LIST_HEAD(&table->hash_table[i]);
	return table;
}

void jbd2_journal_destroy_revoke_table(struct jbd2_revoke_table_s *table)
{
	// Freeing the table does not free records, so each list must have been drained before.
	for (int i = 0; i < table->hash_size; i++)
		J_ASSERT(list_empty(&table->hash_table[i]));
	kfree(table->hash_table);
	kmem_cache_free(jbd2_revoke_table_cache, table);
}

// Completes a revoke block and submits it without waiting. After an abort nothing is written.
void flush_descriptor(journal_t *journal, struct buffer_head *descriptor, int offset)
{
	if (is_journal_aborted(journal))
		return;
	jbd2_journal_revoke_header_t *header = (jbd2_journal_revoke_header_t *)descriptor->b_data;
	// The count is the end offset in bytes, header included, which is how scan_revoke_records
	// reads it. It must be set before the checksum that covers it.
	header->r_count = cpu_to_be32((u32)offset);
	jbd2_descriptor_block_csum_set(journal, descriptor);
	set_buffer_jwrite(descriptor);
	set_buffer_dirty(descriptor);
	lock_buffer(descriptor);
	clear_buffer_dirty(descriptor);
	set_buffer_uptodate(descriptor);
	descriptor->b_end_io = jbd2_log_write_end_io;
	submit_bh(REQ_OP_WRITE, REQ_SYNC, descriptor);
}

// Appends one block number to the current revoke block. The descriptor and offset live in the
// caller, so consecutive calls fill the same block and start a new one when it is full.
void write_one_revoke_record(transaction_t *transaction, struct list_head *log_bufs,
			     struct buffer_head **descriptorp, int *offsetp, struct jbd2_revoke_record_s *record)
{
	journal_t *journal = transaction->t_journal;
	if (is_journal_aborted(journal))
		return;
	struct buffer_head *descriptor = *descriptorp;
	int offset = *offsetp;
	int csum_size = jbd2_journal_has_csum_v2or3(journal) ? (int)sizeof(struct jbd2_journal_block_tail) : 0;
	int sz = jbd2_has_feature_64bit(journal) ? 8 : 4;
	// With 4096-byte blocks, a 4-byte tail and 8-byte records, 509 records end at 4088; the next
	// would end at 4096, past the limit of 4092, so the block is flushed first.
	if (descriptor && offset + sz > journal->j_blocksize - csum_size) {
		flush_descriptor(journal, descriptor, offset);
		descriptor = nullptr;
	}
	if (!descriptor) {
		descriptor = jbd2_journal_get_descriptor_buffer(transaction, JBD2_REVOKE_BLOCK);
		if (!descriptor)
			return;
		// Filed on log_bufs so that the caller can find the submitted blocks again.
		list_add_tail(&descriptor->b_assoc_buffers, log_bufs);
		offset = (int)sizeof(jbd2_journal_revoke_header_t);
		*descriptorp = descriptor;
	}
	if (sz == 8)
		*((__be64 *)(&descriptor->b_data[offset])) = cpu_to_be64(record->blocknr);
	else
		*((__be32 *)(&descriptor->b_data[offset])) = cpu_to_be32((u32)record->blocknr);
	offset += sz;
	*descriptorp = descriptor;
	*offsetp = offset;
}

} // namespace

int jbd2_journal_init_revoke_record_cache(void)
{
	J_ASSERT(!jbd2_revoke_record_cache);
	jbd2_revoke_record_cache = kmem_cache_create("jbd2_revoke_record_s", sizeof(struct jbd2_revoke_record_s), 8,
						     SLAB_HWCACHE_ALIGN | SLAB_TEMPORARY, nullptr);
	if (!jbd2_revoke_record_cache) {
		pr_emerg("JBD2: failed to create revoke_record cache\n");
		return -ENOMEM;
	}
	return 0;
}

int jbd2_journal_init_revoke_table_cache(void)
{
	J_ASSERT(!jbd2_revoke_table_cache);
	jbd2_revoke_table_cache =
		kmem_cache_create("jbd2_revoke_table_s", sizeof(struct jbd2_revoke_table_s), 8, SLAB_TEMPORARY, nullptr);
	if (!jbd2_revoke_table_cache) {
		pr_emerg("JBD2: failed to create revoke_table cache\n");
		return -ENOMEM;
	}
	return 0;
}

void jbd2_journal_destroy_revoke_record_cache(void)
{
	kmem_cache_destroy(jbd2_revoke_record_cache);
	jbd2_revoke_record_cache = nullptr;
}

void jbd2_journal_destroy_revoke_table_cache(void)
{
	kmem_cache_destroy(jbd2_revoke_table_cache);
	jbd2_revoke_table_cache = nullptr;
}

int jbd2_journal_init_revoke(journal_t *journal, int hash_size)
{
	J_ASSERT(journal->j_revoke_table[0] == nullptr);
	// hash_shift is the base-2 logarithm of the size, so only a power of two lets the hash reach
	// every list without running past the table.
	J_ASSERT(hash_size > 0 && is_power_of_2((unsigned long)hash_size));
	journal->j_revoke_table[0] = jbd2_journal_init_revoke_table(hash_size);
	if (!journal->j_revoke_table[0])
		return -ENOMEM;
	journal->j_revoke_table[1] = jbd2_journal_init_revoke_table(hash_size);
	if (!journal->j_revoke_table[1]) {
		jbd2_journal_destroy_revoke_table(journal->j_revoke_table[0]);
		journal->j_revoke_table[0] = nullptr;
		return -ENOMEM;
	}
	journal->j_revoke = journal->j_revoke_table[1];
	return 0;
}

void jbd2_journal_destroy_revoke(journal_t *journal)
{
	journal->j_revoke = nullptr;
	for (auto &table : journal->j_revoke_table) {
		if (table)
			jbd2_journal_destroy_revoke_table(table);
		table = nullptr;
	}
}

// Records that a block is freed in this transaction. The caller may pass its buffer; otherwise the
// buffer cache is searched, and a block that is not cached just gets the record.
int jbd2_journal_revoke(handle_t *handle, unsigned long long blocknr, struct buffer_head *bh_in)
{
	if (WARN_ON_ONCE(is_handle_aborted(handle)))
		return -EROFS;
	journal_t *journal = handle->h_transaction->t_journal;
	// An incompat feature keeps out recovery code that does not know revoke blocks and would
	// replay the freed ones.
	if (!jbd2_journal_set_features(journal, 0, 0, JBD2_FEATURE_INCOMPAT_REVOKE))
		J_ASSERT(!"Cannot set revoke feature!");
	struct block_device *bdev = journal->j_fs_dev;
	struct buffer_head *bh = bh_in;
	if (!bh)
		bh = __find_get_block(bdev, blocknr, (unsigned)journal->j_blocksize);
	if (bh) {
		// The bit is still set from an earlier revoke that was neither cancelled nor cleared, so a
		// second one is refused.
		if (buffer_revoked(bh)) {
			pr_err("JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_revoke", "!buffer_revoked(bh)");
			pr_err("inconsistent data on disk\n");
			if (!bh_in)
				brelse(bh);
			return -EIO;
		}
		set_buffer_revoked(bh);
		set_buffer_revokevalid(bh);
		// jbd2_journal_forget uses up the caller's reference, and __brelse drops the one from
		// __find_get_block, so bh must not be touched after this.
		if (bh_in)
			jbd2_journal_forget(handle, bh_in);
		else
			__brelse(bh);
	}
	return insert_revoke_hash(journal, blocknr, handle->h_transaction->t_tid);
}
EXPORT_SYMBOL(jbd2_journal_revoke);

// Undoes a revoke when the block is journaled again, since its new contents must be replayed.
// Returns 1 if a record was removed.
int jbd2_journal_cancel_revoke(handle_t *handle, struct journal_head *jh)
{
	journal_t *journal = handle->h_transaction->t_journal;
	struct buffer_head *bh = jh2bh(jh);
	int need_cancel, did_revoke = 0;
	// With revokevalid set, the revoked bit can be relied on, and a clear bit saves the search.
	// Without it the buffer knows nothing about earlier revokes, so the table must be searched.
	if (test_set_buffer_revokevalid(bh)) {
		need_cancel = test_clear_buffer_revoked(bh);
	} else {
		need_cancel = 1;
		clear_buffer_revoked(bh);
	}
	if (need_cancel) {
		struct jbd2_revoke_record_s *record = find_revoke_record(journal, bh->b_blocknr);
		if (record) {
			spin_lock(&journal->j_revoke_lock);
			list_del(&record->hash);
			spin_unlock(&journal->j_revoke_lock);
			kmem_cache_free(jbd2_revoke_record_cache, record);
			did_revoke = 1;
		}
		// The buffer cache may hold a different buffer for the same block. A revoked bit left
		// there would make a later revoke fail with -EIO.
		struct buffer_head *bh2 = __find_get_block(bh->b_bdev, bh->b_blocknr, (unsigned)bh->b_size);
		if (bh2) {
			if (bh2 != bh)
				clear_buffer_revoked(bh2);
			__brelse(bh2);
		}
	}
	return did_revoke;
}
EXPORT_SYMBOL(jbd2_journal_cancel_revoke);

// Walks the table that j_revoke points to, so it has to run before
// jbd2_journal_switch_revoke_table; afterwards it would find the new, empty table.
void jbd2_clear_buffer_revoked_flags(journal_t *journal)
{
	struct jbd2_revoke_table_s *revoke = journal->j_revoke;
	for (int i = 0; i < revoke->hash_size; i++) {
		struct jbd2_revoke_record_s *record;
		list_for_each_entry(record, &revoke->hash_table[i], hash) {
			struct buffer_head *bh =
				__find_get_block(journal->j_fs_dev, record->blocknr, (unsigned)journal->j_blocksize);
			if (bh) {
				clear_buffer_revoked(bh);
				__brelse(bh);
			}
		}
	}
}

void jbd2_journal_switch_revoke_table(journal_t *journal)
{
	journal->j_revoke = journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1]
									      : journal->j_revoke_table[0];
	// The lists are reset, not drained: the table must already be empty, or its records would be
	// leaked.
	for (int i = 0; i < journal->j_revoke->hash_size; i++)
		INIT_LIST_HEAD(&journal->j_revoke->hash_table[i]);
}

// Writes out the table that j_revoke does not point to, which is the committing transaction's
// after the switch, while new revokes go into the other. Each record is freed once handled,
// leaving the table empty for the next switch.
void jbd2_journal_write_revoke_records(transaction_t *transaction, struct list_head *log_bufs)
{
	journal_t *journal = transaction->t_journal;
	struct buffer_head *descriptor = nullptr;
	int offset = 0;
	struct jbd2_revoke_table_s *revoke =
		journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1] : journal->j_revoke_table[0];
	for (int i = 0; i < revoke->hash_size; i++) {
		struct list_head *hash_list = &revoke->hash_table[i];
		while (!list_empty(hash_list)) {
			struct jbd2_revoke_record_s *record =
				list_entry(hash_list->next, struct jbd2_revoke_record_s, hash);
			write_one_revoke_record(transaction, log_bufs, &descriptor, &offset, record);
			list_del(&record->hash);
			kmem_cache_free(jbd2_revoke_record_cache, record);
		}
	}
	// Blocks that filled up were flushed on the way; the last one is still open and goes out here.
	// With no records there is no descriptor and nothing is written.
	if (descriptor)
		flush_descriptor(journal, descriptor, offset);
}

// Used by recovery. One record per block is enough, holding the newest revoking ID: revokes in 5
// and then 7 leave 7, and a later call with 6 changes nothing.
int jbd2_journal_set_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence)
{
	struct jbd2_revoke_record_s *record = find_revoke_record(journal, blocknr);
	if (record) {
		if (tid_gt(sequence, record->sequence))
			record->sequence = sequence;
		return 0;
	}
	return insert_revoke_hash(journal, blocknr, sequence);
}

// Returns 1 if the copy logged in sequence must be skipped. For a block revoked in 7, copies from
// 5 and 7 are skipped, while one from 8 was logged after the revoke and is replayed.
int jbd2_journal_test_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence)
{
	struct jbd2_revoke_record_s *record = find_revoke_record(journal, blocknr);
	if (!record)
		return 0;
	if (tid_gt(sequence, record->sequence))
		return 0;
	return 1;
}

void jbd2_journal_clear_revoke(journal_t *journal)
{
	struct jbd2_revoke_table_s *revoke = journal->j_revoke;
	for (int i = 0; i < revoke->hash_size; i++) {
		struct list_head *hash_list = &revoke->hash_table[i];
		while (!list_empty(hash_list)) {
			struct jbd2_revoke_record_s *record =
				list_entry(hash_list->next, struct jbd2_revoke_record_s, hash);
			list_del(&record->hash);
			kmem_cache_free(jbd2_revoke_record_cache, record);
		}
	}
}
