// The "status", "stat" and "statm" files of process and thread directories, in the fixed
// formats process tools parse.
#include "pid_entry.h"

#include <ombri/cpuset.h>
#include <ombri/capability.h>
#include <ombri/cpumask.h>
#include <ombri/cred.h>
#include <ombri/fdtable.h>
#include <ombri/fs_struct.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/sched_user.h>
#include <ombri/ptrace.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_coredump.h>
#include <ombri/seq_file.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/string_helpers.h>
#include <ombri/task.h>
#include <ombri/tty.h>
#include <asm/processor.h>

namespace {

// Indexed by the highest set bit of the reported state; 0 is running.
const char *const task_state_array[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
	"X (dead)", "Z (zombie)", "P (parked)", "I (idle)",
};

// Reduces the state to one bit per reportable condition and takes the position of the highest. A
// zombie has 0x20, so fls gives 6, "Z (zombie)"; with no bit set the result is 0, running.
unsigned int task_state_index(struct task_struct *tsk)
{
	unsigned int state = (unsigned int)(READ_ONCE(tsk->state) & (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE |
								    __TASK_STOPPED | __TASK_TRACED | TASK_PARKED));
	unsigned int exit = (unsigned int)tsk->exit_state;
	// Reported bits: sleeping 1, disk 2, stopped 4, tracing 8, dead 16, zombie 32, parked 64.
	unsigned int report = (state & (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE | __TASK_STOPPED | __TASK_TRACED)) |
			      ((exit & EXIT_DEAD) ? 0x10 : 0) | ((exit & EXIT_ZOMBIE) ? 0x20 : 0) |
			      ((state & TASK_PARKED) ? 0x40 : 0);
	// Idle is a combination of bits that includes uninterruptible sleep, so it is tested as a
	// whole; otherwise such a task would show as "D". An exit state takes precedence.
	if ((READ_ONCE(tsk->state) & TASK_IDLE) == TASK_IDLE && !exit)
		return 8;
	return report ? (unsigned int)fls(report) : 0;
}

const char *get_task_state(struct task_struct *tsk) { return task_state_array[task_state_index(tsk)]; }

// The name, escaped for "status" (spaces, specials, newline and backslash as octal), as it
// is for "stat" and "comm".
void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape)
{
	char tcomm[sizeof(p->comm)];
	// The name can be changed while it is read, so it is copied under the task lock and formatted
	// from the copy.
	task_lock(p);
	memcpy(tcomm, p->comm, sizeof(tcomm));
	task_unlock(p);
	tcomm[sizeof(tcomm) - 1] = '\0';
	size_t len = strlen(tcomm);
	if (escape) {
		// Room for four bytes per character, the length of a backslash with three octal digits, so
		// escaping cannot outgrow the buffer.
		char out[sizeof(tcomm) * 4 + 1];
		int n = string_escape_mem(tcomm, len, out, sizeof(out), ESCAPE_SPACE | ESCAPE_SPECIAL, "\n\\");
		seq_write(m, out, (size_t)n);
	} else {
		seq_write(m, tcomm, len);
	}
}

} // namespace

// Shared with the signalfd fdinfo file, which shows its mask the same way.
void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
	seq_puts(m, header);
	// Writes one hex digit for four signals, highest first, so signal 1 is the lowest bit of the
	// last digit. Signal 9 alone falls in the group 12 to 9 as a 1, with two groups after it: the
	// line ends in 100.
	for (int i = _NSIG; i > 0; i -= 4) {
		int x = 0;
		for (int b = 0; b < 4; b++)
			if (sigismember(set, i - b))
				x |= 8 >> b;
		seq_putc(m, "0123456789abcdef"[x]);
	}
	seq_putc(m, '\n');
}

namespace {

void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
	// The high word comes first, so the two halves read as one 16-digit number.
	seq_printf(m, "%s%08x%08x\n", header, a->cap[1], a->cap[0]);
}

