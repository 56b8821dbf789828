// The accounting fields of a task statistics record, and extended accounting: resident and
// virtual memory integrated over the task's CPU time.
#include <ombri/cred.h>
#include <ombri/irqflags.h>
#include <ombri/mm_struct.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/taskstats.h>
#include <ombri/timekeeping.h>
#include <asm/page.h>
#include <ombri/jiffies.h>
#include <ombri/time64.h>
#include <ombri/uidgid.h>

namespace {

// Fills a taskstats record from a task and keeps the running memory integrals that part of it is
// computed from. As CPU time is charged, the update paths multiply the pages in use by the CPU
// time since the last update and add the product to fields of the task. The extended fill later
// scales those sums into the record, while the basic fill reads times, ids and flags straight from
// the task. The last charged time lives in acct_timexpd, so clearing the sums must reset it too.
constexpr u64 PAGE_SIZE_KB = PAGE_SIZE / 1024;

// The counter is signed, so a negative reading is returned as 0; cast directly, it would become a
// huge page count.
unsigned long mm_counter_pages(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat[member]);
	return v < 0 ? 0 : (unsigned long)v;
}

unsigned long mm_resident_pages(struct mm_struct *mm)
{
	return mm_counter_pages(mm, MM_FILEPAGES) + mm_counter_pages(mm, MM_ANONPAGES) +
	       mm_counter_pages(mm, MM_SHMEMPAGES);
}

// Needs a non-null tsk->mm, which both callers check first. With a 4 ms tick, 256 resident pages
// over 4,000,000 ns add 256 * 4000000 >> 10 = 1,000,000 to acct_rss_mem1.
void __acct_update_integrals(struct task_struct *tsk, u64 utime, u64 stime)
{
	u64 time = utime + stime;
	u64 delta = time - tsk->acct_timexpd;
	// Integrals move only by whole ticks of CPU time.
	if (delta < (u64)TICK_NSEC)
		return;
	// Advanced only past the tick check, so shorter slices are not lost: they stay in the next
	// delta until it reaches a tick.
	tsk->acct_timexpd = time;
	tsk->acct_rss_mem1 += (mm_resident_pages(tsk->mm) * delta) >> 10;
	tsk->acct_vm_mem1 += ((u64)READ_ONCE(tsk->mm->total_vm) * delta) >> 10;
}

} // namespace

void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
		   struct task_struct *tsk)
{
	u64 now = ktime_get_ns();
	u64 delta = now - tsk->start_time;
	stats->ac_etime = delta / (u64)NSEC_PER_USEC;
	// Start time is wall clock now minus whole seconds elapsed: at 1,000,000 s with 90.5 s elapsed
	// it is 999,910.
	stats->ac_btime = (u32)(ktime_get_real_seconds() - (time64_t)(delta / (u64)NSEC_PER_SEC));
	if (tsk->flags & PF_EXITING)
		stats->ac_exitcode = (u32)tsk->exit_code;
	// Flags are OR-ed in, so bits the caller left in ac_flag survive.
	if (thread_group_leader(tsk) && (tsk->flags & PF_FORKNOEXEC))
		stats->ac_flag |= AFORK;
	if (tsk->flags & PF_SUPERPRIV)
		stats->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		stats->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		stats->ac_flag |= AXSIG;
	stats->ac_nice = (u8)task_nice(tsk);
	stats->ac_sched = (u8)tsk->policy;
	stats->ac_pid = (u32)__task_pid_nr_ns(tsk, PIDTYPE_PID, pid_ns);
	// The read lock keeps the credentials and the parent from being freed while their ids are
	// read.
	rcu_read_lock();
	const struct cred *tcred = __task_cred(tsk);
	stats->ac_uid = from_kuid_munged(user_ns, tcred->uid);
	stats->ac_gid = from_kgid_munged(user_ns, tcred->gid);
	// A task with no thread_pid left reports parent 0.
	stats->ac_ppid = tsk->thread_pid ? (u32)__task_pid_nr_ns(rcu_dereference(tsk->real_parent), PIDTYPE_TGID, pid_ns)
					 : 0;
	rcu_read_unlock();
	stats->ac_utime = tsk->utime / (u64)NSEC_PER_USEC;
	stats->ac_stime = tsk->stime / (u64)NSEC_PER_USEC;
	stats->ac_utimescaled = stats->ac_utime;
	stats->ac_stimescaled = stats->ac_stime;
	stats->ac_minflt = tsk->min_flt;
	stats->ac_majflt = tsk->maj_flt;
	memset(stats->ac_comm, 0, sizeof(stats->ac_comm));
	memcpy(stats->ac_comm, tsk->comm, strnlen(tsk->comm, sizeof(tsk->comm)));
}

// A stored sum of 1,000,000 gives 1000000 * 4096 / 1024000 = 4000, which is 1 MB held for 4000
// microseconds. The factor also makes up for the shift by 10 having divided by 1024 instead of
// 1000.
void xacct_add_tsk(struct taskstats *stats, struct task_struct *p)
{
	// Page-microseconds to megabyte-microseconds.
	stats->coremem = p->acct_rss_mem1 * 4096 / 1024000;
	stats->virtmem = p->acct_vm_mem1 * 4096 / 1024000;
	// Takes a reference that mmput drops; without an mm the high-water fields are left untouched.
	struct mm_struct *mm = get_task_mm(p);
	if (mm) {
		unsigned long rss = mm_resident_pages(mm);
		// The recorded peak can trail current usage, so the larger of the two is reported.
		unsigned long hiwater_rss = mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
		unsigned long hiwater_vm = mm->hiwater_vm > mm->total_vm ? mm->hiwater_vm : mm->total_vm;
		stats->hiwater_rss = hiwater_rss * PAGE_SIZE_KB;
		stats->hiwater_vm = hiwater_vm * PAGE_SIZE_KB;
		mmput(mm);
	}
	// Rounds down to a multiple of 1024: 5000 becomes 4096, and anything below 1024 becomes 0.
	constexpr u64 KB_MASK = ~(u64)1023;
	stats->read_char = p->ioac.rchar & KB_MASK;
	stats->write_char = p->ioac.wchar & KB_MASK;
	stats->read_syscalls = p->ioac.syscr & KB_MASK;
	stats->write_syscalls = p->ioac.syscw & KB_MASK;
	stats->read_bytes = p->ioac.read_bytes & KB_MASK;
	// Written and cancelled storage bytes are not counted in this system.
	stats->write_bytes = 0;
	stats->cancelled_write_bytes = 0;
}

void acct_update_integrals(struct task_struct *tsk)
{
	if (!tsk->mm)
		return;
	unsigned long flags;
	// An interrupt on this CPU that charged the same task midway could count a slice twice.
	local_irq_save(flags);
	__acct_update_integrals(tsk, tsk->utime, tsk->stime);
	local_irq_restore(flags);
}

// Does the same update without masking interrupts, so that is left to the caller.
void acct_account_cputime(struct task_struct *tsk)
{
	if (tsk->mm)
		__acct_update_integrals(tsk, tsk->utime, tsk->stime);
}

void acct_clear_integrals(struct task_struct *tsk)
{
	// From zero, the next delta is the task's whole utime + stime.
	tsk->acct_timexpd = 0;
	tsk->acct_rss_mem1 = 0;
	tsk->acct_vm_mem1 = 0;
}
