// /proc/kmsg: the kernel log read through the syslog entry point as its proc reader, which
// consumes what it reads. Opening asks the syslog permission rules; poll tells of unread text.
#include "internal.h"

#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kmsg_dump.h>
#include <ombri/poll.h>
#include <ombri/proc_fs.h>
#include <ombri/wait.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/syslog.h>

// The log's readers wait here (the printk code wakes it with each record).
extern "C" struct wait_queue_head log_readers_wait;

namespace {

int kmsg_open(struct inode *, struct file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

int kmsg_release(struct inode *, struct file *)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

ssize_t kmsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	return do_syslog(SYSLOG_ACTION_READ, buf, count > INT_MAX ? INT_MAX : (int)count, SYSLOG_FROM_PROC);
}

__poll_t kmsg_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &log_readers_wait, wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return EPOLLIN | EPOLLRDNORM;
	return 0;
}

const struct file_operations proc_kmsg_operations = {
	.llseek = generic_file_llseek,
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};

} // namespace

int __init proc_kmsg_init(void)
{
	proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
	return 0;
}
fs_initcall(proc_kmsg_init);
