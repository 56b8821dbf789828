// Per-CPU areas at boot: one unit per possible CPU, embedded in boot memory, each a copy
// of the per-CPU section followed by the reserved and the first dynamic region. The
// layout checked and published here is what the per-CPU allocator uses from then on.
#include <asm/memory.h>
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/mmzone.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "percpu_internal.h"

#ifdef OMBRI_HOST
#include <asm/host.h>
#endif

// Plans the per-CPU layout at boot, allocates and fills the units, and publishes the result for
// the allocator. From setup_areas, the plan groups CPUs and picks a unit size;
// pcpu_embed_first_chunk then gets one area per group, copies the static section into each CPU's
// unit and gives back the unused parts. pcpu_setup_first_chunk checks the layout and fills the
// shared percpu globals. The CPU offsets are written last, because the copy step still reads
// through the old ones. A host build runs the same path with tables and units from the host heap.
__BEGIN_DECLS
void *pcpu_boot_fc_alloc(unsigned int cpu, size_t size, size_t align);
void pcpu_boot_fc_free(void *ptr, size_t size);
__END_DECLS

namespace {

// The vmalloc space the chunks are built in, and the share of it the first chunk's
// groups may spread over.
constexpr unsigned long vmalloc_total = 0x3eafff0000UL;

inline size_t page_offset_of(unsigned long v) { return v & ~PAGE_MASK; }
#define offset_in_page(p) page_offset_of((unsigned long)(p))
// The argument must not be zero, as __fls has no result for it; 10 gives 8.
inline unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << __fls(n); }
// Works for steps that are not powers of two, which ALIGN does not: 5 rounded up to a step of 3 is
// 6.
template <typename T> inline T roundup(T x, T y) { return (x + y - 1) / y * y; }

// Distance between CPUs of one node.
constexpr int LOCAL_DISTANCE = 10;

#ifdef OMBRI_HOST
// The host port lays its areas out before any test has boot memory: its heap stands in.
bool boot_tables_on_host_heap;
#endif

void *boot_table_alloc(size_t size, size_t align)
{
#ifdef OMBRI_HOST
	if (boot_tables_on_host_heap) {
		// The heap's own pointer sits just below the aligned block, for the free.
		char *raw = (char *)host_heap_alloc(size + align + sizeof(void *));
		if (!raw)
			return nullptr;
		// Room for the pointer is added before aligning. With raw at 0x1010 and align 64, 0x1018
		// rounds up to 0x1040 and raw is kept at 0x1038. The extra align and pointer bytes asked
		// for cover the largest possible shift.
		char *p = (char *)ALIGN((unsigned long)raw + sizeof(void *), align);
		((void **)p)[-1] = raw;
		// Cleared to match memblock_alloc, which returns zeroed memory; callers count on null
		// pointers and zero counters.
		memset(p, 0, size);
		return p;
	}
#endif
	return memblock_alloc(size, align);
}

void boot_table_free(void *p, size_t size)
{
#ifdef OMBRI_HOST
	// The flag must be as it was when the block was allocated, or the word before a memblock block
	// would be taken for a heap pointer.
	if (boot_tables_on_host_heap) {
		host_heap_free(((void **)p)[-1]);
		return;
	}
#endif
	memblock_free(__pa(p), size);
}

void *memblock_alloc_or_panic(size_t size, const char *fn)
{
	void *p = boot_table_alloc(size, SMP_CACHE_BYTES);
	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", fn, size);
	return p;
}

// Set when the layout is made where nobody reads the log of it.
bool quiet_layout;

int digits(int n)
{
	int d = 1;
	while (n >= 10) {
		n /= 10;
		d++;
	}
	return d;
}

void dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	int group_width = digits(ai->nr_groups), cpu_width = digits((int)num_possible_cpus());
	char empty_str[] = "--------";
	// Cuts the filler for unused units to the width of a CPU number, eight dashes at most, so the
	// columns line up.
	empty_str[min_t(int, cpu_width, (int)sizeof(empty_str) - 1)] = '\0';
	int upa = (int)(ai->alloc_size / ai->unit_size);
	// One allocation prints its group in brackets with a space, then one column per unit. With
	// one-digit groups and CPUs and one unit each, that is 6 characters; 60 / 6 is 10, rounded
	// down to 8 allocations per line.
	int width = upa * (cpu_width + 1) + group_width + 3;
	int apl = (int)rounddown_pow_of_two((unsigned long)max(60 / width, 1));

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size, ai->dyn_size,
	       ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
	for (int alloc = 0, group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		BUG_ON(gi->nr_units % upa);
		// The allocation number runs on across groups, so line breaks come at regular places
		// whatever the group sizes are.
		for (int alloc_end = alloc + gi->nr_units / upa, unit = 0; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				printk(KERN_CONT "\n");
				printk("%spcpu-alloc: ", lvl);
			}
			printk(KERN_CONT "[%0*d] ", group_width, group);
			for (int unit_end = unit + upa; unit < unit_end; unit++)
				if (gi->cpu_map[unit] != NR_CPUS)
					printk(KERN_CONT "%0*d ", cpu_width, gi->cpu_map[unit]);
				else
					printk(KERN_CONT "%s ", empty_str);
		}
	}
	printk(KERN_CONT "\n");
}

// The static arrays of the grouping step: which group each CPU is in, and group sizes.
int group_map[NR_CPUS];
int group_cnt[NR_CPUS];

