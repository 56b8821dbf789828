// The resource tree. Siblings are sorted by start and never overlap; a child lies inside its
// parent. Changes take resource_tree_lock for writing, lookups and walks for reading; walk
// callbacks run without the lock on a copy of each piece.
#include <ombri/ioport.h>
#include <ombri/cmdline.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/fs.h>
#include <ombri/proc_fs.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/capability.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <asm/memory.h>
#include <asm/page.h>

// Root of the port tree. Both roots start with null parent and sibling, which is what ends the
// upward climb in next_resource and r_next.
struct resource ioport_resource = {
	.start = 0, .end = IO_SPACE_LIMIT, .name = "PCI IO", .flags = IORESOURCE_IO,
};
struct resource iomem_resource = {
	.start = 0, .end = ~(resource_size_t)0, .name = "PCI mem", .flags = IORESOURCE_MEM,
};
// While this is zero, iomem_is_exclusive answers false for any address without looking at the
// tree.
int strict_iomem_checks;

namespace {

DEFINE_RWLOCK(resource_tree_lock);

// Records allocated at boot outside the slab allocator come back here when released, since
// they cannot be given to kfree.
struct resource *bootmem_resource_free;
// Guards only the list of reusable boot records. __request_region frees a record while holding
// resource_tree_lock, so this lock nests inside the tree lock; code holding it must not take the
// tree lock.
DEFINE_SPINLOCK(bootmem_resource_lock);

// Returns a zeroed record, or null when the list is empty and kzalloc fails. Listed boot records
// are used up first, since that is their only way back into use.
struct resource *alloc_resource(gfp_t flags)
{
	struct resource *res = nullptr;
	spin_lock(&bootmem_resource_lock);
	if (bootmem_resource_free) {
		res = bootmem_resource_free;
		bootmem_resource_free = res->sibling;
	}
	spin_unlock(&bootmem_resource_lock);
	// The record is already off the list, so it can be cleared without the lock. Clearing also
	// wipes the sibling pointer that served as list link, which would otherwise look like a tree
	// neighbour.
	if (res)
		memset(res, 0, sizeof(*res));
	else
		res = (struct resource *)kzalloc(sizeof(*res), flags);
	return res;
}

// Boot-time records live in memory memblock handed out and still holds reserved; slab
// objects never do.
bool from_boot_memory(const struct resource *res)
{
	return memblock_is_reserved(__pa(res));
}

// The record must be out of the tree before it comes here: a boot record has its sibling field
// overwritten with the list link, and a slab record is gone after kfree. Null is accepted and
// ignored.
void free_resource(struct resource *res)
{
	if (!res)
		return;
	if (from_boot_memory(res)) {
		spin_lock(&bootmem_resource_lock);
		res->sibling = bootmem_resource_free;
		bootmem_resource_free = res;
		spin_unlock(&bootmem_resource_lock);
	} else {
		kfree(res);
	}
}

// One step of a pre-order walk: child first, then sibling, then the sibling of the nearest
// ancestor that has one. Returns null at the end. With sibling_only it stays on one level. The
// caller must hold the tree lock for the whole walk.
struct resource *next_resource(struct resource *p, bool sibling_only)
{
	if (sibling_only)
		return p->sibling;
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

// Links res directly under root and returns null, or returns what stands in the way and changes
// nothing. Getting root itself back means the range is reversed or reaches outside root; callers
// tell the two cases apart by comparing with root. The tree lock must be held for writing.
struct resource *__request_resource(struct resource *root, struct resource *res)
{
	resource_size_t start = res->start, end = res->end;
	if (end < start || start < root->start || end > root->end)
		return root;
	struct resource **p = &root->child;
	for (;;) {
		// With children [0,9] and [20,29], a request for [10,19] steps over the first, sees that
		// the second starts beyond 19, and is linked between them. A request for [5,12] finds that
		// the first ends at 9, not before 5, and returns it as the conflict.
		struct resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			res->sibling = tmp;
			*p = res;
			res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

// Unlinks old from its parent, which must not be null. With release_child the children stay
// attached to old and leave the tree with it; without it they move up into the place old held.
// Returns -EINVAL if old is not in its parent's list.
int __release_resource(struct resource *old, bool release_child)
{
	struct resource **p = &old->parent->child;
	for (struct resource *tmp; (tmp = *p);) {
		if (tmp == old) {
			if (release_child || !tmp->child) {
				*p = tmp->sibling;
			} else {
				struct resource *chd;
				// Give each child its new parent and stop on the last one, which is then joined to
				// old's next sibling. The children lay inside old, so splicing them in where it
				// stood keeps the list sorted.
				for (chd = tmp->child;; chd = chd->sibling) {
					chd->parent = tmp->parent;
					if (!chd->sibling)
						break;
				}
				*p = tmp->child;
				chd->sibling = tmp->sibling;
			}
			// A null parent marks a record as outside the tree; release_resource, remove_resource
			// and allocate_resource test for it.
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

void __release_child_resources(struct resource *r)
{
	struct resource *p = r->child;
	r->child = nullptr;
	while (p) {
		struct resource *tmp = p;
		// Step on before the links of tmp are cleared, or the rest of the list would be lost.
		p = p->sibling;
		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);
		pr_debug("release child resource %pR\n", tmp);
		// Keep the size: the record can be requested again elsewhere.
		resource_size_t size = resource_size(tmp);
		// The range is moved down to zero with its length unchanged: [0x1000,0x1fff] becomes
		// [0,0xfff].
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

// Like __request_resource, but res may also go above existing entries: it descends to the deepest
// entry that covers res, then makes the entries res covers its children. Returns null on success,
// otherwise the conflict, with the tree left as it was.
struct resource *__insert_resource(struct resource *parent, struct resource *res)
{
	struct resource *first, *next;
	for (;; parent = first) {
		first = __request_resource(parent, res);
		if (!first)
			return first;
		if (first == parent)
			return first;
		if (WARN_ON(first == res)) // duplicate insertion
			return first;
		// Stop descending once first no longer covers res. If it does, the loop retries with first
		// as the parent.
		if (first->start > res->start || first->end < res->end)
			break;
		// An entry with exactly the same range also ends the descent, so the newcomer becomes its
		// parent rather than its child.
		if (first->start == res->start && first->end == res->end)
			break;
	}
	// Find the last sibling that res covers. Inserting [5,45] over [10,19] and [30,39] ends with
	// next at the second, and both become children. Inserting [5,35] returns [30,39], because it
	// sticks out past 35.
	for (next = first;; next = next->sibling) {
		// A sibling that new only partly covers cannot become its child.
		if (next->start < res->start || next->end > res->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > res->end)
			break;
	}
	// Nothing has been modified up to here, so the early returns need no undoing. The child
	// pointer is overwritten, so a res that takes over entries must not bring children of its own.
	res->parent = parent;
	res->sibling = next->sibling;
	res->child = first;
	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = res;
	if (parent->child == first) {
		parent->child = res;
	} else {
		// Siblings are linked one way only, so the entry before first has to be searched for.
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = res;
	}
	return nullptr;
}

// Changes a range in place without relinking, so the new range must stay inside the parent,
// between the same two neighbours and around all children. Otherwise it returns -EBUSY and changes
// nothing. A record without a parent is checked only against its children.
int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	struct resource *tmp, *parent = res->parent;
	resource_size_t end = start + size - 1;
	if (!parent)
		goto skip;
	if (start < parent->start || end > parent->end)
		return -EBUSY;
	if (res->sibling && res->sibling->start <= end)
		return -EBUSY;
	tmp = parent->child;
	if (tmp != res) {
		while (tmp->sibling != res)
			tmp = tmp->sibling;
		// With the previous sibling at [0,9], a new start of 9 is refused and 10 is accepted.
		if (start <= tmp->end)
			return -EBUSY;
	}
skip:
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;
	res->start = start;
	res->end = end;
	return 0;
}

// Used when the caller gives no alignf. The start of avail was already rounded up by
// __find_resource, so it can be taken as it is.
resource_size_t simple_align_resource(void *data, const struct resource *avail, resource_size_t size,
				      resource_size_t align)
{
	return avail->start;
}

// What a placement must satisfy: min and max clip each gap, align rounds its start up, and alignf,
// which must not be null here, then picks the actual start within what remains.
struct constraint {
	resource_size_t min, max, align;
	resource_alignf alignf;
	void *alignf_data;
};

// Finds space for size bytes in the gaps between root's children; old, when given, counts
// as free space.
int __find_resource(struct resource *root, struct resource *old, struct resource *res, resource_size_t size,
		    const struct constraint *c)
{
	struct resource *self = root->child;
	struct resource tmp = *res, avail, alloc;
	tmp.start = root->start;
	// A first child at the root's start leaves no gap before it (and start - 1 would wrap).
	if (self && self->start == root->start) {
		tmp.start = self->end + 1;
		self = self->sibling;
	}
	for (;;) {
		tmp.end = self ? self->start - 1 : root->end;
		if (tmp.end < tmp.start)
			goto next;
		if (tmp.start < c->min)
			tmp.start = c->min;
		if (tmp.end > c->max)
			tmp.end = c->max;
		if (tmp.end < tmp.start)
			goto next;
		// For a gap [0x1001,0x2fff] with align 0x1000 the usable part is [0x2000,0x2fff], which
		// just holds 0x1000 bytes.
		avail.start = ALIGN(tmp.start, c->align);
		avail.end = tmp.end;
		avail.flags = res->flags;
		// Rounding up near the top of the address space can wrap to a small value; such a gap is
		// passed over.
		if (avail.start >= tmp.start) {
			alloc.flags = avail.flags;
			alloc.start = c->alignf(c->alignf_data, &avail, size, c->align);
			alloc.end = alloc.start + size - 1;
			// The callback may return any start, so its answer is checked against the gap. The
			// first comparison rejects an end that wrapped around.
			if (alloc.start <= alloc.end && alloc.start >= avail.start && alloc.end <= avail.end) {
				res->start = alloc.start;
				res->end = alloc.end;
				return 0;
			}
		}
	next:
		// An entry that reaches the end of root leaves no gap behind it, and adding one to its end
		// could wrap.
		if (!self || self->end == root->end)
			break;
		if (self != old)
			tmp.start = self->end + 1;
		self = self->sibling;
	}
	return -EBUSY;
}

// Resizes or moves a record already in the tree, holding the write lock from search to relinking
// so that the range found cannot be taken in between. On failure old keeps its range.
int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
			const struct constraint *c)
{
	struct resource new_res = *old;
	int err;
	write_lock(&resource_tree_lock);
	if ((err = __find_resource(root, old, &new_res, newsize, c)))
		goto out;
	// If the new range covers the old one, the children still fit and the links stay valid, so
	// only the bounds change.
	if (resource_contains(&new_res, old)) {
		old->start = new_res.start;
		old->end = new_res.end;
		goto out;
	}
	// Any other result would shrink or move the record, which could leave children outside it.
	if (old->child) {
		err = -EBUSY;
		goto out;
	}
	if (resource_contains(old, &new_res)) {
		old->start = new_res.start;
		old->end = new_res.end;
	} else {
		// The record must be unlinked while its old links are still good. The copy then brings
		// stale links back, but __request_resource sets parent and sibling anew.
		__release_resource(old, true);
		*old = new_res;
		struct resource *conflict = __request_resource(root, old);
		BUG_ON(conflict);
	}
out:
	write_unlock(&resource_tree_lock);
	return err;
}

// Muxed port ranges are shared by drivers that take turns; a second requester waits for the
// first to release. Sleeping needs the scheduler, which does not exist yet: until then the
// request fails as busy rather than spin or pretend.
bool wait_for_muxed_release(void)
{
	return false;
}

// Copies out the next resource overlapping [start, end] that has all of flags and, unless
// IORES_DESC_NONE, the descriptor desc; the piece is clipped to [start, end].
int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
			bool first_lvl, struct resource *res)
{
	// The range must span more than one address: start equal to end is refused as well.
	if (!res || start >= end)
		return -EINVAL;
	read_lock(&resource_tree_lock);
	struct resource *p;
	for (p = iomem_resource.child; p; p = next_resource(p, first_lvl)) {
		// A child never starts before its parent and siblings are sorted, so starts do not
		// decrease along the walk and no later entry can overlap.
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end < start)
			continue;
		if ((p->flags & flags) != flags)
			continue;
		if (desc != IORES_DESC_NONE && desc != p->desc)
			continue;
		break;
	}
	if (p) {
		// Asking for [0x1500,0x5fff] when the match is [0x1000,0x1fff] gives [0x1500,0x1fff].
		res->start = max(start, p->start);
		res->end = min(end, p->end);
		res->flags = p->flags;
		res->desc = p->desc;
	}
	read_unlock(&resource_tree_lock);
	return p ? 0 : -ENODEV;
}

// Uses res both as the remaining range and as the piece handed to func. A nonzero result from func
// stops the walk and is returned; -1 means func was never called.
int walk_one_resource_desc(struct resource *res, unsigned long desc, bool first_lvl, void *arg,
			   int (*func)(struct resource *, void *))
{
	u64 orig_end = res->end;
	int ret = -1;
	while (res->start < res->end &&
	       !find_next_iomem_res(res->start, res->end, res->flags, desc, first_lvl, res)) {
		ret = (*func)(res, arg);
		if (ret)
			break;
		// Resume just past the piece. Func must therefore leave res->end alone, and entries nested
		// inside a reported piece are not reported again.
		res->start = res->end + 1;
		res->end = orig_end;
	}
	return ret;
}

int count_one(unsigned long, unsigned long, void *arg)
{
	(*(int *)arg)++;
	return 0;
}

} // namespace

struct resource *request_resource_conflict(struct resource *root, struct resource *res)
{
	write_lock(&resource_tree_lock);
	struct resource *conflict = __request_resource(root, res);
	write_unlock(&resource_tree_lock);
	return conflict;
}

int request_resource(struct resource *root, struct resource *res)
{
	return request_resource_conflict(root, res) ? -EBUSY : 0;
}

// Takes old out together with its children. A record that is not in the tree has no parent and
// gives -EINVAL.
int release_resource(struct resource *old)
{
	write_lock(&resource_tree_lock);
	int retval = old->parent ? __release_resource(old, true) : -EINVAL;
	write_unlock(&resource_tree_lock);
	return retval;
}

void release_child_resources(struct resource *r)
{
	write_lock(&resource_tree_lock);
	__release_child_resources(r);
	write_unlock(&resource_tree_lock);
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *res)
{
	write_lock(&resource_tree_lock);
	struct resource *conflict = __insert_resource(parent, res);
	write_unlock(&resource_tree_lock);
	return conflict;
}

int insert_resource(struct resource *parent, struct resource *res)
{
	return insert_resource_conflict(parent, res) ? -EBUSY : 0;
}

// Inserts res, widening it over each entry it only partly overlaps until that entry fits inside. A
// res already in the tree is left alone. There is no return value; res->parent stays null if
// insertion failed.
void insert_resource_expand_to_fit(struct resource *root, struct resource *res)
{
	if (res->parent)
		return;
	write_lock(&resource_tree_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, res);
		// A conflict with root means that res reaches outside it, which widening cannot cure.
		if (!conflict || conflict == root)
			break;
		if (conflict == res) // the same record twice: nothing to widen over
			break;
		// For res [0x1000,0x2fff] and conflict [0x2000,0x3fff], res grows to [0x1000,0x3fff] and
		// the next pass can adopt the entry. Editing the bounds is fine because res is not linked
		// yet.
		if (conflict->start < res->start)
			res->start = conflict->start;
		if (conflict->end > res->end)
			res->end = conflict->end;
		printk(KERN_INFO "Expanded resource %s due to conflict with %s\n", res->name, conflict->name);
	}
	write_unlock(&resource_tree_lock);
}

// Unlike release_resource, this leaves the children in the tree, attached to old's former parent.
int remove_resource(struct resource *old)
{
	write_lock(&resource_tree_lock);
	int retval = old->parent ? __release_resource(old, false) : -EINVAL;
	write_unlock(&resource_tree_lock);
	return retval;
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	write_lock(&resource_tree_lock);
	int result = __adjust_resource(res, start, size);
	write_unlock(&resource_tree_lock);
	return result;
}

int allocate_resource(struct resource *root, struct resource *res, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data)
{
	struct constraint c = {min, max, align, alignf ? alignf : simple_align_resource, alignf_data};
	// A record that already has a parent is resized or moved instead of being placed afresh.
	if (res->parent)
		return reallocate_resource(root, res, size, &c);
	write_lock(&resource_tree_lock);
	int err = __find_resource(root, nullptr, res, size, &c);
	// Search and linking share one hold of the write lock, so nobody can claim the gap between the
	// two steps.
	if (err >= 0 && __request_resource(root, res))
		err = -EBUSY;
	write_unlock(&resource_tree_lock);
	return err;
}

// Checks only the direct children of root and needs an exact match on the start address. Returns
// null if there is none.
struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
	read_lock(&resource_tree_lock);
	struct resource *res;
	for (res = root->child; res; res = res->sibling)
		if (res->start == start)
			break;
	read_unlock(&resource_tree_lock);
	return res;
}

// With SIZEALIGN the size is the alignment, so [0x4000,0x7fff] gives 0x4000; with STARTALIGN the
// start field holds it. Neither flag, or both at once, gives 0.
resource_size_t resource_alignment(struct resource *res)
{
	switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
	case IORESOURCE_SIZEALIGN:
		return resource_size(res);
	case IORESOURCE_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

// Claims [start, start + n - 1] as a busy region below parent, going down through entries that are
// not busy. Returns the new record, to be given back through __release_region with the same range,
// or null if allocation fails or the range is taken.
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				  const char *name, int flags)
{
	struct resource *res = alloc_resource(GFP_KERNEL);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	write_lock(&resource_tree_lock);
	for (;;) {
		// Set again on each pass, because type and descriptor are inherited from parent and parent
		// changes as the search goes down.
		res->flags = resource_type(parent) | (parent->flags & IORESOURCE_EXT_TYPE_BITS);
		res->flags |= IORESOURCE_BUSY | (unsigned long)(unsigned)flags;
		res->desc = parent->desc;
		struct resource *conflict = __request_resource(parent, res);
		if (!conflict)
			break;
		if (conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY) {
			pr_warn("resource: Unaddressable device %s %pR conflicts with %pR", conflict->name, conflict, res);
		}
		if (conflict != parent) {
			// An entry that is not busy only describes a range, so the claim may go inside it. If
			// the claim sticks out of that entry, the next attempt returns the new parent itself
			// as the conflict and the request fails.
			if (!(conflict->flags & IORESOURCE_BUSY)) {
				parent = conflict;
				continue;
			}
		}
		// Both the holder and the requester must have asked for muxing. The lock is dropped around
		// the wait because a release needs it for writing.
		if (conflict->flags & flags & IORESOURCE_MUXED) {
			write_unlock(&resource_tree_lock);
			bool retry = wait_for_muxed_release();
			write_lock(&resource_tree_lock);
			if (retry)
				continue;
		}
		free_resource(res);
		res = nullptr;
		break;
	}
	write_unlock(&resource_tree_lock);
	return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	resource_size_t end = start + n - 1;
	write_lock(&resource_tree_lock);
	struct resource **p = &parent->child;
	for (;;) {
		struct resource *res = *p;
		if (!res)
			break;
		if (res->start <= start && res->end >= end) {
			// Descend through covering entries that are not busy, mirroring the way
			// __request_region went down.
			if (!(res->flags & IORESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			// A busy region is released whole or not at all: with [0x300,0x31f] claimed, releasing
			// [0x300,0x30f] ends in the warning below.
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			// Once unlinked, the record cannot be reached from the tree, so it can be freed after
			// the lock is dropped.
			write_unlock(&resource_tree_lock);
			// Muxed waiters would be woken here once they can sleep.
			free_resource(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_tree_lock);
	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
	       (unsigned long long)end);
}

// Searches all levels of the memory tree, while the next two walks look only at its top level.
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *))
{
	struct resource res = {};
	res.start = start;
	res.end = end;
	res.flags = flags;
	return walk_one_resource_desc(&res, desc, false, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	struct resource res = {};
	res.start = start;
	res.end = end;
	res.flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
	return walk_one_resource_desc(&res, IORES_DESC_NONE, true, arg, func);
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	struct resource res = {};
	res.start = start;
	res.end = end;
	res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
	return walk_one_resource_desc(&res, IORES_DESC_NONE, true, arg, func);
}

// Reports RAM as page frame number and count, taking only whole pages: the start is rounded up and
// the end down. With 4 KiB pages, a piece [0x1800,0x4fff] gives pfn 2 and end_pfn 5, so three
// pages.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	resource_size_t start = (resource_size_t)start_pfn << PAGE_SHIFT;
	// The cast comes before the shift so that high address bits are not lost where unsigned long
	// is narrower than resource_size_t.
	resource_size_t end = ((resource_size_t)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
	unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
	struct resource res;
	int ret = -1;
	while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, true, &res)) {
		unsigned long pfn = (unsigned long)((res.start + PAGE_SIZE - 1) >> PAGE_SHIFT);
		unsigned long end_pfn = (unsigned long)((res.end + 1) >> PAGE_SHIFT);
		if (end_pfn > pfn)
			ret = (*func)(pfn, end_pfn - pfn, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

// The one-page walk calls count_one only if the whole page lies in a RAM entry; otherwise count
// stays 0.
int page_is_ram(unsigned long pfn)
{
	int count = 0;
	walk_system_ram_range(pfn, 1, &count, count_one);
	return count == 1;
}

// Sorts the top-level entries that overlap the range into matching and other. Matches alone give
// REGION_INTERSECTS, both kinds REGION_MIXED, and others alone count as REGION_DISJOINT, as does
// no overlap.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
	resource_size_t end = start + size - 1;
	int type = 0, other = 0;
	read_lock(&resource_tree_lock);
	for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
		bool is_type = (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
		if (start >= p->start && start <= p->end)
			is_type ? type++ : other++;
		else if (end >= p->start && end <= p->end)
			is_type ? type++ : other++;
		else if (p->start >= start && p->end <= end)
			is_type ? type++ : other++;
	}
	read_unlock(&resource_tree_lock);
	if (other == 0)
		return type ? REGION_INTERSECTS : REGION_DISJOINT;
	if (type)
		return REGION_MIXED;
	return REGION_DISJOINT;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	int err = 0;
	read_lock(&resource_tree_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
		// Only the page-granular range of the request matters.
		if (p->start >= addr + size)
			continue;
		if (p->end < addr)
			continue;
		// An entry that covers all pages of the request is fine. With 4 KiB pages, a request for
		// 0x2000 bytes at 0x2000 touches pages 2 and 3, so an entry ending at 0x2fff does not
		// cover it.
		if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) &&
		    (p->end >> PAGE_SHIFT) >= ((addr + size - 1) >> PAGE_SHIFT))
			continue;
		if (p->flags & IORESOURCE_BUSY)
			continue;
		printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
		       (unsigned long long)addr, (unsigned long long)(addr + size - 1), p->name, p);
		err = -1;
		break;
	}
	read_unlock(&resource_tree_lock);
	return err;
}

