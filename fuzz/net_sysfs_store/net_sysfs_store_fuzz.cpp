// Text written to class "net"'s writable files: the input's first byte picks a file of a
// device of the test driver (its own files, a receive queue's, a transmit queue's or their
// byte-queue limits), the rest is the text. Every write either takes the whole text or
// fails with a negative error and leaves what the file shows as it was; the RTNL is free
// afterwards and nothing the write made stays allocated once the device is reset.
#include <cstring>
#include <string>

#include "../../net/core/tests/ethtool_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/kernfs.h>
#include <ombri/kobject.h>
#include <ombri/sysfs.h>

extern struct class_ net_class;

namespace {

using namespace eth_test;

struct net_device *dev;
eth_script *script;

const char *const device_files[] = {"netdev_group", "ifalias", "carrier", "mtu", "flags", "tx_queue_len",
				    "gro_flush_timeout", "proto_down"};
const char *const rx_files[] = {"rps_cpus", "rps_flow_cnt"};
const char *const tx_files[] = {"xps_cpus", "xps_rxqs", "tx_maxrate"};
const char *const bql_files[] = {"limit", "limit_max", "limit_min", "hold_time"};

struct device_attribute *device_file(const char *name)
{
	for (struct attribute **a = net_class.dev_groups[0]->attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return container_of(*a, struct device_attribute, attr);
	return nullptr;
}

struct attribute *queue_file(struct kobject *kobj, const char *name, bool bql)
{
	if (bql) {
		struct kernfs_node *dir = sysfs_get_dirent(kobj->sd, "byte_queue_limits");
		struct kernfs_node *kn = dir ? sysfs_get_dirent(dir, name) : nullptr;
		auto *attr = kn ? static_cast<struct attribute *>(kn->priv) : nullptr;
		if (kn)
			kernfs_put(kn);
		if (dir)
			kernfs_put(dir);
		return attr;
	}
	for (const struct attribute_group *const *g = kobj->ktype->default_groups; *g; g++)
		for (struct attribute **a = (*g)->attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return *a;
	return nullptr;
}

char page[4096];

std::string show(struct kobject *kobj, struct attribute *qattr, struct device_attribute *dattr)
{
	ssize_t n = dattr ? dattr->show(&dev->dev, dattr, page) : kobj->ktype->sysfs_ops->show(kobj, qattr, page);
	return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
}

void reset_device()
{
	rtnl_lock();
	dev_close(dev);
	dev_set_mtu(dev, 1500);
	dev_change_tx_queue_len(dev, 500);
	dev_set_group(dev, 0);
	dev_set_alias(dev, "", 0);
	dev->gro_flush_timeout = 0;
	dev_change_flags(dev, 0, nullptr);
	for (unsigned int i = 0; i < dev->real_num_rx_queues; i++)
		rx_queue_release_rps(&dev->_rx[i]);
	netif_reset_xps_queues(dev, 0, (u16)dev->num_tx_queues);
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		dql_init(&dev->_tx[i].dql, HZ);
	rtnl_unlock();
	rcu_barrier();
}

void one_input(const uint8_t *data, size_t size)
{
	u8 pick = data[0];
	std::string text((const char *)data + 1, size - 1);
	struct kobject *kobj = nullptr;
	struct attribute *qattr = nullptr;
	struct device_attribute *dattr = nullptr;
	unsigned int q = (pick >> 5) & 3;
	switch ((pick >> 3) & 3) {
	case 0:
		dattr = device_file(device_files[pick % ARRAY_SIZE(device_files)]);
		break;
	case 1:
		kobj = &dev->_rx[q].kobj;
		qattr = queue_file(kobj, rx_files[pick % ARRAY_SIZE(rx_files)], false);
		break;
	case 2:
		kobj = &dev->_tx[q].kobj;
		qattr = queue_file(kobj, tx_files[pick % ARRAY_SIZE(tx_files)], false);
		break;
	default:
		kobj = &dev->_tx[q].kobj;
		qattr = queue_file(kobj, bql_files[pick % ARRAY_SIZE(bql_files)], true);
		break;
	}
	FUZZ_CHECK(dattr || qattr);
	fuzz::heap_watch watch;
	std::string before = show(kobj, qattr, dattr);
	// sysfs hands a store a NUL-terminated page.
	if (text.size() >= sizeof(page))
		text.resize(sizeof(page) - 1);
	ssize_t n = dattr ? dattr->store(&dev->dev, dattr, text.c_str(), text.size())
			  : kobj->ktype->sysfs_ops->store(kobj, qattr, text.c_str(), text.size());
	FUZZ_CHECK_MSG(n == (ssize_t)text.size() || (n < 0 && n >= -4095), "a store answered %zd for %zu bytes", n,
		       text.size());
	if (n < 0)
		FUZZ_CHECK_MSG(show(kobj, qattr, dattr) == before, "a refused write changed the file");
	FUZZ_CHECK_MSG(rtnl_trylock(), "the RTNL is held after the write");
	rtnl_unlock();
	clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
	reset_device();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	net_test::machine_up();
	vfs_test::run_in_task([] {
		script = new eth_script;
		dev = eth_device("fz0", script);
		// A first round of everything a write may grow for good.
		reset_device();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 512)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
