// Writes to a device's "power" files as a user writes them: the first byte picks the file
// among the writable ones, the rest is the text. Whatever is written, a store answers its
// length or an error, and the settings stay consistent: the usage count is what "control"
// and the autosuspend delay hold, the user's resume-latency request stays within 0..S32_MAX
// and is the aggregate, the latency tolerance the device was told is the user's request, and
// nothing is left allocated once that request is dropped again.
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/pm_qos.h>
#include <ombri/pm_runtime.h>
#include <ombri/slab.h>

#include "../../drivers/base/power/power.h"

namespace {

struct device dev;
s32 told_tolerance = -1;
std::vector<struct attribute *> files;

void set_latency_tolerance(struct device *, s32 value) { told_tolerance = value; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	dev.init_name = "fuzz";
	spin_lock_init(&dev.power.lock);
	mutex_init(&dev.mutex);
	INIT_LIST_HEAD(&dev.links.suppliers);
	INIT_LIST_HEAD(&dev.links.consumers);
	// Runtime PM stays disabled: "control" only moves the usage count, nothing is queued.
	pm_runtime_dev_setup(&dev);
	dev.power.use_autosuspend = 1;
	dev.power.set_latency_tolerance = set_latency_tolerance;
	// The user's requests, as exposing them makes them.
	auto *latency = (struct dev_pm_qos_request *)kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL);
	auto *flags = (struct dev_pm_qos_request *)kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL);
	dev_pm_qos_add_request(&dev, latency, DEV_PM_QOS_RESUME_LATENCY, PM_QOS_RESUME_LATENCY_NO_CONSTRAINT);
	dev_pm_qos_add_request(&dev, flags, DEV_PM_QOS_FLAGS, 0);
	dev.power.qos->resume_latency_req = latency;
	dev.power.qos->flags_req = flags;
	for (const struct attribute_group *const *g = power_writable_groups(); *g; g++)
		for (struct attribute **a = (*g)->attrs; *a; a++)
			if ((*a)->mode & 0222)
				files.push_back(*a);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return -1;
	auto *attr = container_of(files[data[0] % files.size()], struct device_attribute, attr);
	fuzz::heap_watch watch;
	{
		fuzz::text_input text(data + 1, size - 1);
		ssize_t ret = attr->store(&dev, attr, text.str(), text.len());
		FUZZ_CHECK_MSG(ret == (ssize_t)text.len() || (ret < 0 && ret >= -4095), "%s: %zd", attr->attr.name, ret);
	}
	// One reference for "control" set to "on", one for a negative autosuspend delay.
	int held = !dev.power.runtime_auto + (dev.power.use_autosuspend && dev.power.autosuspend_delay < 0);
	FUZZ_CHECK(atomic_read(&dev.power.usage_count) == held);
	FUZZ_CHECK(dev.power.disable_depth == 1);
	s32 user = dev.power.qos->resume_latency_req->data.pnode.prio;
	FUZZ_CHECK(user >= 0);
	FUZZ_CHECK(dev_pm_qos_read_value(&dev, DEV_PM_QOS_RESUME_LATENCY) == user);
	FUZZ_CHECK(told_tolerance == dev_pm_qos_get_user_latency_tolerance(&dev));
	FUZZ_CHECK((dev.power.qos->flags_req->data.flr.flags & ~PM_QOS_FLAG_NO_POWER_OFF) == 0);
	// A user tolerance request lives until user space drops it: drop it, so that every input
	// starts without one and leaves nothing allocated.
	FUZZ_CHECK(dev_pm_qos_update_user_latency_tolerance(&dev, PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT) == 0);
	FUZZ_CHECK(told_tolerance == -1);
	watch.check();
	return 0;
}
