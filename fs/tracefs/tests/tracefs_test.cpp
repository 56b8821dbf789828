// Tracefs: its mount options and remount, the entries tracing makes, and their removal.
#include <gtest/gtest.h>

#include <string>

#include "../../tests/vfs_fixture.h"

#include <ombri/fs_context.h>
#include <ombri/kobject.h>
#include <ombri/seq_file.h>
#include <ombri/tracefs.h>

using vfs_test::captured;
using vfs_test::run_in_task;
using vfs_test::shown_options;

extern "C" int ksysfs_init(void);

namespace {

void tracefs_up()
{
	// The tests share one process, and a file system type can be registered once, so the set-up
	// runs for the first caller alone. The flag is set before the checks, so a failed set-up is
	// not tried again.
	static bool up;
	if (up)
		return;
	up = true;
	// The mount point lives in the "kernel" directory of sysfs.
	if (!kernel_kobj)
		ASSERT_EQ(ksysfs_init(), 0);
	ASSERT_EQ(tracefs_fs_init(), 0);
	ASSERT_TRUE(tracefs_initialized());
	// The lookup takes a reference on the node, hence the put below.
	struct kernfs_node *kn = sysfs_get_dirent(kernel_kobj->sd, "tracing");
	ASSERT_NE(kn, nullptr);
	sysfs_put(kn);
}

// One mount with an option text, or the error it gave.
struct mount_of {
	struct fs_context *fc = nullptr;
	int error = 0;

	explicit mount_of(const char *key, const char *value)
	{
		// Walks the mount steps by hand: a context for the type, one option, then the tree. The
		// type's reference can go once the context is made.
		struct file_system_type *type = get_fs_type("tracefs");
		fc = fs_context_for_mount(type, 0);
		put_filesystem(type);
		EXPECT_FALSE(IS_ERR(fc));
		if (key)
			error = vfs_parse_fs_string(fc, key, value, value ? strlen(value) : 0);
		if (!error)
			error = vfs_get_tree(fc);
		// vfs_get_tree returns with s_umount held for writing; left held, the next mount of the
		// same super block would block on it.
		if (!error)
			up_write(&fc->root->d_sb->s_umount);
	}
	// Drops the context's hold on the root as well, so root() is good just for the life of this
	// object.
	~mount_of() { put_fs_context(fc); }
	struct inode *root() const { return fc->root->d_inode; }
};

TEST(Tracefs, OptionsAndRemount)
{
	run_in_task([] {
		tracefs_up();
		{
			// "-1" parses as a number and is refused later, when it maps to no valid uid; the "8"
			// below already fails as a number.
			mount_of bad("uid", "-1");
			EXPECT_EQ(bad.error, -EINVAL) << "the invalid id";
		}
		{
			mount_of bad("mode", "8");
			EXPECT_EQ(bad.error, -EINVAL) << "not octal";
		}
		// Stays alive to the end of the test, so the mounts after it meet the same super block and
		// act as remounts.
		mount_of first("mode", "0755");
		ASSERT_EQ(first.error, 0);
		struct mount_of bogus("bogus", nullptr);
		ASSERT_EQ(bogus.error, 0) << "other options are passed over";
		EXPECT_EQ(first.root()->i_mode, S_IFDIR | 0755) << "a remount without mode= keeps it";

		// One super block: a later mount is a remount of it.
		mount_of second("uid", "5");
		ASSERT_EQ(second.error, 0);
		EXPECT_EQ(second.root(), first.root());
		EXPECT_EQ(first.root()->i_uid.val, 5u);
		EXPECT_EQ(first.root()->i_mode, S_IFDIR | 0755);
		EXPECT_EQ(shown_options(first.fc->root->d_sb), ",uid=5");

		// 0700 is the default mode, but naming it sets its bit, so the remount applies it; being
		// the default, it is not shown.
		mount_of third("mode", "0700");
		ASSERT_EQ(third.error, 0);
		EXPECT_EQ(first.root()->i_mode, S_IFDIR | 0700);
		EXPECT_EQ(first.root()->i_uid.val, 5u) << "uid= not given again: kept";
		EXPECT_EQ(shown_options(first.fc->root->d_sb), ",uid=5");
	});
}

int made, removed;
// Stubs that count calls; the test registers them and does not go through mkdir or rmdir itself.
int instance_mkdir(const char *name)
{
	made++;
	return 0;
}
int instance_rmdir(const char *name)
{
	removed++;
	return 0;
}

TEST(Tracefs, EntriesAndTheirRemoval)
{
	run_in_task([] {
		tracefs_up();
		struct dentry *top = tracefs_create_dir("events", nullptr);
		ASSERT_NE(top, nullptr);
		EXPECT_EQ(top->d_inode->i_mode, S_IFDIR | 0755);
		// One link for the entry in the root and one for its own ".".
		EXPECT_EQ(top->d_inode->i_nlink, 2u);

		struct dentry *file = tracefs_create_file("enable", 0444, top, nullptr, nullptr);
		ASSERT_NE(file, nullptr);
		EXPECT_EQ(file->d_inode->i_mode, S_IFREG | 0444);
		EXPECT_EQ(tracefs_create_file("enable", 0644, top, nullptr, nullptr), nullptr) << "the name exists";
		EXPECT_EQ(file->d_inode->i_mode, S_IFREG | 0444) << "and is left alone";

		// Three levels, removed deepest first.
		struct dentry *a = tracefs_create_dir("a", top);
		struct dentry *b = tracefs_create_dir("b", a);
		ASSERT_NE(tracefs_create_file("leaf", 0644, b, nullptr, nullptr), nullptr);
		// Two of its own plus the ".." of a. b counts towards a, and the file "enable" adds none.
		EXPECT_EQ(top->d_inode->i_nlink, 3u);
		// Keeps the dentry readable after its removal, for the check that it is no longer
		// positive.
		dget(a);
		tracefs_remove_recursive(a);
		EXPECT_FALSE(simple_positive(a));
		EXPECT_EQ(top->d_inode->i_nlink, 2u);
		dput(a);
		(void)b;

		struct dentry *instances = tracefs_create_instance_dir("instances", nullptr, instance_mkdir, instance_rmdir);
		ASSERT_NE(instances, nullptr);
		// The second registration is meant to warn, so the log is caught and searched. It returns
		// before any directory is made.
		std::string log = captured([] {
			EXPECT_EQ(tracefs_create_instance_dir("again", nullptr, instance_mkdir, instance_rmdir), nullptr);
		});
		EXPECT_NE(log.find("WARNING"), std::string::npos) << log;

		// top still holds "enable", so it needs the recursive form; instances is empty and the
		// plain one will do.
		tracefs_remove_recursive(top);
		tracefs_remove(instances);
		tracefs_remove(nullptr);
	});
}

} // namespace
