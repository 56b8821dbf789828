// Reading ext4 directories: the entry checker every reader and writer runs, the checksums of
// leaf blocks and index blocks, the reading of one directory block with its checks, the walk
// of the hashed index from a name's hash down to its leaf, and the search for a name, hashed
// or linear.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fscrypt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/string.h>

#include "xattr.h"
#include "ext4_dir.h"
#include "ext4_extents.h"

namespace {

// Spots entries whose name carries nothing worth encrypting or hashing: the checksum tail,
// recognised by its type code, and the "." and ".." pair. The entry checker uses the answer only
// in its error message.
bool is_fake_entry(const struct ext4_dirent *de)
{
	if (de->type_code == EXT4_FT_DIR_CSUM)
		return true;
	return (de->name_len == 1 && de->name[0] == '.') ||
	       (de->name_len == 2 && de->name[0] == '.' && de->name[1] == '.');
}

// Finds the checksum tail in the last EXT4_DIR_TAIL_SIZE bytes of a leaf block. The tail is laid
// out like an unused entry, so its fixed fields must all match before it is believed; null means
// the block ends in something else and has no place for a checksum.
struct ext4_dirent_tail *get_dirent_tail(struct inode *dir, struct buffer_head *bh)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	auto *t = (struct ext4_dirent_tail *)(bh->b_data + bs - EXT4_DIR_TAIL_SIZE);
	if (t->det_reserved_zero1 || le16_to_cpu(t->det_rec_len) != EXT4_DIR_TAIL_SIZE || t->det_reserved_zero2 ||
	    t->det_reserved_ft != EXT4_FT_DIR_CSUM)
		return nullptr;
	return t;
}

// Seeded per inode, so identical bytes in two directories with different seeds give different
// sums. Callers pass the length up to the tail, which leaves the tail itself out of the sum.
u32 dirblock_csum(struct inode *dir, const void *data, unsigned size)
{
	return ext4_chksum(EXT4_I(dir)->i_checksum_seed, data, size);
}

void warn_no_leaf_room(struct inode *dir)
{
	ext4_warn(dir->i_sb, "inode #%lu: comm %s: No space for directory leaf checksum. Please run e2fsck -D.",
		  dir->i_ino, current->comm);
}

// The offset of the count/limit pair of an index block, or -1 when it is none.
int dx_count_offset(struct inode *dir, struct ext4_dirent *de)
{
	// Two layouts are told apart by the first entry's length. An inner node opens with one empty
	// entry spanning the whole block, so its pair follows that 8-byte header. The root opens with
	// a 12-byte "." and a ".." reaching the block end, so its pair sits at 12 + 12 + 8 = 32, past
	// the root info.
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	unsigned rlen = ext4_rec_len_from_disk(de->rec_len, bs);
	if (rlen == bs)
		return 8;
	if (rlen != 12)
		return -1;
	auto *dotdot = (struct ext4_dirent *)((char *)de + 12);
	if (ext4_rec_len_from_disk(dotdot->rec_len, bs) != bs - 12)
		return -1;
	auto *info = (struct htree_root_info *)((char *)de + 24);
	if (info->info_zero || info->info_size != sizeof(struct htree_root_info))
		return -1;
	return 32;
}

// The index checksum of a block and where its tail is; false when the block has no room.
bool dx_csum_of(struct inode *dir, struct ext4_dirent *de, u32 *csum, struct htree_tail **tailp, bool report)
{
	int off = dx_count_offset(dir, de);
	if (off < 0) {
		if (report)
			__ext4_inode_error(dir, "ext4_dx_csum_verify", __LINE__, 0, "dir seems corrupt?  Run e2fsck -D.");
		return false;
	}
	// The pair comes from disk, so both numbers are tested before use: limit must leave room for
	// the tail at the block end, and count may not pass limit. With 4096-byte blocks, off 32 and
	// limit 507 end at 4088, exactly where an 8-byte tail fits.
	auto *c = (struct htree_count_limit *)((char *)de + off);
	unsigned limit = le16_to_cpu(c->limit), count = le16_to_cpu(c->count);
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	if ((unsigned)off + limit * 8 > bs - sizeof(struct htree_tail) || count > limit) {
		if (report)
			warn_no_leaf_room(dir);
		return false;
	}
	auto *t = (struct htree_tail *)((char *)c + limit * 8);
	// Only entries in use are summed; the slots between count and limit may hold stale bytes. The
	// tail's reserved word follows, then four zero bytes stand in for the checksum field, so the
	// result does not depend on the old stored value.
	unsigned size = (unsigned)off + count * 8;
	u32 crc = ext4_chksum(EXT4_I(dir)->i_checksum_seed, de, size);
	crc = ext4_chksum(crc, &t->tail_reserved, 4);
	u32 zero = 0;
	crc = ext4_chksum(crc, &zero, 4);
	*csum = crc;
	*tailp = t;
	return true;
}

} // namespace

