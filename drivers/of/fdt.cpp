// The flattened tree: the header check and the early scans of "/chosen", the root and the
// memory nodes, the blob's reserved memory, flat-tree accessors and machine matching, and
// unflattening into the live tree. Every access to the blob's format goes through libfdt.
#include "of_private.h"
#include <libfdt.h>
#include <ombri/of_fdt.h>
#include <ombri/of_reserved_mem.h>
#include <ombri/memblock.h>
#include <ombri/crc32.h>
#include <ombri/random.h>
#include <ombri/slab.h>
#include <ombri/panic.h>
#include <ombri/errno.h>
#include <asm/page.h>

#undef pr_fmt
#define pr_fmt(fmt) "OF: fdt: " fmt

using namespace of_internal;

void *initial_boot_params;
u32 fdt_blob_crc32;
int dt_root_addr_cells;
int dt_root_size_cells;
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;
DEFINE_MUTEX(fdt_unflatten_mutex);

u32 of_internal::fdt_blob_crc(const void *blob)
{
	return crc32_be(0xffffffff, static_cast<const unsigned char *>(blob), fdt_totalsize(blob));
}

// libfdt's walks trust every tag to move the offset forward, but its length arithmetic
// wraps: a property of length 2^32 - 12 leaves the offset where it was and the walk never
// ends. A blob is taken only when its tags, read one by one, all advance.
static bool fdt_tags_advance(const void *blob)
{
	int offset = 0, next;
	for (;;) {
		uint32_t tag = fdt_next_tag(blob, offset, &next);
		if (tag == FDT_END)
			return true;
		if (next <= offset)
			return false;
		offset = next;
	}
}

// The header, and a structure every walk can finish.
bool fdt_usable(const void *blob) { return !fdt_check_header(blob) && fdt_tags_advance(blob); }

bool __init early_init_dt_verify(void *params)
{
	if (!params || !fdt_usable(params))
		return false;
	initial_boot_params = params;
	fdt_blob_crc32 = fdt_blob_crc(params);
	return true;
}

// A flat string property, only when it ends within its value.
static const char *flat_str(unsigned long node, const char *name)
{
	int len;
	const char *s = static_cast<const char *>(of_get_flat_dt_prop(node, name, &len));
	if (!s || len <= 0 || strnlen(s, (size_t)len) >= (size_t)len)
		return NULL;
	return s;
}

// Older blobs store full paths as node names: only the last component counts.
static const char *flat_node_name(const void *blob, int offset)
{
	const char *pathp = fdt_get_name(blob, offset, NULL);
	if (pathp && *pathp == '/')
		pathp = kbasename(pathp);
	return pathp;
}

int __init of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data), void *data)
{
	const void *blob = initial_boot_params;
	int depth = -1, rc = 0;
	if (!blob)
		return 0;
	for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0 && !rc;
	     offset = fdt_next_node(blob, offset, &depth)) {
		const char *pathp = flat_node_name(blob, offset);
		if (!pathp)
			break;
		rc = it((unsigned long)offset, pathp, depth, data);
	}
	return rc;
}

int __init of_scan_flat_dt_subnodes(unsigned long parent,
				    int (*it)(unsigned long node, const char *uname, void *data), void *data)
{
	const void *blob = initial_boot_params;
	int node;
	fdt_for_each_subnode(node, blob, (int)parent) {
		const char *pathp = flat_node_name(blob, node);
		if (!pathp)
			break;
		int rc = it((unsigned long)node, pathp, data);
		if (rc)
			return rc;
	}
	return 0;
}

int __init of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname)
{
	return fdt_subnode_offset(initial_boot_params, (int)node, uname);
}

// libfdt checks a property's extent with 32-bit arithmetic that wraps: a stated length of
// 2^31 bytes or more passes and comes back negative. No such value fits in a blob, so the
// property counts as missing, for the flat accessors and the live tree alike.
static bool flat_len_ok(const void *val, int len) { return val && len >= 0; }

const void *__init of_get_flat_dt_prop(unsigned long node, const char *name, int *size)
{
	int len;
	const void *val = fdt_getprop(initial_boot_params, (int)node, name, &len);
	if (val && !flat_len_ok(val, len)) {
		val = NULL;
		len = -FDT_ERR_BADSTRUCTURE;
	}
	if (size)
		*size = len;
	return val;
}

unsigned long __init of_get_flat_dt_root(void) { return 0; }