bool iomem_is_exclusive(u64 addr)
{
	if (!strict_iomem_checks)
		return false;
	// The question is answered for the whole page: one exclusive busy entry touching any part of
	// it is enough.
	addr &= PAGE_MASK;
	u64 end = addr + PAGE_SIZE - 1;
	bool err = false;
	read_lock(&resource_tree_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
		if (p->start >= end + 1)
			break;
		if (p->end < addr)
			continue;
		if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
			err = true;
			break;
		}
	}
	read_unlock(&resource_tree_lock);
	return err;
}

// "reserve=start,count[,start,count...]": up to four regions kept from every driver, named
// "reserved"; a start below 0x10000 is an I/O-port range. A request that fails does not use
// up a slot.
namespace {
constexpr int MAXRESERVE = 4;
int reserved_count;
// Static storage is needed because the tree keeps pointers to these records after setup returns.
struct resource reserve[MAXRESERVE];
} // namespace

int reserve_setup(char *str)
{
	for (;;) {
		int io_start, io_num;
		if (get_option(&str, &io_start) != 2)
			break;
		if (get_option(&str, &io_num) == 0)
			break;
		int x = reserved_count;
		// Go on reading so that the remaining pairs are still consumed, though none is stored.
		if (x >= MAXRESERVE)
			continue;
		struct resource *res = reserve + x;
		struct resource *parent;
		// The value 0x300,32 becomes the port range [0x300,0x31f]. The cast matters for addresses
		// from 0x80000000 up, which are negative as int and would otherwise pass for ports.
		if ((unsigned int)io_start < 0x10000) {
			res->flags = IORESOURCE_IO;
			parent = &ioport_resource;
		} else {
			res->flags = IORESOURCE_MEM;
			parent = &iomem_resource;
		}
		res->name = "reserved";
		res->start = (unsigned int)io_start;
		res->end = res->start + (unsigned int)io_num - 1;
		res->flags |= IORESOURCE_BUSY;
		res->desc = IORES_DESC_NONE;
		res->child = nullptr;
		if (request_resource(parent, res) == 0)
			reserved_count = x + 1;
	}
	return 1;
}
__setup("reserve=", reserve_setup);

