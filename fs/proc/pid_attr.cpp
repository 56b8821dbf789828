// The files of a process directory's "attr" directory: the security modules' attributes of
// the task ("current", "exec" and the others), named by the file. Only the task itself may
// set its own, through the address space it opened the file with.
#include "internal.h"
#include "pid_entry.h"

#include <ombri/cred.h>
#include <ombri/file.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mutex.h>
#include <ombri/ptrace.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

namespace {

// The opener's address space, when the read check lets it have it; a refusal leaves none,
// and the file can then only be read.
int proc_pid_attr_open(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = proc_mem_access(inode, PTRACE_MODE_READ);
	file->private_data = IS_ERR(mm) ? nullptr : mm;
	return 0;
}

ssize_t proc_pid_attr_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	char *p = nullptr;
	ssize_t length = security_getprocattr(task, nullptr, (char *)file->f_path.dentry->d_name.name, &p);
	put_task_struct(task);
	if (length > 0)
		length = simple_read_from_buffer(buf, count, ppos, p, (size_t)length);
	kfree(p);
	return length;
}

ssize_t proc_pid_attr_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	// Written through the file the task itself opened.
	if (!file->private_data || file->private_data != current->mm)
		return -EPERM;
	rcu_read_lock();
	struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (!task) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (current != task) {
		rcu_read_unlock();
		return -EACCES;
	}
	// Borrowed credentials are not the task's to relabel.
	if (current_cred() != current_real_cred()) {
		rcu_read_unlock();
		return -EBUSY;
	}
	rcu_read_unlock();

	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	if (*ppos != 0)
		return -EINVAL;
	void *page = memdup_user(buf, count);
	if (IS_ERR(page))
		return PTR_ERR(page);
	ssize_t rv = mutex_lock_interruptible(&current->signal->cred_guard_mutex);
	if (rv >= 0) {
		rv = security_setprocattr(nullptr, (const char *)file->f_path.dentry->d_name.name, page, count);
		mutex_unlock(&current->signal->cred_guard_mutex);
	}
	kfree(page);
	return rv;
}

} // namespace

const struct file_operations proc_pid_attr_operations = {
	.llseek = generic_file_llseek,
	.read = proc_pid_attr_read,
	.write = proc_pid_attr_write,
	.open = proc_pid_attr_open,
	.release = proc_mem_release,
};
