// Changing ext4 directories: room for a name in a leaf, leaf splits by hash, the conversion
// of a full one-block directory to an indexed one, index-node splits and new index levels,
// growth by a block, deletion of an entry, the emptiness test, the first block of a new
// directory and the link count of directories with very many subdirectories. Every change
// runs inside the caller's handle.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sort.h>
#include <ombri/string.h>

#include "xattr.h"
#include "ext4_dir.h"
#include "ext4_extents.h"


namespace {

// Adding a name starts in ext4_add_name, which encrypts it where needed and hands it to
// add_stored_name; that tries inline storage, then the hash index, then the blocks in order.
// Entries land through find_dest_de, which looks for a gap, and place_entry, which fills it. The
// index path carries an array of frames, one per index level, and do_split and ext4_index_insert
// keep leaf and parent in step. A buffer needs journal write access before it is changed and must
// be marked dirty afterwards, and most errors travel back as negative codes or error pointers.
// Deletion folds a record into its neighbour, so gaps are reused by later insertions.
struct split_map_entry {
	u32 hash;
	u16 offs;
	u16 size;
};

unsigned csum_size_of(struct inode *dir) { return ext4_has_dir_csum(dir->i_sb) ? EXT4_DIR_TAIL_SIZE : 0; }

// Only logs: the error must still be passed on by the caller. Zero prints nothing, so a result can
// be handed over unchecked.
void std_error(struct super_block *sb, const char *where, int err)
{
	if (err)
		ext4_log(sb, KERN_ERR, "%s: error %d changing a directory", where, err);
}

// Count and limit lie over the hash field of a node's first element. That element therefore has no
// hash of its own, though its block number stays valid, and it is included in the count.
void dx_set_count(struct htree_entry *e, unsigned n) { ((struct htree_count_limit *)e)->count = cpu_to_le16((u16)n); }
void dx_set_limit(struct htree_entry *e, unsigned n) { ((struct htree_count_limit *)e)->limit = cpu_to_le16((u16)n); }
unsigned dx_get_count(struct htree_entry *e) { return le16_to_cpu(((struct htree_count_limit *)e)->count); }
unsigned dx_get_limit(struct htree_entry *e) { return le16_to_cpu(((struct htree_count_limit *)e)->limit); }
void dx_set_block(struct htree_entry *e, u32 b) { e->block = cpu_to_le32(b); }
void dx_set_hash(struct htree_entry *e, u32 h) { e->hash = cpu_to_le32(h); }

// Adds an element right behind the one the frame points at, which keeps the node sorted as long as
// the new hash belongs to the upper half of that element's block. The caller must hold write
// access to the node and mark it dirty.
void ext4_index_insert(struct htree_frame *frame, u32 hash, u32 block)
{
	struct htree_entry *entries = frame->entries, *old = frame->at, *nw = old + 1;
	unsigned count = dx_get_count(entries);
	// This only warns and the insertion goes on, so room has to be secured before the call.
	WARN_ON(count >= dx_get_limit(entries) || old >= entries + count);
	// With 5 elements and the frame at index 2, elements 3 and 4 move to 4 and 5, and the new one
	// takes index 3. The ranges overlap, hence memmove.
	memmove(nw + 1, nw, (char *)(entries + count) - (char *)nw);
	dx_set_hash(nw, hash);
	dx_set_block(nw, block);
	dx_set_count(entries, count + 1);
}

// Finds the first record with room for the name and changes nothing. The scan ends at that gap, so
// -EEXIST is reported only for an equal name lying before it; a result of 0 does not prove that
// the name is new to the block.
int find_dest_de(struct inode *dir, struct buffer_head *bh, char *buf, int buf_size, const struct qstr *name,
		 struct ext4_dirent **dest)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	unsigned reclen = ext4_dirent_space(name->len);
	unsigned offset = 0;
	auto *de = (struct ext4_dirent *)buf;
	// A record starting beyond this point could not hold the new entry even if it were free, so
	// the scan may stop here.
	char *top = buf + buf_size - reclen;
	while ((char *)de <= top) {
		if (ext4_check_entry(dir, nullptr, de, bh, buf, buf_size, offset))
			return -EFSCORRUPTED;
		if (de->inode && de->name_len == name->len && !memcmp(de->name, name->name, name->len))
			return -EEXIST;
		unsigned nlen = ext4_dirent_space(de->name_len);
		unsigned rlen = ext4_rec_len_from_disk(de->rec_len, bs);
		// A free record offers its whole length, a live one only what its own name leaves over. A
		// live record of 40 bytes whose name needs 16 offers 24.
		if ((de->inode ? rlen - nlen : rlen) >= reclen) {
			*dest = de;
			return 0;
		}
		de = (struct ext4_dirent *)((char *)de + rlen);
		offset += rlen;
	}
	return -ENOSPC;
}

// Writes the entry into a record that find_dest_de, or a caller that built or split the block, has
// found large enough; nothing is checked here again.
void place_entry(struct inode *dir, struct inode *inode, struct ext4_dirent *de, int buf_size,
		 const struct qstr *name)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	unsigned nlen = ext4_dirent_space(de->name_len);
	unsigned rlen = ext4_rec_len_from_disk(de->rec_len, bs);
	(void)buf_size;
	// A live record is cut in two: it keeps what its name needs and the rest becomes the new
	// entry. With 40 bytes and a need of 16, the old record shrinks to 16 and the new one gets 24,
	// so the records still cover the block without a hole.
	if (de->inode) {
		auto *de1 = (struct ext4_dirent *)((char *)de + nlen);
		de1->rec_len = ext4_rec_len_to_disk(rlen - nlen, bs);
		de->rec_len = ext4_rec_len_to_disk(nlen, bs);
		de = de1;
	}
	de->type_code = EXT4_FT_UNKNOWN;
	de->inode = cpu_to_le32((u32)inode->i_ino);
	if (ext4_has_filetype(dir->i_sb))
		de->type_code = ext4_type_of_mode(inode->i_mode);
	de->name_len = (u8)name->len;
	memcpy(de->name, name->name, name->len);
}

