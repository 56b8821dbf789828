// Block mapping of ext4 files: the extent tree's on-disk records and lookup path, the
// per-inode extent status cache, the map request every translation goes through, and
// the block-pointer scheme of files without extents.
#pragma once

#include <ombri/buffer_head.h>
#include <ombri/ext4.h>
#include <ombri/rbtree.h>

/* Tree records, little-endian on disk. */
struct ext4_extent_header {
	__le16 eh_signature;
	__le16 eh_entries;
	__le16 eh_max;
	// Selects the record type that follows the header: ext4_extent at 0, ext4_extent_idx above 0.
	// Reading a node with the wrong type misplaces its block numbers.
	__le16 eh_depth;
	__le32 eh_spare;
};
// The key is the first logical block of the child's range, which runs up to the next index's key.
// Records must stay sorted for the lookup to work.
struct ext4_extent_idx {
	__le32 ei_block;
	__le32 ei_child_lo;
	__le16 ei_child_hi;
	__le16 ei_pad;
};
struct ext4_extent {
	__le32 ee_block;
	// Holds length and state together; use ext4_ext_get_actual_len and ext4_ext_is_unwritten
	// rather than the raw value.
	__le16 ee_len;
	__le16 ee_pblk_hi;
	__le32 ee_pblk_lo;
};
struct ext4_extent_tail {
	__le32 tail_crc;
};
// Equal sizes let the same capacity and slot arithmetic serve leaves and index nodes;
// ext4_extent_tail_of relies on the 12.
static_assert(sizeof(struct ext4_extent_header) == 12 && sizeof(struct ext4_extent_idx) == 12 &&
	      sizeof(struct ext4_extent) == 12);

#define EXT4_EXT_MAGIC 0xF30A
#define EXTENT_MAX_WRITTEN_LEN 32768u
// One less than the written limit, because a stored 32768 already means a written extent of that
// length. The largest unwritten one is stored as 32768 + 32767 = 65535.
#define EXTENT_MAX_UNWRITTEN_LEN 32767u
#define EXTENT_LBLK_END 0xFFFFFFFFu
#define EXTENT_TREE_MAX_DEPTH 5
// This bit and the next lie far above the EXT4_GET_BLOCKS values, so they can share one flags
// word.
#define EXTENT_READ_NO_CACHE 0x40000000
#define EXTENT_READ_FORCE_CACHE 0x20000000

// A negative delta subtracts. The result wraps at 16 bits, so the caller keeps the count within
// range, and the update is not atomic.
static inline void le16_add_cpu(__le16 *v, int delta) { *v = cpu_to_le16((u16)(le16_to_cpu(*v) + delta)); }

typedef u32 ext4_lblk_t;
typedef u64 ext4_fsblk_t;

/* One level of a lookup, element 0 for the root. */
struct extent_path_level {
	u64 p_pblock;
	u16 p_level;
	u16 p_capacity;
	struct ext4_extent *p_ext;
	// Used at index levels to remember which child was followed, while p_ext marks the place in
	// the leaf.
	struct ext4_extent_idx *p_index;
	struct ext4_extent_header *p_hdr;
	struct buffer_head *p_buf;
};

// Valid only for an inode that uses extents: the same bytes hold block pointers in the other
// scheme.
static inline struct ext4_extent_header *ext_inode_hdr(struct inode *inode)
{
	return (struct ext4_extent_header *)EXT4_I(inode)->i_map_area;
}
static inline struct ext4_extent_header *ext_block_hdr(struct buffer_head *bh)
{
	return (struct ext4_extent_header *)bh->b_data;
}
// Read afresh from the root each time, so it can differ from a depth saved before the tree grew or
// shrank.
static inline unsigned ext_depth(struct inode *inode) { return le16_to_cpu(ext_inode_hdr(inode)->eh_depth); }
/* An empty tree in the inode's block area. */
static inline void ext4_ext_init_root(struct inode *inode)
{
	struct ext4_extent_header *eh = ext_inode_hdr(inode);
	eh->eh_signature = cpu_to_le16(EXT4_EXT_MAGIC);
	eh->eh_depth = 0;
	eh->eh_entries = 0;
	// Capacity is whatever fits after the header: with the format's 60-byte block area, (60 - 12)
	// / 12 = 4 records.
	eh->eh_max = cpu_to_le16((sizeof(EXT4_I(inode)->i_map_area) - sizeof(*eh)) / sizeof(struct ext4_extent));
}
static inline struct ext4_extent *EXT_FIRST_EXTENT(struct ext4_extent_header *eh)
{
	return (struct ext4_extent *)(eh + 1);
}
static inline struct ext4_extent_idx *EXT_FIRST_INDEX(struct ext4_extent_header *eh)
{
	return (struct ext4_extent_idx *)(eh + 1);
}
// With no entries this points one record before the first, into the header, so check eh_entries
// before using it.
static inline struct ext4_extent *EXT_LAST_EXTENT(struct ext4_extent_header *eh)
{
	return EXT_FIRST_EXTENT(eh) + le16_to_cpu(eh->eh_entries) - 1;
}
static inline struct ext4_extent_idx *EXT_LAST_INDEX(struct ext4_extent_header *eh)
{
	return EXT_FIRST_INDEX(eh) + le16_to_cpu(eh->eh_entries) - 1;
}
// Marks the last slot by capacity, not by use; a node has room while its last extent lies below
// this one.
static inline struct ext4_extent *EXT_MAX_EXTENT(struct ext4_extent_header *eh)
{
	return EXT_FIRST_EXTENT(eh) + le16_to_cpu(eh->eh_max) - 1;
}
static inline struct ext4_extent_idx *EXT_MAX_INDEX(struct ext4_extent_header *eh)
{
	return EXT_FIRST_INDEX(eh) + le16_to_cpu(eh->eh_max) - 1;
}
// The tail follows the full capacity, not the used records, so it stays put as entries come and
// go. In a 4096-byte block with eh_max 340 it starts at 12 + 12 * 340 = 4092 and fills the last
// four bytes.
static inline struct ext4_extent_tail *ext4_extent_tail_of(struct ext4_extent_header *eh)
{
	return (struct ext4_extent_tail *)((u8 *)eh + 12 + 12 * (size_t)le16_to_cpu(eh->eh_max));
}

