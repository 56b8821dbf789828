// PLACEHOLDER: see include/ombri/memblock.h.
#include <ombri/memblock.h>
#include <ombri/kernel.h>
#include <ombri/string.h>
#include <ombri/errno.h>
#ifdef OMBRI_HOST
#include <asm/host.h>
#endif

struct memblock memblock;

namespace {

// The end of a range, clamped so that a range reaching the top of the address space does
// not wrap.
phys_addr_t range_end(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end;
	return __builtin_add_overflow(base, size, &end) ? ~(phys_addr_t)0 : end;
}

void remove_at(struct memblock_type *t, unsigned long i)
{
	memmove(&t->regions[i], &t->regions[i + 1], (t->cnt - i - 1) * sizeof(t->regions[0]));
	t->cnt--;
}

int insert_at(struct memblock_type *t, unsigned long i, phys_addr_t base, phys_addr_t size, unsigned long flags)
{
	if (t->cnt >= INIT_MEMBLOCK_REGIONS)
		return -ENOMEM;
	memmove(&t->regions[i + 1], &t->regions[i], (t->cnt - i) * sizeof(t->regions[0]));
	t->regions[i] = {base, size, flags};
	t->cnt++;
	return 0;
}

// Cuts [base, end) out of the table, splitting a region that contains it.
int cut(struct memblock_type *t, phys_addr_t base, phys_addr_t end)
{
	for (unsigned long i = 0; i < t->cnt;) {
		struct memblock_region *r = &t->regions[i];
		phys_addr_t rb = r->base, re = range_end(r->base, r->size);
		if (re <= base || rb >= end) {
			i++;
			continue;
		}
		if (rb < base && re > end) {
			if (insert_at(t, i + 1, end, re - end, r->flags))
				return -ENOMEM;
			t->regions[i].size = base - rb;
			return 0;
		}
		if (rb < base) {
			r->size = base - rb;
			i++;
		} else if (re > end) {
			r->size = re - end;
			r->base = end;
			i++;
		} else {
			remove_at(t, i);
		}
	}
	return 0;
}

// Adds [base, end) with flags, merging with neighbours of the same flags.
int add_range(struct memblock_type *t, phys_addr_t base, phys_addr_t size, unsigned long flags)
{
	if (!size)
		return 0;
	phys_addr_t end = range_end(base, size);
	struct memblock_type saved = *t;
	if (cut(t, base, end))
		goto fail;
	{
		unsigned long i = 0;
		while (i < t->cnt && t->regions[i].base < base)
			i++;
		if (insert_at(t, i, base, end - base, flags))
			goto fail;
		// Merge with the following and the preceding region where they touch.
		if (i + 1 < t->cnt && t->regions[i + 1].base == end && t->regions[i + 1].flags == flags) {
			t->regions[i].size += t->regions[i + 1].size;
			remove_at(t, i + 1);
		}
		if (i > 0 && range_end(t->regions[i - 1].base, t->regions[i - 1].size) == base &&
		    t->regions[i - 1].flags == flags) {
			t->regions[i - 1].size += t->regions[i].size;
			remove_at(t, i);
		}
	}
	return 0;
fail:
	*t = saved;
	return -ENOMEM;
}

int remove_range(struct memblock_type *t, phys_addr_t base, phys_addr_t size)
{
	if (!size)
		return 0;
	struct memblock_type saved = *t;
	if (cut(t, base, range_end(base, size))) {
		*t = saved;
		return -ENOMEM;
	}
	return 0;
}

bool overlaps_reserved(phys_addr_t base, phys_addr_t end)
{
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const struct memblock_region *r = &memblock.reserved.regions[i];
		if (r->base < end && range_end(r->base, r->size) > base)
			return true;
	}
	return false;
}

} // namespace

int memblock_add(phys_addr_t base, phys_addr_t size) { return add_range(&memblock.memory, base, size, MEMBLOCK_NONE); }
int memblock_remove(phys_addr_t base, phys_addr_t size) { return remove_range(&memblock.memory, base, size); }
int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	return add_range(&memblock.reserved, base, size, MEMBLOCK_NONE);
}
int memblock_free(phys_addr_t base, phys_addr_t size) { return remove_range(&memblock.reserved, base, size); }

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	// The marked part of each memory region becomes a region of its own with the flag.
	phys_addr_t end = range_end(base, size);
	struct memblock_type saved = memblock.memory;
	for (unsigned long i = 0; i < saved.cnt; i++) {
		const struct memblock_region *r = &saved.regions[i];
		phys_addr_t b = max(r->base, base), e = min(range_end(r->base, r->size), end);
		if (b >= e)
			continue;
		if (cut(&memblock.memory, b, e) ||
		    add_range(&memblock.memory, b, e - b, r->flags | MEMBLOCK_HOTPLUG)) {
			memblock.memory = saved;
			return -ENOMEM;
		}
	}
	return 0;
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
	if (!size || !align || (align & (align - 1)))
		return 0;
	// Top-down: the highest free block keeps low memory for what needs it.
	for (unsigned long i = memblock.memory.cnt; i-- > 0;) {
		const struct memblock_region *r = &memblock.memory.regions[i];
		phys_addr_t lo = max(r->base, start), hi = min(range_end(r->base, r->size), end);
		while (hi > lo && hi - lo >= size) {
			phys_addr_t cand = ALIGN_DOWN(hi - size, align);
			if (cand < lo)
				break;
			if (!overlaps_reserved(cand, cand + size))
				return cand;
			// Continue below the lowest reserved range that blocks this candidate.
			phys_addr_t next = cand;
			for (unsigned long j = 0; j < memblock.reserved.cnt; j++) {
				const struct memblock_region *rr = &memblock.reserved.regions[j];
				if (rr->base < cand + size && range_end(rr->base, rr->size) > cand && rr->base < next)
					next = rr->base;
			}
			hi = next;
		}
	}
	return 0;
}

#ifdef OMBRI_HOST
void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	// Host memory is not physical memory: the allocation only needs to be zeroed and to
	// live as long as the test.
	(void)align;
	void *p = host_heap_alloc(size);
	if (p)
		memset(p, 0, size);
	return p;
}
#else
namespace {
constexpr size_t boot_pool_size = 1 << 20;
alignas(4096) char boot_pool[boot_pool_size];
size_t boot_pool_used;
}

void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	if (!align)
		align = 8;
	if (align & (align - 1))
		return NULL;
	size_t start = ALIGN(boot_pool_used, (size_t)align);
	if (size > boot_pool_size || start > boot_pool_size - size)
		return NULL;
	boot_pool_used = start + size;
	// The pool lies in the zero-initialised area and is never reused: it is zero already.
	return boot_pool + start;
}
#endif

void memblock_placeholder_reset(void) { memset(&memblock, 0, sizeof(memblock)); }
