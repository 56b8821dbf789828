// The misc format's exec side: a file that one of the registered rules claims runs that
// rule's interpreter, with the file's path as its first argument.
#include "binfmt_misc_internal.h"

#include <ombri/binfmt_misc.h>
#include <ombri/binfmts.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/task.h>

namespace {

// The interpreter's file: the one kept since registration (flag F) is opened afresh with
// the flags and credentials it was opened with.
struct file *misc_exec_open_interpreter(struct misc_exec_entry *e)
{
	if (!(e->flags & MISCX_OPEN_FILE))
		return open_exec(e->interpreter);
	struct file *f = dentry_open(&e->interp_file->f_path, e->interp_file->f_flags, e->interp_file->f_cred);
	if (IS_ERR(f))
		return f;
	int err = deny_write_access(f);
	if (err) {
		fput(f);
		return (struct file *)ERR_PTR(err);
	}
	return f;
}

int misc_exec_run(struct ombri_binprm *bprm, struct misc_exec_entry *e)
{
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;
	int retval;
	if (!(e->flags & MISCX_PRESERVE_ARGV0)) {
		retval = remove_arg_zero(bprm);
		if (retval)
			return retval;
	}

	int fd_binary = -1;
	if (e->flags & MISCX_OPEN_BINARY) {
		fd_binary = get_unused_fd_flags(0);
		if (fd_binary < 0)
			return fd_binary;
		fd_install((unsigned int)fd_binary, bprm->file);
		would_dump(bprm, bprm->file);
		allow_write_access(bprm->file);
		bprm->file = nullptr;
		bprm->interp_flags |= BINPRM_FLAGS_EXECFD;
		bprm->interp_data = (unsigned int)fd_binary;
	} else {
		allow_write_access(bprm->file);
		fput(bprm->file);
		bprm->file = nullptr;
	}

	retval = copy_strings_kernel(1, &bprm->interp, bprm);
	if (retval < 0)
		goto error;
	bprm->argc++;
	retval = copy_strings_kernel(1, &e->interpreter, bprm);
	if (retval < 0)
		goto error;
	bprm->argc++;
	retval = bprm_change_interp(e->interpreter, bprm);
	if (retval < 0)
		goto error;

	{
		struct file *interp_file = misc_exec_open_interpreter(e);
		retval = (int)PTR_ERR(interp_file);
		if (IS_ERR(interp_file))
			goto error;
		bprm->file = interp_file;
	}
	if (e->flags & MISCX_CREDENTIALS) {
		// The binary's credentials stay: only the header comes from the interpreter.
		memset(bprm->buf, 0, BINPRM_BUF_SIZE);
		loff_t pos = 0;
		retval = (int)kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
	} else {
		retval = prepare_binprm(bprm);
	}
	if (retval < 0)
		goto error;
	retval = search_binary_handler(bprm);
	if (retval < 0)
		goto error;
	return retval;
error:
	// Descriptor 0 is a descriptor too.
	if (fd_binary >= 0)
		__close_fd(current->files, (unsigned int)fd_binary);
	bprm->interp_flags = 0;
	bprm->interp_data = 0;
	return retval;
}

} // namespace

int misc_exec_load(struct ombri_binprm *bprm)
{
	if (!misc_exec_enabled)
		return -ENOEXEC;
	struct misc_exec_entry *e = misc_exec_match(bprm);
	if (!e)
		return -ENOEXEC;
	struct dentry *dentry = e->dentry;
	int retval = misc_exec_run(bprm, e);
	dput(dentry);
	return retval;
}

struct ombri_binfmt misc_exec_format = {
	.load_binary = misc_exec_load,
};

int misc_exec_init(void)
{
	int err = register_filesystem(&misc_exec_fs_type);
	if (!err)
		insert_binfmt(&misc_exec_format);
	return err;
}
core_initcall(misc_exec_init);
