// The 32-bit ioctl entry on the host, over a recording device that keeps the command and
// argument it receives and answers from a table: the compatible-command table and its
// interpolated search, where each command is routed (the VFS, the driver's 32-bit handler,
// the translations), the SCSI generic and RTC translations with their 32-bit records, and
// -EFAULT for arguments at unmapped addresses.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "file_fixture.h"
#include "../../kernel/tests/cred_fixture.h"
#include "../compat_ioctl_internal.h"

#include <asm/ptrace.h>
#include "../../arch/arm64/include/asm/boot.h"
#include <ombri/compat.h>
#include <uapi/ombri/fs.h>
#include <uapi/ombri/ioctls.h>
#include <uapi/ombri/rtc.h>
#include <uapi/ombri/scsi_ioctl.h>

using namespace vfs_test;
using namespace file_test;
using cred_test::user_memory;

namespace {

struct call {
	unsigned int cmd;
	unsigned long arg;
	bool compat; // through the driver's 32-bit handler
};

// What the recording device saw and how it answers.
struct recorder {
	std::vector<call> calls;
	long compat_answer = -ENOIOCTLCMD; // its 32-bit handler's answer
	long answer = 0;                   // its handler's answer
	u64 irqp = 0x1122334455667788ULL;  // what RTC_IRQP_READ stores
	std::vector<unsigned char> sg_seen; // the SG_IO record and what follows it
	int sg_iovecs = 0;
} rec;

long rec_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	rec.calls.push_back({cmd, arg, false});
	if (cmd == RTC_IRQP_READ && rec.answer == 0)
		return copy_to_user((void __user *)arg, &rec.irqp, 8) ? -EFAULT : 0;
	if (cmd == SG_IO && rec.answer >= 0) {
		rec.sg_seen.resize(88 + 16 * (size_t)rec.sg_iovecs);
		if (copy_from_user(rec.sg_seen.data(), (void __user *)arg, rec.sg_seen.size()))
			return -EFAULT;
		// The driver's answer: pack_id, usr_ptr and the status block.
		s32 pack_id = 77;
		u64 usr = 0xAABBCCDD11223344ULL;
		unsigned char status[20];
		for (int i = 0; i < 20; i++)
			status[i] = (unsigned char)(0xC0 + i);
		if (copy_to_user((char __user *)arg + 48, &pack_id, 4) || copy_to_user((char __user *)arg + 56, &usr, 8) ||
		    copy_to_user((char __user *)arg + 64, status, 20))
			return -EFAULT;
	}
	return rec.answer;
}
long rec_compat_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	rec.calls.push_back({cmd, arg, true});
	return rec.compat_answer;
}
const struct file_operations rec_fops = {.unlocked_ioctl = rec_ioctl};
const struct file_operations rec_compat_fops = {.unlocked_ioctl = rec_ioctl, .compat_ioctl = rec_compat_ioctl};

// Descriptors 0..: files of the recording device on a regular inode and on a character
// device inode, with and without a 32-bit handler; the caller's 32-bit stack pointer at the
// top of its user memory.
struct devices {
	pseudo_files pf;
	own_files t;
	user_memory um;
	struct inode *chr;
	int reg_plain, reg_compat, chr_plain, chr_compat;
	unsigned long stack_top;
	devices()
	{
		compat_ioctl_init();
		rec = recorder{};
		chr = pf.fs.make_inode(S_IFCHR | 0600);
		reg_plain = pf.install(&rec_fops);
		reg_compat = pf.install(&rec_compat_fops);
		chr_plain = install_chr(&rec_fops);
		chr_compat = install_chr(&rec_compat_fops);
		// The scratch space lives under the stack pointer: the last 64 KiB of the window.
		stack_top = user_memory::BASE + (1 << 20);
		current_pt_regs()->regs[13] = stack_top;
	}
	~devices() { iput(chr); }
	int install_chr(const struct file_operations *fops)
	{
		ihold(chr);
		struct file *f = alloc_file_pseudo(chr, pf.mnt, "chr", O_RDWR, fops);
		EXPECT_FALSE(IS_ERR(f));
		int fd = get_unused_fd_flags(0);
		fd_install((unsigned int)fd, f);
		return fd;
	}
};

