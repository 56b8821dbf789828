// Resource usage and the system summary: getrusage and sysinfo, with their 32-bit forms.
#include <ombri/swapfile.h>
#include <asm/page.h>
#include <ombri/compat.h>
#include <ombri/sys.h>
#include <ombri/errno.h>
#include <ombri/ktime.h>
#include <ombri/loadavg.h>
#include <ombri/page_alloc.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/sysinfo.h>

namespace {

// Collects resource usage and system totals in native form, then copies them out as they are or
// narrowed for 32-bit callers. Both getrusage calls share one function that sums times in
// nanoseconds and converts them at the end, dropping fractions of a microsecond: 1500000999 ns
// becomes 1 s and 500000 us. Both sysinfo calls start from do_sysinfo, which prefers sizes in
// bytes; the 32-bit form may scale them back to larger units.
struct __kernel_old_timeval ns_to_timeval(u64 ns)
{
	return {(long)(ns / NSEC_PER_SEC), (long)(ns % NSEC_PER_SEC / 1000)};
}

} // namespace

// Self: the group's live and dead threads; children: what the waited-for children used;
// thread: the caller alone. The maximum resident size is not tracked yet and reads 0.
int getrusage(struct task_struct *p, int who, struct rusage *r)
{
	// Fields that a case does not fill must read 0, and the whole structure is later copied to
	// user space, so no stack contents may remain in it.
	memset(r, 0, sizeof(*r));
	u64 utime = 0, stime = 0;
	switch (who) {
	case RUSAGE_THREAD:
		utime = p->utime;
		stime = p->stime;
		r->ru_nvcsw = (long)p->nvcsw;
		r->ru_nivcsw = (long)p->nivcsw;
		r->ru_minflt = (long)p->min_flt;
		r->ru_majflt = (long)p->maj_flt;
		break;
	case RUSAGE_CHILDREN:
		utime = p->signal->cutime;
		stime = p->signal->cstime;
		r->ru_nvcsw = (long)p->signal->cnvcsw;
		r->ru_nivcsw = (long)p->signal->cnivcsw;
		break;
	case RUSAGE_SELF:
	case RUSAGE_BOTH: {
		struct task_cputime tg;
		thread_group_cputime(p, &tg);
		utime = tg.utime;
		stime = tg.stime;
		// Starts from the counts kept for threads that have exited; the loop then adds the live
		// ones, so these assignments must come first.
		r->ru_nvcsw = (long)p->signal->nvcsw;
		r->ru_nivcsw = (long)p->signal->nivcsw;
		struct task_struct *t;
		// Keeps the thread list walkable while other threads exit.
		rcu_read_lock();
		for_each_thread(p, t)
		{
			r->ru_nvcsw += (long)t->nvcsw;
			r->ru_nivcsw += (long)t->nivcsw;
			r->ru_minflt += (long)t->min_flt;
			r->ru_majflt += (long)t->maj_flt;
		}
		rcu_read_unlock();
		// Adds the waited-for children on top of the group. Only callers inside the kernel can get
		// here, as both system calls reject RUSAGE_BOTH.
		if (who == RUSAGE_BOTH) {
			utime += p->signal->cutime;
			stime += p->signal->cstime;
			r->ru_nvcsw += (long)p->signal->cnvcsw;
			r->ru_nivcsw += (long)p->signal->cnivcsw;
		}
		break;
	}
	default:
		return -EINVAL;
	}
	r->ru_utime = ns_to_timeval(utime);
	r->ru_stime = ns_to_timeval(stime);
	return 0;
}