extern "C" {

int ext4_has_dir_csum(struct super_block *sb) { return ext4_has_metadata_csum(sb); }

// Shifting the format bits down by 12 gives an index from 0 to 15: a directory, 0040000 octal,
// lands on 4 and a regular file, 0100000, on 8. Formats without a type code yield 0.
unsigned char ext4_type_of_mode(umode_t mode)
{
	static const unsigned char by_mode[16] = {0, EXT4_FT_FIFO, EXT4_FT_CHRDEV, 0, EXT4_FT_DIR, 0,
						  EXT4_FT_BLKDEV, 0, EXT4_FT_REG_FILE, 0, EXT4_FT_SYMLINK, 0,
						  EXT4_FT_SOCK, 0, 0, 0};
	return by_mode[(mode & S_IFMT) >> 12];
}

unsigned char ext4_dtype_of(struct super_block *sb, unsigned char type_code)
{
	static const unsigned char dtypes[EXT4_FT_MAX] = {DT_UNKNOWN, DT_REG,  DT_DIR,  DT_CHR,
							  DT_BLK,     DT_FIFO, DT_SOCK, DT_LNK};
	// Without the filetype feature the byte in the entry is no type code, and a code past the
	// table would index outside it; both cases report an unknown type.
	if (!ext4_has_filetype(sb) || type_code >= EXT4_FT_MAX)
		return DT_UNKNOWN;
	return dtypes[type_code];
}

// Returns 0 for a sound entry and 1 after logging the first rule it breaks. `buf` and `size` bound
// the region the entry must stay in, while `offset` is used only for the message. Callers must be
// able to read the entry's header before calling.
int __ext4_check_entry(const char *function, unsigned int line, struct inode *dir, struct file *filp,
		       struct ext4_dirent *de, struct buffer_head *bh, char *buf, int size, unsigned int offset)
{
	(void)filp;
	const char *why = nullptr;
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	unsigned rlen = ext4_rec_len_from_disk(de->rec_len, bs);
	// End of this entry relative to `buf`. It must be exactly `size` or leave room for another
	// minimal entry: with size 4096 and a 12-byte minimum, 4084 and 4096 pass, 4088 is refused
	// because no entry could fill the gap, and 4100 is an overrun.
	long next = ((char *)de - buf) + (long)rlen;
	bool fake = is_fake_entry(de);
	(void)fake;
	if (rlen < ext4_dirent_space(1))
		why = "rec_len is smaller than minimal";
	else if (rlen % 4 != 0)
		why = "rec_len % 4 != 0";
	else if (rlen < ext4_dirent_space(de->name_len))
		why = "rec_len is too small for name_len";
	else if (next > size)
		why = "directory entry overrun";
	else if (next > size - (long)ext4_dirent_space(1) && next != size)
		why = "directory entry too close to block end";
	else if (le32_to_cpu(de->inode) > le32_to_cpu(EXT4_SB(dir->i_sb)->disk_super->s_inode_total))
		why = "inode out of bounds";
	if (!why)
		return 0;
	__ext4_inode_error(dir, function, line, bh ? bh->b_blocknr : 0,
			   "bad entry in directory: %s - offset=%u, inode=%u, rec_len=%d, size=%d fake=%d", why, offset,
			   le32_to_cpu(de->inode), (int)rlen, size, (int)fake);
	return 1;
}

// Walks the entries end to end and demands that they tile the buffer exactly. The check on each
// entry refuses lengths below the minimum, so the walk always advances, and refuses overruns
// before the pointer moves.
int ext4_check_all_de(struct inode *dir, struct buffer_head *bh, void *buf, int buf_size)
{
	char *p = (char *)buf, *top = p + buf_size;
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	while (p < top) {
		auto *de = (struct ext4_dirent *)p;
		if (ext4_check_entry(dir, nullptr, de, bh, (char *)buf, buf_size, (unsigned)(p - (char *)buf)))
			return -EFSCORRUPTED;
		p += ext4_rec_len_from_disk(de->rec_len, bs);
	}
	return p == top ? 0 : -EFSCORRUPTED;
}

// Claims the last bytes of the block, so the caller must already have ended its real entries
// before them. The zeroed inode field makes entry walkers see an unused slot, and the checksum
// stays zero until the block goes through ext4_handle_dirty_dirblock.
void ext4_init_dirent_tail(struct buffer_head *bh, unsigned blocksize)
{
	auto *t = (struct ext4_dirent_tail *)(bh->b_data + blocksize - EXT4_DIR_TAIL_SIZE);
	memset(t, 0, sizeof(*t));
	t->det_rec_len = ext4_rec_len_to_disk(EXT4_DIR_TAIL_SIZE, blocksize);
	t->det_reserved_ft = EXT4_FT_DIR_CSUM;
}

// Returns 1 when the block is good or the filesystem keeps no metadata checksums, and 0 on a
// mismatch or a missing tail. Only leaf blocks belong here, since index blocks keep their checksum
// elsewhere.
int ext4_dirblock_csum_verify(struct inode *dir, struct buffer_head *bh)
{
	if (!ext4_has_dir_csum(dir->i_sb))
		return 1;
	struct ext4_dirent_tail *t = get_dirent_tail(dir, bh);
	if (!t) {
		warn_no_leaf_room(dir);
		return 0;
	}
	return le32_to_cpu(t->det_checksum) == dirblock_csum(dir, bh->b_data, (unsigned)((char *)t - bh->b_data));
}

static void dirblock_csum_set(struct inode *dir, struct buffer_head *bh)
{
	if (!ext4_has_dir_csum(dir->i_sb))
		return;
	struct ext4_dirent_tail *t = get_dirent_tail(dir, bh);
	if (!t) {
		warn_no_leaf_room(dir);
		return;
	}
	t->det_checksum = cpu_to_le32(dirblock_csum(dir, bh->b_data, (unsigned)((char *)t - bh->b_data)));
}

// The checksum is computed before the buffer is handed on as dirty metadata, so finish every
// change to the block first; a later edit would leave the stored sum stale. A block without a tail
// draws a warning and is still marked dirty.
int ext4_handle_dirty_dirblock(handle_t *handle, struct inode *dir, struct buffer_head *bh)
{
	dirblock_csum_set(dir, bh);
	return ext4_handle_dirty_metadata(handle, dir, bh);
}

int ext4_dx_csum_verify(struct inode *dir, struct ext4_dirent *de)
{
	if (!ext4_has_dir_csum(dir->i_sb))
		return 1;
	u32 csum;
	struct htree_tail *t;
	if (!dx_csum_of(dir, de, &csum, &t, true))
		return 0;
	return le32_to_cpu(t->tail_checksum) == csum;
}

static void dx_csum_set(struct inode *dir, struct ext4_dirent *de)
{
	if (!ext4_has_dir_csum(dir->i_sb))
		return;
	u32 csum;
	struct htree_tail *t;
	if (!dx_csum_of(dir, de, &csum, &t, true))
		return;
	t->tail_checksum = cpu_to_le32(csum);
}

// Same order as for leaf blocks. The sum's length depends on the stored count, so count, limit and
// entries must all be final before this call.
int ext4_handle_dirty_dx_node(handle_t *handle, struct inode *dir, struct buffer_head *bh)
{
	dx_csum_set(dir, (struct ext4_dirent *)bh->b_data);
	return ext4_handle_dirty_metadata(handle, dir, bh);
}

// Returns a referenced buffer the caller must release, null for a hole where `kind` permits one,
// or an error pointer. A hole is corruption for INDEX and DIRENT_HTREE, because an index entry, or
// the root's fixed position, promised a block there.
struct buffer_head *__ext4_load_dir_block(struct inode *dir, u32 block, enum dirblock_kind kind, const char *func,
					  unsigned int line)
{
	struct buffer_head *bh = ext4_read_block(nullptr, dir, block, 0);
	if (IS_ERR(bh)) {
		ext4_warn(dir->i_sb, "inode #%lu: lblock %lu: comm %s: error %ld reading directory block", dir->i_ino,
			  (unsigned long)block, current->comm, PTR_ERR(bh));
		return bh;
	}
	if (!bh) {
		if (kind == INDEX || kind == DIRENT_HTREE) {
			__ext4_inode_error(dir, func, line, block, "Directory hole found for htree %s block",
					   kind == INDEX ? "index" : "leaf");
			return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
		}
		return nullptr;
	}
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	auto *de = (struct ext4_dirent *)bh->b_data;
	// In an indexed directory block 0 is the root, and any other index block shows itself by a
	// first entry as long as the whole block. With checksums on, a leaf's last 12 bytes belong to
	// its tail, so its first entry stays shorter.
	bool is_dx_block = ext4_dir_indexed(dir) && (block == 0 || ext4_rec_len_from_disk(de->rec_len, bs) == bs);
	if (!is_dx_block && kind == INDEX) {
		__ext4_inode_error(dir, func, line, block, "directory leaf block found instead of index block");
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	// The verified bit stays with the cached buffer, so a block that passed once is not summed
	// again on later reads.
	if (!ext4_has_dir_csum(dir->i_sb) || buffer_verified(bh))
		return bh;
	if (is_dx_block && kind == INDEX) {
		if (ext4_dx_csum_verify(dir, de)) {
			set_buffer_verified(bh);
			return bh;
		}
		__ext4_inode_error(dir, func, line, block, "Directory index failed checksum");
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EFSBADCRC);
	}
	if (!is_dx_block) {
		if (ext4_dirblock_csum_verify(dir, bh)) {
			set_buffer_verified(bh);
			return bh;
		}
		__ext4_inode_error(dir, func, line, block, "Directory block failed checksum");
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EFSBADCRC);
	}
	// An index block requested under another kind comes back without a checksum test and without
	// the verified bit being set here, so a later read as INDEX still tests it.
	return bh;
}

