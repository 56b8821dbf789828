/* The log and the reboot call as a user program sees them, both ABIs: the syslog actions
 * (sizes, read-all, read-clear, refusals) and the reboot call's refusals; in the power-off
 * mode the program turns the machine off and never comes back. */
#include "lib/user.h"

#include "kmsg_calls_slots.h"

#if USER_ABI_64
#define NR_SYSLOG 116
#define NR_REBOOT 142
#else
#define NR_SYSLOG 103
#define NR_REBOOT 88
#endif

#define MAGIC1 0xfee1deadUL
#define MAGIC2 672274793UL
#define CMD_CAD_OFF 0UL
#define CMD_POWER_OFF 0x4321fedcUL

static long reboot_call(unsigned long m1, unsigned long m2, unsigned long cmd)
{
	return user_syscall6(NR_REBOOT, (long)m1, (long)m2, (long)cmd, 0, 0, 0);
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	char *text = (char *)r + K_TEXT_OFF;
	if (mode == MODE_POWER_OFF) {
		r[K_POWER_OFF_RETURNED] = reboot_call(MAGIC1, MAGIC2, CMD_POWER_OFF);
		return 1;
	}
	r[K_SIZE_BUFFER] = user_syscall(NR_SYSLOG, 10, 0, 0);
	r[K_SIZE_UNREAD] = user_syscall(NR_SYSLOG, 9, 0, 0);
	r[K_READ_ALL] = user_syscall(NR_SYSLOG, 3, (long)text, K_TEXT_MAX);
	/* Read-clear into a scratch part of the area: the read-all text stays for the judge. */
	r[K_READ_CLEAR] = user_syscall(NR_SYSLOG, 4, (long)((char *)r + 512), 256);
	r[K_READ_AFTER_CLEAR] = user_syscall(NR_SYSLOG, 3, (long)((char *)r + 512), 256);
	r[K_LEVEL_9] = user_syscall(NR_SYSLOG, 8, 0, 9);
	r[K_BAD_ACTION] = user_syscall(NR_SYSLOG, 11, 0, 0);
	r[K_READ_NULL] = user_syscall(NR_SYSLOG, 3, 0, 16);
	r[K_REBOOT_BAD_MAGIC] = reboot_call(MAGIC1 + 1, MAGIC2, CMD_CAD_OFF);
	r[K_REBOOT_CAD_OFF] = reboot_call(MAGIC1, MAGIC2, CMD_CAD_OFF);
	r[K_REBOOT_BAD_CMD] = reboot_call(MAGIC1, MAGIC2, 0x12345678UL);
	r[K_DONE] = 1;
	return 0;
}
