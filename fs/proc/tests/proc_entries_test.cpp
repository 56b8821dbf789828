// Proc entries on a real proc mount: names that may and may not be registered, duplicate
// names, link counts, listings, removal under open files, subtrees, the mount options and the
// "self" links.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "proc_fixture.h"

#include <ombri/sched.h>
#include <ombri/seq_file.h>

using proc_test::proc_mount;
using proc_test::run_in_task;
using vfs_test::captured;
using vfs_test::shown_options;

namespace {

// Registers small entries through the proc calls, then looks at them through a mount, through the
// returned entry or in the captured log. Most entries print one fixed line from show_hello; the
// removal test uses counting_fops instead, whose release handler counts its calls. Entries and
// mount options live in state shared by the whole test program, so the tests remove what they
// register and put the options back to their defaults.
int show_hello(struct seq_file *m, void *) { seq_puts(m, "hello\n"); return 0; }

// Shared by the whole file, so a test that uses it must set it to 0 first.
std::atomic<int> releases{0};
int counting_open(struct inode *, struct file *) { return 0; }
// Gives one byte, 'x', at position 0 and end of file at any later position, so a reader that loops
// until 0 gets exactly "x".
ssize_t counting_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	if (*ppos || !count)
		return 0;
	buf[0] = 'x';
	*ppos = 1;
	return 1;
}
int counting_release(struct inode *, struct file *) { releases++; return 0; }
const struct file_operations counting_fops = {
	.read = counting_read,
	.open = counting_open,
	.release = counting_release,
};

TEST(ProcEntries, NamesThatRegisterAndNamesThatWarn)
{
	run_in_task([] {
		std::string n255(255, 'a'), n256(256, 'b');
		struct {
			std::string name;
			bool registers;
			std::string warning; // on failure
		} cases[] = {
			{"1234", false, "create '/proc/1234' by hand"},
			{"0", false, "create '/proc/0' by hand"},
			{"0123", true, ""},
			{"12ab", true, ""},
			{"4294967280", true, ""}, // past the largest number: not a process
			{"4294967279", false, "create '/proc/4294967279' by hand"},
			{n255, true, ""},
			{n256, false, "name len 256"},
			{".", false, "name '.'"},
			{"..", false, "name '..'"},
			{"nodir/file", false, "name 'nodir/file'"},
		};
		for (auto &c : cases) {
			struct proc_dir_entry *de = nullptr;
			// Registration runs inside the capture so that the log holds just what this one name
			// caused.
			std::string log = captured([&] { de = proc_create_single(c.name.c_str(), 0, nullptr, show_hello); });
			EXPECT_EQ(de != nullptr, c.registers) << c.name;
			// The newline is added to the expected text, so the message must end there: "name len
			// 256" would not match a longer number.
			if (!c.registers)
				EXPECT_NE(log.find(c.warning + "\n"), std::string::npos) << c.name << ": " << log;
			if (de)
				remove_proc_entry(c.name.c_str(), nullptr);
		}
	});
}

// ~0U is the answer for "not a number", so it cannot also be a value. Leading zeros, an empty name
// and trailing letters give it, and so does 99999999999, which does not fit in 32 bits and must
// not wrap to a smaller number. The largest number accepted is 4294967279.
TEST(ProcEntries, NumberParserBounds)
{
	struct {
		const char *name;
		unsigned int value;
	} cases[] = {
		{"0", 0}, {"7", 7}, {"00", ~0U}, {"07", ~0U}, {"", ~0U}, {"1a", ~0U},
		{"4294967279", 4294967279U}, {"4294967280", ~0U}, {"99999999999", ~0U},
	};
	for (auto &c : cases)
		EXPECT_EQ(proc_name_to_number(c.name, strlen(c.name)), c.value) << c.name;
}

TEST(ProcEntries, ShortNamesLiveInTheEntry)
{
	run_in_task([] {
		struct proc_dir_entry *a = proc_mkdir("fifteen_chars_1", nullptr);
		struct proc_dir_entry *b = proc_mkdir("sixteen_chars_12", nullptr);
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		// Comparing the pointers tells where the name is stored: 15 characters fit in the entry
		// itself, while 16 need storage elsewhere.
		EXPECT_EQ(a->name, a->short_name);
		EXPECT_NE(b->name, b->short_name);
		EXPECT_STREQ(b->name, "sixteen_chars_12");
		remove_proc_entry("fifteen_chars_1", nullptr);
		remove_proc_entry("sixteen_chars_12", nullptr);
	});
}

