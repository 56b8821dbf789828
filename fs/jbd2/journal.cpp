// The journal object: creation over a device range or an inode, the superblock's checks and
// updates, load (recovery, log reset, the commit thread), features, abort and the error
// state, flush, wipe and destroy; journal heads and the block buffers of frozen copies.
#include <ombri/jbd2.h>

#include <ombri/bitops.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/crc32.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/gfp.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "jbd2_internal.h"

#include <trace/events/jbd2.h>

// Runs a journal's life from allocation to teardown. The two creators share journal_init_common,
// which leaves JBD2_ABORT set, and jbd2_journal_load then reads and checks the superblock,
// recovers, clears that flag and resets the log state before the commit thread starts. The on-disk
// state is changed in the superblock buffer and sent out by jbd2_write_superblock, whose failures
// lead into jbd2_journal_abort. j_checkpoint_mutex guards changes of the log tail on disk, and
// j_state_lock guards the flags and sequence numbers in memory. Journal heads are counted
// separately under jbd2_jh_attach_lock and pin their buffer while attached.
struct kmem_cache *jbd2_journal_head_cache;

// ---- Block buffers for frozen and committed copies ----

namespace {
constexpr int kSlabCount = 8;
// Slot i serves buffers of 1024 << i bytes and stays null until a journal with that block size is
// loaded.
constinit struct kmem_cache *jbd2_slab[kSlabCount];
constexpr const char *kSlabNames[kSlabCount] = {"jbd2_1k",  "jbd2_2k",  "jbd2_4k",  "jbd2_8k",
						  "jbd2_16k", "jbd2_32k", "jbd2_64k", "jbd2_128k"};
DEFINE_MUTEX(jbd2_slab_create_mutex);
// Attaching and detaching journal heads: short, innermost.
DEFINE_SPINLOCK(jbd2_jh_attach_lock);

// Maps a size to its slab slot: 4096 gives ilog2 12, less 10, so slot 2, "jbd2_4k". Sizes under
// 1024 come out negative and share slot 0.
int order_index(size_t size)
{
	int i = (int)ilog2(size) - 10;
	return i < 0 ? 0 : i;
}

// Makes the slab for one block size on first use. Journals with the same block size share it, so
// the slot is tested and filled under the mutex, and two loads at once cannot both create it.
// After a failed creation the slot is still null, so a later load tries again.
int jbd2_journal_create_slab(size_t size)
{
	int i = order_index(size);
	// jbd2_alloc takes whole pages from this size upwards, so no slab is needed.
	if (size >= PAGE_SIZE)
		return 0;
	if (i >= kSlabCount)
		return -EINVAL;
	mutex_lock(&jbd2_slab_create_mutex);
	if (!jbd2_slab[i]) {
		size_t slab_size = (size_t)1 << (i + 10);
		// Passing the size as the alignment too keeps each buffer naturally aligned, so it does
		// not straddle a page boundary.
		jbd2_slab[i] = kmem_cache_create(kSlabNames[i], (unsigned)slab_size, (unsigned)slab_size, 0, nullptr);
	}
	mutex_unlock(&jbd2_slab_create_mutex);
	if (!jbd2_slab[i]) {
		pr_emerg("JBD2: no memory for jbd2_slab cache\n");
		return -ENOMEM;
	}
	return 0;
}
} // namespace

// Returns a buffer for a copy of one block. Below PAGE_SIZE the slab must already exist, which
// jbd2_journal_load sees to before recovery starts.
void *jbd2_alloc(size_t size, gfp_t flags)
{
	// Only powers of two pass: 3072 & 3071 leaves 2048 and stops here, while 4096 & 4095 is 0.
	BUG_ON(size & (size - 1));
	if (size < PAGE_SIZE)
		return kmem_cache_alloc(jbd2_slab[order_index(size)], flags);
	return (void *)__get_free_pages(flags, (unsigned)get_order(size));
}
EXPORT_SYMBOL(jbd2_alloc);

// The size must be the one given to jbd2_alloc, because it alone decides whether the memory goes
// back to a slab or to the page allocator.
void jbd2_free(void *ptr, size_t size)
{
	if (!ptr)
		return;
	if (size < PAGE_SIZE)
		kmem_cache_free(jbd2_slab[order_index(size)], ptr);
	else
		free_pages((unsigned long)ptr, (unsigned)get_order(size));
}
EXPORT_SYMBOL(jbd2_free);

// ---- Checksums ----

u32 jbd2_chksum(journal_t *journal, u32 crc, const void *address, unsigned int length)
{
	// The sum itself comes from crc32c(); the driver pointer is only tested, as the mark that
	// checksumming has been set up for this journal.
	BUG_ON(!journal->j_chksum_driver);
	return crc32c(crc, address, length);
}
EXPORT_SYMBOL(jbd2_chksum);

// Computes the sum with the checksum field held at zero, since the stored value cannot cover
// itself, then puts the old value back. The buffer is changed for a moment, so nobody else may be
// using the superblock meanwhile.
u32 jbd2_superblock_csum(journal_t *j, journal_superblock_t *sb)
{
	__be32 old = sb->s_checksum;
	sb->s_checksum = 0;
	u32 csum = jbd2_chksum(j, ~0U, sb, sizeof(*sb));
	sb->s_checksum = old;
	return csum;
}

// Returns 1 for a match and also when the journal carries no v2 or v3 checksum, so a caller cannot
// take 1 as proof that a sum was compared.
int jbd2_superblock_csum_verify(journal_t *j, journal_superblock_t *sb)
{
	if (!jbd2_journal_has_csum_v2or3(j))
		return 1;
	return sb->s_checksum == cpu_to_be32(jbd2_superblock_csum(j, sb));
}

