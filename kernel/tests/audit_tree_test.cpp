// Rules over directory trees, on a tmpfs mounted for each test with more mounts below it:
// two rules of one path sharing a tree that matches across a mount and outlives one of
// them; trees whose root goes inside a call (a removed directory, an ended mount), pruned
// at that call's exit, and ones whose root goes outside a call, pruned at once; trimming a
// tag the mounts no longer justify and tagging an equivalent path. Also the names a call
// takes by file descriptor and a user name it copies twice.
#include "audit_fs_fixture.h"

#include <uapi/ombri/mount.h>

using namespace audit_fs;

extern "C" long sys_fchmod(unsigned int, umode_t);

namespace {

constexpr int kFchmod = 52;

RuleReq tree_rule(const std::string &path, const char *key)
{
	RuleReq r(AUDIT_FILTER_EXIT);
	r.syscall(kOpenat).syscall(kUnlinkat).str(AUDIT_DIR, path).str(AUDIT_FILTERKEY, key);
	return r;
}

// Which rule's key an open was recorded with: "" when it was not recorded.
std::string open_key(audited_fs &fs, const std::string &rel)
{
	auto recs = fs.open_call(rel, 0);
	if (recs.empty())
		return "";
	EXPECT_EQ(recs[0].type, AUDIT_SYSCALL);
	size_t at = recs[0].body.find(" key=\"");
	if (at == std::string::npos)
		return "?";
	return recs[0].body.substr(at + 6, recs[0].body.find('"', at + 6) - at - 6);
}

struct audit_entry *exit_rule(int n)
{
	struct audit_entry *e;
	list_for_each_entry(e, &audit_filter_list[AUDIT_FILTER_EXIT], list) {
		if (!n--)
			return e;
	}
	return nullptr;
}

// Pruned trees give their chunks back a grace period later.
void settle_trees()
{
	audit_tree_prune_pending();
	task_work_run();
	fsnotify_wait_marks_destroyed();
	rcu_barrier();
}

int mount_tmpfs(audited_fs &fs, const std::string &rel)
{
	return (int)ksys_mount(fs.um.str("none"), fs.um.str(fs.full(rel).c_str()), fs.um.str("tmpfs"), 0, fs.um.str(""));
}

// The test task plays a user process, whose last reference to a mount ends it on the way
// back to user space, here at once.
int umount(audited_fs &fs, const std::string &rel)
{
	unsigned int flags = current->flags;
	current->flags &= ~PF_KTHREAD;
	int err = (int)ksys_umount(fs.um.str(fs.full(rel).c_str()), 0);
	task_work_run();
	current->flags = flags;
	return err;
}

std::string removed(const std::string &dir, const char *key)
{
	return "op=remove_rule dir=\"" + dir + "\" key=\"" + key + "\" list=4 res=1";
}

} // namespace

TEST(AuditTree, RulesOfOnePathShareATreeThatMatchesAcrossMounts)
{
	run([](user_memory &um) {
		audited_fs fs(um, "at_share");
		fs.mkdir("d");
		fs.mkdir("d/m");
		fs.touch("d/x");
		fs.touch("other");
		ASSERT_EQ(mount_tmpfs(fs, "d/m"), 0);
		fs.touch("d/m/f");

		RuleReq r1 = tree_rule(fs.full("d"), "t1"), r2 = tree_rule(fs.full("d"), "t2");
		ASSERT_EQ(add(r1), 0);
		ASSERT_EQ(add(r2), 0);
		EXPECT_EQ(add(r1), -EEXIST);
		auto rules = listed();
		ASSERT_EQ(rules.size(), 2u);
		EXPECT_EQ(rules[0], r1.bytes_) << "listed back as sent";
		EXPECT_EQ(rules[1], r2.bytes_);
		ASSERT_NE(exit_rule(1), nullptr);
		EXPECT_EQ(exit_rule(0)->rule.tree, exit_rule(1)->rule.tree) << "one tree for one path";

		EXPECT_EQ(open_key(fs, "d/x"), "t1") << "below the tree's directory";
		EXPECT_EQ(open_key(fs, "d/m/f"), "t1") << "on the mount below it";
		EXPECT_EQ(open_key(fs, "d"), "t1") << "the directory itself";
		EXPECT_EQ(open_key(fs, "other"), "") << "beside the tree";

		ASSERT_EQ(del(r1), 0);
		settle_trees();
		EXPECT_EQ(open_key(fs, "d/m/f"), "t2") << "the other rule keeps the tree";
		EXPECT_EQ(open_key(fs, "d/x"), "t2");
		ASSERT_EQ(del(r2), 0);
		EXPECT_EQ(del(r2), -ENOENT);
		settle_trees();
		EXPECT_FALSE(audit_tree_chunks_exist()) << "the last rule's tree is pruned with its chunks";
		EXPECT_EQ(open_key(fs, "d/m/f"), "");
		ASSERT_EQ(umount(fs, "d/m"), 0);
	});
}

