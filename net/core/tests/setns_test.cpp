// Joining namespaces through their files: setns with the network, UTS and mount kinds, what
// it refuses (and that a refusal leaves the task's namespaces as they were), and the proc
// rows that show a task's namespaces: /proc/PID/ns and the per-namespace /proc/net.
#include <gtest/gtest.h>

#include "net_fixture.h"
#include "../../../fs/tests/kernel_mkdir.h"

#include <ombri/seq_file.h>
#include <uapi/ombri/mount.h>

using namespace net_test;

namespace {

// For a block: the task's namespace set as it was, put back at the end.
struct keep_namespaces {
	struct nsproxy *saved;
	// The reference taken here is handed over to switch_task_namespaces by the destructor, so
	// there is no separate put. Tests declare this after their files, so the namespaces go back
	// before the files are closed.
	keep_namespaces() : saved(current->nsproxy) { get_nsproxy(saved); }
	~keep_namespaces() { switch_task_namespaces(current, saved); }
};

std::string inum_text(const char *kind, unsigned int inum) { return std::string(kind) + ":[" + std::to_string(inum) + "]"; }

std::string written;
// Stands in for a proc write routine: it keeps the text for the test to compare and fails on a
// leading x, to show that its error reaches the writer. It reads the first byte unchecked, so it
// relies on empty writes being refused before they get here.
int take_text(struct file *, char *buf, size_t len)
{
	written.assign(buf, len);
	return buf[0] == 'x' ? -EBADMSG : 0;
}

int show_somaxconn(struct seq_file *m, void *)
{
	seq_printf(m, "%d\n", seq_file_single_net(m)->core.sysctl_somaxconn);
	return 0;
}

// A walk of one record: position 0 gives the namespace the file was opened for, and any later
// position ends it.
void *walk_start(struct seq_file *m, loff_t *pos) { return *pos == 0 ? seq_file_net(m) : nullptr; }
void *walk_next(struct seq_file *, void *, loff_t *pos)
{
	// The position has to move even though nothing follows, or the next read would start at 0
	// again and show the record twice.
	++*pos;
	return nullptr;
}
void walk_stop(struct seq_file *, void *) {}
int walk_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%u\n", static_cast<struct net *>(v)->ns.inum);
	return 0;
}
const struct seq_operations walk_ops = {
	.start = walk_start,
	.stop = walk_stop,
	.next = walk_next,
	.show = walk_show,
};

} // namespace

TEST(Setns, UnshareGivesANewNetworkNamespaceAndSetnsGoesBack)
{
	run_in_task([] {
		file_test::own_files files;
		proc_test::proc_mount m;
		keep_namespaces keep;
		std::string before = m.readlink("self/ns/net");
		EXPECT_EQ(before, inum_text("net", init_net.ns.inum));
		// Opened before the unshare, this descriptor is the way back to the initial namespace.
		int old_net = install_fd(m.open("self/ns/net", O_RDONLY));

		ASSERT_EQ(ksys_unshare(CLONE_NEWNET), 0);
		struct net *mine = current->nsproxy->net_ns;
		EXPECT_NE(mine, &init_net);
		std::string inside = m.readlink("self/ns/net");
		EXPECT_EQ(inside, inum_text("net", mine->ns.inum));
		EXPECT_NE(inside, before);
		// /proc/net is the reader's own namespace's directory.
		EXPECT_EQ(m.readlink("net"), "self/net");
		// The comparison includes the order, which is by length of the name and then alphabetical,
		// so a new entry belongs at that place in both lists.
		EXPECT_EQ(m.list("net"), (std::vector<std::string>{"arp", "dev", "raw", "udp", "icmp", "snmp", "stat", "unix", "ptype", "route", "netlink", "netstat", "udplite", "fib_trie", "rt_cache", "sockstat", "dev_mcast", "protocols", "fib_triestat", "softnet_stat"}));
		EXPECT_EQ(m.list("self/net"), (std::vector<std::string>{"arp", "dev", "raw", "udp", "icmp", "snmp", "stat", "unix", "ptype", "route", "netlink", "netstat", "udplite", "fib_trie", "rt_cache", "sockstat", "dev_mcast", "protocols", "fib_triestat", "softnet_stat"}));
		EXPECT_EQ(m.list("net/stat"), (std::vector<std::string>{"rt_cache"}));

		ASSERT_EQ(ksys_setns(old_net, CLONE_NEWNET), 0);
		EXPECT_EQ(current->nsproxy->net_ns, &init_net);
		EXPECT_EQ(m.readlink("self/ns/net"), before);
		// Going back dropped the task's hold on the new namespace, whose teardown is deferred
		// work; it is waited for here so it does not run into the next test.
		flush_cleanup();
	});
}