struct pcpu_alloc_info *plan_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
					pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));
	size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
	// The sum is rounded to whole pages and the dynamic region takes up the slack. With 4096-byte
	// pages, static 5000, reserved 8192 and dynamic 20480 make 33672, rounded to 36864, so the
	// dynamic region grows to 23672, provided the early minimum is no larger than the request.
	size_t size_sum = PAGE_ALIGN(static_size + reserved_size + max_t(size_t, dyn_size, PERCPU_DYNAMIC_EARLY_SIZE));
	dyn_size = size_sum - static_size - reserved_size;

	size_t min_unit_size = max_t(size_t, size_sum, PCPU_MIN_UNIT_SIZE);
	size_t alloc_size = roundup(min_unit_size, atom_size);
	int upa = (int)(alloc_size / min_unit_size);
	// Units must divide an allocation evenly and start on page boundaries. A 2 MiB atom with units
	// of at least 140 KiB starts at 14 per allocation and ends at 8, giving 256 KiB units. One
	// unit always qualifies if the allocation is a whole number of pages.
	while (alloc_size % upa || page_offset_of(alloc_size / upa))
		upa--;
	int max_upa = upa;

	int nr_groups = 1;
	unsigned int cpu, tcpu;
	for_each_possible_cpu(cpu) {
		int group = 0;
	next_group:
		// Compares the CPU with those already placed and moves on to the next group at the first
		// member that is too far in either direction. If CPUs 0 and 1 are near each other but far
		// from CPU 2, CPU 2 fails group 0 and opens group 1. Without a distance function all CPUs
		// stay in group 0.
		for_each_possible_cpu(tcpu) {
			if (cpu == tcpu)
				break;
			if (group_map[tcpu] == group && cpu_distance_fn &&
			    (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE || cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
				group++;
				nr_groups = max(nr_groups, group + 1);
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	int last_allocs = INT_MAX, best_upa = 0;
	// Goes from many units per allocation to few, skipping choices that waste more than a third of
	// the possible CPUs and stopping once more allocations are needed. For one group of 4 CPUs and
	// a maximum of 8: 8 wastes 4 and is skipped, 4 needs one allocation, 2 needs two and ends the
	// search, so 4 is used. One unit per allocation wastes nothing, so some choice is found.
	for (upa = max_upa; upa; upa--) {
		if (alloc_size % upa || page_offset_of(alloc_size / upa))
			continue;
		int allocs = 0, wasted = 0;
		for (int group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}
		if (wasted > (int)num_possible_cpus() / 3)
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	upa = best_upa;

	int nr_units = 0;
	for (int group = 0; group < nr_groups; group++)
		nr_units += roundup(group_cnt[group], upa);
	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);
	// All groups share a single unit table; each gets a slice as long as its rounded unit count.
	unsigned int *cpu_map = ai->groups[0].cpu_map;
	for (int group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += roundup(group_cnt[group], upa);
	}
	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;
	for (int group = 0, unit = 0; group < nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		// Provisional, as if the groups lay back to back. pcpu_embed_first_chunk overwrites it
		// with the real distances.
		gi->base_offset = (unsigned long)unit * ai->unit_size;
		// nr_units serves as the fill position first and is then rounded up to whole allocations.
		// The slots added by rounding keep NR_CPUS, which marks a unit without a CPU.
		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		gi->nr_units = roundup(gi->nr_units, upa);
		unit += gi->nr_units;
	}
	return ai;
}

// Hides [start, end) of a boot chunk's map: those bits are never handed out.
void hide_range(struct pcpu_chunk_rec *chunk, int start, int end)
{
	if (start >= end)
		return;
	// Recorded like one allocation with a boundary at each end, and the hints are brought into
	// line with the map. An end equal to the map size is fine, as the boundary map has one bit
	// more.
	bitmap_set(chunk->alloc_bits, (unsigned)start, (unsigned)(end - start));
	__set_bit((unsigned long)start, chunk->boundary_bits);
	__set_bit((unsigned long)end, chunk->boundary_bits);
	pcpu_hints_after_alloc(chunk, start, end - start);
}

// Needs a variable named ai in the calling function, since it logs the whole layout before
// stopping.
#define PCPU_SETUP_BUG_ON(cond)                                                                  \
	do {                                                                                     \
		if (unlikely(cond)) {                                                            \
			pr_emerg("percpu: failed to initialize, %s\n", #cond);                   \
			pr_emerg("percpu: cpu_possible_mask=%*pb\n", cpumask_pr_args(cpu_possible_mask)); \
			dump_alloc_info(KERN_EMERG, ai);                                         \
			BUG();                                                                   \
		}                                                                                \
	} while (0)

} // namespace

// One block holds the header, the group records and the unit table, so one free releases it all.
// Only group 0 gets its table pointer here; the planner sets the others. The rounded size is
// stored for pcpu_free_alloc_info.
struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) + nr_groups * sizeof(struct pcpu_group_info),
				 __alignof__(unsigned int));
	size_t ai_size = base_size + nr_units * sizeof(unsigned int);
	void *ptr = boot_table_alloc(PAGE_ALIGN(ai_size), PAGE_SIZE);
	if (!ptr)
		return nullptr;
	struct pcpu_alloc_info *ai = (struct pcpu_alloc_info *)ptr;
	unsigned int *unit_map = (unsigned int *)((char *)ptr + base_size);
	ai->groups[0].cpu_map = unit_map;
	for (int unit = 0; unit < nr_units; unit++)
		unit_map[unit] = NR_CPUS;
	ai->nr_groups = nr_groups;
	ai->__ai_size = PAGE_ALIGN(ai_size);
	return ai;
}

void pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
	boot_table_free(ai, ai->__ai_size);
}

struct pcpu_chunk_rec *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size)
{
	// The chunk covers whole pages, and the parts outside the region are hidden. With 4 KiB pages,
	// a start 0x300 into a page and a size of 0x1000 give a two-page chunk, 0x300 hidden bytes in
	// front and 0xd00 behind.
	unsigned long aligned_addr = tmp_addr & PAGE_MASK;
	int start_offset = (int)(tmp_addr - aligned_addr);
	int region_size = ALIGN(start_offset + map_size, PAGE_SIZE);
	size_t alloc_size = sizeof(struct pcpu_chunk_rec) + BITS_TO_LONGS(region_size >> PAGE_SHIFT) * sizeof(unsigned long);
	struct pcpu_chunk_rec *chunk = (struct pcpu_chunk_rec *)memblock_alloc_or_panic(alloc_size, __func__);
	INIT_LIST_HEAD(&chunk->slot_link);
	chunk->base_addr = (void *)aligned_addr;
	chunk->hidden_head_bytes = start_offset;
	chunk->hidden_tail_bytes = region_size - start_offset - map_size;
	chunk->unit_page_count = region_size >> PAGE_SHIFT;
	int map_bits = pcpu_chunk_map_bits(chunk);
	chunk->alloc_bits = (unsigned long *)memblock_alloc_or_panic(BITS_TO_LONGS(map_bits) * sizeof(unsigned long), __func__);
	chunk->boundary_bits =
		(unsigned long *)memblock_alloc_or_panic(BITS_TO_LONGS(map_bits + 1) * sizeof(unsigned long), __func__);
	chunk->block_hints = (struct pcpu_block_hints *)memblock_alloc_or_panic(
		chunk->unit_page_count * sizeof(struct pcpu_block_hints), __func__);
	pcpu_init_md_blocks(chunk);

