// Device interrupts around system suspend on lines of a recording chip: quiesced lines, lines
// that must not be suspended, wake-up lines that fire while suspended, forced and early
// resume.
#include <gtest/gtest.h>
#include <string>

#include <asm/host.h>
#include "../internals.h"
#include <ombri/pm_wakeup.h>
#include "irq_machine.h"

extern "C" {
void suspend_device_irqs(void);
void resume_device_irqs(void);
void irq_resume_early(void);
void rearm_wake_irq(unsigned int irq);
}

namespace {

// Calls are logged in order as words such as "mask5 ", each with a trailing space. "unmask5"
// contains "mask5", so searching for a bare mask would also match an unmask; the quiesce test
// compares the whole string for that reason.
std::string chip_log;
void r_mask(struct irq_data *d) { chip_log += "mask" + std::to_string(d->irq) + " "; }
void r_unmask(struct irq_data *d) { chip_log += "unmask" + std::to_string(d->irq) + " "; }
int r_wake(struct irq_data *, unsigned int) { return 0; }

// There is no irq_disable callback, so the log shows masking and unmasking. The wake callback
// returns 0 to let enable_irq_wake() succeed.
struct irq_chip pm_chip = {.name = "PM", .irq_mask = r_mask, .irq_unmask = r_unmask, .irq_set_wake = r_wake,
			   .flags = IRQCHIP_MASK_ON_SUSPEND};

struct Machine : testing::Environment {
	void SetUp() override
	{
		irq_test::machine_up();
		ASSERT_EQ(early_irq_init(), 0);
	}
};
testing::Environment *const machine = testing::AddGlobalTestEnvironment(new Machine);

// One slot per line requested through line(), not shared between tests. The slot's address doubles
// as the request's cookie, so free_irq() has to be given the same address.
int runs[8];
irqreturn_t count(int, void *dev)
{
	++*static_cast<int *>(dev);
	return IRQ_HANDLED;
}

// The number search starts at 1. The checks are EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller gives the line back through drop() with the
// same dev.
unsigned int line(unsigned long flags, int *dev)
{
	int irq = irq_alloc_desc_from(1, 0);
	EXPECT_GT(irq, 0);
	irq_set_chip_and_handler((unsigned int)irq, &pm_chip, handle_level_irq);
	EXPECT_EQ(request_irq((unsigned int)irq, count, flags, "pm", dev), 0);
	return (unsigned int)irq;
}

// The table in the first test fills this by position: {1, true, false, true, true} reads as depth
// 1, sleep-disabled, not armed, disabled, masked. Reordering the bools would still compile and
// change what the table means.
struct desc_state {
	unsigned int depth;
	bool sleep_disabled, armed, disabled, masked;
};

// The descriptor is used without a null check, so this must run before drop().
desc_state state_of(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return {desc->depth, (desc_istate(desc) & IRQS_SLEEP_DISABLED) != 0, irqd_has(&desc->irq_data, IRQD_WAKEUP_ARMED),
		irqd_irq_disabled(&desc->irq_data), irqd_irq_masked(&desc->irq_data)};
}

void drop(unsigned int irq, int *dev)
{
	free_irq(irq, dev);
	irq_free_desc(irq);
}

TEST(IrqPm, SuspendQuiescesAllButTheExceptions)
{
	unsigned int plain = line(0, &runs[0]);
	unsigned int nosusp = line(IRQF_NO_SUSPEND, &runs[1]);
	unsigned int wake = line(0, &runs[2]);
	// Has to come before the suspend: it is what makes suspend arm this line and leave it at depth
	// 0 rather than disable it like the plain one.
	ASSERT_EQ(enable_irq_wake(wake), 0);
	// Discards what the requests logged, so that the later comparison covers the suspend alone.
	chip_log.clear();
	suspend_device_irqs();
	const struct {
		unsigned int irq;
		desc_state want;
	} after_suspend[] = {
		{plain, {1, true, false, true, true}},
		{nosusp, {0, false, false, false, false}},
		{wake, {0, false, true, false, false}},
	};
	for (const auto &c : after_suspend) {
		desc_state s = state_of(c.irq);
		EXPECT_EQ(s.depth, c.want.depth) << c.irq;
		EXPECT_EQ(s.sleep_disabled, c.want.sleep_disabled) << c.irq;
		EXPECT_EQ(s.armed, c.want.armed) << c.irq;
		EXPECT_EQ(s.disabled, c.want.disabled) << c.irq;
		EXPECT_EQ(s.masked, c.want.masked) << c.irq;
	}
	EXPECT_EQ(chip_log, "mask" + std::to_string(plain) + " ") << "masked at once: the chip asks for it";

	// The wake-up line fires: its handler waits, the line is held pending and off, and the
	// system hears which interrupt woke it.
	pm_wakeup_clear(0);
	runs[2] = 0;
	generic_handle_irq(wake);
	EXPECT_EQ(runs[2], 0);
	desc_state w = state_of(wake);
	// One event swaps the armed state for the state suspend gave the plain line: depth goes from 0
	// to 1 and the line is sleep-disabled.
	EXPECT_FALSE(w.armed);
	EXPECT_TRUE(w.sleep_disabled);
	EXPECT_EQ(w.depth, 1u);
	EXPECT_TRUE(desc_istate(irq_to_desc(wake)) & IRQS_PENDING);
	EXPECT_EQ(pm_wakeup_irq(), wake);
	// A second event reports nothing new: the line is off.
	generic_handle_irq(wake);
	EXPECT_EQ(runs[2], 0);

	resume_device_irqs();
	for (unsigned int irq : {plain, nosusp, wake}) {
		desc_state s = state_of(irq);
		EXPECT_EQ(s.depth, 0u) << irq;
		EXPECT_FALSE(s.sleep_disabled) << irq;
		EXPECT_FALSE(s.armed) << irq;
		EXPECT_FALSE(s.disabled) << irq;
	}
	disable_irq_wake(wake);
	drop(plain, &runs[0]);
	drop(nosusp, &runs[1]);
	drop(wake, &runs[2]);
}

TEST(IrqPm, ForcedResumeReenablesALineThatWasNotSuspended)
{
	// Not suspended (no-suspend), yet forced on at resume: taken down first, so the enable
	// leaves the depth where it was.
	unsigned int forced = line(IRQF_NO_SUSPEND | IRQF_FORCE_RESUME, &runs[3]);
	EXPECT_EQ(irq_to_desc(forced)->force_resume_depth, 1u);
	suspend_device_irqs();
	EXPECT_EQ(state_of(forced).depth, 0u);
	// Cleared here so that an unmask found below must come from the resume and not from the
	// request.
	chip_log.clear();
	resume_device_irqs();
	desc_state s = state_of(forced);
	EXPECT_EQ(s.depth, 0u);
	EXPECT_FALSE(s.disabled);
	EXPECT_FALSE(s.masked);
	EXPECT_NE(chip_log.find("unmask" + std::to_string(forced)), std::string::npos) << chip_log;
	drop(forced, &runs[3]);
}

TEST(IrqPm, EarlyResumeTakesOnlyEarlyLines)
{
	unsigned int early = line(IRQF_EARLY_RESUME, &runs[4]);
	unsigned int late = line(0, &runs[5]);
	suspend_device_irqs();
	irq_resume_early();
	// The early pass brings this line from depth 1 to 0 and leaves the other at 1. The full resume
	// later must skip it, or the enables would outnumber the disables.
	EXPECT_EQ(state_of(early).depth, 0u);
	EXPECT_EQ(state_of(late).depth, 1u);
	EXPECT_TRUE(state_of(late).sleep_disabled);
	resume_device_irqs();
	EXPECT_EQ(state_of(late).depth, 0u);
	EXPECT_EQ(state_of(early).depth, 0u) << "resumed once only";
	drop(early, &runs[4]);
	drop(late, &runs[5]);
}

TEST(IrqPm, RearmPutsAFiredWakeLineBackOnWatch)
{
	unsigned int wake = line(0, &runs[6]);
	ASSERT_EQ(enable_irq_wake(wake), 0);
	unsigned int plain = line(0, &runs[7]);
	suspend_device_irqs();
	generic_handle_irq(wake);
	ASSERT_TRUE(state_of(wake).sleep_disabled);
	// Reverses what the event did: depth goes from 1 back to 0 and the line is armed again while
	// the system is still suspended.
	rearm_wake_irq(wake);
	desc_state s = state_of(wake);
	EXPECT_TRUE(s.armed);
	EXPECT_FALSE(s.sleep_disabled);
	EXPECT_EQ(s.depth, 0u);
	// A quiesced line without wake-up stays off.
	rearm_wake_irq(plain);
	EXPECT_EQ(state_of(plain).depth, 1u);
	EXPECT_FALSE(state_of(plain).armed);
	resume_device_irqs();
	disable_irq_wake(wake);
	drop(wake, &runs[6]);
	drop(plain, &runs[7]);
}

TEST(IrqPm, ActionCountsFollowRequestAndFree)
{
	int a = 0, b = 0;
	int irq = irq_alloc_desc_from(1, 0);
	ASSERT_GT(irq, 0);
	irq_set_chip_and_handler((unsigned int)irq, &pm_chip, handle_level_irq);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	ASSERT_EQ(request_irq((unsigned int)irq, count, IRQF_SHARED | IRQF_NO_SUSPEND, "a", &a), 0);
	// Both requests need IRQF_SHARED to sit on one line. Their suspend flags differ, so each
	// request raises a different counter.
	ASSERT_EQ(request_irq((unsigned int)irq, count, IRQF_SHARED | IRQF_COND_SUSPEND, "b", &b), 0);
	EXPECT_EQ(desc->nr_actions, 2u);
	EXPECT_EQ(desc->no_suspend_depth, 1u);
	EXPECT_EQ(desc->cond_suspend_depth, 1u);
	// The cookie selects the action to remove. Freeing b first takes cond_suspend_depth to 0 while
	// a still holds no_suspend_depth at 1. The desc pointer stays usable until irq_free_desc().
	free_irq((unsigned int)irq, &b);
	EXPECT_EQ(desc->nr_actions, 1u);
	EXPECT_EQ(desc->cond_suspend_depth, 0u);
	free_irq((unsigned int)irq, &a);
	EXPECT_EQ(desc->nr_actions, 0u);
	EXPECT_EQ(desc->no_suspend_depth, 0u);
	irq_free_desc((unsigned int)irq);
}

} // namespace
