/* Magic SysRq: emergency actions by a single key, from a serial break, a keyboard or
 * /proc/sysrq-trigger. */
#ifndef OMBRI_SYSRQ_H
#define OMBRI_SYSRQ_H

#include <ombri/types.h>

#define SYSRQ_ENABLE_LOG 0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP 0x0008
#define SYSRQ_ENABLE_SYNC 0x0010
#define SYSRQ_ENABLE_REMOUNT 0x0020
#define SYSRQ_ENABLE_SIGNAL 0x0040
#define SYSRQ_ENABLE_BOOT 0x0080
#define SYSRQ_ENABLE_RTNICE 0x0100

/* The safe default: the log level, sync and remount only (see sysrq.cpp). */
#define SYSRQ_DEFAULT_ENABLE 0x32

struct sysrq_key_op {
	void (*handler)(int key);
	const char *help_msg;
	const char *action_msg;
	int enable_mask;
};

__BEGIN_DECLS
extern int sysrq_enable_mask;
extern bool sysrq_always_enabled;
void handle_sysrq(int key);
void __handle_sysrq(int key, bool check_mask);
int register_sysrq_key(int key, const struct sysrq_key_op *op);
int unregister_sysrq_key(int key, const struct sysrq_key_op *op);
const struct sysrq_key_op *__sysrq_get_key_op(int key);
int sysrq_toggle_support(int enable_mask);
bool sysrq_on(void);
/* The keyboard filter's handler joins the input core while SysRq is on. */
extern bool sysrq_input_registered;
void sysrq_register_handler(void);
void sysrq_unregister_handler(void);
/* The reset sequence: keys held together for sysrq_reset_hold_ms (0: at once) run
 * sysrq_reset_action, an orderly reboot. A change of the keys counts a new version. */
extern unsigned short sysrq_reset_seq[20];
extern unsigned int sysrq_reset_count;
extern int sysrq_reset_version;
extern int sysrq_reset_hold_ms;
extern void (*sysrq_reset_action)(void);
ssize_t write_sysrq_trigger(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
__END_DECLS

#endif
