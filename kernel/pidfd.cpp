// Process descriptors: anonymous-inode files named "[pidfd]" that hold a pid record, made by
// pidfd_open and by clone with CLONE_PIDFD, polled for the process's exit and resolved back
// to their pid by waitid, process_madvise and pidfd_send_signal.
#include <ombri/anon_inodes.h>
#include <ombri/errno.h>
#include <ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/pid.h>
#include <ombri/pidfd.h>
#include <ombri/poll.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>

namespace {

int pidfd_release(struct inode *inode, struct file *file)
{
	struct pid *pid = static_cast<struct pid *>(file->private_data);
	file->private_data = nullptr;
	put_pid(pid);
	return 0;
}

// Readable once no task holds the pid any more, or its task has exited with the rest of its
// thread group.
__poll_t pidfd_poll(struct file *file, struct poll_table_struct *pts)
{
	struct pid *pid = static_cast<struct pid *>(file->private_data);
	poll_wait(file, &pid->wait_pidfd, pts);
	__poll_t poll_flags = 0;
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (!task || (READ_ONCE(task->exit_state) && thread_group_empty(task)))
		poll_flags = EPOLLIN | EPOLLRDNORM;
	rcu_read_unlock();
	return poll_flags;
}

void pidfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct pid *pid = static_cast<struct pid *>(f->private_data);
	seq_printf(m, "Pid:\t%d\n", pid_vnr(pid));
}

} // namespace

const struct file_operations pidfd_fops = {
	.poll = pidfd_poll,
	.release = pidfd_release,
	.show_fdinfo = pidfd_show_fdinfo,
};

struct pid *pidfd_pid(const struct file *file)
{
	if (file->f_op == &pidfd_fops)
		return static_cast<struct pid *>(file->private_data);
	return (struct pid *)ERR_PTR(-EBADF);
}

struct pid *pidfd_get_pid(unsigned int fd)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return (struct pid *)ERR_PTR(-EBADF);
	struct pid *pid = pidfd_pid(f.file);
	if (!IS_ERR(pid))
		get_pid(pid);
	fdput(f);
	return pid;
}

int pidfd_new_fd(struct pid *pid)
{
	int fd = anon_inode_getfd("[pidfd]", &pidfd_fops, get_pid(pid), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		put_pid(pid);
	return fd;
}

SYSCALL_DEFINE2(pidfd_open, pid_t, pid, unsigned int, flags)
{
	if (flags || pid <= 0)
		return -EINVAL;
	struct pid *p = find_get_pid(pid);
	if (!p)
		return -ESRCH;
	int fd = -EINVAL;
	rcu_read_lock();
	bool leader = pid_task(p, PIDTYPE_TGID) != nullptr;
	rcu_read_unlock();
	if (leader)
		fd = pidfd_new_fd(p);
	put_pid(p);
	return fd;
}