// Inserts into one block. With a null de the place is searched for and -ENOSPC tells the caller to
// split or move on; with a given de the search and its duplicate check are skipped. The reference
// on bh stays with the caller.
int add_dirent_to_buf(handle_t *handle, const struct qstr *name, struct inode *dir, struct inode *inode,
		      struct ext4_dirent *de, struct buffer_head *bh)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	int csum = (int)csum_size_of(dir);
	if (!de) {
		int err = find_dest_de(dir, bh, bh->b_data, (int)bs - csum, name, &de);
		if (err)
			return err;
	}
	// Asked for only once a place is known, so a full block is left out of the transaction by this
	// method.
	int err = ext4_journal_get_write_access(handle, bh);
	if (err) {
		std_error(dir->i_sb, __func__, err);
		return err;
	}
	place_entry(dir, inode, de, (int)bs - csum, name);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	if (!ext4_has_dir_index(dir->i_sb))
		ext4_clear_inode_flag(dir, EXT4_INDEX_FL);
	ext4_inc_dir_version(dir);
	ext4_mark_inode_dirty(handle, dir);
	err = ext4_handle_dirty_dirblock(handle, dir, bh);
	std_error(dir->i_sb, __func__, err);
	return 0;
}

// Sorts the split map by hash (stable enough: equal hashes stay adjacent).
void dx_sort_map(struct split_map_entry *map, unsigned count)
{
	// Needs at least one element, which do_split ensures by rejecting an empty map.
	struct split_map_entry *p, *q, *top = map + count - 1;
	unsigned more;
	// Comb sort: far-apart elements are swapped first, with the gap shrinking by 1.3 each round,
	// which leaves little for the bubble passes below.
	while (count > 2) {
		count = count * 10 / 13;
		// A gap of 9 or 10 is replaced by 11, so 14 elements start with 14 * 10 / 13 = 10 and thus
		// 11, then 8, 6, 4, 3, 2. For smaller values the unsigned subtraction wraps to a huge
		// number and the test fails.
		if (count - 9 < 2)
			count = 11;
		for (p = top, q = p - count; q >= map; p--, q--)
			if (p->hash < q->hash) {
				struct split_map_entry t = *q;
				*q = *p;
				*p = t;
			}
	}
	// Bubble passes run until one makes no swap; only this loop guarantees the final order.
	do {
		more = 0;
		q = top;
		while (q-- > map) {
			if (q[1].hash >= q[0].hash)
				continue;
			struct split_map_entry t = q[1];
			q[1] = q[0];
			q[0] = t;
			more = 1;
		}
	} while (more);
}

// Copies the mapped entries to `to`, each with its own length; the last one's address.
struct ext4_dirent *dx_move_dirents(struct inode *dir, char *from, char *to, struct split_map_entry *map,
				    int count, unsigned bs)
{
	unsigned rec_len = 0;
	while (count--) {
		// Offsets are kept in units of four bytes so that they fit 16 bits even in large blocks.
		auto *de = (struct ext4_dirent *)(from + (map->offs << 2));
		rec_len = ext4_dirent_space(de->name_len);
		memcpy(to, de, rec_len);
		((struct ext4_dirent *)to)->rec_len = ext4_rec_len_to_disk(rec_len, bs);
		// Marks the source record as free, which is how dx_pack_dirents later knows to leave it
		// out.
		de->inode = 0;
		map++;
		to += rec_len;
	}
	(void)dir;
	return (struct ext4_dirent *)(to - rec_len);
}

// Slides the live entries to the front of a block; the last one's address.
struct ext4_dirent *dx_pack_dirents(char *base, unsigned buf_size, unsigned bs)
{
	// When no live entry is left, prev still points at the base, so the caller has a record to
	// stretch over the block.
	auto *de = (struct ext4_dirent *)base, *prev = de, *to = de;
	char *top = base + buf_size;
	while ((char *)de < top) {
		// The successor must be read first: the lines below shorten the length of this record or
		// may overwrite it by the move.
		auto *next = ext4_next_entry(de, bs);
		if (de->inode && de->name_len) {
			unsigned rec_len = ext4_dirent_space(de->name_len);
			if (de > to)
				memmove(to, de, rec_len);
			to->rec_len = ext4_rec_len_to_disk(rec_len, bs);
			prev = to;
			to = (struct ext4_dirent *)((char *)to + rec_len);
		}
		de = next;
	}
	return prev;
}

// Stretches the last record up to end, where the checksum tail begins if there is one. The free
// space of a packed block thus belongs to its last entry, where find_dest_de can find it.
void set_last_reclen(struct ext4_dirent *de, char *base, unsigned end, unsigned bs)
{
	de->rec_len = ext4_rec_len_to_disk(end - (unsigned)((char *)de - base), bs);
}

} // namespace

