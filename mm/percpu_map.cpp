// The area map of a per-CPU chunk: a bitmap of 4-byte units shared by all the chunk's
// units, a boundary bitmap that tells where each area ends, and per-block and per-chunk
// hints so that a search reads the bitmap only where a request can fit. All of it runs
// under percpu_lock.
//
// Hints are updated in place where the change is local; a block is rescanned from its
// bitmap only when an allocation breaks its contiguous hint, and the chunk's record is
// rebuilt from the block records only when its own contiguous hint breaks or a free
// spans blocks.
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/kernel.h>
#include <ombri/list.h>

#include "percpu_internal.h"

namespace {

inline int block_index(int off) { return off / PCPU_BITMAP_BLOCK_BITS; }
inline int block_off(int off) { return off & (PCPU_BITMAP_BLOCK_BITS - 1); }
inline int nr_blocks(const struct pcpu_chunk_rec *chunk) { return chunk->unit_page_count; }

void hints_reset(struct pcpu_block_hints *h, int bit_count)
{
	*h = {};
	h->first_free_bit = bit_count;
	h->bit_count = bit_count;
}

void hints_all_free(struct pcpu_block_hints *h, int bit_count)
{
	*h = {};
	h->contig_len = h->free_at_start = h->free_at_end = h->bit_count = bit_count;
}

// Takes one free run [start, end) into a hint record. The scan hint only ever names a
// run before the contiguous one, so that a search may start past it.
void hints_add_run(struct pcpu_block_hints *h, int start, int end)
{
	int len = end - start;
	h->first_free_bit = min(h->first_free_bit, start);
	if (start == 0)
		h->free_at_start = len;
	if (end == h->bit_count)
		h->free_at_end = len;

	if (len > h->contig_len) {
		if (start > h->contig_start) {
			if (h->contig_len > h->scan_len) {
				h->scan_start = h->contig_start;
				h->scan_len = h->contig_len;
			} else if (start < h->scan_start) {
				h->scan_len = 0;
			}
		} else {
			h->scan_len = 0;
		}
		h->contig_start = start;
		h->contig_len = len;
	} else if (len == h->contig_len) {
		if (h->contig_start && (!start || __ffs((unsigned long)start) > __ffs((unsigned long)h->contig_start))) {
			// Better aligned: the same length serves more alignments from here.
			h->contig_start = start;
			if (start < h->scan_start && h->contig_len > h->scan_len)
				h->scan_len = 0;
		} else if (start > h->scan_start || h->contig_len > h->scan_len) {
			h->scan_start = start;
			h->scan_len = len;
		}
	} else if (start < h->contig_start &&
		   (len > h->scan_len || (len == h->scan_len && start > h->scan_start))) {
		h->scan_start = start;
		h->scan_len = len;
	}
}

bool block_is_free(const struct pcpu_block_hints *h) { return h->contig_len == PCPU_BITMAP_BLOCK_BITS; }

void block_refresh(struct pcpu_chunk_rec *chunk, int index)
{
	struct pcpu_block_hints *h = &chunk->block_hints[index];
	unsigned long base = (unsigned long)index * PCPU_BITMAP_BLOCK_BITS, end = base + PCPU_BITMAP_BLOCK_BITS;
	hints_reset(h, PCPU_BITMAP_BLOCK_BITS);
	for (unsigned long rs = find_next_zero_bit(chunk->alloc_bits, end, base); rs < end;) {
		unsigned long re = find_next_bit(chunk->alloc_bits, end, rs);
		hints_add_run(h, (int)(rs - base), (int)(re - base));
		rs = re < end ? find_next_zero_bit(chunk->alloc_bits, end, re) : end;
	}
}

// The chunk's record from the block records: runs join across blocks through the edge
// counts, without reading the bitmap.
void chunk_refresh(struct pcpu_chunk_rec *chunk)
{
	struct pcpu_block_hints *h = &chunk->chunk_hints;
	hints_reset(h, pcpu_chunk_map_bits(chunk));
	int run_start = 0, run_len = 0;
	for (int i = 0; i < nr_blocks(chunk); i++) {
		const struct pcpu_block_hints *b = &chunk->block_hints[i];
		int base = i * PCPU_BITMAP_BLOCK_BITS;
		if (h->first_free_bit == h->bit_count && b->first_free_bit < PCPU_BITMAP_BLOCK_BITS)
			h->first_free_bit = base + b->first_free_bit;
		if (block_is_free(b)) {
			if (!run_len)
				run_start = base;
			run_len += PCPU_BITMAP_BLOCK_BITS;
			continue;
		}
		if (run_len + b->free_at_start) {
			if (!run_len)
				run_start = base;
			hints_add_run(h, run_start, base + b->free_at_start);
		}
		// A contiguous run at either edge is one of the edge runs.
		if (b->contig_len && b->contig_start && b->contig_start + b->contig_len < PCPU_BITMAP_BLOCK_BITS)
			hints_add_run(h, base + b->contig_start, base + b->contig_start + b->contig_len);
		run_len = b->free_at_end;
		run_start = base + PCPU_BITMAP_BLOCK_BITS - run_len;
	}
	if (run_len)
		hints_add_run(h, run_start, run_start + run_len);
}

void update_empty_pages(struct pcpu_chunk_rec *chunk, int nr)
{
	chunk->empty_populated_count += nr;
	if (chunk != percpu_reserved_chunk)
		percpu_empty_pop_pages += nr;
}

inline bool overlap(int a, int b, int x, int y) { return a < y && x < b; }

// Blocks that stop or start being empty move the empty-page counters, when they hold
// memory: a free unpopulated page is not an empty populated one.
int populated_in(const struct pcpu_chunk_rec *chunk, int s, int e)
{
	int n = 0;
	for (int i = s; i < e; i++)
		n += test_bit((unsigned long)i, chunk->populated_bits);
	return n;
}

// The start of a search in a hint record: past the scan hint when that run is known to be
// too small for the request.
int next_hint(const struct pcpu_block_hints *h, int bits)
{
	if (h->scan_len && h->contig_start > h->scan_start && bits > h->scan_len)
		return h->scan_start + h->scan_len;
	return h->first_free_bit;
}

// From *bit_off on, the next region [*bit_off, *bit_off + *bits) that can hold the
// request; *bit_off is the map size when there is none.
void next_fit_region(struct pcpu_chunk_rec *chunk, int alloc_bits, int align, int *bit_off, int *bits)
{
	int i = block_index(*bit_off), boff = block_off(*bit_off);
	*bits = 0;
	for (; i < nr_blocks(chunk); i++) {
		const struct pcpu_block_hints *b = &chunk->block_hints[i];
		if (*bits) {
			*bits += b->free_at_start;
			if (*bits >= alloc_bits)
				return;
			if (b->free_at_start == PCPU_BITMAP_BLOCK_BITS)
				continue;
		}
		*bits = ALIGN(b->contig_start, align) - b->contig_start;
		if (b->contig_len && b->contig_start >= boff && b->contig_len >= *bits + alloc_bits) {
			int start = next_hint(b, alloc_bits);
			*bits += alloc_bits + b->contig_start - start;
			*bit_off = i * PCPU_BITMAP_BLOCK_BITS + start;
			return;
		}
		boff = 0;
		int tail = ALIGN(PCPU_BITMAP_BLOCK_BITS - b->free_at_end, align);
		*bits = PCPU_BITMAP_BLOCK_BITS - tail;
		*bit_off = i * PCPU_BITMAP_BLOCK_BITS + tail;
		if (*bits >= alloc_bits)
			return;
	}
	*bit_off = pcpu_chunk_map_bits(chunk);
}

// Whether every page under [bit_off, bit_off + bits) is populated; if not, *next_off is
// where the next populated page starts.
bool region_populated(const struct pcpu_chunk_rec *chunk, int bit_off, int bits, int *next_off)
{
	unsigned long s = (unsigned long)block_index(bit_off), e = (unsigned long)block_index(bit_off + bits - 1) + 1;
	unsigned long hole = find_next_zero_bit(chunk->populated_bits, e, s);
	if (hole >= e)
		return true;
	unsigned long pop = find_next_bit(chunk->populated_bits, (unsigned long)chunk->unit_page_count, hole);
	*next_off = (int)pop * PCPU_BITMAP_BLOCK_BITS;
	return false;
}

} // namespace

