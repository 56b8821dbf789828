// Moving charges with a task on the legacy hierarchy: when a process joins a group that
// asks for it (move_charge_at_immigrate), the pages it maps that are charged to its old
// group, and their swap slots, are charged to the new one. The new group is pre-charged
// for what the walk finds before the task moves; the walk after the move uses up the
// pre-charge and the rest is given back.
#include <ombri/backing-dev.h>
#include <ombri/cgroup.h>
#include <ombri/fs.h>
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/page-flags.h>
#include <ombri/pagemap.h>
#include <ombri/pagewalk.h>
#include <ombri/rcupdate.h>
#include <ombri/reclaim.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/shmem_fs.h>
#include <ombri/spinlock.h>
#include <ombri/swap.h>
#include <ombri/wait.h>

#include "memcontrol_internal.h"

constinit struct memcg_move_control mc = {
	.lock = __SPIN_LOCK_UNLOCKED(mc.lock),
	.waitq = __WAIT_QUEUE_HEAD_INITIALIZER(mc.waitq),
};

namespace {

enum mc_target_type {
	MC_TARGET_NONE,
	MC_TARGET_PAGE,
	MC_TARGET_SWAP,
};

union mc_target {
	struct page *page;
	swp_entry_t ent;
};

// Pre-charges count pages to the destination: at once without reclaim, else page by page
// with one reclaim pass each; the first page that cannot be had ends it with the error.
int mem_cgroup_do_precharge(unsigned long count)
{
	if (!memcg_try_charge_pages(mc.to, GFP_KERNEL & ~__GFP_DIRECT_RECLAIM, (unsigned int)count)) {
		mc.precharge += count;
		return 0;
	}
	while (count--) {
		int ret = memcg_try_charge_pages(mc.to, GFP_KERNEL | __GFP_NORETRY, 1);
		if (ret)
			return ret;
		mc.precharge++;
		cond_resched();
	}
	return 0;
}

struct page *mc_handle_present_pte(struct vm_area_struct *vma, unsigned long addr, u64 ptent)
{
	struct page *page = vm_normal_page(vma, addr, ptent);
	if (!page || !page_mapped(page))
		return nullptr;
	if (PageAnon(page)) {
		if (!(mc.flags & MOVE_CHARGE_ANON))
			return nullptr;
	} else if (!(mc.flags & MOVE_CHARGE_FILE)) {
		return nullptr;
	}
	if (!get_page_unless_zero(page))
		return nullptr;
	return page;
}

struct page *mc_handle_swap_pte(u64 ptent, swp_entry_t *entry)
{
	if (!(mc.flags & MOVE_CHARGE_ANON))
		return nullptr;
	swp_entry_t ent = pte_to_swp_entry(ptent);
	struct page *page = find_get_page(swap_address_space(ent), swp_offset(ent));
	// Without memory+swap accounting a slot carries no charge to move.
	if (do_memsw_account())
		*entry = ent;
	return page;
}

struct page *mc_handle_file_pte(struct vm_area_struct *vma, unsigned long addr, swp_entry_t *entry)
{
	if (!vma->vm_file || !(mc.flags & MOVE_CHARGE_FILE))
		return nullptr;
	struct address_space *mapping = vma->vm_file->f_mapping;
	pgoff_t pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	if (!shmem_mapping(mapping))
		return find_get_page(mapping, pgoff);
	// Shared memory may have the page out in swap: its slot and swap-cache page.
	struct page *page = find_get_entry(mapping, pgoff);
	if (page && xa_is_value(page)) {
		swp_entry_t swp = radix_to_swp_entry(page);
		if (do_memsw_account())
			*entry = swp;
		page = find_get_page(swap_address_space(swp), swp_offset(swp));
	}
	return page;
}

enum mc_target_type get_mctgt_type(struct vm_area_struct *vma, unsigned long addr, u64 ptent, union mc_target *target)
{
	struct page *page = nullptr;
	swp_entry_t ent = {0};
	if (pte_present(ptent))
		page = mc_handle_present_pte(vma, addr, ptent);
	else if (pte_is_swap(ptent))
		page = mc_handle_swap_pte(ptent, &ent);
	else if (pte_none(ptent))
		page = mc_handle_file_pte(vma, addr, &ent);
	enum mc_target_type ret = MC_TARGET_NONE;
	if (page) {
		if (page->mem_cgroup == mc.from) {
			ret = MC_TARGET_PAGE;
			if (target)
				target->page = page;
		}
		if (!ret || !target)
			put_page(page);
	}
	if (!ret && ent.val && lookup_swap_cgroup_id(ent) == mem_cgroup_id(mc.from)) {
		ret = MC_TARGET_SWAP;
		if (target)
			target->ent = ent;
	}
	return ret;
}

int count_precharge_pte(u64 *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	if (get_mctgt_type(walk->vma, addr, READ_ONCE(*pte), nullptr))
		(*static_cast<unsigned long *>(walk->private_))++;
	return 0;
}

constexpr struct mm_walk_ops precharge_walk_ops = {.pte_entry = count_precharge_pte};

// The slot's record passes from mc.from to mc.to, and its statistic and id with it.
bool mem_cgroup_move_swap_account(swp_entry_t entry, struct mem_cgroup *from, struct mem_cgroup *to)
{
	unsigned short old_id = mem_cgroup_id(from), new_id = mem_cgroup_id(to);
	if (swap_cgroup_cmpxchg(entry, old_id, new_id) != old_id)
		return false;
	mod_memcg_state(from, MEMCG_SWAP, -1);
	mod_memcg_state(to, MEMCG_SWAP, 1);
	mem_cgroup_id_get_many(to, 1);
	return true;
}

// The walk of the move: where the pre-charge runs out it stops, with the address to go
// on from, so that one more page can be pre-charged outside the table's lock.
struct move_walk {
	unsigned long resume;
};

int move_charge_pte(u64 *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	if (!mc.precharge) {
		static_cast<struct move_walk *>(walk->private_)->resume = addr;
		return 1;
	}
	union mc_target target;
	switch (get_mctgt_type(walk->vma, addr, READ_ONCE(*pte), &target)) {
	case MC_TARGET_PAGE: {
		struct page *page = target.page;
		// Parts of a large page, and pages off their lists, keep their charge.
		if (!PageCompound(page) && !isolate_lru_page(page)) {
			if (!memcg_move_account(page, mc.from, mc.to)) {
				mc.precharge--;
				mc.moved_charge++;
			}
			putback_lru_page(page);
		}
		put_page(page);
		break;
	}
	case MC_TARGET_SWAP:
		if (mem_cgroup_move_swap_account(target.ent, mc.from, mc.to)) {
			mc.precharge--;
			mc.moved_swap++;
		}
		break;
	default:
		break;
	}
	return 0;
}

constexpr struct mm_walk_ops charge_walk_ops = {.pte_entry = move_charge_pte};

unsigned long mem_cgroup_count_precharge(struct mm_struct *mm)
{
	unsigned long precharge = 0;
	down_read(&mm->mmap_sem);
	if (mm->highest_vm_end)
		walk_page_range(mm, 0, mm->highest_vm_end, &precharge_walk_ops, &precharge);
	up_read(&mm->mmap_sem);
	return precharge;
}

void mem_cgroup_move_charge(void)
{
	lru_add_drain_all();
	// From here every page-state update of from's pages takes its move lock.
	atomic_inc(&mc.from->moving_account);
	synchronize_rcu();
	for (;;) {
		if (down_read_trylock(&mc.mm->mmap_sem))
			break;
		// Someone waits for the address space, perhaps on a charge that waits for us:
		// give the pre-charge back and try again.
		__mem_cgroup_clear_mc();
		cond_resched();
	}
	struct move_walk w = {0};
	unsigned long start = 0, end = mc.mm->highest_vm_end;
	while (start < end) {
		w.resume = 0;
		if (walk_page_range(mc.mm, start, end, &charge_walk_ops, &w) != 1)
			break;
		// Out of pre-charge at w.resume: one more page, or the move ends there.
		if (mem_cgroup_do_precharge(1))
			break;
		start = w.resume;
	}
	up_read(&mc.mm->mmap_sem);
	atomic_dec(&mc.from->moving_account);
}

} // namespace

