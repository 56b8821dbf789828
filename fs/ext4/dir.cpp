// Listing ext4 directories: the linear reader, whose position is a byte offset, and the
// reader in hash order for indexed (and one-block) directories, whose position is a cookie
// made of the hash pair. The hash-order reader caches the names of one run of leaves in a
// tree ordered by hash; names with one hash pair hang off the first as a chain.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/rbtree.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "xattr.h"
#include "ext4_dir.h"
#include "ext4_extents.h"

#if defined(TIF_32BIT)
// True for a 32-bit task on a 64-bit kernel, whose directory positions must fit in 32 bits.
#define ext4_compat_caller() test_thread_flag(TIF_32BIT)
#else
#define ext4_compat_caller() false
#endif

namespace {

// One cached directory entry, allocated together with its name. Only the first entry of a hash
// pair is linked into the tree; the others hang on next and are freed along with it.
struct htree_cached_name {
	u32 hash;
	u32 minor_hash;
	struct rb_node rb_hash;
	struct htree_cached_name *next;
	u32 inode;
	u8 name_len;
	u8 type_code;
	char name[];
};

// The listing state of one open directory, kept in private_data from the first hash-order read
// until release or a fall back to the linear reader.
struct htree_readdir_state {
	struct rb_root root;
	struct rb_node *curr_node;
	// Where in a chain the caller's buffer ran full; null when the last call did not stop inside a
	// chain.
	struct htree_cached_name *extra_fname;
	// The position at the end of the last call. A different ctx->pos on the next call reveals a
	// seek.
	loff_t last_pos;
	u32 curr_hash;
	u32 curr_minor_hash;
	// Where the next batch of leaves starts; ~0 means that none follow.
	u32 next_hash;
	u64 cached_version;
};

bool is_32bit_api(struct file *filp)
{
	return (filp->f_mode & FMODE_32BITHASH) || (!(filp->f_mode & FMODE_64BITHASH) && ext4_compat_caller());
}
// The lowest bit of the major hash is dropped, as the index uses it to mark continued hashes.
// Major 0x10 with minor 9 becomes 0x0000000800000009, and pos2maj_hash shifts the 8 back to 0x10.
// A 32-bit caller gets the major part alone, so a resumed read starts at minor 0.
loff_t hash2pos(struct file *filp, u32 major, u32 minor)
{
	if (is_32bit_api(filp))
		return major >> 1;
	return (loff_t)(((u64)(major >> 1) << 32) | minor);
}
u32 pos2maj_hash(struct file *filp, loff_t pos)
{
	if (is_32bit_api(filp))
		return (u32)(pos << 1);
	return (u32)(((u64)pos >> 32) << 1);
}
u32 pos2min_hash(struct file *filp, loff_t pos)
{
	return is_32bit_api(filp) ? 0 : (u32)pos;
}
loff_t eof_cookie(struct file *filp)
{
	return is_32bit_api(filp) ? (loff_t)EXT4_HTREE_EOF_32BIT : (loff_t)EXT4_HTREE_EOF_64BIT;
}

// A directory of a single block counts as well: it can be read whole and sorted by hash, so its
// positions stay valid when it later grows an index.
bool is_dx_dir(struct inode *inode)
{
	if (!ext4_has_dir_index(inode->i_sb))
		return false;
	return (ext4_inode_flags(inode) & EXT4_INDEX_FL) || (inode->i_size >> inode->i_blkbits) == 1 ||
	       (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL);
}

void free_tree(struct htree_readdir_state *st)
{
	struct rb_node *n = rb_first(&st->root);
	while (n) {
		// The successor is taken before the erase, which unlinks the node it would be reached
		// from.
		struct rb_node *next = rb_next(n);
		auto *f = rb_entry(n, struct htree_cached_name, rb_hash);
		rb_erase(n, &st->root);
		while (f) {
			auto *nf = f->next;
			kfree(f);
			f = nf;
		}
		n = next;
	}
	st->root = RB_ROOT;
	st->curr_node = nullptr;
	st->extra_fname = nullptr;
}

// Copies the entry, because the block it lies in is released once the leaf has been read. The
// extra byte, zeroed by kzalloc, ends the name.
int store_name(struct htree_readdir_state *st, u32 hash, u32 minor, struct ext4_dirent *de)
{
	auto *nf = (struct htree_cached_name *)kzalloc(sizeof(struct htree_cached_name) + de->name_len + 1, GFP_KERNEL);
	if (!nf)
		return -ENOMEM;
	nf->hash = hash;
	nf->minor_hash = minor;
	nf->inode = le32_to_cpu(de->inode);
	nf->name_len = de->name_len;
	nf->type_code = de->type_code;
	memcpy(nf->name, de->name, de->name_len);
	struct rb_node **p = &st->root.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		auto *f = rb_entry(parent, struct htree_cached_name, rb_hash);
		if (hash == f->hash && minor == f->minor_hash) {
			// A name with an equal pair goes in right behind the tree node, which keeps the node
			// itself in place: A, then B, then C yields the chain A, C, B.
			nf->next = f->next;
			f->next = nf;
			return 0;
		}
		if (hash < f->hash || (hash == f->hash && minor < f->minor_hash))
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&nf->rb_hash, parent, p);
	rb_insert_color(&nf->rb_hash, &st->root);
	return 0;
}

