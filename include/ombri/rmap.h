/* Reverse mapping: from a page to every entry that maps it. Anonymous pages reach their
 * areas through an anon_vma (one per lineage across fork), whose tree holds a chain link
 * per area that may map its pages; file pages through their mapping's tree of areas. */
#ifndef OMBRI_RMAP_H
#define OMBRI_RMAP_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/mm_types.h>
#include <ombri/rbtree.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock.h>

struct anon_vma {
	struct anon_vma *root;          /* its rwsem locks the whole fork tree */
	struct rw_semaphore rwsem;
	atomic_t refcount;
	unsigned degree;                /* areas and child anon_vmas referring to it */
	struct anon_vma *parent;
	struct rb_root_cached rb_root;  /* anon_vma_chain nodes by the areas' pgoff ranges */
};

struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	struct list_head same_vma;      /* in the area's anon_vma_chain list, newest first */
	struct rb_node rb;
	unsigned long rb_subtree_last;
};

enum ttu_flags {
	TTU_MIGRATION = 0x1,
	TTU_MUNLOCK = 0x2,
	TTU_SPLIT_HUGE_PMD = 0x4,
	TTU_IGNORE_MLOCK = 0x8,
	TTU_IGNORE_ACCESS = 0x10,
	TTU_IGNORE_HWPOISON = 0x20,
	TTU_BATCH_FLUSH = 0x40,
	TTU_RMAP_LOCKED = 0x80,
	TTU_SPLIT_FREEZE = 0x100,
	TTU_SYNC = 0x200,
};

struct rmap_walk_control {
	void *arg;
	struct vm_area_struct *target_vma;
	bool try_lock;
	bool contended;
	bool (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg);
	int (*done)(struct page *page);
	struct anon_vma *(*anon_lock)(struct page *page, struct rmap_walk_control *rwc);
	bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

#define PVMW_SYNC (1 << 0)
#define PVMW_MIGRATION (1 << 1)

struct page_vma_mapped_walk {
	struct page *page;
	struct vm_area_struct *vma;
	unsigned long address;
	u64 *pmd;
	u64 *pte;
	spinlock_t *ptl;
	unsigned int flags;
};

__BEGIN_DECLS
void anon_vma_init(void);
int __anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
struct anon_vma *page_get_anon_vma(struct page *page);
struct anon_vma *page_lock_anon_vma_read(struct page *page, struct rmap_walk_control *rwc);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma);
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound);
void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int flags);
void __page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound);
void page_add_file_rmap(struct page *page, bool compound);
void page_remove_rmap(struct page *page, bool compound);
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags);
int page_mkclean(struct page *page);
bool try_to_unmap(struct page *page, enum ttu_flags flags, struct vm_area_struct *target_vma);
void try_to_munlock(struct page *page);
void rmap_walk(struct page *page, struct rmap_walk_control *rwc);
void rmap_walk_locked(struct page *page, struct rmap_walk_control *rwc);
bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw);
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
/* The chains of an anon_vma by the pgoff ranges of their areas (the interval-tree code's). */
void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
							 unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last);
/* The anon_vma objects in use, for leak checks. */
long anon_vma_count(void);
__END_DECLS

#define anon_vma_interval_tree_foreach(avc, root, start, last) \
	for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc; \
	     avc = anon_vma_interval_tree_iter_next(avc, start, last))

static inline int anon_vma_prepare(struct vm_area_struct *vma)
{
	return vma->anon_vma ? 0 : __anon_vma_prepare(vma);
}
static inline void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
					  bool compound)
{
	__page_add_new_anon_rmap(page, vma, address, compound);
}
static inline void page_dup_rmap(struct page *page, bool compound) { atomic_inc(&page->_mapcount); }
static inline void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}
static inline void page_vma_mapped_walk_done(struct page_vma_mapped_walk *pvmw)
{
	if (pvmw->ptl)
		spin_unlock(pvmw->ptl);
	pvmw->pte = nullptr;
	pvmw->ptl = nullptr;
}

__BEGIN_DECLS
/* The page's mappings, a compound anonymous page's whole-page mappings included. */
int __page_mapcount(struct page *page);
/* page_mapping, but NULL for a page of the swap cache. */
struct address_space *page_mapping_file(struct page *page);
/* "<prefix><file>[<start>+<size>]" for the file area of the current task holding ip, when
 * one does and its address space can be had without waiting. */
void print_vma_addr(const char *prefix, unsigned long ip);
__END_DECLS

#endif
