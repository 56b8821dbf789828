/* Pseudo-terminals as a program sees them, both ABIs: it makes /dev/ptmx and mounts devpts
 * on /dev/pts (and proc on /proc) as a system's start-up would, takes a pair, and tries the
 * slave's lock, the pair's number and fdinfo, the signals the master may send, packet-mode
 * reports, the slave's character size, the peer open and the master's close; then
 * /dev/hwrng with no generator; last, a new session whose controlling terminal is a second
 * pair's slave, as /proc/self/stat shows it. Every answer goes into a result slot. */
#include "lib/user.h"
#include "pty_calls_slots.h"

#if USER_ABI_64
#define NR_IOCTL 29
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_SETSID 157
#define NR_GETPID 172
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_IOCTL 54
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_MKNODAT 324
#define NR_SETSID 66
#define NR_GETPID 20
#endif

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_RDWR 2
#define O_NOCTTY 0400
#define S_IFCHR 0020000

#define TCGETS 0x5401
#define TCSETS 0x5402
#define TCFLSH 0x540B
#define TCOFLUSH 1
#define TIOCPKT 0x5420
#define TIOCGPTN 0x80045430
#define TIOCSPTLCK 0x40045431
#define TIOCSIG 0x40045436
#define TIOCGPTPEER 0x5441

#define IXON 0002000
#define CSIZE 0000060
#define CS7 0000040
#define PARENB 0000400

#define SIGINT 2
#define SIGKILL 9

/* The kernel's termios: four flag words, the line, 19 control characters. */
struct user_termios {
	u32 c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_line;
	unsigned char c_cc[19];
};

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long sys4(long nr, long a, long b, long c, long d) { return user_syscall6(nr, a, b, c, d, 0, 0); }
static long open_at(const char *path, long flags) { return sys4(NR_OPENAT, AT_FDCWD, (long)path, flags, 0); }

/* The decimal digits of n after prefix, in out. */
static void path_with_number(char *out, const char *prefix, long n)
{
	while (*prefix)
		*out++ = *prefix++;
	char digits[24];
	int len = 0;
	do {
		digits[len++] = (char)('0' + n % 10);
		n /= 10;
	} while (n);
	while (len)
		*out++ = digits[--len];
	*out = 0;
}

/* The controlling terminal and its foreground group from /proc/self/stat: the fifth and
 * sixth numbers after the name's closing parenthesis and the state letter. */
static void stat_terminal(s64 *r, unsigned tty_slot, unsigned pgrp_slot)
{
	char text[512];
	long fd = open_at("/proc/self/stat", O_RDONLY);
	long n = fd < 0 ? fd : sys(NR_READ, fd, (long)text, sizeof(text) - 1);
	if (fd >= 0)
		sys(NR_CLOSE, fd, 0, 0);
	r[tty_slot] = r[pgrp_slot] = -1;
	if (n <= 0)
		return;
	text[n] = 0;
	long at = -1;
	for (long i = 0; i < n; i++)
		if (text[i] == ')')
			at = i;
	if (at < 0)
		return;
	const char *c = text + at + 4; /* ") S " */
	s64 field[6];
	for (int k = 0; k < 6; k++) {
		int neg = *c == '-';
		c += neg;
		s64 v = 0;
		while (*c >= '0' && *c <= '9')
			v = v * 10 + (*c++ - '0');
		field[k] = neg ? -v : v;
		if (*c++ != ' ')
			return;
	}
	r[tty_slot] = field[3];
	r[pgrp_slot] = field[4];
}