// Caches the names of one leaf at or above the start pair; the count, or a negative errno.
int dirblock_to_tree(struct file *filp, struct inode *dir, u32 block, struct dx_hash_info *hinfo, u32 start_hash,
		     u32 start_minor)
{
	auto *st = (struct htree_readdir_state *)filp->private_data;
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	struct buffer_head *bh = ext4_load_dir_block(dir, block, DIRENT_HTREE);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	int count = 0;
	auto *de = (struct ext4_dirent *)bh->b_data;
	char *top = bh->b_data + bs - (ext4_has_dir_csum(dir->i_sb) ? 8 : ext4_dirent_space(0));
	for (; (char *)de < top; de = ext4_next_entry(de, bs)) {
		// A damaged entry ends the leaf, since its length cannot be used to find the next one.
		// Names collected before it still count.
		if (ext4_check_entry(dir, nullptr, de, bh, bh->b_data, (int)bs,
				     (block << dir->i_blkbits) + (unsigned)((char *)de - bh->b_data)))
			break;
		if (!de->inode)
			continue;
		ext4_dirhash_name(dir, de->name, de->name_len, hinfo);
		// Entries below the start pair belong to an earlier position and were listed before, so a
		// resumed read leaves them out.
		if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor))
			continue;
		int err = store_name(st, hinfo->hash, hinfo->minor_hash, de);
		if (err) {
			brelse(bh);
			return err;
		}
		count++;
	}
	brelse(bh);
	return count;
}

// Fills the tree with one batch of names from the start pair on and reports in next_hash where the
// following batch begins. Returns the number of names, 0 if there are none left, or a negative
// errno.
int fill_hash_tree(struct file *filp, u32 start_hash, u32 start_minor, u32 *next_hash)
{
	struct inode *dir = file_inode(filp);
	auto *st = (struct htree_readdir_state *)filp->private_data;
	struct dx_hash_info hinfo;
	// Without an index the directory is the single block 0, so one call gathers everything and
	// next_hash reports the end.
	if (!(ext4_inode_flags(dir) & EXT4_INDEX_FL)) {
		if (ext4_inode_flags(dir) & EXT4_INLINE_DATA_FL)
			return -EOPNOTSUPP;
		ext4_dir_hash_setup(dir, &hinfo, EXT4_SB(dir->i_sb)->def_hash_version);
		*next_hash = ~0u;
		return dirblock_to_tree(filp, dir, 0, &hinfo, start_hash, start_minor);
	}
	struct htree_frame frames[EXT4_HTREE_LEVEL];
	// No name is looked up here: the probe descends to the leaf that covers the start hash. The
	// frames it fills hold buffers until dx_release.
	hinfo.hash = start_hash;
	hinfo.minor_hash = 0;
	struct htree_frame *frame = dx_probe(nullptr, dir, &hinfo, frames);
	if (IS_ERR(frame))
		return (int)PTR_ERR(frame);
	int count = 0, ret;
	// The first two entries sit in the index root, not in a leaf, so they are added by hand under
	// the fixed hashes 0 and 2. A read resumed at pair (2, 0) therefore gets the second again but
	// not the first.
	if (!start_hash && !start_minor) {
		auto *de = (struct ext4_dirent *)frames[0].bh->b_data;
		if ((ret = store_name(st, 0, 0, de)) != 0)
			goto out;
		count++;
	}
	if (start_hash < 2 || (start_hash == 2 && start_minor == 0)) {
		auto *de = ext4_next_entry((struct ext4_dirent *)frames[0].bh->b_data, dir->i_sb->s_blocksize);
		if ((ret = store_name(st, 2, 0, de)) != 0)
			goto out;
		count++;
	}
	while (true) {
		if (fatal_signal_pending(current)) {
			ret = -ERESTARTSYS;
			goto out;
		}
		u32 block = dx_entry_block(frame->at);
		ret = dirblock_to_tree(filp, dir, block, &hinfo, start_hash, start_minor);
		if (ret < 0)
			goto out;
		count += ret;
		u32 hashval = ~0u;
		ret = ext4_htree_next_block(dir, 1, frame, frames, &hashval);
		*next_hash = hashval;
		if (ret < 0)
			goto out;
		// Stops at the last leaf, or once there are names and the next leaf starts a new hash. An
		// odd hash marks a leaf continuing the previous one's hash; it must join this batch,
		// because a position cannot tell the two leaves apart.
		if (ret == 0 || (count && (hashval & 1) == 0))
			break;
	}
	dx_release(frames);
	return count;
out:
	dx_release(frames);
	return ret;
}

