// vm.drop_caches: its row's bounds, the clean pages of every file it throws away and the
// dirty ones it keeps, the events it counts, and the log line that a write of 4 silences.
#include <gtest/gtest.h>

#include <string>

#include "pagecache_fs.h"
#include "../proc/proc_sysctl_internal.h"

#include <ombri/drop_caches.h>
#include <ombri/pagemap.h>
#include <ombri/pid.h>
#include <ombri/sysctl.h>
#include <ombri/vmstat.h>

using pagecache_test::one_medium_file;
using pagecache_test::open_file;
using vfs_test::captured;
using vfs_test::count_of;
using vfs_test::run_in_task;

namespace {

struct ctl_table *drop_caches_row()
{
	static bool registered;
	if (!registered) {
		sysctl_init();
		registered = true;
	}
	struct ctl_table_header *head;
	spin_lock(&sysctl_tree_lock);
	struct ctl_table *vm = sysctl_find_entry(&head, &sysctl_default_root.default_set.dir, "vm", 2);
	spin_unlock(&sysctl_tree_lock);
	if (!vm)
		return nullptr;
	struct ctl_dir *dir = container_of(head, struct ctl_dir, header);
	spin_lock(&sysctl_tree_lock);
	struct ctl_table *e = sysctl_find_entry(&head, dir, "drop_caches", 11);
	spin_unlock(&sysctl_tree_lock);
	return e;
}

// What a write of text to /proc/sys/vm/drop_caches returns.
int write_row(const char *text)
{
	struct ctl_table *row = drop_caches_row();
	EXPECT_NE(row, nullptr);
	char buf[16] = {};
	size_t len = std::string(text).size();
	memcpy(buf, text, len);
	loff_t pos = 0;
	return row->proc_handler(row, 1, buf, &len, &pos);
}

unsigned long event(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	return ev[item];
}

constexpr size_t kPages = 16;

// A file of kPages pages read into the cache, and a second one with one dirty page.
struct cached_files {
	one_medium_file clean{std::string(kPages * PAGE_SIZE, 'c')};
	struct dentry *dirty_d;
	struct address_space *dirty;
	cached_files()
	{
		open_file f(clean.fs, clean.d);
		EXPECT_EQ(f.read(0, kPages * PAGE_SIZE).size(), kPages * PAGE_SIZE);
		EXPECT_EQ(clean.mapping->nrpages, kPages);
		dirty_d = clean.fs.medium_file("d");
		dirty = dirty_d->d_inode->i_mapping;
		open_file g(clean.fs, dirty_d);
		EXPECT_EQ(g.write(0, std::string(100, 'd')), 100);
		EXPECT_EQ(dirty->nrpages, 1u);
	}
};

TEST(DropCaches, RowIsWriteOnlyWithRangeOneToFour)
{
	run_in_task([] {
		struct ctl_table *row = drop_caches_row();
		ASSERT_NE(row, nullptr);
		EXPECT_EQ(row->mode, 0200);
		EXPECT_EQ(row->data, &sysctl_drop_caches);
		EXPECT_EQ(row->proc_handler, drop_caches_sysctl_handler);
	});
}

TEST(DropCaches, OutOfRangeValuesAreInvalidAndDropNothing)
{
	run_in_task([] {
		cached_files files;
		unsigned long before = event(DROP_PAGECACHE);
		// 7 asks for both and silence, but the range is 1..4: it is refused like 0 and 5.
		for (const char *v : {"0\n", "5\n", "7\n", "-1\n"}) {
			std::string log = captured([&] { EXPECT_EQ(write_row(v), -EINVAL) << v; });
			EXPECT_EQ(count_of(log, "drop_caches:"), 0u) << v;
			EXPECT_EQ(files.clean.mapping->nrpages, kPages) << v;
		}
		EXPECT_EQ(event(DROP_PAGECACHE), before);
	});
}

TEST(DropCaches, OneDropsCleanPagesKeepsDirtyOnesAndLogs)
{
	run_in_task([] {
		cached_files files;
		unsigned long pc = event(DROP_PAGECACHE), slab = event(DROP_SLAB);
		std::string log = captured([] { EXPECT_EQ(write_row("1\n"), 0); });
		EXPECT_EQ(files.clean.mapping->nrpages, 0u);
		EXPECT_EQ(files.dirty->nrpages, 1u);
		EXPECT_EQ(event(DROP_PAGECACHE), pc + 1);
		EXPECT_EQ(event(DROP_SLAB), slab);
		std::string line = std::string(current->comm) + " (" + std::to_string(task_pid_nr(current)) +
				   "): drop_caches: 1";
		EXPECT_EQ(count_of(log, line), 1u) << log;
		// The dirty page still holds what was written.
		open_file g(files.clean.fs, files.dirty_d);
		EXPECT_EQ(g.read(0, 100), std::string(100, 'd'));
		// Read back in, the clean file is whole.
		open_file f(files.clean.fs, files.clean.d);
		EXPECT_EQ(f.read(5 * PAGE_SIZE, 3), "ccc");

		// 2 counts a slab drop and leaves the page cache.
		log = captured([] { EXPECT_EQ(write_row("2\n"), 0); });
		EXPECT_EQ(event(DROP_SLAB), slab + 1);
		EXPECT_EQ(event(DROP_PAGECACHE), pc + 1);
		EXPECT_EQ(files.clean.mapping->nrpages, 1u);
		EXPECT_EQ(count_of(log, "): drop_caches: 2"), 1u) << log;
	});
}

// Last: silence lasts for the rest of the process.
TEST(DropCaches, FourLogsOnceMoreThenSilencesLaterWrites)
{
	run_in_task([] {
		cached_files files;
		std::string log = captured([] { EXPECT_EQ(write_row("4\n"), 0); });
		EXPECT_EQ(count_of(log, "): drop_caches: 4"), 1u) << log;
		EXPECT_EQ(files.clean.mapping->nrpages, kPages); // 4 alone drops nothing
		log = captured([] {
			EXPECT_EQ(write_row("1\n"), 0);
			EXPECT_EQ(write_row("3\n"), 0);
		});
		EXPECT_EQ(count_of(log, "drop_caches"), 0u) << log;
		EXPECT_EQ(files.clean.mapping->nrpages, 0u); // still dropped, just quietly
	});
}

} // namespace
