/* What the files that edit a user address space's areas share among themselves: the list
 * and tree edits of mm/mmap.cpp, which the changers of mappings (mprotect, mremap, mlock)
 * build on. Callers hold mmap_sem for writing. */
#ifndef MM_MMAP_INTERNAL_H
#define MM_MMAP_INTERNAL_H

#include <ombri/mm.h>
#include <ombri/rbtree.h>
#include <ombri/vmacache.h>

/* Refreshes the largest-gap summaries above vma after its start or its predecessor's end
 * moved. */
void vma_gap_update(struct vm_area_struct *vma);
/* vma's own gap, its successor's (or the highest end when it is last). */
void vma_refresh_after(struct mm_struct *mm, struct vm_area_struct *vma);
/* The list and tree position of [addr, end): -ENOMEM when an area overlaps it. */
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
		   struct rb_node ***rb_link, struct rb_node **rb_parent);
/* Links vma after prev at the position find_vma_links gave, counting it. */
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent);
/* Takes vma out of list and tree (not out of map_count) and forgets every cached lookup. */
void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma);
/* Closes an unlinked area and lets it go; returns the next one of the detached list. */
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);
/* The page tables and pages under [start, end) of a detached list of areas go, with the
 * tables between the areas around it (prev's end up to next's start). */
void unmap_vma_range(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		     unsigned long start, unsigned long end);
/* The task size the areas of mm live under. */
unsigned long mm_task_size(const struct mm_struct *mm);
/* The locked-memory test of mlock and locked mappings: pages more may be locked. */
bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long len);

#endif
