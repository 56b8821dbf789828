// Reverse mapping: the anon_vma lineages of private memory across fork and split, the map
// counts and statistics of mapped pages, and the walks that age, clean and unmap every
// mapping of one page.
//
// Lock order: mmap_sem, the file's i_mmap_rwsem, the anon_vma root's rwsem, page-table
// locks; page_table_lock nests inside the anon_vma lock where an area's anon_vma is set,
// and inside an entry's table lock where a new stack page takes its index.
#include <asm/tlbflush.h>
#include <ombri/swap.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/mmzone.h>
#include <ombri/page-flags.h>
#include <ombri/pgtable.h>
#include <ombri/rcupdate.h>
#include <ombri/rmap.h>
#include <ombri/slab.h>
#include <ombri/vmstat.h>

#include "memory_internal.h"

namespace {

// A page carries a tagged anon_vma pointer or a file mapping, plus an index, and a walk turns
// those back into every area and address that may map it. Faults and forks build the lineages:
// areas are tied to anon_vmas by chain entries, and one lock in the root guards the whole lineage.
// The add and remove functions keep the count that tells whether a walk is worthwhile. rmap_walk
// takes the lock and calls a callback per area, and the callback uses page_vma_mapped_walk to find
// and lock the actual entry. Ageing, cleaning and unmapping differ only in their callbacks and
// control settings.
struct kmem_cache *anon_vma_cachep;
struct kmem_cache *anon_vma_chain_cachep;
long anon_vmas_in_use;

void anon_vma_ctor(void *data)
{
	struct anon_vma *anon_vma = (struct anon_vma *)data;
	init_rwsem(&anon_vma->rwsem);
	atomic_set(&anon_vma->refcount, 0);
	anon_vma->rb_root = RB_ROOT_CACHED;
}

// The new object is its own root and parent. Its initial degree of 1 stands for that
// self-parenting in a root, which __anon_vma_prepare raises to 2 for the first area. In a forked
// child, which gets another parent, the same 1 stands for the child's area instead.
struct anon_vma *anon_vma_alloc()
{
	struct anon_vma *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
	if (!anon_vma)
		return nullptr;
	atomic_set(&anon_vma->refcount, 1);
	anon_vma->degree = 1;
	anon_vma->parent = anon_vma;
	anon_vma->root = anon_vma;
	__atomic_add_fetch(&anon_vmas_in_use, 1, __ATOMIC_RELAXED);
	return anon_vma;
}

void anon_vma_free(struct anon_vma *anon_vma)
{
	// Someone who found the object through a page may hold the root lock: wait for them.
	if (rwsem_is_locked(&anon_vma->root->rwsem)) {
		// Nothing is done under the lock: getting it for writing proves that earlier readers have
		// left. This can sleep, so an anon_vma must not be released under a spinlock, in an RCU
		// read section or with the root lock held.
		down_write(&anon_vma->root->rwsem);
		up_write(&anon_vma->root->rwsem);
	}
	__atomic_sub_fetch(&anon_vmas_in_use, 1, __ATOMIC_RELAXED);
	kmem_cache_free(anon_vma_cachep, anon_vma);
}

struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

void anon_vma_chain_free(struct anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

// The caller holds the root's rwsem for writing, since the interval tree is shared by the whole
// lineage. The entry goes to the head of the area's list, an order that anon_vma_clone relies on.
void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

// All anon_vmas of one area share a root, so a loop over its chain locks once and passes the
// result back in on each turn. A null root means nothing is locked yet; a change of root in
// mid-loop is a broken lineage and is warned about.
struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
{
	struct anon_vma *new_root = anon_vma->root;
	if (new_root != root) {
		if (WARN_ON_ONCE(root))
			up_write(&root->rwsem);
		root = new_root;
		down_write(&root->rwsem);
	}
	return root;
}

void unlock_anon_vma_root(struct anon_vma *root)
{
	if (root)
		up_write(&root->rwsem);
}

} // namespace

// Readers of an anonymous page's mapping hold only RCU: objects are freed after a grace
// period, and the lock and tree survive reuse (the constructor runs once per object).
void anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
	// Chain entries need no RCU-delayed freeing: walks reach them only through a tree, under the
	// root lock.
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0,
						  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	anon_vmas_in_use = 0;
}

