// The block-device ioctls through opened block files, of 64-bit callers (vfs_ioctl) and of
// 32-bit ones (the file's compat_ioctl): the queries and their widths, read-ahead, the
// privileged commands, re-reading, discard and zero-out ranges, reservations, the soft
// block size against an exclusive holder, BLKPG's checks (and its refusal of ranges past
// the disk), the geometry's 32-bit start, and what reaches the driver.
#include <vector>

#include "../../fs/tests/bdev_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <ombri/blkdev.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/pr.h>
#include <ombri/ptrace.h>
#include <uapi/ombri/blkpg.h>
#include <uapi/ombri/cdrom.h>
#include <uapi/ombri/fs.h>
#include <uapi/ombri/hdreg.h>
#include <asm/ptrace.h>
#include "../../arch/arm64/include/asm/boot.h"

using namespace bdev_test;
using cred_test::user_memory;
using cred_test::without_capability;

namespace {

// What the driver saw.
struct driver_call {
	// The command number as the block layer passed it on, so a test can tell which of its calls
	// got this far.
	unsigned cmd;
	// Either a plain value or a user address, depending on the command; CDROM_SELECT_SPEED passes
	// a speed and CDROMEJECT a pointer.
	unsigned long arg;
	// Tested for FMODE_NDELAY, which has to follow the file's flags at the time of the call.
	fmode_t mode;
};
// Both logs are globals that outlive a test, so the bench constructor empties them.
std::vector<driver_call> calls;
std::vector<std::string> pr_calls;

// Logs the call before choosing an answer, so a refused command leaves a trace too. The 7 is
// neither 0 nor an errno: a test that gets it back knows the driver's own return value came
// through unchanged.
int rec_ioctl(struct block_device *, fmode_t mode, unsigned cmd, unsigned long arg)
{
	calls.push_back({cmd, arg, mode});
	return cmd == 0x1270 || cmd == CDROM_SELECT_SPEED || cmd == CDROMEJECT ? 7 : -ENOTTY;
}
// Leaves geo->start alone. The start that the geometry checks expect therefore has to be filled in
// outside the driver.
int rec_getgeo(struct block_device *, struct hd_geometry *geo)
{
	geo->heads = 4;
	geo->sectors = 16;
	geo->cylinders = 1000;
	return 0;
}
// Register, preempt and clear are null, so a registration must be refused for want of a callback.
// The two callbacks present log their calls, which shows whether a refused request still reached
// the driver.
const struct pr_ops rec_pr = {
	.pr_register = nullptr,
	.pr_reserve = [](struct block_device *, u64 key, enum pr_type type, u32 flags) {
		pr_calls.push_back("reserve " + std::to_string(key) + " " + std::to_string((int)type) + " " +
				   std::to_string(flags));
		return 0;
	},
	.pr_release = [](struct block_device *, u64, enum pr_type) {
		pr_calls.push_back("release");
		return 0;
	},
	.pr_preempt = nullptr,
	.pr_clear = nullptr,
};
const struct block_device_operations rec_fops = {
	.getgeo = rec_getgeo,
	.ioctl = rec_ioctl,
};
const struct block_device_operations rec_pr_fops = {
	.ioctl = rec_ioctl,
	.pr_ops = &rec_pr,
};

// Per-test state: device nodes to open, memory for the user-side arguments, and the two ways into
// the ioctl code. Construct it before the first ioctl, since it empties the logs and sets the
// stack pointer the 32-bit path relies on.
struct bench {
	blk_nodes nodes;
	user_memory um;
	bench()
	{
		calls.clear();
		pr_calls.clear();
		// compat_alloc_user_space takes its room below the 32-bit caller's stack pointer.
		current_pt_regs()->regs[13] = user_memory::BASE + (1 << 20);
	}
	long ioctl(struct file *f, unsigned cmd, unsigned long arg) { return vfs_ioctl(f, cmd, arg); }
	// Calls the file operation directly, so a test sees the raw result, including -ENOIOCTLCMD.
	long ioctl32(struct file *f, unsigned cmd, unsigned long arg) { return f->f_op->compat_ioctl(f, cmd, arg); }
};

} // namespace