void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
	// Stays at -1 if the task has no fs any more, and the Umask line is then left out; 0 is a real
	// umask and is printed.
	int umask = -1;
	unsigned int max_fds = 0;
	pid_t ppid = 0, tpid = 0;

	// Parent, tracer and descriptor table can change or go away under a running task. RCU keeps
	// them readable here, and the task lock holds fs and files in place; only plain numbers are
	// carried out of the section.
	rcu_read_lock();
	if (pid_has_task(pid, PIDTYPE_PID) && p->exit_state != EXIT_DEAD && p->real_parent)
		ppid = __task_pid_nr_ns(p->real_parent, PIDTYPE_TGID, ns);
	// While traced, the parent link names the tracer.
	struct task_struct *tracer = p->ptrace ? READ_ONCE(p->parent) : nullptr;
	if (tracer)
		tpid = __task_pid_nr_ns(tracer, PIDTYPE_PID, ns);
	const struct cred *cred = __task_cred(p);
	task_lock(p);
	if (p->fs)
		umask = p->fs->umask;
	if (p->files)
		max_fds = files_fdtable(p->files)->max_fds;
	task_unlock(p);
	rcu_read_unlock();

	seq_puts(m, "Name:\t");
	proc_task_name(m, p, true);
	seq_putc(m, '\n');
	if (umask >= 0)
		seq_printf(m, "Umask:\t%#04o\n", umask);
	seq_puts(m, "State:\t");
	seq_puts(m, get_task_state(p));
	seq_put_decimal_ull(m, "\nTgid:\t", (unsigned long long)__task_pid_nr_ns(p, PIDTYPE_TGID, ns));
	// Printed as a constant 0, which keeps the line present for readers that expect it.
	seq_put_decimal_ull(m, "\nNgid:\t", 0);
	seq_put_decimal_ull(m, "\nPid:\t", (unsigned long long)pid_nr_ns(pid, ns));
	seq_put_decimal_ull(m, "\nPPid:\t", (unsigned long long)ppid);
	seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned long long)tpid);
	rcu_read_lock();
	// The credentials are fetched again because a pointer from the earlier RCU section is no
	// longer protected after its end. One fetch serves the ids and the groups, so they belong to
	// the same set.
	cred = __task_cred(p);
	seq_printf(m, "\nUid:\t%u\t%u\t%u\t%u", __kuid_val(cred->uid), __kuid_val(cred->euid), __kuid_val(cred->suid),
		   __kuid_val(cred->fsuid));
	seq_printf(m, "\nGid:\t%u\t%u\t%u\t%u", __kgid_val(cred->gid), __kgid_val(cred->egid), __kgid_val(cred->sgid),
		   __kgid_val(cred->fsgid));
	seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);
	seq_puts(m, "\nGroups:\t");
	if (cred->group_info)
		for (int g = 0; g < cred->group_info->ngroups; g++)
			seq_printf(m, "%u ", __kgid_val(cred->group_info->gid[g]));
	rcu_read_unlock();
	seq_putc(m, '\n');
}

void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long anon = get_mm_counter(mm, MM_ANONPAGES);
	unsigned long file = get_mm_counter(mm, MM_FILEPAGES);
	unsigned long shmem = get_mm_counter(mm, MM_SHMEMPAGES);
	// The stored peak may lag behind the current size, so the larger of the two is reported and
	// VmPeak does not come out below VmSize. The resident peak is handled the same way.
	unsigned long hiwater_vm = mm->total_vm > mm->hiwater_vm ? mm->total_vm : mm->hiwater_vm;
	unsigned long total_rss = anon + file + shmem;
	unsigned long hiwater_rss = total_rss > mm->hiwater_rss ? total_rss : mm->hiwater_rss;
	unsigned long text = PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
	// Rounding out to whole pages can take the text past what is mapped executable. The cap keeps
	// the subtraction for lib from wrapping below zero.
	if (text > mm->exec_vm << PAGE_SHIFT)
		text = mm->exec_vm << PAGE_SHIFT;
	// The rest of the executable mappings, in kB. With 4 KiB pages, 300 executable pages are 1200
	// kB, and 200 kB of text leaves 1000.
	unsigned long lib = (mm->exec_vm << (PAGE_SHIFT - 10)) - (text >> 10);
	unsigned long swap = get_mm_counter(mm, MM_SWAPENTS);
	// Each label after the first begins with the " kB" and newline that finish the line before it,
	// so lines cannot be moved or dropped without minding their neighbours. The shift turns pages
	// into kB, or is 0 for values already in kB.
	auto kb = [&](const char *label, unsigned long pages, unsigned int shift) {
		seq_puts(m, label);
		seq_put_decimal_ull_width(m, "", (unsigned long long)pages << shift, 8);
	};
	const unsigned int ps = PAGE_SHIFT - 10;
	kb("VmPeak:\t", hiwater_vm, ps);
	kb(" kB\nVmSize:\t", mm->total_vm, ps);
	kb(" kB\nVmLck:\t", mm->locked_vm, ps);
	kb(" kB\nVmPin:\t", (unsigned long)mm->pinned_vm, ps);
	kb(" kB\nVmHWM:\t", hiwater_rss, ps);
	kb(" kB\nVmRSS:\t", total_rss, ps);
	kb(" kB\nRssAnon:\t", anon, ps);
	kb(" kB\nRssFile:\t", file, ps);
	kb(" kB\nRssShmem:\t", shmem, ps);
	kb(" kB\nVmData:\t", mm->data_vm, ps);
	kb(" kB\nVmStk:\t", mm->stack_vm, ps);
	kb(" kB\nVmExe:\t", text >> 10, 0);
	kb(" kB\nVmLib:\t", lib, 0);
	kb(" kB\nVmPTE:\t", (unsigned long)atomic_long_read(&mm->pgtables_bytes) >> 10, 0);
	kb(" kB\nVmSwap:\t", swap, ps);
	seq_puts(m, " kB\n");
}