namespace {
int anon_vma_boot(void)
{
	anon_vma_init();
	return 0;
}
} // namespace
core_initcall(anon_vma_boot);
long anon_vma_count(void) { return __atomic_load_n(&anon_vmas_in_use, __ATOMIC_RELAXED); }

// Gives an area its anon_vma before its first anonymous page. Both allocations come before the
// locks because they may sleep. Faults sharing the address space can race here, so the pointer is
// tested again under page_table_lock, and the loser gives back whatever it did not use.
int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	struct anon_vma *anon_vma = find_mergeable_anon_vma(vma), *allocated = nullptr;
	if (!anon_vma) {
		anon_vma = anon_vma_alloc();
		if (!anon_vma) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		allocated = anon_vma;
	}
	down_write(&anon_vma->root->rwsem);
	spin_lock(&mm->page_table_lock);
	if (!vma->anon_vma) {
		vma->anon_vma = anon_vma;
		anon_vma_chain_link(vma, avc, anon_vma);
		// Counts the area as a user. A freshly allocated root now has degree 2: itself as parent,
		// and this area.
		anon_vma->degree++;
		allocated = nullptr;
		avc = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	up_write(&anon_vma->root->rwsem);
	// A racing fault linked one first.
	if (allocated)
		put_anon_vma(allocated);
	if (avc)
		anon_vma_chain_free(avc);
	return 0;
}

// Links dst to every anon_vma that src is linked to, so pages of any ancestor can be found in dst
// too. The walk runs backwards because linking adds at the head: a source list C, B, A is visited
// as A, B, C and comes out as C, B, A again.
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *pavc;
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		// The root lock may be held here, and reclaim may need that same lock to walk a page, so
		// this attempt must not wait for memory. Only if it fails is the lock dropped for an
		// allocation that may sleep; the next lock_anon_vma_root call takes it again.
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
		if (!avc) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc)
				goto enomem_failure;
		}
		struct anon_vma *anon_vma = pavc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_chain_link(dst, avc, anon_vma);
		// A lineage member no area uses any more, with at most one child, can serve dst:
		// deep fork chains do not pile up anon_vmas.
		if (!dst->anon_vma && src->anon_vma && anon_vma != src->anon_vma && anon_vma->degree < 2)
			dst->anon_vma = anon_vma;
	}
	if (dst->anon_vma)
		dst->anon_vma->degree++;
	unlock_anon_vma_root(root);
	return 0;

enomem_failure:
	// The degree has not been raised for dst yet, so unlink_anon_vmas must not find a pointer
	// whose degree it would lower.
	dst->anon_vma = nullptr;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

// Gives the child's area all of the parent's links and, unless the clone found an anon_vma to
// reuse, one of its own. Pages the child allocates later then belong to the child's anon_vma, and
// walks of them need not visit the parent's areas.
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	// Cleared first, because anon_vma_clone picks an anon_vma for reuse only while the destination
	// has none.
	vma->anon_vma = nullptr;
	int error = anon_vma_clone(vma, pvma);
	if (error)
		return error;
	if (vma->anon_vma)
		return 0;
	struct anon_vma *anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto out_error;
	{
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc) {
			// The root is still the object itself here, so this put does not touch the parent's
			// root, whose reference is taken only further down.
			put_anon_vma(anon_vma);
			goto out_error;
		}
		anon_vma->root = pvma->anon_vma->root;
		anon_vma->parent = pvma->anon_vma;
		// Each descendant holds a reference on the root because its lock lives there;
		// __put_anon_vma drops it.
		atomic_inc(&anon_vma->root->refcount);
		vma->anon_vma = anon_vma;
		down_write(&anon_vma->root->rwsem);
		anon_vma_chain_link(vma, avc, anon_vma);
		// The child counts in its parent's degree. A parent at 2 goes to 3, while the child stays
		// at its initial 1 for its own area.
		anon_vma->parent->degree++;
		up_write(&anon_vma->root->rwsem);
	}
	return 0;

