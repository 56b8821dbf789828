// Kernel memory charged to memory cgroups: pages allocated with __GFP_ACCOUNT are charged
// to the allocating task's group and given back when freed; each group with kernel-memory
// accounting has an index that sizes the per-group arrays of memory-cgroup-aware lists.
#include <ombri/cgroup.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/interrupt.h>
#include <ombri/list_lru.h>
#include <ombri/memcontrol.h>
#include <ombri/mm_struct.h>
#include <ombri/page-flags.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/string.h>

#include "memcontrol_internal.h"

bool cgroup_memory_nokmem;
bool cgroup_memory_nosocket;

namespace {

DEFINE_IDA(memcg_cache_ida);

// "cgroup.memory=": words that switch parts of the accounting off; others are ignored, and
// the option is consumed either way.
int cgroup_memory(char *s)
{
	while (s && *s) {
		const char *comma = strchr(s, ',');
		size_t len = comma ? (size_t)(comma - s) : strlen(s);
		if (len == strlen("nosocket") && !strncmp(s, "nosocket", len))
			cgroup_memory_nosocket = true;
		if (len == strlen("nokmem") && !strncmp(s, "nokmem", len))
			cgroup_memory_nokmem = true;
		s += len;
		if (*s == ',')
			s++;
	}
	return 1;
}
__setup("cgroup.memory=", cgroup_memory);

int memcg_alloc_cache_id(void)
{
	int id = ida_alloc_max(&memcg_cache_ida, MEMCG_CACHES_MAX_SIZE - 1, GFP_KERNEL);
	if (id < 0)
		return id;
	if (id < memcg_nr_cache_ids)
		return id;
	// The arrays indexed by the id grow under the writer's side of the semaphore, so that
	// no allocation reads them half grown.
	down_write(&memcg_cache_ids_sem);
	int size = memcg_cache_array_size_for(id, memcg_nr_cache_ids);
	int err = memcg_update_all_list_lrus(size);
	if (!err)
		memcg_nr_cache_ids = size;
	up_write(&memcg_cache_ids_sem);
	if (err) {
		ida_free(&memcg_cache_ida, (unsigned int)id);
		return err;
	}
	return id;
}

// Interrupts, kernel threads and tasks without an address space charge nobody.
bool memcg_kmem_bypass(void)
{
	if (in_interrupt() || !current->mm || (current->flags & PF_KTHREAD))
		return true;
	return false;
}

struct mem_cgroup *get_mem_cgroup_from_current(void) { return get_mem_cgroup_from_mm(current->mm); }

} // namespace

int memcg_online_kmem(struct mem_cgroup *memcg)
{
	if (cgroup_memory_nokmem)
		return 0;
	int id = memcg_alloc_cache_id();
	if (id < 0)
		return id;
	WRITE_ONCE(memcg_kmem_online, true);
	memcg->kmemcg_id = id;
	memcg->kmem_state = KMEM_ONLINE;
	return 0;
}

void memcg_offline_kmem(struct mem_cgroup *memcg)
{
	if (memcg->kmem_state != KMEM_ONLINE)
		return;
	memcg->kmem_state = KMEM_ALLOCATED;
	struct mem_cgroup *parent = parent_mem_cgroup(memcg);
	if (!parent)
		parent = root_mem_cgroup;
	int kmemcg_id = memcg->kmemcg_id;
	// Objects indexed by the old id are the parent's from now on, and so is the index of
	// every descendant that shared it.
	rcu_read_lock();
	struct cgroup_subsys_state *css;
	css_for_each_descendant_pre(css, &memcg->css) {
		struct mem_cgroup *child = mem_cgroup_from_css(css);
		child->kmemcg_id = parent->kmemcg_id;
		if (!memcg->use_hierarchy)
			break;
	}
	rcu_read_unlock();
	memcg_drain_all_list_lrus(kmemcg_id, parent);
	ida_free(&memcg_cache_ida, (unsigned int)kmemcg_id);
}

int __memcg_kmem_charge_memcg(struct page *page, gfp_t gfp, int order, struct mem_cgroup *memcg)
{
	unsigned int nr_pages = 1U << order;
	int ret = memcg_try_charge_pages(memcg, gfp, nr_pages);
	if (ret)
		return ret;
	struct page_counter *counter;
	if (!memcg_on_dfl() && !page_counter_try_charge(&memcg->kmem, nr_pages, &counter)) {
		if (gfp & __GFP_NOFAIL) {
			page_counter_charge(&memcg->kmem, nr_pages);
			return 0;
		}
		page_counter_uncharge(&memcg->memory, nr_pages);
		if (do_memsw_account())
			page_counter_uncharge(&memcg->memsw, nr_pages);
		css_put_many(&memcg->css, nr_pages);
		return -ENOMEM;
	}
	return 0;
}

int __memcg_kmem_charge(struct page *page, gfp_t gfp, int order)
{
	if (memcg_kmem_bypass())
		return 0;
	struct mem_cgroup *memcg = get_mem_cgroup_from_current();
	int ret = 0;
	if (!mem_cgroup_is_root(memcg)) {
		ret = __memcg_kmem_charge_memcg(page, gfp, order, memcg);
		if (!ret) {
			page->mem_cgroup = memcg;
			__SetPageKmemcg(page);
		}
	}
	css_put(&memcg->css);
	return ret;
}

void __memcg_kmem_uncharge_memcg(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (!memcg_on_dfl())
		page_counter_uncharge(&memcg->kmem, nr_pages);
	page_counter_uncharge(&memcg->memory, nr_pages);
	if (do_memsw_account())
		page_counter_uncharge(&memcg->memsw, nr_pages);
}

void __memcg_kmem_uncharge(struct page *page, int order)
{
	struct mem_cgroup *memcg = page->mem_cgroup;
	if (!memcg)
		return;
	unsigned int nr_pages = 1U << order;
	__memcg_kmem_uncharge_memcg(memcg, nr_pages);
	page->mem_cgroup = NULL;
	if (PageKmemcg(page))
		__ClearPageKmemcg(page);
	css_put_many(&memcg->css, nr_pages);
}
