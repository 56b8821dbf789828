/* The SysRq keyboard filter's state of one keyboard, which its host test looks into. */
#ifndef DRIVERS_CHAR_SYSRQ_KEYBOARD_H
#define DRIVERS_CHAR_SYSRQ_KEYBOARD_H

#include <ombri/bitops.h>
#include <ombri/input.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>

struct sysrq_kbd_state {
	struct input_handle handle;
	struct work_struct replay_work;
	unsigned long keys_down[BITS_TO_LONGS(KEY_CNT)];
	unsigned int alt;
	unsigned int alt_used;
	bool active;
	bool replay_needed;
	bool replaying;
	bool reset_cancelled;
	bool reset_pending;
	unsigned long reset_keys[BITS_TO_LONGS(KEY_CNT)];
	unsigned int reset_len;
	unsigned int reset_held;
	int reset_version;
	struct timer_list reset_timer;
};

#endif
