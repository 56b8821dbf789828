// User-space probes: the set of probed places (inode, offset), their consumers, the
// breakpoint written into each executable mapping through a private copy of the page, the
// user reference counters, and what a task does when it hits a breakpoint: the handlers,
// the simulation or the out-of-line step from a slot of the process's "[uprobes]" page,
// and return probes through slot 0.
#include <ombri/uprobes.h>

#include <asm/cacheflush.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/list.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mm_types.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/percpu-rwsem.h>
#include <ombri/pgtable.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/rbtree.h>
#include <ombri/rmap.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/shmem_fs.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/task_work.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/signal.h>

#include "../../mm/memory_internal.h"

// Number of slots in the process's slot page. With 4096-byte pages and 128-byte slots, for
// instance, it would be 32, numbered 0 to 31, of which slot 0 is never handed out.
#define UINSNS_PER_PAGE (PAGE_SIZE / UPROBE_XOL_SLOT_BYTES)
#define UPROBES_HASH_SZ 13
// Bit number in uprobe->flags, not a mask. Once set it stays set, and arch.insn and the analysis
// results may then be read without a lock, after a read barrier.
#define UPROBE_INSN_READY 0

// One probed place, shared by the consumers registered at the same inode and offset. It lives as
// long as ref_count is above zero: the tree holds one reference, and lookups, pending lists,
// return instances and a running single step hold their own.
struct uprobe {
	// Cleared while the probe is outside the tree, which is how uprobe_in_tree tells a live probe
	// from one that was removed but is still referenced.
	struct rb_node tree_node;
	atomic_t ref_count;
	// Held for writing while consumers come and go and breakpoints are written to match, and for
	// reading while handlers run. A handler therefore must not register or unregister at its own
	// place, since it would wait for itself.
	struct rw_semaphore register_rwsem;
	// Guards consumer_list against filter walks that do not hold register_rwsem, and also
	// serialises the one-time reading and analysis of the instruction.
	struct rw_semaphore consumer_rwsem;
	// There is one link per probe, so it can sit on one collected list at a time; the inode's
	// mutex from uprobes_mmap_hash ensures that.
	struct list_head pending_link;
	struct uprobe_consumer *consumer_list;
	// A plain pointer and half of the sort key. uprobe_alloc takes no reference on the inode.
	struct inode *inode;
	loff_t offset;
	// File offset of a 16-bit user counter, or 0 for a probe without one.
	loff_t ref_ctr_offset;
	unsigned long flags;
	// Embedded rather than pointed to, because uprobe_of gets back from this member to the
	// enclosing probe.
	struct arch_uprobe arch;
};


// A counter increment that is owed because the breakpoint was written before the page with the
// counter was mapped. Both pointers are bare, so uprobe_put and uprobe_clear_state must drop the
// entries before the probe or the mm goes away.
struct uprobe_delayed_ref {
	struct list_head list;
	struct uprobe *uprobe;
	struct mm_struct *mm;
};

// One place where a breakpoint may have to be written or removed. An entry on the collected list
// holds a user reference on mm, which whoever consumes the list must drop.
struct map_info {
	struct map_info *next;
	struct mm_struct *mm;
	unsigned long vaddr;
};

