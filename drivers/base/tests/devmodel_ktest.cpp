// The driver model on QEMU's virt machine after boot: the PrimeCells identified from their
// ID registers and their add events, the device-tree alias of fw-cfg, drivers bound by their
// tables (an RTC driver that maps its window and reads the time, bound and unbound twice
// through its files), the CPU subsystem's masks and hotplug files, the current clock source
// and the "workqueue" bus.
#include <ombri/amba/bus.h>
#include <ombri/cpu.h>
#include <ombri/cpu_device.h>
#include <ombri/device/links.h>
#include <ombri/gfp.h>
#include <ombri/kernfs.h>
#include <ombri/kobject_uevent.h>
#include <ombri/kstrtox.h>
#include <ombri/ktest.h>
#include <ombri/of.h>
#include <ombri/of_platform.h>
#include <ombri/string.h>
#include <ombri/platform_device.h>
#include <ombri/workqueue.h>
#include <asm/io.h>

#include "../base.h"

extern char *saved_command_line;

// Every uevent since boot, payloads back to back.
namespace {
char uevent_log[128 * 1024];
size_t uevent_log_len;
}

void uevent_capture(const char *payload, size_t len)
{
	if (uevent_log_len + len > sizeof(uevent_log))
		return;
	memcpy(uevent_log + uevent_log_len, payload, len);
	uevent_log_len += len;
}