extern "C" {

// Extends the directory by one block at its current end and stores the block's number in *block.
// The buffer comes back referenced and with write access in this handle; the caller fills it,
// marks it dirty and releases it.
struct buffer_head *ext4_append(handle_t *handle, struct inode *inode, u32 *block)
{
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	// A limit of 0 means none. Otherwise a directory that has reached the limit gets no further
	// block.
	if (fsi->max_dir_size_kb && ((u64)inode->i_size >> 10) >= fsi->max_dir_size_kb)
		return (struct buffer_head *)ERR_PTR(-ENOSPC);
	*block = (u32)(inode->i_size >> inode->i_blkbits);
	struct ext4_map_blocks map = {0, *block, 1, 0};
	// A lookup without handle or create flag, so it allocates nothing. Zero is the expected
	// answer, since no block should exist past the end.
	int err = ext4_map_blocks(nullptr, inode, &map, 0);
	if (err < 0)
		return (struct buffer_head *)ERR_PTR(err);
	if (err) {
		ext4_inode_error(inode, "Logical block already allocated");
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	struct buffer_head *bh = ext4_read_block(handle, inode, *block, EXT4_GET_BLOCKS_CREATE);
	if (IS_ERR(bh))
		return bh;
	inode->i_size += inode->i_sb->s_blocksize;
	EXT4_I(inode)->i_size_on_disk = inode->i_size;
	err = ext4_mark_inode_dirty(handle, inode);
	if (!err)
		err = ext4_journal_get_write_access(handle, bh);
	if (err) {
		brelse(bh);
		std_error(inode->i_sb, __func__, err);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}

// Moves the upper part of a full leaf, by hash, to a new block and enters that in the frame's
// index node, which must have room for one element. On success *bh is the half where the new name
// belongs and the result is its last record, holding the free space. On failure *bh has been
// released and set to null.
static struct ext4_dirent *do_split(handle_t *handle, struct inode *dir, struct buffer_head **bh,
				    struct htree_frame *frame, struct dx_hash_info *hinfo)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	unsigned csum = csum_size_of(dir);
	u32 newblock;
	struct buffer_head *bh2 = ext4_append(handle, dir, &newblock);
	struct ext4_dirent *de = nullptr, *de2;
	int err;
	if (IS_ERR(bh2)) {
		brelse(*bh);
		*bh = nullptr;
		return (struct ext4_dirent *)bh2;
	}
	err = ext4_journal_get_write_access(handle, *bh);
	if (!err)
		err = ext4_journal_get_write_access(handle, frame->bh);
	if (err)
		goto journal_error;
	{
		char *data1 = (*bh)->b_data, *data2 = bh2->b_data;
		// The map grows down from the end of the new block while nothing is copied yet.
		struct split_map_entry *map = (struct split_map_entry *)(data2 + bs);
		unsigned count = 0;
		char *base = data1, *top = data1 + bs - csum;
		auto *d = (struct ext4_dirent *)base;
		// Works on a copy because hashing overwrites the hash, and hinfo must keep that of the
		// name being added for the choice of half below.
		struct dx_hash_info h = *hinfo;
		while ((char *)d < top) {
			if (ext4_check_entry(dir, nullptr, d, *bh, base, (int)(bs - csum), (unsigned)((char *)d - base))) {
				err = -EFSCORRUPTED;
				goto fail;
			}
			if (d->name_len && d->inode) {
				ext4_dirhash_name(dir, d->name, d->name_len, &h);
				map--;
				map->hash = h.hash;
				map->offs = (u16)(((char *)d - base) >> 2);
				map->size = (u16)ext4_rec_len_from_disk(d->rec_len, bs);
				count++;
			}
			d = ext4_next_entry(d, bs);
		}
		// The leaf was reported full, so having no live entry means its records are damaged.
		if (!count) {
			err = -EFSCORRUPTED;
			goto fail;
		}
		dx_sort_map(map, count);
		unsigned size = 0, move = 0;
		int i;
		// Collects entries from the highest hash down until about half a block is reached. With
		// 4096-byte blocks and eight records of 512, four are taken; at the fifth, 2048 + 256
		// exceeds 2048 and the loop ends.
		for (i = (int)count - 1; i >= 0; i--) {
			if (size + map[i].size / 2 > bs / 2)
				break;
			size += map[i].size;
			move++;
		}
		// If the loop ran through, or stopped only at the first entry, the split is by number
		// instead; count - move could be 0 and would leave the lower block empty.
		unsigned split = (i > 0) ? count - move : count / 2;
		u32 hash2 = map[split].hash;
		// Set when equal hashes straddle the split. For 0x10, 0x20, 0x20, 0x30 split at 2, the
		// index receives 0x21: the low bit tells a lookup that the run began in the block before.
		int continued = split > 0 && hash2 == map[split - 1].hash;
		// Copy the map out of the new block's tail before the entries overwrite it.
		struct split_map_entry *saved =
			(struct split_map_entry *)kmalloc(sizeof(*saved) * count, GFP_NOFS);
		if (!saved) {
			err = -ENOMEM;
			goto fail;
		}
		memcpy(saved, map, sizeof(*saved) * count);
		memset(data2, 0, bs);
		de2 = dx_move_dirents(dir, data1, data2, saved + split, (int)(count - split), bs);
		kfree(saved);
		// Has to follow the move, which cleared the inode numbers of the entries that left.
		de = dx_pack_dirents(data1, bs - csum, bs);
		set_last_reclen(de, data1, bs - csum, bs);
		set_last_reclen(de2, data2, bs - csum, bs);
		if (csum) {
			ext4_init_dirent_tail(*bh, bs);
			ext4_init_dirent_tail(bh2, bs);
		}
		// The half for the new name goes to the caller and the other is marked dirty here. The
		// caller's half is marked dirty by add_dirent_to_buf, which must therefore follow a
		// successful split.
		if (hinfo->hash >= hash2) {
			struct buffer_head *t = *bh;
			*bh = bh2;
			bh2 = t;
			de = de2;
		}
		// The new block holds the upper hashes whichever way the buffers were swapped, so its
		// number is the one to enter.
		ext4_index_insert(frame, hash2 + (u32)continued, newblock);
		err = ext4_handle_dirty_dirblock(handle, dir, bh2);
		if (err)
			goto journal_error;
		err = ext4_handle_dirty_dx_node(handle, dir, frame->bh);
		if (err)
			goto journal_error;
		brelse(bh2);
		return de;
	}
journal_error:
	std_error(dir->i_sb, __func__, err);
fail:
	brelse(*bh);
	brelse(bh2);
	*bh = nullptr;
	return (struct ext4_dirent *)ERR_PTR(err);
}

// Moves all entries behind ".." to a new block, rebuilds block 0 as the index root over it, and
// splits that full leaf at once to make room for the name. The caller's reference on bh is taken
// over and released on every path.
static int make_indexed_dir(handle_t *handle, const struct qstr *name, struct inode *dir, struct inode *inode,
			    struct buffer_head *bh)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	unsigned csum = csum_size_of(dir);
	struct buffer_head *bh2;
	struct htree_frame frames[EXT4_HTREE_LEVEL] = {};
	struct dx_hash_info hinfo;
	u32 block;
	int retval = ext4_journal_get_write_access(handle, bh);
	if (retval) {
		std_error(dir->i_sb, __func__, retval);
		brelse(bh);
		return retval;
	}
	auto *root_dot = (struct ext4_dirent *)bh->b_data;
	auto *fde = ext4_next_entry(root_dot, bs);
	auto *de = ext4_next_entry(fde, bs);
	if ((char *)de >= bh->b_data + bs) {
		ext4_inode_error(dir, "invalid rec_len for '..'");
		brelse(bh);
		return -EFSCORRUPTED;
	}
	// With 4096-byte blocks, a 12-byte tail and two leading records of 12 bytes each, 4096 - 12 -
	// 24 = 4060 bytes move.
	unsigned len = (unsigned)(bh->b_data + bs - csum - (char *)de);
	bh2 = ext4_append(handle, dir, &block);
	if (IS_ERR(bh2)) {
		brelse(bh);
		return (int)PTR_ERR(bh2);
	}
	ext4_set_inode_flag(dir, EXT4_INDEX_FL);
	{
		char *data2 = bh2->b_data;
		memcpy(data2, de, len);
		memset(data2 + len, 0, bs - len);
		auto *d = (struct ext4_dirent *)data2;
		char *top = data2 + len;
		struct ext4_dirent *last = d;
		// Stops at the last record instead of passing it, because that one has to be lengthened.
		while ((char *)(ext4_next_entry(d, bs)) < top) {
			if (ext4_check_entry(dir, nullptr, d, bh2, data2, (int)len, (unsigned)((char *)d - data2))) {
				brelse(bh2);
				brelse(bh);
				ext4_mark_inode_dirty(handle, dir);
				return -EFSCORRUPTED;
			}
			d = ext4_next_entry(d, bs);
		}
		last = d;
		// The copy begins at offset 0, so the space "." and ".." took in the old block is added to
		// the last record: in the example it now ends at 4084 instead of 4060.
		set_last_reclen(last, data2, bs - csum, bs);
		if (csum)
			ext4_init_dirent_tail(bh2, bs);
	}
	// Block 0 becomes the root: ".." covers the rest, then the info and one element.
	fde->rec_len = ext4_rec_len_to_disk(bs - 12, bs);
	// The header and name of ".." take 12 bytes; what follows is hidden inside its long record, so
	// a reader going from record to record steps over the index. Behind the 12 bytes of "." this
	// is offset 24, which dx_add_entry relies on.
	auto *info = (struct htree_root_info *)((char *)fde + 12);
	memset(info, 0, sizeof(*info));
	info->info_size = sizeof(*info);
	info->hash_kind = (u8)EXT4_SB(dir->i_sb)->def_hash_version;
	auto *entries = (struct htree_entry *)((char *)info + sizeof(*info));
	dx_set_block(entries, 1);
	dx_set_count(entries, 1);
	dx_set_limit(entries, ext4_dx_root_limit(dir));
	ext4_dir_hash_setup(dir, &hinfo, info->hash_kind);
	ext4_dirhash_name(dir, (const char *)name->name, (int)name->len, &hinfo);
	// From here the root buffer belongs to the frame and is released by dx_release.
	frames[0].entries = entries;
	frames[0].at = entries;
	frames[0].bh = bh;
	retval = ext4_handle_dirty_dx_node(handle, dir, bh);
	if (!retval)
		retval = ext4_handle_dirty_dirblock(handle, dir, bh2);
	if (retval) {
		std_error(dir->i_sb, __func__, retval);
		brelse(bh2);
		dx_release(frames);
		ext4_mark_inode_dirty(handle, dir);
		return retval;
	}
	de = do_split(handle, dir, &bh2, frames, &hinfo);
	if (IS_ERR(de)) {
		retval = (int)PTR_ERR(de);
	} else {
		retval = add_dirent_to_buf(handle, name, dir, inode, de, bh2);
	}
	// The split may have exchanged this buffer or set it to null after a failure; brelse accepts
	// null.
	brelse(bh2);
	dx_release(frames);
	ext4_mark_inode_dirty(handle, dir);
	return retval;
}

// Tries the leaf the index leads to, splits it if its index node has room, and otherwise first
// makes room in the index. Each pass splits one index node or adds one level, then probes again
// where the path is no longer usable.
static int dx_add_entry(handle_t *handle, const struct qstr *name, struct inode *dir, struct inode *inode)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	struct htree_frame frames[EXT4_HTREE_LEVEL], *frame;
	struct dx_hash_info hinfo;
	int err;
	bool restart;
again:
	restart = false;
	hinfo.hash_version = -1;
	hinfo.seed = nullptr;
	frame = dx_probe(name, dir, &hinfo, frames);
	if (IS_ERR(frame))
		return (int)PTR_ERR(frame);
	{
		struct htree_entry *entries = frame->entries, *at = frame->at;
		struct buffer_head *bh = ext4_load_dir_block(dir, dx_entry_block(at), DIRENT_HTREE);
		struct ext4_dirent *de;
		if (IS_ERR(bh)) {
			err = (int)PTR_ERR(bh);
			bh = nullptr;
			goto cleanup;
		}
		err = ext4_journal_get_write_access(handle, bh);
		if (err) {
			brelse(bh);
			goto journal_error;
		}
		err = add_dirent_to_buf(handle, name, dir, inode, nullptr, bh);
		// Success, a duplicate name and real errors all end here; only a full leaf goes on to a
		// split.
		if (err != -ENOSPC) {
			brelse(bh);
			goto cleanup;
		}
		// A leaf split adds one element to the index node, so a free slot there is needed
		// beforehand.
		if (dx_get_count(entries) < dx_get_limit(entries)) {
			de = do_split(handle, dir, &bh, frame, &hinfo);
			if (IS_ERR(de)) {
				err = (int)PTR_ERR(de);
				goto cleanup;
			}
			err = add_dirent_to_buf(handle, name, dir, inode, de, bh);
			brelse(bh);
			goto cleanup;
		}
		brelse(bh);
		// The leaf's index block is full: find the lowest level above with room.
		int levels = (int)(frame - frames);
		struct htree_frame *f = frame;
		// Climbs until the parent of f has room, or f is the root. With a free slot in the root
		// but both levels below full, f stops at the upper one; the lower is split in the next
		// pass, hence the restart.
		while (f > frames) {
			if (dx_get_count((f - 1)->entries) < dx_get_limit((f - 1)->entries))
				break;
			f--;
			restart = true;
		}
		entries = f->entries;
		if (f == frames && dx_get_count(entries) >= dx_get_limit(entries)) {
			int maxl = ext4_has_incompat(dir->i_sb, EXT4_FEATURE_INCOMPAT_LARGE_DIR) ? EXT4_HTREE_LEVEL
												 : EXT4_HTREE_LEVEL_COMPAT;
			// levels counts from 0, so growth would give levels + 2. With a maximum of 2, a lone
			// root may grow once, and at levels = 1 the directory is full.
			if (levels + 1 >= maxl) {
				ext4_warn(dir->i_sb, "Directory (ino: %lu) index full, reach max htree level :%d",
					  dir->i_ino, levels + 1);
				if (!ext4_has_incompat(dir->i_sb, EXT4_FEATURE_INCOMPAT_LARGE_DIR))
					ext4_warn(dir->i_sb, "Large directory feature is not enabled on this filesystem");
				err = -ENOSPC;
				goto cleanup;
			}
		}
		u32 newblock;
		struct buffer_head *bh2 = ext4_append(handle, dir, &newblock);
		if (IS_ERR(bh2)) {
			err = (int)PTR_ERR(bh2);
			goto cleanup;
		}
		auto *node2 = (struct ext4_dirent *)bh2->b_data;
		memset(node2, 0, bs);
		// The node begins with a free record spanning the whole block, so code that reads it as
		// plain entries finds it empty. The elements follow that 8-byte header.
		node2->rec_len = ext4_rec_len_to_disk(bs, bs);
		struct htree_entry *entries2 = (struct htree_entry *)(bh2->b_data + 8);
		err = ext4_journal_get_write_access(handle, f->bh);
		if (err) {
			brelse(bh2);
			goto journal_error;
		}
		unsigned icount = dx_get_count(entries);
		if (f > frames) {
			// Split this index node into two under its parent.
			unsigned icount1 = icount / 2, icount2 = icount - icount1;
			// The hash must go to the parent: in the new node its place is taken by count and
			// limit.
			u32 hash2 = dx_entry_hash(entries + icount1);
			err = ext4_journal_get_write_access(handle, (f - 1)->bh);
			if (err) {
				brelse(bh2);
				goto journal_error;
			}
			memcpy(entries2, entries + icount1, icount2 * sizeof(struct htree_entry));
			dx_set_count(entries, icount1);
			dx_set_count(entries2, icount2);
			dx_set_limit(entries2, ext4_dx_node_limit(dir));
			// The frame follows its element. With 10 elements halved at 5, index 7 becomes index 2
			// of the new node, and the buffers change places so that f->bh matches f->entries.
			if (f->at - entries >= (long)icount1) {
				f->at = entries2 + (f->at - entries - icount1);
				f->entries = entries2;
				struct buffer_head *t = f->bh;
				f->bh = bh2;
				bh2 = t;
			}
			ext4_index_insert(f - 1, hash2, newblock);
			err = ext4_handle_dirty_dx_node(handle, dir, bh2);
			if (!err)
				err = ext4_handle_dirty_dx_node(handle, dir, (f - 1)->bh);
			if (!err)
				err = ext4_handle_dirty_dx_node(handle, dir, f->bh);
			brelse(bh2);
			if (err)
				goto journal_error;
			// The path in the frames is still correct and the node now has room, so the leaf can
			// be split without a new probe. Its buffer was released above and is loaded again.
			if (!restart && f == frame) {
				struct buffer_head *lbh = ext4_load_dir_block(dir, dx_entry_block(frame->at), DIRENT_HTREE);
				if (IS_ERR(lbh)) {
					err = (int)PTR_ERR(lbh);
					goto cleanup;
				}
				de = do_split(handle, dir, &lbh, frame, &hinfo);
				if (IS_ERR(de)) {
					err = (int)PTR_ERR(de);
					goto cleanup;
				}
				err = add_dirent_to_buf(handle, name, dir, inode, de, lbh);
				brelse(lbh);
				goto cleanup;
			}
			restart = true;
		} else {
			// A new level: the root's elements move into the new node.
			memcpy(entries2, entries, icount * sizeof(struct htree_entry));
			// The copy brought the root's count, which is right, and the root's limit, which is
			// not the one for an inner node.
			dx_set_limit(entries2, ext4_dx_node_limit(dir));
			// The root keeps a single element that leads to the new node, and the depth in its
			// header must grow in the same transaction or lookups would take the node for a leaf.
			// The frames no longer match the tree, so the probe is repeated.
			dx_set_count(entries, 1);
			dx_set_block(entries + 0, newblock);
			auto *info = (struct htree_root_info *)(frames[0].bh->b_data + 24);
			info->index_depth++;
			err = ext4_handle_dirty_dx_node(handle, dir, frames[0].bh);
			if (!err)
				err = ext4_handle_dirty_dx_node(handle, dir, bh2);
			brelse(bh2);
			if (err)
				goto journal_error;
			restart = true;
		}
		goto cleanup;
	}
journal_error:
	std_error(dir->i_sb, __func__, err);
cleanup:
	dx_release(frames);
	// The frames are released before every new probe, and an error ends the loop even if a restart
	// was wanted.
	if (restart && err == 0)
		goto again;
	return err;
}

