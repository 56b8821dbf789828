/* Inside the per-CPU allocator: chunks, their area maps and the layout the first chunk
 * fixed. Everything here is guarded by percpu_lock unless said otherwise. */
#ifndef MM_PERCPU_INTERNAL_H
#define MM_PERCPU_INTERNAL_H

#include <ombri/list.h>
#include <ombri/percpu.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>

struct vm_struct;

#define PCPU_BITMAP_BLOCK_SIZE 4096
#define PCPU_BITMAP_BLOCK_BITS (PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT)
#define PCPU_SLOT_BASE_SHIFT 5
#define PCPU_SLOT_FAIL_THRESHOLD 3
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4
#define PCPU_MAX_ALLOC_SIZE PCPU_MIN_UNIT_SIZE
#define PCPU_MAX_ALIGN 4096

/* Free space of one bitmap block, or of a whole chunk; in bits of 4 bytes. */
struct pcpu_block_hints {
	int scan_len;
	int scan_start;
	int contig_len;
	int contig_start;
	int free_at_start;
	int free_at_end;
	int first_free_bit;
	int bit_count;
};
static_assert(sizeof(struct pcpu_block_hints) == 8 * sizeof(int), "eight counts");

struct pcpu_chunk_rec {
	struct list_head slot_link;
	int free_byte_count;
	struct pcpu_block_hints chunk_hints;
	void *base_addr;
	unsigned long *alloc_bits;
	unsigned long *boundary_bits;
	struct pcpu_block_hints *block_hints;
	struct vm_struct **vm_areas;
	bool is_boot_chunk;
	int hidden_head_bytes;
	int hidden_tail_bytes;
	int unit_page_count;
	int populated_count;
	int empty_populated_count;
	unsigned long populated_bits[];
};

__BEGIN_DECLS
extern spinlock_t percpu_lock;
extern struct list_head *percpu_slots;
extern int percpu_slot_count;
extern struct pcpu_chunk_rec *percpu_first_chunk;
extern struct pcpu_chunk_rec *percpu_reserved_chunk;
extern int percpu_unit_map[NR_CPUS];
extern int percpu_unit_pages;
extern int percpu_unit_size;
extern int percpu_unit_count;
extern size_t percpu_atom_size;
extern const unsigned long *percpu_group_offsets;
extern const size_t *percpu_group_sizes;
extern int percpu_group_count;
extern unsigned int percpu_lowest_unit_cpu, percpu_highest_unit_cpu;
extern size_t percpu_chunk_size;
extern int percpu_empty_pop_pages;
extern int percpu_populated_pages;
extern bool percpu_atomic_failed;
extern bool percpu_async_ready;

static inline int pcpu_chunk_map_bits(const struct pcpu_chunk_rec *chunk)
{
	return chunk->unit_page_count * PCPU_BITMAP_BLOCK_BITS;
}

/* The slot a chunk with this free state belongs in. */
int pcpu_size_to_slot(int size);
int pcpu_chunk_slot(const struct pcpu_chunk_rec *chunk);
/* Hints of a chunk whose map is all free. */
void pcpu_init_md_blocks(struct pcpu_chunk_rec *chunk);
int pcpu_fit_find(struct pcpu_chunk_rec *chunk, int bits, size_t bit_align, bool pop_only);
int pcpu_area_alloc(struct pcpu_chunk_rec *chunk, int bits, size_t bit_align, int start);
void pcpu_area_free(struct pcpu_chunk_rec *chunk, int off);
void pcpu_chunk_reslot(struct pcpu_chunk_rec *chunk, int oslot);
void pcpu_hints_after_alloc(struct pcpu_chunk_rec *chunk, int bit_off, int bits);
/* Pages [start, end) became populated or unpopulated: the counters follow. */
void pcpu_chunk_populated(struct pcpu_chunk_rec *chunk, int start, int end);
void pcpu_chunk_depopulated(struct pcpu_chunk_rec *chunk, int start, int end);

/* The address of a unit page of a chunk for one CPU. */
unsigned long pcpu_chunk_addr(const struct pcpu_chunk_rec *chunk, unsigned int cpu, int page_idx);
struct pcpu_chunk_rec *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size);
void pcpu_balance_workfn(struct work_struct *work);
// The balance work, queued on the system queue when the free room runs low or high.
extern struct work_struct percpu_balance_work;
/* Host port: the boot chunks' state that a reset returns to. */
void pcpu_host_snapshot(void);
__END_DECLS

#endif
