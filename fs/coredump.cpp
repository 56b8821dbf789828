// Core dumps: whether a fatal signal's dump may be written, the other users of the address
// space parked while it is, the name (or helper command line) core_pattern expands to, the
// output file or helper pipe, and the primitives a format's writer emits through.
#include <ombri/coredump.h>

// The user frame sits at the top of the task's stack in both builds.
#include "../arch/arm64/include/asm/boot.h"

#include <ombri/binfmts.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ctype.h>
#include <ombri/fcntl.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/freezer.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/kernel.h>
#include <ombri/mm_struct.h>
#include <ombri/namei.h>
#include <ombri/nsproxy.h>
#include <ombri/pid.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/sched/jobctl.h>
#include <ombri/sched/signal.h>
#include <ombri/sched_coredump.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/uidgid.h>
#include <ombri/umh.h>
#include <ombri/user_namespace.h>
#include <ombri/utsname.h>
#include <ombri/wait.h>
#include <asm/ptrace.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/resource.h>

#include <stdarg.h>

int core_uses_pid;
unsigned int core_pipe_limit;
unsigned int coredump_name_size_hint = CORENAME_MAX_SIZE;
atomic_t coredump_pipe_count;

namespace {

// Pipe patterns name at most this many words.
constexpr int CORE_ARGV_MAX = 64;

constinit const u8 zero_page[4096] = {};

// ---- Building the name. ----

int expand_corename(struct coredump_name *cn, int size)
{
	char *corename = static_cast<char *>(krealloc(cn->corename, (size_t)size, GFP_KERNEL));
	if (!corename)
		return -ENOMEM;
	if ((unsigned int)size > coredump_name_size_hint)
		WRITE_ONCE(coredump_name_size_hint, (unsigned int)size);
	cn->size = (int)ksize(corename);
	cn->corename = corename;
	return 0;
}

__printf(2, 0) int cn_vprintf(struct coredump_name *cn, const char *fmt, va_list arg)
{
	for (;;) {
		va_list copy;
		va_copy(copy, arg);
		int free = cn->size - cn->used;
		int need = vsnprintf(cn->corename + cn->used, (size_t)free, fmt, copy);
		va_end(copy);
		if (need < free) {
			cn->used += need;
			return 0;
		}
		if (expand_corename(cn, cn->size + need - free + 1))
			return -ENOMEM;
	}
}

__printf(2, 3) int cn_printf(struct coredump_name *cn, const char *fmt, ...)
{
	va_list arg;
	va_start(arg, fmt);
	int ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	return ret;
}

// A component taken from the task (its name, the host's) can hold anything: it must not
// climb out of the directory, name no file at all, or make directories of its own.
__printf(2, 3) int cn_esc_printf(struct coredump_name *cn, const char *fmt, ...)
{
	int cur = cn->used;
	va_list arg;
	va_start(arg, fmt);
	int ret = cn_vprintf(cn, fmt, arg);
	va_end(arg);
	if (ret)
		return ret;
	char *s = cn->corename + cur;
	if (!strcmp(s, ".") || !strcmp(s, ".."))
		*s = '!';
	else if (!*s)
		return cn_printf(cn, "%c", '!');
	for (; *s; ++s)
		if (*s == '/')
			*s = '!';
	return 0;
}

int cn_print_exe_file(struct coredump_name *cn)
{
	struct file *exe_file = get_mm_exe_file(current->mm);
	if (!exe_file)
		return cn_esc_printf(cn, "%s (path unknown)", current->comm);
	char *pathbuf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	int ret = -ENOMEM;
	if (pathbuf) {
		char *path = file_path(exe_file, pathbuf, PATH_MAX);
		ret = IS_ERR(path) ? (int)PTR_ERR(path) : cn_esc_printf(cn, "%s", path);
		kfree(pathbuf);
	}
	fput(exe_file);
	return ret;
}

// ---- Parking the other users of the mm. ----

// Kills every thread of `start`'s group that uses mm; the siglock is held. How many.
int zap_process(struct task_struct *start, int exit_code, unsigned int flags)
{
	start->signal->flags = SIGNAL_GROUP_COREDUMP | flags;
	start->signal->group_exit_code = exit_code;
	start->signal->group_stop_count = 0;
	int nr = 0;
	struct task_struct *t;
	for_each_thread(start, t) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		if (t != current && t->mm) {
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up_state(t, TASK_WAKEKILL);
			nr++;
		}
	}
	return nr;
}

