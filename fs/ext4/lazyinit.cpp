// Lazy inode-table initialisation: volumes made without zeroed inode tables register a
// request at mount, and one "ext4lazyinit" thread for all of them zeroes one group's table
// per step, pausing between steps for the measured time of a step times the volume's
// init_itable multiplier, so that the zeroing never crowds out the volume's own I/O.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/freezer.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/timekeeping.h>

#include "ext4_dir.h"
#include "ext4_internal.h"

struct ext4_li_request {
	struct super_block *lr_super;
	u32 lr_next_group;
	struct list_head lr_request;
	unsigned long lr_next_sched;
	unsigned long lr_timeout;
};

namespace {

#define EXT4_LAZYINIT_QUIT 0x0001
#define EXT4_LAZYINIT_RUNNING 0x0002

struct ext4_lazy_init {
	unsigned long li_state;
	struct list_head li_request_list;
	struct mutex li_list_mtx;
};

constinit DEFINE_MUTEX(ext4_li_mtx);
constinit struct ext4_lazy_init *ext4_li_info = nullptr;

unsigned long random_delay() { return get_random_u32() % 1250; }

void remove_request(struct ext4_li_request *elr)
{
	list_del(&elr->lr_request);
	EXT4_SB(elr->lr_super)->li_request = nullptr;
	kfree(elr);
}

// 0: more to do; 1: the volume is done (or its step failed).
int lazyinit_step(struct ext4_li_request *elr)
{
	struct super_block *sb = elr->lr_super;
	u32 ngroups = EXT4_SB(sb)->groups_count, group = elr->lr_next_group;
	for (; group < ngroups; group++) {
		struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, group, nullptr);
		if (!gdp)
			return 1;
		if (!(le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_INODE_ZEROED))
			break;
	}
	if (group >= ngroups)
		return 1;
	u64 start = ktime_get_ns();
	int ret = ext4_init_inode_table(sb, group, elr->lr_timeout ? 0 : 1);
	if (ret)
		return 1;
	if (!elr->lr_timeout)
		elr->lr_timeout = (unsigned long)((ktime_get_ns() - start) * EXT4_SB(sb)->li_wait_mult / 4000000);
	elr->lr_next_sched = jiffies + elr->lr_timeout;
	elr->lr_next_group = group + 1;
	return 0;
}

int ext4_lazyinit_thread(void *arg)
{
	auto *eli = (struct ext4_lazy_init *)arg;
	set_freezable();
cont_thread:
	for (;;) {
		unsigned long next_wakeup = (unsigned long)MAX_JIFFY_OFFSET;
		mutex_lock(&eli->li_list_mtx);
		if (list_empty(&eli->li_request_list)) {
			mutex_unlock(&eli->li_list_mtx);
			break;
		}
		struct ext4_li_request *elr, *n;
		list_for_each_entry_safe(elr, n, &eli->li_request_list, lr_request) {
			struct super_block *sb = elr->lr_super;
			if (time_before(jiffies, elr->lr_next_sched)) {
				if (time_before(elr->lr_next_sched, next_wakeup))
					next_wakeup = elr->lr_next_sched;
				continue;
			}
			if (down_read_trylock(&sb->s_umount)) {
				if (sb_start_write_trylock(sb)) {
					// The list lock is not held while a table is zeroed.
					mutex_unlock(&eli->li_list_mtx);
					int done = lazyinit_step(elr);
					sb_end_write(sb);
					mutex_lock(&eli->li_list_mtx);
					if (done) {
						up_read(&sb->s_umount);
						remove_request(elr);
						continue;
					}
				} else {
					elr->lr_next_sched = jiffies + random_delay();
				}
				up_read(&sb->s_umount);
			} else {
				elr->lr_next_sched = jiffies + random_delay();
			}
			if (time_before(elr->lr_next_sched, next_wakeup))
				next_wakeup = elr->lr_next_sched;
		}
		mutex_unlock(&eli->li_list_mtx);
		try_to_freeze();
		unsigned long cur = jiffies;
		if (next_wakeup == (unsigned long)MAX_JIFFY_OFFSET || time_after_eq(cur, next_wakeup)) {
			cond_resched();
			continue;
		}
		schedule_timeout_interruptible((long)(next_wakeup - cur));
		if (kthread_should_stop()) {
			mutex_lock(&eli->li_list_mtx);
			list_for_each_entry_safe(elr, n, &eli->li_request_list, lr_request)
				remove_request(elr);
			mutex_unlock(&eli->li_list_mtx);
			break;
		}
	}
	mutex_lock(&ext4_li_mtx);
	mutex_lock(&eli->li_list_mtx);
	if (!list_empty(&eli->li_request_list)) {
		mutex_unlock(&eli->li_list_mtx);
		mutex_unlock(&ext4_li_mtx);
		goto cont_thread;
	}
	mutex_unlock(&eli->li_list_mtx);
	kfree(ext4_li_info);
	ext4_li_info = nullptr;
	mutex_unlock(&ext4_li_mtx);
	return 0;
}

} // namespace

