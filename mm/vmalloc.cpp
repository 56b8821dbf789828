// Kernel virtual mappings. The window's address space is kept as two trees of vmap_area
// records under vmap_area_lock: busy ranges by address, and free ranges by address
// augmented with the largest free size below each node, so the lowest range that fits is
// found in logarithmic time. Freed ranges are unmapped at once but go back to the free tree
// only after a TLB flush, in batches (the lazy purge); small vm_map_ram mappings come from
// per-CPU 4 MiB blocks handed out by bumping. On the host the window is reserved host
// address space, and each mapped page is also backed there by its page of the RAM window.
#include <asm/barrier.h>
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/memblock.h>
#include <ombri/ratelimit.h>
#include <ombri/mm_struct.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/page_alloc.h>
#include <ombri/percpu.h>
#include <ombri/pgtable.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/radix-tree.h>
#include <ombri/rbtree_augmented.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>
#include <ombri/mm.h>
#include <ombri/workqueue.h>
#include "internal.h"
#ifdef OMBRI_HOST
#include <asm/host.h>
#endif


namespace {

// The step reads pos->member.next after the body has run, so the body must leave pos allocated and
// linked. A null node gives no iterations.
#define llist_for_each_entry(pos, node, member) \
	for (pos = (node) ? llist_entry((node), __typeof__(*pos), member) : nullptr; pos; \
	     pos = pos->member.next ? llist_entry(pos->member.next, __typeof__(*pos), member) : nullptr)
// The next entry is fetched before the body runs, so the body may free pos or link it elsewhere;
// the purge needs this, since its merge can free the record. The trailing "true" keeps the last
// entry in the loop, where n is null.
#define llist_for_each_entry_safe(pos, n, node, member) \
	for (pos = (node) ? llist_entry((node), __typeof__(*pos), member) : nullptr; \
	     pos && ((n = pos->member.next ? llist_entry(pos->member.next, __typeof__(*pos), member) : nullptr), true); \
	     pos = n)
inline bool PAGE_ALIGNED(const void *p) { return !offset_in_page((unsigned long)p); }
inline bool PAGE_ALIGNED(unsigned long x) { return !offset_in_page(x); }

// Upper bound, as a power of two, on the alignment given to VM_IOREMAP areas: 1 << 30 is 1 GiB.
constexpr int IOREMAP_MAX_ORDER = 30;

// ---- state ----

struct vm_struct *vmlist;       // areas recorded before start-up, by address
// Counted in bytes from VMALLOC_START and page aligned after each registration.
unsigned long early_vm_offset;  // where vm_area_register_early puts the next one
// Divides the two phases: while it is false alloc_vmap_area refuses with -EBUSY, and once it is
// true the early-area functions stop the system.
bool vmap_initialized;

struct kmem_cache *vmap_area_cachep;
// Guards both trees, both address-sorted lists and the vm pointer of each record. Nothing may
// sleep while it is held, which is why records are allocated beforehand.
DEFINE_SPINLOCK(vmap_area_lock);
struct rb_root vmap_area_root = RB_ROOT;
LIST_HEAD(vmap_area_list);
struct rb_root free_vmap_area_root = RB_ROOT;
LIST_HEAD(free_vmap_area_list);

// Ranges on this list are in neither tree: no lookup finds them and no allocation can take them
// until a purge has flushed the TLB.
LLIST_HEAD(vmap_purge_list);
// Pages, not ranges, waiting for a purge; free_vmap_area_noflush compares the total with
// lazy_max_pages.
atomic_long_t vmap_lazy_nr;
// Lets one purge run at a time. It is a mutex taken before vmap_area_lock, so a path that takes it
// unconditionally must be able to sleep.
DEFINE_MUTEX(vmap_purge_lock);
// Counts pages that areas own and will free themselves; pages merely mapped by vmap or vm_map_ram
// are not in it.
atomic_long_t nr_vmalloc_pages;
// Called when the window is still full after a purge. Listeners add what they released to the
// counter they are passed, and any amount above zero earns another try.
BLOCKING_NOTIFIER_HEAD(vmap_notify_list);

// One spare record per CPU for the split of a free range in its middle, filled where the
// caller may sleep and used under the lock.
DEFINE_PER_CPU(struct vmap_area *, ne_fit_preload_node);

// Per-CPU list of areas whose freeing was asked for where it cannot be done, with the work item
// that frees them later.
struct vfree_deferred {
	struct llist_head list;
	struct work_struct wq;
};
DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

// The blocks that still have pages to hand out. Changes to the list are made under lock, walks
// under RCU.
struct vmap_block_queue {
	spinlock_t lock;
	struct list_head free;
};
DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

// The pages of a block are in three groups: free, dirty, and the rest in use. They are handed out
// from the bottom up and not reused singly, so the next one to go is at VMAP_BBMAP_BITS - free.
// With 1024 pages, free 1000 and dirty 20, four are in use and the next offset is 24.
struct vmap_block {
	spinlock_t lock;
	struct vmap_area *va;
	unsigned long free, dirty;      // pages never handed out / handed out and freed since
	unsigned long dirty_min, dirty_max;  // the page range of the block awaiting a flush
	struct list_head free_list;
	// Delays the release of the record, because a walker of the queue may still be standing on it.
	struct rcu_head rcu_head;
	// A link of its own for the purge's private list: free_list must keep its next pointer for RCU
	// walkers after removal.
	struct list_head purge;
};

// Taken for inserting and deleting; vb_free looks blocks up under RCU alone.
DEFINE_SPINLOCK(vmap_block_tree_lock);
RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

// Ranges are half open, so va_end is the first address outside and two touching ranges share a
// value.
inline unsigned long va_size(const struct vmap_area *va) { return va->va_end - va->va_start; }

inline struct vmap_area *va_of(struct rb_node *rb) { return rb_entry(rb, struct vmap_area, rb_node); }

// A missing child counts as zero, so no request is ever sent down an empty side.
inline unsigned long get_subtree_max_size(struct rb_node *node)
{
	return node ? va_of(node)->subtree_max_size : 0;
}

// Generates the callbacks that keep subtree_max_size right through rotations, and the compute_max
// helper. With its second argument true, that helper returns true when the stored value was
// already correct.
RB_DECLARE_CALLBACKS_MAX(static, free_vmap_area_rb_augment_cb, struct vmap_area, rb_node, unsigned long,
			 subtree_max_size, va_size)

// ---- the trees ----

// The link where va belongs in root by address; an overlap with a range already there is
// a broken invariant, fatal.
struct rb_node **find_va_links(struct vmap_area *va, struct rb_root *root, struct rb_node **parent)
{
	struct rb_node **link = &root->rb_node;
	*parent = nullptr;
	while (*link) {
		struct vmap_area *tmp = va_of(*link);
		*parent = *link;
		// Touching is not overlapping: [0x1000, 0x2000) goes left of [0x2000, 0x3000) because
		// 0x2000 <= 0x2000. That lets neighbours sit side by side, which merging depends on.
		if (va->va_end <= tmp->va_start)
			link = &(*link)->rb_left;
		else if (va->va_start >= tmp->va_end)
			link = &(*link)->rb_right;
		else
			BUG();
	}
	// The address of the empty child pointer is returned, not its value, so that callers can link
	// there and can tell a left place from a right one.
	return link;
}

// The list position after va's place: the parent's own entry when va is its left child,
// the one after it when va is the right child.
struct list_head *get_va_next_sibling(struct rb_node *parent, struct rb_node **link, struct list_head *head)
{
	if (!parent)
		return head;
	struct list_head *list = &va_of(parent)->list;
	// The new node is a leaf directly under parent, so no other range lies between the two and the
	// parent's list neighbours are also the new node's.
	return link == &parent->rb_right ? list->next : list;
}

// Puts va in the tree and in the sorted list together; both must hold the same ranges in the same
// order. For the free tree the caller must run augment_tree_propagate_from afterwards, since the
// ancestors do not yet count the new size.
void link_va(struct vmap_area *va, struct rb_root *root, struct rb_node *parent, struct rb_node **link,
	     struct list_head *head)
{
	struct list_head *next = get_va_next_sibling(parent, link, head);
	rb_link_node(&va->rb_node, parent, link);
	if (root == &free_vmap_area_root) {
		// Rotations need a value in the new node; its ancestors are raised below.
		va->subtree_max_size = 0;
		rb_insert_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
		va->subtree_max_size = va_size(va);
	} else {
		rb_insert_color(&va->rb_node, root);
	}
	// Adding at the tail of next means inserting just before it, which keeps the list in address
	// order; with next equal to the head, va becomes the last entry.
	list_add_tail(&va->list, next);
}

void unlink_va(struct vmap_area *va, struct rb_root *root)
{
	// The node is marked empty on removal below, so a second unlink of the same record is caught
	// here instead of corrupting the tree.
	if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
		return;
	// The free tree needs the augmented erase, which also repairs the maxima of the nodes above
	// the removed one.
	if (root == &free_vmap_area_root)
		rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	else
		rb_erase(&va->rb_node, root);
	list_del(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

// Recomputes the subtree maxima from va up, while they change.
void augment_tree_propagate_from(struct vmap_area *va)
{
	struct rb_node *node = &va->rb_node;
	// va's own value may be stale; its ancestors' stop the walk once they hold.
	free_vmap_area_rb_augment_cb_compute_max(va, false);
	// An ancestor that does not change ends the walk, because those above it were computed from
	// the same value. If a range grows from 2 to 3 pages under a node whose maximum is 8, the walk
	// stops at that node.
	for (node = rb_parent(node); node; node = rb_parent(node))
		if (free_vmap_area_rb_augment_cb_compute_max(va_of(node), true))
			break;
}

// For a range known not to touch free neighbours, or for the busy tree, where ranges are kept
// apart even when adjacent. Once other CPUs can use the trees the caller must hold vmap_area_lock.
void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, root, &parent);
	link_va(va, root, parent, link, head);
	if (root == &free_vmap_area_root)
		augment_tree_propagate_from(va);
}

// Gives [va_start, va_end) back to free space, merged with the free neighbours it touches.
// va may be freed; the record that now holds the range is returned.
struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
	struct rb_node *parent;
	// The place is only used when nothing merges. The first merge just moves a boundary into an
	// empty gap, which leaves the order of the tree as it was.
	struct rb_node **link = find_va_links(va, root, &parent);
	struct list_head *next = get_va_next_sibling(parent, link, head);
	bool merged = false;

