// Address translation: a node's bus addresses to CPU (and DMA) addresses through each
// level's "ranges" ("dma-ranges"), resources, PCI host-bridge ranges, DMA ranges and
// coherence, and the reduced translation on the flattened blob.
#include <ombri/err.h>
#include "of_private.h"
#include <libfdt.h>
#include <asm/ioremap.h>
#include <ombri/ioport.h>
#include <ombri/of_address.h>
#include <ombri/of_fdt.h>
#include <ombri/pci_io.h>
#include <ombri/errno.h>

using namespace of_internal;

namespace {

// Size of the address buffers in the walks below. A cell count must be checked against it before
// cells are copied into one.
constexpr int OF_MAX_ADDR_CELLS = 4;
constexpr unsigned int PCI_BASE_ADDRESS_0 = 0x10;

// The longest chain of levels a walk follows. The live tree is at most 63 deep; a chain of
// DMA parents longer than that can only be a loop in a broken blob.
constexpr int max_levels = 64;

bool of_check_addr_count(int na) { return na > 0 && na <= OF_MAX_ADDR_CELLS; }
// Translation also needs a size count, because a window without a length can match nothing.
// get_address_entry accepts a size count of 0, as it only looks entries up.
bool of_check_counts(int na, int ns) { return of_check_addr_count(na) && ns > 0; }

// The rules of one kind of bus. match is given the node that forms the bus, count_cells a child on
// it. map returns the offset of addr in one ranges entry or OF_BAD_ADDR, and translate adds that
// offset to addr in place. Addresses stay big-endian cells throughout.
struct of_bus {
	const char *name;
	const char *addresses;
	bool (*match)(struct device_node *parent);
	void (*count_cells)(struct device_node *child, int *addrc, int *sizec);
	u64 (*map)(__be32 *addr, const __be32 *range, int na, int ns, int pna);
	int (*translate)(__be32 *addr, u64 offset, int na);
	unsigned int (*get_flags)(const __be32 *addr);
};

void of_bus_default_count_cells(struct device_node *dev, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = of_n_addr_cells(dev);
	if (sizec)
		*sizec = of_n_size_cells(dev);
}

// Offset of the address in the window [child base, child base + size), or OF_BAD_ADDR.
u64 window_offset(u64 da, u64 cp, u64 s) { return da >= cp && da - cp < s ? da - cp : OF_BAD_ADDR; }

// A ranges entry is na cells of child address, pna cells of parent address and ns cells of size.
// With one cell each, the entry <0x0 0x10000000 0x1000> gives offset 0x20 for address 0x20 and
// OF_BAD_ADDR for 0x1000.
u64 of_bus_default_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	u64 cp = of_read_number(range, na);
	u64 s = of_read_number(range + na + pna, ns);
	u64 da = of_read_number(addr, na);
	return window_offset(da, cp, s);
}

// Buses whose first cell says which space an address is in map the rest like the
// default bus.
u64 map_after_first_cell(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	u64 cp = of_read_number(range + 1, na - 1);
	u64 s = of_read_number(range + na + pna, ns);
	u64 da = of_read_number(addr + 1, na - 1);
	return window_offset(da, cp, s);
}

// The number is read before the cells are cleared, as both use addr. The sum goes into the last
// two cells: {0, 0xffffff00} plus 0x200 becomes {1, 0x100}. With a single cell just the low 32
// bits are kept.
int of_bus_default_translate(__be32 *addr, u64 offset, int na)
{
	u64 a = of_read_number(addr, na);
	memset(addr, 0, (size_t)na * 4);
	a += offset;
	if (na > 1)
		addr[na - 2] = cpu_to_be32((u32)(a >> 32));
	addr[na - 1] = cpu_to_be32((u32)a);
	return 0;
}

unsigned int of_bus_default_get_flags(const __be32 *addr) { return IORESOURCE_MEM; }

bool of_bus_pci_match(struct device_node *np)
{
	const char *t = __node_str(np, "device_type");
	return t && (strcmp(t, "pci") == 0 || strcmp(t, "pciex") == 0 || strcmp(t, "vci") == 0 ||
		     strcmp(t, "ht") == 0);
}

