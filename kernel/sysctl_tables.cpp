// The kernel's own sysctl tables: "kernel", "vm", "fs", "debug", "dev" and "user", with the rows
// whose variables exist. Subsystems that own a row's variable keep it and its bounds; the
// tables here only place the rows. Rows of services not built yet join when those services do.
#include <ombri/sysctl.h>
#include <ombri/atomic.h>
#include <ombri/bpf.h>
#include <ombri/coredump.h>
#include <ombri/compaction.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/drop_caches.h>
#include <ombri/file.h>
#include <ombri/filelock.h>
#include <ombri/kernel.h>
#include <ombri/kmod.h>
#include <ombri/mman.h>
#include <ombri/module.h>
#include <ombri/mm.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/oom.h>
#include <ombri/page_alloc.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/panic.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/kmsg_dump.h>
#include <ombri/reboot.h>
#include <ombri/ratelimit.h>
#include <ombri/reclaim.h>
#include <ombri/rtmutex.h>
#include <ombri/sched_coredump.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/sprintf.h>
#include <ombri/swap.h>
#include <ombri/sysrq.h>
#include <ombri/task.h>
#include <ombri/trace.h>
#include <ombri/uidgid.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>
#include <uapi/ombri/capability.h>

#include "kmod_internal.h"
#include "printk/internal.h"
#include "rcu/tree.h"
#include "sched/sched.h"
#include <ombri/key.h>

namespace {

// Binds files under /proc/sys to kernel variables: a row gives a file name, the variable's address
// and size, a mode and the handler that a read or write of the file goes through. Handlers from
// the proc_do family copy between the user's buffer and the variable, and the minmax ones refuse
// values outside the row's bounds. Rows with no data pointer rely on a handler that supplies the
// value or does some work itself. At start-up sysctl_init hands these tables, and those of other
// subsystems, to the sysctl core, which keeps pointing at them, so tables and variables must live
// as long as the kernel.
int neg_one = -1;
// A row holds its bounds as pointers, so a limit needs an object with an address; the minmax
// handlers read it as an int, and it must never change.
int two = 2;
int four = 4;
// The largest 16-bit ID, so overflowuid and overflowgid accept 0 to 65535.
int overflow_max = 65535;
// This and cap_last_cap give compile-time constants an address that a row can point to; their rows
// are 0444, so the copies stay equal to the constants.
int ngroups_max = NGROUPS_MAX;
int cap_last_cap = CAP_LAST_CAP;

// The size comes from sizeof(var), and the integer handlers work out from it how many values the
// file holds: an array shows all its elements, while a pointer would count only its own bytes. The
// variable's type must therefore fit the handler.
#define ROW(name, var, mode_, handler) \
	{ .procname = name, .data = &(var), .maxlen = sizeof(var), .mode = mode_, .proc_handler = handler }
// A nullptr bound leaves that side open, as in page-cluster, which has a floor of 0 and no ceiling
// here.
#define BOUNDED(name, var, mode_, handler, lo, hi)                                                     \
	{ .procname = name, .data = &(var), .maxlen = sizeof(var), .mode = mode_, .proc_handler = handler, \
	  .extra1 = lo, .extra2 = hi }

// The SysRq enable mask: an int like any other, and the driver is told of each new one.
int sysctl_sysrq_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Parsing goes through a local int and a local copy of the row. A write that fails to parse
	// thus never touches the live mask, and callers running at once don't share state through the
	// table.
	int tmp = READ_ONCE(sysrq_enable_mask);
	struct ctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	// Reached only after a successful write; what the driver answers becomes the result of the
	// write.
	return sysrq_toggle_support(tmp);
}

// The process told of ctrl-alt-del, by its number in the reader's namespace; a number that
// names no process is refused and the old one kept.
int sysctl_cad_pid_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Loaded before the call because a read prints tmp; a write replaces it with the number
	// parsed.
	int tmp = pid_vnr(READ_ONCE(cad_pid));
	struct ctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(tmp);
	int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	// The number is looked up in the writer's own namespace, matching the pid_vnr of the read
	// side, and a reference is taken that cad_pid will hold.
	struct pid *new_pid = find_get_pid(tmp);
	if (!new_pid)
		return -ESRCH;
	// The exchange gives each old pointer to exactly one writer, so its reference is dropped once.
	// If cad_pid holds A and two writers store B and C, the first gets A back and the second B,
	// leaving C with its reference held. A separate load and store could let both release A.
	put_pid(xchg(&cad_pid, new_pid));
	return 0;
}

// The ceiling of printk_delay: 10000 milliseconds, or ten seconds.
int ten_thousand = 10000;

