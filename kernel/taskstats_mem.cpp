// Memory snapshots over the task statistics family: one process's resident sizes, or every
// user process in a range of OOM-score adjustments as a dump, and the system's memory
// summary.
#include "taskstats_internal.h"

#include <ombri/cgroup.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/mm_struct.h>
#include <ombri/mmzone.h>
#include <ombri/netlink_sock.h>
#include <ombri/nlmsg.h>
#include <ombri/nsproxy.h>
#include <ombri/oom.h>
#include <ombri/page_alloc.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/swapfile.h>
#include <ombri/task.h>
#include <ombri/uidgid.h>
#include <ombri/vmalloc.h>
#include <ombri/vmstat.h>
#include <uapi/ombri/sysinfo.h>

namespace {

// Page counts gathered from a process's memory map, from zones and from the system's counters are
// turned into kilobytes, collected in a zeroed struct on the stack and copied into a netlink
// attribute reserved beforehand. The single-process request and the dump share the scaling and the
// thread-group walk, but the dump fills fewer fields, so that those it skips read as zero. A task
// found by number is held by a reference from the RCU lookup until its figures are read. The dump
// keeps its position between passes in cb->args[0].
constexpr u64 KB_PER_PAGE = PAGE_SIZE / 1024;

// With 4096-byte pages KB_PER_PAGE is 4, so a counter of 250 pages gives 1000. A counter that
// reads below zero counts as 0, since the cast to u64 would otherwise turn it into a huge size.
u64 counter_kb(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat[member]);
	return v < 0 ? 0 : (u64)v * KB_PER_PAGE;
}


// The path of the process's cpuset group as the caller's cgroup namespace sees it, at most
// 31 characters.
void tstats2_cpuset_path(struct task_struct *p, char *state, size_t size)
{
	char path[256];
	struct cgroup_subsys_state *css;
	// Clearing the buffer first and copying at most size - 1 bytes below keeps the result
	// NUL-terminated, and leaves it empty on every early way out.
	memset(state, 0, size);
	rcu_read_lock();
	for (;;) {
		// RCU keeps the group's state readable, but its last reference may already be gone. In
		// that case css_tryget fails and the task's group is looked up afresh.
		css = task_css(p, cpuset_cgrp_id);
		if (!css || css_tryget(css))
			break;
		cpu_relax();
	}
	// The reference now keeps css alive, so the path can be built outside the RCU section.
	rcu_read_unlock();
	// Before the control groups are set up there is no group to name.
	if (!css)
		return;
	int n = css->cgroup ? cgroup_path_ns(css->cgroup, path, sizeof(path), current->nsproxy->cgroup_ns) : -ENODEV;
	css_put(css);
	if (n >= 0)
		memcpy(state, path, strnlen(path, size - 1));
}

// p may be any thread, not just a leader: pid is then its group's number, while utime, stime and
// the name are the thread's own. The caller must hold a reference on p.
void tstats2_fill_one(struct task_struct *p, struct taskstats2 *stats)
{
	memset(stats, 0, sizeof(*stats));
	stats->version = TASKSTATS2_VERSION;
	stats->pid = (u32)__task_pid_nr_ns(p, PIDTYPE_TGID, task_active_pid_ns(current));
	stats->oom_score = p->signal->oom_score_adj;
	// The leader may have dropped its memory map while other threads still run, so any thread of
	// the group that has one will do. It comes back locked, which keeps t->mm in place until
	// task_unlock; with none found the sizes stay 0.
	struct task_struct *t = find_lock_task_mm(p);
	if (t) {
		stats->anon_rss = counter_kb(t->mm, MM_ANONPAGES);
		stats->file_rss = counter_kb(t->mm, MM_FILEPAGES);
		stats->shmem_rss = counter_kb(t->mm, MM_SHMEMPAGES);
		stats->swap_rss = counter_kb(t->mm, MM_SWAPENTS);
		stats->unreclaimable = counter_kb(t->mm, MM_UNRECLAIMABLE);
		task_unlock(t);
	}
	stats->utime = p->utime / 1000;
	stats->stime = p->stime / 1000;
	unsigned long flags;
	// The lock fails once the process has been reaped, and the children's times then stay 0.
	if (__lock_task_sighand(p, &flags)) {
		stats->cutime = p->signal->cutime;
		stats->cstime = p->signal->cstime;
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
	}
	rcu_read_lock();
	// A uid with no mapping in the caller's user namespace is reported as the overflow uid instead
	// of failing.
	stats->uid = from_kuid_munged(current_user_ns(), __task_cred(p)->uid);
	// A task already detached from its pid has no parent worth naming and gets 0. The parent
	// pointer is only good inside this RCU section.
	stats->ppid = p->thread_pid ? (u32)__task_pid_nr_ns(rcu_dereference(p->real_parent), PIDTYPE_TGID,
							      task_active_pid_ns(current))
				    : 0;
	rcu_read_unlock();
	memcpy(stats->name, p->comm, strnlen(p->comm, sizeof(p->comm)));
	tstats2_cpuset_path(p, stats->state, sizeof(stats->state));
}