// The PCI binding fixes these counts at three address cells and two size cells, so the node's own
// properties are not consulted.
void of_bus_pci_count_cells(struct device_node *np, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = 3;
	if (sizec)
		*sizec = 2;
}

// Bits 24-25 of the first cell are the space code: 1 is I/O, 2 and 3 are 32-bit and 64-bit memory.
// Configuration space, 0, gets neither type flag, and __of_address_to_resource then refuses it.
// For 0x42000000 the code is 2 and bit 30 is set, which gives prefetchable memory.
unsigned int of_bus_pci_get_flags(const __be32 *addr)
{
	unsigned int flags = 0;
	u32 w = be32_to_cpup(addr);
	switch ((w >> 24) & 0x03) {
	case 0x01:
		flags |= IORESOURCE_IO;
		break;
	case 0x02:
	case 0x03:
		flags |= IORESOURCE_MEM;
		break;
	}
	if (w & 0x40000000)
		flags |= IORESOURCE_PREFETCH;
	return flags;
}

u32 pci_space_code(const __be32 *addr) { return (be32_to_cpup(addr) >> 24) & 0x03; }

// The codes must be equal, so an I/O address cannot land in a memory window that has the same
// numbers.
u64 of_bus_pci_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	if (pci_space_code(addr) != pci_space_code(range))
		return OF_BAD_ADDR;
	return map_after_first_cell(addr, range, na, ns, pna);
}

// The first cell is skipped, so the space code copied from the ranges entry survives the addition.
int of_bus_pci_translate(__be32 *addr, u64 offset, int na) { return of_bus_default_translate(addr + 1, offset, na - 1); }

bool of_bus_isa_match(struct device_node *np) { return of_node_name_eq(np, "isa"); }

void of_bus_isa_count_cells(struct device_node *child, int *addrc, int *sizec)
{
	if (addrc)
		*addrc = 2;
	if (sizec)
		*sizec = 1;
}

// Bit 0 of the first cell tells I/O from memory, and both sides must agree on it.
u64 of_bus_isa_map(__be32 *addr, const __be32 *range, int na, int ns, int pna)
{
	if ((be32_to_cpup(addr) ^ be32_to_cpup(range)) & 0x00000001)
		return OF_BAD_ADDR;
	return map_after_first_cell(addr, range, na, ns, pna);
}

int of_bus_isa_translate(__be32 *addr, u64 offset, int na) { return of_bus_default_translate(addr + 1, offset, na - 1); }

unsigned int of_bus_isa_get_flags(const __be32 *addr)
{
	return (be32_to_cpup(addr) & 0x00000001) ? IORESOURCE_IO : IORESOURCE_MEM;
}

bool of_bus_default_match(struct device_node *np) { return true; }

// The first match wins. "default" matches every node, so it must stay last or the entries after it
// would not be reached. of_get_pci_address compares the name "pci", so that string matters too.
constexpr of_bus of_busses[] = {
	{"pci", "assigned-addresses", of_bus_pci_match, of_bus_pci_count_cells, of_bus_pci_map, of_bus_pci_translate,
	 of_bus_pci_get_flags},
	{"isa", "reg", of_bus_isa_match, of_bus_isa_count_cells, of_bus_isa_map, of_bus_isa_translate,
	 of_bus_isa_get_flags},
	{"default", "reg", of_bus_default_match, of_bus_default_count_cells, of_bus_default_map,
	 of_bus_default_translate, of_bus_default_get_flags},
};

const of_bus *of_match_bus(struct device_node *np)
{
	for (const of_bus &bus : of_busses)
		if (bus.match(np))
			return &bus;
	return &of_busses[ARRAY_SIZE(of_busses) - 1];
}

