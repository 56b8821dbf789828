// The files of a process directory that read or write the process's memory through its
// pages: "environ" and "cmdline" (the areas exec laid out), "auxv" (the saved vector) and
// "mem" (any address). The file keeps only a reference on the address-space record; each
// access takes a use of it, so a process that exits meanwhile reads as empty.
#include "internal.h"
#include "pid_entry.h"

#include <ombri/file.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/ptrace.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>

struct mm_struct *proc_mem_access(struct inode *inode, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return nullptr;
	struct mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
	put_task_struct(task);
	if (!IS_ERR_OR_NULL(mm)) {
		// Keep the record, not the mappings: an open file must not pin a dead process's memory.
		mmgrab(mm);
		mmput(mm);
	}
	return mm;
}

int proc_file_task_mm(struct file *file, struct mm_struct **mmp)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	*mmp = get_task_mm(task);
	put_task_struct(task);
	return 0;
}

loff_t proc_mem_lseek(struct file *file, loff_t offset, int orig)
{
	// Addresses are unsigned: the result may look negative and is still the position.
	switch (orig) {
	case SEEK_SET:
		file->f_pos = offset;
		break;
	case SEEK_CUR:
		file->f_pos = (loff_t)((unsigned long long)file->f_pos + (unsigned long long)offset);
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

int proc_mem_release(struct inode *inode, struct file *file)
{
	auto *mm = static_cast<struct mm_struct *>(file->private_data);
	if (mm)
		mmdrop(mm);
	return 0;
}

namespace {

bool mmget_not_zero(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

int mem_open_mode(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = proc_mem_access(inode, mode);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

int mem_open(struct inode *inode, struct file *file)
{
	int ret = mem_open_mode(inode, file, PTRACE_MODE_ATTACH);
	// Positions are addresses, which may be above the largest signed offset.
	file->f_mode |= FMODE_UNSIGNED_OFFSET;
	return ret;
}

int environ_open(struct inode *inode, struct file *file) { return mem_open_mode(inode, file, PTRACE_MODE_READ); }

// Moves count bytes between the reader and the address space at *ppos, a page at a time.
ssize_t mem_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, bool write)
{
	auto *mm = static_cast<struct mm_struct *>(file->private_data);
	if (!mm)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t copied = 0;
	if (!mmget_not_zero(mm))
		goto free;
	{
		unsigned long addr = (unsigned long)*ppos;
		unsigned int flags = FOLL_FORCE | (write ? FOLL_WRITE : 0);
		while (count > 0) {
			size_t this_len = count < PAGE_SIZE ? count : PAGE_SIZE;
			if (write && copy_from_user(page, buf, this_len)) {
				copied = -EFAULT;
				break;
			}
			int n = access_remote_vm(mm, addr, page, (int)this_len, flags);
			if (!n) {
				if (!copied)
					copied = -EIO;
				break;
			}
			if (!write && copy_to_user(buf, page, (size_t)n)) {
				copied = -EFAULT;
				break;
			}
			buf += n;
			addr += (unsigned long)n;
			copied += n;
			count -= (size_t)n;
		}
		*ppos = (loff_t)addr;
		mmput(mm);
	}
free:
	kfree(page);
	return copied;
}

ssize_t mem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, buf, count, ppos, false);
}

ssize_t mem_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, const_cast<char __user *>(buf), count, ppos, true);
}

// Copies the part [pos, end) of the address space's area from start, in page pieces; the
// bytes copied, or the first failure when nothing was.
ssize_t read_area(struct mm_struct *mm, char __user *buf, size_t count, unsigned long start, unsigned long end,
		  unsigned long pos, char *page)
{
	ssize_t done = 0;
	while (count > 0 && start + pos < end) {
		size_t this_len = count < PAGE_SIZE ? count : PAGE_SIZE;
		if (this_len > end - (start + pos))
			this_len = end - (start + pos);
		int n = access_remote_vm(mm, start + pos, page, (int)this_len, FOLL_FORCE);
		if (n <= 0)
			break;
		if (copy_to_user(buf, page, (size_t)n))
			return done ? done : -EFAULT;
		buf += n;
		pos += (unsigned long)n;
		done += n;
		count -= (size_t)n;
	}
	return done;
}