// Takes off the bias that marks unwritten extents: 32768 stays 32768 and is written, while 32769
// gives 1 and 65535 gives 32767, both unwritten.
static inline unsigned ext4_ext_get_actual_len(const struct ext4_extent *ex)
{
	unsigned len = le16_to_cpu(ex->ee_len);
	return len <= EXTENT_MAX_WRITTEN_LEN ? len : len - EXTENT_MAX_WRITTEN_LEN;
}
static inline bool ext4_ext_is_unwritten(const struct ext4_extent *ex)
{
	return le16_to_cpu(ex->ee_len) > EXTENT_MAX_WRITTEN_LEN;
}
// Storing the plain length drops the unwritten mark, so 32773 becomes 5; a written extent is left
// unchanged. Only the record in memory changes.
static inline void ext4_ext_mark_initialized(struct ext4_extent *ex)
{
	ex->ee_len = cpu_to_le16((u16)ext4_ext_get_actual_len(ex));
}
// The high half is widened before the shift, since a 16-bit value promoted to int cannot be
// shifted by 32. High 1 and low 2 give 0x100000002.
static inline u64 ext4_ext_pblock(const struct ext4_extent *ex)
{
	return le32_to_cpu(ex->ee_pblk_lo) | (u64)le16_to_cpu(ex->ee_pblk_hi) << 32;
}
// Keeps 48 bits; anything above them is lost in the cast, so the block number must be below 2^48.
static inline void ext4_ext_store_pblock(struct ext4_extent *ex, u64 pb)
{
	ex->ee_pblk_lo = cpu_to_le32((u32)pb);
	ex->ee_pblk_hi = cpu_to_le16((u16)(pb >> 32));
}
static inline u64 ext4_idx_pblock(const struct ext4_extent_idx *ix)
{
	return le32_to_cpu(ix->ei_child_lo) | (u64)le16_to_cpu(ix->ei_child_hi) << 32;
}
// Index records keep the low half before the high half, the reverse of ext4_extent, so the two
// kinds of accessor cannot be exchanged.
static inline void ext4_idx_store_pblock(struct ext4_extent_idx *ix, u64 pb)
{
	ix->ei_child_lo = cpu_to_le32((u32)pb);
	ix->ei_child_hi = cpu_to_le16((u16)(pb >> 32));
}

/* The map request. */
struct ext4_map_blocks {
	u64 m_pblk;
	u32 m_lblk;
	// The wanted length on entry; the answer may be shorter, since one call describes a single
	// run. Callers advance by the returned length and ask again.
	u32 m_len;
	u32 m_flags;
};
#define EXT4_MAP_MAPPED 0x20
#define EXT4_MAP_NEW 0x40
#define EXT4_MAP_BOUNDARY 0x400
#define EXT4_MAP_UNWRITTEN 0x1000
#define EXT4_MAP_FLAGS (EXT4_MAP_MAPPED | EXT4_MAP_NEW | EXT4_MAP_BOUNDARY | EXT4_MAP_UNWRITTEN)

