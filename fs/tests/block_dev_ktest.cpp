// Block-special files on the host-file disks, as a program meets them: a node made with
// mknod, the whole disk read through the device's page cache (its SHA-256 printed for the
// host to compare), writes made durable by fsync and by sync alone, the edges at the
// device size, a read-only disk's node, and the device's cached pages counted while open.
// The host's half (fs/tests/block_dev_check.py) looks at the files afterwards.
#include <ombri/blkdev.h>
#include <ombri/crypto/sha256.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/kernel_names.h>
#include <ombri/ktest.h>
#include <ombri/namei.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <uapi/ombri/fcntl.h>


namespace {

constexpr size_t kChunk = 64 * 1024;

// A block node for the disk called name, at path in the root file system.
bool make_node(struct ktest *t, const char *name, const char *path)
{
	dev_t dev = blk_lookup_devt(name, 0);
	if (!dev) {
		ktest_fail(t, __FILE__, __LINE__, "no %s: did the runner name its file?", name);
		return false;
	}
	kernel_names kernel;
	long ret = do_mknodat(AT_FDCWD, path, S_IFBLK | 0600, new_encode_dev(dev));
	KTEST_EXPECT_EQ(t, ret, 0);
	return ret == 0;
}

unsigned char pattern(unsigned seed, size_t i) { return (unsigned char)(seed * 13 + i * 5 + 3); }

void write_pattern(struct ktest *t, struct file *f, loff_t pos, size_t len, unsigned seed)
{
	char *buf = (char *)kmalloc(len, GFP_KERNEL);
	for (size_t i = 0; i < len; i++)
		buf[i] = (char)pattern(seed, i);
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, len, &pos), (ssize_t)len);
	kfree(buf);
}

void node_reads_writes_and_edges(struct ktest *t)
{
	if (!make_node(t, "hostdisk0", "/hd0"))
		return;
	unsigned long before = nr_blockdev_pages();
	struct file *f = filp_open("/hd0", O_RDWR | O_LARGEFILE, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;

	loff_t size = vfs_llseek(f, 0, SEEK_END);
	pr_info("blkdev-ktest: size %lld\n", (long long)size);

	// The whole disk through read(2)'s path, in 64 KiB steps.
	char *buf = (char *)kmalloc(kChunk, GFP_KERNEL);
	struct sha256_state sha;
	sha256_init(&sha);
	loff_t pos = 0;
	for (;;) {
		ssize_t n = kernel_read(f, buf, kChunk, &pos);
		KTEST_EXPECT(t, n >= 0);
		if (n <= 0)
			break;
		sha256_update(&sha, (const u8 *)buf, (unsigned)n);
	}
	KTEST_EXPECT_EQ(t, pos, size);
	u8 digest[32];
	sha256_final(&sha, digest);
	char hex[65];
	for (int i = 0; i < 32; i++)
		snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	pr_info("blkdev-ktest: sha256 %s\n", hex);
	// Every page of the disk is now in its cache, counted as buffers.
	unsigned long cached = nr_blockdev_pages() - before;
	KTEST_EXPECT(t, cached >= (unsigned long)(size >> PAGE_SHIFT));

	// The edges at the device size.
	pos = size;
	KTEST_EXPECT_EQ(t, kernel_read(f, buf, 512, &pos), 0);
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, 512, &pos), -ENOSPC);

	// Made durable by fsync, then by the system-wide sync alone.
	write_pattern(t, f, 4096, 6000, 1);
	KTEST_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
	write_pattern(t, f, 65536, 8192, 2);
	ksys_sync();
	pr_info("blkdev-ktest: writes durable\n");
	kfree(buf);
	fput(f);
	flush_delayed_fput();
	// The last close drops the cache.
	KTEST_EXPECT(t, nr_blockdev_pages() <= before + 2);
}

void read_only_node(struct ktest *t)
{
	if (!make_node(t, "hostdisk1", "/hd1"))
		return;
	// Opening for writing succeeds; writing does not.
	struct file *f = filp_open("/hd1", O_RDWR | O_LARGEFILE, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	char buf[512] = {};
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, sizeof(buf), &pos), -EPERM);
	fput(f);
	flush_delayed_fput();
	// The kernel's own open by path for writing is refused.
	struct block_device *b = blkdev_get_by_path("/hd1", FMODE_READ | FMODE_WRITE, nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(b), -EACCES);
	b = blkdev_get_by_path("/hd1", FMODE_READ, nullptr);
	KTEST_EXPECT(t, !IS_ERR(b));
	if (!IS_ERR(b))
		blkdev_put(b, FMODE_READ);
}

const struct ktest_case blkdev_files_cases[] = {
	KTEST_CASE(node_reads_writes_and_edges),
	KTEST_CASE(read_only_node),
	{},
};

} // namespace

KTEST_SUITE(blkdev_files, blkdev_files_cases);