// The listed commands that have numbers in this system, in the table's source order.
const u32 kListed[] = {
	TIOCOUTQ, FIOCLEX, FIONCLEX, FIOASYNC, FIONBIO, FIONREAD, FS_IOC_FIEMAP, FIBMAP, FIGETBSZ, FIFREEZE, FITHAW,
	FITRIM, 0x5382, 0x5380, 0x5381, 2, 0x5386, 1, 0x5385, 0x5387, 0x7001, 0x7002, 0x7003, 0x7004, 0x7005, 0x7006,
	0x700f, 0x7010, 0x40247007, 0x80247008, 0x80247009, 0x4024700a, 0x4028700f, 0x80287010, 0x801C7014,
	0x401C7015, 0x5460, 0x5326, 0x2201, 0x2202, 0x2203, 0x2205, 0x2275, 0x2272, 0x2276, 0x2279, 0x227a, 0x227b,
	0x227c, 0x227d, 0x227e, 0x227f, 0x2270, 0x2271, 0x2282, 0x2283, 0x2284, 0x2286, 0x2287, 0x2288,
	0x8004745a, 0x40047459, 0x80047456, 0x80047453, 0x40047452, 0x40047451, 0xc008744c, 0x4008744b, 0x80047441,
	0x40047440, 0xc004743e, 0x4004743d, 0x4004743c, 0x4004743a, 0x7439, 0x40047438, 0x80047437, 0x80487436,
	0x80285700, 0x80045701, 0x80045702, 0x80045703, 0x80045704, 0x80045705, 0xc0045706, 0x80045707,
	0xc0045708, 0x80045709, 0x400448c9, 0x400448ca, 0x400448cb, 0x400448cc, 0x800448d2, 0x800448d3,
	0x800448d4, 0x800448d5, 0x800448d7, 0x400448dc, 0x400448dd, 0x400448de, 0x400448df, 0x400448e0,
	0x400448e1, 0x400448e2, 0x400448e3, 0x400448e4, 0x400448e6, 0x400448e7, 0x800448f0, 0x400455C8,
	0x800455C9, 0x800455CA, 0x400455CB, 0x800455CC, 0x400452c8, 0x400452c9, 0x800452d2, 0x800452d3,
	0x50434900, 0x80044801, 0x4802, 0x801c4803, 0x81044804, 0x4805, 0x400c4807, 0x400c4808, 0xc00c4809,
	0xc038480a, 0xc018480b, 0x4018480c, 0xc018480d, 0x8004480e, 0x4004480f, 0x40184810, 0xc0104811,
};

TEST(CompatIoctl, TableIsSortedAndTheSearchFindsEveryListedCommandOnly)
{
	run_in_task([] {
		compat_ioctl_init();
		const u32 *t = compat_ioctl_table();
		unsigned int n = compat_ioctl_count();
		EXPECT_EQ(n, sizeof(kListed) / sizeof(kListed[0]));
		EXPECT_TRUE(std::is_sorted(t, t + n));
		// 1 and 2 are each two commands: SCSI's and the VFS's.
		EXPECT_EQ(std::count(t, t + n, compat_ioctl_xform(1)), 2);
		EXPECT_EQ(std::count(t, t + n, compat_ioctl_xform(2)), 2);
		std::set<u32> listed;
		for (u32 cmd : kListed) {
			EXPECT_TRUE(compat_ioctl_lookup(compat_ioctl_xform(cmd))) << std::hex << cmd;
			listed.insert(cmd);
		}
		// The transform itself, on values worked out by hand.
		EXPECT_EQ(compat_ioctl_xform(1), 0x08020001u);
		EXPECT_EQ(compat_ioctl_xform(0x5421), 0xA0425421u);
		std::mt19937 rng(90);
		int tried = 0;
		while (tried < 1000) {
			u32 cmd = rng();
			if (listed.count(cmd))
				continue;
			tried++;
			EXPECT_FALSE(compat_ioctl_lookup(compat_ioctl_xform(cmd))) << std::hex << cmd;
		}
		// The ends of the value range.
		EXPECT_FALSE(compat_ioctl_lookup(0));
		EXPECT_FALSE(compat_ioctl_lookup(0xffffffffu));
	});
}

