// Switching swap areas on and off: the swapon and swapoff calls, the unuse pass that brings
// every swapped page of an area back before it goes, /proc/swaps and start-up.
#include <ombri/swap.h>
#include <ombri/swap_cgroup.h>
#include <ombri/swap_slots.h>
#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include <ombri/signal_struct.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/mman.h>
#include <ombri/namei.h>
#include <ombri/oom.h>
#include <ombri/pagemap.h>
#include <ombri/pagewalk.h>
#include <ombri/pgtable.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/random.h>
#include <ombri/rcupdate.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/shmem_fs.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/vmalloc.h>
#include <ombri/wait.h>
#include <uapi/ombri/fcntl.h>
#include "swap_internal.h"

namespace {
// Goes up after each swapon or swapoff that takes effect. Each open /proc/swaps file keeps the
// last value it saw, so a difference means the list of areas changed.
atomic_t proc_poll_event;
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

// Address spaces that have held swap entries, for the unuse pass.
LIST_HEAD(swap_mmlist);
// Guards swap_mmlist and the mmlist links of every address space on it.
DEFINE_SPINLOCK(mmlist_lock);
} // namespace

// Puts an address space on swap_mmlist once, so that try_to_unuse can find it. The check without
// the lock keeps repeat calls cheap. It is made again under the lock because two threads of one
// process can both see an unlinked node.
void swap_mm_track(struct mm_struct *mm)
{
	if (!list_empty(&mm->mmlist))
		return;
	spin_lock(&mmlist_lock);
	if (list_empty(&mm->mmlist))
		list_add(&mm->mmlist, &swap_mmlist);
	spin_unlock(&mmlist_lock);
}

void swap_mm_untrack(struct mm_struct *mm)
{
	if (list_empty(&mm->mmlist))
		return;
	spin_lock(&mmlist_lock);
	// The node must end up pointing to itself: the list_empty tests here and in swap_mm_track read
	// that as "not on the list", which also makes a second untrack harmless.
	list_del_init(&mm->mmlist);
	spin_unlock(&mmlist_lock);
}

// ---- the unuse pass ----

namespace {

// The addresses of one area's swap entries in a VMA, gathered under the table locks and
// worked through afterwards, since bringing a page back sleeps.
struct unuse_scan {
	// The area whose entries are wanted; entries of other areas are passed over.
	unsigned int type;
	unsigned long *addrs;
	// nr addresses are filled in out of room for cap.
	unsigned int nr, cap;
	// Carries an allocation failure out of the walk, since unuse_vma does not look at the walk's
	// own result.
	bool nomem;
};

// Called for each table entry while the table lock is held. It only notes the address; a nonzero
// return ends the walk.
int unuse_pte_entry(u64 *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct unuse_scan *scan = (struct unuse_scan *)walk->private_;
	u64 v = READ_ONCE(*pte);
	if (!pte_is_swap(v) || pte_swp_type(v) != scan->type)
		return 0;
	if (scan->nr == scan->cap) {
		// Room grows by doubling: 64 addresses, then 128, then 256. The allocation is atomic
		// because sleeping is not allowed under the table lock. If krealloc fails, the old array
		// is untouched and still belongs to scan, so unuse_vma frees it.
		unsigned int cap = scan->cap ? scan->cap * 2 : 64;
		unsigned long *n = (unsigned long *)krealloc(scan->addrs, cap * sizeof(*n), GFP_ATOMIC);
		if (!n) {
			scan->nomem = true;
			return -ENOMEM;
		}
		scan->addrs = n;
		scan->cap = cap;
	}
	scan->addrs[scan->nr++] = addr;
	return 0;
}

const struct mm_walk_ops unuse_walk_ops = {.pte_entry = unuse_pte_entry};

// Maps the swapped-in page where the entry was: one count moves from swap entries to
// anonymous pages, and the slot loses the table's reference.
int unuse_pte(struct vm_area_struct *vma, unsigned long addr, swp_entry_t entry, struct page *page)
{
	struct mm_struct *mm = vma->vm_mm;
	struct mem_cgroup *memcg;
	// Charged before the table lock is taken, as a GFP_KERNEL charge may sleep. From here every
	// exit must either cancel the charge or commit it.
	if (mem_cgroup_try_charge(page, mm, GFP_KERNEL, &memcg, false))
		return -ENOMEM;
	spinlock_t *ptl;
	u64 *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte) {
		mem_cgroup_cancel_charge(page, memcg, false);
		return -ENOMEM;
	}
	// The entry was read earlier and the lock has been dropped since, so a fault or an unmap may
	// have replaced it. Then there is nothing left to do here, and that counts as success.
	if (READ_ONCE(*pte) != swp_entry_to_pte(entry)) {
		pte_unmap_unlock(pte, ptl);
		mem_cgroup_cancel_charge(page, memcg, false);
		return 0;
	}
	dec_mm_counter(mm, MM_SWAPENTS);
	inc_mm_counter(mm, MM_ANONPAGES);
	// This reference belongs to the new mapping. The caller still holds its own from the cache
	// lookup and drops it separately.
	get_page(page);
	// Old: the page was not used since it went out.
	set_pte_at(mm, addr, pte, pte_mkold(pfn_pte(page_to_pfn(page), vma->vm_page_prot)));
	page_add_anon_rmap(page, vma, addr, false);
	mem_cgroup_commit_charge(page, memcg, true, false);
	// Done only once the table entry no longer names the slot, and still under the table lock, so
	// nobody can find an entry whose reference is already gone.
	swap_free(entry);
	pte_unmap_unlock(pte, ptl);
	// Active, so that it is not pushed out again at once.
	activate_page(page);
	return 0;
}

