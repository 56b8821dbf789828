// The quota tree of 1 KiB blocks inside a quota file: finding, placing and removing the entry
// of one id, the free-block and free-entry lists, and the walk to the next id in use. Every
// block number and link read from the file is checked against the file's block count
// before it is followed.
#include "dquot_internal.h"

#include <ombri/byteorder.h>
#include <ombri/dqblk_qtree.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Tree links use zero for no block, which works because block 0 holds the file's header and is
// never a tree or data block.
#define QT_TREEOFF 1 // the root block

static void le16_add_cpu(__le16 *var, int val) { *var = cpu_to_le16((u16)(le16_to_cpu(*var) + val)); }


// Treats the id as a number in base epb, the references per block, and returns its digit for this
// level, most significant at depth 0. With 1024 usable bytes epb is 256; in a tree of depth 4, id
// 1000 has the digits 0, 0, 3, 232, so depth 2 divides once and gives 3.
static unsigned int __get_index(struct qtree_mem_dqinfo *info, qid_t id, int depth)
{
	unsigned int epb = info->dqi_usable_bs >> 2;
	depth = info->dqi_qtree_depth - depth - 1;
	while (depth--)
		id /= epb;
	return id % epb;
}

static unsigned int get_index(struct qtree_mem_dqinfo *info, struct kqid qid, int depth)
{
	return __get_index(info, qid.id, depth);
}

// Entries that fit after the block's header, any remainder being left unused. A 16-byte header and
// 72-byte entries in 1024 bytes would give 1008 / 72 = 14.
static int qtree_dqstr_in_blk(struct qtree_mem_dqinfo *info)
{
	return (info->dqi_usable_bs - sizeof(struct qt_disk_dqdbheader)) / info->dqi_entry_size;
}

// GFP_NOFS keeps memory reclaim from calling back into the file system, which could deadlock on
// locks held around quota work. The caller frees the buffer.
static char *getdqbuf(size_t size)
{
	char *buf = (char *)kmalloc(size, GFP_NOFS);
	if (!buf)
		printk(KERN_WARNING "VFS: Not enough memory for quota buffers.\n");
	return buf;
}

static ssize_t read_blk(struct qtree_mem_dqinfo *info, unsigned int blk, char *buf)
{
	struct super_block *sb = info->dqi_sb;
	// Clearing first means that a short read, such as one past the end of the file, leaves zeros
	// rather than old heap contents. Callers therefore test only for a negative result.
	memset(buf, 0, info->dqi_usable_bs);
	return sb->s_op->quota_read(sb, info->dqi_type, buf, info->dqi_usable_bs,
				    (loff_t)blk << info->dqi_blocksize_bits);
}

// A short write becomes -EIO, so a result that isn't negative means the whole block was written.
// Success is a positive byte count, which callers that promise 0 have to convert.
static ssize_t write_blk(struct qtree_mem_dqinfo *info, unsigned int blk, char *buf)
{
	struct super_block *sb = info->dqi_sb;
	ssize_t ret = sb->s_op->quota_write(sb, info->dqi_type, buf, info->dqi_usable_bs,
					    (loff_t)blk << info->dqi_blocksize_bits);
	if (ret != (ssize_t)info->dqi_usable_bs) {
		quota_error(sb, "dquota write failed");
		if (ret >= 0)
			ret = -EIO;
	}
	return ret;
}

// Both bounds are inclusive.
static int do_check_range(struct super_block *sb, const char *val_name, unsigned int val, unsigned int min_val, unsigned int max_val)
{
	if (val < min_val || val > max_val) {
		__quota_error(sb, "do_check_range", "Getting %s %u out of range %u-%u", val_name, val, min_val,
			      max_val);
		return -EUCLEAN;
	}
	return 0;
}

// Run on a data or free block after reading it and before its links or count are used. Zero is
// accepted for either link because it ends a list.
static int check_dquot_block_header(struct qtree_mem_dqinfo *info, struct qt_disk_dqdbheader *dh)
{
	int err = do_check_range(info->dqi_sb, "dqdh_next_free", le32_to_cpu(dh->dqdh_next_free), 0,
				 info->dqi_blocks - 1);
	if (err)
		return err;
	err = do_check_range(info->dqi_sb, "dqdh_prev_free", le32_to_cpu(dh->dqdh_prev_free), 0,
			     info->dqi_blocks - 1);
	if (err)
		return err;
	// A block's count past what fits is a corrupt file, not a count to trust.
	return do_check_range(info->dqi_sb, "dqdh_entries", le16_to_cpu(dh->dqdh_entries), 0,
			      qtree_dqstr_in_blk(info));
}

