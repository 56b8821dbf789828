// The interrupt core driven through a test chip that records every operation the core
// calls, in order.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"

#include <asm/host.h>
#include <asm/irq.h>
#include "../internals.h"
#include "irq_machine.h"
#include <ombri/percpu.h>
#include <ombri/kthread.h>
#include <ombri/radix-tree.h>
#include <ombri/softirq.h>
#include <ombri/timer.h>
#include <ombri/hrtimer.h>
#include <ombri/timekeeping.h>

namespace {

using console_text::without_prefixes;

// Tests one interrupt line at a time through a fake chip whose callbacks append their names to
// chip_log, so a single string comparison checks which operations ran and in what order. The
// IrqCore fixture allocates a fresh line for each test, use() gives it the chip and a flow
// handler, request_irq() adds handlers, and fire() delivers an interrupt. The *_result variables
// decide what the chip answers, and handled_calls counts handler runs. Tests free their actions
// before TearDown() releases the descriptor. Spurious builds on the fixture to feed the core long
// runs of unclaimed interrupts.
std::string chip_log;
int set_type_result;
int retrigger_result;
int set_wake_result;

void log_op(const char *op)
{
	// The separator goes only between entries, so an empty log stays "" and two operations read
	// "mask,ack".
	if (!chip_log.empty())
		chip_log += ",";
	chip_log += op;
}

void t_mask(struct irq_data *) { log_op("mask"); }
void t_unmask(struct irq_data *) { log_op("unmask"); }
void t_ack(struct irq_data *) { log_op("ack"); }
void t_eoi(struct irq_data *) { log_op("eoi"); }
int t_set_type(struct irq_data *, unsigned int type)
{
	// The trigger value is part of the entry, so a test can tell level high ("type4") from rising
	// edge ("type1").
	log_op(("type" + std::to_string(type)).c_str());
	return set_type_result;
}
// A nonzero answer means the hardware raises the line again. Zero makes the core fall back to
// resending the interrupt from its tasklet. The fake never delivers anything itself, so a
// successful retrigger leaves handled_calls unchanged.
int t_retrigger(struct irq_data *)
{
	log_op("retrigger");
	return retrigger_result;
}
int t_set_wake(struct irq_data *, unsigned int on)
{
	log_op(on ? "wake1" : "wake0");
	return set_wake_result;
}

// Each fixture works on its own copy, so chip flags set by one test do not reach the next.
struct irq_chip test_chip_template = {
	.name = "test",
	.irq_ack = t_ack,
	.irq_mask = t_mask,
	.irq_unmask = t_unmask,
	.irq_eoi = t_eoi,
	.irq_retrigger = t_retrigger,
	.irq_set_type = t_set_type,
	.irq_set_wake = t_set_wake,
};

std::atomic<int> handled_calls;
irqreturn_t h_handled(int, void *)
{
	handled_calls++;
	return IRQ_HANDLED;
}
irqreturn_t h_none(int, void *) { return IRQ_NONE; }
irqreturn_t h_wake(int, void *) { return IRQ_WAKE_THREAD; }
// The value 4 lies outside the answers a handler may give, which makes the core report a bogus
// return value.
irqreturn_t h_bogus(int, void *) { return (irqreturn_t)4; }

// An interrupt as the exception entry delivers it: interrupts masked, in interrupt context.
void fire(unsigned int irq)
{
	local_irq_disable();
	irq_enter();
	EXPECT_EQ(generic_handle_irq(irq), 0);
	// Leaving interrupt context runs pending softirqs, among them the resend tasklet, so a
	// software replay has already happened when fire() returns.
	irq_exit();
	local_irq_enable();
}

struct IrqCore : testing::Test {
	struct irq_chip chip = test_chip_template;
	unsigned int irq = 0;

	void SetUp() override
	{
		chip_log.clear();
		set_type_result = 0;
		// By default the chip claims it can retrigger. Tests set this to 0 to reach the software
		// resend.
		retrigger_result = 1;
		set_wake_result = 0;
		handled_calls = 0;
		// The search starts at 1, so the tests never work on interrupt 0.
		int n = irq_alloc_desc_from(1, 0);
		ASSERT_GT(n, 0);
		irq = (unsigned int)n;
	}
	void TearDown() override { irq_free_desc(irq); }

	struct irq_desc *desc() { return irq_to_desc(irq); }
	// The core keeps a pointer to the fixture's chip, so flags changed after this call still take
	// effect. The log is cleared so that installing the handler leaves no entries in front of
	// those a test expects.
	void use(irq_flow_handler_t flow)
	{
		irq_set_chip_and_handler(irq, &chip, flow);
		chip_log.clear();
	}
	bool disabled() { return irqd_irq_disabled(&desc()->irq_data); }
	bool masked() { return irqd_irq_masked(&desc()->irq_data); }
	// Returns the operations since the last call and empties the log, so consecutive checks each
	// see only their own step.
	std::string take_log()
	{
		std::string s = chip_log;
		chip_log.clear();
		return s;
	}
};

// The descriptor table is a radix tree, whose node cache boot sets up before interrupts.
struct RadixTreeSetUp : testing::Environment {
	void SetUp() override { irq_test::machine_up(); }
};
// The pointer itself is not needed; initialising it registers the environment before main() starts
// the tests. The test framework owns and deletes the object.
testing::Environment *const radix_env = testing::AddGlobalTestEnvironment(new RadixTreeSetUp);

// Runs first: the boot line reports the table before anything was allocated.
TEST(IrqBoot, EarlyInitReportsTheTable)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(early_irq_init(), 0);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("NR_IRQS: 64, nr_irqs: 64, preallocated irqs: 0\n"), std::string::npos) << out;
	EXPECT_EQ(irq_to_desc(0), nullptr);
}

