// Opening, closing, truncating and changing files: the open sequence that turns a path into
// an open file, the stock open helpers, close, and the calls that change a file's size,
// mode and owner or a process's working and root directories.
#include <ombri/fs.h>

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/filelock.h>
#include <ombri/fs_struct.h>
#include <ombri/fsnotify.h>
#include <ombri/module.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/syscalls.h>
#include <uapi/ombri/securebits.h>


// ---- closing ----

int filp_close(struct file *filp, fl_owner_t id)
{
	if (!atomic_long_read(&filp->f_count)) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	int retval = 0;
	if (filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	if (likely(!(filp->f_mode & FMODE_PATH)))
		locks_remove_posix(filp, id);
	fput(filp);
	return retval;
}

SYSCALL_DEFINE1(close, unsigned int, fd)
{
	int retval = __close_fd(current->files, fd);
	// The descriptor is gone already: the call must not be restarted.
	if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
		     retval == -ERESTART_RESTARTBLOCK))
		retval = -EINTR;
	return retval;
}