SYSCALL_DEFINE2(getrusage, int, who, struct rusage __user *, ru)
{
	// With who limited to these three values the call below cannot return -EINVAL, which is why
	// its result is not checked.
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	struct rusage r;
	getrusage(current, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

COMPAT_SYSCALL_DEFINE2(getrusage, int, who, struct compat_rusage __user *, ru)
{
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	struct rusage r;
	getrusage(current, who, &r);
	return put_compat_rusage(&r, ru);
}

int do_sysinfo(struct sysinfo *info)
{
	memset(info, 0, sizeof(*info));
	struct timespec64 tp = ktime_to_timespec64(ktime_get_boottime());
	// A started second counts as a whole one: 10.2 s of uptime reads 11.
	info->uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);
	get_avenrun(info->loads, 0, SI_LOAD_SHIFT - FSHIFT);
	info->procs = (unsigned short)nr_threads;

	struct sysinfo_mem mem;
	si_meminfo(&mem);
	info->totalram = mem.totalram;
	info->sharedram = mem.sharedram;
	info->freeram = mem.freeram;
	info->bufferram = mem.bufferram;
	info->totalhigh = mem.totalhigh;
	info->freehigh = mem.freehigh;
	info->mem_unit = mem.mem_unit;
	// Fills the swap totals, which the sum below needs.
	si_swapinfo(info);

	// In bytes with a unit of 1 whenever the total fits an unsigned long.
	unsigned long mem_total = info->totalram + info->totalswap;
	// A sum smaller than one of its parts has wrapped around. The sizes then stay in units of
	// mem_unit.
	if (mem_total < info->totalram)
		return 0;
	int bitcount = 0;
	// Doubles the total once for each halving of the unit, giving up when the top bit would be
	// lost. A unit of 4096 takes 12 steps, so 1000000 units become 4096000000 bytes.
	for (unsigned int unit = info->mem_unit; unit > 1; unit >>= 1) {
		bitcount++;
		unsigned long sav_total = mem_total;
		mem_total <<= 1;
		if (mem_total < sav_total)
			return 0;
	}
	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
	return 0;
}

SYSCALL_DEFINE1(sysinfo, struct sysinfo __user *, info)
{
	struct sysinfo val;
	do_sysinfo(&val);
	return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

namespace {
struct compat_sysinfo {
	s32 uptime;
	u32 loads[3];
	u32 totalram;
	u32 freeram;
	u32 sharedram;
	u32 bufferram;
	u32 totalswap;
	u32 freeswap;
	u16 procs;
	u16 pad;
	u32 totalhigh;
	u32 freehigh;
	u32 mem_unit;
	// Comes to 20 - 8 - 4 = 8 bytes, which brings the 56 bytes before it to the 64 asserted below.
	char _f[20 - 2 * sizeof(u32) - sizeof(int)];
};
static_assert(sizeof(struct compat_sysinfo) == 64, "32-bit sysinfo");
} // namespace

// Memory sizes that do not fit 32 bits are given in larger units, up to a page.
COMPAT_SYSCALL_DEFINE1(sysinfo, struct compat_sysinfo __user *, info)
{
	struct sysinfo s;
	do_sysinfo(&s);
	// Either total passing 32 bits rescales all sizes by the same shift, so they keep sharing one
	// mem_unit. With 4096-byte pages, 8589934592 bytes of memory in units of 1 take 12 shifts and
	// become 2097152 units of 4096.
	if ((s.totalram >> 32) || (s.totalswap >> 32)) {
		int bitcount = 0;
		while (s.mem_unit < PAGE_SIZE) {
			s.mem_unit <<= 1;
			bitcount++;
		}
		s.totalram >>= bitcount;
		s.freeram >>= bitcount;
		s.sharedram >>= bitcount;
		s.bufferram >>= bitcount;
		s.totalswap >>= bitcount;
		s.freeswap >>= bitcount;
		s.totalhigh >>= bitcount;
		s.freehigh >>= bitcount;
	}
	// Zeroes pad and _f as well, which are never assigned but are copied out with the rest.
	struct compat_sysinfo c = {};
	c.uptime = (s32)s.uptime;
	for (int i = 0; i < 3; i++)
		c.loads[i] = (u32)s.loads[i];
	c.totalram = (u32)s.totalram;
	c.freeram = (u32)s.freeram;
	c.sharedram = (u32)s.sharedram;
	c.bufferram = (u32)s.bufferram;
	c.totalswap = (u32)s.totalswap;
	c.freeswap = (u32)s.freeswap;
	c.procs = s.procs;
	c.totalhigh = (u32)s.totalhigh;
	c.freehigh = (u32)s.freehigh;
	c.mem_unit = s.mem_unit;
	return copy_to_user(info, &c, sizeof(c)) ? -EFAULT : 0;
}
