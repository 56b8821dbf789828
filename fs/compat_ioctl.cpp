// The 32-bit ioctl entry. A command whose argument means the same in both ABIs goes to the
// 64-bit machinery unchanged; a driver with its own 32-bit handler sees the rest first; the
// few records whose layout differs and that no driver translates itself are converted here,
// through scratch space on the caller's own stack, into their 64-bit forms.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/security.h>
#include <ombri/sort.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/cdrom.h>
#include <uapi/ombri/falloc.h>
#include <uapi/ombri/fs.h>
#include <uapi/ombri/hci_ioctl.h>
#include <uapi/ombri/hiddev.h>
#include <uapi/ombri/ioctls.h>
#include <uapi/ombri/mtio.h>
#include <uapi/ombri/pci_ioctl.h>
#include <uapi/ombri/ppp-ioctl.h>
#include <uapi/ombri/raid_ioctl.h>
#include <uapi/ombri/rtc.h>
#include <uapi/ombri/scsi_ioctl.h>
#include <uapi/ombri/watchdog.h>

#include "compat_ioctl_internal.h"

/* ---- the compatible commands ---- */

// Commands whose argument needs no conversion, in the transformed form the lookup
// compares: the transform spreads command numbers evenly over 32 bits, so that an index
// interpolated from the value lands next to the entry. Commands of subsystems whose numbers
// this system does not define yet join with their headers.
static u32 compat_ioctl_cmds[] = {
#define C(cmd) compat_ioctl_xform(cmd)
	C(TIOCOUTQ),
	C(FIOCLEX),
	C(FIONCLEX),
	C(FIOASYNC),
	C(FIONBIO),
	C(FIONREAD),
	C(FS_IOC_FIEMAP),
	C(FIBMAP),
	C(FIGETBSZ),
	C(FIFREEZE),
	C(FITHAW),
	C(FITRIM),
	C(SCSI_IOCTL_GET_IDLUN),
	C(SCSI_IOCTL_DOORLOCK),
	C(SCSI_IOCTL_DOORUNLOCK),
	C(SCSI_IOCTL_TEST_UNIT_READY),
	C(SCSI_IOCTL_GET_BUS_NUMBER),
	C(SCSI_IOCTL_SEND_COMMAND),
	C(SCSI_IOCTL_PROBE_HOST),
	C(SCSI_IOCTL_GET_PCI),
	C(RTC_AIE_ON),
	C(RTC_AIE_OFF),
	C(RTC_UIE_ON),
	C(RTC_UIE_OFF),
	C(RTC_PIE_ON),
	C(RTC_PIE_OFF),
	C(RTC_WIE_ON),
	C(RTC_WIE_OFF),
	C(RTC_ALM_SET),
	C(RTC_ALM_READ),
	C(RTC_RD_TIME),
	C(RTC_SET_TIME),
	C(RTC_WKALM_SET),
	C(RTC_WKALM_RD),
	C(0x801C7014),
	C(0x401C7015),
	C(FIOQSIZE),
	C(CDROM_DRIVE_STATUS),
	C(SG_SET_TIMEOUT),
	C(SG_GET_TIMEOUT),
	C(SG_EMULATED_HOST),
	C(SG_GET_TRANSFORM),
	C(SG_SET_RESERVED_SIZE),
	C(SG_GET_RESERVED_SIZE),
	C(SG_GET_SCSI_ID),
	C(SG_SET_FORCE_LOW_DMA),
	C(SG_GET_LOW_DMA),
	C(SG_SET_FORCE_PACK_ID),
	C(SG_GET_PACK_ID),
	C(SG_GET_NUM_WAITING),
	C(SG_SET_DEBUG),
	C(SG_GET_SG_TABLESIZE),
	C(SG_GET_COMMAND_Q),
	C(SG_SET_COMMAND_Q),
	C(SG_GET_VERSION_NUM),
	C(SG_NEXT_CMD_LEN),
	C(SG_SCSI_RESET),
	C(SG_GET_REQUEST_TABLE),
	C(SG_SET_KEEP_ORPHAN),
	C(SG_GET_KEEP_ORPHAN),
	C(PPPIOCGFLAGS),
	C(PPPIOCSFLAGS),
	C(PPPIOCGUNIT),
	C(PPPIOCGMRU),
	C(PPPIOCSMRU),
	C(PPPIOCSMAXCID),
	C(PPPIOCGNPMODE),
	C(PPPIOCSNPMODE),
	C(PPPIOCGDEBUG),
	C(PPPIOCSDEBUG),
	C(PPPIOCNEWUNIT),
	C(PPPIOCATTACH),
	C(PPPIOCDETACH),
	C(PPPIOCCONNECT),
	C(PPPIOCDISCONN),
	C(PPPIOCATTCHAN),
	C(PPPIOCGCHAN),
	C(PPPIOCGL2TPSTATS),
	C(WDIOC_GETSUPPORT),
	C(WDIOC_GETSTATUS),
	C(WDIOC_GETBOOTSTATUS),
	C(WDIOC_GETTEMP),
	C(WDIOC_SETOPTIONS),
	C(WDIOC_KEEPALIVE),
	C(WDIOC_SETTIMEOUT),
	C(WDIOC_GETTIMEOUT),
	C(WDIOC_SETPRETIMEOUT),
	C(WDIOC_GETPRETIMEOUT),
	C(HCIDEVUP),
	C(HCIDEVDOWN),
	C(HCIDEVRESET),
	C(HCIDEVRESTAT),
	C(HCIGETDEVLIST),
	C(HCIGETDEVINFO),
	C(HCIGETCONNLIST),
	C(HCIGETCONNINFO),
	C(HCIGETAUTHINFO),
	C(HCISETRAW),
	C(HCISETSCAN),
	C(HCISETAUTH),
	C(HCISETENCRYPT),
	C(HCISETPTYPE),
	C(HCISETLINKPOL),
	C(HCISETLINKMODE),
	C(HCISETACLMTU),
	C(HCISETSCOMTU),
	C(HCIBLOCKADDR),
	C(HCIUNBLOCKADDR),
	C(HCIINQUIRY),
	C(0x400455C8),
	C(0x800455C9),
	C(0x800455CA),
	C(0x400455CB),
	C(0x800455CC),
	C(RFCOMMCREATEDEV),
	C(RFCOMMRELEASEDEV),
	C(RFCOMMGETDEVLIST),
	C(RFCOMMGETDEVINFO),
	C(PCIIOC_CONTROLLER),
	C(HIDIOCGVERSION),
	C(HIDIOCAPPLICATION),
	C(HIDIOCGDEVINFO),
	C(HIDIOCGSTRING),
	C(HIDIOCINITREPORT),
	C(HIDIOCGREPORT),
	C(HIDIOCSREPORT),
	C(HIDIOCGREPORTINFO),
	C(HIDIOCGFIELDINFO),
	C(HIDIOCGUSAGE),
	C(HIDIOCSUSAGE),
	C(HIDIOCGUCODE),
	C(HIDIOCGFLAG),
	C(HIDIOCSFLAG),
	C(HIDIOCGCOLLECTIONINDEX),
	C(HIDIOCGCOLLECTIONINFO),
#undef C
};