int memcg_move_account(struct page *page, struct mem_cgroup *from, struct mem_cgroup *to)
{
	unsigned int nr_pages = 1;
	bool anon = PageAnon(page);
	// The page lock keeps its mapping and state from changing under the move.
	if (!trylock_page(page))
		return -EBUSY;
	int ret = -EINVAL;
	if (page->mem_cgroup != from)
		goto out_unlock;
	{
		struct pglist_data *pgdat = page_pgdat(page);
		struct lruvec *from_vec = mem_cgroup_lruvec(from, pgdat);
		struct lruvec *to_vec = mem_cgroup_lruvec(to, pgdat);
		unsigned long flags;
		spin_lock_irqsave(&from->move_lock, flags);
		if (!anon && page_mapped(page)) {
			__mod_lruvec_state(from_vec, NR_FILE_MAPPED, -(long)nr_pages);
			__mod_lruvec_state(to_vec, NR_FILE_MAPPED, nr_pages);
		}
		if (!anon && PageDirty(page)) {
			struct address_space *mapping = page_mapping(page);
			if (mapping && mapping_cap_account_dirty(mapping)) {
				__mod_lruvec_state(from_vec, NR_FILE_DIRTY, -(long)nr_pages);
				__mod_lruvec_state(to_vec, NR_FILE_DIRTY, nr_pages);
			}
		}
		if (PageWriteback(page)) {
			__mod_lruvec_state(from_vec, NR_WRITEBACK, -(long)nr_pages);
			__mod_lruvec_state(to_vec, NR_WRITEBACK, nr_pages);
		}
		page->mem_cgroup = to;
		spin_unlock_irqrestore(&from->move_lock, flags);
		ret = 0;
		local_irq_save(flags);
		memcg_account_charge_stats(to, page, false, (int)nr_pages);
		memcg_event_ratelimit_check(to, page);
		memcg_account_charge_stats(from, page, false, -(int)nr_pages);
		memcg_event_ratelimit_check(from, page);
		local_irq_restore(flags);
	}
out_unlock:
	unlock_page(page);
	return ret;
}