namespace {

// An attribute's text as a read of its file would give it, through the object's operations.
// The node of an attribute, "group/name" for one in a named group.
struct kernfs_node *find_attr(struct kobject *kobj, const char *path)
{
	const char *slash = strchr(path, '/');
	if (!slash)
		return kernfs_find_and_get(kobj->sd, path);
	char group[32];
	size_t len = (size_t)(slash - path);
	if (len >= sizeof(group))
		return nullptr;
	memcpy(group, path, len);
	group[len] = '\0';
	struct kernfs_node *dir = kernfs_find_and_get(kobj->sd, group);
	if (!dir)
		return nullptr;
	struct kernfs_node *kn = kernfs_find_and_get(dir, slash + 1);
	kernfs_put(dir);
	return kn;
}

bool read_attr(struct kobject *kobj, const char *name, char *page)
{
	struct kernfs_node *kn = find_attr(kobj, name);
	if (!kn)
		return false;
	memset(page, 0, PAGE_SIZE);
	ssize_t n = kobj->ktype->sysfs_ops->show(kobj, static_cast<struct attribute *>(kn->priv), page);
	kernfs_put(kn);
	return n >= 0;
}

ssize_t write_attr(struct kobject *kobj, const char *name, const char *text)
{
	struct kernfs_node *kn = find_attr(kobj, name);
	if (!kn)
		return -ENOENT;
	ssize_t n = kobj->ktype->sysfs_ops->store(kobj, static_cast<struct attribute *>(kn->priv), text, strlen(text));
	kernfs_put(kn);
	return n;
}

struct page_buf {
	char *p = (char *)__get_free_page(GFP_KERNEL);
	~page_buf() { free_page((unsigned long)p); }
};

// The payload that starts with header, or NULL.
const char *find_event(const char *header)
{
	size_t hlen = strlen(header) + 1;
	for (size_t at = 0; at < uevent_log_len;) {
		const char *ev = uevent_log + at;
		if (!memcmp(ev, header, hlen))
			return ev;
		// Skip this payload: its variables run to the one after SEQNUM=.
		const char *p = ev;
		while (p < uevent_log + uevent_log_len && strncmp(p, "SEQNUM=", 7))
			p += strlen(p) + 1;
		at = (size_t)(p - uevent_log) + strlen(p) + 1;
	}
	return nullptr;
}

// The value of a variable of the payload at ev.
const char *event_var(const char *ev, const char *name)
{
	size_t n = strlen(name);
	for (const char *p = ev + strlen(ev) + 1;; p += strlen(p) + 1) {
		if (!strncmp(p, name, n) && p[n] == '=')
			return p + n + 1;
		if (!strncmp(p, "SEQNUM=", 7))
			return nullptr;
	}
}

const struct {
	const char *name;
	const char *id;
} cells[] = {
	{"9000000.pl011", "00141011"},
	{"9010000.pl031", "00141031"},
	{"9030000.pl061", "00041061"},
};

void primecells_identified(struct ktest *t)
{
	page_buf buf;
	struct kobject *dir = &amba_bustype.p->bus_devices_set->kobj;
	for (auto &c : cells) {
		struct kernfs_node *link = kernfs_find_and_get(dir->sd, c.name);
		KTEST_EXPECT(t, link != nullptr);
		kernfs_put(link);
		struct device *dev = bus_find_device_by_name(&amba_bustype, nullptr, c.name);
		KTEST_EXPECT(t, dev != nullptr);
		if (!dev)
			continue;
		KTEST_EXPECT(t, read_attr(&dev->kobj, "id", buf.p));
		char want[16];
		snprintf(want, sizeof(want), "%s\n", c.id);
		KTEST_EXPECT(t, !strcmp(buf.p, want));
		put_device(dev);
	}
}

unsigned long long event_seqnum(const char *ev)
{
	const char *v = event_var(ev, "SEQNUM");
	unsigned long long seq = 0;
	return v && !kstrtoull(v, 10, &seq) ? seq : 0;
}

void primecell_adds_were_sent(struct ktest *t)
{
	// Events leave in the order of their sequence numbers, from boot on.
	unsigned long long last_seq = 0;
	int events = 0;
	for (size_t at = 0; at < uevent_log_len; events++) {
		const char *ev = uevent_log + at;
		unsigned long long seq = event_seqnum(ev);
		KTEST_EXPECT(t, seq > last_seq);
		last_seq = seq;
		const char *p = ev;
		while (strncmp(p, "SEQNUM=", 7))
			p += strlen(p) + 1;
		at = (size_t)(p - uevent_log) + strlen(p) + 1;
	}
	KTEST_EXPECT(t, events > 3);
	for (auto &c : cells) {
		char header[64], modalias[32];
		snprintf(header, sizeof(header), "add@/devices/platform/%s", c.name);
		const char *ev = find_event(header);
		KTEST_EXPECT(t, ev != nullptr);
		if (!ev)
			continue;
		snprintf(modalias, sizeof(modalias), "amba:d%s", c.id);
		const char *v = event_var(ev, "SUBSYSTEM");
		KTEST_EXPECT(t, v && !strcmp(v, "amba"));
		v = event_var(ev, "AMBA_ID");
		KTEST_EXPECT(t, v && !strcmp(v, c.id));
		v = event_var(ev, "MODALIAS");
		KTEST_EXPECT(t, v && !strcmp(v, modalias));
	}
}

void fw_cfg_modalias(struct ktest *t)
{
	page_buf buf;
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "9020000.fw-cfg");
	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return;
	KTEST_EXPECT(t, read_attr(&dev->kobj, "modalias", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "of:Nfw-cfgT(null)Cqemu,fw-cfg-mmio\n"));
	put_device(dev);
}

// PL031's data register counts seconds since 1970.
constexpr u32 seconds_at_2020 = 1577836800;
u32 rtc_seconds;
int rtc_probes;

int rtc_probe(struct amba_device *adev, const struct amba_id *)
{
	void *base = devm_ioremap_resource(&adev->dev, &adev->res);
	if (IS_ERR(base))
		return (int)PTR_ERR(base);
	rtc_seconds = readl(base);
	rtc_probes++;
	return 0;
}

const struct amba_id rtc_ids[] = {{0x00041031, 0x000fffff, nullptr}, {0, 0, nullptr}};