out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

// Undoes the links in two passes. The first, under the root lock, takes the area out of all trees
// but leaves entries of emptied anon_vmas on the list. The second releases those anon_vmas without
// the lock, since freeing one may take that lock itself.
void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *avc, *next;
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);
		// An emptied anon_vma is released below, outside the lock.
		if (RB_EMPTY_ROOT(&anon_vma->rb_root.rb_root)) {
			// An emptied anon_vma stops counting as a child. For a root the parent is itself: with
			// one area its degree goes from 2 to 1 here, and to 0 when the area's own use is
			// dropped below.
			anon_vma->parent->degree--;
			continue;
		}
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
	if (vma->anon_vma)
		vma->anon_vma->degree--;
	unlock_anon_vma_root(root);
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		WARN_ON_ONCE(anon_vma->degree);
		put_anon_vma(anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
}

// Runs once the reference count has reached zero. The root is read before the object is freed, and
// is itself freed if this was the last reference to it.
void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

// ---- finding a page's anon_vma ----

namespace {

// Only the exact anonymous tag is accepted; a file mapping or another combination of the tag bits
// gives null. Nothing keeps the result alive, so the caller needs RCU, a lock or a reference.
struct anon_vma *page_anon_vma_raw(struct page *page)
{
	unsigned long mapping = (unsigned long)READ_ONCE(page->mapping);
	if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
		return nullptr;
	return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

} // namespace

// Returns the page's anon_vma with a reference the caller must put, or null if the page is not
// anonymous or no longer mapped.
struct anon_vma *page_get_anon_vma(struct page *page)
{
	rcu_read_lock();
	struct anon_vma *anon_vma = page_anon_vma_raw(page);
	if (!anon_vma || !page_mapped(page))
		goto out;
	// A count of zero means the object is already on its way to being freed and must not be
	// revived. Reading the count is still valid, since the memory stays an anon_vma throughout the
	// RCU section.
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		anon_vma = nullptr;
		goto out;
	}
	// The object may have been freed and reused for another lineage before the reference was
	// taken. A page that is still mapped proves that it was not. The put comes after leaving RCU
	// because it may sleep.
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
out:
	rcu_read_unlock();
	return anon_vma;
}

// Returns the anon_vma with its root locked for reading, to be released by
// page_unlock_anon_vma_read, or null. With try_lock set it never waits, and sets contended so that
// the caller can tell a busy lock from an unmapped page.
struct anon_vma *page_lock_anon_vma_read(struct page *page, struct rmap_walk_control *rwc)
{
	rcu_read_lock();
	struct anon_vma *anon_vma = page_anon_vma_raw(page), *root;
	if (!anon_vma || !page_mapped(page))
		goto out_null;
	root = READ_ONCE(anon_vma->root);
	if (down_read_trylock(&root->rwsem)) {
		if (!page_mapped(page)) {
			up_read(&root->rwsem);
			goto out_null;
		}
		rcu_read_unlock();
		return anon_vma;
	}
	if (rwc && rwc->try_lock) {
		rwc->contended = true;
		goto out_null;
	}
	// Waiting for the lock is not allowed inside RCU, so a reference keeps the object alive across
	// the sleep. It is dropped once the lock is held, because anon_vma_free waits for lock
	// holders.
	if (!atomic_inc_not_zero(&anon_vma->refcount))
		goto out_null;
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
	rcu_read_unlock();
	down_read(&anon_vma->root->rwsem);
	if (atomic_dec_and_test(&anon_vma->refcount)) {
		// We held the last reference: nobody else can free it now.
		up_read(&anon_vma->root->rwsem);
		__put_anon_vma(anon_vma);
		return nullptr;
	}
	return anon_vma;

out_null:
	rcu_read_unlock();
	return nullptr;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }

