// The areas of a user address space: their objects, the address-ordered list and the tree
// augmented by the largest free gap below each subtree, lookups, and the edits that link,
// unlink, merge and split areas. Every edit a speculative fault could observe is bracketed
// by vm_write_begin/vm_write_end, and tree edits run under mm_rb_lock, so that the lockless
// lookup can walk the tree while mmap_sem is held by a writer.
#include <ombri/perf_event.h>
#include <ombri/mm.h>
#include <ombri/oom.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/mman.h>
#include <ombri/mount.h>
#include <ombri/page-flags.h>
#include <ombri/printk.h>
#include <ombri/rbtree_augmented.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/shmem_fs.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/swap.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <asm/page.h>
#include <asm/pgtable-prot.h>
#include <asm/processor.h>
#include <uapi/ombri/resource.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/tlb.h>
#include <ombri/uprobes.h>
#include <asm/tlbflush.h>
#include "mmap_internal.h"

int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;

namespace {

// A fresh area is not anonymous until its creator says so (vma_set_anonymous): a file or
// special mapping that forgot to set its operations must not be taken for anonymous memory.
const struct vm_operations_struct dummy_vm_ops = {};

// The free space below an area: from its predecessor's end (or 0) to its own start, which
// for a stack includes the guard gap.
unsigned long vma_compute_gap(struct vm_area_struct *vma)
{
	unsigned long gap = vm_start_gap(vma);
	if (vma->vm_prev) {
		unsigned long prev_end = vm_end_gap(vma->vm_prev);
		gap = gap > prev_end ? gap - prev_end : 0;
	}
	return gap;
}

RB_DECLARE_CALLBACKS_MAX(, vma_gap_callbacks, struct vm_area_struct, vm_rb, unsigned long, rb_subtree_gap,
			 vma_compute_gap)

inline struct vm_area_struct *rb_vma(struct rb_node *rb)
{
	return rb ? rb_entry(rb, struct vm_area_struct, vm_rb) : nullptr;
}

// The first area ending above addr, by a descent of the tree alone.
struct vm_area_struct *tree_find_vma(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *found = nullptr;
	struct rb_node *node = READ_ONCE(mm->mm_rb.rb_node);
	while (node) {
		struct vm_area_struct *vma = rb_vma(node);
		if (vma->vm_end > addr) {
			found = vma;
			if (vma->vm_start <= addr)
				break;
			node = READ_ONCE(node->rb_left);
		} else {
			node = READ_ONCE(node->rb_right);
		}
	}
	return found;
}

void free_vma_object(struct vm_area_struct *vma)
{
	vm_area_free(vma);
}

} // namespace

/* ---- area objects ---- */

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	struct vm_area_struct *vma =
		static_cast<struct vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
	if (!vma)
		return nullptr;
	vma->vm_mm = mm;
	vma->vm_ops = &dummy_vm_ops;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	seqcount_init(&vma->vm_sequence);
	atomic_set(&vma->vm_ref_count, 1);
	return vma;
}

struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
	struct vm_area_struct *vma =
		static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
	if (!vma)
		return nullptr;
	*vma = *orig;
	// Every area naming a file holds a reference to it, dropped when the object goes.
	if (vma->vm_file)
		atomic_long_inc(&vma->vm_file->f_count);
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	seqcount_init(&vma->vm_sequence);
	atomic_set(&vma->vm_ref_count, 1);
	return vma;
}

void vm_area_free(struct vm_area_struct *vma)
{
	if (vma->vm_file)
		fput(vma->vm_file);
	kmem_cache_free(vm_area_cachep, vma);
}

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

/* ---- lookups ---- */

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = vmacache_find(mm, addr);
	if (vma)
		return vma;
	vma = tree_find_vma(mm, addr);
	if (vma)
		vmacache_update(addr, vma);
	return vma;
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma)
		*pprev = vma->vm_prev;
	else
		*pprev = rb_vma(rb_last(&mm->mm_rb));
	return vma;
}

struct vm_area_struct *spf_get_vma(struct mm_struct *mm, unsigned long addr)
{
	read_lock(&mm->mm_rb_lock);
	struct vm_area_struct *vma = tree_find_vma(mm, addr);
	if (vma)
		atomic_inc(&vma->vm_ref_count);
	read_unlock(&mm->mm_rb_lock);
	return vma;
}

void spf_put_vma(struct vm_area_struct *vma)
{
	if (atomic_dec_and_test(&vma->vm_ref_count))
		free_vma_object(vma);
}

/* ---- linking and unlinking ---- */

void vma_gap_update(struct vm_area_struct *vma)
{
	vma_gap_callbacks_propagate(&vma->vm_rb, nullptr);
}

void vma_refresh_after(struct mm_struct *mm, struct vm_area_struct *vma)
{
	vma_gap_update(vma);
	if (vma->vm_next)
		vma_gap_update(vma->vm_next);
	else
		mm->highest_vm_end = vm_end_gap(vma);
}

int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
		   struct rb_node ***rb_link, struct rb_node **rb_parent)
{
	struct rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr, *prev = nullptr;
	while (*link) {
		parent = *link;
		struct vm_area_struct *vma = rb_vma(parent);
		if (vma->vm_end > addr) {
			// An area reaching into [addr, end) overlaps the range.
			if (vma->vm_start < end)
				return -ENOMEM;
			link = &parent->rb_left;
		} else {
			prev = parent;
			link = &parent->rb_right;
		}
	}
	*pprev = rb_vma(prev);
	*rb_link = link;
	*rb_parent = parent;
	return 0;
}

void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
{
	struct vm_area_struct *next;
	vma->vm_prev = prev;
	if (prev) {
		next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		next = mm->mmap;
		mm->mmap = vma;
	}
	vma->vm_next = next;
	if (next)
		next->vm_prev = vma;
}

void __vma_unlink_list(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev = vma->vm_prev, *next = vma->vm_next;
	if (prev)
		prev->vm_next = next;
	else
		mm->mmap = next;
	if (next)
		next->vm_prev = prev;
}

void __vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		struct rb_node **rb_link, struct rb_node *rb_parent)
{
	__vma_link_list(mm, vma, prev);
	// The successor's gap now ends at this area; the last area sets the highest end.
	if (vma->vm_next)
		vma_gap_update(vma->vm_next);
	else
		mm->highest_vm_end = vm_end_gap(vma);
	write_lock(&mm->mm_rb_lock);
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	vma->rb_subtree_gap = 0;
	vma_gap_update(vma);
	rb_insert_augmented(&vma->vm_rb, &mm->mm_rb, &vma_gap_callbacks);
	write_unlock(&mm->mm_rb_lock);
}

namespace {

// A file area's holds on its file: a deny-write area keeps writers out, a shared one counts
// as a writable mapping. Taken when the area enters the file's tree, given back when it
// leaves; the caller holds i_mmap_rwsem for writing.
void file_vma_hold(struct vm_area_struct *vma, int sign)
{
	if (vma->vm_flags & VM_DENYWRITE)
		atomic_add(-sign, &file_inode(vma->vm_file)->i_writecount);
	if (vma->vm_flags & VM_SHARED)
		atomic_add(sign, &vma->vm_file->f_mapping->i_mmap_writable);
}

void file_vma_link(struct vm_area_struct *vma)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	file_vma_hold(vma, 1);
	vma_interval_tree_insert(vma, &mapping->i_mmap);
	up_write(&mapping->i_mmap_rwsem);
}

} // namespace

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent)
{
	if (vma->vm_file)
		file_vma_link(vma);
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	mm->map_count++;
}