TEST(BlockIoctl, QueriesAndTheirValues)
{
	bdev_test::run([] {
		bench b;
		// The 131072-sector limit does not fit the unsigned short that BLKSECTGET stores. Plain
		// truncation would give 0, while the test below expects the value capped at 65535.
		memdisk d({.name = "q", .sectors = 4096, .fops = &rec_fops,
			   .limits = [](struct request_queue *q) { q->limits.max_sectors = 131072; }});
		struct file *f = b.nodes.open(disk_devt(d.disk));
		ASSERT_FALSE(IS_ERR(f));
		// In these allocations, .u is the address handed to the ioctl, and dereferencing the
		// object reads or writes the same memory from the test.
		auto u64p = b.um.alloc<u64>();
		auto intp = b.um.alloc<int>();
		auto u16p = b.um.alloc<unsigned short>();
		auto longp = b.um.alloc<long>();

		EXPECT_EQ(b.ioctl(f, BLKGETSIZE64, (unsigned long)u64p.u), 0);
		EXPECT_EQ(*u64p, 2097152u);
		// Counts 512-byte sectors, 2097152 / 512 = 4096. The whole u64 is compared, so the store
		// must also replace the upper half.
		EXPECT_EQ(b.ioctl(f, BLKGETSIZE, (unsigned long)u64p.u), 0);
		EXPECT_EQ(*u64p, 4096u);
		struct {
			unsigned cmd;
			int want;
		} ints[] = {{BLKSSZGET, 512}, {BLKPBSZGET, 512}, {BLKIOMIN, 512}, {BLKIOOPT, 0}, {BLKALIGNOFF, 0},
			    {BLKDISCARDZEROES, 0}, {BLKGETNRZONES, 0}, {BLKGETZONESZ, 0}, {BLKROGET, 0}, {BLKBSZGET, 4096}};
		// The pattern is written again before each query because several expected answers are 0; a
		// call that stored nothing would otherwise pass on a leftover zero.
		for (auto &c : ints) {
			*intp = 0x5a5a5a5a;
			EXPECT_EQ(b.ioctl(f, c.cmd, (unsigned long)intp.u), 0) << std::hex << c.cmd;
			EXPECT_EQ(*intp, c.want) << std::hex << c.cmd;
		}
		EXPECT_EQ(b.ioctl(f, BLKROTATIONAL, (unsigned long)u16p.u), 0);
		EXPECT_EQ(*u16p, 1);
		EXPECT_EQ(b.ioctl(f, BLKSECTGET, (unsigned long)u16p.u), 0);
		EXPECT_EQ(*u16p, 65535);

		// Read-ahead in 512-byte sectors, kept in pages.
		EXPECT_EQ(b.ioctl(f, BLKRASET, 256), 0);
		// 256 sectors * 512 = 131072 bytes, which is 32 pages of 4096.
		EXPECT_EQ(d.queue->backing_dev_info->ra_pages, 32u);
		EXPECT_EQ(b.ioctl(f, BLKRAGET, (unsigned long)longp.u), 0);
		EXPECT_EQ(*longp, 256);
		// A null pointer is rejected as a bad argument, unlike the faulting address further down,
		// which gives -EFAULT.
		EXPECT_EQ(b.ioctl(f, BLKRAGET, 0), -EINVAL);
		{
			// The capability is missing until this object goes out of scope, so the braces limit
			// which calls run without it.
			without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(b.ioctl(f, BLKRASET, 8), -EACCES);
			EXPECT_EQ(b.ioctl(f, BLKROSET, (unsigned long)intp.u), -EACCES);
			EXPECT_EQ(b.ioctl(f, BLKFLSBUF, 0), -EACCES);
		}
		// A faulting store.
		EXPECT_EQ(b.ioctl(f, BLKGETSIZE64, (unsigned long)b.um.end<u64>()), -EFAULT);

		// Zone and trace commands never reach the driver; 0x1270 is not BLKBSZGET.
		calls.clear();
		// The casts give the list a single element type, which the deduced initializer list
		// requires.
		for (unsigned cmd : {(unsigned)BLKREPORTZONE, (unsigned)BLKRESETZONE, (unsigned)BLKTRACESETUP,
				     (unsigned)BLKTRACESTART})
			EXPECT_EQ(b.ioctl(f, cmd, (unsigned long)intp.u), -ENOTTY) << std::hex << cmd;
		EXPECT_TRUE(calls.empty());
		EXPECT_EQ(b.ioctl(f, 0x1270, 5), 7);
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls[0].cmd, 0x1270u);
		__fput_sync(f);
	});
}