// Works in two steps: a walk collects addresses, then each one is looked up again with no lock
// carried over between them. Returns 0 when the collected entries are dealt with, -ENOMEM or -EIO
// at the first failure; the address array is freed either way.
int unuse_vma(struct vm_area_struct *vma, unsigned int type)
{
	struct unuse_scan scan = {type, nullptr, 0, 0, false};
	walk_page_vma(vma, &unuse_walk_ops, &scan);
	int ret = scan.nomem ? -ENOMEM : 0;
	for (unsigned int i = 0; i < scan.nr && !ret; i++) {
		unsigned long addr = scan.addrs[i];
		spinlock_t *ptl;
		u64 *pte = get_locked_pte(vma->vm_mm, addr, &ptl);
		if (!pte) {
			ret = -ENOMEM;
			break;
		}
		// Entries may have changed since the walk, so each is read again. One that is now empty,
		// mapped, or in another area is skipped.
		u64 v = READ_ONCE(*pte);
		pte_unmap_unlock(pte, ptl);
		if (!pte_is_swap(v) || pte_swp_type(v) != type)
			continue;
		swp_entry_t entry = pte_to_swp_entry(v);
		// The cache is tried first, because a page that is already there needs no read from disk.
		struct page *page = lookup_swap_cache(entry, vma, addr);
		if (!page)
			page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, vma, addr, false);
		if (!page) {
			struct swap_info_struct *si = swap_info[type];
			// No page can mean a lost race or a lack of memory. The slot's count tells them apart:
			// a live slot without a page is reported as -ENOMEM.
			unsigned char map = si->swap_map[swp_offset(entry)];
			// Freed or gone bad meanwhile: nothing left to bring back.
			if (!map || map == SWAP_MAP_BAD)
				continue;
			ret = -ENOMEM;
			break;
		}
		// A page being read in stays locked until the read ends, so taking the lock waits for the
		// data and makes the PageUptodate test below meaningful. A failed read gives -EIO, and the
		// table entry stays as it was.
		lock_page(page);
		wait_on_page_writeback(page);
		ret = PageUptodate(page) ? unuse_pte(vma, addr, entry, page) : -EIO;
		// Tries to drop the page from the swap cache, which gives up the cache's hold on the slot.
		// Other tables may still refer to the slot; their turn comes when their own address spaces
		// are visited.
		try_to_free_swap(page);
		unlock_page(page);
		put_page(page);
	}
	kfree(scan.addrs);
	return ret;
}

int unuse_mm(struct mm_struct *mm, unsigned int type)
{
	int ret = 0;
	// Held for reading, so the VMA list cannot change under the loop. Page faults can still run
	// alongside, which is why unuse_vma and unuse_pte check entries again.
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		// A VMA without an anon_vma has no anonymous pages, so it can hold no swap entries of its
		// own. Shared memory is handled by shmem_unuse.
		if (vma->anon_vma) {
			ret = unuse_vma(vma, type);
			if (ret)
				break;
		}
		cond_resched();
	}
	up_read(&mm->mmap_sem);
	return ret;
}

