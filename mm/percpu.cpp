// The per-CPU allocator: areas that exist once per possible CPU, at the same offset in
// every CPU's unit of a chunk. The first chunk (laid out at boot) holds the static
// variables, the reserved region and the first dynamic region; later chunks are kernel
// virtual ranges whose pages are mapped when an allocation first needs them. Atomic
// requests use only populated pages; the balance work keeps a few empty ones ready and
// gives fully free surplus chunks back.
//
// Lock order: percpu_alloc_mutex, then percpu_lock.
#include <asm/pgtable-prot.h>
#include <asm/tlbflush.h>
#include <ombri/bitmap.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/slub_def.h>
#include <ombri/mmzone.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>

#include "percpu_internal.h"

#define TRACE_EVENT_CREATE
#include "percpu_trace.h"

// Hands out zeroed areas with one copy per possible CPU and takes them back. An allocation
// reserves bits in a chunk's map under percpu_lock; a caller that may sleep also holds
// percpu_alloc_mutex and backs the pages before the address becomes a pointer relative to
// __per_cpu_start. A free reverses that conversion to find the chunk. Either may queue
// pcpu_balance_workfn, which destroys surplus chunks and stocks empty pages. The boot setup must
// publish the unit layout and the first chunk before an allocation can succeed. A host build can
// also save the boot chunks and put them back.
unsigned long __per_cpu_offset[NR_CPUS];

DEFINE_SPINLOCK(percpu_lock);
// Chunks are listed by how much room they have. The search in pcpu_alloc starts at the slot for
// the request size and goes up; the last slot is where the allocator and the balance work look for
// fully free chunks.
struct list_head *percpu_slots;
int percpu_slot_count;
struct pcpu_chunk_rec *percpu_first_chunk;
struct pcpu_chunk_rec *percpu_reserved_chunk;
void *pcpu_base_addr;
// Byte distance from a chunk's base_addr to each CPU's unit. Later chunks are built with the first
// chunk's group offsets, so one table serves them all.
const unsigned long *pcpu_unit_offsets;
// Unit number of each CPU, used to index percpu_page_array. Setup stores -1 for a number below
// nr_cpu_ids that is not a possible CPU.
int percpu_unit_map[NR_CPUS];
int percpu_unit_pages;
int percpu_unit_size;
int percpu_unit_count;
size_t percpu_atom_size;
const unsigned long *percpu_group_offsets;
const size_t *percpu_group_sizes;
int percpu_group_count;
unsigned int percpu_lowest_unit_cpu, percpu_highest_unit_cpu;
size_t percpu_chunk_size;
int percpu_empty_pop_pages;
int percpu_populated_pages;
bool percpu_atomic_failed;
bool percpu_async_ready;

// Held over the steps that may sleep: building, populating and destroying chunks. Since chunks are
// destroyed with it held, its holder may go on using a chunk after dropping percpu_lock.
static DEFINE_MUTEX(percpu_alloc_mutex);
DECLARE_WORK(percpu_balance_work, pcpu_balance_workfn);

