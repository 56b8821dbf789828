// The device-tree view of the booted tree, read through an internal sysfs mount as user
// space would read it. The suite prints every directory and file of
// /sys/firmware/devicetree/base ("dtview:" lines); the runner's check rebuilds the directory
// from them and compares what dtc makes of it with the blob it booted.
#include "../../../fs/tests/kernel_mount.h"

#include <asm/page.h>
#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernfs.h>
#include <ombri/ktest.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/of.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

// The names a directory lists, each followed by its type byte and a NUL, in one page.
struct listing {
	struct dir_context ctx;
	char *buf;
	size_t used;
	bool overflow;
};

int collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned type)
{
	auto *l = container_of(ctx, struct listing, ctx);
	if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
		return 0;
	if (l->used + (size_t)len + 2 > PAGE_SIZE) {
		l->overflow = true;
		return -ENOSPC;
	}
	memcpy(l->buf + l->used, name, (size_t)len);
	l->buf[l->used + (size_t)len] = (char)type;
	l->buf[l->used + (size_t)len + 1] = 0;
	l->used += (size_t)len + 2;
	return 0;
}

constexpr size_t kHexPiece = 48;

// One file's bytes as hexadecimal lines; an empty file as "-".
void print_file(struct ktest *t, struct file *f, const char *path)
{
	char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	KTEST_EXPECT(t, buf != NULL);
	if (!buf)
		return;
	loff_t pos = 0;
	bool any = false;
	for (;;) {
		ssize_t n = kernel_read(f, buf, kHexPiece, &pos);
		KTEST_EXPECT(t, n >= 0);
		if (n <= 0)
			break;
		char hex[2 * kHexPiece + 1];
		for (ssize_t i = 0; i < n; i++)
			snprintf(hex + 2 * i, 3, "%02x", (u8)buf[i]);
		pr_info("dtview: file %s %s\n", path, hex);
		any = true;
	}
	if (!any)
		pr_info("dtview: file %s -\n", path);
	kfree(buf);
}

// Every entry below path, directories before what they hold; the number of files seen.
int dump_dir(struct ktest *t, struct vfsmount *mnt, const char *path, int depth)
{
	KTEST_EXPECT(t, depth < 16);
	if (depth >= 16)
		return 0;
	struct file *dir = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY | O_DIRECTORY, 0);
	KTEST_EXPECT(t, !IS_ERR(dir));
	if (IS_ERR(dir))
		return 0;
	pr_info("dtview: dir %s\n", path);
	struct listing l = {{collect, 0}, static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL)), 0, false};
	KTEST_EXPECT(t, l.buf != NULL);
	int files = 0;
	if (l.buf) {
		KTEST_EXPECT_EQ(t, iterate_dir(dir, &l.ctx), 0);
		KTEST_EXPECT(t, !l.overflow);
	}
	fput(dir);
	char *child = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	KTEST_EXPECT(t, child != NULL);
	for (size_t at = 0; l.buf && child && at < l.used;) {
		const char *name = l.buf + at;
		size_t len = strlen(name);
		unsigned type = (u8)name[len - 1];
		char own[256];
		snprintf(own, sizeof(own), "%.*s", (int)len - 1, name);
		snprintf(child, PATH_MAX, "%s/%s", path, own);
		at += len + 1;
		if (type == DT_DIR) {
			files += dump_dir(t, mnt, child, depth + 1);
			continue;
		}
		struct file *f = file_open_root(mnt->mnt_root, mnt, child, O_RDONLY, 0);
		KTEST_EXPECT(t, !IS_ERR(f));
		if (IS_ERR(f))
			continue;
		print_file(t, f, child);
		fput(f);
		files++;
	}
	kfree(child);
	kfree(l.buf);
	return files;
}

void view_lists_the_booted_tree(struct ktest *t)
{
	KTEST_EXPECT(t, of_root != NULL && of_devicetree_kset != NULL);
	KTEST_EXPECT(t, of_node_sysfs_attached(of_root));
	kernel_mount sys("sysfs");
	struct vfsmount *mnt = sys.mnt;
	KTEST_EXPECT(t, mnt != NULL);
	if (!mnt)
		return;
	int files = dump_dir(t, mnt, "firmware/devicetree/base", 0);
	pr_info("dtview: end %d\n", files);
	KTEST_EXPECT(t, files > 20);

	// The root's compatible file holds the property's bytes, separators and all.
	int len = 0;
	const char *compat = static_cast<const char *>(of_get_property(of_root, "compatible", &len));
	struct file *f = file_open_root(mnt->mnt_root, mnt, "firmware/devicetree/base/compatible", O_RDONLY, 0);
	KTEST_EXPECT(t, compat != NULL && !IS_ERR(f));
	if (compat && !IS_ERR(f)) {
		char buf[128];
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), len);
		KTEST_EXPECT(t, len <= (int)sizeof(buf) && !memcmp(buf, compat, (size_t)len));
		KTEST_EXPECT_EQ(t, file_inode(f)->i_size, len);
		KTEST_EXPECT_EQ(t, file_inode(f)->i_mode & 0777, 0444);
	}
	if (!IS_ERR(f))
		fput(f);
}

void proc_link_names_the_view(struct ktest *t)
{
	kernel_mount proc("proc");
	struct vfsmount *mnt = proc.mnt;
	KTEST_EXPECT(t, mnt != NULL);
	if (!mnt)
		return;
	struct path p;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, "device-tree", 0, &p);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		struct inode *inode = d_inode(p.dentry);
		KTEST_EXPECT(t, S_ISLNK(inode->i_mode));
		DEFINE_DELAYED_CALL(done);
		const char *target = inode->i_op->get_link(p.dentry, inode, &done);
		KTEST_EXPECT(t, !IS_ERR_OR_NULL(target) && !strcmp(target, "/sys/firmware/devicetree/base"));
		do_delayed_call(&done);
		path_put(&p);
	}
}

const struct ktest_case of_sysfs_cases[] = {
	KTEST_CASE(view_lists_the_booted_tree),
	KTEST_CASE(proc_link_names_the_view),
	{},
};

} // namespace

KTEST_SUITE(of_sysfs, of_sysfs_cases);
