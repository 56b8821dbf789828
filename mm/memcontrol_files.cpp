// The memory controller's files on the unified hierarchy, the statistics text, and usage
// thresholds that signal a counter when usage crosses them.
#include <ombri/bug.h>
#include <ombri/cgroup.h>
#include <ombri/errno.h>
#include <ombri/kstrtox.h>
#include <ombri/memcontrol.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sort.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "../kernel/cgroup/cgroup-internal.h"
#include "memcontrol_internal.h"

namespace {

struct mem_cgroup *css_memcg(struct cgroup_subsys_state *css) { return mem_cgroup_from_css(css); }
struct mem_cgroup *of_memcg(struct kernfs_open_file *of) { return mem_cgroup_from_css(of_css(of)); }
struct mem_cgroup *seq_memcg(struct seq_file *m) { return mem_cgroup_from_css(seq_css(m)); }

// Limits are held in pages and shown in bytes: with 4096-byte pages, a value of 256 prints
// 1048576. PAGE_COUNTER_MAX is the one value shown as a word, so what is read back can be written
// again.
int seq_puts_memcg_tunable(struct seq_file *m, unsigned long value)
{
	if (value == PAGE_COUNTER_MAX)
		seq_puts(m, "max\n");
	else
		seq_printf(m, "%llu\n", (unsigned long long)value * PAGE_SIZE);
	// The cast comes before the multiplication, so the product is formed in 64 bits even where
	// unsigned long is 32 bits wide.
	return 0;
}

u64 memory_current_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (u64)page_counter_read(&css_memcg(css)->memory) * PAGE_SIZE;
}

int memory_min_show(struct seq_file *m, void *v) { return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->memory.min)); }

// Every size file takes surrounding blanks and the word "max".
int parse_size(char *buf, unsigned long *pages) { return page_counter_memparse(cgroup_strstrip(buf), "max", pages); }

// A text that does not parse returns the error before the counter is touched, so the old setting
// stays. On success the whole input counts as consumed. The other size files follow the same
// pattern.
ssize_t memory_min_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned long min;
	int err = parse_size(buf, &min);
	if (err)
		return err;
	page_counter_set_min(&of_memcg(of)->memory, min);
	return (ssize_t)nbytes;
}

int memory_low_show(struct seq_file *m, void *v) { return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->memory.low)); }

ssize_t memory_low_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned long low;
	int err = parse_size(buf, &low);
	if (err)
		return err;
	page_counter_set_low(&of_memcg(of)->memory, low);
	return (ssize_t)nbytes;
}

int memory_high_show(struct seq_file *m, void *v) { return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->high)); }

// Stores the new boundary, then makes a single reclaim attempt for the excess. The write succeeds
// however much that attempt frees, so usage may still be above the boundary on return.
ssize_t memory_high_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	unsigned long high;
	int err = parse_size(buf, &high);
	if (err)
		return err;
	WRITE_ONCE(memcg->high, high);
	// Usage is read after the store, and only the difference is asked for: usage 1000 and high 600
	// request 400 pages.
	unsigned long nr_pages = page_counter_read(&memcg->memory);
	if (nr_pages > high)
		try_to_free_mem_cgroup_pages(memcg, nr_pages - high, GFP_KERNEL, true);
	return (ssize_t)nbytes;
}

int memory_max_show(struct seq_file *m, void *v) { return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->memory.max)); }