namespace {

// One entry per unit page of every unit, shared by all population under the mutex.
struct page **percpu_page_array;
int percpu_warn_budget = 10;

// A request made before percpu_async_ready is set is dropped, but percpu_atomic_failed stays set,
// so the next run of the work still sees an atomic failure.
void schedule_balance(void)
{
	if (percpu_async_ready)
		queue_work(system_wq, &percpu_balance_work);
}

// Memory comes back zeroed, which chunk_new relies on for empty bitmaps. Sizes above a page go to
// vzalloc, which does not take the caller's gfp.
void *chunk_meta_alloc(size_t size, gfp_t gfp)
{
	if (WARN_ON_ONCE(slab_boot_state < SLAB_BOOT_UP))
		return nullptr;
	return size <= PAGE_SIZE ? kzalloc(size, gfp) : vzalloc(size);
}

void chunk_meta_free(void *p, size_t size)
{
	// The size picks the allocator to return to, so it must be the size given to chunk_meta_alloc.
	if (size <= PAGE_SIZE)
		kfree(p);
	else
		vfree(p);
}

size_t alloc_bits_bytes(int map_bits) { return BITS_TO_LONGS(map_bits) * sizeof(unsigned long); }
// One bit more than the allocation map: an area that ends at the end of the chunk needs a boundary
// at index map_bits.
size_t bound_bits_bytes(int map_bits) { return BITS_TO_LONGS(map_bits + 1) * sizeof(unsigned long); }

// Also unwinds a half-built chunk: the record starts zeroed, so arrays not yet allocated are null,
// which kfree and vfree accept. The virtual areas are left to chunk_destroy.
void chunk_free(struct pcpu_chunk_rec *chunk)
{
	if (!chunk)
		return;
	int map_bits = percpu_unit_pages * PCPU_BITMAP_BLOCK_BITS;
	chunk_meta_free(chunk->block_hints, percpu_unit_pages * sizeof(struct pcpu_block_hints));
	chunk_meta_free(chunk->boundary_bits, bound_bits_bytes(map_bits));
	chunk_meta_free(chunk->alloc_bits, alloc_bits_bytes(map_bits));
	chunk_meta_free(chunk, percpu_chunk_size);
}

// May sleep, so callers drop percpu_lock first. The new chunk has address space but no pages, and
// is on no slot list until the caller adds it.
struct pcpu_chunk_rec *chunk_new(gfp_t gfp)
{
	int map_bits = percpu_unit_pages * PCPU_BITMAP_BLOCK_BITS;
	struct pcpu_chunk_rec *chunk = (struct pcpu_chunk_rec *)chunk_meta_alloc(percpu_chunk_size, gfp);
	if (!chunk)
		return nullptr;
	INIT_LIST_HEAD(&chunk->slot_link);
	chunk->unit_page_count = percpu_unit_pages;
	chunk->alloc_bits = (unsigned long *)chunk_meta_alloc(alloc_bits_bytes(map_bits), gfp);
	chunk->boundary_bits = (unsigned long *)chunk_meta_alloc(bound_bits_bytes(map_bits), gfp);
	chunk->block_hints = (struct pcpu_block_hints *)chunk_meta_alloc(
		percpu_unit_pages * sizeof(struct pcpu_block_hints), gfp);
	if (!chunk->alloc_bits || !chunk->boundary_bits || !chunk->block_hints) {
		chunk_free(chunk);
		return nullptr;
	}
	pcpu_init_md_blocks(chunk);
	chunk->free_byte_count = percpu_unit_pages * (int)PAGE_SIZE;

