/* The TLB gather: unmapping collects the range to invalidate and the pages and page tables
 * to free, so that pages are freed only after the flush that removed their last
 * translation, and tables only after lockless walkers are done with them. */
#ifndef OMBRI_TLB_H
#define OMBRI_TLB_H

#include <asm/page.h>
#include <ombri/mm_types.h>
#include <ombri/rcupdate.h>
#include <ombri/types.h>

struct mmu_gather_batch {
	struct mmu_gather_batch *next;
	unsigned int nr;
	unsigned int max;
	struct page *pages[];
};
#define MAX_GATHER_BATCH ((PAGE_SIZE - sizeof(struct mmu_gather_batch)) / sizeof(void *))
#define MAX_GATHER_BATCH_COUNT (10000UL / MAX_GATHER_BATCH)
#define MMU_GATHER_BUNDLE 8

struct mmu_table_batch {
	struct rcu_head rcu;
	unsigned int nr;
	struct page *tables[];
};
#define MAX_TABLE_BATCH ((PAGE_SIZE - sizeof(struct mmu_table_batch)) / sizeof(void *))

/* The first batch lives in the gather itself, its pages right after it. */
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-variable-sized-type-not-at-end"
struct mmu_gather {
	struct mm_struct *mm;
	struct mmu_table_batch *batch;
	unsigned long start;
	unsigned long end;
	unsigned int fullmm : 1;
	unsigned int need_flush_all : 1;
	unsigned int freed_tables : 1;
	unsigned int cleared_ptes : 1;
	unsigned int cleared_pmds : 1;
	unsigned int cleared_puds : 1;
	unsigned int cleared_p4ds : 1;
	unsigned int batch_count;
	struct mmu_gather_batch *active;
	struct mmu_gather_batch local;
	struct page *__pages[MMU_GATHER_BUNDLE];
};
#pragma clang diagnostic pop
static_assert(MAX_GATHER_BATCH == 510 && MAX_GATHER_BATCH_COUNT == 19 && MAX_TABLE_BATCH == 509,
	      "a batch is one page");

__BEGIN_DECLS
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb);
/* Queues a page; true when the batches are full and the caller must flush now. */
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, int page_size);
void tlb_remove_table(struct mmu_gather *tlb, struct page *table);
__END_DECLS

static inline void __tlb_reset_range(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		tlb->start = tlb->end = ~0UL;
	} else {
		tlb->start = ~0UL >> 1;   /* above any task size */
		tlb->end = 0;
	}
	tlb->freed_tables = 0;
	tlb->cleared_ptes = 0;
	tlb->cleared_pmds = 0;
	tlb->cleared_puds = 0;
	tlb->cleared_p4ds = 0;
}

static inline void __tlb_adjust_range(struct mmu_gather *tlb, unsigned long address, unsigned long size)
{
	if (address < tlb->start)
		tlb->start = address;
	if (address + size > tlb->end)
		tlb->end = address + size;
}

static inline void tlb_remove_pte_entry(struct mmu_gather *tlb, unsigned long address)
{
	__tlb_adjust_range(tlb, address, PAGE_SIZE);
	tlb->cleared_ptes = 1;
}

static inline bool __tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	return __tlb_remove_page_size(tlb, page, PAGE_SIZE);
}

#endif