// One entry to the caller: in an encrypted directory the stored ciphertext is shown as its
// plaintext with the key and as its no-key name without it (a name too damaged for either
// is left out).
bool emit_entry(struct dir_context *ctx, struct inode *dir, const char *name, unsigned len, u32 hash, u32 minor_hash,
		u64 ino, unsigned dtype)
{
	if (!(dir->i_flags & S_ENCRYPTED))
		return dir_emit(ctx, name, (int)len, ino, dtype);
	unsigned char shown[EXT4_NAME_LEN + 1];
	struct fscrypt_str in = {(unsigned char *)name, len}, out = {shown, 0};
	if (fscrypt_get_encryption_info(dir) < 0 || fscrypt_fname_disk_to_usr(dir, hash, minor_hash, &in, &out))
		return true;
	return dir_emit(ctx, (const char *)shown, (int)out.len, ino, dtype);
}

// Passes on a whole chain and returns true if the caller's buffer ran full. One position stands
// for the whole chain, so the place inside it is kept as a pointer in extra_fname.
bool call_filldir(struct file *filp, struct dir_context *ctx, struct htree_cached_name *fname)
{
	if (!fname) {
		printk(KERN_ERR "EXT4-fs: %s:%d: inode #%lu: comm %s: called with null fname?!?\n", __func__, __LINE__,
		       file_inode(filp)->i_ino, current->comm);
		return false;
	}
	ctx->pos = hash2pos(filp, fname->hash, fname->minor_hash);
	while (fname) {
		if (!emit_entry(ctx, file_inode(filp), fname->name, fname->name_len, fname->hash, fname->minor_hash,
				fname->inode, ext4_dtype_of(file_inode(filp)->i_sb, fname->type_code))) {
			((struct htree_readdir_state *)filp->private_data)->extra_fname = fname;
			return true;
		}
		fname = fname->next;
	}
	return false;
}

