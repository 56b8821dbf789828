// Recovery after an unclean shutdown: a scan pass finds where the complete transactions of
// the log end, a revoke pass collects their revoke records, a replay pass writes every
// logged block that no later revoke covers to its home; the log is outside input, so every
// count, offset and block number read from it is checked before it is used.
#include <ombri/jbd2.h>

#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/crc32.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/string.h>

#include "jbd2_internal.h"

namespace {

// One instance goes through all three passes. The scan pass sets end_transaction to the first ID
// that must not be replayed, and 0 means it is not known yet; the two later passes stop on
// reaching it.
struct recovery_info {
	tid_t start_transaction;
	tid_t end_transaction;
	int nr_replays;
	int nr_revokes;
	int nr_revoke_hits;
};

// The order matters: the revoke pass needs the end that the scan found, and the replay pass needs
// the full set of revoke records before it writes its first block.
enum passtype { PASS_SCAN, PASS_REVOKE, PASS_REPLAY };

constexpr unsigned kMaxBufs = 8;

// Starts reads for up to 128 KiB of log, 32 blocks at a block size of 4096, cut off at j_maxlen,
// without waiting for them. jread ignores the result because it checks its own buffer afterwards.
int do_readahead(journal_t *journal, unsigned int start)
{
	unsigned int max = journal->j_maxlen;
	unsigned int nbufs = 0;
	struct buffer_head *bufs[kMaxBufs];
	unsigned int end = start + (128 * 1024) / (unsigned)journal->j_blocksize;
	if (end > max)
		end = max;
	int err = 0;
	for (unsigned int next = start; next < end; next++) {
		unsigned long long blocknr;
		err = jbd2_journal_bmap(journal, next, &blocknr);
		if (err) {
			pr_err("JBD2: bad block at offset %u\n", next);
			goto failed;
		}
		struct buffer_head *bh = __getblk(journal->j_dev, blocknr, (unsigned)journal->j_blocksize);
		if (!bh) {
			err = -ENOMEM;
			goto failed;
		}
		if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
			bufs[nbufs++] = bh;
			if (nbufs == kMaxBufs) {
				ll_rw_block(REQ_OP_READ, 0, (int)nbufs, bufs);
				// ll_rw_block takes its own reference on each buffer it submits, so the ones from
				// __getblk can be dropped at once.
				for (unsigned i = 0; i < nbufs; i++)
					brelse(bufs[i]);
				nbufs = 0;
			}
		} else {
			brelse(bh);
		}
	}
	if (nbufs)
		ll_rw_block(REQ_OP_READ, 0, (int)nbufs, bufs);
	err = 0;
// Success passes through here too: the last partial batch has been submitted and only its
// references remain. After an error the collected buffers are released unread.
failed:
	for (unsigned i = 0; i < nbufs; i++)
		brelse(bufs[i]);
	return err;
}

// The offset counts blocks inside the log and is mapped to a device block here. On success the
// caller owns a reference to an uptodate buffer and must drop it; on error *bhp stays null and no
// reference is kept.
int jread(struct buffer_head **bhp, journal_t *journal, unsigned int offset)
{
	*bhp = nullptr;
	if (offset >= journal->j_maxlen) {
		pr_err("JBD2: corrupted journal superblock\n");
		return -EFSCORRUPTED;
	}
	unsigned long long blocknr;
	int err = jbd2_journal_bmap(journal, offset, &blocknr);
	if (err) {
		pr_err("JBD2: bad block at offset %u\n", offset);
		return err;
	}
	struct buffer_head *bh = __getblk(journal->j_dev, blocknr, (unsigned)journal->j_blocksize);
	if (!bh)
		return -ENOMEM;
	if (!buffer_uptodate(bh)) {
		// A buffer never asked for starts the readahead of what follows it.
		if (!buffer_req(bh))
			do_readahead(journal, offset);
		wait_on_buffer(bh);
	}
	if (!buffer_uptodate(bh)) {
		if (!buffer_req(bh)) {
			// Readahead skipped it (locked by someone else then): read it alone.
			lock_buffer(bh);
			// Whoever held the lock may have read the block meanwhile, so the state is tested
			// again under the lock.
			if (!buffer_uptodate(bh)) {
				bh->b_end_io = end_buffer_read_sync;
				// end_buffer_read_sync unlocks the buffer and drops one reference; without this
				// extra one the caller's reference would be gone.
				get_bh(bh);
				submit_bh(REQ_OP_READ, 0, bh);
				wait_on_buffer(bh);
			} else {
				unlock_buffer(bh);
			}
		}
		if (!buffer_uptodate(bh)) {
			pr_err("JBD2: Failed to read block at offset %u\n", offset);
			brelse(bh);
			return -EIO;
		}
	}
	*bhp = bh;
	return 0;
}

