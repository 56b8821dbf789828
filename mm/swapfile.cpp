// Swap areas: the usage map and its continuation pages, the slot allocator with its
// 256-slot clusters on non-rotating devices, discard of freed clusters, the extents that
// map slots to disk pages, and the priority lists of enabled areas.
//
// Lock order: swapon_mutex, swap_lock, an area's lock, a cluster's lock; cont_lock nests
// inside the cluster lock; swap_avail_lock is taken with or without an area lock but never
// around a scan.
#include <ombri/swap.h>
#include <ombri/swap_slots.h>
#include <ombri/blkdev.h>
#include <ombri/blk-cgroup.h>
#include <ombri/genhd.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/oom.h>
#include <ombri/pagemap.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sort.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/sysinfo.h>
#include "swap_internal.h"

// Hands out, counts and takes back slots in swap areas, and sets areas up and withdraws them.
// get_swap_pages picks an area from the availability list and lets scan_swap_map_slots claim slots
// as cache-held; duplicates and frees then move the slot's byte in swap_map. A byte that falls to
// no holder goes through the slot cache, and swapcache_free_entries finally clears it, which may
// release its cluster and put a full area back on the availability list. Set-up runs from header
// to map and extents, and then enable_swap_info makes the area visible.
struct swap_info_struct *swap_info[MAX_SWAPFILES];
// Grows only after the matching swap_info record is in place. Readers load this first and the
// record second, with a read barrier between them in swp_swap_info.
int nr_swapfiles;
DEFINE_SPINLOCK(swap_lock);
PLIST_HEAD(swap_active_head);
// Sorted by avail_lists[0].prio, lowest key first. An area leaves when its last slot is claimed
// and returns when swap_range_free finds it was full.
struct plist_head *swap_avail_heads;
DEFINE_SPINLOCK(swap_avail_lock);
// Slots not yet promised to a caller. get_swap_pages subtracts before it scans, and the value may
// go below zero while an area with used slots is being withdrawn, so readers must test for <= 0.
atomic_long_t nr_swap_pages;
unsigned long total_swap_pages;
// The last automatic priority given out. It drops by one for each area enabled without an explicit
// priority and rises by one when such an area is withdrawn.
int least_priority;
atomic_t nr_rotate_swap;
DEFINE_MUTEX(swapon_mutex);