int dx_readdir(struct file *filp, struct dir_context *ctx)
{
	struct inode *inode = file_inode(filp);
	auto *st = (struct htree_readdir_state *)filp->private_data;
	if (!st) {
		st = (struct htree_readdir_state *)kzalloc(sizeof(*st), GFP_KERNEL);
		if (!st)
			return -ENOMEM;
		st->root = RB_ROOT;
		filp->private_data = st;
		st->curr_hash = pos2maj_hash(filp, ctx->pos);
		st->curr_minor_hash = pos2min_hash(filp, ctx->pos);
		st->last_pos = ctx->pos;
		// One less than the current version, so the first comparison fails and the tree gets
		// filled.
		st->cached_version = ext4_dir_version(inode) - 1;
	}
	if (ctx->pos == eof_cookie(filp))
		return 0;
	// The caller moved the position since the last read: the cached names no longer fit, and the
	// start pair is derived anew from the cookie.
	if (st->last_pos != ctx->pos) {
		free_tree(st);
		st->curr_hash = pos2maj_hash(filp, ctx->pos);
		st->curr_minor_hash = pos2min_hash(filp, ctx->pos);
	}
	// The rest of an interrupted chain goes first, since ctx->pos alone cannot show how much of it
	// was delivered.
	if (st->extra_fname) {
		if (call_filldir(filp, ctx, st->extra_fname))
			goto finished;
		st->extra_fname = nullptr;
		st->curr_node = rb_next(st->curr_node);
		if (!st->curr_node) {
			if (st->next_hash == ~0u) {
				ctx->pos = eof_cookie(filp);
				goto finished;
			}
			st->curr_hash = st->next_hash;
			st->curr_minor_hash = 0;
		}
	}
	while (true) {
		// Refills when the batch is used up or the directory has changed since it was read. The
		// new batch starts at the current hash pair, not at the beginning.
		if (!st->curr_node || st->cached_version != ext4_dir_version(inode)) {
			st->curr_node = nullptr;
			free_tree(st);
			st->cached_version = ext4_dir_version(inode);
			int ret = fill_hash_tree(filp, st->curr_hash, st->curr_minor_hash, &st->next_hash);
			if (ret < 0)
				return ret;
			if (ret == 0) {
				ctx->pos = eof_cookie(filp);
				break;
			}
			st->curr_node = rb_first(&st->root);
		}
		while (true) {
			auto *fname = rb_entry(st->curr_node, struct htree_cached_name, rb_hash);
			// Remembered before the names go out, so that a refill after an interruption starts
			// from this pair.
			st->curr_hash = fname->hash;
			st->curr_minor_hash = fname->minor_hash;
			if (call_filldir(filp, ctx, fname))
				goto finished;
			st->curr_node = rb_next(st->curr_node);
			if (!st->curr_node)
				break;
		}
		if (st->next_hash == ~0u) {
			ctx->pos = eof_cookie(filp);
			break;
		}
		st->curr_hash = st->next_hash;
		st->curr_minor_hash = 0;
	}
finished:
	st->last_pos = ctx->pos;
	return 0;
}

// Walks the blocks in order, with ctx->pos as the byte offset of the next entry. Holes and blocks
// with a bad checksum are skipped whole, so one damaged block does not end the listing.
int linear_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct super_block *sb = inode->i_sb;
	unsigned bs = (unsigned)sb->s_blocksize;
	unsigned offset = (unsigned)(ctx->pos & (bs - 1));
	while (ctx->pos < inode->i_size) {
		if (fatal_signal_pending(current))
			return -ERESTARTSYS;
		u32 lblk = (u32)(ctx->pos >> inode->i_blkbits);
		struct buffer_head *bh = ext4_read_block(nullptr, inode, lblk, 0);
		if (IS_ERR(bh))
			return (int)PTR_ERR(bh);
		if (!bh) {
			// On to the start of the next block: with 4096-byte blocks, position 5000 becomes
			// 8192.
			ctx->pos = (loff_t)(lblk + 1) << inode->i_blkbits;
			offset = 0;
			continue;
		}
		if (!buffer_verified(bh) && !ext4_dirblock_csum_verify(inode, bh)) {
			__ext4_inode_error(inode, __func__, __LINE__, lblk, "directory fails checksum at offset %llu",
					   (unsigned long long)ctx->pos);
			ctx->pos += bs - offset;
			offset = 0;
			brelse(bh);
			continue;
		}
		set_buffer_verified(bh);
		// After a change or a seek the offset may point into the middle of an entry. The walk goes
		// from the start of the block to the first boundary at or past it: with lengths 12, 12 and
		// 36, offset 40 moves to 60. A length too small or not a multiple of 4 stops the walk,
		// which could otherwise loop without advancing.
		if (file->f_version != ext4_dir_version(inode)) {
			unsigned i;
			for (i = 0; i < bs && i < offset;) {
				auto *de = (struct ext4_dirent *)(bh->b_data + i);
				unsigned rlen = ext4_rec_len_from_disk(de->rec_len, bs);
				if (rlen < ext4_dirent_space(1) || rlen % 4)
					break;
				i += ext4_rec_len_from_disk(de->rec_len, bs);
			}
			offset = i;
			ctx->pos = (ctx->pos & ~(loff_t)(bs - 1)) | offset;
			file->f_version = ext4_dir_version(inode);
		}
		while (ctx->pos < inode->i_size && offset < bs) {
			auto *de = (struct ext4_dirent *)(bh->b_data + offset);
			if (ext4_check_entry(inode, file, de, bh, bh->b_data, (int)bs, offset)) {
				// Entries after a damaged one cannot be located, so the rest of the block is
				// skipped.
				ctx->pos = (ctx->pos | (bs - 1)) + 1;
				break;
			}
			// An entry with inode 0 is unused and passed over. When the caller's buffer is full,
			// ctx->pos still points at this entry, so the next call offers it again.
			if (de->inode && !emit_entry(ctx, inode, de->name, de->name_len, 0, 0, le32_to_cpu(de->inode),
						     ext4_dtype_of(sb, de->type_code))) {
				brelse(bh);
				return 0;
			}
			unsigned rlen = ext4_rec_len_from_disk(de->rec_len, bs);
			offset += rlen;
			ctx->pos += rlen;
		}
		offset = 0;
		brelse(bh);
	}
	return 0;
}

