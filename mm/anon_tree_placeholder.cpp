// PLACEHOLDER for the interval tree of an anon_vma's chains, until the interval-tree work
// (mm/interval_tree.cpp) lands; that work deletes this file. Until then the chains hang on
// one unsorted list threaded through their tree node's right link, and a query visits the
// chains whose areas' pgoff ranges overlap it: the same answers, in linear time.
#include <ombri/mm.h>
#include <ombri/rmap.h>

namespace {
unsigned long avc_first(struct anon_vma_chain *avc) { return avc->vma->vm_pgoff; }
unsigned long avc_last(struct anon_vma_chain *avc)
{
	return avc->vma->vm_pgoff + ((avc->vma->vm_end - avc->vma->vm_start) >> 12) - 1;
}
struct anon_vma_chain *avc_of(struct rb_node *n) { return n ? container_of(n, struct anon_vma_chain, rb) : nullptr; }
struct anon_vma_chain *from(struct rb_node *n, unsigned long start, unsigned long last)
{
	for (; n; n = n->rb_right) {
		struct anon_vma_chain *avc = avc_of(n);
		if (avc_first(avc) <= last && start <= avc_last(avc))
			return avc;
	}
	return nullptr;
}
} // namespace

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	node->rb.rb_left = nullptr;
	node->rb.rb_right = root->rb_root.rb_node;
	root->rb_root.rb_node = &node->rb;
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	for (struct rb_node **link = &root->rb_root.rb_node; *link; link = &(*link)->rb_right)
		if (*link == &node->rb) {
			*link = node->rb.rb_right;
			return;
		}
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
							 unsigned long last)
{
	return from(root->rb_root.rb_node, start, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last)
{
	return from(node->rb.rb_right, start, last);
}
