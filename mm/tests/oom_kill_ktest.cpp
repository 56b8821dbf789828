// The out-of-memory killer on the real processor: a program that touches more anonymous
// memory than the machine has (usr/oom_hog.c) dies of SIGKILL, once with its score
// adjustment at 0 (a first-pass victim: no report) and once at -500 (the report, its task
// table row and the summary). The reaper empties its address space; the QEMU test reads the
// kill and reaper lines the console shows.
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/vmstat.h>

#include "../../fs/tests/exec_program.h"

KTEST_INCBIN(oom_hog_a64, OMBRI_USR_DIR "/oom_hog.a64.exec");

namespace {

short hog_adj;

void set_adj(struct exec_program::run *r) { current->signal->oom_score_adj = hog_adj; }

unsigned long oom_kills()
{
	unsigned long v[NR_VM_EVENT_ITEMS];
	all_vm_events(v);
	return v[OOM_KILL];
}

void hog_with_adj(struct ktest *t, short adj)
{
	hog_adj = adj;
	unsigned long kills = oom_kills();
	if (exec_program::install("/oom_hog", oom_hog_a64, (size_t)(oom_hog_a64_end - oom_hog_a64))) {
		KTEST_EXPECT(t, false);
		return;
	}
	const char *argv[] = {"/oom_hog", nullptr};
	exec_program::run r = {};
	r.path = "/oom_hog";
	r.argv = argv;
	r.prepare = set_adj;
	KTEST_EXPECT(t, exec_program::execute(&r));
	KTEST_EXPECT(t, r.killed_by(SIGKILL));
	KTEST_EXPECT_EQ(t, oom_kills(), kills + 1);
	pr_info("# oom_kill: hog with adj %d killed after %lld MiB, oom_kill now %lu\n", adj, (long long)r.slot(0),
		oom_kills());
}

void first_pass_victim(struct ktest *t) { hog_with_adj(t, 0); }
void second_pass_victim(struct ktest *t) { hog_with_adj(t, -500); }

const struct ktest_case oom_kill_cases[] = {
	KTEST_CASE(first_pass_victim),
	KTEST_CASE(second_pass_victim),
	{},
};

} // namespace

KTEST_SUITE(oom_kill, oom_kill_cases);