unsigned int compat_ioctl_count(void) { return ARRAY_SIZE(compat_ioctl_cmds); }
const u32 *compat_ioctl_table(void) { return compat_ioctl_cmds; }

static int cmp_u32(const void *a, const void *b)
{
	u32 x = *(const u32 *)a, y = *(const u32 *)b;
	return x < y ? -1 : x > y;
}

int compat_ioctl_init(void)
{
	sort(compat_ioctl_cmds, ARRAY_SIZE(compat_ioctl_cmds), sizeof(compat_ioctl_cmds[0]), cmp_u32, NULL);
	return 0;
}
// Before any user process: the table is read without locks from then on.
core_initcall(compat_ioctl_init);

bool compat_ioctl_lookup(u32 xcmd)
{
	const unsigned int last = ARRAY_SIZE(compat_ioctl_cmds) - 1;
	unsigned int i = (unsigned int)(((u64)(xcmd >> 16) * last) >> 16);
	while (compat_ioctl_cmds[i] < xcmd && i < last)
		i++;
	while (compat_ioctl_cmds[i] > xcmd && i > 0)
		i--;
	return compat_ioctl_cmds[i] == xcmd;
}

/* ---- translations ---- */

// The driver's answer for a 64-bit command on a scratch argument, after the security hook
// has seen the same command and argument.
static long compat_pass(struct file *file, unsigned int cmd, void __user *arg)
{
	long err = security_file_ioctl(file, cmd, (unsigned long)arg);
	if (err)
		return err;
	return vfs_ioctl(file, cmd, (unsigned long)arg);
}