int jbd2_descriptor_block_csum_verify(journal_t *j, void *buf)
{
	if (!jbd2_journal_has_csum_v2or3(j))
		return 1;
	struct jbd2_journal_block_tail *tail =
		(struct jbd2_journal_block_tail *)((char *)buf + j->j_blocksize - sizeof(struct jbd2_journal_block_tail));
	__be32 provided = tail->t_checksum;
	// The sum covers the whole block with this field taken as zero. The stored value is put back
	// because later passes verify the same cached buffer again.
	tail->t_checksum = 0;
	u32 calculated = jbd2_chksum(j, j->j_csum_seed, buf, (unsigned)j->j_blocksize);
	tail->t_checksum = provided;
	return provided == cpu_to_be32(calculated);
}

// Tags in a descriptor block, counted as the writer packs them.
int count_tags(journal_t *journal, struct buffer_head *bh)
{
	int nr = 0;
	size_t tag_bytes = journal_tag_bytes(journal);
	size_t size = (size_t)journal->j_blocksize;
	if (jbd2_journal_has_csum_v2or3(journal))
		size -= sizeof(struct jbd2_journal_block_tail);
	char *tagp = &bh->b_data[sizeof(journal_header_t)];
	// A tag is looked at only if it fits whole before the checksum tail, so the count also ends in
	// a block that has no LAST_TAG.
	while ((size_t)(tagp - bh->b_data) + tag_bytes <= size) {
		journal_block_tag_t *tag = (journal_block_tag_t *)tagp;
		nr++;
		tagp += tag_bytes;
		// A tag without SAME_UUID is followed by a 16-byte UUID. With a 12-byte header and 8-byte
		// tags, a first tag of that kind at 12 puts the second at 36, and a second with SAME_UUID
		// puts the third at 44.
		if (!(tag->t_flags & cpu_to_be16(JBD2_FLAG_SAME_UUID)))
			tagp += 16;
		if (tag->t_flags & cpu_to_be16(JBD2_FLAG_LAST_TAG))
			break;
	}
	return nr;
}

// The log area runs from j_first up to but not including j_last. With j_first 1 and j_last 1025,
// position 1025 becomes 1. There is one subtraction only, so it corrects an overshoot of less than
// one lap.
inline void wrap(journal_t *journal, unsigned long &var)
{
	if (var >= journal->j_last)
		var -= journal->j_last - journal->j_first;
}

// Feeds the descriptor and then its logged blocks, in log order, into the running CRC and moves
// *next_log_block past them. A failed read makes the scan end the log at this transaction.
int calc_chksums(journal_t *journal, struct buffer_head *bh, unsigned long *next_log_block, u32 *crc32_sum)
{
	int num_blks = count_tags(journal, bh);
	*crc32_sum = crc32_be(*crc32_sum, (const unsigned char *)bh->b_data, bh->b_size);
	for (int i = 0; i < num_blks; i++) {
		unsigned long io_block = (*next_log_block)++;
		wrap(journal, *next_log_block);
		struct buffer_head *obh;
		int err = jread(&obh, journal, (unsigned)io_block);
		if (err) {
			pr_err("JBD2: IO error %d recovering block %lu in log\n", err, io_block);
			return -EIO;
		}
		*crc32_sum = crc32_be(*crc32_sum, (const unsigned char *)obh->b_data, obh->b_size);
		put_bh(obh);
	}
	return 0;
}

int jbd2_commit_block_csum_verify(journal_t *j, void *buf)
{
	if (!jbd2_journal_has_csum_v2or3(j))
		return 1;
	struct commit_header *h = (struct commit_header *)buf;
	__be32 provided = h->h_chksum[0];
	h->h_chksum[0] = 0;
	u32 calculated = jbd2_chksum(j, j->j_csum_seed, buf, (unsigned)j->j_blocksize);
	h->h_chksum[0] = provided;
	return provided == cpu_to_be32(calculated);
}

// The sequence number goes into the sum before the data, so an intact block left from another
// transaction does not match. The csum3 tag stores all 32 bits, the older tag only the low 16.
int jbd2_block_tag_csum_verify(journal_t *j, journal_block_tag_t *tag, void *buf, u32 sequence)
{
	if (!jbd2_journal_has_csum_v2or3(j))
		return 1;
	__be32 seq = cpu_to_be32(sequence);
	u32 csum32 = jbd2_chksum(j, j->j_csum_seed, &seq, sizeof(seq));
	csum32 = jbd2_chksum(j, csum32, buf, (unsigned)j->j_blocksize);
	if (jbd2_has_feature_csum3(j))
		return ((journal_block_tag3_t *)tag)->t_checksum == cpu_to_be32(csum32);
	return tag->t_checksum == cpu_to_be16((u16)csum32);
}

