// The memory controller's files on a legacy ("cgroup") hierarchy: counters read and reset
// through one set of handlers chosen by the file's private word, limit resizing that
// reclaims down to the new limit, force_empty, use_hierarchy, swappiness, oom_control and
// the legacy statistics text.
#include <ombri/backing-dev.h>
#include <ombri/cgroup.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/eventfd.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kstrtox.h>
#include <ombri/namei.h>
#include <ombri/poll.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/eventpoll.h>
#include <ombri/memcontrol.h>
#include <ombri/printk.h>
#include <ombri/mutex.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/seq_file.h>
#include <ombri/swap.h>

#include "../kernel/cgroup/cgroup-internal.h"
#include "memcontrol_internal.h"

namespace {

// These handlers serve the legacy files. A counter file packs a counter type and an attribute into
// its private word, and the shared read, write and reset handlers unpack that word to find the
// page_counter and the value wanted. Values are held in pages and shown in bytes. Limit changes
// run under memcg_max_mutex, and only the memory and memory+swap limits reclaim to get below a new
// value. Registered events are the one asynchronous part: a write to cgroup.event_control ties an
// eventfd to a group, and the eventfd's hangup or the group going offline queues the work that
// undoes it.
enum res_type { _MEM, _MEMSWAP, _OOM_TYPE, _KMEM, _TCP };
enum { RES_USAGE, RES_LIMIT, RES_MAX_USAGE, RES_FAILCNT, RES_SOFT_LIMIT };

// The type goes above bit 16 and the attribute in the low 16 bits, so an attribute must stay below
// 0x10000. The file kmem.failcnt has type _KMEM (3) and attribute RES_FAILCNT (3), which gives
// 0x30003; memfile_type and memfile_attr each take 3 back out.
constexpr unsigned long memfile_private(int type, int attr) { return ((unsigned long)type << 16) | (unsigned long)attr; }
int memfile_type(unsigned long v) { return (int)(v >> 16); }
int memfile_attr(unsigned long v) { return (int)(v & 0xffff); }

// Every legacy limit change, of any counter, one at a time.
DEFINE_MUTEX(memcg_max_mutex);

// Returns null for a type with no counter behind it, such as _OOM_TYPE. The callers must test for
// that: a read then gives 0 and a reset gives -EINVAL.
struct page_counter *counter_of(struct mem_cgroup *memcg, int type)
{
	switch (type) {
	case _MEM:
		return &memcg->memory;
	case _MEMSWAP:
		return &memcg->memsw;
	case _KMEM:
		return &memcg->kmem;
	case _TCP:
		return &memcg->tcpmem;
	default:
		return nullptr;
	}
}

u64 mem_cgroup_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	struct page_counter *counter = counter_of(memcg, memfile_type(cft->private_));
	if (!counter)
		return 0;
	switch (memfile_attr(cft->private_)) {
	case RES_USAGE:
		// Memory and memory+swap go through mem_cgroup_usage rather than their raw counters; the
		// kernel-memory and TCP counters are read directly.
		if (counter == &memcg->memory)
			return (u64)mem_cgroup_usage(memcg, false) * PAGE_SIZE;
		if (counter == &memcg->memsw)
			return (u64)mem_cgroup_usage(memcg, true) * PAGE_SIZE;
		return (u64)page_counter_read(counter) * PAGE_SIZE;
	case RES_LIMIT:
		return (u64)READ_ONCE(counter->max) * PAGE_SIZE;
	case RES_MAX_USAGE:
		return (u64)counter->watermark * PAGE_SIZE;
	// This is a count of events, not of pages, so it is the one attribute not scaled by PAGE_SIZE.
	case RES_FAILCNT:
		return counter->failcnt;
	// The soft limit lives in the group and not in a page_counter, so the counter chosen above
	// plays no part here.
	case RES_SOFT_LIMIT:
		return (u64)READ_ONCE(memcg->soft_limit) * PAGE_SIZE;
	default:
		return 0;
	}
}