// ---- map counts ----

namespace {

// The page's index within the object or lineage. With 4 KiB pages, an area starting at 0x10000
// with offset 5 gives address 0x12000 the index 2 + 5 = 7; vma_address does the reverse.
unsigned long linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	// A stack grows while other threads fault in it with the address space held only for
	// reading; its start and offset move together under page_table_lock, and a start of
	// one growth with the offset of another would give the page the index of another
	// page, which no walk would find where it is mapped. The caller holds the entry's
	// table lock: page_table_lock nests inside it (nothing takes an entry lock under
	// page_table_lock).
	struct mm_struct *mm = vma->vm_mm;
	spin_lock(&mm->page_table_lock);
	unsigned long index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	spin_unlock(&mm->page_table_lock);
	return index;
}

void set_page_anon(struct page *page, struct vm_area_struct *vma, unsigned long address, bool exclusive)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	BUG_ON(!anon_vma);
	// A page that may be shared is tied to the root, whose tree also holds the areas of
	// descendants, because fork clones every link. An exclusive page gets the area's own anon_vma,
	// which keeps its walks short.
	if (!exclusive)
		anon_vma = anon_vma->root;
	WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
	page->index = linear_page_index(vma, address);
}

} // namespace

// Narrows later walks to areas linked to this area's anon_vma. The page must have no mapping
// outside them, or walks would miss it. The index stays as it was.
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma)
{
	page = compound_head(page);
	WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)vma->anon_vma + PAGE_MAPPING_ANON));
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int flags)
{
	// _mapcount is one less than the number of mappings: -1 for none, 0 for one. The test is
	// therefore true only for the first mapping, which alone changes the statistics. A page that
	// is already anonymous keeps its anon_vma.
	if (atomic_inc_and_test(&page->_mapcount)) {
		__mod_node_page_state(page_pgdat(page), NR_ANON_MAPPED, 1);
		if (!PageAnon(page))
			set_page_anon(page, vma, address, flags & 1);
	}
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound)
{
	do_page_add_anon_rmap(page, vma, address, compound ? 2 : 0);
}

// For a page nobody else can see yet: the count is simply set to one mapping, without an atomic
// increment, and the page is exclusive to this area.
void __page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound)
{
	__SetPageSwapBacked(page);
	atomic_set(&page->_mapcount, 0);
	__mod_node_page_state(page_pgdat(page), NR_ANON_MAPPED, 1);
	set_page_anon(page, vma, address, true);
}

void page_add_file_rmap(struct page *page, bool compound)
{
	if (atomic_inc_and_test(&page->_mapcount))
		__mod_node_page_state(page_pgdat(page), NR_FILE_MAPPED, 1);
}

void page_remove_rmap(struct page *page, bool compound)
{
	// A result of 0 or more means other mappings remain. Going from 0 to -1 removes the last one,
	// and only then do the statistics fall.
	if (atomic_add_return(-1, &page->_mapcount) >= 0)
		return;
	__mod_node_page_state(page_pgdat(page), PageAnon(page) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -1);
	// An mlocked page that lost its last mapping is no longer held in memory by anyone.
	if (PageMlocked(page))
		page_mlock_drop(page);
}

// ---- walks ----

