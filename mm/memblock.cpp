// memblock: two sorted arrays of physical ranges, the memory that exists and the memory
// that is reserved, and first-fit allocation from the difference. Boot code is single
// threaded; nothing here takes a lock.
#include <ombri/memblock.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <asm/memory.h>
#include <asm/page.h>

namespace {

// Keeps the boot-time record of physical memory, hands out ranges from it, and finally releases
// what is left to the page allocator. Changes to either array go through add_range, which fills
// gaps and merges, or through isolate_range, which splits regions at the range's edges so that
// whole entries can be dropped, trimmed or reflagged. Allocation walks the free ranges, picks an
// address and claims it with memblock_reserve. A full array is replaced by one twice as large,
// itself found with the same search until the slab allocator is up. memblock_free_all comes last,
// since it gives away everything still unreserved.
struct memblock_region memory_init_regions[INIT_MEMBLOCK_REGIONS];
struct memblock_region reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS];

// A macro, because the builtin must be evaluated in the public entry point itself; inside a helper
// it would name the entry point instead of its caller.
#define caller_ip() __builtin_return_address(0)

// Trims *size so that base + *size cannot wrap past PHYS_ADDR_MAX. The updated size is written
// back and also returned; callers compute their end address only afterwards.
phys_addr_t cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = min(*size, PHYS_ADDR_MAX - base);
}

phys_addr_t region_end(const struct memblock_region *r) { return r->base + r->size; }

enum memblock_flags choose_memblock_flags(void)
{
	return memblock_mirror_present ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

// Calls fn(start, end) for every free range (memory with the wanted flags minus
// reserved), in ascending order or, with reverse, descending; fn returns true to stop.
template <typename Fn> void for_each_free_range(enum memblock_flags flags, bool reverse, Fn fn)
{
	// There is one gap more than there are reserved regions. With memory [0, 0x4000) and reserved
	// [0x1000, 0x2000), the gaps [0, 0x1000) and [0x2000, PHYS_ADDR_MAX) give fn(0, 0x1000) and
	// fn(0x2000, 0x4000). An empty reserved array still holds one zero-sized entry, which yields
	// an empty gap and then one covering everything. Pointers and counts are read up front, so fn
	// must not change either array.
	const struct memblock_type *mem = &memblock.memory, *res = &memblock.reserved;
	long mcnt = (long)mem->cnt, gaps = (long)res->cnt + 1;
	for (long mi = 0; mi < mcnt; mi++) {
		const struct memblock_region *m = &mem->regions[reverse ? mcnt - 1 - mi : mi];
		if (!m->size || (m->flags & MEMBLOCK_NOMAP))
			continue;
		// The mirror flag only narrows the walk: without it in flags, mirrored and ordinary
		// regions are both visited.
		if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
			continue;
		phys_addr_t mstart = m->base, mend = region_end(m);
		for (long gi = 0; gi < gaps; gi++) {
			long g = reverse ? gaps - 1 - gi : gi;
			// Gap g lies between reserved region g-1 and reserved region g.
			phys_addr_t gstart = g == 0 ? 0 : region_end(&res->regions[g - 1]);
			phys_addr_t gend = g == (long)res->cnt ? PHYS_ADDR_MAX : res->regions[g].base;
			phys_addr_t s = max(mstart, gstart), e = min(mend, gend);
			if (s < e && fn(s, e))
				return;
		}
	}
}

// Returns the address of a suitable free block, or 0 if there is none. Nothing is claimed here, so
// the same address comes back until the caller reserves it.
phys_addr_t find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
			       int nid, enum memblock_flags flags)
{
	(void)nid; // one node
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_KASAN)
		end = memblock.current_limit;
	// Keeping page 0 out of the search lets address 0 mean failure.
	start = max_t(phys_addr_t, start, PAGE_SIZE);
	// An end below start becomes an empty window, which also keeps the clamp bounds in order.
	end = max(start, end);

	phys_addr_t found = 0;
	if (memblock.bottom_up) {
		for_each_free_range(flags, false, [&](phys_addr_t s, phys_addr_t e) {
			s = clamp(s, start, end);
			e = clamp(e, start, end);
			// Aligning up may step past the end of the range, so cand < e is tested before the
			// unsigned e - cand.
			phys_addr_t cand = round_up(s, align);
			if (cand < e && e - cand >= size) {
				found = cand;
				return true;
			}
			return false;
		});
	} else {
		for_each_free_range(flags, true, [&](phys_addr_t s, phys_addr_t e) {
			s = clamp(s, start, end);
			e = clamp(e, start, end);
			// Without this test e - size would wrap to a huge address and pass the check against
			// s.
			if (e < size)
				return false;
			// Takes the highest aligned address that still fits. For a free range ending at
			// 0x20000, size 0x1800 and align 0x1000, e - size is 0x1e800 and cand becomes 0x1e000.
			phys_addr_t cand = round_down(e - size, align);
			if (cand >= s) {
				found = cand;
				return true;
			}
			return false;
		});
	}
	return found;
}

