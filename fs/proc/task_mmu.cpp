// The memory files of a process directory: "maps", "smaps" and "smaps_rollup" list the
// areas of the address space and what of them is resident, "pagemap" gives one 64-bit
// entry per virtual page, "clear_refs" ages the pages or resets the resident peak. Every
// walk holds the mapping lock for reading; pagemap lets it go between chunks so that no
// copy to user space happens under it.
#include <ombri/swap.h>
#include "internal.h"
#include "pid_entry.h"

#include <ombri/capability.h>
#include <ombri/cmdline.h>
#include <ombri/ctype.h>
#include <ombri/cred.h>
#include <ombri/file.h>
#include <ombri/kdev_t.h>
#include <ombri/kstrtox.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/page-flags.h>
#include <ombri/pgtable.h>
#include <ombri/ptrace.h>
#include <ombri/reclaim.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/shmem_fs.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <ombri/vmstat.h>
#include <ombri/user_namespace.h>
#include <asm/tlbflush.h>

namespace {

// Proportional sizes carry 12 fractional bits, so a page shared three ways is not rounded away.
constexpr unsigned int PSS_SHIFT = 12;

// A use of an address space that may be torn down already.
bool mmget_not_zero(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

// The private state of an open maps, smaps or smaps_rollup file.
struct proc_maps_cursor {
	struct inode *inode;
	struct task_struct *task;
	struct mm_struct *mm;
};

// Two letters per bit of an area's flags for "VmFlags"; unnamed bits print "??".
constexpr const char maps_mnemonics[64][2] = {
	{'r', 'd'}, {'w', 'r'}, {'e', 'x'}, {'s', 'h'}, {'m', 'r'}, {'m', 'w'}, {'m', 'e'}, {'m', 's'},
	{'g', 'd'}, {'u', 'm'}, {'p', 'f'}, {'d', 'w'}, {'u', 'w'}, {'l', 'o'}, {'i', 'o'}, {'s', 'r'},
	{'r', 'r'}, {'d', 'c'}, {'d', 'e'}, {'?', '?'}, {'a', 'c'}, {'n', 'r'}, {'h', 't'}, {'s', 'f'},
	{'a', 'r'}, {'w', 'f'}, {'d', 'd'}, {'?', '?'}, {'m', 'm'}, {'h', 'g'}, {'n', 'h'}, {'m', 'g'},
	{'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'},
	{'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'},
	{'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'},
	{'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'},
};

// Sizes in bytes; the proportional ones carry 12 fractional bits.
struct smaps_totals {
	unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, anonymous,
		lazyfree, anonymous_thp, shmem_thp, file_thp, swap, shared_hugetlb, private_hugetlb;
	u64 pss, pss_anon, pss_file, pss_shmem, pss_locked, swap_pss;
};

// The entry that maps addr, with its table locked, or nullptr (nothing locked) when no
// table reaches it.
u64 *pte_lookup_lock(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	u64 *pud = pud_offset(pgd_offset(mm, addr), addr);
	if (pud_none(READ_ONCE(*pud)) || pud_bad(READ_ONCE(*pud)))
		return nullptr;
	u64 *pmd = pmd_offset(pud, addr);
	if (pmd_none(READ_ONCE(*pmd)) || pmd_bad(READ_ONCE(*pmd)))
		return nullptr;
	return pte_offset_map_lock(mm, pmd, addr, ptl);
}

// Calls fn(addr, pte pointer) for every page of [start, end) that has a table, one table
// lock at a time.
template <typename Fn> void walk_ptes(struct mm_struct *mm, unsigned long start, unsigned long end, Fn fn)
{
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = pgtable_addr_end(addr, end, PMD_SIZE);
		spinlock_t *ptl;
		u64 *pte = pte_lookup_lock(mm, addr, &ptl);
		if (pte) {
			for (unsigned long a = addr; a < next; a += PAGE_SIZE, pte++)
				fn(a, pte);
			pte_unmap_unlock(pte, ptl);
		}
		addr = next;
	}
}

void smaps_account_page(struct smaps_totals *mss, struct vm_area_struct *vma, struct page *page, bool young,
			bool dirty)
{
	constexpr unsigned long size = PAGE_SIZE;
	bool anon = PageAnon(page);
	if (anon) {
		mss->anonymous += size;
		if (!PageSwapBacked(page) && !dirty && !PageDirty(page))
			mss->lazyfree += size;
	}
	mss->resident += size;
	if (young || PageReferenced(page))
		mss->referenced += size;
	dirty = dirty || PageDirty(page);
	int mapcount = page_mapcount(page);
	u64 pss;
	if (page_count(page) == 1 || mapcount < 2) {
		if (dirty)
			mss->private_dirty += size;
		else
			mss->private_clean += size;
		pss = (u64)size << PSS_SHIFT;
	} else {
		if (dirty)
			mss->shared_dirty += size;
		else
			mss->shared_clean += size;
		pss = ((u64)size << PSS_SHIFT) / (u64)mapcount;
	}
	mss->pss += pss;
	if (anon)
		mss->pss_anon += pss;
	else if (PageSwapBacked(page))
		mss->pss_shmem += pss;
	else
		mss->pss_file += pss;
	if (vma->vm_flags & VM_LOCKED)
		mss->pss_locked += pss;
}

void smap_gather_stats(struct vm_area_struct *vma, struct smaps_totals *mss)
{
	// A shared-memory file's pages that went to swap leave no entry in the mapping: their
	// swap is the file's, over the mapped range. Only a private writable mapping may have
	// replaced some of them with its own pages; there the file's swap counts at the holes.
	struct address_space *holes_of = nullptr;
	if (vma->vm_file && shmem_mapping(vma->vm_file->f_mapping)) {
		unsigned long swapped = shmem_swap_usage(vma);
		if (!swapped || (vma->vm_flags & VM_SHARED) || !(vma->vm_flags & VM_WRITE))
			mss->swap += swapped;
		else
			holes_of = vma->vm_file->f_mapping;
	}
	auto index_of = [vma](unsigned long addr) { return vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT); };
	auto hole = [&](unsigned long from, unsigned long to) {
		if (holes_of && from < to)
			mss->swap += shmem_partial_swap_usage(holes_of, index_of(from), index_of(to));
	};
	unsigned long unseen = vma->vm_start;
	walk_ptes(vma->vm_mm, vma->vm_start, vma->vm_end, [&](unsigned long addr, u64 *ptep) {
		hole(unseen, addr);	// no table over [unseen, addr)
		unseen = addr + PAGE_SIZE;
		u64 pte = READ_ONCE(*ptep);
		if (pte_none(pte)) {
			hole(addr, addr + PAGE_SIZE);
		} else if (pte_present(pte)) {
			struct page *page = vm_normal_page(vma, addr, pte);
			if (page)
				smaps_account_page(mss, vma, page, pte_young(pte), pte_dirty(pte));
		} else if (pte_is_swap(pte)) {
			// A slot shared by several processes counts a share of the page for each.
			int mapcount = swp_swapcount(pte_to_swp_entry(pte));
			mss->swap += PAGE_SIZE;
			if (mapcount >= 2)
				mss->swap_pss += ((u64)PAGE_SIZE << PSS_SHIFT) / (u64)mapcount;
			else
				mss->swap_pss += (u64)PAGE_SIZE << PSS_SHIFT;
		}
	});
	hole(unseen, vma->vm_end);
}

