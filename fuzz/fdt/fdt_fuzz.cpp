// The flattened device tree the boot loader hands the kernel, through what boot does with
// it: the header check, the early scans (the command line and initrd in "/chosen", the
// root's cell sizes, the memory banks, the blob's and the tree's reserved memory, the boot
// console "stdout-path" names), unflattening into the live tree with the alias scan, and
// the run-time unflattening of a detached copy. The input is the blob.
//
// Afterwards memblock's tables must still be sorted and disjoint, the reserved-memory
// table within bounds, every contiguous area a "shared-dma-pool" region made 4 MiB aligned
// and reserved, the command line terminated, and both live trees walkable: every
// child knows its parent, every property lies inside the blob or the tree's own memory.
#include "../../drivers/of/tests/of_fixture.h"
#include "fuzz_kernel.h"

#include <libfdt.h>
#include <ombri/cma.h>
#include <ombri/console.h>
#include <ombri/dma-direct.h>
#include <ombri/init.h>
#include <ombri/memblock.h>
#include <ombri/of.h>
#include <ombri/of_fdt.h>
#include <ombri/of_reserved_mem.h>
#include <ombri/slab.h>
#include <ombri/string.h>

extern "C" void earlycon_reset_for_test(void);

namespace {

// The machine's RAM, where early allocation (the live tree, alias records) comes from.
constexpr phys_addr_t ram_base = 0x40000000;
constexpr size_t ram_size = 16 << 20;

void check_regions(const struct memblock_type &t)
{
	FUZZ_CHECK(t.cnt >= 1 && t.cnt <= t.max);
	for (unsigned long i = 0; i < t.cnt; i++) {
		const struct memblock_region &r = t.regions[i];
		FUZZ_CHECK(r.base + r.size >= r.base || r.base + r.size == 0);
		if (i)
			FUZZ_CHECK_MSG(t.regions[i - 1].base + t.regions[i - 1].size <= r.base,
				       "%s regions %lu and %lu overlap or are out of order", t.name, i - 1, i);
	}
}

struct tree_span {
	const char *blob, *blob_end;
	const char *arena, *arena_end;
	bool inside(const void *p, size_t n) const
	{
		const char *c = (const char *)p;
		return (c >= blob && c <= blob_end && n <= (size_t)(blob_end - c)) ||
		       (c >= arena && c <= arena_end && n <= (size_t)(arena_end - c));
	}
};

// Every node below root once: parents and children agree, names and properties lie in the
// blob or the tree's memory, and the walk ends.
unsigned long walk(const struct device_node *root, const tree_span &span, unsigned long limit)
{
	unsigned long nodes = 0;
	const struct device_node *np = root;
	while (np) {
		FUZZ_CHECK_MSG(++nodes <= limit, "more nodes in the live tree than in the blob");
		FUZZ_CHECK(np->name && np->full_name);
		FUZZ_CHECK(span.inside(np->full_name, strlen(np->full_name) + 1));
		unsigned props = 0;
		for (const struct property *pp = np->properties; pp; pp = pp->next) {
			FUZZ_CHECK(++props <= 1u << 20);
			FUZZ_CHECK_MSG(pp->name && pp->length >= 0, "property %p of %s: name %p length %d", (void *)pp, np->full_name, (void *)pp->name, pp->length);
			// A "name" the blob lacks is made up, under the constant name.
			FUZZ_CHECK(span.inside(pp->name, strlen(pp->name) + 1) || !strcmp(pp->name, "name"));
			FUZZ_CHECK(!pp->length || span.inside(pp->value, (size_t)pp->length));
		}
		for (const struct device_node *c = np->child; c; c = c->sibling)
			FUZZ_CHECK(c->parent == np);
		// Depth first: the child, else the next sibling of the nearest ancestor that has one.
		if (np->child) {
			np = np->child;
			continue;
		}
		while (np && np != root && !np->sibling)
			np = np->parent;
		np = np && np != root ? np->sibling : nullptr;
	}
	return nodes;
}

unsigned long blob_nodes(const void *blob)
{
	unsigned long n = 0;
	int depth = 0;
	for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(blob, off, &depth))
		n++;
	return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	fuzz::drop_consoles();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The boot loader's blob is as long as its header says: the kernel maps that much.
	if (size < sizeof(struct fdt_header) || fdt_totalsize(data) > size || fdt_totalsize(data) < sizeof(struct fdt_header))
		return -1;
	const size_t total = fdt_totalsize(data);
	char *blob = (char *)malloc(total);
	memcpy(blob, data, total);