static long ppp_gidle(struct file *file, u32 arg)
{
	u64 __user *idle = (u64 __user *)compat_alloc_user_space(16);
	if (!idle)
		return -EFAULT;
	long err = compat_pass(file, PPPIOCGIDLE, idle);
	if (err)
		return err;
	u64 xmit, recv;
	if (get_user(xmit, &idle[0]) || get_user(recv, &idle[1]) || put_user((s32)xmit, (s32 __user *)compat_ptr(arg)) ||
	    put_user((s32)recv, (s32 __user *)compat_ptr(arg + 4)))
		return -EFAULT;
	return 0;
}

static long ppp_scompress(struct file *file, u32 arg)
{
	char __user *odata = (char __user *)compat_alloc_user_space(16);
	if (!odata)
		return -EFAULT;
	compat_uptr_t ptr;
	u8 rest[8]; // length and transmit, the same in both
	if (get_user(ptr, (compat_uptr_t __user *)compat_ptr(arg)) ||
	    copy_from_user(rest, compat_ptr(arg + 4), sizeof(rest)) ||
	    put_user((u64)ptr, (u64 __user *)odata) || copy_to_user(odata + 8, rest, sizeof(rest)))
		return -EFAULT;
	return compat_pass(file, PPPIOCSCOMPRESS, odata);
}

static long ppp_sock_fprog(struct file *file, unsigned int cmd64, u32 arg)
{
	char __user *fprog = (char __user *)compat_alloc_user_space(16);
	if (!fprog)
		return -EFAULT;
	u16 len;
	compat_uptr_t filter;
	if (get_user(len, (u16 __user *)compat_ptr(arg)) || get_user(filter, (compat_uptr_t __user *)compat_ptr(arg + 4)) ||
	    put_user(len, (u16 __user *)fprog) || put_user((u64)filter, (u64 __user *)(fprog + 8)))
		return -EFAULT;
	return compat_pass(file, cmd64, fprog);
}

// The 32-bit SCSI generic request (64 bytes) and its 64-bit form (88 bytes).
#define SG_HDR32_SIZE 64
#define SG_HDR64_SIZE 88
#define SG_IOVEC64_SIZE 16

long compat_sg_io(struct file *file, u32 arg)
{
	char __user *u32hdr = (char __user *)compat_ptr(arg);
	s32 interface_id;
	if (get_user(interface_id, (s32 __user *)u32hdr))
		return -EFAULT;
	// Another interface's record is not ours to convert.
	if (interface_id != 'S') {
		long err = security_file_ioctl(file, SG_IO, (unsigned long)arg);
		return err ? err : vfs_ioctl(file, SG_IO, (unsigned long)arg);
	}
	u16 iovec_count;
	if (get_user(iovec_count, (u16 __user *)(u32hdr + 10)))
		return -EFAULT;
	char __user *top = (char __user *)compat_alloc_user_space(0);
	unsigned long need = SG_HDR64_SIZE + SG_IOVEC64_SIZE * (unsigned long)iovec_count;
	char __user *hdr = (char __user *)compat_alloc_user_space(need);
	if (!top || !hdr)
		return -EFAULT;
	if ((unsigned long)hdr + need > (unsigned long)top)
		return -EINVAL;

	u8 head[16];
	compat_uptr_t dxferp, cmdp, sbp, usr_ptr;
	u8 mid[12]; // timeout, flags, pack_id
	if (copy_from_user(head, u32hdr, sizeof(head)) || copy_to_user(hdr, head, sizeof(head)) ||
	    get_user(dxferp, (compat_uptr_t __user *)(u32hdr + 16)))
		return -EFAULT;
	if (iovec_count == 0) {
		if (put_user((u64)dxferp, (u64 __user *)(hdr + 16)))
			return -EFAULT;
	} else {
		// The scatter list follows the header, widened element by element.
		char __user *iov = hdr + SG_HDR64_SIZE;
		for (unsigned int i = 0; i < iovec_count; i++) {
			compat_uptr_t base;
			u32 len;
			char __user *e32 = (char __user *)compat_ptr(dxferp) + 8UL * i;
			if (get_user(base, (compat_uptr_t __user *)e32) || get_user(len, (u32 __user *)(e32 + 4)) ||
			    put_user((u64)base, (u64 __user *)(iov + SG_IOVEC64_SIZE * i)) ||
			    put_user((u64)len, (u64 __user *)(iov + SG_IOVEC64_SIZE * i + 8)))
				return -EFAULT;
		}
		if (put_user((u64)(unsigned long)iov, (u64 __user *)(hdr + 16)))
			return -EFAULT;
	}
	if (get_user(cmdp, (compat_uptr_t __user *)(u32hdr + 20)) || put_user((u64)cmdp, (u64 __user *)(hdr + 24)) ||
	    get_user(sbp, (compat_uptr_t __user *)(u32hdr + 24)) || put_user((u64)sbp, (u64 __user *)(hdr + 32)) ||
	    copy_from_user(mid, u32hdr + 28, sizeof(mid)) || copy_to_user(hdr + 40, mid, sizeof(mid)) ||
	    get_user(usr_ptr, (compat_uptr_t __user *)(u32hdr + 40)) || put_user((u64)usr_ptr, (u64 __user *)(hdr + 56)))
		return -EFAULT;

	long err = compat_pass(file, SG_IO, hdr);
	if (err < 0)
		return err;
	// The driver's answer, back into the caller's record.
	s32 pack_id;
	u64 usr64;
	u8 status[20];
	if (get_user(pack_id, (s32 __user *)(hdr + 48)) || put_user(pack_id, (s32 __user *)(u32hdr + 36)) ||
	    get_user(usr64, (u64 __user *)(hdr + 56)) || put_user((u32)usr64, (u32 __user *)(u32hdr + 40)) ||
	    copy_from_user(status, hdr + 64, sizeof(status)) || copy_to_user(u32hdr + 44, status, sizeof(status)))
		return -EFAULT;
	return err;
}

