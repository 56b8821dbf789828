// Page migration: the contents and the identity of a page move to another frame while the
// data stay in use. Every reference to the old page (its slot in the page cache, its page
// table entries, its place on an LRU list, the owner's own records for non-LRU movable
// pages) is made to refer to the new one; a page that cannot move stays where it was and is
// reported as not migrated, never lost.
#include <ombri/memcontrol.h>
#include <ombri/migrate.h>
#include <ombri/backing-dev.h>
#include <ombri/bug.h>
#include <ombri/compaction.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/hexdump.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/reclaim.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/uaccess.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>
#include <ombri/xarray.h>
#include <asm/cacheflush.h>

#define TRACE_EVENT_CREATE
#include <trace/events/migrate.h>

const char *const migrate_reason_names[MR_TYPES + 1] = {
	"compaction", "memory_failure", "memory_hotplug", "syscall_or_cpuset",
	"mempolicy_mbind", "numa_misplaced", "contig_range", "unknown",
};

namespace {

constexpr int kMigratePasses = 10;

void dec_isolated(struct page *page)
{
	mod_node_page_state(page_pgdat(page), (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)), -1);
}

// References a page in a mapping is expected to have while migration holds it: the
// isolation's, the cache's, and one for private data.
int expected_page_refs(struct address_space *mapping, struct page *page)
{
	int expected = 1;
	if (mapping)
		expected += 1 + (page_has_private(page) ? 1 : 0);
	return expected;
}

void put_new_page_back(struct page *newpage, free_page_t put_new_page, unsigned long private_)
{
	if (put_new_page)
		put_new_page(newpage, private_);
	else
		put_page(newpage);
}

// A dirty page of a mapping without a migration method is written first; the migration is
// tried again in a later pass. Its entries come back first, so that cleaning it for the
// write also cleans the dirty state they kept.
int migrate_writeout(struct address_space *mapping, struct page *page)
{
	if (!mapping->a_ops->writepage)
		return -EINVAL;
	remove_migration_ptes(page, page, false);
	if (!clear_page_dirty_for_io(page))
		return -EAGAIN;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.for_reclaim = 1;
	int rc = mapping->a_ops->writepage(page, &wbc);
	if (rc != AOP_WRITEPAGE_ACTIVATE)
		lock_page(page);
	return rc < 0 ? -EIO : -EAGAIN;
}

int migrate_fallback(struct address_space *mapping, struct page *newpage, struct page *page,
		     enum migrate_mode mode)
{
	if (PageDirty(page)) {
		if (mode != MIGRATE_SYNC && mode != MIGRATE_SYNC_NO_COPY)
			return -EBUSY;
		return migrate_writeout(mapping, page);
	}
	// Private data that cannot be let go pins the page here.
	if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL))
		return mode == MIGRATE_SYNC ? -EAGAIN : -EBUSY;
	return migrate_page(mapping, newpage, page, mode);
}

int migrate_move_contents(struct page *newpage, struct page *page, enum migrate_mode mode)
{
	int rc = -EAGAIN;
	bool is_lru = !__PageMovable(page);
	if (likely(is_lru)) {
		struct address_space *mapping = page_mapping(page);
		if (!mapping)
			rc = migrate_page(mapping, newpage, page, mode);
		else if (mapping->a_ops->migratepage)
			rc = mapping->a_ops->migratepage(mapping, newpage, page, (int)mode);
		else
			rc = migrate_fallback(mapping, newpage, page, mode);
	} else {
		// The owner let the page go after isolating it: it is as good as moved.
		if (unlikely(!PageMovable(page))) {
			__ClearPageIsolated(page);
			return MIGRATEPAGE_SUCCESS;
		}
		struct address_space *mapping = page_movable_mapping(page);
		rc = mapping->a_ops->migratepage(mapping, newpage, page, (int)mode);
		WARN_ON_ONCE(rc == MIGRATEPAGE_SUCCESS && !PageIsolated(page));
	}
	if (rc == MIGRATEPAGE_SUCCESS) {
		if (__PageMovable(page))
			__ClearPageIsolated(page);
		// Type bits stay: the old page is still anonymous or movable to whoever looks.
		if (!((unsigned long)page->mapping & PAGE_MAPPING_FLAGS))
			page->mapping = nullptr;
		flush_dcache_page(newpage);
	}
	return rc;
}