	of_test::reset_of_globals();
	earlycon_reset_for_test();
	cma_area_count = 0;
	totalcma_pages = 0;
	dma_contiguous_default_area = nullptr;
	fuzz::boot_memblock(ram_base, ram_size);

	if (!early_init_dt_verify(blob)) {
		FUZZ_CHECK(initial_boot_params == nullptr);
		free(blob);
		return 0;
	}
	FUZZ_CHECK(initial_boot_params == blob);
	early_init_dt_scan_nodes();
	early_init_fdt_scan_reserved_mem();
	early_init_dt_scan_chosen_stdout();

	check_regions(memblock.memory);
	check_regions(memblock.reserved);
	FUZZ_CHECK(reserved_mem_count >= 0 && reserved_mem_count <= MAX_RESERVED_REGIONS);
	FUZZ_CHECK(cma_area_count <= MAX_CMA_AREAS);
	for (unsigned i = 0; i < cma_area_count; i++) {
		phys_addr_t base = cma_get_base(&cma_areas[i]), size = cma_get_size(&cma_areas[i]);
		FUZZ_CHECK(size && !((base | size) & (CMA_MIN_ALIGNMENT_BYTES - 1)));
		FUZZ_CHECK(memblock_is_region_reserved(base, size));
	}
	for (int i = 0; i < reserved_mem_count; i++)
		FUZZ_CHECK(reserved_mem[i].name >= blob && reserved_mem[i].name < blob + total);
	FUZZ_CHECK(memchr(boot_command_line, 0, COMMAND_LINE_SIZE));
	FUZZ_CHECK(!strncmp(boot_command_line, CONFIG_CMDLINE, strlen(CONFIG_CMDLINE)) || !boot_command_line[0]);
	FUZZ_CHECK(phys_initrd_start + phys_initrd_size >= phys_initrd_start);
	if (console_drivers)
		for (struct console *c = console_drivers; c; c = c->next)
			if (c->flags & CON_BOOT)
				unregister_console(c);

	// Unflattening allocates from the machine's RAM alone: banks the tree invents are not
	// memory the host can give.
	fuzz::boot_memblock(ram_base, ram_size);
	unflatten_device_tree();
	const unsigned long in_blob = blob_nodes(blob);
	if (of_root) {
		const char *ram = (const char *)__va(ram_base);
		tree_span span{blob, blob + total, ram, ram + ram_size};
		walk(of_root, span, in_blob);
		FUZZ_CHECK(of_root->parent == nullptr && of_root->sibling == nullptr);
		struct of_alias_entry *ap;
		list_for_each_entry(ap, &of_alias_list, link)
			FUZZ_CHECK(ap->np && ap->id >= 0);
	}

	// At run time the same blob becomes a detached tree in memory of its own.
	struct device_node *detached = nullptr;
	void *mem = of_fdt_unflatten_tree((const unsigned long *)blob, nullptr, &detached);
	if (mem) {
		if (detached) {
			// Each node and property takes at least a record's worth of blob.
			size_t most = total * (sizeof(struct device_node) + sizeof(struct property));
			tree_span span{blob, blob + total, (const char *)mem, (const char *)mem + most};
			walk(detached, span, in_blob);
			FUZZ_CHECK(of_node_check_flag(detached, OF_DETACHED));
		}
		kfree(mem);
	}

	of_test::reset_of_globals();
	earlycon_reset_for_test();
	free(blob);
	return 0;
}
