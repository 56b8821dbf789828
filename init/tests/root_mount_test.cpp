// The root-mount loop over file-system types of the test's own: which types it tries and in
// what order, the read-only second round, the options page, and the two ways it gives up.
// Each type records the attempt and answers from the case's table.
#include "../../fs/tests/vfs_fixture.h"

#include <string>
#include <vector>

#include <ombri/fs_context.h>
#include <ombri/namei.h>
#include <ombri/kernel_names.h>
#include <uapi/ombri/mount.h>

#include "../do_mounts.h"

using namespace vfs_test;

namespace {

struct attempt {
	std::string type;
	bool rdonly;
	std::string data;
};

std::vector<attempt> attempts;
// Per type: the answer to a writable and to a read-only attempt (0 mounts).
struct answer {
	int rw, ro;
};
answer ext4_answer, f2fs_answer;

int fill(struct super_block *sb, void *, int)
{
	static const struct tree_descr none[] = {{""}};
	return simple_fill_super(sb, 0x52544d54, none);
}

struct dentry *record(struct file_system_type *type, int flags, const char *, void *data, const answer &a)
{
	attempts.push_back({type->name, (flags & MS_RDONLY) != 0, data ? (const char *)data : ""});
	int err = (flags & MS_RDONLY) ? a.ro : a.rw;
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return mount_nodev(type, flags, data, fill);
}

struct dentry *ext4_mount(struct file_system_type *t, int flags, const char *dev, void *data)
{
	return record(t, flags, dev, data, ext4_answer);
}
struct dentry *f2fs_mount(struct file_system_type *t, int flags, const char *dev, void *data)
{
	return record(t, flags, dev, data, f2fs_answer);
}

struct file_system_type ext4_type = {.name = "ext4", .fs_flags = FS_REQUIRES_DEV, .mount = ext4_mount, .kill_sb = kill_litter_super};
struct file_system_type f2fs_type = {.name = "f2fs", .fs_flags = FS_REQUIRES_DEV, .mount = f2fs_mount, .kill_sb = kill_litter_super};

class RootMount : public ::testing::Test {
protected:
	void SetUp() override
	{
		machine_up();
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(register_filesystem(&ext4_type), 0);
			ASSERT_EQ(register_filesystem(&f2fs_type), 0);
			run_in_task([] {
				// Whole words: the name copy reads a word at a time.
				alignas(8) static char path[16] = "/root";
				kernel_names kn;
				do_mkdirat(AT_FDCWD, path, 0700);
			});
		}
		attempts.clear();
		root_type_list = nullptr;
		root_flags_data = nullptr;
		root_dev_name = nullptr;
		ROOT_DEV = 0;
	}
	// The loop from a task whose working directory is restored afterwards.
	std::string mount(const char *name, int flags)
	{
		return captured([&] {
			run_in_task([&] {
				root_mount_block(name, flags);
				alignas(8) static char slash[8] = "/";
				kernel_names kn;
				ksys_chdir(slash);
			});
		});
	}
	std::string tried()
	{
		std::string s;
		for (auto &a : attempts)
			s += a.type + (a.rdonly ? "(ro) " : "(rw) ");
		return s;
	}
};

// A medium that refuses writing is tried again read-only, after every type refused once.
TEST_F(RootMount, RefusedTypesAreRetriedReadOnly)
{
	char list[] = "ext4,f2fs";
	char opts[] = "errors=remount-ro";
	root_type_list = list;
	root_flags_data = opts;
	ext4_answer = {-EACCES, 0};
	f2fs_answer = {-EINVAL, -EINVAL};
	std::string log = mount("/dev/root", MS_SILENT);
	EXPECT_EQ(tried(), "ext4(rw) f2fs(rw) ext4(ro) ");
	for (auto &a : attempts)
		EXPECT_EQ(a.data, "errors=remount-ro");
	EXPECT_NE(log.find("VFS: Mounted root (ext4 filesystem) readonly on device 0:"), std::string::npos) << log;
	EXPECT_NE(ROOT_DEV, 0u);
}

// Without "rootfstype=" the candidates are the registered types that need a device, in
// registration order: rootfs, tmpfs and the other in-memory types are never tried.
TEST_F(RootMount, DefaultCandidatesNeedADevice)
{
	ext4_answer = {-EINVAL, -EINVAL};
	f2fs_answer = {0, 0};
	std::string log = mount("/dev/root", 0);
	EXPECT_EQ(tried(), "ext4(rw) f2fs(rw) ");
	EXPECT_NE(log.find("VFS: Mounted root (f2fs filesystem) on device 0:"), std::string::npos) << log;
}

using RootMountDeathTest = RootMount;

// Read-only from the start, both refusing: one round only, then the list of what was tried.
TEST_F(RootMountDeathTest, EveryTypeRefusingPanics)
{
	testing::FLAGS_gtest_death_test_style = "threadsafe";
	char list[] = "ext4,f2fs";
	root_type_list = list;
	ext4_answer = f2fs_answer = {-EINVAL, -EINVAL};
	EXPECT_DEATH(
		{
			run_in_task([] { root_mount_block("/dev/root", MS_RDONLY | MS_SILENT); });
		},
		"No filesystem could mount root, tried:  ext4 f2fs\n(.|\n)*Kernel panic - not syncing: VFS: Unable to "
		"mount root fs on 0:0");
}

// Any other error stops at once, naming the device.
TEST_F(RootMountDeathTest, AnotherErrorPanicsAtOnce)
{
	testing::FLAGS_gtest_death_test_style = "threadsafe";
	char list[] = "ext4,f2fs";
	root_type_list = list;
	ext4_answer = {-EIO, -EIO};
	f2fs_answer = {0, 0};
	EXPECT_DEATH(
		{
			run_in_task([] {
				ROOT_DEV = MKDEV(8ul, 1ul);
				root_dev_name = "sda1";
				root_mount_block("/dev/root", 0);
			});
		},
		"VFS: Cannot open root device \"sda1\" or 8:1: error -5\n.*Please append a correct \"root=\" boot "
		"option(.|\n)*Kernel panic - not syncing: VFS: Unable to mount root fs on 8:1");
}

} // namespace
