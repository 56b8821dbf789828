// The space-map query's own records: the user's keys and records in block units, and the
// head the query fills.
#pragma once

#include <ombri/ext4.h>
#include <uapi/ombri/fsmap.h>

struct ext4_fsmap_rec {
	u32 fmr_device;
	u32 fmr_flags;
	u64 fmr_physical;
	u64 fmr_owner;
	u64 fmr_length;
};

struct ext4_fsmap_head {
	u32 fmh_iflags;
	u32 fmh_oflags;
	u32 fmh_count;
	u32 fmh_entries;
	struct ext4_fsmap_rec fmh_keys[2];
};

/* Receives each record; an error stops the query. */
typedef int (*ext4_fsmap_format_t)(const struct ext4_fsmap_rec *rec, void *priv);

__BEGIN_DECLS
/* 0, 1 when the caller's buffer filled (or the count saturated) before the end, or -errno. */
int ext4_fsmap_query(struct super_block *sb, struct ext4_fsmap_head *head, ext4_fsmap_format_t format, void *priv);
void ext4_fsmap_from_user(struct ext4_fsmap_rec *dest, const struct fsmap *src, unsigned bits);
void ext4_fsmap_to_user(struct fsmap *dest, const struct ext4_fsmap_rec *src, unsigned bits);
long ext4_ioctl_getfsmap(struct super_block *sb, struct fsmap_head __user *arg);
__END_DECLS