// Takes a block off the free list, or grows the file by one.
static int get_free_dqblk(struct qtree_mem_dqinfo *info)
{
	char *buf = getdqbuf(info->dqi_usable_bs);
	struct qt_disk_dqdbheader *dh = (struct qt_disk_dqdbheader *)buf;
	int ret, blk;

	if (!buf)
		return -ENOMEM;
	if (info->dqi_free_blk) {
		// The list is last in, first out: the head is handed out and its successor takes its
		// place. The header check has to come first, since the successor's number becomes the next
		// head.
		blk = info->dqi_free_blk;
		ret = read_blk(info, blk, buf);
		if (ret < 0)
			goto out_buf;
		ret = check_dquot_block_header(info, dh);
		if (ret)
			goto out_buf;
		// A free list that leads back to itself would hand out one block twice.
		if (le32_to_cpu(dh->dqdh_next_free) == (u32)blk) {
			quota_error(info->dqi_sb, "Free block list loops at block %u", blk);
			ret = -EUCLEAN;
			goto out_buf;
		}
		info->dqi_free_blk = le32_to_cpu(dh->dqdh_next_free);
	} else {
		memset(buf, 0, info->dqi_usable_bs);
		// The zeroed block is written before the count grows, so a failed write leaves the count
		// as it was. With 7 blocks, numbered 0 to 6, block 7 is written, the count becomes 8 and 7
		// is returned.
		ret = write_blk(info, info->dqi_blocks, buf);
		if (ret < 0)
			goto out_buf;
		blk = info->dqi_blocks++;
	}
	// The list head and block count live in the in-memory info, which must be marked dirty to
	// reach the file.
	mark_info_dirty(info->dqi_sb, info->dqi_type);
	ret = blk;
out_buf:
	kfree(buf);
	return ret;
}

// Reuses the caller's buffer, overwriting its header. Other old contents may stay in the block,
// because both users of get_free_dqblk start again from a zeroed buffer.
static int put_free_dqblk(struct qtree_mem_dqinfo *info, char *buf, unsigned int blk)
{
	struct qt_disk_dqdbheader *dh = (struct qt_disk_dqdbheader *)buf;
	dh->dqdh_next_free = cpu_to_le32(info->dqi_free_blk);
	dh->dqdh_prev_free = cpu_to_le32(0);
	dh->dqdh_entries = cpu_to_le16(0);
	// The block is written before it becomes the head, so a failure leaves the list without it
	// instead of pointing at a block that has no valid link.
	int err = (int)write_blk(info, blk, buf);
	if (err < 0)
		return err;
	info->dqi_free_blk = blk;
	mark_info_dirty(info->dqi_sb, info->dqi_type);
	return 0;
}

// Unlinks a data block from the doubly linked list of blocks with room. The neighbours are
// rewritten one after the other through tmpbuf, while buf keeps the block itself.
static int remove_free_dqentry(struct qtree_mem_dqinfo *info, char *buf, unsigned int blk)
{
	char *tmpbuf = getdqbuf(info->dqi_usable_bs);
	struct qt_disk_dqdbheader *dh = (struct qt_disk_dqdbheader *)buf;
	unsigned int nextblk = le32_to_cpu(dh->dqdh_next_free);
	unsigned int prevblk = le32_to_cpu(dh->dqdh_prev_free);
	int err;

	if (!tmpbuf)
		return -ENOMEM;
	if (nextblk) {
		err = (int)read_blk(info, nextblk, tmpbuf);
		if (err < 0)
			goto out_buf;
		((struct qt_disk_dqdbheader *)tmpbuf)->dqdh_prev_free = dh->dqdh_prev_free;
		err = (int)write_blk(info, nextblk, tmpbuf);
		if (err < 0)
			goto out_buf;
	}
	if (prevblk) {
		err = (int)read_blk(info, prevblk, tmpbuf);
		if (err < 0)
			goto out_buf;
		((struct qt_disk_dqdbheader *)tmpbuf)->dqdh_next_free = dh->dqdh_next_free;
		err = (int)write_blk(info, prevblk, tmpbuf);
		if (err < 0)
			goto out_buf;
	} else {
		// No predecessor means that this block was the head, so the head moves to its successor,
		// or to zero if the list is now empty.
		info->dqi_free_entry = nextblk;
		mark_info_dirty(info->dqi_sb, info->dqi_type);
	}
	kfree(tmpbuf);
	// Also matters to the callers, which go on using buf and would otherwise write the old links
	// back.
	dh->dqdh_next_free = dh->dqdh_prev_free = cpu_to_le32(0);
	// By now neither the neighbours nor the head lead to this block, so the removal has taken
	// effect; a failed write is logged and success is still returned.
	if (write_blk(info, blk, buf) < 0)
		quota_error(info->dqi_sb, "Can't write block (%u) with free entries", blk);
	return 0;
out_buf:
	kfree(tmpbuf);
	return err;
}