void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma)
{
	write_lock(&mm->mm_rb_lock);
	rb_erase_augmented(&vma->vm_rb, &mm->mm_rb, &vma_gap_callbacks);
	write_unlock(&mm->mm_rb_lock);
	__vma_unlink_list(mm, vma);
	if (vma->vm_next)
		vma_gap_update(vma->vm_next);
	else
		mm->highest_vm_end = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
	vmacache_invalidate(mm);
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, vma_pages(vma)))
		return -ENOMEM;
	if (vma_is_anonymous(vma)) {
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	vma_link(mm, vma, prev, rb_link, rb_parent);
	return 0;
}

/* ---- changing the bounds of areas ---- */

namespace {

// Drops an area taken out by a merge: its anon_vma links and, through its reference
// count, the object (a speculative fault may still hold it).
void release_merged_vma(struct vm_area_struct *vma)
{
	unlink_anon_vmas(vma);
	spf_put_vma(vma);
}

// An area's chains are keyed by its pages in the tree of each of its anon_vmas, and each
// tree node caches the last page below it: an area whose start, end or offset changes
// leaves those trees before the change and comes back after it, under the root's lock,
// or a look-up of the pages it gained misses it.
void anon_chains_detach(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_chains_attach(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

} // namespace

int __vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, pgoff_t pgoff,
		 struct vm_area_struct *insert, struct vm_area_struct *expand, bool keep_locked)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *next = vma->vm_next, *orig_vma = vma;
	struct vm_area_struct *importer = nullptr, *exporter = nullptr;
	struct vm_area_struct *remove[2] = {};
	int nr_remove = 0;
	long adjust_next = 0;

	vm_write_begin(vma);
	if (next)
		vm_write_begin(next);

	if (next && !insert) {
		if (end >= next->vm_end) {
			if (next == expand) {
				// next grows down over vma, which goes: the two swap roles.
				WARN_ON_ONCE(end != next->vm_end);
				remove[nr_remove++] = vma;
				exporter = vma;
				importer = next;
			} else {
				remove[nr_remove++] = next;
				if (end > next->vm_end) {
					// The range also covers the area after next.
					WARN_ON_ONCE(!next->vm_next || end != next->vm_next->vm_end);
					remove[nr_remove++] = next->vm_next;
					vm_write_begin(next->vm_next);
				}
				exporter = next;
				importer = vma;
				// The one of the two removed that has an anon_vma passes it on.
				if (nr_remove == 2 && !next->anon_vma)
					exporter = remove[1];
			}
		} else if (end > next->vm_start) {
			// vma grows into next's head.
			adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
			exporter = next;
			importer = vma;
		} else if (end < vma->vm_end) {
			// vma shrinks and next grows down over what it gave up.
			adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
			exporter = vma;
			importer = next;
		}
		if (exporter && exporter->anon_vma && !importer->anon_vma) {
			importer->anon_vma = exporter->anon_vma;
			int err = anon_vma_clone(importer, exporter);
			if (err) {
				importer->anon_vma = nullptr;
				for (int i = 1; i < nr_remove; i++)
					vm_write_end(remove[i]);
				vm_write_end(next);
				vm_write_end(vma);
				return err;
			}
		}
	}

	// The file's tree is keyed by the areas' file ranges: the areas that change leave it
	// while they change, and the ones removed give their holds back.
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	struct vm_area_struct *moved[3] = {vma};
	int nr_moved = 1;
	if (nr_remove || adjust_next)
		moved[nr_moved++] = next;
	if (nr_remove == 2)
		moved[nr_moved++] = remove[1];
	if (mapping) {
		down_write(&mapping->i_mmap_rwsem);
		for (int i = 0; i < nr_moved; i++)
			vma_interval_tree_remove(moved[i], &mapping->i_mmap);
	}

	// The areas whose keys change; the ones removed keep theirs until they are unlinked.
	// All of them share one lineage by now (the importer adopted the exporter's), so one
	// root lock covers their trees.
	struct vm_area_struct *resized[2] = {};
	int nr_resized = 0;
	if (nr_remove && remove[0] == vma) {
		resized[nr_resized++] = next;
	} else {
		resized[nr_resized++] = vma;
		if (adjust_next)
			resized[nr_resized++] = next;
	}
	struct anon_vma *anon_vma = nullptr;
	for (int i = 0; i < nr_resized && !anon_vma; i++)
		anon_vma = resized[i]->anon_vma;
	if (anon_vma) {
		down_write(&anon_vma->root->rwsem);
		for (int i = 0; i < nr_resized; i++) {
			WARN_ON_ONCE(resized[i]->anon_vma && resized[i]->anon_vma->root != anon_vma->root);
			anon_chains_detach(resized[i]);
		}
	}

	if (nr_remove && remove[0] == vma) {
		// next takes vma's start and offset; vma leaves.
		next->vm_start = start;
		next->vm_pgoff = pgoff;
	} else {
		vma->vm_start = start;
		vma->vm_end = end;
		vma->vm_pgoff = pgoff;
		if (adjust_next) {
			next->vm_start += adjust_next << PAGE_SHIFT;
			next->vm_pgoff += adjust_next;
		}
	}

	if (anon_vma) {
		for (int i = 0; i < nr_resized; i++)
			anon_chains_attach(resized[i]);
		up_write(&anon_vma->root->rwsem);
	}

	if (mapping) {
		for (int i = 0; i < nr_moved; i++) {
			bool removed = false;
			for (int j = 0; j < nr_remove; j++)
				removed |= remove[j] == moved[i];
			if (removed)
				file_vma_hold(moved[i], -1);
			else
				vma_interval_tree_insert(moved[i], &mapping->i_mmap);
		}
		up_write(&mapping->i_mmap_rwsem);
	}

	for (int i = 0; i < nr_remove; i++) {
		__vma_unlink(mm, remove[i]);
		mm->map_count--;
	}
	if (insert) {
		struct vm_area_struct *prev;
		struct rb_node **rb_link, *rb_parent;
		// The caller made room for it by shrinking vma.
		BUG_ON(find_vma_links(mm, insert->vm_start, insert->vm_end, &prev, &rb_link, &rb_parent));
		vma_link(mm, insert, prev, rb_link, rb_parent);
		vma_refresh_after(mm, insert);
	}
	struct vm_area_struct *kept = (nr_remove && remove[0] == vma) ? next : vma;
	vma_refresh_after(mm, kept);
	if (kept->vm_prev)
		vma_refresh_after(mm, kept->vm_prev);
	if (kept->vm_next)
		vma_refresh_after(mm, kept->vm_next);

	// The marks of what stays end; what was removed stays marked, so that a speculative
	// fault still holding it retries.
	// A file area that grew or was cut may now cover probed places not yet written.
	if (nr_remove && remove[0] == vma) {
		vm_write_end(next);
		release_merged_vma(vma);
		uprobe_mmap(next);
		return 0;
	}
	if (next && !(nr_remove && remove[0] == next))
		vm_write_end(next);
	for (int i = 0; i < nr_remove; i++)
		release_merged_vma(remove[i]);
	if (!keep_locked)
		vm_write_end(orig_vma);
	uprobe_mmap(vma);
	if (insert)
		uprobe_mmap(insert);
	return 0;
}

int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, pgoff_t pgoff,
	       struct vm_area_struct *insert)
{
	return __vma_adjust(vma, start, end, pgoff, insert, nullptr, false);
}

namespace {

bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags,
		      const char *anon_name)
{
	if (vma->vm_flags != vm_flags || vma->vm_file != file)
		return false;
	if (vma->vm_ops && vma->vm_ops->close)
		return false;
	const char *name = vma->vm_file ? nullptr : vma->anon_name;
	return name == anon_name;
}

