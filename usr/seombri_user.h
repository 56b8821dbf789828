/* What the SEOmbri network programs share (usr/seombri_net.c, usr/seombri_net_bench.c):
 * their system calls, and the way into user_t: seombrifs, sysfs and proc mounted, the
 * network test policy at /seombri.bin loaded, enforcing switched on, and attr/current. */
#ifndef USR_SEOMBRI_USER_H
#define USR_SEOMBRI_USER_H

#include "lib/user.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_CLOCK_GETTIME 113
#define NR_SOCKET 198
#define NR_SOCKETPAIR 199
#define NR_BIND 200
#define NR_LISTEN 201
#define NR_CONNECT 203
#define NR_SENDTO 206
#define NR_GETSOCKOPT 209
#define NR_MMAP 222
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_MMAP 192
#define NR_CLOCK_GETTIME 263
#define NR_SOCKET 281
#define NR_BIND 282
#define NR_CONNECT 283
#define NR_LISTEN 284
#define NR_SOCKETPAIR 288
#define NR_SENDTO 290
#define NR_GETSOCKOPT 295
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#endif

#define SEOMBRI_IMAGE_MAX (256 * 1024)

static inline long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static inline long sys6(long nr, long a, long b, long c, long d, long e, long f)
{
	return user_syscall6(nr, a, b, c, d, e, f);
}

/* len bytes written to a file in one call: the byte count or an error. */
static inline long put(const char *name, const char *data, long len)
{
	long f = sys6(NR_OPENAT, -100 /* AT_FDCWD */, (long)name, 1 /* O_WRONLY */, 0, 0, 0);
	if (f < 0)
		return f;
	long r = sys(NR_WRITE, f, (long)data, len);
	sys(NR_CLOSE, f, 0, 0);
	return r;
}

/* The way into user_t, each step's answer in its place: the load's byte count (or the
 * error of mounting seombrifs, where SEOmbri does not run), the write to "enforce" and the
 * write to attr/current. 1 when all went through. */
static inline int seombri_confine(long *load, long *enforce, long *current)
{
	*load = *enforce = *current = -1;
	sys(NR_MKDIRAT, -100, (long)"/sys", 0755);
	sys(NR_MKDIRAT, -100, (long)"/proc", 0755);
	sys6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	sys6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long m = sys6(NR_MOUNT, (long)"seombrifs", (long)"/sys/fs/seombri", (long)"seombrifs", 0, 0, 0);
	if (m) {
		*load = m;
		return 0;
	}
	char *image = (char *)sys6(NR_MMAP, 0, SEOMBRI_IMAGE_MAX, 3, 0x22, -1, 0);
	if ((unsigned long)image >= (unsigned long)-4095)
		return 0;
	long f = sys6(NR_OPENAT, -100, (long)"/seombri.bin", 0 /* O_RDONLY */, 0, 0, 0);
	long len = f < 0 ? f : sys(NR_READ, f, (long)image, SEOMBRI_IMAGE_MAX);
	if (f >= 0)
		sys(NR_CLOSE, f, 0, 0);
	*load = len > 0 ? put("/sys/fs/seombri/load", image, len) : len;
	*enforce = put("/sys/fs/seombri/enforce", "1", 1);
	const char *domain = "system_u:system_r:user_t";
	*current = user_write_file("/proc/self/attr/current", domain);
	return *load == len && *enforce == 1 && *current == user_text_length(domain);
}

#endif