TEST(ProcEntries, SecondRegistrationFailsAndTheFirstStays)
{
	run_in_task([] {
		proc_mount m;
		ASSERT_NE(proc_create_single("dup", 0, nullptr, show_hello), nullptr);
		struct proc_dir_entry *again = nullptr;
		std::string log = captured([&] { again = proc_create_single("dup", 0, nullptr, show_hello); });
		EXPECT_EQ(again, nullptr);
		EXPECT_NE(log.find("proc_dir_entry '/proc/dup' already registered\n"), std::string::npos) << log;
		// The refused second call must leave the first entry readable; once that is removed, the
		// read gives -ENOENT, shown as "error -2".
		EXPECT_EQ(m.read("dup"), "hello\n");
		remove_proc_entry("dup", nullptr);
		EXPECT_EQ(m.read("dup"), "error -2");
	});
}

TEST(ProcEntries, ModesAndLinkCounts)
{
	run_in_task([] {
		proc_mount m;
		struct proc_dir_entry *dir = proc_mkdir("counted", nullptr);
		ASSERT_NE(dir, nullptr);
		EXPECT_EQ(dir->nlink, 2u);
		ASSERT_NE(proc_mkdir("sub", dir), nullptr);
		ASSERT_NE(proc_create_single("file", 0, dir, show_hello), nullptr);
		// With no parent given, the path is followed from the proc root, so this entry also lands
		// in dir and counts there: 2 at the start plus sub, file, exec and link makes 6.
		ASSERT_NE(proc_create_single("counted/exec", 0755, nullptr, show_hello), nullptr);
		ASSERT_NE(proc_symlink("link", dir, "file"), nullptr);
		EXPECT_EQ(dir->nlink, 6u); // every child counts
		remove_proc_entry("sub", dir);
		EXPECT_EQ(dir->nlink, 5u); // a directory gives its link back
		remove_proc_entry("file", dir);
		// Removing a plain file does not lower the count, so it stays at 5 although only exec and
		// link are left.
		EXPECT_EQ(dir->nlink, 5u);

		struct {
			const char *path;
			umode_t mode;
			unsigned int nlink;
		} cases[] = {
			{"counted", S_IFDIR | 0555, 5},
			{"counted/exec", S_IFREG | 0755, 1},
			{"counted/link", S_IFLNK | 0777, 1},
			{"fs/nfsd", S_IFDIR | 0555, 2},
		};
		for (auto &c : cases) {
			proc_mount::attrs st = {};
			ASSERT_EQ(m.stat(c.path, &st), 0) << c.path;
			EXPECT_EQ(st.mode, c.mode) << c.path;
			EXPECT_EQ(st.nlink, c.nlink) << c.path;
		}
		EXPECT_EQ(m.readlink("counted/link"), "file");
		EXPECT_EQ(remove_proc_subtree("counted", nullptr), 0);
		proc_mount::attrs st;
		EXPECT_EQ(m.stat("counted", &st), -ENOENT);
	});
}

TEST(ProcEntries, ListingOrdersShorterNamesFirst)
{
	run_in_task([] {
		proc_mount m;
		struct proc_dir_entry *dir = proc_mkdir("listed", nullptr);
		for (const char *n : {"bb", "a", "ccc", "ab", "b"})
			ASSERT_NE(proc_create_single(n, 0, dir, show_hello), nullptr);
		// Length decides first and the bytes only between equal lengths, so "b" comes before "ab".
		// Plain alphabetical order would give a, ab, b, bb, ccc, and the order of creation differs
		// as well.
		EXPECT_EQ(m.list("listed"), (std::vector<std::string>{"a", "b", "ab", "bb", "ccc"}));
		remove_proc_subtree("listed", nullptr);
	});
}

TEST(ProcEntries, NothingGoesIntoAPermanentlyEmptyDirectory)
{
	run_in_task([] {
		struct proc_dir_entry *de = nullptr;
		std::string log = captured([&] { de = proc_create_single("fs/nfsd/x", 0, nullptr, show_hello); });
		EXPECT_EQ(de, nullptr);
		EXPECT_NE(log.find("attempt to add to permanently empty directory"), std::string::npos) << log;
	});
}

