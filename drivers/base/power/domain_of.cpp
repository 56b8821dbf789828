// Power domains from the device tree: providers that serve one domain or an indexed array
// for their node, consumers attached through "power-domains" (one domain directly, several
// through one virtual device each on the "genpd" bus), and "domain-idle-states" read into
// idle states. Lock order: genpd_domain_list_lock, then genpd_dt_provider_mutex.
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/of.h>
#include <ombri/pm_domain.h>
#include <ombri/pm_opp.h>
#include <ombri/pm_runtime.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

// Connects device-tree nodes to registered power domains. A provider puts a translation function
// and its data on genpd_dt_provider_list; attaching a consumer parses one phandle, looks its node
// up in that list and adds the device to the domain the translation returns. Lookups run under
// genpd_domain_list_lock, which is kept until the membership or link is made, so that a provider
// cannot be deleted in between. Deleting a provider clears has_provider but leaves the domain's
// provider field set, and that field is how of_genpd_remove_last finds the domain afterwards.
struct genpd_dt_provider {
	struct list_head link;
	struct device_node *node;
	genpd_xlate_t xlate;
	void *data;
};

// genpd_dt_detach tells a virtual device from a real one by the address of this bus. It has to be
// registered before the first virtual device, hence core_initcall.
struct bus_type genpd_virt_bus = {
	.name = "genpd",
};

