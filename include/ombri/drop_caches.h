/* vm.drop_caches: the administrator's way to throw away clean cached file data and the
 * reclaimable slab objects. */
#ifndef OMBRI_DROP_CACHES_H
#define OMBRI_DROP_CACHES_H

#include <ombri/sysctl.h>
#include <ombri/types.h>

struct super_block;

__BEGIN_DECLS
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);
/* Invalidates the clean, unlocked, unmapped page-cache pages of every inode of sb. */
void drop_caches_sb_pages(struct super_block *sb, void *unused);
__END_DECLS

#endif
