// Calls between the inode cache, the superblocks and the services the inode cache uses
// that have no header of their own yet.
#ifndef OMBRI_FS_INODE_INTERNAL_H
#define OMBRI_FS_INODE_INTERNAL_H

#include <ombri/fs.h>

__BEGIN_DECLS
void inode_destroy(struct inode *inode);
void inode_add_lru(struct inode *inode);
// the page cache
void truncate_inode_pages_final(struct address_space *mapping);
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end);
__END_DECLS

#endif
