// Calls between the inode cache, the superblocks and the services the inode cache uses
// that have no header of their own yet.
#ifndef OMBRI_FS_INODE_INTERNAL_H
#define OMBRI_FS_INODE_INTERNAL_H

#include <ombri/fs.h>
#include <ombri/pagemap.h>

__BEGIN_DECLS
void inode_destroy(struct inode *inode);
void inode_add_lru(struct inode *inode);
__END_DECLS

#endif