// Gives the size of one block tag in a descriptor block, which depends on the features. Without
// csum3 the base structure grows by 2 bytes for csum2 and loses 4 without 64bit, so csum2 on a
// 32-bit journal takes 2 bytes less than the structure.
size_t journal_tag_bytes(journal_t *journal)
{
	if (jbd2_has_feature_csum3(journal))
		return sizeof(journal_block_tag3_t);
	size_t sz = sizeof(journal_block_tag_t);
	if (jbd2_has_feature_csum2(journal))
		sz += sizeof(u16);
	if (jbd2_has_feature_64bit(journal))
		return sz;
	return sz - sizeof(u32);
}
EXPORT_SYMBOL(journal_tag_bytes);

// With 4096-byte pages and 1024-byte blocks this is 4096 >> 10 = 4.
int jbd2_journal_blocks_per_page(struct inode *inode) { return (int)(PAGE_SIZE >> inode->i_sb->s_blocksize_bits); }
EXPORT_SYMBOL(jbd2_journal_blocks_per_page);

// ---- Journal heads ----

struct journal_head *jbd2_journal_add_journal_head(struct buffer_head *bh)
{
	struct journal_head *new_jh = nullptr;
	// This test runs without the lock and only avoids a needless allocation. The allocation has to
	// come before the spinlock because it may sleep, and the answer is tested again once the lock
	// is held.
	if (!buffer_jbd(bh)) {
		new_jh = (struct journal_head *)kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS);
		if (!new_jh) {
			pr_notice("ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
			// The caller has no error path for a missing head, so the second attempt may not fail.
			// GFP_NOFS keeps memory reclaim from calling back into the filesystem.
			new_jh = (struct journal_head *)kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS | __GFP_NOFAIL);
		}
		if (new_jh)
			spin_lock_init(&new_jh->b_state_lock);
	}
	struct journal_head *jh;
	spin_lock(&jbd2_jh_attach_lock);
	if (buffer_jbd(bh)) {
		jh = bh2jh(bh);
	} else {
		// The caller must hold the buffer in place, by a reference or through a page that belongs
		// to a mapping; otherwise it could be freed while the head is being attached.
		BUG_ON(!(atomic_read(&bh->b_count) > 0 || (bh->b_page && bh->b_page->mapping)));
		// The buffer had a head at the first test and lost it before the lock was taken, so
		// nothing was allocated. Starting over allocates one.
		if (!new_jh) {
			spin_unlock(&jbd2_jh_attach_lock);
			return jbd2_journal_add_journal_head(bh);
		}
		jh = new_jh;
		new_jh = nullptr;
		set_buffer_jbd(bh);
		bh->b_private = jh;
		jh->b_bh = bh;
		// The attached head owns one buffer reference, however high b_jcount goes.
		// jbd2_journal_put_journal_head drops it when the head is freed.
		get_bh(bh);
	}
	jh->b_jcount++;
	spin_unlock(&jbd2_jh_attach_lock);
	// Another thread attached its head first, so the spare one goes back.
	if (new_jh)
		kmem_cache_free(jbd2_journal_head_cache, new_jh);
	return bh2jh(bh);
}
EXPORT_SYMBOL(jbd2_journal_add_journal_head);

// Takes a further reference on an existing head and never attaches one. Null means that the buffer
// has none, and then there is nothing to put.
struct journal_head *jbd2_journal_grab_journal_head(struct buffer_head *bh)
{
	struct journal_head *jh = nullptr;
	spin_lock(&jbd2_jh_attach_lock);
	if (buffer_jbd(bh)) {
		jh = bh2jh(bh);
		jh->b_jcount++;
	}
	spin_unlock(&jbd2_jh_attach_lock);
	return jh;
}
EXPORT_SYMBOL(jbd2_journal_grab_journal_head);

// Drops one reference and, with the last, detaches and frees the head. Detaching happens under the
// lock that add and grab take, so neither can find a head that is about to be freed.
void jbd2_journal_put_journal_head(struct journal_head *jh)
{
	struct buffer_head *bh = jh2bh(jh);
	spin_lock(&jbd2_jh_attach_lock);
	BUG_ON(jh->b_jcount <= 0);
	if (--jh->b_jcount) {
		spin_unlock(&jbd2_jh_attach_lock);
		return;
	}
	// A head still tied to a transaction or a list must hold a reference; reaching zero here would
	// leave those lists pointing at freed memory.
	BUG_ON(jh->b_transaction || jh->b_next_transaction || jh->b_cp_transaction || jh->b_jlist != BJ_None);
	bh->b_private = nullptr;
	jh->b_bh = nullptr;
	clear_buffer_jbd(bh);
	spin_unlock(&jbd2_jh_attach_lock);
	// The head no longer points at the buffer, but its reference is still held, so the size can be
	// read until __brelse below.
	size_t size = bh->b_size;
	if (jh->b_frozen_data) {
		pr_warn("%s: freeing b_frozen_data\n", "__journal_remove_journal_head");
		jbd2_free(jh->b_frozen_data, size);
	}
	if (jh->b_committed_data) {
		pr_warn("%s: freeing b_committed_data\n", "__journal_remove_journal_head");
		jbd2_free(jh->b_committed_data, size);
	}
	kmem_cache_free(jbd2_journal_head_cache, jh);
	__brelse(bh);
}
EXPORT_SYMBOL(jbd2_journal_put_journal_head);

// ---- Creation ----

