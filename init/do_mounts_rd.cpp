// The old RAM-disk load: an image (a file system, or a compressed one) is copied from a
// file into the RAM disk "/dev/ram", 1 KiB block by block, after its first blocks said
// what it is and how long.
#include <ombri/decompress/generic.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/namei.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>
#include <uapi/ombri/fcntl.h>

#include "do_mounts.h"
#include <ombri/kernel_names.h>

#define RD_BLOCK_SIZE 1024
#define RD_BLOCK_SIZE_BITS 10

namespace {

constexpr u32 kCramfsMagic = 0x28cd3d45;
constexpr u32 kSquashfsMagic = 0x73717368; // "hsqs"
constexpr u16 kMinixMagic = 0x137f;
constexpr u16 kMinixMagic2 = 0x138f;
constexpr u16 kExt2Magic = 0xef53;

// Bytes n of the file at pos into buf (pre-filled, so that a short read leaves no stale
// data to be taken for a signature).
void read_at(struct file *f, unsigned char *buf, size_t n, loff_t pos)
{
	memset(buf, 0xe5, n);
	kernel_read(f, buf, n, &pos);
}

struct file *in_file, *out_file;
loff_t in_pos, out_pos;
bool decompress_failed;

long compr_fill(void *buf, unsigned long len)
{
	long r = kernel_read(in_file, buf, len, &in_pos);
	if (r < 0)
		printk(KERN_ERR "RAMDISK: error while reading compressed data");
	else if (r == 0)
		printk(KERN_ERR "RAMDISK: EOF while reading compressed data");
	return r;
}

long compr_flush(void *window, unsigned long outcnt)
{
	long written = kernel_write(out_file, window, outcnt, &out_pos);
	if (written != (long)outcnt) {
		if (!decompress_failed)
			printk(KERN_ERR "RAMDISK: incomplete write (%ld != %ld)\n", written, (long)outcnt);
		decompress_failed = true;
		return -1;
	}
	return (long)outcnt;
}

void rd_error(char *x)
{
	printk(KERN_ERR "%s\n", x);
	decompress_failed = true;
}

int crd_load(decompress_fn *deco)
{
	decompress_failed = false;
	int result = deco(nullptr, 0, compr_fill, compr_flush, nullptr, nullptr, rd_error);
	if (decompress_failed)
		result = 1;
	return result;
}

// The size in KiB of a block device's file, 0 for anything else.
long nr_blocks(struct file *file)
{
	struct inode *inode = file->f_mapping->host;
	if (!S_ISBLK(inode->i_mode))
		return 0;
	return (long)(i_size_read(inode) >> RD_BLOCK_SIZE_BITS);
}

} // namespace

namespace {

// A plain image's size in 1 KiB blocks from its super block, with the file system's name;
// -1 when none is recognised.
long long plain_image_blocks(const unsigned char *at0, const unsigned char *at512, const unsigned char *at1024,
			     const char **fs)
{
	if (!memcmp(at0, "-rom1fs-", 8)) {
		*fs = "romfs";
		return ((u64)get_unaligned_be32(at0 + 8) + RD_BLOCK_SIZE - 1) >> RD_BLOCK_SIZE_BITS;
	}
	if (get_unaligned_le32(at0) == kCramfsMagic) {
		*fs = "cramfs";
		return ((u64)get_unaligned_le32(at0 + 4) + RD_BLOCK_SIZE - 1) >> RD_BLOCK_SIZE_BITS;
	}
	if (get_unaligned_le32(at0) == kSquashfsMagic) {
		*fs = "squashfs";
		u64 bytes = get_unaligned_le64(at0 + 40);
		return (long long)(bytes / RD_BLOCK_SIZE + (bytes % RD_BLOCK_SIZE != 0));
	}
	// A cramfs image may follow a 512-byte pad.
	if (get_unaligned_le32(at512) == kCramfsMagic) {
		*fs = "cramfs";
		return ((u64)get_unaligned_le32(at512 + 4) + RD_BLOCK_SIZE - 1) >> RD_BLOCK_SIZE_BITS;
	}
	// Minix and ext2 keep their super block in the second 1 KiB block.
	u16 minix_magic = get_unaligned_le16(at1024 + 16);
	if (minix_magic == kMinixMagic || minix_magic == kMinixMagic2) {
		*fs = "Minix";
		unsigned int zones = get_unaligned_le16(at1024 + 2), log_zone = get_unaligned_le16(at1024 + 10);
		return log_zone < 32 ? (long long)((u64)zones << log_zone) : -1;
	}
	if (get_unaligned_le16(at1024 + 56) == kExt2Magic) {
		u32 blocks = get_unaligned_le32(at1024 + 4), log_block = get_unaligned_le32(at1024 + 24);
		// A block size past what ext2 knows (64 KiB) is no ext2 image.
		if (log_block > 6)
			return -1;
		*fs = "ext2";
		return (long long)((u64)blocks << log_block);
	}
	return -1;
}

} // namespace

