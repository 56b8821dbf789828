/* Stopping the system on a fatal error, the oops bracket, warnings and the taint mask. */
#ifndef OMBRI_PANIC_H
#define OMBRI_PANIC_H

#include <ombri/types.h>
#include <ombri/atomic.h>

#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_FLAGS_COUNT 18

#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

#define PANIC_CPU_INVALID (-1)

#ifndef __ASSEMBLY__
struct pt_regs;
struct atomic_notifier_head;

struct taint_flag {
	char c_true;
	char c_false;
	bool module;
};

__BEGIN_DECLS
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];
/* Run once on panic, value 0 and the message as data: last words of other subsystems. */
extern struct atomic_notifier_head panic_notifier_list;

extern int panic_timeout;
extern unsigned long panic_print;
extern int pause_on_oops;
extern int panic_on_warn;
extern bool crash_kexec_post_notifiers;
extern int panic_on_oops;
extern unsigned int warn_limit;
extern int panic_cpu;
extern int panic_reboot_mode;
/* Set by panic once the last line is out: the log takes nothing more. */
extern int suppress_printk;
extern int oops_in_progress;
extern long (*panic_blink)(int state);

__printf(1, 2) __noreturn __cold void panic(const char *fmt, ...);
/* Panics from a context that may interrupt a panic in progress on this CPU. */
void nmi_panic(struct pt_regs *regs, const char *msg);

void add_taint(unsigned int flag, int lockdep_ok);
bool test_taint(unsigned int flag);
unsigned long get_taint(void);
const char *print_tainted(void);

bool oops_may_print(void);
void oops_enter(void);
void oops_exit(void);
void print_oops_end_marker(void);

void __warn(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
	    const char *fmt, va_list *args);
__printf(1, 2) __cold void __warn_printk(const char *fmt, ...);
void check_panic_on_warn(const char *origin);
extern atomic_t warn_count;

/* Lock debugging: on until the first report that makes it unreliable. */
extern int debug_locks;
int debug_locks_off(void);

/* Counts nested oops reports; while non-zero, consoles may break their own locks. */
void bust_spinlocks(int yes);
/* The "oops=" boot option's handler. */
int oops_setup(char *s);
__END_DECLS
#endif

#endif