// The next thread-group leader at or above `tgid` in the caller's namespace, with a
// reference; its number in *tgid.
struct task_struct *tstats_next_process(pid_t *tgid)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct task_struct *task = nullptr;
	rcu_read_lock();
	for (;;) {
		// The number found may belong to a plain thread, for which pid_task gives null, and the
		// search goes on one above it. From 100, with 103 a thread and 104 a leader, *tgid goes
		// 100, 103, 104.
		struct pid *pid = find_ge_pid(*tgid, ns);
		if (!pid)
			break;
		*tgid = pid_nr_ns(pid, ns);
		task = pid_task(pid, PIDTYPE_TGID);
		if (task) {
			// The reference must be taken before the RCU section ends, or the task could be freed
			// under the caller, who has to put it.
			get_task_struct(task);
			break;
		}
		(*tgid)++;
	}
	rcu_read_unlock();
	return task;
}

} // namespace

int tstats2_cmd_get(struct sk_buff *skb, struct genl_info *info)
{
	struct nlattr *na = info->attrs[TASKSTATS_CMD_ATTR_PID];
	if (!na)
		return -EINVAL;
	struct sk_buff *rep_skb;
	int rc = tstats_new_message(TASKSTATS_CMD_NEW, &rep_skb,
				    (size_t)nla_total_size_64bit(sizeof(struct taskstats2)), info);
	if (rc < 0)
		return rc;
	// From here the reply exists, so failures leave through err, which frees it; this is the error
	// when the attribute does not fit.
	rc = -EINVAL;
	pid_t pid = (pid_t)nla_get_u32(na);
	struct nlattr *ret = nla_reserve_64bit(rep_skb, TASKSTATS_TYPE_STATS, sizeof(struct taskstats2),
					       TASKSTATS_TYPE_NULL);
	if (!ret)
		goto err;
	{
		// The braces end p's scope before err, because C++ forbids a goto that jumps over an
		// initialisation into its scope.
		struct taskstats2 stats;
		rcu_read_lock();
		struct task_struct *p = find_task_by_vpid(pid);
		if (p)
			get_task_struct(p);
		rcu_read_unlock();
		if (!p) {
			rc = -ESRCH;
			goto err;
		}
		tstats2_fill_one(p, &stats);
		put_task_struct(p);
		memcpy(nla_data(ret), &stats, sizeof(stats));
	}
	return tstats_send_reply(rep_skb, info);
err:
	nlmsg_free(rep_skb);
	return rc;
}

int tstats2_dump_processes(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct nlattr *na = nla_find(nlmsg_attrdata(cb->nlh, GENL_HDRLEN), nlmsg_attrlen(cb->nlh, GENL_HDRLEN),
				     TASKSTATS_TYPE_FOREACH);
	if (!na)
		return 0;
	// The range is a 32-bit word; a shorter attribute has none to read.
	if (nla_len(na) < (int)sizeof(u32))
		return -EINVAL;
	u32 range = nla_get_u32(na);
	// The low half is the lower bound and the high half the upper, both signed and inclusive:
	// 0x0000fc18 means -1000 to 0.
	short oom_score_min = (short)(range & 0xffff);
	short oom_score_max = (short)(range >> 16);
	// A pass resumes at the number where the one before stopped.
	pid_t tgid = (pid_t)cb->args[0];
	struct task_struct *task;
	for (; (task = tstats_next_process(&tgid)); tgid++) {
		if (task->flags & PF_KTHREAD) {
			put_task_struct(task);
			continue;
		}
		short oom_score = task->signal->oom_score_adj;
		if (oom_score < oom_score_min || oom_score > oom_score_max) {
			put_task_struct(task);
			continue;
		}
		void *reply = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &taskstats_family, 0,
					  TASKSTATS2_CMD_GET);
		// The message buffer is full. Leaving by break skips tgid++, so the next pass starts with
		// this same process.
		if (!reply) {
			put_task_struct(task);
			break;
		}
		struct nlattr *attr = nla_reserve(skb, TASKSTATS_TYPE_FOREACH, sizeof(struct taskstats2));
		if (!attr) {
			put_task_struct(task);
			// Takes the header back out, so no message without its attribute is left in the
			// buffer.
			genlmsg_cancel(skb, reply);
			break;
		}
		struct taskstats2 stats = {};
		stats.version = TASKSTATS2_VERSION;
		stats.pid = (u32)tgid;
		stats.oom_score = oom_score;
		struct task_struct *t = find_lock_task_mm(task);
		if (t) {
			stats.anon_rss = counter_kb(t->mm, MM_ANONPAGES);
			stats.file_rss = counter_kb(t->mm, MM_FILEPAGES);
			stats.shmem_rss = counter_kb(t->mm, MM_SHMEMPAGES);
			stats.swap_rss = counter_kb(t->mm, MM_SWAPENTS);
			task_unlock(t);
		}
		put_task_struct(task);
		memcpy(nla_data(attr), &stats, sizeof(stats));
		genlmsg_end(skb, reply);
	}
	// After the last process the search finds nothing from here on, so a further pass adds no
	// message.
	cb->args[0] = tgid;
	return (int)skb->len;
}

