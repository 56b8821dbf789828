/* System calls that audit follows, both ABIs: an open of a name that does not exist (the
 * suite's exit rule records it), and the login identity a process gives itself once and
 * cannot change without the right. */
#include "lib/user.h"
#include "audit_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_CAPSET 91
#define NR_EXECVE 221
#define EXE_PATH "/audit_calls.a64"
#else
#define NR_EXECVE 11
#define EXE_PATH "/audit_calls.a32"
#define NR_MOUNT 21
#define NR_CAPSET 185
#define NR_MKDIRAT 323
#endif
#define AT_FDCWD (-100)

struct cap_header {
	u32 version;
	s32 pid;
};
struct cap_data {
	u32 effective, permitted, inheritable;
};

#if USER_ABI_64
/* The daemon: registers its own pid over the audit socket, opens "/nonexist" (which the
 * suite's rule follows) and reads what kauditd sends it until an event ends. */
struct nl_header {
	u32 len;
	unsigned short type, flags;
	u32 seq, pid;
};
struct nl_addr {
	unsigned short family, pad;
	u32 pid, groups;
};

static int contains(const char *hay, const char *needle)
{
	for (; *hay; hay++) {
		const char *a = hay, *b = needle;
		while (*b && *a == *b)
			a++, b++;
		if (!*b)
			return 1;
	}
	return 0;
}

static void audit_daemon(s64 *results)
{
	long fd = user_syscall(198 /* socket */, 16 /* AF_NETLINK */, 3 /* SOCK_RAW */, 9 /* NETLINK_AUDIT */);
	struct nl_addr addr = {16, 0, 0, 0};
	user_syscall(200 /* bind */, fd, (long)&addr, sizeof(addr));
	long tv[2] = {20, 0};
	user_syscall6(208 /* setsockopt */, fd, 1 /* SOL_SOCKET */, 20 /* SO_RCVTIMEO */, (long)tv, sizeof(tv), 0);
	struct {
		struct nl_header h;
		u32 status[10];
	} req = {{16 + 40, 1001 /* AUDIT_SET */, 5 /* request, ack */, 1, 0}, {4 /* pid */, 0, 0, 0}};
	req.status[3] = (u32)user_syscall(172 /* getpid */, 0, 0, 0);
	user_syscall6(206 /* sendto */, fd, (long)&req, sizeof(req), 0, (long)&addr, sizeof(addr));
	unsigned char buf[4096];
	/* kauditd may unicast to the new daemon (the change of daemon's own record, held
	 * records) before the request's acknowledgement reaches it: the answer is the
	 * NLMSG_ERROR message. */
	long n;
	do
		n = user_syscall6(207 /* recvfrom */, fd, (long)buf, sizeof(buf), 0, 0, 0);
	while (n >= 16 && ((struct nl_header *)buf)->type != 2 /* NLMSG_ERROR */);
	results[A_DAEMON_SET] = n >= 36 ? *(s32 *)(buf + 16) : n;
	user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)"/nonexist", 0);
	// Records held from before the daemon came arrive first: the event is the one whose
	// system-call record names this process.
	char mine[32] = " pid=";
	char *end = user_decimal(mine + 5, req.status[3]);
	end[0] = ' ';
	end[1] = 0;
	long count = 0;
	while (count < A_DAEMON_MAX) {
		n = user_syscall6(207 /* recvfrom */, fd, (long)buf, sizeof(buf) - 1, 0, 0, 0);
		if (n < 16)
			break;
		buf[n] = 0;
		unsigned short type = ((struct nl_header *)buf)->type;
		if (!count && (type != 1300 /* AUDIT_SYSCALL */ || !contains((const char *)buf + 16, mine)))
			continue;
		results[A_DAEMON_TYPES + count++] = type;
		if (type == 1320 /* AUDIT_EOE */)
			break;
	}
	results[A_DAEMON_COUNT] = count;
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
}
#endif

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
#if USER_ABI_64
	if (mode == A_MODE_DAEMON) {
		audit_daemon(results);
		results[A_DONE] = 1;
		return 0;
	}
#endif
	if (mode == A_MODE_OPEN) {
		results[A_OPEN] = user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)"/nonexist", 0);
		results[A_DONE] = 1;
		return 0;
	}
	if (mode == A_MODE_EXEC) {
		// The program again, with one long argument of plain text and no mode (so the
		// new image makes the open of mode 0).
		char big[10001];
		for (int i = 0; i < 10000; i++)
			big[i] = 'x';
		big[10000] = 0;
		const char *argv[2] = {big, 0};
		results[A_EXEC] = user_syscall(NR_EXECVE, (long)EXE_PATH, (long)argv, 0);
		results[A_DONE] = 1;
		return 0;
	}
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	long mounted = user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	results[A_MOUNT] = mounted == -16 ? 0 : mounted;
	results[A_LOGINUID_UNSET] = user_file_is("/proc/self/loginuid", "4294967295");
	results[A_FIRST_WRITE] = user_write_file("/proc/self/loginuid", "1000");
	struct cap_header header = {0x20080522, 0};
	struct cap_data none[2] = {{0, 0, 0}, {0, 0, 0}};
	results[A_CAPSET] = user_syscall(NR_CAPSET, (long)&header, (long)none, 0);
	results[A_SECOND_WRITE] = user_write_file("/proc/self/loginuid", "1001");
	results[A_DONE] = 1;
	return 0;
}
