// The scheduler's debug files on the real machine: "sched_debug" with a block per CPU the
// machine brought up, a task's "sched" file, and the domain directory with its limit.
#include "../../../fs/tests/kernel_mount.h"
#include "../../../fs/tests/text_contains.h"

#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

namespace {

// Reads the whole file once into one buffer, then searches that text for the header, the settings
// and two headings for each online CPU.
void sched_debug_has_a_block_per_online_cpu(struct ktest *t)
{
	kernel_mount p("proc");
	KTEST_EXPECT(t, p.mnt);
	if (!p.mnt)
		return;
	constexpr size_t SIZE = 256 * 1024;
	char *buf = static_cast<char *>(vmalloc(SIZE));
	KTEST_EXPECT(t, p.read("sched_debug", buf, SIZE) > 0);
	// The 28 characters stop after the comma and space, so whatever follows the version on that
	// line is not compared.
	KTEST_EXPECT(t, !strncmp(buf, "Sched Debug Version: v0.11, ", 28));
	KTEST_EXPECT(t, text_contains(buf, "\nsysctl_sched\n"));
	unsigned int cpu, blocks = 0;
	for_each_online_cpu(cpu) {
		char want[32];
		// The newlines on both sides make the match a whole line: "cpu#1" cannot be found inside
		// "cpu#10".
		snprintf(want, sizeof(want), "\ncpu#%u\n", cpu);
		KTEST_EXPECT(t, text_contains(buf, want));
		snprintf(want, sizeof(want), "\ncfs_rq[%u]:\n", cpu);
		KTEST_EXPECT(t, text_contains(buf, want));
		blocks++;
	}
	// Counts passes of the loop, not headings found, so this pins the machine to four online CPUs.
	KTEST_EXPECT_EQ(t, blocks, 4U);
	KTEST_EXPECT(t, text_contains(buf, "\nrunnable tasks:\n"));
	vfree(buf);
}

void a_task_file_and_the_domain_directory(struct ktest *t)
{
	kernel_mount p("proc");
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_EXPECT(t, p.read("self/sched", buf, 16384) > 0);
	char head[64];
	// The prefix ends before the thread count, which may therefore be any number.
	snprintf(head, sizeof(head), "%s (%d, #threads: ", current->comm, current->pid);
	KTEST_EXPECT(t, !strncmp(buf, head, strlen(head)));
	KTEST_EXPECT(t, text_contains(buf, "\nnr_switches    "));
	// One cluster of four: the level is the cores' one.
	KTEST_EXPECT(t, p.read("sys/kernel/sched_domain/cpu0/domain0/name", buf, 16384) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "MC\n"));
	KTEST_EXPECT(t, p.read("sys/kernel/sched_domain/cpu3/domain0/imbalance_pct", buf, 16384) > 0);
	// The next read reuses buf, so the limit is copied out to compare after the refused write.
	char saved[16];
	snprintf(saved, sizeof(saved), "%s", buf);
	KTEST_EXPECT_EQ(t, p.write("sys/kernel/sched_domain/cpu3/domain0/imbalance_pct", "99", 2), -EINVAL);
	KTEST_EXPECT(t, p.read("sys/kernel/sched_domain/cpu3/domain0/imbalance_pct", buf, 16384) > 0);
	KTEST_EXPECT(t, !strcmp(buf, saved));
	kfree(buf);
}

// The cases can run in either order: each has its own mount and buffer, and the one write is
// expected to change nothing.
const struct ktest_case sched_debug_cases[] = {
	KTEST_CASE(sched_debug_has_a_block_per_online_cpu),
	KTEST_CASE(a_task_file_and_the_domain_directory),
	{},
};

} // namespace

KTEST_SUITE(sched_debug, sched_debug_cases);
