// CPU suspend on QEMU: a finisher that returns has failed, and the call says so.
#include <asm/suspend.h>
#include <asm/sysreg.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>

namespace {

int finisher_result;
int returning_finisher(unsigned long arg) { return finisher_result + (int)arg; }

// A finisher that returns has failed: its error, or -EOPNOTSUPP for 0.
void returning_finisher_fails(struct ktest *t)
{
	unsigned long daif = read_sysreg(daif);
	finisher_result = 0;
	KTEST_EXPECT_EQ(t, cpu_suspend(0, returning_finisher), -EOPNOTSUPP);
	finisher_result = -EIO;
	KTEST_EXPECT_EQ(t, cpu_suspend(0, returning_finisher), -EIO);
	KTEST_EXPECT_EQ(t, read_sysreg(daif), daif);
}

const struct ktest_case suspend_cases[] = {
	KTEST_CASE(returning_finisher_fails),
	{},
};

} // namespace

KTEST_SUITE(suspend, suspend_cases);
