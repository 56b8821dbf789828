// PLACEHOLDER until the page-cache issue lands and deletes this file: truncation of cached
// pages in its smallest correct form. No page can be cached in an inode's mapping yet, so
// there is nothing to drop.
#include <ombri/fs.h>
#include <ombri/bug.h>
#include "../fs/inode_internal.h"

void truncate_inode_pages_final(struct address_space *mapping) { WARN_ON_ONCE(mapping->nrpages); }

unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end)
{
	WARN_ON_ONCE(mapping->nrpages);
	return 0;
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	i_size_write(inode, newsize);
	WARN_ON_ONCE(inode->i_mapping->nrpages);
}