	if (next != head) {
		struct vmap_area *sibling = list_entry(next, struct vmap_area, list);
		// Example for both merges: with [1, 3) and [5, 8) free, giving back [3, 5) first lowers
		// the upper neighbour to [3, 8). The lower one then ends where that starts, so the upper
		// record is unlinked and the lower becomes [1, 8).
		if (sibling->va_start == va->va_end) {
			sibling->va_start = va->va_start;
			augment_tree_propagate_from(sibling);
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}
	if (next->prev != head) {
		struct vmap_area *sibling = list_entry(next->prev, struct vmap_area, list);
		if (sibling->va_end == va->va_start) {
			// After the first merge va is the upper neighbour, still in the tree, and has to leave
			// it before its record is freed. Without a first merge va was never linked.
			if (merged)
				unlink_va(va, root);
			sibling->va_end = va->va_end;
			augment_tree_propagate_from(sibling);
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}
	if (!merged) {
		// No neighbour touched the range, so the tree is unchanged since the search and link is
		// still the right place.
		link_va(va, root, parent, link, head);
		augment_tree_propagate_from(va);
	}
	return va;
}

// Where in va an aligned request of size at or above vstart would start, if it fits.
bool is_within_this_va(struct vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart,
		       unsigned long *nva_start)
{
	// For a range from 0x1000 to 0x9000, vstart 0 and a request of 0x4000 aligned to 0x4000, the
	// start becomes 0x4000 and the end 0x8000, which fits. The result is stored before the last
	// test, so callers may use it only when the answer is true.
	unsigned long start = va->va_start > vstart ? va->va_start : vstart;
	unsigned long aligned = ALIGN(start, align);
	// The alignment or the size can wrap past the top of the address space.
	if (aligned < vstart || aligned + size < aligned)
		return false;
	*nva_start = aligned;
	return aligned + size <= va->va_end;
}

// The lowest free range that holds an aligned request: left while the left side has room
// and lies above vstart, else this node, else right, else back up.
struct vmap_area *find_vmap_lowest_match(unsigned long size, unsigned long align, unsigned long vstart,
					 unsigned long *nva_start)
{
	// The worst case, including what alignment can waste: 0x4000 bytes aligned to 0x4000 need at
	// most 0x7fff. A subtree with a range that large is sure to hold the request, while each node
	// visited is tested exactly. With align 1 the length is just the size.
	unsigned long length = size + align - 1;
	struct rb_node *node = free_vmap_area_root.rb_node;
	while (node) {
		struct vmap_area *va = va_of(node);
		// Ranges on the left end at or below va_start, so when vstart is not below it they have
		// nothing to offer.
		if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
			node = node->rb_left;
			continue;
		}
		if (is_within_this_va(va, size, align, vstart, nva_start))
			return va;
		if (get_subtree_max_size(node->rb_right) >= length) {
			node = node->rb_right;
			continue;
		}
		// Nothing on the right: the ancestors we went left from, and their right sides.
		for (;;) {
			node = rb_parent(node);
			if (!node)
				return nullptr;
			va = va_of(node);
			if (is_within_this_va(va, size, align, vstart, nva_start))
				return va;
			// Having vstart at or below this node puts its whole right side above vstart. A range
			// of that length there must fit, so the descent finds it and does not come back up.
			if (get_subtree_max_size(node->rb_right) >= length && vstart <= va->va_start) {
				node = node->rb_right;
				break;
			}
		}
	}
	return nullptr;
}

// Where a cut falls in a free range: the whole of it, its low edge, its high edge, or its middle,
// which leaves two pieces.
enum fit_type { NOTHING_FIT, FL_FIT_TYPE, LE_FIT_TYPE, RE_FIT_TYPE, NE_FIT_TYPE };

// For a free range [0x1000, 0x5000), a cut of 0x4000 at 0x1000 takes it whole; one of 0x1000 is a
// low-edge cut at 0x1000, a high-edge cut at 0x4000 and a middle cut at 0x2000.
fit_type classify_va_fit_type(struct vmap_area *va, unsigned long nva_start, unsigned long size)
{
	if (nva_start < va->va_start || nva_start + size > va->va_end)
		return NOTHING_FIT;
	if (va->va_start == nva_start)
		return va->va_end == nva_start + size ? FL_FIT_TYPE : LE_FIT_TYPE;
	return va->va_end == nva_start + size ? RE_FIT_TYPE : NE_FIT_TYPE;
}

// Cuts [nva_start, nva_start + size) out of the free range va: -1 when a middle cut finds
// no record for the lower part.
int adjust_va_to_fit_type(struct vmap_area *va, unsigned long nva_start, unsigned long size, fit_type type)
{
	switch (type) {
	case FL_FIT_TYPE:
		unlink_va(va, &free_vmap_area_root);
		kmem_cache_free(vmap_area_cachep, va);
		return 0;
	case LE_FIT_TYPE:
		va->va_start += size;
		break;
	case RE_FIT_TYPE:
		va->va_end = nva_start;
		break;
	case NE_FIT_TYPE: {
		// The spare may be gone, since the task can have moved to another CPU after filling one.
		// The fallback allocation must not sleep because vmap_area_lock is held.
		struct vmap_area *lva = __this_cpu_read(ne_fit_preload_node);
		if (lva)
			__this_cpu_write(ne_fit_preload_node, (struct vmap_area *)nullptr);
		else
			lva = (struct vmap_area *)kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT);
		// Nothing has been changed yet, so a failed cut leaves the free range whole.
		if (!lva)
			return -1;
		lva->va_start = va->va_start;
		lva->va_end = nva_start;
		// va keeps the upper part and must shrink before lva goes in; otherwise the insertion
		// would find the two overlapping and stop the system.
		va->va_start = nva_start + size;
		augment_tree_propagate_from(va);
		insert_vmap_area(lva, &free_vmap_area_root, &free_vmap_area_list);
		return 0;
	}
	default:
		return -1;
	}
	// Edge cuts only shrink the range, so its place in the tree holds and just the maxima need
	// repair.
	augment_tree_propagate_from(va);
	return 0;
}

// Under vmap_area_lock: the start of a fitting range, or vend when there is none.
unsigned long __alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
	unsigned long nva_start;
	struct vmap_area *va = find_vmap_lowest_match(size, align, vstart, &nva_start);
	if (!va)
		return vend;
	// The search knows only the lower bound, so the upper one is applied to its result here. vend
	// itself can stand for failure, because a range of nonzero size cannot start there and end by
	// it.
	if (nva_start + size > vend)
		return vend;
	fit_type type = classify_va_fit_type(va, nva_start, size);
	if (WARN_ON_ONCE(type == NOTHING_FIT))
		return vend;
	if (adjust_va_to_fit_type(va, nva_start, size, type))
		return vend;
	return nva_start;
}

// ---- freeing ranges: lazily, then in batches after one flush ----