TEST(BlockIoctl, RereadPartitionTableEligibility)
{
	bdev_test::run([] {
		bench b;
		memdisk d({.name = "rr", .sectors = 4096, .part_scan = true});
		memdisk noscan({.name = "rrno", .sectors = 4096, .flags = GENHD_FL_NO_PART_SCAN});
		// With a single minor the disk has no room for partitions, so it is refused even though
		// scanning is asked for.
		memdisk one({.name = "rrone", .sectors = 4096, .minors = 1, .part_scan = true});
		struct block_device *whole = blkdev_get_by_dev(disk_devt(d.disk), FMODE_READ, nullptr);
		ASSERT_FALSE(IS_ERR(whole));
		// The whole device is opened just to hold its bd_mutex around add_partition, then released
		// before the ioctls.
		mutex_lock(&whole->bd_mutex);
		ASSERT_FALSE(IS_ERR(add_partition(d.disk, 1, 2048, 1024, ADDPART_FLAG_NONE, nullptr)));
		mutex_unlock(&whole->bd_mutex);
		blkdev_put(whole, FMODE_READ);

		struct file *part = b.nodes.open(part_devt(d.disk->part_tbl->part[1]));
		ASSERT_FALSE(IS_ERR(part));
		EXPECT_EQ(b.ioctl(part, BLKRRPART, 0), -EINVAL);
		__fput_sync(part);
		for (memdisk *m : {&noscan, &one}) {
			struct file *f = b.nodes.open(disk_devt(m->disk));
			ASSERT_FALSE(IS_ERR(f));
			EXPECT_EQ(b.ioctl(f, BLKRRPART, 0), -EINVAL) << m->name;
			__fput_sync(f);
		}
		struct file *f = b.nodes.open(disk_devt(d.disk));
		ASSERT_FALSE(IS_ERR(f));
		{
			// The same file succeeds right after this block, so -EACCES can come from nothing but
			// the missing capability.
			without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(b.ioctl(f, BLKRRPART, 0), -EACCES);
		}
		// The disk holds no table: the hand-made partition goes.
		EXPECT_EQ(b.ioctl(f, BLKRRPART, 0), 0);
		EXPECT_EQ(__disk_get_part(d.disk, 1), nullptr);
		__fput_sync(f);
		// The order matters: first wait for pending RCU callbacks, then for work they may have
		// queued, all before the disks leave scope.
		rcu_barrier();
		flush_scheduled_work();
	});
}

