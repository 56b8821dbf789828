// PLACEHOLDER for page migration, until it lands with the DMA and contiguous-memory work
// (that work deletes this file). No page is moved: every page handed over is reported as not
// migrated and stays on the caller's list, which then keeps it where it is.
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/reclaim.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>

int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
		  unsigned long private_, enum migrate_mode mode, int reason)
{
	int not_migrated = 0;
	struct list_head *pos;
	list_for_each(pos, from)
		not_migrated++;
	return not_migrated;
}

void putback_movable_pages(struct list_head *l)
{
	while (!list_empty(l)) {
		struct page *page = list_first_entry(l, struct page, lru);
		list_del(&page->lru);
		mod_node_page_state(page_pgdat(page), (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)),
				    -1);
		putback_lru_page(page);
	}
}