unsigned long lazy_max_pages()
{
	// Grows with the logarithm of the CPU count: for 4 CPUs fls gives 3, so 96 MiB, or 24576 pages
	// of 4 KiB, may wait before a free triggers a purge.
	return (unsigned long)fls((int)num_online_cpus()) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

void purge_fragmented_blocks_allcpus();

// Called with vmap_purge_lock held: false when nothing was waiting.
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
	// The whole batch is taken at once; ranges freed from now on wait for the next purge.
	struct llist_node *valist = llist_del_all(&vmap_purge_list);
	if (!valist)
		return false;
	struct vmap_area *va, *n_va;
	// One range is flushed from the lowest start to the highest end, widened from what the caller
	// passed. ULONG_MAX and 0 act as an empty range that the first entry replaces.
	llist_for_each_entry(va, valist, purge_list) {
		if (va->va_start < start)
			start = va->va_start;
		if (va->va_end > end)
			end = va->va_end;
	}
	// This must come before the ranges are free again, or a new owner of an address could still
	// reach the old page through a stale translation.
	flush_tlb_kernel_range(start, end);

	long resched_threshold = (long)lazy_max_pages() * 2;
	spin_lock(&vmap_area_lock);
	llist_for_each_entry_safe(va, n_va, valist, purge_list) {
		// Read before the merge, which may free va.
		unsigned long nr = va_size(va) >> PAGE_SHIFT;
		merge_or_add_vmap_area(va, &free_vmap_area_root, &free_vmap_area_list);
		atomic_long_sub((long)nr, &vmap_lazy_nr);
		// The lock is dropped for other work only while the backlog is below twice the limit;
		// above that, finishing the batch matters more. Dropping it is harmless to the walk, as
		// the remaining entries are on a private chain.
		if (atomic_long_read(&vmap_lazy_nr) < resched_threshold && need_resched()) {
			spin_unlock(&vmap_area_lock);
			cond_resched();
			spin_lock(&vmap_area_lock);
		}
	}
	spin_unlock(&vmap_area_lock);
	return true;
}

void purge_vmap_area_lazy()
{
	mutex_lock(&vmap_purge_lock);
	// Blocks with no page in use are retired first, so that their ranges join the batch taken
	// next.
	purge_fragmented_blocks_allcpus();
	__purge_vmap_area_lazy(ULONG_MAX, 0);
	mutex_unlock(&vmap_purge_lock);
}

// From a path over the threshold: a purge already running will do.
void try_purge_vmap_area_lazy()
{
	// A range that misses the running purge simply stays on the list for a later one.
	if (mutex_trylock(&vmap_purge_lock)) {
		__purge_vmap_area_lazy(ULONG_MAX, 0);
		mutex_unlock(&vmap_purge_lock);
	}
}

// The page table entries must already be cleared; only the TLB may still know the range.
void free_vmap_area_noflush(struct vmap_area *va)
{
	spin_lock(&vmap_area_lock);
	unlink_va(va, &vmap_area_root);
	spin_unlock(&vmap_area_lock);
	// Counted before the range is put on the list, so a purge cannot subtract pages not yet added.
	// After llist_add a purge on another CPU may free va, so nothing here reads it again.
	unsigned long nr_lazy =
		(unsigned long)atomic_long_add_return((long)(va_size(va) >> PAGE_SHIFT), &vmap_lazy_nr);
	llist_add(&va->purge_list, &vmap_purge_list);
	if (nr_lazy > lazy_max_pages())
		try_purge_vmap_area_lazy();
}

// The entries are cleared while the range is still busy, so nobody can reserve and map the
// addresses in between.
void free_unmap_vmap_area(struct vmap_area *va)
{
	unmap_kernel_range_noflush(va->va_start, va_size(va));
	free_vmap_area_noflush(va);
}

// A range that never mapped anything goes straight back to free space.
void free_vmap_area(struct vmap_area *va)
{
	spin_lock(&vmap_area_lock);
	unlink_va(va, &vmap_area_root);
	merge_or_add_vmap_area(va, &free_vmap_area_root, &free_vmap_area_list);
	spin_unlock(&vmap_area_lock);
}

// The range of the tree (busy or free) that holds addr, or NULL.
struct vmap_area *find_enclosing(const struct rb_root *root, unsigned long addr)
{
	// The caller holds vmap_area_lock, as the tree may be rotated by any insertion or removal.
	struct rb_node *n = root->rb_node;
	while (n) {
		struct vmap_area *va = va_of(n);
		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

struct vmap_area *__find_vmap_area(unsigned long addr) { return find_enclosing(&vmap_area_root, addr); }

// The lock is dropped before the record is returned, so it stays valid only if the caller owns the
// range and nobody else can free it.
struct vmap_area *find_vmap_area(unsigned long addr)
{
	spin_lock(&vmap_area_lock);
	struct vmap_area *va = __find_vmap_area(addr);
	spin_unlock(&vmap_area_lock);
	return va;
}


// ---- reserving ranges ----

inline struct vmap_area *raw_cpu_read_preload() { return READ_ONCE(*raw_cpu_ptr(&ne_fit_preload_node)); }

// Reserves a range in [vstart, vend) and enters it in the busy tree; it maps nothing. When the
// window is full it purges the lazily freed ranges and retries, then asks the notifier chain, and
// fails with -EBUSY when neither helps.
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask)
{
	BUG_ON(!size);
	BUG_ON(offset_in_page(size));
	BUG_ON(!is_power_of_2(align));
	if (unlikely(!vmap_initialized))
		return (struct vmap_area *)ERR_PTR(-EBUSY);
	gfp_mask &= GFP_RECLAIM_MASK;
	auto *va = (struct vmap_area *)kmem_cache_alloc(vmap_area_cachep, gfp_mask);
	if (unlikely(!va))
		return (struct vmap_area *)ERR_PTR(-ENOMEM);

	bool purged = false;
	for (;;) {
		// Only a hint, read with preemption on. The allocation may sleep and the task may wake on
		// another CPU, so the slot is looked at again with preemption off and a surplus record is
		// freed. A failed allocation is tolerated, as the cut has its own fallback.
		if (!raw_cpu_read_preload()) {
			auto *pva = (struct vmap_area *)kmem_cache_alloc(vmap_area_cachep, GFP_KERNEL);
			preempt_disable();
			if (!__this_cpu_read(ne_fit_preload_node))
				__this_cpu_write(ne_fit_preload_node, pva);
			else if (pva)
				kmem_cache_free(vmap_area_cachep, pva);
			preempt_enable();
		}
		spin_lock(&vmap_area_lock);
		unsigned long addr = __alloc_vmap_area(size, align, vstart, vend);
		if (addr != vend || !size) {
			// Filled in and inserted under the same hold of the lock that cut the range out, so no
			// other CPU sees the addresses missing from both trees. A null vm marks a range
			// without an area, as vm_map_ram uses them.
			va->va_start = addr;
			va->va_end = addr + size;
			va->vm = nullptr;
			insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
			spin_unlock(&vmap_area_lock);
			BUG_ON(!IS_ALIGNED(va->va_start, align));
			BUG_ON(va->va_start < vstart);
			BUG_ON(va->va_end > vend);
			return va;
		}
		spin_unlock(&vmap_area_lock);
		// The first failure may only mean that free space is waiting for its flush.
		if (!purged) {
			purge_vmap_area_lazy();
			purged = true;
			continue;
		}
		if (gfpflags_allow_blocking(gfp_mask)) {
			unsigned long freed = 0;
			blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
			if (freed > 0) {
				// What the listeners released may itself be on the lazy list, so a further purge
				// is allowed.
				purged = false;
				continue;
			}
		}
		break;
	}
	if (!(gfp_mask & __GFP_NOWARN))
		pr_warn_ratelimited("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
	kmem_cache_free(vmap_area_cachep, va);
	return (struct vmap_area *)ERR_PTR(-EBUSY);
}

// Ties area and range together under the lock, so a reader that finds va->vm there also finds the
// area's fields set. The size comes from the range and so includes a guard page if there is one.
void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags, const void *caller)
{
	spin_lock(&vmap_area_lock);
	vm->flags = flags;
	vm->addr = (void *)va->va_start;
	vm->size = va_size(va);
	vm->caller = caller;
	va->vm = vm;
	spin_unlock(&vmap_area_lock);
}

void clear_vm_uninitialized_flag(struct vm_struct *vm)
{
	// The area is complete before anyone may see it without the flag.
	smp_wmb();
	vm->flags &= ~VM_UNINITIALIZED;
}

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
				     unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
				     const void *caller)
{
	BUG_ON(in_interrupt());
	size = PAGE_ALIGN(size);
	if (unlikely(!size))
		return nullptr;
	// An I/O area is aligned to its size rounded up to a power of two, whatever align was passed:
	// 3 MiB gives order 22 and so 4 MiB. This precedes the guard page, which would otherwise push
	// a 4 MiB area to 8 MiB alignment.
	if (flags & VM_IOREMAP) {
		int order = order_base_2(size);
		align = 1UL << clamp(order, PAGE_SHIFT, IOREMAP_MAX_ORDER);
	}
	struct vm_struct *area = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), gfp_mask & GFP_RECLAIM_MASK);
	if (unlikely(!area))
		return nullptr;
	// The extra page is reserved but not mapped, so running off the end of the area faults instead
	// of reaching the next one. A 0x3000-byte area takes 0x4000 of the window.
	if (!(flags & VM_NO_GUARD))
		size += PAGE_SIZE;
	struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	setup_vmalloc_vm(area, va, flags, caller);
	return area;
}