TEST(BlockIoctl, DiscardAndZeroOutRanges)
{
	bdev_test::run([] {
		bench b;
		memdisk d({.name = "zd", .sectors = 64});
		// Every page exists beforehand and holds 0xaa, so zeroed sectors stand out from untouched
		// ones. 64 sectors make 32768 bytes, or 8 pages.
		for (u64 i = 0; i < d.nr_pages; i++) {
			d.pages[i] = alloc_page(GFP_KERNEL);
			memset(page_address(d.pages[i]), 0xaa, PAGE_SIZE);
		}
		struct file *ro = b.nodes.open(disk_devt(d.disk), O_RDONLY);
		struct file *rw = b.nodes.open(disk_devt(d.disk), O_RDWR);
		ASSERT_FALSE(IS_ERR(ro));
		ASSERT_FALSE(IS_ERR(rw));
		auto range = b.um.alloc<u64>(2);
		// This range is aligned and inside the disk, so the -EBADF below comes from the read-only
		// open.
		range[0] = 4096;
		range[1] = 4096;
		EXPECT_EQ(b.ioctl(ro, BLKDISCARD, (unsigned long)range.u), -EBADF);
		EXPECT_EQ(b.ioctl(ro, BLKZEROOUT, (unsigned long)range.u), -EBADF);
		// No discard: refused before the range is even read.
		EXPECT_EQ(b.ioctl(rw, BLKDISCARD, 1), -EOPNOTSUPP);
		EXPECT_EQ(b.ioctl(rw, BLKSECDISCARD, 1), -EOPNOTSUPP);

		// Offsets and lengths are in bytes. In the wrapping case the start is 2^64 - 512, and
		// adding 1024 gives 512, which would look like a valid end if only the sum were compared
		// with the disk size.
		struct {
			u64 start, len;
			int want;
		} cases[] = {
			{4096, 0, -EINVAL},		// nothing
			{100, 512, -EINVAL},		// unaligned start
			{512, 100, -EINVAL},		// unaligned length
			{32768 - 512, 1024, -EINVAL},	// one sector past the end
			{~0ULL - 511, 1024, -EINVAL},	// wraps
			{32768 - 1024, 1024, 0},	// ends at the last byte
			{4096, 1024, 0},
		};
		for (auto &c : cases) {
			range[0] = c.start;
			range[1] = c.len;
			EXPECT_EQ(b.ioctl(rw, BLKZEROOUT, (unsigned long)range.u), c.want) << c.start << "+" << c.len;
		}
		// Exactly the two ranges are zero.
		for (u64 s = 0; s < 64; s++) {
			// Samples the first byte of each sector: eight sectors share a page, so sector 62 is
			// page 7, offset 3072.
			unsigned char byte = ((unsigned char *)page_address(d.pages[s / 8]))[(s % 8) * 512];
			// 4096 / 512 = 8 gives sectors 8 and 9; 31744 / 512 = 62 gives 62 and 63. The rejected
			// cases must have written nothing.
			bool zeroed = (s >= 8 && s < 10) || s >= 62;
			EXPECT_EQ(byte, zeroed ? 0 : 0xaa) << "sector " << s;
		}
		__fput_sync(ro);
		__fput_sync(rw);

		// This disk supports discard, so its requests get past the support check and their ranges
		// are examined.
		memdisk dd({.name = "dd", .sectors = 64, .limits = [](struct request_queue *q) {
				    blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
				    blk_queue_max_discard_sectors(q, 64);
			    }});
		struct file *f = b.nodes.open(disk_devt(dd.disk));
		range[0] = 512;
		range[1] = ~0ULL - 511 + 1; // start + length wraps to 512... and past it
		// Rounding down to a sector leaves 2^64 - 512. Added to the start of 512 the sum is
		// exactly 0, so the overflow itself has to be detected.
		range[1] &= ~511ULL;
		EXPECT_EQ(b.ioctl(f, BLKDISCARD, (unsigned long)range.u), -EINVAL);
		range[0] = 0;
		range[1] = 32768;
		EXPECT_EQ(b.ioctl(f, BLKDISCARD, (unsigned long)range.u), 0);
		__fput_sync(f);
	});
}

TEST(BlockIoctl, ReservationsAndSoftBlockSize)
{
	bdev_test::run([] {
		bench b;
		memdisk plain({.name = "prn", .sectors = 64});
		memdisk pr({.name = "pr", .sectors = 64, .fops = &rec_pr_fops});
		auto rsv = b.um.alloc<struct pr_reservation>();
		struct file *f = b.nodes.open(disk_devt(plain.disk));
		EXPECT_EQ(b.ioctl(f, IOC_PR_RESERVE, (unsigned long)rsv.u), -EOPNOTSUPP);
		{
			without_capability no_admin(CAP_SYS_ADMIN);
			// This disk has no reservation callbacks, yet the answer is now -EPERM: the capability
			// is checked before driver support.
			EXPECT_EQ(b.ioctl(f, IOC_PR_RESERVE, (unsigned long)rsv.u), -EPERM);
		}
		__fput_sync(f);
		f = b.nodes.open(disk_devt(pr.disk));
		*rsv = {.key = 77, .type = PR_WRITE_EXCLUSIVE, .flags = PR_FL_IGNORE_KEY};
		// The driver does have a release callback; the request is refused because release accepts
		// no flags, not even the one reserve takes.
		EXPECT_EQ(b.ioctl(f, IOC_PR_RELEASE, (unsigned long)rsv.u), -EOPNOTSUPP);
		EXPECT_EQ(b.ioctl(f, IOC_PR_RESERVE, (unsigned long)rsv.u), 0);
		rsv->flags = 2;
		EXPECT_EQ(b.ioctl(f, IOC_PR_RESERVE, (unsigned long)rsv.u), -EOPNOTSUPP);
		// No member for registering.
		EXPECT_EQ(b.ioctl(f, IOC_PR_REGISTER, (unsigned long)rsv.u), -EOPNOTSUPP);
		// Key, type and flags of the one accepted request. Neither the refused release nor the
		// reserve with flag 2 reached the driver.
		EXPECT_EQ(pr_calls, std::vector<std::string>{"reserve 77 1 1"});

		// The soft block size: refused while another holder has the disk exclusively.
		auto size = b.um.alloc<int>();
		*size = 1024;
		// Its address alone identifies the exclusive holder, so the value is left unset.
		int holder;
		struct block_device *excl = blkdev_get_by_dev(disk_devt(pr.disk), FMODE_READ | FMODE_EXCL, &holder);
		ASSERT_FALSE(IS_ERR(excl));
		EXPECT_EQ(b.ioctl(f, BLKBSZSET, (unsigned long)size.u), -EBUSY);
		// The mode must match the one used to open, or the exclusive claim would not be dropped
		// and the next size change would still fail.
		blkdev_put(excl, FMODE_READ | FMODE_EXCL);
		EXPECT_EQ(b.ioctl(f, BLKBSZSET, 0), -EINVAL);
		EXPECT_EQ(b.ioctl(f, BLKBSZSET, (unsigned long)size.u), 0);
		EXPECT_EQ(I_BDEV(f->f_mapping->host)->bd_block_size, 1024u);
		// The 32-bit form reads the same int.
		*size = 2048;
		EXPECT_EQ(b.ioctl32(f, BLKBSZSET_32, (unsigned long)size.u), 0);
		EXPECT_EQ(I_BDEV(f->f_mapping->host)->bd_block_size, 2048u);
		__fput_sync(f);
	});
}

