// Configfs over a mount read and written by path: names, attributes and binary attributes,
// the tree's rules for mkdir, rmdir, links and pins, registration messages, listings and
// saved attributes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../tests/vfs_fixture.h"
#include "../../tests/mount_paths.h"
#include "../../tests/kernel_mount.h"
#include "../configfs_internal.h"
#include "ktest_subsys.h"

#include <ombri/fs_context.h>
#include <ombri/fs_struct.h>
#include <ombri/kobject.h>
#include <ombri/namei.h>

#include <ombri/sysfs.h>

extern "C" int ksysfs_init(void);
// From <ombri/statfs.h>, whose fsid record the host's headers also name.
extern "C" int vfs_statfs(const struct path *path, struct kstatfs *buf);

using vfs_test::captured;
using vfs_test::count_of;
using vfs_test::run_in_task;
namespace kc = ktest_configfs;

namespace {

// Sets configfs up once for the whole process, since the tests share one kernel state. The flag is
// set before the work, so a failure is reported by the first caller and not tried again. The
// ASSERTs return from this function only, not from the test that called it.
void configfs_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	if (!kernel_kobj)
		ASSERT_EQ(ksysfs_init(), 0);
	ASSERT_EQ(configfs_fs_init(), 0);
	struct kernfs_node *kn = sysfs_get_dirent(kernel_kobj->sd, "config");
	ASSERT_NE(kn, nullptr) << "the mount point below /sys/kernel";
	sysfs_put(kn);
}

// A mount of configfs with "ktest" registered, driven by path from the mount's root (which
// is also the working directory, so link targets resolve inside it).
struct configfs_mount : vfs_test::mount_paths {
	struct path old_pwd = {};

	// Registers the subsystem before mounting, then moves the task's working directory to the
	// mount's root. Checks use EXPECT because gtest's ASSERT cannot be used in a constructor.
	configfs_mount()
	{
		configfs_up();
		// Tests compare counters with exact values, so each mount starts them from zero.
		kc::rec = {};
		EXPECT_EQ(kc::register_ktest(), 0);
		struct file_system_type *type = get_fs_type("configfs");
		EXPECT_NE(type, nullptr);
		struct fs_context *fc = fs_context_for_mount(type, SB_KERNMOUNT);
		put_filesystem(type);
		mnt = fc_mount(fc);
		put_fs_context(fc);
		EXPECT_FALSE(IS_ERR(mnt));
		get_fs_pwd(current->fs, &old_pwd);
		struct path root = {mnt, mnt->mnt_root};
		set_fs_pwd(current->fs, &root);
	}
	// Undoes the constructor in reverse: the working directory leaves the mount first, because it
	// would otherwise still hold the mount when kern_unmount runs. Unregistering must log nothing,
	// so a test has to remove every item and link it made before this object goes out of scope.
	~configfs_mount()
	{
		set_fs_pwd(current->fs, &old_pwd);
		// Gives back the reference that get_fs_pwd took in the constructor.
		path_put(&old_pwd);
		std::string log = captured([] { configfs_unregister_subsystem(&kc::subsys); });
		EXPECT_EQ(log, "") << "the test left children behind";
		kern_unmount(mnt);
	}