// The empty row at the end stops the walk over the table, so new rows go before it. The rows for
// tainted, sysrq and cad_pid have no data pointer and must keep their own handlers, since a plain
// proc_dointvec would have no variable to work on.
struct ctl_table kern_table[] = {
	ROW("panic", panic_timeout, 0644, proc_dointvec),
	ROW("core_uses_pid", core_uses_pid, 0644, proc_dointvec),
	{.procname = "core_pattern", .data = core_pattern, .maxlen = CORENAME_MAX_SIZE, .mode = 0644,
	 .proc_handler = sysctl_core_pattern_handler},
	ROW("core_pipe_limit", core_pipe_limit, 0644, proc_douintvec),
	{.procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = sysctl_taint_handler},
	BOUNDED("sysctl_writes_strict", sysctl_writes_strict, 0644, proc_dointvec_minmax, &neg_one, SYSCTL_ONE),
	ROW("print-fatal-signals", print_fatal_signals, 0644, proc_dointvec),
	ROW("ctrl-alt-del", C_A_D, 0644, proc_dointvec),
	{.procname = "sysrq", .maxlen = sizeof(int), .mode = 0644, .proc_handler = sysctl_sysrq_handler},
	{.procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600, .proc_handler = sysctl_cad_pid_handler},
	BOUNDED("overflowuid", overflowuid, 0644, proc_dointvec_minmax, SYSCTL_ZERO, &overflow_max),
	BOUNDED("overflowgid", overflowgid, 0644, proc_dointvec_minmax, SYSCTL_ZERO, &overflow_max),
	ROW("panic_on_oops", panic_on_oops, 0644, proc_dointvec),
	ROW("panic_print", panic_print, 0644, proc_doulongvec_minmax),
	ROW("printk", console_printk, 0644, proc_dointvec),
	ROW("printk_ratelimit", printk_ratelimit_state.interval, 0644, proc_dointvec_jiffies),
	ROW("printk_ratelimit_burst", printk_ratelimit_state.burst, 0644, proc_dointvec),
	BOUNDED("printk_delay", printk_delay_msec, 0644, proc_dointvec_minmax, SYSCTL_ZERO, &ten_thousand),
	ROW("printk_devkmsg", devkmsg_log_str, 0644, devkmsg_sysctl_set_loglvl),
	BOUNDED("dmesg_restrict", dmesg_restrict, 0644, sysctl_sysadmin_minmax_handler, SYSCTL_ZERO, SYSCTL_ONE),
	ROW("poweroff_cmd", poweroff_cmd, 0644, proc_dostring),
	{.procname = "modprobe", .data = modprobe_path, .maxlen = KMOD_PATH_LEN, .mode = 0644,
	 .proc_handler = proc_dostring},
	// Only 1 may be written: once modules are disabled, they stay so.
	BOUNDED("modules_disabled", modules_disabled, 0644, proc_dointvec_minmax, SYSCTL_ONE, SYSCTL_ONE),
	BOUNDED("kptr_restrict", kptr_restrict, 0644, sysctl_sysadmin_minmax_handler, SYSCTL_ZERO, &two),
	ROW("ngroups_max", ngroups_max, 0444, proc_dointvec),
	ROW("cap_last_cap", cap_last_cap, 0444, proc_dointvec),
	ROW("randomize_va_space", randomize_va_space, 0644, proc_dointvec),
	ROW("max_lock_depth", max_lock_depth, 0644, proc_dointvec),
	ROW("tracepoint_printk", tracepoint_printk, 0644, tracepoint_printk_sysctl),
	BOUNDED("panic_on_warn", panic_on_warn, 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
	// Counts and times every BPF program run per CPU while on.
	{.procname = "bpf_stats_enabled", .data = &bpf_stats_enabled_key.key, .maxlen = sizeof(bpf_stats_enabled_key),
	 .mode = 0644, .proc_handler = proc_do_static_key, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	// 1 shuts the bpf call to callers without CAP_SYS_ADMIN for good.
	BOUNDED("unprivileged_bpf_disabled", sysctl_unprivileged_bpf_disabled, 0644, sysctl_bpf_unpriv_handler,
		SYSCTL_ZERO, &two),
	BOUNDED("panic_on_rcu_stall", sysctl_panic_on_rcu_stall, 0644, proc_dointvec_minmax, SYSCTL_ZERO,
		SYSCTL_ONE),
	ROW("warn_limit", warn_limit, 0644, proc_douintvec),
	{},
};

// The stat_refresh row has neither data nor size: opening it to root exists to run vmstat_refresh.
// The drop_caches file is write-only (0200) and takes 1 to 4, so 0 and 5 are both refused.
struct ctl_table vm_table[] = {
	BOUNDED("page-cluster", page_cluster, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
	BOUNDED("want_old_faultaround_pte", sysctl_want_old_faultaround_pte, 0644, proc_dointvec_minmax,
		SYSCTL_ZERO, SYSCTL_ONE),
	BOUNDED("max_map_count", sysctl_max_map_count, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
	ROW("laptop_mode", laptop_mode, 0644, proc_dointvec_jiffies),
	BOUNDED("block_dump", block_dump, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
	BOUNDED("vfs_cache_pressure", sysctl_vfs_cache_pressure, 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr),
	ROW("stat_interval", sysctl_stat_interval, 0644, proc_dointvec_jiffies),
	{.procname = "stat_refresh", .mode = 0600, .proc_handler = vmstat_refresh},
	BOUNDED("drop_caches", sysctl_drop_caches, 0200, drop_caches_sysctl_handler, SYSCTL_ONE, &four),
	{},
};

// The dentry and inode counts, summed over the CPUs afresh at each read.
struct inodes_stat_t {
	// The files print these longs in the order of declaration, so reordering the fields would
	// change what user space reads.
	long nr_inodes;
	long nr_unused;
	// Fills the struct up to the seven longs that inode-state prints, 2 + 5; nothing here writes
	// them, so they read as 0.
	long dummy[5];
} inodes_stat;

// Serves two files from one struct, and the row's maxlen decides how much is shown: two longs for
// inode-nr, seven for inode-state. The sums must be stored before the call, which prints straight
// from the struct.
int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	inodes_stat.nr_inodes = inode_count_sum();
	inodes_stat.nr_unused = inode_unused_sum();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// Refreshes three of the six longs that dentry-state prints; the others are shown as they stand in
// dentry_stat.
int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	dentry_stat.nr_dentry = dentry_count_sum();
	dentry_stat.nr_unused = dentry_unused_sum();
	dentry_stat.nr_negative = dentry_negative_sum();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// The sizes written out by hand for the three count files must not exceed the structs behind them,
// or a read would run past their end. The protected_ rows are 0600, so other users cannot even
// read them.
struct ctl_table fs_table[] = {
	{.procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
	 .proc_handler = proc_nr_inodes},
	{.procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long), .mode = 0444,
	 .proc_handler = proc_nr_inodes},
	{.procname = "dentry-state", .data = &dentry_stat, .maxlen = 6 * sizeof(long), .mode = 0444,
	 .proc_handler = proc_nr_dentry},
	BOUNDED("suid_dumpable", suid_dumpable, 0644, sysctl_suid_dumpable_handler, SYSCTL_ZERO, &two),
	BOUNDED("protected_symlinks", sysctl_protected_symlinks, 0600, proc_dointvec_minmax, SYSCTL_ZERO,
		SYSCTL_ONE),
	BOUNDED("protected_hardlinks", sysctl_protected_hardlinks, 0600, proc_dointvec_minmax, SYSCTL_ZERO,
		SYSCTL_ONE),
	BOUNDED("protected_fifos", sysctl_protected_fifos, 0600, proc_dointvec_minmax, SYSCTL_ZERO, &two),
	BOUNDED("protected_regular", sysctl_protected_regular, 0600, proc_dointvec_minmax, SYSCTL_ZERO, &two),
	BOUNDED("mount-max", sysctl_mount_max, 0644, proc_dointvec_minmax, SYSCTL_ONE, nullptr),
	ROW("leases-enable", leases_enable, 0644, proc_dointvec),
	ROW("lease-break-time", lease_break_time, 0644, proc_dointvec),
	{},
};

// Just the terminating row: registering it makes the directory without putting a file in it.
struct ctl_table empty_table[] = {{}};

#undef ROW
#undef BOUNDED

// One table and the directory under /proc/sys it goes into. Several entries may name the same
// directory, as five do for "kernel", but the file names within one directory must then differ
// across the tables.
struct table_at {
	const char *path;
	struct ctl_table *table;
	const char *name;
};

} // namespace

// Only the list of placements is local. The tables and strings it points to have static storage,
// so they remain after this returns.
void sysctl_init(void)
{
	const struct table_at tables[] = {
		{"kernel", kern_table, "kern_table"},
		{"kernel", sched_sysctl_table, "sched_sysctl_table"},
		{"kernel", fork_sysctl_table, "fork_sysctl_table"},
		{"kernel", pid_sysctl_table, "pid_sysctl_table"},
		{"kernel", kern_exit_table, "kern_exit_table"},
		{"kernel/keys", key_sysctls, "key_sysctls"},
		{"user", user_table, "user_table"},
		{"vm", vm_table, "vm_table"},
		{"vm", page_alloc_vm_table, "page_alloc_vm_table"},
		{"vm", vmscan_vm_table, "vmscan_vm_table"},
		{"vm", oom_vm_table, "oom_vm_table"},
		{"vm", compaction_vm_table, "compaction_vm_table"},
		{"vm", vm_writeback_table, "vm_writeback_table"},
		{"vm", vm_overcommit_table, "vm_overcommit_table"},
		{"vm", mmap_min_addr_table, "mmap_min_addr_table"},
		{"fs", fs_table, "fs_table"},
		{"fs", files_sysctl_table, "files_sysctl_table"},
		{"fs", pipe_sysctl_table, "pipe_sysctl_table"},
		// "debug" holds the architecture's rows (exception-trace), which it adds itself.
		{"debug", empty_table, "debug_table"},
		{"dev", empty_table, "dev_table"},
	};
	// No result comes back here, so a table that could not be registered does not stop those after
	// it.
	for (const auto &t : tables)
		__register_sysctl_init(t.path, t.table, t.name);
}