// Without this bit the request is a lookup and a hole stays unallocated.
#define EXT4_GET_BLOCKS_CREATE 0x001
#define EXT4_GET_BLOCKS_UNWRIT_EXT 0x002
#define EXT4_GET_BLOCKS_DELALLOC_RESERVE 0x004
#define EXT4_GET_BLOCKS_PRE_IO 0x008
// Used once data has reached the disk. Until then the extent stays unwritten, so a crash leaves
// zeros to be read rather than old disk contents.
#define EXT4_GET_BLOCKS_CONVERT 0x010
#define EXT4_GET_BLOCKS_METADATA_NOFAIL 0x020
#define EXT4_GET_BLOCKS_NO_NORMALIZE 0x040
#define EXT4_GET_BLOCKS_KEEP_SIZE 0x080
#define EXT4_GET_BLOCKS_TO_UNWRITTEN 0x100
#define EXT4_GET_BLOCKS_ZERO 0x200
#define EXT4_GET_BLOCKS_IO_SUBMITTED 0x400

/* The mapping flags of a preallocation of count blocks: a count one unwritten extent can
 * hold is not rounded up by the allocator. */
static inline int ext4_prealloc_map_flags(u32 count, int flags)
{
	// 32767 blocks still get the flag; 32768 do not, as they need at least two unwritten extents.
	return count <= EXTENT_MAX_UNWRITTEN_LEN ? flags | EXT4_GET_BLOCKS_NO_NORMALIZE : flags;
}

/* Extent status cache. */
struct extent_status {
	struct rb_node rb_node;
	u32 es_lblk;
	u32 es_len;
	// Three fields in one word: physical block in bits 0 to 58, status in bits 59 to 62,
	// referenced mark in bit 63. A written extent at block 1000 is (1 << 59) | 1000.
	u64 es_pblk_status;
};
#define ES_SHIFT 59
#define ES_WRITTEN_B 59
#define ES_UNWRITTEN_B 60
#define ES_DELAYED_B 61
#define ES_HOLE_B 62
#define ES_ACCESSED_B 63
// Status values are the bits already shifted down by ES_SHIFT, so delayed, bit 61, becomes 1 << 2
// = 4.
#define EXTENT_STATUS_WRITTEN 1u
#define EXTENT_STATUS_UNWRITTEN 2u
#define EXTENT_STATUS_DELAYED 4u
#define EXTENT_STATUS_HOLE 8u
#define ES_PBLK_MASK ((1ull << ES_SHIFT) - 1)
// Four bits wide, which leaves bit 63 out, so the referenced mark never shows up in a status.
#define ES_TYPE_MASK (0xFull << ES_SHIFT)
#define ES_SPLIT_PBLK 0x7FDEADBEEFull

// Returns a bit set, not one code, so test single bits rather than compare for equality: delayed
// and unwritten can be set together.
static inline unsigned ext4_es_status(const struct extent_status *es)
{
	return (unsigned)((es->es_pblk_status & ES_TYPE_MASK) >> ES_SHIFT);
}
// Means something only for written and unwritten extents; holes and purely delayed ranges have no
// disk block.
static inline u64 ext4_es_pblock(const struct extent_status *es) { return es->es_pblk_status & ES_PBLK_MASK; }
static inline bool ext4_es_is_written(const struct extent_status *es) { return ext4_es_status(es) & EXTENT_STATUS_WRITTEN; }
static inline bool ext4_es_is_unwritten(const struct extent_status *es)
{
	return ext4_es_status(es) & EXTENT_STATUS_UNWRITTEN;
}
static inline bool ext4_es_is_delayed(const struct extent_status *es) { return ext4_es_status(es) & EXTENT_STATUS_DELAYED; }
static inline bool ext4_es_is_hole(const struct extent_status *es) { return ext4_es_status(es) & EXTENT_STATUS_HOLE; }
static inline bool ext4_es_is_referenced(const struct extent_status *es) { return es->es_pblk_status >> ES_ACCESSED_B; }

__BEGIN_DECLS
void ext4_ext_mark_unwritten(struct ext4_extent *ex);
/* Extent trees. */
int ext4_ext_check_header(const char *function, unsigned int line, struct inode *inode,
			  struct ext4_extent_header *eh, int depth, u64 pblk, u32 first_lblk);
struct buffer_head *ext4_ext_read_tree_block(const char *function, unsigned int line, struct inode *inode,
					     struct ext4_extent_idx *idx, int depth, int flags);
// A path points into tree blocks, so one found before the tree changed must not be trusted
// afterwards; look it up again.
struct extent_path_level *ext4_find_extent(struct inode *inode, u32 block, struct extent_path_level **orig_path,
					   int flags);
void ext4_ext_release_path(struct extent_path_level *path);
void ext4_free_ext_path(struct extent_path_level *path);
u32 ext4_ext_next_mapped_block(struct extent_path_level *path);
int ext4_ext_search_left(struct inode *inode, struct extent_path_level *path, u32 *logical, u64 *phys);
int ext4_ext_search_right(struct inode *inode, struct extent_path_level *path, u32 *logical, u64 *phys,
			  struct ext4_extent *ret_ex);