int pcpu_size_to_slot(int size)
{
	if (size == percpu_unit_size)
		return percpu_slot_count - 1;
	return max(fls((unsigned int)size) - PCPU_SLOT_BASE_SHIFT + 2, 1);
}

int pcpu_chunk_slot(const struct pcpu_chunk_rec *chunk)
{
	if (chunk->free_byte_count < PCPU_MIN_ALLOC_SIZE || chunk->chunk_hints.contig_len == 0)
		return 0;
	return pcpu_size_to_slot(chunk->chunk_hints.contig_len * PCPU_MIN_ALLOC_SIZE);
}

void pcpu_chunk_reslot(struct pcpu_chunk_rec *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);
	if (chunk == percpu_reserved_chunk || oslot == nslot)
		return;
	if (oslot < nslot)
		list_move(&chunk->slot_link, &percpu_slots[nslot]);
	else
		list_move_tail(&chunk->slot_link, &percpu_slots[nslot]);
}

void pcpu_init_md_blocks(struct pcpu_chunk_rec *chunk)
{
	hints_all_free(&chunk->chunk_hints, pcpu_chunk_map_bits(chunk));
	for (int i = 0; i < nr_blocks(chunk); i++)
		hints_all_free(&chunk->block_hints[i], PCPU_BITMAP_BLOCK_BITS);
}

