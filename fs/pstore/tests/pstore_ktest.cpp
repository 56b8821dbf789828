// The persistent store across a warm reset, in two boots of one run. With nothing stored
// yet, the suite writes through the front ends (the console, usr/pmsg_write.c on
// /dev/pmsg0) and panics; after the reset it finds the records of the first boot as files,
// checks them, deletes one and mounts again. "ktest.pstore_mode=1" ends the first boot in
// an oops instead (a NULL dereference, which panics after its own dump);
// "ktest.pstore_mode=2" is a single boot over a region the boot loader filled with a
// pattern, where nothing may show.
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kdev_t.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/ktest.h>
#include <ombri/namei.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

#include "../../tests/exec_program.h"
#include "../../tests/kernel_mkdir.h"
#include "../../tests/kernel_mount.h"
#include "../../../usr/pmsg_write_slots.h"

KTEST_INCBIN(pmsg_write_a64, OMBRI_USR_DIR "/pmsg_write.a64.exec");

namespace {

constexpr size_t kText = 32768;
enum { MODE_PANIC = 0, MODE_OOPS = 1, MODE_EMPTY = 2 };

unsigned long long mode()
{
	return ktest_param_ull("ktest.pstore_mode", MODE_PANIC);
}

struct names {
	struct dir_context ctx;
	char list[512];
	size_t used;
};

int collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
	auto *n = container_of(ctx, struct names, ctx);
	if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
		return 0;
	if (n->used + (size_t)len + 2 > sizeof(n->list))
		return -ENOSPC;
	memcpy(n->list + n->used, name, (size_t)len);
	n->used += (size_t)len;
	n->list[n->used++] = ' ';
	n->list[n->used] = 0;
	return 0;
}

// The names a directory of the mount holds, each followed by a blank, in its order.
bool list_dir(struct kernel_mount &m, struct names *n)
{
	n->ctx = {collect, 0};
	n->used = 0;
	n->list[0] = 0;
	struct file *dir = file_open_root(m.mnt->mnt_root, m.mnt, "", O_RDONLY | O_DIRECTORY, 0);
	if (IS_ERR(dir))
		return false;
	int err = iterate_dir(dir, &n->ctx);
	fput(dir);
	return !err;
}

bool has_name(const struct names *n, const char *name)
{
	char word[80];
	snprintf(word, sizeof(word), "%s ", name);
	for (const char *p = strstr(n->list, word); p; p = strstr(p + 1, word))
		if (p == n->list || p[-1] == ' ')
			return true;
	return false;
}

size_t name_count(const struct names *n)
{
	size_t words = 0;
	for (size_t i = 0; i < n->used; i++)
		words += n->list[i] == ' ';
	return words;
}

bool ends_with(const char *text, long len, const char *tail)
{
	long t = (long)strlen(tail);
	return len >= t && !memcmp(text + len - t, tail, (size_t)t);
}

// /dev/pmsg0, made from the number its class device shows.
int make_pmsg_node(struct ktest *t)
{
	kernel_mount sys("sysfs");
	if (!sys.mnt)
		return -ENODEV;
	char dev[32];
	long n = sys.read("class/pmsg/pmsg0/dev", dev, sizeof(dev));
	KTEST_EXPECT(t, n > 0);
	if (n <= 0)
		return (int)n;
	char *colon = strchr(dev, ':');
	if (!colon)
		return -EINVAL;
	*colon = 0;
	char *nl = strchr(colon + 1, '\n');
	if (nl)
		*nl = 0;
	unsigned int major, minor;
	if (kstrtouint(dev, 10, &major) || kstrtouint(colon + 1, 10, &minor))
		return -EINVAL;
	struct dentry *devdir = root_dir("dev");
	inode_lock(d_inode(devdir));
	struct dentry *d = lookup_one_len("pmsg0", devdir, 5);
	int err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
	if (!err) {
		if (d_really_is_negative(d))
			err = vfs_mknod(d_inode(devdir), d, S_IFCHR | 0220, MKDEV(major, minor));
		dput(d);
	}
	inode_unlock(d_inode(devdir));
	dput(devdir);
	return err;
}