// The name of an anonymous area its process named: read from the process's own memory a
// page at a time, at most 255 bytes, up to the first zero byte.
void maps_print_anon_name(struct seq_file *m, struct vm_area_struct *vma)
{
	seq_puts(m, "[anon:");
	unsigned long addr = (unsigned long)vma->anon_name;
	size_t left = 255;
	while (left) {
		struct page *page = nullptr;
		// The mapping lock is held: the pin may not let it go.
		if (get_user_pages_remote(nullptr, vma->vm_mm, addr, 1, 0, &page, nullptr, nullptr) != 1) {
			seq_puts(m, "<fault>]");
			return;
		}
		unsigned long offset = addr & (PAGE_SIZE - 1);
		size_t n = PAGE_SIZE - offset < left ? PAGE_SIZE - offset : left;
		const char *kaddr = static_cast<const char *>(page_address(page)) + offset;
		size_t len = strnlen(kaddr, n);
		seq_write(m, kaddr, len);
		put_page(page);
		if (len < n)
			break;
		left -= n;
		addr += n;
	}
	seq_putc(m, ']');
}

void maps_print_prefix(struct seq_file *m, unsigned long start, unsigned long end, unsigned long flags,
		       unsigned long long pgoff, dev_t dev, unsigned long ino)
{
	// The name starts at column 72.
	seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
	seq_put_hex_ll(m, nullptr, start, 8);
	seq_put_hex_ll(m, "-", end, 8);
	seq_putc(m, ' ');
	seq_putc(m, flags & VM_READ ? 'r' : '-');
	seq_putc(m, flags & VM_WRITE ? 'w' : '-');
	seq_putc(m, flags & VM_EXEC ? 'x' : '-');
	seq_putc(m, flags & VM_MAYSHARE ? 's' : 'p');
	seq_put_hex_ll(m, " ", pgoff, 8);
	seq_put_hex_ll(m, " ", MAJOR(dev), 2);
	seq_put_hex_ll(m, ":", MINOR(dev), 2);
	seq_put_decimal_ull(m, " ", ino);
	seq_putc(m, ' ');
}