namespace {

struct rb_root uprobe_tree = RB_ROOT;
// Guards the tree's links and makes lookup plus uprobe_get one step: a node still in the tree has
// the tree's reference, so its count cannot be zero at that moment.
DEFINE_SPINLOCK(uprobe_tree_lock);
// Inodes share these 13 mutexes by address. An inode at 0x1000 (4096) gets index 4096 % 13 = 1; a
// collision only makes two unrelated mappings wait for each other.
struct mutex uprobes_mmap_mutex[UPROBES_HASH_SZ];
// Ready before any start-up code runs: every fork takes it, probes or not.
DEFINE_PER_CPU(unsigned int, uprobe_dup_mmap_readers);
// Fork holds this for reading while it copies mappings, and uprobe_apply_to_mappings for writing,
// so no child mapping can appear between collecting the mappings and changing them.
struct percpu_rw_semaphore uprobe_dup_mmap_sem = {
	__RCU_SYNC_INITIALIZER(uprobe_dup_mmap_sem.rss),
	&uprobe_dup_mmap_readers,
	__RWSEM_INITIALIZER(uprobe_dup_mmap_sem.rw_sem),
	__RCUWAIT_INITIALIZER(uprobe_dup_mmap_sem.writer),
	0,
};
LIST_HEAD(uprobe_delayed_ref_list);
DEFINE_MUTEX(uprobe_delayed_ref_lock);

struct mutex *uprobes_mmap_hash(struct inode *inode) { return &uprobes_mmap_mutex[(unsigned long)inode % UPROBES_HASH_SZ]; }

// Fails when mm_users is already zero: such an mm is being torn down and must not be brought back
// to life.
bool mm_get_live(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

// ---- the tree ----

bool uprobe_in_tree(struct uprobe *uprobe) { return !RB_EMPTY_NODE(&uprobe->tree_node); }

struct uprobe *uprobe_get(struct uprobe *uprobe)
{
	atomic_inc(&uprobe->ref_count);
	return uprobe;
}

void delayed_ref_delete(struct uprobe_delayed_ref *du)
{
	list_del(&du->list);
	kfree(du);
}

// Drops the owed increments of uprobe (any mm when mm is null) or of mm (any uprobe when
// uprobe is null).
void delayed_ref_remove(struct uprobe *uprobe, struct mm_struct *mm)
{
	// With both arguments null, neither test below would skip anything and the whole list would be
	// dropped.
	if (!uprobe && !mm)
		return;
	struct uprobe_delayed_ref *du, *tmp;
	// The caller holds uprobe_delayed_ref_lock. The safe form of the walk is needed because
	// entries are freed along the way.
	list_for_each_entry_safe(du, tmp, &uprobe_delayed_ref_list, list) {
		if (uprobe && du->uprobe != uprobe)
			continue;
		if (mm && du->mm != mm)
			continue;
		delayed_ref_delete(du);
	}
}

// Dropping the last reference also drops the increments owed on behalf of this probe, since their
// entries point at it without holding a reference. It may sleep on the mutex, so it must not be
// called under uprobe_tree_lock.
void uprobe_put(struct uprobe *uprobe)
{
	if (atomic_dec_and_test(&uprobe->ref_count)) {
		mutex_lock(&uprobe_delayed_ref_lock);
		delayed_ref_remove(uprobe, nullptr);
		mutex_unlock(&uprobe_delayed_ref_lock);
		kfree(uprobe);
	}
}

// Orders by inode address first and by offset within the inode second, so the probes of one file
// are neighbours in the tree. Lookup and insertion must use this same order.
int uprobe_cmp(const struct inode *l_inode, loff_t l_offset, const struct uprobe *r)
{
	if (l_inode < r->inode)
		return -1;
	if (l_inode > r->inode)
		return 1;
	if (l_offset < r->offset)
		return -1;
	if (l_offset > r->offset)
		return 1;
	return 0;
}

// The caller holds uprobe_tree_lock. The result carries a new reference, which the caller has to
// put.
struct uprobe *uprobe_lookup_locked(struct inode *inode, loff_t offset)
{
	struct rb_node *n = uprobe_tree.rb_node;
	while (n) {
		struct uprobe *u = rb_entry(n, struct uprobe, tree_node);
		int match = uprobe_cmp(inode, offset, u);
		if (!match)
			return uprobe_get(u);
		n = match < 0 ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

struct uprobe *uprobe_lookup(struct inode *inode, loff_t offset)
{
	spin_lock(&uprobe_tree_lock);
	struct uprobe *uprobe = uprobe_lookup_locked(inode, offset);
	spin_unlock(&uprobe_tree_lock);
	return uprobe;
}

// Links uprobe into the tree, or returns the one already there (with a reference).
struct uprobe *uprobe_insert_locked(struct uprobe *uprobe)
{
	struct rb_node **p = &uprobe_tree.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct uprobe *u = rb_entry(parent, struct uprobe, tree_node);
		int match = uprobe_cmp(uprobe->inode, uprobe->offset, u);
		if (!match)
			return uprobe_get(u);
		p = match < 0 ? &parent->rb_left : &parent->rb_right;
	}
	// The search ended at an empty child pointer p below parent, the one place that keeps the
	// order. Linking comes first, then the recolouring that rebalances the tree.
	rb_link_node(&uprobe->tree_node, parent, p);
	rb_insert_color(&uprobe->tree_node, &uprobe_tree);
	// The tree's reference and the creator's.
	atomic_set(&uprobe->ref_count, 2);
	return nullptr;
}

struct uprobe *uprobe_insert(struct uprobe *uprobe)
{
	spin_lock(&uprobe_tree_lock);
	struct uprobe *u = uprobe_insert_locked(uprobe);
	spin_unlock(&uprobe_tree_lock);
	return u;
}

void ref_ctr_mismatch_warn(struct uprobe *cur, struct uprobe *uprobe)
{
	pr_warn("ref_ctr_offset mismatch. inode: 0x%lx offset: 0x%llx ref_ctr_offset(old): 0x%llx "
		"ref_ctr_offset(new): 0x%llx\n",
		uprobe->inode->i_ino, (unsigned long long)uprobe->offset, (unsigned long long)cur->ref_ctr_offset,
		(unsigned long long)uprobe->ref_ctr_offset);
}

// Returns the probe for this place with one reference for the caller, either new or already
// registered. The new object is built completely before insertion, because others can find it as
// soon as the tree lock is dropped.
struct uprobe *uprobe_alloc(struct inode *inode, loff_t offset, loff_t ref_ctr_offset)
{
	struct uprobe *uprobe = (struct uprobe *)kzalloc(sizeof(*uprobe), GFP_KERNEL);
	if (!uprobe)
		return (struct uprobe *)ERR_PTR(-ENOMEM);
	uprobe->inode = inode;
	uprobe->offset = offset;
	uprobe->ref_ctr_offset = ref_ctr_offset;
	init_rwsem(&uprobe->register_rwsem);
	init_rwsem(&uprobe->consumer_rwsem);
	INIT_LIST_HEAD(&uprobe->pending_link);
	RB_CLEAR_NODE(&uprobe->tree_node);

	struct uprobe *cur = uprobe_insert(uprobe);
	if (cur) {
		// All consumers of a place share one counter offset, as the counter moves with the
		// breakpoint and not with the consumer. A second registration that names another offset is
		// refused.
		if (cur->ref_ctr_offset != uprobe->ref_ctr_offset) {
			ref_ctr_mismatch_warn(cur, uprobe);
			uprobe_put(cur);
			kfree(uprobe);
			return (struct uprobe *)ERR_PTR(-EINVAL);
		}
		// The loser was never linked and nobody else has seen it, so it is freed directly and not
		// through uprobe_put.
		kfree(uprobe);
		uprobe = cur;
	}
	return uprobe;
}

// Gives up the tree's reference, so the caller needs one of its own to go on using the probe.
// Whoever got hold of it earlier sees the cleared node through uprobe_in_tree.
void uprobe_remove_from_tree(struct uprobe *uprobe)
{
	if (WARN_ON(!uprobe_in_tree(uprobe)))
		return;
	spin_lock(&uprobe_tree_lock);
	rb_erase(&uprobe->tree_node, &uprobe_tree);
	spin_unlock(&uprobe_tree_lock);
	RB_CLEAR_NODE(&uprobe->tree_node);
	uprobe_put(uprobe);
}

void uprobe_consumer_add(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
	down_write(&uprobe->consumer_rwsem);
	uc->next = uprobe->consumer_list;
	uprobe->consumer_list = uc;
	up_write(&uprobe->consumer_rwsem);
}

// Walks the addresses of the next pointers, so the head and a middle entry are unlinked by the
// same store. Returns false if uc was not on the list.
bool uprobe_consumer_del(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
	bool ret = false;
	down_write(&uprobe->consumer_rwsem);
	for (struct uprobe_consumer **con = &uprobe->consumer_list; *con; con = &(*con)->next) {
		if (*con == uc) {
			*con = uc->next;
			ret = true;
			break;
		}
	}
	up_write(&uprobe->consumer_rwsem);
	return ret;
}

// ---- the instruction and the page ----

int read_insn_page(struct address_space *mapping, struct file *filp, void *insn, int nbytes, loff_t offset)
{
	struct page *page;
	// Shared memory has no page reader of its own: its pages come through its reader.
	if (mapping->a_ops->readpage)
		page = read_mapping_page(mapping, (pgoff_t)(offset >> PAGE_SHIFT), filp);
	else
		page = shmem_read_mapping_page(mapping, (pgoff_t)(offset >> PAGE_SHIFT));
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	// The bytes must lie within a single page; read_insn cuts its request at page ends to ensure
	// this.
	memcpy(insn, (char *)page_address(page) + (offset & ~PAGE_MASK), (size_t)nbytes);
	put_page(page);
	return 0;
}

int read_insn(struct uprobe *uprobe, struct file *filp)
{
	struct address_space *mapping = uprobe->inode->i_mapping;
	loff_t offs = uprobe->offset;
	u8 *insn = uprobe->arch.insn;
	int size = (int)sizeof(uprobe->arch.insn);
	int len;
	do {
		if (offs >= i_size_read(uprobe->inode))
			return -EINVAL;
		// Bytes left in this page, cut down to what is still wanted. With 4096-byte pages, offset
		// 0x1ffe and 4 bytes wanted, the first round copies 2 bytes and the second takes 2 more
		// from offset 0x2000.
		len = (int)(PAGE_SIZE - (offs & ~PAGE_MASK));
		if (len > size)
			len = size;
		int err = read_insn_page(mapping, filp, insn, len, offs);
		if (err)
			return err;
		insn += len;
		offs += len;
		size -= len;
	} while (size);
	return 0;
}

// Reads and analyses the original instruction once per probe, when the first mapping needs it. If
// that fails the flag stays clear, and the next attempt to install starts afresh.
int uprobe_prepare_insn(struct uprobe *uprobe, struct file *file, struct mm_struct *mm, unsigned long vaddr)
{
	if (test_bit(UPROBE_INSN_READY, &uprobe->flags))
		return 0;
	// Serialised with itself only: breakpoint hits wait for the flag.
	down_write(&uprobe->consumer_rwsem);
	int ret = 0;
	// Tested again under the semaphore, because another task may have finished the work while this
	// one waited.
	if (!test_bit(UPROBE_INSN_READY, &uprobe->flags)) {
		ret = read_insn(uprobe, file);
		// If the file itself has a trap here, a hit on it could not be told from a hit on the
		// probe, so the place is refused.
		if (!ret && is_trap_insn((uprobe_opcode_t *)uprobe->arch.insn))
			ret = -ENOTSUPP;
		if (!ret)
			ret = arch_uprobe_analyze_insn(&uprobe->arch, mm, vaddr);
		if (!ret) {
			// The analysed instruction is complete before anyone sees the flag.
			smp_wmb();
			set_bit(UPROBE_INSN_READY, &uprobe->flags);
		}
	}
	up_write(&uprobe->consumer_rwsem);
	return ret;
}

// A mapping qualifies if it is file-backed, may be executed, can never be shared and is not
// hugetlb. Registration also refuses writable mappings; removal accepts them, since a mapping may
// have become writable after its breakpoint went in.
bool uprobe_vma_eligible(struct vm_area_struct *vma, bool is_register)
{
	unsigned long flags = VM_HUGETLB | VM_MAYEXEC | VM_MAYSHARE;
	if (is_register)
		flags |= VM_WRITE;
	return vma->vm_file && (vma->vm_flags & flags) == VM_MAYEXEC;
}

// With 4096-byte pages, a mapping at 0x400000 with vm_pgoff 2 puts file offset 0x2340 at 0x400000
// + 0x2340 - 0x2000 = 0x400340. The result is not checked against the mapping's bounds; callers do
// that where it matters.
unsigned long file_offset_to_vaddr(struct vm_area_struct *vma, loff_t offset)
{
	return vma->vm_start + (unsigned long)offset - (vma->vm_pgoff << PAGE_SHIFT);
}

// The inverse of file_offset_to_vaddr: in the same example 0x400340 gives 0x2000 + 0x340 = 0x2340.
// The shift is done in loff_t so that large file offsets keep their upper bits.
loff_t vaddr_to_file_offset(struct vm_area_struct *vma, unsigned long vaddr)
{
	return ((loff_t)vma->vm_pgoff << PAGE_SHIFT) + (loff_t)(vaddr - vma->vm_start);
}

// ---- reference counters ----

struct vm_area_struct *uprobe_ref_ctr_vma(struct uprobe *uprobe, struct mm_struct *mm)
{
	for (struct vm_area_struct *tmp = mm->mmap; tmp; tmp = tmp->vm_next) {
		if (!tmp->vm_file || file_inode(tmp->vm_file) != uprobe->inode)
			continue;
		// Writable and not shared: the counter must change in this process's private copy and not
		// in the file or in other processes.
		if ((tmp->vm_flags & (VM_WRITE | VM_SHARED)) != VM_WRITE)
			continue;
		unsigned long vaddr = file_offset_to_vaddr(tmp, uprobe->ref_ctr_offset);
		if (tmp->vm_start <= vaddr && vaddr < tmp->vm_end)
			return tmp;
	}
	// Null means the counter's page is not mapped yet, which is normal while a program is still
	// being loaded; the increment is then owed.
	return nullptr;
}

bool uprobe_holds_ref_ctr(struct uprobe *uprobe, struct vm_area_struct *vma)
{
	if (!vma->vm_file || file_inode(vma->vm_file) != uprobe->inode)
		return false;
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != VM_WRITE)
		return false;
	unsigned long vaddr = file_offset_to_vaddr(vma, uprobe->ref_ctr_offset);
	return vma->vm_start <= vaddr && vaddr < vma->vm_end;
}

int uprobe_ref_ctr_add(struct mm_struct *mm, unsigned long vaddr, short d)
{
	if (!vaddr || !d)
		return -EINVAL;
	struct page *page;
	struct vm_area_struct *vma;
	// FOLL_WRITE gives the process its own copy of the page first, so the direct store below does
	// not reach the file's page.
	long got = get_user_pages_remote(nullptr, mm, vaddr, 1, FOLL_WRITE, &page, &vma, nullptr);
	if (got <= 0)
		return got ? (int)got : -EBUSY;
	short *ptr = (short *)((char *)page_address(page) + (vaddr & ~PAGE_MASK));
	int ret = 0;
	// The counter never goes below zero: with a value of 0 and d = -1 the sum is -1, the memory is
	// left alone and -EINVAL is returned. The sum is computed as int, so the test sees the true
	// value.
	if (*ptr + d < 0) {
		pr_warn("ref_ctr going negative. vaddr: 0x%lx, curr val: %d, delta: %d\n", vaddr, *ptr, d);
		ret = -EINVAL;
	} else {
		*ptr = (short)(*ptr + d);
	}
	put_page(page);
	return ret;
}

void ref_ctr_warn(struct uprobe *uprobe, struct mm_struct *mm, short d)
{
	pr_warn("ref_ctr %s failed for inode: 0x%lx offset: 0x%llx ref_ctr_offset: 0x%llx of mm: 0x%pK\n",
		d > 0 ? "increment" : "decrement", uprobe->inode->i_ino, (unsigned long long)uprobe->offset,
		(unsigned long long)uprobe->ref_ctr_offset, mm);
}

// Called under uprobe_delayed_ref_lock. A pair of probe and mm is entered once, so one increment
// at most is owed to it.
int delayed_ref_add(struct uprobe *uprobe, struct mm_struct *mm)
{
	struct uprobe_delayed_ref *du;
	list_for_each_entry(du, &uprobe_delayed_ref_list, list)
		if (du->uprobe == uprobe && du->mm == mm)
			return 0;
	du = (struct uprobe_delayed_ref *)kzalloc(sizeof(*du), GFP_KERNEL);
	if (!du)
		return -ENOMEM;
	du->uprobe = uprobe;
	du->mm = mm;
	list_add(&du->list, &uprobe_delayed_ref_list);
	return 0;
}

int uprobe_update_ref_ctr(struct uprobe *uprobe, struct mm_struct *mm, short d)
{
	int ret = 0;
	struct vm_area_struct *rc_vma = uprobe_ref_ctr_vma(uprobe, mm);
	if (rc_vma) {
		unsigned long rc_vaddr = file_offset_to_vaddr(rc_vma, uprobe->ref_ctr_offset);
		ret = uprobe_ref_ctr_add(mm, rc_vaddr, d);
		if (ret)
			ref_ctr_warn(uprobe, mm, d);
		// An increment that found its mapping is finished here, whether it worked or not. A
		// decrement goes on, so that an increment still owed for this pair is dropped as well.
		if (d > 0)
			return ret;
	}
	mutex_lock(&uprobe_delayed_ref_lock);
	if (d > 0)
		ret = delayed_ref_add(uprobe, mm);
	else
		delayed_ref_remove(uprobe, mm);
	mutex_unlock(&uprobe_delayed_ref_lock);
	return ret;
}

// ---- writing an opcode ----

bool is_breakpoint_opcode(uprobe_opcode_t opcode) { return is_swbp_insn(&opcode); }

// Returns 1 if the opcode must be written and 0 if memory already has the wanted kind: a
// breakpoint when registering, anything but a breakpoint when restoring. This makes repeated
// installs and removals harmless, and they do not move the counter twice.
int opcode_needs_write(struct page *page, unsigned long vaddr, uprobe_opcode_t *new_opcode)
{
	uprobe_opcode_t old_opcode;
	memcpy(&old_opcode, (char *)page_address(page) + (vaddr & ~PAGE_MASK), UPROBE_SWBP_INSN_SIZE);
	bool is_swbp = is_swbp_insn(&old_opcode);
	if (is_swbp_insn(new_opcode)) {
		if (is_swbp) // someone (an earlier registration) is already there
			return 0;
	} else if (!is_swbp) {
		return 0;
	}
	return 1;
}

// Puts new_page (or nothing, so that the file page faults back in) at addr in place of
// old_page, which must still be mapped there.
int uprobe_replace_page(struct vm_area_struct *vma, unsigned long addr, struct page *old_page, struct page *new_page)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page_vma_mapped_walk pvmw = {old_page, vma, addr, nullptr, nullptr, nullptr, 0};

	// The page lock holds the page steady while its mapping is exchanged. The walk then finds the
	// page table entry again; if the page is no longer mapped at addr, the caller has to look it
	// up anew.
	lock_page(old_page);
	if (!page_vma_mapped_walk(&pvmw)) {
		unlock_page(old_page);
		return -EAGAIN;
	}
	if (new_page) {
		// This reference belongs to the new mapping. The caller keeps its own from the allocation
		// and drops it separately.
		get_page(new_page);
		page_add_new_anon_rmap(new_page, vma, addr, false);
		lru_cache_add_active_or_unevictable(new_page, vma);
	} else {
		// No new page: the anonymous copy leaves and nothing takes its place.
		dec_mm_counter(mm, MM_ANONPAGES);
	}
	// The counters add up by case: file page replaced by a copy, file -1 and anonymous +1; copy
	// replaced by copy, no change; copy removed with no successor, anonymous -1 from the branch
	// above.
	if (!PageAnon(old_page)) {
		dec_mm_counter(mm, mm_counter_file(old_page));
		inc_mm_counter(mm, MM_ANONPAGES);
	}
	// The old entry is cleared and flushed before the new one is set, so that no processor goes on
	// using a stale translation to the old page.
	ptep_clear_flush(vma, addr, pvmw.pte);
	if (new_page)
		set_pte_at(mm, addr, pvmw.pte, pfn_pte(page_to_pfn(new_page), vma->vm_page_prot));
	page_remove_rmap(old_page, false);
	if (!page_mapped(old_page))
		try_to_free_swap(old_page);
	page_vma_mapped_walk_done(&pvmw);
	if ((vma->vm_flags & VM_LOCKED) && PageMlocked(old_page))
		page_mlock_drop(old_page);
	unlock_page(old_page);
	// Drops the reference that the removed mapping held; the caller's lookup reference is still in
	// place.
	put_page(old_page);
	return 0;
}

struct uprobe *uprobe_of(struct arch_uprobe *auprobe) { return container_of(auprobe, struct uprobe, arch); }

} // namespace