namespace {

// Only arithmetic, so the result may lie outside the area and must go through address_in_vma. With
// index 3 and an area offset of 5, the subtraction wraps and the address lands two pages below the
// start.
unsigned long vma_address(struct page *page, struct vm_area_struct *vma)
{
	return vma->vm_start + ((page->index - vma->vm_pgoff) << PAGE_SHIFT);
}

bool address_in_vma(struct vm_area_struct *vma, unsigned long address)
{
	return address >= vma->vm_start && address < vma->vm_end;
}

// One area of a walk: the callback for the page's address there; true ends the walk.
bool rmap_visit(struct page *page, struct vm_area_struct *vma, struct rmap_walk_control *rwc)
{
	unsigned long address = vma_address(page, vma);
	cond_resched();
	if (!address_in_vma(vma, address))
		return false;
	if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
		return false;
	// A callback ends the walk by returning false. If it returns true, the optional done test can
	// still end it early.
	if (!rwc->rmap_one(page, vma, address, rwc->arg))
		return true;
	return rwc->done && rwc->done(page);
}

struct anon_vma *rmap_walk_anon_lock(struct page *page, struct rmap_walk_control *rwc)
{
	if (rwc->anon_lock)
		return rwc->anon_lock(page, rwc);
	// The default lock does not test whether the page is mapped, so it also serves pages whose
	// entries have all been replaced. The caller must ensure that the anon_vma stays alive.
	struct anon_vma *anon_vma = page_anon_vma_raw(page);
	if (!anon_vma)
		return nullptr;
	if (down_read_trylock(&anon_vma->root->rwsem))
		return anon_vma;
	if (rwc->try_lock) {
		rwc->contended = true;
		return nullptr;
	}
	down_read(&anon_vma->root->rwsem);
	return anon_vma;
}

// With locked set, the caller already holds the root lock and keeps it afterwards; the control's
// own lock function is not used then.
void rmap_walk_anon_chains(struct page *page, struct rmap_walk_control *rwc, bool locked)
{
	struct anon_vma *anon_vma = locked ? page_anon_vma_raw(page) : rmap_walk_anon_lock(page, rwc);
	if (!anon_vma)
		return;
	pgoff_t pgoff = page->index;
	for (struct anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&anon_vma->rb_root, pgoff, pgoff); avc;
	     avc = anon_vma_interval_tree_iter_next(avc, pgoff, pgoff)) {
		if (rmap_visit(page, avc->vma, rwc))
			break;
	}
	if (!locked)
		page_unlock_anon_vma_read(anon_vma);
}

// File pages are found through their mapping's tree of areas, under its lock for reading.
void rmap_walk_file(struct page *page, struct rmap_walk_control *rwc, bool locked)
{
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return;
	if (!locked && !down_read_trylock(&mapping->i_mmap_rwsem)) {
		if (rwc->try_lock) {
			rwc->contended = true;
			return;
		}
		down_read(&mapping->i_mmap_rwsem);
	}
	pgoff_t pgoff = page->index;
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff) {
		if (rmap_visit(page, vma, rwc))
			break;
	}
	if (!locked)
		up_read(&mapping->i_mmap_rwsem);
}

void rmap_walk_common(struct page *page, struct rmap_walk_control *rwc, bool locked)
{
	// A walk aimed at one area takes no reverse-mapping lock and skips invalid_vma and done, so
	// the caller must keep that area stable.
	if (rwc->target_vma) {
		unsigned long address = vma_address(page, rwc->target_vma);
		if (address_in_vma(rwc->target_vma, address))
			rwc->rmap_one(page, rwc->target_vma, address, rwc->arg);
		return;
	}
	if (PageAnon(page))
		rmap_walk_anon_chains(page, rwc, locked);
	else
		rmap_walk_file(page, rwc, locked);
}

} // namespace

void rmap_walk(struct page *page, struct rmap_walk_control *rwc) { rmap_walk_common(page, rwc, false); }
void rmap_walk_locked(struct page *page, struct rmap_walk_control *rwc) { rmap_walk_common(page, rwc, true); }

