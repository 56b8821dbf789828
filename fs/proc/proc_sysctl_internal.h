/* The sysctl tree's internals shared by its proc files and its tests. Every function here is
 * called with sysctl_tree_lock held, except sysctl_prune_dentries. */
#ifndef OMBRI_FS_PROC_SYSCTL_INTERNAL_H
#define OMBRI_FS_PROC_SYSCTL_INTERNAL_H

#include <ombri/sysctl.h>
#include <ombri/spinlock.h>

__BEGIN_DECLS
extern spinlock_t sysctl_tree_lock;

/* The entry of that name in dir, with the header that holds it in *phead. */
struct ctl_table *sysctl_find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
				    size_t namelen);
/* Prints the directory's path, each component followed by a slash, as a continued line. */
void sysctl_print_dir(struct ctl_dir *dir);
/* A reader enters a live header (false once it is unregistering) and leaves it. */
bool sysctl_use_header(struct ctl_table_header *head);
void sysctl_unuse_header(struct ctl_table_header *head);
/* Drops one registration; the last one unlinks the header (dropping the lock meanwhile). */
void sysctl_drop_header(struct ctl_table_header *header);
/* Drops one reference; the last one frees the header after a grace period. */
void sysctl_put_header(struct ctl_table_header *head);
/* Detaches every inode built from the header and prunes their dentries. */
void sysctl_prune_dentries(struct ctl_table_header *head);
__END_DECLS

#endif