void __mem_cgroup_clear_mc(void)
{
	struct mem_cgroup *from = mc.from, *to = mc.to;
	if (mc.precharge) {
		mem_cgroup_cancel_pages(to, (unsigned int)mc.precharge);
		mc.precharge = 0;
	}
	// What moved is charged to both until here: from lets go of it (memory, and
	// memory+swap when that is charged too, as the pre-charge was).
	if (mc.moved_charge) {
		mem_cgroup_cancel_pages(from, (unsigned int)mc.moved_charge);
		mc.moved_charge = 0;
	}
	// Moved slots were pre-charged as memory+swap; to keeps only the memory+swap part.
	if (mc.moved_swap) {
		if (!mem_cgroup_is_root(from))
			page_counter_uncharge(&from->memsw, mc.moved_swap);
		mem_cgroup_id_put_many(from, (unsigned int)mc.moved_swap);
		if (!mem_cgroup_is_root(to)) {
			page_counter_uncharge(&to->memory, mc.moved_swap);
			css_put_many(&to->css, (unsigned int)mc.moved_swap);
		}
		mc.moved_swap = 0;
	}
	memcg_oom_recover(from);
	memcg_oom_recover(to);
	wake_up_all(&mc.waitq);
}

void mem_cgroup_clear_mc(void)
{
	struct mm_struct *mm = mc.mm;
	__mem_cgroup_clear_mc();
	spin_lock(&mc.lock);
	mc.from = nullptr;
	mc.to = nullptr;
	mc.mm = nullptr;
	spin_unlock(&mc.lock);
	// Chargers that waited saw the destination gone before the task that moved.
	WRITE_ONCE(mc.moving_task, nullptr);
	mmput(mm);
}

bool mem_cgroup_wait_acct_move(struct mem_cgroup *memcg)
{
	struct task_struct *moving = READ_ONCE(mc.moving_task);
	if (!moving || moving == current)
		return false;
	spin_lock(&mc.lock);
	struct mem_cgroup *from = mc.from, *to = mc.to;
	bool under = from && (mem_cgroup_is_descendant(from, memcg) || mem_cgroup_is_descendant(to, memcg));
	spin_unlock(&mc.lock);
	if (!under)
		return false;
	DEFINE_WAIT(wait);
	prepare_to_wait(&mc.waitq, &wait, TASK_INTERRUPTIBLE);
	if (READ_ONCE(mc.moving_task))
		schedule();
	finish_wait(&mc.waitq, &wait);
	return true;
}

int mem_cgroup_can_attach(struct cgroup_taskset *tset)
{
	// Charges move only on the legacy hierarchy.
	if (memcg_on_dfl())
		return 0;
	struct cgroup_subsys_state *css;
	struct task_struct *p = nullptr, *leader;
	cgroup_taskset_for_each_leader(leader, css, tset)
	{
		p = leader;
		break;
	}
	if (!p)
		return 0;
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	unsigned long move_flags = READ_ONCE(memcg->move_charge_at_immigrate);
	if (!move_flags)
		return 0;
	struct mem_cgroup *from = mem_cgroup_from_task(p);
	if (from == memcg)
		return 0;
	struct mm_struct *mm = get_task_mm(p);
	if (!mm)
		return 0;
	// Only the owner of the address space takes its charges along.
	if (mm->owner != p) {
		mmput(mm);
		return 0;
	}
	spin_lock(&mc.lock);
	mc.mm = mm;
	mc.from = from;
	mc.to = memcg;
	mc.flags = move_flags;
	spin_unlock(&mc.lock);
	unsigned long precharge = mem_cgroup_count_precharge(mm);
	WRITE_ONCE(mc.moving_task, current);
	int ret = mem_cgroup_do_precharge(precharge);
	if (ret)
		mem_cgroup_clear_mc();
	return ret;
}

void mem_cgroup_cancel_attach(struct cgroup_taskset *tset)
{
	if (mc.to)
		mem_cgroup_clear_mc();
}

void mem_cgroup_move_task(void)
{
	if (mc.to) {
		mem_cgroup_move_charge();
		mem_cgroup_clear_mc();
	}
}