	struct vm_struct **vms = pcpu_get_vm_areas(percpu_group_offsets, percpu_group_sizes, percpu_group_count,
						   percpu_atom_size);
	if (!vms) {
		chunk_free(chunk);
		return nullptr;
	}
	chunk->vm_areas = vms;
	// Subtracting the first group's offset gives the base that unit offsets are added to. With the
	// first area at 0x5000 and its group offset 0x1000, base_addr is 0x4000, and a unit at offset
	// 0x1000 lands on 0x5000 again.
	chunk->base_addr = (char *)vms[0]->addr - percpu_group_offsets[0];
	trace_percpu_create_chunk(chunk->base_addr);
	return chunk;
}

// Pages must have gone through pages_depopulate before this, because giving back the address range
// does not free them.
void chunk_destroy(struct pcpu_chunk_rec *chunk)
{
	trace_percpu_destroy_chunk(chunk->base_addr);
	if (chunk->vm_areas)
		pcpu_free_vm_areas(chunk->vm_areas, percpu_group_count);
	chunk_free(chunk);
}

// The pages of one unit sit side by side, so a slot's address can be passed as the page list of a
// whole run. With 8 pages per unit, page 3 of unit 2 is entry 19.
inline struct page **array_slot(unsigned int cpu, int page_idx)
{
	return &percpu_page_array[percpu_unit_map[cpu] * percpu_unit_pages + page_idx];
}

// Pages [s, e) of every unit: allocated, mapped at their unit addresses and tagged with
// the chunk. Nothing is left behind on failure.
int pages_populate(struct pcpu_chunk_rec *chunk, int s, int e, gfp_t gfp)
{
	// Allocated on first use and then kept for later calls. The mutex keeps two callers from
	// sharing its entries at once.
	if (!percpu_page_array) {
		percpu_page_array = (struct page **)chunk_meta_alloc(
			(size_t)percpu_unit_count * percpu_unit_pages * sizeof(struct page *), GFP_KERNEL);
		if (!percpu_page_array)
			return -ENOMEM;
	}
	unsigned int cpu, tcpu;
	for_each_possible_cpu(cpu) {
		for (int i = s; i < e; i++) {
			struct page *page = alloc_pages(gfp | __GFP_HIGHMEM, 0);
			*array_slot(cpu, i) = page;
			if (page)
				continue;
			// This CPU got pages s to i-1, so the index steps back over those; with s=2 and a
			// failure at 4, pages 3 and 2 are freed. The CPUs before it hold full runs and are
			// freed next.
			while (--i >= s)
				__free_page(*array_slot(cpu, i));
			for_each_possible_cpu(tcpu) {
				if (tcpu == cpu)
					break;
				for (int j = s; j < e; j++)
					__free_page(*array_slot(tcpu, j));
			}
			return -ENOMEM;
		}
	}
	for_each_possible_cpu(cpu) {
		unsigned long addr = pcpu_chunk_addr(chunk, cpu, s);
		if (map_kernel_range_noflush(addr, (unsigned long)(e - s) << PAGE_SHIFT, PAGE_KERNEL, array_slot(cpu, s)) < 0) {
			// Unmaps up to and including the CPU that failed, as its range may be partly mapped.
			// The flush comes before the pages are freed, so that no stale translation reaches a
			// page already in other use.
			for_each_possible_cpu(tcpu) {
				unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, tcpu, s), (unsigned long)(e - s) << PAGE_SHIFT);
				if (tcpu == cpu)
					break;
			}
			flush_tlb_kernel_range(pcpu_chunk_addr(chunk, percpu_lowest_unit_cpu, s),
					       pcpu_chunk_addr(chunk, percpu_highest_unit_cpu, e));
			for_each_possible_cpu(tcpu)
				for (int j = s; j < e; j++)
					__free_page(*array_slot(tcpu, j));
			return -ENOMEM;
		}
	}
	// addr_to_chunk reads this tag to get from an address back to its chunk.
	for_each_possible_cpu(cpu)
		for (int i = s; i < e; i++)
			(*array_slot(cpu, i))->index = (unsigned long)chunk;
	return 0;
}

void pages_depopulate(struct pcpu_chunk_rec *chunk, int s, int e)
{
	unsigned int cpu;
	// Pages are looked up while still mapped, since the page tables are where they are recorded.
	// Unmap, flush and free must then follow in this order.
	for_each_possible_cpu(cpu)
		for (int i = s; i < e; i++)
			*array_slot(cpu, i) = vmalloc_to_page((const void *)pcpu_chunk_addr(chunk, cpu, i));
	for_each_possible_cpu(cpu)
		unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, s), (unsigned long)(e - s) << PAGE_SHIFT);
	flush_tlb_kernel_range(pcpu_chunk_addr(chunk, percpu_lowest_unit_cpu, s),
			       pcpu_chunk_addr(chunk, percpu_highest_unit_cpu, e));
	for_each_possible_cpu(cpu)
		for (int i = s; i < e; i++)
			if (*array_slot(cpu, i))
				__free_page(*array_slot(cpu, i));
}