bool is_mergeable_anon_vma(struct anon_vma *anon_vma1, struct anon_vma *anon_vma2, struct vm_area_struct *vma)
{
	// A VMA with one chain link has only its own anon_vma's pages: it can take another.
	if ((!anon_vma1 || !anon_vma2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
		return true;
	return anon_vma1 == anon_vma2;
}

// vma can take [.., vm_pgoff) onto its front.
bool can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
			  struct file *file, pgoff_t vm_pgoff, const char *anon_name)
{
	return is_mergeable_vma(vma, file, vm_flags, anon_name) &&
	       is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) && vma->vm_pgoff == vm_pgoff;
}

// vma can take a range starting at file page vm_pgoff onto its end.
bool can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
			 struct file *file, pgoff_t vm_pgoff, const char *anon_name)
{
	return is_mergeable_vma(vma, file, vm_flags, anon_name) &&
	       is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) && vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

} // namespace

struct vm_area_struct *__vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				   unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				   struct file *file, pgoff_t pgoff, void *policy, void *uf_ctx,
				   const char *anon_name, bool keep_locked)
{
	(void)policy;
	(void)uf_ctx;
	pgoff_t pglen = (end - addr) >> PAGE_SHIFT;
	if (vm_flags & VM_SPECIAL)
		return nullptr;
	struct vm_area_struct *area = prev ? prev->vm_next : mm->mmap;
	struct vm_area_struct *next = area;
	if (area && area->vm_end == end)
		next = area->vm_next;

	if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff, anon_name)) {
		int err;
		if (next && end == next->vm_start &&
		    can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen, anon_name) &&
		    is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
			err = __vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr, prev, keep_locked);
		else
			err = __vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr, prev, keep_locked);
		return err ? nullptr : prev;
	}
	if (next && end == next->vm_start &&
	    can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen, anon_name)) {
		int err;
		if (prev && addr < prev->vm_end)
			// The range is prev's tail: prev gives it to next.
			err = __vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr, next, keep_locked);
		else
			err = __vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr, next, keep_locked);
		return err ? nullptr : next;
	}
	return nullptr;
}

struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma, struct file *file,
				 pgoff_t pgoff, void *policy, void *uf_ctx, const char *anon_name)
{
	return __vma_merge(mm, prev, addr, end, vm_flags, anon_vma, file, pgoff, policy, uf_ctx, anon_name, false);
}

namespace {

// old's anon_vma can serve a neighbour a when they could merge but for their protections.
struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a, struct vm_area_struct *b)
{
	if (a->vm_end == b->vm_start && a->vm_file == b->vm_file && old->anon_vma &&
	    !((a->vm_flags ^ b->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC)) &&
	    b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT) &&
	    list_is_singular(&old->anon_vma_chain))
		return READ_ONCE(old->anon_vma);
	return nullptr;
}

} // namespace

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = nullptr;
	if (vma->vm_next) {
		anon_vma = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
		if (anon_vma)
			return anon_vma;
	}
	if (vma->vm_prev)
		anon_vma = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
	return anon_vma;
}

int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	(void)mm;
	if (vma->vm_ops && vma->vm_ops->split) {
		int err = vma->vm_ops->split(vma, addr);
		if (err)
			return err;
	}
	struct vm_area_struct *new_ = vm_area_dup(vma);
	if (!new_)
		return -ENOMEM;
	if (new_below) {
		new_->vm_end = addr;
	} else {
		new_->vm_start = addr;
		new_->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	int err = anon_vma_clone(new_, vma);
	if (err)
		goto out_free;
	if (new_->vm_ops && new_->vm_ops->open)
		new_->vm_ops->open(new_);
	if (new_below)
		err = __vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - new_->vm_start) >> PAGE_SHIFT), new_,
				   nullptr, false);
	else
		err = __vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, new_, nullptr, false);
	if (!err)
		return 0;
	if (new_->vm_ops && new_->vm_ops->close)
		new_->vm_ops->close(new_);
	unlink_anon_vmas(new_);
out_free:
	vm_area_free(new_);
	return err;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(mm, vma, addr, new_below);
}

/* ---- layout ---- */

unsigned long mm_task_size(const struct mm_struct *mm)
{
	// An address space made without a layout (mm_alloc, before exec) spans the 64-bit size.
	return mm->task_size ? mm->task_size : TASK_SIZE_64;
}

namespace {

unsigned long task_unmapped_base(unsigned long task_size)
{
	return task_size <= TASK_SIZE_32 ? TASK_UNMAPPED_BASE_32 : TASK_UNMAPPED_BASE_64;
}

} // namespace

unsigned long unmapped_area(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	unsigned long length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	if (info->high_limit < length)
		return -ENOMEM;
	unsigned long high_limit = info->high_limit - length;
	if (info->low_limit > high_limit)
		return -ENOMEM;
	unsigned long low_limit = info->low_limit + length;
	unsigned long gap_start, gap_end;
	struct vm_area_struct *vma;

	if (RB_EMPTY_ROOT(&mm->mm_rb))
		goto check_highest;
	vma = rb_vma(mm->mm_rb.rb_node);
	if (vma->rb_subtree_gap < length)
		goto check_highest;
	for (;;) {
		// The leftmost subtree whose largest gap fits comes first.
		gap_end = vm_start_gap(vma);
		if (gap_end >= low_limit && vma->vm_rb.rb_left) {
			struct vm_area_struct *left = rb_vma(vma->vm_rb.rb_left);
			if (left->rb_subtree_gap >= length) {
				vma = left;
				continue;
			}
		}
		gap_start = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
	check_current:
		if (gap_start > high_limit)
			return -ENOMEM;
		if (gap_end >= low_limit && gap_end > gap_start && gap_end - gap_start >= length)
			goto found;
		if (vma->vm_rb.rb_right) {
			struct vm_area_struct *right = rb_vma(vma->vm_rb.rb_right);
			if (right->rb_subtree_gap >= length) {
				vma = right;
				continue;
			}
		}
		// Climb until we come up from a left child: that parent's own gap is next.
		for (;;) {
			struct rb_node *prev = &vma->vm_rb;
			if (!rb_parent(prev))
				goto check_highest;
			vma = rb_vma(rb_parent(prev));
			if (prev == vma->vm_rb.rb_left) {
				gap_start = vm_end_gap(vma->vm_prev);
				gap_end = vm_start_gap(vma);
				goto check_current;
			}
		}
	}
check_highest:
	gap_start = mm->highest_vm_end;
	gap_end = ~0UL;
	if (gap_start > high_limit)
		return -ENOMEM;
found:
	if (gap_start < info->low_limit)
		gap_start = info->low_limit;
	gap_start += (info->align_offset - gap_start) & info->align_mask;
	return gap_start;
}

unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	unsigned long length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	unsigned long gap_end = info->high_limit;
	if (gap_end < length)
		return -ENOMEM;
	unsigned long high_limit = gap_end - length;
	if (info->low_limit > high_limit)
		return -ENOMEM;
	unsigned long low_limit = info->low_limit + length;
	struct vm_area_struct *vma;

	// The space above the highest area first: no descent when it fits.
	unsigned long gap_start = mm->highest_vm_end;
	if (gap_start <= high_limit)
		goto found_highest;
	if (RB_EMPTY_ROOT(&mm->mm_rb))
		return -ENOMEM;
	vma = rb_vma(mm->mm_rb.rb_node);
	if (vma->rb_subtree_gap < length)
		return -ENOMEM;
	for (;;) {
		gap_start = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
		if (gap_start <= high_limit && vma->vm_rb.rb_right) {
			struct vm_area_struct *right = rb_vma(vma->vm_rb.rb_right);
			if (right->rb_subtree_gap >= length) {
				vma = right;
				continue;
			}
		}
	check_current:
		gap_end = vm_start_gap(vma);
		if (gap_end < low_limit)
			return -ENOMEM;
		if (gap_start <= high_limit && gap_end > gap_start && gap_end - gap_start >= length)
			goto found;
		if (vma->vm_rb.rb_left) {
			struct vm_area_struct *left = rb_vma(vma->vm_rb.rb_left);
			if (left->rb_subtree_gap >= length) {
				vma = left;
				continue;
			}
		}
		for (;;) {
			struct rb_node *prev = &vma->vm_rb;
			if (!rb_parent(prev))
				return -ENOMEM;
			vma = rb_vma(rb_parent(prev));
			if (prev == vma->vm_rb.rb_right) {
				gap_start = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
				goto check_current;
			}
		}
	}