ssize_t environ_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	auto *mm = static_cast<struct mm_struct *>(file->private_data);
	if (!mm || !mm->env_end || *ppos < 0)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	if (mmget_not_zero(mm)) {
		unsigned long env_start = READ_ONCE(mm->env_start), env_end = READ_ONCE(mm->env_end);
		ret = read_area(mm, buf, count, env_start, env_end, (unsigned long)*ppos, page);
		if (ret > 0)
			*ppos += ret;
		mmput(mm);
	}
	kfree(page);
	return ret;
}

ssize_t auxv_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	auto *mm = static_cast<struct mm_struct *>(file->private_data);
	if (!mm)
		return 0;
	// Up to and including the terminating pair.
	unsigned int nwords = 0;
	constexpr unsigned int words = sizeof(mm->saved_auxv) / sizeof(mm->saved_auxv[0]);
	do
		nwords += 2;
	while (nwords < words && mm->saved_auxv[nwords - 2] != 0);
	size_t len = nwords * sizeof(mm->saved_auxv[0]);
	if (*ppos < 0)
		return -EINVAL;
	if ((size_t)*ppos >= len)
		return 0;
	size_t n = count < len - (size_t)*ppos ? count : len - (size_t)*ppos;
	if (copy_to_user(buf, (const char *)mm->saved_auxv + *ppos, n))
		return -EFAULT;
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

// The command line: the argument area, and the environment after it when it follows
// directly (a program that grew its arguments into it); a program that rewrote its last
// argument byte shows one string of at most a page instead.
ssize_t proc_mm_cmdline(struct mm_struct *mm, char __user *buf, size_t count, loff_t *ppos)
{
	if (!mm->env_end)
		return 0;
	unsigned long arg_start = READ_ONCE(mm->arg_start), arg_end = READ_ONCE(mm->arg_end);
	unsigned long env_start = READ_ONCE(mm->env_start), env_end = READ_ONCE(mm->env_end);
	if (arg_start >= arg_end)
		return 0;
	unsigned long len = (env_start == arg_end ? env_end : arg_end) - arg_start;
	unsigned long pos = (unsigned long)*ppos;
	if (*ppos < 0 || pos >= len)
		return 0;
	if (count > len - pos)
		count = len - pos;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	char c = 0;
	if (access_remote_vm(mm, arg_end - 1, &c, 1, FOLL_FORCE) == 1 && c) {
		// One string, from the argument start up to its first zero byte within a page.
		if (pos < PAGE_SIZE) {
			int got = access_remote_vm(mm, arg_start, page, PAGE_SIZE, FOLL_FORCE);
			if (got > 0) {
				size_t strlen_ = strnlen(page, (size_t)got);
				size_t text = strlen_ < (size_t)got ? strlen_ + 1 : (size_t)got;
				if (pos < text) {
					size_t n = count < text - pos ? count : text - pos;
					ret = copy_to_user(buf, page + pos, n) ? -EFAULT : (ssize_t)n;
				}
			}
		}
	} else {
		ret = read_area(mm, buf, count, arg_start, arg_end, pos, page);
	}
	if (ret > 0)
		*ppos += ret;
	kfree(page);
	return ret;
}

ssize_t proc_pid_cmdline_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm;
	int err = proc_file_task_mm(file, &mm);
	if (err || !mm)
		return err;
	ssize_t ret = proc_mm_cmdline(mm, buf, count, ppos);
	mmput(mm);
	return ret;
}

} // namespace

const struct file_operations proc_environ_operations = {
	.llseek = generic_file_llseek, .read = environ_read, .open = environ_open, .release = proc_mem_release};
const struct file_operations proc_auxv_operations = {
	.llseek = generic_file_llseek, .read = auxv_read, .open = environ_open, .release = proc_mem_release};
const struct file_operations proc_pid_cmdline_ops = {.llseek = generic_file_llseek, .read = proc_pid_cmdline_read};
const struct file_operations proc_mem_operations = {
	.llseek = proc_mem_lseek, .read = mem_read, .write = mem_write, .open = mem_open, .release = proc_mem_release};
