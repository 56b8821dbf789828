/* System sleep as user space asks for it, run by a busybox /init: the serial line is made a
 * wake-up source, "mem" is written to /sys/power/state (the machine sleeps until the line
 * interrupts: the runner types a key once the suspend's entry line shows) and the write's
 * result and the resume reason are printed; then the wake-up count is written back, a wake
 * lock taken, and "freeze" must fail with -EBUSY, naming the lock. Each step prints one
 * "sleep_state: " line; exit status 0, or the step that failed. */
#define USER_OWN_START
#include "lib/user.h"

static void say(const char *what, long value, const char *text)
{
	char line[600];
	char *p = line;
	for (const char *s = "sleep_state: "; *s; s++)
		*p++ = *s;
	for (const char *s = what; *s; s++)
		*p++ = *s;
	*p++ = ' ';
	if (value < 0) {
		*p++ = '-';
		value = -value;
	}
	p = user_decimal(p, value);
	if (text) {
		*p++ = ' ';
		*p++ = '[';
		for (const char *s = text; *s && p < line + sizeof(line) - 4; s++)
			*p++ = *s == '\n' ? '|' : *s;
		*p++ = ']';
	}
	*p++ = '\n';
	user_syscall(USER_NR_WRITE, 1, (long)line, p - line);
}

static int run(void)
{
	char text[512];
	long n = user_write_file("/sys/class/tty/ttyAMA0/power/wakeup", "enabled");
	say("wakeup", n, 0);
	if (n != 7)
		return 1;
	n = user_write_file("/sys/power/state", "mem");
	say("mem", n, 0);
	if (n != 3)
		return 2;
	n = user_read_file(text, sizeof(text), "/sys/kernel/wakeup_reasons/last_resume_reason");
	say("reason", n, n >= 0 ? text : 0);
	if (user_write_file("/sys/class/tty/ttyAMA0/power/wakeup", "disabled") != 8)
		return 3;
	/* The count read back; a wake lock after it makes the next suspend's freezing stop. */
	n = user_read_file(text, sizeof(text), "/sys/power/wakeup_count");
	if (n <= 0)
		return 4;
	text[n - 1] = 0;
	n = user_write_file("/sys/power/wakeup_count", text);
	say("count", n, text);
	if (n <= 0)
		return 5;
	if (user_write_file("/sys/power/wake_lock", "sleep_state_lock") != 16)
		return 6;
	n = user_write_file("/sys/power/state", "freeze");
	say("freeze", n, 0);
	n = user_read_file(text, sizeof(text), "/sys/kernel/wakeup_reasons/last_resume_reason");
	say("abort", n, n >= 0 ? text : 0);
	n = user_read_file(text, sizeof(text), "/sys/power/suspend_stats/last_failed_step");
	say("step", n, n >= 0 ? text : 0);
	if (user_write_file("/sys/power/wake_unlock", "sleep_state_lock") != 16)
		return 7;
	return 0;
}

__attribute__((used, noreturn)) void sleep_state_start(unsigned long *sp)
{
	(void)sp;
	int status = run();
	for (;;)
		user_syscall(USER_NR_EXIT, status, 0, 0);
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl sleep_state_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl sleep_state_start\n");
#endif
}
