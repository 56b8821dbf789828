// Rules that name files by path, over a tmpfs mounted for each test and driven through the
// system calls inside an audit context: a watch set before its file exists, following the
// file's creation and deletion; the records of the call that removes a watched name; the
// rules a removed directory takes with it; duplicates sharing a watch; a program's mark
// following its name through renames and leaving with its directory.
#include "../../fs/tests/pipe_fixture.h"
#include "../../fs/tests/kernel_mkdir.h"
#include "audit_rule_req.h"

#include <string>
#include <vector>

#include "../audit_internal.h"
#include <ombri/fsnotify_backend.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/netlink_sock.h>
#include <ombri/skbuff.h>

using cred_test::user_memory;

extern "C" {
long sys_openat(int, const char *, int, umode_t);
long sys_close(unsigned int);
long sys_unlinkat(int, const char *, int);
long sys_mkdirat(int, const char *, umode_t);
long sys_renameat2(int, const char *, int, const char *, unsigned int);
}

namespace {

constexpr int kOpenat = 56, kUnlinkat = 35;

struct Rec {
	int type;
	std::string body; // after the stamp
};

std::vector<Rec> drain()
{
	std::vector<Rec> out;
	struct sk_buff *skb;
	while ((skb = skb_dequeue(&audit_queue))) {
		struct nlmsghdr *nlh = nlmsg_hdr(skb);
		std::string text((const char *)nlmsg_data(nlh), nlh->nlmsg_len - NLMSG_HDRLEN);
		size_t p = text.find("): ");
		out.push_back({nlh->nlmsg_type, p == std::string::npos ? text : text.substr(p + 3)});
		kfree_skb(skb);
	}
	return out;
}

std::vector<Rec> of_type(const std::vector<Rec> &recs, int type)
{
	std::vector<Rec> out;
	for (auto &r : recs)
		if (r.type == type)
			out.push_back(r);
	return out;
}

int collect(void *arg, const struct audit_rule_data *rule, size_t size)
{
	static_cast<std::vector<std::vector<char>> *>(arg)->emplace_back((const char *)rule, (const char *)rule + size);
	return 0;
}

std::vector<std::vector<char>> listed()
{
	std::vector<std::vector<char>> out;
	EXPECT_GE(audit_list_rules_each(collect, &out), 0);
	return out;
}

// One test's tmpfs at /<name>, the audit state of a fresh boot with audit on, and a context
// for the running task; paths are user strings below the mount.
struct audited_fs {
	user_memory &um;
	std::string where;
	cred_test::uptr<char> path_buf, path_buf2;