int migrate_locked_page(struct page *page, struct page *newpage, bool force, enum migrate_mode mode)
{
	int rc = -EAGAIN;
	struct anon_vma *anon_vma = nullptr;
	bool is_lru = !__PageMovable(page);
	bool page_was_mapped = false;

	if (!trylock_page(page)) {
		if (!force || mode == MIGRATE_ASYNC || (current->flags & PF_MEMALLOC))
			return rc;
		lock_page(page);
	}
	if (PageWriteback(page)) {
		if (mode == MIGRATE_ASYNC || mode == MIGRATE_SYNC_LIGHT) {
			rc = -EBUSY;
			goto out_unlock;
		}
		if (!force)
			goto out_unlock;
		wait_on_page_writeback(page);
	}
	// The anon_vma must outlive the unmapping, which may drop the last mapping of it.
	if (PageAnon(page))
		anon_vma = page_get_anon_vma(page);
	if (unlikely(!trylock_page(newpage)))
		goto out_put_anon;
	if (unlikely(!is_lru)) {
		rc = migrate_move_contents(newpage, page, mode);
		goto out_unlock_both;
	}
	if (!page->mapping) {
		// Truncated meanwhile: only buffers are left to free.
		if (page_has_private(page)) {
			try_to_release_page(page, GFP_KERNEL);
			goto out_unlock_both;
		}
	} else if (page_mapped(page)) {
		// Every entry becomes a migration entry: faults on them wait for the page lock.
		try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS), nullptr);
		page_was_mapped = true;
	}
	// An entry the unmap could not replace keeps the page where it is.
	if (!page_mapped(page))
		rc = migrate_move_contents(newpage, page, mode);
	if (page_was_mapped)
		remove_migration_ptes(page, rc == MIGRATEPAGE_SUCCESS ? newpage : page, false);
out_unlock_both:
	unlock_page(newpage);
out_put_anon:
	if (anon_vma)
		put_anon_vma(anon_vma);
out_unlock:
	unlock_page(page);
	if (rc == MIGRATEPAGE_SUCCESS) {
		if (unlikely(!is_lru))
			put_page(newpage);
		else
			putback_lru_page(newpage);
	}
	return rc;
}

// An isolated non-LRU movable page goes back to its owner, or, when the owner let it go
// meanwhile, just loses its isolated mark; the isolation's reference goes either way.
void putback_to_owner(struct page *page)
{
	lock_page(page);
	if (PageMovable(page))
		putback_movable_page(page);
	else
		__ClearPageIsolated(page);
	unlock_page(page);
	put_page(page);
}

int migrate_one_page(new_page_t get_new_page, free_page_t put_new_page, unsigned long private_,
		     struct page *page, bool force, enum migrate_mode mode)
{
	struct page *newpage = get_new_page(page, private_);
	if (!newpage)
		return -ENOMEM;

	int rc;
	if (page_count(page) == 1) {
		// Only the isolation holds it: its owner freed it meanwhile.
		ClearPageActive(page);
		ClearPageUnevictable(page);
		if (unlikely(__PageMovable(page))) {
			lock_page(page);
			if (!PageMovable(page))
				__ClearPageIsolated(page);
			unlock_page(page);
		}
		put_new_page_back(newpage, put_new_page, private_);
		rc = MIGRATEPAGE_SUCCESS;
		goto out;
	}
	rc = migrate_locked_page(page, newpage, force, mode);
out:
	if (rc != -EAGAIN) {
		list_del(&page->lru);
		if (likely(!__PageMovable(page)))
			dec_isolated(page);
	}
	if (rc == MIGRATEPAGE_SUCCESS) {
		// The isolation's reference was the last: the old frame is free now.
		put_page(page);
		return rc;
	}
	if (rc != -EAGAIN) {
		if (likely(!__PageMovable(page)))
			putback_lru_page(page);
		else
			putback_to_owner(page);
	}
	put_new_page_back(newpage, put_new_page, private_);
	return rc;
}

} // namespace

int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
		  unsigned long private_, enum migrate_mode mode, int reason)
{
	int retry = 1, nr_failed = 0, nr_succeeded = 0;
	bool swapwrite = current->flags & PF_SWAPWRITE;

	trace_mm_migrate_pages_start((int)mode, reason);
	if (!swapwrite)
		current->flags |= PF_SWAPWRITE;
	for (int pass = 0; pass < kMigratePasses && retry; pass++) {
		retry = 0;
		struct page *page, *next;
		list_for_each_entry_safe(page, next, from, lru) {
			cond_resched();
			int rc = migrate_one_page(get_new_page, put_new_page, private_, page, pass > 2, mode);
			switch (rc) {
			case -ENOMEM:
				nr_failed++;
				goto out;
			case -EAGAIN:
				retry++;
				break;
			case MIGRATEPAGE_SUCCESS:
				nr_succeeded++;
				break;
			default:
				// Already off the list and back with its owner.
				nr_failed++;
				break;
			}
		}
	}
	nr_failed += retry;
	retry = nr_failed;
out:
	if (nr_succeeded)
		count_vm_events(PGMIGRATE_SUCCESS, nr_succeeded);
	if (nr_failed)
		count_vm_events(PGMIGRATE_FAIL, nr_failed);
	trace_mm_migrate_pages((unsigned long)nr_succeeded, (unsigned long)nr_failed, (int)mode, reason);
	if (!swapwrite)
		current->flags &= ~PF_SWAPWRITE;
	return retry == nr_failed ? nr_failed : -ENOMEM;
}