void maps_print_mapping(struct seq_file *m, struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	dev_t dev = 0;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	if (file) {
		struct inode *inode = file_inode(file);
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
	}
	maps_print_prefix(m, vma->vm_start, vma->vm_end, vma->vm_flags, pgoff, dev, ino);
	if (file) {
		seq_pad(m, ' ');
		seq_file_path(m, file, "\n");
	} else {
		const char *name = vma->vm_ops && vma->vm_ops->name ? vma->vm_ops->name(vma) : nullptr;
		if (!name) {
			if (!mm)
				name = "[vdso]";
			else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
				name = "[heap]";
			else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
				name = "[stack]";
		}
		if (name) {
			seq_pad(m, ' ');
			seq_puts(m, name);
		} else if (vma->anon_name) {
			seq_pad(m, ' ');
			maps_print_anon_name(m, vma);
		}
	}
	seq_putc(m, '\n');
}

// Each label is followed by the value in kB, 8 columns wide (or the width given).
void show_kb(struct seq_file *m, const char *label, u64 bytes, unsigned int width = 8)
{
	seq_puts(m, label);
	seq_put_decimal_ull_width(m, "", bytes >> 10, width);
	seq_puts(m, " kB\n");
}

void smaps_print_totals(struct seq_file *m, const struct smaps_totals *mss, bool rollup)
{
	show_kb(m, "Rss:            ", mss->resident);
	show_kb(m, "Pss:            ", mss->pss >> PSS_SHIFT);
	if (rollup) {
		show_kb(m, "Pss_Anon:       ", mss->pss_anon >> PSS_SHIFT);
		show_kb(m, "Pss_File:       ", mss->pss_file >> PSS_SHIFT);
		show_kb(m, "Pss_Shmem:      ", mss->pss_shmem >> PSS_SHIFT);
	}
	show_kb(m, "Shared_Clean:   ", mss->shared_clean);
	show_kb(m, "Shared_Dirty:   ", mss->shared_dirty);
	show_kb(m, "Private_Clean:  ", mss->private_clean);
	show_kb(m, "Private_Dirty:  ", mss->private_dirty);
	show_kb(m, "Referenced:     ", mss->referenced);
	show_kb(m, "Anonymous:      ", mss->anonymous);
	show_kb(m, "LazyFree:       ", mss->lazyfree);
	show_kb(m, "AnonHugePages:  ", mss->anonymous_thp);
	show_kb(m, "ShmemPmdMapped: ", mss->shmem_thp);
	show_kb(m, "FilePmdMapped: ", mss->file_thp);
	show_kb(m, "Shared_Hugetlb: ", mss->shared_hugetlb);
	show_kb(m, "Private_Hugetlb: ", mss->private_hugetlb, 7);
	show_kb(m, "Swap:           ", mss->swap);
	show_kb(m, "SwapPss:        ", mss->swap_pss >> PSS_SHIFT);
	show_kb(m, "Locked:         ", mss->pss_locked >> PSS_SHIFT);
}

int show_map(struct seq_file *m, void *v)
{
	maps_print_mapping(m, static_cast<struct vm_area_struct *>(v));
	return 0;
}

