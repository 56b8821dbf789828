// Mount contexts driven from user space: fsopen and fspick make a context file, fsconfig
// feeds it parameters and commands, and reading the file takes the context's messages out.
#include "file_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <string>
#include <vector>

#include <ombri/anon_inodes.h>
#include <ombri/fs_context.h>
#include <ombri/path.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/mount.h>

using namespace vfs_test;
using namespace file_test;

extern "C" {
long sys_fsopen(const char *, unsigned int);
long sys_fspick(int, const char *, unsigned int);
long sys_fsconfig(int, unsigned int, const char *, const void *, int);
long sys_read(unsigned int, char *, size_t);
long sys_close(unsigned int);
}

namespace {

// A type with only the old-style mount entry: its contexts are legacy ones.
struct dentry *legacy_mount(struct file_system_type *, int, const char *, void *) { return (struct dentry *)ERR_PTR(-ENODEV); }
struct file_system_type legacy_fs_type = {
	.name = "legacytest",
	.mount = legacy_mount,
	.kill_sb = kill_anon_super,
};

// One case's machine: the test types registered, a private descriptor table and user memory.
struct env {
	own_files t{256};
	cred_test::user_memory um;

	env()
	{
		static bool up;
		if (!up) {
			up = true;
			EXPECT_EQ(anon_inode_init(), 0);
		}
		EXPECT_EQ(register_filesystem(&libtest_fs_type), 0);
		EXPECT_EQ(register_filesystem(&legacy_fs_type), 0);
	}
	~env()
	{
		EXPECT_EQ(unregister_filesystem(&legacy_fs_type), 0);
		EXPECT_EQ(unregister_filesystem(&libtest_fs_type), 0);
	}
	long open(const char *type, unsigned int flags = 0) { return sys_fsopen(um.str(type), flags); }
	long config(long fd, unsigned int cmd, const char *key = nullptr, const char *value = nullptr, int aux = 0)
	{
		return sys_fsconfig((int)fd, cmd, key ? (const char *)um.str(key) : nullptr,
				    value ? (const char *)um.str(value) : nullptr, aux);
	}
	long flag(long fd, const char *key) { return config(fd, FSCONFIG_SET_FLAG, key); }
	long string(long fd, const char *key, const char *value) { return config(fd, FSCONFIG_SET_STRING, key, value); }
	// The next message of the context's log, or the read's error as text.
	std::string message(long fd, size_t room = 128)
	{
		auto buf = um.alloc<char>(room);
		long n = sys_read((unsigned int)fd, buf, room);
		if (n < 0)
			return "error " + std::to_string(n);
		return std::string(buf.k, (size_t)n);
	}
	bool cloexec(long fd) { return test_bit((unsigned long)fd, files_fdtable(current->files)->close_on_exec); }
	struct fs_context *context_of(long fd)
	{
		return (struct fs_context *)__fcheck_files(current->files, (unsigned int)fd)->private_data;
	}
};

TEST(Fsopen, OpensAContextFileForAKnownType)
{
	run_in_task([] {
		env e;
		EXPECT_EQ(e.open("nosuchfs"), -ENODEV);
		EXPECT_EQ(e.open("libtest", 2), -EINVAL);
		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(e.open("libtest"), -EPERM);
		}
		long fd = e.open("libtest", FSOPEN_CLOEXEC);
		ASSERT_GE(fd, 0);
		struct file *f = __fcheck_files(current->files, (unsigned int)fd);
		EXPECT_TRUE(e.cloexec(fd));
		EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
		char buf[64];
		char *name = d_path(&f->f_path, buf, sizeof(buf));
		ASSERT_FALSE(IS_ERR(name));
		EXPECT_STREQ(name, "anon_inode:[fscontext]");
		EXPECT_EQ(e.context_of(fd)->phase, FS_CONTEXT_CREATE_PARAMS);
		EXPECT_EQ(e.context_of(fd)->purpose, FS_CONTEXT_FOR_MOUNT);
		EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_SET), -ESPIPE);
		EXPECT_EQ(sys_close((unsigned int)fd), 0);

		long plain = e.open("libtest");
		EXPECT_FALSE(e.cloexec(plain));
		EXPECT_EQ(sys_close((unsigned int)plain), 0);
	});
}