TEST(CompatIoctl, RoutingOfListedUnlistedAndVfsCommands)
{
	run_in_task([] {
		devices d;
		// A listed command on a device without a 32-bit handler: the driver, arg as it is.
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_plain, 0x80045707 /* WDIOC_GETTIMEOUT */, 0xfffffff0u), 0);
		ASSERT_EQ(rec.calls.size(), 1u);
		EXPECT_EQ(rec.calls[0].cmd, 0x80045707u);
		EXPECT_EQ(rec.calls[0].arg, 0xfffffff0ul);
		EXPECT_FALSE(rec.calls[0].compat);
		// Unlisted and untranslated: -ENOTTY, never -ENOIOCTLCMD, and the driver never sees it.
		rec.calls.clear();
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_plain, 0xDEAD, 0), -ENOTTY);
		EXPECT_TRUE(rec.calls.empty());
		// With a 32-bit handler that declines, the same.
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_compat, 0xDEAD, 0), -ENOTTY);
		ASSERT_EQ(rec.calls.size(), 1u);
		EXPECT_TRUE(rec.calls[0].compat);
		// A 32-bit handler's own answer is final.
		rec.calls.clear();
		rec.compat_answer = 42;
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_compat, 0xDEAD, 5), 42);
		EXPECT_EQ(rec.calls.size(), 1u);
		EXPECT_EQ(compat_sys_ioctl_body(99, FIONREAD, 0), -EBADF);
	});
}

TEST(CompatIoctl, FionreadSkipsThe32BitHandlerOnRegularFilesOnly)
{
	run_in_task([] {
		devices d;
		rec.compat_answer = 7;
		auto count = d.um.alloc<int>();
		i_size_write(d.pf.inode, 1234);
		// Regular file: the VFS answers, the 32-bit handler is skipped.
		EXPECT_EQ(compat_sys_ioctl_body(d.reg_compat, FIONREAD, (u32)(unsigned long)count.u), 0);
		EXPECT_EQ(*count.k, 1234);
		EXPECT_TRUE(rec.calls.empty());
		// Anything else: offered to the 32-bit handler first.
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_compat, FIONREAD, (u32)(unsigned long)count.u), 7);
		ASSERT_EQ(rec.calls.size(), 1u);
		EXPECT_TRUE(rec.calls[0].compat);
		EXPECT_EQ(rec.calls[0].cmd, (unsigned)FIONREAD);
		// Declined there, the listed command goes on to the driver.
		rec.calls.clear();
		rec.compat_answer = -ENOIOCTLCMD;
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_compat, FIONREAD, (u32)(unsigned long)count.u), 0);
		ASSERT_EQ(rec.calls.size(), 2u);
		EXPECT_FALSE(rec.calls[1].compat);
		EXPECT_EQ(rec.calls[1].arg, (unsigned long)count.u);
	});
}

TEST(CompatIoctl, SgIoWidensTheHeaderAndItsScatterList)
{
	run_in_task([] {
		devices d;
		rec.sg_iovecs = 3;
		auto hdr = d.um.alloc<unsigned char>(64);
		auto iov = d.um.alloc<u32>(6);
		for (int i = 0; i < 64; i++)
			hdr.k[i] = (unsigned char)(0x10 + i);
		s32 id = 'S';
		memcpy(hdr.k, &id, 4);
		u16 count = 3;
		memcpy(hdr.k + 10, &count, 2);
		u32 dxferp = (u32)(unsigned long)iov.u, cmdp = 0x80001000, sbp = 0x80002000, usr = 0x80003000;
		memcpy(hdr.k + 16, &dxferp, 4);
		memcpy(hdr.k + 20, &cmdp, 4);
		memcpy(hdr.k + 24, &sbp, 4);
		memcpy(hdr.k + 40, &usr, 4);
		for (u32 i = 0; i < 3; i++) {
			iov.k[2 * i] = 0x90000000u + 0x100 * i; // bases with the top bit set
			iov.k[2 * i + 1] = 512 * (i + 1);
		}
		unsigned char before[64];
		memcpy(before, hdr.k, 64);
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_plain, SG_IO, (u32)(unsigned long)hdr.u), 0);
		ASSERT_EQ(rec.calls.size(), 1u);
		EXPECT_EQ(rec.calls[0].cmd, (unsigned)SG_IO);
		unsigned long native = rec.calls[0].arg;
		// The 88-byte header sits in scratch space below the stack pointer.
		EXPECT_LE(native + 88 + 48, d.stack_top);
		ASSERT_EQ(rec.sg_seen.size(), 88u + 48u);
		const unsigned char *n = rec.sg_seen.data();
		EXPECT_EQ(memcmp(n, before, 16), 0);
		auto u64_at = [&](size_t off) {
			u64 v;
			memcpy(&v, n + off, 8);
			return v;
		};
		EXPECT_EQ(u64_at(16), (u64)native + 88); // dxferp: the elements right after the header
		EXPECT_EQ(u64_at(24), 0x80001000u);
		EXPECT_EQ(u64_at(32), 0x80002000u);
		EXPECT_EQ(memcmp(n + 40, before + 28, 12), 0); // timeout, flags, pack_id
		EXPECT_EQ(u64_at(56), 0x80003000u);
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(u64_at(88 + 16 * i), 0x90000000u + 0x100u * i) << i;
			EXPECT_EQ(u64_at(96 + 16 * i), 512u * (i + 1)) << i;
		}
		// The answer in the caller's 64-byte record.
		s32 pack_id;
		u32 usr_back;
		memcpy(&pack_id, hdr.k + 36, 4);
		memcpy(&usr_back, hdr.k + 40, 4);
		EXPECT_EQ(pack_id, 77);
		EXPECT_EQ(usr_back, 0x11223344u);
		for (int i = 0; i < 20; i++)
			EXPECT_EQ(hdr.k[44 + i], 0xC0 + i) << i;

		// Another interface's record goes through untouched.
		rec.calls.clear();
		id = 'Q';
		memcpy(hdr.k, &id, 4);
		rec.answer = -EINVAL;
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_plain, SG_IO, (u32)(unsigned long)hdr.u), -EINVAL);
		ASSERT_EQ(rec.calls.size(), 1u);
		EXPECT_EQ(rec.calls[0].arg, (unsigned long)hdr.u);
	});
}

