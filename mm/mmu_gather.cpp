// The TLB gather: the range to invalidate, the pages whose last translation goes (freed in
// bulk after the flush) and the page tables (freed after a grace period, because
// speculative faults and lockless walkers read tables with interrupts disabled).
#include <asm/tlbflush.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/rcupdate.h>
#include <ombri/smp.h>
#include <ombri/tlb.h>

namespace {

bool tlb_next_batch(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch = tlb->active;
	if (batch->next) {
		tlb->active = batch->next;
		return true;
	}
	if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
		return false;
	batch = (struct mmu_gather_batch *)__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0);
	if (!batch)
		return false;
	tlb->batch_count++;
	batch->next = nullptr;
	batch->nr = 0;
	batch->max = MAX_GATHER_BATCH;
	tlb->active->next = batch;
	tlb->active = batch;
	return true;
}

void tlb_batch_pages_flush(struct mmu_gather *tlb)
{
	for (struct mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
		for (unsigned int i = 0; i < batch->nr; i++)
			put_page(batch->pages[i]);
		batch->nr = 0;
	}
	tlb->active = &tlb->local;
}

void tlb_batch_list_free(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch, *next;
	for (batch = tlb->local.next; batch; batch = next) {
		next = batch->next;
		free_pages((unsigned long)batch, 0);
	}
	tlb->local.next = nullptr;
}

void tlb_table_free_rcu(struct rcu_head *head)
{
	struct mmu_table_batch *batch = container_of(head, struct mmu_table_batch, rcu);
	for (unsigned int i = 0; i < batch->nr; i++)
		pte_free(nullptr, batch->tables[i]);
	free_page((unsigned long)batch);
}

void tlb_table_flush(struct mmu_gather *tlb)
{
	if (tlb->batch) {
		call_rcu(&tlb->batch->rcu, tlb_table_free_rcu);
		tlb->batch = nullptr;
	}
}

void tlb_sync_nop(void *) {}

// Flushes what the gather cleared: a whole-mm gather drops the ASID only when tables went
// (the address space is going and nothing else will use its entries); otherwise by the
// largest stride that was cleared, all levels when tables were freed.
void tlb_flush(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		if (tlb->freed_tables)
			flush_tlb_mm(tlb->mm);
		return;
	}
	unsigned long stride = tlb->cleared_ptes ? PAGE_SIZE : tlb->cleared_pmds ? PMD_SIZE : PGDIR_SIZE;
	__flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, stride, !tlb->freed_tables);
}

} // namespace

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end)
{
	tlb->mm = mm;
	tlb->fullmm = !(start | (end + 1));
	tlb->need_flush_all = 0;
	tlb->local.next = nullptr;
	tlb->local.nr = 0;
	tlb->local.max = MMU_GATHER_BUNDLE;
	tlb->active = &tlb->local;
	tlb->batch_count = 0;
	tlb->batch = nullptr;
	__tlb_reset_range(tlb);
	atomic_inc(&mm->tlb_flush_pending);
}

void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
	if (!tlb->end)
		return;
	tlb_flush(tlb);
	__tlb_reset_range(tlb);
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
	tlb_flush_mmu_tlbonly(tlb);
	tlb_table_flush(tlb);
	tlb_batch_pages_flush(tlb);
}

bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, int page_size)
{
	struct mmu_gather_batch *batch = tlb->active;
	batch->pages[batch->nr++] = page;
	if (batch->nr == batch->max) {
		if (!tlb_next_batch(tlb))
			return true;
		batch = tlb->active;
	}
	return false;
}

void tlb_remove_table(struct mmu_gather *tlb, struct page *table)
{
	if (!tlb->batch) {
		tlb->batch = (struct mmu_table_batch *)__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0);
		if (!tlb->batch) {
			// No memory to defer with: invalidate, wait until no CPU can still be inside a
			// lockless walk (they run with interrupts off, so an empty cross-call finds
			// each one out of it) and free the table now.
			tlb_flush_mmu_tlbonly(tlb);
			smp_call_function(tlb_sync_nop, nullptr, 1);
			pte_free(tlb->mm, table);
			return;
		}
		tlb->batch->nr = 0;
	}
	tlb->batch->tables[tlb->batch->nr++] = table;
	if (tlb->batch->nr == MAX_TABLE_BATCH) {
		tlb_flush_mmu_tlbonly(tlb);
		tlb_table_flush(tlb);
	}
}

void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
	// Another gather on this address space may have cleared entries whose flush it has
	// not issued yet: flush everything, tables included, so no stale entry outlives ours.
	if (atomic_read(&tlb->mm->tlb_flush_pending) > 1) {
		tlb->fullmm = 1;
		__tlb_reset_range(tlb);
		tlb->freed_tables = 1;
	}
	tlb_flush_mmu(tlb);
	tlb_batch_list_free(tlb);
	atomic_dec(&tlb->mm->tlb_flush_pending);
}