// Closes the hole by moving later entries down, so a caller removing several must go from the
// highest index to the lowest, or adjust its index.
void remove_region(struct memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		// An empty array is stored as one zero-sized entry, not as cnt 0. add_range recognises it
		// by that size, and code reading regions[0] or regions[cnt - 1] needs no special case.
		type->cnt = 1;
		type->regions[0] = {0, 0, MEMBLOCK_NONE};
	}
}

// Replaces the array with one of twice the capacity. new_area_start and new_area_size give the
// range the caller is about to add, which is not yet recorded as reserved and which the search
// would otherwise see as free. Returns -1 with the old array untouched if resizing is not allowed
// yet or no space is found. On success, pointers into the old array are stale.
int double_array(struct memblock_type *type, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
	phys_addr_t old_size = type->max * sizeof(struct memblock_region);
	phys_addr_t new_size = old_size << 1;
	phys_addr_t old_alloc_size = round_up(old_size, PAGE_SIZE);
	phys_addr_t new_alloc_size = round_up(new_size, PAGE_SIZE);
	int *in_slab = type == &memblock.memory ? &memblock_memory_array_from_slab : &memblock_reserved_array_from_slab;
	bool use_slab = slab_is_available();
	struct memblock_region *new_array = nullptr;
	phys_addr_t addr = 0;

	if (memblock_resize_allowed) {
		if (use_slab) {
			new_array = (struct memblock_region *)kmalloc(new_size, GFP_KERNEL);
			addr = new_array ? __pa(new_array) : 0;
		} else {
			// Only the reserved array must keep clear of the range being added to it.
			if (type != &memblock.reserved)
				new_area_start = new_area_size = 0;
			addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit,
						      new_alloc_size, PAGE_SIZE);
			// The space above the new range was tried first; now try below it. With a zero
			// new_area_size the first search already started from 0, so there is nothing more to
			// look at.
			if (!addr && new_area_size)
				addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
							      new_alloc_size, PAGE_SIZE);
			new_array = addr ? (struct memblock_region *)__va(addr) : nullptr;
		}
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
		       (long)type->max, (long)type->max * 2);
		return -1;
	}
	if (memblock_debug)
		pr_info("memblock: %s is doubled to %ld at [%pa-%pa]", type->name, (long)type->max * 2, &addr,
			&addr);

	struct memblock_region *old_array = type->regions;
	memcpy(new_array, old_array, old_size);
	// The old capacity in bytes equals the size of the added upper half, so this clears exactly
	// the new entries.
	memset(new_array + type->max, 0, old_size);
	type->regions = new_array;
	type->max <<= 1;

	// *in_slab still describes the old array here and is updated only after that array is
	// released. The static initial arrays came from no allocator and are left alone.
	if (*in_slab)
		kfree(old_array);
	else if (old_array != memory_init_regions && old_array != reserved_init_regions)
		memblock_free(__pa(old_array), old_alloc_size);
	// Reserve the new array only now: the reserved array may be the one just doubled.
	if (!use_slab)
		BUG_ON(memblock_reserve(addr, new_alloc_size));
	*in_slab = use_slab;
	return 0;
}