void task_sig(struct seq_file *m, struct task_struct *p)
{
	sigset_t pending, shpending, blocked, ignored, caught;
	int num_threads = 0;
	unsigned long qsize = 0, qlim = 0;
	sigemptyset(&pending);
	sigemptyset(&shpending);
	sigemptyset(&blocked);
	sigemptyset(&ignored);
	sigemptyset(&caught);
	unsigned long flags;
	// Fails once the task has given up its signal handlers; the counts and sets then print as the
	// zeros and empty sets prepared above.
	if (__lock_task_sighand(p, &flags)) {
		pending = p->pending.signal;
		shpending = p->signal->shared_pending.signal;
		blocked = p->blocked;
		for (int i = 1; i <= _NSIG; i++) {
			// Signals count from 1 and the table from 0. A signal left at its default lands in
			// neither set.
			__sighandler_t h = p->sighand->action[i - 1].sa.sa_handler;
			if (h == SIG_IGN)
				sigaddset(&ignored, i);
			else if (h != SIG_DFL)
				sigaddset(&caught, i);
		}
		num_threads = p->signal->nr_threads;
		rcu_read_lock();
		// This counter belongs to the user and not to the task, so it covers signals queued for
		// that user's other processes too. The credentials leading to it need RCU, even under the
		// siglock.
		qsize = (unsigned long)atomic_read(&__task_cred(p)->user->sigpending);
		rcu_read_unlock();
		qlim = task_rlimit(p, RLIMIT_SIGPENDING);
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
	}
	seq_put_decimal_ull(m, "Threads:\t", (unsigned long long)num_threads);
	seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
	seq_put_decimal_ull(m, "/", qlim);
	seq_putc(m, '\n');
	render_sigset_t(m, "SigPnd:\t", &pending);
	render_sigset_t(m, "ShdPnd:\t", &shpending);
	render_sigset_t(m, "SigBlk:\t", &blocked);
	render_sigset_t(m, "SigIgn:\t", &ignored);
	render_sigset_t(m, "SigCgt:\t", &caught);
}

void task_cap(struct seq_file *m, struct task_struct *p)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(p);
	// Copied within one RCU section so that the five sets come from the same credentials, and
	// printed after it.
	kernel_cap_t inh = cred->cap_inheritable, prm = cred->cap_permitted, eff = cred->cap_effective,
		     bnd = cred->cap_bset, amb = cred->cap_ambient;
	rcu_read_unlock();
	render_cap_t(m, "CapInh:\t", &inh);
	render_cap_t(m, "CapPrm:\t", &prm);
	render_cap_t(m, "CapEff:\t", &eff);
	render_cap_t(m, "CapBnd:\t", &bnd);
	render_cap_t(m, "CapAmb:\t", &amb);
}

void task_seccomp(struct seq_file *m, struct task_struct *p)
{
	seq_put_decimal_ull(m, "NoNewPrivs:\t", task_no_new_privs(p));
	seq_put_decimal_ull(m, "\nSeccomp:\t", (unsigned long long)p->seccomp.mode);
	// No speculation-control query exists on this system.
	seq_puts(m, "\nSpeculation_Store_Bypass:\tunknown\n");
}

