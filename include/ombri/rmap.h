/* Reverse mapping: the records that lead from an anonymous page to every area that may map
 * it, and the interval trees that lead from a file or anonymous range to its areas. */
#ifndef OMBRI_RMAP_H
#define OMBRI_RMAP_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/rbtree.h>
#include <ombri/rwsem.h>
#include <ombri/types.h>

struct vm_area_struct;

/* One anonymous lineage; only the root's rwsem is used, as the lock of the whole fork
 * tree. */
struct anon_vma {
	struct anon_vma *root;
	struct rw_semaphore rwsem;
	atomic_t refcount;
	unsigned degree;            /* areas and child anon_vmas referring to it */
	struct anon_vma *parent;
	struct rb_root_cached rb_root;   /* anon_vma_chain nodes by their areas' pgoff ranges */
};

/* One (area, anon_vma) pair. */
struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	struct list_head same_vma;  /* on the area's anon_vma_chain list */
	struct rb_node rb;
	unsigned long rb_subtree_last;
};

__BEGIN_DECLS
/* The trees of chains: each chain's interval is its area's page range in the object. */
void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
							 unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last);
__END_DECLS

#define anon_vma_interval_tree_foreach(avc, root, start, last) \
	for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc; \
	     avc = anon_vma_interval_tree_iter_next(avc, start, last))

#endif
