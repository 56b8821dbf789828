// Loop devices from a real user program of both ABIs (usr/loop_calls.c), whose backing files
// live on a tmpfs it mounts: binding and its refusals, the sysfs "loop" directory, the
// status records and their flags, unbinding with a second opener, sizes, chains of loop
// devices, loop-control, the XOR transfer against the file's bytes, a file cut short
// under its device (what was read stays, the rest is zeros), and an offset the record
// cannot carry back. Then, in the kernel: a bio past the end of the shrunk device, the
// parameters start-up rewrote, a device made by opening its minor, and direct I/O to a
// RAM disk under a loop.
#include "../../../fs/tests/exec_program.h"
#include "../../../fs/tests/kernel_mount.h"
#include "../../../usr/loop_calls_slots.h"
#include "../../../init/do_mounts.h"
#include "../loop.h"
#include "page_io.h"

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/idr.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/kernel_names.h>
#include <ombri/namei.h>
#include <ombri/page_alloc.h>
#include <ombri/sched.h>
#include <uapi/ombri/fcntl.h>

KTEST_INCBIN(loop_calls_a64, OMBRI_USR_DIR "/loop_calls.a64.exec");
KTEST_INCBIN(loop_calls_a32, OMBRI_USR_DIR "/loop_calls.a32.exec");

namespace {

exec_program::results last;

struct loop_device *loop_of(int n)
{
	mutex_lock(&loop_control_lock);
	struct loop_device *lo = (struct loop_device *)idr_find(&loop_index, (unsigned long)n);
	mutex_unlock(&loop_control_lock);
	return lo;
}

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	// The program's nodes name one minor per device.
	if (part_shift)
		return;
	int base = aarch32 ? 8 : 0;
	int status = exec_program::run_image(&last, aarch32 ? "/loop_calls.a32" : "/loop_calls.a64", start, end,
					     (u64)base);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(LC_DONE), 0x600d);
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{LC_SETUP, 0},
		// The first unbound device in number order: the 64-bit run left device 0 free.
		{LC_GET_FREE, 0},
		{LC_CONF_1024, 0},
		{LC_SSZ_1024, 1024},
		{LC_SYSFS, 0x3f},
		{LC_CTL_FREE_OLD, aarch32 ? 0 : 1},
		{LC_STATUS64, 0},
		{LC_STATUS64_NUM, base},
		{LC_STATUS64_TAIL, 0x5a5a5a5a5a5a5a5a},
		{LC_STATUS_OLD, 0},
		{LC_STATUS_OLD_TAIL, 0x5a5a5a5a5a5a5a5a},
		{LC_STATUS_OLD_LAST, 0},
		{LC_SET_FLAGS, 0},
		{LC_FLAGS_SET, 4 | 8},
		{LC_CLEAR_FLAGS, 0},
		{LC_FLAGS_CLEARED, 8},
		{LC_CLR_SHARED, 0},
		{LC_BOUND_AFTER_CLR, 0},
		{LC_UNBOUND_AT_CLOSE, -ENXIO},
		{LC_SYSFS_GONE, -ENOENT},
		{LC_CONF_1536, -EINVAL},
		{LC_CONF_8192, -EINVAL},
		{LC_CONF_FLAGS2, -EINVAL},
		{LC_CONF_4096, 4096},
		{LC_SIZE_1000, 512},
		{LC_SIZE_OFFSET, 0},
		{LC_SIZE_LIMIT, 4096},
		{LC_SELF, -EBADF},
		{LC_UNBOUND_LOOP, -EINVAL},
		{LC_CHAIN, -EBADF},
		{LC_CHANGE_SIZE, -EINVAL},
		{LC_CHANGE_SAME, 0},
		{LC_CHANGE_RW, -EINVAL},
		{LC_CTL_REMOVE_OPEN, -EBUSY},
		{LC_CTL_REMOVE_MISSING, -ENODEV},
		{LC_CTL_ADD, 100 + base},
		{LC_CTL_ADD_AGAIN, -EEXIST},
		{LC_CTL_REMOVE, 100 + base},
		{LC_XOR2, 0},
		{LC_XOR2_FILE, 1},
		{LC_XOR2_READ, 1},
		// Bytes 510, 511: key bytes 0 and 1 (510 % 3, 511 % 3); 512 and 513 start again.
		{LC_XOR3_FILE, 0x11 | 0x22 << 8 | 0x11 << 16 | 0x22LL << 24},
		{LC_XOR_BAD_TYPE, -EINVAL},
		{LC_XOR_STILL, 1},
		{LC_XOR_TYPE_AFTER, 1},
		{LC_KEY33, -EINVAL},
		{LC_CUT_READ, 8192},
		{LC_CUT_BEFORE, 1},
		{LC_CUT_AFTER, 1},
		{LC_CUT_WRITE, 4096},
		{LC_CUT_FILE_SIZE, 16384},
		{LC_CAPACITY, 0},
		{LC_CAPACITY_SIZE, 8192},
		{LC_OFFSET_HUGE, 0},
		{LC_OFFSET_GET, -EOVERFLOW},
		{LC_OTHER_GET, 0},
		{LC_OFFSET_BACK, 0},
		{LC_CLR_ALL, 0},
	};
	for (auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u: %lld, want %lld", aarch32 ? "a32" : "a64", a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);

	// The device the program left bound to its shrunk file: 16 sectors; a bio reaching
	// past them is refused.
	struct loop_device *lo = loop_of(base + 3);
	KTEST_EXPECT(t, lo);
	if (!lo)
		return;
	KTEST_EXPECT_EQ(t, get_capacity(lo->lo_disk), 16);
	const struct { sector_t sector; int result; } cases[] = {{8, 0}, {9, -EIO}};
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	for (auto &c : cases)
		KTEST_EXPECT_EQ(t, block_page_io(lo->lo_disk, REQ_OP_READ, c.sector, page), c.result);
	__free_page(page);
}