// ---- /proc/iomem and /proc/ioports ----
// The tree in pre-order, the root itself left out; the walk holds the read lock from start
// to stop. Addresses are shown only to an opener with CAP_SYS_ADMIN.

namespace {

// Caps the indentation: entries nested deeper than this are printed at the same depth, ten spaces
// in.
constexpr int kMaxIoresourceLevel = 5;

void *r_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *p = static_cast<struct resource *>(v);
	(*pos)++;
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

// Replays the walk from the first child up to *pos on each call. The lock is taken even when the
// result is null, and r_stop releases it.
void *r_start(struct seq_file *m, loff_t *pos)
{
	auto *p = static_cast<struct resource *>(PDE_DATA(file_inode(m->file)));
	loff_t l = 0;
	read_lock(&resource_tree_lock);
	for (p = p->child; p && l < *pos; p = static_cast<struct resource *>(r_next(m, p, &l)))
		;
	return p;
}

void r_stop(struct seq_file *m, void *v) { read_unlock(&resource_tree_lock); }

int r_show(struct seq_file *m, void *v)
{
	auto *root = static_cast<struct resource *>(PDE_DATA(file_inode(m->file)));
	auto *r = static_cast<struct resource *>(v);
	struct resource *p;
	// A tree ending below 0x10000 fits in four hex digits. Eight is a minimum width, so longer
	// addresses are still printed in full.
	int width = root->end < 0x10000 ? 4 : 8;
	int depth;
	for (depth = 0, p = r; depth < kMaxIoresourceLevel; depth++, p = p->parent)
		if (p->parent == root)
			break;
	// Without the capability both stay zero, so names and nesting remain visible while the
	// addresses do not.
	unsigned long long start = 0, end = 0;
	// The opener's credentials decide, not the reader's: a file handed to a stranger shows
	// no more than its opener could see.
	if (security_capable(m->file->f_cred, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE) == 0) {
		start = r->start;
		end = r->end;
	}
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end, r->name ? r->name : "<BAD>");
	return 0;
}

const struct seq_operations resource_op = {
	.start = r_start,
	.stop = r_stop,
	.next = r_next,
	.show = r_show,
};

} // namespace

extern "C" int ioresources_init(void)
{
	// The root passed as data is what PDE_DATA returns in r_start and r_show, which lets both
	// files share one set of operations.
	proc_create_seq_data("ioports", 0, nullptr, &resource_op, &ioport_resource);
	proc_create_seq_data("iomem", 0, nullptr, &resource_op, &iomem_resource);
	return 0;
}
__initcall(ioresources_init);
