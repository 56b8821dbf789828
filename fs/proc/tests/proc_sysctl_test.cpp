// /proc/sys through a mounted proc: the kernel's files read and written by path, permissions
// judged with the caller's credentials at open and again at each write, listings in the
// tree's order, poll, attribute changes, and a file left open on a table that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "proc_fixture.h"

#include <ombri/pid.h>
#include <ombri/reboot.h>
#include "../../../kernel/tests/cred_fixture.h"
#include "../proc_sysctl_internal.h"
#include "sysctl_wait.h"

#include <ombri/completion.h>
#include <ombri/pid.h>
#include <ombri/poll.h>
#include <ombri/sysctl.h>

using proc_test::proc_mount;
using proc_test::run_in_task;

namespace {

int value_v = 5;

struct ctl_table test_rows[] = {
	{"v", &value_v, sizeof(int), 0644, nullptr, proc_dointvec},
	{"b", &value_v, sizeof(int), 0644, nullptr, proc_dointvec},
	{"ab", &value_v, sizeof(int), 0644, nullptr, proc_dointvec},
	{"a", &value_v, sizeof(int), 0444, nullptr, proc_dointvec},
	{"wo", &value_v, sizeof(int), 0200, nullptr, proc_dointvec},
	{},
};

// A test table for the block.
struct registered {
	struct ctl_table_header *h;
	registered(const char *path, struct ctl_table *t) : h(register_sysctl(path, t)) { EXPECT_NE(h, nullptr); }
	~registered() { unregister_sysctl_table(h); }
};

TEST(ProcSysctl, KernelFilesByPath)
{
	run_in_task([] {
		proc_mount m;
		ASSERT_NE(m.mnt, nullptr);
		int saved = pid_max;
		pid_max = 32768;
		EXPECT_EQ(m.read("sys/kernel/pid_max"), "32768\n");
		EXPECT_EQ(m.write("sys/kernel/pid_max", "300"), -EINVAL);
		EXPECT_EQ(m.write("sys/kernel/pid_max", "301\n"), 4);
		EXPECT_EQ(pid_max, 301);
		pid_max = saved;
		// Read in small pieces, the text is still whole.
		EXPECT_EQ(m.read("sys/kernel/core_pattern", 1), "core\n");
		EXPECT_EQ(m.read("sys/vm/nope"), proc_test::error_text(-ENOENT));
		EXPECT_EQ(m.read("sys/kernel/pid_max/x"), proc_test::error_text(-ENOTDIR));
		std::vector<std::string> top = m.list("sys");
		for (const char *dir : {"kernel", "vm", "fs", "debug", "dev", "user"})
			EXPECT_NE(std::find(top.begin(), top.end(), dir), top.end()) << dir;
	});
}

// Rows the kernel's table holds for the reboot and log code: the process told of
// ctrl-alt-del (only a live number is taken), the flag, and the console delay's bound.
TEST(ProcSysctl, RebootAndLogRows)
{
	run_in_task([] {
		proc_mount m;
		proc_mount::attrs st;
		ASSERT_EQ(m.stat("sys/kernel/cad_pid", &st), 0);
		EXPECT_EQ(st.mode, S_IFREG | 0600);
		struct pid *saved = cad_pid;
		cad_pid = nullptr;
		EXPECT_EQ(m.read("sys/kernel/cad_pid"), "0\n");
		std::string me = std::to_string(current->pid);
		EXPECT_EQ(m.write("sys/kernel/cad_pid", me), (ssize_t)me.size());
		EXPECT_EQ(cad_pid, task_pid(current));
		EXPECT_EQ(m.read("sys/kernel/cad_pid"), me + "\n");
		EXPECT_EQ(m.write("sys/kernel/cad_pid", "99999"), -ESRCH);
		EXPECT_EQ(cad_pid, task_pid(current));
		put_pid(cad_pid);
		cad_pid = saved;

		EXPECT_EQ(m.write("sys/kernel/ctrl-alt-del", "1"), 1);
		EXPECT_EQ(C_A_D, 1);
		EXPECT_EQ(m.write("sys/kernel/ctrl-alt-del", "0"), 1);
		EXPECT_EQ(m.write("sys/kernel/printk_delay", "10000"), 5);
		EXPECT_EQ(m.read("sys/kernel/printk_delay"), "10000\n");
		EXPECT_EQ(m.write("sys/kernel/printk_delay", "10001"), -EINVAL);
		EXPECT_EQ(m.write("sys/kernel/printk_delay", "0"), 1);
	});
}

// The VFS counts as the fs directory shows them: each read sums the CPUs' counters.
TEST(ProcSysctl, InodeAndDentryCounts)
{
	run_in_task([] {
		proc_mount m;
		auto fields = [](const std::string &text) {
			std::vector<std::string> out;
			std::string cur;
			for (char c : text) {
				if (c == '\t' || c == '\n') {
					out.push_back(cur);
					cur.clear();
				} else {
					cur += c;
				}
			}
			return out;
		};
		// A count read between two sums of its own lies between them.
		auto between = [](long a, const std::string &v, long b) -> bool {
			long x = std::stol(v);
			return (a <= x && x <= b) || (b <= x && x <= a);
		};
		long inodes = inode_count_sum(), unused = inode_unused_sum();
		std::vector<std::string> nr = fields(m.read("sys/fs/inode-nr"));
		ASSERT_EQ(nr.size(), 2u);
		EXPECT_TRUE(between(inodes, nr[0], inode_count_sum())) << nr[0];
		EXPECT_TRUE(between(unused, nr[1], inode_unused_sum())) << nr[1];
		std::vector<std::string> state = fields(m.read("sys/fs/inode-state"));
		ASSERT_EQ(state.size(), 7u);
		EXPECT_EQ(std::vector<std::string>(state.begin() + 2, state.end()),
			  (std::vector<std::string>{"0", "0", "0", "0", "0"}));
		long dentries_before = dentry_count_sum(), negative = dentry_negative_sum();
		std::vector<std::string> dentries = fields(m.read("sys/fs/dentry-state"));
		ASSERT_EQ(dentries.size(), 6u);
		EXPECT_TRUE(between(dentries_before, dentries[0], dentry_count_sum())) << dentries[0];
		EXPECT_EQ(dentries[2], "45");
		EXPECT_TRUE(between(negative, dentries[4], dentry_negative_sum())) << dentries[4];
		EXPECT_EQ(m.write("sys/fs/dentry-state", "1"), -EACCES);
	});
}

TEST(ProcSysctl, ListingFollowsTheTreeOrder)
{
	run_in_task([] {
		registered r("sysctl_test", test_rows);
		proc_mount m;
		EXPECT_EQ(m.list("sys/sysctl_test"), (std::vector<std::string>{"a", "ab", "b", "v", "wo"}));
		proc_mount::attrs st;
		ASSERT_EQ(m.stat("sys/sysctl_test/a", &st), 0);
		EXPECT_EQ(st.mode, S_IFREG | 0444);
		ASSERT_EQ(m.stat("sys/sysctl_test", &st), 0);
		EXPECT_EQ(st.mode, S_IFDIR | 0555);
	});
}

TEST(ProcSysctl, PermissionsAreTheCallersAtOpenAndAtWrite)
{
	cred_test::boot_once();
	run_in_task([] {
		registered r("sysctl_test", test_rows);
		proc_mount m;
		// Root is judged by the owner bits: a write-only file cannot be read, even by root.
		EXPECT_EQ(m.read("sys/sysctl_test/wo"), proc_test::error_text(-EACCES));
		EXPECT_EQ(m.write("sys/sysctl_test/wo", "6"), 1);
		EXPECT_EQ(value_v, 6);
		EXPECT_EQ(m.write("sys/sysctl_test/a", "7"), -EACCES);
		// /proc/sys itself takes nothing.
		struct path p;
		ASSERT_EQ(vfs_path_lookup(m.mnt->mnt_root, m.mnt, "sys", 0, &p), 0);
		EXPECT_EQ(inode_permission(d_inode(p.dentry), MAY_WRITE), -EACCES);
		EXPECT_EQ(inode_permission(d_inode(p.dentry), MAY_READ | MAY_EXEC), 0);
		path_put(&p);
		// Sysctl files are never run, and their mode and owner stay.
		ASSERT_EQ(vfs_path_lookup(m.mnt->mnt_root, m.mnt, "sys/sysctl_test/v", 0, &p), 0);
		EXPECT_EQ(inode_permission(d_inode(p.dentry), MAY_EXEC), -EACCES);
		struct iattr attr = {};
		attr.ia_valid = ATTR_MODE;
		attr.ia_mode = S_IFREG | 0666;
		EXPECT_EQ(d_inode(p.dentry)->i_op->setattr(p.dentry, &attr), -EPERM);
		path_put(&p);

		struct file *as_root = m.open("sys/sysctl_test/v", O_WRONLY);
		ASSERT_FALSE(IS_ERR(as_root));
		cred_test::become(1000, 1000);
		EXPECT_EQ(m.write("sys/sysctl_test/v", "8"), -EACCES);
		EXPECT_EQ(m.read("sys/sysctl_test/v"), "6\n");
		// A descriptor root opened is judged again with the writer's credentials.
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(as_root, "9", 1, &pos), -EPERM);
		EXPECT_EQ(value_v, 6);
		fput(as_root);
		cred_test::become(0, 0);
	});
}

