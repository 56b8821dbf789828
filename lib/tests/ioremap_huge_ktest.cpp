// The huge-mapping switches after boot: on by default, off with "nohugeiomap"
// (the runner passes ktest.nohugeiomap=1 then).
#include <ombri/ktest.h>

extern "C" int huge_iomap_pud_ok, huge_iomap_pmd_ok;

namespace {
void switches_follow_the_command_line(struct ktest *t)
{
	int want = ktest_param_ull("ktest.nohugeiomap", 0) ? 0 : 1;
	KTEST_EXPECT_EQ(t, huge_iomap_pud_ok, want);
	KTEST_EXPECT_EQ(t, huge_iomap_pmd_ok, want);
}
const struct ktest_case cases[] = {KTEST_CASE(switches_follow_the_command_line), {}};
} // namespace

KTEST_SUITE(hugeiomap, cases);
