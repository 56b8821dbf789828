// Power domains of the test image: a driver for the provider node the runner adds registers
// three domains as an indexed provider (index 0 a child of index 1; index 2 used by
// nothing), and a driver for the consumer node, whose "power-domains" names index 0, holds
// its device active from probe; the consumer is first deferred for want of its provider. The suite then follows the domains' hooks: on for the
// consumer's probe, off with the parent when the consumer runtime-suspends, on again in
// that order when it resumes; the unused domain off once at late start-up, unless
// "pd_ignore_unused" was given.
#include <ombri/device.h>
#include <ombri/init.h>
#include <ombri/ktest.h>
#include <ombri/of.h>
#include <ombri/platform_device.h>
#include <ombri/pm_domain.h>
#include <ombri/pm_runtime.h>
#include <ombri/printk.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>

namespace {

constexpr int kEvents = 32;
// What the hooks did, in order: "+N" on, "-N" off.
char events[kEvents][4];
int nr_events;
DEFINE_SPINLOCK(events_lock);

struct generic_pm_domain domains[3];
struct generic_pm_domain *slots[3] = {&domains[0], &domains[1], &domains[2]};
struct genpd_onecell_data provider_data = {.domains = slots, .num_domains = 3};
struct device *consumer;

void note(struct generic_pm_domain *pd, char what)
{
	unsigned long flags;
	spin_lock_irqsave(&events_lock, flags);
	if (nr_events < kEvents) {
		events[nr_events][0] = what;
		events[nr_events][1] = (char)('0' + (pd - domains));
		events[nr_events][2] = 0;
		nr_events++;
	}
	spin_unlock_irqrestore(&events_lock, flags);
	pr_info("genpd-test: %s %s\n", what == '+' ? "on" : "off", pd->name);
}

int test_pd_on(struct generic_pm_domain *pd)
{
	note(pd, '+');
	return 0;
}

int test_pd_off(struct generic_pm_domain *pd)
{
	note(pd, '-');
	return 0;
}

int provider_probe(struct platform_device *pdev)
{
	static const char *const names[] = {"test-pd0", "test-pd1", "test-pd2"};
	for (int i = 0; i < 3; i++) {
		domains[i].name = names[i];
		domains[i].power_on = test_pd_on;
		domains[i].power_off = test_pd_off;
		// The consumer's two start off and are powered for its probe; the unused one is
		// left on by the boot loader.
		int ret = pm_genpd_init(&domains[i], nullptr, i < 2);
		if (ret)
			return ret;
	}
	int ret = pm_genpd_add_subdomain(&domains[1], &domains[0]);
	if (ret)
		return ret;
	return of_genpd_add_provider_onecell(pdev->dev.of_node, &provider_data);
}

const struct of_device_id provider_match[] = {{.compatible = "ombri,test-power-domains"}, {}};
struct platform_driver provider_driver = {
	.probe = provider_probe,
	.driver = {.name = "test-power-domains", .of_match_table = provider_match},
};

int consumer_probe(struct platform_device *pdev)
{
	// Active and held, as a driver leaves hardware it has just set up.
	pm_runtime_get_noresume(&pdev->dev);
	pm_runtime_set_active(&pdev->dev);
	pm_runtime_enable(&pdev->dev);
	consumer = &pdev->dev;
	return 0;
}

const struct of_device_id consumer_match[] = {{.compatible = "ombri,test-pd-consumer"}, {}};
struct platform_driver consumer_driver = {
	.probe = consumer_probe,
	.driver = {.name = "test-pd-consumer", .of_match_table = consumer_match},
};

// The consumer's driver comes first: its probe finds no provider yet and is deferred, to be
// tried again once the provider has bound.
int genpd_test_drivers_init(void)
{
	int ret = platform_driver_register(&consumer_driver);
	return ret ? ret : platform_driver_register(&provider_driver);
}
device_initcall(genpd_test_drivers_init);

void expect_events(struct ktest *t, const char *const *want, int n)
{
	KTEST_EXPECT_EQ(t, nr_events, n);
	for (int i = 0; i < n && i < nr_events; i++)
		if (strcmp(events[i], want[i]))
			ktest_fail(t, __FILE__, __LINE__, "event %d: %s, expected %s", i, events[i], want[i]);
}

void domains_follow_the_consumer(struct ktest *t)
{
	// The deferred probe runs on a work queue: let it finish.
	wait_for_device_probe();
	if (!consumer) {
		ktest_fail(t, __FILE__, __LINE__, "no consumer bound: did the runner add the nodes?");
		return;
	}
	flush_workqueue(pm_wq);
	KTEST_EXPECT(t, dev_to_genpd_safe(consumer) == &domains[0]);
	struct of_phandle_args args;
	KTEST_EXPECT_EQ(t, of_parse_phandle_with_args(consumer->of_node, "power-domains", "#power-domain-cells", 0, &args), 0);
	pr_info("genpd-test: consumer names phandle 0x%x with %d cell(s): %u\n", args.np->phandle, args.args_count,
		args.args[0]);
	// The deferred probe powered the parent, then the child; late start-up switched the
	// unused one off (whenever its work ran), unless told not to.
	int unused_off = -1;
	for (int i = 0; i < nr_events; i++)
		if (!strcmp(events[i], "-2"))
			unused_off = i;
	if (unused_off >= 0) {
		for (int i = unused_off; i + 1 < nr_events; i++)
			memcpy(events[i], events[i + 1], sizeof(events[i]));
		nr_events--;
	}
	static const char *const probe[] = {"+1", "+0"};
	expect_events(t, probe, 2);
	if (genpd_keep_unused) {
		KTEST_EXPECT_EQ(t, unused_off, -1);
		KTEST_EXPECT(t, domains[2].status == GPD_STATE_ACTIVE);
	} else {
		KTEST_EXPECT(t, unused_off >= 0);
		KTEST_EXPECT(t, domains[2].status == GPD_STATE_POWER_OFF);
	}
	nr_events = 0;
	KTEST_EXPECT_EQ(t, pm_runtime_put_sync_suspend(consumer), 0);
	KTEST_EXPECT_EQ(t, pm_runtime_get_sync(consumer), 0);
	static const char *const cycle[] = {"-0", "-1", "+1", "+0"};
	expect_events(t, cycle, 4);
	KTEST_EXPECT(t, domains[0].status == GPD_STATE_ACTIVE && domains[1].status == GPD_STATE_ACTIVE);
	KTEST_EXPECT_EQ(t, atomic_read(&domains[1].sd_count), 1);
}

const struct ktest_case genpd_cases[] = {
	KTEST_CASE(domains_follow_the_consumer),
	{},
};

} // namespace

KTEST_SUITE(genpd, genpd_cases);
