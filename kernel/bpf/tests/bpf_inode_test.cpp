// The bpf file system on the host: a mount's root and its directory operations, names with
// a dot refused, the mode option shown back, and programs found by path for the kernel's
// own callers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../fs/tests/vfs_fixture.h"
#include "../../../fs/tests/mount_paths.h"
#include "bpf_call.h"

#include <ombri/bpf.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/seq_file.h>

using vfs_test::run_in_task;


namespace {

struct bpf_mount : vfs_test::mount_paths {
	explicit bpf_mount(const char *options = nullptr)
	{
		static bool up;
		if (!up) {
			up = true;
			struct file_system_type *t = get_fs_type("bpf");
			if (!t)
				EXPECT_EQ(bpf_init(), 0);
			else
				put_filesystem(t);
		}
		struct file_system_type *type = get_fs_type("bpf");
		EXPECT_NE(type, nullptr);
		// The options are cut up in place, as a mount's copied page is.
		static char data[64];
		snprintf(data, sizeof(data), "%s", options ? options : "");
		mnt = vfs_kern_mount(type, 0, "bpf", options ? data : nullptr);
		put_filesystem(type);
		EXPECT_FALSE(IS_ERR(mnt));
	}
	~bpf_mount() { kern_unmount(mnt); }
	int mkdir(const char *name, umode_t mode)
	{
		struct dentry *root = mnt->mnt_root;
		inode_lock(root->d_inode);
		struct dentry *d = lookup_one_len(name, root, (int)strlen(name));
		int err = IS_ERR(d) ? (int)PTR_ERR(d) : vfs_mkdir(root->d_inode, d, mode);
		if (!IS_ERR(d))
			dput(d);
		inode_unlock(root->d_inode);
		return err;
	}
	std::string options()
	{
		static char buf[256];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
		return std::string(buf, m.count);
	}
};

TEST(BpfInode, RootDirectoriesAndOptions)
{
	run_in_task([] {
		bpf_mount m("mode=0700");
		EXPECT_EQ(m.mnt->mnt_sb->s_magic, 0xcafe4a11u);
		struct inode *root = m.mnt->mnt_root->d_inode;
		EXPECT_EQ(root->i_mode, S_IFDIR | S_ISVTX | 0700);
		EXPECT_EQ(m.options(), ",mode=700");
		EXPECT_EQ(m.mkdir("d", 0755), 0);
		EXPECT_EQ(m.mkdir("a.b", 0755), -EPERM);
		EXPECT_EQ(m.list("."), (std::vector<std::string>{"d"}));
		bpf_mount plain;
		EXPECT_EQ(plain.options(), "");
	});
}

// Pins made through the bpf call in a mount that is the task's working directory, then
// looked up by path as a kernel caller does: only a pinned program of the asked type is
// handed out, with a reference of its own.
TEST(BpfInode, ProgramByPathChecksKindAndType)
{
	bpf_call_test::with_bpf([](bpf_call_test::bpf_call &c) {
		bpf_mount m;
		struct path saved, root = {m.mnt, m.mnt->mnt_root};
		ASSERT_EQ(unshare_fs_struct(), 0);
		get_fs_pwd(current->fs, &saved);
		set_fs_pwd(current->fs, &root);

		static const struct bpf_insn ret1[] = {BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()};
		auto code = c.um.alloc<struct bpf_insn>(2);
		memcpy(code.k, ret1, sizeof(ret1));
		union bpf_attr a = {};
		a.prog_type = BPF_PROG_TYPE_CGROUP_DEVICE;
		a.insn_cnt = 2;
		a.insns = (u64)(unsigned long)code.u;
		long prog = c.run(BPF_PROG_LOAD, a);
		ASSERT_GE(prog, 0);
		long map = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
		ASSERT_GE(map, 0);
		for (auto [fd, name] : {std::pair<long, const char *>{prog, "p"}, {map, "m"}}) {
			a = {};
			a.pathname = (u64)(unsigned long)c.um.str(name).u;
			a.bpf_fd = (u32)fd;
			EXPECT_EQ(c.run(BPF_OBJ_PIN, a), 0) << name;
		}
		EXPECT_EQ(m.mkdir("d", 0755), 0);
		struct fd f = fdget((unsigned int)prog);
		auto *loaded = (struct bpf_prog *)f.file->private_data;
		fdput(f);

		struct bpf_prog *got = bpf_prog_get_type_path("p", BPF_PROG_TYPE_CGROUP_DEVICE);
		ASSERT_EQ(got, loaded);
		bpf_prog_put(got);
		static const struct {
			const char *path;
			enum bpf_prog_type type;
			long err;
		} refused[] = {
			{"p", BPF_PROG_TYPE_CGROUP_SYSCTL, -EINVAL},  // a program of another type
			{"p", BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL},
			{"m", BPF_PROG_TYPE_CGROUP_DEVICE, -EINVAL},  // a pinned map
			{"d", BPF_PROG_TYPE_CGROUP_DEVICE, -EACCES},  // neither
			{"none", BPF_PROG_TYPE_CGROUP_DEVICE, -ENOENT},
		};
		for (const auto &r : refused)
			EXPECT_EQ(PTR_ERR(bpf_prog_get_type_path(r.path, r.type)), r.err) << r.path << " " << r.type;
		// The refusals took no reference: the program goes with its descriptor and name.
		bpf_call_test::close_fd(prog);
		bpf_call_test::close_fd(map);
		u32 id = loaded->aux->id;
		EXPECT_EQ(sys_unlinkat(AT_FDCWD, c.um.str("p").u, 0), 0);
		EXPECT_EQ(sys_unlinkat(AT_FDCWD, c.um.str("m").u, 0), 0);
		a = {};
		a.prog_id = id;
		EXPECT_EQ(c.run(BPF_PROG_GET_FD_BY_ID, a), -ENOENT);

		set_fs_pwd(current->fs, &saved);
		path_put(&saved);
	});
}

} // namespace