// ---- the kernel page tables of the window ----

inline u64 *pud_entry(unsigned long addr) { return &kernel_pgd[pgd_index(addr)]; }

void report_bad_pmd(u64 e)
{
	pr_err("%s:%d: bad pmd %016lx.\n", "mm/pgtable-generic.cpp", 41, (unsigned long)e);
}

// Clears the leaf entries of [addr, end) and leaves the tables in place for later mappings. The
// range must not be empty, since the loop tests only after a step, and the TLB flush is the
// callers' business.
void vunmap_range(unsigned long addr, unsigned long end)
{
	do {
		unsigned long next = pgtable_addr_end(addr, end, PGDIR_SIZE);
		u64 *pud = pud_entry(addr);
		u64 e = READ_ONCE(*pud);
		// A block entry is cleared whole by pud_clear_huge and there is nothing below it to visit.
		// An entry that is neither empty, a block nor a table is reported and zeroed.
		if (e && !pud_clear_huge(pud)) {
			if (!pgtable_entry_is_table(e)) {
				report_bad_pmd(e);
				WRITE_ONCE(*pud, 0);
			} else {
				u64 *pmds = pgtable_entry_table(e);
				for (unsigned long a = addr; a != next;) {
					unsigned long n = pgtable_addr_end(a, next, PMD_SIZE);
					u64 *pmd = &pmds[pmd_index(a)];
					u64 pe = READ_ONCE(*pmd);
					if (pe && !pmd_clear_huge(pmd)) {
						if (!pgtable_entry_is_table(pe)) {
							report_bad_pmd(pe);
							WRITE_ONCE(*pmd, 0);
						} else {
							u64 *ptes = pgtable_entry_table(pe);
							for (unsigned long p = a; p != n; p += PAGE_SIZE) {
								// The exchange clears the entry and yields its old value in one
								// step, for the check that it was a real mapping.
								u64 old = __atomic_exchange_n(&ptes[pte_index(p)], 0,
											      __ATOMIC_RELAXED);
								WARN_ON(old && !(old & PTE_VALID) && !(old & PTE_PROT_NONE));
							}
						}
					}
					a = n;
				}
			}
		}
		addr = next;
	} while (addr != end);
}

#ifdef OMBRI_HOST
// The host backs each page with a mapping of the RAM window: pages that follow each other
// in both spaces go in one mapping, as one host call, which keeps large areas cheap.
struct host_run {
	unsigned long va = 0;
	phys_addr_t phys = 0;
	size_t len = 0;
	// Pages at 0x10000 and 0x11000 backed by 0x5000 and 0x6000 make one run of 0x2000 bytes; a
	// third page backed by 0x9000 breaks it, so the run is mapped and a new one begins. The last
	// run stays pending until flush is called.
	bool add(unsigned long addr, phys_addr_t p)
	{
		if (len && addr == va + len && p == phys + len) {
			len += PAGE_SIZE;
			return true;
		}
		if (!flush())
			return false;
		va = addr;
		phys = p;
		len = PAGE_SIZE;
		return true;
	}
	// An empty run counts as success, so the first add and a final call need no special case.
	bool flush()
	{
		bool ok = !len || host_map_ram((void *)va, phys, len);
		len = 0;
		return ok;
	}
};
#endif

// Returns the number of pages mapped or -ENOMEM; pages must have an entry for each page of the
// range. On failure the entries already written stay, and the caller has to unmap the whole range.
int vmap_page_range_noflush(unsigned long start, unsigned long end, u64 prot, struct page **pages)
{
	int nr = 0;
#ifdef OMBRI_HOST
	host_run run;
#endif
	for (unsigned long addr = start; addr != end; addr += PAGE_SIZE) {
		u64 *pmd = pmd_alloc(&init_mm, pud_entry(addr), addr);
		u64 *pte = pmd ? pte_alloc_kernel(pmd, addr) : nullptr;
		if (!pte)
			return -ENOMEM;
		struct page *page = pages[nr];
		// An entry already there means the address is still mapped, so the call refuses it instead
		// of overwriting it.
		if (WARN_ON(READ_ONCE(*pte)))
			return -ENOMEM;
		if (WARN_ON(!page))
			return -ENOMEM;
		phys_addr_t phys = PFN_PHYS(page_to_pfn(page));
#ifdef OMBRI_HOST
		if (!run.add(addr, phys))
			return -ENOMEM;
#endif
		WRITE_ONCE(*pte, phys | prot);
		nr++;
	}
#ifdef OMBRI_HOST
	// The loop hands a run over only when the next page breaks it, so the final one is mapped
	// here.
	if (!run.flush())
		return -ENOMEM;
#endif
	// A valid kernel entry is seen by the walker before anyone uses the address.
	dsb(ishst);
	return nr;
}

} // namespace

// ---- early areas and start-up ----

void vm_area_add_early(struct vm_struct *vm)
{
	BUG_ON(vmap_initialized);
	struct vm_struct **p = &vmlist, *tmp;
	// Walks the links themselves, so inserting at the front or the end needs no special case. The
	// list stays sorted, and an overlap with the area before or after the new one stops the
	// system.
	for (; (tmp = *p) != nullptr; p = &tmp->next) {
		if (tmp->addr >= vm->addr) {
			BUG_ON((unsigned long)tmp->addr < (unsigned long)vm->addr + vm->size);
			break;
		}
		BUG_ON((unsigned long)tmp->addr + tmp->size > (unsigned long)vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	// With 0x3000 bytes taken, align 0x4000, a size of 0x1800 and the window's start aligned
	// likewise, the area goes to offset 0x4000 and the next may begin at 0x6000.
	unsigned long addr = ALIGN(VMALLOC_START + early_vm_offset, align);
	early_vm_offset = PAGE_ALIGN(addr + vm->size) - VMALLOC_START;
	vm->addr = (void *)addr;
	vm_area_add_early(vm);
}

int vm_area_check_early(struct vm_struct *vm)
{
	BUG_ON(vmap_initialized);
	unsigned long start = (unsigned long)vm->addr, end = start + vm->size;
	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next)
		if ((unsigned long)tmp->addr < end && start < (unsigned long)tmp->addr + tmp->size)
			return 1;
	return 0;
}

namespace {

void free_work(struct work_struct *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	struct llist_node *t, *llnode;
	// The link lies inside the memory to be freed, so the next one is read before vfree. Work
	// items run in process context, so vfree does the job here instead of deferring again.
	for (t = llist_del_all(&p->list); t; t = llnode) {
		llnode = llist_next(t);
		vfree(t);
	}
}

void vmap_init_free_space()
{
	// The free space is all addresses except 0 and not just the window; callers narrow it with
	// their own start and end. Leaving out 0 lets pcpu_find_base use it for failure.
	unsigned long vmap_start = 1;
	const unsigned long vmap_end = ULONG_MAX;
	struct vmap_area *busy, *free;
	list_for_each_entry(busy, &vmap_area_list, list) {
		// Two adjacent busy areas have no gap, and an empty range must not enter the tree. The
		// walk relies on the busy list being in address order.
		if (busy->va_start - vmap_start > 0) {
			free = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
			if (!WARN_ON_ONCE(!free)) {
				free->va_start = vmap_start;
				free->va_end = busy->va_start;
				insert_vmap_area(free, &free_vmap_area_root, &free_vmap_area_list);
			}
		}
		vmap_start = busy->va_end;
	}
	if (vmap_end - vmap_start > 0) {
		free = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
		if (!WARN_ON_ONCE(!free)) {
			free->va_start = vmap_start;
			free->va_end = vmap_end;
			insert_vmap_area(free, &free_vmap_area_root, &free_vmap_area_list);
		}
	}
}

} // namespace

void vmalloc_init(void)
{
	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 8, SLAB_PANIC, nullptr);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
		spin_lock_init(&vbq->lock);
		INIT_LIST_HEAD(&vbq->free);
		struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);
		init_llist_head(&p->list);
		INIT_WORK(&p->wq, free_work);
	}
	// The early areas become busy before the free space is built, because that is derived from the
	// gaps between them. Allocation is opened only after both are in place.
	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		auto *va = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT);
		if (WARN_ON_ONCE(!va))
			continue;
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
	}
	vmap_init_free_space();
	vmap_initialized = true;
}