TEST(CompatIoctl, RtcIrqpReadWritesExactlyFourBytes)
{
	run_in_task([] {
		devices d;
		auto out = d.um.alloc<unsigned char>(8);
		memset(out.k, 0xEE, 8);
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_plain, 0x8004700B, (u32)(unsigned long)out.u), 0);
		ASSERT_EQ(rec.calls.size(), 1u);
		EXPECT_EQ(rec.calls[0].cmd, (unsigned)RTC_IRQP_READ);
		u32 got;
		memcpy(&got, out.k, 4);
		EXPECT_EQ(got, 0x55667788u); // truncated to 32 bits
		for (int i = 4; i < 8; i++)
			EXPECT_EQ(out.k[i], 0xEE) << i;
		// The set form passes its value as the argument.
		rec.calls.clear();
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_plain, 0x4004700C, 64), 0);
		EXPECT_EQ(rec.calls[0].cmd, (unsigned)RTC_IRQP_SET);
		EXPECT_EQ(rec.calls[0].arg, 64u);
		// A driver's error comes back and nothing is stored.
		rec.answer = -EINVAL;
		memset(out.k, 0xEE, 8);
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_plain, 0x8004700B, (u32)(unsigned long)out.u), -EINVAL);
		EXPECT_EQ(out.k[0], 0xEE);
	});
}

TEST(CompatIoctl, UnmappedArgumentsFaultInEveryTranslation)
{
	run_in_task([] {
		devices d;
		u32 bad = (u32)(unsigned long)d.um.end<char>() + 0x10000;
		struct Case {
			unsigned int cmd;
			long want;
		} const cases[] = {
			{0x8008743F, -EFAULT}, // PPPIOCGIDLE
			{0x400C744D, -EFAULT}, // PPPIOCSCOMPRESS
			{0x40087447, -EFAULT}, // PPPIOCSPASS
			{0x40087446, -EFAULT}, // PPPIOCSACTIVE
			{SG_IO, -EFAULT},
			{SG_GET_REQUEST_TABLE, -EFAULT},
			{0x801C6D02, -EFAULT}, // MTIOCGET
			{0x80046D03, -EFAULT}, // MTIOCPOS
			{0x8004700B, -EFAULT}, // RTC_IRQP_READ
			{0x8004700D, -EFAULT}, // RTC_EPOCH_READ
		};
		for (const Case &c : cases)
			EXPECT_EQ(compat_sys_ioctl_body(d.chr_plain, c.cmd, bad), c.want) << std::hex << c.cmd;
		// No room under the stack pointer: no scratch block.
		current_pt_regs()->regs[13] = 16;
		auto out = d.um.alloc<u32>();
		EXPECT_EQ(compat_sys_ioctl_body(d.chr_plain, 0x8004700B, (u32)(unsigned long)out.u), -EFAULT);
		EXPECT_EQ(compat_alloc_user_space(1UL << 31), nullptr);
	});
}

} // namespace