namespace {

const char Bad_file[] = "Bad swap file entry ";
const char Unused_file[] = "Unused swap file entry ";
const char Bad_offset[] = "Bad swap offset entry ";
const char Unused_offset[] = "Unused swap offset entry ";

// How __try_to_reclaim_swap may free a cached page: regardless, only when unmapped, or
// when the group's swap is full.
constexpr int TTRS_ANYWAY = 1, TTRS_UNMAPPED = 2, TTRS_FULL = 4;

// Strips the cache bit only: COUNT_CONTINUED stays in the result, so a continued count comes back
// non-zero but is not the full number of references.
unsigned char swap_count(unsigned char ent) { return ent & ~SWAP_HAS_CACHE; }

// ---- cluster records ----

unsigned int cluster_count(const struct swap_cluster_info *ci) { return ci->data; }
void cluster_set_count(struct swap_cluster_info *ci, unsigned int c) { ci->data = c; }
void cluster_set_count_flag(struct swap_cluster_info *ci, unsigned int c, unsigned int f)
{
	ci->flags = f;
	ci->data = c;
}
// data has two meanings: the number of used slots while the cluster is in use, and the index of
// the next cluster while it sits on a list. Read it as one or the other according to where the
// cluster is.
unsigned int cluster_next(const struct swap_cluster_info *ci) { return ci->data; }
bool cluster_is_free(const struct swap_cluster_info *ci) { return ci->flags & CLUSTER_FLAG_FREE; }
bool cluster_is_null(const struct swap_cluster_info *ci) { return ci->flags & CLUSTER_FLAG_NEXT_NULL; }
void cluster_set_null(struct swap_cluster_info *ci)
{
	ci->flags = CLUSTER_FLAG_NEXT_NULL;
	ci->data = 0;
}

void cluster_list_init(struct swap_cluster_list *list)
{
	cluster_set_null(&list->head);
	cluster_set_null(&list->tail);
}
bool cluster_list_empty(const struct swap_cluster_list *list) { return cluster_is_null(&list->head); }
unsigned int cluster_list_first(const struct swap_cluster_list *list) { return cluster_next(&list->head); }

// Singly linked by index through the data fields. Both ends of an empty list carry the null flag,
// so the first cluster must be written to head and tail alike.
void cluster_list_add_tail(struct swap_cluster_list *list, struct swap_cluster_info *ci, unsigned int idx)
{
	if (cluster_list_empty(list)) {
		cluster_set_count_flag(&list->head, idx, 0);
		cluster_set_count_flag(&list->tail, idx, 0);
		return;
	}
	unsigned int tail = cluster_next(&list->tail);
	struct swap_cluster_info *ci_tail = ci + tail;
	// The caller may hold the lock of the cluster being added, never the tail's.
	spin_lock(&ci_tail->lock);
	// Only data is written, so the old tail keeps its flags; a cluster on the free list stays
	// marked free.
	ci_tail->data = idx;
	spin_unlock(&ci_tail->lock);
	cluster_set_count_flag(&list->tail, idx, 0);
}

// The list must not be empty: a null head holds data 0, which would be taken for cluster 0.
unsigned int cluster_list_del_first(struct swap_cluster_list *list, struct swap_cluster_info *ci)
{
	unsigned int idx = cluster_next(&list->head);
	// Head equal to tail means one cluster. Its data may be stale, since nothing was ever linked
	// behind it, so the list is emptied without following it.
	if (cluster_next(&list->tail) == idx) {
		cluster_set_null(&list->head);
		cluster_set_null(&list->tail);
	} else {
		cluster_set_count_flag(&list->head, cluster_next(&ci[idx]), 0);
	}
	return idx;
}

// Returns null for an area without clusters, where the caller must already hold the area lock.
// With 256 slots to a cluster, offset 600 locks cluster 2.
struct swap_cluster_info *lock_cluster(struct swap_info_struct *si, unsigned long offset)
{
	struct swap_cluster_info *ci = si->cluster_info;
	if (ci) {
		ci += offset / SWAPFILE_CLUSTER;
		spin_lock(&ci->lock);
	}
	return ci;
}
void unlock_cluster(struct swap_cluster_info *ci)
{
	if (ci)
		spin_unlock(&ci->lock);
}
// Areas without clusters guard their map with the area lock.
struct swap_cluster_info *lock_cluster_or_swap_info(struct swap_info_struct *si, unsigned long offset)
{
	struct swap_cluster_info *ci = lock_cluster(si, offset);
	if (!ci)
		spin_lock(&si->lock);
	return ci;
}
void unlock_cluster_or_swap_info(struct swap_info_struct *si, struct swap_cluster_info *ci)
{
	if (ci)
		unlock_cluster(ci);
	else
		spin_unlock(&si->lock);
}

// ---- discard ----

void discard_swap_cluster(struct swap_info_struct *si, pgoff_t start_page, pgoff_t nr_pages)
{
	struct swap_extent *se;
	// A cluster may span several extents, which are kept in slot order, so one pass is enough. For
	// slots 512 to 767 with an extent ending at slot 599, the first discard covers 88 pages and
	// the next one starts at 600 with the remaining 168.
	list_for_each_entry(se, &si->extents, list) {
		if (!nr_pages)
			break;
		if (start_page < se->start_page || start_page >= se->start_page + se->nr_pages)
			continue;
		pgoff_t in = start_page - se->start_page;
		pgoff_t n = se->nr_pages - in;
		if (n > nr_pages)
			n = nr_pages;
		// Extents count in pages and the block layer in 512-byte sectors, hence the shift; with
		// 4096-byte pages, page 10 becomes sector 80.
		sector_t start_block = (se->start_block + in) << (PAGE_SHIFT - 9);
		blkdev_issue_discard(si->bdev, start_block, n << (PAGE_SHIFT - 9), GFP_NOIO, 0);
		start_page += n;
		nr_pages -= n;
	}
}

void swap_cluster_schedule_discard(struct swap_info_struct *si, unsigned int idx)
{
	// Bad until discarded: no scan hands these slots out meanwhile.
	memset(si->swap_map + idx * SWAPFILE_CLUSTER, SWAP_MAP_BAD, SWAPFILE_CLUSTER);
	// The list links are guarded by the area lock, so the caller holds that as well as the lock of
	// the cluster being queued.
	cluster_list_add_tail(&si->discard_clusters, si->cluster_info, idx);
	schedule_work(&si->discard_work);
}

void __free_cluster(struct swap_info_struct *si, unsigned long idx)
{
	struct swap_cluster_info *ci = si->cluster_info;
	// The flag is what makes inc_cluster_info_page take the cluster off the list when its first
	// slot is claimed.
	ci[idx].flags = CLUSTER_FLAG_FREE;
	cluster_list_add_tail(&si->free_clusters, ci, (unsigned int)idx);
}

// Area lock held; dropped around each discard.
void swap_do_scheduled_discard(struct swap_info_struct *si)
{
	struct swap_cluster_info *info = si->cluster_info;
	while (!cluster_list_empty(&si->discard_clusters)) {
		// Unlinked before the lock is dropped, so a second caller arriving during the discard
		// takes a different cluster.
		unsigned int idx = cluster_list_del_first(&si->discard_clusters, info);
		spin_unlock(&si->lock);
		discard_swap_cluster(si, (pgoff_t)idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER);
		spin_lock(&si->lock);
		struct swap_cluster_info *ci = lock_cluster(si, (unsigned long)idx * SWAPFILE_CLUSTER);
		// Listing the cluster and clearing its bad marks happen under the same area lock, so no
		// allocator sees a free cluster whose slots still look taken.
		__free_cluster(si, idx);
		memset(si->swap_map + idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
		unlock_cluster(ci);
	}
}

// Takes a cluster into use with a count of 0, which the caller then raises. It can only unlink the
// head of the free list, so idx has to be the first entry; scan_swap_map_ssd_cluster_conflict
// exists to ensure that.
void alloc_cluster(struct swap_info_struct *si, unsigned long idx)
{
	struct swap_cluster_info *ci = si->cluster_info;
	if (cluster_list_first(&si->free_clusters) != idx)
		WARN_ON_ONCE(1);
	cluster_list_del_first(&si->free_clusters, ci);
	cluster_set_count_flag(ci + idx, 0, 0);
}

void free_cluster(struct swap_info_struct *si, unsigned long idx)
{
	// Both flags must be set. An area being switched off has lost SWP_WRITEOK, so its emptied
	// clusters go straight to the free list without a discard.
	if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
		swap_cluster_schedule_discard(si, (unsigned int)idx);
		return;
	}
	__free_cluster(si, idx);
}

// Counts one more used slot in the cluster. During set-up no cluster is flagged free yet, so the
// calls made there only raise the count and do not touch the free list.
void inc_cluster_info_page(struct swap_info_struct *p, struct swap_cluster_info *cluster_info, unsigned long page_nr)
{
	unsigned long idx = page_nr / SWAPFILE_CLUSTER;
	if (!cluster_info)
		return;
	if (cluster_is_free(&cluster_info[idx]))
		alloc_cluster(p, idx);
	cluster_set_count(&cluster_info[idx], cluster_count(&cluster_info[idx]) + 1);
}

void dec_cluster_info_page(struct swap_info_struct *p, struct swap_cluster_info *cluster_info, unsigned long page_nr)
{
	unsigned long idx = page_nr / SWAPFILE_CLUSTER;
	if (!cluster_info)
		return;
	// The count must be at least 1 here. Header, bad and past-the-end slots were counted at set-up
	// and are not given back, so a cluster holding one of them does not reach 0.
	cluster_set_count(&cluster_info[idx], cluster_count(&cluster_info[idx]) - 1);
	if (cluster_count(&cluster_info[idx]) == 0)
		free_cluster(p, idx);
}

// Another CPU's pending cluster is flagged free but is not the list's first: this CPU
// leaves its own cluster and looks for a new one.
bool scan_swap_map_ssd_cluster_conflict(struct swap_info_struct *si, unsigned long offset)
{
	offset /= SWAPFILE_CLUSTER;
	// Claiming a slot in such a cluster would make alloc_cluster unlink the wrong one, as it
	// removes the head. A free cluster that is the head is no conflict, even if several CPUs have
	// adopted it.
	bool conflict = !cluster_list_empty(&si->free_clusters) && offset != cluster_list_first(&si->free_clusters) &&
			cluster_is_free(&si->cluster_info[offset]);
	if (!conflict)
		return false;
	struct percpu_cluster *percpu_cluster = this_cpu_ptr(si->percpu_cluster);
	cluster_set_null(&percpu_cluster->index);
	return true;
}

// The next free slot of this CPU's cluster, adopting a new cluster as needed.
bool scan_swap_map_try_ssd_cluster(struct swap_info_struct *si, unsigned long *offset, unsigned long *scan_base)
{
	struct percpu_cluster *cluster;
	for (;;) {
		// Fetched again on every round, because the discard below drops the area lock and the task
		// may go on running on another CPU.
		cluster = this_cpu_ptr(si->percpu_cluster);
		if (cluster_is_null(&cluster->index)) {
			if (!cluster_list_empty(&si->free_clusters)) {
				// Adopted but left on the free list; it is unlinked when its first slot is
				// claimed. If the head is cluster 3, next becomes 768 and the search runs up to
				// 1023.
				cluster->index = si->free_clusters.head;
				cluster->next = cluster_next(&cluster->index) * SWAPFILE_CLUSTER;
			} else if (!cluster_list_empty(&si->discard_clusters)) {
				// No free cluster but some waiting for discard: do the discards now rather than
				// give up. The lock was dropped meanwhile, so the scan position is reloaded from
				// the area and the choice starts again.
				swap_do_scheduled_discard(si);
				*scan_base = *offset = si->cluster_next;
				continue;
			} else {
				return false;
			}
		}
		unsigned long tmp = cluster->next;
		unsigned long max = (unsigned long)(cluster_next(&cluster->index) + 1) * SWAPFILE_CLUSTER;
		// The last cluster can reach past the end of the area, where swap_map has no entries to
		// look at.
		if (max > si->max)
			max = si->max;
		if (tmp >= max) {
			cluster_set_null(&cluster->index);
			continue;
		}
		// Taken for a steady view of the map only. It is released before the slot is claimed, so
		// the caller must test the slot again.
		struct swap_cluster_info *ci = lock_cluster(si, tmp);
		while (tmp < max && si->swap_map[tmp])
			tmp++;
		unlock_cluster(ci);
		if (tmp >= max) {
			cluster_set_null(&cluster->index);
			continue;
		}
		// Moves past the slot even though it is not claimed yet; if the caller loses it, the next
		// search simply goes on from there.
		cluster->next = (unsigned int)tmp + 1;
		*offset = tmp;
		*scan_base = tmp;
		return true;
	}
}

// ---- the availability lists ----

void __del_from_avail_list(struct swap_info_struct *p) { plist_del(&p->avail_lists[0], &swap_avail_heads[0]); }

void del_from_avail_list(struct swap_info_struct *p)
{
	spin_lock(&swap_avail_lock);
	__del_from_avail_list(p);
	spin_unlock(&swap_avail_lock);
}

void add_to_avail_list(struct swap_info_struct *p)
{
	spin_lock(&swap_avail_lock);
	WARN_ON(!plist_node_empty(&p->avail_lists[0]));
	plist_add(&p->avail_lists[0], &swap_avail_heads[0]);
	spin_unlock(&swap_avail_lock);
}

// Called with the area lock held, after the map byte is set. nr_swap_pages is not touched, because
// get_swap_pages has already subtracted its whole goal.
void swap_range_alloc(struct swap_info_struct *si, unsigned long offset, unsigned int nr_entries)
{
	unsigned long end = offset + nr_entries - 1;
	if (offset == si->lowest_bit)
		si->lowest_bit += nr_entries;
	// The two bounds are loose limits: they move only when the claimed range touches them, so
	// slots just inside a bound may well be in use.
	if (end == si->highest_bit)
		WRITE_ONCE(si->highest_bit, si->highest_bit - nr_entries);
	si->inuse_pages += nr_entries;
	// highest_bit 0 is the mark for a full area. Slot 0 is the header and is not handed out, so 0
	// cannot be a real upper bound.
	if (si->inuse_pages == si->pages) {
		si->lowest_bit = si->max;
		si->highest_bit = 0;
		del_from_avail_list(si);
	}
}

void swap_range_free(struct swap_info_struct *si, unsigned long offset, unsigned int nr_entries)
{
	unsigned long begin = offset, end = offset + nr_entries - 1;
	if (offset < si->lowest_bit)
		si->lowest_bit = (unsigned int)offset;
	if (end > si->highest_bit) {
		// Read before highest_bit is overwritten, since 0 there is the only sign that the area had
		// left the availability list. Adding it again without that test would link it twice.
		bool was_full = !si->highest_bit;
		WRITE_ONCE(si->highest_bit, (unsigned int)end);
		if (was_full && (si->flags & SWP_WRITEOK))
			add_to_avail_list(si);
	}
	atomic_long_add(nr_entries, &nr_swap_pages);
	si->inuse_pages -= nr_entries;
	void (*notify)(struct block_device *, unsigned long) = nullptr;
	// The driver learns of each freed slot, if it has a hook for that, so it can drop whatever it
	// keeps for the slot.
	if ((si->flags & SWP_BLKDEV) && si->bdev->bd_disk)
		notify = si->bdev->bd_disk->fops->swap_slot_free_notify;
	for (offset = begin; offset <= end; offset++)
		if (notify)
			notify(si->bdev, offset);
}

// ---- the slot scan ----

int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset, int flags);