#ifdef OMBRI_HOST
namespace {
u64 *vmalloc_host_pgd;
} // namespace

// Host suites bring up memory and the slab allocator by hand: the slab allocator's start
// brings the window up, as start_kernel does right after it. A host table in the RAM
// window holds the window's entries.
void vmalloc_host_init(void)
{
	if (vmap_initialized)
		return;
	// A table already in use is kept. One made here is remembered, so that the reset detaches only
	// its own.
	if (!kernel_pgd)
		kernel_pgd = vmalloc_host_pgd = (u64 *)get_zeroed_page(GFP_KERNEL);
	vmalloc_init();
}

void vmalloc_host_reset(void)
{
	// Whatever the window maps is backed by the RAM window being reset.
	host_unmap_ram((void *)BPF_JIT_REGION_START, VMALLOC_END - BPF_JIT_REGION_START);
	vmlist = nullptr;
	early_vm_offset = 0;
	vmap_initialized = false;
	vmap_area_root = RB_ROOT;
	free_vmap_area_root = RB_ROOT;
	INIT_LIST_HEAD(&vmap_area_list);
	INIT_LIST_HEAD(&free_vmap_area_list);
	init_llist_head(&vmap_purge_list);
	atomic_long_set(&vmap_lazy_nr, 0);
	atomic_long_set(&nr_vmalloc_pages, 0);
	vmap_block_tree = RADIX_TREE_INIT(vmap_block_tree, GFP_ATOMIC);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(ne_fit_preload_node, cpu) = nullptr;
	if (kernel_pgd == vmalloc_host_pgd)
		kernel_pgd = nullptr;
	vmalloc_host_pgd = nullptr;
}
#endif

// ---- page tables over the window ----

int map_kernel_range_noflush(unsigned long addr, unsigned long size, u64 prot, struct page **pages)
{
	return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	if (!size)
		return;
	vunmap_range(addr, addr + size);
#ifdef OMBRI_HOST
	host_unmap_ram((void *)addr, size);
#endif
}

// Flushes at once, after the entries are cleared, so that no translation can be loaded again
// behind the flush.
void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	if (!size)
		return;
	unmap_kernel_range_noflush(addr, size);
	flush_tlb_kernel_range(addr, addr + size);
}

int map_vm_area(struct vm_struct *area, u64 prot, struct page **pages)
{
	unsigned long addr = (unsigned long)area->addr;
	int err = vmap_page_range_noflush(addr, addr + get_vm_area_size(area), prot, pages);
	// Turns the page count of a successful mapping into 0 and passes an error on.
	return err > 0 ? 0 : err;
}

// Walks the three levels by hand and gives NULL for an unmapped address. A block entry has no page
// table below it to read, so it warns and also gives NULL.
struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;
	if (!kernel_pgd)
		return nullptr;
	u64 e = READ_ONCE(*pud_entry(addr));
	if (!e)
		return nullptr;
	if (WARN_ON_ONCE(!pgtable_entry_is_table(e)))
		return nullptr;
	e = READ_ONCE(pgtable_entry_table(e)[pmd_index(addr)]);
	if (!e)
		return nullptr;
	if (WARN_ON_ONCE(!pgtable_entry_is_table(e)))
		return nullptr;
	e = READ_ONCE(pgtable_entry_table(e)[pte_index(addr)]);
	// A page whose access was taken away still has its frame in the entry, so PTE_PROT_NONE counts
	// as mapped.
	if (!(e & PTE_VALID) && !(e & PTE_PROT_NONE))
		return nullptr;
	return pfn_to_page((e & PTE_ADDR_MASK) >> PAGE_SHIFT);
}

unsigned long vmalloc_to_pfn(const void *addr)
{
	return page_to_pfn(vmalloc_to_page(addr));
}

unsigned long vmalloc_nr_pages(void)
{
	return (unsigned long)atomic_long_read(&nr_vmalloc_pages);
}

bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	return addr >= VMALLOC_START && addr < VMALLOC_END;
}

int is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	return addr >= MODULES_VADDR && addr < VMALLOC_END;
}

int register_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

// ---- small mappings from per-CPU blocks ----

namespace {

// One tree slot for each block-sized step of the window: with 4 MiB blocks, an address 9 MiB above
// VMALLOC_START has index 2.
inline unsigned long addr_to_vb_idx(unsigned long addr)
{
	return (addr - VMALLOC_START) / VMAP_BLOCK_SIZE;
}

// Makes a block and hands its first 1 << order pages straight to the caller, whose address is the
// start of the block.
void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
	auto *vb = (struct vmap_block *)kmalloc(sizeof(struct vmap_block), gfp_mask & GFP_RECLAIM_MASK);
	if (unlikely(!vb))
		return ERR_PTR(-ENOMEM);
	// The alignment equals the size so that vb_free can get a page's offset by masking its
	// address.
	struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, -1, gfp_mask);
	if (IS_ERR(va)) {
		kfree(vb);
		return ERR_CAST(va);
	}
	// Tree nodes are obtained while sleeping is still possible, as the insertion runs under a
	// spinlock. On failure the range goes directly back to free space: nothing was mapped in it,
	// so no flush is due.
	int err = radix_tree_preload(gfp_mask);
	if (unlikely(err)) {
		kfree(vb);
		free_vmap_area(va);
		return ERR_PTR(err);
	}
	spin_lock_init(&vb->lock);
	vb->va = va;
	// Some pages must be left over, because the block is about to join the queue of those that can
	// still serve.
	BUG_ON(VMAP_BBMAP_BITS <= (1UL << order));
	vb->free = VMAP_BBMAP_BITS - (1UL << order);
	vb->dirty = 0;
	// The inverted pair is an empty flush range; the min and max in vb_free turn it into a real
	// one with the first free.
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	INIT_LIST_HEAD(&vb->free_list);

	spin_lock(&vmap_block_tree_lock);
	err = radix_tree_insert(&vmap_block_tree, addr_to_vb_idx(va->va_start), vb);
	spin_unlock(&vmap_block_tree_lock);
	BUG_ON(err);
	radix_tree_preload_end();

	preempt_disable();
	struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
	spin_lock(&vbq->lock);
	list_add_tail_rcu(&vb->free_list, &vbq->free);
	spin_unlock(&vbq->lock);
	preempt_enable();
	return (void *)va->va_start;
}

// The block must be off its queue and have no page in use.
void free_vmap_block(struct vmap_block *vb)
{
	spin_lock(&vmap_block_tree_lock);
	// Removed from the tree before its range is released: once the addresses can be reserved
	// again, a new block may need the same slot.
	struct vmap_block *tmp =
		(struct vmap_block *)radix_tree_delete(&vmap_block_tree, addr_to_vb_idx(vb->va->va_start));
	spin_unlock(&vmap_block_tree_lock);
	BUG_ON(tmp != vb);
	free_vmap_area_noflush(vb->va);
	kfree_rcu(vb, rcu_head);
}

void purge_fragmented_blocks(unsigned int cpu)
{
	LIST_HEAD(purge);
	struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
	struct vmap_block *vb, *n_vb;
	rcu_read_lock();
	list_for_each_entry_rcu(vb, &vbq->free, free_list) {
		// Picks blocks with nothing in use that can still serve: of 1024 pages, 1000 free and 24
		// dirty qualifies, 1000 free and 20 dirty does not. This look without the lock only saves
		// time; the test under the lock decides.
		if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
			continue;
		spin_lock(&vb->lock);
		if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
			// No free pages means a walker that still reaches the block takes nothing from it, and
			// fully dirty keeps other paths from treating it as partly used.
			vb->free = 0;
			vb->dirty = VMAP_BBMAP_BITS;
			vb->dirty_min = 0;
			vb->dirty_max = VMAP_BBMAP_BITS;
			spin_lock(&vbq->lock);
			list_del_rcu(&vb->free_list);
			spin_unlock(&vbq->lock);
			spin_unlock(&vb->lock);
			list_add_tail(&vb->purge, &purge);
		} else {
			spin_unlock(&vb->lock);
		}
	}
	rcu_read_unlock();
	// Freed after the RCU section, from the private list, where no queue or block lock is held.
	list_for_each_entry_safe(vb, n_vb, &purge, purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

void purge_fragmented_blocks_allcpus()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		purge_fragmented_blocks(cpu);
}

