// The buddy allocator's core: free areas by order and migrate type under zone->lock,
// freeing with merging, taking with splitting, falling back to foreign types and stealing
// their pageblocks, the high-atomic reserve, the checks on pages that enter and leave the
// allocator, and the preparation of a new block.
#include "internal.h"
#include <ombri/memcontrol.h>
#include <ombri/compaction.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kstrtox.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/string.h>

// Hands out and takes back blocks of 2^order pages, kept per zone on free lists by order and
// migrate type. A freed block is checked in prepare_page_free and then merged with its free
// buddies in free_one_page_locked. zone_take_pages takes the smallest fitting block, splits off
// the excess, and moves blocks over from other types when its own lists are empty. A bitmap
// records the type of each pageblock and steers freed pages to their list. The lists are changed
// under zone->lock, while the free-page counters are adjusted separately from the list operations.
struct pglist_data contig_page_data;
// When nonzero, pageblocks are no longer kept apart by type: set_pageblock_migratetype records the
// ordinary types as unmovable, and any fallback may take the whole block.
int page_group_by_mobility_disabled;
atomic_long_t _totalram_pages;
unsigned long totalcma_pages;
DEFINE_STATIC_KEY_TRUE(init_on_alloc);
DEFINE_STATIC_KEY_FALSE(init_on_free);
DEFINE_STATIC_KEY_FALSE(free_list_shuffle_key);

// Indexed by migrate type, so the strings must stay in the order of the MIGRATE_ values, like the
// rows of fallbacks.
const char *const migratetype_names[MIGRATE_TYPES] = {
	"Unmovable", "Movable", "Reclaimable", "CMA", "HighAtomic", "Isolate",
};

namespace {

// The types a request falls back to, in order; MIGRATE_TYPES ends a row.
constexpr int fallbacks[MIGRATE_TYPES][4] = {
	/* UNMOVABLE */ {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
	/* MOVABLE */ {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES},
	/* RECLAIMABLE */ {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
	/* CMA */ {MIGRATE_TYPES},
	/* HIGHATOMIC */ {MIGRATE_TYPES},
	/* ISOLATE */ {MIGRATE_TYPES},
};

// Non-NULL markers left in the links of a removed page, so that using them by mistake shows up
// rather than quietly touching a live list.
#define LIST_POISON_NEXT ((struct list_head *)0xdead000000000100UL)
#define LIST_POISON_PREV ((struct list_head *)0xdead000000000122UL)

// Changes only the list and the block count. The caller sets the buddy order and accounts the free
// pages.
void area_add(struct page *page, struct free_area *area, int mt)
{
	list_add(&page->lru, &area->free_list[mt]);
	area->nr_free++;
}

void area_add_tail(struct page *page, struct free_area *area, int mt)
{
	list_add_tail(&page->lru, &area->free_list[mt]);
	area->nr_free++;
}

// nr_free counts the blocks of one order across all types, so a move between types leaves it
// alone.
void area_move(struct page *page, struct free_area *area, int mt) { list_move(&page->lru, &area->free_list[mt]); }

// Wipes the buddy mark and the private field, so the caller must already know the order and pass
// the matching area.
void area_del(struct page *page, struct free_area *area)
{
	__list_del_entry(&page->lru);
	page->lru.next = LIST_POISON_NEXT;
	page->lru.prev = LIST_POISON_PREV;
	__ClearPageBuddy(page);
	set_page_private(page, 0);
	area->nr_free--;
}

// Splits the block [page, 2^high) down to 2^low, giving back the upper halves.
void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high, int mt)
{
	// Taking order 0 out of an order 3 block frees page[4] as order 2, page[2] as order 1 and
	// page[1] as order 0, and leaves page[0] to the caller.
	unsigned long size = 1UL << high;
	while (high > low) {
		high--;
		size >>= 1;
		area_add(&page[size], &zone->free_area[high], mt);
		set_buddy_order(&page[size], high);
	}
}

bool can_steal_fallback(unsigned int order, int start_mt)
{
	// A whole pageblock always qualifies; half of one, or a type that pollutes blocks
	// anyway, takes the block rather than scattering across many.
	if (order >= pageblock_order)
		return true;
	// The bound is half the order, not half the pages: with a pageblock_order of 9 it is 4, so 16
	// pages are enough.
	return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
	       page_group_by_mobility_disabled;
}

// order must be at least pageblock_order. An order 10 block with a pageblock_order of 9 covers two
// pageblocks, and both are retyped.
void change_pageblock_range(struct page *page, unsigned int order, int mt)
{
	for (unsigned long n = 1UL << (order - pageblock_order); n; n--, page += pageblock_nr_pages)
		set_pageblock_migratetype(page, mt);
}

// Raises the zone's watermarks for a while after a fallback fragmented a pageblock, so that
// reclaim makes room before the next one.
void boost_watermark(struct zone *zone)
{
	if (!watermark_boost_factor || zone_managed_pages(zone) < 4 * pageblock_nr_pages)
		return;
	unsigned long high = zone->_watermark[WMARK_HIGH];
	// With high at 1000 and a factor of 15000, the boost limit is 1500 and the threshold 1000 + 2
	// * 1500 = 4000.
	unsigned long threshold = high + 2 * (high * (unsigned long)watermark_boost_factor / 10000);
	unsigned long file = zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_FILE) +
			     zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_FILE);
	// The two counters are read one after the other, so the difference can dip below zero and
	// would wrap to a huge unsigned value.
	unsigned long free = zone_page_state(zone, NR_FREE_PAGES) - zone_page_state(zone, NR_FREE_CMA_PAGES);
	if ((long)free < 0)
		free = 0;
	// With little file cache and little free memory, boosting would only press reclaim for pages
	// it can hardly find.
	if (file < threshold && free < threshold)
		return;
	unsigned long max_boost = high * (unsigned long)watermark_boost_factor / 10000;
	if (!max_boost)
		return;
	// The limit is at least one pageblock. With 512-page pageblocks and a limit of 1500, repeated
	// boosts go 512, 1024, 1500 and stay there.
	max_boost = max(pageblock_nr_pages, max_boost);
	zone->watermark_boost = min(zone->watermark_boost + pageblock_nr_pages, max_boost);
}

