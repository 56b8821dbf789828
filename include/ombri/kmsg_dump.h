/* The kernel log's readers outside the console: the kmsg device, the syslog call and the
 * log dumpers (clients that copy the log out on panic, oops or shutdown). */
#ifndef OMBRI_KMSG_DUMP_H
#define OMBRI_KMSG_DUMP_H

#include <ombri/list.h>
#include <ombri/types.h>

#ifndef __user
#define __user
#endif

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,
	KMSG_DUMP_SHUTDOWN = 4,
	KMSG_DUMP_MAX = 5,
};

/* Owned by the client. The window runs oldest to newest, from cur up to but excluding next. */
struct kmsg_dumper {
	struct list_head list;
	void (*dump)(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason);
	enum kmsg_dump_reason max_reason;
	bool active;
	bool registered;
	u32 cur_idx;
	u32 next_idx;
	u64 cur_seq;
	u64 next_seq;
};

/* The devkmsg mode bits: every write logged, the device closed, the mode fixed at boot. */
#define DEVKMSG_LOG_ON 1
#define DEVKMSG_LOG_OFF 2
#define DEVKMSG_LOG_LOCK 4
#define DEVKMSG_STR_MAX_SIZE 10

/* Where a syslog request comes from. */
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

struct file_operations;
struct ctl_table;

__BEGIN_DECLS
int kmsg_dump_register(struct kmsg_dumper *dumper);
int kmsg_dump_unregister(struct kmsg_dumper *dumper);
void kmsg_dump(enum kmsg_dump_reason reason);
bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind(struct kmsg_dumper *dumper);
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper);

int do_syslog(int type, char __user *buf, int len, int source);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

/* The kmsg character device (1:11). */
extern const struct file_operations kmsg_fops;
extern unsigned int devkmsg_log;
extern char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE];
extern int dmesg_restrict;
extern bool always_kmsg_dump;
int devkmsg_sysctl_set_loglvl(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
__END_DECLS

#endif