void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
	// Sizes are rounded up to a power of two: 3 pages take 4. vb_free repeats the rounding, so it
	// must be given the same size.
	unsigned int order = get_order(size);
	void *vaddr = nullptr;
	rcu_read_lock();
	// The task may move to another CPU during the walk; the locks make that harmless, and it just
	// goes on with the first CPU's queue.
	struct vmap_block_queue *vbq = raw_cpu_ptr(&vmap_block_queue);
	struct vmap_block *vb;
	list_for_each_entry_rcu(vb, &vbq->free, free_list) {
		spin_lock(&vb->lock);
		if (vb->free < (1UL << order)) {
			spin_unlock(&vb->lock);
			continue;
		}
		// With 1020 of 1024 pages free the offset is 4. The offset only rises, so an address is
		// not handed out twice before its block has been retired and flushed.
		unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
		vaddr = (void *)(vb->va->va_start + (pages_off << PAGE_SHIFT));
		vb->free -= 1UL << order;
		// An exhausted block leaves the queue, and from then on only the last vb_free can retire
		// it.
		if (vb->free == 0) {
			spin_lock(&vbq->lock);
			list_del_rcu(&vb->free_list);
			spin_unlock(&vbq->lock);
		}
		spin_unlock(&vb->lock);
		break;
	}
	rcu_read_unlock();
	if (!vaddr)
		vaddr = new_vmap_block(order, gfp_mask);
	return vaddr;
}

void vb_free(unsigned long addr, unsigned long size)
{
	unsigned int order = get_order(size);
	unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
	// RCU covers the lookup alone. The block itself cannot go away, because the mapping being
	// freed keeps it short of fully dirty.
	rcu_read_lock();
	auto *vb = (struct vmap_block *)radix_tree_lookup(&vmap_block_tree, addr_to_vb_idx(addr));
	rcu_read_unlock();
	BUG_ON(!vb);
	// Unmapped before the pages are counted dirty, since the free that completes the count
	// releases the whole range.
	unmap_kernel_range_noflush(addr, size);
	spin_lock(&vb->lock);
	// Grows the range that still needs a flush. Freeing pages 4 to 7 and then 16 leaves 4 and 17,
	// which also covers pages between them that are in use.
	vb->dirty_min = min(vb->dirty_min, offset);
	vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
	vb->dirty += 1UL << order;
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		spin_unlock(&vb->lock);
		free_vmap_block(vb);
	} else {
		spin_unlock(&vb->lock);
	}
}

void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
	if (unlikely(!vmap_initialized))
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
		struct vmap_block *vb;
		rcu_read_lock();
		list_for_each_entry_rcu(vb, &vbq->free, free_list) {
			spin_lock(&vb->lock);
			// Freed pages of a block that stays alive are not on the purge list, so their range is
			// added to the flush here.
			if (vb->dirty && vb->dirty != VMAP_BBMAP_BITS) {
				unsigned long va_start = vb->va->va_start;
				unsigned long s = va_start + (vb->dirty_min << PAGE_SHIFT);
				unsigned long e = va_start + (vb->dirty_max << PAGE_SHIFT);
				start = min(s, start);
				end = max(e, end);
				flush = 1;
			}
			spin_unlock(&vb->lock);
		}
		rcu_read_unlock();
	}
	mutex_lock(&vmap_purge_lock);
	purge_fragmented_blocks_allcpus();
	// A purge that found something has already flushed the combined range. If it found nothing,
	// the flush is made here, but only when a dirty block or the caller asked for it.
	if (!__purge_vmap_area_lazy(start, end) && flush)
		flush_tlb_kernel_range(start, end);
	mutex_unlock(&vmap_purge_lock);
}

} // namespace

void vm_unmap_aliases(void)
{
	_vm_unmap_aliases(ULONG_MAX, 0, 0);
}

// count must be the one given to vm_map_ram, as it decides whether the address belongs to a block
// or to a range of its own.
void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr = (unsigned long)mem;
	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_START);
	BUG_ON(addr > VMALLOC_END);
	BUG_ON(!PAGE_ALIGNED(addr));
	if (likely(count <= VMAP_MAX_ALLOC)) {
		vb_free(addr, size);
		return;
	}
	struct vmap_area *va = find_vmap_area(addr);
	BUG_ON(!va);
	free_unmap_vmap_area(va);
}

// Up to VMAP_MAX_ALLOC pages come from a per-CPU block, more get a range of their own. Neither
// kind has a vm_struct, so vfree and vunmap do not apply to the result.
void *vm_map_ram(struct page **pages, unsigned int count, int node, u64 prot)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	if (WARN_ON(!count))
		return nullptr;
	unsigned long addr;
	void *mem;
	if (likely(count <= VMAP_MAX_ALLOC)) {
		mem = vb_alloc(size, GFP_KERNEL);
		if (IS_ERR(mem))
			return nullptr;
		addr = (unsigned long)mem;
	} else {
		struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
		mem = (void *)addr;
	}
	// Some pages may already be mapped; the normal unmap clears those and skips the empty entries.
	if (map_kernel_range_noflush(addr, size, prot, pages) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}

// ---- areas ----

struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end)
{
	// The return address is taken in the exported function itself, so the area names its user and
	// not a helper. An align of 1 adds nothing to the search, and page-sized ranges stay on page
	// boundaries.
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
				  __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL, caller);
}

// addr may be anywhere inside the area. Ranges without an area, such as those of vm_map_ram, give
// NULL.
struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);
	return va ? va->vm : nullptr;
}

struct vm_struct *remove_vm_area(const void *addr)
{
	spin_lock(&vmap_area_lock);
	struct vmap_area *va = __find_vmap_area((unsigned long)addr);
	if (va && va->vm) {
		struct vm_struct *vm = va->vm;
		// Cleared under the lock, so of two callers racing on one address only the first gets the
		// area; the second gets NULL. The range is unmapped after the unlock, as that path takes
		// the lock itself.
		va->vm = nullptr;
		spin_unlock(&vmap_area_lock);
		free_unmap_vmap_area(va);
		// The descriptor is returned and not freed: it now belongs to the caller.
		return vm;
	}
	spin_unlock(&vmap_area_lock);
	return nullptr;
}

void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

namespace {

// Unmaps the area; with VM_FLUSH_RESET_PERMS no stale alias of its pages may outlive it,
// so every lazily freed range is flushed with it, even when nothing else waits.
void vm_remove_mappings(struct vm_struct *area, int deallocate_pages)
{
	remove_vm_area(area->addr);
	if (!(area->flags & VM_FLUSH_RESET_PERMS))
		return;
	if (!deallocate_pages) {
		vm_unmap_aliases();
		return;
	}
	// The addresses collected are those of the pages in the linear map, so the flush covers that
	// alias as well as the window's. It runs before the pages are freed.
	unsigned long start = ULONG_MAX, end = 0;
	for (unsigned int i = 0; i < area->nr_pages; i++) {
		unsigned long a = (unsigned long)page_address(area->pages[i]);
		if (a) {
			start = min(a, start);
			end = max(a + PAGE_SIZE, end);
		}
	}
	_vm_unmap_aliases(start, end, 1);
}

// Common end of vfree and vunmap; deallocate_pages says whether the area owns its pages. A null
// address is ignored, while a misaligned or unknown one warns and changes nothing.
void __vunmap(const void *addr, int deallocate_pages)
{
	if (!addr)
		return;
	if (WARN(!PAGE_ALIGNED(addr), "Trying to vfree() bad address (%p)\n", addr))
		return;
	struct vm_struct *area = find_vm_area(addr);
	if (unlikely(!area)) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	// The mapping goes first, so the page tables no longer point at pages that the allocator may
	// hand to someone else.
	vm_remove_mappings(area, deallocate_pages);
	if (deallocate_pages) {
		for (unsigned int i = 0; i < area->nr_pages; i++) {
			struct page *page = area->pages[i];
			BUG_ON(!page);
			__free_pages(page, 0);
		}
		atomic_long_sub(area->nr_pages, &nr_vmalloc_pages);
		// A large pointer array was itself allocated by vmalloc, so this can lead back into vfree
		// for that smaller area.
		kvfree(area->pages);
	}
	kfree(area);
}

void __vfree_deferred(const void *addr)
{
	// The freed memory itself carries the link: nobody may read it any more.
	struct vfree_deferred *p = raw_cpu_ptr(&vfree_deferred);
	// llist_add is true only when the list was empty, so one work item is queued for a batch and
	// later additions travel with it.
	if (llist_add((struct llist_node *)addr, &p->list))
		queue_work(system_unbound_wq, &p->wq);
}

} // namespace

void vfree_atomic(const void *addr)
{
	BUG_ON(in_nmi());
	if (!addr)
		return;
	__vfree_deferred(addr);
}