// Walks the unpopulated (or populated) page runs of [start, end) of a chunk.
template <typename Fn>
int for_each_page_run(struct pcpu_chunk_rec *chunk, int start, int end, bool populated, Fn fn)
{
	// Both ends of a run are found before fn is called, so fn may change the bits of that run.
	// With pages 0, 1 and 4 of [0, 6) populated, the unpopulated runs are [2, 4) and [5, 6). A
	// nonzero result from fn ends the walk and is returned.
	unsigned long s = (unsigned long)start, e = (unsigned long)end;
	while (s < e) {
		unsigned long rs = populated ? find_next_bit(chunk->populated_bits, e, s)
					     : find_next_zero_bit(chunk->populated_bits, e, s);
		if (rs >= e)
			break;
		unsigned long re = populated ? find_next_zero_bit(chunk->populated_bits, e, rs)
					     : find_next_bit(chunk->populated_bits, e, rs);
		int err = fn((int)rs, (int)re);
		if (err)
			return err;
		s = re;
	}
	return 0;
}

// The chunk that holds a per-CPU address of this CPU's unit.
struct pcpu_chunk_rec *addr_to_chunk(void *addr)
{
	// The boot chunks are matched by address range, because their pages carry no chunk tag. The
	// hidden bytes are left out of the range: the two chunks can share a page, and only one of
	// them owns the address.
	struct pcpu_chunk_rec *boot[2] = {percpu_reserved_chunk, percpu_first_chunk};
	for (struct pcpu_chunk_rec *c : boot) {
		if (!c)
			continue;
		unsigned long first = (unsigned long)c->base_addr + (unsigned long)c->hidden_head_bytes;
		unsigned long last = (unsigned long)c->base_addr + ((unsigned long)c->unit_page_count << PAGE_SHIFT) -
				     (unsigned long)c->hidden_tail_bytes;
		if ((unsigned long)addr >= first && (unsigned long)addr < last)
			return c;
	}
	// The address lacks a CPU offset and may not be mapped itself. Any possible CPU's unit would
	// do, as pages_populate tags the pages of all units alike.
	addr = (char *)addr + pcpu_unit_offsets[raw_smp_processor_id()];
	struct page *page = vmalloc_to_page(addr);
	return page ? (struct pcpu_chunk_rec *)page->index : nullptr;
}

// Moves an address from the unit base to the linked section, so that adding __per_cpu_offset[cpu]
// gives that CPU's copy. An address 0x100 past pcpu_base_addr becomes __per_cpu_start + 0x100.
inline void __percpu *addr_to_ptr(void *addr)
{
	return (void *)((unsigned long)addr - (unsigned long)pcpu_base_addr + (unsigned long)__per_cpu_start);
}