bool is_swbp_insn(uprobe_opcode_t *insn) { return *insn == UPROBE_SWBP_INSN; }
bool is_trap_insn(uprobe_opcode_t *insn) { return is_swbp_insn(insn); }

// Never writes into the page it finds: it copies the page, changes the opcode in the copy and
// swaps the copy in, so the file and other processes stay as they are. Returns 0 also when nothing
// had to be changed. The caller holds mmap_sem.
int uprobe_write_opcode(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long vaddr, uprobe_opcode_t opcode)
{
	struct uprobe *uprobe = uprobe_of(auprobe);
	bool is_register = is_breakpoint_opcode(opcode);
	// FOLL_FORCE lets the page be looked up even if the mapping's own protection would refuse it.
	// A registration also asks for a huge mapping to be split, because a single small page is
	// exchanged below.
	unsigned int gup_flags = FOLL_FORCE;
	bool ref_ctr_updated = false;
	int ret;
	if (is_register)
		gup_flags |= FOLL_SPLIT_PMD;
// A retry looks the page up again and compares the opcode again, as both may have changed when the
// old page turned out to be no longer mapped.
retry:
	{
		struct page *old_page, *new_page = nullptr;
		struct vm_area_struct *vma;
		long got = get_user_pages_remote(nullptr, mm, vaddr, 1, gup_flags, &old_page, &vma, nullptr);
		if (got <= 0)
			return got ? (int)got : -EFAULT;
		ret = opcode_needs_write(old_page, vaddr, &opcode);
		if (ret <= 0)
			goto put_old;
		if (WARN(!is_register && PageCompound(old_page), "uprobe unregister should never work on compound page\n")) {
			ret = -EINVAL;
			goto put_old;
		}
		// The counter moves once per write, not once per retry.
		if (!ref_ctr_updated && uprobe->ref_ctr_offset) {
			ret = uprobe_update_ref_ctr(uprobe, mm, is_register ? 1 : -1);
			if (ret)
				goto put_old;
			ref_ctr_updated = true;
		}
		ret = 0;
		// Breakpoints are put only into anonymous copies. A file page found while restoring
		// therefore holds nothing to undo.
		if (!is_register && !PageAnon(old_page))
			goto put_old;
		// The copy becomes an anonymous page of this mapping, and its reverse mapping needs the
		// anon_vma to exist first.
		ret = anon_vma_prepare(vma);
		if (ret)
			goto put_old;
		ret = -ENOMEM;
		new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (!new_page)
			goto put_old;
		memcpy(page_address(new_page), page_address(old_page), PAGE_SIZE);
		// The opcode cannot run over the end of the page, because registration accepts only
		// offsets aligned to the opcode size.
		memcpy((char *)page_address(new_page) + (vaddr & ~PAGE_MASK), &opcode, UPROBE_SWBP_INSN_SIZE);
		__SetPageUptodate(new_page);
		if (!is_register) {
			// The restored copy may be the file's own page again: then map nothing of
			// ours and let the task fault the clean page back in.
			struct page *orig_page = find_get_page(vma->vm_file->f_mapping,
							       (pgoff_t)(vaddr_to_file_offset(vma, vaddr & PAGE_MASK) >> PAGE_SHIFT));
			if (orig_page) {
				// The whole page is compared, not just the opcode: another probe or a private
				// change elsewhere in the page means that the copy has to stay.
				if (PageUptodate(orig_page) && !memcmp_pages(orig_page, new_page)) {
					put_page(new_page);
					new_page = nullptr;
				}
				put_page(orig_page);
			}
		}
		ret = uprobe_replace_page(vma, vaddr & PAGE_MASK, old_page, new_page);
		if (new_page)
			put_page(new_page);
put_old:
		// The lookup's reference; the replaced mapping's went with the replacement.
		put_page(old_page);
		if (ret == -EAGAIN)
			goto retry;
	}
	// A breakpoint that could not be written does not keep the counter raised.
	if (ret && is_register && ref_ctr_updated)
		uprobe_update_ref_ctr(uprobe, mm, -1);
	return ret;
}

