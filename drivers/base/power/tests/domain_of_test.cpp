// Power-domain providers over a dtc-made tree: single and indexed providers, translation
// errors, two providers on one node, attaching one domain or several through virtual
// devices, detach that keeps meeting a system sleep, and idle states read from the tree.
#include "genpd_tree.h"
#include "genpd_fixture.h"

#include <ombri/arm_arch_timer.h>
#include <ombri/delay.h>
#include <ombri/err.h>

using namespace genpd_test;
using devmodel_test::captured;
using devmodel_test::test_bus;

namespace {

void bus_up()
{
	static bool up;
	if (!up) {
		up = true;
		ASSERT_EQ(genpd_bus_start(), 0);
	}
}

struct of_args {
	struct of_phandle_args args = {};
	explicit of_args(const char *path, int index = 0)
	{
		EXPECT_EQ(of_parse_phandle_with_args(node(path), "power-domains", "#power-domain-cells", index, &args), 0)
			<< path;
	}
};

// An indexed provider of n domains for the node at path, deleted at the end.
struct cell_provider {
	std::vector<std::unique_ptr<test_domain>> doms;
	std::vector<struct generic_pm_domain *> slots;
	struct genpd_onecell_data data = {};
	struct device_node *np;
	bool registered = false;
	cell_provider(const char *path, const char *prefix, unsigned int n, int null_slot = -1) : np(node(path))
	{
		for (unsigned int i = 0; i < n; i++) {
			doms.push_back(std::make_unique<test_domain>((std::string(prefix) + std::to_string(i)).c_str()));
			EXPECT_EQ(doms.back()->init(), 0);
			slots.push_back((int)i == null_slot ? nullptr : &doms.back()->pd);
		}
		data.domains = slots.data();
		data.num_domains = n;
	}
	int add()
	{
		int r = of_genpd_add_provider_onecell(np, &data);
		registered = !r;
		return r;
	}
	~cell_provider()
	{
		if (registered)
			of_genpd_del_provider(np);
	}
	struct generic_pm_domain *at(unsigned int i) { return &doms[i]->pd; }
};

TEST(GenpdOf, TranslationErrors)
{
	pm_test::run([] {
		test_bus bus("gpobus");
		cell_provider cp("/pd-cell", "pd-x", 4, 2);
		ASSERT_EQ(cp.add(), 0);
		EXPECT_EQ(cp.data.xlate, genpd_xlate_onecell) << "the default translation is filled in";
		described d(&bus.bus, "gpo-x", "/dev-none");
		struct {
			const char *path;
			int ret;
			const char *log;
		} cases[] = {
			{"/dev-index5", -EINVAL, "PM: genpd_xlate_onecell: invalid domain index 5"},
			{"/dev-slot2", -ENOENT, nullptr},
			{"/uart0", 0, nullptr},
		};
		for (auto &c : cases) {
			of_args a(c.path);
			std::string log = captured([&] { EXPECT_EQ(of_genpd_add_device(&a.args, d.dev), c.ret) << c.path; });
			if (c.log)
				EXPECT_NE(log.find(c.log), std::string::npos) << log;
		}
		EXPECT_EQ(d.dev->pm_domain, &cp.at(0)->domain);
		EXPECT_EQ(pm_genpd_remove_device(d.dev), 0);
		// A phandle with two cells into the one-cell translation.
		struct of_phandle_args two = {.np = cp.np, .args_count = 2, .args = {1, 2}};
		EXPECT_EQ(PTR_ERR(genpd_xlate_onecell(&two, &cp.data)), -EINVAL);
	});
}

TEST(GenpdOf, IndexedProviderWithUnregisteredDomainIsUndone)
{
	pm_test::run([] {
		cell_provider cp("/pd-cell", "pd-u", 3);
		test_domain never("pd-never");
		cp.slots[2] = &never.pd; // never initialised: not registered
		EXPECT_EQ(cp.add(), -EINVAL);
		for (unsigned int i = 0; i < 2; i++) {
			EXPECT_FALSE(cp.at(i)->has_provider) << i;
			EXPECT_EQ(cp.at(i)->provider, nullptr) << i;
		}
		// With a performance hook the domain wants its node's table, which is not there.
		test_domain perf("pd-perf-of");
		perf.with_perf();
		ASSERT_EQ(perf.init(), 0);
		std::string log = captured([&] { EXPECT_EQ(of_genpd_add_provider_simple(node("/pd-single"), &perf.pd), -ENODEV); });
		EXPECT_NE(log.find("Failed to add OPP table: -19"), std::string::npos) << log;
		EXPECT_FALSE(perf.pd.has_provider);
		EXPECT_EQ(of_genpd_add_provider_simple(nullptr, &perf.pd), -EINVAL);
		EXPECT_EQ(of_genpd_add_provider_simple(node("/pd-single"), &never.pd), -EINVAL);
	});
}

TEST(GenpdOf, NewerProviderOfANodeIsAskedFirst)
{
	pm_test::run([] {
		test_bus bus("gpobus");
		cell_provider older("/pd-shared", "pd-old", 2);
		ASSERT_EQ(older.add(), 0);
		of_args a("/dev-shared"); // index cell 1
		described d(&bus.bus, "gpo-sh", "/dev-none");
		auto attached_to = [&]() -> struct generic_pm_domain * {
			if (of_genpd_add_device(&a.args, d.dev))
				return nullptr;
			struct generic_pm_domain *pd = dev_to_genpd_safe(d.dev);
			EXPECT_EQ(pm_genpd_remove_device(d.dev), 0);
			return pd;
		};
		EXPECT_EQ(attached_to(), older.at(1));
		// A domain is not removed while its provider stands.
		EXPECT_EQ(pm_genpd_remove(older.at(1)), -EBUSY);
		{
			cell_provider newer("/pd-shared", "pd-new", 2);
			ASSERT_EQ(newer.add(), 0);
			EXPECT_EQ(attached_to(), newer.at(1));
		}
		{
			// The newer one cannot translate index 1: the older answers.
			cell_provider small("/pd-shared", "pd-small", 1);
			ASSERT_EQ(small.add(), 0);
			EXPECT_EQ(attached_to(), older.at(1));
		}
		// Without the provider the node's domains go, the newest first.
		of_genpd_del_provider(older.np);
		older.registered = false;
		EXPECT_EQ(of_genpd_remove_last(older.np), older.at(1));
		older.doms[1]->removed = true;
		EXPECT_EQ(of_genpd_remove_last(older.np), older.at(0));
		older.doms[0]->removed = true;
		EXPECT_EQ(PTR_ERR(of_genpd_remove_last(older.np)), -ENOENT);
		EXPECT_EQ(PTR_ERR(of_genpd_remove_last(nullptr)), -EINVAL);
	});
}

TEST(GenpdOf, AttachingOneDomain)
{
	pm_test::run([] {
		test_bus bus("gpobus");
		test_domain dom("pd-one");
		ASSERT_EQ(dom.init(nullptr, true), 0);
		ASSERT_EQ(of_genpd_add_provider_simple(node("/pd-single"), &dom.pd), 0);
		cell_provider cp("/pd-cell", "pd-m", 2);
		ASSERT_EQ(cp.add(), 0);
		journal.clear();
		{
			described d(&bus.bus, "gpo-one", "/dev-one");
			EXPECT_EQ(genpd_dev_pm_attach(d.dev), 1);
			EXPECT_EQ(genpd_test::joined(), "on pd-one") << "powered on for the probe";
			EXPECT_NE(d.dev->pm_domain->detach, nullptr);
			// Not runtime-suspended: the sync's power-off attempt leaves the domain on.
			d.dev->pm_domain->sync(d.dev);
			flush_workqueue(pm_wq);
			EXPECT_TRUE(dom.on_now());
			dev_pm_domain_detach(d.dev, true);
			flush_workqueue(pm_wq);
			EXPECT_EQ(d.dev->pm_domain, nullptr);
			EXPECT_FALSE(dom.on_now()) << "the detach's power-off attempt";
		}
		// Several domains, none, or a malformed list: nothing to attach here.
		for (const char *path : {"/uart0", "/dev-none", "/dev-two-cells", "/dev-no-cells"}) {
			described d(&bus.bus, "gpo-n", path);
			EXPECT_EQ(genpd_dev_pm_attach(d.dev), 0) << path;
			EXPECT_EQ(d.dev->pm_domain, nullptr) << path;
		}
		// A provider not registered: the driver core's answer for a missing supplier, which
		// after start-up (as here) is to go on without it.
		described miss(&bus.bus, "gpo-miss", "/dev-missing");
		std::string log = captured([&] { EXPECT_EQ(genpd_dev_pm_attach(miss.dev), -ENODEV); });
		EXPECT_NE(log.find("ignoring dependency for device, assuming no driver"), std::string::npos) << log;
		// A domain that cannot be powered on defers the probe, the device out again.
		dom.on_ret = -EIO;
		described d(&bus.bus, "gpo-fail", "/dev-one");
		EXPECT_EQ(genpd_dev_pm_attach(d.dev), -EPROBE_DEFER);
		EXPECT_EQ(d.dev->pm_domain, nullptr);
		EXPECT_EQ(dom.pd.device_count, 0u);
		dom.on_ret = 0;
		of_genpd_del_provider(node("/pd-single"));
	});
}

TEST(GenpdOf, VirtualDevicesForSeveralDomains)
{
	pm_test::run([] {
		bus_up();
		test_bus bus("gpobus");
		cell_provider cp("/pd-cell", "pd-v", 2);
		ASSERT_EQ(cp.add(), 0);
		described uart(&bus.bus, "uart0", "/uart0");
		EXPECT_EQ(genpd_dev_pm_attach_by_id(uart.dev, 2), nullptr);
		struct device *io = genpd_dev_pm_attach_by_name(uart.dev, "io");
		ASSERT_FALSE(IS_ERR_OR_NULL(io));
		EXPECT_STREQ(dev_name(io), "genpd:1:uart0");
		EXPECT_EQ(io->bus, &genpd_virt_bus);
		EXPECT_EQ(dev_to_genpd_safe(io), cp.at(1));
		EXPECT_EQ(uart.dev->pm_domain, nullptr) << "the consumer itself stays outside";
		EXPECT_TRUE(pm_runtime_enabled(io));
		// Nothing holds the virtual device: the queued power-off goes through.
		flush_workqueue(pm_wq);
		EXPECT_FALSE(cp.doms[1]->on_now());
		EXPECT_TRUE(cp.doms[0]->on_now());
		EXPECT_EQ(pm_runtime_get_sync(io), 0);
		EXPECT_TRUE(cp.doms[1]->on_now());
		pm_runtime_put_noidle(io);
		EXPECT_EQ(genpd_dev_pm_attach_by_name(uart.dev, "nothere"), nullptr);
		dev_pm_domain_detach(io, true);
		EXPECT_EQ(cp.at(1)->device_count, 0u);

		// Without the property the count is an error: a virtual device is made, the parse
		// fails and its error comes back. So for a malformed list.
		struct {
			const char *path;
			unsigned int index;
			long err;
		} cases[] = {{"/dev-none", 0, -ENOENT}, {"/dev-two-cells", 1, -EINVAL}, {"/dev-no-cells", 0, -EINVAL}};
		for (auto &c : cases) {
			described d(&bus.bus, "gpo-bad", c.path);
			struct device *v = genpd_dev_pm_attach_by_id(d.dev, c.index);
			EXPECT_EQ(PTR_ERR(v), c.err) << c.path;
		}
	});
}

// A counter that moves a microsecond per read, so the busy-waits' length shows.
u64 fake_now;
u64 fake_counter() { return fake_now += 62; }

TEST(GenpdOf, DetachDuringSleepRetriesThenGivesUp)
{
	pm_test::run([] {
		test_bus bus("gpobus");
		test_domain dom("pd-det");
		ASSERT_EQ(dom.init(), 0);
		ASSERT_EQ(of_genpd_add_provider_simple(node("/pd-single"), &dom.pd), 0);
		described d(&bus.bus, "gpo-det", "/dev-one");
		ASSERT_EQ(genpd_dev_pm_attach(d.dev), 1);
		EXPECT_EQ(genpd_member_prepare(d.dev), 0);
		u64 (*saved)(void) = arch_timer_read_counter;
		unsigned long saved_lpj = loops_per_jiffy;
		arch_timer_read_counter = fake_counter;
		loops_per_jiffy = 62500000 / HZ;
		fake_now = 0;
		std::string log = captured([&] { dev_pm_domain_detach(d.dev, true); });
		u64 waited_us = fake_now / 62;
		arch_timer_read_counter = saved;
		loops_per_jiffy = saved_lpj;
		EXPECT_NE(log.find("failed to remove from PM domain pd-det: -11"), std::string::npos) << log;
		EXPECT_GE(waited_us, 255000u);
		EXPECT_LT(waited_us, 260000u) << "1 + 2 + ... + 128 ms, not a ninth wait";
		EXPECT_EQ(d.dev->pm_domain, &dom.pd.domain);
		genpd_member_complete(d.dev);
		dev_pm_domain_detach(d.dev, true);
		EXPECT_EQ(d.dev->pm_domain, nullptr);
		of_genpd_del_provider(node("/pd-single"));
	});
}

TEST(GenpdOf, SubdomainsFromPhandles)
{
	pm_test::run([] {
		cell_provider cp("/pd-cell", "pd-s", 2);
		ASSERT_EQ(cp.add(), 0);
		of_args child("/uart0", 0), parent("/uart0", 1), bad("/dev-index5");
		EXPECT_EQ(of_genpd_add_subdomain(&parent.args, &child.args), 0);
		EXPECT_EQ(atomic_read(&cp.at(1)->sd_count), 1);
		captured([&] { EXPECT_EQ(of_genpd_add_subdomain(&bad.args, &child.args), -EINVAL); });
		captured([&] { EXPECT_EQ(of_genpd_add_subdomain(&parent.args, &bad.args), -EINVAL); });
		EXPECT_EQ(pm_genpd_remove_subdomain(cp.at(1), cp.at(0)), 0);
	});
}

TEST(GenpdOf, IdleStates)
{
	pm_test::run([] {
		struct genpd_power_state *st = nullptr;
		int n = -1;
		ASSERT_EQ(of_genpd_parse_idle_states(node("/states-mixed"), &st, &n), 0);
		ASSERT_EQ(n, 2) << "the disabled and the incompatible state are skipped";
		struct {
			s64 off, on, residency;
		} want[] = {
			{10000, 20000, 0},
			// Past 4294967 us the nanoseconds need more than 32 bits.
			{5000000000, 4294967000, 4294968000},
		};
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(st[i].power_off_latency_ns, want[i].off) << i;
			EXPECT_EQ(st[i].power_on_latency_ns, want[i].on) << i;
			EXPECT_EQ(st[i].residency_ns, want[i].residency) << i;
		}
		EXPECT_EQ(st[0].fwnode, of_fwnode_handle(node("/state-a")));
		kfree(st);
		for (const char *path : {"/states-skipped", "/states-none"}) {
			st = reinterpret_cast<struct genpd_power_state *>(1);
			n = -1;
			EXPECT_EQ(of_genpd_parse_idle_states(node(path), &st, &n), 0) << path;
			EXPECT_EQ(st, nullptr) << path;
			EXPECT_EQ(n, 0) << path;
		}
		st = nullptr;
		std::string log = captured([&] { EXPECT_EQ(of_genpd_parse_idle_states(node("/states-noexit"), &st, &n), -EINVAL); });
		EXPECT_NE(log.find("PM: Parsing idle state node"), std::string::npos) << log;
		EXPECT_NE(log.find("state-noexit failed with err -22"), std::string::npos) << log;
		EXPECT_EQ(st, nullptr);
		// A phandle to no node names no idle state: it is skipped like a disabled one.
		ASSERT_EQ(of_genpd_parse_idle_states(node("/states-dangling"), &st, &n), 0);
		EXPECT_EQ(n, 1);
		EXPECT_EQ(st[0].power_on_latency_ns, 20000);
		kfree(st);
		st = reinterpret_cast<struct genpd_power_state *>(1);
		ASSERT_EQ(of_genpd_parse_idle_states(node("/states-all-dangling"), &st, &n), 0);
		EXPECT_EQ(st, nullptr);
		EXPECT_EQ(n, 0);
	});
}

} // namespace