inline void *ptr_to_addr(void __percpu *ptr)
{
	return (void *)((unsigned long)ptr + (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start);
}

void __percpu *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	// A mask that lacks any bit of GFP_KERNEL counts as atomic: such a caller takes no mutex and
	// gets no pages populated for it.
	bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	bool do_warn = !(gfp & __GFP_NOWARN);
	const char *err = nullptr;
	struct pcpu_chunk_rec *chunk = nullptr;
	int off = -1, bit_align, bits;
	unsigned long flags;

	// From here on sizes are whole map bits. With a 4-byte minimum, a request for 6 bytes becomes
	// 8 and takes two bits. A size of zero stays zero and is refused below.
	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
	if (!size || size > PCPU_MAX_ALLOC_SIZE || align > PCPU_MAX_ALIGN || (align & (align - 1))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}
	// Nothing to allocate from before the first chunk is laid out.
	if (!percpu_first_chunk)
		return nullptr;
	bits = (int)(size >> PCPU_MIN_ALLOC_SHIFT);
	bit_align = (int)(align >> PCPU_MIN_ALLOC_SHIFT);

	if (!is_atomic)
		mutex_lock(&percpu_alloc_mutex);
	spin_lock_irqsave(&percpu_lock, flags);

	// The reserved chunk is on no slot list, so this is the one way to it, and a failure here does
	// not fall back to other chunks. If none was laid out, a reserved request takes the ordinary
	// search.
	if (reserved && percpu_reserved_chunk) {
		chunk = percpu_reserved_chunk;
		off = pcpu_fit_find(chunk, bits, (size_t)bit_align, is_atomic);
		if (off >= 0)
			off = pcpu_area_alloc(chunk, bits, (size_t)bit_align, off);
		if (off < 0) {
			spin_unlock_irqrestore(&percpu_lock, flags);
			err = "alloc from reserved chunk failed";
			goto fail;
		}
		goto area_found;
	}

	for (;;) {
		for (int slot = pcpu_size_to_slot((int)size); slot < percpu_slot_count; slot++) {
			struct pcpu_chunk_rec *c, *next;
			// The safe form is needed because a chunk can be moved to another list while the loop
			// stands on it.
			list_for_each_entry_safe(c, next, &percpu_slots[slot], slot_link) {
				int at = pcpu_fit_find(c, bits, (size_t)bit_align, is_atomic);
				if (at < 0) {
					// A chunk in a low slot that could not serve the request is parked in slot 0,
					// so later searches that start higher do not try it again.
					if (slot < PCPU_SLOT_FAIL_THRESHOLD && c != percpu_reserved_chunk)
						list_move(&c->slot_link, &percpu_slots[0]);
					continue;
				}
				off = pcpu_area_alloc(c, bits, (size_t)bit_align, at);
				if (off >= 0) {
					chunk = c;
					goto area_found;
				}
			}
		}
		// Building a chunk may sleep, so the spinlock goes first; the mutex still keeps other
		// builders out.
		spin_unlock_irqrestore(&percpu_lock, flags);
		if (is_atomic) {
			err = "atomic alloc failed, no space left";
			goto fail;
		}
		// If a chunk became fully free since the search, the search is repeated instead of
		// building another.
		if (list_empty(&percpu_slots[percpu_slot_count - 1])) {
			struct pcpu_chunk_rec *fresh = chunk_new(pcpu_gfp);
			if (!fresh) {
				err = "failed to allocate new chunk";
				goto fail;
			}
			spin_lock_irqsave(&percpu_lock, flags);
			list_add(&fresh->slot_link, &percpu_slots[pcpu_chunk_slot(fresh)]);
		} else {
			spin_lock_irqsave(&percpu_lock, flags);
		}
	}

area_found:
	spin_unlock_irqrestore(&percpu_lock, flags);
	if (!is_atomic) {
		// The area may straddle pages. With 4096-byte pages, offset 4092 and size 8 give pages 0
		// up to but not including 2. Runs already populated are skipped.
		int ps = off >> PAGE_SHIFT, pe = (int)PFN_UP((unsigned long)off + size);
		int ret = for_each_page_run(chunk, ps, pe, false, [&](int rs, int re) {
			WARN_ON(chunk->is_boot_chunk);
			int e = pages_populate(chunk, rs, re, pcpu_gfp);
			if (e)
				return e;
			spin_lock_irqsave(&percpu_lock, flags);
			pcpu_chunk_populated(chunk, rs, re);
			spin_unlock_irqrestore(&percpu_lock, flags);
			return 0;
		});
		// Only the reservation is undone. Runs populated before the failure stay with the chunk
		// for later requests.
		if (ret) {
			spin_lock_irqsave(&percpu_lock, flags);
			pcpu_area_free(chunk, off);
			spin_unlock_irqrestore(&percpu_lock, flags);
			err = "failed to populate";
			goto fail;
		}
		mutex_unlock(&percpu_alloc_mutex);
	}
	if (percpu_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
		schedule_balance();
	{
		// Pages of a fresh area may hold data from an earlier user, so each CPU's copy is cleared.
		// By now its pages are populated on either path.
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + (unsigned long)off), 0, size);
	}
	{
		void __percpu *ptr = addr_to_ptr((char *)chunk->base_addr + off);
		trace_percpu_alloc_percpu(reserved, is_atomic, size, align, chunk->base_addr, off, ptr);
		return ptr;
	}

