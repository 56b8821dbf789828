// The cpu and cpuacct controllers on a legacy hierarchy from a real program
// (usr/cpuacct_legacy.c, whose 32-bit form is its second spinner): per-CPU charging, user
// and system time apart, "cpuacct.stat" in hundredths of a second, and the clamp files.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/cpuacct_legacy_slots.h"

KTEST_INCBIN(cpuacct_legacy_a64, OMBRI_USR_DIR "/cpuacct_legacy.a64.exec");
KTEST_INCBIN(cpuacct_legacy_a32, OMBRI_USR_DIR "/cpuacct_legacy.a32.exec");

namespace {

exec_program::results last;

void accounting_on_a_legacy_hierarchy(struct ktest *t)
{
	int installed = exec_program::install("/cpuacct_legacy.a32", cpuacct_legacy_a32,
					      (size_t)(cpuacct_legacy_a32_end - cpuacct_legacy_a32));
	KTEST_EXPECT_EQ(t, installed, 0);
	if (installed)
		return;
	int status = exec_program::run_image(&last, "/cpuacct_legacy.a64", cpuacct_legacy_a64, cpuacct_legacy_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(CA_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{CA_MOUNT, 0},	       {CA_MKDIR, 4},	       {CA_PERCPU_ONLY, 1}, {CA_STAT_FORM, 1},
		{CA_A32_STATUS, 0},    {CA_ROOT_NONE, 5},      {CA_FILES, 3},	    {CA_SET, 1},
		{CA_BAD_RANGE, -ERANGE}, {CA_BAD_WORD, -EINVAL}, {CA_BAD_USAGE, -EINVAL}, {CA_CLEAN, 1},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);
	pr_info("cpuacct_legacy: CPU 2 grew by %lld ns; spinner user %lld sys %lld ns, stat %lld/%lld; reader user %lld "
		"sys %lld; 32-bit user %lld sys %lld\n",
		(long long)last.slot(CA_PERCPU_GROWTH), (long long)last.slot(CA_USER), (long long)last.slot(CA_USER_SYS),
		(long long)last.slot(CA_STAT_USER), (long long)last.slot(CA_STAT_SYSTEM),
		(long long)last.slot(CA_KERNEL_USER), (long long)last.slot(CA_KERNEL_SYS),
		(long long)last.slot(CA_A32_USER), (long long)last.slot(CA_A32_SYS));
	pr_info("cpuacct_legacy: usage_percpu before %lld %lld %lld %lld, after %lld %lld %lld %lld\n",
		(long long)last.slot(CA_BEFORE), (long long)last.slot(CA_BEFORE + 1), (long long)last.slot(CA_BEFORE + 2),
		(long long)last.slot(CA_BEFORE + 3), (long long)last.slot(CA_AFTER), (long long)last.slot(CA_AFTER + 1),
		(long long)last.slot(CA_AFTER + 2), (long long)last.slot(CA_AFTER + 3));
	// A second of spinning on CPU 2, less what a host that stalls the guest takes away.
	KTEST_EXPECT(t, last.slot(CA_PERCPU_GROWTH) >= 500000000LL);
	// User time dominates a spinner, system time a reader of /dev/zero; the 32-bit one too.
	KTEST_EXPECT(t, last.slot(CA_USER) > 4 * last.slot(CA_USER_SYS));
	KTEST_EXPECT(t, last.slot(CA_KERNEL_SYS) > 4 * last.slot(CA_KERNEL_USER));
	KTEST_EXPECT(t, last.slot(CA_A32_USER) > 4 * last.slot(CA_A32_SYS));
	// Hundredths of a second: about a hundred per spinning second. The file samples ticks,
	// which a host that stalls the guest loses, so it is held to the run time the guest
	// measured: never above it, and not below a quarter of it (a unit ten times off fails).
	s64 hundredths = last.slot(CA_USER) / 10000000;
	KTEST_EXPECT(t, last.slot(CA_STAT_USER) <= hundredths + 5);
	KTEST_EXPECT(t, last.slot(CA_STAT_USER) * 4 >= hundredths && hundredths >= 25);
	KTEST_EXPECT(t, last.slot(CA_STAT_SYSTEM) < last.slot(CA_STAT_USER));
}

const struct ktest_case cpuacct_legacy_cases[] = {
	KTEST_CASE(accounting_on_a_legacy_hierarchy),
	{},
};

} // namespace

KTEST_SUITE(cpuacct_legacy, cpuacct_legacy_cases);
