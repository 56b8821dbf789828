// The audit tests' file-system fixture: a tmpfs mounted for each test at /<name>, the audit
// state of a fresh boot with audit on, a context for the running task, system calls made
// inside it and the records they leave, rule requests added and deleted, the rule listing.
#pragma once

#include "../../fs/tests/pipe_fixture.h"
#include "../../fs/tests/kernel_mkdir.h"
#include "audit_rule_req.h"

#include <functional>
#include <string>
#include <vector>

#include "../audit_internal.h"
#include <ombri/fsnotify_backend.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/netlink_sock.h>
#include <ombri/skbuff.h>
#include <ombri/task_work.h>

extern "C" {
long sys_openat(int, const char *, int, umode_t);
long sys_close(unsigned int);
long sys_unlinkat(int, const char *, int);
long sys_mkdirat(int, const char *, umode_t);
long sys_renameat2(int, const char *, int, const char *, unsigned int);
}

namespace audit_fs {

using cred_test::user_memory;


constexpr int kOpenat = 56, kUnlinkat = 35;

struct Rec {
	int type;
	std::string body; // after the stamp
};

inline std::vector<Rec> drain()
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

inline std::vector<Rec> of_type(const std::vector<Rec> &recs, int type)
{
	std::vector<Rec> out;
	for (auto &r : recs)
		if (r.type == type)
			out.push_back(r);
	return out;
}

inline int collect(void *arg, const struct audit_rule_data *rule, size_t size)
{
	static_cast<std::vector<std::vector<char>> *>(arg)->emplace_back((const char *)rule, (const char *)rule + size);
	return 0;
}

inline std::vector<std::vector<char>> listed()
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
			EXPECT_EQ(audit_tree_init(), 0);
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
		task_work_run(); // the mount's teardown, as on the way back to user space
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

inline int add(RuleReq &r) { return audit_rule_change(AUDIT_ADD_RULE, 0, r.bytes_.data(), r.size()); }
inline int del(RuleReq &r) { return audit_rule_change(AUDIT_DEL_RULE, 0, r.bytes_.data(), r.size()); }

inline RuleReq watch_rule(const std::string &path, const char *key)
{
	RuleReq r(AUDIT_FILTER_EXIT);
	r.syscall(kOpenat).syscall(kUnlinkat).str(AUDIT_WATCH, path).str(AUDIT_FILTERKEY, key);
	return r;
}

inline void run(std::function<void(user_memory &)> fn)
{
	pipe_test::run_with_pipes([&](user_memory &um) {
		fn(um);
		EXPECT_TRUE(listed().empty()) << "every rule is gone at the end";
		EXPECT_EQ(audit_n_rules, 0);
	});
}


} // namespace audit_fs
