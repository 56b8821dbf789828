// ioctl on the host: the commands the VFS answers itself, what reaches the driver, the
// extent reports with their limits and flag rules, reservations by whence, and cloning's
// and deduplication's early refusals.
#include "ready_file.h"
#include "../../kernel/tests/cred_fixture.h"

#include <climits>
#include <vector>

#include <ombri/capability.h>
#include <ombri/fiemap.h>
#include <uapi/ombri/ioctls.h>
#include <uapi/ombri/falloc.h>
#include <uapi/ombri/fs.h>

using namespace vfs_test;
using namespace file_test;
using namespace ready_test;
using cred_test::user_memory;

// Each test runs in a kernel task, puts files into a descriptor table of its own, issues commands
// through the system call entry and checks both the result and what landed in user memory. The
// descriptor numbers in the calls rely on the order of the installs, which the ASSERTs pin down. A
// user buffer has two views, .k to fill and inspect it and .u to pass as the argument, while
// um.end() gives an address that cannot be copied from or to. The stub operations note their
// arguments in the globals seen and reserved, so a test can tell a request refused early from one
// that was passed on.
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

// Takes no reference: the pointer is good only while the descriptor stays open, and there is
// nothing to put.
struct file *file_at(unsigned int fd) { return __fcheck_files(current->files, fd); }

// The result depends on the argument, so it proves both that the driver ran and what it was given:
// 41 comes back as 42.
long driver_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	if (cmd == 0x1234)
		return (long)(arg + 1);
	return -ENOIOCTLCMD;
}
const struct file_operations driver_fops = {.unlocked_ioctl = driver_ioctl};

TEST(Ioctl, DescriptorCommands)
{
	run_in_task([] {
		ready_files rf;
		ready_state s;
		own_files t;
		user_memory um;
		ASSERT_EQ(rf.install(&plain_fops), 0);
		ASSERT_EQ(rf.install(s), 1);
		auto on = um.alloc<int>();
		// Close-on-exec belongs to the descriptor and not to the open file, so it is checked by
		// number and not in f_flags.
		EXPECT_EQ(sys_ioctl(0, FIOCLEX, 0), 0);
		EXPECT_TRUE(get_close_on_exec(0));
		EXPECT_EQ(sys_ioctl(0, FIONCLEX, 0), 0);
		EXPECT_FALSE(get_close_on_exec(0));
		*on.k = 7;
		// Any non-zero int switches the flag on, hence 7 and not 1.
		EXPECT_EQ(sys_ioctl(0, FIONBIO, (unsigned long)on.u), 0);
		EXPECT_NE(file_at(0)->f_flags & O_NONBLOCK, 0u);
		*on.k = 0;
		EXPECT_EQ(sys_ioctl(0, FIONBIO, (unsigned long)on.u), 0);
		EXPECT_EQ(file_at(0)->f_flags & O_NONBLOCK, 0u);
		EXPECT_EQ(sys_ioctl(0, FIONBIO, (unsigned long)um.end<int>()), -EFAULT);
		// FIOASYNC needs the file's fasync operation, and only a change calls it.
		*on.k = 1;
		EXPECT_EQ(sys_ioctl(0, FIOASYNC, (unsigned long)on.u), -ENOTTY);
		*on.k = 0;
		EXPECT_EQ(sys_ioctl(0, FIOASYNC, (unsigned long)on.u), 0);
		*on.k = 1;
		// Descriptor 1 has a fasync operation, so the change goes through: the flag is set and the
		// file's list gains an entry, which switching off removes again.
		EXPECT_EQ(sys_ioctl(1, FIOASYNC, (unsigned long)on.u), 0);
		EXPECT_NE(file_at(1)->f_flags & FASYNC, 0u);
		EXPECT_NE(s.fasync, nullptr);
		*on.k = 0;
		EXPECT_EQ(sys_ioctl(1, FIOASYNC, (unsigned long)on.u), 0);
		EXPECT_EQ(s.fasync, nullptr);
		// The flag is already off, yet the call fails: the int is read before it is compared with
		// the current state.
		EXPECT_EQ(sys_ioctl(1, FIOASYNC, (unsigned long)um.end<int>()), -EFAULT);
		EXPECT_EQ(sys_ioctl(9, FIOCLEX, 0), -EBADF);
	});
}