int show_smap(struct seq_file *m, void *v)
{
	auto *vma = static_cast<struct vm_area_struct *>(v);
	struct smaps_totals mss = {};
	smap_gather_stats(vma, &mss);
	maps_print_mapping(m, vma);
	if (!vma->vm_file && vma->anon_name && !(vma->vm_ops && vma->vm_ops->name)) {
		seq_puts(m, "Name:           ");
		maps_print_anon_name(m, vma);
		seq_putc(m, '\n');
	}
	show_kb(m, "Size:           ", vma->vm_end - vma->vm_start);
	show_kb(m, "KernelPageSize: ", PAGE_SIZE);
	show_kb(m, "MMUPageSize:    ", PAGE_SIZE);
	smaps_print_totals(m, &mss, false);
	seq_puts(m, "THPeligible:\t\t0\n");
	seq_puts(m, "VmFlags: ");
	for (unsigned int i = 0; i < 64; i++)
		if (vma->vm_flags & (1UL << i)) {
			seq_write(m, maps_mnemonics[i], 2);
			seq_putc(m, ' ');
		}
	seq_putc(m, '\n');
	return 0;
}

// Ends the pass: the lock, the address space's use and the task.
void maps_release_pass(proc_maps_cursor *priv, bool locked)
{
	if (locked)
		up_read(&priv->mm->mmap_sem);
	mmput(priv->mm);
	put_task_struct(priv->task);
	priv->task = nullptr;
}

void *m_start(struct seq_file *m, loff_t *ppos)
{
	auto *priv = static_cast<proc_maps_cursor *>(m->private_);
	unsigned long last_addr = m->version;
	if (last_addr == -1UL)
		return nullptr;
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR(-ESRCH);
	struct mm_struct *mm = priv->mm;
	if (!mm || !mmget_not_zero(mm)) {
		put_task_struct(priv->task);
		priv->task = nullptr;
		return nullptr;
	}
	if (down_read_killable(&mm->mmap_sem)) {
		maps_release_pass(priv, false);
		return ERR_PTR(-EINTR);
	}
	struct vm_area_struct *vma;
	if (last_addr) {
		// Resume after the area that ended at the remembered address.
		vma = find_vma(mm, last_addr - 1);
		if (vma && vma->vm_start <= last_addr)
			vma = vma->vm_next;
		if (vma)
			return vma;
	} else {
		loff_t pos = *ppos;
		for (vma = mm->mmap; vma && pos; vma = vma->vm_next)
			pos--;
		if (vma)
			return vma;
	}
	// Nothing left: the listing ends (no gate area on this machine).
	m->version = -1UL;
	maps_release_pass(priv, true);
	return nullptr;
}

void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	auto *vma = static_cast<struct vm_area_struct *>(v);
	// What fitted is remembered by its end; the version moves to -1 after the last.
	m->version = vma->vm_next ? vma->vm_end : -1UL;
	return vma->vm_next;
}

void m_stop(struct seq_file *m, void *v)
{
	// The version stays the end of the last area that fitted: an area that did not is
	// listed again by the next read.
	auto *priv = static_cast<proc_maps_cursor *>(m->private_);
	if (priv->task)
		maps_release_pass(priv, true);
}

const struct seq_operations proc_pid_maps_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_map};
const struct seq_operations proc_pid_smaps_op = {
	.start = m_start, .stop = m_stop, .next = m_next, .show = show_smap};

int maps_open_with(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
	auto *priv = static_cast<proc_maps_cursor *>(__seq_open_private(file, ops, sizeof(proc_maps_cursor)));
	if (!priv)
		return -ENOMEM;
	priv->inode = inode;
	priv->mm = proc_mem_access(inode, PTRACE_MODE_READ);
	if (IS_ERR(priv->mm)) {
		int err = (int)PTR_ERR(priv->mm);
		seq_release_private(inode, file);
		return err;
	}
	return 0;
}

int maps_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	auto *priv = static_cast<proc_maps_cursor *>(seq->private_);
	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}

int pid_maps_open(struct inode *inode, struct file *file) { return maps_open_with(inode, file, &proc_pid_maps_op); }
int pid_smaps_open(struct inode *inode, struct file *file) { return maps_open_with(inode, file, &proc_pid_smaps_op); }

