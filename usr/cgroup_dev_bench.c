/* The loops of the device-program benchmark: mode = (n << 4) | kind. The program moves itself
 * into a group ("devnone" for kind 1, "devprog" for kind 2, made with the mount and the node
 * when they are not there yet); for kind 2 it first attaches a device program that allows
 * every access to its group, replacing the one of an earlier run. Then it opens and closes
 * /dev/null n times. */
#include "lib/bpf_record.h"

#if USER_ABI_64
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#else
#define NR_MOUNT 21
#define NR_MKDIRAT 323
#define NR_MKNODAT 324
#endif
#define AT_FDCWD (-100)

struct insn {
	unsigned char code, regs;
	short off;
	s32 imm;
};
static const struct insn allow_all[] = {{0xb7, 0, 0, 1}, {0x95, 0, 0, 0}};

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 0xf, n = mode >> 4;
	long failures = 0;
	const char *group = kind == 2 ? "/sys/fs/cgroup/devprog" : "/sys/fs/cgroup/devnone";
	const char *procs = kind == 2 ? "/sys/fs/cgroup/devprog/cgroup.procs" : "/sys/fs/cgroup/devnone/cgroup.procs";
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/dev", 0755);
	user_syscall6(NR_MKNODAT, AT_FDCWD, (long)"/dev/null", 0020000 | 0666, (1 << 8) | 3, 0, 0);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)group, 0755);
	if (kind == 2) {
		struct rec r;
		clear(&r);
		put32(&r, 0, 15);
		put32(&r, 4, 2);
		put64(&r, 8, (u64)(unsigned long)allow_all);
		long prog = bpf_sized(&r, 5, ATTR_SIZE);
		long dir = user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)group, 0x4000 /* O_DIRECTORY */);
		clear(&r);
		put32(&r, 0, (u32)dir);
		put32(&r, 4, (u32)prog);
		put32(&r, 8, 6);
		if (prog < 0 || dir < 0 || bpf_sized(&r, 8, ATTR_SIZE) != 0)
			failures++;
		user_syscall(USER_NR_CLOSE, prog, 0, 0);
		user_syscall(USER_NR_CLOSE, dir, 0, 0);
	}
	if (user_write_file(procs, "0") != 1)
		failures++;
	for (unsigned long i = 0; i < n; i++) {
		long fd = user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)"/dev/null", 0);
		if (fd < 0)
			failures++;
		user_syscall(USER_NR_CLOSE, fd, 0, 0);
	}
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}
