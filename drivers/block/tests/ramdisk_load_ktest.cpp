// The old RAM-disk load of images mke2fs made on the host (block_peer_check.py): each
// host-file disk's bytes become /initrd.image, which is loaded into the RAM disk as the
// boot would load it; the CRC-32 of what ram0 then holds is printed for the host to hold
// to zlib.crc32 of the image. hostdisk0 is the plain ext2 image, hostdisk1 the same
// gzip'd, hostdisk2 one larger than the RAM disk.
#include "../../../init/do_mounts.h"
#include "../brd_internal.h"
#include "hostdisk.h"
#include "page_io.h"

#include <ombri/bio.h>
#include <ombri/crc32.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernel_names.h>
#include <ombri/ktest.h>
#include <ombri/namei.h>
#include <uapi/ombri/fcntl.h>

namespace {

struct gendisk *ram0()
{
	struct brd_device *b, *found = nullptr;
	mutex_lock(&brd_devices_lock);
	list_for_each_entry(b, &brd_devices, brd_list)
		if (b->brd_number == 0)
			found = b;
	mutex_unlock(&brd_devices_lock);
	return found ? found->brd_disk : nullptr;
}

// Disk n's bytes as /initrd.image, loaded; what the load returned.
int load_disk(struct ktest *t, int n)
{
	struct gendisk *src = hostdisk::disks[n] ? hostdisk::disks[n]->disk : nullptr;
	KTEST_EXPECT(t, src);
	if (!src)
		return -1;
	kernel_names kn;
	struct file *f = filp_open("/initrd.image", O_WRONLY | O_CREAT | O_TRUNC, 0600);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return -1;
	struct page *page = alloc_page(GFP_KERNEL);
	loff_t pos = 0;
	sector_t sectors = get_capacity(src);
	for (sector_t s = 0; s < sectors; s += 8) {
		KTEST_EXPECT_EQ(t, block_page_io(src, REQ_OP_READ, s, page), 0);
		size_t len = min_t(size_t, PAGE_SIZE, (size_t)(sectors - s) * 512);
		KTEST_EXPECT_EQ(t, kernel_write(f, page_address(page), len, &pos), (ssize_t)len);
	}
	__free_page(page);
	fput(f);
	create_dev("/dev/ram", Root_RAM0);
	int ret = ramdisk_load_image("/initrd.image");
	// The load's closes are deferred for a kernel thread: the last one writes the RAM disk's
	// cache back, which must be done before ram0 is read beside it.
	flush_delayed_fput();
	do_unlinkat(AT_FDCWD, getname_kernel("/initrd.image"));
	return ret;
}

// The CRC-32 of the first bytes of ram0, as zlib computes it; then those bytes are zeroed
// so that the next load has to write them again.
u32 ram0_crc_and_clear(struct ktest *t, u64 bytes)
{
	struct page *page = alloc_page(GFP_KERNEL);
	u32 crc = ~0u;
	for (u64 off = 0; off < bytes; off += PAGE_SIZE) {
		KTEST_EXPECT_EQ(t, block_page_io(ram0(), REQ_OP_READ, off / 512, page), 0);
		crc = crc32_le(crc, (const unsigned char *)page_address(page), PAGE_SIZE);
	}
	memset(page_address(page), 0, PAGE_SIZE);
	for (u64 off = 0; off < bytes; off += PAGE_SIZE)
		KTEST_EXPECT_EQ(t, block_page_io(ram0(), REQ_OP_WRITE, off / 512, page), 0);
	__free_page(page);
	return ~crc;
}

void images_from_the_host(struct ktest *t)
{
	KTEST_EXPECT(t, ram0());
	if (!ram0() || !hostdisk::disks[0])
		return;
	u64 plain_bytes = get_capacity(hostdisk::disks[0]->disk) * 512;
	KTEST_EXPECT_EQ(t, load_disk(t, 0), 1);
	printk("ramdisk-ktest: plain crc %08x\n", ram0_crc_and_clear(t, plain_bytes));
	KTEST_EXPECT_EQ(t, load_disk(t, 1), 1);
	printk("ramdisk-ktest: gzip crc %08x\n", ram0_crc_and_clear(t, plain_bytes));
	KTEST_EXPECT_EQ(t, load_disk(t, 2), 0);
	printk("ramdisk-ktest: done\n");
}

const struct ktest_case ramdisk_load_cases[] = {
	KTEST_CASE(images_from_the_host),
	{},
};

} // namespace

KTEST_SUITE(ramdisk_load, ramdisk_load_cases);
