/* The terminal core's objects: settings, lines, ports and the calls drivers and line
 * disciplines make on them.
 *
 * Lock order: tty_mutex, a line's tty lock (a pseudo-terminal master's before its
 * slave's), the line's ldisc_sem, termios_rwsem, then the spinlocks inside it; a port's
 * mutex sits inside the tty lock and the port spinlock innermost. */
#ifndef OMBRI_TTY_H
#define OMBRI_TTY_H

#include <ombri/bitops.h>
#include <ombri/fs.h>
#include <ombri/kref.h>
#include <ombri/list.h>
#include <ombri/major.h>
#include <ombri/mutex.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock.h>
#include <ombri/tty_buffer.h>
#include <ombri/tty_driver.h>
#include <ombri/tty_ldisc.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/serial.h>
#include <uapi/ombri/termios.h>
#include <uapi/ombri/tty.h>

struct attribute_group;
struct class_;
struct device;
struct seq_file;

struct device;
struct fasync_struct;
struct file;
struct inode;
struct poll_table_struct;
struct pid;
struct seq_file;

#define TTY_MAGIC 0x5401

#define INTR_CHAR(tty) ((tty)->termios.c_cc[VINTR])
#define START_CHAR(tty) ((tty)->termios.c_cc[VSTART])
#define STOP_CHAR(tty) ((tty)->termios.c_cc[VSTOP])

/* Options of tty_set_termios_from_user. */
#define TTY_SET_FLUSH 1
#define TTY_SET_WAIT 2
#define TTY_SET_TERMIO 4
#define TTY_SET_OLD 8

/* flow_change */
#define TTY_THROTTLE_SAFE 1
#define TTY_UNTHROTTLE_SAFE 2

/* tty_struct flags (bit numbers). */
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_LDISC_OPEN 11
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_HUPPING 19
#define TTY_LDISC_CHANGING 20
#define TTY_LDISC_HALTED 22

struct tty_port;

struct tty_port_operations {
	int (*carrier_raised)(struct tty_port *port);
	void (*dtr_rts)(struct tty_port *port, int raise);
	void (*shutdown)(struct tty_port *port);
	int (*activate)(struct tty_port *port, struct tty_struct *tty);
	void (*destruct)(struct tty_port *port);
};

struct tty_port_client_operations {
	int (*receive_buf)(struct tty_port *port, const unsigned char *cp, const char *fp, size_t count);
	void (*write_wakeup)(struct tty_port *port);
};

/* The persistent half of a line: it lives as long as the driver's line does. */
struct tty_port {
	struct tty_bufhead buf;
	struct tty_struct *tty;
	struct tty_struct *itty;
	const struct tty_port_operations *ops;
	const struct tty_port_client_operations *client_ops;
	spinlock_t lock;
	int blocked_open;
	int count;
	struct wait_queue_head open_wait;
	struct wait_queue_head delta_msr_wait;
	unsigned long flags;
	unsigned long iflags;
	unsigned char console : 1;
	unsigned char low_latency : 1;
	struct mutex mutex;
	struct mutex buf_mutex;
	unsigned char *xmit_buf;
	unsigned int close_delay;
	unsigned int closing_wait;
	int drain_delay;
	struct kref kref;
	void *client_data;
};

/* tty_port iflags (bit numbers). */
#define TTY_PORT_INITIALIZED 0
#define TTY_PORT_SUSPENDED 1
#define TTY_PORT_ACTIVE 2
#define TTY_PORT_CTS_FLOW 3
#define TTY_PORT_CHECK_CD 4
#define TTY_PORT_KOPENED 5

