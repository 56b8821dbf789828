// The RCU reader/writer switch, on a grace-period flavour whose callbacks wait until the
// test ends their grace period: which state each writer step leaves, when a writer waits,
// and that readers stay off the fast path until the last exit's grace period is over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ombri/panic.h>
#include <ombri/rcu_sync.h>

namespace {

int syncs;
std::vector<struct rcu_head *> pending;

void test_sync(void) { syncs++; }
void test_call(struct rcu_head *head, rcu_callback_t func)
{
	head->func = func;
	pending.push_back(head);
}
// Ends the grace period of every callback queued so far; those they queue wait for the next.
void end_gp(void)
{
	std::vector<struct rcu_head *> now = pending;
	pending.clear();
	for (struct rcu_head *head : now)
		head->func(head);
}
void test_wait(void)
{
	while (!pending.empty())
		end_gp();
}
const struct rcu_sync_gp_ops test_gp = {test_sync, test_call, test_wait};

enum op { ENTER, ENTER_START, EXIT, GP_ENDS, DTOR };

struct step {
	op what;
	int state;      // gp_state after it
	int syncs;      // synchronous grace periods waited for so far
	size_t pending; // callbacks waiting for a grace period
};

struct sync_case {
	const char *name;
	std::vector<step> steps;
};

const sync_case cases[] = {
	{"enter waits once, the last exit goes idle a grace period later",
	 {{ENTER, GP_PASSED, 1, 0}, {ENTER, GP_PASSED, 1, 0}, {EXIT, GP_PASSED, 1, 0}, {EXIT, GP_EXIT, 1, 1},
	  {GP_ENDS, GP_IDLE, 1, 0}}},
	{"a quick re-entry keeps the switch on without a new wait",
	 {{ENTER, GP_PASSED, 1, 0}, {EXIT, GP_EXIT, 1, 1}, {ENTER, GP_EXIT, 1, 1}, {GP_ENDS, GP_PASSED, 1, 0},
	  {EXIT, GP_EXIT, 1, 1}, {GP_ENDS, GP_IDLE, 1, 0}}},
	{"an exit during the exit's grace period replays it once",
	 {{ENTER, GP_PASSED, 1, 0}, {EXIT, GP_EXIT, 1, 1}, {ENTER, GP_EXIT, 1, 1}, {EXIT, GP_REPLAY, 1, 1},
	  {ENTER, GP_REPLAY, 1, 1}, {EXIT, GP_REPLAY, 1, 1}, {GP_ENDS, GP_EXIT, 1, 1}, {GP_ENDS, GP_IDLE, 1, 0}}},
	{"a switch entered before any reader needs no wait",
	 {{ENTER_START, GP_PASSED, 0, 0}, {EXIT, GP_EXIT, 0, 1}, {GP_ENDS, GP_IDLE, 0, 0}, {ENTER, GP_PASSED, 1, 0}}},
	{"teardown waits out a replay",
	 {{ENTER, GP_PASSED, 1, 0}, {EXIT, GP_EXIT, 1, 1}, {ENTER, GP_EXIT, 1, 1}, {EXIT, GP_REPLAY, 1, 1},
	  {DTOR, GP_IDLE, 1, 0}}},
};

TEST(RcuSync, WriterStepsAndGracePeriods)
{
	const struct rcu_sync_gp_ops *saved = rcu_sync_gp;
	rcu_sync_gp = &test_gp;
	for (const sync_case &c : cases) {
		SCOPED_TRACE(c.name);
		syncs = 0;
		pending.clear();
		int warnings = atomic_read(&warn_count);
		struct rcu_sync rs;
		rcu_sync_init(&rs);
		EXPECT_TRUE(rcu_sync_is_idle(&rs));
		int n = 0;
		for (const step &s : c.steps) {
			SCOPED_TRACE(n++);
			switch (s.what) {
			case ENTER: rcu_sync_enter(&rs); break;
			case ENTER_START: rcu_sync_enter_start(&rs); break;
			case EXIT: rcu_sync_exit(&rs); break;
			case GP_ENDS: end_gp(); break;
			case DTOR: rcu_sync_dtor(&rs); break;
			}
			EXPECT_EQ(rs.gp_state, s.state);
			EXPECT_EQ(syncs, s.syncs);
			EXPECT_EQ(pending.size(), s.pending);
			// Readers take the fast path only once the switch is idle again.
			EXPECT_EQ(rcu_sync_is_idle(&rs), s.state == GP_IDLE);
		}
		EXPECT_EQ(atomic_read(&warn_count), warnings);
	}
	rcu_sync_gp = saved;
}

TEST(RcuSync, UnbalancedExitWarns)
{
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	int warnings = atomic_read(&warn_count);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	EXPECT_EQ(atomic_read(&warn_count), warnings);
	// The exit's grace period is over for the boot task alone; its callback runs here.
	rcu_barrier();
	EXPECT_TRUE(rcu_sync_is_idle(&rs)) << "early grace periods end at once";
	rcu_sync_exit(&rs);
	EXPECT_GT(atomic_read(&warn_count), warnings);
}

} // namespace