// One level: maps addr (na cells, in the bus below parent) into parent's own bus space.
// Non-zero when the level cannot be translated.
int of_translate_one(struct device_node *parent, const of_bus *bus, const of_bus *pbus, __be32 *addr, int na,
		     int ns, int pna, const char *rprop)
{
	int rlen;
	u64 offset = OF_BAD_ADDR;
	const __be32 *ranges = static_cast<const __be32 *>(of_get_property(parent, rprop, &rlen));

	// A missing "ranges" means the level does not translate; a missing "dma-ranges" is
	// taken as 1:1.
	if (!ranges && strcmp(rprop, "dma-ranges") != 0)
		return 1;
	if (!ranges || rlen == 0) {
		// 1:1: the same number is written again with the parent's cell count. It must be read with
		// na cells before pna cells are cleared, since both counts apply to the same buffer.
		offset = of_read_number(addr, na);
		memset(addr, 0, (size_t)pna * 4);
		return pbus->translate(addr, offset, pna);
	}

	// ns has no upper limit, so the sum is made in long. An entry longer than the property then
	// simply ends the loop at once.
	long rone = (long)na + pna + ns;
	long cells = rlen / 4;
	// The first entry that contains the address wins, and a partial entry at the end is ignored.
	for (; cells >= rone; cells -= rone, ranges += rone) {
		offset = bus->map(addr, ranges, na, ns, pna);
		if (offset != OF_BAD_ADDR)
			break;
	}
	if (offset == OF_BAD_ADDR)
		return 1;
	// The entry's parent address replaces addr, then the offset is added: with <0x0 0x10000000
	// 0x1000>, address 0x20 becomes 0x10000020.
	memcpy(addr, ranges + na, 4 * (size_t)pna);
	return pbus->translate(addr, offset, pna);
}