void rtc_binds_by_table_and_rebinds(struct ktest *t)
{
	struct amba_driver drv = {};
	drv.drv.name = "ktest-rtc";
	drv.probe = rtc_probe;
	drv.id_table = rtc_ids;
	rtc_probes = 0;
	// The kernel's own RTC driver holds the cell from boot: it lets go for this test.
	struct device *held = bus_find_device_by_name(&amba_bustype, nullptr, "9010000.pl031");
	if (held) {
		device_release_driver(held);
		put_device(held);
	}
	KTEST_EXPECT_EQ(t, amba_driver_register(&drv), 0);
	struct device *dev = bus_find_device_by_name(&amba_bustype, nullptr, "9010000.pl031");
	KTEST_EXPECT(t, dev != nullptr);
	if (!dev) {
		amba_driver_unregister(&drv);
		return;
	}
	KTEST_EXPECT(t, dev->driver == &drv.drv);
	KTEST_EXPECT(t, rtc_seconds > seconds_at_2020);
	for (int round = 0; round < 2; round++) {
		KTEST_EXPECT_EQ(t, write_attr(&drv.drv.p->dir_obj, "unbind", "9010000.pl031\n"), 14);
		KTEST_EXPECT(t, dev->driver == nullptr);
		KTEST_EXPECT_EQ(t, write_attr(&drv.drv.p->dir_obj, "bind", "9010000.pl031\n"), 14);
		KTEST_EXPECT(t, dev->driver == &drv.drv);
	}
	KTEST_EXPECT_EQ(t, rtc_probes, 3);
	amba_driver_unregister(&drv);
	put_device(dev);
}

struct platform_device *fw_cfg_bound;
int fw_cfg_probe(struct platform_device *pdev)
{
	fw_cfg_bound = pdev;
	return 0;
}
const struct of_device_id fw_cfg_ids[] = {{.compatible = "qemu,fw-cfg-mmio"}, {}};

void platform_driver_matches_device_tree_table(struct ktest *t)
{
	struct platform_driver drv = {};
	drv.driver.name = "ktest-fw-cfg";
	drv.driver.of_match_table = fw_cfg_ids;
	drv.probe = fw_cfg_probe;
	fw_cfg_bound = nullptr;
	KTEST_EXPECT_EQ(t, platform_driver_register(&drv), 0);
	KTEST_EXPECT(t, fw_cfg_bound != nullptr);
	if (fw_cfg_bound)
		KTEST_EXPECT(t, !strcmp(dev_name(&fw_cfg_bound->dev), "9020000.fw-cfg"));
	platform_driver_unregister(&drv);
}

void cpu_subsystem_masks(struct ktest *t)
{
	page_buf buf;
	struct kobject *root = &cpu_subsys.dev_root->kobj;
	KTEST_EXPECT(t, read_attr(root, "online", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "0-3\n"));
	KTEST_EXPECT(t, read_attr(root, "kernel_max", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "31\n"));
	KTEST_EXPECT(t, read_attr(root, "offline", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "\n"));
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		KTEST_EXPECT(t, get_cpu_device(cpu) != nullptr);
	KTEST_EXPECT(t, get_cpu_device(nr_cpu_ids) == nullptr);
}

// The hotplug files of the root and of one CPU: a walk down and up through "target", and
// the values that file refuses.
void cpu_hotplug_files(struct ktest *t)
{
	page_buf buf;
	struct kobject *root = &cpu_subsys.dev_root->kobj;
	KTEST_EXPECT(t, read_attr(root, "hotplug/states", buf.p));
	KTEST_EXPECT(t, !strncmp(buf.p, "  0: offline\n", 13));
	size_t len = strlen(buf.p);
	KTEST_EXPECT(t, len > 13 && !strcmp(buf.p + len - 13, "\n211: online\n"));
	KTEST_EXPECT(t, read_attr(root, "smt/control", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "notimplemented\n"));
	KTEST_EXPECT_EQ(t, write_attr(root, "smt/control", "on"), -ENODEV);
	KTEST_EXPECT(t, read_attr(root, "smt/active", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "0\n"));

	struct kobject *cpu3 = &get_cpu_device(3)->kobj;
	KTEST_EXPECT(t, read_attr(cpu3, "hotplug/state", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "211\n"));
	KTEST_EXPECT(t, read_attr(cpu3, "hotplug/fail", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "-1\n"));
	const char *const refused[] = {"1", "210", "212", "x"};
	for (const char *bad : refused)
		KTEST_EXPECT_EQ(t, write_attr(cpu3, "hotplug/target", bad), -EINVAL);
	KTEST_EXPECT_EQ(t, write_attr(cpu3, "hotplug/target", "0"), 1);
	KTEST_EXPECT(t, !cpu_online(3));
	KTEST_EXPECT(t, read_attr(cpu3, "hotplug/state", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "0\n"));
	KTEST_EXPECT(t, read_attr(root, "online", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "0-2\n"));
	KTEST_EXPECT_EQ(t, write_attr(cpu3, "hotplug/target", "211\n"), 4);
	KTEST_EXPECT(t, cpu_online(3));
	KTEST_EXPECT(t, read_attr(cpu3, "hotplug/target", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "211\n"));
}