int scan_swap_map_slots(struct swap_info_struct *si, unsigned char usage, int nr, swp_entry_t slots[])
{
	// Entered and left with the area lock held, though the lock may be dropped in between. It
	// claims up to nr slots with the given usage and returns how many it got, 0 if none.
	unsigned long offset, scan_base, last_in_cluster;
	struct swap_cluster_info *ci;
	int latency_ration = LATENCY_LIMIT;
	int n_ret = 0;

	if (nr > SWAP_BATCH)
		nr = SWAP_BATCH;
	// Added and later subtracted, not or-ed, so that it counts the scans under way: several may
	// overlap because the lock is dropped while scanning.
	si->flags += SWP_SCANNING;
	scan_base = offset = si->cluster_next;

	if (si->cluster_info) {
		if (scan_swap_map_try_ssd_cluster(si, &offset, &scan_base))
			goto checks;
		goto scan;
	}
	// Without clusters, cluster_nr counts the slots left in the current run. The decrement past 0
	// leaves it non-zero, so another caller arriving while the lock is down does not start the
	// same search for a run.
	if (unlikely(!si->cluster_nr--)) {
		// Fewer than 256 free slots in the whole area cannot hold a free run of 256, so the search
		// is skipped and allocation goes on from cluster_next.
		if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
			si->cluster_nr = SWAPFILE_CLUSTER - 1;
			goto checks;
		}
		spin_unlock(&si->lock);
		// A run of 256 free slots near the start keeps the used span and the seeks small.
		scan_base = offset = si->lowest_bit;
		last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
		// A used slot moves the goal to 256 slots further on. Starting at slot 1 the goal is 256;
		// if slot 10 is used it becomes 266, and reaching 266 proves 11 to 266 free, so offset
		// goes back by 255 to 11. The map is read unlocked, so the checks below still decide.
		for (; last_in_cluster <= si->highest_bit; offset++) {
			if (si->swap_map[offset]) {
				last_in_cluster = offset + SWAPFILE_CLUSTER;
			} else if (offset == last_in_cluster) {
				spin_lock(&si->lock);
				offset -= SWAPFILE_CLUSTER - 1;
				si->cluster_next = (unsigned int)offset;
				si->cluster_nr = SWAPFILE_CLUSTER - 1;
				goto checks;
			}
			if (unlikely(--latency_ration < 0)) {
				cond_resched();
				latency_ration = LATENCY_LIMIT;
			}
		}
		// No free run was found: go back to where the search started and take single slots, with a
		// new ration of 255 before the next search.
		offset = scan_base;
		spin_lock(&si->lock);
		si->cluster_nr = SWAPFILE_CLUSTER - 1;
	}

checks:
	if (si->cluster_info) {
		// Repeated because each newly adopted cluster may in turn be claimed by another CPU
		// whenever the lock is dropped. Slots already collected are returned rather than risked on
		// a longer search.
		while (scan_swap_map_ssd_cluster_conflict(si, offset)) {
			if (n_ret)
				goto done;
			if (!scan_swap_map_try_ssd_cluster(si, &offset, &scan_base))
				goto scan;
		}
	}
	// Everything from here is tested again on each return to checks, because the area may have
	// been switched off or filled while the lock was down.
	if (!(si->flags & SWP_WRITEOK))
		goto no_page;
	if (!si->highest_bit)
		goto no_page;
	// The starting point ran past the last possibly free slot: wrap around to the low end.
	if (offset > si->highest_bit)
		scan_base = offset = si->lowest_bit;

	ci = lock_cluster(si, offset);
	// Swap more than half full: a slot only the cache holds is worth taking back.
	if (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
		unlock_cluster(ci);
		// Reclaim looks up and locks the page and may free the slot, so it runs with neither the
		// cluster lock nor the area lock held.
		spin_unlock(&si->lock);
		int swap_was_freed = __try_to_reclaim_swap(si, offset, TTRS_ANYWAY);
		spin_lock(&si->lock);
		if (swap_was_freed)
			goto checks;
		goto scan;
	}
	if (si->swap_map[offset]) {
		unlock_cluster(ci);
		// With nothing collected yet a full scan is worth its cost. With part of the batch in
		// hand, the short result is returned instead.
		if (!n_ret)
			goto scan;
		goto done;
	}
	// Byte, cluster count and bounds change under one hold of the area lock, so they agree for the
	// next allocator.
	si->swap_map[offset] = usage;
	inc_cluster_info_page(si, si->cluster_info, offset);
	unlock_cluster(ci);
	swap_range_alloc(si, offset, 1);
	si->cluster_next = (unsigned int)offset + 1;
	slots[n_ret++] = swp_entry((unsigned long)si->type, offset);

	if (n_ret == nr || offset >= si->highest_bit)
		goto done;
	// The same ration that paces the scans also limits the batch, so the area lock is not held for
	// long.
	if (unlikely(--latency_ration < 0))
		goto done;
	if (si->cluster_info) {
		if (scan_swap_map_try_ssd_cluster(si, &offset, &scan_base))
			goto checks;
		goto done;
	}
	++offset;
	// The rotating case extends the batch only into the directly following slot, and only while
	// the current run has slots left, which keeps a batch contiguous on disk.
	if (si->cluster_nr && !si->swap_map[offset]) {
		--si->cluster_nr;
		goto checks;
	}
done:
	si->flags -= SWP_SCANNING;
	return n_ret;

scan:
	spin_unlock(&si->lock);
	// Upwards from the slot after offset to highest_bit, then from lowest_bit up to the scan
	// base: the first slot that is free, or only cached while swap is more than half full.
	{
		auto takeable = [si](unsigned long at) {
			return !si->swap_map[at] || (vm_swap_full() && si->swap_map[at] == SWAP_HAS_CACHE);
		};
		// With the scan starting at slot 100, lowest_bit 10 and highest_bit 500, the first pass
		// covers 101 to 500 and the second 10 to 99. Slot 100 itself has just been found taken.
		unsigned long from[2] = {offset + 1, si->lowest_bit};
		unsigned long to[2] = {(unsigned long)READ_ONCE(si->highest_bit) + 1, scan_base};
		for (int pass = 0; pass < 2; pass++) {
			for (offset = from[pass]; offset < to[pass]; offset++) {
				if (takeable(offset)) {
					// The find was made without the lock, so it is only a candidate; checks tests
					// it again and may send the scan on from this offset.
					spin_lock(&si->lock);
					goto checks;
				}
				if (unlikely(--latency_ration < 0)) {
					cond_resched();
					latency_ration = LATENCY_LIMIT;
				}
			}
		}
	}
	spin_lock(&si->lock);
no_page:
	// Reached with the lock held again, both after a fruitless scan and when the area turned out
	// to be full or not writable.
	si->flags -= SWP_SCANNING;
	return n_ret;
}

// ---- validation ----

struct swap_info_struct *__swap_info_get(swp_entry_t entry)
{
	// A zero entry is refused silently, while every other refusal logs its reason. A success says
	// only that the offset lies inside a used area, not that the slot is in use.
	if (!entry.val)
		return nullptr;
	struct swap_info_struct *p = swp_swap_info(entry);
	const char *why = Bad_file;
	if (!p)
		goto bad;
	why = Unused_file;
	if (!(p->flags & SWP_USED))
		goto bad;
	why = Bad_offset;
	if (swp_offset(entry) >= p->max)
		goto bad;
	return p;
bad:
	pr_err("swap_info_get: %s%08lx\n", why, entry.val);
	return nullptr;
}

struct swap_info_struct *_swap_info_get(swp_entry_t entry)
{
	struct swap_info_struct *p = __swap_info_get(entry);
	if (!p)
		return nullptr;
	// A zero byte means the slot is free, so a caller that still names it has lost track of its
	// reference.
	if (!p->swap_map[swp_offset(entry)]) {
		pr_err("swap_info_get: %s%08lx\n", Unused_offset, entry.val);
		return nullptr;
	}
	return p;
}