TEST(BlockIoctl, PartitionEditing)
{
	bdev_test::run([] {
		bench b;
		memdisk d({.name = "pg", .sectors = 8192});
		memdisk k({.name = "pg4k", .sectors = 8192, .logical = 4096, .physical = 4096});
		struct file *f = b.nodes.open(disk_devt(d.disk));
		struct file *fk = b.nodes.open(disk_devt(k.disk));
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_FALSE(IS_ERR(fk));
		auto arg = b.um.alloc<struct blkpg_ioctl_arg>();
		auto part = b.um.alloc<struct blkpg_partition>();
		arg->data = part.u;
		// Fills both user records and issues BLKPG on the given file. Start and length are in
		// bytes, whereas the partition table checked afterwards counts 512-byte sectors.
		auto op = [&](struct file *on, int what, long long start, long long length, int pno) {
			arg->op = what;
			part->start = start;
			part->length = length;
			part->pno = pno;
			return b.ioctl(on, BLKPG, (unsigned long)arg.u);
		};
		const long long MiB = 1 << 20;
		const int ADD = BLKPG_ADD_PARTITION, DEL = BLKPG_DEL_PARTITION, RESIZE = BLKPG_RESIZE_PARTITION;
		EXPECT_EQ(op(f, ADD, MiB, MiB, 0), -EINVAL);
		EXPECT_EQ(op(f, ADD, MiB, MiB, -1), -EINVAL);
		EXPECT_EQ(op(f, 9, MiB, MiB, 1), -EINVAL);
		// The start must be a logical block, the length need not.
		EXPECT_EQ(op(fk, ADD, MiB + 512, MiB, 1), -EINVAL);
		EXPECT_EQ(op(fk, ADD, MiB, MiB + 1000, 1), 0);
		// (1048576 + 1000) / 512 is 2049.95, rounded down to 2049 sectors.
		EXPECT_EQ(k.disk->part_tbl->part[1]->nr_sects, 2049u);

		// p1 is [2048, 4096); touching its end is no overlap, one sector is.
		EXPECT_EQ(op(f, ADD, MiB, MiB, 1), 0);
		EXPECT_EQ(op(f, ADD, 2 * MiB - 512, MiB, 2), -EBUSY);
		EXPECT_EQ(op(f, ADD, 2 * MiB, MiB + 1000, 2), 0);
		EXPECT_EQ(d.disk->part_tbl->part[2]->nr_sects, 2049u);
		// Sector 8191 is free, so the -EBUSY comes from the slot number and not from an overlap.
		EXPECT_EQ(op(f, ADD, 4 * MiB - 512, 512, 2), -EBUSY) << "a used slot";
		// Nothing past the 4 MiB disk, nothing negative: for adding and resizing.
		EXPECT_EQ(op(f, ADD, 3 * MiB + 512, MiB, 3), -EINVAL);
		EXPECT_EQ(op(f, ADD, -512, MiB, 3), -EINVAL);
		EXPECT_EQ(op(f, ADD, 3 * MiB + 512, -512, 3), -EINVAL);
		EXPECT_EQ(op(f, ADD, 8 * MiB, 0, 3), -EINVAL);
		// p2 ends at sector 6145, where this one starts; 6145 + 2047 = 8192, the size of the disk.
		EXPECT_EQ(op(f, ADD, 3 * MiB + 512, MiB - 512, 3), 0); // ends at the last sector
		EXPECT_EQ(d.disk->part_tbl->part[3]->start_sect + d.disk->part_tbl->part[3]->nr_sects, 8192u);
		// With p3 gone nothing follows p2, so the next refusal is due to the end of the disk and
		// not to a neighbour.
		EXPECT_EQ(op(f, DEL, 0, 0, 3), 0);
		EXPECT_EQ(op(f, RESIZE, 2 * MiB, 4 * MiB, 2), -EINVAL);
		EXPECT_EQ(op(f, RESIZE, 2 * MiB, -512, 2), -EINVAL);

		// Resizing an open partition: the start stays, the next partition is not entered,
		// and the device's size is the byte length exactly.
		struct file *p1 = b.nodes.open(part_devt(d.disk->part_tbl->part[1]));
		ASSERT_FALSE(IS_ERR(p1));
		EXPECT_EQ(op(f, RESIZE, MiB + 512, MiB, 1), -EINVAL);
		// One more sector would take 4096, the first of p2.
		EXPECT_EQ(op(f, RESIZE, MiB, MiB + 512, 1), -EBUSY);
		EXPECT_EQ(op(f, RESIZE, MiB, MiB - 1000, 1), 0);
		// The sector count rounds down, 1047576 / 512 = 2046, but the inode keeps the odd byte
		// length, and the file already open sees it.
		EXPECT_EQ(i_size_read(p1->f_mapping->host), MiB - 1000);
		EXPECT_EQ(d.disk->part_tbl->part[1]->nr_sects, 2046u);

		// Deleting: refused while open; BLKPG on a partition device is refused outright.
		EXPECT_EQ(op(f, DEL, 0, 0, 1), -EBUSY);
		for (int what : {ADD, DEL, RESIZE})
			EXPECT_EQ(op(p1, what, 3 * MiB, 512, 4), -EINVAL) << what;
		// Drops the opener that made the delete fail, so the next one succeeds and the one after
		// finds an empty slot.
		__fput_sync(p1);
		EXPECT_EQ(op(f, DEL, 0, 0, 1), 0);
		EXPECT_EQ(op(f, DEL, 0, 0, 1), -ENXIO);
		{
			without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(op(f, ADD, MiB, MiB, 1), -EACCES);
		}
		// The 32-bit record, translated into the native one.
		struct compat_arg {
			s32 op, flags, datalen;
			u32 data;
		};
		// The data member holds the address of part cut to 32 bits, so the user memory has to lie
		// below 4 GiB.
		auto a32 = b.um.alloc<compat_arg>();
		*a32 = {ADD, 0, 0, (u32)(unsigned long)part.u};
		part->start = MiB;
		part->length = MiB;
		part->pno = 1;
		EXPECT_EQ(b.ioctl32(f, BLKPG, (unsigned long)a32.u), 0);
		EXPECT_EQ(d.disk->part_tbl->part[1]->start_sect, 2048u);
		__fput_sync(f);
		__fput_sync(fk);
		rcu_barrier();
		flush_scheduled_work();
	});
}