struct bus_type *bus_type_named(const char *name)
{
	struct kobject *k = kset_find_obj(bus_kset, name);
	if (!k)
		return nullptr;
	kobject_put(k);
	return to_subsys_private(k)->owner_bus;
}

// The text of an attribute is exactly want.
bool attr_is(struct kobject *kobj, const char *name, const char *want)
{
	page_buf buf;
	return read_attr(kobj, name, buf.p) && !strcmp(buf.p, want);
}

// The "writeback" queue, made at boot with WQ_SYSFS, through its files on the "workqueue"
// bus: each setting's refused values on both sides of its range and the last it takes.
void workqueue_bus_files(struct ktest *t)
{
	struct bus_type *bus = bus_type_named("workqueue");
	KTEST_EXPECT(t, bus && bus->dev_root);
	if (!bus || !bus->dev_root)
		return;
	struct kobject *root = &bus->dev_root->kobj;
	KTEST_EXPECT(t, attr_is(root, "cpumask", "f\n"));
	const char *const refused[] = {"0", "30"};
	for (const char *bad : refused)
		KTEST_EXPECT_EQ(t, write_attr(root, "cpumask", bad), -EINVAL);
	KTEST_EXPECT_EQ(t, write_attr(root, "cpumask", "f\n"), 2);
	KTEST_EXPECT(t, attr_is(root, "cpumask", "f\n"));

	struct device *dev = bus_find_device_by_name(bus, nullptr, "writeback");
	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return;
	struct kobject *wb = &dev->kobj;
	KTEST_EXPECT(t, attr_is(wb, "per_cpu", "0\n"));
	KTEST_EXPECT(t, attr_is(wb, "nice", "0\n"));
	KTEST_EXPECT(t, attr_is(wb, "cpumask", "f\n"));
	KTEST_EXPECT(t, attr_is(wb, "numa", "1\n"));
	page_buf ids;
	KTEST_EXPECT(t, read_attr(wb, "pool_ids", ids.p) && !strncmp(ids.p, "0:", 2));
	page_buf saved;
	KTEST_EXPECT(t, read_attr(wb, "max_active", saved.p));

	struct Case {
		const char *file, *text;
		ssize_t ret;
		const char *reads; // afterwards, when the write was taken
	} cases[] = {
		{"nice", "20", -EINVAL, nullptr},
		{"nice", "-21", -EINVAL, nullptr},
		{"nice", "19", 2, "19\n"},
		{"nice", "-20", 3, "-20\n"},
		{"nice", "0", 1, "0\n"},
		{"max_active", "0", -EINVAL, nullptr},
		{"max_active", "1", 1, "1\n"},
		{"cpumask", "3", 1, "3\n"},
		{"cpumask", "f", 1, "f\n"},
		{"numa", "0", 1, "0\n"},
		{"numa", "1", 1, "1\n"},
	};
	for (const Case &c : cases) {
		KTEST_EXPECT_EQ(t, write_attr(wb, c.file, c.text), c.ret);
		if (c.reads)
			KTEST_EXPECT(t, attr_is(wb, c.file, c.reads));
	}
	KTEST_EXPECT(t, write_attr(wb, "max_active", saved.p) > 0);
	KTEST_EXPECT(t, attr_is(wb, "max_active", saved.p));
	put_device(dev);
}

