// Power domains named by a device tree: every node's "domain-idle-states" read into idle
// states, an indexed provider registered for every node with "#power-domain-cells", and
// every "power-domains" entry looked up and attached, both entry by entry and as a probing
// device's one domain. The input is the blob.
//
// Idle-state counts must fit the list and come with an array exactly when not 0; every
// answer must be a success or one of the errors a malformed tree may draw; every member
// added must leave again, and nothing allocated for one input may outlive it.
#include "../../drivers/base/power/tests/genpd_tree.h"
#include "fuzz_kernel.h"

#include <ombri/err.h>
#include <ombri/pm_domain.h>
#include <ombri/slab.h>

namespace {

struct generic_pm_domain pd0 = {.name = "fz-pd0"}, pd1 = {.name = "fz-pd1"};
struct generic_pm_domain *slots[3] = {&pd0, nullptr, &pd1};
struct device *member;
devmodel_test::test_bus *bus;

bool allowed(int ret)
{
	return ret == -EINVAL || ret == -ENOENT || ret == -ENODEV || ret == -EPROBE_DEFER || ret == -EOVERFLOW;
}

void one_tree()
{
	struct device_node *np;
	// Idle states.
	for_each_of_allnodes(np) {
		struct genpd_power_state *st = nullptr;
		int n = -1;
		int len = 0;
		bool listed = of_get_property(np, "domain-idle-states", &len);
		int ret = of_genpd_parse_idle_states(np, &st, &n);
		if (ret) {
			FUZZ_CHECK_MSG(allowed(ret), "idle states of %s: %d", np->full_name, ret);
			FUZZ_CHECK(!st);
			continue;
		}
		FUZZ_CHECK(n >= 0 && n <= (listed ? len / 4 : 0));
		FUZZ_CHECK((n == 0) == (st == nullptr));
		for (int i = 0; i < n; i++)
			FUZZ_CHECK(st[i].power_off_latency_ns >= 0 && st[i].power_on_latency_ns >= 0 &&
				   st[i].residency_ns >= 0 && st[i].fwnode);
		kfree(st);
	}
	// Providers: at most four nodes, each serving the same three slots.
	std::vector<struct device_node *> providers;
	std::vector<std::unique_ptr<struct genpd_onecell_data>> datas;
	for_each_of_allnodes(np) {
		if (providers.size() == 4)
			break;
		if (!of_find_property(np, "#power-domain-cells", nullptr))
			continue;
		datas.push_back(std::make_unique<struct genpd_onecell_data>());
		datas.back()->domains = slots;
		datas.back()->num_domains = 3;
		FUZZ_CHECK(of_genpd_add_provider_onecell(np, datas.back().get()) == 0);
		providers.push_back(np);
	}
	// Consumers.
	unsigned int consumers = 0;
	for_each_of_allnodes(np) {
		if (consumers == 16)
			break;
		if (!of_find_property(np, "power-domains", nullptr))
			continue;
		consumers++;
		int count = of_count_phandle_with_args(np, "power-domains", "#power-domain-cells");
		FUZZ_CHECK(count < 0 ? allowed(count) : count <= 1 << 20);
		for (int i = 0; i < 4 && i < count + 1; i++) {
			struct of_phandle_args args;
			int ret = of_parse_phandle_with_args(np, "power-domains", "#power-domain-cells", i, &args);
			if (ret) {
				FUZZ_CHECK_MSG(allowed(ret), "entry %d of %s: %d", i, np->full_name, ret);
				continue;
			}
			ret = of_genpd_add_device(&args, member);
			if (ret) {
				FUZZ_CHECK_MSG(allowed(ret), "adding by entry %d of %s: %d", i, np->full_name, ret);
				FUZZ_CHECK(!member->pm_domain);
				continue;
			}
			FUZZ_CHECK(member->pm_domain == &pd0.domain || member->pm_domain == &pd1.domain);
			FUZZ_CHECK(pm_genpd_remove_device(member) == 0);
		}
		member->of_node = np;
		int ret = genpd_dev_pm_attach(member);
		FUZZ_CHECK_MSG(ret == 0 || ret == 1 || allowed(ret), "attaching %s: %d", np->full_name, ret);
		FUZZ_CHECK((ret == 1) == (member->pm_domain != nullptr));
		if (ret == 1) {
			FUZZ_CHECK(count == 1);
			dev_pm_domain_detach(member, true);
			FUZZ_CHECK(!member->pm_domain);
		}
		member->of_node = nullptr;
	}
	for (struct device_node *p : providers)
		of_genpd_del_provider(p);
	FUZZ_CHECK(!pd0.has_provider && !pd1.has_provider);
	FUZZ_CHECK(pd0.device_count == 0 && pd1.device_count == 0);
	flush_workqueue(pm_wq);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	pm_test::run([] {
		FUZZ_CHECK(pm_genpd_init(&pd0, nullptr, false) == 0);
		FUZZ_CHECK(pm_genpd_init(&pd1, nullptr, true) == 0);
		bus = new devmodel_test::test_bus("genpd-fuzz");
		member = devmodel_test::new_device(&bus->bus, "fz-member", nullptr);
		FUZZ_CHECK(device_add(member) == 0);
		// What the first membership leaves for good (the QoS record) exists before any input.
		FUZZ_CHECK(pm_genpd_add_device(&pd0, member) == 0);
		FUZZ_CHECK(pm_genpd_remove_device(member) == 0);
	});
	fuzz::watch_allocations();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < sizeof(struct fdt_header) || fdt_totalsize(data) > size ||
	    fdt_totalsize(data) < sizeof(struct fdt_header) || fdt_check_header(data))
		return -1;
	const size_t total = fdt_totalsize(data);
	// The live tree points into the blob: it stays until the tree goes.
	char *blob = (char *)malloc(total);
	memcpy(blob, data, total);
	pm_test::run([&] {
		fuzz::heap_watch watch;
		struct device_node *root = nullptr;
		void *mem = of_fdt_unflatten_tree((const unsigned long *)blob, nullptr, &root);
		if (mem && root) {
			of_root = root;
			one_tree();
			of_test::reset_of_globals();
		}
		kfree(mem);
		watch.check();
	});
	free(blob);
	return 0;
}