// The high half counts only with the 64bit feature. A high word of 1 and a low word of 5 give
// block 4294967301.
unsigned long long read_tag_block(journal_t *journal, journal_block_tag_t *tag)
{
	unsigned long long block = be32_to_cpu(tag->t_blocknr);
	if (jbd2_has_feature_64bit(journal))
		block |= (unsigned long long)be32_to_cpu(tag->t_blocknr_high) << 32;
	return block;
}

int scan_revoke_records(journal_t *journal, struct buffer_head *bh, tid_t sequence, struct recovery_info *info)
{
	jbd2_journal_revoke_header_t *header = (jbd2_journal_revoke_header_t *)bh->b_data;
	int offset = (int)sizeof(jbd2_journal_revoke_header_t);
	int csum_size = 0;
	if (!jbd2_descriptor_block_csum_verify(journal, header))
		return -EFSBADCRC;
	if (jbd2_journal_has_csum_v2or3(journal))
		csum_size = (int)sizeof(struct jbd2_journal_block_tail);
	u32 rcount = be32_to_cpu(header->r_count);
	// Compared as unsigned, so a huge count is refused before the cast to int could turn it
	// negative, and the loop cannot reach the checksum tail.
	if (rcount > (u32)(journal->j_blocksize - csum_size))
		return -EINVAL;
	int record_len = jbd2_has_feature_64bit(journal) ? 8 : 4;
	int max = (int)rcount;
	// r_count is a byte count that includes the 16-byte header. With 4-byte records a count of 28
	// yields three, at 16, 20 and 24; a count of 16 or less yields none, and a cut-off last record
	// is ignored.
	while (offset + record_len <= max) {
		unsigned long long blocknr;
		if (record_len == 4)
			blocknr = be32_to_cpu(*((__be32 *)(bh->b_data + offset)));
		else
			blocknr = be64_to_cpu(*((__be64 *)(bh->b_data + offset)));
		offset += record_len;
		int err = jbd2_journal_set_revoke(journal, blocknr, sequence);
		if (err)
			return err;
		++info->nr_revokes;
	}
	return 0;
}