// Covers the number allocator: blocks do not overlap, bad ranges are refused, a new descriptor
// starts out inert, and freed numbers can be handed out again.
TEST(IrqDescs, AllocationRules)
{
	int a = irq_alloc_descs(-1, 100, 4, 0);
	int b = irq_alloc_descs(-1, 100, 4, 0);
	ASSERT_GE(a, 100);
	ASSERT_GE(b, 100);
	// Either block may come first, so both orders are accepted as long as the two runs of four do
	// not overlap.
	EXPECT_TRUE(b >= a + 4 || a >= b + 4);
	int before = nr_irqs;
	// Asking for a number already taken must fail without growing the table, hence the comparison
	// of nr_irqs.
	EXPECT_EQ(irq_alloc_desc_at((unsigned int)a, 0), -EEXIST);
	EXPECT_EQ(nr_irqs, before);
	EXPECT_EQ(irq_alloc_descs(-1, 0, 0, 0), -EINVAL);
	// The wanted number 5 lies below the search start 6, so the request contradicts itself.
	EXPECT_EQ(irq_alloc_descs(5, 6, 1, 0), -EINVAL);
	// Four numbers from SIZE - 3 would end at SIZE, one past the last valid bit SIZE - 1.
	EXPECT_EQ(irq_alloc_descs(-1, IRQ_DESC_BITMAP_SIZE - 3, 4, 0), -ENOMEM);

	struct irq_desc *desc = irq_to_desc((unsigned int)a);
	ASSERT_NE(desc, nullptr);
	EXPECT_EQ(desc->irq_data.chip, &no_irq_chip);
	EXPECT_EQ(desc->handle_irq, handle_bad_irq);
	// A new line already counts as disabled once, so its first start has to bring the depth to 0.
	EXPECT_EQ(desc->depth, 1U);
	EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data));

	irq_free_descs((unsigned int)a, 4);
	EXPECT_EQ(generic_handle_irq((unsigned int)a), -EINVAL);
	// Searching from a finds exactly a again, which shows that all four numbers were released.
	EXPECT_EQ(irq_alloc_descs(-1, (unsigned int)a, 4, 0), a);
	irq_free_descs((unsigned int)a, 4);
	irq_free_descs((unsigned int)b, 4);
}

TEST(IrqDescs, ManagedAffinityAndEmptyMask)
{
	struct irq_affinity_desc aff[2] = {};
	cpumask_set_cpu(0, &aff[0].mask);
	aff[0].is_managed = 1;
	// The second entry's mask is still empty, and one empty mask fails the whole request, not just
	// its own line.
	EXPECT_EQ(__irq_alloc_descs(-1, 200, 2, 0, nullptr, aff), -EINVAL);
	cpumask_set_cpu(0, &aff[1].mask);
	int n = __irq_alloc_descs(-1, 200, 2, 0, nullptr, aff);
	ASSERT_GE(n, 200);
	struct irq_desc *managed = irq_to_desc((unsigned int)n);
	EXPECT_TRUE(irqd_has(&managed->irq_data, IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN));
	// Managed state is taken from each line's own entry: only the first of the two has is_managed
	// set.
	EXPECT_FALSE(irqd_has(&irq_to_desc((unsigned int)n + 1)->irq_data, IRQD_AFFINITY_MANAGED));
	irq_free_descs((unsigned int)n, 2);
}

TEST(IrqDescs, UnknownHardwareNumberCountsAnError)
{
	unsigned long errors = irq_err_count;
	EXPECT_EQ(__handle_domain_irq(nullptr, 12345, true, nullptr), -EINVAL);
	// With the lookup off, the number is used as it stands, and nr_irqs is one past the highest
	// valid one. Both failures add to the error count, hence the + 2 below.
	EXPECT_EQ(__handle_domain_irq(nullptr, (unsigned int)nr_irqs, false, nullptr), -EINVAL);
	EXPECT_EQ(irq_err_count, errors + 2);
}

// A line with no chip or handler set up ends in the bad-interrupt handler. All 8 arrivals are
// counted, but only the first 5 are dumped, so a stuck line cannot flood the console.
TEST_F(IrqCore, UnconfiguredLineCountsEveryInterruptAndDumpsAFew)
{
	unsigned long errors = irq_err_count;
	testing::internal::CaptureStderr();
	for (int i = 0; i < 8; i++)
		fire(irq);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(irq_err_count, errors + 8);
	EXPECT_EQ(kstat_irqs(irq), 8U);
	size_t dumps = 0;
	// Stepping pos on by one after a match keeps find() from returning the same dump again.
	for (size_t pos = 0; (pos = out.find("irq " + std::to_string(irq) + ", desc: ", pos)) != std::string::npos; pos++)
		dumps++;
	EXPECT_EQ(dumps, 5U) << out;
	EXPECT_NE(out.find("->action(): 0000000000000000\n"), std::string::npos) << out;
}

TEST_F(IrqCore, NotConnectedAndUnrequestableLines)
{
	EXPECT_EQ(request_irq(IRQ_NOTCONNECTED, h_handled, 0, "x", this), -ENOTCONN);
	// The line still has the placeholder chip, so there is nothing to drive it. After use() the
	// same request gets further and fails only for the reasons tested next.
	EXPECT_EQ(request_irq(irq, h_handled, 0, "x", this), -ENOSYS);
	use(handle_level_irq);
	// A shared request needs a dev_id, since that is the only thing that tells its action from the
	// others when it is freed.
	EXPECT_EQ(request_irq(irq, h_handled, IRQF_SHARED, "x", nullptr), -EINVAL);
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	EXPECT_EQ(request_irq(irq, h_handled, 0, "x", this), -EINVAL);
	EXPECT_EQ(can_request_irq(irq, 0), 0);
}