int ramdisk_identify_blocks(const unsigned char *at0, const unsigned char *at512, const unsigned char *at1024,
			    int start_block, decompress_fn **decompressor)
{
	const char *compress_name;
	*decompressor = decompress_method(at0, 512, &compress_name);
	if (compress_name) {
		if (!*decompressor) {
			printk(KERN_EMERG "RAMDISK: %s decompressor not configured!\n", compress_name);
			return -1;
		}
		printk(KERN_NOTICE "RAMDISK: %s image found at block %d\n", compress_name, start_block);
		return 0;
	}
	// Sizes are in 1 KiB blocks, rounded up. A super block that records no size at all
	// names nothing to load.
	const char *fs = nullptr;
	long long n = plain_image_blocks(at0, at512, at1024, &fs);
	if (n > 0) {
		printk(KERN_NOTICE "RAMDISK: %s filesystem found at block %d\n", fs, start_block);
		return n > INT_MAX ? INT_MAX : (int)n;
	}
	printk(KERN_NOTICE "RAMDISK: Couldn't find valid RAM disk image starting at %d.\n", start_block);
	return -1;
}

int ramdisk_load_image(const char *from)
{
	int res = 0;
	char *buf = nullptr;
	unsigned char *id = nullptr;
	static const char rotator[4] = {'|', '/', '-', '\\'};
	kernel_names kn;
	out_file = filp_open("/dev/ram", O_RDWR, 0);
	if (IS_ERR(out_file))
		goto out;
	in_file = filp_open(from, O_RDONLY, 0);
	if (IS_ERR(in_file))
		goto noclose_input;
	{
		in_pos = (loff_t)rd_image_start * RD_BLOCK_SIZE;
		out_pos = 0;
		id = (unsigned char *)kmalloc(3 * 512, GFP_KERNEL);
		if (!id)
			goto done;
		read_at(in_file, id, 512, in_pos);
		read_at(in_file, id + 512, 512, in_pos + 512);
		read_at(in_file, id + 1024, 512, in_pos + RD_BLOCK_SIZE);
		decompress_fn *decompressor;
		int nblocks = ramdisk_identify_blocks(id, id + 512, id + 1024, rd_image_start, &decompressor);
		if (nblocks < 0)
			goto done;
		if (nblocks == 0) {
			if (crd_load(decompressor) == 0)
				goto successful_load;
			printk(KERN_ERR "Invalid ramdisk decompression routine.  Select appropriate config option.\n");
			panic("Could not decompress initial ramdisk image.");
		}
		long rd_blocks = nr_blocks(out_file);
		if (nblocks > rd_blocks) {
			printk("RAMDISK: image too big! (%dKiB/%ldKiB)\n", nblocks, rd_blocks);
			goto done;
		}
		// The image file is one large disk; a device holds what its size says.
		long devblocks = strcmp(from, "/initrd.image") ? nr_blocks(in_file) : nblocks;
		if (devblocks == 0) {
			printk(KERN_ERR "RAMDISK: could not determine device size\n");
			goto done;
		}
		buf = (char *)kmalloc(RD_BLOCK_SIZE, GFP_KERNEL);
		if (!buf) {
			printk(KERN_ERR "RAMDISK: could not allocate buffer\n");
			goto done;
		}
		printk(KERN_NOTICE "RAMDISK: Loading %dKiB [%ld disk%s] into ram disk... ", nblocks,
		       ((nblocks - 1) / devblocks) + 1, nblocks > devblocks ? "s" : "");
		unsigned int rotate = 0;
		for (int i = 0; i < nblocks; i++) {
			// No second disk to ask for: an image longer than its device ends the copy.
			if (i && (i % devblocks == 0)) {
				printk("done disk #1.\n");
				goto done;
			}
			memset(buf, 0, RD_BLOCK_SIZE);
			kernel_read(in_file, buf, RD_BLOCK_SIZE, &in_pos);
			kernel_write(out_file, buf, RD_BLOCK_SIZE, &out_pos);
			if (!(i % 16)) {
				pr_cont("%c\b", rotator[rotate & 0x3]);
				rotate++;
			}
		}
		pr_cont("done.\n");
	}
successful_load:
	res = 1;
done:
	fput(in_file);
noclose_input:
	fput(out_file);
out:
	kfree(buf);
	kfree(id);
	do_unlinkat(AT_FDCWD, getname_kernel("/dev/ram"));
	return res;
}