// ---- continuation digits ----

struct list_head *cont_head(struct swap_info_struct *si, pgoff_t offset)
{
	if (!si->cont_lists)
		return nullptr;
	// One list serves PAGE_SIZE slots, and each page on it holds one more digit for all of them.
	// The array starts zeroed, so a null next marks a list that was never set up, which list_empty
	// alone would not recognise.
	struct list_head *head = &si->cont_lists[offset / PAGE_SIZE];
	if (!head->next || list_empty(head))
		return nullptr;
	return head;
}

unsigned char *digit_of(struct page *page, pgoff_t offset)
{
	// One byte per slot: with 4096-byte pages, slot 5000 belongs to list 1 and byte 904 of each
	// page there.
	return (unsigned char *)page_address(page) + offset % PAGE_SIZE;
}

// Carries into or borrows from the continuation digits of a slot whose map count is
// SWAP_MAP_MAX (incrementing) or 0 (decrementing) with COUNT_CONTINUED: whether the count
// changed (incrementing) or digits remain (decrementing).
bool swap_count_continued(struct swap_info_struct *si, pgoff_t offset, unsigned char count)
{
	struct list_head *head = cont_head(si, offset);
	if (!head)
		return false;
	// The digit pages are shared by many clusters, so the cluster lock does not cover list changes
	// made on behalf of a neighbouring slot.
	spin_lock(&si->cont_lock);
	bool ret;
	if ((count & ~COUNT_CONTINUED) == SWAP_MAP_MAX) {
		// Incrementing: like adding 1 to 999. Find the first digit with room; no page for
		// it fails before anything changes.
		struct page *page = list_first_entry(head, struct page, lru);
		if (!(count & COUNT_CONTINUED)) {
			// The first carry: the first digit goes from 0 to 1.
			*digit_of(page, offset) = 1;
			ret = true;
			goto out;
		}
		struct page *p = page;
		for (;;) {
			unsigned char d = *digit_of(p, offset);
			if ((d & ~COUNT_CONTINUED) != SWAP_CONT_MAX)
				break;
			// The topmost page is full as well. Nothing has been written yet, so the caller can
			// add a page and repeat the whole increment.
			if (p->lru.next == head) {
				ret = false;
				goto out;
			}
			p = list_next_entry(p, lru);
			if (!(d & COUNT_CONTINUED))
				break; // the chain ends: p takes a new digit
		}
		// Every full digit before p becomes 0 and points on; p's digit grows by one.
		for (struct page *q = page; q != p; q = list_next_entry(q, lru))
			*digit_of(q, offset) = COUNT_CONTINUED;
		unsigned char *d = digit_of(p, offset);
		*d = (unsigned char)((*d & COUNT_CONTINUED) | ((*d & ~COUNT_CONTINUED) + 1));
		ret = true;
	} else {
		// Decrementing: borrow from the first non-zero digit; zeros before it become full.
		struct page *page = list_first_entry(head, struct page, lru);
		struct page *p = page, *prev = nullptr;
		for (;;) {
			unsigned char d = *digit_of(p, offset);
			if (d & ~COUNT_CONTINUED)
				break;
			if (!(d & COUNT_CONTINUED) || p->lru.next == head) {
				// No digit to borrow from: the count was wrong.
				WARN_ON_ONCE(1);
				ret = false;
				goto out;
			}
			prev = p;
			p = list_next_entry(p, lru);
		}
		for (struct page *q = page; q != p; q = list_next_entry(q, lru))
			*digit_of(q, offset) = SWAP_CONT_MAX | COUNT_CONTINUED;
		unsigned char *d = digit_of(p, offset);
		*d = (unsigned char)((*d & COUNT_CONTINUED) | ((*d & ~COUNT_CONTINUED) - 1));
		// A last digit gone to 0 ends the chain one digit earlier.
		if (*d == 0 && prev)
			*digit_of(prev, offset) &= ~COUNT_CONTINUED;
		// False sends the map byte back to plain SWAP_MAP_MAX. Example: for SWAP_MAP_MAX + 1
		// references the map holds 0 and the first digit 1; the borrow makes the digit 0 with no
		// flag, so no digits remain. A digit of 0 that still has COUNT_CONTINUED means higher
		// digits exist.
		ret = *digit_of(page, offset) != 0;
	}
out:
	spin_unlock(&si->cont_lock);
	return ret;
}

void free_swap_count_continuations(struct swap_info_struct *si)
{
	if (!si->cont_lists)
		return;
	// max must still have the value it had when the array was allocated, as it gives the array's
	// length.
	for (unsigned long i = 0; i < DIV_ROUND_UP(si->max, PAGE_SIZE); i++) {
		struct list_head *head = &si->cont_lists[i];
		while (head->next && !list_empty(head)) {
			struct page *page = list_first_entry(head, struct page, lru);
			list_del(&page->lru);
			__free_page(page);
		}
	}
	kfree(si->cont_lists);
	si->cont_lists = nullptr;
}

// ---- references ----

int __swap_duplicate(swp_entry_t entry, unsigned char usage)
{
	// Adds one holder. Returns -EINVAL for a vanished area or a count that cannot grow, -ENOENT
	// for a bad or unused slot, -EEXIST when the cache bit is already taken, and -ENOMEM when the
	// carry needs another continuation page.
	struct swap_info_struct *p = get_swap_device(entry);
	if (!p)
		return -EINVAL;
	pgoff_t offset = swp_offset(entry);
	struct swap_cluster_info *ci = lock_cluster_or_swap_info(p, offset);
	unsigned char count = p->swap_map[offset];
	int err = 0;
	if (unlikely(swap_count(count) == SWAP_MAP_BAD)) {
		err = -ENOENT;
		goto unlock_out;
	}
	{
		unsigned char has_cache = count & SWAP_HAS_CACHE;
		count &= ~SWAP_HAS_CACHE;
		// The cache bit can be claimed only on a slot that somebody references, and by one caller
		// at a time; the loser sees -EEXIST.
		if (usage == SWAP_HAS_CACHE) {
			if (!has_cache && count)
				has_cache = SWAP_HAS_CACHE;
			else if (has_cache)
				err = -EEXIST;
			else
				err = -ENOENT;
		} else if (count || has_cache) {
			// Below the limit the byte just grows. At the limit one unit is carried into the
			// digits and the byte restarts at 0 with COUNT_CONTINUED. The shmem mark lies above
			// the limit and is refused.
			if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX)
				count = (unsigned char)(count + usage);
			else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX)
				err = -EINVAL;
			else if (swap_count_continued(p, offset, count))
				count = COUNT_CONTINUED;
			else
				err = -ENOMEM;
		} else {
			err = -ENOENT;
		}
		// Written on the error paths too, which is harmless: they leave both parts as they were
		// read.
		p->swap_map[offset] = count | has_cache;
	}
unlock_out:
	unlock_cluster_or_swap_info(p, ci);
	put_swap_device(p);
	return err;
}