void buddy_steal_block(struct zone *zone, struct page *page, unsigned int alloc_flags, int start_type, bool whole)
{
	unsigned int current_order = buddy_order(page);
	int old_block_type = get_pageblock_migratetype(page);

	// A pageblock in the high-atomic reserve keeps its type; only this free block changes lists.
	if (is_migrate_highatomic(old_block_type))
		goto single_page;
	if (current_order >= pageblock_order) {
		change_pageblock_range(page, current_order, start_type);
		goto single_page;
	}
	boost_watermark(zone);
	// Only noted here, under the zone lock; boost_wakeup_after_take clears the flag and wakes
	// kswapd later.
	if (alloc_flags & PGALLOC_KSWAPD)
		__atomic_fetch_or(&zone->flags, 1UL << ZONE_BOOSTED_WATERMARK, __ATOMIC_RELAXED);
	if (!whole)
		goto single_page;
	{
		int movable = 0;
		// Moves all free blocks of the pageblock to the new type and counts its movable pages in
		// use, to judge whether the pageblock itself should change type.
		int free = move_freepages_block(zone, page, start_type, &movable);
		int alike;
		if (start_type == MIGRATE_MOVABLE)
			alike = movable;
		else if (old_block_type == MIGRATE_MOVABLE)
			alike = (int)pageblock_nr_pages - (free + movable);
		else
			alike = 0;
		if (!free)
			goto single_page;
		// Retyped when at least half the pages are free or compatible. For an unmovable request in
		// a movable pageblock of 512 pages with 100 free and 250 movable, alike is 162, and 262
		// reaches the bound of 256.
		if (free + alike >= (int)(pageblock_nr_pages >> 1) || page_group_by_mobility_disabled)
			set_pageblock_migratetype(page, start_type);
		return;
	}
single_page:
	area_move(page, &zone->free_area[current_order], start_type);
}

// The smallest block of the type, or after stealing a foreign block, the smallest again.
struct page *take_with_fallback(struct zone *zone, unsigned int order, int mt, unsigned int alloc_flags)
{
	// A fallback does not return a page; it only moves a block to the list of mt, so the loop goes
	// round to take it. Types from MIGRATE_PCPTYPES up do not fall back.
	for (;;) {
		struct page *page = buddy_take_smallest(zone, order, mt);
		if (page || mt >= MIGRATE_PCPTYPES || !buddy_take_fallback(zone, (int)order, mt, alloc_flags))
			return page;
	}
}