// The next slot at or after *prev + 1 that is in use and not bad.
unsigned int find_next_to_unuse(struct swap_info_struct *si, unsigned int prev)
{
	// Slot 0 is the header and never a result, so 0 can stand for "none left". Starting from prev
	// = 0, the first slot looked at is 1.
	for (unsigned int i = prev + 1; i < si->max; i++) {
		unsigned char count = READ_ONCE(si->swap_map[i]);
		if (count && count != SWAP_MAP_BAD && count != (SWAP_MAP_BAD | SWAP_HAS_CACHE))
			return i;
		if ((i % LATENCY_LIMIT) == 0)
			cond_resched();
	}
	return 0;
}

} // namespace

// Empties an area in repeated passes: shared memory first, then each tracked address space, then
// pages held only by the swap cache. One pass can miss entries that move or appear while it runs,
// so passes go on until inuse_pages reaches 0. A pending signal ends it with -EINTR, and an error
// from a step is returned at once; pages already brought back stay in memory.
int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse)
{
	struct swap_info_struct *si = swap_info[type];
	if (!READ_ONCE(si->inuse_pages))
		return 0;
	if (!frontswap)
		pages_to_unuse = 0;
	for (;;) {
		int retval = shmem_unuse(type, frontswap, &pages_to_unuse);
		if (retval)
			return retval;

		struct mm_struct *prev_mm = nullptr;
		spin_lock(&mmlist_lock);
		struct list_head *p = &swap_mmlist;
		while (READ_ONCE(si->inuse_pages) && !signal_pending(current) && (p = p->next) != &swap_mmlist) {
			struct mm_struct *mm = list_entry(p, struct mm_struct, mmlist);
			// With no users left the address space is already being torn down, and that releases
			// its swap entries without help from here.
			if (!atomic_inc_not_zero(&mm->mm_users))
				continue;
			spin_unlock(&mmlist_lock);
			// The reference on the address space just visited is kept until the next one is taken,
			// because p still points into it while the list lock is dropped. mmput may sleep, so
			// it is called outside the lock.
			if (prev_mm)
				mmput(prev_mm);
			prev_mm = mm;
			retval = unuse_mm(mm, type);
			if (retval) {
				mmput(prev_mm);
				return retval;
			}
			cond_resched();
			spin_lock(&mmlist_lock);
		}
		spin_unlock(&mmlist_lock);
		if (prev_mm)
			mmput(prev_mm);

		// What only the cache still holds.
		unsigned int i = 0;
		// i carries the position from slot to slot, so each pass scans the map once; a result of 0
		// ends it.
		while (READ_ONCE(si->inuse_pages) && !signal_pending(current) && (i = find_next_to_unuse(si, i)) != 0) {
			swp_entry_t entry = swp_entry(type, i);
			struct page *page = find_get_page(swap_address_space(entry), i);
			if (!page)
				continue;
			lock_page(page);
			wait_on_page_writeback(page);
			try_to_free_swap(page);
			unlock_page(page);
			put_page(page);
		}
		// Tested before the signal, so an area that has just been emptied counts as success even
		// if a signal is pending.
		if (!READ_ONCE(si->inuse_pages))
			return 0;
		if (signal_pending(current))
			return -EINTR;
	}
}

// ---- swapon ----

