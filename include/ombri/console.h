/* Consoles: the output devices that receive the kernel log. */
#ifndef OMBRI_CONSOLE_H
#define OMBRI_CONSOLE_H

#include <ombri/types.h>

struct tty_driver;

#define CON_PRINTBUFFER 1 /* replay the log already stored when registered */
#define CON_CONSDEV 2     /* the preferred console, behind /dev/console */
#define CON_ENABLED 4
#define CON_BOOT 8        /* an early console, replaced by a real one */
#define CON_ANYTIME 16    /* may be called on a CPU that is not online yet */
#define CON_BRL 32        /* a braille device */
#define CON_EXTENDED 64   /* wants records in the structured format */

struct console {
	char name[16];
	void (*write)(struct console *co, const char *s, unsigned int count);
	int (*read)(struct console *co, char *s, unsigned int count);
	struct tty_driver *(*device)(struct console *co, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *co, char *options);
	int (*match)(struct console *co, char *name, int idx, char *options);
	short flags;
	short index;
	int cflag;
	void *data;
	struct console *next;
};

#define CONSOLE_FLUSH_PENDING 0
#define CONSOLE_REPLAY_ALL 1

__BEGIN_DECLS
extern struct console *console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;

void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_stop(struct console *co);
void console_start(struct console *co);
void register_console(struct console *co);
int unregister_console(struct console *co);
int add_preferred_console(const char *name, int idx, char *options);
void console_unblank(void);
void console_flush_on_panic(int mode);
struct tty_driver *console_device(int *index);
void suspend_console(void);
void resume_console(void);
void wake_up_klogd(void);
void console_output_defer(void);
/* The console device's "active" list changed (the terminal layer owns that device). */
void console_sysfs_notify(void);
__END_DECLS

#endif
