// The allocator's shared pieces: a loaded group, free extents inside a group, the
// allocation request, and the entry points the mappers and the journal call.
#pragma once

#include <ombri/ext4.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>

#include "ext4_internal.h"

/* A loaded group: its bitmap copy and buddy, held between load and unload. */
struct ext4_buddy_ref {
	u8 *buddy;
	u8 *bitmap;
	struct ext4_group_info *grp;
	struct super_block *sb;
	u16 bits;
	u32 group;
};

/* A free extent inside one group, in clusters. */
struct mb_extent {
	u32 fe_logical;
	int fe_start;
	u32 fe_group;
	int fe_len;
};

/* Space set aside beyond a request: for one file (inode kind, covering file blocks from
 * pa_lstart) or for the small files of one CPU (group kind, always starting at its first
 * free cluster). Lists are walked under RCU; the record goes after a grace period. */
#define EXT4_PA_INODE 0
#define EXT4_PA_GROUP 1
struct ext4_prealloc_space {
	struct list_head pa_obj_link;
	struct list_head pa_group_link;
	struct list_head pa_tmp_link;
	struct rcu_head pa_rcu;
	spinlock_t pa_guard;
	atomic_t pa_refs;
	u32 pa_dead;
	bool pa_listed; /* on its owner's list */
	u64 pa_pstart;
	u32 pa_lstart;
	int pa_len;
	int pa_free;
	u16 pa_kind;
	spinlock_t *pa_obj_guard;
	struct inode *pa_inode;
};

/* One per CPU per volume: the group preallocations small files share, by size class. */
#define EXT4_PREALLOC_LISTS 10
struct ext4_cpu_alloc_group {
	struct mutex lg_mutex;
	struct list_head lg_prealloc_list[EXT4_PREALLOC_LISTS];
	spinlock_t lg_prealloc_lock;
};

enum { AC_CONTINUE = 1, AC_FOUND, AC_BREAK };

/* One allocation: the request as given (o_ex), the goal after normalisation (g_ex), the
 * best found and then handed out (b_ex), what was taken from the buddy (f_ex). */
struct ext4_allocation_context {
	struct super_block *sb;
	struct inode *inode;
	u32 flags;
	struct mb_extent o_ex;
	struct mb_extent g_ex;
	struct mb_extent b_ex;
	struct mb_extent f_ex;
	int state;
	unsigned found;
	int order2;
	int criteria;
	struct ext4_prealloc_space *pa;
	struct ext4_cpu_alloc_group *lg;
};

struct ext4_allocation_request {
	struct inode *inode;
	u32 len;
	u32 logical;
	u32 lleft;
	u32 lright;
	u64 goal;
	u64 pleft;
	u64 pright;
	u32 flags;
};

#define EXT4_MB_HINT_MERGE 0x1
#define EXT4_MB_HINT_RESERVED 0x2
#define EXT4_MB_HINT_METADATA 0x4
#define EXT4_MB_HINT_FIRST 0x8
#define EXT4_MB_HINT_BEST 0x10
#define EXT4_MB_HINT_DATA 0x20
#define EXT4_MB_HINT_NOPREALLOC 0x40
#define EXT4_MB_HINT_GROUP_ALLOC 0x80
#define EXT4_MB_HINT_GOAL_ONLY 0x100
#define EXT4_MB_HINT_TRY_GOAL 0x200
#define EXT4_MB_DELALLOC_RESERVED 0x400
#define EXT4_MB_STREAM_ALLOC 0x800
#define EXT4_MB_USE_ROOT_BLOCKS 0x1000
#define EXT4_MB_USE_RESERVED 0x2000

#define EXT4_FREE_BLOCKS_METADATA 0x1
#define EXT4_FREE_BLOCKS_FORGET 0x2
#define EXT4_FREE_BLOCKS_VALIDATED 0x4
#define EXT4_FREE_BLOCKS_NO_QUOT_UPDATE 0x8
#define EXT4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER 0x10
#define EXT4_FREE_BLOCKS_NOFREE_LAST_CLUSTER 0x20

__BEGIN_DECLS
__printf(7, 8) void __ext4_group_locked_error(const char *function, unsigned int line, struct super_block *sb,
					      u32 group, unsigned long ino, u64 block, const char *fmt, ...);