found:
	if (gap_end > info->high_limit)
		gap_end = info->high_limit;
found_highest:
	gap_end -= info->length;
	gap_end -= (gap_end - info->align_offset) & info->align_mask;
	return gap_end;
}

namespace {

unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
	return (info->flags & VM_UNMAPPED_AREA_TOPDOWN) ? unmapped_area_topdown(info) : unmapped_area(info);
}

// The shared prologue of both policies. Returns true with *result set when it decided.
bool layout_prologue(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags,
		     unsigned long *result)
{
	unsigned long end = mm_task_size(mm);
	if (len > end - mmap_min_addr) {
		*result = -ENOMEM;
		return true;
	}
	if (flags & MAP_FIXED) {
		*result = addr;
		return true;
	}
	if (addr) {
		addr = PAGE_ALIGN(addr);
		struct vm_area_struct *prev;
		struct vm_area_struct *vma = find_vma_prev(mm, addr, &prev);
		if (end - len >= addr && addr >= mmap_min_addr && (!vma || addr + len <= vm_start_gap(vma)) &&
		    (!prev || addr >= vm_end_gap(prev))) {
			*result = addr;
			return true;
		}
	}
	return false;
}

} // namespace

unsigned long arch_get_unmapped_area(struct file *, unsigned long addr, unsigned long len, unsigned long,
				     unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long result;
	if (layout_prologue(mm, addr, len, flags, &result))
		return result;
	struct vm_unmapped_area_info info = {};
	info.length = len;
	info.low_limit = mm->mmap_base ? mm->mmap_base : task_unmapped_base(mm_task_size(mm));
	info.high_limit = mm_task_size(mm);
	return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(struct file *, unsigned long addr, unsigned long len, unsigned long,
					     unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long result;
	if (layout_prologue(mm, addr, len, flags, &result))
		return result;
	struct vm_unmapped_area_info info = {};
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE > mmap_min_addr ? PAGE_SIZE : mmap_min_addr;
	info.high_limit = mm->mmap_base;
	addr = vm_unmapped_area(&info);
	// No room below the base: the space above the bottom-up base serves.
	if (offset_in_page(addr)) {
		info.flags = 0;
		info.low_limit = task_unmapped_base(mm_task_size(mm));
		info.high_limit = mm_task_size(mm);
		addr = vm_unmapped_area(&info);
	}
	return addr;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long task_size = mm_task_size(mm);
	if (len > task_size)
		return -ENOMEM;
	// A file may know where its pages map best; shared anonymous memory is placed as the
	// shared-memory object that will back it, from offset 0.
	auto get_area = mm->get_unmapped_area ? mm->get_unmapped_area : arch_get_unmapped_area;
	if (file) {
		if (file->f_op->get_unmapped_area)
			get_area = file->f_op->get_unmapped_area;
	} else if (flags & MAP_SHARED) {
		pgoff = 0;
		get_area = shmem_get_unmapped_area;
	}
	addr = get_area(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > task_size - len)
		return -ENOMEM;
	if (offset_in_page(addr))
		return -EINVAL;
	int error = security_mmap_addr(addr);
	return error ? (unsigned long)error : addr;
}

/* ---- accounting ---- */

void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages)
{
	mm->total_vm += npages;
	if ((flags & (VM_WRITE | VM_EXEC | VM_STACK)) == VM_EXEC)
		mm->exec_vm += npages;
	else if (flags & VM_STACK)
		mm->stack_vm += npages;
	else if ((flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE)
		mm->data_vm += npages;
}

int ignore_rlimit_data;

namespace {

int ignore_rlimit_data_setup(char *)
{
	ignore_rlimit_data = 1;
	return 1;
}
__setup("ignore_rlimit_data", ignore_rlimit_data_setup);

bool vmdata_warned;

} // namespace

bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages)
{
	if (mm->total_vm + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if ((flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE &&
	    mm->data_vm + npages > rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
		// A soft limit of 0 within the hard one lets the data through.
		if (rlimit(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
			return true;
		if (!__atomic_exchange_n(&vmdata_warned, true, __ATOMIC_RELAXED))
			pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
				current->pid, (mm->data_vm + npages) << PAGE_SHIFT, rlimit(RLIMIT_DATA),
				ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
		if (!ignore_rlimit_data)
			return false;
	}
	return true;
}

bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long len)
{
	if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
		return true;
	unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
	return locked <= rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
}

bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
	unsigned long vm_flags = vma->vm_flags;
	if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return false;
	if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
		return true;
	if (vm_page_prot != vm_get_page_prot(vm_flags))
		return false;
	if (vm_flags & VM_PFNMAP)
		return false;
	// Every file mapping this kernel makes is on a backing device that accounts dirty
	// pages, and a mapping without a host inode counts as such a device.
	return vma->vm_file != nullptr;
}

namespace {

constexpr pgprot_t kMemTypeMask = PTE_ATTRINDX(7);

// new_ with the memory type of old when a driver chose a non-cached, write-combining or
// device type there.
pgprot_t keep_memory_type(pgprot_t old, pgprot_t new_)
{
	if (!old || (old & kMemTypeMask) == PTE_ATTRINDX(MT_NORMAL))
		return new_;
	return (new_ & ~kMemTypeMask) | (old & kMemTypeMask);
}

} // namespace

void vma_set_page_prot(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	pgprot_t prot = keep_memory_type(vma->vm_page_prot, vm_get_page_prot(vm_flags));
	if (vma_wants_writenotify(vma, prot))
		prot = keep_memory_type(vma->vm_page_prot, vm_get_page_prot(vm_flags & ~VM_SHARED));
	WRITE_ONCE(vma->vm_page_prot, prot);
}

void unlink_file_vma(struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	struct address_space *mapping = vma->vm_file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	file_vma_hold(vma, -1);
	vma_interval_tree_remove(vma, &mapping->i_mmap);
	up_write(&mapping->i_mmap_rwsem);
}

/* ---- unmapping ---- */

struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
	struct vm_area_struct *next = vma->vm_next;
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	spf_put_vma(vma);
	return next;
}

void unmap_vma_range(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		     unsigned long start, unsigned long end)
{
	struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	struct mmu_gather tlb;
	// Pages still queued for the LRU hold a reference: drained first, the zap below can
	// free them at once.
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	unsigned long rss = get_mm_rss(mm);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
	unmap_vmas(&tlb, vma, start, end);
	free_vma_pgtables(&tlb, vma, prev ? prev->vm_end : 0,
			  next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, start, end);
}

namespace {

void update_hiwater_vm(struct mm_struct *mm)
{
	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
}

// Closes and releases a detached list of areas, giving back their counts and charges.
void remove_vma_range(struct mm_struct *mm, struct vm_area_struct *vma)
{
	unsigned long nr_accounted = 0;
	update_hiwater_vm(mm);
	do {
		long nrpages = (long)vma_pages(vma);
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += nrpages;
		vm_stat_account(mm, vma->vm_flags, -nrpages);
		vma = remove_vma(vma);
	} while (vma);
	vm_unacct_memory(nr_accounted);
}

// Takes the areas from vma up to end out of list and tree; they stay linked among
// themselves by vm_next for the unmap.
void detach_vma_range(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		      unsigned long end)
{
	struct vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
	struct vm_area_struct *tail_vma = nullptr;
	vma->vm_prev = nullptr;
	write_lock(&mm->mm_rb_lock);
	do {
		rb_erase_augmented(&vma->vm_rb, &mm->mm_rb, &vma_gap_callbacks);
		mm->map_count--;
		tail_vma = vma;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	write_unlock(&mm->mm_rb_lock);
	*insertion_point = vma;
	if (vma) {
		vma->vm_prev = prev;
		vma_gap_update(vma);
	} else {
		mm->highest_vm_end = prev ? vm_end_gap(prev) : 0;
	}
	tail_vma->vm_next = nullptr;
	vmacache_invalidate(mm);
}

} // namespace

int __do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf, bool downgrade)
{
	(void)uf;
	unsigned long task_size = mm_task_size(mm);
	if (offset_in_page(start) || start > task_size || len > task_size - start)
		return -EINVAL;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (len == 0)
		return -EINVAL;

	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma)
		return 0;
	struct vm_area_struct *prev = vma->vm_prev;
	if (vma->vm_start >= end)
		return 0;

	if (start > vma->vm_start) {
		// A hole in one area makes one more: refused at the limit, while unmapping whole
		// areas always works.
		if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		int error = __split_vma(mm, vma, start, 0);
		if (error)
			return error;
		prev = vma;
	}
	struct vm_area_struct *last = find_vma(mm, end);
	if (last && end > last->vm_start) {
		int error = __split_vma(mm, last, end, 1);
		if (error)
			return error;
	}
	vma = prev ? prev->vm_next : mm->mmap;

	if (mm->locked_vm) {
		for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
			if (tmp->vm_flags & VM_LOCKED) {
				mm->locked_vm -= vma_pages(tmp);
				munlock_range_pages(tmp, tmp->vm_start, tmp->vm_end);
			}
		}
	}

	for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next)
		uprobe_munmap(tmp, tmp->vm_start, tmp->vm_end);
	detach_vma_range(mm, vma, prev, end);
	if (downgrade) {
		// A stack below could grow into the range under the read lock.
		struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
		if (next && (next->vm_flags & VM_GROWSDOWN))
			downgrade = false;
		else
			downgrade_write(&mm->mmap_sem);
	}
	unmap_vma_range(mm, vma, prev, start, end);
	remove_vma_range(mm, vma);
	return downgrade ? 1 : 0;
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf)
{
	return __do_munmap(mm, start, len, uf, false);
}