// Actions on one line must all be shared and must agree on trigger and oneshot. Each refused
// request leaves the first action in place, so the later ones are still compared with it.
TEST_F(IrqCore, SharedRequestsMustAgree)
{
	use(handle_level_irq);
	int a, b, c;
	ASSERT_EQ(request_irq(irq, h_handled, IRQF_SHARED | IRQF_TRIGGER_HIGH, "first", &a), 0);
	EXPECT_EQ(can_request_irq(irq, IRQF_SHARED), 1);
	EXPECT_EQ(can_request_irq(irq, 0), 0);

	testing::internal::CaptureStderr();
	EXPECT_EQ(request_irq(irq, h_handled, IRQF_SHARED | IRQF_TRIGGER_RISING, "second", &b), -EBUSY);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	char want[128];
	// The newcomer's flags and name come first in the message, then those of the action already on
	// the line.
	snprintf(want, sizeof(want), "genirq: Flags mismatch irq %u. %08x (second) vs. %08x (first)\n", irq,
		 IRQF_SHARED | IRQF_TRIGGER_RISING, IRQF_SHARED | IRQF_TRIGGER_HIGH);
	EXPECT_NE(out.find(want), std::string::npos) << out;

	testing::internal::CaptureStderr();
	// IRQF_PROBE_SHARED marks a caller that expects a clash: the result is still -EBUSY, but
	// nothing is printed.
	EXPECT_EQ(request_irq(irq, h_handled, IRQF_SHARED | IRQF_PROBE_SHARED | IRQF_TRIGGER_RISING, "quiet", &b),
		  -EBUSY);
	EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), "");

	EXPECT_EQ(request_irq(irq, h_handled, 0, "unshared", &b), -EBUSY);
	EXPECT_EQ(request_irq(irq, h_handled, IRQF_SHARED | IRQF_ONESHOT | IRQF_TRIGGER_HIGH, "oneshot", &b), -EBUSY);
	EXPECT_EQ(request_irq(irq, h_handled, IRQF_SHARED | IRQF_TRIGGER_HIGH, "second", &b), 0);
	// A request without trigger inherits the line's.
	EXPECT_EQ(request_irq(irq, h_handled, IRQF_SHARED, "third", &c), 0);

	testing::internal::CaptureStderr();
	// No action was registered with this dev_id, so nothing is removed and the core only warns.
	EXPECT_EQ(free_irq(irq, this), nullptr);
	out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("Trying to free already-free IRQ " + std::to_string(irq) + "\n"), std::string::npos) << out;
	EXPECT_STREQ(static_cast<const char *>(free_irq(irq, &b)), "second");
	EXPECT_STREQ(static_cast<const char *>(free_irq(irq, &c)), "third");
	EXPECT_STREQ(static_cast<const char *>(free_irq(irq, &a)), "first");
	// Freeing the last action shuts the line down; the earlier frees leave it to the remaining
	// ones.
	EXPECT_FALSE(irqd_is_started(&desc()->irq_data));
}

// Without a primary handler nothing quiets the device before its thread runs, so a level line
// would fire again as soon as it was unmasked. The core therefore insists on IRQF_ONESHOT, which
// keeps the line masked until the thread is done.
TEST_F(IrqCore, ThreadOnlyRequestNeedsOneshot)
{
	use(handle_fasteoi_irq);
	testing::internal::CaptureStderr();
	EXPECT_EQ(request_threaded_irq(irq, nullptr, h_handled, 0, "thr", this), -EINVAL);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq " +
			   std::to_string(irq) + "\n"),
		  std::string::npos)
		<< out;
	EXPECT_EQ(desc()->action, nullptr);

	chip.flags |= IRQCHIP_ONESHOT_SAFE;
	ASSERT_EQ(request_threaded_irq(irq, nullptr, h_handled, IRQF_ONESHOT, "thr", this), 0);
	// On a chip that is oneshot safe by itself the core drops the flag, so the line is not held
	// masked for the thread.
	EXPECT_FALSE(desc()->action->flags & IRQF_ONESHOT);
	EXPECT_FALSE(desc_istate(desc()) & IRQS_ONESHOT_LINE);
	free_irq(irq, this);
}

// Each oneshot action owns one bit of an unsigned long, which records whose thread is still
// running. 64 actions use up all the bits, so the 65th is refused.
TEST_F(IrqCore, SixtyFourOneshotActionsAndNoMore)
{
	use(handle_fasteoi_irq);
	static int ids[65];
	unsigned long seen = 0;
	for (int i = 0; i < 64; i++) {
		ASSERT_EQ(request_irq(irq, h_handled, IRQF_SHARED | IRQF_ONESHOT, "os", &ids[i]), 0) << i;
	}
	for (struct irqaction *a = desc()->action; a; a = a->next) {
		EXPECT_EQ(__builtin_popcountl(a->thread_mask), 1);
		// No bit may be handed out twice, or one thread's finish would also count as another's.
		EXPECT_FALSE(seen & a->thread_mask);
		seen |= a->thread_mask;
	}
	EXPECT_EQ(seen, ~0UL);
	EXPECT_EQ(request_irq(irq, h_handled, IRQF_SHARED | IRQF_ONESHOT, "os", &ids[64]), -EBUSY);
	for (int i = 0; i < 64; i++)
		free_irq(irq, &ids[i]);
}

TEST_F(IrqCore, NoAutoEnableWaitsForEnable)
{
	use(handle_level_irq);
	irq_set_status_flags(irq, IRQ_NOAUTOEN);
	ASSERT_EQ(request_irq(irq, h_handled, 0, "later", this), 0);
	// The request leaves the line disabled once, so the driver's own enable_irq() performs the
	// first start.
	EXPECT_EQ(desc()->depth, 1U);
	EXPECT_FALSE(irqd_is_started(&desc()->irq_data));
	enable_irq(irq);
	EXPECT_EQ(desc()->depth, 0U);
	EXPECT_TRUE(irqd_is_started(&desc()->irq_data));
	free_irq(irq, this);
}