// Walks the log header by header from s_start, expecting s_sequence first and one ID more after
// each commit block. Errors that stop the walk return through err; replay errors that let it go on
// are kept in success.
int do_one_pass(journal_t *journal, struct recovery_info *info, enum passtype pass)
{
	unsigned int first_commit_id, next_commit_id;
	unsigned long next_log_block;
	int err, success = 0;
	journal_superblock_t *sb = journal->j_superblock;
	int blocktype;
	int tag_bytes = (int)journal_tag_bytes(journal);
	u32 crc32_sum = ~0U;
	int descr_csum_size = 0;
	int block_error = 0;
	bool need_check_commit_time = false;
	// A log never fills the whole area: reading more blocks than it holds means the
	// headers lead round in a circle.
	unsigned long blocks_read = 0, log_size = journal->j_last - journal->j_first;

	next_commit_id = be32_to_cpu(sb->s_sequence);
	next_log_block = be32_to_cpu(sb->s_start);
	first_commit_id = next_commit_id;
	if (pass == PASS_SCAN)
		info->start_transaction = first_commit_id;
	if (jbd2_journal_has_csum_v2or3(journal))
		descr_csum_size = (int)sizeof(struct jbd2_journal_block_tail);

	while (1) {
		struct buffer_head *bh;
		journal_header_t *tmp;
		tid_t sequence;
		cond_resched();
		// end_transaction is exclusive: if 5 and 6 are complete and 7 is not, it is 7 and the walk
		// stops there. tid_geq keeps this right when IDs wrap.
		if (pass != PASS_SCAN && tid_geq(next_commit_id, info->end_transaction))
			break;
		if (++blocks_read > log_size) {
			pr_err("JBD2: log of %s runs round onto itself at block %lu\n", journal->j_devname,
			       next_log_block);
			success = -EFSCORRUPTED;
			break;
		}
		err = jread(&bh, journal, (unsigned)next_log_block);
		if (err)
			goto failed;
		// Moved on before the block is examined, so for a descriptor it already points at the
		// first logged data block.
		next_log_block++;
		wrap(journal, next_log_block);

		tmp = (journal_header_t *)bh->b_data;
		if (tmp->h_magic != cpu_to_be32(JBD2_MAGIC_NUMBER)) {
			brelse(bh);
			break;
		}
		blocktype = (int)be32_to_cpu(tmp->h_blocktype);
		sequence = be32_to_cpu(tmp->h_sequence);
		// Blocks from an earlier lap still carry the magic but another ID, so a mismatch is the
		// normal end of the log and not an error.
		if (sequence != next_commit_id) {
			brelse(bh);
			break;
		}

		switch (blocktype) {
		case JBD2_DESCRIPTOR_BLOCK:
			if (!jbd2_descriptor_block_csum_verify(journal, bh->b_data)) {
				pr_err("JBD2: Invalid checksum recovering block %lu in log\n", next_log_block);
				err = -EFSBADCRC;
				brelse(bh);
				goto failed;
			}
			if (pass != PASS_REPLAY) {
				// With the checksum feature the scan must read the data blocks to sum them. Once a
				// bad commit has set end_transaction the sum no longer matters, and the blocks are
				// just skipped by count.
				if (pass == PASS_SCAN && jbd2_has_feature_checksum(journal) && !need_check_commit_time &&
				    !info->end_transaction) {
					if (calc_chksums(journal, bh, &next_log_block, &crc32_sum)) {
						put_bh(bh);
						break;
					}
					put_bh(bh);
					continue;
				}
				next_log_block += (unsigned long)count_tags(journal, bh);
				wrap(journal, next_log_block);
				put_bh(bh);
				continue;
			}
			{
				char *tagp = &bh->b_data[sizeof(journal_header_t)];
				while ((tagp - bh->b_data + tag_bytes) <= journal->j_blocksize - descr_csum_size) {
					journal_block_tag_t *tag = (journal_block_tag_t *)tagp;
					unsigned long io_block;
					struct buffer_head *obh;
					unsigned flags = be16_to_cpu(tag->t_flags);
					io_block = next_log_block++;
					wrap(journal, next_log_block);
					err = jread(&obh, journal, (unsigned)io_block);
					if (err) {
						// One unreadable block does not stop the replay: the error is kept for the
						// return value and the remaining tags are still processed.
						success = err;
						pr_err("JBD2: IO error %d recovering block %ld in log\n", err, (long)io_block);
					} else {
						unsigned long long blocknr = read_tag_block(journal, tag);
						// Tested before the checksum, so a revoked copy is dropped even if it is
						// damaged.
						if (jbd2_journal_test_revoke(journal, blocknr, next_commit_id)) {
							brelse(obh);
							++info->nr_revoke_hits;
							goto skip_write;
						}
						if (!jbd2_block_tag_csum_verify(journal, tag, obh->b_data,
										be32_to_cpu(tmp->h_sequence))) {
							brelse(obh);
							success = -EFSBADCRC;
							pr_err("JBD2: Invalid checksum recovering data block %llu in log\n",
							       blocknr);
							block_error = 1;
							goto skip_write;
						}
						// Past the end of the device there is no buffer: nothing is written.
						struct buffer_head *nbh =
							__getblk(journal->j_fs_dev, blocknr, (unsigned)journal->j_blocksize);
						if (nbh == nullptr) {
							pr_err("JBD2: Out of memory during recovery.\n");
							err = -ENOMEM;
							brelse(bh);
							brelse(obh);
							goto failed;
						}
						lock_buffer(nbh);
						memcpy(nbh->b_data, obh->b_data, (size_t)journal->j_blocksize);
						// A data block that began with the journal magic was logged with those
						// bytes zeroed, so that it could not pass for a header. The magic is
						// restored here.
						if (flags & JBD2_FLAG_ESCAPE)
							*((__be32 *)nbh->b_data) = cpu_to_be32(JBD2_MAGIC_NUMBER);
						set_buffer_uptodate(nbh);
						// This only dirties the buffer; the write to the device comes with
						// sync_blockdev in jbd2_journal_recover.
						mark_buffer_dirty(nbh);
						++info->nr_replays;
						unlock_buffer(nbh);
						brelse(obh);
						brelse(nbh);
					}
skip_write:
					tagp += tag_bytes;
					if (!(flags & JBD2_FLAG_SAME_UUID))
						tagp += 16;
					if (flags & JBD2_FLAG_LAST_TAG)
						break;
				}
			}
			brelse(bh);
			continue;

		case JBD2_COMMIT_BLOCK:
			if (pass == PASS_SCAN && jbd2_has_feature_checksum(journal)) {
				struct commit_header *cbh = (struct commit_header *)bh->b_data;
				// An earlier commit failed its checksum but the scan went on because of async
				// commit. A further commit block shows the log continued past it, so the failure
				// is recorded and the scan ends.
				if (info->end_transaction) {
					journal->j_failed_commit = info->end_transaction;
					brelse(bh);
					break;
				}
				bool chksum_seen = crc32_sum == be32_to_cpu(cbh->h_chksum[0]) &&
						   cbh->h_chksum_type == JBD2_CRC32_CHKSUM &&
						   cbh->h_chksum_size == JBD2_CRC32_CHKSUM_SIZE;
				bool chksum_none = cbh->h_chksum_type == 0 && cbh->h_chksum_size == 0 &&
						   cbh->h_chksum[0] == 0;
				crc32_sum = ~0U;
				if (!chksum_seen && !chksum_none) {
					// The transaction with the bad sum becomes the exclusive end, so neither it
					// nor a later one is replayed.
					info->end_transaction = next_commit_id;
					if (!jbd2_has_feature_async_commit(journal)) {
						journal->j_failed_commit = next_commit_id;
						brelse(bh);
						break;
					}
				}
			}
			if (pass == PASS_SCAN && !jbd2_commit_block_csum_verify(journal, bh->b_data)) {
				info->end_transaction = next_commit_id;
				if (!jbd2_has_feature_async_commit(journal)) {
					journal->j_failed_commit = next_commit_id;
					brelse(bh);
					break;
				}
			}
			brelse(bh);
			next_commit_id++;
			continue;

		case JBD2_REVOKE_BLOCK:
			if (pass != PASS_REVOKE) {
				brelse(bh);
				continue;
			}
			err = scan_revoke_records(journal, bh, next_commit_id, info);
			brelse(bh);
			if (err)
				goto failed;
			continue;

		default:
			brelse(bh);
			goto done;
		}
		// A switch case that broke out ends the log here.
		break;
	}
done:
	if (pass == PASS_SCAN) {
		if (!info->end_transaction)
			info->end_transaction = next_commit_id;
	} else if (!success) {
		// The later passes must stop exactly where the scan did; another end means they read the
		// log differently, and transactions may not have been replayed.
		if (info->end_transaction != next_commit_id) {
			pr_err("JBD2: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_id,
			       info->end_transaction);
			success = -EIO;
		}
	}
	if (block_error && success == 0)
		success = -EIO;
	return success;
failed:
	return err;
}

} // namespace