int vm_munmap(unsigned long start, size_t len)
{
	struct mm_struct *mm = current->mm;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = __do_munmap(mm, start, len, nullptr, true);
	if (ret == 1) {
		up_read(&mm->mmap_sem);
		return 0;
	}
	up_write(&mm->mmap_sem);
	return ret;
}

SYSCALL_DEFINE2(munmap, unsigned long, addr, size_t, len)
{
	return vm_munmap(untagged_addr(addr), len);
}

/* ---- mapping ---- */

namespace {

// Pages of the areas overlapping [addr, end): what a fixed mapping replaces.
unsigned long count_vma_pages_range(struct mm_struct *mm, unsigned long addr, unsigned long end)
{
	unsigned long nr_pages = 0;
	for (struct vm_area_struct *vma = find_vma_intersection(mm, addr, end); vma && vma->vm_start < end;
	     vma = vma->vm_next) {
		unsigned long s = vma->vm_start > addr ? vma->vm_start : addr;
		unsigned long e = vma->vm_end < end ? vma->vm_end : end;
		nr_pages += (e - s) >> PAGE_SHIFT;
	}
	return nr_pages;
}

// Private writable memory is charged at mapping time; shared memory by its backing.
bool accountable_mapping(unsigned long vm_flags)
{
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

// Clears [addr, addr + len) for a new area and finds its place.
int clear_range_for(struct mm_struct *mm, unsigned long addr, unsigned long len, struct vm_area_struct **pprev,
		    struct rb_node ***rb_link, struct rb_node **rb_parent, struct list_head *uf)
{
	while (find_vma_links(mm, addr, addr + len, pprev, rb_link, rb_parent)) {
		if (__do_munmap(mm, addr, len, uf, false))
			return -ENOMEM;
	}
	return 0;
}

// The counters and lock state of a new or grown area, and its page protection.
void account_new_range(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long vm_flags,
		       unsigned long len)
{
	vm_write_begin(vma);
	vm_stat_account(mm, vm_flags, len >> PAGE_SHIFT);
	if (vm_flags & VM_LOCKED) {
		if (vm_flags & VM_SPECIAL)
			vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
		else
			mm->locked_vm += len >> PAGE_SHIFT;
	}
	vma_set_page_prot(vma);
	vm_write_end(vma);
}

} // namespace

namespace {

// Takes the pages out of an area that never got linked, and the tables its file's mmap
// operation made for them, up to the neighbours that share tables with the hole. A driver
// that moved the area onto a neighbour shares all of it: its tables stay.
void unmap_unlinked(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *prev;
	struct vm_area_struct *next = find_vma_prev(mm, vma->vm_start, &prev);
	struct mmu_gather tlb;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, vma->vm_start, vma->vm_end);
	unmap_vmas(&tlb, vma, vma->vm_start, vma->vm_end);
	if (!next || next->vm_start >= vma->vm_end)
		free_pgd_range(&tlb, vma->vm_start, vma->vm_end, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, vma->vm_start, vma->vm_end);
}

// Gives a fresh area its file: the deny-write and map-writable holds are taken before the
// file's mmap operation runs (so that no writer or shared writable mapping races in), the
// operation installs the area's operations, and the area is linked where its (possibly
// moved) start now belongs; the linked area holds the counts from then on.
int mmap_file_region(struct file *file, struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct address_space *mapping = file->f_mapping;
	unsigned long addr = vma->vm_start;
	int error;
	if (vma->vm_flags & VM_DENYWRITE) {
		error = deny_write_access(file);
		if (error)
			return error;
	}
	if (vma->vm_flags & VM_SHARED) {
		error = mapping_map_writable(mapping);
		if (error)
			goto allow_write;
	}
	atomic_long_inc(&file->f_count);
	vma->vm_file = file;
	error = call_mmap(file, vma);
	if (error) {
		// Whatever the operation mapped already goes with the area.
		unmap_unlinked(vma);
		goto unmap_writable;
	}
	// A driver may move the start; the area is then linked where it now lies.
	WARN_ON_ONCE(addr != vma->vm_start);
	{
		struct vm_area_struct *prev;
		struct rb_node **rb_link, *rb_parent;
		if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent)) {
			error = -ENOMEM;
			unmap_unlinked(vma);
			goto unmap_writable;
		}
		vma_link(mm, vma, prev, rb_link, rb_parent);
	}
	if (vma->vm_flags & VM_SHARED)
		mapping_unmap_writable(mapping);
	if (vma->vm_flags & VM_DENYWRITE)
		allow_write_access(file);
	return 0;

unmap_writable:
	// The caller frees the area, and with it the file reference.
	if (vma->vm_flags & VM_SHARED)
		mapping_unmap_writable(mapping);