namespace {

LIST_HEAD(genpd_dt_provider_list);
DEFINE_MUTEX(genpd_dt_provider_mutex);

const struct of_device_id genpd_idle_state_match[] = {
	{.compatible = "domain-idle-state"},
	{},
};

template <typename T> T *err_ptr(long err) { return static_cast<T *>(ERR_PTR(err)); }

struct generic_pm_domain *genpd_xlate_single(struct of_phandle_args *, void *data)
{
	return static_cast<struct generic_pm_domain *>(data);
}

int genpd_dt_provider_add(struct device_node *np, genpd_xlate_t xlate, void *data)
{
	auto *cp = static_cast<struct genpd_dt_provider *>(kzalloc(sizeof(struct genpd_dt_provider), GFP_KERNEL));
	if (!cp)
		return -ENOMEM;
	cp->node = np;
	cp->xlate = xlate;
	cp->data = data;
	mutex_lock(&genpd_dt_provider_mutex);
	list_add(&cp->link, &genpd_dt_provider_list);
	mutex_unlock(&genpd_dt_provider_mutex);
	return 0;
}

void genpd_drop_opp_table(struct generic_pm_domain *genpd)
{
	dev_pm_opp_put_opp_table(genpd->opp_table);
	genpd->opp_table = nullptr;
	dev_pm_opp_of_remove_table(&genpd->dev);
}

// A null specifier gives -EINVAL and an unknown node -ENOENT. If several entries carry the node, a
// translation that fails does not end the search, so a later entry can still answer; when none
// does, the caller gets the error of the last one tried.
struct generic_pm_domain *genpd_dt_lookup(struct of_phandle_args *genpdspec)
{
	if (!genpdspec)
		return err_ptr<struct generic_pm_domain>(-EINVAL);
	struct generic_pm_domain *genpd = err_ptr<struct generic_pm_domain>(-ENOENT);
	mutex_lock(&genpd_dt_provider_mutex);
	struct genpd_dt_provider *provider;
	list_for_each_entry(provider, &genpd_dt_provider_list, link) {
		if (provider->node == genpdspec->np) {
			// The translation runs with the provider mutex held, so it must not add or delete
			// providers itself.
			genpd = provider->xlate(genpdspec, provider->data);
			if (!IS_ERR(genpd))
				break;
		}
	}
	mutex_unlock(&genpd_dt_provider_mutex);
	return genpd;
}

int genpd_dt_attach_index(struct device *dev, struct device *base_dev, unsigned int index, bool power_on);

// Installed as the detach callback by genpd_dt_attach_index. If the removal fails, the device is
// still a member, so a virtual device stays registered. After a success the domain is queued for
// power-off, as this may have been its last user.
void genpd_dt_detach(struct device *dev, bool)
{
	struct generic_pm_domain *pd = dev_to_genpd_safe(dev);
	if (!pd)
		return;
	// Up to eight tries, waiting 1, 2, ... 128 ms after each refusal: 255 ms at most.
	int ret = 0;
	for (unsigned int i = 1; i < 256; i <<= 1) {
		ret = genpd_member_remove(pd, dev);
		if (ret != -EAGAIN)
			break;
		mdelay(i);
		cond_resched();
	}
	if (ret < 0) {
		dev_err(dev, "failed to remove from PM domain %s: %d", pd->name, ret);
		return;
	}
	genpd_off_work_queue(pd);
	// This has to be the last use of dev: unregistering can drop the final reference and free it
	// through genpd_virt_dev_release.
	if (dev->bus == &genpd_virt_bus)
		device_unregister(dev);
}

void genpd_dt_sync(struct device *dev)
{
	struct generic_pm_domain *pd = dev_to_genpd_safe(dev);
	if (pd)
		genpd_off_work_queue(pd);
}

// Returns 1 once attached, which leaves 0 to callers for "no domain to attach". dev supplies the
// node to parse and becomes the member, while base_dev is the real consumer; the two differ for a
// virtual device.
int genpd_dt_attach_index(struct device *dev, struct device *base_dev, unsigned int index, bool power_on)
{
	struct of_phandle_args pd_args;
	int ret = of_parse_phandle_with_args(dev->of_node, "power-domains", "#power-domain-cells", index, &pd_args);
	if (ret < 0)
		return ret;
	mutex_lock(&genpd_domain_list_lock);
	struct generic_pm_domain *pd = genpd_dt_lookup(&pd_args);
	of_node_put(pd_args.np);
	if (IS_ERR(pd)) {
		mutex_unlock(&genpd_domain_list_lock);
		// The provider may not have probed yet, so the driver core picks the error, and it is
		// asked about the real consumer rather than the virtual device. pd is an error pointer
		// here and must not be used.
		return driver_deferred_probe_check_state(base_dev);
	}
	ret = genpd_member_add(pd, dev, base_dev);
	mutex_unlock(&genpd_domain_list_lock);
	if (ret < 0) {
		if (ret != -EPROBE_DEFER)
			dev_err(dev, "failed to add to PM domain %s: %d", pd->name, ret);
		return ret;
	}
	dev->pm_domain->detach = genpd_dt_detach;
	dev->pm_domain->sync = genpd_dt_sync;
	if (power_on) {
		pd->lock_ops->lock(pd);
		ret = genpd_domain_on(pd, 0);
		pd->lock_ops->unlock(pd);
	}
	// A domain that does not turn on costs the device its new membership, and whatever the error
	// was, the probe is deferred so that attaching starts again from scratch.
	if (ret) {
		genpd_member_remove(pd, dev);
		return -EPROBE_DEFER;
	}
	return 1;
}

void genpd_virt_dev_release(struct device *dev) { kfree(dev); }

// Counts the usable states when states is null and fills the array otherwise. Both passes apply
// the same filter, so the first sizes the array for the second. Skipped nodes leave no gap: with
// three phandles of which the second is disabled, entries 0 and 1 are filled and 2 is returned. A
// missing list counts as 0 states, not as an error.
int genpd_dt_idle_states_walk(struct device_node *dn, struct genpd_power_state *states)
{
	int ret = of_count_phandle_with_args(dn, "domain-idle-states", nullptr);
	if (ret <= 0)
		return ret == -ENOENT ? 0 : ret;
	int i = 0;
	struct of_phandle_iterator it;
	of_for_each_phandle(&it, ret, dn, "domain-idle-states", nullptr, 0)
	{
		struct device_node *np = it.node;
		if (!of_match_node(genpd_idle_state_match, np) || !of_device_is_available(np))
			continue;
		if (states) {
			u32 entry_latency, exit_latency, residency;
			int err = of_property_read_u32(np, "entry-latency-us", &entry_latency);
			if (!err)
				err = of_property_read_u32(np, "exit-latency-us", &exit_latency);
			if (err) {
				pr_err("PM: Parsing idle state node %pOF failed with err %d\n", np, -EINVAL);
				// Returning from inside the loop bypasses the iterator's own release of the
				// current node.
				of_node_put(np);
				return -EINVAL;
			}
			// In 64 bits: a latency of over 4294967 us must not wrap into a shorter one.
			if (!of_property_read_u32(np, "min-residency-us", &residency))
				states[i].residency_ns = (s64)residency * NSEC_PER_USEC;
			// Entering an idle state is powering off and leaving it is powering on: an entry
			// latency of 5 us becomes a power_off_latency_ns of 5000.
			states[i].power_off_latency_ns = (s64)entry_latency * NSEC_PER_USEC;
			states[i].power_on_latency_ns = (s64)exit_latency * NSEC_PER_USEC;
			states[i].fwnode = of_fwnode_handle(np);
		}
		i++;
	}
	// The iterator ends with -ENOENT; anything else is a malformed list.
	if (ret != -ENOENT)
		return ret;
	return i;
}

} // namespace