int show_smaps_rollup(struct seq_file *m, void *v)
{
	auto *priv = static_cast<proc_maps_cursor *>(m->private_);
	struct task_struct *task = get_proc_task(priv->inode);
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = priv->mm;
	int ret = -ESRCH;
	if (!mm || !mmget_not_zero(mm))
		goto out_task;
	ret = down_read_killable(&mm->mmap_sem);
	if (ret)
		goto out_mm;
	{
		struct smaps_totals mss = {};
		unsigned long last_end = 0;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			smap_gather_stats(vma, &mss);
			last_end = vma->vm_end;
		}
		maps_print_prefix(m, mm->mmap ? mm->mmap->vm_start : 0, last_end, 0, 0, 0, 0);
		seq_pad(m, ' ');
		seq_puts(m, "[rollup]\n");
		smaps_print_totals(m, &mss, true);
	}
	up_read(&mm->mmap_sem);
out_mm:
	mmput(mm);
out_task:
	put_task_struct(task);
	return ret;
}

int smaps_rollup_open(struct inode *inode, struct file *file)
{
	auto *priv = static_cast<proc_maps_cursor *>(kzalloc(sizeof(proc_maps_cursor), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	int ret = single_open(file, show_smaps_rollup, priv);
	if (ret) {
		kfree(priv);
		return ret;
	}
	priv->inode = inode;
	priv->mm = proc_mem_access(inode, PTRACE_MODE_READ);
	if (IS_ERR(priv->mm)) {
		ret = (int)PTR_ERR(priv->mm);
		single_release(inode, file);
		kfree(priv);
		return ret;
	}
	return 0;
}

int smaps_rollup_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	auto *priv = static_cast<proc_maps_cursor *>(seq->private_);
	if (priv->mm)
		mmdrop(priv->mm);
	kfree(priv);
	return single_release(inode, file);
}

// ---- pagemap ----

constexpr u64 PM_PFRAME_MASK = (1ULL << 55) - 1;
constexpr u64 PM_MMAP_EXCLUSIVE = 1ULL << 56;
constexpr u64 PM_FILE = 1ULL << 61;
constexpr u64 PM_SWAP = 1ULL << 62;
constexpr u64 PM_PRESENT = 1ULL << 63;
constexpr unsigned long PAGEMAP_CHUNK = 512;

// The frame field is shown only to a file opened with the administrator capability in
// the first user namespace: frame numbers help attacks on the memory's layout.
bool pagemap_shows_frames(struct file *file)
{
	return security_capable(file->f_cred, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0;
}

u64 pagemap_entry(struct vm_area_struct *vma, unsigned long addr, u64 pte, bool show_pfn)
{
	u64 entry = 0;
	if (pte_present(pte)) {
		entry = PM_PRESENT;
		if (show_pfn)
			entry |= pte_pfn(pte) & PM_PFRAME_MASK;
		struct page *page = vm_normal_page(vma, addr, pte);
		if (page && !PageAnon(page))
			entry |= PM_FILE;
		if (page && page_mapcount(page) == 1)
			entry |= PM_MMAP_EXCLUSIVE;
	} else if (!pte_none(pte)) {
		entry = PM_SWAP;
		if (show_pfn)
			entry |= (pte_swp_type(pte) & 0x1f) | (((u64)pte_swp_offset(pte) << 5) & PM_PFRAME_MASK);
	}
	return entry;
}

// Fills out[0..n) for the pages from addr on, under the mapping lock.
void pagemap_fill(struct mm_struct *mm, unsigned long addr, unsigned long n, u64 *out, bool show_pfn)
{
	memset(out, 0, n * sizeof(u64));
	unsigned long end = addr + n * PAGE_SIZE;
	for (struct vm_area_struct *vma = find_vma(mm, addr); vma && vma->vm_start < end; vma = vma->vm_next) {
		unsigned long s = vma->vm_start > addr ? vma->vm_start : addr;
		unsigned long e = vma->vm_end < end ? vma->vm_end : end;
		walk_ptes(mm, s, e, [&](unsigned long a, u64 *ptep) {
			out[(a - addr) >> PAGE_SHIFT] = pagemap_entry(vma, a, READ_ONCE(*ptep), show_pfn);
		});
	}
}

ssize_t pagemap_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	auto *mm = static_cast<struct mm_struct *>(file->private_data);
	if (!mm || !mmget_not_zero(mm))
		return 0;
	ssize_t ret = -EINVAL;
	if ((*ppos % 8) || (count % 8))
		goto out_mm;
	{
		bool show_pfn = pagemap_shows_frames(file);
		u64 *buffer = static_cast<u64 *>(kmalloc(PAGEMAP_CHUNK * sizeof(u64), GFP_KERNEL));
		ret = -ENOMEM;
		if (!buffer)
			goto out_mm;
		unsigned long top = mm->task_size;
		unsigned long svpfn = (unsigned long)*ppos / 8;
		unsigned long addr = svpfn < (top >> PAGE_SHIFT) ? svpfn << PAGE_SHIFT : top;
		size_t done = 0;
		ret = 0;
		while (count && addr < top) {
			// At most to the next 2 MiB boundary and the entries asked for.
			unsigned long end = pgtable_addr_end(addr, top, PMD_SIZE);
			unsigned long n = (end - addr) >> PAGE_SHIFT;
			if (n > count / 8)
				n = count / 8;
			ret = down_read_killable(&mm->mmap_sem);
			if (ret)
				break;
			pagemap_fill(mm, addr, n, buffer, show_pfn);
			up_read(&mm->mmap_sem);
			if (copy_to_user(buf + done, buffer, n * 8)) {
				ret = -EFAULT;
				break;
			}
			done += n * 8;
			count -= n * 8;
			addr += n << PAGE_SHIFT;
		}
		*ppos += (loff_t)done;
		if (done)
			ret = (ssize_t)done;
		kfree(buffer);
	}
out_mm:
	mmput(mm);
	return ret;
}

int pagemap_open(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = proc_mem_access(inode, PTRACE_MODE_READ);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

// ---- clear_refs ----

enum clear_refs_types {
	CLEAR_REFS_ALL = 1,
	CLEAR_REFS_ANON,
	CLEAR_REFS_MAPPED,
	CLEAR_REFS_SOFT_DIRTY,
	CLEAR_REFS_MM_HIWATER_RSS,
};

ssize_t clear_refs_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	char buffer[13], *text;
	int ret = proc_take_text(buffer, sizeof(buffer), buf, count, sizeof(buffer) - 1, &text);
	if (ret)
		return ret;
	int itype;
	ret = kstrtoint(text, 10, &itype);
	if (ret < 0)
		return ret;
	if (itype < CLEAR_REFS_ALL || itype > CLEAR_REFS_MM_HIWATER_RSS)
		return -EINVAL;
	struct mm_struct *mm;
	ret = proc_file_task_mm(file, &mm);
	if (ret)
		return ret;
	if (mm) {
		if (itype == CLEAR_REFS_MM_HIWATER_RSS) {
			if (down_write_killable(&mm->mmap_sem)) {
				count = (size_t)-EINTR;
				goto out_mm;
			}
			mm->hiwater_rss = get_mm_rss(mm);
			up_write(&mm->mmap_sem);
			goto out_mm;
		}
		if (down_read_killable(&mm->mmap_sem)) {
			count = (size_t)-EINTR;
			goto out_mm;
		}
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (vma->vm_flags & VM_PFNMAP)
				continue;
			if (itype == CLEAR_REFS_ANON && vma->vm_file)
				continue;
			if (itype == CLEAR_REFS_MAPPED && !vma->vm_file)
				continue;
			// Soft-dirty bits are not kept here: that type ages pages like "all".
			walk_ptes(mm, vma->vm_start, vma->vm_end, [&](unsigned long addr, u64 *ptep) {
				u64 pte = READ_ONCE(*ptep);
				if (!pte_present(pte))
					return;
				struct page *page = vm_normal_page(vma, addr, pte);
				if (!page)
					return;
				ptep_test_and_clear_young(ptep);
				ClearPageReferenced(page);
			});
		}
		flush_tlb_mm(mm);
		up_read(&mm->mmap_sem);
	out_mm:
		mmput(mm);
	}
	return (ssize_t)count;
}