allow_write:
	if (vma->vm_flags & VM_DENYWRITE)
		allow_write_access(file);
	return error;
}

} // namespace

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;
	unsigned long charged = 0;
	int error;

	if (!may_expand_vm(mm, vm_flags, len >> PAGE_SHIFT)) {
		// A fixed mapping replaces what it overlaps: only the difference counts.
		unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
		if (!may_expand_vm(mm, vm_flags, (len >> PAGE_SHIFT) - nr_pages))
			return -ENOMEM;
	}
	if (clear_range_for(mm, addr, len, &prev, &rb_link, &rb_parent, uf))
		return -ENOMEM;
	if (accountable_mapping(vm_flags)) {
		charged = len >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)charged))
			return -ENOMEM;
		vm_flags |= VM_ACCOUNT;
	}

	vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff, nullptr, nullptr, nullptr);
	if (!vma) {
		vma = vm_area_alloc(mm);
		if (!vma) {
			error = -ENOMEM;
			goto unacct_error;
		}
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_flags = vm_flags;
		vma->vm_page_prot = vm_get_page_prot(vm_flags);
		vma->vm_pgoff = pgoff;
		if (file) {
			error = mmap_file_region(file, vma);
			if (error)
				goto free_vma;
			addr = vma->vm_start;
			vm_flags = vma->vm_flags;
		} else if (vm_flags & VM_SHARED) {
			error = shmem_zero_setup(vma);
			if (error)
				goto free_vma;
			vma_link(mm, vma, prev, rb_link, rb_parent);
		} else {
			vma_set_anonymous(vma);
			vma_link(mm, vma, prev, rb_link, rb_parent);
		}
	}
	perf_event_mmap(vma);
	account_new_range(mm, vma, vm_flags, len);
	uprobe_mmap(vma);
	return addr;

free_vma:
	vm_area_free(vma);
unacct_error:
	if (charged)
		vm_unacct_memory((long)charged);
	return (unsigned long)error;
}

namespace {

unsigned long calc_vm_prot_bits(unsigned long prot)
{
	return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
	       (prot & PROT_EXEC ? VM_EXEC : 0);
}

unsigned long calc_vm_flag_bits(unsigned long flags)
{
	return (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) | (flags & MAP_DENYWRITE ? VM_DENYWRITE : 0) |
	       (flags & MAP_LOCKED ? VM_LOCKED : 0) | (flags & MAP_SYNC ? VM_SYNC : 0);
}

// The flags every file system takes; a shared mapping checked for more (MAP_SHARED_VALIDATE)
// needs the file's own consent for each other one.
constexpr unsigned long kLegacyMapMask = MAP_SHARED | MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS | MAP_DENYWRITE |
					 MAP_EXECUTABLE | MAP_GROWSDOWN | MAP_LOCKED | MAP_NORESERVE |
					 MAP_POPULATE | MAP_NONBLOCK | MAP_STACK | MAP_HUGETLB;

bool file_mmap_range_ok(struct file *file, unsigned long pgoff, unsigned long len)
{
	umode_t mode = file_inode(file)->i_mode;
	unsigned long maxsize;
	if (S_ISREG(mode) || S_ISBLK(mode) || S_ISSOCK(mode))
		maxsize = (unsigned long)LLONG_MAX;
	else if (file->f_mode & FMODE_UNSIGNED_OFFSET)
		return true;
	else
		maxsize = ULONG_MAX;
	if (maxsize && len > maxsize)
		return false;
	return pgoff <= (maxsize - len) >> PAGE_SHIFT;
}

bool file_path_noexec(struct file *file)
{
	return (file->f_path.mnt->mnt_flags & MNT_NOEXEC) || (file->f_path.mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// The checks of a file mapping against how the file was opened, and the sharing flags
// that follow from them.
long file_map_type(struct file *file, unsigned long *flags, unsigned long prot, unsigned long pgoff,
		   unsigned long len, unsigned long *vm_flags)
{
	struct inode *inode = file_inode(file);
	if (!file_mmap_range_ok(file, pgoff, len))
		return -EOVERFLOW;
	switch (*flags & MAP_TYPE) {
	case MAP_SHARED:
		// Flags a caller could always pass and file systems never checked are ignored.
		*flags &= kLegacyMapMask;
		*vm_flags &= ~VM_SYNC;
		[[fallthrough]];
	case MAP_SHARED_VALIDATE:
		if (*flags & ~(kLegacyMapMask | file->f_op->mmap_supported_flags))
			return -EOPNOTSUPP;
		if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
			return -EACCES;
		if ((prot & PROT_WRITE) && IS_SWAPFILE(inode))
			return -ETXTBSY;
		// An append-only file must not be written anywhere but at its end.
		if (IS_APPEND(inode) && (file->f_mode & FMODE_WRITE))
			return -EACCES;
		*vm_flags |= VM_SHARED | VM_MAYSHARE;
		if (!(file->f_mode & FMODE_WRITE))
			*vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
		[[fallthrough]];
	case MAP_PRIVATE:
		if (!(file->f_mode & FMODE_READ))
			return -EACCES;
		if (file_path_noexec(file)) {
			if (*vm_flags & VM_EXEC)
				return -EPERM;
			*vm_flags &= ~VM_MAYEXEC;
		}
		if (!file->f_op->mmap)
			return -ENODEV;
		if (*vm_flags & VM_GROWSDOWN)
			return -EINVAL;
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
		      struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	*populate = 0;
	if (!len)
		return -EINVAL;
	// A program that asked for an executable stack may run code from anything it can read,
	// except from files of a mount that forbids running them.
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC) && (!file || !file_path_noexec(file)))
		prot |= PROT_EXEC;
	if (flags & MAP_FIXED_NOREPLACE)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED) && addr && addr < mmap_min_addr)
		addr = PAGE_ALIGN(mmap_min_addr);
	len = PAGE_ALIGN(len);
	if (!len)
		return -ENOMEM;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return -EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;

	addr = get_unmapped_area(file, addr, len, pgoff, flags);
	if (offset_in_page(addr))
		return addr;
	if (flags & MAP_FIXED_NOREPLACE) {
		if (find_vma_intersection(mm, addr, addr + len))
			return -EEXIST;
	}

	vm_flags |= calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE |
		    VM_MAYEXEC;
	if ((flags & MAP_LOCKED) && !can_do_mlock())
		return -EPERM;
	if (!mlock_future_ok(mm, vm_flags, len))
		return -EAGAIN;

	if (file) {
		long err = file_map_type(file, &flags, prot, pgoff, len, &vm_flags);
		if (err)
			return (unsigned long)err;
	} else switch (flags & MAP_TYPE) {
	case MAP_SHARED:
		if (vm_flags & VM_GROWSDOWN)
			return -EINVAL;
		// Shared anonymous memory has no file offset of its own.
		pgoff = 0;
		vm_flags |= VM_SHARED | VM_MAYSHARE;
		break;
	case MAP_PRIVATE:
		pgoff = addr >> PAGE_SHIFT;
		break;
	default:
		return -EINVAL;
	}

	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= VM_NORESERVE;

	addr = mmap_region(file, addr, len, vm_flags, pgoff, uf);
	if (!IS_ERR_VALUE(addr) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long vm_mmap_pages(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate;
	int error = security_mmap_file(file, prot, flag);
	if (error)
		return (unsigned long)(long)error;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	unsigned long ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate, nullptr);
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(ret, populate);
	return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset)
{
	if (offset + PAGE_ALIGN(len) < offset)
		return -EINVAL;
	if (offset_in_page(offset))
		return -EINVAL;
	return vm_mmap_pages(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff)
{
	struct file *file = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		file = fget((unsigned int)fd);
		if (!file)
			return -EBADF;
	}
	// There is no huge-page file system, and no huge anonymous memory.
	if (flags & MAP_HUGETLB) {
		if (file)
			fput(file);
		return -EINVAL;
	}
	flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
	long ret = (long)vm_mmap_pages(file, untagged_addr(addr), len, prot, flags, pgoff);
	if (file)
		fput(file);
	return ret;
}

/* ---- the heap ---- */

namespace {

int brk_map_anon(unsigned long addr, unsigned long len, unsigned long flags, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;
	pgoff_t pgoff = addr >> PAGE_SHIFT;

	if ((flags & ~VM_EXEC) != 0)
		return -EINVAL;
	flags |= VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
	unsigned long mapped = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
	if (offset_in_page(mapped))
		return (int)mapped;
	if (!mlock_future_ok(mm, mm->def_flags, len))
		return -EAGAIN;
	if (clear_range_for(mm, addr, len, &prev, &rb_link, &rb_parent, uf))
		return -ENOMEM;
	if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)(len >> PAGE_SHIFT)))
		return -ENOMEM;

	vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, pgoff, nullptr, nullptr, nullptr);
	if (!vma) {
		vma = vm_area_alloc(mm);
		if (!vma) {
			vm_unacct_memory((long)(len >> PAGE_SHIFT));
			return -ENOMEM;
		}
		vma_set_anonymous(vma);
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_pgoff = pgoff;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		vma_link(mm, vma, prev, rb_link, rb_parent);
	}
	account_new_range(mm, vma, flags, len);
	return 0;
}

} // namespace

