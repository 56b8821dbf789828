/* Disk quotas on an ext4 volume of the host-file disk (quota feature, limits turned on by
 * "usrquota"), as a program of either ABI drives them through quotactl: the usage of uid 0,
 * a 1 MiB block hard limit for each of four users, four workers of those users on
 * four CPUs each writing 2 MiB until the limit stops it (the warning goes to the worker's
 * terminal, the serial port), their usage read back, quota off and on again, and what an
 * unprivileged user may ask. The 64-bit program's users are 1000 to 1003, the 32-bit one's
 * 2000 to 2003. The mode is the disk's device number as mknod takes it; with QC_CUT the
 * volume is mounted with a journalled quota file instead and the four users write round
 * after round, each round told on the terminal, until the host cuts the machine off; with
 * QC_RECOVER the cut volume is mounted the same way, the users' limits read back from the
 * replayed quota file, and unmounted. The host checks the volume afterwards. */
#include "lib/fs_calls.h"
#include "ext4_quota_calls_slots.h"

#define Q_QUOTAON 0x800002
#define Q_QUOTAOFF 0x800003
#define Q_GETQUOTA 0x800007
#define Q_SETQUOTA 0x800008
#define QCMD(cmd, type) (((cmd) << 8) | ((type) & 0xff))
#define USRQUOTA 0
#define QFMT_VFS_V1 4
#define QIF_BLIMITS 1
/* The serial port, 204:64, as mknod takes it. */
#define SERIAL_DEV ((204 << 8) | 64)

struct if_dqblk {
	unsigned long long dqb_bhardlimit;
	unsigned long long dqb_bsoftlimit;
	unsigned long long dqb_curspace;
	unsigned long long dqb_ihardlimit;
	unsigned long long dqb_isoftlimit;
	unsigned long long dqb_curinodes;
	unsigned long long dqb_btime;
	unsigned long long dqb_itime;
	unsigned dqb_valid;
};
_Static_assert(sizeof(struct if_dqblk) == 72, "if_dqblk is 72 bytes in both ABIs");

#define UID(w) ((USER_ABI_64 ? 1000 : 2000) + (w))
#define JQUOTA_OPTS "usrjquota=aquota.user,jqfmt=vfsv1,usrquota"

static const char *node(void) { return USER_ABI_64 ? "/quota64.disk" : "/quota32.disk"; }

static long quotactl(long cmd, long id, void *addr)
{
	return user_syscall6(FS_NR_QUOTACTL, QCMD(cmd, USRQUOTA), (long)node(), id, (long)addr, 0, 0);
}

static void file_of(char *out, unsigned w)
{
	fs_name(out, USER_ABI_64 ? "/quota64/a64/u" : "/quota32/a32/u", w);
}

/* Appends up to total bytes to w's file as uid UID(w), in pieces: the bytes written, and
 * in *err the write that stopped it (0 when all went). */
static long append(unsigned w, long total, long *err)
{
	char piece[QC_PIECE];
	char path[64];
	file_of(path, w);
	for (long i = 0; i < QC_PIECE; i++)
		piece[i] = (char)(w + i);
	long fd = fs_open(path, FS_O_WRONLY | FS_O_APPEND, 0);
	*err = fd < 0 ? fd : 0;
	long done = 0;
	while (fd >= 0 && done < total) {
		long n = fs_write(fd, piece, total - done < QC_PIECE ? total - done : QC_PIECE);
		if (n <= 0) {
			*err = n;
			break;
		}
		done += n;
	}
	if (fd >= 0)
		fs_close(fd);
	return done;
}

/* In a child as uid UID(w): fn's answer, or the failure to become that user. */
static long as_user(unsigned w, s64 *slot, long (*fn)(unsigned w, s64 *slot))
{
	long pid = user_fork();
	if (pid == 0) {
		long err = fs_sys(FS_NR_SETRESUID, UID(w), UID(w), UID(w));
		*slot = err ? err : fn(w, slot);
		user_exit_group(0);
	}
	return user_reap(pid);
}