// Puts the block at the head of the list. Its own header goes out first, then the old head's back
// link, and dqi_free_entry is changed last. Writing buf here also saves the caller's changes to
// its entries and count.
static int insert_free_dqentry(struct qtree_mem_dqinfo *info, char *buf, unsigned int blk)
{
	char *tmpbuf = getdqbuf(info->dqi_usable_bs);
	struct qt_disk_dqdbheader *dh = (struct qt_disk_dqdbheader *)buf;
	int err;

	if (!tmpbuf)
		return -ENOMEM;
	dh->dqdh_next_free = cpu_to_le32(info->dqi_free_entry);
	dh->dqdh_prev_free = cpu_to_le32(0);
	err = (int)write_blk(info, blk, buf);
	if (err < 0)
		goto out_buf;
	if (info->dqi_free_entry) {
		err = (int)read_blk(info, info->dqi_free_entry, tmpbuf);
		if (err < 0)
			goto out_buf;
		((struct qt_disk_dqdbheader *)tmpbuf)->dqdh_prev_free = cpu_to_le32(blk);
		err = (int)write_blk(info, info->dqi_free_entry, tmpbuf);
		if (err < 0)
			goto out_buf;
	}
	kfree(tmpbuf);
	info->dqi_free_entry = blk;
	mark_info_dirty(info->dqi_sb, info->dqi_type);
	return 0;
out_buf:
	kfree(tmpbuf);
	return err;
}

// A slot counts as free when every byte of it is zero, so a used entry must have at least one
// nonzero byte.
extern "C" int qtree_entry_unused(struct qtree_mem_dqinfo *info, char *disk)
{
	for (unsigned int i = 0; i < info->dqi_entry_size; i++)
		if (disk[i])
			return 0;
	return 1;
}