int set_swbp(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long vaddr)
{
	return uprobe_write_opcode(auprobe, mm, vaddr, UPROBE_SWBP_INSN);
}

// Takes the opcode from the bytes saved by uprobe_prepare_insn, so it is of use only for a probe
// whose instruction has been read.
int set_orig_insn(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long vaddr)
{
	uprobe_opcode_t insn;
	memcpy(&insn, auprobe->insn, sizeof(insn));
	return uprobe_write_opcode(auprobe, mm, vaddr, insn);
}

namespace {

// The caller holds mmap_sem. The instruction is prepared and the mm flagged before the breakpoint
// is written: without the flag, uprobe_pre_sstep_notifier would not claim an early hit.
int uprobe_install(struct uprobe *uprobe, struct mm_struct *mm, struct vm_area_struct *vma, unsigned long vaddr)
{
	int ret = uprobe_prepare_insn(uprobe, vma->vm_file, mm, vaddr);
	if (ret)
		return ret;
	// A task may hit the breakpoint as soon as it is written.
	bool first_uprobe = !test_bit(MMF_HAS_UPROBES, &mm->flags);
	if (first_uprobe)
		set_bit(MMF_HAS_UPROBES, &mm->flags);
	ret = set_swbp(&uprobe->arch, mm, vaddr);
	// A breakpoint is now certainly present, so a pending recount could not clear the flag. On
	// failure the flag is taken back only if this call set it, since otherwise other breakpoints
	// may depend on it.
	if (!ret)
		clear_bit(MMF_RECALC_UPROBES, &mm->flags);
	else if (first_uprobe)
		clear_bit(MMF_HAS_UPROBES, &mm->flags);
	return ret;
}

int uprobe_restore(struct uprobe *uprobe, struct mm_struct *mm, unsigned long vaddr)
{
	// This may have been the last breakpoint of the mm. Finding out is put off until
	// uprobe_find_active meets a hit that belongs to no probe.
	set_bit(MMF_RECALC_UPROBES, &mm->flags);
	return set_orig_insn(&uprobe->arch, mm, vaddr);
}

bool uprobe_consumer_accepts(struct uprobe_consumer *uc, enum uprobe_filter_ctx ctx, struct mm_struct *mm)
{
	return !uc->filter || uc->filter(uc, ctx, mm);
}

// True if at least one consumer wants this mm. A consumer without a filter accepts every mm, and
// an empty list accepts none, which is what lets the last removal restore the instruction.
bool uprobe_filter_any(struct uprobe *uprobe, enum uprobe_filter_ctx ctx, struct mm_struct *mm)
{
	bool ret = false;
	down_read(&uprobe->consumer_rwsem);
	for (struct uprobe_consumer *uc = uprobe->consumer_list; uc; uc = uc->next) {
		ret = uprobe_consumer_accepts(uc, ctx, mm);
		if (ret)
			break;
	}
	up_read(&uprobe->consumer_rwsem);
	return ret;
}

struct map_info *map_info_free(struct map_info *info)
{
	struct map_info *next = info->next;
	kfree(info);
	return next;
}

// Returns the list of mappings that show this file offset, null if there are none, or an error
// pointer. Entries come from prev, a stock of spare ones, and move to curr as they are filled in.
struct map_info *uprobe_collect_mappings(struct address_space *mapping, loff_t offset, bool is_register)
{
	unsigned long pgoff = (unsigned long)(offset >> PAGE_SHIFT);
	struct map_info *curr = nullptr, *prev = nullptr, *info;
	int more = 0;
again:
	down_read(&mapping->i_mmap_rwsem);
	{
		struct vm_area_struct *vma;
		vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff) {
			if (!uprobe_vma_eligible(vma, is_register))
				continue;
			if (!prev && !more) {
				// Under the tree's lock no allocation may sleep; what cannot be had
				// now is allocated after the walk and the walk repeated.
				prev = (struct map_info *)kmalloc(sizeof(struct map_info), GFP_NOWAIT | __GFP_NOWARN);
				if (prev)
					prev->next = nullptr;
			}
			if (!prev) {
				// From the first failed allocation on, mappings are only counted. With 5 live
				// mappings and room for 2, more ends at 3; the 2 filled entries are recycled as
				// spares, 3 are allocated, and the next walk has 5.
				more++;
				continue;
			}
			if (!mm_get_live(vma->vm_mm))
				continue;
			info = prev;
			prev = prev->next;
			info->next = curr;
			curr = info;
			info->mm = vma->vm_mm;
			info->vaddr = file_offset_to_vaddr(vma, offset);
		}
	}
	up_read(&mapping->i_mmap_rwsem);
	if (!more)
		goto out;
	// The first result is thrown away, as mappings may change before the second walk. Its mm
	// references are dropped only here, after i_mmap_rwsem has been released, while its entries
	// are kept as spares.
	prev = curr;
	while (curr) {
		mmput(curr->mm);
		curr = curr->next;
	}
	do {
		info = (struct map_info *)kmalloc(sizeof(struct map_info), GFP_KERNEL);
		if (!info) {
			curr = (struct map_info *)ERR_PTR(-ENOMEM);
			goto out;
		}
		info->next = prev;
		prev = info;
	} while (--more);
	goto again;
// Spares that were not needed, or that were left when an allocation failed, are freed here; curr
// is returned untouched.
out:
	while (prev)
		prev = map_info_free(prev);
	return curr;
}

// Writes breakpoints for the consumer new_, or, with null, removes them wherever no remaining
// consumer accepts the mm. The caller holds register_rwsem for writing.
int uprobe_apply_to_mappings(struct uprobe *uprobe, struct uprobe_consumer *new_)
{
	bool is_register = !!new_;
	int err = 0;
	percpu_down_write(&uprobe_dup_mmap_sem);
	struct map_info *info = uprobe_collect_mappings(uprobe->inode->i_mapping, uprobe->offset, is_register);
	if (IS_ERR(info)) {
		err = (int)PTR_ERR(info);
		goto out;
	}
	while (info) {
		struct mm_struct *mm = info->mm;
		struct vm_area_struct *vma;
		// After a failed install nothing more is written, but the loop runs on to release the
		// remaining entries and their mm references.
		if (err && is_register)
			goto free;
		down_write(&mm->mmap_sem);
		// The collected address was found without mmap_sem, so the mapping may have gone or been
		// replaced since. Mapping, file and offset are checked again now that they can no longer
		// change.
		vma = find_vma(mm, info->vaddr);
		if (!vma || !uprobe_vma_eligible(vma, is_register) || file_inode(vma->vm_file) != uprobe->inode)
			goto unlock;
		if (vma->vm_start > info->vaddr || vaddr_to_file_offset(vma, info->vaddr) != uprobe->offset)
			goto unlock;
		if (is_register) {
			// Only the new consumer is asked: what the earlier ones wanted was dealt with when
			// they were added.
			if (uprobe_consumer_accepts(new_, UPROBE_FILTER_REGISTER, mm))
				err = uprobe_install(uprobe, mm, vma, info->vaddr);
		} else if (test_bit(MMF_HAS_UPROBES, &mm->flags)) {
			// Removal goes on past a failure to clear as many mappings as it can. The results are
			// merged, and uprobe_unregister_consumer looks only at whether the sum is zero.
			if (!uprobe_filter_any(uprobe, UPROBE_FILTER_UNREGISTER, mm))
				err |= uprobe_restore(uprobe, mm, info->vaddr);
		}
unlock:
		up_write(&mm->mmap_sem);
free:
		mmput(mm);
		info = map_info_free(info);
	}
out:
	percpu_up_write(&uprobe_dup_mmap_sem);
	return err;
}

// The caller holds register_rwsem for writing and a reference of its own. The consumer leaves the
// list first, so that the filters asked during removal no longer include it.
void uprobe_unregister_consumer(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
	if (WARN_ON(!uprobe_consumer_del(uprobe, uc)))
		return;
	int err = uprobe_apply_to_mappings(uprobe, nullptr);
	// A breakpoint that could not be removed keeps the probe in the tree.
	if (!uprobe->consumer_list && !err)
		uprobe_remove_from_tree(uprobe);
}