// Looks for the page's entry at one address. On true the entry's table lock is held: either call
// again, which releases it and returns false, or call page_vma_mapped_walk_done before leaving the
// loop early. On false nothing is held.
bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw)
{
	// One small page has one entry per area: a second call ends the walk.
	if (pvmw->pte) {
		page_vma_mapped_walk_done(pvmw);
		return false;
	}
	struct mm_struct *mm = pvmw->vma->vm_mm;
	u64 *pud = pud_offset(pgd_offset(mm, pvmw->address), pvmw->address);
	if (!pgtable_entry_is_table(READ_ONCE(*pud)))
		return false;
	pvmw->pmd = pmd_offset(pud, pvmw->address);
	if (!pgtable_entry_is_table(READ_ONCE(*pvmw->pmd)))
		return false;
	u64 *pte = pte_offset_map(pvmw->pmd, pvmw->address);
	unsigned long pfn = page_to_pfn(pvmw->page);
	auto matches = [&](u64 v) {
		if (pvmw->flags & PVMW_MIGRATION)
			return pte_is_migration(v) && pte_swp_offset(v) == pfn;
		return pte_present(v) && pte_pfn(v) == pfn;
	};
	// A cheap look without the lock skips entries that do not match. PVMW_SYNC leaves it out, so
	// that an entry another CPU is changing under the lock is waited for and not missed.
	if (!(pvmw->flags & PVMW_SYNC) && !matches(READ_ONCE(*pte)))
		return false;
	pvmw->ptl = pte_lockptr(mm, pvmw->pmd);
	spin_lock(pvmw->ptl);
	pvmw->pte = pte;
	if (matches(READ_ONCE(*pte)))
		return true;
	page_vma_mapped_walk_done(pvmw);
	return false;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
{
	struct page_vma_mapped_walk pvmw = {page, vma, vma_address(page, vma), nullptr, nullptr, nullptr, PVMW_SYNC};
	if (!address_in_vma(vma, pvmw.address) || !page_vma_mapped_walk(&pvmw))
		return 0;
	page_vma_mapped_walk_done(&pvmw);
	return 1;
}

// Tells where the page would be in the area, without looking at the page tables. For anonymous
// pages a common root is enough to accept the area. -EFAULT comes back as an unsigned long, so
// callers must test for it.
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	if (PageAnon(page)) {
		struct anon_vma *anon_vma = page_anon_vma_raw(page);
		if (!vma->anon_vma || !anon_vma || vma->anon_vma->root != anon_vma->root)
			return -EFAULT;
	} else if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping) {
		return -EFAULT;
	}
	unsigned long address = vma_address(page, vma);
	return address_in_vma(vma, address) ? address : -EFAULT;
}

namespace {

// State of one page_referenced walk: mappings not found yet, areas that used the page, and the
// combined flags of those areas.
struct referenced_arg {
	int mapcount;
	int referenced;
	unsigned long vm_flags;
};

bool page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	auto *pra = (struct referenced_arg *)arg;
	struct page_vma_mapped_walk pvmw = {page, vma, address, nullptr, nullptr, nullptr, 0};
	int referenced = 0;
	while (page_vma_mapped_walk(&pvmw)) {
		// A locked area settles the matter: the page must stay, so the walk ends and VM_LOCKED is
		// reported through the flags.
		if (vma->vm_flags & VM_LOCKED) {
			page_vma_mapped_walk_done(&pvmw);
			pra->vm_flags |= VM_LOCKED;
			return false;
		}
		if (ptep_test_and_clear_young(pvmw.pte)) {
			flush_tlb_page(vma, address);
			// The accessed bit is cleared even for sequential readers, but their use does not
			// count, as they are not expected to come back to the page.
			if (!(vma->vm_flags & VM_SEQ_READ))
				referenced++;
		}
		pra->mapcount--;
	}
	if (referenced) {
		pra->referenced++;
		pra->vm_flags |= vma->vm_flags;
	}
	// Stops once every mapping counted at the start has been seen: with 2 mappings, the second hit
	// brings the count to 0 and ends the walk.
	return pra->mapcount > 0;
}

int page_not_mapped(struct page *page) { return !page_mapped(page); }

} // namespace