TEST(AuditTree, RootGoneInsideACallIsPrunedAtItsExitOutsideAtOnce)
{
	run([](user_memory &um) {
		audited_fs fs(um, "at_kill");
		fs.mkdir("d");
		fs.mkdir("e");
		fs.mkdir("m");
		fs.mkdir("n");
		ASSERT_EQ(mount_tmpfs(fs, "m"), 0);
		ASSERT_EQ(mount_tmpfs(fs, "n"), 0);
		RuleReq rd = tree_rule(fs.full("d"), "kd"), re = tree_rule(fs.full("e"), "ke"),
			rm = tree_rule(fs.full("m"), "km"), rn = tree_rule(fs.full("n"), "kn");
		ASSERT_EQ(add(rd), 0);
		ASSERT_EQ(add(re), 0);
		ASSERT_EQ(add(rm), 0);
		ASSERT_EQ(add(rn), 0);
		drain();

		// The call that removes the tree's root still runs with its rule; the rule goes at
		// the call's exit, before it is filtered, with its record in the call's event.
		size_t during = 0;
		auto recs = fs.call(kUnlinkat, 0, [&] {
			long ret = sys_unlinkat(AT_FDCWD, fs.p("d"), AT_REMOVEDIR);
			during = listed().size();
			return ret;
		});
		EXPECT_EQ(during, 4u) << "killed during the call, kept until its exit";
		ASSERT_EQ(recs.size(), 1u) << "only the removal: the rule was gone when the call was filtered";
		EXPECT_EQ(recs[0].type, AUDIT_CONFIG_CHANGE);
		EXPECT_EQ(recs[0].body, removed(fs.full("d"), "kd"));
		EXPECT_EQ(listed().size(), 3u);

		// A mount under a tree ended inside a call (its teardown run before the call
		// returns): the same, through the file system's end.
		recs = fs.call(kUnlinkat, 0, [&] {
			long ret = umount(fs, "n");
			during = listed().size();
			return ret;
		});
		EXPECT_EQ(during, 3u);
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(recs[0].body, removed(fs.full("n"), "kn"));
		EXPECT_EQ(listed().size(), 2u);

		// Outside a call: at once.
		ASSERT_EQ(sys_unlinkat(AT_FDCWD, fs.p("e"), AT_REMOVEDIR), 0);
		auto changes = of_type(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 1u);
		EXPECT_EQ(changes[0].body, removed(fs.full("e"), "ke"));

		// The root of a mount: its file system's end takes the tree.
		ASSERT_EQ(umount(fs, "m"), 0);
		changes = of_type(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 1u);
		EXPECT_EQ(changes[0].body, removed(fs.full("m"), "km"));
		EXPECT_TRUE(listed().empty());
		EXPECT_EQ(del(rm), -ENOENT);
		settle_trees();
		EXPECT_FALSE(audit_tree_chunks_exist());
	});
}