// Only the low 28 bits are the block number; the top four are masked off, so 0x10000005 gives
// block 5.
u32 dx_entry_block(const struct htree_entry *e) { return le32_to_cpu(e->block) & 0x0FFFFFFF; }
u32 dx_entry_hash(const struct htree_entry *e) { return le32_to_cpu(e->hash); }

// Entry slots that fit in a root after the "." and ".." entries and the root info. With 4096-byte
// blocks and an 8-byte info, 4064 bytes give 508 slots, or 507 once the checksum tail takes its 8.
// The count/limit pair occupies the first slot's hash field, so that slot is counted too.
static unsigned dx_root_limit(struct inode *dir, unsigned info_size)
{
	unsigned n = (unsigned)dir->i_sb->s_blocksize - 12 - 12 - info_size;
	if (ext4_has_dir_csum(dir->i_sb))
		n -= sizeof(struct htree_tail);
	return n / sizeof(struct htree_entry);
}
// An inner node loses only its 8-byte empty entry, and the tail when checksums are on: for
// 4096-byte blocks 511 slots, or 510 with the tail.
static unsigned dx_node_limit(struct inode *dir)
{
	unsigned n = (unsigned)dir->i_sb->s_blocksize - 8;
	if (ext4_has_dir_csum(dir->i_sb))
		n -= sizeof(struct htree_tail);
	return n / sizeof(struct htree_entry);
}
unsigned ext4_dx_root_limit(struct inode *dir) { return dx_root_limit(dir, sizeof(struct htree_root_info)); }
unsigned ext4_dx_node_limit(struct inode *dir) { return dx_node_limit(dir); }