// Returns the number of areas that used the page since the last call, clearing the accessed bits
// on the way, or -1 if a busy lock prevented the walk.
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags)
{
	*vm_flags = 0;
	struct referenced_arg pra = {page_mapcount(page), 0, 0};
	if (!pra.mapcount || !page->mapping)
		return 0;
	bool we_locked = false;
	// A file page needs its page lock to keep its mapping in place during the walk. If someone
	// else holds it, the page is reported as used without waiting.
	if (!is_locked && !PageAnon(page)) {
		if (test_and_set_bit(PG_locked, &page->flags))
			return 1;
		we_locked = true;
	}
	struct rmap_walk_control rwc = {};
	rwc.arg = &pra;
	rwc.rmap_one = page_referenced_one;
	rwc.anon_lock = page_lock_anon_vma_read;
	rwc.try_lock = true;
	rmap_walk(page, &rwc);
	*vm_flags = pra.vm_flags;
	if (we_locked)
		unlock_page(page);
	return rwc.contended ? -1 : pra.referenced;
}

namespace {

bool page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	int *cleaned = (int *)arg;
	struct page_vma_mapped_walk pvmw = {page, vma, address, nullptr, nullptr, nullptr, PVMW_SYNC};
	while (page_vma_mapped_walk(&pvmw)) {
		u64 pte = READ_ONCE(*pvmw.pte);
		if (!pte_dirty(pte) && !pte_write(pte))
			continue;
		// The entry is cleared and flushed before it is rewritten, so no CPU can dirty the page
		// through a stale translation in between. Being write-protected afterwards, the next write
		// faults and can be noticed.
		pte = ptep_clear_flush(vma, address, pvmw.pte);
		set_pte_at(vma->vm_mm, address, pvmw.pte, pte_mkclean(pte_wrprotect(pte)));
		(*cleaned)++;
	}
	return true;
}

// Private areas are skipped: a write there goes to a copy, so they do not dirty the file's page.
bool invalid_mkclean_vma(struct vm_area_struct *vma, void *arg) { return !(vma->vm_flags & VM_SHARED); }

} // namespace

int page_mkclean(struct page *page)
{
	BUG_ON(!test_bit(PG_locked, &page->flags));
	int cleaned = 0;
	if (!page_mapped(page) || !page->mapping)
		return 0;
	struct rmap_walk_control rwc = {};
	rwc.arg = &cleaned;
	rwc.rmap_one = page_mkclean_one;
	rwc.invalid_vma = invalid_mkclean_vma;
	rmap_walk(page, &rwc);
	return cleaned;
}