int uprobe_register_common(struct inode *inode, loff_t offset, loff_t ref_ctr_offset, struct uprobe_consumer *uc)
{
	if (!uc->handler && !uc->ret_handler)
		return -EINVAL;
	if (!inode->i_mapping->a_ops->readpage && !shmem_mapping(inode->i_mapping))
		return -EIO;
	if (offset > i_size_read(inode))
		return -EINVAL;
	// The alignment keeps an opcode inside one page. The next test does the same for the counter,
	// which is a two-byte value.
	if (offset < 0 || (offset & (UPROBE_SWBP_INSN_SIZE - 1)))
		return -EINVAL;
	if (ref_ctr_offset < 0 || (ref_ctr_offset & 1))
		return -EINVAL;
	int ret;
// A probe found in the tree may be removed by its last consumer before register_rwsem is obtained
// here. Such a probe is dead, so a new one is looked up or created.
retry:
	{
		struct uprobe *uprobe = uprobe_alloc(inode, offset, ref_ctr_offset);
		if (IS_ERR(uprobe))
			return (int)PTR_ERR(uprobe);
		down_write(&uprobe->register_rwsem);
		ret = -EAGAIN;
		if (uprobe_in_tree(uprobe)) {
			uprobe_consumer_add(uprobe, uc);
			ret = uprobe_apply_to_mappings(uprobe, uc);
			// A partial failure is undone completely: the consumer is taken off again, breakpoints
			// already written for it are removed, and the first error is what the caller gets.
			if (ret)
				uprobe_unregister_consumer(uprobe, uc);
		}
		up_write(&uprobe->register_rwsem);
		// Drops the creator's or lookup's reference. After a success the tree's own reference
		// keeps the probe alive.
		uprobe_put(uprobe);
	}
	if (ret == -EAGAIN)
		goto retry;
	return ret;
}

} // namespace

int uprobe_register(struct inode *inode, loff_t offset, struct uprobe_consumer *uc)
{
	return uprobe_register_common(inode, offset, 0, uc);
}

int uprobe_register_refctr(struct inode *inode, loff_t offset, loff_t ref_ctr_offset, struct uprobe_consumer *uc)
{
	return uprobe_register_common(inode, offset, ref_ctr_offset, uc);
}

void uprobe_unregister(struct inode *inode, loff_t offset, struct uprobe_consumer *uc)
{
	struct uprobe *uprobe = uprobe_lookup(inode, offset);
	if (WARN_ON(!uprobe))
		return;
	down_write(&uprobe->register_rwsem);
	uprobe_unregister_consumer(uprobe, uc);
	up_write(&uprobe->register_rwsem);
	uprobe_put(uprobe);
}

// Evaluates again, for a consumer already registered, which processes should have the breakpoint:
// add writes it where uc accepts, otherwise it is removed where nobody accepts. Returns -ENOENT if
// the place or the consumer is unknown.
int uprobe_apply(struct inode *inode, loff_t offset, struct uprobe_consumer *uc, bool add)
{
	struct uprobe *uprobe = uprobe_lookup(inode, offset);
	if (WARN_ON(!uprobe))
		return -ENOENT;
	int ret = -ENOENT;
	down_write(&uprobe->register_rwsem);
	for (struct uprobe_consumer *con = uprobe->consumer_list; con; con = con->next)
		if (con == uc) {
			ret = uprobe_apply_to_mappings(uprobe, add ? uc : nullptr);
			break;
		}
	up_write(&uprobe->register_rwsem);
	uprobe_put(uprobe);
	return ret;
}

namespace {

// Every uprobe of inode whose offset lies in [start, end] of the file, each with a
// reference, on head through their pending links.
void uprobe_collect_in_range(struct inode *inode, struct vm_area_struct *vma, unsigned long start, unsigned long end,
		      struct list_head *head)
{
	// The last byte is inclusive: with 4096-byte pages, a mapping with vm_pgoff 1 and a length of
	// 0x2000 gives min 0x1000 and max 0x2fff.
	loff_t min = vaddr_to_file_offset(vma, start), max = min + (loff_t)(end - start) - 1;
	INIT_LIST_HEAD(head);
	spin_lock(&uprobe_tree_lock);
	for (struct rb_node *n = rb_first(&uprobe_tree); n; n = rb_next(n)) {
		struct uprobe *u = rb_entry(n, struct uprobe, tree_node);
		if (u->inode != inode || u->offset < min || u->offset > max)
			continue;
		list_add(&u->pending_link, head);
		// Taken under the tree lock, so that the probe survives a removal between here and its
		// turn on the list.
		uprobe_get(u);
	}
	spin_unlock(&uprobe_tree_lock);
}

// Pays the owed increments whose counter has just become visible through vma. An entry is dropped
// after its one attempt, even if that attempt failed and was only logged.
void uprobe_apply_delayed_refs(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct uprobe_delayed_ref *du, *tmp;
	mutex_lock(&uprobe_delayed_ref_lock);
	list_for_each_entry_safe(du, tmp, &uprobe_delayed_ref_list, list) {
		if (du->mm != mm || !uprobe_holds_ref_ctr(du->uprobe, vma))
			continue;
		unsigned long vaddr = file_offset_to_vaddr(vma, du->uprobe->ref_ctr_offset);
		if (uprobe_ref_ctr_add(mm, vaddr, 1))
			ref_ctr_warn(du->uprobe, mm, 1);
		delayed_ref_delete(du);
	}
	mutex_unlock(&uprobe_delayed_ref_lock);
}

bool uprobe_in_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct inode *inode = file_inode(vma->vm_file);
	loff_t min = vaddr_to_file_offset(vma, start), max = min + (loff_t)(end - start) - 1;
	bool found = false;
	spin_lock(&uprobe_tree_lock);
	for (struct rb_node *n = rb_first(&uprobe_tree); n; n = rb_next(n)) {
		struct uprobe *u = rb_entry(n, struct uprobe, tree_node);
		if (u->inode == inode && u->offset >= min && u->offset <= max) {
			found = true;
			break;
		}
	}
	spin_unlock(&uprobe_tree_lock);
	return found;
}

// Read without the tree lock, as a quick way out for the mapping paths when there are no probes.
bool uprobe_tree_empty(void) { return RB_EMPTY_ROOT(&uprobe_tree); }

} // namespace

// Called for a new mapping: pays owed counter increments if it is private and writable, or
// installs breakpoints if it is executable. A breakpoint that cannot be written does not make the
// mapping fail; the result is 0 in any case.
int uprobe_mmap(struct vm_area_struct *vma)
{
	if (uprobe_tree_empty() || !vma->vm_file)
		return 0;
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE && test_bit(MMF_HAS_UPROBES, &vma->vm_mm->flags))
		uprobe_apply_delayed_refs(vma);
	if (!uprobe_vma_eligible(vma, true))
		return 0;
	struct inode *inode = file_inode(vma->vm_file);
	struct list_head tmp_list;
	mutex_lock(uprobes_mmap_hash(inode));
	uprobe_collect_in_range(inode, vma, vma->vm_start, vma->vm_end, &tmp_list);
	struct uprobe *uprobe, *u;
	list_for_each_entry_safe(uprobe, u, &tmp_list, pending_link) {
		// A dying task skips the writing, but the loop still runs to its end, because every entry
		// holds a reference and occupies its pending link.
		if (!fatal_signal_pending(current) && uprobe_filter_any(uprobe, UPROBE_FILTER_MMAP, vma->vm_mm)) {
			unsigned long vaddr = file_offset_to_vaddr(vma, uprobe->offset);
			uprobe_install(uprobe, vma->vm_mm, vma, vaddr);
		}
		list_del_init(&uprobe->pending_link);
		uprobe_put(uprobe);
	}
	mutex_unlock(uprobes_mmap_hash(inode));
	return 0;
}

// Changes no memory, as the pages go with the mapping. It only notes that the mm may have lost its
// last breakpoint.
void uprobe_munmap(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	if (uprobe_tree_empty() || !uprobe_vma_eligible(vma, false))
		return;
	// With no users left the whole mm is going away, and its flags no longer matter.
	if (!atomic_read(&vma->vm_mm->mm_users))
		return;
	if (!test_bit(MMF_HAS_UPROBES, &vma->vm_mm->flags) || test_bit(MMF_RECALC_UPROBES, &vma->vm_mm->flags))
		return;
	if (uprobe_in_range(vma, start, end))
		set_bit(MMF_RECALC_UPROBES, &vma->vm_mm->flags);
}

// ---- the slot page ----