int zap_threads(struct task_struct *tsk, struct mm_struct *mm, struct core_state *core_state, int exit_code)
{
	int nr = -EAGAIN;
	spin_lock_irq(&tsk->sighand->siglock);
	if (!signal_group_exit(tsk->signal)) {
		mm->core_state = core_state;
		tsk->signal->group_exit_task = tsk;
		nr = zap_process(tsk, exit_code, 0);
		clear_ti_thread_flag(&tsk->thread_info, TIF_SIGPENDING);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (unlikely(nr < 0))
		return nr;

	tsk->flags |= PF_DUMPCORE;
	if (atomic_read(&mm->mm_users) == nr + 1)
		return nr;
	// Other processes made with CLONE_VM share the space: they die with it.
	rcu_read_lock();
	struct task_struct *g;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		if (g == tsk->group_leader)
			continue;
		if (g->flags & PF_KTHREAD)
			continue;
		struct task_struct *p;
		for_each_thread(g, p) {
			if (unlikely(!p->mm))
				continue;
			if (unlikely(p->mm == mm)) {
				spin_lock_irq(&p->sighand->siglock);
				nr += zap_process(p, exit_code, SIGNAL_GROUP_EXIT);
				spin_unlock_irq(&p->sighand->siglock);
			}
			break;
		}
	}
	rcu_read_unlock();
	return nr;
}

int coredump_wait(int exit_code, struct core_state *core_state)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	init_completion(&core_state->startup);
	core_state->dumper.task = tsk;
	core_state->dumper.next = nullptr;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int core_waiters = -EBUSY;
	if (!mm->core_state) {
		core_waiters = zap_threads(tsk, mm, core_state, exit_code);
		// Before the lock goes: a killed thread parks as soon as it can take it, and
		// counts itself off this number.
		if (core_waiters > 0)
			atomic_set(&core_state->nr_threads, core_waiters);
	}
	up_write(&mm->mmap_sem);

	if (core_waiters > 0) {
		freezer_do_not_count();
		wait_for_completion(&core_state->startup);
		freezer_count();
		// Each parked thread's registers must be in its record before they are read.
		for (struct core_thread *ptr = core_state->dumper.next; ptr; ptr = ptr->next)
			wait_task_inactive(ptr->task, 0);
	}
	return core_waiters;
}

void coredump_finish(struct mm_struct *mm, bool core_dumped)
{
	spin_lock_irq(&current->sighand->siglock);
	if (core_dumped && !__fatal_signal_pending(current))
		current->signal->group_exit_code |= 0x80;
	current->signal->group_exit_task = nullptr;
	current->signal->flags = SIGNAL_GROUP_EXIT;
	spin_unlock_irq(&current->sighand->siglock);

	struct core_thread *next = mm->core_state->dumper.next;
	while (next) {
		struct core_thread *curr = next;
		struct task_struct *task = curr->task;
		next = curr->next;
		// The parked thread's record lives on its stack: once task is cleared it may leave.
		smp_mb();
		WRITE_ONCE(curr->task, nullptr);
		wake_up_process(task);
	}
	mm->core_state = nullptr;
}

// ---- The helper pipe. ----

bool dump_interrupted(void)
{
	// A fatal signal ends the dump; so does a freeze that would wait for it.
	return fatal_signal_pending(current) || freezing(current);
}

void wait_for_dump_helpers(struct file *file)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(file->private_data);
	pipe_lock(pipe);
	pipe->readers++;
	pipe->writers--;
	wake_up_interruptible_sync(&pipe->wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
	pipe_unlock(pipe);

	// The helper has read all it wants once it closed its end: ours is then the only reader.
	wait_event_interruptible(pipe->wait, READ_ONCE(pipe->readers) == 1);

	pipe_lock(pipe);
	pipe->readers--;
	pipe->writers++;
	pipe_unlock(pipe);
}

