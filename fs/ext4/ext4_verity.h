// ext4's side of fs-verity: the tree and descriptor stored past the data, the operations the
// volume hands to fs-verity, and the read path of files whose pages are checked (or whose
// tree is being built past the end of the file).
#pragma once

#include <ombri/ext4.h>
#include <ombri/fsverity.h>

/* Runtime state (bit 32 + n): the Merkle tree is being built, the inode is an orphan. */
#define EXT4_STATE_VERITY_BUILDING 14

/* The tree and the descriptor begin here, the same for every page size. */
#define EXT4_VERITY_METADATA_ALIGN 65536

__BEGIN_DECLS
extern const struct fsverity_operations ext4_verity_ops;
loff_t ext4_verity_metadata_start(struct inode *inode);
/* Pages of verity files (and of files whose tree is being built) are read here: past the
 * size for the tree, and checked against it before they are up to date. */
bool ext4_verity_read_path(struct inode *inode);
int ext4_read_pages(struct address_space *mapping, struct list_head *pages, struct page *page, unsigned nr_pages,
		    bool is_readahead);
int ext4_init_post_read_processing(void);
__END_DECLS