#define SG_REQ_ENTRIES 16
#define SG_REQ64_SIZE 24
#define SG_REQ32_SIZE 20

static long sg_get_request_table(struct file *file, u32 arg)
{
	char __user *table = (char __user *)compat_alloc_user_space(SG_REQ_ENTRIES * SG_REQ64_SIZE);
	if (!table)
		return -EFAULT;
	long err = compat_pass(file, SG_GET_REQUEST_TABLE, table);
	if (err < 0)
		return err;
	for (unsigned int i = 0; i < SG_REQ_ENTRIES; i++) {
		char __user *e64 = table + SG_REQ64_SIZE * i;
		char __user *e32 = (char __user *)compat_ptr(arg) + SG_REQ32_SIZE * i;
		u8 first[8];
		u64 usr_ptr;
		u32 duration;
		if (copy_from_user(first, e64, sizeof(first)) || copy_to_user(e32, first, sizeof(first)) ||
		    get_user(usr_ptr, (u64 __user *)(e64 + 8)) || put_user((u32)usr_ptr, (u32 __user *)(e32 + 8)) ||
		    get_user(duration, (u32 __user *)(e64 + 16)) || put_user(duration, (u32 __user *)(e32 + 12)))
			return -EFAULT;
	}
	return err;
}

static long mt_get(struct file *file, u32 arg)
{
	char __user *mt = (char __user *)compat_alloc_user_space(48);
	if (!mt)
		return -EFAULT;
	long err = compat_pass(file, MTIOCGET, mt);
	if (err)
		return err;
	// Five longs, then two ints: every field becomes 32 bits wide.
	for (unsigned int i = 0; i < 7; i++) {
		s64 v;
		s32 w;
		if (i < 5 ? get_user(v, (s64 __user *)(mt + 8 * i)) : get_user(w, (s32 __user *)(mt + 40 + 4 * (i - 5))))
			return -EFAULT;
		if (i < 5)
			w = (s32)v;
		if (put_user(w, (s32 __user *)compat_ptr(arg + 4 * i)))
			return -EFAULT;
	}
	return 0;
}

// A 64-bit long read back from scratch into the caller's 32-bit one.
static long get_long_as_32(struct file *file, unsigned int cmd64, u32 arg)
{
	u64 __user *val = (u64 __user *)compat_alloc_user_space(8);
	if (!val)
		return -EFAULT;
	long err = compat_pass(file, cmd64, val);
	if (err)
		return err;
	u64 v;
	if (get_user(v, val) || put_user((u32)v, (u32 __user *)compat_ptr(arg)))
		return -EFAULT;
	return 0;
}

