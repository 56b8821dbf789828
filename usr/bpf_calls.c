/* The bpf call as a program of either ABI makes it: an array updated, read, walked, frozen
 * and shown in /proc/self/fdinfo, a per-CPU array's buffers of every possible CPU, and the
 * record's size rules. Every answer goes into a result slot. */
#include "lib/bpf_record.h"
#include "bpf_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#else
#define NR_MOUNT 21
#define NR_MKDIRAT 323
#endif
#define AT_FDCWD (-100)

static long bpf(struct rec *r, int cmd, long size) { return bpf_sized(r, cmd, size); }

/* The record is shared by successive calls, so clear comes first to keep fields of the previous
   call out of this one. The result is the new descriptor or a negative error. */
static long create(struct rec *r, u32 type, u32 key, u32 value, u32 entries)
{
	clear(r);
	put32(r, 0, type);
	put32(r, 4, key);
	put32(r, 8, value);
	put32(r, 12, entries);
	return bpf(r, 0, ATTR_SIZE);
}

/* Both pointers pass through unsigned long into 64-bit fields, so a 32-bit program's upper halves
   are zero. For command 4, value is where the next key is written. */
static long elem(struct rec *r, int cmd, long fd, const void *key, void *value, u64 flags)
{
	clear(r);
	put32(r, 0, (u32)fd);
	put64(r, 8, (u64)(unsigned long)key);
	put64(r, 16, (u64)(unsigned long)value);
	put64(r, 24, flags);
	return bpf(r, cmd, ATTR_SIZE);
}

static int same(const void *a, const void *b, long n)
{
	for (long i = 0; i < n; i++)
		if (((const unsigned char *)a)[i] != ((const unsigned char *)b)[i])
			return 0;
	return 1;
}

static long length(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}

/* 1 when text holds want as a whole run of lines. */
static int holds(const char *text, const char *want)
{
	long n = length(want);
	/* The p == text test must come first, or p[-1] would read before the buffer. same stops at the
	   first difference, so the terminator of text ends a comparison that would run past it. */
	for (const char *p = text; *p; p++)
		if ((p == text || p[-1] == '\n') && same(p, want, n))
			return 1;
	return 0;
}

/* Digits come out lowest first and are then written in reverse: 12 gives '2', '1', then "12". The
   do loop makes 0 print as "0"; v must not be negative. */
static void number(char *p, long v)
{
	char d[24];
	int n = 0;
	do
		d[n++] = (char)('0' + v % 10);
	while ((v /= 10) != 0);
	while (n)
		*p++ = d[--n];
	*p = 0;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	struct rec r;
	long fd = create(&r, 2, 4, 8, 4);
	results[BC_ARRAY_FD] = fd >= 0;
	u32 key = 1, next = 99;
	u64 in = 0x1122334455667788ULL, out = 0;
	results[BC_UPDATE] = elem(&r, 2, fd, &key, &in, 0);
	results[BC_LOOKUP] = elem(&r, 1, fd, &key, &out, 0);
	results[BC_LOOKUP_SAME] = out == in;
	results[BC_NEXT_FIRST] = elem(&r, 4, fd, 0, &next, 0) == 0 ? next : -1000;
	/* Index 3 is the last of the four entries, so there is no key after it. */
	key = 3;
	results[BC_NEXT_LAST] = elem(&r, 4, fd, &key, &next, 0);
	clear(&r);
	put32(&r, 0, (u32)fd);
	results[BC_FREEZE] = bpf(&r, 22, ATTR_SIZE);
	/* key is still 3, a valid index, so an error here cannot come from the index. */
	results[BC_FROZEN_UPDATE] = elem(&r, 2, fd, &key, &in, 0);

	/* The process file system, unless an earlier run mounted it already. */
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	char path[64] = "/proc/self/fdinfo/";
	number(path + length(path), fd);
	char text[1024];
	long n = user_read_file(text, sizeof(text) - 1, path);
	/* A failed read leaves an empty string, which makes both holds checks give 0. */
	text[n > 0 ? n : 0] = 0;
	results[BC_FDINFO] = holds(text, "map_type:\t2\nkey_size:\t4\nvalue_size:\t8\nmax_entries:\t4\n"
					 "map_flags:\t0x0\nmemlock:\t4096\n") &&
			     holds(text, "frozen:\t1\n");
	user_syscall(USER_NR_CLOSE, fd, 0, 0);

	/* A 12-byte value takes 16 bytes per possible CPU in the call's buffers, so the 64 bytes
	   compared below correspond to four CPUs. */
	long pfd = create(&r, 6, 4, 12, 2);
	results[BC_PERCPU_FD] = pfd >= 0;
	unsigned char pin[64], pout[64];
	for (int i = 0; i < 64; i++)
		pin[i] = (unsigned char)(i * 3 + 1);
	key = 1;
	results[BC_PERCPU_UPDATE] = elem(&r, 2, pfd, &key, pin, 0);
	results[BC_PERCPU_SAME] = elem(&r, 1, pfd, &key, pout, 0) == 0 && same(pin, pout, 64);
	user_syscall(USER_NR_CLOSE, pfd, 0, 0);

	clear(&r);
	put32(&r, 0, 2);
	put32(&r, 4, 4);
	put32(&r, 8, 4);
	put32(&r, 12, 1);
	/* Set by hand because create would clear this byte and pass ATTR_SIZE instead of 113. */
	r.b[112] = 1;
	results[BC_TAIL_SET] = bpf(&r, 0, 113);
	r.b[112] = 0;
	long tfd = bpf(&r, 0, 113);
	results[BC_TAIL_ZERO] = tfd >= 0;
	user_syscall(USER_NR_CLOSE, tfd, 0, 0);
	results[BC_BAD_CMD] = bpf(&r, 24, ATTR_SIZE);
	results[BC_DONE] = 0x600d;
	return 0;
}