// Drops one holder under the slot's lock. The return value is what remains, so 0 means the caller
// has to pass the slot on to the slot cache, even though the map itself then shows the cache bit.
unsigned char __swap_entry_free_locked(struct swap_info_struct *p, unsigned long offset, unsigned char usage)
{
	unsigned char count = p->swap_map[offset];
	unsigned char has_cache = count & SWAP_HAS_CACHE;
	count &= ~SWAP_HAS_CACHE;
	if (usage == SWAP_HAS_CACHE) {
		WARN_ON_ONCE(!has_cache);
		has_cache = 0;
	} else if (count == SWAP_MAP_SHMEM) {
		// A shmem slot carries a fixed mark instead of a count, so a single release ends it.
		count = 0;
	} else if ((count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
		// The byte's own part is 0 and the rest is in the digits: borrow one unit, which refills
		// the byte to SWAP_MAP_MAX, flagged as continued only if digits remain.
		if (count == COUNT_CONTINUED)
			count = swap_count_continued(p, offset, count) ? SWAP_MAP_MAX | COUNT_CONTINUED : SWAP_MAP_MAX;
		else
			count--;
	}
	usage = count | has_cache;
	// A slot nobody holds any more is parked as cache-only until the slot cache returns it.
	p->swap_map[offset] = usage ? usage : SWAP_HAS_CACHE;
	return usage;
}

unsigned char __swap_entry_free(struct swap_info_struct *p, swp_entry_t entry, unsigned char usage)
{
	unsigned long offset = swp_offset(entry);
	struct swap_cluster_info *ci = lock_cluster_or_swap_info(p, offset);
	usage = __swap_entry_free_locked(p, offset, usage);
	unlock_cluster_or_swap_info(p, ci);
	if (!usage)
		free_swap_slot(entry);
	return usage;
}

// The final step for a parked slot. The caller holds the area lock, which the free lists, the
// bounds and inuse_pages rely on.
void swap_entry_free(struct swap_info_struct *p, swp_entry_t entry)
{
	unsigned long offset = swp_offset(entry);
	struct swap_cluster_info *ci = lock_cluster(p, offset);
	WARN_ON_ONCE(p->swap_map[offset] != SWAP_HAS_CACHE);
	// Cleared before the cluster count drops: the last slot out may mark the whole cluster bad for
	// its discard, and a later store of 0 would open this slot to the scan too early.
	p->swap_map[offset] = 0;
	dec_cluster_info_page(p, p->cluster_info, offset);
	unlock_cluster(ci);
	mem_cgroup_uncharge_swap(entry, 1);
	swap_range_free(p, offset, 1);
}

// Compares the area only. The order of slots within one area does not matter to the caller.
int swp_entry_cmp(const void *ent1, const void *ent2)
{
	const swp_entry_t *e1 = (const swp_entry_t *)ent1, *e2 = (const swp_entry_t *)ent2;
	return (int)swp_type(*e1) - (int)swp_type(*e2);
}

bool page_swapped(struct page *page)
{
	swp_entry_t entry = {page_private(page)};
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si)
		return false;
	// One unlocked byte read suffices, since only zero or non-zero matters; continued counts keep
	// their flag and so read as non-zero.
	bool ret = swap_count(si->swap_map[swp_offset(entry)]) != 0;
	put_swap_device(si);
	return ret;
}

} // namespace

namespace {
int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset, int flags)
{
	swp_entry_t entry = swp_entry((unsigned long)si->type, offset);
	struct page *page = find_get_page(swap_address_space(entry), offset);
	if (!page)
		return 0;
	int ret = 0;
	// Only tried: a page somebody else has locked is left alone and 0 is returned. The reference
	// from the lookup keeps the page alive until put_page.
	if (trylock_page(page)) {
		if ((flags & TTRS_ANYWAY) || ((flags & TTRS_UNMAPPED) && !page_mapped(page)) ||
		    ((flags & TTRS_FULL) && mem_cgroup_swap_full(page)))
			ret = try_to_free_swap(page);
		unlock_page(page);
	}
	put_page(page);
	return ret;
}
} // namespace

// ---- the documented calls ----

struct swap_info_struct *swp_swap_info(swp_entry_t entry)
{
	unsigned type = swp_type(entry);
	if (type >= (unsigned)READ_ONCE(nr_swapfiles))
		return nullptr;
	smp_rmb(); // the record was published before nr_swapfiles grew
	return READ_ONCE(swap_info[type]);
}

struct swap_info_struct *page_swap_info(struct page *page)
{
	swp_entry_t entry = {page_private(page)};
	return swp_swap_info(entry);
}

struct swap_info_struct *get_swap_device(swp_entry_t entry)
{
	if (!entry.val)
		return nullptr;
	struct swap_info_struct *si = swp_swap_info(entry);
	if (!si) {
		pr_err("%s: %s%08lx\n", "get_swap_device", Bad_file, entry.val);
		return nullptr;
	}
	// On success the RCU read lock stays held, and enable_swap_info waits for such readers. Every
	// non-null result needs a put_swap_device, and the caller must not sleep before it.
	rcu_read_lock();
	if (!(READ_ONCE(si->flags) & SWP_VALID) || swp_offset(entry) >= si->max) {
		rcu_read_unlock();
		return nullptr;
	}
	return si;
}

void put_swap_device(struct swap_info_struct *si)
{
	(void)si;
	rcu_read_unlock();
}

// Returns the number of entries filled in. All of them come from one area, so it can be below the
// goal even when other areas have room.
int get_swap_pages(int n_goal, swp_entry_t swp_entries[], int entry_size)
{
	(void)entry_size;
	long avail_pgs = atomic_long_read(&nr_swap_pages);
	// Signed on purpose: withdrawing an area subtracts all its pages, used ones included, which
	// can take the total below zero.
	if (avail_pgs <= 0)
		return 0;
	if (n_goal > SWAP_BATCH)
		n_goal = SWAP_BATCH;
	if (n_goal > avail_pgs)
		n_goal = (int)avail_pgs;
	// Counted down first so that allocators running at once do not overshoot.
	atomic_long_sub(n_goal, &nr_swap_pages);
	int n_ret = 0;
	struct swap_info_struct *si, *next;

	spin_lock(&swap_avail_lock);
start_over:
	plist_for_each_entry_safe(si, next, &swap_avail_heads[0], avail_lists[0]) {
		// Round robin among the areas of one priority.
		plist_requeue(&si->avail_lists[0], &swap_avail_heads[0]);
		// Must be dropped before the area lock is taken, since swap_range_alloc takes it while
		// holding the area lock; the opposite order here could deadlock.
		spin_unlock(&swap_avail_lock);
		spin_lock(&si->lock);
		if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
			spin_lock(&swap_avail_lock);
			// Another CPU filled or withdrew the area in the meantime and has already unlinked it.
			if (plist_node_empty(&si->avail_lists[0])) {
				spin_unlock(&si->lock);
				goto nextsi;
			}
			WARN(!si->highest_bit, "swap_info %d in list but !highest_bit\n", si->type);
			WARN(!(si->flags & SWP_WRITEOK), "swap_info %d in list but !SWP_WRITEOK\n", si->type);
			__del_from_avail_list(si);
			spin_unlock(&si->lock);
			goto nextsi;
		}
		n_ret = scan_swap_map_slots(si, SWAP_HAS_CACHE, n_goal, swp_entries);
		spin_unlock(&si->lock);
		if (n_ret)
			goto check_out;
		spin_lock(&swap_avail_lock);
	nextsi:
		// The next area may have left the list while the lock was down: start over.
		if (plist_node_empty(&next->avail_lists[0]))
			goto start_over;
	}
	spin_unlock(&swap_avail_lock);
check_out:
	// Gives back what was reserved but not found: with 10 reserved and 7 claimed, 3 return to the
	// total.
	if (n_ret < n_goal)
		atomic_long_add((long)(n_goal - n_ret), &nr_swap_pages);
	return n_ret;
}

int swap_duplicate(swp_entry_t entry)
{
	int err;
	// A count past its digits needs one more continuation page: added, then tried again.
	while ((err = __swap_duplicate(entry, 1)) == -ENOMEM) {
		int cont = add_swap_count_continuation(entry, GFP_ATOMIC);
		if (cont < 0)
			return cont;
	}
	return err;
}

// Claims the cache bit, so that of several tasks bringing in the same slot one wins and the others
// get -EEXIST.
int swapcache_prepare(swp_entry_t entry) { return __swap_duplicate(entry, SWAP_HAS_CACHE); }

// The slot must be held by the cache alone: the mark is added to the count, and only 0 plus the
// mark gives the mark. It needs no continuation page, so the result is ignored.
void swap_shmem_alloc(swp_entry_t entry) { __swap_duplicate(entry, SWAP_MAP_SHMEM); }

int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
	// Allocated before any lock: the caller may not sleep, but GFP_KERNEL callers may.
	struct page *page = alloc_page(gfp_mask | __GFP_HIGHMEM);
	struct swap_info_struct *si = get_swap_device(entry);
	if (!si) {
		// Switched off since the failed duplicate: the caller's retry finds out.
		if (page)
			__free_page(page);
		return 0;
	}
	int ret = 0;
	spin_lock(&si->lock);
	pgoff_t offset = swp_offset(entry);
	struct swap_cluster_info *ci = lock_cluster(si, offset);
	unsigned char count = si->swap_map[offset] & ~SWAP_HAS_CACHE;
	if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX)
		goto out; // freed or lowered meanwhile: no carry needed now
	if (!page) {
		ret = -ENOMEM;
		goto out;
	}
	spin_lock(&si->cont_lock);
	{
		if (!si->cont_lists) {
			si->cont_lists = (struct list_head *)kcalloc(DIV_ROUND_UP(si->max, PAGE_SIZE), sizeof(struct list_head),
								     GFP_ATOMIC);
			if (!si->cont_lists) {
				ret = -ENOMEM;
				goto out_unlock_cont;
			}
		}
		struct list_head *head = &si->cont_lists[offset / PAGE_SIZE];
		// A zeroed head has not been used before; it has to be initialised before list_empty can
		// be asked.
		if (!head->next) {
			INIT_LIST_HEAD(head);
			si->flags |= SWP_CONTINUED;
		}
		if (!list_empty(head)) {
			// Room in the digits already there: nothing to add.
			if (!(count & COUNT_CONTINUED))
				goto out_unlock_cont;
			struct page *p;
			// A digit with room can absorb the next carry, so the page is added only when every
			// digit of this slot is full.
			list_for_each_entry(p, head, lru) {
				if ((*digit_of(p, offset) & ~COUNT_CONTINUED) != SWAP_CONT_MAX)
					goto out_unlock_cont;
			}
		}
		memset(page_address(page), 0, PAGE_SIZE);
		// Appended at the tail because pages further along the list hold higher digits.
		list_add_tail(&page->lru, head);
		// The list owns the page now; a page that was not needed is still set here and is freed on
		// the way out.
		page = nullptr;
	}
