/* A helper of the capability peer run, started from its shell: "cap_peer as UID PROGRAM
 * ARGS..." drops to user and group UID (no supplementary groups) and executes PROGRAM;
 * "cap_peer report" prints the capability sets it holds, as capget gives them:
 * "cap_peer: uid U permitted P effective E" (each set as two hexadecimal words, high first);
 * "cap_peer mark FILE" writes FILE's "security.capability" itself (CAP_NET_RAW, effective)
 * and prints "cap_peer: setxattr R" with the call's result. */
#define USER_OWN_START
#include "lib/user.h"

#if USER_ABI_64
#define NR_WRITE 64
#define NR_EXECVE 221
#define NR_CAPGET 90
#define NR_SETGROUPS 159
#define NR_SETRESGID 149
#define NR_SETRESUID 147
#define NR_GETUID 174
#define NR_SETXATTR 5
#else
#define NR_WRITE 4
#define NR_EXECVE 11
#define NR_CAPGET 184
#define NR_SETGROUPS 206 /* setgroups32 */
#define NR_SETRESGID 210 /* setresgid32 */
#define NR_SETRESUID 208 /* setresuid32 */
#define NR_GETUID 199    /* getuid32 */
#define NR_SETXATTR 226
#endif

struct cap_header {
	unsigned int version;
	int pid;
};
struct cap_data {
	unsigned int effective, permitted, inheritable;
};

static int str_eq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static char *put(char *o, const char *s)
{
	while (*s)
		*o++ = *s++;
	return o;
}

static char *hex8(char *o, unsigned int v)
{
	for (int i = 7; i >= 0; i--) {
		unsigned d = (v >> (4 * i)) & 15;
		*o++ = (char)(d < 10 ? '0' + d : 'a' + d - 10);
	}
	return o;
}

static long decimal(const char *s)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static int report(void)
{
	struct cap_header h = {0x20080522, 0};
	struct cap_data d[2] = {{0, 0, 0}, {0, 0, 0}};
	if (user_syscall(NR_CAPGET, (long)&h, (long)d, 0))
		return 1;
	char line[128];
	char *o = put(line, "cap_peer: uid ");
	o = user_decimal(o, user_syscall(NR_GETUID, 0, 0, 0));
	o = put(o, " permitted ");
	o = hex8(o, d[1].permitted);
	o = hex8(o, d[0].permitted);
	o = put(o, " effective ");
	o = hex8(o, d[1].effective);
	o = hex8(o, d[0].effective);
	*o++ = '\n';
	user_syscall(NR_WRITE, 1, (long)line, o - line);
	return 0;
}

static int mark(const char *path)
{
	/* Revision 2 with the effective flag, CAP_NET_RAW (13) permitted. */
	unsigned int value[5] = {0x02000001, 1u << 13, 0, 0, 0};
	long ret = user_syscall6(NR_SETXATTR, (long)path, (long)"security.capability", (long)value, sizeof(value), 0, 0);
	char line[64];
	char *o = put(line, "cap_peer: setxattr ");
	if (ret < 0) {
		*o++ = '-';
		ret = -ret;
	}
	o = user_decimal(o, ret);
	*o++ = '\n';
	user_syscall(NR_WRITE, 1, (long)line, o - line);
	return ret ? 1 : 0;
}

static int main_of(int argc, char **argv, char **envp)
{
	if (argc == 3 && str_eq(argv[1], "mark"))
		return mark(argv[2]);
	if (argc == 2 && str_eq(argv[1], "report"))
		return report();
	if (argc >= 4 && str_eq(argv[1], "as")) {
		long id = decimal(argv[2]);
		if (user_syscall(NR_SETGROUPS, 0, 0, 0) || user_syscall(NR_SETRESGID, id, id, id) ||
		    user_syscall(NR_SETRESUID, id, id, id))
			return 2;
		user_syscall(NR_EXECVE, (long)argv[3], (long)(argv + 3), (long)envp);
		return 127;
	}
	return 64;
}

__attribute__((used, noreturn)) void cap_peer_start(unsigned long *sp)
{
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	int status = main_of(argc, argv, argv + argc + 1);
	for (;;)
		user_syscall(USER_NR_EXIT, status, 0, 0);
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl cap_peer_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl cap_peer_start\n");
#endif
}