#define PPPIOCGIDLE32 0x8008743F
#define PPPIOCSCOMPRESS32 0x400C744D
#define PPPIOCSPASS32 0x40087447
#define PPPIOCSACTIVE32 0x40087446
#define MTIOCGET32 0x801C6D02
#define MTIOCPOS32 0x80046D03
#define RTC_IRQP_READ32 0x8004700B
#define RTC_IRQP_SET32 0x4004700C
#define RTC_EPOCH_READ32 0x8004700D
#define RTC_EPOCH_SET32 0x4004700E

static long compat_ioctl_trans(struct file *file, unsigned int cmd, u32 arg)
{
	switch (cmd) {
	case PPPIOCGIDLE32:
		return ppp_gidle(file, arg);
	case PPPIOCSCOMPRESS32:
		return ppp_scompress(file, arg);
	case PPPIOCSPASS32:
		return ppp_sock_fprog(file, PPPIOCSPASS, arg);
	case PPPIOCSACTIVE32:
		return ppp_sock_fprog(file, PPPIOCSACTIVE, arg);
	case SG_IO:
		return compat_sg_io(file, arg);
	case SG_GET_REQUEST_TABLE:
		return sg_get_request_table(file, arg);
	case MTIOCGET32:
		return mt_get(file, arg);
	case MTIOCPOS32:
		return get_long_as_32(file, MTIOCPOS, arg);
	case RTC_IRQP_READ32:
		return get_long_as_32(file, RTC_IRQP_READ, arg);
	case RTC_EPOCH_READ32:
		return get_long_as_32(file, RTC_EPOCH_READ, arg);
	case RTC_IRQP_SET32:
		return compat_pass(file, RTC_IRQP_SET, compat_ptr(arg));
	case RTC_EPOCH_SET32:
		return compat_pass(file, RTC_EPOCH_SET, compat_ptr(arg));
	case HOT_REMOVE_DISK:
	case HOT_ADD_DISK:
	case SET_DISK_FAULTY:
	case SET_BITMAP_FILE:
		// Integer arguments: nothing to convert.
		return vfs_ioctl(file, cmd, arg);
	}
	return -ENOIOCTLCMD;
}

/* ---- the entry ---- */

long compat_sys_ioctl_body(unsigned int fd, unsigned int cmd, u32 arg32)
{
	unsigned long arg = arg32;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = security_file_ioctl(f.file, cmd, arg);
	if (error)
		goto out;

	switch (cmd) {
	// Same records in both ABIs, answered by the VFS.
	case FIDEDUPERANGE:
	case FS_IOC_FIEMAP:
	case FICLONE:
	case FICLONERANGE:
		goto do_ioctl;
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		error = ioctl_preallocate(f.file, compat_ptr(arg32));
		goto out;
	case FIONBIO:
	case FIONCLEX:
	case FIOCLEX:
	case FIOASYNC:
	case FIOQSIZE:
		break;
	// The VFS answers these for regular files; elsewhere they are the driver's.
	case FIBMAP:
	case FIGETBSZ:
	case FIONREAD:
		if (S_ISREG(file_inode(f.file)->i_mode))
			break;
		[[fallthrough]];
	default:
		if (f.file->f_op->compat_ioctl) {
			error = f.file->f_op->compat_ioctl(f.file, cmd, arg);
			if (error != -ENOIOCTLCMD)
				goto out;
		}
		if (!f.file->f_op->unlocked_ioctl)
			goto do_ioctl;
		break;
	}

	// The scatter-gather request table is both a listed command and one whose entries
	// are narrower for 32-bit callers: passed unchanged, the driver's 16 entries of 24
	// bytes would overrun the caller's 320-byte array. It is always translated.
	if (cmd != SG_GET_REQUEST_TABLE && compat_ioctl_lookup(compat_ioctl_xform(cmd)))
		goto do_ioctl;
	error = compat_ioctl_trans(f.file, cmd, arg32);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	goto out;

do_ioctl:
	error = ioctl_generic_dispatch(f.file, fd, cmd, arg);
out:
	fdput(f);
	return error;
}

COMPAT_SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, compat_ulong_t, arg)
{
	return compat_sys_ioctl_body(fd, cmd, arg);
}