	// Runs op on the parent directory of path (locked) and the dentry of its last name.
	int at(const std::string &path, const std::function<int(struct inode *, struct dentry *)> &op)
	{
		// "ktest/g1/l" splits into "ktest/g1" and "l"; a path without a slash has "." as its
		// directory, the mount's root.
		size_t slash = path.rfind('/');
		std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
		std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
		struct path parent;
		int err = vfs_path_lookup(mnt->mnt_root, mnt, dir.c_str(), LOOKUP_DIRECTORY, &parent);
		if (err)
			return err;
		struct inode *pi = d_inode(parent.dentry);
		inode_lock_nested(pi, I_MUTEX_PARENT);
		// A missing name gives a dentry without an inode, which mkdir and symlink need and which
		// rmdir and unlink turn into -ENOENT.
		struct dentry *d = lookup_one_len(name.c_str(), parent.dentry, (int)name.size());
		err = IS_ERR(d) ? (int)PTR_ERR(d) : op(pi, d);
		if (!IS_ERR(d))
			dput(d);
		inode_unlock(pi);
		path_put(&parent);
		return err;
	}
	int mkdir(const std::string &p)
	{
		return at(p, [](struct inode *dir, struct dentry *d) { return vfs_mkdir(dir, d, 0755); });
	}
	int rmdir(const std::string &p)
	{
		return at(p, [](struct inode *dir, struct dentry *d) { return d_inode(d) ? vfs_rmdir(dir, d) : -ENOENT; });
	}
	int symlink(const std::string &target, const std::string &p)
	{
		// The target is handed on as text and resolved by configfs_symlink through the working
		// directory, so "ktest/item1" means the one in this mount. at() holds the parent's lock
		// here, which configfs_symlink drops while it resolves.
		return at(p, [&](struct inode *dir, struct dentry *d) { return vfs_symlink(dir, d, target.c_str()); });
	}
	int unlink(const std::string &p)
	{
		// Calls the directory's own operation and not the VFS wrapper, so the error a test sees is
		// the one configfs gives, such as -EPERM for an entry that is no link.
		return at(p, [](struct inode *dir, struct dentry *d) { return d_inode(d) ? dir->i_op->unlink(dir, d) : -ENOENT; });
	}
	// The path's reference is dropped before returning, so the entry is good only while its
	// directory stays in the tree. A failed lookup gives nullptr.
	struct configfs_entry *entry(const std::string &p)
	{
		struct path found;
		if (vfs_path_lookup(mnt->mnt_root, mnt, p.c_str(), 0, &found))
			return nullptr;
		auto *sd = (struct configfs_entry *)found.dentry->d_fsdata;
		path_put(&found);
		return sd;
	}
	// The path must exist, since the entry is used unchecked. No reference is taken on the item.
	struct config_item *item(const std::string &p) { return (struct config_item *)entry(p)->element; }
};

// Counts the entries marked CONFIGFS_ENT_DROPPING in sd and all directories below it. It takes no
// lock, so nothing else may change the tree meanwhile.
int dropping_marks(struct configfs_entry *sd)
{
	int n = (sd->type_bits & CONFIGFS_ENT_DROPPING) ? 1 : 0;
	struct configfs_entry *child;
	list_for_each_entry(child, &sd->child_list, sibling_link)
		if (child->type_bits & CONFIGFS_ENT_DIR)
			n += dropping_marks(child);
	return n;
}

TEST(Configfs, ItemNamesInlineOrAllocated)
{
	run_in_task([] {
		struct config_item item = {};
		config_item_init_type_name(&item, "nineteen-characters", nullptr);
		// 19 characters and the NUL make 20 bytes, the most the inline buffer holds.
		EXPECT_EQ(item.ci_name, item.ci_namebuf) << "19 characters fit the inline buffer";
		EXPECT_STREQ(item.ci_name, "nineteen-characters");
		// 20 characters and the NUL do not.
		ASSERT_EQ(config_item_set_name(&item, "%s", "twenty-characters-xy"), 0);
		EXPECT_NE(item.ci_name, item.ci_namebuf);
		EXPECT_STREQ(item.ci_name, "twenty-characters-xy");
		// Renaming frees the allocated name (the leak check at exit would see it).
		ASSERT_EQ(config_item_set_name(&item, "short"), 0);
		EXPECT_EQ(item.ci_name, item.ci_namebuf);
		// Drops the only reference. The item has no type, so no release function runs and the
		// stack object is left alone; only its name is cleared.
		config_item_put(&item);
		EXPECT_EQ(item.ci_name, nullptr);
	});
}