DEFINE_CTL_TABLE_POLL(test_poll);
int polled;
struct ctl_table poll_rows[] = {
	{.procname = "p", .data = &polled, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec,
	 .poll = &test_poll},
	{},
};

TEST(ProcSysctl, PollSeesEachChangeOnce)
{
	run_in_task([] {
		registered r("sysctl_poll", poll_rows);
		proc_mount m;
		struct file *f = m.open("sys/sysctl_poll/p", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		const __poll_t changed = EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
		EXPECT_EQ(f->f_op->poll(f, nullptr), DEFAULT_POLLMASK);
		proc_sys_poll_notify(&test_poll);
		EXPECT_EQ(f->f_op->poll(f, nullptr), changed);
		EXPECT_EQ(f->f_op->poll(f, nullptr), DEFAULT_POLLMASK);
		proc_sys_poll_notify(&test_poll);
		proc_sys_poll_notify(&test_poll);
		EXPECT_EQ(f->f_op->poll(f, nullptr), changed);
		EXPECT_EQ(f->f_op->poll(f, nullptr), DEFAULT_POLLMASK);
		fput(f);
	});
}

// A handler that holds its reader until told to go on.
struct completion in_handler, go_on;
int held_value = 3;

int holding_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	complete(&in_handler);
	wait_for_completion(&go_on);
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

struct ctl_table held_rows[] = {{"held", &held_value, sizeof(int), 0644, nullptr, holding_handler}, {}};

TEST(ProcSysctl, UnregistrationWaitsForTheReaderThenTheFileIsGone)
{
	proc_test::machine_up();
	init_completion(&in_handler);
	init_completion(&go_on);
	proc_mount *m = nullptr;
	struct file *f = nullptr;
	struct ctl_table_header *h = nullptr;
	run_in_task([&] {
		h = register_sysctl("sysctl_held", held_rows);
		m = new proc_mount();
		f = m->open("sys/sysctl_held/held", O_RDONLY);
	});
	ASSERT_NE(h, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	std::string text;
	std::atomic<bool> unregistered{false};
	sim_task reader, remover;
	reader.start(1, [&] {
		char buf[8];
		loff_t pos = 0;
		ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
		text = n < 0 ? proc_test::error_text(n) : std::string(buf, (size_t)n);
	});
	remover.start(2, [&] {
		wait_for_completion(&in_handler);
		unregister_sysctl_table(h);
		unregistered = true;
	});
	// The remover waits for the reader inside the handler.
	sim_task watcher;
	watcher.start(3, [&] {
		sysctl_test::wait_until_unregistering(h);
		EXPECT_FALSE(unregistered);
		complete(&go_on);
	});
	ASSERT_TRUE(watcher.finish());
	ASSERT_TRUE(reader.finish());
	ASSERT_TRUE(remover.finish());
	EXPECT_EQ(text, "3\n");
	run_in_task([&] {
		loff_t pos = 0;
		char buf[8];
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ENOENT);
		fput(f);
		EXPECT_EQ(m->read("sys/sysctl_held/held"), proc_test::error_text(-ENOENT));
		EXPECT_EQ(m->list("sys/sysctl_held"), std::vector<std::string>{proc_test::error_text(-ENOENT)});
		delete m;
		rcu_barrier();
	});
}

} // namespace