TEST(Ioctl, SizesAndBlockSize)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		user_memory um;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		// Blocks count 512 bytes each and i_bytes holds the rest, so FIOQSIZE gives 3 * 512 + 100
		// = 1636. The size of 1000 differs on purpose: space used is reported, not length.
		pf.inode->i_blocks = 3;
		pf.inode->i_bytes = 100;
		i_size_write(pf.inode, 1000);
		auto q = um.alloc<loff_t>();
		EXPECT_EQ(sys_ioctl(0, FIOQSIZE, (unsigned long)q.u), 0);
		EXPECT_EQ(*q.k, 3 * 512 + 100);
		auto n = um.alloc<int>();
		// What is left to read is the size less the position: 1000 - 100 = 900.
		file_at(0)->f_pos = 100;
		EXPECT_EQ(sys_ioctl(0, FIONREAD, (unsigned long)n.u), 0);
		EXPECT_EQ(*n.k, 900);
		EXPECT_EQ(sys_ioctl(0, FIGETBSZ, (unsigned long)n.u), 0);
		EXPECT_EQ(*n.k, 4096);
		unsigned long saved = pf.fs.sb->s_blocksize;
		pf.fs.sb->s_blocksize = 0;
		EXPECT_EQ(sys_ioctl(0, FIGETBSZ, (unsigned long)n.u), -EINVAL);
		pf.fs.sb->s_blocksize = saved;
		// Sizes are for files, directories and links; a device has none.
		struct inode *chr = pf.fs.make_inode(S_IFCHR | 0600);
		struct file *f = alloc_file_pseudo(chr, pf.mnt, "chr", O_RDWR, &plain_fops);
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_EQ(get_unused_fd_flags(0), 1);
		// The table takes over the file's reference, so the test must not put it.
		fd_install(1, f);
		EXPECT_EQ(sys_ioctl(1, FIOQSIZE, (unsigned long)q.u), -ENOTTY);
		EXPECT_EQ(sys_ioctl(1, FIONREAD, (unsigned long)n.u), -ENOTTY) << "FIONREAD of sizes is for regular files";
		// The counts were set by hand with no space behind them, so they are cleared before the
		// inode goes away.
		pf.inode->i_blocks = 0;
		pf.inode->i_bytes = 0;
	});
}

TEST(Ioctl, OtherCommandsGoToTheDriver)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		ASSERT_EQ(pf.install(&driver_fops), 0);
		ASSERT_EQ(pf.install(&plain_fops), 1);
		EXPECT_EQ(sys_ioctl(0, 0x1234, 41), 42);
		EXPECT_EQ(sys_ioctl(0, 0x1235, 0), -ENOTTY) << "-ENOIOCTLCMD never reaches user space";
		EXPECT_EQ(sys_ioctl(1, 0x1234, 0), -ENOTTY);
		EXPECT_EQ(sys_ioctl(1, FIBMAP, 0), -EINVAL) << "no bmap";
		// A 32-bit caller's pointer reaches the driver with its upper half clear.
		EXPECT_EQ(compat_ptr_ioctl(file_at(0), 0x1234, 0xffffffff00000010UL), 0x11);
		// Called directly, the helper returns the internal code as it is; turning it into -ENOTTY
		// is the system call's work.
		EXPECT_EQ(compat_ptr_ioctl(file_at(1), 0x1234, 0), -ENOIOCTLCMD);
	});
}

TEST(Ioctl, FreezingNeedsTheAdministratorAndAFreezableFileSystem)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		{
			// The capability is missing only inside this block. The same file gives -EPERM here
			// and -EOPNOTSUPP below, so the privilege is checked first.
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(sys_ioctl(0, FIFREEZE, 0), -EPERM);
			EXPECT_EQ(sys_ioctl(0, FITHAW, 0), -EPERM);
		}
		EXPECT_EQ(sys_ioctl(0, FIFREEZE, 0), -EOPNOTSUPP);
	});
}

/* ---- extent reports ---- */

struct fiemap_call {
	// The range as the file system received it, after clipping. Nothing resets calls between uses,
	// so a test that counts must zero it first.
	u64 start, len;
	int calls;
} seen;