// Sets the memory limit, or the memory+swap limit when memsw is set, and repeats until the counter
// accepts it. A refusal is answered first by draining the per-CPU stocks, once, and after that by
// reclaim before each new try. It ends with -EINTR on a pending signal, -EINVAL when the two
// limits would cross, or -EBUSY when reclaim frees nothing. The old limit stays in force until
// page_counter_set_max succeeds.
int mem_cgroup_resize_max(struct mem_cgroup *memcg, unsigned long max, bool memsw)
{
	bool enlarge = false, drained = false;
	struct page_counter *counter = memsw ? &memcg->memsw : &memcg->memory;
	int ret;
	for (;;) {
		if (signal_pending(current))
			return -EINTR;
		// The mutex is taken anew on each pass and dropped before draining or reclaiming, so slow
		// reclaim does not hold up other limit changes. The other limit may move meanwhile, which
		// is why the check below is repeated each time.
		mutex_lock(&memcg_max_mutex);
		// Memory may never be allowed more than memory and swap together.
		bool limits_invariant = memsw ? max >= READ_ONCE(memcg->memory.max) : max <= READ_ONCE(memcg->memsw.max);
		// With memory at 100 pages and memory+swap at 150, asking for 200 pages of memory fails
		// here, so memory+swap must be raised first. When lowering both, memory has to go first.
		// Equal limits are accepted.
		if (!limits_invariant) {
			mutex_unlock(&memcg_max_mutex);
			return -EINVAL;
		}
		if (max > READ_ONCE(counter->max))
			enlarge = true;
		ret = page_counter_set_max(counter, max);
		mutex_unlock(&memcg_max_mutex);
		if (!ret)
			break;
		// Pages held in the per-CPU stocks are charged but unused, so giving them back may be
		// enough without any reclaim. The flag keeps this to one pass; otherwise the loop could go
		// on draining and not reach reclaim.
		if (!drained) {
			charge_stock_drain_all(memcg);
			drained = true;
			continue;
		}
		// The last argument says whether reclaim may swap. Moving a page to swap lowers memory use
		// but leaves the memory+swap total as it was, so swapping is ruled out when that total is
		// what must shrink.
		if (!try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, !memsw))
			return -EBUSY;
	}
	// A higher limit can make room for tasks held up by an out-of-memory condition in this group,
	// so they are given another chance. After a lowered limit there is nothing to tell them.
	if (enlarge)
		memcg_oom_recover(memcg);
	return 0;
}

// Kernel memory has a limit of its own on the legacy hierarchy, with no reclaim behind it.
int memcg_update_kmem_max(struct mem_cgroup *memcg, unsigned long max)
{
	static bool warned;
	// The exchange sets the flag and returns its old value in one step, so concurrent writers
	// still print the warning only once.
	if (!xchg(&warned, true))
		pr_warn("kmem.limit_in_bytes is deprecated and will be removed. "
			"Please report your usecase to the memory-management maintainers "
			"if you depend on this functionality.\n");
	mutex_lock(&memcg_max_mutex);
	int ret = page_counter_set_max(&memcg->kmem, max);
	mutex_unlock(&memcg_max_mutex);
	return ret;
}

// The first TCP limit of a group makes the group's new sockets charge it.
int memcg_update_tcp_max(struct mem_cgroup *memcg, unsigned long max)
{
	mutex_lock(&memcg_max_mutex);
	int ret = page_counter_set_max(&memcg->tcpmem, max);
	// Runs only after the limit was accepted, and once per group, since tcpmem_active is not
	// cleared here. The global count goes up only if the group was not already accounting sockets,
	// so that one group is not counted twice. The mutex keeps two first writers from both passing
	// these tests.
	if (!ret && !memcg->tcpmem_active) {
		if (!memcg->socket_accounting) {
			memcg->socket_accounting = true;
			atomic_inc(&memcg_sockets_enabled_count);
		}
		memcg->tcpmem_active = true;
	}
	mutex_unlock(&memcg_max_mutex);
	return ret;
}