void ioctls_a64(struct ktest *t) { run_program(t, loop_calls_a64, loop_calls_a64_end, false); }
void ioctls_a32(struct ktest *t) { run_program(t, loop_calls_a32, loop_calls_a32_end, true); }

// What start-up made of the parameters: 16 devices with 2^part_shift minors each, and
// max_part as it now reads. The boot line's "ktest.loop_max_part" says what to expect.
void parameters_and_devices(struct ktest *t)
{
	int want_max_part = (int)ktest_param_ull("ktest.loop_max_part", 0);
	KTEST_EXPECT_EQ(t, loop_max_part(), want_max_part);
	int minors = want_max_part + 1;
	KTEST_EXPECT_EQ(t, 1 << part_shift, minors);
	for (int n = 0; n < 16; n++) {
		struct loop_device *lo = loop_of(n);
		KTEST_EXPECT(t, lo);
		if (!lo)
			return;
		KTEST_EXPECT_EQ(t, lo->lo_disk->minors, minors);
		KTEST_EXPECT_EQ(t, lo->lo_disk->first_minor, n * minors);
		KTEST_EXPECT_EQ(t, lo->lo_state, LO_STATE_UNBOUND);
	}
	KTEST_EXPECT_EQ(t, queue_max_hw_sectors(loop_of(0)->lo_queue), 2560);
	KTEST_EXPECT(t, blk_queue_nomerges(loop_of(0)->lo_queue));
}

// Opening minor 200 (device 200 when each device has one minor) makes loop200.
void opening_a_missing_minor_makes_its_device(struct ktest *t)
{
	if (part_shift)
		return;
	KTEST_EXPECT(t, !loop_of(200));
	struct block_device *bdev = blkdev_get_by_dev(MKDEV(LOOP_MAJOR, 200), FMODE_READ, nullptr);
	KTEST_EXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev))
		return;
	struct loop_device *lo = loop_of(200);
	KTEST_EXPECT(t, lo);
	if (lo) {
		KTEST_EXPECT_EQ(t, bdev->bd_disk, lo->lo_disk);
		KTEST_EXPECT_EQ(t, strcmp(lo->lo_disk->disk_name, "loop200"), 0);
	}
	blkdev_put(bdev, FMODE_READ);
}