// Joins neighbours that touch and carry equal flags. total_size stays as it is, because the
// combined size does not change. After a merge i stays put, so the grown region is compared with
// its new neighbour too.
void merge_regions(struct memblock_type *type)
{
	unsigned long i = 0;
	while (i + 1 < type->cnt) {
		struct memblock_region *cur = &type->regions[i], *next = &type->regions[i + 1];
		if (region_end(cur) != next->base || cur->flags != next->flags) {
			// Entries must be sorted and disjoint; an overlap means the array is corrupt, and
			// search and the gap walk would give wrong answers.
			BUG_ON(region_end(cur) > next->base);
			i++;
			continue;
		}
		cur->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
	}
}

// Puts a region at idx and shifts the rest up; idx equal to cnt appends. The caller must have made
// room and must choose idx so that the order is kept.
void insert_region(struct memblock_type *type, unsigned long idx, phys_addr_t base, phys_addr_t size,
		   enum memblock_flags flags)
{
	BUG_ON(type->cnt >= type->max);
	struct memblock_region *r = &type->regions[idx];
	memmove(r + 1, r, (type->cnt - idx) * sizeof(*r));
	*r = {base, size, flags};
	type->cnt++;
	type->total_size += size;
}

// Adds only the parts of the range not already covered, so overlapping or repeated additions
// succeed and total_size counts each byte once. Parts already present keep their old flags.
int add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, enum memblock_flags flags)
{
	if (!size)
		return 0;
	cap_size(base, &size);
	phys_addr_t obase = base, end = base + size;

	if (type->regions[0].size == 0) {
		WARN_ON(type->cnt != 1 || type->total_size);
		type->regions[0] = {base, size, flags};
		type->total_size = size;
		return 0;
	}

	// Count the pieces first, so that the array can grow before anything changes.
	for (bool insert = false;; insert = true) {
		// With [0x1000, 0x2000) and [0x3000, 0x4000) present, adding [0x1800, 0x5000) moves base
		// to 0x2000, counts the gap up to 0x3000, moves base to 0x4000 and counts the tail up to
		// 0x5000. nr_new is 2; the second pass inserts both pieces, and with equal flags merging
		// leaves [0x1000, 0x5000).
		base = obase;
		int nr_new = 0;
		unsigned long idx;
		for (idx = 0; idx < type->cnt; idx++) {
			struct memblock_region *r = &type->regions[idx];
			phys_addr_t rbase = r->base, rend = region_end(r);
			if (rbase >= end)
				break;
			if (rend <= base)
				continue;
			if (rbase > base) {
				WARN_ON_ONCE(flags != r->flags);
				nr_new++;
				// The post-increment keeps idx on the existing region, which the insertion has
				// just moved up by one. rend was read beforehand, because r now points at the new
				// piece.
				if (insert)
					insert_region(type, idx++, base, rbase - base, flags);
			}
			base = min(rend, end);
		}
		if (base < end) {
			nr_new++;
			if (insert)
				insert_region(type, idx, base, end - base, flags);
		}
		if (!nr_new)
			return 0;
		if (insert) {
			merge_regions(type);
			return 0;
		}
		// Doubling the reserved array also reserves the new array's own memory, which can raise
		// cnt, so the condition is tested again after each doubling.
		while (type->cnt + nr_new > type->max)
			if (double_array(type, obase, size) < 0)
				return -ENOMEM;
	}
}

