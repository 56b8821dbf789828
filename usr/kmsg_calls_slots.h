/* The result slots of usr/kmsg_calls.c, shared with the suite that judges them. */
#ifndef USR_KMSG_CALLS_SLOTS_H
#define USR_KMSG_CALLS_SLOTS_H

/* Modes (argv[1]). */
enum { MODE_SYSLOG = 0, MODE_POWER_OFF = 1 };

enum {
	K_SIZE_BUFFER = 0,
	K_SIZE_UNREAD = 1,
	K_READ_ALL = 2,      /* bytes read, the text at K_TEXT_OFF */
	K_READ_CLEAR = 3,
	K_READ_AFTER_CLEAR = 4,
	K_LEVEL_9 = 5,
	K_BAD_ACTION = 6,
	K_READ_NULL = 7,
	K_REBOOT_BAD_MAGIC = 8,
	K_REBOOT_CAD_OFF = 9,
	K_REBOOT_BAD_CMD = 10,
	K_POWER_OFF_RETURNED = 11,
	K_DONE = 12,
};

/* Where the read-all text goes in the results area, and how much of it. */
#define K_TEXT_OFF 1024
#define K_TEXT_MAX 3072

#endif