// A namespace is kept by name by binding its file onto a regular file: the mount holds it
// after every task has left, and opening the name joins it again.
TEST(Setns, ANamespaceFileBoundOntoAFileKeepsItsNamespace)
{
	run_in_task([] {
		file_test::own_files files;
		cred_test::user_memory um;
		proc_test::proc_mount m;
		keep_namespaces keep;
		// Only the directory itself is needed, as a mount point, so the reference is dropped at
		// once.
		dput(root_dir("nsproc"));
		struct dentry *keep_dir = root_dir("nskeep");
		struct qstr file_name = QSTR_INIT("net", 3);
		struct dentry *made = d_hash_and_lookup(keep_dir, &file_name);
		// The file and the directory stay in the root after the test. They are made together, so
		// finding the file on a repeated run means both are there.
		if (made) {
			dput(made);
		} else {
			kernel_mkfile(keep_dir, "net");
			kernel_mkdir(keep_dir, "dir");
		}
		dput(keep_dir);
		// This second proc mount has a path that ksys_mount can resolve, so the namespace files
		// can be named as bind sources.
		ASSERT_EQ(ksys_mount(um.str("proc"), um.str("/nsproc"), um.str("proc"), 0, nullptr), 0);
		int old_net = install_fd(m.open("self/ns/net", O_RDONLY));

		ASSERT_EQ(ksys_unshare(CLONE_NEWNET), 0);
		// A plain pointer without a reference. It stays valid after the task leaves only because
		// the last bind below succeeds and holds the namespace.
		struct net *mine = current->nsproxy->net_ns;
		struct {
			const char *source, *target;
			long error;
		} cases[] = {
			{"/nsproc/self/ns/net", "/nskeep/dir", -ENOTDIR}, // a file goes onto a file
			{"/nsproc/self/ns/mnt", "/nskeep/net", -EINVAL},  // the namespace would hold itself
			{"/nsproc/self/ns/net", "/nskeep/net", 0},
		};
		for (auto &c : cases)
			EXPECT_EQ(ksys_mount(um.str(c.source), um.str(c.target), nullptr, MS_BIND, nullptr), c.error)
				<< c.source << " on " << c.target;

		ASSERT_EQ(ksys_setns(old_net, CLONE_NEWNET), 0);
		flush_cleanup();
		// No task is in it now, yet it lives on.
		struct net *held = maybe_get_net(mine);
		// maybe_get_net gives null once the count has reached zero, so getting the pointer back
		// shows that the mount still holds a reference.
		ASSERT_EQ(held, mine);
		put_net(held);
		struct file *named = filp_open("/nskeep/net", O_RDONLY, 0);
		ASSERT_FALSE(IS_ERR(named)) << PTR_ERR(named);
		// Opening the name reaches the namespace file mounted on top, not the regular file below,
		// as the inode number shows.
		EXPECT_EQ(d_inode(named->f_path.dentry)->i_ino, mine->ns.inum);
		int fd = install_fd(named);
		ASSERT_EQ(ksys_setns(fd, CLONE_NEWNET), 0);
		EXPECT_EQ(current->nsproxy->net_ns, mine);
		ASSERT_EQ(ksys_setns(old_net, CLONE_NEWNET), 0);
		ASSERT_EQ(__close_fd(current->files, (unsigned int)fd), 0);
		// The last release of a closed file is deferred, and until it has run the open file keeps
		// the mount busy, so this comes before the plain unmount.
		flush_delayed_fput();
		EXPECT_EQ(ksys_umount(um.str("/nskeep/net"), 0), 0);
		EXPECT_EQ(ksys_umount(um.str("/nsproc"), MNT_DETACH), 0);
		flush_cleanup();
	});
}