static int add_stored_name(handle_t *handle, struct inode *dir, const struct qstr *name, struct inode *inode);

int ext4_add_name(handle_t *handle, struct inode *dir, const struct qstr *name, struct inode *inode)
{
	if (!(dir->i_flags & S_ENCRYPTED))
		return add_stored_name(handle, dir, name, inode);
	// An encrypted directory stores the name encrypted under its key, for an inode of its
	// own policy.
	int err = ext4_encrypted_create_check(dir, inode->i_mode);
	if (err)
		return err;
	// Linking an inode with a different encryption policy into this directory is refused before
	// anything is changed.
	if (!fscrypt_has_permitted_context(dir, inode))
		return -EXDEV;
	struct fscrypt_name fname;
	err = fscrypt_setup_filename(dir, name, 0, &fname);
	if (err)
		return err;
	struct qstr stored = QSTR_INIT((const char *)fname.disk_name.name, fname.disk_name.len);
	err = add_stored_name(handle, dir, &stored, inode);
	// The stored name points into fname, so it is freed only after the insertion, whether that
	// succeeded or not.
	fscrypt_free_filename(&fname);
	return err;
}

// Takes the name exactly as it will lie on disk. Every success through the out label marks the
// inode as newly entered; the early returns are failures.
static int add_stored_name(handle_t *handle, struct inode *dir, const struct qstr *name, struct inode *inode)
{
	struct super_block *sb = dir->i_sb;
	unsigned bs = (unsigned)sb->s_blocksize;
	unsigned csum = csum_size_of(dir);
	bool fallback = false;
	int retval;
	if (!name->len)
		return -EINVAL;
	if (ext4_inode_flags(dir) & EXT4_INLINE_DATA_FL) {
		// 1: stored in the record; 0: the directory has its block 0 now.
		retval = ext4_inline_add_entry(handle, name, dir, inode);
		if (retval < 0)
			return retval;
		if (retval == 1) {
			retval = 0;
			goto out;
		}
		// If the flag survived the conversion, the code below would treat inline data as blocks.
		if (ext4_inode_flags(dir) & EXT4_INLINE_DATA_FL)
			return -EFSCORRUPTED;
	}
	if (ext4_dir_indexed(dir)) {
		retval = dx_add_entry(handle, name, dir, inode);
		if (retval != ERR_BAD_DX_DIR)
			goto out;
		// With directory checksums a bad index is reported as corruption. Without them the index
		// flag is dropped and the name goes in by a linear scan.
		if (ext4_has_dir_csum(sb)) {
			ext4_inode_error(dir, "Directory has corrupted htree index.");
			return -EFSCORRUPTED;
		}
		ext4_clear_inode_flag(dir, EXT4_INDEX_FL);
		fallback = true;
		ext4_mark_inode_dirty(handle, dir);
	}
	{
		u32 blocks = (u32)(dir->i_size >> dir->i_blkbits);
		struct buffer_head *bh;
		for (u32 block = 0; block < blocks; block++) {
			bh = ext4_load_dir_block(dir, block, DIRENT);
			// A hole in the directory is filled with a fresh block, which is then set up like an
			// appended one.
			if (!bh) {
				bh = ext4_read_block(handle, dir, block, EXT4_GET_BLOCKS_CREATE);
				if (IS_ERR(bh))
					return (int)PTR_ERR(bh);
				goto fill_new;
			}
			if (IS_ERR(bh))
				return (int)PTR_ERR(bh);
			retval = add_dirent_to_buf(handle, name, dir, inode, nullptr, bh);
			if (retval != -ENOSPC) {
				brelse(bh);
				goto out;
			}
			// A full one-block directory gets an index instead of a second plain block, but not
			// after its index was just given up. make_indexed_dir releases bh.
			if (blocks == 1 && !fallback && ext4_has_dir_index(sb)) {
				retval = make_indexed_dir(handle, name, dir, inode, bh);
				goto out;
			}
			brelse(bh);
		}
		u32 block;
		bh = ext4_append(handle, dir, &block);
		if (IS_ERR(bh))
			return (int)PTR_ERR(bh);
	fill_new: {
		// A block from ext4_append already has this access, but one that filled a hole does not.
		retval = ext4_journal_get_write_access(handle, bh);
		if (retval) {
			brelse(bh);
			return retval;
		}
		auto *de = (struct ext4_dirent *)bh->b_data;
		memset(bh->b_data, 0, bs);
		de->inode = 0;
		// One free record covers the block up to the tail, so the name can be placed directly
		// without a search.
		de->rec_len = ext4_rec_len_to_disk(bs - csum, bs);
		if (csum)
			ext4_init_dirent_tail(bh, bs);
		retval = add_dirent_to_buf(handle, name, dir, inode, de, bh);
		brelse(bh);
	}
	}
out:
	if (retval == 0)
		ext4_set_inode_state(inode, EXT4_STATE_NEWENTRY);
	return retval;
}