// Handles both limits and the soft limit. The text is parsed into pages before the attribute is
// looked at, so malformed input changes nothing. The root group accepts a soft limit but no hard
// limit of any type.
ssize_t mem_cgroup_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	struct cftype *cft = of_cft(of);
	unsigned long nr_pages;
	int ret = page_counter_memparse(cgroup_strstrip(buf), "-1", &nr_pages);
	if (ret)
		return ret;
	switch (memfile_attr(cft->private_)) {
	case RES_LIMIT:
		if (mem_cgroup_is_root(memcg)) {
			ret = -EINVAL;
			break;
		}
		switch (memfile_type(cft->private_)) {
		case _MEM:
			ret = mem_cgroup_resize_max(memcg, nr_pages, false);
			break;
		case _MEMSWAP:
			ret = mem_cgroup_resize_max(memcg, nr_pages, true);
			break;
		case _KMEM:
			ret = memcg_update_kmem_max(memcg, nr_pages);
			break;
		case _TCP:
			ret = memcg_update_tcp_max(memcg, nr_pages);
			break;
		default:
			ret = -EINVAL;
			break;
		}
		break;
	case RES_SOFT_LIMIT:
		// Only stored: unlike a hard limit, it is not compared with current usage or with the
		// other limits, and nothing is reclaimed here.
		WRITE_ONCE(memcg->soft_limit, nr_pages);
		ret = 0;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	// The handlers above return 0 on success, and a write must then report its whole length as
	// consumed; a nonzero ret is an error code and is passed on.
	return ret ?: (ssize_t)nbytes;
}

// The text written is ignored: any write resets the file's value. Only the highest usage and the
// failure count can be reset; another attribute gives -EINVAL.
ssize_t mem_cgroup_reset(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	struct cftype *cft = of_cft(of);
	struct page_counter *counter = counter_of(memcg, memfile_type(cft->private_));
	if (!counter)
		return -EINVAL;
	switch (memfile_attr(cft->private_)) {
	case RES_MAX_USAGE:
		page_counter_reset_watermark(counter);
		break;
	case RES_FAILCNT:
		counter->failcnt = 0;
		break;
	default:
		return -EINVAL;
	}
	return (ssize_t)nbytes;
}

// Reclaims from the group until its memory counter reads zero or five passes have freed nothing.
// Passes that make progress do not use up a retry. The write reports success in both cases, so a
// caller that needs an empty group must read the usage afterwards.
ssize_t mem_cgroup_force_empty_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	if (mem_cgroup_is_root(memcg))
		return -EINVAL;
	int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
	// Pages waiting in per-CPU batches are not yet on the lists that reclaim scans, and stocked
	// charges keep the counter above zero with no page behind them. Both are flushed before the
	// loop so that it works on what is really in use.
	lru_add_drain_all();
	charge_stock_drain_all(memcg);
	while (nr_retries && page_counter_read(&memcg->memory)) {
		if (signal_pending(current))
			return -EINTR;
		if (!try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, true)) {
			nr_retries--;
			// Writeback may be what holds the pages: give it a moment.
			congestion_wait(BLK_RW_ASYNC, HZ / 10);
		}
	}
	return (ssize_t)nbytes;
}

u64 mem_cgroup_move_charge_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return mem_cgroup_from_css(css)->move_charge_at_immigrate;
}

int mem_cgroup_move_charge_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	// The mask has two bits, so 0 to 3 are accepted and 4 or more is refused.
	if (val & ~MOVE_CHARGE_MASK)
		return -EINVAL;
	// Read by can-attach without a lock: one word, written whole.
	WRITE_ONCE(mem_cgroup_from_css(css)->move_charge_at_immigrate, (unsigned long)val);
	return 0;
}

u64 mem_cgroup_hierarchy_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return mem_cgroup_from_css(css)->use_hierarchy;
}

// The mode can change only while the group has no online children and its parent is not
// hierarchical. Writing the value already in force succeeds before those checks, even below a
// hierarchical parent.
int mem_cgroup_hierarchy_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	struct mem_cgroup *parent = parent_mem_cgroup(memcg);
	// The test on val matters because the comparison treats any nonzero value as true: writing 2
	// to a hierarchical group would otherwise count as no change, but it goes on to -EINVAL.
	if (memcg->use_hierarchy == (val != 0) && val <= 1)
		return 0;
	// Below a hierarchical parent the child is hierarchical for good.
	if ((parent && parent->use_hierarchy) || val > 1)
		return -EINVAL;
	if (css_has_online_children(&memcg->css))
		return -EBUSY;
	memcg->use_hierarchy = val != 0;
	return 0;
}

u64 mem_cgroup_swappiness_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (u64)mem_cgroup_swappiness(mem_cgroup_from_css(css));
}

