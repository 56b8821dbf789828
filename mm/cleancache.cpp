// The cleancache front end: keys the page cache's pages by file system pool, file and
// index for the one backend, and gives file systems mounted before the backend arrived
// their pools when it registers.
#include <ombri/cleancache.h>
#include <ombri/atomic.h>
#include <ombri/errno.h>
#include <ombri/exportfs.h>
#include <ombri/pagemap.h>
#include <ombri/string.h>

namespace {

const struct cleancache_ops *registered_ops;

void cleancache_register_ops_sb(struct super_block *sb, void *unused)
{
	switch (sb->cleancache_poolid) {
	case CLEANCACHE_NO_BACKEND:
		__cleancache_init_fs(sb);
		break;
	case CLEANCACHE_NO_BACKEND_SHARED:
		__cleancache_init_shared_fs(sb);
		break;
	}
}

// The key of the inode: its exportable handle when the file system has one, else its
// number; false when the file cannot be named (a root or an invalid handle, or one too long).
bool cleancache_get_key(struct inode *inode, struct cleancache_filekey *key)
{
	memset(key, 0, sizeof(*key));
	key->u.ino = inode->i_ino;
	const struct export_operations *ops = (const struct export_operations *)inode->i_sb->s_export_op;
	if (ops && ops->encode_fh) {
		int len = CLEANCACHE_KEY_MAX;
		int type = ops->encode_fh(inode, key->u.fh, &len, nullptr);
		if (type <= FILEID_ROOT || type == FILEID_INVALID || len > CLEANCACHE_KEY_MAX)
			return false;
	}
	return true;
}

const struct cleancache_ops *backend() { return __atomic_load_n(&registered_ops, __ATOMIC_ACQUIRE); }

} // namespace

int cleancache_register_ops(const struct cleancache_ops *ops)
{
	if (cmpxchg(&registered_ops, (const struct cleancache_ops *)nullptr, ops))
		return -EBUSY;
	// A mount now sees the backend; those before it are visited here. A mount in between
	// may be initialised twice, which only repeats the same result.
	iterate_supers(cleancache_register_ops_sb, nullptr);
	return 0;
}

void __cleancache_init_fs(struct super_block *sb)
{
	int pool_id = CLEANCACHE_NO_BACKEND;
	if (const struct cleancache_ops *ops = backend()) {
		pool_id = ops->init_fs(PAGE_SIZE);
		if (pool_id < 0)
			pool_id = CLEANCACHE_NO_POOL;
	}
	sb->cleancache_poolid = pool_id;
}

void __cleancache_init_shared_fs(struct super_block *sb)
{
	int pool_id = CLEANCACHE_NO_BACKEND_SHARED;
	if (const struct cleancache_ops *ops = backend()) {
		pool_id = ops->init_shared_fs(sb->s_uuid, PAGE_SIZE);
		if (pool_id < 0)
			pool_id = CLEANCACHE_NO_POOL;
	}
	sb->cleancache_poolid = pool_id;
}

int __cleancache_get_page(struct page *page)
{
	const struct cleancache_ops *ops = backend();
	if (!ops)
		return -1;
	struct inode *host = page->mapping->host;
	int pool_id = host->i_sb->cleancache_poolid;
	struct cleancache_filekey key;
	if (pool_id < 0 || !cleancache_get_key(host, &key))
		return -1;
	return ops->get_page(pool_id, key, page->index, page);
}

void __cleancache_put_page(struct page *page)
{
	const struct cleancache_ops *ops = backend();
	if (!ops)
		return;
	struct inode *host = page->mapping->host;
	int pool_id = host->i_sb->cleancache_poolid;
	struct cleancache_filekey key;
	if (pool_id >= 0 && cleancache_get_key(host, &key))
		ops->put_page(pool_id, key, page->index, page);
}

void __cleancache_invalidate_page(struct address_space *mapping, struct page *page)
{
	const struct cleancache_ops *ops = backend();
	if (!ops)
		return;
	int pool_id = mapping->host->i_sb->cleancache_poolid;
	struct cleancache_filekey key;
	if (pool_id >= 0 && cleancache_get_key(mapping->host, &key))
		ops->invalidate_page(pool_id, key, page->index);
}

void __cleancache_invalidate_inode(struct address_space *mapping)
{
	const struct cleancache_ops *ops = backend();
	if (!ops)
		return;
	int pool_id = mapping->host->i_sb->cleancache_poolid;
	struct cleancache_filekey key;
	if (pool_id >= 0 && cleancache_get_key(mapping->host, &key))
		ops->invalidate_inode(pool_id, key);
}

void __cleancache_invalidate_fs(struct super_block *sb)
{
	// The pool is gone for the file system before the backend forgets it.
	int pool_id = sb->cleancache_poolid;
	sb->cleancache_poolid = CLEANCACHE_NO_POOL;
	const struct cleancache_ops *ops = backend();
	if (ops && pool_id >= 0)
		ops->invalidate_fs(pool_id);
}