namespace {

// Claims a record for a new area: the first one not in use, or a new one at the end of swap_info.
// With types 0 to 2 known and type 1 switched off, type 1 is reused. The new record is allocated
// before swap_lock is taken because the allocation may sleep; if an old record is reused, the
// spare is freed after unlocking.
struct swap_info_struct *alloc_swap_info(void)
{
	struct swap_info_struct *p = (struct swap_info_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return (struct swap_info_struct *)ERR_PTR(-ENOMEM);
	spin_lock(&swap_lock);
	unsigned int type;
	for (type = 0; type < (unsigned)nr_swapfiles; type++)
		if (!(swap_info[type]->flags & SWP_USED))
			break;
	if (type >= MAX_SWAPFILES) {
		spin_unlock(&swap_lock);
		kfree(p);
		return (struct swap_info_struct *)ERR_PTR(-EPERM);
	}
	struct swap_info_struct *defer = nullptr;
	if (type >= (unsigned)nr_swapfiles) {
		p->type = (signed char)type;
		WRITE_ONCE(swap_info[type], p);
		// Readers check the type against nr_swapfiles, then read the record.
		smp_wmb();
		WRITE_ONCE(nr_swapfiles, nr_swapfiles + 1);
	} else {
		defer = p;
		p = swap_info[type];
	}
	INIT_LIST_HEAD(&p->extents);
	p->nr_extents = 0;
	plist_node_init(&p->list, 0);
	plist_node_init(&p->avail_lists[0], 0);
	// Set while swap_lock is still held: this is what marks the record as taken for a concurrent
	// swapon.
	p->flags = SWP_USED;
	spin_unlock(&swap_lock);
	kfree(defer);
	spin_lock_init(&p->lock);
	spin_lock_init(&p->cont_lock);
	INIT_WORK(&p->discard_work, swap_discard_work);
	return p;
}

// A block device is opened exclusively with p as the holder and switched to page-sized blocks, its
// former block size being kept for later. A regular file only borrows the device of its
// filesystem. SWP_BLKDEV records which case applies, so that the failure path in swapon_file knows
// whether there is a device to give back.
int claim_swapfile(struct swap_info_struct *p, struct inode *inode)
{
	if (S_ISBLK(inode->i_mode)) {
		p->bdev = bdgrab(I_BDEV(inode));
		int error = blkdev_get(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, p);
		if (error < 0) {
			p->bdev = nullptr;
			return error;
		}
		p->old_block_size = p->bdev->bd_block_size;
		error = set_blocksize(p->bdev, PAGE_SIZE);
		if (error < 0)
			return error;
		p->flags |= SWP_BLKDEV;
	} else if (S_ISREG(inode->i_mode)) {
		p->bdev = inode->i_sb->s_bdev;
	}
	return 0;
}

bool swap_discardable(struct swap_info_struct *si)
{
	struct request_queue *q = bdev_get_queue(si->bdev);
	return q && blk_queue_discard(q);
}

// Discards the whole area but the header, at swapon.
int discard_swap(struct swap_info_struct *si)
{
	int err = 0;
	bool first = true;
	struct swap_extent *se;
	list_for_each_entry(se, &si->extents, list) {
		// Extents count in pages and the discard call in 512-byte sectors. With 4 KiB pages the
		// shift is 3, so a first extent at disk page 100 with 5 pages is sectors 800 to 839.
		// Skipping the header page leaves 808 to 839.
		sector_t start_block = se->start_block << (PAGE_SHIFT - 9);
		sector_t nr_blocks = (sector_t)se->nr_pages << (PAGE_SHIFT - 9);
		if (first) {
			first = false;
			start_block += 1 << (PAGE_SHIFT - 9);
			nr_blocks -= 1 << (PAGE_SHIFT - 9);
		}
		// A first extent of a single page holds just the header and leaves nothing to discard.
		if (nr_blocks) {
			err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL, 0);
			if (err)
				break;
		}
		cond_resched();
	}
	return err;
}

} // namespace

namespace {
// Order matters for what the caller sees: bad flags give -EINVAL even to an unprivileged caller.
// The missing list head means swapfile_init did not succeed.
int swapon_allowed(int swap_flags)
{
	if (swap_flags & ~SWAP_FLAGS_VALID)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!swap_avail_heads)
		return -ENOMEM;
	return 0;
}
} // namespace

long ksys_swapon(const char __user *specialfile, int swap_flags)
{
	// Checked here, before the file is opened, and again in swapon_file, which can also be called
	// with a file already open.
	int error = swapon_allowed(swap_flags);
	if (error)
		return error;
	struct filename *name = getname(specialfile);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct file *swap_file = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(swap_file))
		error = (int)PTR_ERR(swap_file);
	else
		error = swapon_file(name->name, swap_file, swap_flags);
	putname(name);
	return error;
}

