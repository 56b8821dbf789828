// Swap accounting of memory cgroups: on the unified hierarchy a slot is charged to its
// group's swap counter when a page is added to swap; on the legacy hierarchy a page's
// charge moves from memory to memory+swap when it leaves the swap cache. Each slot's
// record names the owner, whose id it holds until the slot is freed.
#include <ombri/bug.h>
#include <ombri/cgroup.h>
#include <ombri/init.h>
#include <ombri/memcontrol.h>
#include <ombri/page-flags.h>
#include <ombri/rcupdate.h>
#include <ombri/string.h>
#include <ombri/swap_cgroup.h>
#include <ombri/swapfile.h>

#include "../kernel/cgroup/cgroup-internal.h"
#include "memcontrol_internal.h"

int really_do_swap_account = 1;

// "swapaccount=": "1" on, "0" off; any other text leaves it as it was.
int setup_swap_account(char *s)
{
	if (!strcmp(s, "1"))
		really_do_swap_account = 1;
	else if (!strcmp(s, "0"))
		really_do_swap_account = 0;
	return 1;
}
__setup("swapaccount=", setup_swap_account);

namespace {

// The nearest group from memcg up whose id is still live, with an id reference taken:
// a removed group's slots are charged to the ancestor that outlives it (the root always
// does).
struct mem_cgroup *mem_cgroup_id_get_online(struct mem_cgroup *memcg)
{
	while (!refcount_inc_not_zero(&memcg->id.ref)) {
		if (WARN_ON_ONCE(memcg == root_mem_cgroup))
			break;
		memcg = parent_mem_cgroup(memcg);
		if (!memcg)
			memcg = root_mem_cgroup;
	}
	return memcg;
}

} // namespace

void mem_cgroup_swapout(struct page *page, swp_entry_t entry)
{
	VM_BUG_ON_PAGE(PageLRU(page), page);
	if (!do_memsw_account())
		return;
	struct mem_cgroup *memcg = page->mem_cgroup;
	if (!memcg)
		return;
	unsigned int nr_entries = PageHead(page) ? 1U << compound_order(page) : 1;
	struct mem_cgroup *swap_memcg = mem_cgroup_id_get_online(memcg);
	if (nr_entries > 1)
		mem_cgroup_id_get_many(swap_memcg, nr_entries - 1);
	unsigned short oldid = swap_cgroup_record(entry, mem_cgroup_id(swap_memcg), nr_entries);
	VM_BUG_ON_PAGE(oldid, page);
	__mod_memcg_state(swap_memcg, MEMCG_SWAP, (long)nr_entries);
	page->mem_cgroup = NULL;
	if (!mem_cgroup_is_root(memcg))
		page_counter_uncharge(&memcg->memory, nr_entries);
	// The slot's charge belongs to the owner; a removed group hands its share up.
	if (memcg != swap_memcg) {
		if (!mem_cgroup_is_root(swap_memcg))
			page_counter_charge(&swap_memcg->memsw, nr_entries);
		page_counter_uncharge(&memcg->memsw, nr_entries);
	}
	// The caller runs with interrupts off, which keeps the per-CPU statistics ours.
	memcg_account_charge_stats(memcg, page, PageHead(page), -(int)nr_entries);
	memcg_event_ratelimit_check(memcg, page);
	if (!mem_cgroup_is_root(memcg))
		css_put_many(&memcg->css, nr_entries);
}

int mem_cgroup_try_charge_swap(struct page *page, swp_entry_t entry)
{
	if (!do_swap_account || !memcg_on_dfl() || mem_cgroup_disabled())
		return 0;
	struct mem_cgroup *memcg = page->mem_cgroup;
	if (!memcg)
		return 0;
	if (!entry.val) {
		memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
		return 0;
	}
	unsigned int nr_pages = PageHead(page) ? 1U << compound_order(page) : 1;
	memcg = mem_cgroup_id_get_online(memcg);
	struct page_counter *counter;
	if (!mem_cgroup_is_root(memcg) && !page_counter_try_charge(&memcg->swap, nr_pages, &counter)) {
		memcg_memory_event(memcg, MEMCG_SWAP_MAX);
		memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
		mem_cgroup_id_put_many(memcg, 1);
		return -ENOMEM;
	}
	if (nr_pages > 1)
		mem_cgroup_id_get_many(memcg, nr_pages - 1);
	unsigned short oldid = swap_cgroup_record(entry, mem_cgroup_id(memcg), nr_pages);
	VM_BUG_ON_PAGE(oldid, page);
	mod_memcg_state(memcg, MEMCG_SWAP, (long)nr_pages);
	return 0;
}

void mem_cgroup_uncharge_swap(swp_entry_t entry, unsigned int nr_pages)
{
	if (!do_swap_account)
		return;
	unsigned short id = swap_cgroup_record(entry, 0, nr_pages);
	if (!id)
		return;
	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_id(id);
	if (memcg) {
		if (!mem_cgroup_is_root(memcg)) {
			if (memcg_on_dfl())
				page_counter_uncharge(&memcg->swap, nr_pages);
			else
				page_counter_uncharge(&memcg->memsw, nr_pages);
		}
		mod_memcg_state(memcg, MEMCG_SWAP, -(long)nr_pages);
		mem_cgroup_id_put_many(memcg, nr_pages);
	}
	rcu_read_unlock();
}

long mem_cgroup_get_nr_swap_pages(struct mem_cgroup *memcg)
{
	long nr_swap_pages = get_nr_swap_pages();
	if (!do_swap_account || !memcg_on_dfl() || mem_cgroup_disabled())
		return nr_swap_pages;
	for (; memcg && !mem_cgroup_is_root(memcg); memcg = parent_mem_cgroup(memcg)) {
		unsigned long max = READ_ONCE(memcg->swap.max), usage = page_counter_read(&memcg->swap);
		long left = usage >= max ? 0 : (long)(max - usage);
		if (left < nr_swap_pages)
			nr_swap_pages = left;
	}
	return nr_swap_pages;
}

bool mem_cgroup_swap_full(struct page *page)
{
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	if (vm_swap_full())
		return true;
	if (!do_swap_account || !memcg_on_dfl() || mem_cgroup_disabled())
		return false;
	struct mem_cgroup *memcg = page->mem_cgroup;
	for (; memcg && !mem_cgroup_is_root(memcg); memcg = parent_mem_cgroup(memcg))
		if (page_counter_read(&memcg->swap) * 2 >= READ_ONCE(memcg->swap.max))
			return true;
	return false;
}

// Swap accounting starts once, before any device is switched on: the records of every
// device follow from here, and the groups gain their swap files.
int mem_cgroup_swap_init(void)
{
	if ((cgroup_disabled_mask & (1U << memory_cgrp_id)) || !really_do_swap_account)
		return 0;
	do_swap_account = 1;
	WARN_ON(cgroup_add_dfl_cftypes(&memory_cgrp_subsys, memcg_swap_files));
	WARN_ON(cgroup_add_legacy_cftypes(&memory_cgrp_subsys, memcg_memsw_files));
	return 0;
}
subsys_initcall(mem_cgroup_swap_init);