int ext4_find_dest_de(struct inode *dir, struct buffer_head *bh, char *buf, int buf_size, const struct qstr *name,
		      struct ext4_dirent **dest)
{
	return find_dest_de(dir, bh, buf, buf_size, name, dest);
}

void ext4_place_entry(struct inode *dir, struct inode *inode, struct ext4_dirent *de, int buf_size,
		      const struct qstr *name)
{
	place_entry(dir, inode, de, buf_size, name);
}

int ext4_add_entry(handle_t *handle, struct dentry *dentry, struct inode *inode)
{
	return ext4_add_name(handle, d_inode(dentry->d_parent), &dentry->d_name, inode);
}

// Walks to the entry because a record does not know its predecessor. de_del must point into
// entry_buf, as it is found by address; if it is not met the result is -ENOENT. The caller handles
// journaling.
int ext4_generic_delete_entry(struct inode *dir, struct ext4_dirent *de_del, struct buffer_head *bh, void *entry_buf,
			      int buf_size, int csum_size)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	struct ext4_dirent *de = (struct ext4_dirent *)entry_buf, *pde = nullptr;
	int i = 0;
	while (i < buf_size - csum_size) {
		if (ext4_check_entry(dir, nullptr, de, bh, (char *)entry_buf, buf_size, (unsigned)i))
			return -EFSCORRUPTED;
		if (de == de_del) {
			// The predecessor absorbs the record: lengths 16 and 24 become 40, and the deleted
			// bytes are skipped from then on. The first record has none before it, so it stays as
			// a free record with inode 0.
			if (pde)
				pde->rec_len = ext4_rec_len_to_disk(ext4_rec_len_from_disk(pde->rec_len, bs) +
									    ext4_rec_len_from_disk(de->rec_len, bs),
								    bs);
			else
				de->inode = 0;
			ext4_inc_dir_version(dir);
			return 0;
		}
		i += (int)ext4_rec_len_from_disk(de->rec_len, bs);
		pde = de;
		de = ext4_next_entry(de, bs);
	}
	return -ENOENT;
}