void first_boot(struct ktest *t)
{
	pr_info("pstore ktest: first boot, writing through the front ends\n");
	KTEST_EXPECT_EQ(t, make_pmsg_node(t), 0);
	exec_program::results res;
	int status = exec_program::run_image(&res, "/pmsg_write", pmsg_write_a64, pmsg_write_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT(t, res.slot(P_OPEN) >= 0);
	KTEST_EXPECT_EQ(t, res.slot(P_WRITE), (s64)strlen(PMSG_CHECK_TEXT));
	KTEST_EXPECT_EQ(t, res.slot(P_EMPTY), 0);
	if (t->failures)
		return;
	if (mode() == MODE_OOPS) {
		int *volatile nowhere = nullptr;
		*nowhere = 1;
	}
	panic("ktest pstore");
}

// After an oops that panicked: two dumps, the oops's in zone 0 and the panic's in zone 1.
void after_oops(struct ktest *t, kernel_mount &m, char *text)
{
	struct names n;
	KTEST_EXPECT(t, list_dir(m, &n));
	pr_info("pstore ktest: second boot after an oops, records: %s\n", n.list);
	long len = m.read("dmesg-ramoops-0", text, kText);
	KTEST_EXPECT(t, len > 0 && !strncmp(text, "Oops#1 Part1\n", 13));
	len = m.read("dmesg-ramoops-1", text, kText);
	KTEST_EXPECT(t, len > 0 && !strncmp(text, "Panic#2 Part1\n", 14));
	KTEST_EXPECT(t, len > 0 && strstr(text, "Kernel panic - not syncing") != nullptr);
}

void second_boot(struct ktest *t, kernel_mount &m, char *text)
{
	struct names n;
	KTEST_EXPECT(t, list_dir(m, &n));
	pr_info("pstore ktest: second boot, records: %s\n", n.list);
	KTEST_EXPECT_EQ(t, name_count(&n), (size_t)3);
	KTEST_EXPECT(t, has_name(&n, "console-ramoops-0"));
	KTEST_EXPECT(t, has_name(&n, "dmesg-ramoops-0"));
	KTEST_EXPECT(t, has_name(&n, "pmsg-ramoops-0"));
	KTEST_EXPECT_EQ(t, m.mnt->mnt_root->d_inode->i_mode, (umode_t)(S_IFDIR | 0750));

	long len = m.read("dmesg-ramoops-0", text, kText);
	KTEST_EXPECT(t, len > 0);
	if (len > 0) {
		KTEST_EXPECT(t, !strncmp(text, "Panic#1 Part1\n", 14));
		// The line behind its syslog priority and time stamp.
		const char *line = strstr(text, "Kernel panic - not syncing: ktest pstore");
		KTEST_EXPECT(t, line != nullptr);
		if (line) {
			const char *start = line;
			while (start > text && start[-1] != '\n')
				start--;
			KTEST_EXPECT(t, start[0] == '<' && strstr(start, "] ") && strstr(start, "] ") < line);
		}
		KTEST_EXPECT(t, ends_with(text, len, "\nNo errors detected\n"));
	}
	struct path p;
	if (!vfs_path_lookup(m.mnt->mnt_root, m.mnt, "dmesg-ramoops-0", 0, &p)) {
		struct inode *inode = p.dentry->d_inode;
		KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)(S_IFREG | 0444));
		// The panic's wall time: after the machine's clock base, before now.
		struct timespec64 now;
		ktime_get_real_ts64(&now);
		long long base = (long long)ktest_param_ull("ktest.rtc_base", 0);
		KTEST_EXPECT(t, inode->i_mtime.tv_sec >= base && inode->i_mtime.tv_sec <= now.tv_sec);
		pr_info("pstore ktest: dump time %lld, clock base %lld, now %lld\n", (long long)inode->i_mtime.tv_sec,
			base, (long long)now.tv_sec);
		path_put(&p);
	}

	len = m.read("console-ramoops-0", text, kText);
	KTEST_EXPECT(t, len > 0 && strstr(text, "ramoops: using 0x100000@0x") != nullptr);
	KTEST_EXPECT(t, len > 0 && strstr(text, "pstore ktest: first boot") != nullptr);

	len = m.read("pmsg-ramoops-0", text, kText);
	KTEST_EXPECT(t, len > 0 && !strcmp(text, PMSG_CHECK_TEXT "\nNo errors detected\n"));

	struct dentry *root = m.mnt->mnt_root;
	inode_lock(d_inode(root));
	struct dentry *d = lookup_one_len("pmsg-ramoops-0", root, 14);
	KTEST_EXPECT(t, !IS_ERR(d));
	if (!IS_ERR(d)) {
		KTEST_EXPECT_EQ(t, vfs_unlink(d_inode(root), d, nullptr), 0);
		dput(d);
	}
	inode_unlock(d_inode(root));
}

void records_survive_a_warm_reset(struct ktest *t)
{
	char *text = static_cast<char *>(kmalloc(kText, GFP_KERNEL));
	KTEST_EXPECT(t, text != nullptr);
	if (!text)
		return;
	{
		kernel_mount sys("sysfs");
		struct path p = {};
		KTEST_EXPECT(t, sys.mnt && !vfs_path_lookup(sys.mnt->mnt_root, sys.mnt, "fs/pstore", 0, &p));
		if (sys.mnt && !IS_ERR_OR_NULL(p.dentry)) {
			KTEST_EXPECT(t, d_is_dir(p.dentry));
			path_put(&p);
		}
	}
	bool stored;
	{
		kernel_mount m("pstore");
		KTEST_EXPECT(t, m.mnt != nullptr);
		if (!m.mnt) {
			kfree(text);
			return;
		}
		struct names n;
		stored = list_dir(m, &n) && n.used;
		if (mode() == MODE_EMPTY) {
			// Every zone was reset or read as empty: nothing to show.
			pr_info("pstore ktest: records over a filled region: '%s'\n", n.list);
			KTEST_EXPECT(t, !stored);
			kfree(text);
			return;
		}
		if (stored && mode() == MODE_OOPS) {
			after_oops(t, m, text);
			kfree(text);
			return;
		}
		if (stored)
			second_boot(t, m, text);
	}
	if (!stored) {
		kfree(text);
		first_boot(t);
		return;
	}
	// Mounted again: the deleted record is gone from the backend, the others remain.
	kernel_mount again("pstore");
	struct names n;
	KTEST_EXPECT(t, again.mnt && list_dir(again, &n));
	pr_info("pstore ktest: after the deletion: %s\n", n.list);
	KTEST_EXPECT_EQ(t, name_count(&n), (size_t)2);
	KTEST_EXPECT(t, !has_name(&n, "pmsg-ramoops-0"));
	KTEST_EXPECT(t, has_name(&n, "dmesg-ramoops-0"));
	KTEST_EXPECT(t, has_name(&n, "console-ramoops-0"));
	kfree(text);
}

const struct ktest_case pstore_cases[] = {
	KTEST_CASE(records_survive_a_warm_reset),
	{},
};

} // namespace

KTEST_SUITE(pstore, pstore_cases);
