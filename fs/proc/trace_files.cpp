// The files of a process directory that look at its kernel context: "wchan" (where it
// sleeps), "stack" (its kernel call chain) and "syscall" (the call it is in). Addresses are
// kept out of the text where the format allows: the bracketed address of "stack" is
// always 0.
#include "pid_entry.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/kallsyms.h>
#include <ombri/ptrace.h>
#include <ombri/user_namespace.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/stacktrace.h>
#include <ombri/task_syscall.h>
#include <asm/processor.h>

namespace {

constexpr unsigned int kMaxStackTraceDepth = 64;

} // namespace

int proc_pid_wchan(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	char symname[KSYM_NAME_LEN];
	if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		unsigned long wchan = get_wchan(task);
		if (wchan && kallsyms_lookup(wchan, NULL, NULL, NULL, symname)) {
			seq_puts(m, symname);
			return 0;
		}
	}
	seq_putc(m, '0');
	return 0;
}

int proc_pid_stack(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	// The opener's credentials decide, not the reader's: a descriptor handed to a less
	// privileged process shows it nothing more.
	if (security_capable(m->file->f_cred, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE) != 0)
		return -EACCES;
	unsigned long *entries =
		static_cast<unsigned long *>(kmalloc_array(kMaxStackTraceDepth, sizeof(*entries), GFP_KERNEL));
	if (!entries)
		return -ENOMEM;
	int err = proc_lock_trace(task);
	if (!err) {
		unsigned int nr = stack_trace_save_tsk(task, entries, kMaxStackTraceDepth, 0);
		for (unsigned int i = 0; i < nr; i++)
			seq_printf(m, "[<0>] %pB\n", (void *)entries[i]);
		proc_unlock_trace(task);
	}
	kfree(entries);
	return err;
}

int proc_pid_syscall(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	int err = proc_lock_trace(task);
	if (err)
		return err;
	struct syscall_info info;
	if (task_current_syscall(task, &info))
		seq_puts(m, "running\n");
	else if (info.nr < 0)
		seq_printf(m, "%d 0x%llx 0x%llx\n", (int)info.nr, (unsigned long long)info.sp,
			   (unsigned long long)info.pc);
	else
		seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", (int)info.nr,
			   (unsigned long long)info.args[0], (unsigned long long)info.args[1],
			   (unsigned long long)info.args[2], (unsigned long long)info.args[3],
			   (unsigned long long)info.args[4], (unsigned long long)info.args[5],
			   (unsigned long long)info.sp, (unsigned long long)info.pc);
	proc_unlock_trace(task);
	return 0;
}