unsigned long do_brk_syscall(unsigned long brk)
{
	struct mm_struct *mm = current->mm;
	bool downgraded = false;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	unsigned long origbrk = mm->brk;
	unsigned long newbrk, oldbrk;

	if (brk < mm->start_brk)
		goto out;
	if (rlimit(RLIMIT_DATA) != RLIM_INFINITY &&
	    (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlimit(RLIMIT_DATA))
		goto out;

	newbrk = PAGE_ALIGN(brk);
	oldbrk = PAGE_ALIGN(mm->brk);
	if (oldbrk == newbrk) {
		mm->brk = brk;
	} else if (brk <= mm->brk) {
		mm->brk = brk;
		int ret = __do_munmap(mm, newbrk, oldbrk - newbrk, nullptr, true);
		if (ret < 0) {
			mm->brk = origbrk;
			goto out;
		}
		downgraded = ret == 1;
	} else {
		struct vm_area_struct *next = find_vma(mm, oldbrk);
		if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
			goto out;
		if (brk_map_anon(oldbrk, newbrk - oldbrk, 0, nullptr) < 0)
			goto out;
		mm->brk = brk;
	}
	{
		bool populate = newbrk > oldbrk && (mm->def_flags & VM_LOCKED);
		if (downgraded)
			up_read(&mm->mmap_sem);
		else
			up_write(&mm->mmap_sem);
		if (populate)
			mm_populate(oldbrk, newbrk - oldbrk);
		return brk;
	}
out:
	up_write(&mm->mmap_sem);
	return origbrk;
}

SYSCALL_DEFINE1(brk, unsigned long, brk)
{
	return (long)do_brk_syscall(brk);
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long len = PAGE_ALIGN(request);
	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = brk_map_anon(addr, len, flags, nullptr);
	bool populate = (mm->def_flags & VM_LOCKED) != 0;
	up_write(&mm->mmap_sem);
	if (populate && !ret)
		mm_populate(addr, len);
	return ret;
}

int vm_brk(unsigned long addr, unsigned long len)
{
	return vm_brk_flags(addr, len, 0);
}

/* ---- stacks ---- */

namespace {

int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!may_expand_vm(mm, vma->vm_flags, grow))
		return -ENOMEM;
	if (size > rlimit(RLIMIT_STACK))
		return -ENOMEM;
	if ((vma->vm_flags & VM_LOCKED) && mm->locked_vm + grow > rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT &&
	    !capable(CAP_IPC_LOCK))
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)grow))
		return -ENOMEM;
	return 0;
}

} // namespace

int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
	struct mm_struct *mm = vma->vm_mm;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;
	// An accessible area below keeps the guard gap between itself and the stack.
	struct vm_area_struct *prev = vma->vm_prev;
	if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
		if (address < prev->vm_end || address - prev->vm_end < stack_guard_gap)
			return -ENOMEM;
	}
	if (anon_vma_prepare(vma))
		return -ENOMEM;
	// Faults grow the stack holding the address space only for reading: growth takes the
	// lineage's root lock, so that the start read here is the one changed below, and so
	// that the chains are out of their trees while their keys move. page_table_lock
	// covers the counters and the gaps, which the growth of another stack of this space
	// (under another root) also changes.
	struct anon_vma *root = vma->anon_vma->root;
	down_write(&root->rwsem);
	int error = 0;
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
		error = -ENOMEM;
		if (grow <= vma->vm_pgoff) {
			error = acct_stack_growth(vma, size, grow);
			if (!error) {
				spin_lock(&mm->page_table_lock);
				if (vma->vm_flags & VM_LOCKED)
					mm->locked_vm += grow;
				vm_stat_account(mm, vma->vm_flags, (long)grow);
				anon_chains_detach(vma);
				vma->vm_start = address;
				vma->vm_pgoff -= grow;
				anon_chains_attach(vma);
				vma_gap_update(vma);
				spin_unlock(&mm->page_table_lock);
			}
		}
	}
	up_write(&root->rwsem);
	return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
	return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return nullptr;
	// A core dump in progress reads the areas as they are.
	if (mm->core_state)
		return nullptr;
	unsigned long start = vma->vm_start;
	if (expand_stack(vma, addr))
		return nullptr;
	if (vma->vm_flags & VM_LOCKED)
		vma_populate_range(vma, addr, start, nullptr);
	return vma;
}

/* ---- special mappings ---- */

namespace {

void special_mapping_close(struct vm_area_struct *) {}

vm_fault_t special_mapping_fault(struct vm_fault *vmf);

const char *special_mapping_name(struct vm_area_struct *vma)
{
	return static_cast<const struct vm_special_mapping *>(vma->vm_private_data)->name;
}

int special_mapping_mremap(struct vm_area_struct *new_vma)
{
	const struct vm_special_mapping *sm = static_cast<const struct vm_special_mapping *>(new_vma->vm_private_data);
	if (WARN_ON_ONCE(current->mm != new_vma->vm_mm))
		return -EFAULT;
	if (sm->mremap)
		return sm->mremap(sm, new_vma);
	return 0;
}

const struct vm_operations_struct special_mapping_vmops = {
	.close = special_mapping_close,
	.mremap = special_mapping_mremap,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

const struct vm_operations_struct legacy_special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = special_mapping_fault,
};

vm_fault_t special_mapping_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct page **pages;
	if (vma->vm_ops == &legacy_special_mapping_vmops) {
		pages = static_cast<struct page **>(vma->vm_private_data);
	} else {
		const struct vm_special_mapping *sm =
			static_cast<const struct vm_special_mapping *>(vma->vm_private_data);
		if (sm->fault)
			return sm->fault(sm, vma, vmf);
		pages = sm->pages;
	}
	pgoff_t pgoff;
	for (pgoff = vmf->pgoff; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		struct page *page = *pages;
		get_page(page);
		vmf->page = page;
		return 0;
	}
	return VM_FAULT_SIGBUS;
}

struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						 unsigned long vm_flags, const struct vm_operations_struct *ops,
						 void *priv)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-ENOMEM));
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = ops;
	vma->vm_private_data = priv;
	int ret = insert_vm_struct(mm, vma);
	if (ret) {
		vm_area_free(vma);
		return static_cast<struct vm_area_struct *>(ERR_PTR(ret));
	}
	vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
	return vma;
}

} // namespace

bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm)
{
	return vma->vm_private_data == sm &&
	       (vma->vm_ops == &special_mapping_vmops || vma->vm_ops == &legacy_special_mapping_vmops);
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct vm_special_mapping *spec)
{
	return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops,
					 const_cast<struct vm_special_mapping *>(spec));
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
			    struct page **pages)
{
	struct vm_area_struct *vma =
		__install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, pages);
	return PTR_ERR_OR_ZERO(vma);
}

/* ---- whole address spaces ---- */

