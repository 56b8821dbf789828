// Container devices: a system bus whose devices are taken offline by an operation of their
// own, and always come back online.
#include <ombri/container.h>
#include <ombri/init.h>
#include <ombri/printk.h>

#include "base.h"

namespace {

int trivial_online(struct device *dev) { return 0; }

int container_offline(struct device *dev)
{
	struct container_dev *cdev = to_container_dev(dev);
	return cdev->offline ? cdev->offline(cdev) : 0;
}

} // namespace

struct bus_type container_subsys = {
	.name = "container",
	.dev_name = "container",
	.online = trivial_online,
	.offline = container_offline,
};

void __init container_dev_init(void)
{
	int ret = subsys_system_register(&container_subsys, nullptr);
	if (ret)
		pr_err("%s() failed: %d\n", "container_dev_init", ret);
}