TEST(AuditTree, TrimDropsStaleTagsAndMakeEquivTagsAnotherPath)
{
	run([](user_memory &um) {
		audited_fs fs(um, "at_trim");
		fs.mkdir("d");
		fs.mkdir("d/m");
		fs.mkdir("src");
		fs.touch("src/f");
		fs.mkdir("other");
		fs.touch("other/g");
		// src is bound below the tree when its rule comes: its directory is tagged.
		ASSERT_EQ(ksys_mount(um.str(fs.full("src").c_str()), um.str(fs.full("d/m").c_str()), nullptr, MS_BIND, nullptr),
			  0);
		RuleReq r = tree_rule(fs.full("d"), "tt");
		ASSERT_EQ(add(r), 0);
		EXPECT_EQ(open_key(fs, "src/f"), "tt") << "the bound directory carries the tree by its own name too";
		ASSERT_EQ(umount(fs, "d/m"), 0);
		EXPECT_EQ(open_key(fs, "src/f"), "tt") << "unbound, the tag stays until a trim";
		audit_tree_trim_all();
		EXPECT_EQ(open_key(fs, "src/f"), "") << "trimmed";
		EXPECT_EQ(open_key(fs, "d/m"), "tt") << "the tree itself stays";

		// A path made equivalent to one inside the tree joins it; a trim undoes that too.
		EXPECT_EQ(open_key(fs, "other/g"), "");
		EXPECT_EQ(audit_tree_make_equiv(fs.full("d/m").c_str(), fs.full("missing").c_str()), -ENOENT);
		EXPECT_EQ(audit_tree_make_equiv(fs.full("d/m").c_str(), fs.full("other").c_str()), 0);
		EXPECT_EQ(open_key(fs, "other/g"), "tt");
		audit_tree_trim_all();
		EXPECT_EQ(open_key(fs, "other/g"), "");
		// An old path outside every tree tags nothing.
		EXPECT_EQ(audit_tree_make_equiv(fs.full("src").c_str(), fs.full("other").c_str()), 0);
		EXPECT_EQ(open_key(fs, "other/g"), "");

		ASSERT_EQ(del(r), 0);
		settle_trees();
		EXPECT_FALSE(audit_tree_chunks_exist());
	});
}

TEST(AuditNames, FileByDescriptorAndAUserNameCopiedTwice)
{
	run([](user_memory &um) {
		audited_fs fs(um, "an_names");
		fs.touch("f");
		unsigned long ino = fs.ino("f");
		RuleReq r(AUDIT_FILTER_EXIT);
		r.syscall(kFchmod).field(AUDIT_INODE, AUDIT_EQUAL, (u32)ino).str(AUDIT_FILTERKEY, "fd");
		ASSERT_EQ(add(r), 0);
		long fd = sys_openat(AT_FDCWD, fs.p("f"), O_RDONLY, 0);
		ASSERT_GE(fd, 0);
		// The call names no path: the descriptor's inode is what the inode rule sees.
		auto recs = fs.call(kFchmod, 0, [&] { return sys_fchmod((unsigned)fd, 0600); });
		ASSERT_FALSE(recs.empty());
		EXPECT_NE(recs[0].body.find(" key=\"fd\""), std::string::npos) << recs[0].body;
		auto paths = of_type(recs, AUDIT_PATH);
		ASSERT_EQ(paths.size(), 1u);
		EXPECT_EQ(paths[0].body.rfind("item=0 name=(null) inode=" + std::to_string(ino) + " ", 0), 0u) << paths[0].body;
		sys_close((unsigned)fd);
		ASSERT_EQ(del(r), 0);

		// Inside a call one user pointer gives one name, and one entry for the records.
		char *uptr = fs.p("f");
		struct filename *a = nullptr, *b = nullptr;
		fs.call(kOpenat, 0, [&] {
			a = getname(uptr);
			b = getname(uptr);
			return 0L;
		});
		ASSERT_FALSE(IS_ERR(a));
		ASSERT_FALSE(IS_ERR(b));
		EXPECT_EQ(a, b);
		putname(b);
		putname(a);
		// Outside a call nothing is reused.
		a = getname(uptr);
		b = getname(uptr);
		EXPECT_NE(a, b);
		putname(a);
		putname(b);
	});
}