int ext4_delete_entry(handle_t *handle, struct inode *dir, struct ext4_dirent *de_del, struct buffer_head *bh)
{
	if (ext4_inode_flags(dir) & EXT4_INLINE_DATA_FL) {
		int has_inline = 1;
		int err = ext4_delete_inline_entry(handle, dir, de_del, bh, &has_inline);
		if (has_inline)
			return err;
		return -EFSCORRUPTED;
	}
	int err = ext4_journal_get_write_access(handle, bh);
	if (!err)
		err = ext4_generic_delete_entry(dir, de_del, bh, bh->b_data, (int)dir->i_sb->s_blocksize,
						(int)csum_size_of(dir));
	if (!err)
		err = ext4_handle_dirty_dirblock(handle, dir, bh);
	// A missing entry is returned but not logged as a failure of the filesystem.
	if (err && err != -ENOENT)
		std_error(dir->i_sb, __func__, err);
	return err;
}

// Whether a directory holds nothing but "." and "..". A directory that cannot be read in
// full, or whose first two entries are not what they must be, is reported and counted as
// not empty: removing it would strand whatever its unread entries name.
bool ext4_empty_dir(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned bs = (unsigned)sb->s_blocksize;
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) {
		int has_inline = 1;
		bool empty = empty_inline_dir(inode, &has_inline);
		return has_inline && empty;
	}
	if (inode->i_size < (loff_t)(ext4_dirent_space(1) + ext4_dirent_space(2))) {
		ext4_inode_error(inode, "invalid size");
		return false;
	}
	struct buffer_head *bh = ext4_load_dir_block(inode, 0, DIRENT_HTREE);
	if (IS_ERR(bh))
		return false;
	auto *de = (struct ext4_dirent *)bh->b_data;
	if (ext4_check_entry(inode, nullptr, de, bh, bh->b_data, (int)bs, 0) ||
	    le32_to_cpu(de->inode) != inode->i_ino || de->name_len != 1 || de->name[0] != '.') {
		ext4_warn(sb, "inode #%lu: comm %s: directory missing '.'", inode->i_ino, current->comm);
		brelse(bh);
		return false;
	}
	unsigned offset = ext4_rec_len_from_disk(de->rec_len, bs);
	de = (struct ext4_dirent *)(bh->b_data + offset);
	if (ext4_check_entry(inode, nullptr, de, bh, bh->b_data, (int)bs, offset) || !de->inode ||
	    de->name_len != 2 || de->name[0] != '.' || de->name[1] != '.') {
		ext4_warn(sb, "inode #%lu: comm %s: directory missing '..'", inode->i_ino, current->comm);
		brelse(bh);
		return false;
	}
	offset += ext4_rec_len_from_disk(de->rec_len, bs);
	while (offset < inode->i_size) {
		// At each block boundary the next block is loaded. A hole counts as empty, and since the
		// offset then lands on another boundary, the null buffer is replaced before it is used.
		if (!(offset & (bs - 1))) {
			unsigned lblock = offset >> inode->i_blkbits;
			brelse(bh);
			bh = ext4_load_dir_block(inode, lblock, EITHER);
			if (bh == nullptr) {
				offset += bs;
				continue;
			}
			if (IS_ERR(bh))
				return false;
		}
		de = (struct ext4_dirent *)(bh->b_data + (offset & (bs - 1)));
		// One entry in use settles the answer, and so does a damaged one, whose length could not
		// be trusted for the next step.
		if (ext4_check_entry(inode, nullptr, de, bh, bh->b_data, (int)bs, offset) || le32_to_cpu(de->inode)) {
			brelse(bh);
			return false;
		}
		offset += ext4_rec_len_from_disk(de->rec_len, bs);
	}
	brelse(bh);
	return true;
}

