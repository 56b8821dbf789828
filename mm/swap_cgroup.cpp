// Swap records: one 16-bit memory-cgroup id per swap slot, kept in pages of 2048 records
// per device, so that a slot's charge can be given back to the group that owns it.
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/mm.h>
#include <ombri/mutex.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/swap_cgroup.h>
#include <ombri/vmalloc.h>

int do_swap_account;

namespace {

// The lock word's zero is its unlocked state: every device's table starts usable.
struct swap_record_table {
	struct page **map;
	unsigned long length;
	spinlock_t lock;
};

struct swap_record_table swap_cgroup_ctrl[MAX_SWAPFILES];
DEFINE_MUTEX(swap_cgroup_mutex);

void free_record_pages(struct page **map, unsigned long length)
{
	for (unsigned long i = 0; i < length; i++) {
		if (map[i])
			__free_page(map[i]);
		if (!((i + 1) % 32))
			cond_resched();
	}
	vfree(map);
}

unsigned short *record_of(struct swap_record_table *ctrl, pgoff_t offset)
{
	auto *page = static_cast<unsigned short *>(page_address(ctrl->map[offset / SWAP_RECORDS_PER_PAGE]));
	return page + offset % SWAP_RECORDS_PER_PAGE;
}

// The device's table with its lock taken, and the slot's record; null when the type has
// no table (accounting off, or a type never switched on).
struct swap_record_table *lock_table(swp_entry_t ent, unsigned long *flags)
{
	unsigned int type = swp_type(ent);
	if (type >= MAX_SWAPFILES)
		return nullptr;
	struct swap_record_table *ctrl = &swap_cgroup_ctrl[type];
	spin_lock_irqsave(&ctrl->lock, *flags);
	if (!ctrl->map || swp_offset(ent) / SWAP_RECORDS_PER_PAGE >= ctrl->length) {
		spin_unlock_irqrestore(&ctrl->lock, *flags);
		return nullptr;
	}
	return ctrl;
}

} // namespace

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
	if (!do_swap_account)
		return 0;
	if (type < 0 || type >= MAX_SWAPFILES)
		return -EINVAL;
	unsigned long length = (max_pages + SWAP_RECORDS_PER_PAGE - 1) / SWAP_RECORDS_PER_PAGE;
	auto **map = static_cast<struct page **>(vzalloc(length * sizeof(struct page *)));
	if (!map)
		goto nomem;
	for (unsigned long i = 0; i < length; i++) {
		map[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!map[i]) {
			free_record_pages(map, i);
			goto nomem;
		}
		if (!((i + 1) % 32))
			cond_resched();
	}
	{
		struct swap_record_table *ctrl = &swap_cgroup_ctrl[type];
		mutex_lock(&swap_cgroup_mutex);
		unsigned long flags;
		spin_lock_irqsave(&ctrl->lock, flags);
		ctrl->map = map;
		ctrl->length = length;
		spin_unlock_irqrestore(&ctrl->lock, flags);
		mutex_unlock(&swap_cgroup_mutex);
	}
	return 0;
nomem:
	pr_info("couldn't allocate enough memory for swap_cgroup\n");
	pr_info("swap_cgroup can be disabled by swapaccount=0 boot option\n");
	return -ENOMEM;
}

void swap_cgroup_swapoff(int type)
{
	if (type < 0 || type >= MAX_SWAPFILES)
		return;
	struct swap_record_table *ctrl = &swap_cgroup_ctrl[type];
	mutex_lock(&swap_cgroup_mutex);
	unsigned long flags;
	spin_lock_irqsave(&ctrl->lock, flags);
	struct page **map = ctrl->map;
	unsigned long length = ctrl->length;
	ctrl->map = nullptr;
	ctrl->length = 0;
	spin_unlock_irqrestore(&ctrl->lock, flags);
	mutex_unlock(&swap_cgroup_mutex);
	if (map)
		free_record_pages(map, length);
}

unsigned long swap_cgroup_table_length(int type)
{
	if (type < 0 || type >= MAX_SWAPFILES)
		return 0;
	return READ_ONCE(swap_cgroup_ctrl[type].length);
}

unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id, unsigned int nr_ents)
{
	unsigned long flags;
	struct swap_record_table *ctrl = lock_table(ent, &flags);
	if (!ctrl)
		return 0;
	pgoff_t offset = swp_offset(ent);
	unsigned short old = *record_of(ctrl, offset);
	// A run of entries may cross into the next record page; never past the table.
	for (unsigned int i = 0; i < nr_ents; i++, offset++) {
		if (offset / SWAP_RECORDS_PER_PAGE >= ctrl->length)
			break;
		unsigned short *rec = record_of(ctrl, offset);
		WRITE_ONCE(*rec, id);
	}
	spin_unlock_irqrestore(&ctrl->lock, flags);
	return old;
}

unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_)
{
	unsigned long flags;
	struct swap_record_table *ctrl = lock_table(ent, &flags);
	if (!ctrl)
		return 0;
	unsigned short *rec = record_of(ctrl, swp_offset(ent));
	unsigned short ret = 0;
	if (*rec == old) {
		WRITE_ONCE(*rec, new_);
		ret = old;
	}
	spin_unlock_irqrestore(&ctrl->lock, flags);
	return ret;
}

unsigned short lookup_swap_cgroup_id(swp_entry_t ent)
{
	// Lock-free: the record page array stays while the device holds slots.
	unsigned int type = swp_type(ent);
	if (type >= MAX_SWAPFILES)
		return 0;
	struct swap_record_table *ctrl = &swap_cgroup_ctrl[type];
	struct page **map = READ_ONCE(ctrl->map);
	pgoff_t offset = swp_offset(ent);
	if (!map || offset / SWAP_RECORDS_PER_PAGE >= READ_ONCE(ctrl->length))
		return 0;
	auto *page = static_cast<unsigned short *>(page_address(map[offset / SWAP_RECORDS_PER_PAGE]));
	return READ_ONCE(page[offset % SWAP_RECORDS_PER_PAGE]);
}
