// Kernel parameters of built-in code set from the command line: "spurious.irqfixup=N" and
// "spurious.noirqdebug" (the runner says what it passed in ktest.irqfixup).
#include <ombri/ktest.h>

extern "C" {
extern bool noirqdebug;
extern int irqfixup;
}

namespace {
void module_style_words_reach_their_parameters(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, irqfixup, ktest_param_ull("ktest.irqfixup", 0));
	KTEST_EXPECT_EQ(t, noirqdebug, ktest_param_ull("ktest.noirqdebug", 0));
}
const struct ktest_case cases[] = {KTEST_CASE(module_style_words_reach_their_parameters), {}};
} // namespace

KTEST_SUITE(irq_params, cases);