// Splits regions so that boundaries fall exactly on base and base + size; the regions
// inside are [*start_rgn, *end_rgn).
int isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, unsigned long *start_rgn,
		  unsigned long *end_rgn)
{
	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;
	cap_size(base, &size);
	phys_addr_t end = base + size;

	// At most two entries are added, one for each edge of the range. Growing first means a failure
	// leaves the regions unsplit.
	while (type->cnt + 2 > type->max)
		if (double_array(type, base, size) < 0)
			return -ENOMEM;

	for (long idx = 0; idx < (long)type->cnt; idx++) {
		struct memblock_region *r = &type->regions[idx];
		phys_addr_t rbase = r->base, rend = region_end(r);
		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		// Isolating [0x2000, 0x3000) in [0x1000, 0x5000) first inserts [0x1000, 0x2000) at index 0
		// and leaves the rest at 1. There the upper split inserts [0x2000, 0x3000) at 1, and idx--
		// makes the loop visit that piece again, now an exact fit, giving start 1 and end 2.
		if (rbase < base) {
			r->base = base;
			r->size -= base - rbase;
			// insert_region adds its piece to total_size, so the amount cut off is subtracted
			// first and the sum comes out unchanged.
			type->total_size -= base - rbase;
			insert_region(type, (unsigned long)idx, rbase, base - rbase, r->flags);
		} else if (rend > end) {
			r->base = end;
			r->size -= end - rbase;
			type->total_size -= end - rbase;
			insert_region(type, (unsigned long)idx--, rbase, end - rbase, r->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = (unsigned long)idx;
			*end_rgn = (unsigned long)idx + 1;
		}
	}
	return 0;
}

// Removes whatever part of the range is present; addresses not in the array are ignored. Punching
// a hole in the middle of a region needs extra entries, so even removal can return -ENOMEM.
int drop_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	unsigned long start_rgn, end_rgn;
	int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = end_rgn; i-- > start_rgn;)
		remove_region(type, i);
	return 0;
}

// Changes a flag on just the given part of memory by splitting at its edges. The merge at the end
// joins pieces whose flags turn out equal again, so setting and then clearing a flag does not
// leave the array fragmented.
int setclr_flag(phys_addr_t base, phys_addr_t size, bool set, enum memblock_flags flag)
{
	struct memblock_type *type = &memblock.memory;
	unsigned long start_rgn, end_rgn;
	int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = start_rgn; i < end_rgn; i++) {
		unsigned f = type->regions[i].flags;
		type->regions[i].flags = (enum memblock_flags)(set ? f | flag : f & ~flag);
	}
	merge_regions(type);
	return 0;
}

// Binary search for the region holding addr, or -1. It relies on sorted, disjoint entries; the end
// address is exclusive, so the zero-sized placeholder matches nothing.
long search(const struct memblock_type *type, phys_addr_t addr)
{
	long left = 0, right = (long)type->cnt;
	while (left < right) {
		long mid = (left + right) / 2;
		const struct memblock_region *r = &type->regions[mid];
		if (addr < r->base)
			right = mid;
		else if (addr >= region_end(r))
			left = mid + 1;
		else
			return mid;
	}
	return -1;
}

// Finds and reserves a block, returning its physical address or 0. Mirrored memory is a
// preference: if it runs out, the loop drops that flag, warns and searches all mappable memory
// once more.
phys_addr_t alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end, int nid)
{
	if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
		nid = NUMA_NO_NODE;
	if (!align) {
		// Every caller should say what it needs; one that does not gets a cache line.
		dump_stack();
		align = SMP_CACHE_BYTES;
	}
	enum memblock_flags flags = choose_memblock_flags();
	for (;;) {
		phys_addr_t found = find_in_range_node(size, align, start, end, nid, flags);
		// A block counts as allocated only once it is reserved; if recording it fails, the search
		// goes on to the next fallback instead of returning an unclaimed address.
		if (found && !memblock_reserve(found, size))
			return found;
		if (nid != NUMA_NO_NODE) {
			found = find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
			if (found && !memblock_reserve(found, size))
				return found;
		}
		if (!(flags & MEMBLOCK_MIRROR))
			return 0;
		flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
	}
}

void *alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	// Once the slab allocator is up, a late caller is served from it with a warning; the alignment
	// and address limits are not applied on this path.
	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc(size, GFP_NOWAIT);
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	phys_addr_t alloc = alloc_range_nid(size, align, min_addr, max_addr, nid);
	// min_addr is only a wish and is dropped when nothing fits above it, while max_addr still
	// holds.
	if (!alloc && min_addr)
		alloc = alloc_range_nid(size, align, 0, max_addr, nid);
	return alloc ? phys_to_virt(alloc) : nullptr;
}