// Takes exactly one cell, the index into domains. With num_domains at 4, index 3 is the last
// accepted; index 4 gives -EINVAL, while a null slot within the range gives -ENOENT.
struct generic_pm_domain *genpd_xlate_onecell(struct of_phandle_args *genpdspec, void *data)
{
	auto *genpd_data = static_cast<struct genpd_onecell_data *>(data);
	if (genpdspec->args_count != 1)
		return err_ptr<struct generic_pm_domain>(-EINVAL);
	unsigned int idx = genpdspec->args[0];
	if (idx >= genpd_data->num_domains) {
		pr_err("PM: %s: invalid domain index %u\n", "genpd_xlate_onecell", idx);
		return err_ptr<struct generic_pm_domain>(-EINVAL);
	}
	if (!genpd_data->domains[idx])
		return err_ptr<struct generic_pm_domain>(-ENOENT);
	return genpd_data->domains[idx];
}
EXPORT_SYMBOL_GPL(genpd_xlate_onecell);

// The provider entry is added after the OPP table, so a failure there has just the table to take
// back. provider and has_provider are set last and stay unset for a domain that could not be
// published.
int of_genpd_add_provider_simple(struct device_node *np, struct generic_pm_domain *genpd)
{
	if (!np || !genpd)
		return -EINVAL;
	int ret = -EINVAL;
	mutex_lock(&genpd_domain_list_lock);
	if (!genpd_is_registered(genpd))
		goto unlock;
	genpd->dev.of_node = np;
	if (genpd->set_performance_state) {
		ret = dev_pm_opp_of_add_table(&genpd->dev);
		if (ret) {
			dev_err(&genpd->dev, "Failed to add OPP table: %d\n", ret);
			goto unlock;
		}
		genpd->opp_table = dev_pm_opp_get_opp_table(&genpd->dev);
		WARN_ON(!genpd->opp_table);
	}
	ret = genpd_dt_provider_add(np, genpd_xlate_single, genpd);
	if (ret) {
		if (genpd->set_performance_state)
			genpd_drop_opp_table(genpd);
		goto unlock;
	}
	genpd->provider = of_fwnode_handle(np);
	genpd->has_provider = true;
unlock:
	mutex_unlock(&genpd_domain_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(of_genpd_add_provider_simple);

// Null slots in domains are allowed and skipped. The provider entry keeps the pointer to data and
// hands it to the translation at each lookup, so data must live as long as the provider.
int of_genpd_add_provider_onecell(struct device_node *np, struct genpd_onecell_data *data)
{
	if (!np || !data)
		return -EINVAL;
	mutex_lock(&genpd_domain_list_lock);
	if (!data->xlate)
		data->xlate = genpd_xlate_onecell;
	int ret = 0;
	unsigned int i;
	for (i = 0; i < data->num_domains; i++) {
		struct generic_pm_domain *genpd = data->domains[i];
		if (!genpd)
			continue;
		if (!genpd_is_registered(genpd)) {
			ret = -EINVAL;
			goto error;
		}
		genpd->dev.of_node = np;
		if (genpd->set_performance_state) {
			ret = dev_pm_opp_of_add_table_indexed(&genpd->dev, i);
			if (ret) {
				dev_err(&genpd->dev, "Failed to add OPP table for index %d: %d\n", i, ret);
				goto error;
			}
			genpd->opp_table = dev_pm_opp_get_opp_table_indexed(&genpd->dev, i);
			WARN_ON(!genpd->opp_table);
		}
		genpd->provider = of_fwnode_handle(np);
		genpd->has_provider = true;
	}
	ret = genpd_dt_provider_add(np, data->xlate, data);
	if (ret < 0)
		goto error;
	mutex_unlock(&genpd_domain_list_lock);
	return 0;
error:
	// Steps back over the indexes finished before the failure. If index 2 fails, i is 2 and the
	// loop visits 1 and 0; if adding the provider entry fails, i equals num_domains and the whole
	// array is undone.
	while (i--) {
		struct generic_pm_domain *genpd = data->domains[i];
		if (!genpd)
			continue;
		genpd->provider = nullptr;
		genpd->has_provider = false;
		if (genpd->set_performance_state)
			genpd_drop_opp_table(genpd);
	}
	mutex_unlock(&genpd_domain_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(of_genpd_add_provider_onecell);

// The domains are found through their provider field, not through the entry's data, so one loop
// serves single and indexed providers. They stay registered; just their OPP tables and the list
// entry go away.
void of_genpd_del_provider(struct device_node *np)
{
	mutex_lock(&genpd_domain_list_lock);
	mutex_lock(&genpd_dt_provider_mutex);
	struct genpd_dt_provider *cp, *tmp;
	list_for_each_entry_safe(cp, tmp, &genpd_dt_provider_list, link) {
		if (cp->node != np)
			continue;
		struct generic_pm_domain *gpd;
		list_for_each_entry(gpd, &genpd_domain_list, gpd_list_node) {
			if (gpd->provider != of_fwnode_handle(np))
				continue;
			gpd->has_provider = false;
			if (gpd->set_performance_state)
				genpd_drop_opp_table(gpd);
		}
		list_del(&cp->link);
		kfree(cp);
		break;
	}
	mutex_unlock(&genpd_dt_provider_mutex);
	mutex_unlock(&genpd_domain_list_lock);
}
EXPORT_SYMBOL_GPL(of_genpd_del_provider);

int of_genpd_add_device(struct of_phandle_args *genpdspec, struct device *dev)
{
	mutex_lock(&genpd_domain_list_lock);
	struct generic_pm_domain *genpd = genpd_dt_lookup(genpdspec);
	int ret = IS_ERR(genpd) ? PTR_ERR(genpd) : genpd_member_add(genpd, dev, dev);
	mutex_unlock(&genpd_domain_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(of_genpd_add_device);

int of_genpd_add_subdomain(struct of_phandle_args *parent_spec, struct of_phandle_args *subdomain_spec)
{
	int ret;
	mutex_lock(&genpd_domain_list_lock);
	struct generic_pm_domain *parent = genpd_dt_lookup(parent_spec);
	struct generic_pm_domain *child = nullptr;
	if (IS_ERR(parent)) {
		ret = PTR_ERR(parent);
		goto out;
	}
	child = genpd_dt_lookup(subdomain_spec);
	if (IS_ERR(child)) {
		ret = PTR_ERR(child);
		goto out;
	}
	ret = genpd_child_link_add(parent, child);
out:
	mutex_unlock(&genpd_domain_list_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(of_genpd_add_subdomain);

// Removes one domain per call, the first on genpd_domain_list whose provider is np, and returns it
// without freeing it. A caller can repeat the call until -ENOENT says that none is left.
struct generic_pm_domain *of_genpd_remove_last(struct device_node *np)
{
	if (IS_ERR_OR_NULL(np))
		return err_ptr<struct generic_pm_domain>(-EINVAL);
	struct generic_pm_domain *genpd = err_ptr<struct generic_pm_domain>(-ENOENT);
	mutex_lock(&genpd_domain_list_lock);
	struct generic_pm_domain *gpd, *tmp;
	list_for_each_entry_safe(gpd, tmp, &genpd_domain_list, gpd_list_node) {
		if (gpd->provider == of_fwnode_handle(np)) {
			int ret = genpd_remove(gpd);
			genpd = ret ? err_ptr<struct generic_pm_domain>(ret) : gpd;
			break;
		}
	}
	mutex_unlock(&genpd_domain_list_lock);
	return genpd;
}
EXPORT_SYMBOL_GPL(of_genpd_remove_last);

int genpd_dev_pm_attach(struct device *dev)
{
	if (!dev->of_node)
		return 0;
	// Several domains are the consumer driver's to attach, one virtual device each.
	if (of_count_phandle_with_args(dev->of_node, "power-domains", "#power-domain-cells") != 1)
		return 0;
	return genpd_dt_attach_index(dev, dev, 0, true);
}
EXPORT_SYMBOL_GPL(genpd_dev_pm_attach);

struct device *genpd_dev_pm_attach_by_id(struct device *dev, unsigned int index)
{
	if (!dev->of_node)
		return nullptr;
	// A negative count compares as a huge one: the parse below then reports the fault.
	int num_domains = of_count_phandle_with_args(dev->of_node, "power-domains", "#power-domain-cells");
	if (index >= (unsigned int)num_domains)
		return nullptr;
	auto *virt_dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!virt_dev)
		return err_ptr<struct device>(-ENOMEM);
	dev_set_name(virt_dev, "genpd:%u:%s", index, dev_name(dev));
	virt_dev->bus = &genpd_virt_bus;
	virt_dev->release = genpd_virt_dev_release;
	virt_dev->of_node = of_node_get(dev->of_node);
	int ret = device_register(virt_dev);
	if (ret) {
		// Once device_register has been called, even without success, the reference count owns the
		// memory. put_device frees it through release, so a kfree here would free it twice.
		put_device(virt_dev);
		return err_ptr<struct device>(ret);
	}
	ret = genpd_dt_attach_index(virt_dev, dev, index, false);
	if (ret <= 0) {
		device_unregister(virt_dev);
		return ret ? err_ptr<struct device>(ret) : nullptr;
	}
	// Attaching did not power the domain on, so power is left to runtime PM from here. The queued
	// work lets the domain go off while nothing uses it.
	pm_runtime_enable(virt_dev);
	genpd_off_work_queue(dev_to_genpd_safe(virt_dev));
	return virt_dev;
}
EXPORT_SYMBOL_GPL(genpd_dev_pm_attach_by_id);

struct device *genpd_dev_pm_attach_by_name(struct device *dev, const char *name)
{
	if (!dev->of_node)
		return nullptr;
	int index = of_property_match_string(dev->of_node, "power-domain-names", name);
	if (index < 0)
		return nullptr;
	return genpd_dev_pm_attach_by_id(dev, index);
}
EXPORT_SYMBOL_GPL(genpd_dev_pm_attach_by_name);

// On success the caller owns the array and has to free it. With no states the outputs are null and
// 0; on failure they are left untouched.
int of_genpd_parse_idle_states(struct device_node *dn, struct genpd_power_state **states, int *n)
{
	int ret = genpd_dt_idle_states_walk(dn, nullptr);
	if (ret < 0)
		return ret;
	if (!ret) {
		*states = nullptr;
		*n = 0;
		return 0;
	}
	auto *st = static_cast<struct genpd_power_state *>(kcalloc(ret, sizeof(struct genpd_power_state), GFP_KERNEL));
	if (!st)
		return -ENOMEM;
	ret = genpd_dt_idle_states_walk(dn, st);
	// A node may have become unavailable since the counting pass. If none is left, the call fails
	// instead of handing out an empty array.
	if (ret <= 0) {
		kfree(st);
		return ret < 0 ? ret : -EINVAL;
	}
	*states = st;
	*n = ret;
	return 0;
}
EXPORT_SYMBOL_GPL(of_genpd_parse_idle_states);

// genpd_dev must be the dev member inside a generic_pm_domain, because container_of does not check
// it.
unsigned int pm_genpd_opp_to_performance_state(struct device *genpd_dev, struct dev_pm_opp *opp)
{
	struct generic_pm_domain *genpd = container_of(genpd_dev, struct generic_pm_domain, dev);
	if (unlikely(!genpd->opp_to_performance_state))
		return 0;
	genpd->lock_ops->lock(genpd);
	unsigned int state = genpd->opp_to_performance_state(genpd, opp);
	genpd->lock_ops->unlock(genpd);
	return state;
}
EXPORT_SYMBOL_GPL(pm_genpd_opp_to_performance_state);

// Start-up: the bus of the virtual devices, and the late pass that powers off whatever
// domain nothing uses.
bool genpd_keep_unused;

static int __init pd_ignore_unused_setup(char *)
{
	genpd_keep_unused = true;
	return 1;
}
__setup("pd_ignore_unused", pd_ignore_unused_setup);

int __init genpd_bus_start(void) { return bus_register(&genpd_virt_bus); }
core_initcall(genpd_bus_start);

// Runs at late_initcall so that built-in drivers initialised earlier have had the chance to attach
// their devices first.
int __init genpd_unused_off(void)
{
	if (genpd_keep_unused) {
		pr_warn("PM: genpd: Not disabling unused power domains\n");
		return 0;
	}
	mutex_lock(&genpd_domain_list_lock);
	struct generic_pm_domain *genpd;
	list_for_each_entry(genpd, &genpd_domain_list, gpd_list_node)
		genpd_off_work_queue(genpd);
	mutex_unlock(&genpd_domain_list_lock);
	return 0;
}
late_initcall(genpd_unused_off);