// Takes over swap_file in every case: it is closed on failure, and on success the area keeps it
// until swapoff. The area is built up step by step while invisible to allocation, and
// enable_swap_info puts it into service last.
int swapon_file(const char *name, struct file *swap_file, int swap_flags)
{
	int error = swapon_allowed(swap_flags);
	if (error) {
		filp_close(swap_file, nullptr);
		return error;
	}
	struct swap_info_struct *p = alloc_swap_info();
	if (IS_ERR(p)) {
		filp_close(swap_file, nullptr);
		return PTR_ERR(p);
	}

	struct address_space *mapping;
	struct inode *inode = nullptr;
	struct page *page = nullptr;
	union swap_header *swap_header;
	unsigned long maxpages;
	unsigned char *swap_map = nullptr;
	struct swap_cluster_info *cluster_info = nullptr;
	sector_t span = 0;
	int nr_extents, prio;
	bool inced_nr_rotate_swap = false;
	unsigned long area_pages;

	p->swap_file = swap_file;
	mapping = swap_file->f_mapping;
	inode = mapping->host;

	error = claim_swapfile(p, inode);
	if (unlikely(error))
		goto bad_swap;

	// Held until the area is in service or has failed, so that two swapons of one file cannot both
	// pass the IS_SWAPFILE test.
	inode_lock(inode);
	if (IS_SWAPFILE(inode)) {
		error = -EBUSY;
		goto bad_swap_unlock_inode;
	}
	if (!mapping->a_ops->readpage) {
		error = -EINVAL;
		goto bad_swap_unlock_inode;
	}
	page = read_mapping_page(mapping, 0, swap_file);
	if (IS_ERR(page)) {
		error = (int)PTR_ERR(page);
		page = nullptr;
		goto bad_swap_unlock_inode;
	}
	swap_header = (union swap_header *)page_address(page);

	area_pages = (unsigned long)(i_size_read(inode) >> PAGE_SHIFT);
	maxpages = read_swap_header(p, swap_header, area_pages, S_ISREG(inode->i_mode));
	if (unlikely(!maxpages)) {
		error = -EINVAL;
		goto bad_swap_unlock_inode;
	}

	swap_map = (unsigned char *)vzalloc(maxpages);
	if (!swap_map) {
		error = -ENOMEM;
		goto bad_swap_unlock_inode;
	}
	if (inode_to_bdi(inode)->capabilities & BDI_CAP_STABLE_WRITES)
		p->flags |= SWP_STABLE_WRITES;
	if (inode_to_bdi(inode)->capabilities & BDI_CAP_SYNCHRONOUS_IO)
		p->flags |= SWP_SYNCHRONOUS_IO;

	if (p->bdev && bdev_get_queue(p->bdev) && blk_queue_nonrot(bdev_get_queue(p->bdev))) {
		p->flags |= SWP_SOLIDSTATE;
		// A random starting slot from 1 to highest_bit, never the header: with highest_bit 1000
		// the remainder is 0 to 999, giving 1 to 1000.
		p->cluster_next = 1 + (unsigned int)(get_random_u32() % p->highest_bit);
		unsigned long nr_cluster = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
		cluster_info = (struct swap_cluster_info *)kvzalloc(nr_cluster * sizeof(*cluster_info), GFP_KERNEL);
		if (!cluster_info) {
			error = -ENOMEM;
			goto bad_swap_unlock_inode;
		}
		for (unsigned long ci = 0; ci < nr_cluster; ci++)
			spin_lock_init(&cluster_info[ci].lock);
		p->percpu_cluster = (struct percpu_cluster __percpu *)__alloc_percpu(sizeof(struct percpu_cluster),
										      alignof(struct percpu_cluster));
		if (!p->percpu_cluster) {
			error = -ENOMEM;
			goto bad_swap_unlock_inode;
		}
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct percpu_cluster *cluster = per_cpu_ptr(p->percpu_cluster, cpu);
			// Each CPU starts with no current cluster.
			cluster->index.flags = CLUSTER_FLAG_NEXT_NULL;
			cluster->index.data = 0;
		}
	} else {
		// Counts areas that are not on a non-rotating device. The local flag lets the failure path
		// take back exactly what was added here.
		atomic_inc(&nr_rotate_swap);
		inced_nr_rotate_swap = true;
	}

	nr_extents = setup_swap_map_and_extents(p, swap_header, swap_map, cluster_info, maxpages, &span);
	if (unlikely(nr_extents < 0)) {
		error = nr_extents;
		goto bad_swap_unlock_inode;
	}

	// Each slot's record of the group its charge belongs to (with swap accounting).
	error = swap_cgroup_swapon(p->type, maxpages);
	if (error)
		goto bad_swap_unlock_inode;

	// With neither ONCE nor PAGES given, both kinds stay on: the whole area now, and freed slots
	// later. Each of the two flags switches the other kind off.
	if (p->bdev && (swap_flags & SWAP_FLAG_DISCARD) && swap_discardable(p)) {
		p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
		if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
			p->flags &= ~SWP_PAGE_DISCARD;
		else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
			p->flags &= ~SWP_AREA_DISCARD;
		if (p->flags & SWP_AREA_DISCARD) {
			int err = discard_swap(p);
			// Discarding is only a help to the device, so a failure is logged and swapon goes on.
			if (unlikely(err))
				pr_err("swapon: discard_swap(%p): %d\n", (void *)p, err);
		}
	}

	error = init_swap_address_space((unsigned)p->type, maxpages);
	if (error)
		goto bad_swap_unlock_inode;

	// The file's blocks must stay where the extents say: no direct writer, no dirty page.
	inode->i_flags |= S_SWAPFILE;
	inode_dio_wait(inode);
	error = filemap_write_and_wait(mapping);
	if (error) {
		inode->i_flags &= ~S_SWAPFILE;
		// The address space was set up just above and is not covered by the shared failure path,
		// so it is undone here.
		exit_swap_address_space((unsigned)p->type);
		goto bad_swap_unlock_inode;
	}

	mutex_lock(&swapon_mutex);
	prio = -1;
	if (swap_flags & SWAP_FLAG_PREFER)
		prio = (swap_flags & SWAP_FLAG_PRIO_MASK) >> SWAP_FLAG_PRIO_SHIFT;
	enable_swap_info(p, prio, swap_map, cluster_info);
	pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
		p->pages << (PAGE_SHIFT - 10), name, p->prio, nr_extents,
		(unsigned long long)span << (PAGE_SHIFT - 10), (p->flags & SWP_SOLIDSTATE) ? "SS" : "",
		(p->flags & SWP_DISCARDABLE) ? "D" : "", (p->flags & SWP_AREA_DISCARD) ? "s" : "",
		(p->flags & SWP_PAGE_DISCARD) ? "c" : "", "");
	mutex_unlock(&swapon_mutex);
	// Counted before the wake-up, so that a woken poller finds the new value.
	atomic_inc(&proc_poll_event);
	wake_up_interruptible(&proc_poll_wait);
	error = 0;
	goto out;