void dump_type(const struct memblock_type *type)
{
	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
	for (unsigned long i = 0; i < type->cnt; i++) {
		const struct memblock_region *r = &type->regions[i];
		phys_addr_t base = r->base, size = r->size, end = base + size - 1;
		pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, (unsigned)i, &base, &end,
			&size, "", (unsigned)r->flags);
	}
}

// Matches word anywhere in s, even inside a longer word, so "debug" is found in any list of
// options.
bool contains_word(const char *s, const char *word)
{
	size_t n = strlen(word);
	for (; *s; s++)
		if (!strncmp(s, word, n))
			return true;
	return false;
}

int early_memblock(char *p)
{
	if (p && contains_word(p, "debug"))
		memblock_debug = 1;
	return 0;
}

} // namespace

early_param("memblock", early_memblock);

int memblock_debug;
// While this is false double_array fails, so an addition that needs more entries than the initial
// arrays hold returns -ENOMEM.
bool memblock_resize_allowed;
int memblock_memory_array_from_slab;
int memblock_reserved_array_from_slab;
bool memblock_mirror_present;

// Both arrays start with cnt 1 and a zero-sized entry, the same form remove_region leaves behind
// when it empties one.
struct memblock memblock = {
	.bottom_up = false,
	.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
	.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"},
	.reserved = {1, INIT_MEMBLOCK_RESERVED_REGIONS, 0, reserved_init_regions, "reserved"},
};

namespace {
// The debug line of the four range operations: "<what>: [first-last] caller".
void debug_range(const char *what, phys_addr_t base, phys_addr_t size, void *caller)
{
	// The printed end is the last byte of the range, not the exclusive end used elsewhere.
	phys_addr_t end = base + size - 1;
	if (memblock_debug)
		pr_info("%s: [%pa-%pa] %pS\n", what, &base, &end, caller);
}
} // namespace

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	debug_range("memblock_add", base, size, caller_ip());
	return add_range(&memblock.memory, base, size, MEMBLOCK_NONE);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	debug_range("memblock_remove", base, size, caller_ip());
	return drop_range(&memblock.memory, base, size);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	debug_range("memblock_reserve", base, size, caller_ip());
	return add_range(&memblock.reserved, base, size, MEMBLOCK_NONE);
}

int memblock_free(phys_addr_t base, phys_addr_t size)
{
	debug_range("   memblock_free", base, size, caller_ip());
	return drop_range(&memblock.reserved, base, size);
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size) { return setclr_flag(base, size, true, MEMBLOCK_HOTPLUG); }
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size) { return setclr_flag(base, size, false, MEMBLOCK_HOTPLUG); }
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size) { return setclr_flag(base, size, true, MEMBLOCK_NOMAP); }
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size) { return setclr_flag(base, size, false, MEMBLOCK_NOMAP); }

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	// From here on searches try mirrored memory first; choose_memblock_flags reads this on each
	// new request.
	memblock_mirror_present = true;
	return setclr_flag(base, size, true, MEMBLOCK_MIRROR);
}

void memblock_allow_resize(void) { memblock_resize_allowed = true; }

phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }

phys_addr_t memblock_end_of_DRAM(void)
{
	return region_end(&memblock.memory.regions[memblock.memory.cnt - 1]);
}

// Counts all recorded memory, including reserved and no-map parts.
phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }

bool memblock_is_memory(phys_addr_t addr) { return search(&memblock.memory, addr) != -1; }

bool memblock_is_map_memory(phys_addr_t addr)
{
	long i = search(&memblock.memory, addr);
	return i != -1 && !(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP);
}

bool memblock_is_reserved(phys_addr_t addr) { return search(&memblock.reserved, addr) != -1; }

