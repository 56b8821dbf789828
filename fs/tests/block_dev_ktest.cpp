// Block-special files on the host-file disks, as a program meets them: a node made with
// mknod, the whole disk read through the device's page cache (its SHA-256 printed for the
// host to compare), writes made durable by fsync and by sync alone, the edges at the
// device size, a read-only disk's node, and the device's cached pages counted while open.
// The host's half (fs/tests/block_dev_check.py) looks at the files afterwards.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/uio.h>
#include <ombri/crypto/sha256.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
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

// len bytes at pos through the direct path of a file opened O_DIRECT, in pages of ours.
ssize_t direct_rw(struct file *f, unsigned dir, struct page **pages, unsigned n, loff_t pos)
{
	struct bio_vec vecs[16];
	for (unsigned i = 0; i < n; i++)
		vecs[i] = {pages[i], (unsigned)PAGE_SIZE, 0};
	struct iov_iter it;
	iov_iter_bvec(&it, dir, vecs, n, (size_t)n * PAGE_SIZE);
	struct kiocb kiocb = {};
	kiocb.ki_filp = f;
	kiocb.ki_pos = pos;
	kiocb.ki_flags = IOCB_DIRECT;
	return dir == READ ? f->f_op->read_iter(&kiocb, &it) : f->f_op->write_iter(&kiocb, &it);
}

// The whole disk read past the page cache, its SHA-256 printed like the buffered one; then
// 32 KiB written at 196608, in the file when the run is over.
void node_direct_io(struct ktest *t)
{
	struct file *f = filp_open("/hd0", O_RDWR | O_LARGEFILE | O_DIRECT, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	loff_t size = vfs_llseek(f, 0, SEEK_END);
	struct page *pages[16];
	for (auto &p : pages)
		p = alloc_page(GFP_KERNEL);
	struct sha256_state sha;
	sha256_init(&sha);
	for (loff_t pos = 0; pos < size; pos += 16 * PAGE_SIZE) {
		ssize_t n = direct_rw(f, READ, pages, 16, pos);
		KTEST_EXPECT_EQ(t, n, (ssize_t)(16 * PAGE_SIZE));
		if (n <= 0)
			break;
		for (auto p : pages)
			sha256_update(&sha, (const u8 *)page_address(p), PAGE_SIZE);
	}
	u8 digest[32];
	sha256_final(&sha, digest);
	char hex[65];
	for (int i = 0; i < 32; i++)
		snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	pr_info("blkdev-ktest: direct sha256 %s\n", hex);
	KTEST_EXPECT_EQ(t, f->f_mapping->nrpages, 0ul);

	for (unsigned i = 0; i < 8; i++) {
		unsigned char *b = (unsigned char *)page_address(pages[i]);
		for (unsigned j = 0; j < PAGE_SIZE; j++)
			b[j] = pattern(3, i * PAGE_SIZE + j);
	}
	KTEST_EXPECT_EQ(t, direct_rw(f, WRITE, pages, 8, 196608), (ssize_t)(8 * PAGE_SIZE));
	for (auto p : pages)
		__free_page(p);
	fput(f);
	flush_delayed_fput();
}

// A file system of one empty root directory that mounts on a block device, so that the
// claim, superblock sharing and freeze paths run against a real disk.
int bdevtest_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct super_operations ops = {.statfs = simple_statfs};
	sb->s_op = &ops;
	sb->s_magic = 0x62647466;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | 0755;
	root->i_op = &simple_dir_inode_operations;
	root->i_fop = &simple_dir_operations;
	set_nlink(root, 2);
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

int bdevtest_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, bdevtest_fill_super); }

const struct fs_context_operations bdevtest_context_ops = {.get_tree = bdevtest_get_tree};

int bdevtest_init_fs_context(struct fs_context *fc)
{
	fc->ops = &bdevtest_context_ops;
	return 0;
}

struct file_system_type bdevtest_fs_type = {
	.name = "bdevtest",
	.init_fs_context = bdevtest_init_fs_context,
	.kill_sb = kill_block_super,
	.fs_flags = FS_REQUIRES_DEV,
};