// ---- reclaim ----

enum reclaim_type { RECLAIM_FILE, RECLAIM_ANON, RECLAIM_ALL, RECLAIM_RANGE };

// Pages handed to reclaim at once.
constexpr unsigned int RECLAIM_BATCH = 32;

// Reclaim takes the isolated counts down itself, for the pages it frees and for those it
// gives back, and unmaps only this process's mapping of them.
void reclaim_isolated(struct list_head *list, unsigned int *counts, struct vm_area_struct *vma)
{
	if (list_empty(list))
		return;
	reclaim_pages_from_list(list, vma);
	counts[0] = counts[1] = 0;
}

void proc_reclaim_pte_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	LIST_HEAD(isolated);
	unsigned int counts[2] = {};
	for (unsigned long addr = start; addr < end;) {
		unsigned long next = pgtable_addr_end(addr, end, PMD_SIZE);
		spinlock_t *ptl;
		u64 *table = pte_lookup_lock(mm, addr, &ptl);
		if (!table) {
			addr = next;
			continue;
		}
		u64 *pte = table;
		unsigned long a = addr;
		for (; a < next; a += PAGE_SIZE, pte++) {
			u64 entry = READ_ONCE(*pte);
			if (!pte_present(entry))
				continue;
			struct page *page = vm_normal_page(vma, a, entry);
			if (!page || isolate_lru_page(page))
				continue;
			// A lazily freed page goes back: it is dropped, not written out.
			if (PageAnon(page) && !PageSwapBacked(page)) {
				putback_lru_page(page);
				continue;
			}
			list_add(&page->lru, &isolated);
			bool file = !PageAnon(page);
			mod_node_page_state(page_pgdat(page), file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, 1);
			counts[file]++;
			if (counts[0] + counts[1] >= RECLAIM_BATCH) {
				a += PAGE_SIZE;
				break;
			}
		}
		pte_unmap_unlock(table, ptl);
		reclaim_isolated(&isolated, counts, vma);
		addr = a;
	}
}