TEST(Configfs, AttributesReadAndWritten)
{
	run_in_task([] {
		configfs_mount m;
		ASSERT_EQ(m.mkdir("ktest/item1"), 0);
		// New entries go to the head of the list, so this is the order of item_attrs and then
		// item_bin_attrs, reversed.
		EXPECT_EQ(m.list("ktest/item1"), (std::vector<std::string>{"capped", "blob", "big", "picky", "ro", "value"}));
		EXPECT_EQ(m.write("ktest/item1/value", "42\n"), 3);
		EXPECT_EQ(m.read("ktest/item1/value"), "42\n");
		EXPECT_EQ(m.read("ktest/item1/ro"), "read-only\n");
		// picky_store refuses text starting with "bad", and its error must reach the writer
		// unchanged.
		EXPECT_EQ(m.write("ktest/item1/picky", "bad text"), -EINVAL) << "the store's own error";
		EXPECT_EQ(m.write("ktest/item1/picky", "good"), 4);
		// Opening for a direction the attribute has not.
		struct file *f = m.open("ktest/item1/ro", O_WRONLY);
		EXPECT_EQ(f, ERR_PTR(-EACCES));

		// show runs once per open file, and again after a write on it.
		f = m.open("ktest/item1/value", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		char buf[16];
		loff_t pos = 0;
		int shows = kc::rec.show_calls;
		EXPECT_EQ(kernel_read(f, buf, 1, &pos), 1);
		// The first read took "4", so "2\n" is left: 2 bytes from the text already made, without
		// another show.
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 2);
		EXPECT_EQ(kc::rec.show_calls, shows + 1);
		loff_t wpos = 0;
		EXPECT_EQ(kernel_write(f, "7", 1, &wpos), 1);
		// The read position is separate from the write's and must go back to 0 to see the new text
		// from its start.
		pos = 0;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 2);
		EXPECT_EQ(std::string(buf, 2), "7\n");
		EXPECT_EQ(kc::rec.show_calls, shows + 2);
		fput(f);

		// One page of text less its NUL reaches the store, whose answer is the write's.
		std::string text(5000, '1');
		// 5000 bytes are cut to 4096 - 1 = 4095, and value_store returns the count it was given.
		// The next two writes sit on the limit and one below it, where nothing is cut.
		EXPECT_EQ(m.write("ktest/item1/value", text), 4095);
		EXPECT_EQ(kc::rec.last_store_count, 4095u);
		EXPECT_EQ(m.write("ktest/item1/value", std::string(4095, '2')), 4095);
		EXPECT_EQ(m.write("ktest/item1/value", std::string(4094, '2')), 4094);

		// A show that claims more than its page.
		std::string log = captured([&] { EXPECT_EQ(m.read("ktest/item1/big"), "error -5"); });
		// big_show claims 4097 bytes for a page of 4096; the read fails with -EIO (5), which the
		// helper returns as text.
		EXPECT_EQ(count_of(log, "WARNING:"), 1u) << log;
		log = captured([&] { EXPECT_EQ(m.read("ktest/item1/big"), "error -5"); });
		// The warning comes once per boot, not per read, so no earlier test in the process may
		// read "big".
		EXPECT_EQ(count_of(log, "WARNING:"), 0u) << "once";

		// An attribute file kept open across rmdir reads nothing more.
		f = m.open("ktest/item1/value", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		// An open attribute file does not block rmdir: the item leaves the tree now and is freed
		// later.
		ASSERT_EQ(m.rmdir("ktest/item1"), 0);
		pos = 0;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ENOENT);
		EXPECT_EQ(kc::rec.release, 0) << "the open file holds the item";
		fput(f);
		// The last fput may be deferred; flushing runs it now, so the release can be counted.
		flush_delayed_fput();
		EXPECT_EQ(kc::rec.release, 1);
		EXPECT_EQ(kc::rec.drop_item, 1);
		EXPECT_EQ(kc::rec.disconnect_notify, 1);
	});
}

