// PLACEHOLDER for the decompression side of EROFS (the cluster records with their managed
// cache, LZ4 decompression on "erofs_unzipd" and the shrinker). Until it lands, compressed
// files open, stat and map like any other, but reading their data answers -EOPNOTSUPP; no cluster record is ever made, so the shrinker has nothing to
// count and the per-volume tree stays empty. The work that builds the compressed reader
// deletes this file.
#include "internal.h"

#include <ombri/errno.h>
#include <ombri/shrinker.h>
#include <ombri/spinlock.h>

namespace {

int z_erofs_unsupported_readpage(struct file *file, struct page *page)
{
	(void)file;
	SetPageError(page);
	unlock_page(page);
	return -EOPNOTSUPP;
}

unsigned long erofs_shrink_count(struct shrinker *, struct shrink_control *) { return 0; }
unsigned long erofs_shrink_scan(struct shrinker *, struct shrink_control *) { return 0; }

DEFINE_SPINLOCK(erofs_sb_list_lock);
LIST_HEAD(erofs_sb_list);

} // namespace

extern "C" {

int z_erofs_init_zip_subsystem(void) { return 0; }
void z_erofs_exit_zip_subsystem(void) {}

void erofs_register_super(struct super_block *sb)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	spin_lock(&erofs_sb_list_lock);
	list_add(&mi->list, &erofs_sb_list);
	spin_unlock(&erofs_sb_list_lock);
}

void erofs_unregister_super(struct super_block *sb)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	mutex_lock(&mi->umount_mutex);
	spin_lock(&erofs_sb_list_lock);
	list_del_init(&mi->list);
	spin_unlock(&erofs_sb_list_lock);
	mutex_unlock(&mi->umount_mutex);
}

const struct address_space_operations z_erofs_vle_normalaccess_aops = {
	.readpage = z_erofs_unsupported_readpage,
};

const struct address_space_operations managed_cache_aops = {};

struct shrinker erofs_shrinker_info = {
	.count_objects = erofs_shrink_count,
	.scan_objects = erofs_shrink_scan,
	.seeks = DEFAULT_SEEKS,
};

} // extern "C"
