// The sysctl tree through its own functions: the table checks and their messages, shared
// directories, duplicates, nested path registrations, permanently empty directories, links of
// another set, and unregistration waiting for a reader inside a table.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "../../tests/vfs_fixture.h"
#include "../proc_sysctl_internal.h"
#include "sysctl_wait.h"

#include <ombri/completion.h>
#include <ombri/fs.h>
#include <ombri/sysctl.h>

using vfs_test::captured;
using vfs_test::count_of;
using vfs_test::run_in_task;

namespace {

int value_a, value_b;
unsigned int value_u;

struct ctl_dir *root_dir() { return &sysctl_default_root.default_set.dir; }

// The directory at a slash-separated path of the default set, or null.
struct ctl_dir *dir_at(const std::string &path, struct ctl_dir *dir = root_dir())
{
	size_t start = 0;
	while (dir && start < path.size()) {
		size_t end = path.find('/', start);
		if (end == std::string::npos)
			end = path.size();
		struct ctl_table_header *head;
		spin_lock(&sysctl_tree_lock);
		struct ctl_table *e = sysctl_find_entry(&head, dir, path.c_str() + start, end - start);
		spin_unlock(&sysctl_tree_lock);
		dir = e && S_ISDIR(e->mode) ? container_of(head, struct ctl_dir, header) : nullptr;
		start = end + 1;
	}
	return dir;
}

struct ctl_table *entry_in(struct ctl_dir *dir, const char *name, struct ctl_table_header **head = nullptr)
{
	struct ctl_table_header *h;
	spin_lock(&sysctl_tree_lock);
	struct ctl_table *e = sysctl_find_entry(&h, dir, name, strlen(name));
	spin_unlock(&sysctl_tree_lock);
	if (head)
		*head = h;
	return e;
}

TEST(SysctlTree, ChecksNameEveryFault)
{
	run_in_task([] {
		struct Case {
			struct ctl_table row;
			const char *fault; // null: registers
		} cases[] = {
			{{"m", &value_a, sizeof(int), 0644, nullptr, proc_dointvec}, nullptr},
			{{"m", &value_a, sizeof(int), 0755, nullptr, proc_dointvec}, "bogus .mode 0755"},
			{{"m", &value_a, sizeof(int), 01644, nullptr, proc_dointvec}, "bogus .mode 01644"},
			{{"m", &value_u, 4, 0644, nullptr, proc_douintvec}, nullptr},
			{{"m", &value_u, 8, 0644, nullptr, proc_douintvec}, "array not allowed"},
			{{"m", &value_u, 8, 0644, nullptr, proc_douintvec_minmax}, "array not allowed"},
			{{"m", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax}, "No data"},
			{{"m", &value_a, 0, 0644, nullptr, proc_dostring}, "No maxlen"},
			{{"m", &value_a, sizeof(int), 0644, nullptr, nullptr}, "No proc_handler"},
			// Handlers of their own are not held to the data rules.
			{{"m", nullptr, 0, 0644, nullptr, sysctl_taint_handler}, nullptr},
		};
		for (auto &c : cases) {
			struct ctl_table table[2] = {c.row, {}};
			struct ctl_table_header *h = nullptr;
			std::string log = captured([&] { h = register_sysctl("check", table); });
			if (!c.fault) {
				EXPECT_NE(h, nullptr) << log;
				EXPECT_EQ(log, "");
				unregister_sysctl_table(h);
				continue;
			}
			EXPECT_EQ(h, nullptr) << c.fault;
			EXPECT_NE(log.find(std::string("sysctl table check failed: check/m ") + c.fault + "\n"),
				  std::string::npos)
				<< log;
			EXPECT_EQ(dir_at("check"), nullptr) << c.fault;
		}
		// Every entry is examined before the registration fails.
		struct ctl_table nested[] = {{"leaf", &value_a, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
		struct ctl_table two[] = {{"x", &value_a, sizeof(int), 0755, nullptr, proc_dointvec},
					  {"y", nullptr, 0, 0555, nested, nullptr},
					  {}};
		std::string log = captured([&] { EXPECT_EQ(register_sysctl("k", two), nullptr); });
		EXPECT_NE(log.find("check failed: k/x bogus .mode 0755"), std::string::npos) << log;
		EXPECT_NE(log.find("check failed: k/y Not a file"), std::string::npos) << log;
		EXPECT_NE(log.find("check failed: k/y No proc_handler"), std::string::npos) << log;
		EXPECT_NE(log.find("check failed: k/y bogus .mode 0555"), std::string::npos) << log;
	});
}

TEST(SysctlTree, DirectoriesAreSharedAndGoWithTheLast)
{
	run_in_task([] {
		struct ctl_table tb[] = {{"x", &value_a, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
		struct ctl_table tc[] = {{"y", &value_b, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
		struct ctl_table_header *hb = register_sysctl("a/b", tb);
		struct ctl_table_header *hc = register_sysctl("/a//c/", tc);
		ASSERT_NE(hb, nullptr);
		ASSERT_NE(hc, nullptr);
		struct ctl_dir *a = dir_at("a");
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(dir_at("a/b")->header.parent, a);
		EXPECT_EQ(dir_at("a/c")->header.parent, a);
		EXPECT_EQ(entry_in(dir_at("a/c"), "y")->data, &value_b);
		// a is held by b and c.
		EXPECT_EQ(a->header.nreg, 2);
		unregister_sysctl_table(hb);
		EXPECT_EQ(dir_at("a/b"), nullptr);
		EXPECT_EQ(dir_at("a"), a);
		EXPECT_EQ(a->header.nreg, 1);
		unregister_sysctl_table(hc);
		EXPECT_EQ(dir_at("a"), nullptr);
		EXPECT_TRUE(RB_EMPTY_ROOT(&root_dir()->root));
		EXPECT_EQ(root_dir()->header.nreg, 1);
		rcu_barrier();
	});
}

TEST(SysctlTree, DuplicateFailsAndTheFirstStays)
{
	run_in_task([] {
		struct ctl_table first[] = {{"same", &value_a, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
		struct ctl_table second[] = {{"other", &value_b, sizeof(int), 0644, nullptr, proc_dointvec},
					     {"same", &value_b, sizeof(int), 0644, nullptr, proc_dointvec},
					     {}};
		struct ctl_table_header *h1 = register_sysctl("dup/d", first);
		ASSERT_NE(h1, nullptr);
		struct ctl_table_header *h2 = nullptr;
		std::string log = captured([&] { h2 = register_sysctl("dup/d", second); });
		EXPECT_EQ(h2, nullptr);
		EXPECT_EQ(log, "sysctl duplicate entry: /dup/d//same\n");
		struct ctl_dir *d = dir_at("dup/d");
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(entry_in(d, "same")->data, &value_a);
		// The entries the failed table had put in are gone again.
		EXPECT_EQ(entry_in(d, "other"), nullptr);
		// A file where a directory is wanted.
		struct ctl_table below[] = {{"z", &value_b, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
		log = captured([&] { EXPECT_EQ(register_sysctl("dup/d/same", below), nullptr); });
		EXPECT_EQ(log, "sysctl could not get directory: /dup/d//same -20\n");
		unregister_sysctl_table(h1);
		EXPECT_EQ(dir_at("dup"), nullptr);
		rcu_barrier();
	});
}

TEST(SysctlTree, NestedTablesRegisterEveryLevel)
{
	run_in_task([] {
		struct ctl_table deeper[] = {{"d1", &value_b, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
		struct ctl_table nothing[] = {{}};
		struct ctl_table level[] = {{"f1", &value_a, sizeof(int), 0644, nullptr, proc_dointvec},
					    {"sub", nullptr, 0, 0555, deeper},
					    {"empty", nullptr, 0, 0555, nothing},
					    {}};
		struct ctl_table top[] = {{"nest", nullptr, 0, 0555, level}, {}};
		static const struct ctl_path path[] = {{"p"}, {}};
		struct ctl_table_header *h = register_sysctl_paths(path, top);
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(h->ctl_table_arg, top);
		ASSERT_NE(dir_at("p/nest"), nullptr);
		EXPECT_EQ(entry_in(dir_at("p/nest"), "f1")->data, &value_a);
		EXPECT_EQ(entry_in(dir_at("p/nest/sub"), "d1")->data, &value_b);
		// The level's files were registered as a table of their own, without the directories.
		EXPECT_EQ(entry_in(dir_at("p/nest"), "sub")->child, nullptr);
		unregister_sysctl_table(h);
		EXPECT_EQ(dir_at("p"), nullptr);

		// One level only: a plain header whose argument is still the caller's table.
		struct ctl_table one[] = {{"solo", nullptr, 0, 0555, deeper}, {}};
		h = register_sysctl_table(one);
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(h->ctl_table_arg, one);
		EXPECT_EQ(entry_in(dir_at("solo"), "d1")->data, &value_b);
		unregister_sysctl_table(h);
		EXPECT_EQ(dir_at("solo"), nullptr);

		// A path text of 4095 bytes fits; one of 4096 fails.
		std::string longname(4095, 'n');
		struct ctl_path lp[] = {{longname.c_str()}, {}};
		EXPECT_EQ(register_sysctl_paths(lp, deeper), nullptr);
		std::string fits(4094, 'n');
		struct ctl_path fp[] = {{fits.c_str()}, {}};
		h = register_sysctl_paths(fp, deeper);
		EXPECT_NE(h, nullptr);
		unregister_sysctl_table(h);
		rcu_barrier();
	});
}

TEST(SysctlTree, PermanentlyEmptyDirectory)
{
	run_in_task([] {
		// A set's root shares its table with the other sets and cannot be marked.
		ASSERT_TRUE(RB_EMPTY_ROOT(&root_dir()->root));
		EXPECT_EQ(register_sysctl("", sysctl_mount_point), nullptr);
		struct ctl_table_header *mp = register_sysctl("fs/binfmt_misc", sysctl_mount_point);
		ASSERT_NE(mp, nullptr);
		struct ctl_table t[] = {{"x", &value_a, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
		EXPECT_EQ(register_sysctl("fs/binfmt_misc", t), nullptr);
		std::string log = captured([&] { EXPECT_EQ(register_sysctl("fs/binfmt_misc/deeper", t), nullptr); });
		EXPECT_NE(log.find("sysctl could not get directory: /fs/binfmt_misc//deeper -30"), std::string::npos)
			<< log;
		// Nor can a directory that already holds something.
		struct ctl_table_header *h = register_sysctl("full", t);
		EXPECT_EQ(register_sysctl("full", sysctl_mount_point), nullptr);
		unregister_sysctl_table(h);
		unregister_sysctl_table(mp);
		EXPECT_EQ(dir_at("fs"), nullptr);
		rcu_barrier();
	});
}

// Another root whose readers are sent to their own set through links in the default set.
struct ctl_table_set other_set;
struct ctl_table_root other_root = {};

struct ctl_table_set *other_lookup(struct ctl_table_root *) { return &other_set; }

TEST(SysctlTree, OtherSetsGetLinksInTheDefaultSet)
{
	run_in_task([] {
		other_root.lookup = other_lookup;
		setup_sysctl_set(&other_root.default_set, &other_root, nullptr);
		setup_sysctl_set(&other_set, &other_root, nullptr);
		struct ctl_table core[] = {{"netx", &value_a, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
		// The default set's directory of the same path holds the links.
		struct ctl_table plain[] = {{"shared", &value_b, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
		struct ctl_table_header *base = register_sysctl("net/core", plain);
		ASSERT_NE(base, nullptr);
		struct ctl_table_header *h = __register_sysctl_table(&other_set, "net/core", core);
		ASSERT_NE(h, nullptr);
		struct ctl_table_header *lh;
		struct ctl_table *link = entry_in(dir_at("net/core"), "netx", &lh);
		ASSERT_NE(link, nullptr);
		EXPECT_EQ(link->mode, S_IFLNK | 0777);
		EXPECT_EQ(link->data, &other_root);
		// A second set's copy of the same table shares the links.
		struct ctl_table_set third;
		setup_sysctl_set(&third, &other_root, nullptr);
		struct ctl_table_header *h3 = __register_sysctl_table(&third, "net/core", core);
		ASSERT_NE(h3, nullptr);
		EXPECT_EQ(lh->nreg, 2);
		unregister_sysctl_table(h3);
		unregister_sysctl_table(h);
		EXPECT_EQ(entry_in(dir_at("net/core"), "netx"), nullptr);
		unregister_sysctl_table(base);
		EXPECT_EQ(dir_at("net"), nullptr);
		retire_sysctl_set(&third);
		retire_sysctl_set(&other_set);
		rcu_barrier();
	});
}

TEST(SysctlTree, UnregistrationWaitsForTheReaderInside)
{
	vfs_test::machine_up();
	struct ctl_table t[] = {{"busy", &value_a, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
	struct ctl_table_header *h = nullptr;
	run_in_task([&] { h = register_sysctl("wait", t); });
	ASSERT_NE(h, nullptr);
	struct completion inside;
	init_completion(&inside);
	std::atomic<bool> unregistered{false};
	sim_task reader, remover;
	reader.start(1, [&] {
		spin_lock(&sysctl_tree_lock);
		ASSERT_TRUE(sysctl_use_header(h));
		spin_unlock(&sysctl_tree_lock);
		complete(&inside);
		// Wait until the remover has marked the header and sleeps for us.
		sysctl_test::wait_until_unregistering(h);
		// No new reader gets in, and the table is still in the tree for this one.
		spin_lock(&sysctl_tree_lock);
		EXPECT_FALSE(sysctl_use_header(h));
		spin_unlock(&sysctl_tree_lock);
		EXPECT_EQ(entry_in(dir_at("wait"), "busy"), &t[0]);
		EXPECT_FALSE(unregistered);
		spin_lock(&sysctl_tree_lock);
		sysctl_unuse_header(h);
		spin_unlock(&sysctl_tree_lock);
	});
	remover.start(2, [&] {
		wait_for_completion(&inside);
		unregister_sysctl_table(h);
		unregistered = true;
	});
	ASSERT_TRUE(reader.finish());
	ASSERT_TRUE(remover.finish());
	EXPECT_TRUE(unregistered);
	EXPECT_EQ(dir_at("wait"), nullptr);
	run_in_task([] { rcu_barrier(); });
}

TEST(SysctlTree, PollNotifyCountsEvents)
{
	static DEFINE_CTL_TABLE_POLL(poll);
	EXPECT_EQ(atomic_read(&poll.event), 0);
	proc_sys_poll_notify(&poll);
	proc_sys_poll_notify(&poll);
	proc_sys_poll_notify(nullptr);
	EXPECT_EQ(atomic_read(&poll.event), 2);
}

} // namespace