extern "C" {

u32 ext4_first_unzeroed_group(struct super_block *sb)
{
	u32 ngroups = EXT4_SB(sb)->groups_count;
	for (u32 g = 0; g < ngroups; g++) {
		struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
		if (!gdp)
			continue;
		if (!(le16_to_cpu(gdp->bg_state_flags) & EXT4_BG_INODE_ZEROED))
			return g;
	}
	return ngroups;
}

int ext4_lazyinit_register(struct super_block *sb, u32 first_group)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	int ret = 0;
	mutex_lock(&ext4_li_mtx);
	if (fsi->li_request) {
		fsi->li_request->lr_timeout = 0;
		goto out;
	}
	if (first_group >= fsi->groups_count || sb_rdonly(sb) || !(fsi->mount_opt & EXT4_MOUNT_INIT_INODE_TABLE))
		goto out;
	{
		auto *elr = (struct ext4_li_request *)kzalloc(sizeof(struct ext4_li_request), GFP_KERNEL);
		if (!elr) {
			ret = -ENOMEM;
			goto out;
		}
		elr->lr_super = sb;
		elr->lr_next_group = first_group;
		elr->lr_next_sched = jiffies + random_delay();
		if (!ext4_li_info) {
			auto *eli = (struct ext4_lazy_init *)kzalloc(sizeof(struct ext4_lazy_init), GFP_KERNEL);
			if (!eli) {
				kfree(elr);
				ret = -ENOMEM;
				goto out;
			}
			INIT_LIST_HEAD(&eli->li_request_list);
			mutex_init(&eli->li_list_mtx);
			eli->li_state |= EXT4_LAZYINIT_QUIT;
			ext4_li_info = eli;
		}
		mutex_lock(&ext4_li_info->li_list_mtx);
		list_add(&elr->lr_request, &ext4_li_info->li_request_list);
		mutex_unlock(&ext4_li_info->li_list_mtx);
		fsi->li_request = elr;
		if (!(ext4_li_info->li_state & EXT4_LAZYINIT_RUNNING)) {
			struct task_struct *t = kthread_create(ext4_lazyinit_thread, ext4_li_info, "ext4lazyinit");
			if (!IS_ERR(t))
				wake_up_process(t);
			if (IS_ERR(t)) {
				ret = (int)PTR_ERR(t);
				struct ext4_li_request *r, *n;
				list_for_each_entry_safe(r, n, &ext4_li_info->li_request_list, lr_request)
					remove_request(r);
				kfree(ext4_li_info);
				ext4_li_info = nullptr;
				printk(KERN_CRIT "EXT4-fs: error %d creating inode table initialization thread\n", ret);
				goto out;
			}
			ext4_li_info->li_state &= ~EXT4_LAZYINIT_QUIT;
			ext4_li_info->li_state |= EXT4_LAZYINIT_RUNNING;
		}
	}
out:
	mutex_unlock(&ext4_li_mtx);
	return ret;
}

// Runs the volume's remaining steps at once on the calling task, as the thread would but
// without its pauses, and drops the request when they are done: 0, -ENOENT when the volume
// has no request, -EBUSY while it is frozen. The volume's s_umount held for writing keeps the thread (which
// only steps under it for reading) away from the request meanwhile.
int ext4_lazyinit_run_now(struct super_block *sb)
{
	int ret = -ENOENT;
	down_write(&sb->s_umount);
	mutex_lock(&ext4_li_mtx);
	struct ext4_li_request *elr = EXT4_SB(sb)->li_request;
	if (ext4_li_info && elr) {
		mutex_lock(&ext4_li_info->li_list_mtx);
		ret = -EBUSY;
		if (sb_start_write_trylock(sb)) {
			while (!lazyinit_step(elr))
				;
			sb_end_write(sb);
			remove_request(elr);
			ret = 0;
		}
		mutex_unlock(&ext4_li_info->li_list_mtx);
	}
	mutex_unlock(&ext4_li_mtx);
	up_write(&sb->s_umount);
	return ret;
}

void ext4_lazyinit_unregister(struct super_block *sb)
{
	mutex_lock(&ext4_li_mtx);
	if (ext4_li_info) {
		mutex_lock(&ext4_li_info->li_list_mtx);
		if (EXT4_SB(sb)->li_request)
			remove_request(EXT4_SB(sb)->li_request);
		mutex_unlock(&ext4_li_info->li_list_mtx);
	}
	mutex_unlock(&ext4_li_mtx);
}

} // extern "C"
