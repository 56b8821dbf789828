/* The resource tree: who owns which ranges of the physical address space and the port space. */
#ifndef OMBRI_IOPORT_H
#define OMBRI_IOPORT_H

#include <ombri/types.h>

/* Describes address ranges as nodes of a tree, linked through parent, sibling and child, and
   declares the calls that claim, insert, resize, walk and release them. Memory and ports have
   separate roots, iomem_resource and ioport_resource; the region macros pick the root and the
   flags, then hand over to __request_region or __release_region. Bounds are inclusive at both
   ends, which the size and containment helpers rely on. The flags word holds a type field beside
   separate attribute bits, so the type has to be masked out before it is compared. */
struct resource {
	resource_size_t start;
	resource_size_t end; /* inclusive */
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
	unsigned long rsvd[4];
};
/* Five 8-byte fields, three links and four reserved words give 40 + 24 + 32 = 96; a new field has
   to take its room from rsvd. */
static_assert(sizeof(struct resource) == 96, "resource records are 96 bytes");

#define IORESOURCE_BITS 0x000000ff
/* The type is a field, not a set of separate bits: IORESOURCE_REG, 0x300, contains both the IO and
   the MEM bit. Mask with this and compare for equality, or a register range passes for memory. */
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_READONLY 0x00004000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_MUXED 0x00400000
#define IORESOURCE_EXT_TYPE_BITS 0x01000000
#define IORESOURCE_SYSRAM 0x01000000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_AUTO 0x40000000
#define IORESOURCE_BUSY 0x80000000
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)

enum {
	/* Plain numbers, not flags: 3 is not 1 and 2 combined, so a desc is compared whole. */
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
	IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
	IORES_DESC_RESERVED = 7,
};

/* REGION_INTERSECTS is 0, so a result has to be compared by name; a truth test would read an
   overlap as false. */
enum { REGION_INTERSECTS, REGION_DISJOINT, REGION_MIXED };

#define IO_SPACE_LIMIT 0x00ffffff

typedef resource_size_t (*resource_alignf)(void *data, const struct resource *res, resource_size_t size,
					   resource_size_t align);

__BEGIN_DECLS
extern struct resource iomem_resource;
extern struct resource ioport_resource;

struct resource *request_resource_conflict(struct resource *root, struct resource *res);
int request_resource(struct resource *root, struct resource *res);
/* The "reserve=" boot option's handler. */
int reserve_setup(char *str);
int release_resource(struct resource *old);
void release_child_resources(struct resource *r);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *res);
int insert_resource(struct resource *parent, struct resource *res);
/* Reserves what of [start, end] no child of root holds yet, one record per gap. */
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
			       const char *name);
void insert_resource_expand_to_fit(struct resource *root, struct resource *res);
int remove_resource(struct resource *old);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
int allocate_resource(struct resource *root, struct resource *res, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
resource_size_t resource_alignment(struct resource *res);
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
bool iomem_is_exclusive(u64 addr);
/* Set by "iomem=": user-space mappings of claimed ranges are refused. */
extern int strict_iomem_checks;
__END_DECLS

static inline resource_size_t resource_size(const struct resource *res) { return res->end - res->start + 1; }
static inline unsigned long resource_type(const struct resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }
/* Equal ranges contain each other, since both ends count: 0x1000-0x1fff holds 0x1800-0x1fff, but
   not 0x1800-0x2000. */
static inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	/* The bounds of a record marked unset aren't compared, whatever numbers they hold; one unset
	   side is enough to refuse. */
	if (r1->flags & IORESOURCE_UNSET || r2->flags & IORESOURCE_UNSET)
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
	__request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
/* Release through the macro for the space that the request used: the two differ only in the root,
   and the same numbers can be claimed in both trees. */
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

#endif
