// vm.drop_caches: 1 throws away the clean page cache of every file, 2 the reclaimable slab
// objects, 4 silences the log line from then on. Only clean, unlocked, unmapped pages go,
// so nothing that is not also on the disk is ever lost.
#include <ombri/drop_caches.h>
#include <ombri/fs.h>
#include <ombri/pagemap.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/shrinker.h>
#include <ombri/vmstat.h>

int sysctl_drop_caches;

/* Once a write asked for silence, later writes stay silent. */
static bool drop_caches_quiet;

void drop_caches_sb_pages(struct super_block *sb, void *unused)
{
	(void)unused;
	struct inode *inode, *toput_inode = NULL;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		// An inode with nothing cached is skipped, unless the walk has held the list
		// lock long enough: then it is taken anyway, so that the walk can pause on it.
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
		    (inode->i_mapping->nrpages == 0 && !need_resched())) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);

		invalidate_mapping_pages(inode->i_mapping, 0, (pgoff_t)-1);
		// Our reference on this inode keeps it on the list, and so keeps our place in
		// the walk; the previous one is no longer needed for that.
		iput(toput_inode);
		toput_inode = inode;

		cond_resched();
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(toput_inode);
}

int drop_caches_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (ret || !write)
		return ret;

	if (sysctl_drop_caches & 1) {
		iterate_supers(drop_caches_sb_pages, NULL);
		count_vm_event(DROP_PAGECACHE);
	}
	if (sysctl_drop_caches & 2) {
		drop_slab();
		count_vm_event(DROP_SLAB);
	}
	if (!drop_caches_quiet)
		pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current), sysctl_drop_caches);
	drop_caches_quiet |= sysctl_drop_caches & 4;
	return 0;
}