int parse_reclaim(char *text, enum reclaim_type *type, unsigned long *start, unsigned long *end)
{
	if (!strcmp(text, "file")) {
		*type = RECLAIM_FILE;
		return 0;
	}
	if (!strcmp(text, "anon")) {
		*type = RECLAIM_ANON;
		return 0;
	}
	if (!strcmp(text, "all")) {
		*type = RECLAIM_ALL;
		return 0;
	}
	if (!isdigit(*text))
		return -EINVAL;
	char *rest;
	unsigned long long first = memparse(text, &rest);
	if (*rest != ' ' || !isdigit(rest[1]))
		return -EINVAL;
	unsigned long long len = memparse(rest + 1, &rest);
	if (*rest)
		return -EINVAL;
	if (first & (PAGE_SIZE - 1))
		return -EINVAL;
	unsigned long long rounded = (len + PAGE_SIZE - 1) & ~(unsigned long long)(PAGE_SIZE - 1);
	if (rounded < len || first + rounded < first)
		return -EINVAL;
	*type = RECLAIM_RANGE;
	*start = (unsigned long)first;
	*end = (unsigned long)(first + rounded);
	return 0;
}

// Anyone may open this file (0222), so a write must have the right to attach to the
// process as a tracer, as "mem" does: else any user could page out anyone's process.
ssize_t proc_reclaim_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	char buffer[200], *text;
	int err = proc_take_text(buffer, sizeof(buffer), buf, count, sizeof(buffer) - 1, &text);
	if (err)
		return err;
	enum reclaim_type type;
	unsigned long start = 0, end = 0;
	err = parse_reclaim(text, &type, &start, &end);
	if (err)
		return err;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS)) {
		put_task_struct(task);
		return -EPERM;
	}
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return (ssize_t)count;
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_flags & VM_PFNMAP)
			continue;
		unsigned long s = vma->vm_start, e = vma->vm_end;
		if (type == RECLAIM_RANGE) {
			if (e <= start || s >= end)
				continue;
			s = s > start ? s : start;
			e = e < end ? e : end;
		} else if ((type == RECLAIM_FILE && !vma->vm_file) || (type == RECLAIM_ANON && vma->vm_file)) {
			continue;
		}
		proc_reclaim_pte_range(vma, s, e);
	}
	flush_tlb_mm(mm);
	up_read(&mm->mmap_sem);
	mmput(mm);
	return (ssize_t)count;
}

} // namespace

const struct file_operations proc_pid_maps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = pid_maps_open, .release = maps_release};
const struct file_operations proc_pid_smaps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = pid_smaps_open, .release = maps_release};
const struct file_operations proc_pid_smaps_rollup_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = smaps_rollup_open, .release = smaps_rollup_release};
const struct file_operations proc_pagemap_operations = {
	.llseek = proc_mem_lseek, .read = pagemap_read, .open = pagemap_open, .release = proc_mem_release};
const struct file_operations proc_clear_refs_operations = {.llseek = noop_llseek, .write = clear_refs_write};
const struct file_operations proc_reclaim_operations = {.llseek = noop_llseek, .write = proc_reclaim_write};