int ext4_ext_precache(struct inode *inode);
int ext4_ext_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags);
u32 ext4_extent_block_csum(struct inode *inode, struct ext4_extent_header *eh);
int ext4_ext_map_unwritten(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
			   struct extent_path_level **ppath, int flags, u32 allocated, u64 newblock);
int ext4_ext_convert_initialized(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
				 struct extent_path_level **ppath, int flags, u32 allocated);
int ext4_ext_allocate(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map,
		      struct extent_path_level **ppath, int flags);

// Must come before the node is modified, so that the journal can keep a consistent earlier copy;
// ext4_ext_mark_dirty follows the change.
int ext4_ext_get_access(handle_t *handle, struct inode *inode, struct extent_path_level *p);
int ext4_ext_mark_dirty(handle_t *handle, struct inode *inode, struct extent_path_level *p);
// The checksum covers the header and the records, so set it after the last change to the block.
void ext4_ext_set_tail(struct inode *inode, struct ext4_extent_header *eh);
int ext4_ext_free_flags(struct inode *inode);
// Takes the path by reference because making room can split nodes or deepen the tree, which leaves
// the old path out of date.
int ext4_ext_insert_extent(handle_t *handle, struct inode *inode, struct extent_path_level **ppath,
			   struct ext4_extent *newext, int gb_flags);
/* After the leaf's first extent moved: the keys above it follow, up while each is the first. */
int ext4_ext_correct_indexes(handle_t *handle, struct inode *inode, struct extent_path_level *path);
int ext4_ext_split_keep_state(handle_t *handle, struct inode *inode, struct extent_path_level **ppath, u32 block,
			      bool nofail);
int ext4_ext_remove_space(struct inode *inode, u32 start, u32 end);
/* Range operations: moving every extent from start on by shift blocks (direction 0 left,
 * 1 right) and whether such a shift fits (0; 1 with no extent at all; -EINVAL). */
#define EXT4_SHIFT_LEFT 0
#define EXT4_SHIFT_RIGHT 1
// Run it before shifting, so that a move that cannot fit is refused with nothing changed. Moving
// left by 8 from block 100, for instance, needs blocks 92 to 99 unmapped.
int ext4_ext_shift_check(struct inode *inode, u32 start, u32 shift, int direction, u32 *stop);
int ext4_ext_shift_extents(struct inode *inode, handle_t *handle, u32 start, u32 shift, int direction);
int ext4_swap_extents(handle_t *handle, struct inode *inode1, struct inode *inode2, u32 lblk1, u32 lblk2,
		      u32 count, int unwritten, int *erp);

/* Block pointers. */
int ext4_ind_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags);

/* The front end. */
int ext4_map_blocks(handle_t *handle, struct inode *inode, struct ext4_map_blocks *map, int flags);
struct buffer_head *ext4_getblk(handle_t *handle, struct inode *inode, u32 block, int map_flags);
// Unlike ext4_getblk, whose buffer may not hold the disk's contents yet, this one also reads the
// block.
struct buffer_head *ext4_read_block(handle_t *handle, struct inode *inode, u32 block, int map_flags);

/* The status cache. */
void ext4_es_init_inode(struct inode *inode);
int ext4_es_insert_extent(struct inode *inode, u32 lblk, u32 len, u64 pblk, unsigned status);
// For facts just read from disk: unlike ext4_es_insert_extent it must not replace an existing
// entry, which may be newer than the disk.
void ext4_es_cache_extent(struct inode *inode, u32 lblk, u32 len, u64 pblk, unsigned status);
int ext4_es_lookup_extent(struct inode *inode, u32 lblk, u32 *next_lblk, struct extent_status *es);
// Cutting the middle out of an entry leaves two pieces, and the second needs memory, so this can
// fail.
int ext4_es_remove_extent(struct inode *inode, u32 lblk, u32 len);
void ext4_es_find_range(struct inode *inode, int (*match)(const struct extent_status *), u32 lblk, u32 end,
			struct extent_status *es);
int ext4_es_match_delayed(const struct extent_status *es);
// Narrower than ext4_es_match_delayed: status 4 matches both, while 6, delayed and unwritten,
// matches only the other.
int ext4_es_match_delonly(const struct extent_status *es);
void ext4_es_drop_clean(struct inode *inode);
// Delayed entries must survive reclaim, since no tree on disk records them yet; the others can be
// looked up again.
int ext4_es_shrink_some(struct ext4_fs_info *fsi, int nr_to_scan, struct inode *skip);
int ext4_es_shrinker_info_show(struct seq_file *seq, void *v);
int ext4_init_es(void);
__END_DECLS