// The parent for DMA is the target of the interconnect named "dma-mem". Without that name, or when
// its phandle cannot be parsed, it is the tree parent. Such links need not follow the tree, so
// walks that use this function have to limit their length.
struct device_node *of_get_dma_parent(const struct device_node *np)
{
	struct of_phandle_args args;
	int index = of_property_match_string(np, "interconnect-names", "dma-mem");
	if (index < 0)
		return of_get_parent(np);
	if (of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", index, &args) < 0)
		return of_get_parent(np);
	return args.np;
}

struct device_node *of_get_tree_parent(const struct device_node *np) { return of_get_parent(np); }

// Carries one address upward in addr. Each turn makes the parent the current node, translates
// through its rprop and takes over the parent's bus and cell counts. A node without a parent is
// the top, where the number is the result. A failed level, a bad count or too many levels leaves
// OF_BAD_ADDR.
u64 __of_translate_address(struct device_node *dev, struct device_node *(*get_parent)(const struct device_node *),
			   const __be32 *in_addr, const char *rprop)
{
	struct device_node *parent;
	const of_bus *bus, *pbus;
	__be32 addr[OF_MAX_ADDR_CELLS];
	int na, ns, pna, pns;
	u64 result = OF_BAD_ADDR;

	parent = get_parent(dev);
	if (!parent)
		return OF_BAD_ADDR;
	bus = of_match_bus(parent);
	bus->count_cells(dev, &na, &ns);
	// Checked before the copy, because addr has room for OF_MAX_ADDR_CELLS cells.
	if (!of_check_counts(na, ns))
		return OF_BAD_ADDR;
	memcpy(addr, in_addr, (size_t)na * 4);

	for (int level = 0; level < max_levels; level++) {
		dev = parent;
		parent = get_parent(dev);
		if (!parent) {
			result = of_read_number(addr, na);
			break;
		}
		pbus = of_match_bus(parent);
		pbus->count_cells(dev, &pna, &pns);
		if (!of_check_counts(pna, pns)) {
			pr_err("Bad cell count for %s\n", of_path(dev).str());
			break;
		}
		if (of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
			break;
		na = pna;
		ns = pns;
		bus = pbus;
	}
	return result;
}

} // namespace

// in_addr must hold as many cells as an address on the bus of dev's parent. The first "ranges"
// applied is the parent's, not dev's own.
u64 of_translate_address(struct device_node *dev, const __be32 *in_addr)
{
	return __of_translate_address(dev, of_get_tree_parent, in_addr, "ranges");
}

u64 of_translate_dma_address(struct device_node *dev, const __be32 *in_addr)
{
	return __of_translate_address(dev, of_get_dma_parent, in_addr, "dma-ranges");
}

// Entry index of the node's address property (bus's "reg" or "assigned-addresses").
// With bar_reg >= 0, the entry whose register byte is bar_reg instead.
static const __be32 *get_address_entry(struct device_node *dev, const of_bus *bus, int index, int bar_reg,
				       u64 *size, unsigned int *flags)
{
	int na, ns, psize;
	bus->count_cells(dev, &na, &ns);
	// A size count of 0 is accepted: entries are then bare addresses and the size reads as 0.
	if (!of_check_addr_count(na) || ns < 0)
		return NULL;
	const __be32 *prop = static_cast<const __be32 *>(of_get_property(dev, bus->addresses, &psize));
	if (!prop)
		return NULL;
	psize /= 4;
	int onesize = na + ns;
	for (int i = 0; psize >= onesize; psize -= onesize, prop += onesize, i++) {
		// The low byte of the first cell is the register number, so 0x02000014 is the entry for
		// bar_reg 0x14.
		bool hit = bar_reg >= 0 ? (be32_to_cpup(prop) & 0xff) == (u32)bar_reg : i == index;
		if (hit) {
			if (size)
				*size = of_read_number(prop + na, ns);
			if (flags)
				*flags = bus->get_flags(prop);
			return prop;
		}
	}
	return NULL;
}

// The result points into the node's property: big-endian cells, not yet translated, and not for
// the caller to free.
const __be32 *of_get_address(struct device_node *dev, int index, u64 *size, unsigned int *flags)
{
	struct device_node *parent = of_get_parent(dev);
	if (!parent)
		return NULL;
	return get_address_entry(dev, of_match_bus(parent), index, -1, size, flags);
}

const __be32 *of_get_pci_address(struct device_node *dev, int bar_no, u64 *size, unsigned int *flags)
{
	struct device_node *parent = of_get_parent(dev);
	if (!parent || bar_no < 0 || bar_no > 5)
		return NULL;
	const of_bus *bus = of_match_bus(parent);
	if (strcmp(bus->name, "pci") != 0)
		return NULL;
	// BARs are four bytes apart from 0x10, so BAR 1 is looked up as 0x14. The index 0 is ignored
	// when a register is given.
	return get_address_entry(dev, bus, 0, (int)PCI_BASE_ADDRESS_0 + bar_no * 4, size, flags);
}

static int __of_address_to_resource(struct device_node *dev, const __be32 *addrp, u64 size, unsigned int flags,
				    const char *name, struct resource *r)
{
	u64 taddr;
	if ((flags & (IORESOURCE_IO | IORESOURCE_MEM)) == 0)
		return -EINVAL;
	taddr = of_translate_address(dev, addrp);
	if (taddr == OF_BAD_ADDR)
		return -EINVAL;
	// An I/O resource holds a port number rather than a CPU address. The lookup fails unless the
	// address lies in an I/O range already registered, as of_pci_range_to_resource does for a host
	// bridge.
	if (flags & IORESOURCE_IO) {
		unsigned long port = pci_address_to_pio(taddr);
		if (port == ~0UL)
			return -EINVAL;
		taddr = port;
	}
	memset(r, 0, sizeof(*r));
	r->start = taddr;
	// The end is inclusive: 0x100 bytes at 0x1000 end at 0x10ff.
	r->end = taddr + size - 1;
	r->flags = flags;
	// The name is not copied, so it has to live as long as the resource.
	r->name = name ? name : dev->full_name;
	return 0;
}

int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
	u64 size;
	unsigned int flags;
	const char *name = NULL;
	const __be32 *addrp = of_get_address(dev, index, &size, &flags);
	if (!addrp)
		return -EINVAL;
	if (of_property_read_string_index(dev, "reg-names", index, &name))
		name = NULL;
	return __of_address_to_resource(dev, addrp, size, flags, name, r);
}

int of_pci_address_to_resource(struct device_node *dev, int bar, struct resource *r)
{
	u64 size;
	unsigned int flags;
	const __be32 *addrp = of_get_pci_address(dev, bar, &size, &flags);
	if (!addrp)
		return -EINVAL;
	return __of_address_to_resource(dev, addrp, size, flags, NULL, r);
}