namespace {

// Pairs with the release store in xol_map_area: whoever sees the pointer also sees the bitmap,
// page and base address behind it.
struct xol_area *xol_area_of(struct mm_struct *mm)
{
	return __atomic_load_n(&mm->uprobes_state.xol_area, __ATOMIC_ACQUIRE);
}

int xol_map_area(struct mm_struct *mm, struct xol_area *area)
{
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret;
	// Another thread of the process was faster. The caller frees its own area, and uprobe_get_area
	// then picks up the one that is installed.
	if (mm->uprobes_state.xol_area) {
		ret = -EALREADY;
		goto fail;
	}
	// A base already given comes from xol_dup_work: a forked child needs its trampoline exactly
	// where the copied return addresses point.
	if (!area->base_vaddr) {
		// Near the top: a 64-bit task's size is the whole range its addresses reach.
		unsigned long hint = mm->task_size <= TASK_SIZE_32 ? 0xffffe000UL : mm->task_size - PAGE_SIZE;
		area->base_vaddr = get_unmapped_area(nullptr, hint, PAGE_SIZE, 0, 0);
		// An error comes back as a small negative number, which is not page-aligned: with
		// 4096-byte pages, -12 leaves 0xff4 in the low bits, while a valid address leaves 0.
		if (area->base_vaddr & ~PAGE_MASK) {
			ret = (int)(long)area->base_vaddr;
			goto fail;
		}
	}
	{
		// VM_DONTCOPY keeps fork from copying this mapping, so a child that needs the area has to
		// create its own.
		struct vm_area_struct *vma = _install_special_mapping(mm, area->base_vaddr, PAGE_SIZE,
								      VM_EXEC | VM_MAYEXEC | VM_DONTCOPY | VM_IO,
								      &area->special_mapping);
		if (IS_ERR(vma)) {
			ret = (int)PTR_ERR(vma);
			goto fail;
		}
	}
	ret = 0;
	__atomic_store_n(&mm->uprobes_state.xol_area, area, __ATOMIC_RELEASE);
// The success path comes through here too, with ret at 0, since the semaphore must be released
// either way.
fail:
	up_write(&mm->mmap_sem);
	return ret;
}

void xol_area_free(struct xol_area *area)
{
	if (area->page_pair[0])
		__free_page(area->page_pair[0]);
	kfree(area->slot_bitmap);
	kfree(area);
}

} // namespace

// Returns the area only if this call installed it; null stands for lack of memory, a failed
// mapping or a lost race. The bitmap, counter and trampoline are complete before xol_map_area
// makes the area visible.
struct xol_area *xol_create_area(unsigned long vaddr)
{
	struct mm_struct *mm = current->mm;
	uprobe_opcode_t insn = UPROBE_SWBP_INSN;
	struct xol_area *area = (struct xol_area *)kzalloc(sizeof(*area), GFP_KERNEL);
	if (!area)
		return nullptr;
	area->slot_bitmap = (unsigned long *)kzalloc(BITS_TO_LONGS(UINSNS_PER_PAGE) * sizeof(long), GFP_KERNEL);
	if (!area->slot_bitmap)
		goto free_area;
	area->page_pair[0] = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
	if (!area->page_pair[0])
		goto free_area;
	// Ends the list of pages that the special mapping walks through.
	area->page_pair[1] = nullptr;
	area->special_mapping.name = "[uprobes]";
	area->special_mapping.pages = area->page_pair;
	area->base_vaddr = vaddr;
	init_waitqueue_head(&area->wq);
	// Slot 0 is the return trampoline: a breakpoint of its own.
	set_bit(0, area->slot_bitmap);
	atomic_set(&area->slots_in_use, 1);
	arch_uprobe_copy_ixol(area->page_pair[0], 0, &insn, UPROBE_SWBP_INSN_SIZE);
	if (!xol_map_area(mm, area))
		return area;
free_area:
	xol_area_free(area);
	return nullptr;
}

namespace {

struct xol_area *uprobe_get_area(void)
{
	struct mm_struct *mm = current->mm;
	if (!mm->uprobes_state.xol_area)
		xol_create_area(0);
	// Loaded again rather than taken from xol_create_area, so that a thread that lost the race
	// gets the winner's area.
	return xol_area_of(mm);
}

} // namespace

// Finding a zero bit and claiming it are two steps, so another thread may take the slot in
// between; the atomic test-and-set decides and the loser searches again. For slot 3 and 128-byte
// slots, the address would be base + 384.
unsigned long xol_take_slot(struct xol_area *area)
{
	unsigned long slot_nr;
	for (;;) {
		slot_nr = find_first_zero_bit(area->slot_bitmap, UINSNS_PER_PAGE);
		if (slot_nr < UINSNS_PER_PAGE) {
			if (!test_and_set_bit(slot_nr, area->slot_bitmap))
				break;
			continue;
		}
		// The counter is raised only after the bit is set, so it can lag behind a full bitmap. The
		// wait then returns at once and the loop simply searches again.
		wait_event(area->wq, (atomic_read(&area->slots_in_use) < (int)UINSNS_PER_PAGE));
	}
	atomic_inc(&area->slots_in_use);
	return area->base_vaddr + slot_nr * UPROBE_XOL_SLOT_BYTES;
}

namespace {

unsigned long xol_get_slot(struct uprobe *uprobe)
{
	struct xol_area *area = uprobe_get_area();
	if (!area)
		return 0;
	unsigned long xol_vaddr = xol_take_slot(area);
	if (!xol_vaddr)
		return 0;
	arch_uprobe_copy_ixol(area->page_pair[0], xol_vaddr, &uprobe->arch.ixol, sizeof(uprobe->arch.ixol));
	return xol_vaddr;
}

} // namespace

// Safe to call twice for the same slot, as xol_vaddr is zeroed once the slot is returned. It needs
// tsk->utask, so it must run before that is freed.
void xol_free_slot(struct task_struct *tsk)
{
	if (!tsk->mm || !tsk->mm->uprobes_state.xol_area || !tsk->utask)
		return;
	unsigned long slot_addr = tsk->utask->xol_vaddr;
	if (!slot_addr)
		return;
	struct xol_area *area = tsk->mm->uprobes_state.xol_area;
	unsigned long vma_end = area->base_vaddr + PAGE_SIZE;
	if (area->base_vaddr <= slot_addr && slot_addr < vma_end) {
		unsigned long slot_nr = (slot_addr - area->base_vaddr) / UPROBE_XOL_SLOT_BYTES;
		clear_bit(slot_nr, area->slot_bitmap);
		atomic_dec(&area->slots_in_use);
		// The lowered count must be visible before the queue is examined. Otherwise a waiter that
		// read the old count and is just queuing could be missed, and would sleep on although a
		// slot is free.
		smp_mb();
		if (waitqueue_active(&area->wq))
			wake_up(&area->wq);
		tsk->utask->xol_vaddr = 0;
	}
}


unsigned long uprobe_get_trampoline_vaddr(void)
{
	// Without an area the result is -1, so uprobe_handle_breakpoint can compare addresses without
	// testing for an area first.
	unsigned long trampoline_vaddr = (unsigned long)-1;
	struct xol_area *area = current->mm ? xol_area_of(current->mm) : nullptr;
	if (area)
		trampoline_vaddr = area->base_vaddr;
	return trampoline_vaddr;
}

// Called when the mm is at its end. Owed increments are dropped here because their entries refer
// to the mm without keeping it alive.
void uprobe_clear_state(struct mm_struct *mm)
{
	mutex_lock(&uprobe_delayed_ref_lock);
	delayed_ref_remove(nullptr, mm);
	mutex_unlock(&uprobe_delayed_ref_lock);
	struct xol_area *area = mm->uprobes_state.xol_area;
	if (!area)
		return;
	mm->uprobes_state.xol_area = nullptr;
	xol_area_free(area);
}

void uprobe_start_dup_mmap(void) { percpu_down_read(&uprobe_dup_mmap_sem); }
void uprobe_end_dup_mmap(void) { percpu_up_read(&uprobe_dup_mmap_sem); }

void uprobe_dup_mmap(struct mm_struct *oldmm, struct mm_struct *newmm)
{
	if (test_bit(MMF_HAS_UPROBES, &oldmm->flags)) {
		set_bit(MMF_HAS_UPROBES, &newmm->flags);
		// Areas fork did not copy may have held the breakpoints: count again later.
		set_bit(MMF_RECALC_UPROBES, &newmm->flags);
	}
}

// ---- the task's state ----

namespace {

void uprobe_warn(struct task_struct *t, const char *msg)
{
	pr_warn("uprobe: %s:%d failed to %s\n", current->comm, current->pid, msg);
	(void)t;
}

struct uprobe_task *uprobe_get_utask(void)
{
	if (!current->utask)
		current->utask = (struct uprobe_task *)kzalloc(sizeof(struct uprobe_task), GFP_KERNEL);
	return current->utask;
}

struct return_instance *ret_instance_free(struct return_instance *ri)
{
	struct return_instance *next = ri->next;
	uprobe_put(ri->uprobe);
	kfree(ri);
	return next;
}

// Gives the child its own copy of the return instances in the same order. If memory runs out, the
// part built so far is left on t->utask as a valid, shorter list for uprobe_free_utask to release.
int uprobe_dup_utask(struct task_struct *t, struct uprobe_task *o_utask)
{
	struct uprobe_task *n_utask = (struct uprobe_task *)kzalloc(sizeof(*n_utask), GFP_KERNEL);
	if (!n_utask)
		return -ENOMEM;
	t->utask = n_utask;
	struct return_instance **p = &n_utask->return_instances;
	for (struct return_instance *o = o_utask->return_instances; o; o = o->next) {
		struct return_instance *n = (struct return_instance *)kmalloc(sizeof(*n), GFP_KERNEL);
		if (!n)
			return -ENOMEM;
		*n = *o;
		// The structure copy duplicated the probe pointer without a reference. The next pointer is
		// cleared too, so that the child's list never leads into the parent's.
		uprobe_get(n->uprobe);
		n->next = nullptr;
		*p = n;
		p = &n->next;
		n_utask->depth++;
	}
	return 0;
}

// Runs as the child itself on its way to user space, because xol_create_area works on current->mm.
void xol_dup_work(struct callback_head *work)
{
	(void)work;
	if (current->flags & PF_EXITING)
		return;
	if (!xol_create_area(current->utask->dup_xol_addr) && !fatal_signal_pending(current))
		uprobe_warn(current, "dup xol area");
}

} // namespace