int pcpu_fit_find(struct pcpu_chunk_rec *chunk, int alloc_bits, size_t bit_align, bool pop_only)
{
	const struct pcpu_block_hints *h = &chunk->chunk_hints;
	int align = (int)bit_align;
	if (ALIGN(h->contig_start, align) - h->contig_start + alloc_bits > h->contig_len)
		return -1;
	int bit_off = next_hint(h, alloc_bits), bits = 0;
	int map_bits = pcpu_chunk_map_bits(chunk);
	for (next_fit_region(chunk, alloc_bits, align, &bit_off, &bits); bit_off < map_bits;
	     bit_off += bits, next_fit_region(chunk, alloc_bits, align, &bit_off, &bits)) {
		int next_off;
		if (!pop_only || region_populated(chunk, bit_off, bits, &next_off))
			break;
		bit_off = next_off;
		bits = 0;
	}
	return bit_off < map_bits ? bit_off : -1;
}

int pcpu_area_alloc(struct pcpu_chunk_rec *chunk, int alloc_bits, size_t bit_align, int start)
{
	int oslot = pcpu_chunk_slot(chunk);
	unsigned long map_bits = (unsigned long)pcpu_chunk_map_bits(chunk);
	unsigned long end = min((unsigned long)(start + alloc_bits + PCPU_BITMAP_BLOCK_BITS), map_bits);
	// The first aligned run that holds the request; the best run passed over on the way
	// is remembered, so its block's hints learn about it.
	unsigned long bit_off = 0, pos = (unsigned long)start, skip_start = 0, skip_len = 0;
	for (;;) {
		unsigned long rs = find_next_zero_bit(chunk->alloc_bits, end, pos);
		if (rs >= end)
			return -1;
		unsigned long re = find_next_bit(chunk->alloc_bits, end, rs);
		bit_off = ALIGN(rs, bit_align);
		if (bit_off + (unsigned long)alloc_bits <= re)
			break;
		if (re >= end)
			return -1;
		unsigned long len = re - rs;
		if (len > skip_len || (len == skip_len && (!rs || (skip_start && __ffs(rs) > __ffs(skip_start))))) {
			skip_start = rs;
			skip_len = len;
		}
		pos = re;
	}
	if (skip_len && block_index((int)skip_start) == block_index((int)(skip_start + skip_len - 1))) {
		int blk = block_index((int)skip_start);
		unsigned long base = (unsigned long)blk * PCPU_BITMAP_BLOCK_BITS, rs = skip_start;
		while (rs > base && !test_bit(rs - 1, chunk->alloc_bits))
			rs--;
		hints_add_run(&chunk->block_hints[blk], (int)(rs - base), (int)(skip_start + skip_len - base));
	}
	int off = (int)bit_off;
	bitmap_set(chunk->alloc_bits, (unsigned)off, (unsigned)alloc_bits);
	__set_bit(bit_off, chunk->boundary_bits);
	if (alloc_bits > 1)
		bitmap_clear(chunk->boundary_bits, (unsigned)off + 1, (unsigned)alloc_bits - 1);
	__set_bit(bit_off + (unsigned long)alloc_bits, chunk->boundary_bits);
	chunk->free_byte_count -= alloc_bits * PCPU_MIN_ALLOC_SIZE;
	if (off == chunk->chunk_hints.first_free_bit)
		chunk->chunk_hints.first_free_bit = (int)find_next_zero_bit(chunk->alloc_bits, map_bits, bit_off + alloc_bits);
	pcpu_hints_after_alloc(chunk, off, alloc_bits);
	pcpu_chunk_reslot(chunk, oslot);
	return off * PCPU_MIN_ALLOC_SIZE;
}