// Lowers or raises the hard limit and then works usage down to it in stages: drain the charge
// stocks, reclaim, and finally kill. The loop ends when usage fits, a signal is pending, or the
// kill step reports no success. In all three cases the new limit stays in force and the write
// returns nbytes, so success does not prove that usage is below the limit.
ssize_t memory_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct mem_cgroup *memcg = of_memcg(of);
	unsigned int nr_reclaims = MEM_CGROUP_RECLAIM_RETRIES;
	bool drained = false;
	unsigned long max;
	int err = parse_size(buf, &max);
	if (err)
		return err;
	// The limit is in place before usage is first read, so the loop measures against a limit that
	// concurrent charges already see.
	xchg(&memcg->memory.max, max);
	for (;;) {
		unsigned long nr_pages = page_counter_read(&memcg->memory);
		if (nr_pages <= max)
			break;
		// Lets the writing task be interrupted, since the rounds below have no fixed upper bound.
		if (signal_pending(current))
			break;
		// Stocks hold charges that no page uses yet, so giving them back is cheaper than reclaim.
		// It is done once, and the continue reads usage again before any page is reclaimed.
		if (!drained) {
			charge_stock_drain_all(memcg);
			drained = true;
			continue;
		}
		// Only a round that frees nothing uses up a retry; as long as reclaim makes progress the
		// budget stays whole. It is never refilled, so once it reaches zero each further round
		// goes straight to the kill step.
		if (nr_reclaims) {
			if (!try_to_free_mem_cgroup_pages(memcg, nr_pages - max, GFP_KERNEL, true))
				nr_reclaims--;
			continue;
		}
		// The event is counted before the kill is tried, so it is recorded even if nothing can be
		// killed.
		memcg_memory_event(memcg, MEMCG_OOM);
		if (!mem_cgroup_out_of_memory(memcg, GFP_KERNEL, 0))
			break;
	}
	return (ssize_t)nbytes;
}

// Shared by the two event files, which differ only in the counter array they pass in. The array is
// indexed by the MEMCG_ event numbers.
void print_events(struct seq_file *m, atomic_long_t *events)
{
	seq_printf(m, "low %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_LOW]));
	seq_printf(m, "high %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_HIGH]));
	seq_printf(m, "max %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_MAX]));
	seq_printf(m, "oom %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_OOM]));
	seq_printf(m, "oom_kill %lu\n", (unsigned long)atomic_long_read(&events[MEMCG_OOM_KILL]));
}

int memory_events_show(struct seq_file *m, void *v)
{
	print_events(m, seq_memcg(m)->memory_events);
	return 0;
}

int memory_events_local_show(struct seq_file *m, void *v)
{
	print_events(m, seq_memcg(m)->memory_events_local);
	return 0;
}

// The text is built in a temporary page and then copied to the seq_file, so its length is bounded
// by PAGE_SIZE, terminator included.
int memory_stat_show(struct seq_file *m, void *v)
{
	char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memory_stat_format(seq_memcg(m), buf, PAGE_SIZE);
	seq_puts(m, buf);
	kfree(buf);
	return 0;
}

int memory_oom_group_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%d\n", seq_memcg(m)->oom_group ? 1 : 0);
	return 0;
}

ssize_t memory_oom_group_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	int oom_group;
	// Base 0 lets the prefix choose the radix, so "1" and "0x1" both give 1. A number that parses
	// but is neither 0 nor 1, such as 2, is refused below with -EINVAL.
	int ret = kstrtoint(cgroup_strstrip(buf), 0, &oom_group);
	if (ret)
		return ret;
	if (oom_group != 0 && oom_group != 1)
		return -EINVAL;
	WRITE_ONCE(of_memcg(of)->oom_group, oom_group == 1);
	return (ssize_t)nbytes;
}

// The unified hierarchy's files are the children's only.
constexpr struct cftype make_file(const char *name) { return memcg_file(name, CFTYPE_NOT_ON_ROOT); }

u64 swap_current_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (u64)page_counter_read(&css_memcg(css)->swap) * PAGE_SIZE;
}

int swap_max_show(struct seq_file *m, void *v) { return seq_puts_memcg_tunable(m, READ_ONCE(seq_memcg(m)->swap.max)); }

// Only the limit changes here. Unlike the memory limit, nothing is reclaimed when swap usage is
// already above the new value.
ssize_t swap_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	unsigned long max;
	int err = parse_size(buf, &max);
	if (err)
		return err;
	xchg(&of_memcg(of)->swap.max, max);
	return (ssize_t)nbytes;
}