// Disables are counted: the depth goes 1, 2, 1, 0 here, and the line works again only at 0. One
// enable too many gives a warning and leaves the depth at 0.
TEST_F(IrqCore, NestedDisableAndEnable)
{
	use(handle_level_irq);
	ASSERT_EQ(request_irq(irq, h_handled, 0, "dev", this), 0);
	disable_irq(irq);
	disable_irq_nosync(irq);
	EXPECT_EQ(desc()->depth, 2U);
	enable_irq(irq);
	EXPECT_TRUE(disabled());
	enable_irq(irq);
	EXPECT_FALSE(disabled());
	EXPECT_EQ(desc()->depth, 0U);
	testing::internal::CaptureStderr();
	enable_irq(irq);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("Unbalanced enable for IRQ " + std::to_string(irq) + "\n"), std::string::npos) << out;

	// A line disabled for suspend stays disabled.
	disable_irq(irq);
	desc_istate(desc()) |= IRQS_SLEEP_DISABLED;
	testing::internal::CaptureStderr();
	enable_irq(irq);
	out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("Unbalanced enable for IRQ"), std::string::npos);
	EXPECT_TRUE(disabled());
	// Clearing the flag lets the next enable_irq() undo the disable; while it was set, the call
	// only warned.
	desc_istate(desc()) &= ~IRQS_SLEEP_DISABLED;
	enable_irq(irq);
	free_irq(irq, this);
}

TEST_F(IrqCore, LazyDisableMasksOnlyWhenAnInterruptComes)
{
	use(handle_level_irq);
	ASSERT_EQ(request_irq(irq, h_handled, IRQF_TRIGGER_HIGH, "dev", this), 0);
	take_log();
	disable_irq_nosync(irq);
	// Disabling only marks the line; the chip is left alone in case no interrupt arrives.
	EXPECT_EQ(take_log(), "");
	EXPECT_FALSE(masked());
	fire(irq);
	// An enabled level line would log "mask,ack,unmask". Here the final unmask is missing, so the
	// line stays masked, and the arrival is remembered as pending.
	EXPECT_EQ(take_log(), "mask,ack");
	EXPECT_EQ(handled_calls, 0);
	EXPECT_TRUE(desc_istate(desc()) & IRQS_PENDING);
	// A level line asserts again by itself: enabling it only unmasks.
	enable_irq(irq);
	EXPECT_EQ(take_log(), "unmask");
	EXPECT_FALSE(desc_istate(desc()) & IRQS_PENDING);

	irq_set_status_flags(irq, IRQ_DISABLE_UNLAZY);
	disable_irq_nosync(irq);
	// With IRQ_DISABLE_UNLAZY the chip is masked at once instead of at the next interrupt.
	EXPECT_EQ(take_log(), "mask");
	enable_irq(irq);
	free_irq(irq, this);
}

// Wake requests are counted and the chip hears only of the first enable and the last disable: the
// depth goes 1, 2, 1 with a single "wake1", then 0 with "wake0".
TEST_F(IrqCore, WakeDepth)
{
	use(handle_level_irq);
	EXPECT_EQ(enable_irq_wake(irq), 0);
	EXPECT_EQ(enable_irq_wake(irq), 0);
	EXPECT_EQ(disable_irq_wake(irq), 0);
	EXPECT_EQ(take_log(), "wake1");
	EXPECT_TRUE(irqd_is_wakeup_set(&desc()->irq_data));
	EXPECT_EQ(disable_irq_wake(irq), 0);
	EXPECT_EQ(take_log(), "wake0");
	EXPECT_FALSE(irqd_is_wakeup_set(&desc()->irq_data));
	testing::internal::CaptureStderr();
	EXPECT_EQ(disable_irq_wake(irq), 0);
	EXPECT_NE(without_prefixes(testing::internal::GetCapturedStderr()).find("Unbalanced IRQ " + std::to_string(irq) + " wake disable\n"),
		  std::string::npos);

	set_wake_result = -EIO;
	EXPECT_EQ(enable_irq_wake(irq), -EIO);
	// When the chip refuses, the count goes back to 0, so a later enable asks the chip again.
	EXPECT_EQ(desc()->wake_depth, 0U);
	EXPECT_FALSE(irqd_is_wakeup_set(&desc()->irq_data));

	desc_istate(desc()) |= IRQS_NMI_LINE;
	EXPECT_EQ(enable_irq_wake(irq), -EINVAL);
	desc_istate(desc()) &= ~IRQS_NMI_LINE;
}

// An edge does not repeat itself, so one that arrives on a disabled line must be remembered and
// replayed on enable, once and not once per enable.
TEST_F(IrqCore, EdgeArrivingWhileDisabledIsReplayedOnce)
{
	use(handle_edge_irq);
	ASSERT_EQ(request_irq(irq, h_handled, 0, "edge", this), 0);
	disable_irq_nosync(irq);
	take_log();
	fire(irq);
	EXPECT_EQ(take_log(), "mask,ack");
	EXPECT_EQ(handled_calls, 0);

	// The controller re-raises it.
	enable_irq(irq);
	EXPECT_EQ(take_log(), "unmask,retrigger");
	EXPECT_TRUE(desc_istate(desc()) & IRQS_REPLAY);

	// Without a hardware retrigger the core resends it, once, from its tasklet.
	retrigger_result = 0;
	disable_irq_nosync(irq);
	fire(irq);
	EXPECT_EQ(take_log(), "mask,ack");
	// Staying in interrupt context holds the resend tasklet back until irq_exit(), which leaves
	// room for a second disable and enable while the replay is still outstanding.
	local_irq_disable();
	irq_enter();
	enable_irq(irq);
	EXPECT_EQ(take_log(), "unmask,retrigger");
	disable_irq_nosync(irq);
	enable_irq(irq);
	// The replay is already under way, so no second retrigger is asked for. No unmask appears
	// either, as the second disable never masked the chip.
	EXPECT_EQ(take_log(), "");
	EXPECT_EQ(handled_calls, 0);
	irq_exit();
	local_irq_enable();
	EXPECT_EQ(handled_calls, 1);
	// The tasklet sends the interrupt through the edge flow again, which acks it and runs the
	// handler once.
	EXPECT_EQ(take_log(), "ack");
	free_irq(irq, this);
}

