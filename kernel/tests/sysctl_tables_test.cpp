// The kernel's tables in the tree: every table registers, and the rows land where user space
// looks for them, served by their owners' variables.
#include <gtest/gtest.h>
#include <string>

#include "../../fs/tests/vfs_fixture.h"
#include "../../fs/proc/proc_sysctl_internal.h"

#include <ombri/bpf.h>
#include <ombri/coredump.h>
#include <ombri/drop_caches.h>
#include <ombri/fs.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/pid.h>
#include <ombri/sysctl.h>
#include <ombri/task.h>

namespace {

// Registers the kernel's sysctl tables inside a task, then inspects the resulting tree directly,
// without a proc mount, and calls a few handlers by hand. lookup resolves a slash-separated path
// one component at a time from the default root, holding sysctl_tree_lock for each search. It
// returns the last component's entry, or null when a component is missing or a middle one is not a
// directory. The checks depend on sysctl_init having filled the tree first.
struct ctl_table *lookup(const std::string &path)
{
	struct ctl_dir *dir = &sysctl_default_root.default_set.dir;
	size_t start = 0;
	for (;;) {
		size_t end = path.find('/', start);
		size_t stop = end == std::string::npos ? path.size() : end;
		struct ctl_table_header *head;
		spin_lock(&sysctl_tree_lock);
		// The name is passed as pointer and length, since a component has no terminator of its
		// own: "kernel/pid_max" is searched as 6 characters from 0, then 7 from 7.
		struct ctl_table *e = sysctl_find_entry(&head, dir, path.c_str() + start, stop - start);
		spin_unlock(&sysctl_tree_lock);
		if (!e || end == std::string::npos)
			return e;
		if (!S_ISDIR(e->mode))
			return nullptr;
		// A directory's header is embedded in its ctl_dir, so this cast is valid only after the
		// S_ISDIR check above.
		dir = container_of(head, struct ctl_dir, header);
		start = end + 1;
	}
}

TEST(SysctlTables, EveryTableRegisters)
{
	std::string log = vfs_test::captured([] { vfs_test::run_in_task([] { sysctl_init(); }); });
	EXPECT_EQ(log.find("failed when register_sysctl"), std::string::npos) << log;
	EXPECT_EQ(log.find("sysctl"), std::string::npos) << log;
	struct Row {
		const char *path;
		const void *data;
		umode_t mode;
	} rows[] = {
		{"kernel/pid_max", &pid_max, 0644},
		{"kernel/threads-max", nullptr, 0644},
		{"kernel/oops_limit", &oops_limit, 0644},
		{"kernel/warn_limit", &warn_limit, 0644},
		{"kernel/panic", &panic_timeout, 0644},
		{"kernel/sched_schedstats", nullptr, 0644},
		{"kernel/cap_last_cap", nullptr, 0444},
		{"kernel/core_uses_pid", &core_uses_pid, 0644},
		{"kernel/core_pattern", core_pattern, 0644},
		{"kernel/core_pipe_limit", &core_pipe_limit, 0644},
		{"kernel/sysctl_writes_strict", &sysctl_writes_strict, 0644},
		{"kernel/bpf_stats_enabled", &bpf_stats_enabled_key.key, 0644},
		{"user/max_user_namespaces", nullptr, 0644},
		{"vm/min_free_kbytes", nullptr, 0644},
		{"vm/dirty_ratio", nullptr, 0644},
		{"vm/overcommit_memory", nullptr, 0644},
		{"vm/mmap_min_addr", nullptr, 0644},
		{"vm/stat_refresh", nullptr, 0600},
		{"vm/drop_caches", &sysctl_drop_caches, 0200},
		{"fs/file-max", nullptr, 0644},
		{"fs/suid_dumpable", nullptr, 0644},
		{"fs/protected_regular", nullptr, 0600},
	};
	for (const auto &r : rows) {
		struct ctl_table *e = lookup(r.path);
		ASSERT_NE(e, nullptr) << r.path;
		EXPECT_EQ(e->mode, r.mode) << r.path;
		// A null data in a row means that only presence and mode are compared.
		if (r.data)
			EXPECT_EQ(e->data, r.data) << r.path;
	}
	for (const char *dir : {"kernel", "vm", "fs", "debug", "dev", "user"}) {
		struct ctl_table *e = lookup(dir);
		ASSERT_NE(e, nullptr) << dir;
		EXPECT_EQ(e->mode, S_IFDIR | 0555) << dir;
	}
	// The read-only constants.
	char buf[16];
	size_t len = sizeof(buf);
	loff_t pos = 0;
	struct ctl_table *cap = lookup("kernel/cap_last_cap");
	ASSERT_EQ(cap->proc_handler(cap, 0, buf, &len, &pos), 0);
	EXPECT_EQ(std::string(buf, len), "37\n");
	struct ctl_table *ng = lookup("kernel/ngroups_max");
	// The handler overwrites len with the bytes it produced and moves pos, so both are set again
	// before every call.
	len = sizeof(buf);
	pos = 0;
	ASSERT_EQ(ng->proc_handler(ng, 0, buf, &len, &pos), 0);
	EXPECT_EQ(std::string(buf, len), "65536\n");

	// The BPF run statistics switch its key, and read back what was written.
	struct ctl_table *stats = lookup("kernel/bpf_stats_enabled");
	for (const char *v : {"1\n", "0\n"}) {
		char in[4];
		memcpy(in, v, 3);
		// Three bytes were copied, but the terminating NUL is not part of the write.
		len = 2;
		pos = 0;
		ASSERT_EQ(stats->proc_handler(stats, 1, in, &len, &pos), 0) << v;
		EXPECT_EQ(static_key_enabled(&bpf_stats_enabled_key.key), v[0] == '1') << v;
		len = sizeof(buf);
		pos = 0;
		ASSERT_EQ(stats->proc_handler(stats, 0, buf, &len, &pos), 0);
		EXPECT_EQ(std::string(buf, len), v);
	}
}

} // namespace