// Writes the first two entries into a block and returns the second. parent is already in disk byte
// order, and dotdot_len lets the caller decide how much of the block ".." covers.
struct ext4_dirent *ext4_make_dot_entries(struct inode *inode, char *block, __le32 parent, unsigned dotdot_len)
{
	unsigned bs = (unsigned)inode->i_sb->s_blocksize;
	bool ft = ext4_has_filetype(inode->i_sb);
	auto *de = (struct ext4_dirent *)block;
	de->inode = cpu_to_le32((u32)inode->i_ino);
	de->name_len = 1;
	// Has to be set before ext4_next_entry, which finds the second record through this length.
	de->rec_len = ext4_rec_len_to_disk(ext4_dirent_space(1), bs);
	de->name[0] = '.';
	de->type_code = ft ? EXT4_FT_DIR : 0;
	de = ext4_next_entry(de, bs);
	de->inode = parent;
	de->rec_len = ext4_rec_len_to_disk(dotdot_len, bs);
	de->name_len = 2;
	de->name[0] = de->name[1] = '.';
	de->type_code = ft ? EXT4_FT_DIR : 0;
	return de;
}

int ext4_fill_new_dir(handle_t *handle, struct inode *dir, struct inode *inode)
{
	unsigned bs = (unsigned)inode->i_sb->s_blocksize;
	unsigned csum = csum_size_of(inode);
	u32 block = 0;
	// ext4_append takes the block number from the size, so zero makes it allocate block 0.
	inode->i_size = 0;
	struct buffer_head *bh = ext4_append(handle, inode, &block);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	memset(bh->b_data, 0, bs);
	// With 4096-byte blocks and a 12-byte tail, ".." gets 4096 - 12 - 12 = 4072 bytes and ends at
	// 4084, where the tail starts.
	ext4_make_dot_entries(inode, bh->b_data, cpu_to_le32((u32)dir->i_ino), bs - ext4_dirent_space(1) - csum);
	// One link is the parent's entry, the other the directory's own ".".
	set_nlink(inode, 2);
	if (csum)
		ext4_init_dirent_tail(bh, bs);
	int err = ext4_handle_dirty_dirblock(handle, inode, bh);
	if (!err)
		set_buffer_verified(bh);
	brelse(bh);
	return err;
}

// Above the maximum an indexed directory's count becomes 1, meaning no longer counted. The test
// for 2 keeps it there: the next subdirectory raises 1 to 2, which is set back to 1.
void ext4_dir_link_inc(struct inode *inode)
{
	inc_nlink(inode);
	if (ext4_dir_indexed(inode) && (inode->i_nlink > EXT4_DIR_LINK_MAX || inode->i_nlink == 2))
		set_nlink(inode, 1);
}

// A directory at 2 or below is left alone, so the uncounted value 1 never falls to 0 here; from 3
// it drops to 2. Other inodes lose a link each time.
void ext4_dir_link_drop(struct inode *inode)
{
	if (!S_ISDIR(inode->i_mode) || inode->i_nlink > 2)
		drop_nlink(inode);
}

} // extern "C"