namespace {

// Removes the page's entry from one area, or replaces it with a migration or swap entry. False
// ends the whole walk because the page has to stay. Each early exit must release the table lock
// and leave a valid entry in place.
bool try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	enum ttu_flags flags = (enum ttu_flags)(unsigned long)arg;
	struct mm_struct *mm = vma->vm_mm;
	struct page_vma_mapped_walk pvmw = {page, vma, address, nullptr, nullptr, nullptr, 0};
	bool ret = true;
	if ((flags & TTU_MUNLOCK) && !(vma->vm_flags & VM_LOCKED))
		return true;
	while (page_vma_mapped_walk(&pvmw)) {
		// This is also how try_to_munlock works: finding the page in an area that is still locked
		// marks it mlocked again and ends the walk.
		if (!(flags & TTU_IGNORE_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
			mlock_vma_page(page);
			ret = false;
			page_vma_mapped_walk_done(&pvmw);
			break;
		}
		if (flags & TTU_MUNLOCK)
			continue;
		// Recently used: keep it, but make it old so the next pass can tell.
		if (!(flags & TTU_IGNORE_ACCESS) && ptep_test_and_clear_young(pvmw.pte)) {
			flush_tlb_page(vma, address);
			ret = false;
			page_vma_mapped_walk_done(&pvmw);
			break;
		}
		// After the flush no CPU can write through this entry, so the dirty bit in pteval is final
		// and can be passed on to the page.
		u64 pteval = ptep_clear_flush(vma, address, pvmw.pte);
		if (pte_dirty(pteval))
			set_page_dirty(page);
		// The peak is recorded before the counters below go down.
		if (get_mm_rss(mm) > mm->hiwater_rss)
			mm->hiwater_rss = get_mm_rss(mm);
		if (flags & (TTU_MIGRATION | TTU_SPLIT_FREEZE)) {
			// The entry stands in for the page until the move is over; it keeps counting
			// in the RSS, and a fault on it waits for the page's lock.
			BUG_ON(!PageLocked(page));
			set_pte_at(mm, address, pvmw.pte,
				   make_migration_pte(page_to_pfn(page), pte_write(pteval), pte_dirty(pteval)));
		} else if (PageAnon(page)) {
			// A lazily freed page may be dropped only if it is clean and has one reference per
			// mapping plus the caller's. Mapped twice, it must have exactly 3; a fourth means
			// someone else may still be using its contents.
			bool lazy_clean = !PageSwapBacked(page) && page_ref_count(page) == page_mapcount(page) + 1 &&
					  !test_bit(PG_dirty, &page->flags) && !pte_dirty(pteval);
			if (!PageSwapBacked(page) && !lazy_clean) {
				// Written since the advice: it is kept, and swapped like any other.
				SetPageSwapBacked(page);
				set_pte_at(mm, address, pvmw.pte, pteval);
				ret = false;
				page_vma_mapped_walk_done(&pvmw);
				break;
			}
			if (PageSwapBacked(page)) {
				// The entry names the page's slot from now on; a page reclaim did not give
				// a slot stays mapped.
				swp_entry_t entry = {page_private(page)};
				// Every swap entry in a page table needs its own count on the slot. If that cannot
				// be had, the old entry is put back and the page stays mapped.
				if (!PageSwapCache(page) || swap_duplicate(entry) < 0) {
					WARN_ON_ONCE(!PageSwapCache(page));
					set_pte_at(mm, address, pvmw.pte, pteval);
					ret = false;
					page_vma_mapped_walk_done(&pvmw);
					break;
				}
				swap_mm_track(mm);
				inc_mm_counter(mm, MM_SWAPENTS);
				set_pte_at(mm, address, pvmw.pte, swp_entry_to_pte(entry));
			}
			dec_mm_counter(mm, MM_ANONPAGES);
		} else {
			dec_mm_counter(mm, mm_counter_file(page));
		}
		// The mapping count goes down before the reference the mapping held, so the page cannot be
		// freed while still counted as mapped.
		page_remove_rmap(page, false);
		put_page(page);
	}
	return ret;
}

bool invalid_migration_vma(struct vm_area_struct *vma, void *arg)
{
	// A temporary stack of exec is not stable enough to migrate from.
	return (vma->vm_flags & (VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ)) == (VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ);
}

} // namespace

// Returns whether no mapping of the page is left at all. With target_vma set, only that area is
// handled, so mappings elsewhere still make the result false. TTU_RMAP_LOCKED says the caller
// already holds the lock the walk needs.
bool try_to_unmap(struct page *page, enum ttu_flags flags, struct vm_area_struct *target_vma)
{
	struct rmap_walk_control rwc = {};
	rwc.arg = (void *)(unsigned long)flags;
	rwc.target_vma = target_vma;
	rwc.rmap_one = try_to_unmap_one;
	rwc.done = page_not_mapped;
	rwc.anon_lock = page_lock_anon_vma_read;
	if ((flags & (TTU_MIGRATION | TTU_SPLIT_FREEZE)) && PageAnon(page))
		rwc.invalid_vma = invalid_migration_vma;
	if (flags & TTU_RMAP_LOCKED)
		rmap_walk_locked(page, &rwc);
	else
		rmap_walk(page, &rwc);
	return !page_mapcount(page);
}

// Unmaps nothing, despite sharing try_to_unmap_one: areas without VM_LOCKED are passed over, and
// the first locked one that maps the page takes it back as mlocked.
void try_to_munlock(struct page *page)
{
	struct rmap_walk_control rwc = {};
	rwc.arg = (void *)(unsigned long)TTU_MUNLOCK;
	rwc.rmap_one = try_to_unmap_one;
	rwc.done = page_not_mapped;
	rwc.anon_lock = page_lock_anon_vma_read;
	rmap_walk(page, &rwc);
}