// The pair overlays the hash of entry 0. That entry therefore has no hash of its own and covers
// everything below entry 1, while its block field is still valid.
static unsigned dx_get_count(struct htree_entry *e) { return le16_to_cpu(((struct htree_count_limit *)e)->count); }
static unsigned dx_get_limit(struct htree_entry *e) { return le16_to_cpu(((struct htree_count_limit *)e)->limit); }

// Drops every level's buffer and clears the slot, so a second call does no harm. The `entries` and
// `at` pointers refer into those buffers and must not be used afterwards.
void dx_release(struct htree_frame *frames)
{
	for (int i = 0; i < EXT4_HTREE_LEVEL; i++) {
		brelse(frames[i].bh);
		frames[i].bh = nullptr;
	}
}

static int dx_max_levels(struct inode *dir)
{
	return ext4_has_incompat(dir->i_sb, EXT4_FEATURE_INCOMPAT_LARGE_DIR) ? EXT4_HTREE_LEVEL
									     : EXT4_HTREE_LEVEL_COMPAT;
}

// The root stores only the base hash kind; whether names are hashed as signed or unsigned chars is
// a filesystem setting, added here for kinds up to TEA. Both hash values are reset, so a caller
// with a ready hash must save it first.
void ext4_dir_hash_setup(struct inode *dir, struct dx_hash_info *hinfo, int kind)
{
	struct ext4_fs_info *fsi = EXT4_SB(dir->i_sb);
	if (kind <= DX_HASH_TEA)
		kind += fsi->hash_unsigned;
	hinfo->hash_version = kind;
	hinfo->seed = fsi->hash_seed;
	hinfo->hash = hinfo->minor_hash = 0;
}

