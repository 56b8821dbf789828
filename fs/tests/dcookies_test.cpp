// Directory cookies: one record per path while a user is registered, the name handed back
// by lookup_dcookie with its exact length rules, cookies forgotten when the service goes
// idle, and cookies that are opaque numbers rather than addresses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../mm/tests/tmpfs_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/dcookies.h>
#include <ombri/path.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

extern "C" long __arm64_compat_sys_lookup_dcookie(const struct pt_regs *regs);
extern "C" long __arm64_sys_lookup_dcookie(const struct pt_regs *regs);

using tmpfs_test::run_in_task;

namespace {

constexpr unsigned long kUserBuf = 0x20000000;

struct cookie_tree {
	tmpfs_test::tmpfs_mount m;
	struct dentry *dir = nullptr;
	struct path path = {};

	cookie_tree()
	{
		dir = tmpfs_test::new_entry(m.root(), "profiled");
		EXPECT_EQ(d_inode(m.root())->i_op->mkdir(d_inode(m.root()), dir, 0755), 0);
		path = {m.mnt, dir};
	}
	~cookie_tree() { dput(dir); }
	// The name d_path gives the path: what lookup_dcookie must hand back.
	std::string name()
	{
		char buf[256];
		char *p = d_path(&path, buf, sizeof(buf));
		return IS_ERR(p) ? "error" : std::string(p);
	}
};

long lookup(unsigned long cookie, char *buf, size_t window, size_t len)
{
	host_user_window(kUserBuf, buf, window);
	return do_lookup_dcookie(cookie, (char __user *)kUserBuf, len);
}

TEST(Dcookies, OneRecordPerPathAndExactLengths)
{
	run_in_task([] {
		cookie_tree t;
		unsigned long c1 = 0, c2 = 0;
		// No user: the service is idle and refuses.
		EXPECT_EQ(get_dcookie(&t.path, &c1), -EINVAL);
		EXPECT_EQ(get_dcookie(&t.path, &c2), -EINVAL);
		EXPECT_FALSE(t.dir->d_flags & DCACHE_COOKIE);

		struct dcookie_user *user = dcookie_register();
		ASSERT_NE(user, nullptr);
		int count_before = d_count_of(t.dir);
		ASSERT_EQ(get_dcookie(&t.path, &c1), 0);
		ASSERT_EQ(get_dcookie(&t.path, &c2), 0);
		EXPECT_EQ(c1, c2);
		EXPECT_TRUE(t.dir->d_flags & DCACHE_COOKIE);
		EXPECT_EQ(d_count_of(t.dir), count_before + 1) << "one record, one reference";
		// The cookie is no address: not the dentry's, nor anything near a pointer.
		EXPECT_NE(c1, (unsigned long)t.dir);
		EXPECT_LT(c1, 1ul << 32);

		std::string name = t.name();
		EXPECT_EQ(name, "/profiled");
		char buf[64];
		memset(buf, 'x', sizeof(buf));
		const long with_nul = (long)name.size() + 1;
		EXPECT_EQ(lookup(c1, buf, sizeof(buf), (size_t)with_nul), with_nul);
		EXPECT_EQ(std::string(buf, (size_t)with_nul), name + std::string(1, '\0'));
		EXPECT_EQ(lookup(c1, buf, sizeof(buf), (size_t)with_nul - 1), -ERANGE);
		EXPECT_EQ(lookup(c1, buf, sizeof(buf), sizeof(buf)), with_nul);
		EXPECT_EQ(lookup(c1 + 1, buf, sizeof(buf), sizeof(buf)), -EINVAL) << "never given";
		// Into memory that is not there.
		EXPECT_EQ(lookup(c1, buf, 4, sizeof(buf)), -EFAULT);

		// The 32-bit entry takes the cookie in two words, low half first; the 64-bit one whole.
		struct pt_regs regs = {};
		host_user_window(kUserBuf, buf, sizeof(buf));
		regs.regs[0] = (u32)c1;
		regs.regs[1] = (u32)((u64)c1 >> 32);
		regs.regs[2] = kUserBuf;
		regs.regs[3] = sizeof(buf);
		EXPECT_EQ(__arm64_compat_sys_lookup_dcookie(&regs), with_nul);
		regs.regs[1] = 1; // a high half that names nothing
		EXPECT_EQ(__arm64_compat_sys_lookup_dcookie(&regs), -EINVAL);
		regs.regs[0] = c1;
		regs.regs[1] = kUserBuf;
		regs.regs[2] = sizeof(buf);
		EXPECT_EQ(__arm64_sys_lookup_dcookie(&regs), with_nul);

		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(lookup(c1, buf, sizeof(buf), sizeof(buf)), -EPERM);
			EXPECT_EQ(lookup(0x12345, buf, sizeof(buf), sizeof(buf)), -EPERM) << "even for an unknown cookie";
		}

		// The last user's departure forgets every cookie and lets the path go.
		dcookie_unregister(user);
		EXPECT_FALSE(t.dir->d_flags & DCACHE_COOKIE);
		EXPECT_EQ(d_count_of(t.dir), count_before);
		EXPECT_EQ(lookup(c1, buf, sizeof(buf), sizeof(buf)), -EINVAL);
		user = dcookie_register();
		ASSERT_NE(user, nullptr);
		EXPECT_EQ(lookup(c1, buf, sizeof(buf), sizeof(buf)), -EINVAL) << "from before the last unregistration";
		unsigned long c3 = 0;
		ASSERT_EQ(get_dcookie(&t.path, &c3), 0);
		EXPECT_NE(c3, c1) << "a new session gives new numbers";
		EXPECT_EQ(lookup(c3, buf, sizeof(buf), sizeof(buf)), with_nul);
		dcookie_unregister(user);
	});
}

// Two users: the service stays live until both are gone; paths keep their own cookies.
TEST(Dcookies, LiveWhileAnyUserIsRegistered)
{
	run_in_task([] {
		cookie_tree t;
		struct dentry *other = tmpfs_test::new_entry(t.m.root(), "other");
		ASSERT_EQ(d_inode(t.m.root())->i_op->mkdir(d_inode(t.m.root()), other, 0755), 0);
		struct path other_path = {t.m.mnt, other};
		struct dcookie_user *a = dcookie_register(), *b = dcookie_register();
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		unsigned long c1 = 0, c2 = 0;
		ASSERT_EQ(get_dcookie(&t.path, &c1), 0);
		ASSERT_EQ(get_dcookie(&other_path, &c2), 0);
		EXPECT_NE(c1, c2);
		dcookie_unregister(a);
		char buf[64];
		EXPECT_EQ(lookup(c2, buf, sizeof(buf), sizeof(buf)), (long)sizeof("/other"));
		EXPECT_EQ(std::string(buf), "/other");
		dcookie_unregister(b);
		EXPECT_EQ(lookup(c2, buf, sizeof(buf), sizeof(buf)), -EINVAL);
		dput(other);
	});
}

} // namespace