int mem_cgroup_swappiness_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	if (val > 100)
		return -EINVAL;
	// The root has no swappiness of its own here: writing its file changes the system-wide
	// vm_swappiness.
	if (css->parent)
		memcg->swappiness = (int)val;
	else
		vm_swappiness = (int)val;
	return 0;
}

int mem_cgroup_oom_control_read(struct seq_file *sf, void *v)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(seq_css(sf));
	seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
	seq_printf(sf, "under_oom %d\n", (bool)READ_ONCE(memcg->under_oom));
	seq_printf(sf, "oom_kill %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_OOM_KILL]));
	return 0;
}

// The root group is refused, as is any value but 0 or 1.
int mem_cgroup_oom_control_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	if (!css->parent || !(val == 0 || val == 1))
		return -EINVAL;
	memcg->oom_kill_disable = (int)val;
	// With the killer enabled again, tasks held up while it was off must be let go on; setting the
	// flag to 1 wakes nobody.
	if (!val)
		memcg_oom_recover(memcg);
	return 0;
}

// A printed name and the index of its value. The index alone does not say what it counts:
// legacy_events holds event indexes for memcg_events, the other two tables hold page-state indexes
// for memcg_page_state, so an entry in the wrong table would read an unrelated value.
struct legacy_stat {
	const char *name;
	int idx;
};

constexpr legacy_stat legacy_stats[] = {
	{"cache", MEMCG_CACHE},     {"rss", MEMCG_RSS},
	{"rss_huge", MEMCG_RSS_HUGE}, {"shmem", NR_SHMEM},
	{"mapped_file", NR_FILE_MAPPED}, {"dirty", NR_FILE_DIRTY},
	{"writeback", NR_WRITEBACK}, {"swap", MEMCG_SWAP},
};
constexpr legacy_stat legacy_events[] = {
	{"pgpgin", PGPGIN}, {"pgpgout", PGPGOUT}, {"pgfault", PGFAULT}, {"pgmajfault", PGMAJFAULT},
};
constexpr legacy_stat legacy_lrus[] = {
	{"inactive_anon", NR_INACTIVE_ANON}, {"active_anon", NR_ACTIVE_ANON}, {"inactive_file", NR_INACTIVE_FILE},
	{"active_file", NR_ACTIVE_FILE}, {"unevictable", NR_UNEVICTABLE},
};

// Prints the group's own figures first, then the effective limits, then the same names with
// "total_" from the non-local readers. Both passes walk the same tables and skip swap under the
// same condition, so the two halves list the same entries in the same order.
int memcg_stat_show(struct seq_file *m, void *v)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(seq_css(m));
	bool swap = do_memsw_account();
	for (const auto &s : legacy_stats) {
		if (s.idx == MEMCG_SWAP && !swap)
			continue;
		seq_printf(m, "%s %lu\n", s.name, memcg_page_state_local(memcg, s.idx) * PAGE_SIZE);
	}
	for (const auto &e : legacy_events)
		seq_printf(m, "%s %lu\n", e.name, memcg_events_local(memcg, e.idx));
	for (const auto &l : legacy_lrus)
		seq_printf(m, "%s %lu\n", l.name, memcg_page_state_local(memcg, l.idx) * PAGE_SIZE);

	// The limit that really binds is the lowest one on the way up to the root. With 200 pages on
	// the group and 100 on its parent, 100 is kept and shown as 409600 with 4096-byte pages. If no
	// level sets a limit, PAGE_COUNTER_MAX remains.
	unsigned long memory = PAGE_COUNTER_MAX, memsw = PAGE_COUNTER_MAX;
	for (struct mem_cgroup *mi = memcg; mi; mi = parent_mem_cgroup(mi)) {
		if (READ_ONCE(mi->memory.max) < memory)
			memory = READ_ONCE(mi->memory.max);
		if (READ_ONCE(mi->memsw.max) < memsw)
			memsw = READ_ONCE(mi->memsw.max);
	}
	seq_printf(m, "hierarchical_memory_limit %llu\n", (unsigned long long)memory * PAGE_SIZE);
	if (swap)
		seq_printf(m, "hierarchical_memsw_limit %llu\n", (unsigned long long)memsw * PAGE_SIZE);

	for (const auto &s : legacy_stats) {
		if (s.idx == MEMCG_SWAP && !swap)
			continue;
		seq_printf(m, "total_%s %llu\n", s.name, (unsigned long long)memcg_page_state(memcg, s.idx) * PAGE_SIZE);
	}
	for (const auto &e : legacy_events)
		seq_printf(m, "total_%s %llu\n", e.name, (unsigned long long)memcg_events(memcg, e.idx));
	for (const auto &l : legacy_lrus)
		seq_printf(m, "total_%s %llu\n", l.name, (unsigned long long)memcg_page_state(memcg, l.idx) * PAGE_SIZE);
	return 0;
}

