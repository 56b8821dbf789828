// What a followed system call costs in guest instructions under icount, one run: getppid
// with audit on and one exit rule that never matches (every call, a pid test no task
// passes), against getppid with audit off, from a 64-bit program.
//   python3 tools/qemu-run --image build/image/Image-test --ktest audit_bench
//     --cpu cortex-a76 --smp 1 --icount --timeout 600
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

#include "../fs/tests/exec_bench.h"
#include "../kernel/audit_internal.h"

KTEST_INCBIN(bench_audit_prog, OMBRI_USR_DIR "/seccomp_bench.a64.exec");

namespace {

// An always rule on the exit list for every call, whose pid test (pid 0) no task passes.
int rule_change(int type)
{
	auto *r = static_cast<struct audit_rule_data *>(kzalloc(sizeof(struct audit_rule_data), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->flags = AUDIT_FILTER_EXIT;
	r->action = AUDIT_ALWAYS;
	r->field_count = 1;
	r->fields[0] = AUDIT_PID;
	r->fieldflags[0] = AUDIT_EQUAL;
	r->values[0] = 0;
	for (int i = 0; i < AUDIT_BITMASK_SIZE - 1; i++)
		r->mask[i] = ~0u;
	int err = audit_rule_change(type, 0, r, sizeof(*r));
	kfree(r);
	return err;
}

void followed_getppid(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	const char *path = "/audit_bench.a64";
	u32 enabled = audit_enabled;
	bool ever = audit_ever_enabled;
	audit_enabled = AUDIT_OFF;
	exec_bench::run_counted(path, bench_audit_prog, bench_audit_prog_end, 0, 1);
	u64 plain = exec_bench::per_op(path, bench_audit_prog, bench_audit_prog_end, 0, 20000);

	audit_enabled = AUDIT_ON;
	audit_ever_enabled = true;
	KTEST_EXPECT_EQ(t, rule_change(AUDIT_ADD_RULE), 0);
	exec_bench::run_counted(path, bench_audit_prog, bench_audit_prog_end, 0, 1);
	u64 followed = exec_bench::per_op(path, bench_audit_prog, bench_audit_prog_end, 0, 20000);
	KTEST_EXPECT_EQ(t, rule_change(AUDIT_DEL_RULE), 0);
	audit_enabled = enabled;
	audit_ever_enabled = ever;

	printk("# getppid: %llu instructions with audit off, %llu under one exit rule that never matches\n",
	       (unsigned long long)plain, (unsigned long long)followed);
	printk("bench-row\tgetppid under one unmatched audit exit rule vs audit off\t%llu insns\t%llu insns\t"
	       "%llu.%02llu\n",
	       (unsigned long long)followed, (unsigned long long)plain,
	       (unsigned long long)(followed ? plain / followed : 0),
	       (unsigned long long)(followed ? plain * 100 / followed % 100 : 0));
	KTEST_EXPECT(t, plain > 0 && followed > plain);
}

const struct ktest_case audit_bench_cases[] = {KTEST_CASE(followed_getppid), {}};

} // namespace

KTEST_SUITE(audit_bench, audit_bench_cases);