void task_cpus_allowed(struct seq_file *m, struct task_struct *task)
{
	// The same set in two forms: CPUs 0 to 3 appear as a hex mask ending in f, then as the range
	// 0-3.
	seq_printf(m, "Cpus_allowed:\t%*pb\n", cpumask_pr_args(task->cpus_ptr));
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", cpumask_pr_args(task->cpus_ptr));
}

// The group's sums read under the signal lock; the thread variant reports the thread alone.
int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task, bool whole)
{
	unsigned long vsize = 0, eip = 0, esp = 0, wchan = 0;
	int num_threads = 0, exit_code = task->exit_code;
	unsigned long long start_time;
	unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0, rsslim = 0;
	u64 cutime = 0, cstime = 0, utime, stime, cgtime = 0, gtime = 0;
	pid_t ppid = 0, pgid = 0, sid = 0, tty_pgrp = 0;
	int tty_nr = 0;
	sigset_t sigign, sigcatch;
	// Decided once, up front. Without this permission the addresses, the wait state and the exit
	// code are printed as fixed values, so the number of fields stays the same.
	bool permitted = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
	struct mm_struct *mm = get_task_mm(task);
	if (mm)
		vsize = mm->total_vm << PAGE_SHIFT;
	sigemptyset(&sigign);
	sigemptyset(&sigcatch);

	unsigned long flags;
	// If the signal handlers are already gone, the values gathered in this block keep their zeros
	// and the line is still printed in full.
	if (__lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;
		num_threads = sig->nr_threads;
		for (int i = 1; i <= _NSIG; i++) {
			__sighandler_t h = task->sighand->action[i - 1].sa.sa_handler;
			if (h == SIG_IGN)
				sigaddset(&sigign, i);
			else if (h != SIG_DFL)
				sigaddset(&sigcatch, i);
		}
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);
		// The siglock keeps the controlling terminal attached while its line is read
		// (the line's ctrl_lock nests inside it).
		if (sig->tty) {
			// tty_get_pgrp hands over a reference, which is dropped once the number has been read.
			struct pid *fg = tty_get_pgrp(sig->tty);
			tty_pgrp = pid_nr_ns(fg, ns);
			put_pid(fg);
			tty_nr = (int)new_encode_dev(tty_devnum(sig->tty));
		}
		if (whole) {
			struct task_struct *t = task;
			// The threads form a ring that includes the starting task, so the body runs before the
			// test and a lone thread is counted once.
			do {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				gtime += t->gtime;
				t = next_thread(t);
			} while (t != task);
			gtime += sig->gtime;
		}
		sid = pid_nr_ns(sig->pids[PIDTYPE_SID], ns);
		pgid = pid_nr_ns(sig->pids[PIDTYPE_PGID], ns);
		if (task->real_parent)
			ppid = __task_pid_nr_ns(task->real_parent, PIDTYPE_TGID, ns);
		spin_unlock_irqrestore(&task->sighand->siglock, flags);
	}
	// Registers are shown only for a task that is exiting or dumping core; for others both fields
	// stay 0.
	if (permitted && (task->flags & (PF_EXITING | PF_DUMPCORE)) && mm) {
#ifdef task_pt_regs
		eip = task_pt_regs(task)->pc;
		esp = task_pt_regs(task)->sp;
#endif
	}
	// Where it sleeps is no one's business but those who may trace it; a group's is only
	// told while it has one thread, since its threads may each sleep somewhere else.
	if (permitted && (!whole || num_threads < 2))
		wchan = get_wchan(task);
	if (whole) {
		thread_group_cputime_adjusted(task, &utime, &stime);
	} else {
		// A thread's own line uses just its own counters, where the group's line uses the sums
		// gathered under the lock.
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		gtime = task->gtime;
		task_cputime_adjusted(task, &utime, &stime);
	}
	// Shifted so that a prio equal to MAX_RT_PRIO shows as 0 and those below it come out negative.
	int priority = task->prio - MAX_RT_PRIO;
	int nice = task_nice(task);
	start_time = nsec_to_clock_t(task->real_start_time);

	seq_put_decimal_ull(m, "", (unsigned long long)pid_nr_ns(pid, ns));
	seq_puts(m, " (");
	// The name goes out unescaped and may itself hold spaces or a closing parenthesis, so a parser
	// has to look for the last ")" on the line.
	proc_task_name(m, task, false);
	seq_puts(m, ") ");
	seq_putc(m, get_task_state(task)[0]);
	seq_printf(m, " %d %d %d %d %d", ppid, pgid, sid, tty_nr, tty_pgrp);
	seq_put_decimal_ull(m, " ", task->flags);
	seq_put_decimal_ull(m, " ", min_flt);
	seq_put_decimal_ull(m, " ", cmin_flt);
	seq_put_decimal_ull(m, " ", maj_flt);
	seq_put_decimal_ull(m, " ", cmaj_flt);
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
	seq_printf(m, " %lld %lld %d %d %d", (long long)nsec_to_clock_t(cutime), (long long)nsec_to_clock_t(cstime),
		   priority, nice, num_threads);
	// Fields are found by position, so one with nothing to report is printed as 0 and not left
	// out.
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", start_time);
	seq_put_decimal_ull(m, " ", vsize);
	// In pages, whereas the size just before it is in bytes.
	seq_put_decimal_ull(m, " ", mm ? get_mm_rss(mm) : 0);
	seq_put_decimal_ull(m, " ", rsslim);
	// Three answers: the address for a permitted reader, 1 when there is an address space but the
	// reader may not see into it, and 0 when there is none.
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
	seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
	seq_put_decimal_ull(m, " ", esp);
	seq_put_decimal_ull(m, " ", eip);
	// Signal n is bit n - 1, so the mask keeps signals 1 to 31. The "status" file shows the full
	// sets.
	seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffffUL);
	// Tells only whether the task is waiting somewhere; the address itself is not printed.
	seq_put_decimal_ull(m, " ", wchan ? 1 : 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_printf(m, " %d %d", task->exit_signal, (int)task_cpu(task));
	seq_put_decimal_ull(m, " ", (unsigned long long)task->rt_priority);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_put_decimal_ull(m, " ", 0); // block I/O delay is not accounted
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(gtime));
	seq_printf(m, " %lld", (long long)nsec_to_clock_t(cgtime));
	if (mm && permitted) {
		seq_put_decimal_ull(m, " ", mm->start_data);
		seq_put_decimal_ull(m, " ", mm->end_data);
		seq_put_decimal_ull(m, " ", mm->start_brk);
		seq_put_decimal_ull(m, " ", mm->arg_start);
		seq_put_decimal_ull(m, " ", mm->arg_end);
		seq_put_decimal_ull(m, " ", mm->env_start);
		seq_put_decimal_ull(m, " ", mm->env_end);
	} else {
		// Seven zeros for the seven addresses above, so that the exit code stays in its place.
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	if (permitted)
		seq_printf(m, " %d", exit_code);
	else
		seq_puts(m, " 0");
	seq_putc(m, '\n');
	// Gives back the reference from get_task_mm, after the last field read from mm.
	if (mm)
		mmput(mm);
	return 0;
}

} // namespace