void uprobe_free_utask(struct task_struct *t)
{
	struct uprobe_task *utask = t->utask;
	if (!utask)
		return;
	if (utask->active_uprobe)
		uprobe_put(utask->active_uprobe);
	struct return_instance *ri = utask->return_instances;
	while (ri)
		ri = ret_instance_free(ri);
	xol_free_slot(t);
	kfree(utask);
	t->utask = nullptr;
}

void uprobe_copy_process(struct task_struct *t, unsigned long flags)
{
	struct uprobe_task *utask = current->utask;
	t->utask = nullptr;
	if (!utask || !utask->return_instances)
		return;
	// A new thread in the same mm has a stack of its own and starts with no hijacked returns. A
	// vfork child runs on the parent's stack, so it does need copies of the instances.
	if (t->mm == current->mm && !(flags & CLONE_VFORK))
		return;
	if (uprobe_dup_utask(t, utask))
		return uprobe_warn(t, "dup ret instances");
	// The child's copied return addresses point at the parent's trampoline.
	struct mm_struct *mm = current->mm;
	struct xol_area *area = xol_area_of(mm);
	if (!area)
		return uprobe_warn(t, "dup xol area");
	// A vfork child shares the mm and thereby the trampoline; only a child with its own mm has to
	// build one at the same address.
	if (mm == t->mm)
		return;
	t->utask->dup_xol_addr = area->base_vaddr;
	init_task_work(&t->utask->dup_xol_work, xol_dup_work);
	task_work_add(t, &t->utask->dup_xol_work, TWA_RESUME);
}

// ---- return probes ----

namespace {

// Functions left without returning, by longjmp for instance, leave instances on top of the list.
// They are freed up to the first one whose stack frame is still live; the architecture decides
// from regs what is live.
void drop_dead_instances(struct uprobe_task *utask, bool chained, struct pt_regs *regs)
{
	struct return_instance *ri = utask->return_instances;
	enum rp_check ctx = chained ? RP_CHECK_CHAIN_CALL : RP_CHECK_CALL;
	while (ri && !arch_uretprobe_is_alive(ri, ctx, regs)) {
		ri = ret_instance_free(ri);
		utask->depth--;
	}
	utask->return_instances = ri;
}

void prepare_uretprobe(struct uprobe *uprobe, struct pt_regs *regs)
{
	if (!uprobe_get_area())
		return;
	struct uprobe_task *utask = uprobe_get_utask();
	if (!utask)
		return;
	if (utask->depth >= MAX_URETPROBE_DEPTH) {
		printk_ratelimited(KERN_INFO "uprobe: omit uretprobe due to nestedness limit pid/tgid=%d/%d\n",
				   current->pid, current->tgid);
		return;
	}
	// Allocated before the return address is replaced: afterwards there must be a place to keep
	// the original, or the function could not get back to its caller.
	struct return_instance *ri = (struct return_instance *)kmalloc(sizeof(*ri), GFP_KERNEL);
	if (!ri)
		return;
	unsigned long trampoline_vaddr = uprobe_get_trampoline_vaddr();
	unsigned long orig_ret_vaddr = arch_uretprobe_hijack_return_addr(trampoline_vaddr, regs);
	if (orig_ret_vaddr == (unsigned long)-1)
		goto fail;
	{
		// Finding the trampoline as return address means that this frame was hijacked already, so
		// the true address has to come from the instance on top.
		bool chained = (orig_ret_vaddr == trampoline_vaddr);
		drop_dead_instances(utask, chained, regs);
		// A tail call: the function returns straight to its caller's caller, whose
		// return address the top instance already holds.
		if (chained) {
			if (!utask->return_instances) {
				uprobe_warn(current, "handle tail call");
				goto fail;
			}
			orig_ret_vaddr = utask->return_instances->orig_ret_vaddr;
		}
		ri->uprobe = uprobe_get(uprobe);
		ri->func = instruction_pointer(regs);
		ri->stack = user_stack_pointer(regs);
		ri->orig_ret_vaddr = orig_ret_vaddr;
		ri->chained = chained;
		utask->depth++;
		ri->next = utask->return_instances;
		utask->return_instances = ri;
	}
	return;
fail:
	kfree(ri);
}

// ---- a hit ----

bool uprobe_prepare_single_step(struct uprobe *uprobe, struct pt_regs *regs, unsigned long bp_vaddr)
{
	struct uprobe_task *utask = uprobe_get_utask();
	if (!utask)
		return false;
	unsigned long xol_vaddr = xol_get_slot(uprobe);
	if (!xol_vaddr)
		return false;
	// Stored before arch_uprobe_pre_xol is called, because xol_free_slot finds the slot to return
	// through this field.
	utask->xol_vaddr = xol_vaddr;
	utask->vaddr = bp_vaddr;
	if (arch_uprobe_pre_xol(&uprobe->arch, regs)) {
		xol_free_slot(current);
		return false;
	}
	utask->active_uprobe = uprobe;
	utask->state = UTASK_SSTEP;
	return true;
}

// Clears the flag only if no eligible mapping covers a registered place. It may keep the flag
// without need, for example where a filter refused the mm, but that costs only time.
void uprobe_recalc_mm(struct mm_struct *mm)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (!uprobe_vma_eligible(vma, false))
			continue;
		// Some breakpoint may still be in this mapping.
		if (uprobe_in_range(vma, vma->vm_start, vma->vm_end))
			return;
	}
	clear_bit(MMF_HAS_UPROBES, &mm->flags);
}

int uprobe_trap_at(struct mm_struct *mm, unsigned long vaddr)
{
	if (WARN_ON_ONCE(!IS_ALIGNED(vaddr, UPROBE_SWBP_INSN_SIZE)))
		return -EINVAL;
	uprobe_opcode_t opcode;
	// The caller holds mmap_sem, which handling a page fault could need as well. With faults
	// disabled, the copy fails instead, and the page is then fetched explicitly.
	pagefault_disable();
	int result = (int)copy_from_user(&opcode, (const void __user *)vaddr, sizeof(opcode));
	pagefault_enable();
	if (result) {
		struct page *page;
		long got = get_user_pages_remote(nullptr, mm, vaddr, 1, FOLL_FORCE, &page, nullptr, nullptr);
		if (got < 0)
			return (int)got;
		memcpy(&opcode, (char *)page_address(page) + (vaddr & ~PAGE_MASK), sizeof(opcode));
		put_page(page);
	}
	return is_trap_insn(&opcode);
}

// Returns the probe with a reference, or null with is_swbp set: positive if a trap is still in
// memory, 0 if it is gone, negative if the address cannot be read.
struct uprobe *uprobe_find_active(unsigned long bp_vaddr, int *is_swbp)
{
	struct mm_struct *mm = current->mm;
	struct uprobe *uprobe = nullptr;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, bp_vaddr);
	if (vma && vma->vm_start <= bp_vaddr) {
		if (uprobe_vma_eligible(vma, false)) {
			struct inode *inode = file_inode(vma->vm_file);
			loff_t offset = vaddr_to_file_offset(vma, bp_vaddr);
			uprobe = uprobe_lookup(inode, offset);
		}
		if (!uprobe)
			*is_swbp = uprobe_trap_at(mm, bp_vaddr);
	} else {
		*is_swbp = -EFAULT;
	}
	// The bit is tested and cleared in one step, so one task does the recount for each request.
	if (!uprobe && test_and_clear_bit(MMF_RECALC_UPROBES, &mm->flags))
		uprobe_recalc_mm(mm);
	up_read(&mm->mmap_sem);
	return uprobe;
}

void uprobe_unapply(struct uprobe *uprobe, struct mm_struct *mm)
{
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (!uprobe_vma_eligible(vma, false) || file_inode(vma->vm_file) != uprobe->inode)
			continue;
		loff_t offset = (loff_t)vma->vm_pgoff << PAGE_SHIFT;
		if (uprobe->offset < offset || uprobe->offset >= offset + (loff_t)(vma->vm_end - vma->vm_start))
			continue;
		unsigned long vaddr = file_offset_to_vaddr(vma, uprobe->offset);
		uprobe_restore(uprobe, mm, vaddr);
	}
	up_read(&mm->mmap_sem);
}