static void dx_warn(struct inode *dir, const char *fmt, u32 a, u32 b)
{
	char msg[128];
	snprintf(msg, sizeof(msg), fmt, a, b);
	ext4_warn(dir->i_sb, "inode #%lu: comm %s: %s", dir->i_ino, current->comm, msg);
}

// Descends from the root to the last index level and returns the frame whose `at` names the leaf
// for the hash. On success the frames hold buffer references and the caller must call dx_release.
// On error nothing is held: a malformed index gives ERR_BAD_DX_DIR, which lets the lookup fall
// back to a linear scan, while a failed block read returns its own error.
struct htree_frame *dx_probe(const struct qstr *name, struct inode *dir, struct dx_hash_info *hinfo,
			     struct htree_frame *frames)
{
	struct htree_frame *frame = frames;
	struct htree_frame *ret_err = (struct htree_frame *)ERR_PTR(ERR_BAD_DX_DIR);
	// Cleared before the first read, so that dx_release can run after a failure at any level and
	// meet null in the slots not yet filled.
	memset(frames, 0, sizeof(frames[0]) * EXT4_HTREE_LEVEL);
	struct buffer_head *bh = ext4_load_dir_block(dir, 0, INDEX);
	if (IS_ERR(bh))
		return (struct htree_frame *)bh;
	frame->bh = bh;
	auto *info = (struct htree_root_info *)(bh->b_data + 24);
	unsigned levels, count, limit;
	struct htree_entry *entries;
	u32 hash;
	if (info->hash_kind != DX_HASH_LEGACY && info->hash_kind != DX_HASH_HALF_MD4 &&
	    info->hash_kind != DX_HASH_TEA && info->hash_kind != DX_HASH_SIPHASH) {
		dx_warn(dir, "Unrecognised inode hash code %u", info->hash_kind, 0);
		goto fail;
	}
	if (info->hash_kind == DX_HASH_SIPHASH) {
		dx_warn(dir, "Hash code is SIPHASH, but hash not in dirent", 0, 0);
		goto fail;
	}
	{
		// A null `name` means the caller already put the hash into `hinfo`. Since the setup call
		// zeroes it, the pair is saved here and restored below.
		u32 h = hinfo->hash, mh = hinfo->minor_hash;
		ext4_dir_hash_setup(dir, hinfo, info->hash_kind);
		if (name)
			ext4_dirhash_name(dir, (const char *)name->name, (int)name->len, hinfo);
		else {
			hinfo->hash = h;
			hinfo->minor_hash = mh;
		}
	}
	hash = hinfo->hash;
	if (info->info_flags & 1) {
		dx_warn(dir, "Unimplemented hash flags: %#06x", info->info_flags, 0);
		goto fail;
	}
	// Depth counts the index levels below the root: depth 0 means the root points straight at
	// leaves and uses one frame. The bound keeps `frame` inside the caller's array.
	levels = info->index_depth + 1u;
	if ((int)levels > dx_max_levels(dir)) {
		ext4_warn(dir->i_sb, "Directory (ino: %lu) htree depth %#06x exceedsupported value", dir->i_ino,
			  (unsigned)dx_max_levels(dir));
		if (!ext4_has_incompat(dir->i_sb, EXT4_FEATURE_INCOMPAT_LARGE_DIR))
			ext4_warn(dir->i_sb, "Enable large directory feature to access it");
		goto fail;
	}
	entries = (struct htree_entry *)((char *)info + info->info_size);
	// The stored limit must equal the computed one exactly. As count is then held to limit, the
	// binary search cannot leave the block or read the checksum tail as entries.
	if (info->info_size != sizeof(*info) || dx_get_limit(entries) != dx_root_limit(dir, info->info_size)) {
		dx_warn(dir, "dx entry: limit %u != root limit %u", dx_get_limit(entries),
			dx_root_limit(dir, info->info_size));
		goto fail;
	}
	for (unsigned level = 0;; level++) {
		count = dx_get_count(entries);
		limit = dx_get_limit(entries);
		if (!count || count > limit) {
			dx_warn(dir, "dx entry: count %u beyond limit %u", count, limit);
			goto fail;
		}
		// Finds the last entry whose hash is not above the target, starting at entry 1 because
		// entry 0 has no hash. With hashes 0x20, 0x40 and 0x60 in entries 1 to 3, target 0x50 ends
		// with p on entry 3, so `at` is entry 2; target 0x10 ends on entry 0.
		struct htree_entry *p = entries + 1, *q = entries + count - 1;
		while (p <= q) {
			struct htree_entry *m = p + (q - p) / 2;
			if (dx_entry_hash(m) > hash)
				q = m - 1;
			else
				p = m + 1;
		}
		frame->entries = entries;
		frame->at = p - 1;
		u32 block = dx_entry_block(frame->at);
		// Compares the chosen child with the root, block 0, and with each index block already on
		// the path. A child pointing back up would otherwise be read again as a lower level.
		for (unsigned i = 0; i <= level; i++) {
			u32 own = i == 0 ? 0 : dx_entry_block(frames[i - 1].at);
			if (own == block) {
				dx_warn(dir, "dx entry: tree cycle block %u points back to block %u", own, block);
				goto fail;
			}
		}
		if (level + 1 == levels)
			return frame;
		// Each level's buffer stays referenced in its own frame, because ext4_htree_next_block may
		// have to climb back to it.
		frame++;
		bh = ext4_load_dir_block(dir, block, INDEX);
		if (IS_ERR(bh)) {
			dx_release(frames);
			return (struct htree_frame *)bh;
		}
		frame->bh = bh;
		entries = (struct htree_entry *)(bh->b_data + 8);
		if (dx_get_limit(entries) != dx_node_limit(dir)) {
			dx_warn(dir, "dx entry: limit %u != node limit %u", dx_get_limit(entries), dx_node_limit(dir));
			goto fail;
		}
	}
fail:
	dx_release(frames);
	ext4_warn(dir->i_sb, "inode #%lu: comm %s: Corrupt directory, running e2fsck is recommended", dir->i_ino,
		  current->comm);
	return ret_err;
}