#define ext4_grp_locked_error(sb, group, ino, block, ...) \
	__ext4_group_locked_error(__func__, __LINE__, (sb), (group), (ino), (block), __VA_ARGS__)

int ext4_mb_prepare_group(struct super_block *sb, u32 group, gfp_t gfp);
int ext4_mb_load_group(struct super_block *sb, u32 group, gfp_t gfp, struct ext4_buddy_ref *b);
void ext4_mb_unload_group(struct ext4_buddy_ref *b);
void ext4_mb_generate_buddy(struct super_block *sb, u8 *buddy, u8 *bitmap, u32 group);
u32 mb_take_extent(struct ext4_buddy_ref *b, struct mb_extent *ex);
void mb_free_blocks(struct inode *inode, struct ext4_buddy_ref *b, int first, int count);
int mb_find_extent(struct ext4_buddy_ref *b, int block, int needed, struct mb_extent *ex);
void mb_set_bit_range(u8 *bitmap, u32 start, u32 len);
void mb_clear_bit_range(u8 *bitmap, u32 start, u32 len);
int ext4_mb_groups_show_group(struct seq_file *seq, struct super_block *sb, u32 group);
unsigned ext4_bitmap_count_free_bits(const u8 *bitmap, u32 bits);

u64 ext4_mb_allocate_blocks(handle_t *handle, struct ext4_allocation_request *ar, int *errp);
void ext4_free_blocks(handle_t *handle, struct inode *inode, struct buffer_head *bh, u64 block, unsigned long count,
		      int flags);
void ext4_mb_commit_frees(struct super_block *sb, tid_t tid);
void ext4_journal_commit_callback(journal_t *journal, transaction_t *txn);
void ext4_mb_mark_pending(struct super_block *sb, u32 group, u8 *bitmap);
void ext4_mb_drop_pending(struct super_block *sb);
u64 ext4_new_meta_blocks(handle_t *handle, struct inode *inode, u64 goal, unsigned flags, unsigned long *count,
			 int *errp);
u64 ext4_inode_goal_block(struct inode *inode);

/* Preallocation: the policy and the normalised goal of a data request, serving it from a
 * preallocation, making one from the surplus of what was found, and the end of the
 * request; giving preallocated space back. */
void ext4_mb_choose_policy(struct ext4_allocation_context *ac);
void ext4_mb_normalize_request(struct ext4_allocation_context *ac, struct ext4_allocation_request *ar);
bool ext4_mb_use_preallocated(struct ext4_allocation_context *ac);
int ext4_mb_new_preallocation(struct ext4_allocation_context *ac);
void ext4_mb_finish_preallocation(struct ext4_allocation_context *ac);
int ext4_mb_reclaim_preallocations(struct super_block *sb, int needed);
/* Takes n clusters off the free count for a caller that allocates them later (the dirty
 * count holds them meanwhile); -ENOSPC when the pools the flags allow cannot give them. */
int ext4_claim_clusters(struct ext4_fs_info *fsi, s64 n, u32 flags);
int ext4_mb_discard_group_preallocations(struct super_block *sb, u32 group, int needed);
void ext4_discard_preallocations(struct inode *inode);
int ext4_group_add_blocks(handle_t *handle, struct super_block *sb, u64 block, unsigned long count);
/* Growth: the record table made large enough for `groups`, then one record per new group. */
int ext4_mb_alloc_groupinfo(struct super_block *sb, u32 groups);
int ext4_mb_add_groupinfo(struct super_block *sb, u32 group, unsigned free_clusters);
int ext4_mb_init_preallocation(struct super_block *sb);
void ext4_mb_release_preallocation(struct super_block *sb);

/* Discards a group's run of clusters: at once, or added to the chain *biop for one wait. */
struct bio;
int ext4_issue_discard(struct super_block *sb, u32 group, u32 cluster, u32 count, struct bio **biop);
/* The trim walk: discards the free runs of at least range->minlen bytes in the range and
 * leaves the bytes discarded in range->len. */
struct fstrim_range;
int ext4_mb_trim_range(struct super_block *sb, struct fstrim_range *range);
__END_DECLS
