/* The generic quota tree: a radix tree of 1 KiB blocks keyed by the 32-bit id, whose leaves
 * point to data blocks of fixed-size entries, over a free-block list and a list of data
 * blocks with free entries. */
#pragma once

#include <ombri/quota.h>

/* Header of a data block or a free block of the tree. */
struct qt_disk_dqdbheader {
	__le32 dqdh_next_free;
	__le32 dqdh_prev_free;
	__le16 dqdh_entries;
	__le16 dqdh_pad1;
	__le32 dqdh_pad2;
};
static_assert(sizeof(struct qt_disk_dqdbheader) == 16);

#define QTREE_INIT_ALLOC 0
#define QTREE_INIT_REPLACE 1
#define QTREE_DEL_REWRITE 6

struct qtree_fmt_operations {
	void (*mem2disk_dqblk)(void *disk, struct dquot *dquot);
	void (*disk2mem_dqblk)(struct dquot *dquot, void *disk);
	int (*is_id)(void *disk, struct dquot *dquot);
};

struct qtree_mem_dqinfo {
	struct super_block *dqi_sb;
	int dqi_type;
	unsigned int dqi_blocks;
	unsigned int dqi_free_blk;
	unsigned int dqi_free_entry;
	unsigned int dqi_blocksize_bits;
	unsigned int dqi_entry_size;
	unsigned int dqi_usable_bs;
	unsigned int dqi_qtree_depth;
	const struct qtree_fmt_operations *dqi_ops;
};

__BEGIN_DECLS
int qtree_write_dquot(struct qtree_mem_dqinfo *info, struct dquot *dquot);
int qtree_read_dquot(struct qtree_mem_dqinfo *info, struct dquot *dquot);
int qtree_delete_dquot(struct qtree_mem_dqinfo *info, struct dquot *dquot);
int qtree_release_dquot(struct qtree_mem_dqinfo *info, struct dquot *dquot);
int qtree_entry_unused(struct qtree_mem_dqinfo *info, char *disk);
int qtree_get_next_id(struct qtree_mem_dqinfo *info, struct kqid *qid);
__END_DECLS

static inline int qtree_depth(struct qtree_mem_dqinfo *info)
{
	unsigned int epb = info->dqi_usable_bs >> 2;
	unsigned long long entries = epb;
	int i;
	for (i = 1; entries < (1ULL << 32); i++)
		entries *= epb;
	return i;
}
