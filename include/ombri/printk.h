/* Printing to the kernel log. A message may start with a level: KERN_SOH and one digit. */
#ifndef OMBRI_PRINTK_H
#define OMBRI_PRINTK_H

#include <ombri/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#define CONSOLE_LOGLEVEL_QUIET 4
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_DEBUG 10

/* The level arguments of vprintk_emit: the default message level, and a call from
 * scheduler context that must not reach the consoles directly. */
#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

#define MESSAGE_LOGLEVEL_DEFAULT 4
#define CONSOLE_LOGLEVEL_MIN 1

__BEGIN_DECLS
/* {console level, default message level, minimum console level, default console level} */
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

__printf(1, 2) int printk(const char *fmt, ...);
__printf(1, 0) int vprintk(const char *fmt, va_list args);
__printf(1, 0) int vprintk_default(const char *fmt, va_list args);
__printf(5, 0) int vprintk_emit(int facility, int level, const char *dict, size_t dict_len,
				const char *fmt, va_list args);
__printf(5, 6) int log_emit(int facility, int level, const char *dict, size_t dict_len,
			    const char *fmt, ...);
__printf(1, 2) int printk_deferred(const char *fmt, ...);

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void setup_log_buf(int early);

/* Sections in which printk must not take the log lock: NMIs, and code that already holds it
 * or the console machinery. The text goes to a per-CPU side buffer instead. */
void printk_nmi_enter(void);
void printk_nmi_exit(void);
void printk_nmi_direct_enter(void);
void printk_nmi_direct_exit(void);
void __printk_safe_enter(void);
void __printk_safe_exit(void);
void printk_safe_flush(void);
void printk_safe_flush_on_panic(void);

/* Prints where we are: the CPU and task, then the call trace. */
void dump_stack(void);
void dump_stack_print_info(const char *log_lvl);
__END_DECLS

#define printk_safe_enter_irqsave(flags) do { local_irq_save(flags); __printk_safe_enter(); } while (0)
#define printk_safe_exit_irqrestore(flags) do { __printk_safe_exit(); local_irq_restore(flags); } while (0)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#ifdef DEBUG
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#else
#define pr_debug(fmt, ...) do { if (0) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__); } while (0)
#endif

#endif