	audited_fs(user_memory &m, const char *name)
		: um(m), where(std::string("/") + name), path_buf(m.alloc<char>(256)), path_buf2(m.alloc<char>(256))
	{
		static bool up;
		if (!up) {
			up = true;
			if (!skbuff_head_cache)
				skb_init();
			EXPECT_EQ(audit_core_init(), 0);
			EXPECT_EQ(fsnotify_init(), 0);
			EXPECT_EQ(audit_watch_init(), 0);
			EXPECT_EQ(audit_fsnotify_init(), 0);
		}
		audit_enabled = AUDIT_ON;
		audit_ever_enabled = true;
		audit_backlog_limit = 0;
		audit_rate_limit = 0;
		dput(root_dir(name));
		EXPECT_EQ(ksys_mount(um.str("none"), um.str(where.c_str()), um.str("tmpfs"), 0, um.str("")), 0);
		EXPECT_EQ(audit_alloc(current), 0);
		drain();
	}
	~audited_fs()
	{
		__audit_free(current);
		flush_delayed_fput();
		EXPECT_EQ(ksys_umount(p(""), 0), 0);
		fsnotify_wait_marks_destroyed();
		rcu_barrier();
		drain();
	}
	std::string full(const std::string &rel) const { return rel.empty() ? where : where + "/" + rel; }
	char *p(const std::string &rel, int which = 0)
	{
		std::string f = full(rel);
		char *k = which ? path_buf2.k : path_buf.k;
		memcpy(k, f.c_str(), f.size() + 1);
		return which ? (char *)path_buf2 : (char *)path_buf;
	}
	void touch(const std::string &rel)
	{
		long fd = sys_openat(AT_FDCWD, p(rel), O_CREAT | O_RDWR, 0644);
		ASSERT_GE(fd, 0) << rel;
		sys_close((unsigned)fd);
		flush_delayed_fput();
	}
	void mkdir(const std::string &rel) { ASSERT_EQ(sys_mkdirat(AT_FDCWD, p(rel), 0755), 0) << rel; }
	long rename(const std::string &from, const std::string &to)
	{
		return sys_renameat2(AT_FDCWD, p(from), AT_FDCWD, p(to, 1), 0);
	}
	unsigned long ino(const std::string &rel)
	{
		struct path path;
		if (kern_path(full(rel).c_str(), 0, &path))
			return 0;
		unsigned long i = path.dentry->d_inode->i_ino;
		path_put(&path);
		return i;
	}
	// One system call inside the context: its number, what it does, its records.
	template <typename F> std::vector<Rec> call(int nr, long want, F &&fn)
	{
		drain();
		__audit_syscall_entry(nr, 0, 0, 0, 0);
		long ret = fn();
		EXPECT_EQ(ret, want) << "call " << nr;
		__audit_syscall_exit(ret >= 0, ret);
		flush_delayed_fput();
		return drain();
	}
	std::vector<Rec> open_call(const std::string &rel, long want)
	{
		return call(kOpenat, want, [&] {
			long fd = sys_openat(AT_FDCWD, p(rel), O_RDONLY, 0);
			if (fd >= 0)
				sys_close((unsigned)fd);
			return fd >= 0 ? 0L : fd;
		});
	}
};

int add(RuleReq &r) { return audit_rule_change(AUDIT_ADD_RULE, 0, r.bytes_.data(), r.size()); }
int del(RuleReq &r) { return audit_rule_change(AUDIT_DEL_RULE, 0, r.bytes_.data(), r.size()); }

RuleReq watch_rule(const std::string &path, const char *key)
{
	RuleReq r(AUDIT_FILTER_EXIT);
	r.syscall(kOpenat).syscall(kUnlinkat).str(AUDIT_WATCH, path).str(AUDIT_FILTERKEY, key);
	return r;
}

void run(std::function<void(user_memory &)> fn)
{
	pipe_test::run_with_pipes([&](user_memory &um) {
		fn(um);
		EXPECT_TRUE(listed().empty()) << "every rule is gone at the end";
		EXPECT_EQ(audit_n_rules, 0);
	});
}

} // namespace