int jbd2_journal_bmap(journal_t *journal, unsigned long blocknr, unsigned long long *retp)
{
	if (!journal->j_inode) {
		*retp = blocknr;
		return 0;
	}
	// bmap reports a hole as 0. The log cannot have holes, so this aborts the journal rather than
	// letting a log block land on block 0.
	sector_t ret = bmap(journal->j_inode, blocknr);
	if (ret) {
		*retp = ret;
		return 0;
	}
	pr_alert("%s: journal block not found at offset %lu on %s\n", "jbd2_journal_bmap", blocknr,
		 journal->j_devname);
	jbd2_journal_abort(journal, -EIO);
	return -EIO;
}
EXPORT_SYMBOL(jbd2_journal_bmap);

namespace {

// Runs in timer context, where a commit could not sleep, so it only wakes the thread. j_task is
// null while no commit thread is running.
void commit_timeout(struct timer_list *t)
{
	journal_t *journal = container_of(t, journal_t, j_commit_timer);
	if (journal->j_task)
		wake_up_process(journal->j_task);
}

// Builds a journal that cannot be used yet. The superblock buffer is obtained but not read, so a
// bad superblock shows up only at load. A null return leaves nothing allocated.
journal_t *journal_init_common(struct block_device *bdev, struct block_device *fs_dev, unsigned long long start,
			       int len, int blocksize)
{
	journal_t *journal = (journal_t *)kzalloc(sizeof(*journal), GFP_KERNEL);
	if (!journal)
		return nullptr;
	init_waitqueue_head(&journal->j_wait_transaction_locked);
	init_waitqueue_head(&journal->j_wait_done_commit);
	init_waitqueue_head(&journal->j_wait_commit);
	init_waitqueue_head(&journal->j_wait_updates);
	init_waitqueue_head(&journal->j_wait_reserved);
	mutex_init(&journal->j_barrier);
	mutex_init(&journal->j_checkpoint_mutex);
	spin_lock_init(&journal->j_revoke_lock);
	spin_lock_init(&journal->j_list_lock);
	spin_lock_init(&journal->j_history_lock);
	rwlock_init(&journal->j_state_lock);
	atomic_set(&journal->j_reserved_credits, 0);
	timer_setup(&journal->j_commit_timer, commit_timeout, 0);
	journal->j_commit_interval = HZ * JBD2_DEFAULT_MAX_COMMIT_AGE;
	journal->j_min_batch_time = 0;
	journal->j_max_batch_time = 15000;
	// The journal counts as aborted until jbd2_journal_load has recovered the log, so nothing can
	// be logged before that.
	journal->j_flags = JBD2_ABORT;

	if (jbd2_journal_init_revoke(journal, JOURNAL_REVOKE_DEFAULT_HASH)) {
		kfree(journal);
		return nullptr;
	}
	journal->j_dev = bdev;
	journal->j_fs_dev = fs_dev;
	journal->j_blk_offset = start;
	journal->j_maxlen = (unsigned)len;
	journal->j_blocksize = blocksize;
	// Sized by how many block tags could fit in one block.
	journal->j_wbufsize = blocksize / (int)sizeof(journal_block_tag_t);
	journal->j_wbuf = (struct buffer_head **)kmalloc_array((size_t)journal->j_wbufsize, sizeof(struct buffer_head *),
							       GFP_KERNEL);
	if (!journal->j_wbuf)
		goto err_cleanup;
	{
		// The braces end bh's scope before err_cleanup, since C++ does not let a goto jump over an
		// initialised variable.
		struct buffer_head *bh = __getblk(journal->j_dev, start, (unsigned)journal->j_blocksize);
		if (!bh) {
			pr_err("%s: Cannot get buffer for journal superblock\n", "journal_init_common");
			goto err_cleanup;
		}
		journal->j_sb_buffer = bh;
		journal->j_superblock = (journal_superblock_t *)bh->b_data;
	}
	return journal;

err_cleanup:
	// j_wbuf may be null here, which kfree accepts.
	kfree(journal->j_wbuf);
	jbd2_journal_destroy_revoke(journal);
	kfree(journal);
	return nullptr;
}

void name_from_bdev(journal_t *journal, struct block_device *bdev, const char *suffix)
{
	char b[BDEVNAME_SIZE];
	bdevname(bdev, b);
	snprintf(journal->j_devname, sizeof(journal->j_devname), "%s%s", b, suffix);
	// A device name can contain a slash, which would act as a separator where the name is used as
	// a single path component: "a/b-8" becomes "a!b-8".
	for (char *p = journal->j_devname; (p = strchr(p, '/')) != nullptr;)
		*p = '!';
}

} // namespace

journal_t *jbd2_journal_init_dev(struct block_device *bdev, struct block_device *fs_dev, unsigned long long start,
				 int len, int blocksize)
{
	journal_t *journal = journal_init_common(bdev, fs_dev, start, len, blocksize);
	if (!journal)
		return nullptr;
	name_from_bdev(journal, journal->j_dev, "");
	jbd2_stats_proc_init(journal);
	return journal;
}
EXPORT_SYMBOL(jbd2_journal_init_dev);

// The journal lies in a file and its superblock in the file's block 0. On success the journal
// takes over the caller's inode reference, which jbd2_journal_destroy drops with iput; on a null
// return the caller still owns it.
journal_t *jbd2_journal_init_inode(struct inode *inode)
{
	sector_t blocknr = bmap(inode, 0);
	if (!blocknr) {
		pr_err("%s: Cannot locate journal superblock\n", "jbd2_journal_init_inode");
		return nullptr;
	}
	// The length counts whole blocks: a 32 MiB file with 4096-byte blocks gives 8192.
	journal_t *journal = journal_init_common(inode->i_sb->s_bdev, inode->i_sb->s_bdev, blocknr,
						 (int)(inode->i_size >> inode->i_sb->s_blocksize_bits),
						 (int)inode->i_sb->s_blocksize);
	if (!journal)
		return nullptr;
	journal->j_inode = inode;
	char suffix[24];
	snprintf(suffix, sizeof(suffix), "-%lu", journal->j_inode->i_ino);
	name_from_bdev(journal, journal->j_dev, suffix);
	jbd2_stats_proc_init(journal);
	return journal;
}
EXPORT_SYMBOL(jbd2_journal_init_inode);