fail:
	trace_percpu_alloc_percpu_fail(reserved, is_atomic, size, align);
	// Atomic failures are not logged here. The budget drops with each warning, and the tenth also
	// announces that warnings stop.
	if (!is_atomic && do_warn && percpu_warn_budget > 0) {
		pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
		dump_stack();
		if (!--percpu_warn_budget)
			pr_info("percpu: limit reached, disable warning\n");
	}
	// An atomic caller cannot populate pages itself, so it leaves a flag that makes the work add a
	// full batch.
	if (is_atomic) {
		percpu_atomic_failed = true;
		schedule_balance();
	} else {
		mutex_unlock(&percpu_alloc_mutex);
	}
	return nullptr;
}

// Populates up to nr unpopulated pages of chunks in slots that can still take small
// requests; returns what is left to do.
int balance_populate(int nr)
{
	const gfp_t gfp = GFP_KERNEL | __GFP_NOWARN;
	int first_slot = percpu_unit_size == (int)PAGE_SIZE ? percpu_slot_count - 1 : pcpu_size_to_slot(PAGE_SIZE);
	for (int slot = first_slot; slot < percpu_slot_count && nr > 0; slot++) {
		struct pcpu_chunk_rec *chunk = nullptr, *c;
		unsigned long flags;
		spin_lock_irqsave(&percpu_lock, flags);
		// The chosen chunk is used after the lock is dropped; the mutex, held by the caller, keeps
		// it from being destroyed.
		list_for_each_entry(c, &percpu_slots[slot], slot_link) {
			if (c->populated_count < c->unit_page_count) {
				chunk = c;
				break;
			}
		}
		spin_unlock_irqrestore(&percpu_lock, flags);
		if (!chunk)
			continue;
		int ret = for_each_page_run(chunk, 0, chunk->unit_page_count, false, [&](int rs, int re) {
			// With nr at 4 and runs [2, 5) and [7, 10), the first takes three pages and the second
			// only page 7. The result 1 then stops the walk.
			int n = min(re - rs, nr);
			if (pages_populate(chunk, rs, rs + n, gfp))
				return -ENOMEM;
			spin_lock_irqsave(&percpu_lock, flags);
			pcpu_chunk_populated(chunk, rs, rs + n);
			spin_unlock_irqrestore(&percpu_lock, flags);
			nr -= n;
			return nr ? 0 : 1;
		});
		if (ret < 0)
			return -1;
		// Starts over from the first slot, as the same list may hold another chunk with gaps. It
		// ends because each round either fills a chunk or brings nr to zero.
		slot = first_slot - 1;
	}
	return nr;
}

} // namespace

unsigned long pcpu_chunk_addr(const struct pcpu_chunk_rec *chunk, unsigned int cpu, int page_idx)
{
	return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] + ((unsigned long)page_idx << PAGE_SHIFT);
}

