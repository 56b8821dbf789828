// The reserved-memory table: recording, overlap check, placement of dynamic regions, the
// set-up hooks of their "compatible", and regions attached to the devices that name them.
#include "of_private.h"
#include <ombri/of_fdt.h>
#include <ombri/of_reserved_mem.h>
#include <ombri/memblock.h>
#include <ombri/errno.h>
#include <ombri/device.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>

#undef pr_fmt
#define pr_fmt(fmt) "OF: reserved mem: " fmt

using namespace of_internal;

struct reserved_mem reserved_mem[MAX_RESERVED_REGIONS];
int reserved_mem_count;

// The hook table, gathered by the linker from RESERVEDMEM_OF_DECLARE entries; empty (both
// ends NULL) when no built-in component declares one.
extern "C" {
extern const struct of_device_id __start___reservedmem_of_table[] __attribute__((__weak__));
extern const struct of_device_id __stop___reservedmem_of_table[] __attribute__((__weak__));
}

void __init fdt_reserved_mem_save_node(unsigned long node, const char *uname, phys_addr_t base, phys_addr_t size)
{
	if (reserved_mem_count == ARRAY_SIZE(reserved_mem)) {
		pr_err("not enough space all defined regions.\n");
		return;
	}
	struct reserved_mem *rmem = &reserved_mem[reserved_mem_count];
	rmem->fdt_node = node;
	rmem->name = uname;
	rmem->base = base;
	rmem->size = size;
	reserved_mem_count++;
}

static int __init early_init_dt_alloc_reserved_memory_arch(phys_addr_t size, phys_addr_t align, phys_addr_t start,
							   phys_addr_t end, bool nomap, phys_addr_t *res_base)
{
	align = !align ? 64 : align;
	end = !end ? MEMBLOCK_ALLOC_ANYWHERE : end;
	phys_addr_t base = memblock_find_in_range(start, end, size, align);
	if (!base)
		return -ENOMEM;
	*res_base = base;
	return nomap ? memblock_remove(base, size) : memblock_reserve(base, size);
}

static int __init __reserved_mem_alloc_size(unsigned long node, const char *uname, phys_addr_t *res_base,
					    phys_addr_t *res_size)
{
	phys_addr_t base = 0, align = 0, size;
	int len, ret = -ENOMEM;

	const __be32 *prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "size", &len));
	if (!prop)
		return -EINVAL;
	// Cell counts that make no readable entry would have "alloc-ranges" read without end.
	if (!dt_root_cells_usable()) {
		pr_err("invalid size property in '%s' node.\n", uname);
		return -EINVAL;
	}
	int t_len = (dt_root_addr_cells + dt_root_size_cells) * (int)sizeof(__be32);
	if (len != dt_root_size_cells * (int)sizeof(__be32)) {
		pr_err("invalid size property in '%s' node.\n", uname);
		return -EINVAL;
	}
	size = dt_mem_next_cell(dt_root_size_cells, &prop);

	bool nomap = of_get_flat_dt_prop(node, "no-map", NULL) != NULL;

	prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "alignment", &len));
	if (prop) {
		if (len != dt_root_addr_cells * (int)sizeof(__be32)) {
			pr_err("invalid alignment property in '%s' node.\n", uname);
			return -EINVAL;
		}
		align = dt_mem_next_cell(dt_root_addr_cells, &prop);
	}

	// Reusable pools are handed out in 4 MiB blocks.
	if (of_flat_dt_is_compatible(node, "shared-dma-pool") && of_get_flat_dt_prop(node, "reusable", NULL) &&
	    !nomap)
		align = max(align, (phys_addr_t)0x400000);

	prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "alloc-ranges", &len));
	if (prop) {
		if (t_len <= 0 || len % t_len != 0) {
			pr_err("invalid alloc-ranges property in '%s', skipping node.\n", uname);
			return -EINVAL;
		}
		while (len > 0) {
			phys_addr_t start = dt_mem_next_cell(dt_root_addr_cells, &prop);
			phys_addr_t end = start + dt_mem_next_cell(dt_root_size_cells, &prop);
			ret = early_init_dt_alloc_reserved_memory_arch(size, align, start, end, nomap, &base);
			if (ret == 0)
				break;
			base = 0;
			len -= t_len;
		}
	} else {
		ret = early_init_dt_alloc_reserved_memory_arch(size, align, 0, 0, nomap, &base);
	}

	if (ret || base == 0) {
		pr_info("failed to allocate memory for node '%s'\n", uname);
		return -ENOMEM;
	}
	*res_base = base;
	*res_size = size;
	return 0;
}

static int __init __reserved_mem_init_node(struct reserved_mem *rmem)
{
	int ret = -ENOENT;
	for (const struct of_device_id *i = __start___reservedmem_of_table; i && i < __stop___reservedmem_of_table;
	     i++) {
		auto initfn = reinterpret_cast<reservedmem_of_init_fn>(const_cast<void *>(i->data));
		if (!of_flat_dt_is_compatible(rmem->fdt_node, i->compatible))
			continue;
		ret = initfn(rmem);
		if (ret == 0) {
			pr_info("initialized node %s, compatible id %s\n", rmem->name, i->compatible);
			break;
		}
	}
	return ret;
}

// Whether another region of the table shares memory with entry i.
static bool rmem_overlaps_another(int i)
{
	const struct reserved_mem *r = &reserved_mem[i];
	for (int j = 0; j < reserved_mem_count; j++) {
		const struct reserved_mem *o = &reserved_mem[j];
		if (j != i && o->size && r->base < o->base + o->size && o->base < r->base + r->size)
			return true;
	}
	return false;
}

static bool rmem_before(const struct reserved_mem &a, const struct reserved_mem &b)
{
	return a.base != b.base ? a.base < b.base : a.size < b.size;
}