void pcpu_hints_after_alloc(struct pcpu_chunk_rec *chunk, int bit_off, int bits)
{
	int s_index = block_index(bit_off), e_index = block_index(bit_off + bits - 1);
	int s_off = block_off(bit_off), e_off = block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_hints *s_block = &chunk->block_hints[s_index], *e_block = &chunk->block_hints[e_index];
	int emptied = 0;

	if (block_is_free(s_block))
		emptied += test_bit((unsigned long)s_index, chunk->populated_bits);
	if (s_off == s_block->first_free_bit) {
		unsigned long base = (unsigned long)s_index * PCPU_BITMAP_BLOCK_BITS;
		s_block->first_free_bit =
			(int)(find_next_zero_bit(chunk->alloc_bits, base + PCPU_BITMAP_BLOCK_BITS, base + s_off + bits) - base);
	}
	if (overlap(s_block->scan_start, s_block->scan_start + s_block->scan_len, s_off, s_off + bits))
		s_block->scan_len = 0;
	if (overlap(s_block->contig_start, s_block->contig_start + s_block->contig_len, s_off, s_off + bits)) {
		block_refresh(chunk, s_index);
	} else {
		s_block->free_at_start = min(s_block->free_at_start, s_off);
		s_block->free_at_end = s_index == e_index ? min(s_block->free_at_end, PCPU_BITMAP_BLOCK_BITS - e_off) : 0;
	}

	if (s_index != e_index) {
		if (block_is_free(e_block))
			emptied += test_bit((unsigned long)e_index, chunk->populated_bits);
		unsigned long base = (unsigned long)e_index * PCPU_BITMAP_BLOCK_BITS;
		e_block->first_free_bit =
			(int)(find_next_zero_bit(chunk->alloc_bits, base + PCPU_BITMAP_BLOCK_BITS, base + e_off) - base);
		int full_to = e_index;
		if (e_off == PCPU_BITMAP_BLOCK_BITS) {
			full_to = e_index + 1;
		} else {
			if (e_off > e_block->scan_start)
				e_block->scan_len = 0;
			e_block->free_at_start = 0;
			if (e_off > e_block->contig_start)
				block_refresh(chunk, e_index);
			else
				e_block->free_at_end = min(e_block->free_at_end, PCPU_BITMAP_BLOCK_BITS - e_off);
		}
		// Blocks the allocation covers whole were empty and are full now.
		emptied += populated_in(chunk, s_index + 1, e_index);
		for (int i = s_index + 1; i < full_to; i++) {
			struct pcpu_block_hints *b = &chunk->block_hints[i];
			b->scan_len = b->contig_len = b->free_at_start = b->free_at_end = 0;
			b->first_free_bit = PCPU_BITMAP_BLOCK_BITS;
		}
	}
	if (emptied)
		update_empty_pages(chunk, -emptied);

	struct pcpu_block_hints *h = &chunk->chunk_hints;
	if (overlap(h->scan_start, h->scan_start + h->scan_len, bit_off, bit_off + bits))
		h->scan_len = 0;
	if (overlap(h->contig_start, h->contig_start + h->contig_len, bit_off, bit_off + bits))
		chunk_refresh(chunk);
}

