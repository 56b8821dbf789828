/* Moving pages to other frames: the list interface of page migration. */
#ifndef OMBRI_MIGRATE_H
#define OMBRI_MIGRATE_H

#include <ombri/types.h>
#include <ombri/list.h>

struct page;

typedef struct page *new_page_t(struct page *page, unsigned long private_);
typedef void free_page_t(struct page *page, unsigned long private_);

enum migrate_mode {
	MIGRATE_ASYNC,
	MIGRATE_SYNC_LIGHT,
	MIGRATE_SYNC,
	MIGRATE_SYNC_NO_COPY,
};

enum migrate_reason {
	MR_COMPACTION,
	MR_MEMORY_FAILURE,
	MR_MEMORY_HOTPLUG,
	MR_SYSCALL,
	MR_MEMPOLICY_MBIND,
	MR_NUMA_MISPLACED,
	MR_CONTIG_RANGE,
	MR_TYPES
};

__BEGIN_DECLS
/* Migrates the isolated pages of from; returns how many were not migrated (left on from),
 * or an error */
int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
		  unsigned long private_, enum migrate_mode mode, int reason);
/* Gives the isolated pages of the list back to the LRU lists */
void putback_movable_pages(struct list_head *l);
__END_DECLS

#endif