// Runs in the helper before its program: its standard input is the dump's pipe, and a
// limit of 1 marks it, so that a crashing helper starts no helper of its own.
int umh_pipe_setup(struct subprocess_info *info, struct cred *)
{
	auto *cp = static_cast<struct coredump_params *>(info->data);
	struct file *files[2];
	int err = create_pipe_files(files, 0);
	if (err)
		return err;
	cp->file = files[1];
	err = replace_fd(0, files[0], 0);
	fput(files[0]);
	current->signal->rlim[RLIMIT_CORE] = (struct rlimit){1, 1};
	return err;
}

// ---- The output file. ----

// A file in place of the core must be one we just made for ourselves and nobody else holds.
bool core_file_ok(struct file *cfile)
{
	struct inode *inode = file_inode(cfile);
	if (inode->i_nlink > 1)
		return false;
	if (d_unhashed(cfile->f_path.dentry))
		return false;
	if (!S_ISREG(inode->i_mode))
		return false;
	if (!uid_eq(inode->i_uid, current_fsuid()))
		return false;
	if ((inode->i_mode & 0677) != 0600)
		return false;
	if (!(cfile->f_mode & FMODE_CAN_WRITE))
		return false;
	return true;
}

struct file *open_core_file(const char *name, bool need_suid_safe)
{
	const int open_flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | O_EXCL;
	struct file *cfile;
	if (need_suid_safe) {
		// Root's core goes where root's own root says, not where the task was moved to.
		struct path root;
		task_lock(&init_task);
		get_fs_root(init_task.fs, &root);
		task_unlock(&init_task);
		cfile = file_open_root(root.dentry, root.mnt, name, open_flags, 0600);
		path_put(&root);
	} else {
		// An old core of the same name would make the exclusive create fail.
		struct filename *fname = getname_kernel(name);
		if (!IS_ERR(fname))
			do_unlinkat(AT_FDCWD, fname);
		cfile = filp_open(name, open_flags, 0600);
	}
	return cfile;
}

} // namespace

// ---- The primitives of the format writers. ----

int dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
	struct file *file = cprm->file;
	loff_t pos = file->f_pos;
	if (nr < 0 || (unsigned long)cprm->written + (unsigned long)nr > cprm->limit)
		return 0;
	const char *p = static_cast<const char *>(addr);
	while (nr) {
		if (dump_interrupted())
			return 0;
		ssize_t n = __kernel_write(file, p, (size_t)nr, &pos);
		if (n <= 0)
			return 0;
		file->f_pos = pos;
		cprm->written += n;
		cprm->pos += n;
		p += n;
		nr -= (int)n;
	}
	return 1;
}

int dump_skip(struct coredump_params *cprm, size_t nr)
{
	struct file *file = cprm->file;
	if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
		if (dump_interrupted() || file->f_op->llseek(file, (loff_t)nr, SEEK_CUR) < 0)
			return 0;
		cprm->pos += (loff_t)nr;
		return 1;
	}
	while (nr > sizeof(zero_page)) {
		if (!dump_emit(cprm, zero_page, sizeof(zero_page)))
			return 0;
		nr -= sizeof(zero_page);
	}
	return dump_emit(cprm, zero_page, (int)nr);
}

int dump_align(struct coredump_params *cprm, int align)
{
	if (align <= 0 || (align & (align - 1)))
		return 0;
	unsigned long mod = (unsigned long)cprm->pos & (unsigned long)(align - 1);
	return mod ? dump_skip(cprm, (size_t)align - mod) : 1;
}

void dump_truncate(struct coredump_params *cprm)
{
	struct file *file = cprm->file;
	if (!file->f_op->llseek || file->f_op->llseek == no_llseek)
		return;
	loff_t offset = file->f_op->llseek(file, 0, SEEK_CUR);
	if (offset >= 0 && i_size_read(file_inode(file)) < offset)
		do_truncate(file->f_path.dentry, offset, 0, file);
}

// ---- The name. ----