// Picks the reader by how the directory is stored. If the index turns out to be unusable, the
// listing falls back to the linear reader, which needs no index.
int ext4_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (ext4_inode_flags(inode) & EXT4_INLINE_DATA_FL) {
		// Inline directories are read in content order, whatever the volume's index.
		int has_inline = 1;
		int err = ext4_read_inline_dir(file, ctx, &has_inline);
		return has_inline ? err : -EFSCORRUPTED;
	}
	if (is_dx_dir(inode)) {
		int err = dx_readdir(file, ctx);
		if (err != ERR_BAD_DX_DIR)
			return err;
		// With directory checksums the index flag stays set; without them it is cleared, so later
		// reads of a larger directory go straight to the linear reader.
		if (!ext4_has_dir_csum(inode->i_sb))
			ext4_clear_inode_flag(inode, EXT4_INDEX_FL);
		// The hash-order state is of no use to the linear reader.
		if (file->private_data) {
			free_tree((struct htree_readdir_state *)file->private_data);
			kfree(file->private_data);
			file->private_data = nullptr;
		}
		// A hash cookie means nothing as a byte offset, so the linear listing starts from the
		// beginning.
		ctx->pos = 0;
	}
	return linear_readdir(file, ctx);
}

// In hash order the end cookie serves as both the limit and the file size, so seeking to the end
// yields the position that dx_readdir treats as finished.
loff_t ext4_dir_seek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t ret;
	if (is_dx_dir(inode)) {
		loff_t eof = eof_cookie(file);
		ret = generic_file_llseek_size(file, offset, whence, eof, eof);
	} else {
		ret = generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
	}
	// A version that cannot match makes the linear reader realign the new offset to an entry
	// boundary.
	file->f_version = ext4_dir_version(inode) - 1;
	return ret;
}

int ext4_dir_file_open(struct inode *inode, struct file *file)
{
	(void)inode;
	// Null means no hash-order state yet; dx_readdir allocates it on the first read, and release
	// frees it.
	file->private_data = nullptr;
	return 0;
}

int ext4_dir_file_release(struct inode *inode, struct file *file)
{
	(void)inode;
	if (file->private_data) {
		free_tree((struct htree_readdir_state *)file->private_data);
		kfree(file->private_data);
		file->private_data = nullptr;
	}
	return 0;
}

} // namespace

extern "C" {

// iterate_shared lets several opens list one directory at the same time. That works because the
// cached names and positions belong to the open file, not to the inode.
const struct file_operations ext4_dir_operations = {
	.llseek = ext4_dir_seek,
	.read = generic_read_dir,
	.iterate_shared = ext4_readdir,
	.unlocked_ioctl = ext4_ioctl,
	.compat_ioctl = ext4_compat_file_ioctl,
	.open = ext4_dir_file_open,
	.release = ext4_dir_file_release,
	.fsync = ext4_sync_file,
};

} // extern "C"