int proc_status_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	task_state(m, ns, pid, task);
	// Takes a reference so that the address space outlasts the printing. A task without one, such
	// as a kernel thread, gets no memory, CoreDumping or THP_enabled lines.
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		task_mem(m, mm);
		seq_printf(m, "CoreDumping:\t%d\n", mm->core_state ? 1 : 0);
		seq_printf(m, "THP_enabled:\t%d\n", 0);
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	task_seccomp(m, task);
	task_cpus_allowed(m, task);
	cpuset_task_status_allowed(m, task);
	seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", task->nvcsw);
	seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", task->nivcsw);
	seq_putc(m, '\n');
	return 0;
}

// The process view: times and faults cover the thread group.
int proc_tgid_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, true);
}

// The thread view of the same line, with the fields in the same order.
int proc_tid_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, false);
}

// Sizes are in pages, and a task without an address space gets a line of zeros.
int proc_statm_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		shared = get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
		// The range is widened to whole pages before dividing. With 4 KiB pages, code from
		// 0x400100 to 0x402010 spans 0x400000 to 0x403000, which is 3 pages.
		text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
		data = mm->data_vm + mm->stack_vm;
		// Shared pages count as resident too, so the second number is at least as large as the
		// third.
		resident = shared + get_mm_counter(mm, MM_ANONPAGES);
		size = mm->total_vm;
		mmput(mm);
	}
	seq_put_decimal_ull(m, "", size);
	seq_put_decimal_ull(m, " ", resident);
	seq_put_decimal_ull(m, " ", shared);
	seq_put_decimal_ull(m, " ", text);
	// This zero and the last one hold the places of fields that have no value here.
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", data);
	seq_put_decimal_ull(m, " ", 0);
	seq_putc(m, '\n');
	return 0;
}