int coredump_format_name(struct coredump_name *cn, struct coredump_params *cprm, size_t **argv, int *argc)
{
	const struct cred *cred = current_cred();
	const char *pat_ptr = core_pattern;
	int ispipe = (*pat_ptr == '|');
	bool was_space = false;
	bool pid_in_pattern = false;
	int err = 0;

	cn->used = 0;
	cn->corename = nullptr;
	if (expand_corename(cn, (int)READ_ONCE(coredump_name_size_hint)))
		return -ENOMEM;
	cn->corename[0] = '\0';

	if (ispipe) {
		*argv = static_cast<size_t *>(kmalloc_array(CORE_ARGV_MAX, sizeof(**argv), GFP_KERNEL));
		if (!*argv)
			return -ENOMEM;
		(*argv)[(*argc)++] = 0;
		++pat_ptr;
		// A helper without a program name cannot be started.
		if (!*pat_ptr)
			return -ENOMEM;
	}

	while (*pat_ptr) {
		// Words split on the pattern's own spaces; an expanded value keeps its spaces.
		if (ispipe) {
			if (isspace((unsigned char)*pat_ptr)) {
				if (cn->used != 0)
					was_space = true;
				pat_ptr++;
				continue;
			} else if (was_space) {
				was_space = false;
				err = cn_printf(cn, "%c", '\0');
				if (err)
					return err;
				if (*argc >= CORE_ARGV_MAX)
					return -E2BIG;
				(*argv)[(*argc)++] = (size_t)cn->used;
			}
		}
		if (*pat_ptr != '%') {
			err = cn_printf(cn, "%c", *pat_ptr++);
		} else {
			switch (*++pat_ptr) {
			case 0:
				goto out;
			case '%':
				err = cn_printf(cn, "%c", '%');
				break;
			case 'p':
				pid_in_pattern = true;
				err = cn_printf(cn, "%d", task_tgid_vnr(current));
				break;
			case 'P':
				err = cn_printf(cn, "%d", task_tgid_nr(current));
				break;
			case 'i':
				err = cn_printf(cn, "%d", task_pid_vnr(current));
				break;
			case 'I':
				err = cn_printf(cn, "%d", task_pid_nr(current));
				break;
			case 'u':
				err = cn_printf(cn, "%u", from_kuid(&init_user_ns, cred->uid));
				break;
			case 'g':
				err = cn_printf(cn, "%u", from_kgid(&init_user_ns, cred->gid));
				break;
			case 'd':
				err = cn_printf(cn, "%d", (int)(cprm->mm_flags & MMF_DUMPABLE_MASK));
				break;
			case 's':
				err = cn_printf(cn, "%d", cprm->siginfo->si_signo);
				break;
			case 't':
				err = cn_printf(cn, "%lld", (long long)ktime_get_real_seconds());
				break;
			case 'h':
				down_read(&uts_sem);
				err = cn_esc_printf(cn, "%s", current->nsproxy->uts_ns->name.nodename);
				up_read(&uts_sem);
				break;
			case 'e':
				err = cn_esc_printf(cn, "%s", current->comm);
				break;
			case 'E':
				err = cn_print_exe_file(cn);
				break;
			case 'c':
				err = cn_printf(cn, "%lu", rlimit(RLIMIT_CORE));
				break;
			default:
				break;
			}
			++pat_ptr;
		}
		if (err)
			return err;
	}

out:
	// Without %p, core_uses_pid keeps the cores of several processes apart.
	if (!ispipe && !pid_in_pattern && core_uses_pid) {
		err = cn_printf(cn, ".%d", task_tgid_vnr(current));
		if (err)
			return err;
	}
	return ispipe;
}

// ---- The dump. ----