// ---- Superblock ----

namespace {

// Reads and checks the superblock once; the verified bit on the buffer lets later calls return at
// once. A failure releases the buffer and clears j_sb_buffer, which is how jbd2_journal_load and
// jbd2_journal_destroy know that there is no superblock.
int journal_get_superblock(journal_t *journal)
{
	struct buffer_head *bh = journal->j_sb_buffer;
	J_ASSERT(bh != nullptr);
	if (buffer_verified(bh))
		return 0;
	if (!buffer_uptodate(bh)) {
		lock_buffer(bh);
		bh->b_end_io = end_buffer_read_sync;
		// end_buffer_read_sync unlocks the buffer and drops a reference, so one is taken for it
		// here.
		get_bh(bh);
		submit_bh(REQ_OP_READ, 0, bh);
		wait_on_buffer(bh);
	}
	int err = -EIO;
	journal_superblock_t *sb = journal->j_superblock;
	if (!buffer_uptodate(bh)) {
		pr_err("JBD2: IO error reading journal superblock\n");
		goto out;
	}
	err = -EINVAL;
	if (sb->s_header.h_magic != cpu_to_be32(JBD2_MAGIC_NUMBER) ||
	    sb->s_blocksize != cpu_to_be32((u32)journal->j_blocksize)) {
		pr_warn("JBD2: no valid journal superblock found\n");
		goto out;
	}
	switch (be32_to_cpu(sb->s_header.h_blocktype)) {
	case JBD2_SUPERBLOCK_V1:
		journal->j_format_version = 1;
		break;
	case JBD2_SUPERBLOCK_V2:
		journal->j_format_version = 2;
		break;
	default:
		pr_warn("JBD2: unrecognised superblock format ID\n");
		goto out;
	}
	// The superblock may claim less than the range given at creation, and the smaller length wins:
	// 4096 in a range of 8192 uses 4096. Claiming more would put log blocks outside the range, so
	// that is refused.
	if (be32_to_cpu(sb->s_maxlen) < journal->j_maxlen) {
		journal->j_maxlen = be32_to_cpu(sb->s_maxlen);
	} else if (be32_to_cpu(sb->s_maxlen) > journal->j_maxlen) {
		pr_warn("JBD2: journal file too short\n");
		goto out;
	}
	// Block 0 holds the superblock, so the log starts at 1 or later, and it must start inside the
	// journal.
	if (!be32_to_cpu(sb->s_first) || be32_to_cpu(sb->s_first) >= journal->j_maxlen) {
		pr_warn("JBD2: Invalid start block of journal: %u\n", be32_to_cpu(sb->s_first));
		goto out;
	}
	if (jbd2_has_feature_csum2(journal) && jbd2_has_feature_csum3(journal)) {
		pr_err("JBD2: Can't enable checksumming v2 and v3 at the same time!\n");
		goto out;
	}
	if (jbd2_journal_has_csum_v2or3(journal) && jbd2_has_feature_checksum(journal)) {
		pr_err("JBD2: Can't enable checksumming v1 and v2/3 at the same time!\n");
		goto out;
	}
	if (jbd2_journal_has_csum_v2or3(journal)) {
		if (sb->s_checksum_type != JBD2_CRC32C_CHKSUM) {
			pr_err("JBD2: Unknown checksum type\n");
			goto out;
		}
		if (!journal->j_chksum_driver) {
			struct crypto_shash *tfm = crypto_alloc_shash("crc32c", 0, 0);
			if (IS_ERR(tfm)) {
				pr_err("JBD2: Cannot load crc32c driver.\n");
				err = (int)PTR_ERR(tfm);
				goto out;
			}
			journal->j_chksum_driver = tfm;
		}
		if (!jbd2_superblock_csum_verify(journal, sb)) {
			pr_err("JBD2: journal checksum error\n");
			err = -EBADMSG;
			goto out;
		}
		// The seed depends on the journal's UUID, so sums built on it differ between journals even
		// for equal contents.
		journal->j_csum_seed = jbd2_chksum(journal, ~0U, sb->s_uuid, sizeof(sb->s_uuid));
	}
	set_buffer_verified(bh);
	return 0;

out:
	if (journal->j_chksum_driver) {
		crypto_free_shash(journal->j_chksum_driver);
		journal->j_chksum_driver = nullptr;
	}
	journal->j_format_version = 0;
	brelse(journal->j_sb_buffer);
	journal->j_sb_buffer = nullptr;
	return err;
}

// Copies the superblock's fields into the journal. A j_tail of 0 stands for a clean log, and
// j_last is one past the last usable block.
int load_superblock(journal_t *journal)
{
	int err = journal_get_superblock(journal);
	if (err)
		return err;
	journal_superblock_t *sb = journal->j_superblock;
	journal->j_tail_sequence = be32_to_cpu(sb->s_sequence);
	journal->j_tail = be32_to_cpu(sb->s_start);
	journal->j_first = be32_to_cpu(sb->s_first);
	journal->j_last = be32_to_cpu(sb->s_maxlen);
	journal->j_errno = (int)be32_to_cpu(sb->s_errno);
	memcpy(journal->j_uuid, sb->s_uuid, sizeof(journal->j_uuid));
	return 0;
}

// Writes the superblock buffer and waits for the result. The caller must have locked the buffer;
// it is unlocked on every path, by the write's completion or directly when the buffer is unmapped.
int jbd2_write_superblock(journal_t *journal, int write_flags)
{
	struct buffer_head *bh = journal->j_sb_buffer;
	journal_superblock_t *sb = journal->j_superblock;
	if (!buffer_mapped(bh)) {
		unlock_buffer(bh);
		return -EIO;
	}
	trace_jbd2_write_superblock(journal, write_flags);
	// Without barriers the write carries no cache flush and no forced write to the medium.
	if (!(journal->j_flags & JBD2_BARRIER))
		write_flags &= ~(REQ_FUA | REQ_PREFLUSH);
	// The mark of an older failure is cleared, so that the tests after the write judge this write
	// alone.
	if (buffer_write_io_error(bh)) {
		pr_err("JBD2: previous I/O error detected for journal superblock update for %s.\n", journal->j_devname);
		clear_buffer_write_io_error(bh);
		set_buffer_uptodate(bh);
	}
	// Has to follow every change of the fields, since the sum covers the whole structure.
	if (jbd2_journal_has_csum_v2or3(journal))
		sb->s_checksum = cpu_to_be32(jbd2_superblock_csum(journal, sb));
	get_bh(bh);
	bh->b_end_io = end_buffer_write_sync;
	clear_buffer_dirty(bh);
	submit_bh(REQ_OP_WRITE, write_flags, bh);
	wait_on_buffer(bh);
	int ret = 0;
	if (buffer_write_io_error(bh) || !buffer_uptodate(bh)) {
		clear_buffer_write_io_error(bh);
		// The copy in memory is still right after a failed write, so it must not look stale and be
		// read again from the disk.
		set_buffer_uptodate(bh);
		ret = -EIO;
	}
	if (ret) {
		pr_err("JBD2: Error %d detected when updating journal superblock for %s.\n", ret, journal->j_devname);
		// The abort may write the superblock again to record the error. Should that fail too, the
		// nested abort finds JBD2_ABORT set and returns, which ends the recursion.
		jbd2_journal_abort(journal, ret);
	}
	return ret;
}

// Records on disk that there is nothing to replay, by setting s_start to 0. s_sequence keeps the
// number at which the log goes on. If the log is already marked empty, nothing is written.
void jbd2_mark_journal_empty(journal_t *journal, int write_op)
{
	journal_superblock_t *sb = journal->j_superblock;
	BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
	lock_buffer(journal->j_sb_buffer);
	if (sb->s_start == 0) {
		unlock_buffer(journal->j_sb_buffer);
		return;
	}
	sb->s_sequence = cpu_to_be32(journal->j_tail_sequence);
	sb->s_start = cpu_to_be32(0);
	jbd2_write_superblock(journal, write_op);
	write_lock(&journal->j_state_lock);
	journal->j_flags |= JBD2_FLUSHED;
	write_unlock(&journal->j_state_lock);
}

// Starts an empty log over the whole area, numbered from j_transaction_sequence, and then starts
// the commit thread. It must follow recovery, because it gives up the old log contents.
int journal_reset(journal_t *journal)
{
	journal_superblock_t *sb = journal->j_superblock;
	unsigned long long first = be32_to_cpu(sb->s_first), last = be32_to_cpu(sb->s_maxlen);
	// The usable blocks run from first to last - 1, and too small a log is refused before any
	// state changes.
	if (first + JBD2_MIN_JOURNAL_BLOCKS > last + 1) {
		pr_err("JBD2: Journal too short (blocks %llu-%llu).\n", first, last);
		brelse(journal->j_sb_buffer);
		journal->j_sb_buffer = nullptr;
		return -EINVAL;
	}
	journal->j_first = (unsigned long)first;
	journal->j_last = (unsigned long)last;
	journal->j_head = journal->j_first;
	journal->j_tail = journal->j_first;
	// With s_first 1 and s_maxlen 8192, 8191 blocks are free, and the limit below allows 2048
	// buffers in a transaction.
	journal->j_free = journal->j_last - journal->j_first;
	journal->j_tail_sequence = journal->j_transaction_sequence;
	// If the next transaction is 10, both commit numbers become 9: everything before it counts as
	// committed and no commit is pending.
	journal->j_commit_sequence = journal->j_transaction_sequence - 1;
	journal->j_commit_request = journal->j_commit_sequence;
	journal->j_max_transaction_buffers = (int)(journal->j_maxlen / 4);
	if (sb->s_start == 0) {
		// A clean log stays unwritten until the first commit: a read-only device is
		// never touched by a load.
		journal->j_flags |= JBD2_FLUSHED;
	} else {
		mutex_lock_io(&journal->j_checkpoint_mutex);
		// The superblock still names the old tail. Moving it now keeps a later mount from starting
		// recovery at records that have already been dealt with.
		jbd2_journal_update_sb_log_tail(journal, journal->j_tail_sequence, journal->j_head, REQ_SYNC | REQ_FUA);
		mutex_unlock(&journal->j_checkpoint_mutex);
	}
	return jbd2_journal_start_thread(journal);
}

} // namespace