// Finds a free entry in a data block for the dquot; the data block's number or an error.
static unsigned int find_free_dqentry(struct qtree_mem_dqinfo *info, struct dquot *dquot, int *err)
{
	unsigned int blk, i;
	struct qt_disk_dqdbheader *dh;
	char *buf = getdqbuf(info->dqi_usable_bs);
	char *ddquot;

	*err = 0;
	if (!buf) {
		*err = -ENOMEM;
		return 0;
	}
	dh = (struct qt_disk_dqdbheader *)buf;
	// Blocks with room are filled before a new one is taken. The head of the list is enough, since
	// a block leaves the list when its last slot goes.
	if (info->dqi_free_entry) {
		blk = info->dqi_free_entry;
		*err = (int)read_blk(info, blk, buf);
		if (*err < 0)
			goto out_buf;
		*err = check_dquot_block_header(info, dh);
		if (*err)
			goto out_buf;
	} else {
		int b = get_free_dqblk(info);
		if (b < 0) {
			*err = b;
			kfree(buf);
			return 0;
		}
		blk = (unsigned int)b;
		memset(buf, 0, info->dqi_usable_bs);
		// The new block becomes the list's head; its links were zeroed above.
		info->dqi_free_entry = blk;
		mark_info_dirty(dquot->dq_sb, dquot->dq_id.type);
	}
	// The block is full after this entry: off the free-entry list.
	if (le16_to_cpu(dh->dqdh_entries) + 1 >= qtree_dqstr_in_blk(info)) {
		*err = remove_free_dqentry(info, buf, blk);
		if (*err < 0) {
			quota_error(dquot->dq_sb, "Can't remove block (%u) from entry free list", blk);
			goto out_buf;
		}
	}
	le16_add_cpu(&dh->dqdh_entries, 1);
	ddquot = buf + sizeof(struct qt_disk_dqdbheader);
	// The count says that there is room but not where, as deletions leave holes, so the slots are
	// scanned for the first unused one.
	for (i = 0; i < (unsigned int)qtree_dqstr_in_blk(info); i++) {
		if (qtree_entry_unused(info, ddquot))
			break;
		ddquot += info->dqi_entry_size;
	}
	if (i == (unsigned int)qtree_dqstr_in_blk(info)) {
		// The header's count and the slots disagree, so the file is inconsistent.
		quota_error(dquot->dq_sb, "Data block full but it shouldn't");
		*err = -EIO;
		goto out_buf;
	}
	*err = (int)write_blk(info, blk, buf);
	if (*err < 0) {
		quota_error(dquot->dq_sb, "Can't write quota data block %u", blk);
		goto out_buf;
	}
	// Remembers the entry's byte position in the file. Block 5 with 1 KiB blocks, a 16-byte
	// header, slot 2 and 72-byte entries gives 5120 + 16 + 144 = 5280. The entry's contents are
	// not written here; qtree_write_dquot does that.
	dquot->dq_off = ((loff_t)blk << info->dqi_blocksize_bits) + sizeof(struct qt_disk_dqdbheader) +
			i * info->dqi_entry_size;
	kfree(buf);
	return blk;
out_buf:
	kfree(buf);
	return 0;
}

// Descends one level per call, creating missing blocks on the way down and linking them on the way
// back up. A zero in treeblk asks for a new block, whose number is stored there for the parent to
// link.
static int do_insert_tree(struct qtree_mem_dqinfo *info, struct dquot *dquot, unsigned int *treeblk, int depth)
{
	char *buf = getdqbuf(info->dqi_usable_bs);
	int ret = 0, newson = 0, newact = 0;
	__le32 *ref;
	unsigned int newblk;

	if (!buf)
		return -ENOMEM;
	if (!*treeblk) {
		ret = get_free_dqblk(info);
		if (ret < 0)
			goto out_buf;
		*treeblk = ret;
		memset(buf, 0, info->dqi_usable_bs);
		newact = 1;
	} else {
		if (*treeblk >= info->dqi_blocks) {
			quota_error(dquot->dq_sb, "Getting block too big (%u >= %u)", *treeblk, info->dqi_blocks);
			ret = -EUCLEAN;
			goto out_buf;
		}
		ret = (int)read_blk(info, *treeblk, buf);
		if (ret < 0) {
			quota_error(dquot->dq_sb, "Can't read tree quota block %u", *treeblk);
			goto out_buf;
		}
	}
	ref = (__le32 *)buf;
	newblk = le32_to_cpu(ref[get_index(info, dquot->dq_id, depth)]);
	// Drops the byte count left by read_blk or the block number left by get_free_dqblk, so that
	// ret holds only a status from here on.
	ret = 0;
	if (!newblk)
		newson = 1;
	else if (newblk >= info->dqi_blocks) {
		quota_error(dquot->dq_sb, "Getting block too big (%u >= %u)", newblk, info->dqi_blocks);
		ret = -EUCLEAN;
		goto out_buf;
	}
	if (depth == (int)info->dqi_qtree_depth - 1) {
		// At the last level the reference leads to a data block. A dquot being inserted must not
		// have one yet, or its id would end up with two entries.
		if (newblk) {
			quota_error(dquot->dq_sb, "Inserting already present quota entry (block %u)",
				    le32_to_cpu(ref[get_index(info, dquot->dq_id, depth)]));
			ret = -EIO;
			goto out_buf;
		}
		newblk = find_free_dqentry(info, dquot, &ret);
	} else {
		ret = do_insert_tree(info, dquot, &newblk, depth + 1);
	}
	// The parent is written only after the level below has succeeded, so a link never reaches the
	// file before the block it names is ready. A reference that already existed needs no rewrite.
	if (newson && ret >= 0) {
		ref[get_index(info, dquot->dq_id, depth)] = cpu_to_le32(newblk);
		ret = (int)write_blk(info, *treeblk, buf);
		if (ret > 0)
			ret = 0;
	} else if (newact && ret < 0) {
		// A block newly taken at this level is still unlinked when the insertion fails further
		// down, so it goes back on the free list.
		put_free_dqblk(info, buf, *treeblk);
	}
out_buf:
	kfree(buf);
	return ret;
}