static void __init __rmem_check_for_overlap(void)
{
	if (reserved_mem_count < 2)
		return;
	// Insertion sort: the table holds at most 64 regions.
	for (int i = 1; i < reserved_mem_count; i++) {
		struct reserved_mem cur = reserved_mem[i];
		int j = i;
		for (; j > 0 && rmem_before(cur, reserved_mem[j - 1]); j--)
			reserved_mem[j] = reserved_mem[j - 1];
		reserved_mem[j] = cur;
	}
	for (int i = 0; i < reserved_mem_count - 1; i++) {
		struct reserved_mem *cur = &reserved_mem[i], *next = &reserved_mem[i + 1];
		phys_addr_t cur_end = cur->base + cur->size;
		if (cur_end > next->base) {
			phys_addr_t next_end = next->base + next->size;
			pr_err("OVERLAP DETECTED!\n%s (0x%016llx--0x%016llx) overlaps with %s (0x%016llx--0x%016llx)\n",
			       cur->name, (unsigned long long)cur->base, (unsigned long long)cur_end, next->name,
			       (unsigned long long)next->base, (unsigned long long)next_end);
		}
	}
}

void __init fdt_init_reserved_mem(void)
{
	__rmem_check_for_overlap();

	for (int i = 0; i < reserved_mem_count; i++) {
		struct reserved_mem *rmem = &reserved_mem[i];
		unsigned long node = rmem->fdt_node;
		int len, err = 0;

		bool nomap = of_get_flat_dt_prop(node, "no-map", NULL) != NULL;
		const __be32 *prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "phandle", &len));
		if (!prop)
			prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "ombri,phandle", &len));
		if (prop)
			rmem->phandle = (unsigned long)of_read_number(prop, len / 4);

		if (rmem->size == 0)
			err = __reserved_mem_alloc_size(node, rmem->name, &rmem->base, &rmem->size);
		if (err)
			continue;

		err = __reserved_mem_init_node(rmem);
		if (err != 0 && err != -ENOENT) {
			pr_info("node %s compatible matching fail\n", rmem->name);
			// A "no-map" region is memory the kernel must never touch (firmware's, or a
			// device's): it stays out of the memory map even though no hook took it.
			// Only an ordinary reservation goes back to general use, and only when no other
			// region shares its memory: freeing it would free that region's too.
			if (!nomap && !rmem_overlaps_another(i))
				memblock_free(rmem->base, rmem->size);
		}
	}
}

struct reserved_mem *of_reserved_mem_lookup(struct device_node *np)
{
	if (!np || !np->full_name)
		return NULL;
	const char *name = kbasename(np->full_name);
	for (int i = 0; i < reserved_mem_count; i++)
		if (reserved_mem[i].name && strcmp(reserved_mem[i].name, name) == 0)
			return &reserved_mem[i];
	return NULL;
}

// ---- Regions attached to devices ----
// A driver attaches the region its node's "memory-region" names; the region's own hooks give
// the device its memory. Attachments are kept newest first, so a release undoes the last.

namespace {

struct of_rmem_assignment {
	struct device *dev;
	struct reserved_mem *rmem;
	struct list_head list;
};

LIST_HEAD(of_rmem_assignments);
DEFINE_MUTEX(of_rmem_assignment_mutex);

// The table entry recorded for the node: it is known by its phandle, and a node without
// one was never referenced and is none of ours.
struct reserved_mem *rmem_of_node(const struct device_node *np)
{
	if (!np->phandle)
		return NULL;
	for (int i = 0; i < reserved_mem_count; i++)
		if (reserved_mem[i].phandle == np->phandle)
			return &reserved_mem[i];
	return NULL;
}

} // namespace

int of_reserved_mem_device_init_by_idx(struct device *dev, struct device_node *np, int idx)
{
	if (!dev || !np)
		return -EINVAL;
	struct device_node *target = of_parse_phandle(np, "memory-region", idx);
	if (!target)
		return -ENODEV;
	if (!of_device_is_available(target)) {
		of_node_put(target);
		return 0;
	}
	struct reserved_mem *rmem = rmem_of_node(target);
	of_node_put(target);
	if (!rmem || !rmem->ops || !rmem->ops->device_init)
		return -EINVAL;
	auto *rd = (struct of_rmem_assignment *)kmalloc(sizeof(struct of_rmem_assignment), GFP_KERNEL);
	if (!rd)
		return -ENOMEM;
	int ret = rmem->ops->device_init(rmem, dev);
	if (ret) {
		kfree(rd);
		return ret;
	}
	rd->dev = dev;
	rd->rmem = rmem;
	mutex_lock(&of_rmem_assignment_mutex);
	list_add(&rd->list, &of_rmem_assignments);
	mutex_unlock(&of_rmem_assignment_mutex);
	dev_info(dev, "assigned reserved memory node %s\n", rmem->name);
	return 0;
}

int of_reserved_mem_device_init(struct device *dev) { return of_reserved_mem_device_init_by_idx(dev, dev->of_node, 0); }

void of_reserved_mem_device_release(struct device *dev)
{
	struct of_rmem_assignment *found = NULL, *rd;
	mutex_lock(&of_rmem_assignment_mutex);
	list_for_each_entry(rd, &of_rmem_assignments, list) {
		if (rd->dev == dev) {
			found = rd;
			list_del(&rd->list);
			break;
		}
	}
	mutex_unlock(&of_rmem_assignment_mutex);
	if (!found)
		return;
	// Outside the lock: the hook may attach or release other regions.
	if (found->rmem->ops && found->rmem->ops->device_release)
		found->rmem->ops->device_release(found->rmem, dev);
	kfree(found);
}