TEST(Setns, RefusalsLeaveTheTasksNamespacesUntouched)
{
	run_in_task([] {
		file_test::own_files files;
		proc_test::proc_mount m;
		int netfd = install_fd(m.open("self/ns/net", O_RDONLY));
		int utsfd = install_fd(m.open("self/ns/uts", O_RDONLY));
		int regfd = install_fd(m.open("self/status", O_RDONLY));
		int closed = install_fd(m.open("self/status", O_RDONLY));
		ASSERT_EQ(__close_fd(current->files, (unsigned int)closed), 0);
		// Comparing this pointer later shows that no new set was installed at all, which is
		// stricter than finding the same members.
		struct nsproxy *set = current->nsproxy;
		struct {
			int fd, nstype;
			long error;
		} cases[] = {
			{utsfd, CLONE_NEWNET, -EINVAL}, // a UTS namespace is not a network one
			{netfd, CLONE_NEWUTS, -EINVAL},
			{regfd, 0, -EINVAL},            // not a namespace file
			{netfd, 0x1, -EINVAL},          // no kind has that flag
			{closed, 0, -EBADF},
			{-1, CLONE_NEWNET, -EBADF},
		};
		for (auto &c : cases) {
			EXPECT_EQ(ksys_setns(c.fd, c.nstype), c.error) << c.fd << " " << c.nstype;
			EXPECT_EQ(current->nsproxy, set);
			EXPECT_EQ(current->nsproxy->net_ns, &init_net);
			EXPECT_EQ(current->nsproxy->uts_ns, &init_uts_ns);
		}
		{
			cred_test::without_capability unprivileged(CAP_SYS_ADMIN);
			EXPECT_EQ(ksys_setns(netfd, CLONE_NEWNET), -EPERM);
			// A kind of 0 accepts any namespace file, so the missing capability is the only ground
			// for this refusal.
			EXPECT_EQ(ksys_setns(utsfd, 0), -EPERM);
			EXPECT_EQ(ksys_unshare(CLONE_NEWNET), -EPERM);
			EXPECT_EQ(current->nsproxy, set);
		}
	});
}

TEST(Setns, TheUtsKindJoinsItsNamespace)
{
	run_in_task([] {
		file_test::own_files files;
		proc_test::proc_mount m;
		keep_namespaces keep;
		int old_uts = install_fd(m.open("self/ns/uts", O_RDONLY));
		// The initial UTS namespace has a fixed number, so it can be written out here; a new one
		// is given another.
		EXPECT_EQ(m.readlink("self/ns/uts"), "uts:[4026531838]");
		ASSERT_EQ(ksys_unshare(CLONE_NEWUTS), 0);
		EXPECT_NE(current->nsproxy->uts_ns, &init_uts_ns);
		EXPECT_NE(m.readlink("self/ns/uts"), "uts:[4026531838]");
		ASSERT_EQ(ksys_setns(old_uts, 0), 0);
		EXPECT_EQ(current->nsproxy->uts_ns, &init_uts_ns);
	});
}

