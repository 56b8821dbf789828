/* Dynamic POSIX clocks: a driver's hardware clock offered as a character device, whose open
 * descriptors user space passes to the clock calls as clock ids. The layer keeps calls from
 * reaching a driver that has gone: an unregistered clock is a zombie on which everything
 * fails, while the driver's object lives on until the last open file closes. */
#ifndef OMBRI_POSIX_CLOCK_H
#define OMBRI_POSIX_CLOCK_H

#include <ombri/cdev.h>
#include <ombri/fs.h>
#include <ombri/poll.h>
#include <ombri/rwsem.h>
#include <ombri/time64.h>

struct __kernel_timex;
struct device;
struct module;
struct posix_clock;

struct posix_clock_operations {
	struct module *owner;
	int (*clock_adjtime)(struct posix_clock *pc, struct __kernel_timex *tx);
	int (*clock_gettime)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_getres)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_settime)(struct posix_clock *pc, const struct timespec64 *ts);
	long (*ioctl)(struct posix_clock *pc, unsigned int cmd, unsigned long arg);
	int (*open)(struct posix_clock *pc, fmode_t f_mode);
	__poll_t (*poll)(struct posix_clock *pc, struct file *file, poll_table *wait);
	int (*release)(struct posix_clock *pc);
	ssize_t (*read)(struct posix_clock *pc, unsigned int flags, char __user *buf, size_t cnt);
};

/* Embedded in the driver's object; `dev` owns that object's lifetime. */
struct posix_clock {
	struct posix_clock_operations ops;
	struct cdev cdev;
	struct device *dev;
	struct rw_semaphore rwsem;
	bool zombie;
};

/* The clock id of descriptor fd, and back. */
#define FD_TO_CLOCKID(fd) ((~(clockid_t)(fd) << 3) | CLOCKFD)
#define CLOCKID_TO_FD(clk) ((unsigned int)~((clk) >> 3))

__BEGIN_DECLS
int posix_clock_register(struct posix_clock *clk, struct device *dev);
void posix_clock_unregister(struct posix_clock *clk);
__END_DECLS

#endif