	// Boot memory is already there, so the pages count as populated from the start and pcpu_alloc
	// never has to map any for this chunk.
	chunk->is_boot_chunk = true;
	bitmap_fill(chunk->populated_bits, (unsigned)chunk->unit_page_count);
	chunk->populated_count = chunk->unit_page_count;
	chunk->empty_populated_count = chunk->unit_page_count;
	chunk->free_byte_count = map_size;

	// The hidden bytes at either end were never counted free.
	if (chunk->hidden_head_bytes)
		hide_range(chunk, 0, chunk->hidden_head_bytes / PCPU_MIN_ALLOC_SIZE);
	// The hidden ranges are marked after the maps and hints are set up, because hiding updates
	// both.
	if (chunk->hidden_tail_bytes)
		hide_range(chunk, (start_offset + map_size) / PCPU_MIN_ALLOC_SIZE, map_bits);
	return chunk;
}

void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON(offset_in_page(__per_cpu_start));
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
	PCPU_SETUP_BUG_ON(!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE));

	unsigned long *group_offsets = (unsigned long *)memblock_alloc_or_panic(ai->nr_groups * sizeof(unsigned long),
										 "pcpu_setup_first_chunk");
	size_t *group_sizes = (size_t *)memblock_alloc_or_panic(ai->nr_groups * sizeof(size_t), "pcpu_setup_first_chunk");
	unsigned int *unit_map = (unsigned int *)memblock_alloc_or_panic(nr_cpu_ids * sizeof(unsigned int),
									  "pcpu_setup_first_chunk");
	unsigned long *unit_off = (unsigned long *)memblock_alloc_or_panic(nr_cpu_ids * sizeof(unsigned long),
									    "pcpu_setup_first_chunk");
	// UINT_MAX means no unit yet. It lets the loop below catch a CPU listed twice, and the check
	// after it catch a possible CPU that was left out.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = UINT_MAX;
	percpu_lowest_unit_cpu = NR_CPUS;
	percpu_highest_unit_cpu = NR_CPUS;

	int unit = 0;
	// The step runs after group has been advanced, so groups[group - 1] is the group just finished
	// and unit is the number of units before the current one.
	for (int group = 0; group < ai->nr_groups; group++, unit += ai->groups[group - 1].nr_units) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		group_offsets[group] = gi->base_offset;
		// Offsets and sizes are kept for later chunks, whose virtual areas are requested with the
		// same spacing.
		group_sizes[group] = gi->nr_units * ai->unit_size;
		for (int i = 0; i < gi->nr_units; i++) {
			unsigned int cpu = gi->cpu_map[i];
			if (cpu == NR_CPUS)
				continue;
			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != UINT_MAX);
			unit_map[cpu] = (unsigned int)(unit + i);
			unit_off[cpu] = gi->base_offset + i * ai->unit_size;
			// NR_CPUS stands for none chosen yet. The two CPUs found here bound the address range
			// that TLB flushes cover.
			if (percpu_lowest_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[percpu_lowest_unit_cpu])
				percpu_lowest_unit_cpu = cpu;
			if (percpu_highest_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[percpu_highest_unit_cpu])
				percpu_highest_unit_cpu = cpu;
		}
	}
	percpu_unit_count = unit;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		PCPU_SETUP_BUG_ON(unit_map[cpu] == UINT_MAX);

	if (!quiet_layout)
		dump_alloc_info(KERN_DEBUG, ai);

	percpu_group_count = ai->nr_groups;
	percpu_group_offsets = group_offsets;
	percpu_group_sizes = group_sizes;
	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		percpu_unit_map[cpu] = (int)unit_map[cpu];
	boot_table_free(unit_map, nr_cpu_ids * sizeof(unsigned int));
	pcpu_unit_offsets = unit_off;
	percpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
	percpu_unit_size = percpu_unit_pages << PAGE_SHIFT;
	percpu_atom_size = ai->atom_size;
	// The populated bitmap, one bit per unit page, is stored behind the record, so the record's
	// size depends on the unit size.
	percpu_chunk_size = sizeof(struct pcpu_chunk_rec) + BITS_TO_LONGS(percpu_unit_pages) * sizeof(unsigned long);
	// The slot number grows with the bit length of the free size, and the last list is kept for
	// fully free chunks. If the base shift were 5, a 128 KiB unit would give 18 - 5 + 2 + 2, or 17
	// lists.
	percpu_slot_count = max(fls((unsigned int)percpu_unit_size) - PCPU_SLOT_BASE_SHIFT + 2, 1) + 2;
	percpu_slots = (struct list_head *)memblock_alloc_or_panic(percpu_slot_count * sizeof(percpu_slots[0]),
								   "pcpu_setup_first_chunk");
	for (int i = 0; i < percpu_slot_count; i++)
		INIT_LIST_HEAD(&percpu_slots[i]);

	// The dynamic region starts on a 4-byte boundary right after the static section.
	size_t static_size = ALIGN(ai->static_size, PCPU_MIN_ALLOC_SIZE);
	// Rounding up the static part is paid for by the dynamic region, so the total stays the same:
	// a static size of 5001 is rounded to 5004 and the dynamic region loses 3 bytes.
	size_t dyn_size = ai->dyn_size - (static_size - ai->static_size);
	unsigned long tmp_addr = (unsigned long)base_addr + static_size;
	if (ai->reserved_size) {
		percpu_reserved_chunk = pcpu_alloc_first_chunk(tmp_addr, (int)ai->reserved_size);
		tmp_addr += ai->reserved_size;
	}
	percpu_first_chunk = pcpu_alloc_first_chunk(tmp_addr, (int)dyn_size);

	// Only the first chunk's empty pages count. The reserved chunk is not put on a slot list
	// either, so ordinary searches do not reach it.
	percpu_empty_pop_pages = percpu_first_chunk->empty_populated_count;
	pcpu_chunk_reslot(percpu_first_chunk, -1);
	// Counts the static and reserved pages of a unit along with the dynamic ones.
	percpu_populated_pages += (int)(size_sum >> PAGE_SHIFT);
	pcpu_base_addr = base_addr;
}

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn, pcpu_fc_alloc_fn_t *alloc_fn,
			   pcpu_fc_free_fn_t *free_fn)
{
	struct pcpu_alloc_info *ai = plan_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t areas_size = PAGE_ALIGN(ai->nr_groups * sizeof(void *));
	void *base = (void *)ULONG_MAX;
	unsigned long max_distance;
	int highest_group = 0, rc = 0;
	// The table starts zeroed, which tells the error path below which groups already have an area.
	void **areas = (void **)boot_table_alloc(areas_size, SMP_CACHE_BYTES);
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}

	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;
		// Passes the group's first real CPU to the allocator callback, skipping unused units.
		for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);
		void *ptr = alloc_fn(cpu, gi->nr_units * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		base = min(ptr, base);
		if (ptr > areas[highest_group])
			highest_group = group;
	}
	// Measured from the lowest area to the end of the highest one. Later chunks repeat this spread
	// in vmalloc space, so a large value makes them hard to place; it is only warned about and
	// setup goes on.
	max_distance = (unsigned long)areas[highest_group] - (unsigned long)base +
		       ai->unit_size * ai->groups[highest_group].nr_units;
	if (max_distance > vmalloc_total * 3 / 4)
		pr_warn("percpu: max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
			vmalloc_total);

	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		char *ptr = (char *)areas[group];
		for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			unsigned int cpu = gi->cpu_map[i];
			// A unit without a CPU is given back whole. A used unit gives back what lies beyond
			// the static, reserved and dynamic parts.
			if (cpu == NR_CPUS) {
				free_fn(ptr, ai->unit_size);
				continue;
			}
			// Each CPU's copy as it stands: the section itself until now, on the
			// host the copy the port gave it.
			memcpy(ptr, __per_cpu_start + per_cpu_offset(cpu), ai->static_size);
			free_fn(ptr + size_sum, ai->unit_size - size_sum);
		}
	}
	// Offsets count from the lowest area, so none is negative, whatever order the areas were
	// allocated in.
	for (int group = 0; group < ai->nr_groups; group++)
		ai->groups[group].base_offset = (unsigned long)areas[group] - (unsigned long)base;

	if (!quiet_layout)
		pr_info("percpu: Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", PFN_DOWN(size_sum), ai->static_size,
			ai->reserved_size, ai->dyn_size, ai->unit_size);
	pcpu_setup_first_chunk(ai, base);
	// On success the areas stay, but the plan and the area table are still released: setup has
	// copied what it needs from them.
	goto out_free;