static int dq_insert_tree(struct qtree_mem_dqinfo *info, struct dquot *dquot)
{
	unsigned int tmp = QT_TREEOFF;
	if (info->dqi_blocks <= QT_TREEOFF) {
		quota_error(dquot->dq_sb, "Quota tree root isn't allocated!");
		return -EIO;
	}
	return do_insert_tree(info, dquot, &tmp, 0);
}

// Stores the dquot's values at its place in the file, first making a place if dq_off is zero. Once
// dq_off is set, later writes go straight to the entry without walking the tree.
extern "C" int qtree_write_dquot(struct qtree_mem_dqinfo *info, struct dquot *dquot)
{
	int type = dquot->dq_id.type;
	struct super_block *sb = dquot->dq_sb;
	ssize_t ret;
	char *ddquot = getdqbuf(info->dqi_entry_size);

	if (!ddquot)
		return -ENOMEM;
	if (!dquot->dq_off) {
		ret = dq_insert_tree(info, dquot);
		if (ret < 0) {
			quota_error(sb, "Error %zd occurred while creating quota", ret);
			kfree(ddquot);
			return (int)ret;
		}
	}
	// The lock gives a consistent set of limits and usage while they are converted. It is released
	// before the write, which may sleep.
	spin_lock(&dquot->dq_dqb_lock);
	info->dqi_ops->mem2disk_dqblk(ddquot, dquot);
	spin_unlock(&dquot->dq_dqb_lock);
	ret = sb->s_op->quota_write(sb, type, ddquot, info->dqi_entry_size, dquot->dq_off);
	if (ret != (ssize_t)info->dqi_entry_size) {
		quota_error(sb, "dquota write failed");
		// A short write without an error code is reported as lack of space.
		if (ret >= 0)
			ret = -ENOSPC;
	} else {
		ret = 0;
	}
	dqstats_inc(DQST_WRITES);
	kfree(ddquot);
	return (int)ret;
}

// Clears one entry and keeps the block on the right list: a block that becomes empty moves to the
// free-block list, one that was full returns to the free-entry list, and any other is simply
// written back.
static int free_dqentry(struct qtree_mem_dqinfo *info, struct dquot *dquot, unsigned int blk)
{
	struct qt_disk_dqdbheader *dh;
	char *buf = getdqbuf(info->dqi_usable_bs);
	int ret = 0;

	if (!buf)
		return -ENOMEM;
	// The tree and the remembered offset must name the same block, or the wrong entry would be
	// wiped. Offset 5280 with 1 KiB blocks belongs to block 5.
	if ((unsigned int)(dquot->dq_off >> info->dqi_blocksize_bits) != blk) {
		quota_error(dquot->dq_sb, "Quota structure has offset to other block (%u) than it should (%u)", blk,
			    (unsigned int)(dquot->dq_off >> info->dqi_blocksize_bits));
		ret = -EIO;
		goto out_buf;
	}
	ret = (int)read_blk(info, blk, buf);
	if (ret < 0) {
		quota_error(dquot->dq_sb, "Can't read quota data block %u", blk);
		goto out_buf;
	}
	dh = (struct qt_disk_dqdbheader *)buf;
	ret = check_dquot_block_header(info, dh);
	if (ret)
		goto out_buf;
	// Taking one from zero would wrap the 16-bit count to 65535.
	if (!le16_to_cpu(dh->dqdh_entries)) {
		quota_error(dquot->dq_sb, "Quota data block %u has no entries to free", blk);
		ret = -EUCLEAN;
		goto out_buf;
	}
	le16_add_cpu(&dh->dqdh_entries, -1);
	if (!le16_to_cpu(dh->dqdh_entries)) {
		ret = remove_free_dqentry(info, buf, blk);
		if (ret >= 0)
			ret = put_free_dqblk(info, buf, blk);
		if (ret < 0) {
			quota_error(dquot->dq_sb, "Can't move quota data block (%u) to free list", blk);
			goto out_buf;
		}
	} else {
		// Masking dq_off leaves the position within the block: 5280 & 1023 = 160. Zeroing the slot
		// is what marks it as unused.
		memset(buf + (dquot->dq_off & ((1 << info->dqi_blocksize_bits) - 1)), 0, info->dqi_entry_size);
		// With 14 slots this holds when the count drops from 14 to 13; below that the block is
		// already on the list, and a second insertion would corrupt its links.
		if (le16_to_cpu(dh->dqdh_entries) == qtree_dqstr_in_blk(info) - 1) {
			// The block was full: back on the free-entry list (which writes it).
			ret = insert_free_dqentry(info, buf, blk);
			if (ret < 0) {
				quota_error(dquot->dq_sb, "Can't insert quota data block (%u) to free entry list", blk);
				goto out_buf;
			}
		} else {
			ret = (int)write_blk(info, blk, buf);
			if (ret < 0) {
				quota_error(dquot->dq_sb, "Can't write quota data block %u", blk);
				goto out_buf;
			}
		}
	}
	// The dquot no longer has a place in the file, so a later write will insert it again.
	dquot->dq_off = 0;
	ret = 0;
out_buf:
	kfree(buf);
	return ret;
}

