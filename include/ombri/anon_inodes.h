/* Files without a path of their own (contexts, event counters, notification queues): all of
 * them share one inode on an internal file system and differ only in name and operations. */
#ifndef OMBRI_ANON_INODES_H
#define OMBRI_ANON_INODES_H

#include <ombri/compiler.h>

struct file;
struct file_operations;

#define ANON_INODE_FS_MAGIC 0x09041934

__BEGIN_DECLS
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
int anon_inode_init(void);
__END_DECLS

#endif