int jbd2_journal_recover(journal_t *journal)
{
	int err, err2;
	journal_superblock_t *sb = journal->j_superblock;
	struct recovery_info info = {};
	// A zero s_start marks an empty log, so there is nothing to replay.
	if (!sb->s_start) {
		journal->j_transaction_sequence = be32_to_cpu(sb->s_sequence) + 1;
		return 0;
	}
	err = do_one_pass(journal, &info, PASS_SCAN);
	if (!err)
		err = do_one_pass(journal, &info, PASS_REVOKE);
	if (!err)
		err = do_one_pass(journal, &info, PASS_REPLAY);
	// The end is skipped as well: with an end of 7 the journal goes on at 8, so leftover blocks of
	// the incomplete 7 cannot pass for new ones.
	journal->j_transaction_sequence = ++info.end_transaction;
	// The records sit in the table that j_revoke points to, which running transactions use next,
	// so they must be gone by then.
	jbd2_journal_clear_revoke(journal);
	err2 = sync_blockdev(journal->j_fs_dev);
	if (!err)
		err = err2;
	// sync_blockdev may leave the blocks in the device's volatile cache; the flush makes them
	// durable. Both steps run even after a failed pass, and the first error is the one returned.
	if (journal->j_flags & JBD2_BARRIER) {
		err2 = blkdev_issue_flush(journal->j_fs_dev, GFP_KERNEL, nullptr);
		if (!err)
			err = err2;
	}
	return err;
}
EXPORT_SYMBOL(jbd2_journal_recover);

// Runs the scan only to learn which ID to go on with; no logged block is written home.
int jbd2_journal_skip_recovery(journal_t *journal)
{
	struct recovery_info info = {};
	int err = do_one_pass(journal, &info, PASS_SCAN);
	if (err) {
		pr_err("JBD2: error %d scanning journal\n", err);
		++journal->j_transaction_sequence;
	} else {
		journal->j_transaction_sequence = ++info.end_transaction;
	}
	journal->j_tail = 0;
	return err;
}
EXPORT_SYMBOL(jbd2_journal_skip_recovery);
