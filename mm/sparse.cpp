// Sparse memory: a two-level table of 1 GiB sections, each with a usage record (subsection
// map and pageblock flags) and a memory map mapped linearly at vmemmap, so that a frame
// number and its descriptor convert by arithmetic.
#include "internal.h"
#include <ombri/bug.h>
#include <ombri/memblock.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Roots are allocated on demand, and a null root means that no memory was reported in its range.
// memory_present must have marked the memory before sparse_init runs, since only marked sections
// receive a map and a usage record.
struct mem_section **mem_section;
unsigned long __highest_present_section_nr;

namespace {

// With 4 KiB pages a section has 262144 frames; at 64 bytes a descriptor, its map takes 16 MiB.
constexpr unsigned long section_map_size = PAGES_PER_SECTION * sizeof(struct page);
constexpr unsigned long max_sparsemem_pfn = 1UL << (MAX_PHYSMEM_BITS - PAGE_SHIFT);

// The buffer the memory maps of a node are carved from.
char *sparse_map_buffer, *sparse_map_buffer_end;

// Both allocators return zeroed memory, and memory_present depends on that: a section_mem_map of 0
// is how it recognises a section not yet marked.
struct mem_section *sparse_index_alloc(int nid)
{
	const unsigned long size = SECTIONS_PER_ROOT * sizeof(struct mem_section);
	struct mem_section *section;
	if (slab_is_available())
		section = (struct mem_section *)kzalloc(size, GFP_KERNEL);
	else
		section = (struct mem_section *)memblock_alloc_try_nid(size, SMP_CACHE_BYTES, 0,
									MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	if (!section)
		panic("%s: Failed to allocate %lu bytes nid=%d\n", "sparse_index_alloc", size, nid);
	return section;
}

void sparse_buffer_init(unsigned long size, int nid)
{
	WARN_ON(sparse_map_buffer);
	// Failure is not fatal here: with both pointers null, sparse_buffer_alloc returns NULL and
	// vmemmap_alloc_block_buf allocates each block separately.
	sparse_map_buffer = (char *)memblock_alloc_try_nid_raw(size, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	sparse_map_buffer_end = sparse_map_buffer ? sparse_map_buffer + size : NULL;
}

void sparse_buffer_fini(void)
{
	// Only the unused tail goes back to memblock; after exact use the two pointers meet and
	// nothing is freed.
	if (sparse_map_buffer && sparse_map_buffer_end > sparse_map_buffer)
		memblock_free(__pa(sparse_map_buffer), (phys_addr_t)(sparse_map_buffer_end - sparse_map_buffer));
	sparse_map_buffer = sparse_map_buffer_end = NULL;
}

void *sparse_buffer_alloc(unsigned long size)
{
	if (!sparse_map_buffer)
		return NULL;
	// Blocks are aligned to their own size, which must be a power of two. From a buffer at
	// 0x1ff000, a request for 0x200000 bytes yields 0x200000, and the 0x1000 bytes skipped are
	// returned to memblock.
	char *ptr = PTR_ALIGN(sparse_map_buffer, size);
	// Tested before the gap is freed, so a request that does not fit leaves the buffer intact for
	// smaller ones.
	if (ptr + size > sparse_map_buffer_end)
		return NULL;
	if (ptr > sparse_map_buffer)
		memblock_free(__pa(sparse_map_buffer), (phys_addr_t)(ptr - sparse_map_buffer));
	sparse_map_buffer = ptr + size;
	return ptr;
}

struct page *populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid)
{
	unsigned long start = (unsigned long)pfn_to_page(pfn);
	unsigned long end = start + nr_pages * sizeof(struct page);
	if (vmemmap_populate(start, end, nid, NULL))
		return NULL;
	return pfn_to_page(pfn);
}

unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	// The section's map address minus its first frame: adding a frame gives its descriptor.
	unsigned long coded = (unsigned long)mem_map - section_nr_to_pfn(pnum) * sizeof(struct page);
	// The section flags share the word with this value, so it must have no bits where they are
	// kept.
	BUG_ON(coded & ~SECTION_MAP_MASK);
	return coded;
}

void sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end, unsigned long map_count)
{
	unsigned long pnum;
	// One array serves all map_count present sections: each takes the next record in loop order,
	// so the count must match the sections present in the range.
	char *usage = (char *)memblock_alloc_try_nid(mem_section_usage_size() * map_count, SMP_CACHE_BYTES, 0,
						     MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	if (!usage) {
		pr_err("%s: node[%d] usemap allocation failed", "sparse_init_nid", nid);
		goto failed;
	}
	sparse_buffer_init(map_count * section_map_size, nid);
	for (pnum = pnum_begin; pnum < pnum_end; pnum++) {
		struct mem_section *ms = __nr_to_section(pnum);
		if (!present_section(ms))
			continue;
		struct page *map = populate_section_memmap(section_nr_to_pfn(pnum), PAGES_PER_SECTION, nid);
		if (!map) {
			pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.",
			       "sparse_init_nid", nid);
			// Earlier sections are complete and keep their maps: if sections 0 to 3 are present
			// and 2 fails, only 2 and 3 are cleared below.
			pnum_begin = pnum;
			sparse_buffer_fini();
			goto failed;
		}
		// Empties the address bits before the map address is merged in; the flags below them, such
		// as the present mark, stay.
		ms->section_mem_map &= ~SECTION_MAP_MASK;
		ms->section_mem_map |= sparse_encode_mem_map(map, pnum) | SECTION_HAS_MEM_MAP | SECTION_IS_EARLY;
		ms->usage = (struct mem_section_usage *)usage;
		usage += mem_section_usage_size();
	}
	sparse_buffer_fini();
	return;
failed:
	// What has no map cannot be used: those sections are not memory.
	for (pnum = pnum_begin; pnum < pnum_end; pnum++) {
		struct mem_section *ms = __nr_to_section(pnum);
		if (present_section(ms))
			ms->section_mem_map = 0;
	}
}

} // namespace

