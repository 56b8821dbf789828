// Reverse mapping: the anon_vma lineages of private memory across fork and split, the map
// counts and statistics of mapped pages, and the walks that age, clean and unmap every
// mapping of one page.
//
// Lock order: mmap_sem, the file's i_mmap_rwsem, the anon_vma root's rwsem, page-table
// locks; page_table_lock nests inside the anon_vma lock where an area's anon_vma is set.
#include <asm/tlbflush.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/page-flags.h>
#include <ombri/pgtable.h>
#include <ombri/rcupdate.h>
#include <ombri/rmap.h>
#include <ombri/slab.h>
#include <ombri/vmstat.h>

#include "memory_internal.h"

namespace {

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

void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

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

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *pavc;
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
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
	dst->anon_vma = nullptr;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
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
			put_anon_vma(anon_vma);
			goto out_error;
		}
		anon_vma->root = pvma->anon_vma->root;
		anon_vma->parent = pvma->anon_vma;
		atomic_inc(&anon_vma->root->refcount);
		vma->anon_vma = anon_vma;
		down_write(&anon_vma->root->rwsem);
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->parent->degree++;
		up_write(&anon_vma->root->rwsem);
	}
	return 0;

out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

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

void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

// ---- finding a page's anon_vma ----

namespace {

struct anon_vma *page_anon_vma_raw(struct page *page)
{
	unsigned long mapping = (unsigned long)READ_ONCE(page->mapping);
	if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
		return nullptr;
	return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

} // namespace

struct anon_vma *page_get_anon_vma(struct page *page)
{
	rcu_read_lock();
	struct anon_vma *anon_vma = page_anon_vma_raw(page);
	if (!anon_vma || !page_mapped(page))
		goto out;
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		anon_vma = nullptr;
		goto out;
	}
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
out:
	rcu_read_unlock();
	return anon_vma;
}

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

unsigned long linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

void set_page_anon(struct page *page, struct vm_area_struct *vma, unsigned long address, bool exclusive)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	BUG_ON(!anon_vma);
	if (!exclusive)
		anon_vma = anon_vma->root;
	WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
	page->index = linear_page_index(vma, address);
}

} // namespace

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma)
{
	page = compound_head(page);
	WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)vma->anon_vma + PAGE_MAPPING_ANON));
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int flags)
{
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
	if (atomic_add_return(-1, &page->_mapcount) >= 0)
		return;
	__mod_node_page_state(page_pgdat(page), PageAnon(page) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -1);
	// An mlocked page that lost its last mapping is no longer held in memory by anyone.
	if (PageMlocked(page))
		ClearPageMlocked(page);
}