bad_swap_unlock_inode:
	inode_unlock(inode);
bad_swap:
	// Shared by failures at every stage, so each release below has to cope with something that was
	// never set up.
	swap_cgroup_swapoff(p->type);
	free_percpu(p->percpu_cluster);
	p->percpu_cluster = nullptr;
	if (p->bdev && (p->flags & SWP_BLKDEV)) {
		set_blocksize(p->bdev, (int)p->old_block_size);
		blkdev_put(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
	}
	p->bdev = nullptr;
	// The inode is unlocked by now or was never locked; clearing the pointer keeps the code at out
	// from unlocking it again.
	inode = nullptr;
	destroy_swap_extents(p);
	spin_lock(&swap_lock);
	p->swap_file = nullptr;
	// Clearing SWP_USED under swap_lock hands the record back to alloc_swap_info.
	p->flags = 0;
	spin_unlock(&swap_lock);
	vfree(swap_map);
	swap_map = nullptr;
	kvfree(cluster_info);
	cluster_info = nullptr;
	if (inced_nr_rotate_swap)
		atomic_dec(&nr_rotate_swap);
	if (swap_file)
		filp_close(swap_file, nullptr);
out:
	if (page && !IS_ERR(page))
		put_page(page);
	if (inode)
		inode_unlock(inode);
	if (!error)
		enable_swap_slots_cache();
	return error;
}

// ---- swapoff ----

long ksys_swapoff(const char __user *specialfile)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct filename *pathname = getname(specialfile);
	if (IS_ERR(pathname))
		return PTR_ERR(pathname);
	struct file *victim = file_open_name(pathname, O_RDWR | O_LARGEFILE, 0);
	int err = IS_ERR(victim) ? (int)PTR_ERR(victim) : swapoff_file(victim);
	putname(pathname);
	return err;
}