TEST(Configfs, BinaryAttributes)
{
	run_in_task([] {
		configfs_mount m;
		ASSERT_EQ(m.mkdir("ktest/b"), 0);
		// 10 bytes at 100 of an unbounded attribute: one write of 110 at close.
		struct file *f = m.open("ktest/b/blob", O_RDWR);
		ASSERT_FALSE(IS_ERR(f));
		loff_t pos = 100;
		// Writes are gathered in a buffer until close: starting at 100, 10 bytes make it 110 long,
		// with a gap of 100 bytes that must read as zero.
		EXPECT_EQ(kernel_write(f, "0123456789", 10, &pos), 10);
		EXPECT_EQ(kc::rec.bin_write_calls, 0) << "nothing before close";
		char buf[8];
		loff_t rpos = 0;
		// One open file serves one direction: after a write, a read is refused, and further down
		// the reverse is tried.
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &rpos), -ETXTBSY);
		fput(f);
		flush_delayed_fput();
		EXPECT_EQ(kc::rec.bin_write_calls, 1);
		EXPECT_EQ(kc::rec.bin_write_size, 110u);
		EXPECT_TRUE(kc::rec.bin_write_head_zero);

		// The cap: 4096 bytes pass, 4097 do not, as a write or as a read's size.
		EXPECT_EQ(m.write("ktest/b/capped", std::string(4096, 'c')), 4096);
		EXPECT_EQ(m.write("ktest/b/capped", std::string(4097, 'c')), -EFBIG);
		// blob_read reports this as its size for both attributes, so the cap of "capped" can be
		// tried at 4096 and one past it.
		kc::rec.blob_size = 4096;
		EXPECT_EQ(m.read("ktest/b/capped").size(), 4096u);
		kc::rec.blob_size = 4097;
		// 27 is EFBIG, the same error as for the write that was too long.
		EXPECT_EQ(m.read("ktest/b/capped"), "error -27");
		// "blob" declares a maximum of 0, which means no limit, so the size refused above passes
		// here.
		EXPECT_EQ(m.read("ktest/b/blob").size(), 4097u);
		// A read first: a write on the same file is refused.
		f = m.open("ktest/b/blob", O_RDWR);
		rpos = 0;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &rpos), (ssize_t)sizeof(buf));
		pos = 0;
		EXPECT_EQ(kernel_write(f, "x", 1, &pos), -ETXTBSY);
		fput(f);
		flush_delayed_fput();

		// What the subsystem refuses at close is logged with the attribute's name.
		kc::rec.bin_write_result = -ENOSPC;
		std::string log = captured([&] {
			EXPECT_EQ(m.write("ktest/b/blob", "abc"), 3);
			flush_delayed_fput();
		});
		// The write itself has already answered 3, as the bytes were only buffered; the failure at
		// close (ENOSPC is 28) shows in the log alone.
		EXPECT_NE(log.find("configfs: write of 3 bytes to \"blob\" failed: -28"), std::string::npos) << log;
		kc::rec.bin_write_result = 0;
		EXPECT_EQ(m.rmdir("ktest/b"), 0);
	});
}

TEST(Configfs, TreeRules)
{
	run_in_task([] {
		configfs_mount m;
		ASSERT_EQ(m.mkdir("ktest/g1"), 0);
		// The default group is made along with g1, without a mkdir of its own, and is listed
		// beside the attribute.
		EXPECT_EQ(m.list("ktest/g1"), (std::vector<std::string>{"dflt", "desc"}));
		EXPECT_EQ(m.mkdir("ktest/g1/desc"), -EEXIST) << "an attribute has the name";
		EXPECT_EQ(m.mkdir("ktest/g1"), -EEXIST);
		ASSERT_EQ(m.mkdir("ktest/g1/dflt/x"), 0);
		EXPECT_EQ(m.rmdir("ktest/g1"), -ENOTEMPTY) << "the default group holds an item";
		// The refused rmdir may have marked part of the subtree before it met "x"; a mark left
		// behind would make later links and pins fail with -ENOENT.
		EXPECT_EQ(dropping_marks(m.entry("ktest/g1")), 0) << "every mark rolled back";
		EXPECT_EQ(m.rmdir("ktest/g1/dflt"), -EPERM) << "a default group";
		EXPECT_EQ(m.unlink("ktest/g1/dflt"), -EPERM) << "a directory";
		ASSERT_EQ(m.mkdir("ktest/item"), 0);
		EXPECT_EQ(m.mkdir("ktest/item/sub"), -EPERM) << "an item's type has no group operations";
		// 255 bytes is the longest name a directory entry may have; the name starts with 'n', so
		// make_child makes an item of it.
		EXPECT_EQ(m.mkdir("ktest/" + std::string(255, 'n')), 0);
		EXPECT_EQ(m.rmdir("ktest/" + std::string(255, 'n')), 0);
		EXPECT_EQ(m.mkdir("ktest/" + std::string(256, 'n')), -ENAMETOOLONG);
		EXPECT_EQ(m.rmdir("ktest/g1/dflt/x"), 0);
		EXPECT_EQ(m.rmdir("ktest/g1"), 0) << "after the item went";
		EXPECT_EQ(m.rmdir("ktest/item"), 0);
		// The four are the item with the long name, "x", g1 and "item". The default group is not
		// among them: it is part of g1's allocation and its type has no release.
		EXPECT_EQ(kc::rec.drop_item, 4);
		EXPECT_EQ(kc::rec.release, 4);
	});
}