// Follows the id's references down, frees the entry at the bottom and prunes on the way back. A
// level that gives up its block sets blk to zero, which tells its parent to clear the reference.
static int remove_tree(struct qtree_mem_dqinfo *info, struct dquot *dquot, unsigned int *blk, int depth)
{
	char *buf = getdqbuf(info->dqi_usable_bs);
	int ret = 0;
	unsigned int newblk;
	__le32 *ref = (__le32 *)buf;

	if (!buf)
		return -ENOMEM;
	ret = (int)read_blk(info, *blk, buf);
	if (ret < 0) {
		quota_error(dquot->dq_sb, "Can't read quota data block %u", *blk);
		goto out_buf;
	}
	newblk = le32_to_cpu(ref[get_index(info, dquot->dq_id, depth)]);
	if (newblk < QT_TREEOFF || newblk >= info->dqi_blocks) {
		quota_error(dquot->dq_sb, "Getting block too big (%u >= %u)", newblk, info->dqi_blocks);
		ret = -EUCLEAN;
		goto out_buf;
	}
	if (depth == (int)info->dqi_qtree_depth - 1) {
		ret = free_dqentry(info, dquot, newblk);
		// The reference is dropped even if the data block still holds entries of other ids, since
		// each id has its own reference at the last level.
		newblk = 0;
	} else {
		ret = remove_tree(info, dquot, &newblk, depth + 1);
	}
	if (ret >= 0 && !newblk) {
		int i;
		ref[get_index(info, dquot->dq_id, depth)] = cpu_to_le32(0);
		// Looks for any reference still in use. Comparing with zero needs no byte order
		// conversion.
		for (i = 0; i < (int)(info->dqi_usable_bs >> 2) && !ref[i]; i++)
			;
		// An emptied tree block goes to the free list; the root always stays.
		if (i == (int)(info->dqi_usable_bs >> 2) && *blk != QT_TREEOFF) {
			put_free_dqblk(info, buf, *blk);
			*blk = 0;
		} else {
			ret = (int)write_blk(info, *blk, buf);
			if (ret < 0)
				quota_error(dquot->dq_sb, "Can't write quota tree block %u", *blk);
			else
				ret = 0;
		}
	}
out_buf:
	kfree(buf);
	return ret;
}

// An offset of zero means that the dquot has no entry in the file, so there is nothing to remove.
extern "C" int qtree_delete_dquot(struct qtree_mem_dqinfo *info, struct dquot *dquot)
{
	unsigned int tmp = QT_TREEOFF;
	if (!dquot->dq_off)
		return 0;
	return remove_tree(info, dquot, &tmp, 0);
}