u32 __init of_get_flat_dt_phandle(unsigned long node)
{
	return fdt_get_phandle(initial_boot_params, (int)node);
}

// The 1-based position of compat in the node's "compatible" list, ignoring case; 0 if absent.
static int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat)
{
	int cplen;
	const char *cp = static_cast<const char *>(fdt_getprop(blob, (int)node, "compatible", &cplen));
	int score = 0;
	if (!cp)
		return 0;
	while (cplen > 0) {
		size_t l = strnlen(cp, (size_t)cplen);
		if (l >= (size_t)cplen)
			break;
		score++;
		if (str_eq_nocase(cp, compat))
			return score;
		cp += l + 1;
		cplen -= (int)(l + 1);
	}
	return 0;
}

int __init of_flat_dt_is_compatible(unsigned long node, const char *compat)
{
	return of_fdt_is_compatible(initial_boot_params, node, compat);
}

// The best (smallest non-zero) score of any string of a NULL-terminated list.
static int of_flat_dt_match(unsigned long node, const char *const *compat)
{
	unsigned int score, best = 0;
	if (!compat)
		return 0;
	for (; *compat; compat++) {
		score = (unsigned int)of_flat_dt_is_compatible(node, *compat);
		if (score > 0 && (score < best || !best))
			best = score;
	}
	return (int)best;
}

const char *__init of_flat_dt_get_machine_name(void)
{
	unsigned long dt_root = of_get_flat_dt_root();
	const char *name = flat_str(dt_root, "model");
	if (!name)
		name = flat_str(dt_root, "compatible");
	return name;
}

const void *__init of_flat_dt_match_machine(const void *default_match,
					    const void *(*get_next_compat)(const char *const **))
{
	const void *data = NULL;
	const void *best_data = default_match;
	const char *const *compat;
	unsigned long dt_root = of_get_flat_dt_root();
	unsigned int best_score = ~1u, score = 0;

	while ((data = get_next_compat(&compat))) {
		score = (unsigned int)of_flat_dt_match(dt_root, compat);
		if (score > 0 && score < best_score) {
			best_data = data;
			best_score = score;
		}
	}
	if (!best_data) {
		int size;
		const char *prop = static_cast<const char *>(of_get_flat_dt_prop(dt_root, "compatible", &size));
		pr_err("\n unrecognized device tree list:\n[ ");
		while (prop && size > 0) {
			size_t l = strnlen(prop, (size_t)size);
			if (l >= (size_t)size)
				break;
			pr_cont("'%s' ", prop);
			size -= (int)(l + 1);
			prop += l + 1;
		}
		pr_cont("]\n\n");
		return NULL;
	}
	pr_info("Machine model: %s\n", of_flat_dt_get_machine_name());
	return best_data;
}

u64 __init dt_mem_next_cell(int s, const __be32 **cellp)
{
	const __be32 *p = *cellp;
	*cellp = p + s;
	return of_read_number(p, s);
}

// One cell of a flat property, or def when it is missing or too short.
static int flat_cell_or(unsigned long node, const char *name, int def)
{
	int len;
	const __be32 *prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, name, &len));
	return prop && len >= (int)sizeof(*prop) ? (int)be32_to_cpup(prop) : def;
}

int __init early_init_dt_scan_root(unsigned long node, const char *uname, int depth, void *data)
{
	if (depth != 0)
		return 0;
	dt_root_size_cells = flat_cell_or(node, "#size-cells", 1);
	dt_root_addr_cells = flat_cell_or(node, "#address-cells", 1);
	return 1;
}

// A root entry of (address, size) cells must be readable: counts from a broken blob that
// are negative, zero in sum or absurdly large would make the bank walks loop or overrun.
// The bounds come first: the sum of two absurd counts would not fit an int.
bool of_internal::dt_root_cells_usable(void)
{
	return dt_root_addr_cells >= 0 && dt_root_size_cells >= 0 && dt_root_addr_cells <= 4 &&
	       dt_root_size_cells <= 4 && dt_root_addr_cells + dt_root_size_cells > 0;
}

// A value of the property's length in cells, read as one number.
static bool flat_number(unsigned long node, const char *name, u64 *out)
{
	int len;
	const __be32 *prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, name, &len));
	if (!prop)
		return false;
	*out = of_read_number(prop, len / 4);
	return true;
}