// Each command's argument rules are checked before the descriptor is looked at.
TEST(Fsconfig, ArgumentRulesOfEachCommand)
{
	run_in_task([] {
		env e;
		long fd = e.open("libtest");
		ASSERT_GE(fd, 0);
		auto key = e.um.str("k");
		auto val = e.um.str("v");
		struct {
			unsigned int cmd;
			bool key, value;
			int aux;
			long want;
		} cases[] = {
			{FSCONFIG_SET_FLAG, false, false, 0, -EINVAL},
			{FSCONFIG_SET_FLAG, true, true, 0, -EINVAL},
			{FSCONFIG_SET_FLAG, true, false, 1, -EINVAL},
			{FSCONFIG_SET_STRING, true, false, 0, -EINVAL},
			{FSCONFIG_SET_STRING, true, true, 1, -EINVAL},
			{FSCONFIG_SET_BINARY, true, true, 0, -EINVAL},
			{FSCONFIG_SET_BINARY, true, true, 1024 * 1024 + 1, -EINVAL},
			{FSCONFIG_SET_PATH, true, true, -2, -EINVAL},
			{FSCONFIG_SET_PATH_EMPTY, true, false, AT_FDCWD, -EINVAL},
			{FSCONFIG_SET_FD, true, true, 0, -EINVAL},
			{FSCONFIG_SET_FD, true, false, -1, -EINVAL},
			{FSCONFIG_CMD_CREATE, true, false, 0, -EINVAL},
			{FSCONFIG_CMD_RECONFIGURE, false, false, 1, -EINVAL},
			{8, false, false, 0, -EOPNOTSUPP},
			// The rules passed, what the value names is looked at: no file at 200.
			{FSCONFIG_SET_FD, true, false, 200, -EBADF},
			// The largest blob reaches the file system, which does not know the key.
			{FSCONFIG_SET_BINARY, true, true, 1024 * 1024, -EINVAL},
		};
		for (auto &c : cases) {
			// A blob of 1 MiB must lie in user memory: the whole window holds it.
			const void *value = c.value ? (c.aux > 1024 ? (const void *)cred_test::user_memory::BASE : (const char *)val)
						    : nullptr;
			EXPECT_EQ(sys_fsconfig((int)fd, c.cmd, c.key ? (const char *)key : nullptr, value, c.aux), c.want)
				<< c.cmd << " aux " << c.aux;
		}
		EXPECT_EQ(e.flag(-1, "ro"), -EINVAL);
		EXPECT_EQ(e.flag(200, "ro"), -EBADF);
		// Only a context file takes parameters.
		pseudo_files pf;
		int other = pf.install(&plain_fops);
		EXPECT_EQ(e.flag(other, "ro"), -EINVAL);
		EXPECT_EQ(sys_close((unsigned int)fd), 0);
	});
}

TEST(Fsconfig, ParametersPhasesAndCreate)
{
	run_in_task([] {
		env e;
		long fd = e.open("libtest");
		ASSERT_GE(fd, 0);
		struct fs_context *fc = e.context_of(fd);
		// Mount flags are refused without a word in the log.
		EXPECT_EQ(e.flag(fd, "nosuid"), -EINVAL);
		EXPECT_EQ(e.message(fd), "error " + std::to_string(-ENODATA));
		EXPECT_EQ(e.flag(fd, "ro"), 0);
		EXPECT_EQ(fc->sb_flags & SB_RDONLY, SB_RDONLY);
		EXPECT_EQ(fc->sb_flags_mask & SB_RDONLY, SB_RDONLY);
		EXPECT_EQ(e.string(fd, "source", "dev0"), 0);
		EXPECT_STREQ(fc->source, "dev0");
		EXPECT_EQ(e.string(fd, "source", "dev1"), -EINVAL);
		EXPECT_EQ(e.message(fd), "e VFS: Multiple sources");

		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(e.config(fd, FSCONFIG_CMD_CREATE), -EPERM);
		}
		// Refused for want of the right, the context can still be created.
		EXPECT_EQ(fc->phase, FS_CONTEXT_CREATE_PARAMS);
		EXPECT_EQ(e.config(fd, FSCONFIG_CMD_CREATE), 0);
		EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_MOUNT);
		ASSERT_NE(fc->root, nullptr);
		EXPECT_TRUE(sb_rdonly(fc->root->d_sb));
		// Its superblock's lock is free for the mount that follows.
		EXPECT_TRUE(down_write_trylock(&fc->root->d_sb->s_umount));
		up_write(&fc->root->d_sb->s_umount);

		EXPECT_EQ(e.config(fd, FSCONFIG_CMD_CREATE), -EBUSY);
		EXPECT_EQ(e.flag(fd, "rw"), -EBUSY);
		EXPECT_EQ(e.config(fd, FSCONFIG_CMD_RECONFIGURE), -EBUSY);
		// Closing the file drops the superblock.
		EXPECT_EQ(sys_close((unsigned int)fd), 0);
	});
}