// True only if a single region covers the whole range. A range crossing two adjacent regions with
// different flags gives false, even though all of it is memory.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	long i = search(&memblock.memory, base);
	cap_size(base, &size);
	return i != -1 && region_end(&memblock.memory.regions[i]) >= base + size;
}

// Any overlap is enough, but ranges that merely touch do not count, as both ends are exclusive.
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	cap_size(base, &size);
	const struct memblock_type *t = &memblock.reserved;
	for (unsigned long i = 0; i < t->cnt; i++)
		if (t->regions[i].size && base < region_end(&t->regions[i]) && t->regions[i].base < base + size)
			return true;
	return false;
}

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }

// Finds the address below which limit bytes of memory lie, skipping holes. With regions of
// 0x20000000 bytes at 0 and at 0x40000000, a limit of 0x30000000 uses up the first, leaves
// 0x10000000 and returns 0x50000000. PHYS_ADDR_MAX means there is less memory than the limit.
phys_addr_t memblock_max_addr(phys_addr_t limit)
{
	const struct memblock_type *t = &memblock.memory;
	for (unsigned long i = 0; i < t->cnt; i++) {
		if (limit <= t->regions[i].size)
			return t->regions[i].base + limit;
		limit -= t->regions[i].size;
	}
	return PHYS_ADDR_MAX;
}

void memblock_trim_memory(phys_addr_t align)
{
	struct memblock_type *t = &memblock.memory;
	for (unsigned long i = 0; i < t->cnt; i++) {
		struct memblock_region *r = &t->regions[i];
		if (!r->size)
			continue;
		// Shrinks inwards, so no partial unit remains. With align 0x1000, [0x1800, 0x5400) becomes
		// [0x2000, 0x5000), while [0x1800, 0x1c00) rounds to a start above its end and is removed.
		phys_addr_t start = round_up(r->base, align), end = round_down(region_end(r), align);
		if (start == r->base && end == region_end(r))
			continue;
		if (start < end) {
			t->total_size -= r->size - (end - start);
			r->base = start;
			r->size = end - start;
		} else {
			remove_region(t, i);
			// The next region has moved into slot i and must be checked as well. At i = 0 the
			// unsigned index wraps and the loop's i++ brings it back to 0.
			i--;
		}
	}
	BUG_ON(t->cnt == 1 && !t->regions[0].size && t->total_size);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	if (!size)
		return;
	unsigned long start_rgn, end_rgn;
	// Splitting first lets a region that straddles an edge lose only its outer part. If it fails,
	// nothing is capped.
	if (isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
		return;
	// Everything outside [base, base + size) goes, except no-map regions, which firmware owns
	// and which stay recorded as memory that is not mapped.
	for (unsigned long i = memblock.memory.cnt; i-- > 0;) {
		const struct memblock_region *r = &memblock.memory.regions[i];
		if ((i < start_rgn || i >= end_rgn) && !(r->flags & MEMBLOCK_NOMAP))
			remove_region(&memblock.memory, i);
	}
	for (unsigned long i = memblock.reserved.cnt; i-- > 0;) {
		const struct memblock_region *r = &memblock.reserved.regions[i];
		// Only reservations entirely outside the range are dropped; one that crosses an edge stays
		// whole.
		if (r->size && (region_end(r) <= base || r->base >= base + size)) {
			phys_addr_t rb = r->base, rs = r->size;
			drop_range(&memblock.reserved, rb, rs);
		}
	}
}

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = memblock_max_addr(limit);
	// The limit exceeds the memory present, so there is nothing to cut.
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_cap_memory_range(0, max_addr);
}

// Only searches. The caller must reserve the result before the next search, or the same block may
// be handed out twice.
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
	enum memblock_flags flags = choose_memblock_flags();
	for (;;) {
		phys_addr_t ret = find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
		if (ret || !(flags & MEMBLOCK_MIRROR))
			return ret;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
	}
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
	if (memblock_debug)
		pr_info("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", "memblock_phys_alloc_range",
			(unsigned long long)size, (unsigned long long)align, &start, &end, caller_ip());
	return alloc_range_nid(size, align, start, end, NUMA_NO_NODE);
}