// Level lines stay masked while the handler runs, edge lines are acked first so that a new edge
// can latch, fasteoi lines are only ended, and the simple flow leaves the chip alone.
TEST_F(IrqCore, ChipOperationOrderOfEachFlow)
{
	struct Case {
		irq_flow_handler_t flow;
		const char *expect;
	} cases[] = {
		{ handle_level_irq, "mask,ack,unmask" },
		{ handle_edge_irq, "ack" },
		{ handle_fasteoi_irq, "eoi" },
		{ handle_simple_irq, "" },
	};
	for (const Case &c : cases) {
		use(c.flow);
		ASSERT_EQ(request_irq(irq, h_handled, 0, "flow", this), 0);
		take_log();
		handled_calls = 0;
		fire(irq);
		EXPECT_EQ(take_log(), c.expect);
		EXPECT_EQ(handled_calls, 1);
		free_irq(irq, this);
	}
}

TEST_F(IrqCore, FasteoiWithoutActionMasksAndEnds)
{
	use(handle_fasteoi_irq);
	fire(irq);
	// A line that was never started is already masked, so the mask is skipped and only the end of
	// interrupt reaches the chip.
	EXPECT_EQ(take_log(), "eoi");
	ASSERT_EQ(request_irq(irq, h_handled, 0, "dev", this), 0);
	disable_irq_nosync(irq);
	take_log();
	fire(irq);
	EXPECT_EQ(take_log(), "mask,eoi");
	chip.flags |= IRQCHIP_EOI_IF_HANDLED;
	fire(irq);
	// The line is still masked from the previous interrupt, and this flag holds back the end of
	// interrupt when no handler ran, so the chip sees nothing.
	EXPECT_EQ(take_log(), "");
	free_irq(irq, this);
}

// The line comes in again while its handler runs, as when another CPU takes it after an
// affinity move: that CPU only ends it, and the one running the handler raises it again.
unsigned int again_irq;
irqreturn_t h_comes_again(int, void *)
{
	// Only the first run delivers the line again. Doing so on every run would keep the replay
	// going for ever.
	if (handled_calls++ == 0)
		EXPECT_EQ(generic_handle_irq(again_irq), 0);
	return IRQ_HANDLED;
}

TEST_F(IrqCore, FasteoiArrivingWhileInServiceIsRaisedAgain)
{
	use(handle_fasteoi_irq);
	again_irq = irq;
	ASSERT_EQ(request_irq(irq, h_comes_again, 0, "again", this), 0);
	take_log();
	fire(irq);
	// The inner delivery finds the handler running, marks the line pending and sends the first
	// eoi. The outer one sends the second, then sees the mark and retriggers.
	EXPECT_EQ(take_log(), "eoi,eoi,retrigger");
	EXPECT_EQ(handled_calls, 1);

	// Without a hardware retrigger the core resends it from its tasklet.
	retrigger_result = 0;
	handled_calls = 0;
	fire(irq);
	EXPECT_EQ(handled_calls, 2);
	// The resend goes through the flow handler once more, giving the fourth entry and the second
	// handler call.
	EXPECT_EQ(take_log(), "eoi,eoi,retrigger,eoi");

	// A level line asserts again by itself: no replay.
	irq_set_status_flags(irq, IRQ_LEVEL);
	handled_calls = 0;
	fire(irq);
	EXPECT_EQ(take_log(), "eoi,eoi");
	EXPECT_EQ(handled_calls, 1);
	EXPECT_FALSE(desc_istate(desc()) & IRQS_PENDING);
	free_irq(irq, this);
}

std::atomic<int> percpu_seen;
// A per-CPU instance: each CPU's handler gets its own copy.
DEFINE_PER_CPU(int, percpu_instance) = 7;
// The handler receives the address of the current CPU's own copy, not the per-CPU variable it was
// registered with, so the 7 read here shows the translation took place.
irqreturn_t h_percpu(int, void *dev_id)
{
	percpu_seen = *static_cast<int *>(dev_id);
	return IRQ_HANDLED;
}

