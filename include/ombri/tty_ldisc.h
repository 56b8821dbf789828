/* Line disciplines: their operation table, the per-line instance and the semaphore that
 * makes switching a line's discipline safe against its readers and writers. */
#ifndef OMBRI_TTY_LDISC_H
#define OMBRI_TTY_LDISC_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/spinlock_types.h>
#include <ombri/types.h>
#include <uapi/ombri/eventpoll.h>

struct file;
struct module;
struct poll_table_struct;
struct tty_struct;
struct ktermios;
struct seq_operations;

/* count: the low 32 bits count active holders and attempts; every waiting or writing
 * party adds the wait bias. */
struct ld_semaphore {
	atomic_long_t count;
	raw_spinlock_t wait_lock;
	unsigned int wait_readers;
	struct list_head read_wait;
	struct list_head write_wait;
};

#define LDSEM_ACTIVE_MASK 0xffffffffL
#define LDSEM_UNLOCKED 0L
#define LDSEM_ACTIVE_BIAS 1L
#define LDSEM_WAIT_BIAS (-LDSEM_ACTIVE_MASK - 1)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

#define TTY_LDISC_MAGIC 0x5403
#define LDISC_FLAG_DEFINED 0x00000001

struct tty_ldisc_ops {
	int magic;
	const char *name;
	int num;
	int flags;
	int (*open)(struct tty_struct *tty);
	void (*close)(struct tty_struct *tty);
	void (*flush_buffer)(struct tty_struct *tty);
	ssize_t (*read)(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr);
	ssize_t (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
	int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	__poll_t (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
	int (*hangup)(struct tty_struct *tty);
	void (*receive_buf)(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);
	void (*write_wakeup)(struct tty_struct *tty);
	void (*dcd_change)(struct tty_struct *tty, unsigned int status);
	int (*receive_buf2)(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count);
	struct module *owner;
	int refcount;
};

struct tty_ldisc {
	struct tty_ldisc_ops *ops;
	struct tty_struct *tty;
};

__BEGIN_DECLS
void __init_ldsem(struct ld_semaphore *sem, const char *name, void *key);
#define init_ldsem(sem) __init_ldsem(sem, #sem, nullptr)
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
int ldsem_down_write_trylock(struct ld_semaphore *sem);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
int tty_unregister_ldisc(int disc);
struct tty_ldisc_ops *tty_ldisc_get_ops(int disc);
void tty_ldisc_put_ops(struct tty_ldisc_ops *ldops);
struct tty_ldisc *tty_ldisc_new(struct tty_struct *tty, int disc);
void tty_ldisc_free(struct tty_ldisc *ld);
extern const struct seq_operations tty_ldiscs_seq_ops;
void tty_ldisc_sysctl_init(void);

extern struct tty_ldisc_ops null_ldisc;
__END_DECLS

#endif