struct super_block *bdevtest_get(struct ktest *t, struct fs_context **fcp)
{
	struct fs_context *fc = fs_context_for_mount(&bdevtest_fs_type, 0);
	KTEST_EXPECT(t, !IS_ERR(fc));
	if (IS_ERR(fc))
		return nullptr;
	KTEST_EXPECT_EQ(t, vfs_parse_fs_string(fc, "source", "/hd0", 4), 0);
	int ret = vfs_get_tree(fc);
	KTEST_EXPECT_EQ(t, ret, 0);
	if (ret) {
		put_fs_context(fc);
		return nullptr;
	}
	*fcp = fc;
	// The tree comes back with the superblock's s_umount held, as for a mount.
	up_write(&fc->root->d_sb->s_umount);
	return fc->root->d_sb;
}

void superblocks_share_the_device_and_freeze_nests(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, register_filesystem(&bdevtest_fs_type), 0);
	struct fs_context *fc1 = nullptr, *fc2 = nullptr;
	struct super_block *a = bdevtest_get(t, &fc1);
	struct super_block *b = bdevtest_get(t, &fc2);
	KTEST_EXPECT(t, a && a == b);
	if (!a || a != b)
		return;
	struct block_device *bdev = a->s_bdev;
	KTEST_EXPECT_EQ(t, bdev->bd_super, a);
	// The file-system type holds the disk exclusively: another holder is refused.
	int other;
	struct block_device *o = blkdev_get_by_path("/hd0", FMODE_READ | FMODE_EXCL, &other);
	KTEST_EXPECT_EQ(t, PTR_ERR(o), -EBUSY);

	KTEST_EXPECT_EQ(t, freeze_bdev(bdev), a);
	KTEST_EXPECT_EQ(t, freeze_bdev(bdev), a);
	KTEST_EXPECT_EQ(t, a->s_writers.frozen, (int)SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, thaw_bdev(bdev, a), 0);
	// Thawed once of twice: still frozen.
	KTEST_EXPECT_EQ(t, a->s_writers.frozen, (int)SB_FREEZE_COMPLETE);
	KTEST_EXPECT_EQ(t, thaw_bdev(bdev, a), 0);
	KTEST_EXPECT_EQ(t, a->s_writers.frozen, (int)SB_UNFROZEN);
	KTEST_EXPECT_EQ(t, thaw_bdev(bdev, a), -EINVAL);

	put_fs_context(fc2);
	put_fs_context(fc1);
	// The last reference gone, the claim is released.
	o = blkdev_get_by_path("/hd0", FMODE_READ | FMODE_EXCL, &other);
	KTEST_EXPECT(t, !IS_ERR(o));
	if (!IS_ERR(o))
		blkdev_put(o, FMODE_READ | FMODE_EXCL);
	unregister_filesystem(&bdevtest_fs_type);
}

const struct ktest_case blkdev_files_cases[] = {
	KTEST_CASE(node_reads_writes_and_edges),
	KTEST_CASE(node_direct_io),
	KTEST_CASE(superblocks_share_the_device_and_freeze_nests),
	KTEST_CASE(read_only_node),
	{},
};

// Pieces of 4 KiB written through the node's cache, each fsynced and then reported; the
// runner kills the machine in the middle, and the host finds every reported piece.
void fsynced_pieces_until_killed(struct ktest *t)
{
	if (!make_node(t, "hostdisk0", "/hd0"))
		return;
	struct file *f = filp_open("/hd0", O_RDWR | O_LARGEFILE, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	for (unsigned b = 0; b < 200; b++) {
		write_pattern(t, f, (loff_t)b * 4096, 4096, 10 + b);
		int ret = vfs_fsync(f, 0);
		KTEST_EXPECT_EQ(t, ret, 0);
		if (ret)
			break;
		pr_info("blkdev-ktest: piece %u fsynced\n", b);
		// Paced so that the kill lands mid-stream even on a host that stalls the runner.
		msleep(b < 100 ? 5 : 50);
	}
	fput(f);
}

const struct ktest_case blkdev_kill_cases[] = {
	KTEST_CASE(fsynced_pieces_until_killed),
	{},
};

} // namespace

KTEST_SUITE(blkdev_files, blkdev_files_cases);
KTEST_SUITE(blkdev_files_kill, blkdev_kill_cases);
