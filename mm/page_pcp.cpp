// Per-CPU lists of order-0 pages: the common allocation and free take no zone lock; lists
// are refilled from and spilled to the buddy lists in batches. Also the page-fragment cache
// that carves small buffers out of 32 KiB compound pages.
#include "internal.h"
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/irqflags.h>
#include <ombri/mutex.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/reclaim.h>
#include <ombri/swap.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/workqueue.h>
#include <asm/barrier.h>

#define MIN_PERCPU_PAGELIST_FRACTION 8
#define SWAP_CLUSTER_MAX 32

struct per_cpu_pageset boot_time_pageset[NR_CPUS];
int percpu_pagelist_fraction;

__BEGIN_DECLS
__END_DECLS

namespace {

DEFINE_MUTEX(pcp_sizing_mutex);
DEFINE_MUTEX(pcp_drain_mutex);
struct cpumask drain_cpus_mask;

struct pcpu_drain {
	struct zone *zone;
	struct work_struct work;
};
struct pcpu_drain pcp_drain_work[NR_CPUS];

inline struct per_cpu_pages *cpu_pcp(struct zone *zone, unsigned int cpu) { return &zone_pageset(zone, cpu)->pcp; }

__always_inline void free_unref_page_commit(struct page *page, unsigned long pfn)
{
	struct zone *zone = page_zone(page);
	int migratetype = (int)page->index;
	__count_vm_events(PGFREE, 1);
	// Only the first types have lists: isolated pages go straight back, high-atomic ones
	// wait on the movable list and return to their own type when spilled.
	if (migratetype >= MIGRATE_PCPTYPES) {
		if (is_migrate_isolate(migratetype)) {
			free_one_page_to_zone(zone, page, pfn, 0, migratetype);
			return;
		}
		migratetype = MIGRATE_MOVABLE;
	}
	struct per_cpu_pages *pcp = cpu_pcp(zone, smp_processor_id());
	list_add(&page->lru, &pcp->lists[migratetype]);
	pcp->count++;
	if (pcp->count >= READ_ONCE(pcp->high))
		free_pcp_batch(zone, READ_ONCE(pcp->batch), pcp);
}

// The free-time preparation of an order-0 page; false when it is bad and must not be reused.
__always_inline bool free_unref_page_prepare(struct page *page, unsigned long pfn)
{
	// The page is checked now, not when it is spilled: it may be handed out again straight
	// from the list, and a bad page must never be.
	if (!prepare_page_free_order0(page))
		return false;
	page->index = pfnblock_flags(pfn, PB_migrate_end, MIGRATETYPE_MASK);
	return true;
}

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	unsigned long flags;
	local_irq_save(flags);
	struct per_cpu_pages *pcp = cpu_pcp(zone, cpu);
	if (pcp->count)
		free_pcp_batch(zone, pcp->count, pcp);
	local_irq_restore(flags);
}

void drain_pages(unsigned int cpu, struct zone *zone)
{
	if (zone) {
		drain_pages_zone(cpu, zone);
		return;
	}
	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

// Runs on the CPU it was queued for and drains the lists of the CPU it runs on: a CPU's
// lists change only on that CPU, with interrupts off, so no other CPU may touch them.
void drain_local_pages_wq(struct work_struct *work)
{
	struct pcpu_drain *drain = container_of(work, struct pcpu_drain, work);
	preempt_disable();
	WARN_ON_ONCE(drain != &pcp_drain_work[smp_processor_id()]);
	drain_local_pages(drain->zone);
	preempt_enable();
}

bool cpu_has_pcp_pages(unsigned int cpu, struct zone *zone)
{
	if (zone)
		return cpu_pcp(zone, cpu)->count != 0;
	struct zone *z;
	for_each_populated_zone(z)
		if (cpu_pcp(z, cpu)->count)
			return true;
	return false;
}

void free_the_page(struct page *page, unsigned int order)
{
	if (order == 0)
		free_unref_page(page);
	else
		__free_pages_ok(page, order);
}

struct page *page_frag_cache_refill(struct page_frag_cache *nc, gfp_t gfp)
{
	gfp_t large = gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
	struct page *page = alloc_pages(large, PAGE_FRAG_CACHE_MAX_ORDER);
	nc->size = page ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
	if (!page)
		page = alloc_pages(gfp, 0);
	nc->va = page ? page_address(page) : NULL;
	return page;
}

} // namespace

// Refills a per-CPU list with up to count pages of the type; interrupts are already off.
int zone_take_pcp_batch(struct zone *zone, unsigned int order, int count, struct list_head *list, int migratetype,
			unsigned int alloc_flags)
{
	int i, alloced = 0;
	spin_lock(&zone->lock);
	for (i = 0; i < count; i++) {
		struct page *page = buddy_take_one(zone, migratetype, alloc_flags);
		if (!page)
			break;
		if (!check_new_block(page, order))
			continue;
		list_add_tail(&page->lru, list);
		alloced++;
		if (is_migrate_cma((int)page->index))
			__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, -1);
	}
	// Bad pages are taken too: they are not free any more.
	__mod_zone_page_state(zone, NR_FREE_PAGES, -i);
	spin_unlock(&zone->lock);
	return alloced;
}

