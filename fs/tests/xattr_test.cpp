// Extended attributes through their system calls on the dirtest file system, whose
// "user.", "trusted." and "security." handlers keep values in a simple_xattrs list.
#include "dirtest_fs.h"

#include <string>

#include <ombri/capability.h>
#include <ombri/xattr.h>

using namespace vfs_test;
using dirtest::mounted;

extern "C" long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
extern "C" long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
extern "C" long sys_getxattr(const char *pathname, const char *name, void *value, size_t size);
extern "C" long sys_listxattr(const char *pathname, char *list, size_t size);
extern "C" long sys_removexattr(const char *pathname, const char *name);

namespace {

// Wraps the calls for one mounted instance. set, get and list share buf, so a result must be read
// with got before the next call overwrites it. The 16 spare bytes let a test pass XATTR_SIZE_MAX +
// 1 and still point at memory it owns.
struct session {
	mounted &m;
	cred_test::uptr<char> buf;
	explicit session(mounted &mm) : m(mm), buf(mm.um.alloc<char>(XATTR_SIZE_MAX + 16)) {}

	long set(const std::string &file, const std::string &name, const std::string &value, int flags = 0)
	{
		// The value is copied without a NUL and its length passed apart, so an empty string
		// becomes size 0 with a non-null pointer. The value must fit in buf.
		memcpy(buf.k, value.data(), value.size());
		return sys_setxattr(m.p(file), m.um.str(name.c_str()), buf, value.size(), flags);
	}
	long get(const std::string &file, const std::string &name, size_t size = 64)
	{
		return sys_getxattr(m.p(file), m.um.str(name.c_str()), buf, size);
	}
	// A failure turns into text, -1 giving "err-1", so a comparison fails with the error visible.
	// Building the string from the length keeps the NULs inside a name list.
	std::string got(long len) const { return len < 0 ? "err" + std::to_string(len) : std::string(buf.k, len); }
	long list(const std::string &file, size_t size = 256) { return sys_listxattr(m.p(file), buf, size); }
};

} // namespace

TEST(Xattr, NamesSizesAndFlags)
{
	run_in_task([] {
		mounted m("xa");
		session s(m);
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("f"), S_IFREG | 0644, 0), 0);

		EXPECT_EQ(s.set("f", "user.a", "hello"), 0);
		EXPECT_EQ(s.got(s.get("f", "user.a")), "hello");
		// Size 0 asks for the length alone; a smaller buffer is out of range.
		EXPECT_EQ(s.get("f", "user.a", 0), 5);
		EXPECT_EQ(s.get("f", "user.a", 4), -ERANGE);
		// A buffer of exactly the value's length is enough; no room for a NUL is needed.
		EXPECT_EQ(s.get("f", "user.a", 5), 5);
		// An empty value is an empty attribute, not a removal.
		EXPECT_EQ(s.set("f", "user.empty", ""), 0);
		EXPECT_EQ(s.get("f", "user.empty"), 0);

		// The prefix is 5 characters, so 5 + 250 = 255 is the longest name taken. One more is
		// refused by both set and get, not cut short.
		std::string n255 = "user." + std::string(250, 'n');
		std::string n256 = n255 + "n";
		EXPECT_EQ(s.set("f", n255, "v"), 0);
		EXPECT_EQ(s.set("f", n256, "v"), -ERANGE);
		EXPECT_EQ(s.get("f", n256), -ERANGE);
		EXPECT_EQ(s.set("f", "", "v"), -ERANGE);

		EXPECT_EQ(s.set("f", "user.a", "x", XATTR_CREATE), -EEXIST);
		EXPECT_EQ(s.set("f", "user.b", "x", XATTR_REPLACE), -ENODATA);
		EXPECT_EQ(s.set("f", "user.a", "bye", XATTR_REPLACE), 0);
		EXPECT_EQ(s.got(s.get("f", "user.a")), "bye");
		// Flags other than create and replace are refused from user space.
		EXPECT_EQ(s.set("f", "user.a", "x", XATTR_NOSECURITY), -EINVAL);
		// A known prefix with nothing after it is a bad name, while a prefix without a handler is
		// unsupported.
		EXPECT_EQ(s.set("f", "user.", "x"), -EINVAL);
		EXPECT_EQ(s.set("f", "other.x", "x"), -EOPNOTSUPP);

		// The largest value fits; one byte more is too big.
		memset(s.buf.k, 'v', XATTR_SIZE_MAX + 1);
		// Called directly, because set would copy a value over the bytes just filled in.
		EXPECT_EQ(sys_setxattr(m.p("f"), m.um.str("user.big"), s.buf, XATTR_SIZE_MAX, 0), 0);
		EXPECT_EQ(sys_setxattr(m.p("f"), m.um.str("user.big"), s.buf, XATTR_SIZE_MAX + 1, 0), -E2BIG);
		EXPECT_EQ(s.get("f", "user.big", XATTR_SIZE_MAX + 16), XATTR_SIZE_MAX);
		EXPECT_EQ(sys_setxattr(m.p("f"), m.um.str("user.c"), m.um.end<char>(), 4, 0), -EFAULT);

		EXPECT_EQ(sys_removexattr(m.p("f"), m.um.str("user.a")), 0);
		EXPECT_EQ(s.get("f", "user.a"), -ENODATA);
		EXPECT_EQ(sys_removexattr(m.p("f"), m.um.str("user.a")), -ENODATA);
		EXPECT_EQ(s.get("nope", "user.a"), -ENOENT);
	});
}

