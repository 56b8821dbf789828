/* Cleancache: a backend (registered at run time) may keep clean page-cache pages that the
 * kernel evicts, so that a later read of the same file page is served from it. The front
 * end sits between the file systems and the page cache, which call the wrappers below, and
 * one backend table. Without a backend every call is a cheap no-op. */
#ifndef OMBRI_CLEANCACHE_H
#define OMBRI_CLEANCACHE_H

#include <ombri/types.h>
#include <ombri/fs.h>
#include <ombri/mm_types.h>

#define CLEANCACHE_NO_POOL (-1)
#define CLEANCACHE_NO_BACKEND (-2)
#define CLEANCACHE_NO_BACKEND_SHARED (-3)
#define CLEANCACHE_KEY_MAX 6

/* Which file a page belongs to, for the backend: the inode number, or the file system's
 * exportable handle. */
struct cleancache_filekey {
	union {
		unsigned long ino;
		u32 fh[CLEANCACHE_KEY_MAX];
		u32 key[CLEANCACHE_KEY_MAX];
	} u;
};
static_assert(sizeof(struct cleancache_filekey) == 24, "six words");

struct cleancache_ops {
	int (*init_fs)(size_t pagesize);
	int (*init_shared_fs)(const u8 *uuid, size_t pagesize);
	int (*get_page)(int pool, struct cleancache_filekey key, pgoff_t index, struct page *page);
	void (*put_page)(int pool, struct cleancache_filekey key, pgoff_t index, struct page *page);
	void (*invalidate_page)(int pool, struct cleancache_filekey key, pgoff_t index);
	void (*invalidate_inode)(int pool, struct cleancache_filekey key);
	void (*invalidate_fs)(int pool);
};

__BEGIN_DECLS
/* Installs the one backend: 0, or -EBUSY when one is installed already. */
int cleancache_register_ops(const struct cleancache_ops *ops);
void __cleancache_init_fs(struct super_block *sb);
void __cleancache_init_shared_fs(struct super_block *sb);
int __cleancache_get_page(struct page *page);
void __cleancache_put_page(struct page *page);
void __cleancache_invalidate_page(struct address_space *mapping, struct page *page);
void __cleancache_invalidate_inode(struct address_space *mapping);
void __cleancache_invalidate_fs(struct super_block *sb);
__END_DECLS

/* A file system takes part once it asked for a pool at mount. */
static inline bool cleancache_fs_enabled_mapping(struct address_space *mapping)
{
	return mapping && mapping->host && mapping->host->i_sb->cleancache_poolid >= 0;
}
static inline bool cleancache_fs_enabled(struct page *page) { return cleancache_fs_enabled_mapping(page->mapping); }

static inline void cleancache_init_fs(struct super_block *sb) { __cleancache_init_fs(sb); }
static inline void cleancache_init_shared_fs(struct super_block *sb) { __cleancache_init_shared_fs(sb); }
/* 0 when the backend filled the (locked) page, -1 otherwise. */
static inline int cleancache_get_page(struct page *page)
{
	return cleancache_fs_enabled(page) ? __cleancache_get_page(page) : -1;
}
static inline void cleancache_put_page(struct page *page)
{
	if (cleancache_fs_enabled(page))
		__cleancache_put_page(page);
}
static inline void cleancache_invalidate_page(struct address_space *mapping, struct page *page)
{
	// The page may have left its mapping already: the mapping says which file system.
	if (cleancache_fs_enabled_mapping(mapping))
		__cleancache_invalidate_page(mapping, page);
}
static inline void cleancache_invalidate_inode(struct address_space *mapping)
{
	if (cleancache_fs_enabled_mapping(mapping))
		__cleancache_invalidate_inode(mapping);
}
static inline void cleancache_invalidate_fs(struct super_block *sb)
{
	if (sb->cleancache_poolid >= 0)
		__cleancache_invalidate_fs(sb);
}

#endif