static void make_nodes(s64 *r)
{
	/* The directories may be there already: only the mounts are judged. */
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/dev", 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/dev/pts", 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	sys4(NR_MKNODAT, AT_FDCWD, (long)"/dev/ptmx", S_IFCHR | 0666, (5 << 8) | 2);
	sys4(NR_MKNODAT, AT_FDCWD, (long)"/dev/hwrng", S_IFCHR | 0400, (10 << 8) | 183);
	r[P_MOUNT_DEVPTS] = user_syscall6(NR_MOUNT, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	char path[64], buf[16];
	int zero = 0, one = 1;
	unsigned int ptn = ~0U;
	struct user_termios t;

	make_nodes(r);
	long m = open_at("/dev/ptmx", O_RDWR | O_NOCTTY);
	r[P_OPEN_PTMX] = m;
	if (m < 0)
		return 1;
	r[P_GET_PTN] = sys(NR_IOCTL, m, TIOCGPTN, (long)&ptn);
	r[P_PTN] = ptn;
	path_with_number(path, "/dev/pts/", ptn);
	r[P_OPEN_LOCKED] = open_at(path, O_RDWR | O_NOCTTY);
	r[P_UNLOCK] = sys(NR_IOCTL, m, TIOCSPTLCK, (long)&zero);
	long s = open_at(path, O_RDWR | O_NOCTTY);
	r[P_OPEN_SLAVE] = s;
	if (s < 0)
		return 1;

	path_with_number(path, "/proc/self/fdinfo/", m);
	long info = open_at(path, O_RDONLY);
	r[P_FDINFO_READ] = info < 0 ? info : sys(NR_READ, info, (long)((char *)r + P_TEXT_OFF), P_TEXT_MAX);
	if (info >= 0)
		sys(NR_CLOSE, info, 0, 0);

	r[P_SIG_KILL] = sys(NR_IOCTL, m, TIOCSIG, SIGKILL);
	r[P_SIG_INT] = sys(NR_IOCTL, m, TIOCSIG, SIGINT);

	r[P_PKT_ON] = sys(NR_IOCTL, m, TIOCPKT, (long)&one);
	sys(NR_IOCTL, s, TCGETS, (long)&t);
	t.c_iflag &= ~IXON;
	r[P_CLEAR_IXON] = sys(NR_IOCTL, s, TCSETS, (long)&t);
	buf[0] = 0x7f;
	r[P_PKT_READ] = sys(NR_READ, m, (long)buf, sizeof(buf));
	r[P_PKT_BYTE] = (unsigned char)buf[0];

	r[P_FLUSH] = sys(NR_IOCTL, s, TCFLSH, TCOFLUSH);
	buf[0] = 0x7f;
	r[P_FLUSH_READ] = sys(NR_READ, m, (long)buf, sizeof(buf));
	r[P_FLUSH_BYTE] = (unsigned char)buf[0];

	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
	r[P_SET_CS7] = sys(NR_IOCTL, s, TCSETS, (long)&t);
	t.c_cflag = 0;
	sys(NR_IOCTL, s, TCGETS, (long)&t);
	r[P_CFLAG] = t.c_cflag;

	long p = sys(NR_IOCTL, m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
	r[P_PEER] = p;
	if (p >= 0) {
		r[P_PEER_WRITE] = sys(NR_WRITE, p, (long)"x", 1);
		buf[0] = buf[1] = 0x7f;
		r[P_PEER_READ] = sys(NR_READ, m, (long)buf, sizeof(buf));
		r[P_PEER_BYTE] = (unsigned char)buf[1];
	}

	r[P_CLOSE_MASTER] = sys(NR_CLOSE, m, 0, 0);
	r[P_SLAVE_EOF] = sys(NR_READ, s, (long)buf, sizeof(buf));
	if (p >= 0)
		r[P_PEER_EOF] = sys(NR_READ, p, (long)buf, sizeof(buf));

	r[P_HWRNG_OPEN_RW] = open_at("/dev/hwrng", O_RDWR);
	long h = open_at("/dev/hwrng", O_RDONLY);
	r[P_HWRNG_OPEN] = h;
	r[P_HWRNG_READ] = h < 0 ? h : sys(NR_READ, h, (long)buf, 8);

	/* Last, as the slave's signals would now reach this program: a new session takes the
	 * first terminal it opens without O_NOCTTY. */
	stat_terminal(r, P_STAT_TTY_NONE, P_STAT_PGRP_NONE);
	r[P_SETSID] = sys(NR_SETSID, 0, 0, 0);
	r[P_SESSION_PID] = sys(NR_GETPID, 0, 0, 0);
	long m2 = open_at("/dev/ptmx", O_RDWR | O_NOCTTY);
	ptn = ~0U;
	sys(NR_IOCTL, m2, TIOCGPTN, (long)&ptn);
	r[P_PTN2] = ptn;
	sys(NR_IOCTL, m2, TIOCSPTLCK, (long)&zero);
	path_with_number(path, "/dev/pts/", ptn);
	r[P_OPEN_CTTY] = open_at(path, O_RDWR);
	stat_terminal(r, P_STAT_TTY, P_STAT_PGRP);
	r[P_DONE] = 1;
	return 0;
}