TEST(Configfs, LinksAndPins)
{
	run_in_task([] {
		configfs_mount m;
		ASSERT_EQ(m.mkdir("ktest/g1"), 0);
		ASSERT_EQ(m.mkdir("ktest/g2"), 0);
		ASSERT_EQ(m.mkdir("ktest/g2/d"), 0);
		ASSERT_EQ(m.mkdir("ktest/item1"), 0);
		EXPECT_EQ(m.symlink("/", "ktest/g1/out"), -EPERM) << "outside configfs";
		// The target's superblock is compared before allow_link is asked, so the subsystem never
		// hears of this link.
		EXPECT_EQ(kc::rec.allow_link, 0);
		ASSERT_EQ(m.symlink("ktest/g2/d", "ktest/g1/l"), 0);
		// The link's directory ktest/g1 is two levels deep, giving "../../", followed by the
		// target's names from the root.
		EXPECT_EQ(m.readlink("ktest/g1/l"), "../../ktest/g2/d");
		ASSERT_EQ(m.symlink("ktest/item1", "ktest/g1/i"), 0);
		EXPECT_EQ(m.readlink("ktest/g1/i"), "../../ktest/item1");
		// The item is zeroed when made and nothing was written to it, hence "0".
		EXPECT_EQ(m.read("ktest/g1/i/value"), "0\n") << "the link leads to the item";
		EXPECT_EQ(m.rmdir("ktest/item1"), -EBUSY) << "a link points at it";
		// "d" was made by mkdir and still stands in g2, which is a different refusal from the
		// -EBUSY of a linked target.
		EXPECT_EQ(m.rmdir("ktest/g2"), -ENOTEMPTY);
		EXPECT_EQ(m.unlink("ktest/g1/i"), 0);
		EXPECT_EQ(kc::rec.drop_link, 1);
		EXPECT_EQ(m.rmdir("ktest/item1"), 0);

		// Pins from kernel code.
		struct config_item *d = m.item("ktest/g2/d");
		EXPECT_EQ(configfs_depend_item(&kc::subsys, d), 0);
		// The link to "d" goes first, so that the -EBUSY below can come from the pin alone.
		EXPECT_EQ(m.unlink("ktest/g1/l"), 0);
		EXPECT_EQ(m.rmdir("ktest/g2/d"), -EBUSY);
		configfs_undepend_item(d);
		// The same pin through the unlocked variant, which must block rmdir just as well.
		EXPECT_EQ(configfs_depend_item_unlocked(&kc::subsys, d), 0);
		EXPECT_EQ(m.rmdir("ktest/g2/d"), -EBUSY);
		configfs_undepend_item_unlocked(d);

		// An item being dropped cannot be pinned, nor one being created linked to.
		struct configfs_entry *sd = m.entry("ktest/g2/d");
		// The marks are set by hand to hold the item in a state that otherwise lasts only during a
		// rmdir or mkdir. Each is cleared again before the tree is used further.
		sd->type_bits |= CONFIGFS_ENT_DROPPING;
		EXPECT_EQ(configfs_depend_item(&kc::subsys, d), -ENOENT);
		sd->type_bits &= ~CONFIGFS_ENT_DROPPING;
		sd->type_bits |= CONFIGFS_ENT_CREATING;
		int drops = kc::rec.drop_link;
		EXPECT_EQ(m.symlink("ktest/g2/d", "ktest/g1/l"), -ENOENT);
		// allow_link had already agreed when create_link found the mark, so configfs_symlink calls
		// drop_link to keep the subsystem's count even.
		EXPECT_EQ(kc::rec.drop_link, drops + 1) << "the allowed link is dropped again";
		sd->type_bits &= ~CONFIGFS_ENT_CREATING;
		EXPECT_EQ(m.rmdir("ktest/g2/d"), 0);
		EXPECT_EQ(m.rmdir("ktest/g2"), 0);
		EXPECT_EQ(m.rmdir("ktest/g1"), 0);
	});
}

