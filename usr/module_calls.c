/* The module system calls as a user makes them: the module file is opened and mapped, then
 * given to init_module, or its descriptor to finit_module; delete_module by name. The mode's
 * low byte picks the call, the next byte the module (from the table below), the third the
 * finit_module flags. Slot 0 holds the call's result, slot 1 the mapping's. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_LSEEK 62
#define NR_MMAP 222
#define NR_INIT_MODULE 105
#define NR_DELETE_MODULE 106
#define NR_FINIT_MODULE 273
#else
#define NR_OPENAT 322
#define NR_CLOSE 6
#define NR_LSEEK 19
#define NR_MMAP 192
#define NR_INIT_MODULE 128
#define NR_DELETE_MODULE 129
#define NR_FINIT_MODULE 379
#endif

#define AT_FDCWD (-100)

enum { CALL_INIT = 1, CALL_FINIT = 2, CALL_DELETE = 3, CALL_INIT_SHORT = 4 };

/* The last is the importer built against a changed header of the test module. */
static const char *const names[] = {"ombri_test", "ombri_test_user", "ombri_test_ret1", "ombri_test_adrp",
				    "ombri_test_user"};
static const char *const paths[] = {"/ombri_test.ko", "/ombri_test_user.ko", "/ombri_test_ret1.ko",
				    "/ombri_test_adrp.ko", "/ombri_test_user_changed.ko"};
static const char *const args[] = {"answer=42 names=a,b", "", "", "", ""};

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned int call = mode & 0xff, which = (mode >> 8) & 0xff, flags = (mode >> 16) & 0xff;
	if (which >= sizeof(names) / sizeof(names[0]))
		return 2;
	if (call == CALL_DELETE) {
		results[0] = user_syscall(NR_DELETE_MODULE, (long)names[which], 0, 0);
		return 0;
	}
	long fd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)paths[which], 0, 0, 0, 0);
	if (fd < 0) {
		results[0] = fd;
		return 1;
	}
	if (call == CALL_FINIT) {
		results[0] = user_syscall(NR_FINIT_MODULE, fd, (long)args[which], flags);
		user_syscall(NR_CLOSE, fd, 0, 0);
		return 0;
	}
	long len = user_syscall(NR_LSEEK, fd, 0, 2 /* SEEK_END */);
	long map = user_syscall6(NR_MMAP, 0, len, 1 /* read */, 2 /* private */, fd, 0);
	results[1] = map;
	user_syscall(NR_CLOSE, fd, 0, 0);
	if (map < 0 && map > -4096)
		return 1;
	results[0] = user_syscall(NR_INIT_MODULE, map, call == CALL_INIT_SHORT ? 63 : len, (long)args[which]);
	return 0;
}
