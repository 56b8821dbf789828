// The profiler on the machine, booted with "profile=2": /proc/profile's size and step
// word from the linker's text bounds, a routine that spins on CPU 2 for a second gathering
// more hits than any other, and the CPU mask keeping CPU 2's ticks out. The counters are
// printed ("# profile-word INDEX VALUE" for every non-zero word after the step) so that
// tools/profile-check can hand a copy of the file to readprofile.
#include <asm/boot.h>
#include <asm/sections.h>
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/profile.h>
#include <ombri/sched.h>
#include <ombri/timekeeping.h>
#include <ombri/vmalloc.h>

#include "../../fs/tests/kernel_mount.h"

// Spins for ns nanoseconds with interrupts on; the clock is read seldom, so nearly every
// tick lands in this routine's own loop.
extern "C" noinline void ktest_profile_spin(u64 ns)
{
	u64 end = ktime_get_ns() + ns;
	while (ktime_get_ns() < end) {
		for (int i = 0; i < 20000; i++)
			__asm__ __volatile__("" ::: "memory");
	}
}

namespace {

constexpr u64 kSecond = 1000000000ull;

struct profile_copy {
	u32 *words = nullptr;
	size_t bytes = 0;
	~profile_copy() { vfree(words); }
};

// The whole of /proc/profile, read in pieces.
long read_profile(profile_copy *out)
{
	kernel_mount proc("proc");
	if (!proc.mnt)
		return -ENODEV;
	struct file *f = file_open_root(proc.mnt->mnt_root, proc.mnt, "profile", O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	size_t size = (size_t)i_size_read(file_inode(f));
	vfree(out->words);
	out->words = (u32 *)vmalloc(size + 4096);
	long err = out->words ? 0 : -ENOMEM;
	loff_t pos = 0;
	while (!err) {
		ssize_t n = kernel_read(f, (char *)out->words + pos, 65536, &pos);
		if (n < 0)
			err = n;
		if (n <= 0)
			break;
	}
	out->bytes = (size_t)pos;
	fput(f);
	return err;
}

long write_file(const char *path, const char *text, size_t len)
{
	kernel_mount proc("proc");
	if (!proc.mnt)
		return -ENODEV;
	return proc.write(path, text, len);
}

struct spin_job {
	u64 ns;
	struct completion done;
};

int spinner(void *arg)
{
	auto *job = (struct spin_job *)arg;
	ktest_profile_spin(job->ns);
	complete(&job->done);
	// Stay until stopped: a thread stopped before it ran would skip its function.
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// A second of spinning on CPU 2, from a task bound there.
void spin_on_cpu2()
{
	struct spin_job job;
	job.ns = kSecond;
	init_completion(&job.done);
	struct task_struct *t = kthread_create_on_cpu(spinner, &job, 2, "profspin/%u");
	if (IS_ERR(t))
		return;
	wake_up_process(t);
	wait_for_completion(&job.done);
	kthread_stop(t);
}

// Hits of the routine that holds addr, and the most any other routine got.
void routine_hits(const profile_copy &p, unsigned long routine, u64 *mine, u64 *best_other)
{
	const unsigned long text = (unsigned long)_stext;
	*mine = *best_other = 0;
	unsigned long cur_start = 0;
	u64 cur = 0;
	size_t n = p.bytes / 4;
	for (size_t i = 1; i <= n; i++) {
		unsigned long start = 0;
		if (i < n) {
			if (!p.words[i])
				continue;
			unsigned long size, off;
			unsigned long addr = text + (i - 1) * 4;
			start = kallsyms_lookup_size_offset(addr, &size, &off) ? addr - off : addr;
		}
		if (start != cur_start || i == n) {
			if (cur_start == routine)
				*mine = cur;
			else if (cur > *best_other)
				*best_other = cur;
			cur_start = start;
			cur = 0;
		}
		if (i < n)
			cur += p.words[i];
	}
}

bool expect_off() { return ktest_param_ull("ktest.profile_off", 0) != 0; }

void profile_file(struct ktest *t)
{
	if (expect_off()) {
		// Booted with an option that leaves profiling off: no counters, no file.
		KTEST_EXPECT_EQ(t, prof_on, 0);
		kernel_mount proc("proc");
		KTEST_EXPECT(t, proc.mnt != nullptr);
		if (proc.mnt) {
			struct file *f = file_open_root(proc.mnt->mnt_root, proc.mnt, "profile", O_RDONLY, 0);
			KTEST_EXPECT_EQ(t, PTR_ERR(f), -ENOENT);
			if (!IS_ERR(f))
				fput(f);
		}
		return;
	}
	KTEST_EXPECT_EQ(t, prof_on, 1);
	profile_copy p;
	KTEST_EXPECT_EQ(t, read_profile(&p), 0);
	const size_t want = (1 + ((unsigned long)_etext - (unsigned long)_stext) / 4) * 4;
	KTEST_EXPECT_EQ(t, p.bytes, want);
	KTEST_EXPECT(t, p.words && p.words[0] == 4);
}

void spin_gets_the_hits(struct ktest *t)
{
	if (expect_off()) {
		ktest_skip(t, "profiling is off");
		return;
	}
	// A loaded host can hold the spinning CPU and take its ticks while the others go on:
	// a second of spinning that did not lead is measured again, up to three times.
	profile_copy p;
	u64 mine = 0, other = 0;
	for (int round = 0; round < 3; round++) {
		KTEST_EXPECT_EQ(t, write_file("profile", "reset", 5), 5);
		spin_on_cpu2();
		KTEST_EXPECT_EQ(t, read_profile(&p), 0);
		if (!p.words)
			return;
		routine_hits(p, (unsigned long)ktest_profile_spin, &mine, &other);
		pr_info("# profile: ktest_profile_spin %llu hits, next routine %llu\n", (unsigned long long)mine,
			(unsigned long long)other);
		if (mine > other)
			break;
	}
	KTEST_EXPECT(t, mine > other);
	// The copy for readprofile: the step word's size and every non-zero counter.
	u64 total = 0;
	pr_info("# profile-size %zu\n", p.bytes);
	for (size_t i = 1; i < p.bytes / 4; i++) {
		if (!p.words[i])
			continue;
		total += p.words[i];
		pr_info("# profile-word %zu %u\n", i, p.words[i]);
	}
	pr_info("# profile-total %llu\n", (unsigned long long)total);
}

void mask_keeps_cpu2_out(struct ktest *t)
{
	if (expect_off()) {
		ktest_skip(t, "profiling is off");
		return;
	}
	KTEST_EXPECT_EQ(t, write_file("irq/prof_cpu_mask", "b\n", 2), 2);
	KTEST_EXPECT_EQ(t, write_file("profile", "reset", 5), 5);
	spin_on_cpu2();
	profile_copy p;
	KTEST_EXPECT_EQ(t, read_profile(&p), 0);
	if (p.words) {
		u64 mine, other;
		routine_hits(p, (unsigned long)ktest_profile_spin, &mine, &other);
		KTEST_EXPECT_EQ(t, mine, 0ull);
	}
	KTEST_EXPECT_EQ(t, write_file("irq/prof_cpu_mask", "f\n", 2), 2);
}

struct ktest_case profile_cases[] = {
	KTEST_CASE(profile_file),
	KTEST_CASE(spin_gets_the_hits),
	KTEST_CASE(mask_keeps_cpu2_out),
	{},
};

} // namespace

KTEST_SUITE(profile, profile_cases);