// A link's text that, with its NUL, needs more than a page. From ktest/g1 the text is
// "../../" and the target's path from the root: targets of 4089 and 4090 bytes.
TEST(Configfs, LinkTextLongerThanAPage)
{
	run_in_task([] {
		configfs_mount m;
		std::string deep = "ktest";
		std::vector<std::string> made;
		for (int i = 0; i < 15; i++) {
			// Each name is 1 + 254 = 255 characters, the longest allowed, and starts with 'g' so
			// that it becomes a group able to hold the next. With its slash each level adds 256
			// bytes: 5 + 15 * 256 = 3845.
			deep += "/g" + std::string(254, (char)('a' + i));
			ASSERT_EQ(m.mkdir(deep), 0) << i;
			made.push_back(deep);
		}
		// 3845 + 2 + 242 = 4089. With "../../" and the NUL that is 4089 + 6 + 1 = 4096, exactly a
		// page; one more character makes 4097.
		std::string fits = deep + "/g" + std::string(242, 'z'), too_long = deep + "/g" + std::string(243, 'z');
		ASSERT_EQ(fits.size(), 4089u);
		ASSERT_EQ(too_long.size(), 4090u);
		ASSERT_EQ(m.mkdir(fits), 0);
		ASSERT_EQ(m.mkdir(too_long), 0);
		ASSERT_EQ(m.mkdir("ktest/g1"), 0);
		int drops = kc::rec.drop_link;
		EXPECT_EQ(m.symlink(too_long, "ktest/g1/l"), -ENAMETOOLONG);
		EXPECT_EQ(kc::rec.drop_link, drops + 1) << "the allowed link is dropped again";
		// The same link name is used again, which works only if the failed attempt left no entry
		// behind.
		ASSERT_EQ(m.symlink(fits, "ktest/g1/l"), 0);
		struct path p;
		// Without LOOKUP_FOLLOW the lookup stops at the link itself, whose stored text is wanted
		// here.
		ASSERT_EQ(vfs_path_lookup(m.mnt->mnt_root, m.mnt, "ktest/g1/l", 0, &p), 0);
		EXPECT_EQ(std::string(d_inode(p.dentry)->i_link), "../../" + fits);
		path_put(&p);
		// The link has to go before its target, which cannot be removed while linked.
		EXPECT_EQ(m.unlink("ktest/g1/l"), 0);
		EXPECT_EQ(m.rmdir("ktest/g1"), 0);
		EXPECT_EQ(m.rmdir(fits), 0);
		EXPECT_EQ(m.rmdir(too_long), 0);
		// Deepest first, since a group that still holds another cannot be removed.
		for (int i = 14; i >= 0; i--)
			ASSERT_EQ(m.rmdir(made[(size_t)i]), 0) << i;
	});
}

TEST(Configfs, RegistrationMessages)
{
	run_in_task([] {
		configfs_mount m;
		// A group below a subsystem, registered and unregistered from kernel code: quiet.
		struct config_group *g = configfs_register_default_group(&kc::subsys.su_group, "kgroup", &kc::dflt_type);
		ASSERT_FALSE(IS_ERR(g));
		// The subsystem's type has no attributes, so the new group is all there is to list.
		EXPECT_EQ(m.list("ktest"), (std::vector<std::string>{"kgroup"}));
		std::string log = captured([&] { configfs_unregister_default_group(g); });
		EXPECT_EQ(log, "");
		EXPECT_EQ(m.list("ktest"), (std::vector<std::string>{}));

		// A group that is no subsystem.
		ASSERT_EQ(m.mkdir("ktest/g1"), 0);
		struct configfs_subsystem fake;
		// The copy carries g1's links into the tree, which place it below "ktest" and not among
		// the subsystems.
		fake.su_group = *to_config_group(m.item("ktest/g1"));
		log = captured([&] { configfs_unregister_subsystem(&fake); });
		EXPECT_EQ(log, "configfs: Tried to unregister non-subsystem!\n");
		// g1 itself must have come through the refused call unharmed.
		ASSERT_EQ(m.rmdir("ktest/g1"), 0);
	});
}

// Registers and mounts by hand because configfs_mount's destructor expects unregistering to log
// nothing, while here the message is the point.
TEST(Configfs, NonEmptySubsystemIsRemovedAnyway)
{
	run_in_task([] {
		configfs_up();
		kc::rec = {};
		ASSERT_EQ(kc::register_ktest(), 0);
		{
			kernel_mount km("configfs");
			ASSERT_NE(km.mnt, nullptr);
			vfs_test::mount_paths mp;
			mp.mnt = km.mnt;
			struct path parent;
			ASSERT_EQ(vfs_path_lookup(km.mnt->mnt_root, km.mnt, "ktest", 0, &parent), 0);
			inode_lock(d_inode(parent.dentry));
			struct dentry *d = lookup_one_len("x", parent.dentry, 1);
			EXPECT_EQ(vfs_mkdir(d_inode(parent.dentry), d, 0755), 0);
			dput(d);
			inode_unlock(d_inode(parent.dentry));
			path_put(&parent);
			std::string log = captured([] { configfs_unregister_subsystem(&kc::subsys); });
			EXPECT_EQ(log, "configfs: Tried to unregister non-empty subsystem!\n");
			// The message is a complaint and not a refusal: the subsystem is gone from the root
			// although "x" was never removed.
			EXPECT_EQ(mp.list(""), (std::vector<std::string>{}));
		}
	});
}