// The log keeps the last 8 messages; a read too small for the next one loses it.
TEST(Fsconfig, LogKeepsTheLastEightMessages)
{
	run_in_task([] {
		env e;
		long fd = e.open("libtest");
		ASSERT_GE(fd, 0);
		for (int i = 1; i <= 9; i++) {
			std::string key = "k" + std::to_string(i);
			EXPECT_EQ(e.flag(fd, key.c_str()), -EINVAL);
		}
		for (int i = 2; i <= 9; i++)
			EXPECT_EQ(e.message(fd), "e libtest: Unknown parameter 'k" + std::to_string(i) + "'");
		EXPECT_EQ(e.message(fd), "error " + std::to_string(-ENODATA));

		EXPECT_EQ(e.flag(fd, "kA"), -EINVAL);
		EXPECT_EQ(e.flag(fd, "kB"), -EINVAL);
		const size_t len = strlen("e libtest: Unknown parameter 'kA'");
		EXPECT_EQ(e.message(fd, len - 1), "error " + std::to_string(-EMSGSIZE));
		EXPECT_EQ(e.message(fd, len), "e libtest: Unknown parameter 'kB'");
		EXPECT_EQ(e.message(fd), "error " + std::to_string(-ENODATA));
		// The log's messages are copied out to user memory only.
		EXPECT_EQ(e.flag(fd, "kC"), -EINVAL);
		EXPECT_EQ(sys_read((unsigned int)fd, e.um.end<char>(), 64), -EFAULT);
		EXPECT_EQ(sys_close((unsigned int)fd), 0);
	});
}

TEST(Fsconfig, LegacyContextsTakeFlagsAndStringsOnly)
{
	run_in_task([] {
		env e;
		long fd = e.open("legacytest");
		ASSERT_GE(fd, 0);
		EXPECT_EQ(e.flag(fd, "a"), 0);
		EXPECT_EQ(e.string(fd, "b", "c"), 0);
		auto *ctx = (struct legacy_options_context *)e.context_of(fd)->fs_private;
		EXPECT_EQ(std::string(ctx->options), ",a,b=c");
		EXPECT_EQ(e.string(fd, "d", "x,y"), -EINVAL);
		EXPECT_EQ(e.message(fd), "e VFS: Legacy: Option 'd' contained comma");
		EXPECT_EQ(e.config(fd, FSCONFIG_SET_BINARY, "k", "v", 1), -EOPNOTSUPP);
		EXPECT_EQ(e.config(fd, FSCONFIG_SET_PATH, "k", "v", AT_FDCWD), -EOPNOTSUPP);
		EXPECT_EQ(e.config(fd, FSCONFIG_SET_FD, "k", nullptr, 0), -EOPNOTSUPP);
		// A failed creation ends the context.
		EXPECT_EQ(e.config(fd, FSCONFIG_CMD_CREATE), -ENODEV);
		EXPECT_EQ(e.context_of(fd)->phase, FS_CONTEXT_FAILED);
		EXPECT_EQ(e.flag(fd, "a"), -EBUSY);
		EXPECT_EQ(sys_close((unsigned int)fd), 0);
	});
}

TEST(Fspick, ReconfiguresAMountedSuperblockRepeatedly)
{
	run_in_task([] {
		env e;
		tfs fs;
		int root = fs.root_fd();
		fs.dir("d");
		EXPECT_EQ(sys_fspick(root, e.um.str("d"), 0), -EINVAL); // not a mount's root
		EXPECT_EQ(sys_fspick(root, e.um.str(""), 0), -ENOENT);
		EXPECT_EQ(sys_fspick(root, e.um.str(""), 0x10), -EINVAL);
		long fd = sys_fspick(root, e.um.str(""), FSPICK_EMPTY_PATH | FSPICK_CLOEXEC);
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(e.cloexec(fd));
		struct fs_context *fc = e.context_of(fd);
		EXPECT_EQ(fc->purpose, FS_CONTEXT_FOR_RECONFIGURE);
		EXPECT_EQ(fc->phase, FS_CONTEXT_RECONF_PARAMS);
		EXPECT_EQ(fc->root, fs.fs.root);
		EXPECT_EQ(e.config(fd, FSCONFIG_CMD_CREATE), -EBUSY);

		EXPECT_EQ(e.flag(fd, "ro"), 0);
		EXPECT_EQ(e.config(fd, FSCONFIG_CMD_RECONFIGURE), 0);
		EXPECT_TRUE(sb_rdonly(fs.fs.sb));
		EXPECT_EQ(fc->phase, FS_CONTEXT_AWAITING_RECONF);
		EXPECT_EQ(fc->sb_flags, 0u);
		// The next call brings the spent context back for another round.
		EXPECT_EQ(e.flag(fd, "rw"), 0);
		EXPECT_EQ(fc->phase, FS_CONTEXT_RECONF_PARAMS);
		EXPECT_EQ(e.config(fd, FSCONFIG_CMD_RECONFIGURE), 0);
		EXPECT_FALSE(sb_rdonly(fs.fs.sb));
		EXPECT_EQ(sys_close((unsigned int)fd), 0);
		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(sys_fspick(root, e.um.str(""), FSPICK_EMPTY_PATH), -EPERM);
		}
		EXPECT_EQ(sys_close((unsigned int)root), 0);
	});
}

} // namespace