out_unlock_cont:
	spin_unlock(&si->cont_lock);
out:
	unlock_cluster(ci);
	spin_unlock(&si->lock);
	put_swap_device(si);
	if (page)
		__free_page(page);
	return ret;
}

void swap_free(swp_entry_t entry)
{
	struct swap_info_struct *p = _swap_info_get(entry);
	if (p)
		__swap_entry_free(p, entry, 1);
}

void put_swap_page(struct page *page, swp_entry_t entry)
{
	(void)page;
	struct swap_info_struct *si = _swap_info_get(entry);
	if (!si)
		return;
	unsigned long offset = swp_offset(entry);
	struct swap_cluster_info *ci = lock_cluster_or_swap_info(si, offset);
	// Gives up the cache's hold. Remaining references keep the slot; without any, it goes to the
	// slot cache.
	unsigned char usage = __swap_entry_free_locked(si, offset, SWAP_HAS_CACHE);
	unlock_cluster_or_swap_info(si, ci);
	if (!usage)
		free_swap_slot(entry);
}

void swapcache_free_entries(swp_entry_t *entries, int n)
{
	if (n <= 0)
		return;
	// Sorted by area so each area's lock is taken once per run.
	if (nr_swapfiles > 1)
		sort(entries, (size_t)n, sizeof(entries[0]), swp_entry_cmp, nullptr);
	struct swap_info_struct *prev = nullptr;
	for (int i = 0; i < n; ++i) {
		// An entry that fails validation yields null, which also releases the lock of the previous
		// area before the loop goes on.
		struct swap_info_struct *p = _swap_info_get(entries[i]);
		if (p != prev) {
			if (prev)
				spin_unlock(&prev->lock);
			if (p)
				spin_lock(&p->lock);
		}
		if (p)
			swap_entry_free(p, entries[i]);
		prev = p;
	}
	if (prev)
		spin_unlock(&prev->lock);
}

int free_swap_and_cache(swp_entry_t entry)
{
	// Types from MAX_SWAPFILES up are not swap slots, so there is nothing to free and the call
	// reports success.
	if (swp_type(entry) >= MAX_SWAPFILES)
		return 1;
	struct swap_info_struct *p = _swap_info_get(entry);
	if (p) {
		unsigned char count = __swap_entry_free(p, entry, 1);
		// The last reference is gone and only the cache holds the slot: drop the cached page too
		// if it is unmapped or its group is short of swap. This is an attempt, and its failure is
		// ignored.
		if (count == SWAP_HAS_CACHE)
			__try_to_reclaim_swap(p, swp_offset(entry), TTRS_UNMAPPED | TTRS_FULL);
	}
	return p != nullptr;
}

// Reads the byte under its lock but does not add up continuation digits, so a continued count is
// not exact. swp_swapcount gives the full number.
int page_swapcount(struct page *page)
{
	swp_entry_t entry = {page_private(page)};
	struct swap_info_struct *p = _swap_info_get(entry);
	if (!p)
		return 0;
	unsigned long offset = swp_offset(entry);
	struct swap_cluster_info *ci = lock_cluster_or_swap_info(p, offset);
	int count = swap_count(p->swap_map[offset]);
	unlock_cluster_or_swap_info(p, ci);
	return count;
}

int __swap_count(swp_entry_t entry)
{
	struct swap_info_struct *si = get_swap_device(entry);
	int count = 0;
	if (si) {
		// A snapshot without the cluster lock: it may be out of date as soon as it is returned.
		count = swap_count(si->swap_map[swp_offset(entry)]);
		put_swap_device(si);
	}
	return count;
}

int __swp_swapcount(swp_entry_t entry)
{
	struct swap_info_struct *si = get_swap_device(entry);
	int count = 0;
	if (si) {
		pgoff_t offset = swp_offset(entry);
		struct swap_cluster_info *ci = lock_cluster_or_swap_info(si, offset);
		count = swap_count(si->swap_map[offset]);
		unlock_cluster_or_swap_info(si, ci);
		put_swap_device(si);
	}
	return count;
}

int swp_swapcount(swp_entry_t entry)
{
	struct swap_info_struct *p = _swap_info_get(entry);
	if (!p)
		return 0;
	pgoff_t offset = swp_offset(entry);
	struct swap_cluster_info *ci = lock_cluster_or_swap_info(p, offset);
	unsigned char map = swap_count(p->swap_map[offset]);
	int count = map & ~COUNT_CONTINUED;
	if (map & COUNT_CONTINUED) {
		struct list_head *head = cont_head(p, offset);
		// The place value of the first digit; each further digit weighs SWAP_CONT_MAX + 1 times as
		// much. A byte of 2 with digits 3 and 1 means 2 + 3 * (SWAP_MAP_MAX + 1) + 1 *
		// (SWAP_MAP_MAX + 1) * (SWAP_CONT_MAX + 1).
		int n = SWAP_MAP_MAX + 1;
		spin_lock(&p->cont_lock);
		if (head) {
			struct page *page;
			list_for_each_entry(page, head, lru) {
				unsigned char d = *digit_of(page, offset);
				count += (d & ~COUNT_CONTINUED) * n;
				n *= SWAP_CONT_MAX + 1;
				if (!(d & COUNT_CONTINUED))
					break;
			}
		}
		spin_unlock(&p->cont_lock);
	}
	unlock_cluster_or_swap_info(p, ci);
	return count;
}

// Returns 1 if the page left the swap cache. The reclaim path above calls it with the page locked.
int try_to_free_swap(struct page *page)
{
	if (!PageSwapCache(page))
		return 0;
	if (PageWriteback(page))
		return 0;
	if (page_swapped(page))
		return 0;
	// A hibernation image being written must not lose the slots it names.
	if (pm_suspended_storage())
		return 0;
	delete_from_swap_cache(page);
	// The slot no longer backs the page, so memory holds the only copy; a clean page could be
	// dropped and its data lost.
	SetPageDirty(page);
	return 1;
}

// Says whether the page has a single user and can be written in place. Mappings and swap
// references are added, so one mapping plus one swapped-out reference makes 2 and forces a copy.
bool reuse_swap_page(struct page *page, int *total_map_swapcount)
{
	int count = page_mapcount(page);
	if (PageSwapCache(page))
		count += page_swapcount(page);
	if (total_map_swapcount)
		*total_map_swapcount = count;
	if (count == 1 && PageSwapCache(page)) {
		if (!PageWriteback(page)) {
			delete_from_swap_cache(page);
			SetPageDirty(page);
		} else {
			struct swap_info_struct *p = page_swap_info(page);
			// The page is being written to a device that needs its contents to hold still, so
			// writing in place would disturb the write in progress.
			if (p && (p->flags & SWP_STABLE_WRITES))
				return false;
		}
	}
	return count <= 1;
}

sector_t swapdev_block(int type, pgoff_t offset)
{
	struct swap_info_struct *si = swap_info[type];
	if (!si || !(si->flags & SWP_WRITEOK))
		return 0;
	struct swap_extent *se;
	// Blocks are in units of pages. An extent of 50 pages from slot 100 at block 700 maps slot 120
	// to block 720.
	list_for_each_entry(se, &si->extents, list)
		if (offset >= se->start_page && offset < se->start_page + se->nr_pages)
			return se->start_block + (offset - se->start_page);
	return 0;
}

sector_t map_swap_page(struct page *page, struct block_device **bdev)
{
	swp_entry_t entry = {page_private(page)};
	struct swap_info_struct *sis = swp_swap_info(entry);
	pgoff_t offset = swp_offset(entry);
	*bdev = sis->bdev;
	struct swap_extent *se;
	list_for_each_entry(se, &sis->extents, list)
		if (offset >= se->start_page && offset < se->start_page + se->nr_pages)
			return se->start_block + (offset - se->start_page);
	// The extents cover every slot below max: a miss is a broken area.
	BUG();
	return 0;
}