TEST_F(IrqCore, PerCpuFlows)
{
	use(handle_percpu_irq);
	ASSERT_EQ(request_irq(irq, h_handled, IRQF_PERCPU, "pcpu", this), 0);
	take_log();
	fire(irq);
	// Nothing is masked around the handler, since each CPU has its own instance of the line.
	EXPECT_EQ(take_log(), "ack,eoi");
	EXPECT_EQ(handled_calls, 1);
	free_irq(irq, this);

	ASSERT_EQ(irq_set_percpu_devid(irq), 0);
	use(handle_percpu_devid_irq);
	EXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_LEVEL_HIGH), -EINVAL);
	// Once the line takes per-CPU device ids, the ordinary request is refused and
	// request_percpu_irq() has to be used.
	EXPECT_EQ(request_irq(irq, h_handled, 0, "x", this), -EINVAL);
	ASSERT_EQ(request_percpu_irq(irq, h_percpu, "pcpu", &percpu_instance), 0);
	// Requesting does not start a per-CPU line: each CPU enables it for itself.
	EXPECT_FALSE(irqd_is_started(&desc()->irq_data));
	enable_percpu_irq(irq, 0);
	EXPECT_TRUE(irq_percpu_is_enabled(irq));
	take_log();
	fire(irq);
	EXPECT_EQ(take_log(), "ack,eoi");
	EXPECT_EQ(percpu_seen, 7);

	testing::internal::CaptureStderr();
	free_percpu_irq(irq, &percpu_instance);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("percpu IRQ " + std::to_string(irq) + " still enabled on CPU0!\n"), std::string::npos) << out;
	// Freeing is refused while a CPU still has the line enabled, so the action must be there until
	// the disable below.
	ASSERT_NE(desc()->action, nullptr);
	disable_percpu_irq(irq);
	free_percpu_irq(irq, &percpu_instance);
	EXPECT_EQ(desc()->action, nullptr);

	// No handler on this CPU: the line is turned off here, and that is said once.
	cpumask_set_cpu(0, desc()->percpu_enabled);
	testing::internal::CaptureStderr();
	take_log();
	fire(irq);
	fire(irq);
	out = without_prefixes(testing::internal::GetCapturedStderr());
	// The first interrupt gives "ack,mask,eoi" and clears this CPU's enabled bit. The second finds
	// it cleared and gives only "ack,eoi".
	EXPECT_EQ(take_log(), "ack,mask,eoi,ack,eoi");
	EXPECT_NE(out.find("Spurious and unmasked percpu IRQ" + std::to_string(irq) + " on CPU0\n"), std::string::npos)
		<< out;
	EXPECT_EQ(out.find("Spurious", out.find("Spurious") + 1), std::string::npos) << out;
}

irqreturn_t nested_thread_fn(int, void *)
{
	handled_calls++;
	return IRQ_HANDLED;
}

// A nested line is handled inside its parent's thread. It therefore needs a thread function but
// gets no thread of its own, and its primary handler is replaced by a trap, as it should never be
// called.
TEST_F(IrqCore, NestedLineRunsThreadFunctionsWithoutChipCalls)
{
	use(handle_simple_irq);
	irq_set_nested_thread(irq, true);
	EXPECT_EQ(request_irq(irq, h_handled, 0, "noth", this), -EINVAL);
	ASSERT_EQ(request_any_context_irq(irq, nested_thread_fn, 0, "nested", this), IRQC_IS_NESTED);
	EXPECT_EQ(desc()->action->handler, irq_nested_primary_trap);
	EXPECT_EQ(desc()->action->thread, nullptr);
	take_log();
	// Called directly rather than through fire(), because nested handling runs in thread context,
	// where the handler may sleep.
	handle_nested_irq(irq);
	EXPECT_EQ(handled_calls, 1);
	EXPECT_EQ(take_log(), "");
	EXPECT_EQ(kstat_irqs(irq), 1U);
	free_irq(irq, this);
}

TEST_F(IrqCore, TriggerProgrammingAroundMaskedChips)
{
	use(handle_level_irq);
	ASSERT_EQ(request_irq(irq, h_handled, 0, "dev", this), 0);
	chip.flags |= IRQCHIP_SET_TYPE_MASKED;
	take_log();
	EXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_LEVEL_HIGH), 0);
	// This chip accepts a new trigger only while masked, so the core masks the running line around
	// the change.
	EXPECT_EQ(take_log(), "mask,type4,unmask");
	EXPECT_TRUE(irqd_is_level_type(&desc()->irq_data));
	EXPECT_TRUE(desc_has_status(desc(), IRQ_LEVEL));
	// A disabled line is masked for the change and left so.
	disable_irq(irq);
	take_log();
	EXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_EDGE_RISING), 0);
	// The earlier disable had not touched the chip, so the mask appears only now, and no unmask
	// follows.
	EXPECT_EQ(take_log(), "mask,type1");
	EXPECT_FALSE(irqd_is_level_type(&desc()->irq_data));

	set_type_result = -EINVAL;
	testing::internal::CaptureStderr();
	EXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_LEVEL_LOW), -EINVAL);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("genirq: Setting trigger mode 8 for irq " + std::to_string(irq) + " failed ("),
		  std::string::npos)
		<< out;
	// After a failed change the recorded trigger must still be the one the chip really has.
	EXPECT_EQ(irqd_get_trigger_type(&desc()->irq_data), (u32)IRQ_TYPE_EDGE_RISING);
	enable_irq(irq);
	free_irq(irq, this);
}

// The second argument is cleared and the third set. Level, balancing and trigger bits must also
// show up in the line's own state, while bit 31, which is no known setting, is dropped.
TEST_F(IrqCore, StatusModificationMirrorsIntoTheLineState)
{
	irq_modify_status(irq, 0, IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_TYPE_EDGE_FALLING | (1U << 31));
	EXPECT_TRUE(irqd_has(&desc()->irq_data, IRQD_LEVEL | IRQD_NO_BALANCING));
	EXPECT_EQ(irqd_get_trigger_type(&desc()->irq_data), (u32)IRQ_TYPE_EDGE_FALLING);
	EXPECT_FALSE(desc_status(desc()) & (1U << 31));
	irq_modify_status(irq, IRQ_LEVEL, 0);
	EXPECT_FALSE(irqd_is_level_type(&desc()->irq_data));

	EXPECT_EQ(irq_set_chip(irq, nullptr), 0);
	EXPECT_EQ(desc()->irq_data.chip, &no_irq_chip);
	testing::internal::CaptureStderr();
	// The line has only the placeholder chip, so the chained handler is not installed. The warning
	// is captured just to keep it out of the test output.
	irq_set_chained_handler_and_data(irq, handle_level_irq, nullptr);
	without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ(desc()->handle_irq, handle_bad_irq);
	EXPECT_EQ(desc()->action, nullptr);
}