void uprobe_run_handlers(struct uprobe *uprobe, struct pt_regs *regs)
{
	bool need_prep = false;
	// Starts with the remove bit set, and each consumer can only clear it: the breakpoint goes
	// only if all of them ask for it. A consumer without a handler counts as 0 and so keeps it.
	int remove = UPROBE_HANDLER_REMOVE;
	down_read(&uprobe->register_rwsem);
	for (struct uprobe_consumer *uc = uprobe->consumer_list; uc; uc = uc->next) {
		int rc = 0;
		if (uc->handler) {
			rc = uc->handler(uc, regs);
			WARN(rc & ~UPROBE_HANDLER_MASK, "bad rc=0x%x from %ps()\n", rc, (void *)uc->handler);
		}
		if (uc->ret_handler)
			need_prep = true;
		remove &= rc;
	}
	// If the breakpoint is to be removed for this process, no return is hijacked any more.
	if (need_prep && !remove)
		prepare_uretprobe(uprobe, regs);
	// With an empty list remove is still set, but nobody asked for it; the task that unregistered
	// the last consumer takes care of the breakpoint.
	if (remove && uprobe->consumer_list) {
		WARN_ON(!uprobe_in_tree(uprobe));
		uprobe_unapply(uprobe, current->mm);
	}
	up_read(&uprobe->register_rwsem);
}

void uprobe_run_ret_handlers(struct return_instance *ri, struct pt_regs *regs)
{
	struct uprobe *uprobe = ri->uprobe;
	down_read(&uprobe->register_rwsem);
	// Walks the consumers as they are now, not as they were on entry: one added in between is
	// called, one removed is not.
	for (struct uprobe_consumer *uc = uprobe->consumer_list; uc; uc = uc->next)
		if (uc->ret_handler)
			uc->ret_handler(uc, ri->func, regs);
	up_read(&uprobe->register_rwsem);
}

// Example: A, called from 0x4010, gets an unchained instance holding 0x4010. A jumps to B, which
// finds the trampoline as its return address and gets a chained instance, also with 0x4010.
// Starting at B, the loop passes B and A and returns the instance below A, or null.
struct return_instance *ret_chain_end(struct return_instance *ri)
{
	bool chained;
	do {
		chained = ri->chained;
		ri = ri->next;
	} while (chained);
	return ri;
}

void uprobe_handle_return(struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	if (!utask)
		goto sigill;
	{
		struct return_instance *ri = utask->return_instances;
		if (!ri)
			goto sigill;
		bool valid;
		do {
			// The chain of a tail call ends at the first unchained instance; all of
			// it returns at once.
			struct return_instance *next = ret_chain_end(ri);
			// If the next chain is dead as well, the one on top was left behind by a longjmp and
			// is not what returned now. It is freed without calling handlers, and the search goes
			// on below it; next cannot be null in that case.
			valid = !next || arch_uretprobe_is_alive(next, RP_CHECK_RET, regs);
			// Set before the handlers run, so that they see the address the function really
			// returns to. A stale chain's value is overwritten in the next round.
			regs->pc = ri->orig_ret_vaddr;
			do {
				if (valid)
					uprobe_run_ret_handlers(ri, regs);
				ri = ret_instance_free(ri);
				utask->depth--;
			} while (ri != next);
		} while (!valid);
		utask->return_instances = ri;
	}
	return;
// The task reached the trampoline without a recorded call. The address to go back to is unknown,
// so it cannot continue.
sigill:
	uprobe_warn(current, "handle uretprobe, sending SIGILL.");
	force_sig(SIGILL);
}

// Runs on the way back to user space and not in the trap itself, since it takes semaphores and
// allocates memory.
void uprobe_handle_breakpoint(struct pt_regs *regs)
{
	unsigned long bp_vaddr = uprobe_get_swbp_addr(regs);
	if (bp_vaddr == uprobe_get_trampoline_vaddr())
		return uprobe_handle_return(regs);
	int is_swbp = 0;
	struct uprobe *uprobe = uprobe_find_active(bp_vaddr, &is_swbp);
	if (!uprobe) {
		if (is_swbp > 0) {
			// Someone else's breakpoint.
			send_sig(SIGTRAP, current, 0);
		} else {
			// Removed meanwhile, or the page went: run the instruction again, and
			// let it fault as it would.
			regs->pc = bp_vaddr;
		}
		return;
	}
	// Set ahead of the checks below, so that an early exit that leaves regs alone sends the task
	// back to the breakpoint to take the hit again.
	regs->pc = bp_vaddr;
	if (!test_bit(UPROBE_INSN_READY, &uprobe->flags))
		goto out;
	// Pairs with the store barrier of uprobe_prepare_insn.
	smp_rmb();
	// Allocated before the handlers, so that a lack of memory here repeats the hit without having
	// called them.
	if (!uprobe_get_utask())
		goto out;
	if (arch_uprobe_ignore(&uprobe->arch, regs))
		goto out;
	uprobe_run_handlers(uprobe, regs);
	// The architecture may carry out the instruction's effect itself; then neither a slot nor a
	// single step is needed.
	if (arch_uprobe_skip_sstep(&uprobe->arch, regs))
		goto out;
	if (!uprobe_prepare_single_step(uprobe, regs, bp_vaddr))
		goto out;
	// The reference moved to active_uprobe.
	return;
out:
	uprobe_put(uprobe);
}

void uprobe_finish_single_step(struct uprobe_task *utask, struct pt_regs *regs)
{
	struct uprobe *uprobe = utask->active_uprobe;
	int err = 0;
	if (utask->state == UTASK_SSTEP_ACK)
		err = arch_uprobe_post_xol(&uprobe->arch, regs);
	else if (utask->state == UTASK_SSTEP_TRAPPED)
		arch_uprobe_abort_xol(&uprobe->arch, regs);
	else
		WARN_ON_ONCE(1);
	uprobe_put(uprobe);
	utask->active_uprobe = nullptr;
	utask->state = UTASK_RUNNING;
	// Only after the fix-up above, which may still need the slot's address in utask.
	xol_free_slot(current);
	// uprobe_deny_signal may have cleared the pending flag during the step. It is worked out again
	// here, so that signals held back are delivered now.
	spin_lock_irq(&current->sighand->siglock);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	if (err) {
		uprobe_warn(current, "execute the probed insn, sending SIGILL.");
		force_sig(SIGILL);
	}
}

} // namespace

// True means that no signal is to be delivered yet: the task is inside a slot, and a signal frame
// would record an address there instead of one in the program.
bool uprobe_deny_signal(void)
{
	struct task_struct *t = current;
	struct uprobe_task *utask = t->utask;
	if (!utask || !utask->active_uprobe)
		return false;
	WARN_ON_ONCE(utask->state != UTASK_SSTEP);
	if (signal_pending(t)) {
		spin_lock_irq(&t->sighand->siglock);
		// With the flag cleared, the task can return to user space and finish the step instead of
		// coming back for the same signal.
		clear_ti_thread_flag(&t->thread_info, TIF_SIGPENDING);
		spin_unlock_irq(&t->sighand->siglock);
		// A step that trapped, or a task about to be killed, will not complete normally. The state
		// makes uprobe_finish_single_step undo the step, and the thread flag makes sure it is
		// called.
		if (__fatal_signal_pending(t) || arch_uprobe_xol_was_trapped(t)) {
			utask->state = UTASK_SSTEP_TRAPPED;
			set_ti_thread_flag(&t->thread_info, TIF_UPROBE);
		}
	}
	return true;
}

// The same flag serves both halves of a hit. An active probe means that the out-of-line step has
// ended; without one, a breakpoint has just been hit.
void uprobe_notify_resume(struct pt_regs *regs)
{
	clear_thread_flag(TIF_UPROBE);
	struct uprobe_task *utask = current->utask;
	if (utask && utask->active_uprobe)
		uprobe_finish_single_step(utask, regs);
	else
		uprobe_handle_breakpoint(regs);
}

// Called from the trap, so it only sets a flag and leaves the work to uprobe_notify_resume.
// Returns 1 to claim the trap and 0 to leave it to others.
int uprobe_pre_sstep_notifier(struct pt_regs *regs)
{
	(void)regs;
	if (!current->mm)
		return 0;
	// Outstanding return instances count as well: the trampoline can still be hit after the mm has
	// lost its last breakpoint.
	if (!test_bit(MMF_HAS_UPROBES, &current->mm->flags) &&
	    (!current->utask || !current->utask->return_instances))
		return 0;
	set_thread_flag(TIF_UPROBE);
	return 1;
}

// Claims a step trap only if this task has a probe in progress. The acknowledged state tells
// uprobe_finish_single_step that the instruction really ran.
int uprobe_post_sstep_notifier(struct pt_regs *regs)
{
	(void)regs;
	struct uprobe_task *utask = current->utask;
	if (!current->mm || !utask || !utask->active_uprobe)
		return 0;
	utask->state = UTASK_SSTEP_ACK;
	set_thread_flag(TIF_UPROBE);
	return 1;
}

namespace {
struct notifier_block uprobe_exception_nb = {
	.notifier_call = arch_uprobe_exception_notify,
	.next = nullptr,
	.priority = 0,
};
} // namespace

int uprobes_init(void)
{
	// Early enough at this stage, because uprobe_mmap does not take these mutexes while the tree
	// is empty.
	for (struct mutex &m : uprobes_mmap_mutex)
		mutex_init(&m);
	if (register_die_notifier(&uprobe_exception_nb))
		panic("uprobes: cannot join the die chain\n");
	return arch_uprobes_hooks_init();
}
device_initcall(uprobes_init);