TEST(AuditWatch, WatchBeforeTheFileExistsFollowsItsCreationAndDeletion)
{
	run([](user_memory &um) {
		audited_fs fs(um, "aw_follow");
		fs.mkdir("a");
		const std::string path = fs.full("a/b");
		RuleReq r = watch_rule(path, "w");
		ASSERT_EQ(add(r), 0);
		auto rules = listed();
		ASSERT_EQ(rules.size(), 1u);
		EXPECT_EQ(rules[0], r.bytes_) << "listed back as sent";
		EXPECT_EQ(add(r), -EEXIST);

		EXPECT_TRUE(fs.open_call("a/b", -ENOENT).empty()) << "no file: nothing to match";
		fs.touch("a/b");
		fs.touch("a/other");
		auto recs = fs.open_call("a/b", 0);
		ASSERT_FALSE(recs.empty()) << "the watch took the new file's inode";
		EXPECT_EQ(recs[0].type, AUDIT_SYSCALL);
		EXPECT_NE(recs[0].body.find("syscall=56 success=yes exit=0 "), std::string::npos) << recs[0].body;
		EXPECT_NE(recs[0].body.find(" key=\"w\""), std::string::npos) << recs[0].body;
		auto paths = of_type(recs, AUDIT_PATH);
		ASSERT_EQ(paths.size(), 1u);
		std::string want = "item=0 name=\"" + path + "\" inode=" + std::to_string(fs.ino("a/b"));
		EXPECT_EQ(paths[0].body.rfind(want, 0), 0u) << paths[0].body;
		EXPECT_NE(paths[0].body.find(" mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL"), std::string::npos)
			<< paths[0].body;
		EXPECT_TRUE(fs.open_call("a/other", 0).empty()) << "another name of the directory";

		// The call that deletes the name is still recorded, with the directory and the name.
		recs = fs.call(kUnlinkat, 0, [&] { return sys_unlinkat(AT_FDCWD, fs.p("a/b"), 0); });
		ASSERT_FALSE(recs.empty());
		EXPECT_NE(recs[0].body.find("syscall=35 success=yes"), std::string::npos) << recs[0].body;
		paths = of_type(recs, AUDIT_PATH);
		ASSERT_EQ(paths.size(), 2u);
		EXPECT_EQ(paths[0].body.rfind("item=0 name=\"" + fs.full("a/") + "\" inode=" + std::to_string(fs.ino("a")), 0),
			  0u)
			<< paths[0].body;
		EXPECT_NE(paths[0].body.find(" nametype=PARENT"), std::string::npos) << paths[0].body;
		EXPECT_EQ(paths[1].body.rfind("item=1 name=\"" + path + "\" inode=", 0), 0u) << paths[1].body;
		EXPECT_NE(paths[1].body.find(" nametype=DELETE"), std::string::npos) << paths[1].body;

		// Gone: a file made under another name and renamed there is matched again.
		EXPECT_TRUE(fs.open_call("a/b", -ENOENT).empty());
		fs.touch("a/c");
		EXPECT_TRUE(fs.open_call("a/c", 0).empty());
		ASSERT_EQ(fs.rename("a/c", "a/b"), 0);
		EXPECT_FALSE(fs.open_call("a/b", 0).empty()) << "moved in under the watched name";
		ASSERT_EQ(fs.rename("a/b", "a/d"), 0);
		EXPECT_TRUE(fs.open_call("a/d", 0).empty()) << "moved away: the watch lets it go";

		ASSERT_EQ(listed().size(), 1u) << "updates keep one rule";
		EXPECT_EQ(del(r), 0);
		EXPECT_EQ(del(r), -ENOENT);
	});
}

TEST(AuditWatch, RemovedDirectoryTakesItsRulesWithRecords)
{
	run([](user_memory &um) {
		audited_fs fs(um, "aw_rmdir");
		fs.mkdir("d");
		fs.touch("d/x");
		RuleReq r1 = watch_rule(fs.full("d/x"), "k1"), r2 = watch_rule(fs.full("d/x"), "k2"),
			r3 = watch_rule(fs.full("d/y"), "k3");
		ASSERT_EQ(add(r1), 0);
		ASSERT_EQ(add(r2), 0);
		ASSERT_EQ(add(r3), 0);
		// Two rules on one path share its watch: both match, the first listed decides.
		auto recs = fs.open_call("d/x", 0);
		ASSERT_FALSE(recs.empty());
		EXPECT_NE(recs[0].body.find(" key=\"k1\""), std::string::npos) << recs[0].body;
		ASSERT_EQ(del(r1), 0);
		recs = fs.open_call("d/x", 0);
		ASSERT_FALSE(recs.empty()) << "the other rule keeps the watch";
		EXPECT_NE(recs[0].body.find(" key=\"k2\""), std::string::npos) << recs[0].body;
		ASSERT_EQ(add(r1), 0);

		ASSERT_EQ(sys_unlinkat(AT_FDCWD, fs.p("d/x"), 0), 0);
		drain();
		ASSERT_EQ(sys_unlinkat(AT_FDCWD, fs.p("d"), AT_REMOVEDIR), 0);
		auto changes = of_type(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 3u);
		for (int i = 0; i < 3; i++) {
			std::string name = i < 2 ? "d/x" : "d/y";
			std::string want = "auid=4294967295 ses=4294967295 op=remove_rule path=\"" + fs.full(name) + "\" key=\"k" +
					   std::to_string(i + 1) + "\" list=4 res=1";
			int seen = 0;
			for (auto &c : changes)
				seen += c.body == want;
			EXPECT_EQ(seen, 1) << want;
		}
		EXPECT_TRUE(listed().empty());
		EXPECT_EQ(audit_n_rules, 0);
		EXPECT_EQ(del(r1), -ENOENT);
	});
}