// Writes a new log tail to disk and waits for it. The caller holds j_checkpoint_mutex, so tail
// updates cannot overtake each other. An aborted journal gets -EIO and keeps the tail it had.
int jbd2_journal_update_sb_log_tail(journal_t *journal, tid_t tail_tid, unsigned long tail_block, int write_op)
{
	journal_superblock_t *sb = journal->j_superblock;
	if (is_journal_aborted(journal))
		return -EIO;
	BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
	lock_buffer(journal->j_sb_buffer);
	sb->s_sequence = cpu_to_be32(tail_tid);
	sb->s_start = cpu_to_be32((u32)tail_block);
	int ret = jbd2_write_superblock(journal, write_op);
	if (ret)
		return ret;
	write_lock(&journal->j_state_lock);
	WARN_ON(!sb->s_sequence);
	// Cleared only after the write succeeded: the log on disk is no longer marked empty.
	journal->j_flags &= ~JBD2_FLUSHED;
	write_unlock(&journal->j_state_lock);
	return 0;
}
EXPORT_SYMBOL(jbd2_journal_update_sb_log_tail);

// Sleeps on the buffer lock and the write, so j_state_lock must not be held by the caller.
void jbd2_journal_update_sb_errno(journal_t *journal)
{
	journal_superblock_t *sb = journal->j_superblock;
	lock_buffer(journal->j_sb_buffer);
	int errcode = journal->j_errno;
	// A shutdown is no error of the medium: it is recorded as none.
	if (errcode == -ESHUTDOWN)
		errcode = 0;
	sb->s_errno = cpu_to_be32((u32)errcode);
	jbd2_write_superblock(journal, REQ_SYNC | REQ_FUA);
}
EXPORT_SYMBOL(jbd2_journal_update_sb_errno);