// Reports the same three extents whatever the range, and notes the call before checking flags, so
// a request refused for its flags still counts as one.
int test_fiemap(struct inode *, struct fiemap_extent_info *fi, u64 start, u64 len)
{
	seen = {start, len, seen.calls + 1};
	int ret = fiemap_check_flags(fi, FIEMAP_FLAG_SYNC);
	if (ret)
		return ret;
	const struct {
		u64 logical, phys, len;
		u32 flags;
	} extents[] = {
		{0, 0x10000, 4096, 0},
		{4096, 0, 4096, FIEMAP_EXTENT_DELALLOC},
		{8192, 0x30000, 100, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST},
	};
	for (auto &e : extents) {
		ret = fiemap_fill_next_extent(fi, e.logical, e.phys, e.len, e.flags);
		// A positive result means stop, because the array is full or the extent was the last one;
		// for the caller that is success.
		if (ret)
			return ret < 0 ? ret : 0;
	}
	return 0;
}
const struct inode_operations fiemap_iops = {.fiemap = test_fiemap};

TEST(Fiemap, ExtentsCountsAndRanges)
{
	run_in_task([] {
		pseudo_files pf;
		own_files t;
		user_memory um;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		auto fm = um.alloc<unsigned char>(sizeof(struct fiemap) + 5 * sizeof(struct fiemap_extent));
		auto *hdr = (struct fiemap *)fm.k;
		auto ask = [&](u64 start, u64 len, u32 count, u32 flags = 0) {
			// The pattern tells a slot that was never written from one written with zeroes. The
			// whole buffer is prepared anew for each call because the kernel writes its answer
			// into the header.
			memset(fm.k, 0x5a, sizeof(struct fiemap) + 5 * sizeof(struct fiemap_extent));
			*hdr = {};
			hdr->fm_start = start;
			hdr->fm_length = len;
			hdr->fm_extent_count = count;
			hdr->fm_flags = flags;
			return sys_ioctl(0, FS_IOC_FIEMAP, (unsigned long)fm.u);
		};
		EXPECT_EQ(ask(0, 100, 5), -EOPNOTSUPP);
		const struct inode_operations *saved = pf.inode->i_op;
		pf.inode->i_op = &fiemap_iops;

		// No room: only counted, nothing written.
		EXPECT_EQ(ask(0, 1 << 20, 0), 0);
		EXPECT_EQ(hdr->fm_mapped_extents, 3u);
		EXPECT_EQ(hdr->fm_extents[0].fe_logical, 0x5a5a5a5a5a5a5a5aULL);
		// Room for two: the array fills and the walk stops.
		EXPECT_EQ(ask(0, 1 << 20, 2), 0);
		EXPECT_EQ(hdr->fm_mapped_extents, 2u);
		EXPECT_EQ(hdr->fm_extents[0].fe_physical, 0x10000u);
		EXPECT_EQ(hdr->fm_extents[0].fe_reserved64[0], 0u) << "extents are written zeroed";
		EXPECT_EQ(hdr->fm_extents[1].fe_flags, (u32)(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN));
		EXPECT_EQ(hdr->fm_extents[2].fe_logical, 0x5a5a5a5a5a5a5a5aULL);
		EXPECT_EQ(ask(0, 1 << 20, 5), 0);
		EXPECT_EQ(hdr->fm_mapped_extents, 3u);
		EXPECT_EQ(hdr->fm_extents[2].fe_flags,
			  (u32)(FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_NOT_ALIGNED));
		EXPECT_EQ(hdr->fm_extents[2].fe_length, 100u);

		// Ranges: none at all, past the largest file, and reaching past it.
		const u64 max = (u64)pf.fs.sb->s_maxbytes;
		// Zeroed so that the two refusals below can be shown never to reach the file system.
		seen.calls = 0;
		EXPECT_EQ(ask(0, 0, 5), -EINVAL);
		EXPECT_EQ(ask(max + 1, 1, 5), -EFBIG);
		EXPECT_EQ(seen.calls, 0);
		// A start exactly at the limit is still accepted, with the length clipped to 0; from max -
		// 10 a length of 100 becomes 10.
		EXPECT_EQ(ask(max, 1, 5), 0);
		EXPECT_EQ(seen.len, 0u);
		EXPECT_EQ(ask(max - 10, 100, 5), 0);
		EXPECT_EQ(seen.start, max - 10);
		EXPECT_EQ(seen.len, 10u);
		EXPECT_EQ(ask(0, ~0ULL, 5), 0);
		EXPECT_EQ(seen.len, max);

		// Flags the file system does not take are handed back with -EBADR.
		EXPECT_EQ(ask(0, 100, 5, FIEMAP_FLAG_XATTR | FIEMAP_FLAG_SYNC), -EBADR);
		// Only the refused bit comes back: SYNC was passed too, but is supported and so is masked
		// out.
		EXPECT_EQ(hdr->fm_flags, (u32)FIEMAP_FLAG_XATTR);
		EXPECT_EQ(ask(0, 100, 5, FIEMAP_FLAG_SYNC), 0);

		// The largest count whose bytes fit 32 bits is taken; one more is refused.
		EXPECT_EQ(ask(0, 100, 76695844), 0);
		// An extent takes 56 bytes, and 76695844 * 56 = 4294967264 is just below 2^32. The buffer
		// has room for five, which is enough since only three are written.
		EXPECT_EQ(hdr->fm_mapped_extents, 3u);
		EXPECT_EQ(ask(0, 100, 76695845), -EINVAL);
		EXPECT_EQ(sys_ioctl(0, FS_IOC_FIEMAP, (unsigned long)um.end<char>()), -EFAULT);
		pf.inode->i_op = saved;
	});
}