static inline void tty_port_assign(unsigned long nr, unsigned long *addr, bool val)
{
	if (val)
		set_bit(nr, addr);
	else
		clear_bit(nr, addr);
}
static inline bool tty_port_initialized(const struct tty_port *port) { return test_bit(TTY_PORT_INITIALIZED, &port->iflags); }
static inline void tty_port_set_initialized(struct tty_port *port, bool val) { tty_port_assign(TTY_PORT_INITIALIZED, &port->iflags, val); }
static inline bool tty_port_active(const struct tty_port *port) { return test_bit(TTY_PORT_ACTIVE, &port->iflags); }
static inline void tty_port_set_active(struct tty_port *port, bool val) { tty_port_assign(TTY_PORT_ACTIVE, &port->iflags, val); }
static inline bool tty_port_suspended(const struct tty_port *port) { return test_bit(TTY_PORT_SUSPENDED, &port->iflags); }
static inline void tty_port_set_suspended(struct tty_port *port, bool val) { tty_port_assign(TTY_PORT_SUSPENDED, &port->iflags, val); }
static inline bool tty_port_cts_enabled(const struct tty_port *port) { return test_bit(TTY_PORT_CTS_FLOW, &port->iflags); }
static inline void tty_port_set_cts_flow(struct tty_port *port, bool val) { tty_port_assign(TTY_PORT_CTS_FLOW, &port->iflags, val); }
static inline bool tty_port_check_carrier(const struct tty_port *port) { return test_bit(TTY_PORT_CHECK_CD, &port->iflags); }
static inline void tty_port_set_check_carrier(struct tty_port *port, bool val) { tty_port_assign(TTY_PORT_CHECK_CD, &port->iflags, val); }
static inline bool tty_port_kopened(const struct tty_port *port) { return test_bit(TTY_PORT_KOPENED, &port->iflags); }
static inline void tty_port_set_kopened(struct tty_port *port, bool val) { tty_port_assign(TTY_PORT_KOPENED, &port->iflags, val); }
static inline struct tty_port *tty_port_get(struct tty_port *port)
{
	if (port && refcount_inc_not_zero(&port->kref.refcount))
		return port;
	return nullptr;
}
static inline int tty_port_users(struct tty_port *port) { return port->count + port->blocked_open; }

/* One open line. */
struct tty_struct {
	int magic;
	struct kref kref;
	struct device *dev;
	struct tty_driver *driver;
	const struct tty_operations *ops;
	int index;

	struct ld_semaphore ldisc_sem;
	struct tty_ldisc *ldisc;

	struct mutex atomic_write_lock;
	struct mutex legacy_mutex;
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem;
	struct mutex winsize_mutex;
	spinlock_t ctrl_lock;
	spinlock_t flow_lock;

	struct ktermios termios, termios_locked;
	struct termiox *termiox;
	char name[64];
	struct pid *pgrp;
	struct pid *session;
	unsigned long flags;
	int count;
	struct winsize winsize;
	unsigned long stopped : 1, flow_stopped : 1, unused : 62;
	int hw_stopped;
	unsigned long ctrl_status : 8, packet : 1, unused_ctrl : 55;
	unsigned int receive_room;
	int flow_change;

	struct tty_struct *link;
	struct fasync_struct *fasync;
	struct wait_queue_head write_wait;
	struct wait_queue_head read_wait;
	struct work_struct hangup_work;
	void *disc_data;
	void *driver_data;
	spinlock_t files_lock;
	struct list_head tty_files;

	int closing;
	unsigned char *write_buf;
	int write_cnt;
	struct work_struct SAK_work;
	struct tty_port *port;
};

static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	kref_get(&d->kref);
	return d;
}

static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}

static inline bool tty_io_error(struct tty_struct *tty) { return test_bit(TTY_IO_ERROR, &tty->flags); }

/* A writer holds the line's write lock. */
static inline bool tty_is_writelocked(struct tty_struct *tty) { return mutex_is_locked(&tty->atomic_write_lock); }

/* Writers are woken when the driver holds fewer bytes than this. */
#define WAKEUP_CHARS 256

static inline void __tty_set_flow_change(struct tty_struct *tty, int val) { tty->flow_change = val; }

static inline void tty_set_flow_change(struct tty_struct *tty, int val)
{
	tty->flow_change = val;
	smp_mb();
}

/* One open file of a line, the file's private data. */
struct tty_file_private {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list;
};

static inline struct tty_struct *file_tty(struct file *file)
{
	return ((struct tty_file_private *)file->private_data)->tty;
}


__BEGIN_DECLS
extern const struct ktermios tty_std_termios;
extern struct mutex tty_mutex;
extern struct list_head tty_drivers;

/* Drivers */
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
void put_tty_driver(struct tty_driver *driver);
void tty_driver_kref_put(struct tty_driver *driver);
struct tty_driver *tty_find_driver(dev_t device, int *index);
int tty_dev_name_to_number(const char *name, dev_t *number);
dev_t tty_devnum(struct tty_struct *tty);
ssize_t tty_make_line_name(struct tty_driver *driver, int index, char *p);
ssize_t tty_pty_line_name(struct tty_driver *driver, int index, char *p);

/* Lines */
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
void tty_free_struct(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
void tty_save_termios(struct tty_struct *tty);
void tty_release_slot(struct tty_struct *tty, int idx);
void tty_release_struct(struct tty_struct *tty, int idx);

/* Baud rates */
speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
speed_t tty_get_baud_rate(struct tty_struct *tty);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
void tty_termios_copy_hw(struct ktermios *new_, const struct ktermios *old);
int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);

