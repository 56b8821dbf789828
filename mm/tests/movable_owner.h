// A driver's non-LRU movable pages for the tests of migration and of what is built on it
// (contiguous ranges, contiguous areas): the owner and its address-space operations.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <ombri/compaction.h>
#include <ombri/fs.h>
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/string.h>

namespace movable_test {

// A non-LRU movable owner, as a driver is one: it holds one reference on each of its pages,
// each filled with a pattern of its slot, and moves its record to the new page when
// migration asks. It can be told to refuse.
struct movable_owner {
	struct address_space mapping = {};
	std::vector<struct page *> pages;
	int migrated = 0;
	int putbacks = 0;
	bool refuse = false;
};
inline movable_owner owner;

inline bool owner_isolate(struct page *page, int mode) { return true; }
inline void owner_putback(struct page *page) { owner.putbacks++; }
inline int owner_migrate(struct address_space *mapping, struct page *newpage, struct page *page, int mode)
{
	if (owner.refuse)
		return -EAGAIN;
	memcpy(page_address(newpage), page_address(page), PAGE_SIZE);
	newpage->index = page->index;
	owner.pages[page->index] = newpage;
	get_page(newpage);
	__SetPageMovable(newpage, mapping);
	__ClearPageMovable(page);
	put_page(page);
	owner.migrated++;
	return 0;
}
inline const struct address_space_operations owner_aops = [] {
	struct address_space_operations ops = {};
	ops.isolate_page = owner_isolate;
	ops.putback_page = owner_putback;
	ops.migratepage = owner_migrate;
	return ops;
}();

// Makes the (allocated) frame pfn the owner's page number slot, filled with its pattern.
inline void own(unsigned long pfn)
{
	owner.mapping.a_ops = &owner_aops;
	struct page *page = pfn_to_page(pfn);
	page->index = owner.pages.size();
	memset(page_address(page), 0x40 + (int)(page->index % 64), PAGE_SIZE);
	lock_page(page);
	__SetPageMovable(page, &owner.mapping);
	unlock_page(page);
	owner.pages.push_back(page);
}

inline bool owner_pattern_intact(size_t slot)
{
	const unsigned char *p = (const unsigned char *)page_address(owner.pages[slot]);
	for (size_t i = 0; i < PAGE_SIZE; i++)
		if (p[i] != 0x40 + slot % 64)
			return false;
	return true;
}

inline void owner_release_all()
{
	for (struct page *page : owner.pages) {
		lock_page(page);
		__ClearPageMovable(page);
		unlock_page(page);
		put_page(page);
	}
	owner.pages.clear();
	owner.migrated = owner.putbacks = 0;
	owner.refuse = false;
}

} // namespace movable_test