static void __init early_init_dt_check_for_initrd(unsigned long node)
{
	u64 start, end;
	if (!flat_number(node, "ombri,initrd-start", &start))
		return;
	if (!flat_number(node, "ombri,initrd-end", &end))
		return;
	// An end before the start would make a size of nearly 2^64 bytes.
	if (end < start)
		return;
	phys_initrd_start = start;
	phys_initrd_size = (unsigned long)(end - start);
}

int __init early_init_dt_scan_chosen(unsigned long node, const char *uname, int depth, void *data)
{
	char *cmdline = static_cast<char *>(data);
	int l;

	if (depth != 1 || !data || (strcmp(uname, "chosen") != 0 && strcmp(uname, "chosen@0") != 0))
		return 0;

	early_init_dt_check_for_initrd(node);

	// The build's default always comes first; the boot loader's arguments follow it.
	if (!cmdline[0]) {
		size_t n = min(strlen(CONFIG_CMDLINE), (size_t)COMMAND_LINE_SIZE - 1);
		memcpy(cmdline, CONFIG_CMDLINE, n);
		cmdline[n] = 0;
	}
	const char *p = static_cast<const char *>(of_get_flat_dt_prop(node, "bootargs", &l));
	if (p && l > 0) {
		size_t len = strnlen(cmdline, COMMAND_LINE_SIZE - 1);
		if (len + 1 < COMMAND_LINE_SIZE) {
			cmdline[len++] = ' ';
			cmdline[len] = 0;
		}
		size_t room = COMMAND_LINE_SIZE - 1 > len ? COMMAND_LINE_SIZE - 1 - len : 0;
		size_t copy = min((size_t)l, room);
		memcpy(cmdline + len, p, copy);
		cmdline[len + copy] = 0;
	}

	const void *rng_seed = of_get_flat_dt_prop(node, "rng-seed", &l);
	if (rng_seed && l > 0) {
		add_bootloader_randomness(rng_seed, (size_t)l);
		// The seed must not be readable again, by the live tree or the raw blob file.
		fdt_nop_property(initial_boot_params, (int)node, "rng-seed");
		fdt_blob_crc32 = fdt_blob_crc(initial_boot_params);
	}
	return 1;
}

int __init early_init_dt_scan_memory(unsigned long node, const char *uname, int depth, void *data)
{
	const char *type = flat_str(node, "device_type");
	int l;

	if (!type || strcmp(type, "memory") != 0)
		return 0;

	const __be32 *reg = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "ombri,usable-memory", &l));
	if (!reg)
		reg = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "reg", &l));
	if (!reg)
		return 0;
	if (!dt_root_cells_usable())
		return 1;

	const __be32 *endp = reg + (l / (int)sizeof(__be32));
	bool hotpluggable = of_get_flat_dt_prop(node, "hotpluggable", NULL) != NULL;

	while (endp - reg >= dt_root_addr_cells + dt_root_size_cells) {
		u64 base = dt_mem_next_cell(dt_root_addr_cells, &reg);
		u64 size = dt_mem_next_cell(dt_root_size_cells, &reg);
		if (size == 0)
			continue;
		early_init_dt_add_memory_arch(base, size);
		if (!hotpluggable)
			continue;
		if (early_init_dt_mark_hotplug_memory_arch(base, size))
			pr_warn("failed to mark hotplug range 0x%llx - 0x%llx\n", base, base + size);
	}
	return 1;
}

void __init early_init_dt_scan_nodes(void)
{
	int rc = of_scan_flat_dt(early_init_dt_scan_chosen, boot_command_line);
	if (!rc)
		pr_warn("No chosen node found, continuing without\n");
	of_scan_flat_dt(early_init_dt_scan_root, NULL);
	of_scan_flat_dt(early_init_dt_scan_memory, NULL);
}

bool __init early_init_dt_scan(void *params)
{
	if (!early_init_dt_verify(params))
		return false;
	early_init_dt_scan_nodes();
	return true;
}

void __init early_init_dt_add_memory_arch(u64 base, u64 size)
{
	u64 offset = base & ~PAGE_MASK;
	if (size < PAGE_SIZE - offset) {
		pr_warn("Ignoring memory block 0x%llx - 0x%llx\n", base, base + size);
		return;
	}
	if (offset) {
		size -= PAGE_SIZE - offset;
		base += PAGE_SIZE - offset;
	}
	size &= PAGE_MASK;
	memblock_add(base, size);
}