void putback_movable_pages(struct list_head *l)
{
	struct page *page, *next;
	list_for_each_entry_safe(page, next, l, lru) {
		list_del(&page->lru);
		if (unlikely(__PageMovable(page))) {
			putback_to_owner(page);
		} else {
			dec_isolated(page);
			putback_lru_page(page);
		}
	}
}

int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
			      int extra_count)
{
	int expected_count = expected_page_refs(mapping, page) + extra_count;
	if (!mapping) {
		// No slot names the page, and its entries are migration entries: only references
		// taken before can reach it, and the count says there are none. It is frozen while
		// its identity moves, so a lock-free pin racing in backs off.
		if (page_count(page) != expected_count || !page_ref_freeze(page, expected_count))
			return -EAGAIN;
		newpage->index = page->index;
		newpage->mapping = page->mapping;
		if (PageSwapBacked(page))
			__SetPageSwapBacked(newpage);
		page_ref_unfreeze(page, expected_count);
		return MIGRATEPAGE_SUCCESS;
	}

	struct zone *oldzone = page_zone(page), *newzone = page_zone(newpage);
	// A swap-cache page sits in its swap space at its slot, not at its index.
	bool swapcache = PageSwapCache(page);
	XA_STATE(xas, &mapping->i_pages, swapcache ? swp_offset(swp_entry_t{page_private(page)}) : page->index);
	xas_lock_irq(&xas);
	if (page_count(page) != expected_count || xas_load(&xas) != page) {
		xas_unlock_irq(&xas);
		return -EAGAIN;
	}
	// Frozen, the count makes every lock-free look-up back off until the slot holds the
	// new page.
	if (!page_ref_freeze(page, expected_count)) {
		xas_unlock_irq(&xas);
		return -EAGAIN;
	}
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	page_ref_add(newpage, 1);
	if (PageSwapBacked(page)) {
		__SetPageSwapBacked(newpage);
		// The new page takes over the slot: the cache's bit and the entry go with it.
		if (swapcache) {
			SetPageSwapCache(newpage);
			set_page_private(newpage, page_private(page));
		}
	}
	bool dirty = PageDirty(page);
	if (dirty) {
		ClearPageDirty(page);
		SetPageDirty(newpage);
	}
	xas_store(&xas, newpage);
	// The cache's reference now belongs to the new page.
	page_ref_unfreeze(page, expected_count - 1);
	xa_unlock(&mapping->i_pages);

	// Interrupts stay off: the statistics move as one with the slot.
	if (newzone != oldzone) {
		pg_data_t *oldpgdat = oldzone->zone_pgdat, *newpgdat = newzone->zone_pgdat;
		__mod_node_page_state(oldpgdat, NR_FILE_PAGES, -1);
		__mod_node_page_state(newpgdat, NR_FILE_PAGES, 1);
		if (PageSwapBacked(page) && !PageSwapCache(page)) {
			__mod_node_page_state(oldpgdat, NR_SHMEM, -1);
			__mod_node_page_state(newpgdat, NR_SHMEM, 1);
		}
		if (dirty && mapping_cap_account_dirty(mapping)) {
			__mod_node_page_state(oldpgdat, NR_FILE_DIRTY, -1);
			__mod_zone_page_state(oldzone, NR_ZONE_WRITE_PENDING, -1);
			__mod_node_page_state(newpgdat, NR_FILE_DIRTY, 1);
			__mod_zone_page_state(newzone, NR_ZONE_WRITE_PENDING, 1);
		}
	}
	local_irq_enable();
	return MIGRATEPAGE_SUCCESS;
}

int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page)
{
	XA_STATE(xas, &mapping->i_pages, page->index);
	xas_lock_irq(&xas);
	int expected_count = 2 + (page_has_private(page) ? 1 : 0);
	if (page_count(page) != expected_count || xas_load(&xas) != page || !page_ref_freeze(page, expected_count)) {
		xas_unlock_irq(&xas);
		return -EAGAIN;
	}
	newpage->index = page->index;
	newpage->mapping = page->mapping;
	get_page(newpage);
	xas_store(&xas, newpage);
	page_ref_unfreeze(page, expected_count - 1);
	xas_unlock_irq(&xas);
	return MIGRATEPAGE_SUCCESS;
}

