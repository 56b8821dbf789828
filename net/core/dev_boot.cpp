// Boot settings for devices whose drivers cannot probe their resources: "netdev=" (and its
// older spelling "ether=") names a device with its interrupt, I/O base and memory window,
// and the driver asks for them when it sets the device up.
#include <ombri/cmdline.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/rcupdate.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

struct netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

bool entry_used(const struct netdev_boot_setup &s) { return s.name[0] != '\0' && s.name[0] != ' '; }

int netdev_boot_setup_add(const char *name, const struct ifmap *map)
{
	for (auto &s : dev_boot_setup) {
		if (entry_used(s))
			continue;
		memset(s.name, 0, IFNAMSIZ);
		memcpy(s.name, name, strnlen(name, IFNAMSIZ - 1));
		s.map = *map;
		return 1;
	}
	// The table is full: the setting is dropped, as a ninth device has no slot.
	return 0;
}

int netdev_boot_setup_param(char *str) { return netdev_boot_setup(str); }
int ether_boot_setup_param(char *str) { return netdev_boot_setup(str); }

} // namespace

int netdev_boot_setup(char *str)
{
	int ints[5];
	struct ifmap map = {};
	str = get_options(str, (int)(sizeof(ints) / sizeof(ints[0])), ints);
	if (ints[0] > 0)
		map.irq = (unsigned char)ints[1];
	if (ints[0] > 1)
		map.base_addr = (unsigned short)ints[2];
	if (ints[0] > 2)
		map.mem_start = (unsigned long)(unsigned int)ints[3];
	if (ints[0] > 3)
		map.mem_end = (unsigned long)(unsigned int)ints[4];
	if (!str || !*str)
		return 0;
	return netdev_boot_setup_add(str, &map);
}

int netdev_boot_setup_check(struct net_device *dev)
{
	for (auto &s : dev_boot_setup) {
		if (entry_used(s) && !strncmp(dev->name, s.name, IFNAMSIZ)) {
			dev->irq = s.map.irq;
			dev->base_addr = s.map.base_addr;
			dev->mem_start = s.map.mem_start;
			dev->mem_end = s.map.mem_end;
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(netdev_boot_setup_check);

unsigned long netdev_boot_base(const char *prefix, int unit)
{
	char name[IFNAMSIZ];
	snprintf(name, sizeof(name), "%s%d", prefix, unit);
	// A device of that name already probed its own resources.
	rcu_read_lock();
	bool exists = dev_get_by_name_rcu(&init_net, name) != nullptr;
	rcu_read_unlock();
	if (exists)
		return 1;
	for (auto &s : dev_boot_setup)
		if (!strcmp(name, s.name))
			return s.map.base_addr;
	return 0;
}

__setup("netdev=", netdev_boot_setup_param);
__setup("ether=", ether_boot_setup_param);
