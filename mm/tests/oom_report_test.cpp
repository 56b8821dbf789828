// The memory report printed before the foreground-kill panic ends with the memory-report
// chain, as every out-of-memory report does, so that what other subsystems hold is in it.
#include <gtest/gtest.h>

#include "page_alloc_fixture.h"
#include <ombri/notifier.h>
#include <ombri/oom.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>

using namespace page_alloc_test;

namespace {

TEST(OomReport, TheForegroundKillReportRunsTheMemoryReportChain)
{
	host_mm_init(kBase, 16 << 20);
	static struct notifier_block nb = {};
	nb.notifier_call = [](struct notifier_block *, unsigned long, void *) {
		pr_info("oom test: the chain's own report\n");
		return 0;
	};
	ASSERT_EQ(atomic_notifier_chain_register(&mem_report_chain, &nb), 0);
	ASSERT_NE(current->signal, nullptr);
	ASSERT_EQ(current->signal->oom_score_adj, 0);
	EXPECT_DEATH(
		{
			sysctl_panic_on_foreground_kill = 1;
			oom_fg_kill_check(current);
		},
		"oom test: the chain's own report");
	atomic_notifier_chain_unregister(&mem_report_chain, &nb);
}

} // namespace