TEST_F(IrqCore, ChainedLineLooksBusyAndRunsAtOnce)
{
	irq_set_chip(irq, &chip);
	irq_set_chained_handler_and_data(irq, handle_level_irq, this);
	// A placeholder action makes the line look taken, so drivers cannot request it and compete
	// with the chained handler.
	EXPECT_EQ(desc()->action, &irq_chained_action);
	// Installing the handler starts the line straight away, as no request will follow to do it.
	EXPECT_TRUE(irqd_is_started(&desc()->irq_data));
	EXPECT_EQ(request_irq(irq, h_handled, 0, "x", this), -EINVAL);
	irq_set_chained_handler_and_data(irq, nullptr, nullptr);
	EXPECT_EQ(desc()->action, nullptr);
	EXPECT_TRUE(disabled());
}

// Covers two wrong answers: asking for a thread that does not exist, which is reported once and
// counts as unhandled, and a value outside the valid range.
TEST_F(IrqCore, MissingThreadAndBogusResults)
{
	use(handle_level_irq);
	ASSERT_EQ(request_irq(irq, h_wake, 0, "nothread", this), 0);
	testing::internal::CaptureStderr();
	fire(irq);
	fire(irq);
	// The warning has no newline of its own: the next message ends its line.
	printk(KERN_INFO "done\n");
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	std::string msg = "IRQ " + std::to_string(irq) + " device nothread returned IRQ_WAKE_THREAD but no thread function available.";
	size_t at = out.find(msg);
	EXPECT_NE(at, std::string::npos) << out;
	EXPECT_EQ(out.find(msg, at + 1), std::string::npos) << out;
	// Both interrupts count as unhandled, although the message appeared only once.
	EXPECT_EQ(desc()->irqs_unhandled, 2U);
	free_irq(irq, this);

	ASSERT_EQ(request_irq(irq, h_bogus, 0, "bogus", this), 0);
	testing::internal::CaptureStderr();
	fire(irq);
	out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("irq event " + std::to_string(irq) + ": bogus return value 4\n"), std::string::npos) << out;
	// The detector returns right after reporting a bogus value, so the event does not count
	// towards its window.
	EXPECT_EQ(desc()->irq_count, 0U);
	free_irq(irq, this);
}

// The spurious detector over one window of interrupts, `unhandled` of them unclaimed.
struct Spurious : IrqCore {
	static inline std::atomic<long> budget;
	static irqreturn_t h_budget(int, void *)
	{
		handled_calls++;
		// The unclaimed answers come first: with a budget of 2 the calls return IRQ_NONE, IRQ_NONE
		// and then IRQ_HANDLED.
		return budget-- > 0 ? IRQ_NONE : IRQ_HANDLED;
	}
	// Fires exactly the 100000 interrupts after which the core makes its decision, and returns
	// what was printed. The action stays on the line for the caller to inspect and free.
	std::string run_window(long unhandled)
	{
		use(handle_level_irq);
		EXPECT_EQ(request_irq(irq, h_budget, IRQF_SHARED, "stuck", this), 0);
		budget = unhandled;
		testing::internal::CaptureStderr();
		for (int i = 0; i < 100000; i++)
			fire(irq);
		return without_prefixes(testing::internal::GetCapturedStderr());
	}
};

TEST_F(Spurious, JustBelowTheLimitStaysQuiet)
{
	// The limit itself is still accepted: the line is given up only when more than 99900 of 100000
	// interrupts go unclaimed.
	std::string out = run_window(99900);
	EXPECT_EQ(out, "");
	EXPECT_FALSE(disabled());
	free_irq(irq, this);
}

TEST_F(Spurious, AboveTheLimitDisablesAndPolls)
{
	std::string out = run_window(99901);
	std::string n = std::to_string(irq);
	EXPECT_NE(out.find("irq " + n + ": nobody cared (try booting with the \"irqpoll\" option)\n"), std::string::npos)
		<< out;
	EXPECT_NE(out.find("handlers:\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Disabling IRQ #" + n + "\n"), std::string::npos) << out;
	EXPECT_TRUE(disabled());
	EXPECT_TRUE(desc_istate(desc()) & IRQS_SPURIOUS_OFF);
	EXPECT_EQ(desc()->depth, 1U);

	// The poller runs the disabled line's handlers every tenth of a second.
	int calls = handled_calls;
	// Moves the clock to the poller's due time and then runs the timer by hand, so the test does
	// not wait for real time to pass.
	jiffies_advance(HZ / 10);
	run_local_timers();
	timer_softirq_action(nullptr); // what the raised timer softirq runs
	EXPECT_EQ(handled_calls, calls + 1);

	// Another driver on the line gives it a new chance.
	int other;
	// A new action may be the handler the line was missing, so the request clears the shut-off
	// state and enables the line again.
	ASSERT_EQ(request_irq(irq, h_handled, IRQF_SHARED, "other", &other), 0);
	EXPECT_FALSE(disabled());
	EXPECT_FALSE(desc_istate(desc()) & IRQS_SPURIOUS_OFF);
	free_irq(irq, &other);
	free_irq(irq, this);
}

TEST_F(Spurious, MissesFarApartDoNotAccumulate)
{
	use(handle_level_irq);
	ASSERT_EQ(request_irq(irq, h_none, 0, "far", this), 0);
	for (int i = 0; i < 5; i++) {
		// One tick more than a tenth of a second separates the misses, so each restarts the count
		// at 1. The miss after the loop follows at once and raises it to 2.
		jiffies_advance(HZ / 10 + 1);
		fire(irq);
		EXPECT_EQ(desc()->irqs_unhandled, 1U);
	}
	fire(irq);
	EXPECT_EQ(desc()->irqs_unhandled, 2U);
	free_irq(irq, this);
}