// Makes a created journal usable. The order matters: the checks come before recovery, and
// JBD2_LOADED is set last, once the commit thread has started.
int jbd2_journal_load(journal_t *journal)
{
	if (!journal->j_sb_buffer)
		return -EINVAL;
	int err = load_superblock(journal);
	if (err)
		return err;
	journal_superblock_t *sb = journal->j_superblock;
	// The masks are converted to big-endian, so the raw fields can be tested. Unknown compat bits
	// are tolerated, while unknown ro_compat or incompat bits refuse the load.
	if (journal->j_format_version >= 2 &&
	    (sb->s_feature_ro_compat & ~cpu_to_be32(JBD2_KNOWN_ROCOMPAT_FEATURES) ||
	     sb->s_feature_incompat & ~cpu_to_be32(JBD2_KNOWN_INCOMPAT_FEATURES))) {
		pr_warn("JBD2: Unrecognised features on journal\n");
		return -EINVAL;
	}
	err = jbd2_journal_create_slab(be32_to_cpu(sb->s_blocksize));
	if (err)
		return err;
	if (jbd2_journal_recover(journal)) {
		pr_warn("JBD2: recovery failed\n");
		return -EIO;
	}
	if (journal->j_failed_commit) {
		pr_err("JBD2: journal transaction %u on %s is corrupt.\n", journal->j_failed_commit, journal->j_devname);
		return -EFSCORRUPTED;
	}
	// Must come before journal_reset: its tail update returns at once on an aborted journal, and
	// the old tail would stay on disk.
	journal->j_flags &= ~JBD2_ABORT;
	err = journal_reset(journal);
	if (err) {
		if (err == -EINVAL) {
			pr_warn("JBD2: recovery failed\n");
			return -EIO;
		}
		return err;
	}
	journal->j_flags |= JBD2_LOADED;
	return 0;
}
EXPORT_SYMBOL(jbd2_journal_load);

// ---- Features ----

int jbd2_journal_check_used_features(journal_t *journal, unsigned long compat, unsigned long ro,
				     unsigned long incompat)
{
	// An empty request counts as met, without reading the superblock.
	if (!compat && !ro && !incompat)
		return 1;
	// A format version of 0 means that the superblock has not been read yet. If that fails, the
	// answer is the same 0 as for a missing feature.
	if (!journal->j_format_version && journal_get_superblock(journal))
		return 0;
	if (journal->j_format_version == 1)
		return 0;
	journal_superblock_t *sb = journal->j_superblock;
	// Every requested bit must be set: asking for 3 when the field holds 1 gives 1, not 3, and so
	// 0.
	return (be32_to_cpu(sb->s_feature_compat) & compat) == compat &&
	       (be32_to_cpu(sb->s_feature_ro_compat) & ro) == ro &&
	       (be32_to_cpu(sb->s_feature_incompat) & incompat) == incompat;
}
EXPORT_SYMBOL(jbd2_journal_check_used_features);

int jbd2_journal_check_available_features(journal_t *journal, unsigned long compat, unsigned long ro,
					  unsigned long incompat)
{
	if (!compat && !ro && !incompat)
		return 1;
	// This does not read the superblock itself, so before any read the answer to a real request is
	// 0. jbd2_journal_set_features calls the used-features check first, which reads it.
	if (journal->j_format_version != 2)
		return 0;
	return (compat & JBD2_KNOWN_COMPAT_FEATURES) == compat && (ro & JBD2_KNOWN_ROCOMPAT_FEATURES) == ro &&
	       (incompat & JBD2_KNOWN_INCOMPAT_FEATURES) == incompat;
}
EXPORT_SYMBOL(jbd2_journal_check_available_features);