TEST(Fiemap, FillAddsTheFlagsImpliedByOthers)
{
	struct {
		u32 in, out;
	} cases[] = {
		{0, 0},
		{FIEMAP_EXTENT_DELALLOC, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN},
		{FIEMAP_EXTENT_DATA_ENCRYPTED, FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED},
		{FIEMAP_EXTENT_DATA_INLINE, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED},
		{FIEMAP_EXTENT_DATA_TAIL, FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED},
		{FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_UNWRITTEN,
		 FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_UNWRITTEN},
	};
	run_in_task([&] {
		user_memory um;
		auto ext = um.alloc<struct fiemap_extent>(8);
		struct fiemap_extent_info fi = {};
		// Six slots for the table and two for the calls after it; another case needs a larger
		// array.
		fi.fi_extents_max = 8;
		fi.fi_extents_start = ext.u;
		for (auto c : cases) {
			EXPECT_EQ(fiemap_fill_next_extent(&fi, 1, 2, 3, c.in), 0);
			EXPECT_EQ(ext.k[fi.fi_extents_mapped - 1].fe_flags, c.out) << c.in;
		}
		// The seventh of eight slots: there is still room, so the 1 comes from the LAST flag
		// alone.
		EXPECT_EQ(fiemap_fill_next_extent(&fi, 1, 2, 3, FIEMAP_EXTENT_LAST), 1);
		EXPECT_EQ(fiemap_fill_next_extent(&fi, 1, 2, 3, 0), 1) << "the eighth fills the array";
		EXPECT_EQ(fi.fi_extents_mapped, 8u);
		// With the array full nothing is stored and the count stays put.
		EXPECT_EQ(fiemap_fill_next_extent(&fi, 1, 2, 3, 0), 1);
		EXPECT_EQ(fi.fi_extents_mapped, 8u);
		fi = {};
		fi.fi_extents_max = 1;
		fi.fi_extents_start = um.end<struct fiemap_extent>();
		EXPECT_EQ(fiemap_fill_next_extent(&fi, 1, 2, 3, 0), -EFAULT);
		// An extent that could not be copied out is not counted.
		EXPECT_EQ(fi.fi_extents_mapped, 0u);
	});
}

/* ---- reservations, clones ---- */

struct fallocate_call {
	int mode;
	loff_t offset, len;
} reserved;
long record_fallocate(struct file *, int mode, loff_t offset, loff_t len)
{
	reserved = {mode, offset, len};
	return 0;
}
const struct file_operations reserving_fops = {.fallocate = record_fallocate};