// Leaves memory taken from memblock uncleared, unlike memblock_alloc_try_nid; the caller must
// initialise it.
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid)
{
	if (memblock_debug)
		pr_info("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", "memblock_alloc_try_nid_raw",
			(unsigned long long)size, (unsigned long long)align, nid, &min_addr, &max_addr, caller_ip());
	return alloc_internal(size, align, min_addr, max_addr, nid);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
			     int nid)
{
	if (memblock_debug)
		pr_info("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", "memblock_alloc_try_nid",
			(unsigned long long)size, (unsigned long long)align, nid, &min_addr, &max_addr, caller_ip());
	void *ptr = alloc_internal(size, align, min_addr, max_addr, nid);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	if (memblock_debug)
		pr_info("%s: %llu bytes align=0x%llx %pS\n", "memblock_alloc", (unsigned long long)size,
			(unsigned long long)align, caller_ip());
	return memblock_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

void __memblock_dump_all(void)
{
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
		&memblock.reserved.total_size);
	dump_type(&memblock.memory);
	dump_type(&memblock.reserved);
}

// Hand-over to the page allocator.
#include "internal.h"

namespace {

// Splits the page frame range [start, end) into naturally aligned blocks, as large as possible.
// From 5 to 16 it frees frame 5 at order 0, frames 6-7 at order 1 and frames 8-15 at order 3.
// Frame 0 is aligned to every order and is handled apart, because __ffs is undefined for 0.
void free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		// The largest aligned block that fits before end.
		unsigned int order = min(MAX_ORDER - 1UL, start ? __ffs(start) : MAX_ORDER - 1UL);
		while (start + (1UL << order) > end)
			order--;
		free_boot_pages(pfn_to_page(start), order);
		start += 1UL << order;
	}
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
	// Rounds outwards, so a page that is only partly reserved is marked whole. Reservations may
	// lie outside recorded memory, hence the check for a valid page frame.
	for (unsigned long pfn = PFN_DOWN(start); pfn < PFN_UP(end); pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		INIT_LIST_HEAD(&page->lru);
		__SetPageReserved(page);
	}
}



} // namespace

bool reset_managed_pages_done;

void memblock_free_all(void)
{
	if (!reset_managed_pages_done) {
		struct zone *z;
		// Zone counts are cleared before any page is released, and only once, so a later call does
		// not wipe what has been counted.
		for_each_zone(z)
			atomic_long_set(&z->managed_pages, 0);
		reset_managed_pages_done = true;
	}
	// Also merges neighbours that differed only in this flag, so the walk below can release larger
	// blocks.
	memblock_clear_hotplug(0, PHYS_ADDR_MAX);

	const struct memblock_region *r;
	for_each_memblock(reserved, r)
		if (r->size)
			reserve_bootmem_region(r->base, r->base + r->size);

	unsigned long count = 0;
	for_each_free_range(MEMBLOCK_NONE, false, [&](phys_addr_t s, phys_addr_t e) {
		// Rounds inwards, the opposite of the reserved case, so a page shared with a reservation
		// is not freed. Frames from max_low_pfn upwards are not released here.
		unsigned long start = (unsigned long)PFN_UP(s), end = min((unsigned long)PFN_DOWN(e), max_low_pfn);
		if (start < end) {
			free_pages_memory(start, end);
			count += end - start;
		}
		return false;
	});
	adjust_totalram((long)count);
}

// Gives pages straight to the page allocator without touching the reserved array, for ranges
// released after the hand-over. Only whole pages inside the range are freed: with 4 KiB pages,
// base 0x1800 and size 0x2000 release just frame 2.
void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	if (memblock_debug)
		pr_info("%s: [%pa-%pa] %pS\n", "__memblock_free_late", &base, &end, caller_ip());
	for (unsigned long pfn = PFN_UP(base); pfn < PFN_DOWN(base + size); pfn++) {
		free_boot_pages(pfn_to_page(pfn), 0);
		adjust_totalram(1);
	}
}