struct device_node *of_find_matching_node_by_address(struct device_node *from, const struct of_device_id *matches,
						     u64 base_address)
{
	struct resource res;
	// Just the first address of each node is compared. A node whose address cannot be translated
	// is passed over and the search goes on.
	for (struct device_node *dn = of_find_matching_node(from, matches); dn; dn = of_find_matching_node(dn, matches))
		if (!of_address_to_resource(dn, 0, &res) && res.start == base_address)
			return dn;
	return NULL;
}

static int parser_init(struct of_pci_range_parser *parser, struct device_node *node, const char *name)
{
	int rlen;
	parser->node = node;
	parser->pna = of_n_addr_cells(node);
	// An entry is three PCI address cells, pna parent cells and two size cells; with pna of 2 that
	// makes 7. pna is not checked until of_pci_range_parser_one.
	parser->np = parser->pna + 5;
	parser->dma = strcmp(name, "dma-ranges") == 0;
	parser->range = static_cast<const __be32 *>(of_get_property(node, name, &rlen));
	if (!parser->range)
		return -ENOENT;
	parser->end = parser->range + rlen / 4;
	return 0;
}

int of_pci_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node)
{
	return parser_init(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node)
{
	return parser_init(parser, node, "dma-ranges");
}

// Fills range from the next entry and moves the parser past it, or returns NULL when no whole
// entry is left. A CPU address that cannot be translated does not end the walk: cpu_addr is then
// OF_BAD_ADDR, which callers have to check.
struct of_pci_range *of_pci_range_parser_one(struct of_pci_range_parser *parser, struct of_pci_range *range)
{
	constexpr int na = 3, ns = 2;
	auto translate = [parser](const __be32 *a) {
		return parser->dma ? of_translate_dma_address(parser->node, a) : of_translate_address(parser->node, a);
	};

	if (!range || !parser->range || !of_check_addr_count(parser->pna))
		return NULL;
	if (parser->end - parser->range < parser->np)
		return NULL;

	range->pci_space = be32_to_cpup(parser->range);
	range->flags = of_bus_pci_get_flags(parser->range);
	range->pci_addr = of_read_number(parser->range + 1, ns);
	range->cpu_addr = translate(parser->range + na);
	range->size = of_read_number(parser->range + parser->pna + na, ns);
	parser->range += parser->np;

	// Entries that continue this one exactly, with the same flags, become part of it.
	while (parser->end - parser->range >= parser->np) {
		u32 flags = of_bus_pci_get_flags(parser->range);
		u64 pci_addr = of_read_number(parser->range + 1, ns);
		u64 cpu_addr = translate(parser->range + na);
		u64 size = of_read_number(parser->range + parser->pna + na, ns);
		if (flags != range->flags)
			break;
		// Both sides must continue. After PCI 0x40000000 at CPU 0x80000000 with size 0x1000, an
		// entry 0x40001000 at 0x80001000 with the same size makes one range of 0x2000. An entry
		// that does not fit is not consumed, so the next call starts with it.
		if (pci_addr != range->pci_addr + range->size || cpu_addr != range->cpu_addr + range->size)
			break;
		range->size += size;
		parser->range += parser->np;
	}
	return range;
}

int of_pci_range_to_resource(struct of_pci_range *range, struct device_node *np, struct resource *res)
{
	int err;
	res->flags = range->flags;
	res->parent = res->child = res->sibling = NULL;
	res->name = np->full_name;

	if (res->flags & IORESOURCE_IO) {
		// The range must be registered before the lookup, which needs it to turn the CPU address
		// into a port number.
		err = pci_register_io_range(&np->fwnode, range->cpu_addr, range->size);
		if (err)
			goto invalid_range;
		unsigned long port = pci_address_to_pio(range->cpu_addr);
		if (port == ~0UL) {
			err = -EINVAL;
			goto invalid_range;
		}
		res->start = port;
	} else {
		res->start = range->cpu_addr;
	}
	res->end = res->start + range->size - 1;
	return 0;

invalid_range:
	// On failure both ends are set to OF_BAD_ADDR, while the flags and name stay filled in.
	// Callers must go by the return value.
	res->start = (resource_size_t)OF_BAD_ADDR;
	res->end = (resource_size_t)OF_BAD_ADDR;
	return err;
}

// A count from the node itself upward (not from its parent), 1 if none is found.
static int own_n_cells(struct device_node *np, const char *name)
{
	for (; np; np = np->parent) {
		u32 cells;
		if (of_property_read_u32(np, name, &cells) == 0)
			return (int)cells;
	}
	return 1;
}

// Finds the nearest non-empty "dma-ranges" from the node itself upward through its DMA parents and
// reports its first entry. With one cell each, <0x0 0x80000000 0x40000000> gives DMA address 0,
// size 0x40000000 and the translation of 0x80000000 as paddr. On a failed translation paddr holds
// OF_BAD_ADDR and the other outputs are untouched.
int of_dma_get_range(struct device_node *np, u64 *dma_addr, u64 *paddr, u64 *size)
{
	struct device_node *node = np;
	const __be32 *ranges = NULL;
	bool found_dma_ranges = false;
	int len = 0;

	for (int level = 0;; level++) {
		if (!node || level >= max_levels)
			return -ENODEV;
		ranges = static_cast<const __be32 *>(of_get_property(node, "dma-ranges", &len));
		// An empty "dma-ranges" means no translation at this level.
		if (ranges && len > 0)
			break;
		// Only the starting node may lack "dma-ranges".
		if (found_dma_ranges && !ranges)
			return -ENODEV;
		found_dma_ranges = true;
		node = of_get_dma_parent(node);
	}

	// The entries describe the bus below the node, so their first and last parts use the node's
	// own counts. The middle part is an address on the bus above and uses that bus's count.
	int naddr = own_n_cells(node, "#address-cells");
	int nsize = own_n_cells(node, "#size-cells");
	int pna = of_n_addr_cells(node);
	long entry = (long)naddr + pna + nsize;
	// A huge count turns negative as an int and is refused here. The length must also be a whole
	// number of entries.
	if (naddr < 0 || nsize < 0 || pna < 0 || entry <= 0 || (len / 4) % entry != 0)
		return -EINVAL;
	// A property of 1 to 3 bytes has 0 cells, which passes the remainder test above, so one full
	// entry is asked for separately.
	if (len / 4 < entry)
		return -EINVAL;

	u64 dmaaddr = of_read_number(ranges, naddr);
	*paddr = of_translate_dma_address(node, ranges + naddr);
	if (*paddr == OF_BAD_ADDR) {
		pr_err("translation of DMA address(0x%016llx) to CPU address failed node(%s)\n",
		       (unsigned long long)dmaaddr, of_path(np).str());
		return -EINVAL;
	}
	*dma_addr = dmaaddr;
	*size = of_read_number(ranges + naddr + pna, nsize);
	return 0;
}

// The property counts on the node itself or on a DMA parent above it. The level limit ends the
// walk if those parents form a loop.
bool of_dma_is_coherent(struct device_node *np)
{
	struct device_node *node = np;
	for (int level = 0; node && level < max_levels; level++) {
		if (of_property_read_bool(node, "dma-coherent"))
			return true;
		node = of_get_dma_parent(node);
	}
	return false;
}

// Follows tree parents, not DMA parents, so the walk ends at the root without a level limit.
bool of_dma_is_coherent_hint_cached(struct device_node *np)
{
	for (struct device_node *node = np; node; node = of_get_parent(node))
		if (of_property_read_bool(node, "dma-coherent-hint-cached"))
			return true;
	return false;
}

// The flattened-blob form: default bus rules only, counts from each parent, defaulting to
// the root's.
static void fdt_count_cells(const void *blob, int parentoffset, int *na, int *ns)
{
	int len;
	const __be32 *prop = static_cast<const __be32 *>(fdt_getprop(blob, parentoffset, "#address-cells", &len));
	*na = prop && len >= 4 ? (int)be32_to_cpup(prop) : dt_root_addr_cells;
	prop = static_cast<const __be32 *>(fdt_getprop(blob, parentoffset, "#size-cells", &len));
	*ns = prop && len >= 4 ? (int)be32_to_cpup(prop) : dt_root_size_cells;
}

// Like of_translate_one, but a missing "ranges" stops the translation while an empty one means
// 1:1.
static int fdt_translate_one(const void *blob, int parent, __be32 *addr, int na, int ns, int pna)
{
	int rlen;
	u64 offset = OF_BAD_ADDR;
	const __be32 *ranges = static_cast<const __be32 *>(fdt_getprop(blob, parent, "ranges", &rlen));
	if (!ranges)
		return 1;
	if (rlen == 0) {
		offset = of_read_number(addr, na);
		memset(addr, 0, (size_t)pna * 4);
		return of_bus_default_translate(addr, offset, pna);
	}
	long rone = (long)na + pna + ns;
	long cells = rlen / 4;
	for (; cells >= rone; cells -= rone, ranges += rone) {
		offset = of_bus_default_map(addr, ranges, na, ns, pna);
		if (offset != OF_BAD_ADDR)
			break;
	}
	if (offset == OF_BAD_ADDR)
		return 1;
	memcpy(addr, ranges + na, 4 * (size_t)pna);
	return of_bus_default_translate(addr, offset, pna);
}

// node is an offset into the blob. The first "reg" address is carried up level by level until the
// root, which has no parent. No level limit is needed, as a parent in the blob is the enclosing
// node.
u64 __init of_flat_dt_translate_address(unsigned long node)
{
	const void *blob = initial_boot_params;
	__be32 addr[OF_MAX_ADDR_CELLS];
	int na, ns, pna, pns, len;
	u64 result = OF_BAD_ADDR;
	int offset = (int)node;

	if (!blob)
		return OF_BAD_ADDR;
	int parent = fdt_parent_offset(blob, offset);
	if (parent < 0)
		return OF_BAD_ADDR;
	const __be32 *reg = static_cast<const __be32 *>(fdt_getprop(blob, offset, "reg", &len));
	if (!reg) {
		printk(KERN_ERR "OF: fdt: warning: device tree node '%s' has no address.\n",
		       fdt_get_name(blob, offset, NULL));
		return OF_BAD_ADDR;
	}
	fdt_count_cells(blob, parent, &na, &ns);
	// Only the address cells have to be present, as the size is not used.
	if (!of_check_counts(na, ns) || len < na * 4) {
		printk(KERN_ERR "OF: fdt: Bad cell count for %s\n", fdt_get_name(blob, offset, NULL));
		return OF_BAD_ADDR;
	}
	memcpy(addr, reg, (size_t)na * 4);

	for (;;) {
		offset = parent;
		parent = fdt_parent_offset(blob, offset);
		if (parent < 0) {
			result = of_read_number(addr, na);
			break;
		}
		fdt_count_cells(blob, parent, &pna, &pns);
		if (!of_check_counts(pna, pns)) {
			printk(KERN_ERR "OF: fdt: Bad cell count for %s\n", fdt_get_name(blob, offset, NULL));
			break;
		}
		if (fdt_translate_one(blob, offset, addr, na, ns, pna))
			break;
		na = pna;
		ns = pns;
	}
	return result;
}

// Maps without reserving the region and returns NULL on failure, unlike of_io_request_and_map,
// whose errors are ERR_PTR values.
void *of_iomap(struct device_node *np, int index)
{
	struct resource res;
	if (of_address_to_resource(np, index, &res))
		return NULL;
	return ioremap(res.start, resource_size(&res));
}

// On success the region stays reserved under the name, so the caller has both a mapping and a
// reservation to give back.
void *of_io_request_and_map(struct device_node *np, int index, const char *name)
{
	struct resource res;
	void *mem;

	if (of_address_to_resource(np, index, &res))
		return ERR_PTR(-EINVAL);
	if (!name)
		name = np->full_name;
	if (!request_mem_region(res.start, resource_size(&res), name))
		return ERR_PTR(-EBUSY);
	mem = ioremap(res.start, resource_size(&res));
	if (!mem) {
		// The reservation is undone when the mapping fails, or a later attempt would get -EBUSY.
		release_mem_region(res.start, resource_size(&res));
		return ERR_PTR(-ENOMEM);
	}
	return mem;
}