// The tree leads only to the data block, which entries of several ids may share, so the slots are
// compared with the dquot through is_id. The result is the entry's byte offset in the file.
static loff_t find_block_dqentry(struct qtree_mem_dqinfo *info, struct dquot *dquot, unsigned int blk)
{
	char *buf = getdqbuf(info->dqi_usable_bs);
	loff_t ret = 0;
	int i;
	char *ddquot;

	if (!buf)
		return -ENOMEM;
	ret = read_blk(info, blk, buf);
	if (ret < 0) {
		quota_error(dquot->dq_sb, "Can't read quota tree block %u", blk);
		goto out_buf;
	}
	ddquot = buf + sizeof(struct qt_disk_dqdbheader);
	for (i = 0; i < qtree_dqstr_in_blk(info); i++) {
		if (info->dqi_ops->is_id(ddquot, dquot))
			break;
		ddquot += info->dqi_entry_size;
	}
	if (i == qtree_dqstr_in_blk(info)) {
		// The tree promised an entry that the block doesn't hold: an inconsistent file, not a
		// missing id.
		quota_error(dquot->dq_sb, "Quota for id %u referenced but not present", dquot->dq_id.id);
		ret = -EIO;
		goto out_buf;
	}
	ret = ((loff_t)blk << info->dqi_blocksize_bits) + sizeof(struct qt_disk_dqdbheader) + i * info->dqi_entry_size;
out_buf:
	kfree(buf);
	return ret;
}

static loff_t find_tree_dqentry(struct qtree_mem_dqinfo *info, struct dquot *dquot, unsigned int blk, int depth)
{
	char *buf = getdqbuf(info->dqi_usable_bs);
	loff_t ret = 0;
	__le32 *ref = (__le32 *)buf;

	if (!buf)
		return -ENOMEM;
	ret = read_blk(info, blk, buf);
	if (ret < 0) {
		quota_error(dquot->dq_sb, "Can't read quota tree block %u", blk);
		goto out_buf;
	}
	ret = 0;
	blk = le32_to_cpu(ref[get_index(info, dquot->dq_id, depth)]);
	// An empty reference at any level means that the id has no entry, which is reported as offset
	// 0 and not as an error.
	if (!blk)
		goto out_buf;
	// A reference back to the root or the header, or past the file, is corrupt.
	if (blk < QT_TREEOFF + 1 || blk >= info->dqi_blocks) {
		quota_error(dquot->dq_sb, "Getting block too big (%u >= %u)", blk, info->dqi_blocks);
		ret = -EUCLEAN;
		goto out_buf;
	}
	if (depth < (int)info->dqi_qtree_depth - 1)
		ret = find_tree_dqentry(info, dquot, blk, depth + 1);
	else
		ret = find_block_dqentry(info, dquot, blk);
out_buf:
	kfree(buf);
	return ret;
}

// A positive result is the entry's offset, zero means no entry and a negative value is an error.
// Zero is free for this because the start of the file belongs to its header.
static loff_t find_dqentry(struct qtree_mem_dqinfo *info, struct dquot *dquot)
{
	return find_tree_dqentry(info, dquot, QT_TREEOFF, 0);
}

// Loads limits and usage into the dquot. An id without an entry isn't an error: the dquot gets
// zeroed values and DQ_FAKE_B, and the call returns 0.
extern "C" int qtree_read_dquot(struct qtree_mem_dqinfo *info, struct dquot *dquot)
{
	int type = dquot->dq_id.type;
	struct super_block *sb = dquot->dq_sb;
	loff_t offset;
	char *ddquot;
	int ret = 0;

	// The type was turned off while we were on our way here.
	if (!sb_dqopt(sb)->files[type] && !(sb_dqopt(sb)->flags & DQUOT_QUOTA_SYS_FILE) &&
	    !sb_has_quota_loaded(sb, type)) {
		quota_error(sb, "Quota invalidated while reading!");
		return -EIO;
	}
	if (!dquot->dq_off) {
		offset = find_dqentry(info, dquot);
		if (offset <= 0) {
			if (offset < 0)
				quota_error(sb, "Can't read quota structure for id %u", dquot->dq_id.id);
			dquot->dq_off = 0;
			set_bit(DQ_FAKE_B, &dquot->dq_flags);
			memset(&dquot->dq_dqb, 0, sizeof(struct mem_dqblk));
			ret = (int)offset;
			goto out;
		}
		dquot->dq_off = offset;
	}
	ddquot = getdqbuf(info->dqi_entry_size);
	if (!ddquot)
		return -ENOMEM;
	ret = (int)sb->s_op->quota_read(sb, type, ddquot, info->dqi_entry_size, dquot->dq_off);
	// A short read can't be converted, so it becomes -EIO, and the dquot is left zeroed and marked
	// fake as when no entry was found.
	if (ret != (int)info->dqi_entry_size) {
		if (ret >= 0)
			ret = -EIO;
		quota_error(sb, "Error while reading quota structure for id %u", dquot->dq_id.id);
		set_bit(DQ_FAKE_B, &dquot->dq_flags);
		memset(&dquot->dq_dqb, 0, sizeof(struct mem_dqblk));
		kfree(ddquot);
		goto out;
	}
	spin_lock(&dquot->dq_dqb_lock);
	info->dqi_ops->disk2mem_dqblk(dquot, ddquot);
	// An entry without any limits marks the dquot as fake too, which lets qtree_release_dquot
	// delete the entry once the usage is gone.
	if (!dquot->dq_dqb.dqb_bhardlimit && !dquot->dq_dqb.dqb_bsoftlimit && !dquot->dq_dqb.dqb_ihardlimit &&
	    !dquot->dq_dqb.dqb_isoftlimit)
		set_bit(DQ_FAKE_B, &dquot->dq_flags);
	spin_unlock(&dquot->dq_dqb_lock);
	kfree(ddquot);
	ret = 0;
out:
	dqstats_inc(DQST_READS);
	return ret;
}

