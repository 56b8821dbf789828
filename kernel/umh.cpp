// User-mode helpers: a request names a program, which a new process started from the
// unbound workqueue executes; the caller returns once it is queued, once the program runs,
// or once it has exited. Helpers are disabled until the boot is about to start the first
// program, while the system freezes and from shutdown on.
//
// A request's record is freed by exactly one party: the caller (on refusal, or after a wait
// that completed) or the worker side (no waiter, or a killed waiter that left first). The
// exchange of `complete` decides which.
#include <ombri/atomic.h>
#include <ombri/binfmts.h>
#include <ombri/capability.h>
#include <ombri/cmdline.h>
#include <ombri/completion.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/freezer.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/kernel_names.h>
#include <ombri/mutex.h>
#include <ombri/namei.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/shmem_fs.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sysctl.h>
#include <ombri/task.h>
#include <ombri/umh.h>
#include <ombri/wait.h>
#include <uapi/ombri/sched.h>
#include <uapi/ombri/signal.h>

namespace {

// Lock order: umh_disable_rwsem, then umh_sysctl_lock (never held across a sleep).
DECLARE_RWSEM(umh_disable_rwsem);
constinit enum umh_disable_depth umh_disable_level = UMH_DISABLED;
DECLARE_WAIT_QUEUE_HEAD(umh_disable_waitq);
constinit atomic_t umh_running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(umh_running_waitq);

DEFINE_SPINLOCK(umh_sysctl_lock);
constinit kernel_cap_t umh_cap_bset = cap_full_set();
constinit kernel_cap_t umh_cap_inheritable = cap_full_set();

// Image helpers started and not yet exited.
LIST_HEAD(umh_blob_list);
DEFINE_MUTEX(umh_blob_list_lock);

// Five seconds at 250 Hz.
constexpr long kRunningTimeout = 1250;

void free_subprocess_info(struct subprocess_info *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}

void umh_complete(struct subprocess_info *info)
{
	struct completion *comp = xchg(&info->complete, (struct completion *)nullptr);
	// No waiter (or one that left): the record is ours to free.
	if (comp)
		complete(comp);
	else
		free_subprocess_info(info);
}

int umh_exec_async(void *data)
{
	auto *info = static_cast<struct subprocess_info *>(data);
	spin_lock_irq(&current->sighand->siglock);
	flush_signal_handlers(current, 1);
	spin_unlock_irq(&current->sighand->siglock);
	current->fs->umask = 0022;
	set_user_nice(current, 0);

	int retval = -ENOMEM;
	struct cred *new_ = prepare_kernel_cred(current);
	if (!new_)
		goto out;
	spin_lock(&umh_sysctl_lock);
	new_->cap_bset = cap_intersect(umh_cap_bset, new_->cap_bset);
	new_->cap_inheritable = cap_intersect(umh_cap_inheritable, new_->cap_inheritable);
	spin_unlock(&umh_sysctl_lock);
	if (info->init) {
		retval = info->init(info, new_);
		if (retval) {
			abort_creds(new_);
			goto out;
		}
	}
	commit_creds(new_);
	info->pid = task_pid_nr(current);
	if (info->file) {
		retval = do_execve_file(info->file, info->argv, info->envp);
		if (!retval)
			current->flags |= PF_UMH;
	} else {
		retval = do_execve(getname_kernel(info->path),
				   reinterpret_cast<const char __user *const __user *>(info->argv),
				   reinterpret_cast<const char __user *const __user *>(info->envp));
	}
out:
	info->retval = retval;
	if (!(info->wait & UMH_WAIT_PROC))
		umh_complete(info);
	if (!retval)
		return 0; // on to the program
	do_exit(0);
}

void umh_exec_work(struct work_struct *work)
{
	auto *info = container_of(work, struct subprocess_info, work);
	if (info->wait & UMH_WAIT_PROC) {
		// The worker reaps the helper itself, so it must see SIGCHLD for it.
		kernel_sigaction(SIGCHLD, SIG_DFL);
		pid_t pid = kernel_thread(umh_exec_async, info, SIGCHLD);
		if (pid < 0) {
			info->retval = pid;
		} else {
			int status = -ECHILD;
			kernel_names kn;
			kernel_wait4(pid, &status, 0, nullptr);
			if (status)
				info->retval = status;
		}
		kernel_sigaction(SIGCHLD, SIG_IGN);
		umh_complete(info);
		return;
	}
	// A child of the worker's parent (kthreadd), which reaps it.
	pid_t pid = kernel_thread(umh_exec_async, info, CLONE_PARENT | SIGCHLD);
	if (pid < 0) {
		info->retval = pid;
		umh_complete(info);
	}
}

} // namespace

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_),
						  void (*cleanup)(struct subprocess_info *), void *data)
{
	auto *info = static_cast<struct subprocess_info *>(kzalloc(sizeof(struct subprocess_info), gfp_mask));
	if (!info)
		return nullptr;
	INIT_WORK(&info->work, umh_exec_work);
	// The caller's path is kept: a build-time replacement would make every request report
	// success without starting anything.
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

int call_usermodehelper_exec(struct subprocess_info *info, int wait)
{
	DECLARE_COMPLETION_ONSTACK(done);
	int retval = 0;
	if (!info->path) {
		free_subprocess_info(info);
		return -EINVAL;
	}
	atomic_inc(&umh_running_helpers);
	smp_mb();
	if (READ_ONCE(umh_disable_level) != UMH_ENABLED) {
		retval = -EBUSY;
		goto out;
	}
	// No program to start is an error, never a silent success.
	if (!info->path[0]) {
		retval = -ENOENT;
		goto out;
	}
	info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
	info->wait = wait;
	queue_work(system_unbound_wq, &info->work);
	if (wait == UMH_NO_WAIT)
		goto unlock;
	if (wait & UMH_KILLABLE) {
		retval = wait_for_completion_killable(&done);
		if (!retval)
			goto wait_done;
		// Killed: whoever takes `complete` first owns the record.
		if (xchg(&info->complete, (struct completion *)nullptr))
			goto unlock;
		// The worker side is finishing now.
	}
	wait_for_completion(&done);
wait_done:
	retval = info->retval;
out:
	free_subprocess_info(info);
unlock:
	if (atomic_dec_and_test(&umh_running_helpers))
		wake_up(&umh_running_waitq);
	return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
	struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

struct subprocess_info *call_usermodehelper_setup_file(struct file *file,
						       int (*init)(struct subprocess_info *info, struct cred *new_),
						       void (*cleanup)(struct subprocess_info *), void *data)
{
	auto *info = static_cast<struct subprocess_info *>(kzalloc(sizeof(struct subprocess_info), GFP_KERNEL));
	if (!info)
		return nullptr;
	auto *umh = static_cast<struct umh_info *>(data);
	info->argv = argv_split(GFP_KERNEL, umh->cmdline ? umh->cmdline : "usermodehelper", nullptr);
	if (!info->argv) {
		kfree(info);
		return nullptr;
	}
	INIT_WORK(&info->work, umh_exec_work);
	info->path = "none";
	info->file = file;
	info->init = init;
	info->cleanup = cleanup;
	info->data = data;
	return info;
}

namespace {

// In the new helper, before its exec: a pipe into its standard input and one out of its
// standard output, the far ends kept for the kernel.
int umh_blob_pipe_init(struct subprocess_info *info, struct cred *)
{
	auto *umh = static_cast<struct umh_info *>(info->data);
	struct file *files[2];
	int err = create_pipe_files(files, 0);
	if (err)
		return err;
	err = replace_fd(0, files[0], 0);
	fput(files[0]);
	if (err < 0) {
		fput(files[1]);
		return err;
	}
	umh->pipe_to_umh = files[1];

	err = create_pipe_files(files, 0);
	if (!err) {
		err = replace_fd(1, files[1], 0);
		fput(files[1]);
		if (err < 0)
			fput(files[0]);
	}
	if (err < 0) {
		fput(umh->pipe_to_umh);
		umh->pipe_to_umh = nullptr;
		replace_fd(0, nullptr, 0);
		return err;
	}
	umh->pipe_from_umh = files[0];
	// The exit hook looks the record up by this ID, and the program may exit as soon as it
	// runs: the ID is known before the exec, not only once the starter hears of it.
	mutex_lock(&umh_blob_list_lock);
	umh->pid = task_pid_nr(current);
	mutex_unlock(&umh_blob_list_lock);
	return 0;
}

void umh_blob_cleanup(struct subprocess_info *info)
{
	auto *umh = static_cast<struct umh_info *>(info->data);
	// The helper has its pipes but never ran: nobody will read or write them.
	if (info->pid && info->retval) {
		fput(umh->pipe_to_umh);
		fput(umh->pipe_from_umh);
		umh->pipe_to_umh = umh->pipe_from_umh = nullptr;
	}
	argv_free(info->argv);
	umh->pid = info->pid;
}

} // namespace

int fork_usermode_blob(void *data, size_t len, struct umh_info *info)
{
	struct file *file = shmem_kernel_file_setup("", (loff_t)len, 0);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	loff_t pos = 0;
	ssize_t written = kernel_write(file, data, len, &pos);
	int err;
	if (written != (ssize_t)len) {
		err = written < 0 ? (int)written : -ENOMEM;
		goto out;
	}
	{
		struct subprocess_info *sub =
			call_usermodehelper_setup_file(file, umh_blob_pipe_init, umh_blob_cleanup, info);
		if (!sub) {
			err = -ENOMEM;
			goto out;
		}
		// On the list before the helper can run, so that an exit at once still finds it.
		info->pid = 0;
		mutex_lock(&umh_blob_list_lock);
		list_add(&info->list, &umh_blob_list);
		mutex_unlock(&umh_blob_list_lock);
		err = call_usermodehelper_exec(sub, UMH_WAIT_EXEC);
		if (err) {
			mutex_lock(&umh_blob_list_lock);
			list_del(&info->list);
			mutex_unlock(&umh_blob_list_lock);
		}
	}
out:
	fput(file);
	return err;
}

void __exit_umh(struct task_struct *tsk)
{
	pid_t pid = task_pid_nr(tsk);
	struct umh_info *found = nullptr;
	mutex_lock(&umh_blob_list_lock);
	struct umh_info *info;
	list_for_each_entry(info, &umh_blob_list, list) {
		if (info->pid == pid) {
			list_del(&info->list);
			found = info;
			break;
		}
	}
	mutex_unlock(&umh_blob_list_lock);
	if (found && found->cleanup)
		found->cleanup(found);
}

int usermodehelper_read_trylock(void)
{
	DEFINE_WAIT(wait);
	int ret = 0;
	down_read(&umh_disable_rwsem);
	for (;;) {
		prepare_to_wait(&umh_disable_waitq, &wait, TASK_INTERRUPTIBLE);
		if (umh_disable_level == UMH_ENABLED)
			break;
		up_read(&umh_disable_rwsem);
		if (umh_disable_level == UMH_DISABLED) {
			ret = -EAGAIN;
			break;
		}
		schedule();
		try_to_freeze();
		down_read(&umh_disable_rwsem);
	}
	finish_wait(&umh_disable_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
	DEFINE_WAIT(wait);
	if (timeout < 0)
		return -EINVAL;
	down_read(&umh_disable_rwsem);
	for (;;) {
		prepare_to_wait(&umh_disable_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (umh_disable_level == UMH_ENABLED)
			break;
		up_read(&umh_disable_rwsem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umh_disable_rwsem);
	}
	finish_wait(&umh_disable_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock(void) { up_read(&umh_disable_rwsem); }

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
	down_write(&umh_disable_rwsem);
	umh_disable_level = depth;
	wake_up(&umh_disable_waitq);
	up_write(&umh_disable_rwsem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
	if (!depth)
		return -EINVAL;
	down_write(&umh_disable_rwsem);
	umh_disable_level = depth;
	up_write(&umh_disable_rwsem);
	// A request that saw the level enabled has counted itself before it looked.
	long left = wait_event_timeout(umh_running_waitq, atomic_read(&umh_running_helpers) == 0, kRunningTimeout);
	if (left)
		return 0;
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	return -EAGAIN;
}

int umh_cap_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	kernel_cap_t *cap = table->data == (void *)1 ? &umh_cap_bset : &umh_cap_inheritable;
	unsigned long cap_array[_KERNEL_CAPABILITY_U32S];
	spin_lock(&umh_sysctl_lock);
	for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
		cap_array[i] = cap->cap[i];
	spin_unlock(&umh_sysctl_lock);

	struct ctl_table t = *table;
	t.data = &cap_array;
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write) {
		// Writes only take capabilities away.
		kernel_cap_t mask;
		for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
			mask.cap[i] = (u32)cap_array[i];
		spin_lock(&umh_sysctl_lock);
		*cap = cap_intersect(*cap, mask);
		spin_unlock(&umh_sysctl_lock);
	}
	return 0;
}

namespace {

struct ctl_table usermodehelper_table[] = {
	{.procname = "bset",
	 .data = (void *)1,
	 .maxlen = 2 * sizeof(unsigned long),
	 .mode = 0600,
	 .proc_handler = umh_cap_sysctl_handler},
	{.procname = "inheritable",
	 .data = (void *)2,
	 .maxlen = 2 * sizeof(unsigned long),
	 .mode = 0600,
	 .proc_handler = umh_cap_sysctl_handler},
	{},
};

int __init umh_sysctl_init(void)
{
	register_sysctl("kernel/usermodehelper", usermodehelper_table);
	return 0;
}
fs_initcall(umh_sysctl_init);

} // namespace
