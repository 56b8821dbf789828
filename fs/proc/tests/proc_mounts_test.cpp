// The mount listings of a process read through a proc mount: the three line formats with
// escaping, the propagation fields, a reader's root hiding what lies outside it, and poll
// telling of each change once.
#include <gtest/gtest.h>

#include <regex>

#include "proc_fixture.h"
#include "../../tests/kernel_mkdir.h"
#include "../../mount_internal.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <ombri/fs_struct.h>
#include <ombri/poll.h>
#include <ombri/ramfs.h>
#include <uapi/ombri/mount.h>

namespace {

using proc_test::proc_mount;
using proc_test::run_in_task;

// The lines of a listing that mention a path, in order.
std::vector<std::string> lines_with(const std::string &text, const std::string &what)
{
	std::vector<std::string> out;
	size_t at = 0;
	for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
		std::string line = text.substr(at, nl - at + 1);
		if (line.find(what) != std::string::npos)
			out.push_back(line);
	}
	return out;
}

long mount_at(cred_test::user_memory &um, const char *dev, const char *dir, const char *type, unsigned long flags)
{
	static bool ramfs;
	if (!ramfs) {
		ramfs = true;
		EXPECT_EQ(init_ramfs_fs(), 0);
	}
	return ksys_mount(dev ? um.str(dev) : nullptr, um.str(dir), type ? um.str(type) : nullptr, flags, nullptr);
}

TEST(ProcMounts, ThreeFormatsEscapeTheMountPoint)
{
	run_in_task([] {
		cred_test::user_memory um;
		dput(root_dir("m p"));
		ASSERT_EQ(mount_at(um, "ram\tdisk", "/m p", "ramfs", MS_NOSUID | MS_NODEV | MS_SYNCHRONOUS), 0);
		proc_mount m;

		EXPECT_EQ(lines_with(m.read("self/mounts"), "/m\\040p"),
			  (std::vector<std::string>{"ram\\011disk /m\\040p ramfs rw,sync,nosuid,nodev,relatime 0 0\n"}));
		EXPECT_EQ(lines_with(m.read("self/mountstats"), "/m\\040p"),
			  (std::vector<std::string>{"device ram\\011disk mounted on /m\\040p with fstype ramfs\n"}));
		std::vector<std::string> info = lines_with(m.read("self/mountinfo"), "/m\\040p");
		ASSERT_EQ(info.size(), 1u);
		struct path p;
		ASSERT_EQ(kern_path("/m p", 0, &p), 0);
		struct mount_node *r = real_mount(p.mnt);
		char want[160];
		snprintf(want, sizeof(want), "%d %d 0:%u / /m\\040p rw,nosuid,nodev,relatime - ramfs ram\\011disk rw,sync\n", r->id,
			 r->parent->id, MINOR(p.mnt->mnt_sb->s_dev));
		path_put(&p);
		EXPECT_EQ(info[0], want);
		// The thread directory has the first two; "mountstats" is the process's alone.
		std::string tid = "self/task/" + std::to_string(current->pid);
		EXPECT_EQ(m.read(tid + "/mounts"), m.read("self/mounts"));
		EXPECT_EQ(m.read(tid + "/mountstats"), proc_test::error_text(-ENOENT));
		EXPECT_EQ(ksys_umount(um.str("/m p"), 0), 0);
		EXPECT_TRUE(lines_with(m.read("self/mounts"), "/m\\040p").empty());
	});
}

TEST(ProcMounts, NoDeviceNameAndReadOnly)
{
	run_in_task([] {
		cred_test::user_memory um;
		dput(root_dir("nodev"));
		ASSERT_EQ(mount_at(um, nullptr, "/nodev", "ramfs", MS_RDONLY | MS_NOEXEC | MS_NOATIME), 0);
		proc_mount m;
		// A mount made without a source is named "none" by the VFS itself.
		EXPECT_EQ(lines_with(m.read("self/mounts"), "/nodev"),
			  (std::vector<std::string>{"none /nodev ramfs ro,noexec,noatime 0 0\n"}));
		std::vector<std::string> info = lines_with(m.read("self/mountinfo"), "/nodev");
		ASSERT_EQ(info.size(), 1u);
		EXPECT_TRUE(std::regex_match(info[0], std::regex(R"(\d+ \d+ 0:\d+ / /nodev ro,noexec,noatime - ramfs none ro\n)")))
			<< info[0];
		// A mount without any name (as the kernel's own may be): "none" and "no device".
		struct path p;
		ASSERT_EQ(kern_path("/nodev", 0, &p), 0);
		struct mount_node *r = real_mount(p.mnt);
		const char *saved = r->devname;
		r->devname = nullptr;
		std::string mounts = m.read("self/mounts"), stats = m.read("self/mountstats");
		r->devname = saved;
		path_put(&p);
		EXPECT_EQ(lines_with(mounts, "/nodev"), (std::vector<std::string>{"none /nodev ramfs ro,noexec,noatime 0 0\n"}));
		EXPECT_EQ(lines_with(stats, "/nodev"),
			  (std::vector<std::string>{"device no device mounted on /nodev with fstype ramfs\n"}));
		EXPECT_EQ(ksys_umount(um.str("/nodev"), 0), 0);
	});
}