size_t mem_section_usage_size(void) { return sizeof(struct mem_section_usage); }

void memory_present(int nid, unsigned long start, unsigned long end)
{
	if (unlikely(!mem_section)) {
		const unsigned long size = sizeof(struct mem_section *) * NR_SECTION_ROOTS;
		mem_section = (struct mem_section **)memblock_alloc(size, SMP_CACHE_BYTES);
		if (!mem_section)
			panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "memory_present", size,
			      (unsigned long)SMP_CACHE_BYTES);
	}
	// Rounding down makes the loop step from section start to section start. With 0x40000 frames
	// per section, the range 0x40100 to 0x80001 marks sections 1 and 2.
	start &= PAGE_SECTION_MASK;
	// Nothing above the physical address size can have a section.
	if (WARN_ON_ONCE(start > max_sparsemem_pfn))
		start = max_sparsemem_pfn;
	if (WARN_ON_ONCE(end > max_sparsemem_pfn))
		end = max_sparsemem_pfn;
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long nr = pfn_to_section_nr(pfn);
		unsigned long root = nr / SECTIONS_PER_ROOT;
		if (!mem_section[root])
			mem_section[root] = sparse_index_alloc(nid);
		struct mem_section *ms = __nr_to_section(nr);
		// Ranges may share a section; the first one sets it up and its node number stays.
		if (!ms->section_mem_map) {
			ms->section_mem_map = ((unsigned long)nid << SECTION_NID_SHIFT) | SECTION_IS_ONLINE;
			if (nr > __highest_present_section_nr)
				__highest_present_section_nr = nr;
			ms->section_mem_map |= SECTION_MARKED_PRESENT;
		}
	}
}

void sparse_init(void)
{
	unsigned long first = NR_MEM_SECTIONS, count = 0;
	for (unsigned long nr = 0; nr <= __highest_present_section_nr; nr++) {
		if (!present_section(__nr_to_section(nr)))
			continue;
		if (first == NR_MEM_SECTIONS)
			first = nr;
		count++;
	}
	// One node: all present sections form one group.
	if (count)
		sparse_init_nid(0, first, __highest_present_section_nr + 1, count);
}