void migrate_page_states(struct page *newpage, struct page *page)
{
	if (PageError(page))
		SetPageError(newpage);
	if (PageReferenced(page))
		SetPageReferenced(newpage);
	if (PageUptodate(page))
		SetPageUptodate(newpage);
	if (test_and_clear_bit(PG_active, &page->flags)) {
		VM_BUG_ON_PAGE(PageUnevictable(page), page);
		SetPageActive(newpage);
	} else if (TestClearPageUnevictable(page)) {
		SetPageUnevictable(newpage);
	}
	if (PageWorkingset(page))
		SetPageWorkingset(newpage);
	if (test_bit(PG_owner_priv_1, &page->flags))
		set_bit(PG_owner_priv_1, &newpage->flags);
	if (PageMappedToDisk(page))
		SetPageMappedToDisk(newpage);
	if (PageDirty(page))
		SetPageDirty(newpage);
	ClearPagePrivate(page);
	set_page_private(page, 0);
	// Whoever waits on the new page's writeback would wait forever otherwise.
	if (PageWriteback(newpage))
		end_page_writeback(newpage);
	mem_cgroup_migrate(page, newpage);
}

void migrate_page_copy(struct page *newpage, struct page *page)
{
	preempt_disable();
	memcpy(page_address(newpage), page_address(page), PAGE_SIZE);
	preempt_enable();
	migrate_page_states(newpage, page);
}

int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode)
{
	BUG_ON(PageWriteback(page));
	int rc = migrate_page_move_mapping(mapping, newpage, page, 0);
	if (rc != MIGRATEPAGE_SUCCESS)
		return rc;
	if (mode != MIGRATE_SYNC_NO_COPY)
		migrate_page_copy(newpage, page);
	else
		migrate_page_states(newpage, page);
	return MIGRATEPAGE_SUCCESS;
}

namespace {

// The page being dumped is often a bad one: its mapping word may point anywhere. Everything
// behind it is read with the fault-free probe, and what cannot be read is left out.
void dump_mapping(struct address_space *mapping)
{
	const struct address_space_operations *a_ops;
	struct inode *host;
	// A word in the lowest pages is a small number or a bit pattern, no object.
	if ((unsigned long)mapping < 16 * PAGE_SIZE || !IS_ALIGNED((unsigned long)mapping, sizeof(long)))
		return;
	if (probe_kernel_read(&a_ops, &mapping->a_ops, sizeof(a_ops)) ||
	    probe_kernel_read(&host, &mapping->host, sizeof(host)))
		return;
	struct hlist_node *first = nullptr;
	if (host && probe_kernel_read(&first, &host->i_dentry.first, sizeof(first)))
		first = nullptr;
	if (first) {
		struct dentry *dentry = hlist_entry(first, struct dentry, d_u.d_alias);
		struct dentry copy;
		if (!probe_kernel_read(&copy, dentry, sizeof(copy))) {
			pr_warn("%ps name:\"%pd\"\n", a_ops, dentry);
			return;
		}
	}
	pr_warn("%ps\n", a_ops);
}

} // namespace

void dump_page(struct page *page, const char *reason)
{
	if (page->flags == ~0UL) {
		// A never-initialised descriptor: its fields mean nothing beyond their bytes.
		pr_warn("page:%px is uninitialized and poisoned", page);
	} else {
		struct page *head = compound_head(page);
		struct address_space *mapping = page_mapping(page);
		int mapcount = PageSlab(head) ? 0 : PageCompound(page) ? __page_mapcount(page) : page_mapcount(page);
		if (PageCompound(page))
			pr_warn("page:%px refcount:%d mapcount:%d mapping:%px index:%#lx compound_mapcount: %d\n", page,
				page_count(page), mapcount, page->mapping, page->index,
				atomic_read(&head[1].compound_mapcount) + 1);
		else
			pr_warn("page:%px refcount:%d mapcount:%d mapping:%px index:%#lx\n", page, page_count(page),
				mapcount, page->mapping, page->index);
		const char *type = PageAnon(page) ? "anon " : "";
		if (mapping)
			dump_mapping(mapping);
		pr_warn("%sflags: %#lx(%pGp)\n", type, page->flags, &page->flags);
	}
	print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), page, sizeof(struct page),
		       false);
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
	if (page->flags != ~0UL && page->mem_cgroup)
		pr_warn("page->mem_cgroup:%px\n", page->mem_cgroup);
}