const char *tail_page_problem(struct page *head, struct page *page)
{
	// The first tail page carries the compound mapcount, which must be back at -1; the other tails
	// are checked for the mark set by prep_compound_page.
	if (page - head == 1) {
		if (atomic_read(&page->compound_mapcount) != -1)
			return "nonzero compound_mapcount";
	} else if (page->mapping != TAIL_MAPPING) {
		return "corrupted mapping in tail page";
	}
	if (compound_head(page) != head)
		return "compound_head not consistent";
	return NULL;
}

// Later tests overwrite earlier ones, so the last problem found is reported. bad_flags receives
// the whole checked mask, which bad_page_report narrows to the bits actually set.
const char *page_problem(struct page *page, unsigned long checked, const char *flags_reason,
			 unsigned long *bad_flags)
{
	const char *reason = NULL;
	*bad_flags = 0;
	if (atomic_read(&page->_mapcount) != -1)
		reason = "nonzero mapcount";
	if (page->mapping)
		reason = "non-NULL mapping";
	if (page_ref_count(page))
		reason = "nonzero _refcount";
	if (page->flags & checked) {
		reason = flags_reason;
		*bad_flags = checked;
	}
	if (page->mem_cgroup)
		reason = "page still charged to cgroup";
	return reason;
}

bool want_init_on_free(void) { return static_branch_unlikely(&init_on_free); }

// Returns a page only if it heads a free block of the largest order in this zone, since only such
// blocks are shuffled.
struct page *shuffle_valid_block(struct zone *zone, unsigned long pfn)
{
	if (!pfn_valid(pfn))
		return NULL;
	struct page *page = pfn_to_page(pfn);
	if (page_zone(page) != zone || !PageBuddy(page) || buddy_order(page) != MAX_ORDER - 1)
		return NULL;
	return page;
}

void list_swap_entries(struct list_head *a, struct list_head *b)
{
	struct list_head *pos = b->prev;
	list_del(b);
	list_replace(a, b);
	// If a stands directly before b, pos is a itself, which has just left the list. b now holds
	// that place, so a goes in after b.
	if (pos == a)
		pos = b;
	list_add(a, pos);
}

enum { SHUFFLE_ENABLE, SHUFFLE_FORCE_DISABLE };
unsigned long shuffle_state;

void page_alloc_shuffle(int ctl)
{
	if (ctl == SHUFFLE_FORCE_DISABLE) {
		// The disable bit is never cleared, so a later enable request has no effect.
		shuffle_state |= 1UL << SHUFFLE_FORCE_DISABLE;
		static_branch_disable(&free_list_shuffle_key);
	} else if (!(shuffle_state & (1UL << SHUFFLE_FORCE_DISABLE))) {
		static_branch_enable(&free_list_shuffle_key);
	}
}

int shuffle_param_set(char *val)
{
	bool on;
	if (!val || kstrtobool(val, &on))
		return -EINVAL;
	page_alloc_shuffle(on ? SHUFFLE_ENABLE : SHUFFLE_FORCE_DISABLE);
	return 0;
}

} // namespace

early_param("page_alloc.shuffle", shuffle_param_set);

void kernel_init_free_pages(struct page *page, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		memset(page_address(page + i), 0, PAGE_SIZE);
}

// Tail pages get a zero count, the tail mapping and a link to the head. tail_page_problem expects
// the same state when the block is freed, so the two must change together.
void prep_compound_page(struct page *page, unsigned int order)
{
	unsigned long nr = 1UL << order;
	page[1].compound_dtor = COMPOUND_PAGE_DTOR;
	page[1].compound_order = (unsigned char)order;
	__SetPageHead(page);
	for (unsigned long i = 1; i < nr; i++) {
		struct page *p = page + i;
		set_page_count(p, 0);
		p->mapping = TAIL_MAPPING;
		set_compound_head(p, page);
	}
	atomic_set(&page[1].compound_mapcount, -1);
}

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
				      unsigned long mask)
{
	return pfnblock_flags(pfn, end_bitidx, mask);
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
			     unsigned long mask)
{
	unsigned long *bitmap = pageblock_bitmap(pfn);
	unsigned long bitidx = pageblock_bitidx(pfn);
	unsigned long *word = &bitmap[bitidx / BITS_PER_LONG];
	bitidx &= BITS_PER_LONG - 1;
	// Fields are laid out from the top of the word. With 64-bit words, a bitidx of 4 and an
	// end_bitidx of 2, the shift is 57, and a three-bit mask covers bits 57 to 59.
	unsigned long shift = BITS_PER_LONG - bitidx - end_bitidx - 1;
	mask <<= shift;
	flags <<= shift;
	// Neighbouring pageblocks share the word and change without the zone lock.
	unsigned long old = __atomic_load_n(word, __ATOMIC_RELAXED);
	// A failed exchange reloads old, so the new value is rebuilt from the neighbours' latest bits
	// and none of their changes are lost.
	while (!__atomic_compare_exchange_n(word, &old, (old & ~mask) | flags, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED)) {
	}
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK);
}