// Moves the path to the next leaf in hash order. Returns 1 when `frame` points at a leaf worth
// searching, 0 when there is none, and a negative error if an index block cannot be read. After 0
// or an error the path is no longer usable for lookups, only for dx_release.
int ext4_htree_next_block(struct inode *dir, u32 hash, struct htree_frame *frame, struct htree_frame *frames,
			  u32 *start_hash)
{
	struct htree_frame *p = frame;
	int num_frames = 0;
	while (true) {
		// Advances at the lowest level and, when that block is used up, climbs until some level
		// still has a next entry. `num_frames` counts the levels to be refilled on the way down.
		p->at++;
		if (p->at < p->entries + dx_get_count(p->entries))
			break;
		if (p == frames)
			return 0;
		num_frames++;
		p--;
	}
	u32 bhash = dx_entry_hash(p->at);
	if (start_hash)
		*start_hash = bhash;
	// The low bit of an entry's hash marks a leaf that continues the previous leaf's hash.
	// Searching for 0x1000, a next entry of 0x1001 goes on, while 0x1002 stops because no equal
	// hash can follow. A caller passing an odd hash takes the next leaf whatever its hash, as an
	// in-order walk needs.
	if ((hash & 1) == 0 && (bhash & ~1u) != hash)
		return 0;
	// Descends again along first entries. The new block is loaded before the old buffer is
	// released, so a failed read leaves each frame with a reference that dx_release can drop.
	while (num_frames--) {
		struct buffer_head *bh = ext4_load_dir_block(dir, dx_entry_block(p->at), INDEX);
		if (IS_ERR(bh))
			return (int)PTR_ERR(bh);
		p++;
		brelse(p->bh);
		p->bh = bh;
		p->at = p->entries = (struct htree_entry *)(bh->b_data + 8);
	}
	return 1;
}