/* ---- events registered through cgroup.event_control ---- */

struct mem_cgroup_event {
	struct mem_cgroup *memcg;
	struct eventfd_ctx *eventfd;
	struct list_head list; /* in the group's event list; empty once removal is queued */
	int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
	void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
	poll_table pt;
	// The eventfd's wait queue, learned from the poll callback and kept so that the entry can be
	// taken off it later.
	struct wait_queue_head *wqh;
	struct wait_queue_entry wait;
	struct work_struct remove;
};

// Runs from a workqueue, after the event has left the group's list. The order matters: the wait
// entry comes off first so that no wakeup can reach the event, then the watch is unregistered
// while the eventfd is still referenced, and the listener is signalled before that reference goes.
// The group pointer is copied at the start because the event is freed before the css is put.
void memcg_event_remove(struct work_struct *work)
{
	auto *event = container_of(work, struct mem_cgroup_event, remove);
	struct mem_cgroup *memcg = event->memcg;
	remove_wait_queue(event->wqh, &event->wait);
	event->unregister_event(memcg, event->eventfd);
	// The listener learns that its registration is gone.
	eventfd_signal(event->eventfd, 1);
	eventfd_ctx_put(event->eventfd);
	kfree(event);
	css_put(&memcg->css);
}

// The counter's last close: the registration goes with it.
int memcg_event_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	auto *event = container_of(wait, struct mem_cgroup_event, wait);
	struct mem_cgroup *memcg = event->memcg;
	if (key_to_poll(key) & EPOLLHUP) {
		spin_lock(&memcg->event_list_lock);
		// The group going offline may have queued the removal already. An empty list entry shows
		// that, and testing and unlinking under the lock means the work is queued and the event
		// freed only once.
		if (!list_empty(&event->list)) {
			list_del_init(&event->list);
			schedule_work(&event->remove);
		}
		spin_unlock(&memcg->event_list_lock);
	}
	return 0;
}

// Called back by vfs_poll during registration; it puts the event's own wait entry on the eventfd's
// queue, so later wakeups arrive at memcg_event_wake.
void memcg_event_ptable_queue_proc(struct file *file, struct wait_queue_head *wqh, poll_table *pt)
{
	auto *event = container_of(pt, struct mem_cgroup_event, pt);
	event->wqh = wqh;
	add_wait_queue(wqh, &event->wait);
}

