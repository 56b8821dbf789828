// The two interval trees of reverse mapping: file areas in their mapping's i_mmap tree, and
// anon_vma chains in their anon_vma's tree. Both key an area by the pages of the object it
// maps, [vm_pgoff, vm_pgoff + pages - 1], inclusive at both ends.
#include <ombri/interval_tree_generic.h>
#include <ombri/mm.h>
#include <ombri/rmap.h>

namespace {

// Adapts one generic interval tree to two node types, so that a range of an object's pages leads
// to the areas mapping it. Each traits struct tells the template how to get from a node to its
// tree links and back, where its subtree maximum is stored, and which interval it covers. The
// exported functions only forward to the matching instance. Intervals are computed from the area's
// fields on every call, so those fields must not change while the node is linked: remove it,
// change them, insert it again.
inline unsigned long vma_start_pgoff(struct vm_area_struct *v) { return v->vm_pgoff; }
// An area at vm_pgoff 16 spanning 0x3000 bytes has 3 pages, so its last is 16 + 3 - 1 = 18. An
// empty area would end before its start.
inline unsigned long vma_last_pgoff(struct vm_area_struct *v)
{
	return v->vm_pgoff + ((v->vm_end - v->vm_start) >> 12) - 1;
}

struct vma_traits {
	static struct rb_node *rb(struct vm_area_struct *v) { return &v->shared.rb; }
	static struct vm_area_struct *node(struct rb_node *rb) { return rb_entry(rb, struct vm_area_struct, shared.rb); }
	// Returned by reference so that the tree can update the stored maximum as well as read it.
	static unsigned long &subtree_last(struct vm_area_struct *v) { return v->shared.rb_subtree_last; }
	static unsigned long start(struct vm_area_struct *v) { return vma_start_pgoff(v); }
	static unsigned long last(struct vm_area_struct *v) { return vma_last_pgoff(v); }
};

// The links sit in the chain but the interval comes from its area, so c->vma must be set before
// insertion and stay valid until removal.
struct avc_traits {
	static struct rb_node *rb(struct anon_vma_chain *c) { return &c->rb; }
	static struct anon_vma_chain *node(struct rb_node *rb) { return rb_entry(rb, struct anon_vma_chain, rb); }
	static unsigned long &subtree_last(struct anon_vma_chain *c) { return c->rb_subtree_last; }
	static unsigned long start(struct anon_vma_chain *c) { return vma_start_pgoff(c->vma); }
	static unsigned long last(struct anon_vma_chain *c) { return vma_last_pgoff(c->vma); }
};

using vma_tree = itree::tree<struct vm_area_struct, vma_traits>;
using avc_tree = itree::tree<struct anon_vma_chain, avc_traits>;

} // namespace

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root)
{
	vma_tree::insert(node, root);
}

void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root)
{
	vma_tree::insert_after(node, prev, root);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root)
{
	vma_tree::remove(node, root);
}

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
						    unsigned long last)
{
	return vma_tree::iter_first(root, start, last);
}

// No root is passed: the walk resumes from node's own links, so node must still be in the tree.
// Pass the same bounds as to the first call.
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last)
{
	return vma_tree::iter_next(node, start, last);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	avc_tree::insert(node, root);
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	avc_tree::remove(node, root);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
							 unsigned long last)
{
	return avc_tree::iter_first(root, start, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last)
{
	return avc_tree::iter_next(node, start, last);
}