// A per-CPU queue's device has only the two common files and goes with the queue; an
// explicitly ordered queue is refused a device, with a warning.
void workqueue_bus_devices_come_and_go(struct ktest *t)
{
	struct bus_type *bus = bus_type_named("workqueue");
	KTEST_EXPECT(t, bus != nullptr);
	if (!bus)
		return;
	struct workqueue_struct *wq = alloc_workqueue("ktest_percpu", WQ_SYSFS, 0);
	KTEST_EXPECT(t, wq != nullptr);
	if (!wq)
		return;
	struct device *dev = bus_find_device_by_name(bus, nullptr, "ktest_percpu");
	KTEST_EXPECT(t, dev != nullptr);
	if (dev) {
		KTEST_EXPECT(t, attr_is(&dev->kobj, "per_cpu", "1\n"));
		KTEST_EXPECT(t, !read_attr(&dev->kobj, "nice", page_buf().p));
		put_device(dev);
	}
	destroy_workqueue(wq);
	KTEST_EXPECT(t, bus_find_device_by_name(bus, nullptr, "ktest_percpu") == nullptr);

	ktest_expect_warnings(t, 1);
	KTEST_EXPECT(t, alloc_ordered_workqueue("ktest_ordered", WQ_SYSFS) == nullptr);
}

void current_clocksource(struct ktest *t)
{
	page_buf buf;
	struct device *dev = bus_find_device_by_name(bus_type_named("clocksource"), nullptr, "clocksource0");
	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return;
	KTEST_EXPECT(t, read_attr(&dev->kobj, "current_clocksource", buf.p));
	KTEST_EXPECT(t, !strcmp(buf.p, "arch_sys_counter\n"));
	put_device(dev);
}

// The runner gives the keys node a "reset-gpios" line of the PL061: the tree then gives its
// device a supplier link that makes it probe after the controller, unless "of_devlink=0"
// said none. (The power key's own "gpios" names no supplier: only "-gpios" names do.)
void tree_supplier_links(struct ktest *t)
{
	bool off = strstr(saved_command_line, "of_devlink=0") != nullptr;
	struct device_node *keys = of_find_node_by_path("/gpio-keys");
	struct device_node *gpio = of_find_compatible_node(nullptr, nullptr, "arm,pl061");
	KTEST_EXPECT(t, keys && gpio);
	if (!keys || !gpio)
		return;
	struct device *consumer = bus_find_device_by_of_node(&platform_bus_type, keys);
	struct device *supplier = bus_find_device_by_of_node(&amba_bustype, gpio);
	KTEST_EXPECT(t, consumer && supplier);
	if (consumer && supplier) {
		int links = 0;
		bool found = false;
		struct device_link *link;
		list_for_each_entry(link, &consumer->links.suppliers, c_node) {
			links++;
			if (link->supplier == supplier)
				found = (link->flags & DL_FLAG_AUTOPROBE_CONSUMER) != 0;
		}
		KTEST_EXPECT_EQ(t, links, off ? 0 : 1);
		KTEST_EXPECT_EQ(t, found, !off);
	}
	put_device(consumer);
	put_device(supplier);
	of_node_put(keys);
	of_node_put(gpio);
}

const struct ktest_case devlink_cases[] = {
	KTEST_CASE(tree_supplier_links),
	{},
};

const struct ktest_case devmodel_cases[] = {
	KTEST_CASE(primecells_identified),
	KTEST_CASE(primecell_adds_were_sent),
	KTEST_CASE(fw_cfg_modalias),
	KTEST_CASE(rtc_binds_by_table_and_rebinds),
	KTEST_CASE(platform_driver_matches_device_tree_table),
	KTEST_CASE(cpu_subsystem_masks),
	KTEST_CASE(cpu_hotplug_files),
	KTEST_CASE(current_clocksource),
	KTEST_CASE(workqueue_bus_files),
	KTEST_CASE(workqueue_bus_devices_come_and_go),
	{},
};

} // namespace

KTEST_SUITE(devmodel, devmodel_cases);
KTEST_SUITE(devlink, devlink_cases);