// "<event fd> <control fd> <arguments>": the counter to signal, an open file of this
// group that says what to watch, and what the watch takes.
ssize_t memcg_write_event_control(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup_subsys_state *css = of_css(of);
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	char *endp;
	buf = cgroup_strstrip(buf);
	unsigned int efd = (unsigned int)simple_strtoul(buf, &endp, 10);
	if (endp == buf || *endp != ' ')
		return -EINVAL;
	buf = endp + 1;
	unsigned int cfd = (unsigned int)simple_strtoul(buf, &endp, 10);
	if (endp == buf || (*endp != ' ' && *endp != '\0'))
		return -EINVAL;
	// The arguments follow the blank; with none, they are empty (never past the text).
	buf = *endp ? endp + 1 : endp;

	auto *event = static_cast<struct mem_cgroup_event *>(kzalloc(sizeof(struct mem_cgroup_event), GFP_KERNEL));
	if (!event)
		return -ENOMEM;
	event->memcg = memcg;
	INIT_LIST_HEAD(&event->list);
	init_poll_funcptr(&event->pt, memcg_event_ptable_queue_proc);
	init_waitqueue_func_entry(&event->wait, memcg_event_wake);
	INIT_WORK(&event->remove, memcg_event_remove);

	int ret;
	struct fd efile = fdget(efd), cfile = {};
	struct cgroup_subsys_state *cfile_css;
	struct dentry *cdentry;
	const char *name;
	if (!efile.file) {
		ret = -EBADF;
		goto out_kfree;
	}
	event->eventfd = eventfd_ctx_fileget(efile.file);
	if (IS_ERR(event->eventfd)) {
		ret = (int)PTR_ERR(event->eventfd);
		goto out_put_efile;
	}
	cfile = fdget(cfd);
	if (!cfile.file) {
		ret = -EBADF;
		goto out_put_eventfd;
	}
	// Watching a file is reading it: the caller must be allowed to.
	ret = inode_permission(file_inode(cfile.file), MAY_READ);
	if (ret < 0)
		goto out_put_cfile;
	// Only a regular file of a legacy hierarchy: its name cannot change under us.
	cdentry = cfile.file->f_path.dentry;
	if (cdentry->d_sb->s_type != &cgroup_fs_type || !d_is_reg(cdentry)) {
		ret = -EINVAL;
		goto out_put_cfile;
	}
	name = (const char *)cdentry->d_name.name;
	// The names are compared with the "memory." prefix that the core adds, while the tables below
	// list them without it. Renaming a file there must be matched here, or its events end in
	// -EINVAL.
	if (!strcmp(name, "memory.usage_in_bytes")) {
		event->register_event = mem_cgroup_usage_register_event;
		event->unregister_event = mem_cgroup_usage_unregister_event;
	} else if (!strcmp(name, "memory.oom_control")) {
		event->register_event = mem_cgroup_oom_register_event;
		event->unregister_event = mem_cgroup_oom_unregister_event;
	} else if (!strcmp(name, "memory.pressure_level")) {
		event->register_event = vmpressure_register_event;
		event->unregister_event = vmpressure_unregister_event;
	} else if (!strcmp(name, "memory.memsw.usage_in_bytes")) {
		event->register_event = memsw_cgroup_usage_register_event;
		event->unregister_event = memsw_cgroup_usage_unregister_event;
	} else {
		ret = -EINVAL;
		goto out_put_cfile;
	}
	// The file must be this group's own.
	cfile_css = css_tryget_online_from_dir(cdentry->d_parent, &memory_cgrp_subsys);
	// Set in advance for both failures below: no online group behind the directory, or a group
	// other than the one written to. In the second case a reference was taken and must be put
	// first.
	ret = -EINVAL;
	if (IS_ERR(cfile_css))
		goto out_put_cfile;
	if (cfile_css != css) {
		css_put(cfile_css);
		goto out_put_cfile;
	}
	ret = event->register_event(memcg, event->eventfd, buf);
	if (ret)
		goto out_put_css;
	// Polling hooks the event onto the eventfd's wait queue, so it comes after the last step that
	// can fail: the error path frees the event without unhooking it. The event then joins the
	// group's list while efile is still held, so a hangup that follows finds it there.
	vfs_poll(efile.file, &event->pt);
	spin_lock(&memcg->event_list_lock);
	list_add(&event->list, &memcg->event_list);
	spin_unlock(&memcg->event_list_lock);
	// Only the two files are released. The css and eventfd references stay with the event until
	// memcg_event_remove.
	fdput(cfile);
	fdput(efile);
	return (ssize_t)nbytes;

out_put_css:
	css_put(css);
out_put_cfile:
	fdput(cfile);
out_put_eventfd:
	eventfd_ctx_put(event->eventfd);
out_put_efile:
	fdput(efile);
out_kfree:
	kfree(event);
	return ret;
}

constexpr struct cftype make_file(const char *name, unsigned int flags = 0) { return memcg_file(name, flags); }

// A counter file: read through the generic reader, written by writer (or read-only).
constexpr struct cftype counter_file(const char *name, int type, int attr,
				     ssize_t (*writer)(struct kernfs_open_file *, char *, size_t, loff_t))
{
	struct cftype c = make_file(name);
	c.private_ = memfile_private(type, attr);
	c.read_u64 = mem_cgroup_read_u64;
	c.write = writer;
	return c;
}

} // namespace