static long write_64k(unsigned w, s64 *slot)
{
	long err;
	long n = append(w, 64 << 10, &err);
	(void)slot;
	return err ? err : n;
}

static long write_4k(unsigned w, s64 *slot)
{
	long err;
	long n = append(w, 4096, &err);
	(void)slot;
	return err ? err : n;
}

static long own_get(unsigned w, s64 *slot)
{
	struct if_dqblk d;
	(void)slot;
	return quotactl(Q_GETQUOTA, UID(w), &d);
}

static long other_get(unsigned w, s64 *slot)
{
	struct if_dqblk d;
	(void)slot;
	return quotactl(Q_GETQUOTA, UID(w) + 1, &d);
}

static void limit_of(struct if_dqblk *d, unsigned long long kib)
{
	d->dqb_bhardlimit = kib;
	d->dqb_bsoftlimit = d->dqb_curspace = d->dqb_ihardlimit = d->dqb_isoftlimit = 0;
	d->dqb_curinodes = d->dqb_btime = d->dqb_itime = 0;
	d->dqb_valid = QIF_BLIMITS;
}

static long other_set(unsigned w, s64 *slot)
{
	struct if_dqblk d;
	(void)slot;
	limit_of(&d, 0);
	return quotactl(Q_SETQUOTA, UID(w) + 1, &d);
}

/* Worker w on CPU w, in a session of its own with the serial port as its terminal, as uid
 * UID(w): writes until its limit refuses it. */
static void worker(s64 *r, unsigned w)
{
	long err = fs_bind_cpu(w);
	long sid = fs_sys(FS_NR_SETSID, 0, 0, 0);
	long tty = fs_open(USER_ABI_64 ? "/quota64.tty" : "/quota32.tty", FS_O_RDWR, 0);
	long uid = fs_sys(FS_NR_SETRESUID, UID(w), UID(w), UID(w));
	r[QC_SETUP + w] = (err ? 1 : 0) | (sid < 0 ? 2 : 0) | (tty < 0 ? 4 : 0) | (uid ? 8 : 0);
	/* No one writes before all have opened the port: a worker opening it after the
	 * session leader holding it had exited would take it too and warn a second time. */
	__atomic_add_fetch(&r[QC_READY], 1, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(&r[QC_READY], __ATOMIC_SEQ_CST) < 4)
		fs_sys(FS_NR_SCHED_YIELD, 0, 0, 0);
	r[QC_WRITTEN + w] = append(w, QC_WRITE_BYTES, &err);
	r[QC_ERR + w] = err;
	user_exit_group(0);
}

/* One round after another of 4 KiB appended, the file started afresh every 64 rounds, each
 * round told on the terminal; never returns. */
