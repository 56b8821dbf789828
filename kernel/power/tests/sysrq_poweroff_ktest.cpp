// SysRq 'o' through /proc/sysrq-trigger: the key is taken whatever the enable mask (the
// trigger file is root's), and its work powers the machine off, which ends the run; the
// runner looks for the action's line and the shutdown.
#include "../../../fs/tests/kernel_mount.h"

#include <ombri/delay.h>
#include <ombri/ktest.h>

namespace {

void power_off_by_sysrq(struct ktest *t)
{
	kernel_mount proc("proc");
	KTEST_EXPECT(t, proc.mnt != NULL);
	if (!proc.mnt)
		return;
	KTEST_EXPECT_EQ(t, proc.write("sysrq-trigger", "o", 1), 1);
	// The work item does not come back; give it time before the case would report.
	for (int i = 0; i < 100; i++)
		msleep(100);
	ktest_fail(t, __FILE__, __LINE__, "still running 10 s after SysRq 'o'");
}

struct ktest_case sysrq_poweroff_cases[] = {
	KTEST_CASE(power_off_by_sysrq),
	{},
};

} // namespace

KTEST_SUITE(sysrq_poweroff, sysrq_poweroff_cases);