TEST(ProcNamespaces, TheNsDirectoryListsOneLinkPerKind)
{
	run_in_task([] {
		proc_test::proc_mount m;
		EXPECT_EQ(m.list("self/ns"), (std::vector<std::string>{"net", "uts", "mnt", "cgroup"}));
		proc_test::proc_mount::attrs st;
		ASSERT_EQ(m.stat("self/ns", &st), 0);
		EXPECT_EQ(st.mode, S_IFDIR | 0511);
		ASSERT_EQ(m.stat("self/ns/net", &st), 0);
		EXPECT_EQ(st.mode, S_IFLNK | 0777);
		EXPECT_EQ(m.stat("self/ns/ipc", &st), -ENOENT);
		// Looking into another user's task needs the tracer's capability.
		{
			proc_test::other_process other([] {
				// All four user ids change, so no id of the other task still matches the reader's.
				struct cred *c = prepare_creds();
				c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(1000);
				commit_creds(c);
			});
			std::string dir = other.dir();
			EXPECT_EQ(m.readlink(dir + "/ns/net"), inum_text("net", init_net.ns.inum));
			// The same link was readable a moment ago; with CAP_SYS_PTRACE gone it gives -EACCES
			// (-13), while the task's own link still works.
			cred_test::without_capability untraced(CAP_SYS_PTRACE);
			EXPECT_EQ(m.readlink(dir + "/ns/net"), "error -13");
			EXPECT_EQ(m.readlink("self/ns/net"), inum_text("net", init_net.ns.inum));
		}
		{
			proc_test::other_process other;
			// The reverse case: the other process keeps its ids and the reader becomes the
			// ordinary user.
			proc_test::as_user user(1000);
			EXPECT_EQ(m.readlink(other.dir() + "/ns/uts"), "error -13");
		}
	});
}

TEST(ProcNet, NetworkFilesShowTheReadersNamespace)
{
	run_in_task([] {
		proc_test::proc_mount m;
		keep_namespaces keep;
		ASSERT_NE(proc_create_net_single("probe", 0444, init_net.proc_net, show_somaxconn, nullptr), nullptr);
		ASSERT_NE(proc_create_net_data("walk", 0444, init_net.proc_net, &walk_ops, sizeof(struct seq_net_private),
					       nullptr),
			  nullptr);
		EXPECT_EQ(m.read("net/probe"), "4096\n");
		EXPECT_EQ(m.read("net/walk"), std::to_string(init_net.ns.inum) + "\n");
		EXPECT_EQ(m.write("net/probe", "1"), -EACCES); // no write routine
		ASSERT_NE(proc_create_net_single_write("sink", 0644, init_net.proc_net, show_somaxconn, take_text, nullptr),
			  nullptr);
		EXPECT_EQ(m.write("net/sink", "hello"), 5);
		EXPECT_EQ(written, "hello");
		EXPECT_EQ(m.write("net/sink", "xyz"), -EBADMSG);
		EXPECT_EQ(m.write("net/sink", ""), -EINVAL);
		// The longest write accepted is one byte short of 4096; the full 4096 is refused, as is an
		// empty write, in both cases without the routine's own error.
		EXPECT_EQ(m.write("net/sink", std::string(4095, 'a')), 4095);
		EXPECT_EQ(m.write("net/sink", std::string(4096, 'a')), -EINVAL);
		remove_proc_entry("sink", init_net.proc_net);

		ASSERT_EQ(ksys_unshare(CLONE_NEWNET), 0);
		struct net *mine = current->nsproxy->net_ns;
		// A value unlike the 4096 of the initial namespace, so the read shows which namespace the
		// file belongs to.
		mine->core.sysctl_somaxconn = 77;
		EXPECT_EQ(m.read("net/probe"), "error -2"); // made in the initial namespace only
		ASSERT_NE(proc_create_net_single("probe", 0444, mine->proc_net, show_somaxconn, nullptr), nullptr);
		EXPECT_EQ(m.read("net/probe"), "77\n");
		// An open file holds its namespace; the task's set holds the other reference.
		flush_delayed_fput();
		// The baseline of 1 is the task's own set. It holds only once the files of the earlier
		// reads are really released, hence the flush before it.
		EXPECT_EQ(refcount_read(&mine->count), 1u);
		struct file *f = m.open("net/probe", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(refcount_read(&mine->count), 2u);
		fput(f);
		// fput only queues the release, so the count would still be 2 without this.
		flush_delayed_fput();
		EXPECT_EQ(refcount_read(&mine->count), 1u);
		remove_proc_entry("probe", mine->proc_net);
		// The initial namespace outlives the test, so its entries have to be taken out by hand.
		remove_proc_entry("probe", init_net.proc_net);
		remove_proc_entry("walk", init_net.proc_net);
	});
	// This stands outside the task's function because the namespace is let go only when keep is
	// destroyed at the end of it; its cleanup cannot be waited for earlier.
	flush_workqueue(netns_cleanup_wq);
}