void add_to_free_area_random(struct page *page, struct free_area *area, int migratetype)
{
	if (shuffle_pick_tail())
		area_add_tail(page, area, migratetype);
	else
		area_add(page, area, migratetype);
}

bool shuffle_pick_tail(void)
{
	static u64 rand;
	static u8 rand_bits;
	// One draw of 64 random bits serves 64 decisions, one bit each.
	if (rand_bits == 0) {
		rand_bits = 64;
		get_random_bytes(&rand, sizeof(rand));
	}
	bool head = rand & 1;
	rand_bits--;
	rand >>= 1;
	return !head;
}

// The direct compaction of the freeing task, when a block freed into zone may go to it.
struct capture_control *task_capc(struct zone *zone)
{
	struct capture_control *capc = current->capture_control;
	// A control that already holds a page is passed over, because a second capture would overwrite
	// the first and lose it.
	if (!capc || (current->flags & PF_KTHREAD) || capc->page || capc->cc->zone != zone ||
	    !capc->cc->direct_compaction)
		return nullptr;
	return capc;
}

// Hands a block of the order the compaction wants straight to its task. Movable blocks and
// the CMA and isolated ones stay: a small request must not take pages out of them.
bool compaction_capture(struct capture_control *capc, struct page *page, unsigned int order, int migratetype)
{
	if (!capc || (int)order != capc->cc->order)
		return false;
	if (is_migrate_cma(migratetype) || is_migrate_isolate(migratetype) || migratetype == MIGRATE_MOVABLE)
		return false;
	capc->page = page;
	return true;
}

// Needs zone->lock. Merges upwards as long as the buddy is free at the same order, then puts the
// result on the list of the given type.
void free_one_page_locked(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
			  int migratetype)
{
	unsigned long buddy_pfn = 0;
	struct capture_control *capc = task_capc(zone);

	// Pages of isolated pageblocks are not counted as free, so nothing is added for them.
	if (!is_migrate_isolate(migratetype))
		__mod_zone_freepage_state(zone, (int)(1U << order), migratetype);

	while (order < MAX_ORDER - 1) {
		if (compaction_capture(capc, page, order, migratetype)) {
			// The block goes to the compacting task without touching a list, so its share of the
			// free count is taken back. By now order may have grown, but the merged buddies were
			// counted already.
			__mod_zone_freepage_state(zone, -(int)(1U << order), migratetype);
			return;
		}
		buddy_pfn = find_buddy_pfn(pfn, order);
		if (!pfn_valid(buddy_pfn))
			break;
		struct page *buddy = pfn_to_page(buddy_pfn);
		if (!page_is_buddy(page, buddy, order))
			break;
		// The buddy leaves its list before the order grows, as nr_free belongs to the old order.
		area_del(buddy, &zone->free_area[order]);
		// The lower of the two starts the merged block: pfn 4 and 5 at order 0 give 4 & 5 = 4.
		unsigned long combined_pfn = buddy_pfn & pfn;
		page = pfn_to_page(combined_pfn);
		pfn = combined_pfn;
		order++;
	}
	set_buddy_order(page, order);

	struct free_area *area = &zone->free_area[order];
	// A block whose buddy one order up is free will likely merge soon: keep it at the tail
	// so that the head holds blocks that are less likely to.
	if (order < MAX_ORDER - 2 && pfn_valid(buddy_pfn)) {
		unsigned long combined_pfn = buddy_pfn & pfn;
		struct page *higher_page = pfn_to_page(combined_pfn);
		unsigned long higher_buddy_pfn = find_buddy_pfn(combined_pfn, order + 1);
		if (pfn_valid(higher_buddy_pfn) &&
		    page_is_buddy(higher_page, pfn_to_page(higher_buddy_pfn), order + 1)) {
			area_add_tail(page, area, migratetype);
			return;
		}
	}
	if (static_branch_unlikely(&free_list_shuffle_key) && order == MAX_ORDER - 1)
		add_to_free_area_random(page, area, migratetype);
	else
		area_add(page, area, migratetype);
}