// Returns 1 with `*res_dir` pointing into the buffer, 0 when the name is absent, and -1 on damage.
// The result is valid only while the caller holds `bh`. Only a matching entry gets the full check;
// the others are tested just enough to step over them.
int ext4_search_dir(struct buffer_head *bh, char *search_buf, int buf_size, struct inode *dir,
		    const struct qstr *name, unsigned int offset, struct ext4_dirent **res_dir,
		    const struct fscrypt_name *digest)
{
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	char *top = search_buf + buf_size;
	auto *de = (struct ext4_dirent *)search_buf;
	// The header and at least one name byte must lie inside the buffer before any field is read.
	// Entries with inode 0 are unused and never match, which also passes over the checksum tail.
	while ((char *)de + 9 < top) {
		if ((char *)de + 8 + de->name_len <= top && de->inode &&
		    (digest ? fscrypt_match_name(digest, (const u8 *)de->name, de->name_len)
			    : de->name_len == name->len && !memcmp(de->name, name->name, name->len))) {
			if (ext4_check_entry(dir, nullptr, de, bh, search_buf, buf_size,
					     offset + (unsigned)((char *)de - search_buf)))
				return -1;
			*res_dir = de;
			return 1;
		}
		unsigned rlen = ext4_rec_len_from_disk(de->rec_len, bs);
		// A zero length would keep the walk on the same entry forever.
		if (rlen == 0)
			return -1;
		// A length that would leave the next entry misaligned is damage too.
		if (rlen % 4) {
			// Called for its error report alone; the search fails whatever it returns.
			ext4_check_entry(dir, nullptr, de, bh, search_buf, buf_size,
					 offset + (unsigned)((char *)de - search_buf));
			return -1;
		}
		de = (struct ext4_dirent *)((char *)de + rlen);
	}
	return 0;
}

// Searches the leaf the index names, then further leaves as long as they continue the same hash,
// since colliding names can spill over a leaf boundary. Null means the name is absent; a found
// buffer is passed to the caller with its reference.
static struct buffer_head *find_hashed(struct inode *dir, const struct qstr *name, struct ext4_dirent **res_dir,
				       const struct fscrypt_name *digest)
{
	struct htree_frame frames[EXT4_HTREE_LEVEL];
	struct dx_hash_info hinfo;
	hinfo.hash_version = -1;
	hinfo.seed = nullptr;
	// A digested no-key name carries the stored name's hash pair, as listing computed it.
	if (digest) {
		hinfo.hash = digest->hash;
		hinfo.minor_hash = digest->minor_hash;
	}
	// With a digest the name is withheld, which makes dx_probe keep the hash pair set above
	// instead of computing one.
	struct htree_frame *frame = dx_probe(digest ? nullptr : name, dir, &hinfo, frames);
	if (IS_ERR(frame))
		return (struct buffer_head *)frame;
	struct buffer_head *ret = nullptr;
	unsigned bs = (unsigned)dir->i_sb->s_blocksize;
	while (true) {
		u32 block = dx_entry_block(frame->at);
		struct buffer_head *bh = ext4_load_dir_block(dir, block, DIRENT_HTREE);
		if (IS_ERR(bh)) {
			ret = bh;
			break;
		}
		int r = ext4_search_dir(bh, bh->b_data, (int)bs, dir, name, block << dir->i_blkbits, res_dir, digest);
		if (r == 1) {
			ret = bh;
			break;
		}
		brelse(bh);
		if (r < 0) {
			// Damage inside a leaf is reported as a bad index, so find_stored_name retries with
			// the linear scan.
			ret = (struct buffer_head *)ERR_PTR(ERR_BAD_DX_DIR);
			break;
		}
		r = ext4_htree_next_block(dir, hinfo.hash, frame, frames, nullptr);
		if (r < 0) {
			ext4_warn(dir->i_sb, "inode #%lu: comm %s: error %d reading directory index block", dir->i_ino,
				  current->comm, r);
			ret = (struct buffer_head *)ERR_PTR(r);
			break;
		}
		if (r == 0)
			break;
	}
	// Releases only the index blocks; the leaf in `ret` has its own reference.
	dx_release(frames);
	return ret;
}