void exit_mmap(struct mm_struct *mm)
{
	if (!mm->mmap)
		return;
	if (unlikely(test_bit(MMF_OOM_VICTIM, &mm->flags))) {
		// The reaper may be unmapping this space: finish its work here, then wait for
		// it to let go before the page tables go.
		(void)__oom_reap_task_mm(mm);
		set_bit(MMF_OOM_SKIP, &mm->flags);
		down_write(&mm->mmap_sem);
		up_write(&mm->mmap_sem);
	}
	if (mm->locked_vm) {
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (vma->vm_flags & VM_LOCKED) {
				mm->locked_vm -= vma_pages(vma);
				munlock_range_pages(vma, vma->vm_start, vma->vm_end);
			}
		}
	}
	struct vm_area_struct *vma = mm->mmap;
	struct mmu_gather tlb;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, 0, ~0UL);
	unmap_vmas(&tlb, vma, 0, ~0UL);
	free_vma_pgtables(&tlb, vma, 0, 0);
	tlb_finish_mmu(&tlb, 0, ~0UL);

	unsigned long nr_accounted = 0;
	while (vma) {
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += vma_pages(vma);
		vma = remove_vma(vma);
	}
	vm_unacct_memory((long)nr_accounted);
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->map_count = 0;
	mm->highest_vm_end = 0;
}

int fork_dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	struct vm_area_struct *prev = nullptr, **pprev = &mm->mmap;
	struct rb_node **rb_link = &mm->mm_rb.rb_node, *rb_parent = nullptr;
	unsigned long charge = 0;
	int retval = 0;

	if (down_write_killable(&oldmm->mmap_sem))
		return -EINTR;
	// The child's record started as a copy of the parent's: its areas start empty.
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->map_count = 0;
	mm->highest_vm_end = 0;
	mm->vmacache_seqnum = 0;
	rwlock_init(&mm->mm_rb_lock);
	spin_lock_init(&mm->page_table_lock);
	mm->total_vm = oldmm->total_vm;
	mm->data_vm = oldmm->data_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;

	for (struct vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		if (mpnt->vm_flags & VM_DONTCOPY) {
			vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
			continue;
		}
		charge = 0;
		if (mpnt->vm_flags & VM_ACCOUNT) {
			unsigned long len = vma_pages(mpnt);
			if (security_vm_enough_memory_mm(oldmm, (long)len)) {
				retval = -ENOMEM;
				goto out;
			}
			charge = len;
		}
		struct vm_area_struct *tmp = vm_area_dup(mpnt);
		if (!tmp) {
			retval = -ENOMEM;
			goto fail_nomem;
		}
		tmp->vm_mm = mm;
		// The child does not inherit the locks of its parent's memory.
		tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
		tmp->vm_next = tmp->vm_prev = nullptr;
		if (tmp->vm_flags & VM_WIPEONFORK) {
			// The child gets an empty mapping that faults afresh.
			tmp->anon_vma = nullptr;
		} else if (anon_vma_fork(tmp, mpnt)) {
			vm_area_free(tmp);
			retval = -ENOMEM;
			goto fail_nomem;
		}
		if (tmp->vm_file)
			file_vma_link(tmp);
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);

		*pprev = tmp;
		pprev = &tmp->vm_next;
		tmp->vm_prev = prev;
		prev = tmp;
		// Appended in address order: the new node always goes rightmost.
		write_lock(&mm->mm_rb_lock);
		rb_link_node(&tmp->vm_rb, rb_parent, rb_link);
		tmp->rb_subtree_gap = 0;
		vma_gap_update(tmp);
		rb_insert_augmented(&tmp->vm_rb, &mm->mm_rb, &vma_gap_callbacks);
		write_unlock(&mm->mm_rb_lock);
		rb_link = &tmp->vm_rb.rb_right;
		rb_parent = &tmp->vm_rb;
		mm->highest_vm_end = vm_end_gap(tmp);
		mm->map_count++;

		if (!(tmp->vm_flags & VM_WIPEONFORK)) {
			retval = copy_page_range(mm, oldmm, mpnt);
			if (retval)
				goto out;
		}
	}
	retval = 0;
out:
	// The parent's entries are write-protected now, but its TLB may still hold them
	// writable: a store through one would land in the page the child shares.
	flush_tlb_mm(oldmm);
	up_write(&oldmm->mmap_sem);
	return retval;
fail_nomem:
	vm_unacct_memory((long)charge);
	goto out;
}

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				pgoff_t pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap;
	unsigned long vma_start = vma->vm_start;
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	bool faulted_in_anon_vma = true;

	// Anonymous memory never faulted in takes the offset of its new place, so that it can
	// merge there.
	if (vma_is_anonymous(vma) && !vma->anon_vma) {
		pgoff = addr >> PAGE_SHIFT;
		faulted_in_anon_vma = false;
	}
	if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
		return nullptr;
	struct vm_area_struct *new_vma =
		__vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff, nullptr,
			    nullptr, vma->vm_file ? nullptr : vma->anon_name, true);
	if (new_vma) {
		// Merged into the source itself: only possible while it has no pages.
		if (vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end) {
			WARN_ON_ONCE(faulted_in_anon_vma);
			*vmap = vma = new_vma;
		}
		*need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
		return new_vma;
	}
	new_vma = vm_area_dup(vma);
	if (!new_vma)
		return nullptr;
	new_vma->vm_start = addr;
	new_vma->vm_end = addr + len;
	new_vma->vm_pgoff = pgoff;
	if (anon_vma_clone(new_vma, vma)) {
		vm_area_free(new_vma);
		return nullptr;
	}
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	// Marked until its page tables have moved in.
	vm_write_begin(new_vma);
	vma_link(mm, new_vma, prev, rb_link, rb_parent);
	*need_rmap_locks = false;
	return new_vma;
}

namespace {
bool remap_file_pages_warned;
}

SYSCALL_DEFINE5(remap_file_pages, unsigned long, start, unsigned long, size, unsigned long, prot, unsigned long,
		pgoff, unsigned long, flags)
{
	struct mm_struct *mm = current->mm;
	if (!__atomic_exchange_n(&remap_file_pages_warned, true, __ATOMIC_RELAXED))
		pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.rst.\n",
			current->comm, current->pid);
	if (prot)
		return -EINVAL;
	start = untagged_addr(start) & PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size <= start)
		return -EINVAL;
	if (pgoff + (size >> PAGE_SHIFT) < pgoff)
		return -EINVAL;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	long ret = -EINVAL;
	unsigned long populate = 0;
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->vm_start)
		goto out;
	{
		// The range must lie in consecutive areas of the same file and flags.
		struct vm_area_struct *tmp = vma;
		while (start + size > tmp->vm_end) {
			struct vm_area_struct *next = tmp->vm_next;
			if (!next || next->vm_start != tmp->vm_end || next->vm_file != vma->vm_file ||
			    next->vm_flags != vma->vm_flags)
				goto out;
			tmp = next;
		}
		unsigned long rprot = (vma->vm_flags & VM_READ ? PROT_READ : 0) |
				      (vma->vm_flags & VM_WRITE ? PROT_WRITE : 0) |
				      (vma->vm_flags & VM_EXEC ? PROT_EXEC : 0);
		unsigned long mflags = MAP_SHARED | MAP_FIXED | MAP_POPULATE | (flags & MAP_NONBLOCK);
		if (vma->vm_flags & VM_LOCKED) {
			mflags |= MAP_LOCKED;
			for (tmp = vma; tmp && tmp->vm_start < start + size; tmp = tmp->vm_next) {
				unsigned long s = tmp->vm_start > start ? tmp->vm_start : start;
				unsigned long e = tmp->vm_end < start + size ? tmp->vm_end : start + size;
				munlock_range_pages(tmp, s, e);
			}
		}
		ret = (long)do_mmap(vma->vm_file, start, size, rprot, mflags, 0, pgoff, &populate, nullptr);
	}
out:
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(ret, populate);
	return IS_ERR_VALUE(ret) ? ret : 0;
}