static void cut_worker(unsigned w)
{
	fs_bind_cpu(w);
	fs_sys(FS_NR_SETSID, 0, 0, 0);
	long tty = fs_open(USER_ABI_64 ? "/quota64.tty" : "/quota32.tty", FS_O_RDWR, 0);
	fs_sys(FS_NR_SETRESUID, UID(w), UID(w), UID(w));
	char path[64], line[64];
	file_of(path, w);
	for (long round = 0;; round++) {
		long err;
		if (round % 64 == 0)
			fs_close(fs_open(path, FS_O_WRONLY | FS_O_TRUNC, 0));
		append(w, 4096, &err);
		/* Each round committed: the journal holds the quota file's changes at the cut. */
		long fd = fs_open(path, FS_O_WRONLY, 0);
		fs_sys(FS_NR_FSYNC, fd, 0, 0);
		fs_close(fd);
		char *p = line;
		for (const char *s = "quota-cut: worker "; *s; s++)
			*p++ = *s;
		*p++ = (char)('0' + w);
		for (const char *s = " round "; *s; s++)
			*p++ = *s;
		p = user_decimal(p, round);
		*p++ = '\n';
		fs_write(tty, line, p - line);
	}
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	const char *mnt = USER_ABI_64 ? "/quota64" : "/quota32";
	char path[64];
	struct if_dqblk d;

	unsigned long dev = mode & ~(QC_CUT | QC_RECOVER);
	r[QC_MOUNT] = fs_mount_disk(node(), mnt, dev, mode & (QC_CUT | QC_RECOVER) ? JQUOTA_OPTS : "usrquota");
	if (r[QC_MOUNT])
		return 1;
	user_syscall6(FS_NR_MKNODAT, FS_AT_FDCWD, (long)(USER_ABI_64 ? "/quota64.tty" : "/quota32.tty"),
		      FS_S_IFCHR | 0600, SERIAL_DEV, 0, 0);
	if (mode & QC_RECOVER) {
		r[QC_GET_ROOT] = quotactl(Q_GETQUOTA, 0, &d);
		for (unsigned w = 0; w < 4; w++)
			r[QC_LIMIT + w] = quotactl(Q_GETQUOTA, UID(w), &d) ? -1 : (s64)d.dqb_bhardlimit;
		r[QC_UMOUNT] = fs_sys(FS_NR_UMOUNT2, (long)mnt, 0, 0);
		r[QC_DONE] = 0x600d;
		return 0;
	}
	r[QC_MKDIR] = fs_sys(FS_NR_MKDIRAT, FS_AT_FDCWD, (long)(USER_ABI_64 ? "/quota64/a64" : "/quota32/a32"), 0755);
	r[QC_GET_ROOT] = quotactl(Q_GETQUOTA, 0, &d);
	for (unsigned w = 0; w < 4; w++) {
		file_of(path, w);
		long fd = fs_open(path, FS_O_WRONLY | FS_O_CREAT, 0644);
		if (fd >= 0) {
			fs_sys(FS_NR_FCHOWN, fd, UID(w), UID(w));
			fs_close(fd);
		}
		limit_of(&d, QC_LIMIT_KIB);
		r[QC_SETQ + w] = quotactl(Q_SETQUOTA, UID(w), &d);
	}

	long pids[4];
	for (unsigned w = 0; w < 4; w++) {
		pids[w] = user_fork();
		if (pids[w] == 0) {
			if (mode & QC_CUT)
				cut_worker(w);
			worker(r, w);
		}
	}
	s64 statuses = 0;
	for (unsigned w = 0; w < 4; w++)
		statuses |= (s64)(user_reap(pids[w]) & 0xffff) << (16 * w);
	r[QC_WORKERS] = statuses;
	for (unsigned w = 0; w < 4; w++) {
		long err = quotactl(Q_GETQUOTA, UID(w), &d);
		r[QC_USAGE + w] = err ? err : (s64)d.dqb_curspace;
		r[QC_LIMIT + w] = err ? err : (s64)d.dqb_bhardlimit;
	}

	r[QC_OFF] = quotactl(Q_QUOTAOFF, 0, 0);
	as_user(0, &r[QC_OFF_WRITE], write_64k);
	r[QC_ON] = quotactl(Q_QUOTAON, QFMT_VFS_V1, (void *)mnt);
	as_user(0, &r[QC_ON_WRITE], write_4k);
	r[QC_ON_USAGE] = quotactl(Q_GETQUOTA, UID(0), &d) ? -1 : (s64)d.dqb_curspace;
	as_user(0, &r[QC_OWN_GET], own_get);
	as_user(0, &r[QC_OTHER_GET], other_get);
	as_user(0, &r[QC_OTHER_SET], other_set);
	r[QC_UMOUNT] = fs_sys(FS_NR_UMOUNT2, (long)mnt, 0, 0);
	r[QC_DONE] = 0x600d;
	return 0;
}