int __init early_init_dt_mark_hotplug_memory_arch(u64 base, u64 size) { return memblock_mark_hotplug(base, size); }

int __init early_init_dt_reserve_memory_arch(phys_addr_t base, phys_addr_t size, bool nomap)
{
	return nomap ? memblock_remove(base, size) : memblock_reserve(base, size);
}

void *__init early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
	void *ptr = memblock_alloc(size, align);
	if (!ptr)
		panic("%s: Failed to allocate %llu bytes align=0x%llx\n", "early_init_dt_alloc_memory_arch", size,
		      align);
	return ptr;
}

// The reserved-memory walk keeps one flag: whether "/reserved-memory" has been entered.
static bool reserved_mem_found;

static int __init __reserved_mem_check_root(unsigned long node)
{
	if (flat_cell_or(node, "#size-cells", -1) != dt_root_size_cells)
		return -EINVAL;
	if (flat_cell_or(node, "#address-cells", -1) != dt_root_addr_cells)
		return -EINVAL;
	if (!of_get_flat_dt_prop(node, "ranges", NULL))
		return -EINVAL;
	return 0;
}

static int __init __reserved_mem_reserve_reg(unsigned long node, const char *uname)
{
	int len;
	const __be32 *prop = static_cast<const __be32 *>(of_get_flat_dt_prop(node, "reg", &len));
	if (!prop)
		return -ENOENT;

	if (!dt_root_cells_usable()) {
		pr_err("Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
		return -EINVAL;
	}
	int t_len = (dt_root_addr_cells + dt_root_size_cells) * (int)sizeof(__be32);
	if (len && len % t_len != 0) {
		pr_err("Reserved memory: invalid reg property in '%s', skipping node.\n", uname);
		return -EINVAL;
	}

	bool nomap = of_get_flat_dt_prop(node, "no-map", NULL) != NULL;
	bool first = true;
	while (len >= t_len) {
		phys_addr_t base = dt_mem_next_cell(dt_root_addr_cells, &prop);
		phys_addr_t size = dt_mem_next_cell(dt_root_size_cells, &prop);
		if (!size || early_init_dt_reserve_memory_arch(base, size, nomap) != 0)
			pr_info("Reserved memory: failed to reserve memory for node '%s': base 0x%016llx, size %lu MiB\n",
				uname, (unsigned long long)base, (unsigned long)(size / SZ_1M));
		len -= t_len;
		if (first) {
			fdt_reserved_mem_save_node(node, uname, base, size);
			first = false;
		}
	}
	return 0;
}

static int __init __fdt_scan_reserved_mem(unsigned long node, const char *uname, int depth, void *data)
{
	if (!reserved_mem_found) {
		if (depth != 1 || strcmp(uname, "reserved-memory") != 0)
			return 0;
		if (__reserved_mem_check_root(node) != 0) {
			pr_err("Reserved memory: unsupported node format, ignoring\n");
			return 1;
		}
		reserved_mem_found = true;
		return 0;
	}
	if (depth < 2)
		return 1;

	const char *status = static_cast<const char *>(of_get_flat_dt_prop(node, "status", NULL));
	if (status) {
		const char *s = flat_str(node, "status");
		if (!s || (strcmp(s, "okay") != 0 && strcmp(s, "ok") != 0))
			return 0;
	}

	int err = __reserved_mem_reserve_reg(node, uname);
	if (err == -ENOENT && of_get_flat_dt_prop(node, "size", NULL))
		fdt_reserved_mem_save_node(node, uname, 0, 0);
	return 0;
}

void __init early_init_fdt_scan_reserved_mem(void)
{
	if (!initial_boot_params)
		return;

	for (int n = 0;; n++) {
		uint64_t base, size;
		if (fdt_get_mem_rsv(initial_boot_params, n, &base, &size) < 0 || !size)
			break;
		early_init_dt_reserve_memory_arch(base, size, false);
	}

	reserved_mem_found = false;
	of_scan_flat_dt(__fdt_scan_reserved_mem, NULL);
	fdt_init_reserved_mem();
}

void __init of_fdt_limit_memory(int limit)
{
	void *blob = initial_boot_params;
	if (!blob || limit < 0)
		return;
	int root_offset = fdt_path_offset(blob, "/");
	if (root_offset < 0)
		return;
	// Each count is bounded before the sum, which two absurd counts would overflow.
	int addr_cells = flat_cell_or((unsigned long)root_offset, "#address-cells", 1);
	int size_cells = flat_cell_or((unsigned long)root_offset, "#size-cells", 1);
	if (addr_cells < 0 || size_cells < 0 || addr_cells > 4 || size_cells > 4)
		return;
	int cells = addr_cells + size_cells;
	int memory = fdt_path_offset(blob, "/memory");
	if (memory <= 0 || cells <= 0)
		return;
	int len;
	if (!fdt_getprop(blob, memory, "reg", &len))
		return;
	long want = (long)limit * cells * (long)sizeof(u32);
	if (len > want) {
		// Shrinking keeps the first bytes of the value where they are.
		void *data;
		fdt_setprop_placeholder(blob, memory, "reg", (int)want, &data);
	}
}

// Unflattening. One pass measures, the second builds into one zeroed arena; in the
// measuring pass nothing is written and the arena has no address, only a size.
namespace {

struct arena {
	char *base;	// NULL while measuring
	size_t used;

	void *alloc(size_t size, size_t align)
	{
		used = ALIGN(used, align);
		void *res = base ? base + used : NULL;
		used += size;
		return res;
	}
	bool dryrun() const { return !base; }
};

void populate_properties(const void *blob, int offset, arena &mem, struct device_node *np, const char *nodename)
{
	struct property **pprev = NULL;
	bool has_name = false;

	if (!mem.dryrun())
		pprev = &np->properties;

	for (int cur = fdt_first_property_offset(blob, offset); cur >= 0; cur = fdt_next_property_offset(blob, cur)) {
		const char *pname;
		int sz;
		const void *val = fdt_getprop_by_offset(blob, cur, &pname, &sz);
		if (!flat_len_ok(val, sz)) {
			pr_warn("Cannot locate property at 0x%x\n", cur);
			continue;
		}
		if (!pname) {
			pr_warn("Cannot find property name at 0x%x\n", cur);
			continue;
		}
		if (strcmp(pname, "name") == 0)
			has_name = true;

		auto *pp = static_cast<struct property *>(mem.alloc(sizeof(struct property), alignof(struct property)));
		if (mem.dryrun())
			continue;

		// "phandle" and "ombri,phandle": the first wins; "ibm,phandle": the last wins. A
		// value shorter than a cell holds no phandle.
		if (sz >= (int)sizeof(__be32)) {
			u32 ph = be32_to_cpup(static_cast<const __be32 *>(val));
			if ((strcmp(pname, "phandle") == 0 || strcmp(pname, "ombri,phandle") == 0) && !np->phandle)
				np->phandle = ph;
			if (strcmp(pname, "ibm,phandle") == 0)
				np->phandle = ph;
		}
		pp->name = const_cast<char *>(pname);
		pp->length = sz;
		pp->value = const_cast<void *>(val);
		*pprev = pp;
		pprev = &pp->next;
	}

	if (!has_name) {
		// The name is the own name without its unit address.
		const char *p = nodename, *ps = nodename, *pa = NULL;
		for (; *p; p++) {
			if (*p == '@')
				pa = p;
			else if (*p == '/')
				ps = p + 1;
		}
		if (pa < ps)
			pa = p;
		size_t len = (size_t)(pa - ps) + 1;
		auto *pp = static_cast<struct property *>(
			mem.alloc(sizeof(struct property) + len, alignof(struct property)));
		if (!mem.dryrun()) {
			pp->name = const_cast<char *>("name");
			pp->length = (int)len;
			pp->value = pp + 1;
			*pprev = pp;
			pprev = &pp->next;
			memcpy(pp->value, ps, len - 1);
			static_cast<char *>(pp->value)[len - 1] = 0;
		}
	}
	if (!mem.dryrun())
		*pprev = NULL;
}

bool populate_node(const void *blob, int offset, arena &mem, struct device_node *dad, struct device_node **pnp)
{
	int len;
	const char *pathp = fdt_get_name(blob, offset, &len);
	if (!pathp) {
		*pnp = NULL;
		return false;
	}
	size_t allocl = (size_t)len + 1;
	auto *np = static_cast<struct device_node *>(
		mem.alloc(sizeof(struct device_node) + allocl, alignof(struct device_node)));
	if (!mem.dryrun()) {
		char *fn = reinterpret_cast<char *>(np + 1);
		memcpy(fn, pathp, (size_t)len);
		fn[len] = 0;
		np->full_name = fn;
		np->fwnode.ops = &of_fwnode_ops;
		if (dad) {
			np->parent = dad;
			np->sibling = dad->child;
			dad->child = np;
		}
	}
	populate_properties(blob, offset, mem, np, pathp);
	if (!mem.dryrun()) {
		np->name = static_cast<const char *>(__of_get_property(np, "name", NULL));
		if (!np->name)
			np->name = "<NULL>";
	}
	*pnp = np;
	return true;
}

// Children were pushed at the head of their parent's list; put them back in blob order.
void reverse_nodes(struct device_node *parent)
{
	if (!parent)
		return;
	for (struct device_node *child = parent->child; child; child = child->sibling)
		reverse_nodes(child);
	struct device_node *child = parent->child;
	parent->child = NULL;
	while (child) {
		struct device_node *next = child->sibling;
		child->sibling = parent->child;
		parent->child = child;
		child = next;
	}
}

constexpr int FDT_MAX_DEPTH = 64;

long unflatten_dt_nodes(const void *blob, arena &mem, struct device_node *dad, struct device_node **nodepp)
{
	struct device_node *nps[FDT_MAX_DEPTH];
	struct device_node *root = dad;
	int offset, depth = 0, initial_depth = 0;

	if (nodepp)
		*nodepp = NULL;
	if (dad)
		depth = initial_depth = 1;
	nps[depth] = dad;

	for (offset = 0; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
		if (WARN_ON_ONCE(depth >= FDT_MAX_DEPTH - 1))
			continue;
		if (!populate_node(blob, offset, mem, nps[depth], &nps[depth + 1]))
			return (long)mem.used;
		if (!mem.dryrun() && nodepp && !*nodepp)
			*nodepp = nps[depth + 1];
		if (!mem.dryrun() && !root)
			root = nps[depth + 1];
	}

	if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
		pr_err("Error %d processing FDT\n", offset);
		return -EINVAL;
	}
	if (!mem.dryrun())
		reverse_nodes(root);
	return (long)mem.used;
}

void *__unflatten_device_tree(const void *blob, struct device_node *dad, struct device_node **mynodes,
			      void *(*dt_alloc)(u64 size, u64 align), bool detached)
{
	if (!blob)
		return NULL;
	if (!fdt_usable(blob)) {
		pr_err("Invalid device tree blob header\n");
		return NULL;
	}

	arena measure{NULL, 0};
	long size = unflatten_dt_nodes(blob, measure, dad, NULL);
	if (size < 0)
		return NULL;
	size = ALIGN(size, 4);

	char *mem = static_cast<char *>(dt_alloc((u64)size + 4, alignof(struct device_node)));
	if (!mem)
		return NULL;
	memset(mem, 0, (size_t)size);
	// A marker after the arena shows whether the build pass wrote beyond the measured size.
	__be32 marker = cpu_to_be32(0xdeadbeef);
	memcpy(mem + size, &marker, sizeof(marker));

	arena build{mem, 0};
	unflatten_dt_nodes(blob, build, dad, mynodes);

	u32 seen = be32_to_cpup(reinterpret_cast<const __be32 *>(mem + size));
	if (seen != 0xdeadbeef)
		pr_warn("End of tree marker overwritten: %08x\n", seen);

	if (detached && mynodes && *mynodes)
		of_node_set_flag(*mynodes, OF_DETACHED);
	return mem;
}

void *kernel_tree_alloc(u64 size, u64 align)
{
	(void)align;
	return kzalloc((size_t)size, GFP_KERNEL);
}

} // namespace

void *of_fdt_unflatten_tree(const unsigned long *blob, struct device_node *dad, struct device_node **mynodes)
{
	mutex_guard g(&fdt_unflatten_mutex);
	return __unflatten_device_tree(blob, dad, mynodes, kernel_tree_alloc, true);
}

void __init unflatten_device_tree(void)
{
	__unflatten_device_tree(initial_boot_params, NULL, &of_root, early_init_dt_alloc_memory_arch, false);
	of_alias_scan(early_init_dt_alloc_memory_arch);
}

void __init unflatten_and_copy_device_tree(void)
{
	if (!initial_boot_params) {
		pr_warn("No valid device tree found, continuing without\n");
		return;
	}
	size_t size = fdt_totalsize(initial_boot_params);
	void *dt = early_init_dt_alloc_memory_arch(size, 64);
	memcpy(dt, initial_boot_params, size);
	initial_boot_params = dt;
	unflatten_device_tree();
}