// Takes over victim and closes it on every path. That file is only used to identify the area; the
// area's own file, opened at swapon, is closed separately. If the area cannot be emptied, it goes
// back into service and the error is returned.
int swapoff_file(struct file *victim)
{
	int err;
	if (!capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out_dput;
	}
	{
		struct address_space *mapping = victim->f_mapping;
		struct swap_info_struct *p = nullptr;
		bool found = false;
		spin_lock(&swap_lock);
		plist_for_each_entry(p, &swap_active_head, list) {
			if (p->flags & SWP_WRITEOK) {
				// Compared by mapping and not by path, so another name for the same file, such as
				// a hard link, finds the area too.
				if (p->swap_file->f_mapping == mapping) {
					found = true;
					break;
				}
			}
		}
		spin_unlock(&swap_lock);
		if (!found) {
			err = -EINVAL;
			goto out_dput;
		}
		// Asks whether memory could take in the whole area. A successful check also charges the
		// pages, so they are given back at once; only the answer is wanted.
		if (security_vm_enough_memory_mm(current->mm, (long)p->pages)) {
			err = -ENOMEM;
			goto out_dput;
		}
		vm_unacct_memory((long)p->pages);

		spin_lock(&swap_lock);
		// Off the lists before the unuse pass, or new pages could go out to the area while it is
		// being emptied.
		del_swap_info_lists(p);
		spin_unlock(&swap_lock);

		disable_swap_slots_cache_lock();
		// Bringing everything back can use up memory. While this is set, the OOM killer picks this
		// task first and not a bystander.
		current->signal->oom_flag_origin = true;
		err = try_to_unuse((unsigned)p->type, false, 0);
		current->signal->oom_flag_origin = false;
		if (err) {
			// Back in service as it was.
			reinsert_swap_info(p);
			reenable_swap_slots_cache_unlock();
			goto out_dput;
		}
		reenable_swap_slots_cache_unlock();

		spin_lock(&swap_lock);
		spin_lock(&p->lock);
		// Nothing refers to the slots any more, but a reader may still be looking at the map. The
		// flag turns new readers away, and the RCU wait below lets the earlier ones finish.
		p->flags &= ~SWP_VALID;
		spin_unlock(&p->lock);
		spin_unlock(&swap_lock);
		// Users under RCU are done with the map once this returns.
		synchronize_rcu();
		// Pending discard work has to end before the extents and the map are taken apart.
		flush_work(&p->discard_work);
		destroy_swap_extents(p);
		if (p->flags & SWP_CONTINUED)
			swap_free_cont_pages(p);
		if (!p->bdev || !blk_queue_nonrot(bdev_get_queue(p->bdev)))
			atomic_dec(&nr_rotate_swap);

		mutex_lock(&swapon_mutex);
		spin_lock(&swap_lock);
		spin_lock(&p->lock);
		// Cut running scans short and wait for them to leave.
		p->highest_bit = 0;
		// Running scans are counted in the flag bits from SWP_SCANNING up. Both locks are dropped
		// for each one-tick sleep so that scanners can get in and leave.
		while (p->flags >= SWP_SCANNING) {
			spin_unlock(&p->lock);
			spin_unlock(&swap_lock);
			schedule_timeout_uninterruptible(1);
			spin_lock(&swap_lock);
			spin_lock(&p->lock);
		}
		// The pointers are taken out under the locks and freed after them. swapon_mutex keeps a
		// /proc/swaps reader from meeting a half-cleared record, and one with no swap_map is
		// skipped there.
		struct file *swap_file = p->swap_file;
		unsigned int old_block_size = p->old_block_size;
		p->swap_file = nullptr;
		p->max = 0;
		unsigned char *swap_map = p->swap_map;
		p->swap_map = nullptr;
		struct swap_cluster_info *cluster_info = p->cluster_info;
		p->cluster_info = nullptr;
		spin_unlock(&p->lock);
		spin_unlock(&swap_lock);
		free_percpu(p->percpu_cluster);
		p->percpu_cluster = nullptr;
		mutex_unlock(&swapon_mutex);
		vfree(swap_map);
		kvfree(cluster_info);
		swap_cgroup_swapoff(p->type);
		exit_swap_address_space((unsigned)p->type);

		// mapping belongs to victim, which stays open until out_dput, so the inode remains valid
		// even after the area's own file is closed.
		struct inode *inode = mapping->host;
		if (S_ISBLK(inode->i_mode)) {
			struct block_device *bdev = I_BDEV(inode);
			set_blocksize(bdev, (int)old_block_size);
			blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
		}
		inode_lock(inode);
		inode->i_flags &= ~S_SWAPFILE;
		inode_unlock(inode);
		filp_close(swap_file, nullptr);

		// Reusable by the next swapon.
		spin_lock(&swap_lock);
		// The very last step for the record: until SWP_USED goes, alloc_swap_info cannot hand it
		// out while its parts are still being released.
		p->flags = 0;
		spin_unlock(&swap_lock);
		err = 0;
		atomic_inc(&proc_poll_event);
		wake_up_interruptible(&proc_poll_wait);
	}
out_dput:
	filp_close(victim, nullptr);
	return err;
}