static struct buffer_head *find_linear(struct inode *dir, const struct qstr *name, struct ext4_dirent **res_dir,
				       bool dot_only, const struct fscrypt_name *digest)
{
	struct super_block *sb = dir->i_sb;
	unsigned bs = (unsigned)sb->s_blocksize;
	u32 nblocks = dot_only ? 1 : (u32)(dir->i_size >> dir->i_blkbits);
	if (!nblocks)
		return nullptr;
	// Starts at the block of the last linear hit and wraps round, visiting each block once: with 4
	// blocks and start 2 the order is 2, 3, 0, 1. For a dot lookup nblocks is 1, so any other
	// start falls back to block 0.
	u32 start = EXT4_I(dir)->i_dir_lookup_start;
	if (start >= nblocks)
		start = 0;
	u32 block = start;
	for (u32 n = 0; n < nblocks; n++, block = (block + 1) % nblocks) {
		struct buffer_head *bh = ext4_read_block(nullptr, dir, block, 0);
		if (IS_ERR(bh)) {
			if (PTR_ERR(bh) == -EIO)
				__ext4_inode_error(dir, "__ext4_find_entry", __LINE__, block, "reading directory lblock %lu",
						   (unsigned long)block);
			return bh;
		}
		if (!bh)
			continue;
		auto *de0 = (struct ext4_dirent *)bh->b_data;
		// Index blocks have no leaf tail, so the leaf checksum test would refuse them. They can
		// still be scanned: in the root, the ".." entry's length spans the whole index, and an
		// inner node is one unused entry.
		bool is_dx = ext4_dir_indexed(dir) &&
			     (block == 0 || (!de0->inode && ext4_rec_len_from_disk(de0->rec_len, bs) == bs));
		if (!buffer_verified(bh) && !is_dx && !ext4_dirblock_csum_verify(dir, bh)) {
			__ext4_inode_error(dir, "__ext4_find_entry", __LINE__, block, "checksumming directory block %lu",
					   (unsigned long)block);
			brelse(bh);
			return (struct buffer_head *)ERR_PTR(-EFSBADCRC);
		}
		set_buffer_verified(bh);
		int r = ext4_search_dir(bh, bh->b_data, (int)bs, dir, name, block << dir->i_blkbits, res_dir, digest);
		if (r == 1) {
			EXT4_I(dir)->i_dir_lookup_start = block;
			return bh;
		}
		brelse(bh);
		if (r < 0)
			return nullptr;
	}
	return nullptr;
}

} // extern "C"

namespace {

// `digest`: a digested no-key name, matched through the encryption layer (`name` unused).
struct buffer_head *find_stored_name(struct inode *dir, const struct qstr *name, struct ext4_dirent **res_dir,
				     const struct fscrypt_name *digest = nullptr)
{
	// No stored name can be longer than this, so the answer is "absent" without reading anything.
	if (name->len > EXT4_NAME_LEN)
		return nullptr;
	if (ext4_inode_flags(dir) & EXT4_INLINE_DATA_FL) {
		int has_inline = 1;
		struct buffer_head *bh = ext4_inline_find_entry(dir, name, res_dir, &has_inline, digest);
		// The lookup clears `has_inline` when it finds no inline data after all, which contradicts
		// the inode flag and is treated as corruption.
		if (has_inline)
			return bh;
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	// "." and ".." sit at the start of block 0 and are not reached through the hash index, so they
	// go to the linear search, limited to one block. A digest lookup passes an empty name and is
	// excluded.
	bool dot = !digest && ((name->len == 1 && name->name[0] == '.') ||
			       (name->len == 2 && name->name[0] == '.' && name->name[1] == '.'));
	if (!dot && ext4_dir_indexed(dir)) {
		struct buffer_head *bh = find_hashed(dir, name, res_dir, digest);
		// Only ERR_BAD_DX_DIR falls through to the linear scan. A hit, a clean miss and real read
		// errors are final.
		if (!bh || !IS_ERR(bh) || PTR_ERR(bh) != ERR_BAD_DX_DIR)
			return bh;
	}
	return find_linear(dir, name, res_dir, dot, digest);
}

} // namespace

extern "C" {

// In an encrypted directory the entry holds the ciphertext: a plaintext name is encrypted
// under the directory's key, a no-key name decoded back to the ciphertext it stands for.
// Its hash is then the stored name's own, on both the linear and the hashed path.
struct buffer_head *ext4_find_name(struct inode *dir, const struct qstr *name, struct ext4_dirent **res_dir)
{
	*res_dir = nullptr;
	if (!(dir->i_flags & S_ENCRYPTED))
		return find_stored_name(dir, name, res_dir);
	struct fscrypt_name fname;
	int err = fscrypt_setup_filename(dir, name, 1, &fname);
	if (err)
		return err == -ENOENT ? nullptr : (struct buffer_head *)ERR_PTR(err);
	struct buffer_head *bh;
	if (fname.disk_name.name) {
		struct qstr stored = QSTR_INIT((const char *)fname.disk_name.name, fname.disk_name.len);
		bh = find_stored_name(dir, &stored, res_dir);
	} else {
		// A digested no-key name (of a stored name over 149 bytes): its head and the digest
		// of its tail are compared with each entry, its hash pair leads to the leaf.
		struct qstr none = QSTR_INIT("", 0);
		bh = find_stored_name(dir, &none, res_dir, &fname);
	}
	fscrypt_free_filename(&fname);
	return bh;
}

} // extern "C"