void free_one_page_to_zone(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
			   int migratetype)
{
	spin_lock(&zone->lock);
	// The caller read the type before taking the lock, and the pageblock may have been isolated
	// since, so it is read again when isolation is in play.
	if (unlikely(has_isolate_pageblock(zone) || is_migrate_isolate(migratetype)))
		migratetype = get_pfnblock_migratetype(page, pfn);
	free_one_page_locked(page, pfn, zone, order, migratetype);
	spin_unlock(&zone->lock);
}

// Needs zone->lock. The free-page counter is not changed here; that is left to the caller.
struct page *buddy_take_smallest(struct zone *zone, unsigned int order, int migratetype)
{
	for (unsigned int current_order = order; current_order < MAX_ORDER; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		struct page *page = list_first_entry_or_null(&area->free_list[migratetype], struct page, lru);
		if (!page)
			continue;
		area_del(page, area);
		expand(zone, page, order, current_order, migratetype);
		// Remembers the list the block came from, which zone_take_pages uses to correct the
		// counters of the right type.
		page->index = (unsigned long)migratetype;
		return page;
	}
	return NULL;
}

struct page *buddy_take_cma(struct zone *zone, unsigned int order)
{
	// While this is set, the zone's CMA pages are not given out, and the caller has to use another
	// type.
	if (zone->cma_alloc)
		return NULL;
	return buddy_take_smallest(zone, order, MIGRATE_CMA);
}

// Returns the first type in the fallback row with a free block, or -1. With only_stealable set, a
// type counts only if its whole pageblock may be taken.
int find_fallback_type(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
		       bool *can_steal)
{
	*can_steal = false;
	if (area->nr_free == 0)
		return -1;
	for (int i = 0;; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (fallback_mt == MIGRATE_TYPES)
			break;
		if (list_empty(&area->free_list[fallback_mt]))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable || *can_steal)
			return fallback_mt;
	}
	return -1;
}

// Returns true once a block has been moved to the list of start_migratetype, which tells
// take_with_fallback to retry, and false if no foreign type has one.
bool buddy_take_fallback(struct zone *zone, int order, int start_migratetype, unsigned int alloc_flags)
{
	struct free_area *area = NULL;
	int current_order, fallback_mt = -1;
	bool can_steal = false;

	// Largest first: stealing a big block keeps fragmentation in few pageblocks.
	for (current_order = MAX_ORDER - 1; current_order >= order; current_order--) {
		area = &zone->free_area[current_order];
		fallback_mt = find_fallback_type(area, (unsigned int)current_order, start_migratetype, false, &can_steal);
		if (fallback_mt == -1)
			continue;
		// A movable request that cannot take the whole block splits the smallest foreign
		// block instead of breaking up a large one.
		if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > order) {
			// The outer loop has just found a block at a larger order, so this upward search is
			// bound to find one too unless the lists are inconsistent.
			for (current_order = order; current_order < MAX_ORDER; current_order++) {
				area = &zone->free_area[current_order];
				fallback_mt = find_fallback_type(area, (unsigned int)current_order, start_migratetype,
								 false, &can_steal);
				if (fallback_mt != -1)
					break;
			}
			if (WARN_ON_ONCE(current_order == MAX_ORDER))
				return false;
		}
		struct page *page = list_first_entry(&area->free_list[fallback_mt], struct page, lru);
		buddy_steal_block(zone, page, alloc_flags, start_migratetype, can_steal);
		return true;
	}
	return false;
}

struct page *buddy_take_one(struct zone *zone, int migratetype, unsigned int alloc_flags)
{
	if (migratetype == MIGRATE_CMA)
		return buddy_take_cma(zone, 0);
	return take_with_fallback(zone, 0, migratetype, alloc_flags);
}

// Returns the number of free pages moved to the type's lists, without changing the pageblock's own
// type. num_movable may be NULL.
int move_freepages_block(struct zone *zone, struct page *page, int migratetype, int *num_movable)
{
	if (num_movable)
		*num_movable = 0;
	unsigned long pfn = page_to_pfn(page);
	// With 512-page pageblocks, pfn 1300 gives the range 1024 to 1535.
	unsigned long start_pfn = pfn & ~(pageblock_nr_pages - 1);
	unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
	// At the zone's start the range is cut to begin at the page itself, but a pageblock that runs
	// past the zone's end is not moved at all.
	if (!zone_spans_pfn(zone, start_pfn))
		start_pfn = pfn;
	if (!zone_spans_pfn(zone, end_pfn))
		return 0;

	int moved = 0;
	for (pfn = start_pfn; pfn <= end_pfn;) {
		if (!pfn_valid(pfn)) {
			pfn++;
			continue;
		}
		struct page *p = pfn_to_page(pfn);
		if (!PageBuddy(p)) {
			if (num_movable && (PageLRU(compound_head(p)) || __PageMovable(p)))
				(*num_movable)++;
			pfn++;
			continue;
		}
		unsigned int order = buddy_order(p);
		area_move(p, &zone->free_area[order], migratetype);
		// A free block is skipped as a whole, since only its first page carries the order.
		pfn += 1UL << order;
		moved += 1 << order;
	}
	return moved;
}