TEST(AuditWatch, PathRulesRefusedWhereTheyCannotBe)
{
	run([](user_memory &um) {
		audited_fs fs(um, "aw_refuse");
		fs.mkdir("a");
		struct {
			const char *what;
			RuleReq req;
			int want;
		} cases[] = {
			{"relative", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, "a/b"), -EINVAL},
			{"trailing slash", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("a/")), -EINVAL},
			{"task list", RuleReq(AUDIT_FILTER_TASK).str(AUDIT_WATCH, fs.full("a/b")), -EINVAL},
			{"not equal", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("a/b"), AUDIT_NOT_EQUAL), -EINVAL},
			{"two watches", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("a/b")).str(AUDIT_WATCH, fs.full("a/c")),
			 -EINVAL},
			{"inode after watch", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("a/b")).field(AUDIT_INODE, AUDIT_EQUAL, 5),
			 -EINVAL},
			{"no directory", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_WATCH, fs.full("none/b")), -ENOENT},
			{"program relative", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_EXE, "bin/x"), -EINVAL},
			{"two programs", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_EXE, fs.full("a/x")).str(AUDIT_EXE, fs.full("a/y")),
			 -EINVAL},
			{"program without directory", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_EXE, fs.full("none/x")), -ENOENT},
			{"tree on the task list", RuleReq(AUDIT_FILTER_TASK).str(AUDIT_DIR, fs.full("a")), -EINVAL},
			{"relative tree", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_DIR, "a"), -EINVAL},
			{"tree", RuleReq(AUDIT_FILTER_EXIT).str(AUDIT_DIR, fs.full("a")), -EOPNOTSUPP},
		};
		for (auto &c : cases)
			EXPECT_EQ(add(c.req), c.want) << c.what;
		EXPECT_TRUE(listed().empty());
	});
}

TEST(AuditWatch, ProgramMarkFollowsItsNameAndLeavesWithItsDirectory)
{
	run([](user_memory &um) {
		audited_fs fs(um, "aw_exe");
		fs.mkdir("bin");
		fs.touch("bin/prog");
		const std::string prog = fs.full("bin/prog");
		RuleReq r(AUDIT_FILTER_EXIT);
		r.syscall(kOpenat).str(AUDIT_EXE, prog).str(AUDIT_FILTERKEY, "x");
		ASSERT_EQ(add(r), 0);
		auto rules = listed();
		ASSERT_EQ(rules.size(), 1u);
		EXPECT_EQ(rules[0], r.bytes_) << "listed back as sent";

		struct audit_entry *e = list_first_entry(&audit_filter_list[AUDIT_FILTER_EXIT], struct audit_entry, list);
		const struct audit_fsnotify_mark *m = e->rule.exe;
		ASSERT_NE(m, nullptr);
		dev_t dev;
		{
			struct path path;
			ASSERT_EQ(kern_path(prog.c_str(), 0, &path), 0);
			dev = path.dentry->d_sb->s_dev;
			path_put(&path);
		}
		unsigned long first = fs.ino("bin/prog");
		EXPECT_TRUE(audit_exe_mark_matches(m, first, dev));
		EXPECT_FALSE(audit_exe_mark_matches(m, first, dev + 1));

		// The program's file renamed away: the name is empty; another file renamed to it.
		ASSERT_EQ(fs.rename("bin/prog", "bin/prog.old"), 0);
		EXPECT_FALSE(audit_exe_mark_matches(m, first, dev));
		fs.touch("bin/next");
		unsigned long next = fs.ino("bin/next");
		ASSERT_EQ(fs.rename("bin/next", "bin/prog"), 0);
		EXPECT_TRUE(audit_exe_mark_matches(m, next, dev));
		// A task without a program never matches.
		EXPECT_FALSE(audit_task_exe_matches(current, m));

		// The directory moved away: the rule goes, with its record.
		drain();
		ASSERT_EQ(fs.rename("bin", "bin2"), 0);
		auto changes = of_type(drain(), AUDIT_CONFIG_CHANGE);
		ASSERT_EQ(changes.size(), 1u);
		EXPECT_EQ(changes[0].body,
			  "auid=4294967295 ses=4294967295 op=autoremove_rule path=\"" + prog + "\" key=\"x\" list=4 res=1");
		EXPECT_TRUE(listed().empty());
		EXPECT_EQ(del(r), -ENOENT) << "a deletion request after it: no such rule";
	});
}