int swap_events_show(struct seq_file *m, void *v)
{
	// The swap counters live in the same array as the memory events but are printed only here, not
	// by print_events.
	struct mem_cgroup *memcg = seq_memcg(m);
	seq_printf(m, "max %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_MAX]));
	seq_printf(m, "fail %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_FAIL]));
	return 0;
}

} // namespace

// Each entry is built by a lambda that runs at compile time, as constinit demands, so it can start
// from make_file and set only the fields it needs. The empty entry at the end marks the end of the
// table and must stay last.
constinit struct cftype memory_files[] = {
	[] {
		struct cftype c = make_file("current");
		c.read_u64 = memory_current_read;
		return c;
	}(),
	[] {
		struct cftype c = make_file("min");
		c.seq_show = memory_min_show;
		c.write = memory_min_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("low");
		c.seq_show = memory_low_show;
		c.write = memory_low_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("high");
		c.seq_show = memory_high_show;
		c.write = memory_high_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("max");
		c.seq_show = memory_max_show;
		c.write = memory_max_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("events");
		// The offset tells the cgroup core where in the mem_cgroup to keep this file's handle,
		// through which readers can be notified of a change. Files without an offset have no such
		// handle.
		c.file_offset = offsetof(struct mem_cgroup, events_file);
		c.seq_show = memory_events_show;
		return c;
	}(),
	[] {
		struct cftype c = make_file("events.local");
		c.file_offset = offsetof(struct mem_cgroup, events_local_file);
		c.seq_show = memory_events_local_show;
		return c;
	}(),
	[] {
		struct cftype c = make_file("stat");
		c.seq_show = memory_stat_show;
		return c;
	}(),
	[] {
		struct cftype c = make_file("oom.group");
		// Added with |= so that the not-on-root flag from make_file is kept.
		c.flags |= CFTYPE_NS_DELEGATABLE;
		c.seq_show = memory_oom_group_show;
		c.write = memory_oom_group_write;
		return c;
	}(),
	{},
};

// Kept apart from memory_files so that it can be registered separately; it needs its own empty
// last entry.
constinit struct cftype memcg_swap_files[] = {
	[] {
		struct cftype c = make_file("swap.current");
		c.read_u64 = swap_current_read;
		return c;
	}(),
	[] {
		struct cftype c = make_file("swap.max");
		c.seq_show = swap_max_show;
		c.write = swap_max_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("swap.events");
		c.file_offset = offsetof(struct mem_cgroup, swap_events_file);
		c.seq_show = swap_events_show;
		return c;
	}(),
	{},
};

/* ---- the statistics text ---- */

namespace {

struct stat_line {
	const char *name;
	// Statistic to read, or -1 for the slab line, which memory_stat_format adds up from two
	// statistics.
	int idx;
	// Most counters are in pages, but the kernel stack counter is in KiB: a count of 16 becomes
	// 16384 bytes with a ratio of 1024.
	unsigned long ratio; /* bytes per unit */
};

// The byte items of the text, in its order.
constexpr stat_line byte_items[] = {
	{"anon", MEMCG_RSS, PAGE_SIZE},
	{"file", MEMCG_CACHE, PAGE_SIZE},
	{"kernel_stack", MEMCG_KERNEL_STACK_KB, 1024},
	{"slab", -1, PAGE_SIZE}, /* reclaimable + unreclaimable */
	{"sock", MEMCG_SOCK, PAGE_SIZE},
	{"shmem", NR_SHMEM, PAGE_SIZE},
	{"file_mapped", NR_FILE_MAPPED, PAGE_SIZE},
	{"file_dirty", NR_FILE_DIRTY, PAGE_SIZE},
	{"file_writeback", NR_WRITEBACK, PAGE_SIZE},
	{"anon_thp", MEMCG_RSS_HUGE, PAGE_SIZE},
	{"inactive_anon", NR_INACTIVE_ANON, PAGE_SIZE},
	{"active_anon", NR_ACTIVE_ANON, PAGE_SIZE},
	{"inactive_file", NR_INACTIVE_FILE, PAGE_SIZE},
	{"active_file", NR_ACTIVE_FILE, PAGE_SIZE},
	{"unevictable", NR_UNEVICTABLE, PAGE_SIZE},
	{"slab_reclaimable", NR_SLAB_RECLAIMABLE, PAGE_SIZE},
	{"slab_unreclaimable", NR_SLAB_UNRECLAIMABLE, PAGE_SIZE},
};

struct event_line {
	const char *name;
	// The pgscan and pgsteal lines add the kswapd and direct counters: 30 and 12 print as 42.
	int first, second; /* summed; second -1 for none */
	// Selects memcg_page_state over memcg_events. The two have separate index spaces, so a wrong
	// flag would read an unrelated counter.
	bool node_item;     /* a node statistic, not an event */
};

constexpr event_line count_items[] = {
	{"pgfault", PGFAULT, -1, false},
	{"pgmajfault", PGMAJFAULT, -1, false},
	{"workingset_refault", WORKINGSET_REFAULT, -1, true},
	{"workingset_activate", WORKINGSET_ACTIVATE, -1, true},
	{"workingset_nodereclaim", WORKINGSET_NODERECLAIM, -1, true},
	{"pgrefill", PGREFILL, -1, false},
	{"pgscan", PGSCAN_KSWAPD, PGSCAN_DIRECT, false},
	{"pgsteal", PGSTEAL_KSWAPD, PGSTEAL_DIRECT, false},
	{"pgactivate", PGACTIVATE, -1, false},
	{"pgdeactivate", PGDEACTIVATE, -1, false},
	{"pglazyfree", PGLAZYFREE, -1, false},
	{"pglazyfreed", PGLAZYFREED, -1, false},
};

} // namespace

// Writes one "name value" line per table entry, byte items first and then counts, and returns the
// length without the terminator. The size must be at least 1. Text that does not fit is cut off
// and raises a single warning, while the buffer stays terminated.
int memory_stat_format(struct mem_cgroup *memcg, char *buf, size_t size)
{
	size_t len = 0;
	bool overflow = false;
	auto put = [&](const char *fmt, const char *name, unsigned long long value) {
		int n = snprintf(buf + len, size - len, fmt, name, value);
		// snprintf returns the length it wanted to write, so a result equal to the remaining room
		// already means truncation, because the terminator needs one byte.
		if (n < 0 || (size_t)n >= size - len) {
			overflow = true;
			// Leaves room for the terminator alone. Every later line then gets one byte, overflows
			// as well and leaves len unchanged, so size - len never reaches zero or wraps.
			len = size - 1;
		} else {
			len += (size_t)n;
		}
	};
	for (const auto &item : byte_items) {
		unsigned long long pages = item.idx < 0 ? (unsigned long long)memcg_page_state(memcg, NR_SLAB_RECLAIMABLE) +
								  memcg_page_state(memcg, NR_SLAB_UNRECLAIMABLE)
							: memcg_page_state(memcg, item.idx);
		put("%s %llu\n", item.name, pages * item.ratio);
	}
	for (const auto &item : count_items) {
		unsigned long long v;
		if (item.node_item)
			v = memcg_page_state(memcg, item.first);
		else
			v = memcg_events(memcg, item.first) + (item.second >= 0 ? memcg_events(memcg, item.second) : 0);
		put("%s %llu\n", item.name, v);
	}
	WARN_ON_ONCE(overflow);
	return (int)len;
}

/* ---- usage thresholds ---- */

// The root is charged nothing: its usage is what its statistics count.
unsigned long mem_cgroup_usage(struct mem_cgroup *memcg, bool swap)
{
	if (mem_cgroup_is_root(memcg)) {
		unsigned long val = memcg_page_state(memcg, MEMCG_CACHE) + memcg_page_state(memcg, MEMCG_RSS);
		if (swap)
			val += memcg_page_state(memcg, MEMCG_SWAP);
		return val;
	}
	// With swap accounting asked for, the combined counter is read, not the swap counter alone.
	// The result is in pages, the unit thresholds are stored in.
	return page_counter_read(swap ? &memcg->memsw : &memcg->memory);
}

namespace {

// Signals each entry crossed since the last call and remembers the new position. Entries are
// sorted ascending, and current_threshold is the index of the last one at or below usage, or -1.
// With entries 10, 20, 30 and index 0, usage 25 signals 20 and stores 1; a later drop to 5 signals
// 20 and 10 and stores -1.
void __mem_cgroup_threshold(struct mem_cgroup *memcg, bool swap)
{
	rcu_read_lock();
	struct mem_cgroup_threshold_ary *t =
		rcu_dereference(swap ? memcg->memsw_thresholds.primary : memcg->thresholds.primary);
	// A group with no listeners has no array at all.
	if (!t)
		goto unlock;
	{
		unsigned long usage = mem_cgroup_usage(memcg, swap);
		// Down from the last crossing while entries lie above usage: those were
		// crossed falling; then up while entries lie at or below it: crossed rising.
		int i = t->current_threshold;
		for (; i >= 0 && unlikely(t->entries[i].threshold > usage); i--)
			eventfd_signal(t->entries[i].eventfd, 1);
		// The downward loop stops on an entry that is still crossed, or on -1, so the upward scan
		// begins one above it.
		i++;
		for (; i < (int)t->size && unlikely(t->entries[i].threshold <= usage); i++)
			eventfd_signal(t->entries[i].eventfd, 1);
		t->current_threshold = i - 1;
	}
unlock:
	rcu_read_unlock();
}

// Compares explicitly instead of subtracting, because an unsigned long difference may not fit the
// int result.
int compare_thresholds(const void *a, const void *b)
{
	unsigned long x = static_cast<const struct mem_cgroup_threshold *>(a)->threshold;
	unsigned long y = static_cast<const struct mem_cgroup_threshold *>(b)->threshold;
	if (x > y)
		return 1;
	if (x < y)
		return -1;
	return 0;
}

// Sets the starting position without signalling anyone. The early break relies on sorted entries:
// with 10, 20, 30 and usage 20 the index becomes 1, since an equal threshold counts as crossed.
void set_current_threshold(struct mem_cgroup_threshold_ary *t, unsigned long usage)
{
	t->current_threshold = -1;
	for (unsigned int i = 0; i < t->size; i++) {
		if (t->entries[i].threshold <= usage)
			t->current_threshold = (int)i;
		else
			break;
	}
}

} // namespace

// Goes up through the ancestors because each group keeps its own thresholds and a charge in a
// child also changes their usage. The combined thresholds are checked only where memory and swap
// are accounted together.
void mem_cgroup_threshold(struct mem_cgroup *memcg)
{
	while (memcg) {
		__mem_cgroup_threshold(memcg, false);
		if (do_memsw_account())
			__mem_cgroup_threshold(memcg, true);
		memcg = parent_mem_cgroup(memcg);
	}
}

// Adds a listener by building a larger array and publishing it in place of the old one; a
// published array's entries are never edited. thresholds_lock keeps writers apart, while
// signalling runs under RCU alone. On -ENOMEM both the primary and the spare are left as they
// were.
static int usage_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args, bool swap)
{
	unsigned long threshold;
	char text[32];
	memcg_copy_args(text, sizeof(text), args);
	int ret = page_counter_memparse(text, "-1", &threshold);
	if (ret)
		return ret;
	struct mem_cgroup_thresholds *thresholds = swap ? &memcg->memsw_thresholds : &memcg->thresholds;
	mutex_lock(&memcg->thresholds_lock);
	unsigned long usage = mem_cgroup_usage(memcg, swap);
	// Crossings before the registration are reported to the earlier listeners first.
	__mem_cgroup_threshold(memcg, swap);
	unsigned int size = thresholds->primary ? thresholds->primary->size + 1 : 1;
	auto *new_ary = static_cast<struct mem_cgroup_threshold_ary *>(
		kmalloc(sizeof(struct mem_cgroup_threshold_ary) + size * sizeof(struct mem_cgroup_threshold), GFP_KERNEL));
	if (!new_ary) {
		mutex_unlock(&memcg->thresholds_lock);
		return -ENOMEM;
	}
	new_ary->size = size;
	if (thresholds->primary)
		memcpy(new_ary->entries, thresholds->primary->entries,
		       (size - 1) * sizeof(struct mem_cgroup_threshold));
	new_ary->entries[size - 1].eventfd = eventfd;
	new_ary->entries[size - 1].threshold = threshold;
	sort(new_ary->entries, size, sizeof(struct mem_cgroup_threshold), compare_thresholds, NULL);
	// A threshold already at or below usage is taken as crossed, so registering it sends no
	// signal; the listener hears first when usage falls below it.
	set_current_threshold(new_ary, usage);
	// No reader can still hold the old spare: the update that retired it waited for a grace period
	// before dropping the lock.
	kfree(thresholds->spare);
	// The replaced array is kept so that a later removal can reuse it without allocating.
	thresholds->spare = thresholds->primary;
	rcu_assign_pointer(thresholds->primary, new_ary);
	// Must finish before the lock is released, because the next update may free or overwrite the
	// spare.
	synchronize_rcu();
	mutex_unlock(&memcg->thresholds_lock);
	return 0;
}