// Searches the roots for the array that contains ms. With 256 sections per root, entry 5 of root 2
// is section 517.
unsigned long __section_nr(struct mem_section *ms)
{
	for (unsigned long root = 0; mem_section && root < NR_SECTION_ROOTS; root++) {
		struct mem_section *base = mem_section[root];
		if (base && ms >= base && ms < base + SECTIONS_PER_ROOT)
			return root * SECTIONS_PER_ROOT + (unsigned long)(ms - base);
	}
	BUG();
}

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	// The flags must go first, or they would be added into the descriptor address.
	coded_mem_map &= SECTION_MAP_MASK;
	return (struct page *)(coded_mem_map + section_nr_to_pfn(pnum) * sizeof(struct page));
}

bool pfn_valid(unsigned long pfn)
{
	// PFN_PHYS would shift the top bits of such a number out and yield a wrong low address. With 4
	// KiB pages this refuses 2^52 and above.
	if (pfn >> (64 - PAGE_SHIFT))
		return false;
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return false;
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!valid_section(ms))
		return false;
	// Boot memory is valid where memblock says it is mapped memory; hot-added memory by
	// its subsection.
	if (early_section(ms))
		return memblock_is_map_memory(PFN_PHYS(pfn));
	// With 512 frames per subsection, a frame at offset 0x600 in its section tests bit 3.
	return test_bit((pfn & (PAGES_PER_SECTION - 1)) >> PFN_SUBSECTION_SHIFT, ms->usage->subsection_map);
}

void *vmemmap_alloc_block(unsigned long size, int node)
{
	if (slab_is_available()) {
		static bool warned;
		// The allocator's own warning is silenced because this path reports failure itself, one
		// time only, with __GFP_NOWARN removed so that warn_alloc prints.
		gfp_t gfp = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
		unsigned int order = get_order(size);
		struct page *page = alloc_pages_node(node, gfp, order);
		if (page)
			return page_address(page);
		if (!warned) {
			warn_alloc(gfp & ~__GFP_NOWARN, NULL, "vmemmap alloc failure: order:%u", order);
			warned = true;
		}
		return NULL;
	}
	// All memory is in the linear map: any address above it will do.
	return memblock_alloc_try_nid_raw(size, size, 0, MEMBLOCK_ALLOC_ACCESSIBLE, node);
}

void *vmemmap_alloc_block_buf(unsigned long size, int node)
{
	void *ptr = sparse_buffer_alloc(size);
	return ptr ? ptr : vmemmap_alloc_block(size, node);
}

void *altmap_alloc_block_buf(unsigned long size, struct vmem_altmap *altmap)
{
	if (size & ~PAGE_MASK) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s: allocations must be multiple of PAGE_SIZE (%ld)\n", "altmap_alloc_block_buf", (long)size);
		}
		return NULL;
	}
	// Device memory that carries its own memory map does not exist in this build.
	return NULL;
}

void subsection_map_init(unsigned long pfn, unsigned long nr_pages)
{
	unsigned long end = pfn + nr_pages;
	// One section per pass. With 0x40000 frames per section and 512 per subsection, frames 0x3fe00
	// up to 0x40200 set bit 511 of section 0 and bit 0 of section 1.
	while (pfn < end) {
		unsigned long sec_end = min(end, (pfn_to_section_nr(pfn) + 1) << PFN_SECTION_SHIFT);
		struct mem_section *ms = __pfn_to_section(pfn);
		if (ms && ms->usage) {
			unsigned long first = (pfn & (PAGES_PER_SECTION - 1)) >> PFN_SUBSECTION_SHIFT;
			// sec_end is exclusive; without the minus one, a range ending on a section boundary
			// would wrap to index 0.
			unsigned long last = ((sec_end - 1) & (PAGES_PER_SECTION - 1)) >> PFN_SUBSECTION_SHIFT;
			for (unsigned long i = first; i <= last; i++)
				__set_bit(i, ms->usage->subsection_map);
		}
		pfn = sec_end;
	}
}