void vfree(const void *addr)
{
	BUG_ON(in_nmi());
	if (!addr)
		return;
	// Freeing can take a mutex during a purge, so in interrupt context the area is left to the
	// work item.
	if (unlikely(in_interrupt()))
		__vfree_deferred(addr);
	else
		__vunmap(addr, 1);
}

// Removes the mapping and its descriptor; the pages remain the caller's.
void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	if (addr)
		__vunmap(addr, 0);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, u64 prot)
{
	// More pages than the machine has cannot be a sensible request, and it is turned away before
	// any address space is reserved.
	if (count > totalram_pages())
		return nullptr;
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	struct vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (map_vm_area(area, prot, pages)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

// ---- allocations ----

namespace {

// Obtains the page array and the pages for a reserved area, then maps them. On any failure it also
// disposes of the area, so the caller must not touch it after a null result.
void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, u64 prot, int node)
{
	// The array starts zeroed and inherits only the reclaim behaviour of the request, not its zone
	// or other flags.
	const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
	const gfp_t highmem_mask = (gfp_mask & (__GFP_DMA | __GFP_DMA32)) ? 0 : __GFP_HIGHMEM;
	unsigned int nr_pages = (unsigned int)(get_vm_area_size(area) >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
	struct page **pages;
	// With 8-byte pointers and 4 KiB pages, up to 512 pages (2 MiB) have an array that fits in one
	// page; at 513 it comes from vmalloc. Each nested array is hundreds of times smaller than its
	// area, so the recursion soon ends.
	if (array_size > PAGE_SIZE)
		pages = (struct page **)__vmalloc_node_range(array_size, 1, VMALLOC_START, VMALLOC_END,
							     nested_gfp | highmem_mask, PAGE_KERNEL, 0, node,
							     area->caller);
	else
		pages = (struct page **)kmalloc(array_size, nested_gfp);
	if (!pages) {
		// No page was obtained and nothing is mapped, so dropping the range and the descriptor is
		// enough.
		remove_vm_area(area->addr);
		kfree(area);
		return nullptr;
	}
	area->pages = pages;
	area->nr_pages = nr_pages;
	for (unsigned int i = 0; i < area->nr_pages; i++) {
		// Single failures are kept quiet, since the one message at the fail label covers them. A
		// negative node means no preference and becomes node 0.
		struct page *page = alloc_pages_node(node < 0 ? 0 : node, gfp_mask | highmem_mask | __GFP_NOWARN, 0);
		if (unlikely(!page)) {
			// The pages obtained are freed with the area.
			area->nr_pages = i;
			// The pages obtained so far are counted even on failure, because __vunmap will
			// subtract exactly that number.
			atomic_long_add(area->nr_pages, &nr_vmalloc_pages);
			goto fail;
		}
		area->pages[i] = page;
		if (gfpflags_allow_blocking(gfp_mask))
			cond_resched();
	}
	atomic_long_add(area->nr_pages, &nr_vmalloc_pages);
	if (map_vm_area(area, prot, pages))
		goto fail;
	return area->addr;

fail:
	warn_alloc(gfp_mask, nullptr, "vmalloc: allocation failure, allocated %ld of %ld bytes",
		   (long)area->nr_pages * (long)PAGE_SIZE, (long)area->size);
	if (in_interrupt())
		__vfree_deferred(area->addr);
	else
		__vunmap(area->addr, 1);
	return nullptr;
}

} // namespace

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
			   gfp_t gfp_mask, u64 prot, unsigned long vm_flags, int node, const void *caller)
{
	unsigned long real_size = size;
	size = PAGE_ALIGN(size);
	// A size so large that rounding up to a page wraps becomes 0 and is refused together with a
	// true zero.
	if (!size || (size >> PAGE_SHIFT) > totalram_pages())
		goto fail;
	{
		// The area is visible to lookups from here on, so VM_UNINITIALIZED marks it until its
		// pages are mapped. The unrounded size is passed, as __get_vm_area_node rounds it again.
		struct vm_struct *area = __get_vm_area_node(real_size, align, VM_ALLOC | VM_UNINITIALIZED | vm_flags,
							    start, end, node, gfp_mask, caller);
		if (!area)
			goto fail;
		void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
		// The helper has already warned and released the area, so a second message is avoided.
		if (!addr)
			return nullptr;
		clear_vm_uninitialized_flag(area);
		return addr;
	}
fail:
	warn_alloc(gfp_mask, nullptr, "vmalloc: allocation failure: %lu bytes", real_size);
	return nullptr;
}

namespace {

inline void *vmalloc_window(unsigned long size, unsigned long align, gfp_t gfp, u64 prot, unsigned long flags,
			    int node, const void *caller)
{
	return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp, prot, flags, node, caller);
}

} // namespace

// A macro and not a function, so that the return address is that of the exported allocator's
// caller.
#define CALLER __builtin_return_address(0)

void *vmalloc(unsigned long size) { return vmalloc_window(size, 1, GFP_KERNEL, PAGE_KERNEL, 0, NUMA_NO_NODE, CALLER); }
void *vzalloc(unsigned long size)
{
	return vmalloc_window(size, 1, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, 0, NUMA_NO_NODE, CALLER);
}
void *vmalloc_user(unsigned long size)
{
	// Zeroed because the area is meant to be mapped to user space, where old kernel data must not
	// show.
	return vmalloc_window(size, PAGE_SIZE, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, VM_USERMAP, NUMA_NO_NODE, CALLER);
}
void *vmalloc_node(unsigned long size, int node) { return vmalloc_window(size, 1, GFP_KERNEL, PAGE_KERNEL, 0, node, CALLER); }
void *vzalloc_node(unsigned long size, int node)
{
	return vmalloc_window(size, 1, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, 0, node, CALLER);
}
void *vmalloc_exec(unsigned long size)
{
	// VM_FLUSH_RESET_PERMS makes the later free flush stale translations before the pages are
	// released, so no executable alias outlives the area.
	return vmalloc_window(size, 1, GFP_KERNEL, PAGE_KERNEL_EXEC, VM_FLUSH_RESET_PERMS, NUMA_NO_NODE, CALLER);
}
void *vmalloc_32(unsigned long size)
{
	return vmalloc_window(size, 1, GFP_KERNEL | __GFP_DMA32, PAGE_KERNEL, 0, NUMA_NO_NODE, CALLER);
}
void *vmalloc_32_user(unsigned long size)
{
	return vmalloc_window(size, PAGE_SIZE, GFP_KERNEL | __GFP_DMA32 | __GFP_ZERO, PAGE_KERNEL, VM_USERMAP,
			      NUMA_NO_NODE, CALLER);
}
void *__vmalloc(unsigned long size, gfp_t gfp_mask, u64 prot)
{
	return vmalloc_window(size, 1, gfp_mask, prot, 0, NUMA_NO_NODE, CALLER);
}
void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags, const void *caller)
{
	return vmalloc_window(size, 1, flags, PAGE_KERNEL, 0, node, caller);
}

// ---- per-CPU chunks ----

namespace {

// The free range holding addr, or NULL.
struct vmap_area *find_free_enclosing(unsigned long addr) { return find_enclosing(&free_vmap_area_root, addr); }

// The highest free range ending at or below addr, or NULL.
struct vmap_area *find_free_below(unsigned long addr)
{
	struct vmap_area *va, *best = nullptr;
	// The list is in address order, so the last range seen before one reaches past addr is the
	// highest.
	list_for_each_entry(va, &free_vmap_area_list, list) {
		if (va->va_end > addr)
			break;
		best = va;
	}
	return best;
}

// Under vmap_area_lock: the highest base at or below start_base, aligned, at which every
// group lies inside one free range, or 0.
unsigned long pcpu_find_base(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align,
			     unsigned long lowest, unsigned long base)
{
	for (;;) {
		if (base < lowest)
			return 0;
		int misfit = -1;
		unsigned long top = 0;
		for (int a = 0; a < nr_vms && misfit < 0; a++) {
			// Example: offsets 0 and 0x4000, sizes 0x2000, align 0x1000, base 0x20000, free range
			// [0x10000, 0x25000). The second group would end at 0x26000, so the base becomes
			// 0x25000 - 0x6000 = 0x1f000, and there both groups fit.
			unsigned long s = base + offsets[a], e = s + sizes[a];
			struct vmap_area *va = find_free_enclosing(s);
			if (va && e <= va->va_end)
				continue;
			// Lower the base so that this group ends at the top of the free range it
			// starts in, or else of the one below it.
			if (!va)
				va = find_free_below(s);
			if (!va)
				return 0;
			misfit = a;
			top = va->va_end;
		}
		if (misfit < 0)
			return base;
		unsigned long need = offsets[misfit] + sizes[misfit];
		if (top < need)
			return 0;
		// The new base is always lower than the old one, since the group used to end above top. So
		// the loop ends, either with a fit or below lowest, and all groups are checked again
		// because moving one moves them all.
		base = (top - need) & ~(align - 1);
	}
}

} // namespace