// Sets the bits in the superblock buffer only; they reach the disk with a later superblock write.
// Returns 1 if the features are on, 0 if they cannot be.
int jbd2_journal_set_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat)
{
	if (jbd2_journal_check_used_features(journal, compat, ro, incompat))
		return 1;
	if (!jbd2_journal_check_available_features(journal, compat, ro, incompat))
		return 0;
	// A request for v2 is served with v3. The v1 checksum is then dropped, because
	// journal_get_superblock refuses a superblock that combines them.
	if (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2)
		incompat = (incompat & ~JBD2_FEATURE_INCOMPAT_CSUM_V2) | JBD2_FEATURE_INCOMPAT_CSUM_V3;
	if ((incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) && (compat & JBD2_FEATURE_COMPAT_CHECKSUM))
		compat &= ~JBD2_FEATURE_COMPAT_CHECKSUM;
	journal_superblock_t *sb = journal->j_superblock;
	// Both are worked out before the fields change. They cannot both be true, since the v1 request
	// has been removed whenever v3 is asked for.
	bool new_v3 = (incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) && !jbd2_has_feature_csum3(journal);
	bool new_v1 = (compat & JBD2_FEATURE_COMPAT_CHECKSUM) && !jbd2_has_feature_checksum(journal);
	// Loading the driver can fail, so it happens before any bit is touched. A driver already
	// present came with its seed.
	if (new_v3 && !journal->j_chksum_driver) {
		struct crypto_shash *tfm = crypto_alloc_shash("crc32c", 0, 0);
		if (IS_ERR(tfm)) {
			pr_err("JBD2: Cannot load crc32c driver.\n");
			return 0;
		}
		journal->j_chksum_driver = tfm;
		journal->j_csum_seed = jbd2_chksum(journal, ~0U, sb->s_uuid, sizeof(sb->s_uuid));
	}
	lock_buffer(journal->j_sb_buffer);
	if (new_v3) {
		sb->s_checksum_type = JBD2_CRC32C_CHKSUM;
		sb->s_feature_compat &= ~cpu_to_be32(JBD2_FEATURE_COMPAT_CHECKSUM);
	}
	if (new_v1)
		sb->s_feature_incompat &= ~cpu_to_be32(JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3);
	sb->s_feature_compat |= cpu_to_be32((u32)compat);
	sb->s_feature_ro_compat |= cpu_to_be32((u32)ro);
	sb->s_feature_incompat |= cpu_to_be32((u32)incompat);
	unlock_buffer(journal->j_sb_buffer);
	return 1;
}
EXPORT_SYMBOL(jbd2_journal_set_features);

// Changes the buffer only and writes nothing. The checksum driver stays allocated, so v3 can be
// turned on again without loading it.
void jbd2_journal_clear_features(journal_t *journal, unsigned long compat, unsigned long ro, unsigned long incompat)
{
	journal_superblock_t *sb = journal->j_superblock;
	sb->s_feature_compat &= ~cpu_to_be32((u32)compat);
	sb->s_feature_ro_compat &= ~cpu_to_be32((u32)ro);
	sb->s_feature_incompat &= ~cpu_to_be32((u32)incompat);
}
EXPORT_SYMBOL(jbd2_journal_clear_features);

// ---- Abort and the error state ----

void jbd2_journal_abort(journal_t *journal, int errno_)
{
	write_lock(&journal->j_state_lock);
	if (journal->j_flags & JBD2_ABORT) {
		int old_errno = journal->j_errno;
		write_unlock(&journal->j_state_lock);
		if (errno_ == -ESHUTDOWN && old_errno != -ESHUTDOWN) {
			journal->j_errno = errno_;
			// The error recorded by the first abort stays on disk: storing the
			// shutdown as 0 over it would hide it from the next mount, which
			// would then neither report it nor have the volume checked.
			if (journal->j_sb_buffer && !journal->j_superblock->s_errno)
				jbd2_journal_update_sb_errno(journal);
		}
		return;
	}
	pr_err("Aborting journal on device %s.\n", journal->j_devname);
	journal->j_errno = errno_;
	journal->j_flags |= JBD2_ABORT;
	transaction_t *transaction = journal->j_running_transaction;
	// Asks for a commit of the running transaction so that it gets finished and those waiting for
	// it are not left hanging. __jbd2_log_start_commit is called with j_state_lock held.
	if (transaction)
		__jbd2_log_start_commit(journal, transaction->t_tid);
	write_unlock(&journal->j_state_lock);
	if (journal->j_sb_buffer)
		jbd2_journal_update_sb_errno(journal);
	write_lock(&journal->j_state_lock);
	// Set only after the superblock update has returned, so whoever sees the flag knows that the
	// attempt to record the error is over.
	journal->j_flags |= JBD2_REC_ERR;
	write_unlock(&journal->j_state_lock);
}
EXPORT_SYMBOL(jbd2_journal_abort);

int jbd2_journal_errno(journal_t *journal)
{
	read_lock(&journal->j_state_lock);
	// An abort hides the stored error: the caller sees -EROFS whatever j_errno holds.
	int err = (journal->j_flags & JBD2_ABORT) ? -EROFS : journal->j_errno;
	read_unlock(&journal->j_state_lock);
	return err;
}
EXPORT_SYMBOL(jbd2_journal_errno);

int jbd2_journal_clear_err(journal_t *journal)
{
	int err = 0;
	write_lock(&journal->j_state_lock);
	// An abort cannot be undone here; only the error of a journal still running can be reset.
	if (journal->j_flags & JBD2_ABORT)
		err = -EROFS;
	else
		journal->j_errno = 0;
	write_unlock(&journal->j_state_lock);
	return err;
}
EXPORT_SYMBOL(jbd2_journal_clear_err);

void jbd2_journal_ack_err(journal_t *journal)
{
	write_lock(&journal->j_state_lock);
	if (journal->j_errno)
		journal->j_flags |= JBD2_ACK_ERR;
	write_unlock(&journal->j_state_lock);
}
EXPORT_SYMBOL(jbd2_journal_ack_err);

// ---- Flush, wipe, destroy ----

