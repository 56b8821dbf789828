// What the rootfs step made of the region the runner placed, read back once the initcalls
// have run. ktest.initramfs says what the region was: "tree" (an archive of
// init/tests/initramfs_tree.list, by the real cpio, compressed or not), "tree+extra" (that,
// zero padding, and a plain archive of one more file), or "initrd" (no archive: it must be
// kept whole as /initrd.image; the run passes "retain_initrd" so the region can be compared).
#include <asm/memory.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/namei.h>
#include <ombri/of_fdt.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <uapi/ombri/fcntl.h>

namespace {

constexpr char kBody[] = "a program body\n";

bool stat_of(const char *name, struct kstat *st, bool follow = false)
{
	struct path p;
	if (kern_path(name, follow ? LOOKUP_FOLLOW : 0, &p))
		return false;
	int err = vfs_getattr(&p, st, STATX_BASIC_STATS, AT_SYMLINK_NOFOLLOW);
	path_put(&p);
	return !err;
}

// Reads up to len bytes of a file; how many, or an error.
long read_whole(const char *name, char *buf, size_t len)
{
	struct file *f = filp_open(name, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	long total = 0;
	for (;;) {
		ssize_t n = kernel_read(f, buf + total, len - (size_t)total, &pos);
		if (n <= 0) {
			if (n < 0)
				total = n;
			break;
		}
		total += n;
		if ((size_t)total == len)
			break;
	}
	fput(f);
	return total;
}

void check_tree(struct ktest *t)
{
	// Three names of one inode, each with the whole body.
	struct kstat first;
	KTEST_EXPECT(t, stat_of("/bin/prog", &first));
	static const char *const names[] = {"/bin/prog", "/bin/prog2", "/bin/prog3"};
	for (const char *name : names) {
		struct kstat st;
		if (!stat_of(name, &st)) {
			ktest_fail(t, __FILE__, __LINE__, "%s is missing", name);
			continue;
		}
		KTEST_EXPECT_EQ(t, st.ino, first.ino);
		KTEST_EXPECT_EQ(t, st.nlink, 3u);
		KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFREG | 0755));
		char buf[64] = {};
		KTEST_EXPECT_EQ(t, read_whole(name, buf, sizeof(buf) - 1), (long)sizeof(kBody) - 1);
		KTEST_EXPECT(t, !strcmp(buf, kBody));
	}
	struct kstat st;
	KTEST_EXPECT(t, stat_of("/bin/sh", &st) && S_ISLNK(st.mode));
	KTEST_EXPECT(t, stat_of("/dev/null", &st) && S_ISCHR(st.mode) && st.rdev == MKDEV(1ul, 3ul));
	KTEST_EXPECT(t, stat_of("/dev/kmsg", &st) && S_ISCHR(st.mode) && (st.mode & 07777) == 0644);
	// The built-in archive came first.
	KTEST_EXPECT(t, stat_of("/root", &st) && S_ISDIR(st.mode) && (st.mode & 07777) == 0700);
	KTEST_EXPECT(t, stat_of("/dev/console", &st) && S_ISCHR(st.mode) && st.rdev == MKDEV(5ul, 1ul));
}

void rootfs_holds_the_region(struct ktest *t)
{
	char what[32];
	if (!ktest_param("ktest.initramfs", what, sizeof(what))) {
		ktest_fail(t, __FILE__, __LINE__, "no ktest.initramfs=");
		return;
	}
	struct kstat st;
	if (!strcmp(what, "initrd")) {
		// Kept whole, and nothing of an archive was left behind.
		KTEST_EXPECT(t, !stat_of("/bin/prog", &st));
		KTEST_EXPECT(t, stat_of("/initrd.image", &st));
		KTEST_EXPECT_EQ(t, (unsigned long)st.size, (unsigned long)phys_initrd_size);
		static char copy[64 << 10];
		KTEST_EXPECT(t, phys_initrd_size <= sizeof(copy));
		if (phys_initrd_size > sizeof(copy))
			return;
		KTEST_EXPECT_EQ(t, read_whole("/initrd.image", copy, sizeof(copy)), (long)phys_initrd_size);
		KTEST_EXPECT(t, !memcmp(copy, __va(phys_initrd_start), phys_initrd_size));
		KTEST_EXPECT(t, stat_of("/root", &st) && S_ISDIR(st.mode));
		return;
	}
	check_tree(t);
	KTEST_EXPECT(t, !stat_of("/initrd.image", &st));
	bool extra = !strcmp(what, "tree+extra");
	KTEST_EXPECT_EQ(t, stat_of("/extra/body", &st), extra);
}

const struct ktest_case initramfs_cases[] = {
	KTEST_CASE(rootfs_holds_the_region),
	{},
};

} // namespace

KTEST_SUITE(initramfs, initramfs_cases);