int sysstats_cmd_get(struct sk_buff *skb, struct genl_info *info)
{
	struct sk_buff *rep_skb;
	int rc = tstats_new_message(SYSSTATS_CMD_NEW, &rep_skb, (size_t)nla_total_size_64bit(sizeof(struct sys_memstats)),
				    info);
	if (rc < 0)
		return rc;
	struct nlattr *na = nla_reserve(rep_skb, SYSSTATS_TYPE_SYSMEM_STATS, sizeof(struct sys_memstats));
	if (!na) {
		nlmsg_free(rep_skb);
		return -EMSGSIZE;
	}
	struct sys_memstats memstats = {};
	struct sys_memstats *stats = &memstats;

	struct sysinfo_mem i;
	si_meminfo(&i);
	struct sysinfo j = {};
	si_swapinfo(&j);
	stats->version = SYSSTATS_VERSION;
	stats->memtotal = (u64)i.totalram * KB_PER_PAGE;
	stats->buffer = (u64)i.bufferram * KB_PER_PAGE;
	stats->shmem = (u64)i.sharedram * KB_PER_PAGE;
	stats->swap_total = (u64)j.totalswap * KB_PER_PAGE;
	stats->swap_used = (u64)(j.totalswap - j.freeswap) * KB_PER_PAGE;
	stats->vmalloc_total = (u64)vmalloc_nr_pages() * KB_PER_PAGE;
	stats->reclaimable = (u64)global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE) * KB_PER_PAGE;
	stats->unreclaimable = (u64)global_node_page_state(NR_UNRECLAIMABLE_PAGES) * KB_PER_PAGE;
	stats->slab_reclaimable = (u64)global_node_page_state(NR_SLAB_RECLAIMABLE) * KB_PER_PAGE;
	stats->slab_unreclaimable = (u64)global_node_page_state(NR_SLAB_UNRECLAIMABLE) * KB_PER_PAGE;
	stats->file_mapped = (u64)global_node_page_state(NR_FILE_MAPPED) * KB_PER_PAGE;
	stats->free_cma = (u64)global_zone_page_state(NR_FREE_CMA_PAGES) * KB_PER_PAGE;
	stats->pagetable = (u64)global_zone_page_state(NR_PAGETABLE) * KB_PER_PAGE;
	// This counter is already in kilobytes and must not be scaled.
	stats->kernelstack = (u64)global_zone_page_state(NR_KERNEL_STACK_KB);
	stats->swapcache = (u64)total_swapcache_pages() * KB_PER_PAGE;

	struct pglist_data *pgdat = NODE_DATA(0);
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!populated_zone(zone))
			continue;
		// Summed over node 0's populated zones, including those whose names match no group below.
		stats->zram_compressed += (u64)zone_page_state(zone, NR_ZSPAGES) * KB_PER_PAGE;
		u64 *group;
		if (!strcmp(zone->name, "DMA"))
			group = &stats->dma_nr_free_pages;
		else if (!strcmp(zone->name, "Normal"))
			group = &stats->normal_nr_free_pages;
		else if (!strcmp(zone->name, "Movable"))
			group = &stats->movable_nr_free_pages;
		else if (!strcmp(zone->name, "HighMem"))
			group = &stats->highmem_nr_free_pages;
		else
			continue;
		// The group pointer names the first of five u64 fields that must lie next to each other in
		// this order: free, active anon, inactive anon, active file, inactive file. Groups for
		// absent zones stay 0.
		group[0] = (u64)zone_page_state(zone, NR_FREE_PAGES) * KB_PER_PAGE;
		group[1] = (u64)zone_page_state(zone, NR_ZONE_ACTIVE_ANON) * KB_PER_PAGE;
		group[2] = (u64)zone_page_state(zone, NR_ZONE_INACTIVE_ANON) * KB_PER_PAGE;
		group[3] = (u64)zone_page_state(zone, NR_ZONE_ACTIVE_FILE) * KB_PER_PAGE;
		group[4] = (u64)zone_page_state(zone, NR_ZONE_INACTIVE_FILE) * KB_PER_PAGE;
	}
	memcpy(nla_data(na), stats, sizeof(*stats));
	return tstats_send_reply(rep_skb, info);
}