void pcpu_balance_workfn(struct work_struct *work)
{
	(void)work;
	LIST_HEAD(to_free);
	struct list_head *free_head = &percpu_slots[percpu_slot_count - 1];
	unsigned long flags;

	mutex_lock(&percpu_alloc_mutex);
	spin_lock_irqsave(&percpu_lock, flags);
	struct pcpu_chunk_rec *chunk, *next;
	list_for_each_entry_safe(chunk, next, free_head, slot_link) {
		WARN_ON(chunk->is_boot_chunk);
		// The first fully free chunk is kept, so that the next allocation need not build one. The
		// rest leave the slot lists under the lock, which hides them from searches before they are
		// taken apart.
		if (chunk == list_first_entry(free_head, struct pcpu_chunk_rec, slot_link))
			continue;
		list_move(&chunk->slot_link, &to_free);
	}
	spin_unlock_irqrestore(&percpu_lock, flags);

	list_for_each_entry_safe(chunk, next, &to_free, slot_link) {
		for_each_page_run(chunk, 0, chunk->unit_page_count, true, [&](int rs, int re) {
			pages_depopulate(chunk, rs, re);
			spin_lock_irqsave(&percpu_lock, flags);
			pcpu_chunk_depopulated(chunk, rs, re);
			spin_unlock_irqrestore(&percpu_lock, flags);
			return 0;
		});
		chunk_destroy(chunk);
	}

	for (;;) {
		int nr;
		// After an atomic failure a full batch is added whatever the count says. Otherwise the
		// stock is topped up: if the high mark were 4 and one page were empty, nr would be 3.
		if (percpu_atomic_failed) {
			nr = PCPU_EMPTY_POP_PAGES_HIGH;
			percpu_atomic_failed = false;
		} else {
			nr = clamp(PCPU_EMPTY_POP_PAGES_HIGH - percpu_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
		}
		nr = balance_populate(nr);
		// Zero means done and -1 means out of memory. A positive rest means no listed chunk had
		// gaps left, so a new one is built and the loop tries again.
		if (nr <= 0)
			break;
		struct pcpu_chunk_rec *fresh = chunk_new(GFP_KERNEL | __GFP_NOWARN);
		if (!fresh)
			break;
		spin_lock_irqsave(&percpu_lock, flags);
		list_add(&fresh->slot_link, &percpu_slots[pcpu_chunk_slot(fresh)]);
		spin_unlock_irqrestore(&percpu_lock, flags);
	}
	mutex_unlock(&percpu_alloc_mutex);
}

void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	return pcpu_alloc(size, align, false, gfp);
}

void __percpu *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, false, GFP_KERNEL);
}

void __percpu *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, true, GFP_KERNEL);
}

// A null pointer is ignored. No mutex is taken, so giving memory back is left to the work.
void free_percpu(void __percpu *ptr)
{
	if (!ptr)
		return;
	void *addr = ptr_to_addr(ptr);
	unsigned long flags;
	bool need_balance = false;
	spin_lock_irqsave(&percpu_lock, flags);
	struct pcpu_chunk_rec *chunk = addr_to_chunk(addr);
	if (WARN_ON_ONCE(!chunk)) {
		spin_unlock_irqrestore(&percpu_lock, flags);
		return;
	}
	// Read under the lock for the trace below: once it is released, the work may destroy a chunk
	// that became fully free.
	void *base = chunk->base_addr;
	int off = (int)((char *)addr - (char *)base);
	pcpu_area_free(chunk, off);
	// One fully free chunk is worth keeping, so the work is queued only if another is there too. A
	// boot chunk starts with less than a unit free and does not match.
	if (chunk->free_byte_count == percpu_unit_size) {
		struct pcpu_chunk_rec *pos;
		list_for_each_entry(pos, &percpu_slots[percpu_slot_count - 1], slot_link)
			if (pos != chunk) {
				need_balance = true;
				break;
			}
	}
	spin_unlock_irqrestore(&percpu_lock, flags);
	trace_percpu_free_percpu(base, off, ptr);
	if (need_balance)
		schedule_balance();
}

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
	void *base = (void *)__per_cpu_start;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		void *start = (char *)base + per_cpu_offset(cpu);
		if ((void *)addr >= start && (void *)addr < (char *)start + static_size) {
			if (can_addr)
				*can_addr = addr - (unsigned long)start + (unsigned long)base + per_cpu_offset(0);
			return true;
		}
	}
	return false;
}

bool is_kernel_percpu_address(unsigned long addr) { return __is_kernel_percpu_address(addr, nullptr); }

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	bool in_first = false;
	unsigned long first_low = pcpu_chunk_addr(percpu_first_chunk, percpu_lowest_unit_cpu, 0);
	unsigned long first_high = pcpu_chunk_addr(percpu_first_chunk, percpu_highest_unit_cpu, percpu_unit_pages);
	if ((unsigned long)addr >= first_low && (unsigned long)addr < first_high) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			void *start = (void *)pcpu_chunk_addr(percpu_first_chunk, cpu, 0);
			if (addr >= start && addr < (char *)start + percpu_unit_size) {
				in_first = true;
				break;
			}
		}
	}
	if (in_first)
		return __pa(addr);
	struct page *page = vmalloc_to_page(addr);
	return page ? PFN_PHYS(page_to_pfn(page)) + ((unsigned long)addr & ~PAGE_MASK) : 0;
}