void coredump_park(struct core_state *core_state)
{
	struct core_thread self;
	self.task = current;
	self.next = xchg(&core_state->dumper.next, &self);
	// The last thread to park tells the dumper all are in.
	if (atomic_dec_and_test(&core_state->nr_threads))
		complete(&core_state->startup);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(self.task))
			break;
		freezable_schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void do_coredump(const kernel_siginfo_t *siginfo)
{
	struct core_state core_state;
	struct coredump_name cn = {};
	struct mm_struct *mm = current->mm;
	// A task without an address space of its own has nothing to dump.
	if (!mm)
		return;
	auto *binfmt = static_cast<struct ombri_binfmt *>(mm->binfmt);
	const struct cred *old_cred;
	struct cred *cred;
	int retval = 0;
	int ispipe;
	size_t *argv = nullptr;
	int argc = 0;
	bool core_dumped = false;
	// Dumps of set-id programs are root's: only to a pipe or a fully qualified path.
	bool need_suid_safe = false;
	struct coredump_params cprm = {
		.siginfo = siginfo,
		.regs = current_pt_regs(),
		.file = nullptr,
		.limit = rlimit(RLIMIT_CORE),
		.mm_flags = 0,
		.written = 0,
		.pos = 0,
	};

	if (!binfmt || !binfmt->core_dump)
		return;
	// One copy of the flags, so the dumpable mode and the filter cannot change under us.
	cprm.mm_flags = READ_ONCE(mm->flags);
	if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
		return;

	cred = prepare_creds();
	if (!cred)
		return;
	if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT) {
		cred->fsuid = GLOBAL_ROOT_UID;
		need_suid_safe = true;
	}

	retval = coredump_wait(siginfo->si_signo, &core_state);
	if (retval < 0)
		goto fail_creds;

	old_cred = override_creds(cred);

	ispipe = coredump_format_name(&cn, &cprm, &argv, &argc);

	if (ispipe) {
		if (ispipe < 0) {
			pr_warn("format_corename failed\n");
			pr_warn("Aborting core\n");
			goto fail_unlock;
		}
		if (cprm.limit == 1) {
			// The helper runs with 1: a helper that crashes does not start another.
			pr_warn("Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current), current->comm);
			pr_warn("Aborting core\n");
			goto fail_unlock;
		}
		cprm.limit = RLIM_INFINITY;

		int dump_count = atomic_inc_return(&coredump_pipe_count);
		if (core_pipe_limit && core_pipe_limit < (unsigned int)dump_count) {
			pr_warn("Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current), current->comm);
			pr_warn("Skipping core dump\n");
			goto fail_dropcount;
		}

		char **helper_argv = static_cast<char **>(kmalloc_array((size_t)argc + 1, sizeof(*helper_argv), GFP_KERNEL));
		if (!helper_argv) {
			pr_warn("%s failed to allocate memory\n", __func__);
			goto fail_dropcount;
		}
		for (int i = 0; i < argc; i++)
			helper_argv[i] = cn.corename + argv[i];
		helper_argv[argc] = nullptr;

		retval = -ENOMEM;
		struct subprocess_info *sub_info = call_usermodehelper_setup(helper_argv[0], helper_argv, nullptr,
									     GFP_KERNEL, umh_pipe_setup, nullptr, &cprm);
		if (sub_info)
			retval = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);

		kfree(helper_argv);
		if (retval) {
			pr_info("Core dump to |%s pipe failed\n", cn.corename);
			goto close_fail;
		}
	} else {
		if (cprm.limit < binfmt->min_coredump)
			goto fail_unlock;
		if (need_suid_safe && cn.corename[0] != '/') {
			pr_warn("Pid %d(%s) can only dump core to fully qualified path!\n", task_tgid_vnr(current),
				current->comm);
			pr_warn("Skipping core dump\n");
			goto fail_unlock;
		}
		cprm.file = open_core_file(cn.corename, need_suid_safe);
		if (IS_ERR(cprm.file)) {
			cprm.file = nullptr;
			goto fail_unlock;
		}
		if (!core_file_ok(cprm.file))
			goto close_fail;
		if (do_truncate(cprm.file->f_path.dentry, 0, 0, cprm.file))
			goto close_fail;
	}

	{
		// The writer reads the task's files (the mapped-files note) through a table of its own.
		struct files_struct *displaced = nullptr;
		retval = unshare_files(&displaced);
		if (retval)
			goto close_fail;
		if (displaced)
			put_files_struct(displaced);
	}
	if (!dump_interrupted()) {
		if (!cprm.file) {
			pr_info("Core dump to |%s disabled\n", cn.corename);
			goto close_fail;
		}
		bool regular = S_ISREG(file_inode(cprm.file)->i_mode);
		if (regular)
			sb_start_write(file_inode(cprm.file)->i_sb);
		core_dumped = binfmt->core_dump(&cprm) != 0;
		if (regular)
			sb_end_write(file_inode(cprm.file)->i_sb);
	}
	if (ispipe && core_pipe_limit)
		wait_for_dump_helpers(cprm.file);
close_fail:
	if (cprm.file)
		filp_close(cprm.file, nullptr);
fail_dropcount:
	if (ispipe)
		atomic_dec(&coredump_pipe_count);
fail_unlock:
	kfree(argv);
	kfree(cn.corename);
	coredump_finish(mm, core_dumped);
	revert_creds(old_cred);
fail_creds:
	put_cred(cred);
}