void pageset_init(struct per_cpu_pageset *p)
{
	memset(p, 0, sizeof(*p));
	for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
		INIT_LIST_HEAD(&p->pcp.lists[mt]);
}

void pageset_update(struct per_cpu_pages *pcp, unsigned long high, unsigned long batch)
{
	// Readers on other CPUs never see a batch larger than the high mark in force.
	WRITE_ONCE(pcp->batch, 1);
	smp_wmb();
	WRITE_ONCE(pcp->high, (int)high);
	smp_wmb();
	WRITE_ONCE(pcp->batch, (int)batch);
}

int zone_pcp_batch_size(struct zone *zone)
{
	unsigned long batch = zone_managed_pages(zone) / 1024;
	// At most a megabyte of pages per batch.
	if (batch * PAGE_SIZE > 1024 * 1024)
		batch = (1024 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		batch = 1;
	batch += batch / 2;
	return (int)(1UL << __fls(batch)) - 1;
}

void pageset_apply_high_batch(struct zone *zone, struct per_cpu_pageset *p)
{
	unsigned long high, batch;
	if (percpu_pagelist_fraction) {
		high = zone_managed_pages(zone) / (unsigned long)percpu_pagelist_fraction;
		batch = max(1UL, high / 4);
		if (high / 4 > PAGE_SHIFT * 8)
			batch = PAGE_SHIFT * 8;
	} else {
		unsigned long b = (unsigned long)zone_pcp_batch_size(zone);
		high = 6 * b;
		batch = max(1UL, b);
	}
	pageset_update(&p->pcp, high, batch);
}

void zone_pageset_boot_init(struct zone *zone)
{
	zone->pageset = &boot_time_pageset;
	if (populated_zone(zone))
		pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
			 (unsigned int)zone_pcp_batch_size(zone));
}

void setup_zone_pageset(struct zone *zone)
{
	// One set per CPU, kept side by side until the per-CPU allocator places them.
	zone_pagesets_t *sets = (zone_pagesets_t *)kmalloc(sizeof(zone_pagesets_t), GFP_KERNEL);
	if (!sets) {
		// The boot sets stay: every free spills at once, which is slow but correct.
		pr_warn("%s zone: no memory for per-CPU page lists\n", zone->name);
		return;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		pageset_init(&(*sets)[cpu]);
		pageset_apply_high_batch(zone, &(*sets)[cpu]);
	}
	zone->pageset = sets;
}

void zone_pcp_update(struct zone *zone)
{
	unsigned int cpu;
	mutex_lock(&pcp_sizing_mutex);
	for_each_possible_cpu(cpu)
		pageset_apply_high_batch(zone, zone_pageset(zone, cpu));
	mutex_unlock(&pcp_sizing_mutex);
}

void zone_pcp_reset(struct zone *zone)
{
	unsigned long flags;
	local_irq_save(flags);
	if (zone->pageset != &boot_time_pageset) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			drain_zonestat(zone, zone_pageset(zone, cpu));
		zone_pagesets_t *sets = zone->pageset;
		zone->pageset = &boot_time_pageset;
		kfree(sets);
	}
	local_irq_restore(flags);
}

struct page *pcp_take_page(struct zone *zone, gfp_t gfp, unsigned int alloc_flags, int migratetype)
{
	return pcp_take_page_inline(zone, gfp, alloc_flags, migratetype);
}

void free_pcp_batch(struct zone *zone, int count, struct per_cpu_pages *pcp)
{
	int migratetype = 0, batch_free = 0;
	LIST_HEAD(head);

	count = min(pcp->count, count);
	while (count) {
		struct list_head *list;
		// Round-robin over the lists; each empty one skipped lets the next give more.
		do {
			batch_free++;
			if (++migratetype == MIGRATE_PCPTYPES)
				migratetype = 0;
			list = &pcp->lists[migratetype];
		} while (list_empty(list));
		if (batch_free == MIGRATE_PCPTYPES)
			batch_free = count;
		do {
			struct page *page = list_last_entry(list, struct page, lru);
			list_del(&page->lru);
			pcp->count--;
			if (!check_free_page(page))
				continue;
			list_add_tail(&page->lru, &head);
		} while (--count && --batch_free && !list_empty(list));
	}

	spin_lock(&zone->lock);
	bool isolated_pageblocks = has_isolate_pageblock(zone);
	struct page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &head, lru) {
		int mt = (int)page->index;
		if (unlikely(isolated_pageblocks))
			mt = get_pageblock_migratetype(page);
		list_del(&page->lru);
		free_one_page_locked(page, page_to_pfn(page), zone, 0, mt);
	}
	spin_unlock(&zone->lock);
}

void free_unref_page(struct page *page)
{
	unsigned long pfn = page_to_pfn(page);
	if (!free_unref_page_prepare(page, pfn))
		return;
	unsigned long flags;
	local_irq_save(flags);
	free_unref_page_commit(page, pfn);
	local_irq_restore(flags);
}