struct address_space *__page_file_mapping(struct page *page)
{
	return page_swap_info(page)->swap_file->f_mapping;
}

pgoff_t __page_file_index(struct page *page)
{
	swp_entry_t swap = {page_private(page)};
	return swp_offset(swap);
}

bool has_usable_swap(void)
{
	spin_lock(&swap_lock);
	bool ret = !plist_head_empty(&swap_active_head);
	spin_unlock(&swap_lock);
	return ret;
}

void si_swapinfo(struct sysinfo *val)
{
	unsigned long nr_to_be_unused = 0;
	spin_lock(&swap_lock);
	for (int type = 0; type < nr_swapfiles; type++) {
		struct swap_info_struct *si = swap_info[type];
		// Being switched off: its pages still count until they are back.
		if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
			nr_to_be_unused += si->inuse_pages;
	}
	// Take a single area of 1000 pages with 300 in use. Switching it off takes nr_swap_pages from
	// 700 to -300 and the total to 0; adding 300 to each reports 0 free of 300, which is what is
	// still held.
	val->freeswap = (unsigned long)atomic_long_read(&nr_swap_pages) + nr_to_be_unused;
	val->totalswap = total_swap_pages + nr_to_be_unused;
	spin_unlock(&swap_lock);
}

unsigned long generic_max_swapfile_size(void) { return 1UL << 50; }

// ---- set-up ----

unsigned long read_swap_header(struct swap_info_struct *p, union swap_header *swap_header, unsigned long area_pages,
			       bool is_file)
{
	// The result is the number of slots including the header page, or 0 if the area is refused.
	if (memcmp(SWAP_HEADER_MAGIC, swap_header->magic.magic, 10)) {
		pr_err("Unable to find swap-space signature\n");
		return 0;
	}
	// Written on a machine of the other byte order.
	if (swap_header->info.version == 0x01000000) {
		swap_header->info.version = __builtin_bswap32(swap_header->info.version);
		swap_header->info.last_page = __builtin_bswap32(swap_header->info.last_page);
		swap_header->info.nr_badpages = __builtin_bswap32(swap_header->info.nr_badpages);
		// Checked before the loop, since the count comes from disk and bounds the walk over
		// badpages.
		if (swap_header->info.nr_badpages > MAX_SWAP_BADPAGES)
			return 0;
		for (unsigned i = 0; i < swap_header->info.nr_badpages; i++)
			swap_header->info.badpages[i] = __builtin_bswap32(swap_header->info.badpages[i]);
	}
	if (swap_header->info.version != 1) {
		pr_warn("Unable to handle swap header version %d\n", (int)swap_header->info.version);
		return 0;
	}
	// Slot 0 holds the header, so allocation starts at 1. A cluster_nr of 0 makes the first
	// allocation look for a free run.
	p->lowest_bit = 1;
	p->cluster_next = 1;
	p->cluster_nr = 0;
	unsigned long maxpages = generic_max_swapfile_size();
	unsigned long last_page = swap_header->info.last_page;
	if (!last_page) {
		pr_warn("Empty swap-file\n");
		return 0;
	}
	if (last_page > maxpages)
		pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", maxpages << (PAGE_SHIFT - 10),
			last_page << (PAGE_SHIFT - 10));
	if (maxpages > last_page) {
		// last_page is an index, not a count: 999 gives 1000 slots and a highest_bit of 999.
		maxpages = last_page + 1;
		// Wrapped to 0 in 32 bits.
		if ((unsigned int)maxpages == 0)
			maxpages = 0xffffffffUL;
	}
	p->highest_bit = (unsigned int)(maxpages - 1);
	if (!maxpages)
		return 0;
	// An area_pages of 0 skips the size check.
	if (area_pages && area_pages < maxpages) {
		pr_warn("Swap area shorter than signature indicates\n");
		return 0;
	}
	if (swap_header->info.nr_badpages && is_file)
		return 0;
	if (swap_header->info.nr_badpages > MAX_SWAP_BADPAGES)
		return 0;
	return maxpages;
}

int setup_swap_map_and_extents(struct swap_info_struct *p, union swap_header *swap_header, unsigned char *swap_map,
			       struct swap_cluster_info *cluster_info, unsigned long maxpages, sector_t *span)
{
	// The header page is not usable. With maxpages 1000 there are 999 good pages and 4 clusters,
	// and slots 1000 to 1023 count as 24 used slots of cluster 3.
	unsigned long nr_good_pages = maxpages - 1;
	unsigned long nr_clusters = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
	cluster_list_init(&p->free_clusters);
	cluster_list_init(&p->discard_clusters);

	for (unsigned i = 0; i < swap_header->info.nr_badpages; i++) {
		unsigned int page_nr = swap_header->info.badpages[i];
		if (page_nr == 0 || page_nr > swap_header->info.last_page)
			return -EINVAL;
		if (page_nr < maxpages) {
			// A page listed twice is counted once.
			if (swap_map[page_nr] == SWAP_MAP_BAD)
				continue;
			swap_map[page_nr] = SWAP_MAP_BAD;
			nr_good_pages--;
			inc_cluster_info_page(p, cluster_info, page_nr);
		}
	}
	// The tail past the area counts as used in its cluster so it is never freed.
	for (unsigned long i = maxpages; i < round_up(maxpages, SWAPFILE_CLUSTER); i++)
		inc_cluster_info_page(p, cluster_info, i);

	if (nr_good_pages) {
		swap_map[0] = SWAP_MAP_BAD;
		inc_cluster_info_page(p, cluster_info, 0);
		// Set before the extents are built, because that step reads max and may lower max and
		// pages when a file yields fewer usable pages; nr_good_pages is therefore read back
		// afterwards.
		p->max = (unsigned int)maxpages;
		p->pages = (unsigned int)nr_good_pages;
		int nr_extents = setup_swap_extents(p, span);
		if (nr_extents < 0)
			return nr_extents;
		nr_good_pages = p->pages;
	}
	if (!nr_good_pages) {
		pr_warn("Empty swap-file\n");
		return -EINVAL;
	}
	if (!cluster_info)
		return p->nr_extents;

	// Free clusters in columns: neighbours in the list are far apart, so CPUs working in
	// consecutive free clusters do not share cache lines of the map or the records.
	unsigned long col = p->cluster_next / SWAPFILE_CLUSTER % SWAP_CLUSTER_COLS;
	// With 4 columns, 10 clusters and a start in column 0, the order would be 0, 4, 8, 1, 5, 9, 2,
	// 6, 3, 7.
	for (unsigned long k = 0; k < SWAP_CLUSTER_COLS; k++) {
		unsigned long j = (k + col) % SWAP_CLUSTER_COLS;
		for (unsigned long i = 0; i < DIV_ROUND_UP(nr_clusters, SWAP_CLUSTER_COLS); i++) {
			unsigned long idx = i * SWAP_CLUSTER_COLS + j;
			if (idx >= nr_clusters)
				continue;
			// Clusters holding the header, a bad page or the tail stay off the free list, so no
			// CPU adopts them; the linear scan still reaches their good slots.
			if (cluster_count(&cluster_info[idx]))
				continue;
			cluster_info[idx].flags = CLUSTER_FLAG_FREE;
			cluster_list_add_tail(&p->free_clusters, cluster_info, (unsigned int)idx);
		}
	}
	return p->nr_extents;
}

// Returns 1 for a new extent, 0 when the last one was lengthened, or -ENOMEM. Calls must come in
// slot order without gaps. If slots 0 to 9 lie at block 100, slot 10 at block 110 only makes that
// extent 11 pages long.
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    sector_t start_block)
{
	if (!list_empty(&sis->extents)) {
		struct swap_extent *last = list_last_entry(&sis->extents, struct swap_extent, list);
		BUG_ON(last->start_page + last->nr_pages != start_page);
		// Continues the last extent on disk too: one extent.
		if (last->start_block + last->nr_pages == start_block) {
			last->nr_pages += nr_pages;
			return 0;
		}
	}
	struct swap_extent *se = (struct swap_extent *)kmalloc(sizeof(*se), GFP_KERNEL);
	if (!se)
		return -ENOMEM;
	se->start_page = start_page;
	se->nr_pages = nr_pages;
	se->start_block = start_block;
	list_add_tail(&se->list, &sis->extents);
	sis->nr_extents++;
	return 1;
}