// A loop over a block device asked for direct I/O gets it (the device's file takes direct
// I/O, no transfer is set): requests go to ram1 as asynchronous direct calls, and what a
// write of three pages through loop6 left is on ram1 at the same place, and reads back.
void direct_io_to_a_block_device(struct ktest *t)
{
	if (part_shift)
		return;
	kernel_names kn;
	create_dev("/dev/ktram1", MKDEV(1, 1));
	struct file *file = filp_open("/dev/ktram1", O_RDWR, 0);
	do_unlinkat(AT_FDCWD, getname_kernel("/dev/ktram1"));
	KTEST_EXPECT(t, !IS_ERR(file));
	if (IS_ERR(file))
		return;
	int fd = get_unused_fd_flags(0);
	fd_install((unsigned)fd, file);
	fmode_t mode = FMODE_READ | FMODE_WRITE;
	struct block_device *bdev = blkdev_get_by_dev(MKDEV(LOOP_MAJOR, 6), mode, nullptr);
	KTEST_EXPECT(t, !IS_ERR(bdev));
	if (IS_ERR(bdev)) {
		__close_fd(current->files, (unsigned)fd);
		return;
	}
	struct loop_config config = {};
	config.fd = (u32)fd;
	config.info.lo_flags = LO_FLAGS_DIRECT_IO;
	KTEST_EXPECT_EQ(t, __blkdev_driver_ioctl(bdev, mode, LOOP_CONFIGURE, (unsigned long)&config), 0);
	struct loop_device *lo = loop_of(6);
	KTEST_EXPECT(t, lo->use_dio);
	KTEST_EXPECT(t, lo->lo_flags & LO_FLAGS_DIRECT_IO);
	KTEST_EXPECT(t, !blk_queue_nomerges(lo->lo_queue));
	KTEST_EXPECT_EQ(t, get_capacity(lo->lo_disk), get_capacity(I_BDEV(file->f_mapping->host)->bd_disk));

	struct page *pages[3], *back = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 3);
	bio->bi_disk = lo->lo_disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = 24;
	bio->bi_opf = REQ_OP_WRITE;
	for (unsigned i = 0; i < 3; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		for (unsigned j = 0; j < PAGE_SIZE; j++)
			((unsigned char *)page_address(pages[i]))[j] = (unsigned char)(j * 5 + i * 77 + 3);
		bio_add_page(bio, pages[i], PAGE_SIZE, 0);
	}
	KTEST_EXPECT_EQ(t, submit_bio_wait(bio), 0);
	bio_put(bio);
	struct gendisk *ram1 = I_BDEV(file->f_mapping->host)->bd_disk;
	for (unsigned i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, block_page_io(ram1, REQ_OP_READ, 24 + i * 8, back), 0);
		KTEST_EXPECT_EQ(t, memcmp(page_address(back), page_address(pages[i]), PAGE_SIZE), 0);
		memset(page_address(back), 0, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, block_page_io(lo->lo_disk, REQ_OP_READ, 24 + i * 8, back), 0);
		KTEST_EXPECT_EQ(t, memcmp(page_address(back), page_address(pages[i]), PAGE_SIZE), 0);
		__free_page(pages[i]);
	}
	__free_page(back);
	// Turned off and on again while bound.
	KTEST_EXPECT_EQ(t, __blkdev_driver_ioctl(bdev, mode, LOOP_SET_DIRECT_IO, 0), 0);
	KTEST_EXPECT(t, !lo->use_dio);
	KTEST_EXPECT(t, blk_queue_nomerges(lo->lo_queue));
	KTEST_EXPECT_EQ(t, __blkdev_driver_ioctl(bdev, mode, LOOP_SET_DIRECT_IO, 1), 0);
	KTEST_EXPECT(t, lo->use_dio);
	KTEST_EXPECT_EQ(t, __blkdev_driver_ioctl(bdev, mode, LOOP_CLR_FD, 0), 0);
	blkdev_put(bdev, mode);
	__close_fd(current->files, (unsigned)fd);
}

const struct ktest_case loop_cases[] = {
	KTEST_CASE(parameters_and_devices),
	KTEST_CASE(opening_a_missing_minor_makes_its_device),
	KTEST_CASE(direct_io_to_a_block_device),
	KTEST_CASE(ioctls_a64),
	KTEST_CASE(ioctls_a32),
	{},
};

// A max_part that would need more than 256 minors per device stops start-up: no device,
// and the check refuses again.
void too_many_partitions_stop_start_up(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, loop_of(0), nullptr);
	KTEST_EXPECT_EQ(t, loop_init(), -EINVAL);
	KTEST_EXPECT_EQ(t, loop_of(0), nullptr);
}

const struct ktest_case loop_refused_cases[] = {
	KTEST_CASE(too_many_partitions_stop_start_up),
	{},
};

} // namespace

KTEST_SUITE(loop, loop_cases);
KTEST_SUITE(loop_refused, loop_refused_cases);