void free_unref_page_list(struct list_head *list)
{
	struct page *page, *next;
	list_for_each_entry_safe(page, next, list, lru) {
		unsigned long pfn = page_to_pfn(page);
		if (!free_unref_page_prepare(page, pfn)) {
			list_del(&page->lru);
			continue;
		}
		set_page_private(page, pfn);
	}

	unsigned long flags;
	int batch_count = 0;
	local_irq_save(flags);
	list_for_each_entry_safe(page, next, list, lru) {
		unsigned long pfn = page_private(page);
		set_page_private(page, 0);
		list_del(&page->lru);
		free_unref_page_commit(page, pfn);
		// Interrupts come in between batches of a long list.
		if (++batch_count == SWAP_CLUSTER_MAX) {
			local_irq_restore(flags);
			batch_count = 0;
			local_irq_save(flags);
		}
	}
	local_irq_restore(flags);
}

void drain_local_pages(struct zone *zone) { drain_pages(smp_processor_id(), zone); }

void drain_all_pages(struct zone *zone)
{
	if (WARN_ON_ONCE(!mm_percpu_wq))
		return;
	// One drain of everything at a time is enough: a second all-zone caller gains nothing
	// by waiting, a caller for one zone needs its zone drained and waits.
	if (!mutex_trylock(&pcp_drain_mutex)) {
		if (!zone)
			return;
		mutex_lock(&pcp_drain_mutex);
	}
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu_has_pcp_pages(cpu, zone))
			cpumask_set_cpu(cpu, &drain_cpus_mask);
		else
			cpumask_clear_cpu(cpu, &drain_cpus_mask);
	}
	for_each_cpu(cpu, &drain_cpus_mask) {
		struct pcpu_drain *drain = &pcp_drain_work[cpu];
		drain->zone = zone;
		INIT_WORK(&drain->work, drain_local_pages_wq);
		queue_work_on((int)cpu, mm_percpu_wq, &drain->work);
	}
	for_each_cpu(cpu, &drain_cpus_mask)
		flush_work(&pcp_drain_work[cpu].work);
	mutex_unlock(&pcp_drain_mutex);
}

int pgalloc_cpu_dead(unsigned int cpu)
{
	lru_add_drain_cpu((int)cpu);
	drain_pages(cpu, NULL);
	// The dead CPU's events count on this one now, its differences in the shared counters.
	vm_events_fold_cpu((int)cpu);
	cpu_vm_stats_fold((int)cpu);
	return 0;
}

int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
					    loff_t *ppos)
{
	mutex_lock(&pcp_sizing_mutex);
	int old = percpu_pagelist_fraction;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (write && ret >= 0) {
		if (percpu_pagelist_fraction && percpu_pagelist_fraction < MIN_PERCPU_PAGELIST_FRACTION) {
			percpu_pagelist_fraction = old;
			ret = -EINVAL;
		} else if (percpu_pagelist_fraction != old) {
			struct zone *zone;
			unsigned int cpu;
			for_each_populated_zone(zone)
				for_each_possible_cpu(cpu)
					pageset_apply_high_batch(zone, zone_pageset(zone, cpu));
		}
	}
	mutex_unlock(&pcp_sizing_mutex);
	return ret;
}

bool is_free_buddy_page(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);
	unsigned long flags;
	unsigned int order;
	spin_lock_irqsave(&zone->lock, flags);
	for (order = 0; order < MAX_ORDER; order++) {
		struct page *head = page - (pfn & ((1UL << order) - 1));
		if (PageBuddy(head) && buddy_order(head) >= order)
			break;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return order < MAX_ORDER;
}

void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp)
{
	struct page *page;
	long offset;

	if (unlikely(!nc->va)) {
refill:
		page = page_frag_cache_refill(nc, gfp);
		if (!page)
			return NULL;
		// The cache holds back a reference per fragment it may hand out.
		page_ref_add(page, PAGE_FRAG_CACHE_MAX_SIZE);
		nc->pfmemalloc = page_is_pfmemalloc(page);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		nc->offset = nc->size;
	}

	// Signed and wide: a fragment size beyond the page must come out negative.
	offset = (long)nc->offset - (long)fragsz;
	if (unlikely(offset < 0)) {
		page = virt_to_page(nc->va);
		if (!page_ref_sub_and_test(page, (int)nc->pagecnt_bias))
			goto refill;
		if (unlikely(nc->pfmemalloc)) {
			free_the_page(page, compound_order(page));
			goto refill;
		}
		// Every fragment came back: the page is reused from the top.
		set_page_count(page, PAGE_FRAG_CACHE_MAX_SIZE + 1);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		nc->offset = nc->size;
		offset = (long)nc->size - (long)fragsz;
		if (unlikely(offset < 0))
			return NULL;
	}
	nc->pagecnt_bias--;
	nc->offset = (u16)offset;
	return (char *)nc->va + offset;
}

void page_frag_free(void *addr)
{
	struct page *page = virt_to_head_page(addr);
	if (put_page_testzero(page))
		free_the_page(page, compound_order(page));
}

void __page_frag_cache_drain(struct page *page, unsigned int count)
{
	if (page_ref_sub_and_test(page, (int)count))
		free_the_page(page, compound_order(page));
}