// The percpu allocator's groups: one area per group, all at their offsets from one base,
// as high in the window as they fit.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
	BUG_ON(offset_in_page(align) || !is_power_of_2(align));
	const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	// The group with the highest offset, which is not necessarily the last in the array, sets how
	// much room the whole set needs.
	int last = 0;
	for (int area = 0; area < nr_vms; area++) {
		unsigned long start = offsets[area], end = start + sizes[area];
		BUG_ON(!IS_ALIGNED(offsets[area], align));
		BUG_ON(!IS_ALIGNED(sizes[area], align));
		if (start > offsets[last])
			last = area;
		for (int area2 = area + 1; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2], end2 = start2 + sizes[area2];
			BUG_ON(start2 < end && start < end2);
		}
	}
	const unsigned long last_end = offsets[last] + sizes[last];
	if (vmalloc_end - vmalloc_start < last_end) {
		WARN_ON(true);
		return nullptr;
	}
	struct vm_struct **vms = (struct vm_struct **)kcalloc((size_t)nr_vms, sizeof(struct vm_struct *), GFP_KERNEL);
	struct vmap_area **vas = (struct vmap_area **)kcalloc((size_t)nr_vms, sizeof(struct vmap_area *), GFP_KERNEL);
	bool purged = false;
	if (!vas || !vms)
		goto err_free;
	for (int area = 0; area < nr_vms; area++) {
		vms[area] = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), GFP_KERNEL);
		if (!vms[area])
			goto err_free;
	}
	for (;;) {
		// Records the last failed round gave back are made again here, where we may sleep.
		for (int area = 0; area < nr_vms; area++)
			if (!vas[area] && !(vas[area] = (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL)))
				goto err_free;
		spin_lock(&vmap_area_lock);
		// The starting base puts the end of the highest group at the top of the window, and the
		// search only moves down from there.
		unsigned long base = pcpu_find_base(offsets, sizes, nr_vms, align, vmalloc_start,
						    vmalloc_end - last_end);
		int carved = 0;
		for (; base && carved < nr_vms; carved++) {
			unsigned long start = base + offsets[carved], size = sizes[carved];
			// Looked up again for each group, because the cut before it may have split or shrunk
			// the free range both lie in.
			struct vmap_area *va = find_free_enclosing(start);
			fit_type type = va ? classify_va_fit_type(va, start, size) : NOTHING_FIT;
			if (WARN_ON_ONCE(type == NOTHING_FIT) || adjust_va_to_fit_type(va, start, size, type))
				break;
			vas[carved]->va_start = start;
			vas[carved]->va_end = start + size;
			insert_vmap_area(vas[carved], &vmap_area_root, &vmap_area_list);
		}
		if (base && carved == nr_vms) {
			spin_unlock(&vmap_area_lock);
			break;
		}
		// Give back what was carved; the merge may take the records.
		while (--carved >= 0) {
			// The range leaves the busy tree before it is merged, as one record has a single node
			// for both trees. Its slot is cleared, so the next round knows to allocate a new one.
			unlink_va(vas[carved], &vmap_area_root);
			merge_or_add_vmap_area(vas[carved], &free_vmap_area_root, &free_vmap_area_list);
			vas[carved] = nullptr;
		}
		spin_unlock(&vmap_area_lock);
		// A second failure after a purge is final.
		if (purged)
			goto err_free;
		purge_vmap_area_lazy();
		purged = true;
	}
	// Done after the unlock because the helper takes the lock itself. Only the array of record
	// pointers is freed below; the records now belong to the busy tree.
	for (int area = 0; area < nr_vms; area++)
		setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, (const void *)pcpu_get_vm_areas);
	kfree(vas);
	return vms;

err_free:
	// The records still in the array are in no tree here, so they go straight back to the cache.
	// If either array is missing, no entry was made.
	for (int area = 0; vms && vas && area < nr_vms; area++) {
		if (vas[area])
			kmem_cache_free(vmap_area_cachep, vas[area]);
		kfree(vms[area]);
	}
	kfree(vas);
	kfree(vms);
	return nullptr;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

// ---- the report ----

namespace {

// Appends text as snprintf does: len counts what would have been written even when the buffer is
// full or absent.
struct info_buf {
	char *buf;
	size_t size, len;
	__printf(2, 3) void add(const char *fmt, ...)
	{
		va_list args;
		va_start(args, fmt);
		// With size 10 and two pieces of 8 characters, the second finds room for 2, stores one
		// character and the terminator, and len becomes 16. Once len reaches size the room stays 0
		// and nothing more is stored.
		size_t room = len < size ? size - len : 0;
		len += (size_t)vsnprintf(buf ? buf + (len < size ? len : size) : nullptr, room, fmt, args);
		va_end(args);
	}
};

void show_purge_info(info_buf *out)
{
	// Walked under vmap_area_lock, held by the caller. A purge may detach the list meanwhile, but
	// it needs that lock to merge or free a record.
	struct llist_node *head = READ_ONCE(vmap_purge_list.first);
	struct vmap_area *va;
	llist_for_each_entry(va, head, purge_list)
		out->add("0x%pK-0x%pK %7ld unpurged vm_area\n", (void *)va->va_start, (void *)va->va_end,
			 (long)va_size(va));
}

} // namespace

// Returns the full length of the report, which can exceed size; a null buf gives just the length.
size_t vmallocinfo_print(char *buf, size_t size)
{
	info_buf out = {buf, size, 0};
	if (buf && size)
		buf[0] = '\0';
	spin_lock(&vmap_area_lock);
	struct vmap_area *va;
	list_for_each_entry(va, &vmap_area_list, list) {
		if (!va->vm) {
			out.add("0x%pK-0x%pK %7ld vm_map_ram\n", (void *)va->va_start, (void *)va->va_end,
				(long)va_size(va));
			continue;
		}
		struct vm_struct *v = va->vm;
		out.add("0x%pK-0x%pK %7ld", v->addr, (void *)((unsigned long)v->addr + v->size), (long)v->size);
		if (v->caller)
			out.add(" %pS", v->caller);
		if (v->nr_pages)
			out.add(" pages=%d", (int)v->nr_pages);
		if (v->phys_addr)
			out.add(" phys=%pa", &v->phys_addr);
		if (v->flags & VM_IOREMAP)
			out.add(" ioremap");
		if (v->flags & VM_ALLOC)
			out.add(" vmalloc");
		if (v->flags & VM_MAP)
			out.add(" vmap");
		if (v->flags & VM_USERMAP)
			out.add(" user");
		if (v->flags & VM_DMA_COHERENT)
			out.add(" dma-coherent");
		// Tells that the area's page array was itself large enough to come from vmalloc.
		if (is_vmalloc_addr(v->pages))
			out.add(" vpages");
		if (v->flags & VM_LOWMEM)
			out.add(" lowmem");
		out.add("\n");
		if (list_is_last(&va->list, &vmap_area_list))
			show_purge_info(&out);
	}
	spin_unlock(&vmap_area_lock);
	return out.len;
}

// ---- for the tests: the free space as it stands ----

namespace {

// Computes the maximum from the sizes alone and compares it with the stored one at each node, so a
// missed propagation shows wherever it happened. One mismatch is enough to clear ok, and nothing
// sets it again.
unsigned long check_free_subtree(struct rb_node *n, bool *ok)
{
	if (!n)
		return 0;
	struct vmap_area *va = va_of(n);
	unsigned long max = va_size(va), l = check_free_subtree(n->rb_left, ok), r = check_free_subtree(n->rb_right, ok);
	if (l > max)
		max = l;
	if (r > max)
		max = r;
	if (va->subtree_max_size != max)
		*ok = false;
	return max;
}

} // namespace

// Copies at most max ranges, lowest first, but returns how many there are, so a result above max
// tells the caller that the copy was cut short.
size_t vmap_free_ranges(unsigned long (*out)[2], size_t max, bool *tree_ok)
{
	size_t n = 0;
	spin_lock(&vmap_area_lock);
	*tree_ok = true;
	check_free_subtree(free_vmap_area_root.rb_node, tree_ok);
	struct vmap_area *va;
	list_for_each_entry(va, &free_vmap_area_list, list) {
		if (n < max) {
			out[n][0] = va->va_start;
			out[n][1] = va->va_end;
		}
		n++;
	}
	spin_unlock(&vmap_area_lock);
	return n;
}