// Threaded handlers on their own threads.
std::atomic<int> gate_open[2];
std::atomic<int> gate_entered[2];
irqreturn_t gated_thread(int, void *dev_id)
{
	int i = *static_cast<int *>(dev_id);
	gate_entered[i]++;
	// Sleeps until the test opens the gate and wakes it: a spinning thread would keep the
	// test's own CPU from it.
	for (;;) {
		// The state is set before the gate is checked. A wake-up arriving between the check and
		// schedule() then makes the task runnable again instead of being lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (gate_open[i])
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return IRQ_HANDLED;
}

// Gives up after 5000 yields, so a stuck thread fails the test instead of hanging it. The
// condition is evaluated once more for the result, so it has to stay true once it holds.
template <typename Cond> bool wait_for(Cond cond)
{
	for (int i = 0; i < 5000 && !cond(); i++)
		host_yield();
	return cond();
}

TEST_F(IrqCore, OneshotLineStaysMaskedUntilEveryThreadFinished)
{
	use(handle_fasteoi_irq);
	static int ids[2] = { 0, 1 };
	for (int i = 0; i < 2; i++) {
		gate_open[i] = 0;
		gate_entered[i] = 0;
	}
	ASSERT_EQ(request_threaded_irq(irq, nullptr, gated_thread, IRQF_SHARED | IRQF_ONESHOT, "gate0", &ids[0]), 0);
	ASSERT_EQ(request_threaded_irq(irq, nullptr, gated_thread, IRQF_SHARED | IRQF_ONESHOT, "gate1", &ids[1]), 0);
	struct task_struct *t = desc()->action->thread;
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(t->comm, ("irq/" + std::to_string(irq) + "-gate0").c_str());
	EXPECT_EQ(t->policy, 1U);
	EXPECT_EQ(t->rt_priority, 50);

	take_log();
	fire(irq);
	// The line is masked and ended, but the unmask is left to the threads.
	EXPECT_EQ(take_log(), "mask,eoi");
	ASSERT_TRUE(wait_for([] { return gate_entered[0] && gate_entered[1]; }));
	gate_open[0] = 1;
	wake_up_process(desc()->action->thread);
	// The first thread has cleared its bit and only the second action's bit remains, so the line
	// must still be masked.
	ASSERT_TRUE(wait_for([this] { return desc()->threads_oneshot == desc()->action->next->thread_mask; }));
	EXPECT_TRUE(masked());
	gate_open[1] = 1;
	wake_up_process(desc()->action->next->thread);
	// A thread leaves the active count only after its oneshot work is finished, so at 0 the unmask
	// has already been logged.
	ASSERT_TRUE(wait_for([this] { return atomic_read(&desc()->threads_active) == 0; }));
	EXPECT_FALSE(masked());
	EXPECT_EQ(take_log(), "unmask");
	EXPECT_EQ(atomic_read(&desc()->threads_handled), 2);
	synchronize_irq(irq);
	free_irq(irq, &ids[0]);
	free_irq(irq, &ids[1]);
}

TEST_F(IrqCore, ThreadEndsOfInterruptOnEoiThreadedChips)
{
	chip.flags |= IRQCHIP_EOI_THREADED;
	use(handle_fasteoi_irq);
	static int id = 0;
	gate_open[0] = 0;
	gate_entered[0] = 0;
	ASSERT_EQ(request_threaded_irq(irq, nullptr, gated_thread, IRQF_ONESHOT, "eoithr", &id), 0);
	take_log();
	fire(irq);
	// On such a chip the end of interrupt is held back as well, and the thread sends it just
	// before unmasking.
	EXPECT_EQ(take_log(), "mask");
	gate_open[0] = 1;
	// There is no need to wait for the thread to reach the gate: if it arrives later, it finds the
	// gate open and does not sleep.
	wake_up_process(desc()->action->thread);
	ASSERT_TRUE(wait_for([this] { return atomic_read(&desc()->threads_active) == 0; }));
	EXPECT_EQ(take_log(), "eoi,unmask");
	free_irq(irq, &id);
}

std::vector<std::string> irq_events;

void irq_entry_probe(void *, int irq, struct irqaction *action)
{
	irq_events.push_back("entry " + std::to_string(irq) + " " + action->name);
}

void irq_exit_probe(void *, int irq, struct irqaction *action, int ret)
{
	irq_events.push_back("exit " + std::to_string(irq) + " " + action->name + " " + std::to_string(ret));
}

// Each action of a line is bracketed by the entry and exit events, the exit carrying what
// the handler answered.
TEST_F(IrqCore, HandlersAreTracedOneByOne)
{
	use(handle_level_irq);
	int a, b;
	ASSERT_EQ(request_irq(irq, h_handled, IRQF_SHARED, "first", &a), 0);
	ASSERT_EQ(request_irq(irq, h_none, IRQF_SHARED, "second", &b), 0);
	irq_events.clear();
	ASSERT_EQ(register_trace_irq_handler_entry(irq_entry_probe, nullptr), 0);
	ASSERT_EQ(register_trace_irq_handler_exit(irq_exit_probe, nullptr), 0);
	fire(irq);
	// The probes are removed before the result is checked, so a failed comparison does not leave
	// them attached for later tests.
	unregister_trace_irq_handler_entry(irq_entry_probe, nullptr);
	unregister_trace_irq_handler_exit(irq_exit_probe, nullptr);
	const std::string n = std::to_string(irq);
	// Both actions run even though the first claimed the interrupt. The exit events end in 1 for
	// handled and 0 for not mine.
	const std::vector<std::string> want = { "entry " + n + " first", "exit " + n + " first 1",
						"entry " + n + " second", "exit " + n + " second 0" };
	EXPECT_EQ(irq_events, want);
	free_irq(irq, &a);
	free_irq(irq, &b);
}

} // namespace
