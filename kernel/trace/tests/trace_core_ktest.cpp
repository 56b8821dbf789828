// The console dump of the trace buffer on a panic: records written before a BUG come out
// between the two rules, consumed, with their context columns.
#include <ombri/bug.h>
#include <ombri/ktest.h>
#include <ombri/trace.h>

namespace {

void records_then_bug(struct ktest *t)
{
	KTEST_EXPECT(t, trace_core_ready);
	KTEST_EXPECT_EQ(t, __trace_puts(_THIS_IP_, "dump-one", 8), 8);
	KTEST_EXPECT_EQ(t, __trace_puts(_THIS_IP_, "dump-two\n", 9), 9);
	BUG();
}

void empty_then_bug(struct ktest *t)
{
	KTEST_EXPECT(t, trace_core_ready);
	BUG();
}

const struct ktest_case records_cases[] = {KTEST_CASE(records_then_bug), {}};
const struct ktest_case empty_cases[] = {KTEST_CASE(empty_then_bug), {}};

} // namespace

KTEST_SUITE(trace_dump_panic, records_cases);
KTEST_SUITE(trace_dump_empty_panic, empty_cases);