TEST(Configfs, ListingAndSeeking)
{
	run_in_task([] {
		configfs_mount m;
		for (const char *n : {"a", "b", "c"})
			ASSERT_EQ(m.mkdir(std::string("ktest/") + n), 0);
		// New entries go to the head of the list.
		EXPECT_EQ(m.list("ktest"), (std::vector<std::string>{"c", "b", "a"}));
		struct file *f = m.open("ktest", O_RDONLY | O_DIRECTORY);
		ASSERT_FALSE(IS_ERR(f));
		// Holds the context as a member, so the callback can get from the ctx it is given back to
		// names with container_of.
		struct collect {
			struct dir_context ctx;
			std::vector<std::string> names;
		} c;
		c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type) -> int {
			container_of(ctx, struct collect, ctx)->names.push_back(std::string(name, (size_t)len) + "@" +
									       std::to_string(pos));
			return 0;
		};
		// Positions 0 and 1 are "." and "..", and the children start at 2, so 3 skips "c" and
		// resumes at "b".
		EXPECT_EQ(vfs_llseek(f, 3, SEEK_SET), 3);
		EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
		EXPECT_EQ(c.names, (std::vector<std::string>{"b@3", "a@4"})) << "resumes after the first child";
		c.names.clear();
		EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
		EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
		EXPECT_EQ(c.names, (std::vector<std::string>{".@0", "..@1", "c@2", "b@3", "a@4"}));
		// The full listing left the position at 5, one past "a", so one back is 4.
		EXPECT_EQ(vfs_llseek(f, -1, SEEK_CUR), 4);
		// 4 - 10 is below zero and refused. SEEK_END is refused too, even with offset 0.
		EXPECT_EQ(vfs_llseek(f, -10, SEEK_CUR), -EINVAL);
		EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
		fput(f);
		for (const char *n : {"a", "b", "c"})
			ASSERT_EQ(m.rmdir(std::string("ktest/") + n), 0);
	});
}

TEST(Configfs, StatfsAndSavedAttributes)
{
	run_in_task([] {
		configfs_mount m;
		struct kstatfs st = {};
		struct path root = {m.mnt, m.mnt->mnt_root};
		ASSERT_EQ(vfs_statfs(&root, &st), 0);
		EXPECT_EQ(st.f_type, 0x62656570);
		EXPECT_EQ(st.f_bsize, 4096);

		ASSERT_EQ(m.mkdir("ktest/i"), 0);
		struct path p;
		ASSERT_EQ(vfs_path_lookup(m.mnt->mnt_root, m.mnt, "ktest/i/value", 0, &p), 0);
		EXPECT_EQ(d_inode(p.dentry)->i_mode, S_IFREG | 0644);
		struct iattr ia = {};
		// Only the mode is marked valid, so the other fields of ia are ignored.
		ia.ia_valid = ATTR_MODE;
		ia.ia_mode = S_IFREG | 0600;
		// notify_change must be called with the inode locked.
		inode_lock(d_inode(p.dentry));
		EXPECT_EQ(notify_change(p.dentry, &ia, nullptr), 0);
		inode_unlock(d_inode(p.dentry));
		// Saved before path_put, after which the inode may no longer exist.
		unsigned long old_ino = d_inode(p.dentry)->i_ino;
		path_put(&p);
		// The attribute's dentry and inode go at their last use; a new one keeps the mode.
		ASSERT_EQ(vfs_path_lookup(m.mnt->mnt_root, m.mnt, "ktest/i/value", 0, &p), 0);
		EXPECT_NE(d_inode(p.dentry)->i_ino, old_ino) << "a new inode";
		// The first inode is gone, so the changed mode must have been kept with the configfs
		// entry; the attribute's declared 0644 would show if it were not.
		EXPECT_EQ(d_inode(p.dentry)->i_mode, S_IFREG | 0600);
		path_put(&p);
		EXPECT_EQ(m.rmdir("ktest/i"), 0);
	});
}

} // namespace