SYSCALL_DEFINE2(swapon, const char __user *, specialfile, int, swap_flags)
{
	return ksys_swapon(specialfile, swap_flags);
}

SYSCALL_DEFINE1(swapoff, const char __user *, specialfile) { return ksys_swapoff(specialfile); }

// ---- /proc/swaps ----

namespace {

struct proc_swaps {
	struct seq_file seq;
	int event;
};

#define SWAP_HEADER_TOKEN ((void *)1)

// Position 0 is the heading and position n is the nth area in use; 3 means the third such record,
// whatever its type. The mutex taken here is held until swap_stop, which seq_file calls even when
// this returns null.
void *swap_start(struct seq_file *swap, loff_t *pos)
{
	mutex_lock(&swapon_mutex);
	loff_t l = *pos;
	if (!l)
		return SWAP_HEADER_TOKEN;
	for (int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];
		smp_rmb();
		if (!(si->flags & SWP_USED) || !si->swap_map)
			continue;
		if (!--l)
			return si;
	}
	return nullptr;
}

void *swap_next(struct seq_file *swap, void *v, loff_t *pos)
{
	// Continues from the type of the record last shown, so no recount is needed; after the heading
	// it starts at type 0.
	int type = v == SWAP_HEADER_TOKEN ? 0 : ((struct swap_info_struct *)v)->type + 1;
	++*pos;
	for (; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];
		smp_rmb();
		if (!(si->flags & SWP_USED) || !si->swap_map)
			continue;
		return si;
	}
	return nullptr;
}

void swap_stop(struct seq_file *swap, void *v) { mutex_unlock(&swapon_mutex); }

int swap_show(struct seq_file *swap, void *v)
{
	if (v == SWAP_HEADER_TOKEN) {
		seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
		return 0;
	}
	struct swap_info_struct *si = (struct swap_info_struct *)v;
	struct file *file = si->swap_file;
	size_t before = swap->count;
	seq_file_path(swap, file, " \t\n\\");
	int len = (int)(swap->count - before);
	// Pads the name to 40 columns: 9 characters are followed by 31 spaces, and a name of 40 or
	// more by one. Sizes are shown in KiB.
	seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
		   S_ISBLK(file_inode(file)->i_mode) ? "partition" : "file\t", si->pages << (PAGE_SHIFT - 10),
		   si->inuse_pages << (PAGE_SHIFT - 10), si->prio);
	return 0;
}

const struct seq_operations swaps_op = {
	.start = swap_start,
	.next = swap_next,
	.stop = swap_stop,
	.show = swap_show,
};

int swaps_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &swaps_op);
	if (ret)
		return ret;
	struct seq_file *seq = (struct seq_file *)file->private_data;
	// Starts from the present count, so a poll reports only changes made after the open.
	seq->poll_event = atomic_read(&proc_poll_event);
	return 0;
}

__poll_t swaps_poll(struct file *file, poll_table *wait)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	// Registered before the counter is compared, so a change that comes in between still wakes the
	// caller.
	poll_wait(file, &proc_poll_wait, wait);
	// Each open file remembers what it has reported: a change shows up once as EPOLLERR and
	// EPOLLPRI, and later polls only say readable until the next one.
	if (seq->poll_event != atomic_read(&proc_poll_event)) {
		seq->poll_event = atomic_read(&proc_poll_event);
		return EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
	}
	return EPOLLIN | EPOLLRDNORM;
}

const struct file_operations proc_swaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = swaps_poll,
	.open = swaps_open,
	.release = seq_release,
};

int procswaps_init(void)
{
	proc_create("swaps", 0, nullptr, &proc_swaps_operations);
	return 0;
}

} // namespace

int swapfile_init(void)
{
	// One memory node: one availability list.
	swap_avail_heads = (struct plist_head *)kmalloc(sizeof(struct plist_head), GFP_KERNEL);
	if (!swap_avail_heads)
		return -ENOMEM;
	plist_head_init(&swap_avail_heads[0]);
	return 0;
}

namespace {
// If the list head cannot be allocated, /proc/swaps is not created, and swapon keeps failing with
// -ENOMEM through swapon_allowed.
int swap_start_up(void)
{
	int err = swapfile_init();
	if (err) {
		pr_emerg("Not enough memory for swap heads, swap is disabled\n");
		return err;
	}
	procswaps_init();
	swap_readahead_sysfs_init();
	return 0;
}
} // namespace
subsys_initcall(swap_start_up);