void destroy_swap_extents(struct swap_info_struct *sis)
{
	while (!list_empty(&sis->extents)) {
		struct swap_extent *se = list_first_entry(&sis->extents, struct swap_extent, list);
		list_del(&se->list);
		kfree(se);
	}
	sis->nr_extents = 0;
	if ((sis->flags & SWP_ACTIVATED) && sis->swap_file) {
		struct address_space *mapping = sis->swap_file->f_mapping;
		// Cleared first, so a second call does not deactivate the file again.
		sis->flags &= ~SWP_ACTIVATED;
		if (mapping->a_ops->swap_deactivate)
			mapping->a_ops->swap_deactivate(sis->swap_file);
	}
}

int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *span)
{
	struct inode *inode = swap_file->f_mapping->host;
	unsigned blkbits = inode->i_blkbits;
	// A 4096-byte page on 1024-byte blocks takes 4 blocks, and all 4 must be adjacent on disk.
	unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	sector_t probe_block = 0, last_block = (sector_t)i_size_read(inode) >> blkbits;
	sector_t lowest_block = ~(sector_t)0, highest_block = 0;
	unsigned long page_no = 0;
	int nr_extents = 0;

	while (probe_block + blocks_per_page <= last_block && page_no < sis->max) {
		sector_t first_block = bmap(inode, probe_block);
		// Block 0 means a hole: there is no disk space behind it, and the whole file is refused.
		if (first_block == 0)
			goto bad_bmap;
		// A page must start on a page boundary of the disk.
		if (first_block & (blocks_per_page - 1)) {
			// Moves on by one file block rather than a whole page, because an aligned run may
			// start at the very next block. Blocks skipped this way are not used for swap.
			probe_block++;
			continue;
		}
		bool contiguous = true;
		for (unsigned block_in_page = 1; block_in_page < blocks_per_page; block_in_page++) {
			sector_t block = bmap(inode, probe_block + block_in_page);
			if (block == 0)
				goto bad_bmap;
			if (block != first_block + block_in_page) {
				contiguous = false;
				break;
			}
		}
		if (!contiguous) {
			probe_block++;
			continue;
		}
		// From file system blocks to page-sized blocks, the unit of the extents.
		first_block >>= PAGE_SHIFT - blkbits;
		// The header page does not count towards the span, as no swapping goes there.
		if (page_no) {
			if (first_block < lowest_block)
				lowest_block = first_block;
			if (first_block > highest_block)
				highest_block = first_block;
		}
		int ret = add_swap_extent(sis, page_no, 1, first_block);
		if (ret < 0)
			return ret;
		nr_extents += ret;
		page_no++;
		probe_block += blocks_per_page;
	}
	// Nothing usable: max becomes 1 and pages 0, which the caller then rejects as an empty area.
	if (page_no == 0)
		page_no = 1;
	*span = 1 + highest_block - lowest_block;
	sis->max = (unsigned int)page_no;
	sis->pages = (unsigned int)page_no - 1;
	sis->highest_bit = (unsigned int)page_no - 1;
	return nr_extents;
bad_bmap:
	pr_err("swapon: swapfile has holes\n");
	return -EINVAL;
}

int setup_swap_extents(struct swap_info_struct *sis, sector_t *span)
{
	struct file *swap_file = sis->swap_file;
	struct address_space *mapping = swap_file ? swap_file->f_mapping : nullptr;
	if (!mapping || S_ISBLK(mapping->host->i_mode)) {
		// On a block device slots and disk pages coincide, so one extent starting at block 0
		// covers everything.
		int ret = add_swap_extent(sis, 0, sis->max, 0);
		*span = sis->pages;
		return ret;
	}
	if (mapping->a_ops->swap_activate) {
		int ret = mapping->a_ops->swap_activate(sis, swap_file, span);
		// Set before the extent below is added, so that destroy_swap_extents deactivates the file
		// even if that allocation fails.
		if (ret >= 0)
			sis->flags |= SWP_ACTIVATED;
		if (ret == 0) {
			sis->flags |= SWP_FS;
			ret = add_swap_extent(sis, 0, sis->max, 0);
			*span = sis->pages;
		}
		return ret;
	}
	return generic_swapfile_activate(sis, swap_file, span);
}

// ---- priorities ----

namespace {
void setup_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
		     struct swap_cluster_info *cluster_info)
{
	// A negative prio asks for an automatic one, whatever its value: each such area ranks below
	// those enabled before it.
	if (prio >= 0)
		p->prio = (short)prio;
	else
		p->prio = (short)--least_priority;
	// The list keeps the highest priority first: its key is the negated priority.
	p->list.prio = -p->prio;
	// An automatic priority still prefers the area's own node: the one node here.
	p->avail_lists[0].prio = p->prio < 0 ? 1 : -p->prio;
	p->swap_map = swap_map;
	p->cluster_info = cluster_info;
}

void _enable_swap_info(struct swap_info_struct *p)
{
	p->flags |= SWP_WRITEOK | SWP_VALID;
	// Counted before the area joins the availability list, so allocators find the total already
	// raised.
	atomic_long_add(p->pages, &nr_swap_pages);
	total_swap_pages += p->pages;
	WARN_ON(!plist_node_empty(&p->list));
	plist_add(&p->list, &swap_active_head);
	add_to_avail_list(p);
}
} // namespace

void enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map,
		      struct swap_cluster_info *cluster_info)
{
	// Done in two steps: map and priority are stored first, and the area becomes valid and
	// allocatable only after a grace period.
	spin_lock(&swap_lock);
	spin_lock(&p->lock);
	setup_swap_info(p, prio, swap_map, cluster_info);
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);
	// Readers under RCU see the map before SWP_VALID.
	synchronize_rcu();
	spin_lock(&swap_lock);
	spin_lock(&p->lock);
	_enable_swap_info(p);
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);
}

void reinsert_swap_info(struct swap_info_struct *p)
{
	spin_lock(&swap_lock);
	spin_lock(&p->lock);
	// Map and clusters are the ones already in place, so no grace period is needed. An explicit
	// priority is kept, while an automatic one is given out anew and ranks last.
	setup_swap_info(p, p->prio, p->swap_map, p->cluster_info);
	_enable_swap_info(p);
	spin_unlock(&p->lock);
	spin_unlock(&swap_lock);
}

// Withdraws the area from allocation but leaves its slots and map in place. The caller must hold
// swap_lock, since the active list and the global totals change here.
void del_swap_info_lists(struct swap_info_struct *p)
{
	del_from_avail_list(p);
	spin_lock(&p->lock);
	if (p->prio < 0) {
		// The automatic priorities below close the gap.
		for (struct list_head *n = p->list.node_list.next; n != &swap_active_head.node_list; n = n->next) {
			// With areas at -2, -3 and -4, removing -3 moves -4 up to -3 and least_priority from
			// -4 to -3. The list keys move the other way, being negated, and the order stays the
			// same.
			struct swap_info_struct *si = container_of(n, struct swap_info_struct, list.node_list);
			si->prio++;
			si->list.prio--;
			if (si->avail_lists[0].prio != 1)
				si->avail_lists[0].prio--;
		}
		least_priority++;
	}
	plist_del(&p->list, &swap_active_head);
	atomic_long_sub(p->pages, &nr_swap_pages);
	total_swap_pages -= p->pages;
	p->flags &= ~SWP_WRITEOK;
	spin_unlock(&p->lock);
}

void swap_discard_work(struct work_struct *work)
{
	struct swap_info_struct *si = container_of(work, struct swap_info_struct, discard_work);
	// Held on entry to the discard loop, which releases it around each discard.
	spin_lock(&si->lock);
	swap_do_scheduled_discard(si);
	spin_unlock(&si->lock);
}

void swap_free_cont_pages(struct swap_info_struct *si) { free_swap_count_continuations(si); }

int swap_try_reclaim_slot(struct swap_info_struct *si, unsigned long offset)
{
	return __try_to_reclaim_swap(si, offset, TTRS_ANYWAY);
}

void mem_cgroup_throttle_swaprate(struct mem_cgroup *memcg, int node, gfp_t gfp_mask)
{
	(void)node;
	// Only a charge that may wait for I/O, in a group whose I/O is held back, and once.
	if (!(gfp_mask & __GFP_IO) || !memcg)
		return;
	if (!blk_cgroup_congested() || blkcg_throttle_pending())
		return;
	spin_lock(&swap_avail_lock);
	struct swap_info_struct *si;
	// The best-ranked area that has a device stands for swap as a whole: its queue is the one the
	// task is throttled on.
	plist_for_each_entry(si, &swap_avail_heads[0], avail_lists[0]) {
		if (si->bdev) {
			blkcg_schedule_throttle(bdev_get_queue(si->bdev), true);
			break;
		}
	}
	spin_unlock(&swap_avail_lock);
}