TEST(ProcEntries, RemovalUnderAnOpenFileRunsTheReleaseOnce)
{
	run_in_task([] {
		proc_mount m;
		releases = 0;
		ASSERT_NE(proc_create("going", 0444, nullptr, &counting_fops), nullptr);
		struct file *f = m.open("going", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(proc_mount::read_file(f), "x");
		remove_proc_entry("going", nullptr);
		// The release handler has already run here, although f is still open.
		EXPECT_EQ(releases, 1);
		char c;
		loff_t pos = 0;
		// Position 0 would yield 'x' again if the read still reached counting_read; -EIO shows
		// that it is stopped before that.
		EXPECT_EQ(kernel_read(f, &c, 1, &pos), -EIO);
		fput(f);
		// The last fput may put off its work, so the flush makes the close happen now; a second
		// release would otherwise come after the check below.
		flush_delayed_fput();
		EXPECT_EQ(releases, 1);
		EXPECT_EQ(m.read("going"), "error -2");
	});
}

TEST(ProcEntries, SubtreesGoWithEverythingBelow)
{
	run_in_task([] {
		proc_mount m;
		struct proc_dir_entry *top = proc_mkdir("tree", nullptr);
		struct proc_dir_entry *mid = proc_mkdir("mid", top);
		ASSERT_NE(proc_create_single("leaf", 0, mid, show_hello), nullptr);
		ASSERT_NE(proc_create_single("leaf2", 0, top, show_hello), nullptr);
		EXPECT_EQ(m.read("tree/mid/leaf"), "hello\n");
		unsigned int root_links = proc_root_entry.nlink;
		EXPECT_EQ(remove_proc_subtree("tree", nullptr), 0);
		// Only "tree" itself was counted in the root; mid and the leaves counted in their own
		// parents, so the root loses one link, not four.
		EXPECT_EQ(proc_root_entry.nlink, root_links - 1);
		EXPECT_EQ(m.read("tree/mid/leaf"), "error -2");
		std::string log = captured([&] { EXPECT_EQ(remove_proc_subtree("tree", nullptr), -ENOENT); });
		EXPECT_NE(log.find("name 'tree'\n"), std::string::npos) << log;
	});
}

TEST(ProcMount, HidepidAboveTwoIsRefused)
{
	run_in_task([] {
		std::string log;
		int error = 0;
		// The mount is a temporary that ends with this statement; only its error is kept.
		log = captured([&] { error = proc_mount({{"hidepid", "3"}}).error; });
		EXPECT_EQ(error, -EINVAL);
		EXPECT_NE(log.find("proc: hidepid value must be between 0 and 2."), std::string::npos) << log;
		proc_mount ok({{"hidepid", "2"}});
		EXPECT_EQ(ok.error, 0);
		// The accepted option stays in the namespace after the mount is gone, so it is reset for
		// later tests.
		init_pid_ns.hide_pid = 0;
	});
}

TEST(ProcMount, OptionsBelongToTheNamespace)
{
	run_in_task([] {
		proc_mount plain;
		ASSERT_NE(plain.mnt, nullptr);
		EXPECT_EQ(shown_options(plain.mnt->mnt_sb), "");
		EXPECT_EQ(plain.mnt->mnt_sb->s_magic, 0x9fa0u);
		{
			proc_mount m({{"gid", "1000"}, {"hidepid", "2"}});
			ASSERT_NE(m.mnt, nullptr);
			// The second mount shares the first one's super block, which is why its options also
			// show through plain.
			EXPECT_EQ(m.mnt->mnt_sb, plain.mnt->mnt_sb);
			EXPECT_EQ(shown_options(m.mnt->mnt_sb), ",gid=1000,hidepid=2");
		}
		// The earlier mount shows them too: there is one super block per namespace.
		EXPECT_EQ(shown_options(plain.mnt->mnt_sb), ",gid=1000,hidepid=2");
		init_pid_ns.hide_pid = 0;
		init_pid_ns.pid_gid = GLOBAL_ROOT_GID;
	});
}

TEST(ProcMount, SelfNamesTheReader)
{
	run_in_task([] {
		proc_mount m;
		std::string tgid = std::to_string(current->tgid), pid = std::to_string(current->pid);
		EXPECT_EQ(m.readlink("self"), tgid);
		// The link names the thread below its group, as in "12/task/15" for tgid 12 and pid 15.
		EXPECT_EQ(m.readlink("thread-self"), tgid + "/task/" + pid);
		proc_mount::attrs st = {};
		ASSERT_EQ(m.stat("self", &st), 0);
		EXPECT_EQ(st.mode, S_IFLNK | 0777);
		EXPECT_GE(st.ino, 0xf0000000u);
		ASSERT_EQ(m.stat(".", &st), 0);
		EXPECT_EQ(st.ino, 1u);
	});
}

} // namespace