TEST(ProcMounts, SharedAndSlaveFields)
{
	run_in_task([] {
		cred_test::user_memory um;
		dput(root_dir("pa"));
		dput(root_dir("pb"));
		ASSERT_EQ(mount_at(um, "src", "/pa", "ramfs", 0), 0);
		ASSERT_EQ(mount_at(um, nullptr, "/pa", nullptr, MS_SHARED), 0);
		ASSERT_EQ(mount_at(um, "/pa", "/pb", nullptr, MS_BIND), 0);
		// /pb: the slave of /pa's group and the first of a group of its own.
		ASSERT_EQ(mount_at(um, nullptr, "/pb", nullptr, MS_SLAVE), 0);
		ASSERT_EQ(mount_at(um, nullptr, "/pb", nullptr, MS_SHARED), 0);
		dput(root_dir("pu"));
		ASSERT_EQ(mount_at(um, "u", "/pu", "ramfs", 0), 0);
		ASSERT_EQ(mount_at(um, nullptr, "/pu", nullptr, MS_UNBINDABLE), 0);

		struct path pa, pb;
		ASSERT_EQ(kern_path("/pa", 0, &pa), 0);
		ASSERT_EQ(kern_path("/pb", 0, &pb), 0);
		int ga = real_mount(pa.mnt)->group_id, gb = real_mount(pb.mnt)->group_id;
		path_put(&pa);
		path_put(&pb);
		ASSERT_NE(ga, 0);
		ASSERT_NE(gb, 0);
		ASSERT_NE(ga, gb);

		proc_mount m;
		std::string info = m.read("self/mountinfo");
		std::vector<std::string> a = lines_with(info, " /pa "), b = lines_with(info, " /pb "),
					 u = lines_with(info, " /pu ");
		ASSERT_EQ(a.size(), 1u);
		ASSERT_EQ(b.size(), 1u);
		ASSERT_EQ(u.size(), 1u);
		EXPECT_NE(a[0].find(" rw,relatime shared:" + std::to_string(ga) + " - ramfs src rw\n"), std::string::npos) << a[0];
		EXPECT_NE(b[0].find(" rw,relatime shared:" + std::to_string(gb) + " master:" + std::to_string(ga) + " - "),
			  std::string::npos)
			<< b[0];
		EXPECT_NE(u[0].find(" rw,relatime unbindable - ramfs u rw\n"), std::string::npos) << u[0];
		for (const char *dir : {"/pb", "/pa", "/pu"})
			EXPECT_EQ(ksys_umount(um.str(dir), 0), 0) << dir;
	});
}

TEST(ProcMounts, AReaderSeesOnlyWhatIsBelowItsRoot)
{
	run_in_task([] {
		cred_test::user_memory um;
		dput(root_dir("jail"));
		ASSERT_EQ(mount_at(um, "jailfs", "/jail", "ramfs", 0), 0);
		struct path jail;
		ASSERT_EQ(kern_path("/jail", 0, &jail), 0);
		dput(kernel_mkdir(jail.dentry, "inner"));
		ASSERT_EQ(mount_at(um, "innerfs", "/jail/inner", "ramfs", 0), 0);
		proc_mount m;

		struct path old_root;
		get_fs_root(current->fs, &old_root);
		set_fs_root(current->fs, &jail);
		std::string seen = m.read("self/mounts");
		set_fs_root(current->fs, &old_root);
		path_put(&old_root);
		path_put(&jail);

		EXPECT_EQ(seen, "jailfs / ramfs rw,relatime 0 0\ninnerfs /inner ramfs rw,relatime 0 0\n");
		// The closed listing held the reader's root until its last reference went.
		flush_delayed_fput();
		EXPECT_EQ(ksys_umount(um.str("/jail/inner"), 0), 0);
		EXPECT_EQ(ksys_umount(um.str("/jail"), 0), 0);
	});
}

TEST(ProcMounts, PollTellsOfEachChangeOnce)
{
	run_in_task([] {
		cred_test::user_memory um;
		dput(root_dir("pl"));
		proc_mount m;
		struct file *f = m.open("self/mountinfo", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(vfs_poll(f, nullptr), (__poll_t)0x41);
		ASSERT_EQ(mount_at(um, "x", "/pl", "ramfs", 0), 0);
		EXPECT_EQ(vfs_poll(f, nullptr), (__poll_t)0x4b);
		EXPECT_EQ(vfs_poll(f, nullptr), (__poll_t)0x41);
		EXPECT_EQ(ksys_umount(um.str("/pl"), 0), 0);
		EXPECT_EQ(vfs_poll(f, nullptr), (__poll_t)0x4b);
		EXPECT_EQ(vfs_poll(f, nullptr), (__poll_t)0x41);
		fput(f);
		// "mountstats" has no poll of its own.
		struct file *s = m.open("self/mountstats", O_RDONLY);
		ASSERT_FALSE(IS_ERR(s));
		EXPECT_EQ(s->f_op->poll, nullptr);
		fput(s);
	});
}

} // namespace