// Removes every entry that belongs to this eventfd, however many thresholds it registered. It
// returns nothing, so it cannot report a failure and avoids allocating by refilling the spare. An
// eventfd that is not found leaves the arrays untouched.
static void usage_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, bool swap)
{
	struct mem_cgroup_thresholds *thresholds = swap ? &memcg->memsw_thresholds : &memcg->thresholds;
	mutex_lock(&memcg->thresholds_lock);
	if (!thresholds->primary) {
		mutex_unlock(&memcg->thresholds_lock);
		return;
	}
	unsigned long usage = mem_cgroup_usage(memcg, swap);
	// Pending crossings go out from the old array, so the listener being removed still hears of
	// them.
	__mem_cgroup_threshold(memcg, swap);
	unsigned int size = 0;
	for (unsigned int i = 0; i < thresholds->primary->size; i++)
		if (thresholds->primary->entries[i].eventfd != eventfd)
			size++;
	if (size == thresholds->primary->size) {
		mutex_unlock(&memcg->thresholds_lock);
		return;
	}
	struct mem_cgroup_threshold_ary *new_ary = thresholds->spare;
	if (size && !new_ary) {
		// There is no way to report an error to the caller, so this allocation is not allowed to
		// fail.
		new_ary = static_cast<struct mem_cgroup_threshold_ary *>(kmalloc(
			sizeof(struct mem_cgroup_threshold_ary) + size * sizeof(struct mem_cgroup_threshold), GFP_KERNEL | __GFP_NOFAIL));
	}
	if (!size) {
		// The last listener is leaving, so the spare is dropped and a null primary is published
		// below.
		kfree(new_ary);
		new_ary = NULL;
	} else {
		// The spare array is as large as the primary was before the last addition:
		// never smaller than what is left after a removal.
		unsigned int j = 0;
		// Copying in order keeps the array sorted, so no new sort is needed. Removing B from A:10,
		// B:20, A:30 leaves A:10, A:30.
		for (unsigned int i = 0; i < thresholds->primary->size; i++)
			if (thresholds->primary->entries[i].eventfd != eventfd)
				new_ary->entries[j++] = thresholds->primary->entries[i];
		new_ary->size = size;
		set_current_threshold(new_ary, usage);
	}
	thresholds->spare = thresholds->primary;
	rcu_assign_pointer(thresholds->primary, new_ary);
	// After this wait no reader can still signal the removed eventfd through the old array.
	synchronize_rcu();
	// With nothing left there is no spare to keep either.
	if (!new_ary) {
		// The old primary became the spare above and may be freed only now, after the grace
		// period.
		kfree(thresholds->spare);
		thresholds->spare = NULL;
	}
	mutex_unlock(&memcg->thresholds_lock);
}

int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	return usage_register(memcg, eventfd, args, false);
}

void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	usage_unregister(memcg, eventfd, false);
}

// Uses the combined memory and swap counter and its own threshold arrays, but the same
// thresholds_lock as the memory variant.
int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	return usage_register(memcg, eventfd, args, true);
}

void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	usage_unregister(memcg, eventfd, true);
}