TEST(Ioctl, ReservationsStartFromTheirWhence)
{
	// Offsets are worked out from position 100 and size 5000: SEEK_CUR with 10 gives 110, SEEK_END
	// with 10 gives 5010. An offset of -1 means the operation was never called.
	struct {
		short whence;
		loff_t start;
		long want;
		loff_t offset;
	} cases[] = {
		{SEEK_SET, 10, 0, 10},
		{SEEK_CUR, 10, 0, 110},
		{SEEK_END, 10, 0, 5010},
		{SEEK_END, -5000, 0, 0},
		{3, 10, -EINVAL, -1},
		{-1, 10, -EINVAL, -1},
		// A start that overflows with the position is no range.
		{SEEK_CUR, LLONG_MAX, -EINVAL, -1},
		{SEEK_CUR, -100, 0, 0},
	};
	run_in_task([&] {
		pseudo_files pf;
		own_files t;
		user_memory um;
		ASSERT_EQ(pf.install(&reserving_fops), 0);
		file_at(0)->f_pos = 100;
		i_size_write(pf.inode, 5000);
		auto sr = um.alloc<struct space_resv>();
		for (auto c : cases) {
			// Reset for each case, so that a call recorded earlier cannot pass for this one.
			reserved = {-1, -1, -1};
			*sr.k = {};
			sr.k->l_whence = c.whence;
			sr.k->l_start = c.start;
			sr.k->l_len = 1;
			// The SEEK_END rows use the other command number, so both are covered with the same
			// record.
			unsigned int cmd = c.whence == SEEK_END ? FS_IOC_RESVSP64 : FS_IOC_RESVSP;
			EXPECT_EQ(sys_ioctl(0, cmd, (unsigned long)sr.u), c.want) << c.whence << " " << c.start;
			EXPECT_EQ(reserved.offset, c.offset) << c.whence << " " << c.start;
			// The reservation must leave the file's size as it is.
			if (!c.want)
				EXPECT_EQ(reserved.mode, FALLOC_FL_KEEP_SIZE);
		}
		EXPECT_EQ(sys_ioctl(0, FS_IOC_RESVSP, (unsigned long)um.end<char>()), -EFAULT);
		i_size_write(pf.inode, 0);
	});
}

TEST(Ioctl, ClonesAndDeduplicationRefuseEarly)
{
	run_in_task([] {
		// Two separate mounts: descriptors 0 and 1 share the first, and 2 lies on the second.
		pseudo_files pf, other;
		own_files t;
		user_memory um;
		ASSERT_EQ(pf.install(&plain_fops), 0);
		ASSERT_EQ(pf.install(&plain_fops), 1);
		ASSERT_EQ(other.install(&plain_fops), 2);
		// FICLONE's argument is the source descriptor itself, not a pointer.
		EXPECT_EQ(sys_ioctl(0, FICLONE, 9), -EBADF);
		EXPECT_EQ(sys_ioctl(0, FICLONE, 2), -EXDEV) << "another mount";
		// No file system here shares extents yet.
		EXPECT_EQ(sys_ioctl(0, FICLONE, 1), -EOPNOTSUPP);
		auto range = um.alloc<struct file_clone_range>();
		*range.k = {1, 0, 4096, 0};
		EXPECT_EQ(sys_ioctl(0, FICLONERANGE, (unsigned long)range.u), -EOPNOTSUPP);
		range.k->src_fd = 2;
		EXPECT_EQ(sys_ioctl(0, FICLONERANGE, (unsigned long)range.u), -EXDEV);
		EXPECT_EQ(sys_ioctl(0, FICLONERANGE, (unsigned long)um.end<char>()), -EFAULT);

		// 24 bytes and 32 per destination: 127 fit a page, 128 do not.
		auto dedupe = um.alloc<unsigned char>(8192);
		// 24 + 127 * 32 = 4088 bytes, while 128 destinations make 4120, more than 4096. The buffer
		// spans 8192, so the larger record is readable and its refusal is about size, not a fault.
		auto *d = (struct file_dedupe_range *)dedupe.k;
		*d = {};
		d->dest_count = 127;
		EXPECT_EQ(sys_ioctl(0, FIDEDUPERANGE, (unsigned long)dedupe.u), -EOPNOTSUPP);
		d->dest_count = 128;
		EXPECT_EQ(sys_ioctl(0, FIDEDUPERANGE, (unsigned long)dedupe.u), -ENOMEM);
		d->dest_count = 1;
		// The count sits at bytes 16 and 17, within the 21 that can be read, but the fixed part
		// alone needs 24.
		EXPECT_EQ(sys_ioctl(0, FIDEDUPERANGE, (unsigned long)(um.end<unsigned char>() - 21)), -EFAULT)
			<< "the count is read, the record is not there";
	});
}

} // namespace
