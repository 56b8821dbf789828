/* What the sysfs files share: the root of the tree and the duplicate-name report. */
#ifndef FS_SYSFS_INTERNAL_H
#define FS_SYSFS_INTERNAL_H

#include <ombri/kernfs.h>
#include <ombri/kobject.h>
#include <ombri/spinlock.h>
#include <ombri/sysfs.h>

extern struct kernfs_node *sysfs_root_kn;
extern spinlock_t sysfs_symlink_target_lock;

__BEGIN_DECLS
void sysfs_warn_dup(struct kernfs_node *parent, const char *name);
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, umode_t amode,
			   kuid_t uid, kgid_t gid, const void *ns);
int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);
__END_DECLS

#endif