int jbd2_journal_flush(journal_t *journal)
{
	int err = 0;
	transaction_t *transaction = nullptr;
	write_lock(&journal->j_state_lock);
	if (journal->j_running_transaction) {
		transaction = journal->j_running_transaction;
		__jbd2_log_start_commit(journal, transaction->t_tid);
	} else if (journal->j_committing_transaction) {
		transaction = journal->j_committing_transaction;
	}
	if (transaction) {
		// The number is copied under the lock, because the transaction may be freed once it has
		// committed. Waiting for the running one also covers an older one still committing.
		tid_t tid = transaction->t_tid;
		write_unlock(&journal->j_state_lock);
		jbd2_log_wait_commit(journal, tid);
	} else {
		write_unlock(&journal->j_state_lock);
	}
	spin_lock(&journal->j_list_lock);
	while (!err && journal->j_checkpoint_transactions) {
		// The checkpoint mutex sleeps, so the spinlock is dropped around it and the list is looked
		// at afresh on each pass.
		spin_unlock(&journal->j_list_lock);
		mutex_lock_io(&journal->j_checkpoint_mutex);
		err = jbd2_log_do_checkpoint(journal);
		mutex_unlock(&journal->j_checkpoint_mutex);
		spin_lock(&journal->j_list_lock);
	}
	spin_unlock(&journal->j_list_lock);
	if (is_journal_aborted(journal))
		return -EIO;
	mutex_lock_io(&journal->j_checkpoint_mutex);
	if (!err) {
		// The tail moves first, because jbd2_mark_journal_empty records j_tail_sequence. A
		// positive result is no error and becomes 0.
		err = jbd2_cleanup_journal_tail(journal);
		if (err < 0) {
			mutex_unlock(&journal->j_checkpoint_mutex);
			return err;
		}
		err = 0;
	}
	jbd2_mark_journal_empty(journal, REQ_SYNC | REQ_FUA);
	mutex_unlock(&journal->j_checkpoint_mutex);
	write_lock(&journal->j_state_lock);
	J_ASSERT(!journal->j_running_transaction);
	J_ASSERT(!journal->j_committing_transaction);
	J_ASSERT(!journal->j_checkpoint_transactions);
	J_ASSERT(journal->j_head == journal->j_tail);
	J_ASSERT(journal->j_tail_sequence == journal->j_transaction_sequence);
	write_unlock(&journal->j_state_lock);
	return err;
}
EXPORT_SYMBOL(jbd2_journal_flush);

// Discards the log's contents instead of replaying them, and may only run before the journal is
// loaded. With write 0 the superblock on disk keeps its old tail.
int jbd2_journal_wipe(journal_t *journal, int write)
{
	J_ASSERT(!(journal->j_flags & JBD2_LOADED));
	int err = load_superblock(journal);
	if (err)
		return err;
	if (!journal->j_tail)
		return 0;
	pr_warn("JBD2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
	err = jbd2_journal_skip_recovery(journal);
	if (write) {
		mutex_lock_io(&journal->j_checkpoint_mutex);
		jbd2_mark_journal_empty(journal, REQ_SYNC | REQ_FUA);
		mutex_unlock(&journal->j_checkpoint_mutex);
	}
	return err;
}
EXPORT_SYMBOL(jbd2_journal_wipe);

int jbd2_journal_destroy(journal_t *journal)
{
	int err = 0;
	jbd2_journal_kill_thread(journal);
	// The commit thread is gone, so the last transaction is committed in this context.
	if (journal->j_running_transaction)
		jbd2_journal_commit_transaction(journal);
	spin_lock(&journal->j_list_lock);
	while (journal->j_checkpoint_transactions) {
		spin_unlock(&journal->j_list_lock);
		mutex_lock_io(&journal->j_checkpoint_mutex);
		err = jbd2_log_do_checkpoint(journal);
		mutex_unlock(&journal->j_checkpoint_mutex);
		if (err) {
			// The remaining checkpoint transactions cannot be written back, so they are thrown
			// away. The lock is taken again before leaving, because the assertions and the unlock
			// below expect it held.
			jbd2_journal_destroy_checkpoint(journal);
			spin_lock(&journal->j_list_lock);
			break;
		}
		spin_lock(&journal->j_list_lock);
	}
	J_ASSERT(!journal->j_running_transaction);
	J_ASSERT(!journal->j_committing_transaction);
	J_ASSERT(!journal->j_checkpoint_transactions);
	spin_unlock(&journal->j_list_lock);

	if (journal->j_sb_buffer) {
		if (!is_journal_aborted(journal)) {
			mutex_lock_io(&journal->j_checkpoint_mutex);
			write_lock(&journal->j_state_lock);
			// Skips to an unused number: from 41 both become 42, so leftover blocks in the log do
			// not carry the number at which the next mount begins.
			journal->j_tail_sequence = ++journal->j_transaction_sequence;
			write_unlock(&journal->j_state_lock);
			// The flush before the write puts checkpointed blocks on the medium before the
			// superblock declares the log empty; in the other order a power cut could lose them.
			jbd2_mark_journal_empty(journal, REQ_SYNC | REQ_PREFLUSH | REQ_FUA);
			mutex_unlock(&journal->j_checkpoint_mutex);
		} else {
			// An aborted journal is not marked empty, so the next mount still finds the log and
			// the recorded error.
			err = -EIO;
		}
		brelse(journal->j_sb_buffer);
	}
	jbd2_stats_proc_exit(journal);
	if (journal->j_inode)
		iput(journal->j_inode);
	jbd2_journal_destroy_revoke(journal);
	if (journal->j_chksum_driver)
		crypto_free_shash(journal->j_chksum_driver);
	if (journal->j_spare_transaction)
		jbd2_journal_free_transaction(journal->j_spare_transaction);
	kfree(journal->j_wbuf);
	kfree(journal);
	return err;
}
EXPORT_SYMBOL(jbd2_journal_destroy);
