/* Moving pages to other frames: the list interface of page migration. */
#ifndef OMBRI_MIGRATE_H
#define OMBRI_MIGRATE_H

#include <ombri/types.h>
#include <ombri/list.h>

struct page;
struct mm_struct;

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

#define MIGRATEPAGE_SUCCESS 0

struct address_space;

__BEGIN_DECLS
/* The reasons' trace names, with "unknown" after the last. */
extern const char *const migrate_reason_names[MR_TYPES + 1];
/* Migrates the isolated pages of from; returns how many were not migrated (left on from),
 * or an error */
int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
		  unsigned long private_, enum migrate_mode mode, int reason);
/* Gives the isolated pages of the list back to the LRU lists */
void putback_movable_pages(struct list_head *l);
/* The generic move of a page without buffers: the mapping's slot, then contents and state.
 * The mode is an enum migrate_mode, passed as the address-space operation's int. */
int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
/* Moves the page's place in its mapping (or just its identity, without one) to newpage;
 * 0, or -EAGAIN while others hold references beyond the expected ones. */
int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
			      int extra_count);
int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page);
void migrate_page_states(struct page *newpage, struct page *page);
void migrate_page_copy(struct page *newpage, struct page *page);
/* Replaces every migration entry naming old by an entry for new (old again after a failed
 * move); locked when the caller holds the reverse-map lock already. */
void remove_migration_ptes(struct page *old, struct page *new_, bool locked);
/* The fault path's wait on the migration entry at address: returns once the page it names
 * is unlocked (or at once when the entry is gone), for the fault to be retried. */
void migration_entry_wait(struct mm_struct *mm, u64 *pmd, unsigned long address);
__END_DECLS

#endif
