// The memory report printed before the foreground-kill panic ends with the memory-report
// chain, as every out-of-memory report does, so that what other subsystems hold is in it.
#include <gtest/gtest.h>

#include "page_alloc_fixture.h"
#include <ombri/notifier.h>
#include <ombri/oom.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>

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
	ASSERT_EQ(show_mem_notifier_register(&nb), 0);
	ASSERT_NE(current->signal, nullptr);
	ASSERT_EQ(current->signal->oom_score_adj, 0);
	EXPECT_DEATH(
		{
			// The check is the low-memory killer daemon's, known by its name.
			memset(current->comm, 0, sizeof(current->comm));
			memcpy(current->comm, "lmkd", 4);
			panic_on_adj_zero = 1;
			check_panic_on_foreground_kill(current);
		},
		"oom test: the chain's own report");
	show_mem_notifier_unregister(&nb);
}

} // namespace
