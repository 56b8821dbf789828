// Configfs and directory cookies from user programs of both ABIs: usr/configfs_calls.c
// mounts configfs, makes an item of the suite's "ktest" subsystem, uses its attributes
// and links to it; then turns a cookie the suite made for "/dev" back into its name.
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/sections.h>
#include <ombri/dcache.h>
#include <ombri/dcookies.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#include "../../tests/exec_program.h"
#include "../../tests/kernel_mount.h"
#include "../../../usr/configfs_calls_slots.h"
#include "ktest_subsys.h"

// Embeds the built program in the test image; the name gives the start symbol and the same name
// with "_end" the end, which run() passes on as the bounds.
KTEST_INCBIN(configfs_calls_a64, OMBRI_USR_DIR "/configfs_calls.a64.exec");
KTEST_INCBIN(configfs_calls_a32, OMBRI_USR_DIR "/configfs_calls.a32.exec");

namespace kc = ktest_configfs;

namespace {

// Shared by every case: run() overwrites it, and text_is() and the slot checks read it, so results
// must be checked before the next run.
exec_program::results last;

// The u64 selects the program's part: configfs_calls passes 0 for the configfs calls,
// dcookie_calls passes the cookie to look up, which is why that cookie must not be 0.
int run(bool aarch32, u64 mode)
{
	return aarch32 ? exec_program::run_image(&last, "/configfs_calls.a32", configfs_calls_a32, configfs_calls_a32_end, mode)
		       : exec_program::run_image(&last, "/configfs_calls.a64", configfs_calls_a64, configfs_calls_a64_end, mode);
}

// The group the program leaves behind, removed through the kernel's own mount.
int remove_group(const char *name)
{
	kernel_mount km("configfs");
	if (!km.mnt)
		return -ENODEV;
	struct path parent;
	int err = vfs_path_lookup(km.mnt->mnt_root, km.mnt, "ktest", 0, &parent);
	if (err)
		return err;
	// The parent's lock covers both the lookup and the removal, so the name cannot change hands
	// between them.
	inode_lock_nested(d_inode(parent.dentry), I_MUTEX_PARENT);
	struct dentry *d = lookup_one_len(name, parent.dentry, (int)strlen(name));
	// A name that does not exist still yields a dentry, one without an inode; it becomes -ENOENT
	// here instead of reaching vfs_rmdir.
	err = IS_ERR(d) ? (int)PTR_ERR(d) : d_inode(d) ? vfs_rmdir(d_inode(parent.dentry), d) : -ENOENT;
	if (!IS_ERR(d))
		dput(d);
	inode_unlock(d_inode(parent.dentry));
	path_put(&parent);
	return err;
}

// The length is compared first and as a signed number, so an error such as -2 in the slot fails
// here and no bytes are compared.
bool text_is(unsigned off, s64 len, const char *want)
{
	size_t n = strlen(want);
	return len == (s64)n && !memcmp(last.bytes + off, want, n);
}

void configfs_calls(struct ktest *t, bool aarch32)
{
	if (aarch32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	// The counters are shared by both ABIs' cases, and the exact counts below hold only from zero.
	kc::rec = {};
	int err = kc::register_ktest();
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return;
	int status = run(aarch32, 0);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(C_DONE), 1);
	KTEST_EXPECT_EQ(t, last.slot(C_MOUNT_CONFIGFS), 0);
	KTEST_EXPECT_EQ(t, last.slot(C_MKDIR_ITEM), 0);
	// Each mode is the file type and the permissions: 040000 for a directory with 0755, and below
	// it 0100000 for a regular file with the mode its attribute declares.
	KTEST_EXPECT_EQ(t, last.slot(C_ITEM_MODE), 040755);
	KTEST_EXPECT_EQ(t, last.slot(C_MODE_VALUE), 0100644);
	KTEST_EXPECT_EQ(t, last.slot(C_MODE_RO), 0100444);
	KTEST_EXPECT_EQ(t, last.slot(C_MODE_PICKY), 0100600);
	KTEST_EXPECT_EQ(t, last.slot(C_MODE_BIG), 0100400);
	KTEST_EXPECT_EQ(t, last.slot(C_MODE_BLOB), 0100644);
	KTEST_EXPECT_EQ(t, last.slot(C_MODE_CAPPED), 0100644);
	KTEST_EXPECT_EQ(t, last.slot(C_WRITE_VALUE), 3);
	KTEST_EXPECT(t, text_is(C_TEXT_OFF, last.slot(C_READ_VALUE), "42\n"));
	KTEST_EXPECT_EQ(t, last.slot(C_WRITE_REFUSED), -EINVAL);
	KTEST_EXPECT_EQ(t, last.slot(C_MKDIR_GROUP), 0);
	KTEST_EXPECT_EQ(t, last.slot(C_SYMLINK), 0);
	// The link's directory is two levels below the root, so the text is two "../" and then the
	// target's names: 6 + 11 = 17 bytes.
	KTEST_EXPECT(t, text_is(C_LINK_OFF, last.slot(C_READLINK), "../../ktest/item1"));
	KTEST_EXPECT_EQ(t, last.slot(C_RMDIR_LINKED), -EBUSY);
	KTEST_EXPECT_EQ(t, last.slot(C_UNLINK), 0);
	KTEST_EXPECT_EQ(t, last.slot(C_RMDIR_ITEM), 0);
	KTEST_EXPECT_EQ(t, last.slot(C_UMOUNT), 0);
	// These counts are taken before remove_group, whose rmdir would raise drop_item and release to
	// 2.
	KTEST_EXPECT_EQ(t, kc::rec.allow_link, 1);
	KTEST_EXPECT_EQ(t, kc::rec.drop_link, 1);
	KTEST_EXPECT_EQ(t, kc::rec.drop_item, 1);
	KTEST_EXPECT_EQ(t, kc::rec.release, 1);
	// The group must go before the subsystem does: unregistering with a child left behind logs a
	// complaint.
	KTEST_EXPECT_EQ(t, remove_group("g1"), 0);
	configfs_unregister_subsystem(&kc::subsys);
}

void dcookie_calls(struct ktest *t, bool aarch32)
{
	if (aarch32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	// The registration spans both making the cookie and the program's lookup of it; the early
	// return below has to give it back as well.
	struct dcookie_user *user = dcookie_register();
	KTEST_EXPECT(t, user != nullptr);
	if (!user)
		return;
	struct path dev;
	int err = kern_path("/dev", LOOKUP_FOLLOW, &dev);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		dcookie_unregister(user);
		return;
	}
	unsigned long cookie = 0;
	KTEST_EXPECT_EQ(t, get_dcookie(&dev, &cookie), 0);
	// The number tells user space nothing of where the kernel keeps its objects.
	KTEST_EXPECT(t, cookie != 0);
	KTEST_EXPECT(t, cookie < PAGE_OFFSET);
	KTEST_EXPECT(t, cookie != (unsigned long)dev.dentry);
	struct kernel_text_bounds text = arch_kernel_text();
	KTEST_EXPECT(t, cookie < text.start || cookie >= text.end);
	path_put(&dev);

	int status = run(aarch32, cookie);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(C_DONE), 1);
	// The length counts the NUL: four characters of "/dev" and one more, both checked below.
	KTEST_EXPECT_EQ(t, last.slot(C_COOKIE_LEN), 5);
	KTEST_EXPECT(t, text_is(C_NAME_OFF, 4, "/dev"));
	KTEST_EXPECT_EQ(t, last.bytes[C_NAME_OFF + 4], 0);
	KTEST_EXPECT_EQ(t, last.slot(C_COOKIE_SHORT), -ERANGE);
	KTEST_EXPECT_EQ(t, last.slot(C_COOKIE_SWAPPED), -EINVAL);
	dcookie_unregister(user);
}

void configfs_calls_64(struct ktest *t) { configfs_calls(t, false); }
void configfs_calls_32(struct ktest *t) { configfs_calls(t, true); }
void dcookie_calls_64(struct ktest *t) { dcookie_calls(t, false); }
void dcookie_calls_32(struct ktest *t) { dcookie_calls(t, true); }

// The empty entry ends the table.
struct ktest_case configfs_calls_cases[] = {
	KTEST_CASE(configfs_calls_64),
	KTEST_CASE(configfs_calls_32),
	KTEST_CASE(dcookie_calls_64),
	KTEST_CASE(dcookie_calls_32),
	{},
};

} // namespace

KTEST_SUITE(configfs_calls, configfs_calls_cases);