TEST(Xattr, NameSpaceRulesAndListing)
{
	run_in_task([] {
		mounted m("xns");
		session s(m);
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("f"), S_IFREG | 0666, 0), 0);
		// mknodat may drop mode bits through the umask, and the write by another user further down
		// needs all of 0666.
		m.inode("f")->i_mode = S_IFREG | 0666;
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("fifo"), S_IFIFO | 0666, 0), 0);
		ASSERT_EQ(s.set("f", "trusted.t", "admin"), 0);
		ASSERT_EQ(s.set("f", "security.s", "label"), 0);
		ASSERT_EQ(s.set("f", "user.u", "mine"), 0);
		// User attributes belong to regular files and directories: on a fifo a write is refused
		// and a read finds nothing.
		EXPECT_EQ(s.set("fifo", "user.u", "x"), -EPERM);
		EXPECT_EQ(s.get("fifo", "user.u"), -ENODATA);

		// Root sees every name, with its NUL, newest first.
		long len = s.list("f");
		// The length is given because the text holds NULs: 7 + 11 + 10 = 28 bytes. Size 0 below
		// returns that same sum, and 27 is one byte short.
		EXPECT_EQ(s.got(len), std::string("user.u\0security.s\0trusted.t\0", 28));
		EXPECT_EQ(s.list("f", 0), 28);
		EXPECT_EQ(s.list("f", 27), -ERANGE);

		// Without root's capabilities trusted names look absent when read and are refused when
		// written; security names stay readable.
		cred_test::become(1000, 1000);
		EXPECT_EQ(s.get("f", "trusted.t"), -ENODATA);
		EXPECT_EQ(s.set("f", "trusted.t", "x"), -EPERM);
		EXPECT_EQ(s.set("f", "security.s", "x"), -EPERM);
		EXPECT_EQ(s.got(s.get("f", "security.s")), "label");
		EXPECT_EQ(s.set("f", "user.v", "any"), 0); // mode 0666: anyone may write
		len = s.list("f");
		// The trusted name is left out for this user: 7 + 7 + 11 = 25 bytes.
		EXPECT_EQ(s.got(len), std::string("user.v\0user.u\0security.s\0", 25));
		cred_test::become(0, 0);

		// A sticky directory takes user attributes from its owner only.
		ASSERT_EQ(sys_mkdirat(AT_FDCWD, m.p("tmp"), 0777), 0);
		m.inode("tmp")->i_mode = S_IFDIR | 01777;
		cred_test::become(1000, 1000);
		// Mode 0777 would let this user write, so the refusal comes from the sticky bit and the
		// foreign owner.
		EXPECT_EQ(s.set("tmp", "user.x", "x"), -EPERM);
		cred_test::become(0, 0);
		EXPECT_EQ(s.set("tmp", "user.x", "x"), 0);

		// The immutable flag stops even root from writing, but not from reading.
		m.inode("f")->i_flags |= S_IMMUTABLE;
		EXPECT_EQ(s.set("f", "user.w", "x"), -EPERM);
		EXPECT_EQ(s.got(s.get("f", "user.u")), "mine");
		m.inode("f")->i_flags &= ~S_IMMUTABLE;
	});
}

TEST(Xattr, InMemoryListReplaceOnMissingLeaksNothing)
{
	run_in_task([] {
		struct simple_xattrs xattrs;
		simple_xattrs_init(&xattrs);
		EXPECT_EQ(simple_xattr_set(&xattrs, "user.a", "v", 1, XATTR_REPLACE), -ENODATA);
		// A null value asks for removal, so a name that is not there gives -ENODATA, unlike an
		// empty value, which is stored.
		EXPECT_EQ(simple_xattr_set(&xattrs, "user.a", nullptr, 0, 0), -ENODATA);
		EXPECT_EQ(simple_xattr_set(&xattrs, "user.a", "v", 1, 0), 0);
		// The refused create must leave the old value in place, which the read below checks by
		// finding 'v'.
		EXPECT_EQ(simple_xattr_set(&xattrs, "user.a", "w", 1, XATTR_CREATE), -EEXIST);
		char out[4] = {};
		EXPECT_EQ(simple_xattr_get(&xattrs, "user.a", out, sizeof(out)), 1);
		EXPECT_EQ(out[0], 'v');
		EXPECT_EQ(simple_xattr_set(&xattrs, "user.a", nullptr, 0, 0), 0);
		EXPECT_EQ(simple_xattr_get(&xattrs, "user.a", nullptr, 0), -ENODATA);
		simple_xattrs_free(&xattrs);
		// The records went back: the leak checker at exit sees none of them.
	});
}
