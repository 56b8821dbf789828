// What the rest of ext4 calls of its quota glue (quota.cpp).
#pragma once

#include <ombri/quotaops.h>

// Declares the operation tables that tie ext4 to the quota core, access to quota file contents by
// type and byte offset, and the calls that name quota files and turn quotas on or off around a
// mount.
__BEGIN_DECLS
extern const struct dquot_operations ext4_quota_operations;
extern const struct quotactl_ops ext4_qctl_operations;
ssize_t ext4_quota_file_read(struct super_block *sb, int type, char *data, size_t len, loff_t off);
ssize_t ext4_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off);
void **ext4_get_dquots(struct inode *inode);
int ext4_set_quota_name(struct super_block *sb, int qtype, const char *value);
int ext4_clear_quota_name(struct super_block *sb, int qtype);
int ext4_enable_quotas(struct super_block *sb);
int ext4_quota_mount(struct super_block *sb);
void ext4_quota_unmount(struct super_block *sb);
__END_DECLS