/* Line disciplines */
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(struct tty_struct *tty);
void tty_ldisc_flush(struct tty_struct *tty);
int tty_set_ldisc(struct tty_struct *tty, int disc);
int tty_ldisc_reinit(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty, bool reinit);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_release(struct tty_struct *tty);
int tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
int tty_ldisc_receive_buf(struct tty_ldisc *ld, const unsigned char *p, const char *f, int count);
extern int tty_ldisc_autoload_enabled;

/* The tty lock */
void tty_lock(struct tty_struct *tty);
int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
void tty_set_lock_subclass(struct tty_struct *tty);

/* Flip buffers, the consumer and control side */
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
void tty_buffer_set_lock_subclass(struct tty_port *port);

/* Driver wrappers and flow */
unsigned int tty_chars_in_buffer(struct tty_struct *tty);
unsigned int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_wakeup(struct tty_struct *tty);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);

/* Output flow and the settings helpers disciplines call */
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);
int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int tty_set_termios(struct tty_struct *tty, struct ktermios *kt);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
int tty_send_xchar(struct tty_struct *tty, char ch);

/* Job control and audit */
int __tty_check_change(struct tty_struct *tty, int sig);
int tty_check_change(struct tty_struct *tty);
struct pid *tty_get_pgrp(struct tty_struct *tty);
struct tty_struct *get_current_tty(void);
void proc_clear_tty(struct task_struct *p);
/* Caller holds tasklist_lock for reading. */
void session_clear_tty(struct pid *session);
void disassociate_ctty(int on_exit);
void no_tty(void);

/* Terminal input auditing, for processes whose audit_tty has AUDIT_TTY_ENABLE. */
#define AUDIT_TTY 1319
#define AUDIT_TTY_ENABLE (1U << 0)
#define AUDIT_TTY_LOG_PASSWD (1U << 1)
struct signal_struct;
void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size);
int tty_audit_push(void);
void tty_audit_tiocsti(struct tty_struct *tty, char ch);
void tty_audit_fork(struct signal_struct *sig);
void tty_audit_exit(void);
/* The receiver of audit records; none (the audit log is not part of this kernel) means
 * audit is off and records are dropped. */
extern void (*tty_audit_log_capture)(int type, const char *record, size_t len);

/* File operations */
extern const struct file_operations tty_hung_up_file_ops;
int tty_hung_up_p(struct file *filp);
ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t tty_redirected_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
__poll_t tty_poll(struct file *filp, struct poll_table_struct *wait);
int tty_release(struct inode *inode, struct file *filp);
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
void tty_remove_file(struct tty_struct *tty, struct file *file);
int tty_write_lock(struct tty_struct *tty, int ndelay);
void tty_write_unlock(struct tty_struct *tty);
int tty_sanity_check(struct tty_struct *tty, struct inode *inode, const char *routine);
int tty_check_count(struct tty_struct *tty, const char *routine);
void tty_session_release(struct tty_struct *tty, struct tty_struct *o_tty);
bool tty_is_redirected_file(struct file *filp);

/* The standard discipline */
extern struct tty_ldisc_ops n_tty_ops;
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

/* Ports */
extern const struct tty_port_client_operations tty_port_default_client_ops;
void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_hangup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(struct tty_port *port);
int tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
long tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
					struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned index,
					     struct device *device, void *drvdata,
					     const struct attribute_group **attr_grp);

/* Hangup */
void tty_hangup(struct tty_struct *tty);
void tty_hangup_work_fn(struct work_struct *work);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);
void tty_SAK_work_fn(struct work_struct *work);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_session(struct tty_struct *tty);
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
		       unsigned long arg);

/* The ioctl entry points of a line's files */
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long tty_ioctl_compat(struct file *file, unsigned int cmd, unsigned long arg);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
int tty_send_break(struct tty_struct *tty, unsigned int duration);
int tty_set_console_redirect(struct file *file);

const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);

/* Registration of drivers and their nodes, the tty class and the two fixed devices */
extern struct class_ *tty_class;
extern const struct file_operations tty_file_ops;
extern const struct file_operations console_file_ops;
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *dev);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
					void *drvdata, const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned index);
void tty_default_fops(struct file_operations *fops);
int tty_init(void);
int tty_class_init(void);
void tty_sysctl_init(void);
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

/* Opening lines */
int tty_open(struct inode *inode, struct file *filp);
int tty_fasync(int fd, struct file *filp, int on);
int tty_fasync_locked(int fd, struct file *filp, int on);
void tty_show_fdinfo(struct seq_file *m, struct file *file);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
int tty_reopen_line(struct tty_struct *tty);
struct tty_struct *tty_kopen(dev_t device);
void tty_kclose(struct tty_struct *tty);
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
__END_DECLS

#endif