TEST(BlockIoctl, ThirtyTwoBitCallers)
{
	bdev_test::run([] {
		bench b;
		auto u32p = b.um.alloc<u32>(2);
		auto u64p = b.um.alloc<u64>();
		// The largest sector count an unsigned 32-bit result can hold, and the first that cannot
		// be reported.
		for (u64 sectors : {4294967295ULL, 4294967296ULL}) {
			memdisk big({.name = "big", .sectors = sectors});
			struct file *f = b.nodes.open(disk_devt(big.disk));
			ASSERT_FALSE(IS_ERR(f));
			// A guard word behind the result: a 64-bit store would overwrite it.
			u32p[1] = 0x5a5a5a5a;
			if (sectors == 4294967295ULL) {
				EXPECT_EQ(b.ioctl32(f, BLKGETSIZE, (unsigned long)u32p.u), 0);
				EXPECT_EQ(u32p[0], 4294967295u);
			} else {
				EXPECT_EQ(b.ioctl32(f, BLKGETSIZE, (unsigned long)u32p.u), -EFBIG);
			}
			EXPECT_EQ(u32p[1], 0x5a5a5a5au); // a 32-bit store
			EXPECT_EQ(b.ioctl32(f, BLKGETSIZE64_32, (unsigned long)u64p.u), 0);
			// The byte size is stored as a full 64 bits for 32-bit callers too, so it works for
			// both disks.
			EXPECT_EQ(*u64p, sectors * 512);
			__fput_sync(f);
		}

		// 2^33 sectors leave room for a partition that starts beyond 2^32.
		memdisk d({.name = "c32", .sectors = 1ULL << 33, .fops = &rec_fops});
		struct block_device *whole = blkdev_get_by_dev(disk_devt(d.disk), FMODE_READ, nullptr);
		ASSERT_FALSE(IS_ERR(whole));
		mutex_lock(&whole->bd_mutex);
		ASSERT_FALSE(IS_ERR(add_partition(d.disk, 1, (1ULL << 32) + 8, 1024, ADDPART_FLAG_NONE, nullptr)));
		mutex_unlock(&whole->bd_mutex);
		blkdev_put(whole, FMODE_READ);
		struct file *f = b.nodes.open(disk_devt(d.disk));
		struct file *p = b.nodes.open(part_devt(d.disk->part_tbl->part[1]));
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_FALSE(IS_ERR(p));

		EXPECT_EQ(b.ioctl32(f, BLKRASET, 4096), 0);
		// 4096 sectors are 2 MiB, or 512 pages.
		EXPECT_EQ(d.queue->backing_dev_info->ra_pages, 512u);
		u32p[0] = u32p[1] = 0x5a5a5a5a;
		EXPECT_EQ(b.ioctl32(f, BLKRAGET, (unsigned long)u32p.u), 0);
		EXPECT_EQ(u32p[0], 4096u);
		EXPECT_EQ(u32p[1], 0x5a5a5a5au);

		// The geometry's start in 32 bits: 2^32 + 8 becomes 8.
		auto geo = b.um.alloc<u32>(3);
		geo[2] = 0x5a5a5a5a;
		EXPECT_EQ(b.ioctl32(p, HDIO_GETGEO, (unsigned long)geo.u), 0);
		// Heads and sectors take one byte each and cylinders two, so on a little-endian machine
		// they read as a single word, with the start in the next. The third word is a guard.
		EXPECT_EQ(geo[0], 4u | 16u << 8 | 1000u << 16);
		EXPECT_EQ(geo[1], 8u);
		EXPECT_EQ(geo[2], 0x5a5a5a5au);
		EXPECT_EQ(b.ioctl32(p, HDIO_GETGEO, 0), -EINVAL);
		// The 64-bit caller sees it whole.
		auto geo64 = b.um.alloc<struct hd_geometry>();
		EXPECT_EQ(b.ioctl(p, HDIO_GETGEO, (unsigned long)geo64.u), 0);
		EXPECT_EQ(geo64->start, (1UL << 32) + 8);

		// O_NONBLOCK set after the open reaches the driver as FMODE_NDELAY; the listed
		// CD-ROM commands get their value or their converted address.
		calls.clear();
		EXPECT_EQ(b.ioctl32(f, CDROM_SELECT_SPEED, 4), 7);
		// Changed on the open file without reopening it, so the driver's mode must be worked out
		// at each call: the call before lacks FMODE_NDELAY, and the two after carry it on both
		// paths.
		f->f_flags |= O_NONBLOCK;
		EXPECT_EQ(b.ioctl32(f, CDROMEJECT, (unsigned long)u32p.u), 7);
		EXPECT_EQ(b.ioctl(f, 0x1270, 3), 7);
		ASSERT_EQ(calls.size(), 3u);
		EXPECT_EQ(calls[0].arg, 4u);
		EXPECT_EQ(calls[0].mode & FMODE_NDELAY, 0u);
		EXPECT_EQ(calls[1].arg, (unsigned long)u32p.u);
		EXPECT_NE(calls[1].mode & FMODE_NDELAY, 0u);
		EXPECT_NE(calls[2].mode & FMODE_NDELAY, 0u);
		// Not on the list: not handled here, and not the driver's.
		EXPECT_EQ(b.ioctl32(f, CDROMGETSPINDOWN, 0), -ENOIOCTLCMD);
		// The count still stands at 3, so the unlisted command was not passed down.
		EXPECT_EQ(calls.size(), 3u);
		__fput_sync(p);
		__fput_sync(f);
		rcu_barrier();
		flush_scheduled_work();
	});
}