// The entry is removed only when it carries neither limits nor usage; nothing would be lost by
// recreating it as zeros later. Otherwise it stays in the file.
extern "C" int qtree_release_dquot(struct qtree_mem_dqinfo *info, struct dquot *dquot)
{
	if (test_bit(DQ_FAKE_B, &dquot->dq_flags) && !(dquot->dq_dqb.dqb_curinodes | dquot->dq_dqb.dqb_curspace))
		return qtree_delete_dquot(info, dquot);
	return 0;
}

static int find_next_id(struct qtree_mem_dqinfo *info, qid_t *id, unsigned int blk, int depth)
{
	char *buf = getdqbuf(info->dqi_usable_bs);
	__le32 *ref = (__le32 *)buf;
	ssize_t ret;
	unsigned int epb = info->dqi_usable_bs >> 2;
	unsigned int level_inc = 1;
	int i;

	if (!buf)
		return -ENOMEM;
	for (i = depth; i < (int)info->dqi_qtree_depth - 1; i++)
		level_inc *= epb;
	ret = read_blk(info, blk, buf);
	if (ret < 0) {
		quota_error(info->dqi_sb, "Can't read quota tree block %u", blk);
		goto out_buf;
	}
	for (i = __get_index(info, *id, depth); i < (int)epb; i++) {
		unsigned int blk_no = le32_to_cpu(ref[i]);
		if (blk_no == 0) {
			*id += level_inc;
			continue;
		}
		// Checked before the recursion below reads the block, as in the lookup of a single id.
		if (blk_no < QT_TREEOFF + 1 || blk_no >= info->dqi_blocks) {
			quota_error(info->dqi_sb, "Getting block too big (%u >= %u)", blk_no, info->dqi_blocks);
			ret = -EUCLEAN;
			goto out_buf;
		}
		// At the last level a nonzero reference already shows that the id has an entry, so the
		// data block isn't read.
		if (depth == (int)info->dqi_qtree_depth - 1) {
			ret = 0;
			goto out_buf;
		}
		ret = find_next_id(info, id, blk_no, depth + 1);
		// -ENOENT means only that the subtree below had nothing more, and the loop goes on to the
		// next reference. Success or a real error ends the search at every level.
		if (ret != -ENOENT)
			break;
	}
	if (i == (int)epb) {
		ret = -ENOENT;
		goto out_buf;
	}
out_buf:
	kfree(buf);
	return (int)ret;
}

// Works on a copy of the id, so the caller's qid stays unchanged when the search fails or finds
// nothing.
extern "C" int qtree_get_next_id(struct qtree_mem_dqinfo *info, struct kqid *qid)
{
	qid_t id = qid->id;
	int ret = find_next_id(info, &id, QT_TREEOFF, 0);
	if (ret < 0)
		return ret;
	*qid = make_kqid(nullptr, qid->type, id);
	return 0;
}
