/* What the log buffer, the consoles and the safe buffers share inside kernel/printk. */
#ifndef KERNEL_PRINTK_INTERNAL_H
#define KERNEL_PRINTK_INTERNAL_H

#include <ombri/types.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>

/* One record in log_buf. The byte layout is what a reader of a crash dump sees. */
struct __attribute__((__packed__, __aligned__(4))) log_record {
	u64 timestamp_ns;
	u16 size;      /* header, text, dictionary and padding; 0: continue at offset 0 */
	u16 text_size;
	u16 dict_size;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
	u32 caller;    /* bit 31 clear: the PID; set: outside task context, the CPU */
};
static_assert(sizeof(struct log_record) == 20, "log records have a 20-byte header");
static_assert(__builtin_offsetof(struct log_record, size) == 8);
static_assert(__builtin_offsetof(struct log_record, text_size) == 10);
static_assert(__builtin_offsetof(struct log_record, dict_size) == 12);
static_assert(__builtin_offsetof(struct log_record, facility) == 14);
static_assert(__builtin_offsetof(struct log_record, caller) == 16);

#define LOG_FLAG_NEWLINE 2
#define LOG_FLAG_CONT 8

#define LOG_CALLER_CPU 0x80000000u

/* The longest message text after formatting. */
#define LOG_LINE_MAX 976
/* Room for the longest prefix of a rendered line. */
#define PREFIX_MAX 48
/* The console owner's output buffers. */
#define CONSOLE_TEXT_MAX 1024
#define CONSOLE_EXT_MAX 8192

struct log_cursor {
	u64 seq;
	u32 idx;
};

__BEGIN_DECLS
/* Every holder first masks interrupts and enters a printk-safe section. Nests inside
 * console_semaphore and the console hand-over lock; nothing is taken inside it. */
extern raw_spinlock_t log_lock;
extern struct log_cursor log_oldest, log_next, log_cleared, log_console, log_syslog;
extern bool printk_time;
/* Readers of the kmsg device and the syslog call sleep here until a record arrives. */
extern struct wait_queue_head log_readers_wait;
extern bool ignore_loglevel;
extern int suppress_printk;
extern bool printk_percpu_data_ready;
/* Milliseconds the console waits after each record (kernel.printk_delay). */
extern unsigned int printk_delay_msec;
/* Who prints: 'T' and the PID in task context, else bit 31 and the CPU. */
u32 printk_caller_id(void);

int log_format_and_store(int facility, int level, const char *dict, size_t dict_len,
			 const char *fmt, va_list args);
size_t log_append_record(u32 caller, int facility, int level, unsigned flags, u64 timestamp,
			 const char *dict, u16 dict_size, const char *text, u16 text_size);
size_t record_format_text(const struct log_record *rec, bool with_priority, bool with_time,
			  char *buf, size_t size);
/* The structured form of a record: header, escaped text and dictionary lines. */
size_t record_format_ext(const struct log_record *rec, u64 seq, char *buf, size_t size);

const struct log_record *log_record_at(u32 idx);
u32 log_next_index(u32 idx);
/* Move a cursor past the record it points at. */
void log_cursor_advance(struct log_cursor *c);
static inline const char *log_record_text(const struct log_record *rec)
{
	return (const char *)rec + sizeof(*rec);
}

int console_trylock_or_wait(void);
void printk_safe_init(void);
int printk_late_init(void);
int console_setup(char *str);

#ifdef OMBRI_HOST
void console_boot_options_reset(void);
/* Tests start from an empty log over a buffer of their choice (NULL: the static one). */
void log_reset_for_test(char *buf, u32 len);
#endif
__END_DECLS

#endif