// A group going offline drops what was registered on it; each listener hears of it once.
void memcg_event_list_offline(struct mem_cgroup *memcg)
{
	spin_lock(&memcg->event_list_lock);
	struct mem_cgroup_event *event, *tmp;
	// The safe form of the walk is needed because each entry is unlinked on the way. Unlinking
	// also tells a hangup arriving later that the removal is already queued. The work itself runs
	// outside this lock.
	list_for_each_entry_safe(event, tmp, &memcg->event_list, list) {
		list_del_init(&event->list);
		schedule_work(&event->remove);
	}
	spin_unlock(&memcg->event_list_lock);
}

// Built at compile time, hence the constexpr helpers and lambdas. A null writer makes a counter
// file read-only, and the empty entry at the end marks the end of the table.
constinit struct cftype mem_cgroup_legacy_files[] = {
	counter_file("usage_in_bytes", _MEM, RES_USAGE, nullptr),
	counter_file("max_usage_in_bytes", _MEM, RES_MAX_USAGE, mem_cgroup_reset),
	counter_file("limit_in_bytes", _MEM, RES_LIMIT, mem_cgroup_write),
	counter_file("soft_limit_in_bytes", _MEM, RES_SOFT_LIMIT, mem_cgroup_write),
	counter_file("failcnt", _MEM, RES_FAILCNT, mem_cgroup_reset),
	[] {
		struct cftype c = make_file("stat");
		c.seq_show = memcg_stat_show;
		return c;
	}(),
	[] {
		struct cftype c = make_file("force_empty");
		c.write = mem_cgroup_force_empty_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("use_hierarchy");
		c.read_u64 = mem_cgroup_hierarchy_read;
		c.write_u64 = mem_cgroup_hierarchy_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("swappiness");
		c.read_u64 = mem_cgroup_swappiness_read;
		c.write_u64 = mem_cgroup_swappiness_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("cgroup.event_control", CFTYPE_NO_PREFIX | CFTYPE_WORLD_WRITABLE);
		c.write = memcg_write_event_control;
		return c;
	}(),
	// Only a target for cgroup.event_control: nothing to read or write.
	make_file("pressure_level"),
	counter_file("kmem.limit_in_bytes", _KMEM, RES_LIMIT, mem_cgroup_write),
	counter_file("kmem.usage_in_bytes", _KMEM, RES_USAGE, nullptr),
	counter_file("kmem.failcnt", _KMEM, RES_FAILCNT, mem_cgroup_reset),
	counter_file("kmem.max_usage_in_bytes", _KMEM, RES_MAX_USAGE, mem_cgroup_reset),
	counter_file("kmem.tcp.limit_in_bytes", _TCP, RES_LIMIT, mem_cgroup_write),
	counter_file("kmem.tcp.usage_in_bytes", _TCP, RES_USAGE, nullptr),
	counter_file("kmem.tcp.failcnt", _TCP, RES_FAILCNT, mem_cgroup_reset),
	counter_file("kmem.tcp.max_usage_in_bytes", _TCP, RES_MAX_USAGE, mem_cgroup_reset),
	[] {
		struct cftype c = make_file("move_charge_at_immigrate");
		c.read_u64 = mem_cgroup_move_charge_read;
		c.write_u64 = mem_cgroup_move_charge_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("oom_control");
		// The seq_show and write_u64 handlers set here do not look at the private word, so this
		// type does not reach the counter handlers.
		c.private_ = memfile_private(_OOM_TYPE, 0);
		c.seq_show = mem_cgroup_oom_control_read;
		c.write_u64 = mem_cgroup_oom_control_write;
		return c;
	}(),
	{},
};

// The same generic handlers as the memory files; only the type differs, which leads them to the
// memsw counter and makes a limit write reclaim without swapping.
constinit struct cftype memcg_memsw_files[] = {
	counter_file("memsw.usage_in_bytes", _MEMSWAP, RES_USAGE, nullptr),
	counter_file("memsw.max_usage_in_bytes", _MEMSWAP, RES_MAX_USAGE, mem_cgroup_reset),
	counter_file("memsw.limit_in_bytes", _MEMSWAP, RES_LIMIT, mem_cgroup_write),
	counter_file("memsw.failcnt", _MEMSWAP, RES_FAILCNT, mem_cgroup_reset),
	{},
};