// Hints after [bit_off, bit_off + bits) became free: the run grows to the whole free
// region around it, which updates the blocks at its ends; blocks in between are free.
static void pcpu_hints_after_free(struct pcpu_chunk_rec *chunk, int bit_off, int bits)
{
	int s_index = block_index(bit_off), e_index = block_index(bit_off + bits - 1);
	int s_off = block_off(bit_off), e_off = block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_hints *s_block = &chunk->block_hints[s_index], *e_block = &chunk->block_hints[e_index];
	unsigned long s_base = (unsigned long)s_index * PCPU_BITMAP_BLOCK_BITS;
	unsigned long e_base = (unsigned long)e_index * PCPU_BITMAP_BLOCK_BITS;

	int start = s_off;
	if (s_off == s_block->contig_start + s_block->contig_len) {
		start = s_block->contig_start;
	} else {
		while (start > 0 && !test_bit(s_base + (unsigned long)start - 1, chunk->alloc_bits))
			start--;
	}
	int end;
	if (e_off == e_block->contig_start)
		end = e_block->contig_start + e_block->contig_len;
	else
		end = (int)(find_next_bit(chunk->alloc_bits, e_base + PCPU_BITMAP_BLOCK_BITS, e_base + e_off) - e_base);

	int filled = 0;
	int s_end = s_index == e_index ? end : PCPU_BITMAP_BLOCK_BITS;
	if (!start && s_end == PCPU_BITMAP_BLOCK_BITS)
		filled += test_bit((unsigned long)s_index, chunk->populated_bits);
	hints_add_run(s_block, start, s_end);
	if (s_index != e_index) {
		if (end == PCPU_BITMAP_BLOCK_BITS)
			filled += test_bit((unsigned long)e_index, chunk->populated_bits);
		hints_add_run(e_block, 0, end);
		filled += populated_in(chunk, s_index + 1, e_index);
		for (int i = s_index + 1; i < e_index; i++)
			hints_all_free(&chunk->block_hints[i], PCPU_BITMAP_BLOCK_BITS);
	}
	if (filled)
		update_empty_pages(chunk, filled);

	if (end - start >= PCPU_BITMAP_BLOCK_BITS || s_index != e_index)
		chunk_refresh(chunk);
	else
		hints_add_run(&chunk->chunk_hints, (int)s_base + start, (int)s_base + end);
}

void pcpu_area_free(struct pcpu_chunk_rec *chunk, int off)
{
	int oslot = pcpu_chunk_slot(chunk);
	unsigned long map_bits = (unsigned long)pcpu_chunk_map_bits(chunk);
	unsigned long bit_off = (unsigned long)off / PCPU_MIN_ALLOC_SIZE;
	unsigned long end = find_next_bit(chunk->boundary_bits, map_bits + 1, bit_off + 1);
	int bits = (int)(end - bit_off);
	bitmap_clear(chunk->alloc_bits, (unsigned)bit_off, (unsigned)bits);
	chunk->free_byte_count += bits * PCPU_MIN_ALLOC_SIZE;
	chunk->chunk_hints.first_free_bit = min(chunk->chunk_hints.first_free_bit, (int)bit_off);
	pcpu_hints_after_free(chunk, (int)bit_off, bits);
	pcpu_chunk_reslot(chunk, oslot);
}

void pcpu_chunk_populated(struct pcpu_chunk_rec *chunk, int start, int end)
{
	int empty = 0;
	for (int i = start; i < end; i++) {
		__set_bit((unsigned long)i, chunk->populated_bits);
		empty += block_is_free(&chunk->block_hints[i]);
	}
	chunk->populated_count += end - start;
	percpu_populated_pages += end - start;
	update_empty_pages(chunk, empty);
}

void pcpu_chunk_depopulated(struct pcpu_chunk_rec *chunk, int start, int end)
{
	int empty = 0;
	for (int i = start; i < end; i++) {
		__clear_bit((unsigned long)i, chunk->populated_bits);
		empty += block_is_free(&chunk->block_hints[i]);
	}
	chunk->populated_count -= end - start;
	percpu_populated_pages -= end - start;
	update_empty_pages(chunk, -empty);
}
