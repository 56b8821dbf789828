// The kernel profiler over a text range of the test's own: the option's modes and shifts,
// the per-CPU hit pages and their flush, the "profile" file's words and resets, the CPU
// mask of the timer hits; and the task exit and hand-off chains.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../../fs/tests/vfs_fixture.h"
#include "../profile_internal.h"

#include <asm/irq.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <ombri/extable.h>
#include <ombri/kthread.h>
#include <ombri/notifier.h>
#include <ombri/seq_file.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/task.h>

using vfs_test::captured;
using vfs_test::run_in_task;

namespace {

constexpr unsigned long kText = 0x40000000, kTextSize = 0x10000;
constexpr unsigned long kUser = 0x30000000;

void text_range()
{
	host_kernel_sections.text_start = kText;
	host_kernel_sections.text_end = kText + kTextSize;
}

// The option as the boot passes it (the parser may move through its copy).
std::string option(const char *text)
{
	profile_reset_for_test();
	std::string copy = text;
	return captured([&] { EXPECT_EQ(profile_setup(copy.data()), 1) << "always handled"; });
}

TEST(Profile, OptionModesAndShifts)
{
	run_in_task([] {
		text_range();
		// Sleep profiling needs the scheduler's statistics and says it turned them on.
		std::string first = option("sleep");
		EXPECT_EQ(prof_on, SLEEP_PROFILING);
		EXPECT_EQ(first, "kernel profiling enabled schedstats, disable via kernel.sched_schedstats.\n"
			       "kernel sleep profiling enabled (shift: 0)\n");

		struct {
			const char *text;
			int mode;
			unsigned shift;
			const char *message;
		} cases[] = {
			{"2", CPU_PROFILING, 2, "kernel profiling enabled (shift: 2)\n"},
			{"schedule,1", SCHED_PROFILING, 1, "kernel schedule profiling enabled (shift: 1)\n"},
			{"schedule", SCHED_PROFILING, 0, "kernel schedule profiling enabled (shift: 0)\n"},
			{"kvm,3", KVM_PROFILING, 3, "kernel KVM profiling enabled (shift: 3)\n"},
			{"-4", CPU_PROFILING, 0, "kernel profiling enabled (shift: 0)\n"},
			{"63", CPU_PROFILING, 63, "kernel profiling enabled (shift: 63)\n"},
			{"70", CPU_PROFILING, 63, "kernel profiling enabled (shift: 63)\n"},
			{"sleep,abc", SLEEP_PROFILING, 0, nullptr},
			{"foo", 0, 0, ""},
			{"", 0, 0, ""},
		};
		for (auto &c : cases) {
			std::string log = option(c.text);
			EXPECT_EQ(prof_on, c.mode) << c.text;
			EXPECT_EQ(prof_shift, c.shift) << c.text;
			if (c.message)
				EXPECT_EQ(log, c.message) << c.text;
		}
		// A shift that leaves no slot turns profiling off.
		option("70");
		std::string log = captured([] { EXPECT_EQ(profile_init(), -EINVAL); });
		EXPECT_EQ(log, "profiling shift: 63 too large\n");
		EXPECT_EQ(prof_on, 0);
		// The largest shift that leaves one slot (64 KiB of text: 16).
		option("16");
		EXPECT_EQ(profile_init(), 0);
		EXPECT_EQ(prof_len, 1u);
		option("17");
		EXPECT_EQ(profile_init(), -EINVAL);
		profile_reset_for_test();
	});
}

u64 total()
{
	u64 sum = 0;
	for (unsigned long i = 0; i < prof_len; i++)
		sum += (u64)atomic_read(&prof_buffer[i]);
	return sum;
}

bool page_empty(unsigned int cpu)
{
	struct profile_hit *h = profile_cpu_page(cpu);
	for (unsigned i = 0; i < NR_PROFILE_HIT; i++)
		if (h[i].hits)
			return false;
	return true;
}

void boot_profile(const char *text)
{
	option(text);
	ASSERT_EQ(profile_init(), 0);
	for (unsigned cpu = 0; cpu < 4; cpu++)
		ASSERT_EQ(profile_prepare_cpu(cpu), 0);
}

TEST(Profile, HitPagesFlushWhenFull)
{
	run_in_task([] {
		text_range();
		boot_profile("2");
		EXPECT_EQ(prof_len, kTextSize / 4);
		unsigned cpu = raw_smp_processor_id();
		// 512 distinct slots fit the page; the counters see nothing yet.
		u64 given = 0;
		for (unsigned i = 0; i < 512; i++) {
			profile_hits(CPU_PROFILING, (void *)(kText + 4 * (i * 7 % 16384)), i + 1);
			given += i + 1;
		}
		EXPECT_EQ(total(), 0u);
		EXPECT_FALSE(page_empty(cpu));
		// The 513th slot finds no record: it and all 512 go into the counters.
		profile_hits(CPU_PROFILING, (void *)(kText + 4 * 9999), 5);
		given += 5;
		EXPECT_EQ(total(), given);
		EXPECT_TRUE(page_empty(cpu));
		EXPECT_EQ(atomic_read(&prof_buffer[9999]), 5);
		EXPECT_EQ(atomic_read(&prof_buffer[7]), 2) << "slot 7 had the second batch";
		// Hits of another mode count nothing; a hit past the end lands in the last slot.
		profile_hits(SCHED_PROFILING, (void *)(kText + 8), 3);
		profile_hits(CPU_PROFILING, (void *)(kText + kTextSize + 100), 4);
		profile_hits(CPU_PROFILING, (void *)(kText - 4), 1); // before the text: wraps to the end too
		struct file f = {};
		char buf[8];
		host_user_window(kUser, buf, sizeof(buf));
		loff_t pos = 4 * (1 + (loff_t)prof_len - 1);
		EXPECT_EQ(proc_profile_operations.read(&f, (char __user *)kUser, 8, &pos), 4);
		u32 last;
		memcpy(&last, buf, 4);
		EXPECT_EQ(last, 5u);
		EXPECT_EQ(total(), given + 5);
		profile_reset_for_test();
	});
}

TEST(Profile, FileWordsAndResets)
{
	run_in_task([] {
		text_range();
		boot_profile("2");
		profile_hits(CPU_PROFILING, (void *)(kText + 4 * 3), 9);
		struct file f = {};
		unsigned char buf[16];
		host_user_window(kUser, buf, sizeof(buf));
		auto rd = [&](loff_t pos, size_t n) {
			memset(buf, 0xee, sizeof(buf));
			return proc_profile_operations.read(&f, (char __user *)kUser, n, &pos);
		};
		EXPECT_EQ(rd(0, 4), 4);
		u32 step;
		memcpy(&step, buf, 4);
		EXPECT_EQ(step, 4u) << "the sample step, 1 << shift";
		// Part of the step word: the bytes at 2 and 3, then slot 0's first byte.
		EXPECT_EQ(rd(2, 3), 3);
		EXPECT_EQ(buf[0], 0);
		EXPECT_EQ(buf[1], 0);
		EXPECT_EQ(buf[2], 0);
		EXPECT_EQ(buf[3], 0xee);
		EXPECT_EQ(rd(4 * (1 + 3), 4), 4);
		u32 slot3;
		memcpy(&slot3, buf, 4);
		EXPECT_EQ(slot3, 9u) << "the read flipped the CPU's page into the counters";
		const loff_t size = 4 * (1 + (loff_t)prof_len);
		EXPECT_EQ(rd(size - 4, 8), 4) << "the last word, then the end";
		EXPECT_EQ(rd(size, 4), 0);
		EXPECT_EQ(rd(size + 100, 4), 0);

		EXPECT_EQ(proc_profile_operations.write(&f, (const char __user *)kUser, 4, nullptr), -EINVAL)
			<< "a timer multiplier, which this build refuses";
		EXPECT_EQ(total(), 9u);
		profile_hits(CPU_PROFILING, (void *)(kText + 4 * 5), 2); // still in a page
		EXPECT_EQ(proc_profile_operations.write(&f, (const char __user *)kUser, 5, nullptr), 5);
		EXPECT_EQ(total(), 0u);
		EXPECT_EQ(rd(4 * (1 + 5), 4), 4);
		u32 slot5;
		memcpy(&slot5, buf, 4);
		EXPECT_EQ(slot5, 0u) << "the pages were discarded too";
		profile_reset_for_test();
	});
}

std::string mask_text()
{
	struct seq_file m = {};
	char buf[32] = {};
	m.buf = buf;
	m.size = sizeof(buf);
	prof_cpu_mask_proc_show(&m, nullptr);
	return std::string(buf, m.count);
}

ssize_t write_mask(const char *text)
{
	static char buf[16];
	snprintf(buf, sizeof(buf), "%s", text);
	host_user_window(kUser, buf, sizeof(buf));
	loff_t pos = 0;
	return prof_cpu_mask_proc_fops.write(nullptr, (const char __user *)kUser, strlen(text), &pos);
}

// A tick on CPU 2 that interrupted the kernel at text offset 0x40.
u32 tick_on_cpu2()
{
	vfs_test::run_in_task(
		[] {
			struct pt_regs regs = {};
			regs.pc = kText + 0x40;
			regs.pstate = PSR_MODE_EL1h;
			unsigned long flags;
			local_irq_save(flags);
			struct pt_regs *old = set_irq_regs(&regs);
			profile_tick(CPU_PROFILING);
			set_irq_regs(old);
			local_irq_restore(flags);
		},
		2);
	struct file f = {};
	u32 word = 0;
	host_user_window(kUser, &word, sizeof(word));
	loff_t pos = 4 * (1 + 0x40 / 4);
	EXPECT_EQ(proc_profile_operations.read(&f, (char __user *)kUser, 4, &pos), 4);
	return word;
}

TEST(Profile, CpuMaskOfTimerHits)
{
	text_range();
	run_in_task([] { boot_profile("2"); });
	EXPECT_EQ(mask_text(), "f\n");
	EXPECT_EQ(tick_on_cpu2(), 1u);
	// From user mode a tick counts nothing.
	run_in_task(
		[] {
			struct pt_regs regs = {};
			regs.pc = kText + 0x40;
			regs.pstate = 0; // EL0
			struct pt_regs *old = set_irq_regs(&regs);
			profile_tick(CPU_PROFILING);
			set_irq_regs(old);
		},
		2);
	EXPECT_EQ(write_mask("zz"), -EINVAL);
	EXPECT_EQ(mask_text(), "f\n") << "a bad mask changes nothing";
	EXPECT_EQ(write_mask("b\n"), 2);
	EXPECT_EQ(mask_text(), "b\n");
	EXPECT_EQ(tick_on_cpu2(), 1u) << "CPU 2 is out of the mask";
	EXPECT_EQ(write_mask("4"), 1);
	EXPECT_EQ(tick_on_cpu2(), 2u);
	run_in_task([] { profile_reset_for_test(); });
}

// What a chain's listener saw. Other tasks of the machine exit and are freed on other CPUs
// at the same time, so the list is changed and read under a lock.
struct task_log {
	std::mutex lock;
	std::vector<struct task_struct *> tasks;
	void add(struct task_struct *t)
	{
		std::lock_guard<std::mutex> g(lock);
		tasks.push_back(t);
	}
	long count(struct task_struct *t)
	{
		std::lock_guard<std::mutex> g(lock);
		return std::count(tasks.begin(), tasks.end(), t);
	}
	void clear()
	{
		std::lock_guard<std::mutex> g(lock);
		tasks.clear();
	}
};

struct exit_watch {
	struct notifier_block nb = {};
	task_log seen;
	static int call(struct notifier_block *nb, unsigned long, void *data)
	{
		reinterpret_cast<exit_watch *>(nb)->seen.add((struct task_struct *)data);
		return NOTIFY_OK;
	}
};

struct handoff_watch {
	struct notifier_block nb = {};
	std::atomic<int> answer{NOTIFY_DONE};
	task_log seen;
	static int call(struct notifier_block *nb, unsigned long, void *data)
	{
		auto *w = reinterpret_cast<handoff_watch *>(nb);
		w->seen.add((struct task_struct *)data);
		return w->answer.load();
	}
};

int quit_at_once(void *) { return 0; }

TEST(Profile, ExitAndHandoffChains)
{
	run_in_task([] {
		struct notifier_block bogus = {};
		EXPECT_EQ(profile_event_register((enum profile_type)7, &bogus), -EINVAL);
		EXPECT_EQ(profile_event_unregister((enum profile_type)7, &bogus), -EINVAL);

		exit_watch ew;
		ew.nb.notifier_call = exit_watch::call;
		ASSERT_EQ(profile_event_register(PROFILE_TASK_EXIT, &ew.nb), 0);
		handoff_watch hw;
		hw.nb.notifier_call = handoff_watch::call;
		ASSERT_EQ(task_handoff_register(&hw.nb), 0);

		for (int answer : {NOTIFY_OK, NOTIFY_DONE}) {
			hw.answer = answer;
			ew.seen.clear();
			hw.seen.clear();
			struct task_struct *t = kthread_create(quit_at_once, nullptr, "exiting");
			ASSERT_FALSE(IS_ERR(t));
			get_task_struct(t);
			wake_up_process(t);
			kthread_stop(t);
			// Other tasks of the machine may come and go meanwhile: ours is seen once.
			EXPECT_EQ(ew.seen.count(t), 1) << "once, the task itself";
			pid_t pid = t->pid;
			put_task_struct(t);
			// The reaper's reference goes after a grace period, once it has run (on a loaded
			// host, many rounds later: the bound is time, not rounds).
			auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
			while (!hw.seen.count(t) && std::chrono::steady_clock::now() < end) {
				rcu_barrier();
				yield();
			}
			ASSERT_EQ(hw.seen.count(t), 1) << answer;
			if (answer == NOTIFY_OK) {
				// Taken over: still allocated (the sanitizer would catch a read of freed memory).
				EXPECT_EQ(t->pid, pid);
				free_task(t);
			}
		}
		EXPECT_EQ(task_handoff_unregister(&hw.nb), 0);
		EXPECT_EQ(profile_event_unregister(PROFILE_TASK_EXIT, &ew.nb), 0);
	});
}

} // namespace