// percpu_populated_pages counts the pages of a single unit, hence the multiplication.
unsigned long pcpu_nr_pages(void) { return (unsigned long)percpu_populated_pages * (unsigned long)percpu_unit_count; }

#ifdef OMBRI_HOST
namespace {

// The boot chunks as the host port laid them out, before any test allocated.
struct boot_chunk_state {
	unsigned long alloc_bits[BITS_TO_LONGS(64 * PCPU_BITMAP_BLOCK_BITS)];
	unsigned long boundary_bits[BITS_TO_LONGS(64 * PCPU_BITMAP_BLOCK_BITS + 1)];
	struct pcpu_block_hints block_hints[64];
	struct pcpu_block_hints chunk_hints;
	int free_byte_count, empty_populated_count;
} boot_state[2];
int boot_empty_pop_pages, boot_populated_pages;

void chunk_state_copy(struct pcpu_chunk_rec *chunk, struct boot_chunk_state *st, bool save)
{
	if (!chunk)
		return;
	int map_bits = pcpu_chunk_map_bits(chunk);
	// The save buffers are sized for 64 pages per unit, so a larger chunk would overrun them.
	BUG_ON(chunk->unit_page_count > 64);
	size_t ab = BITS_TO_LONGS(map_bits) * sizeof(long), bb = BITS_TO_LONGS(map_bits + 1) * sizeof(long);
	size_t hb = chunk->unit_page_count * sizeof(struct pcpu_block_hints);
	// One routine serves both directions, so that save and restore cover the same fields. The
	// populated bits are left out, since boot chunks start fully populated.
	auto copy = [save](void *live, void *kept, size_t n) {
		if (save)
			memcpy(kept, live, n);
		else
			memcpy(live, kept, n);
	};
	copy(chunk->alloc_bits, st->alloc_bits, ab);
	copy(chunk->boundary_bits, st->boundary_bits, bb);
	copy(chunk->block_hints, st->block_hints, hb);
	copy(&chunk->chunk_hints, &st->chunk_hints, sizeof(st->chunk_hints));
	copy(&chunk->free_byte_count, &st->free_byte_count, sizeof(st->free_byte_count));
	copy(&chunk->empty_populated_count, &st->empty_populated_count, sizeof(st->empty_populated_count));
}

} // namespace

void pcpu_host_snapshot(void)
{
	chunk_state_copy(percpu_first_chunk, &boot_state[0], true);
	chunk_state_copy(percpu_reserved_chunk, &boot_state[1], true);
	boot_empty_pop_pages = percpu_empty_pop_pages;
	boot_populated_pages = percpu_populated_pages;
}

// Chunks built since boot lived in the RAM window being reset: they are dropped, not
// freed, and the boot chunks forget every allocation made since.
void pcpu_host_reset(void)
{
	chunk_state_copy(percpu_first_chunk, &boot_state[0], false);
	chunk_state_copy(percpu_reserved_chunk, &boot_state[1], false);
	for (int i = 0; i < percpu_slot_count; i++)
		INIT_LIST_HEAD(&percpu_slots[i]);
	INIT_LIST_HEAD(&percpu_first_chunk->slot_link);
	// The slot follows from the chunk's free space, so the counts must be restored before this.
	list_add(&percpu_first_chunk->slot_link, &percpu_slots[pcpu_chunk_slot(percpu_first_chunk)]);
	percpu_empty_pop_pages = boot_empty_pop_pages;
	percpu_populated_pages = boot_populated_pages;
	percpu_atomic_failed = false;
	percpu_async_ready = false;
	// The array came from memory that is being reset; pages_populate allocates it anew when
	// needed.
	percpu_page_array = nullptr;
	percpu_warn_budget = 10;
}
#endif