void reserve_highatomic_block(struct page *page, struct zone *zone, unsigned int alloc_order)
{
	// About one percent of the zone plus a pageblock. With 100000 managed pages and 512-page
	// pageblocks the bound is 1512, so a third pageblock is still reserved at 1024, and none after
	// that.
	unsigned long max_managed = zone_managed_pages(zone) / 100 + pageblock_nr_pages;
	if (zone->nr_reserved_highatomic >= max_managed)
		return;
	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	// Checked again because another CPU may have reserved a pageblock between the first look and
	// the lock.
	if (zone->nr_reserved_highatomic < max_managed) {
		int mt = get_pageblock_migratetype(page);
		if (!is_migrate_highatomic(mt) && !is_migrate_isolate(mt) && !is_migrate_cma(mt)) {
			zone->nr_reserved_highatomic += pageblock_nr_pages;
			set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
			move_freepages_block(zone, page, MIGRATE_HIGHATOMIC, NULL);
		}
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}

// Gives one reserved pageblock back to the type of the request and returns true as soon as free
// pages have moved, so that the caller can try again.
bool unreserve_highatomic_blocks(const struct alloc_context *ac, bool force)
{
	struct zoneref *z = ac->zonelist->_zonerefs;
	struct zone *zone;
	for_next_zone_zonelist(zone, z, (int)ac->highest_zone_index) {
		// Without force, the last reserved pageblock stays for the next atomic burst.
		if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			struct free_area *area = &zone->free_area[order];
			struct page *page = list_first_entry_or_null(&area->free_list[MIGRATE_HIGHATOMIC], struct page, lru);
			if (!page)
				continue;
			// The min keeps the unsigned counter from wrapping below zero.
			if (is_migrate_highatomic(get_pageblock_migratetype(page)))
				zone->nr_reserved_highatomic -= min(pageblock_nr_pages, zone->nr_reserved_highatomic);
			set_pageblock_migratetype(page, ac->migratetype);
			if (move_freepages_block(zone, page, ac->migratetype, NULL)) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return true;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	return false;
}

void bad_page_report(struct page *page, const char *reason, unsigned long bad_flags)
{
	static unsigned long resume, nr_shown, nr_unshown;

	// A burst of 60, then a minute of counting only.
	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			goto out;
		}
		if (nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	// The minute runs from the first report of a burst: if the 60th comes after 20 seconds, the
	// next 40 seconds are only counted.
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
	dump_page(page, reason);
	bad_flags &= page->flags;
	if (bad_flags)
		pr_alert("bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
	dump_stack();
out:
	// The page is never used again; a mapcount of -1 also ends any buddy status.
	page_mapcount_reset(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

bool check_free_page(struct page *page)
{
	unsigned long bad_flags;
	const char *reason = page_problem(page, PAGE_FLAGS_CHECK_AT_FREE, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set", &bad_flags);
	if (likely(!reason))
		return true;
	bad_page_report(page, reason, bad_flags);
	return false;
}

// Returns false at the first bad page, and the caller then gives up the whole block.
bool check_new_block(struct page *page, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		unsigned long bad_flags;
		const char *reason = page_problem(page + i, PAGE_FLAGS_CHECK_AT_PREP, "PAGE_FLAGS_CHECK_AT_PREP flag set",
						  &bad_flags);
		if (unlikely(reason)) {
			bad_page_report(page + i, reason, bad_flags);
			return false;
		}
	}
	return true;
}

// Returns false if any page is bad; the block must then not reach the free lists and is lost.
// Every tail is still examined, so that all problems are reported.
bool prepare_page_free(struct page *page, unsigned int order, bool check_free)
{
	int bad = 0;
	if (order) {
		bool compound = PageCompound(page);
		for (unsigned long i = 1; i < (1UL << order); i++) {
			struct page *p = page + i;
			if (compound) {
				const char *reason = tail_page_problem(page, p);
				if (reason) {
					bad_page_report(p, reason, 0);
					bad++;
				}
				// The link and the tail mapping are undone before the general check, which would
				// otherwise report the mapping as a problem.
				clear_compound_head(p);
				p->mapping = NULL;
			}
			if (!check_free_page(p)) {
				bad++;
				continue;
			}
			p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
		page->mapping = NULL;
	// The charge has to go before the check below, which treats a page still charged to a cgroup
	// as bad.
	if (memcg_kmem_enabled() && PageKmemcg(page))
		__memcg_kmem_uncharge(page, (int)order);
	if (check_free && !check_free_page(page))
		bad++;
	if (bad)
		return false;
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	if (want_init_on_free())
		kernel_init_free_pages(page, 1UL << order);
	return true;
}

void __free_pages_ok(struct page *page, unsigned int order)
{
	if (!prepare_page_free(page, order, true))
		return;
	unsigned long pfn = page_to_pfn(page);
	int migratetype = get_pfnblock_migratetype(page, pfn);
	unsigned long flags;
	// free_one_page_to_zone takes the zone lock without disabling interrupts, so they must be off
	// before the call.
	local_irq_save(flags);
	__count_vm_events(PGFREE, 1L << order);
	free_one_page_to_zone(page_zone(page), page, pfn, order, migratetype);
	local_irq_restore(flags);
}

void __free_pages(struct page *page, unsigned int order)
{
	// Only the caller that drops the last reference frees the block; the others just give up
	// theirs.
	if (put_page_testzero(page)) {
		if (order == 0)
			free_unref_page(page);
		else
			__free_pages_ok(page, order);
	}
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page((void *)addr), order);
}

void free_compound_page(struct page *page);
void free_compound_page(struct page *page) { __free_pages_ok(page, compound_order(page)); }

void free_boot_pages(struct page *page, unsigned int order)
{
	// Boot pages are reserved and not yet counted as managed. Once that is undone, the head gets
	// one reference so that the ordinary __free_pages path can drop it.
	unsigned long nr = 1UL << order;
	for (unsigned long i = 0; i < nr; i++) {
		__ClearPageReserved(page + i);
		set_page_count(page + i, 0);
	}
	atomic_long_add((long)nr, &page_zone(page)->managed_pages);
	set_page_count(page, 1);
	__free_pages(page, order);
}

void prep_allocated_page(struct page *page, unsigned int order, gfp_t gfp)
{
	set_page_private(page, 0);
	set_page_count(page, 1);
}

void prepare_new_block(struct page *page, unsigned int order, gfp_t gfp, unsigned int alloc_flags)
{
	prepare_new_block_inline(page, order, gfp, alloc_flags);
}

// A take from a zone whose watermark was boosted wakes its reclaim thread, once per boost.
void boost_wakeup_after_take(struct zone *zone)
{
	// The flag is cleared before the wakeup, so a boost that arrives meanwhile sets it anew and is
	// not lost.
	__atomic_fetch_and(&zone->flags, ~(1UL << ZONE_BOOSTED_WATERMARK), __ATOMIC_RELAXED);
	wakeup_kswapd(zone, 0, 0, (enum zone_type)zone_idx(zone));
}

struct page *zone_take_pages(struct zone *zone, unsigned int order, gfp_t gfp, unsigned int alloc_flags,
			     int migratetype)
{
	if (order == 0)
		return zone_take_page_order0(zone, gfp, alloc_flags, migratetype);
	struct page *page;
	WARN_ON_ONCE((gfp & __GFP_NOFAIL) && order > 1);
	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	for (;;) {
		page = NULL;
		// Requests with PGALLOC_HARDER may use the high-atomic reserve, and try it before the
		// ordinary lists.
		if (alloc_flags & PGALLOC_HARDER)
			page = buddy_take_smallest(zone, order, MIGRATE_HIGHATOMIC);
		if (!page && migratetype == MIGRATE_MOVABLE && (gfp & __GFP_CMA))
			page = buddy_take_cma(zone, order);
		if (!page)
			page = take_with_fallback(zone, order, migratetype, alloc_flags);
		if (!page || check_new_block(page, order))
			break;
		// The bad block is out of the free lists for good; it is no longer free.
		__mod_zone_freepage_state(zone, -(int)(1U << order), (int)page->index);
	}
	// Only the lock is dropped here. Interrupts stay off until the counters below are updated.
	spin_unlock(&zone->lock);
	if (page) {
		__mod_zone_freepage_state(zone, -(int)(1U << order), (int)page->index);
		__count_zid_vm_events(PGALLOC, page_zonenum(page), 1L << order);
	}
	local_irq_restore(flags);
	boost_after_zone_take(zone);
	return page;
}

// Takes a free block off its list for the caller and returns its page count, or 0 if the zone
// would fall too low. It takes no lock, so the caller must hold zone->lock.
unsigned long isolate_free_block(struct page *page, unsigned int order)
{
	BUG_ON(!PageBuddy(page));
	struct zone *zone = page_zone(page);
	int mt = get_pageblock_migratetype(page);
	if (!is_migrate_isolate(mt)) {
		unsigned long watermark = zone->_watermark[WMARK_MIN] + (1UL << order);
		if (!zone_watermark_ok(zone, 0, watermark, 0, PGALLOC_CMA))
			return 0;
		__mod_zone_freepage_state(zone, -(int)(1U << order), mt);
	}
	area_del(page, &zone->free_area[order]);
	// Half a pageblock is enough to make it movable. With a pageblock_order of 9 that starts at
	// order 8, where the loop runs once. Isolated, CMA and high-atomic pageblocks keep their type.
	if (order >= pageblock_order - 1) {
		struct page *end = page + (1UL << order) - 1;
		for (; page < end; page += pageblock_nr_pages) {
			int bmt = get_pageblock_migratetype(page);
			if (!is_migrate_isolate(bmt) && !is_migrate_cma(bmt) && !is_migrate_highatomic(bmt))
				set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		}
	}
	return 1UL << order;
}

// Turns one block into single pages that can be freed one by one. The head already has its
// reference, so only the rest get one.
void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_count(page + i, 1);
}

struct page *pageblock_first_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
	// end_pfn is exclusive, so the last page of the range is the one before it. Only the two ends
	// are examined, not the pages between.
	end_pfn--;
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
		return NULL;
	struct page *start_page = pfn_to_page(start_pfn);
	if (page_zone(start_page) != zone)
		return NULL;
	if (page_zone_id(start_page) != page_zone_id(pfn_to_page(end_pfn)))
		return NULL;
	return start_page;
}

void set_zone_contiguous(struct zone *zone)
{
	unsigned long start = zone->zone_start_pfn;
	// The + 1 keeps the first range from being empty: with 512-page pageblocks, a start of 512
	// gives an end of 1024, and a start of 100 gives 512.
	unsigned long end = ALIGN(start + 1, pageblock_nr_pages);
	for (; start < zone_end_pfn(zone); start = end, end += pageblock_nr_pages) {
		end = min(end, zone_end_pfn(zone));
		if (!pageblock_first_page(start, end, zone))
			return;
	}
	zone->contiguous = true;
}

void clear_zone_contiguous(struct zone *zone) { zone->contiguous = false; }

void shuffle_zone_blocks(struct zone *zone)
{
	constexpr int retries = 10;
	unsigned long start_pfn = ALIGN(zone->zone_start_pfn, pageblock_nr_pages);
	unsigned long end_pfn = zone_end_pfn(zone);
	unsigned long flags;
	if (!zone->spanned_pages)
		return;
	spin_lock_irqsave(&zone->lock, flags);
	for (unsigned long i = start_pfn; i < end_pfn; i += MAX_ORDER_NR_PAGES) {
		// Long zones let interrupts in now and then.
		if (i != start_pfn && (i % (100 * MAX_ORDER_NR_PAGES)) == 0) {
			spin_unlock_irqrestore(&zone->lock, flags);
			spin_lock_irqsave(&zone->lock, flags);
		}
		struct page *page_i = shuffle_valid_block(zone, i), *page_j = NULL;
		if (!page_i)
			continue;
		int retry;
		// A random pick may hit a hole or a block in use, so up to ten picks are made before this
		// block is left where it is.
		for (retry = 0; retry < retries; retry++) {
			u64 r;
			get_random_bytes(&r, sizeof(r));
			unsigned long j = zone->zone_start_pfn +
					  ALIGN_DOWN((unsigned long)(r % zone->spanned_pages), MAX_ORDER_NR_PAGES);
			page_j = shuffle_valid_block(zone, j);
			if (page_j && page_j != page_i)
				break;
		}
		if (retry >= retries)
			continue;
		// The swap exchanges list positions, so blocks of different types would end up on each
		// other's lists.
		if (get_pageblock_migratetype(page_i) != get_pageblock_migratetype(page_j))
			continue;
		list_swap_entries(&page_i->lru, &page_j->lru);
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}