out_free_areas:
	for (int group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			free_fn(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
	pcpu_free_alloc_info(ai);
	if (areas)
		boot_table_free(areas, areas_size);
	return rc;
}

void *pcpu_boot_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
	(void)cpu;
#ifdef PHYS_OFFSET
	phys_addr_t linear_start = PHYS_OFFSET;
#else
	phys_addr_t linear_start = 0;
#endif
	return memblock_alloc_try_nid(size, align, linear_start, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

void pcpu_boot_fc_free(void *ptr, size_t size)
{
	memblock_free(__pa(ptr), size);
}

namespace {

// No distance function is passed, so all CPUs form one group, and failure stops the boot.
void setup_areas(pcpu_fc_alloc_fn_t *alloc_fn, pcpu_fc_free_fn_t *free_fn)
{
	int rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr, alloc_fn,
					free_fn);
	if (rc < 0)
		panic("Failed to initialize percpu areas.");
	// The offset turns a linked address into a CPU's copy, and must match addr_to_ptr in the
	// allocator. It is written only after the units are filled, because the copy step uses the
	// previous offsets to find its source.
	unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		__per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}

} // namespace

void setup_per_cpu_areas(void)
{
	setup_areas(pcpu_boot_fc_alloc, pcpu_boot_fc_free);
}

#ifdef OMBRI_HOST
namespace {

void *host_fc_alloc(unsigned int cpu, size_t size, size_t align) { return boot_table_alloc(size, align); }
// Trimmed parts are kept: they lie inside a larger heap block and have no heap pointer in front of
// them for boot_table_free to read.
void host_fc_free(void *ptr, size_t size) {}

} // namespace

// The host port's areas, once per process and for every CPU number a test may play: the
// layout is the image's, the units come from the host heap and outlive every RAM window.
void pcpu_host_boot(void)
{
	// The CPU count and mask are widened for the layout only and put back afterwards, so tests see
	// their own values while each CPU number already has a unit.
	unsigned int saved_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask;
	nr_cpu_ids = NR_CPUS;
	cpumask_setall(&__cpu_possible_mask);
	// Stays set for the whole setup, so the temporary tables are freed to the same heap they came
	// from.
	boot_tables_on_host_heap = quiet_layout = true;
	setup_areas(host_fc_alloc, host_fc_free);
	boot_tables_on_host_heap = quiet_layout = false;
	nr_cpu_ids = saved_ids;
	__cpu_possible_mask = saved_possible;
	// Taken before any allocation, so pcpu_host_reset returns to untouched boot chunks.
	pcpu_host_snapshot();
}
#endif

// Until this runs no allocation or free queues the balance work.
int pcpu_enable_async_work(void)
{
	percpu_async_ready = true;
	return 0;
}
subsys_initcall(pcpu_enable_async_work);

// Only the embedding allocator exists: there is nothing to choose.
static int __init percpu_alloc_setup(char *str)
{
	// The parameter given without a value arrives as null. Any value is reported as unknown and
	// otherwise ignored.
	if (!str)
		return -EINVAL;
	pr_warn("percpu: unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);
