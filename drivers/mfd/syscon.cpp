// System controllers: the first driver asking for a "syscon" node gets a memory-mapped
// register map made for it, and every later one the same map, so all share its lock. A
// small platform driver serves controllers registered as platform devices.
#include <asm/ioremap.h>
#include <ombri/clk.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/hwspinlock.h>
#include <ombri/init.h>
#include <ombri/ioport.h>
#include <ombri/kasprintf.h>
#include <ombri/list.h>
#include <ombri/mfd/syscon.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/platform_device.h>
#include <ombri/printk.h>
#include <ombri/regmap.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>

namespace {

// Ties a device node to its map. Entries made by syscon_register_node sit on syscon_list;
// syscon_probe uses the type just to carry its map as driver data and fills in neither np nor
// list.
struct syscon_entry {
	// The lookup key, compared by pointer.
	struct device_node *np;
	struct regmap *regmap;
	struct list_head list;
};

LIST_HEAD(syscon_list);
// Guards syscon_list. Entries stay on the list once added, so a map found under the lock can be
// used after it is dropped.
DEFINE_SPINLOCK(syscon_list_lock);

// The starting point for both kinds of controller. syscon_register_node overwrites stride and
// value width from the node, while syscon_probe keeps the 32-bit values.
constexpr struct regmap_config syscon_regmap_config = {
	.reg_bits = 32,
	.reg_stride = 4,
	.val_bits = 32,
};

// The caller must hold syscon_list_lock. Returns null when the node has no entry yet.
struct syscon_entry *syscon_find(struct device_node *np)
{
	struct syscon_entry *entry;
	list_for_each_entry(entry, &syscon_list, list)
		if (entry->np == np)
			return entry;
	return nullptr;
}

// Maps the node's first window and makes its map. Registration sleeps, so it runs outside
// the list lock; of concurrent first lookups of one node only the first to append keeps its
// map, and the others give theirs back and take that one.
struct regmap *syscon_register_node(struct device_node *np, bool check_clk)
{
	struct syscon_entry *entry = (struct syscon_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry)
		return (struct regmap *)ERR_PTR(-ENOMEM);
	struct resource res;
	void *base = nullptr;
	struct regmap *regmap = nullptr;
	struct regmap_config config = syscon_regmap_config;
	u32 reg_io_width;
	char *name = nullptr;
	int ret;

	// A missing or unusable "reg" is reported as -ENOMEM too, whatever the call returned.
	if (of_address_to_resource(np, 0, &res)) {
		ret = -ENOMEM;
		goto err_entry;
	}
	base = ioremap(res.start, resource_size(&res));
	if (!base) {
		ret = -ENOMEM;
		goto err_entry;
	}

	// The first property present wins, in this order; with none of them the map's default byte
	// order applies.
	if (of_property_read_bool(np, "big-endian"))
		config.val_format_endian = REGMAP_ENDIAN_BIG;
	else if (of_property_read_bool(np, "little-endian"))
		config.val_format_endian = REGMAP_ENDIAN_LITTLE;
	else if (of_property_read_bool(np, "native-endian"))
		config.val_format_endian = REGMAP_ENDIAN_NATIVE;

	// The map's creation refuses a width it cannot use.
	if (of_property_read_u32(np, "reg-io-width", &reg_io_width))
		reg_io_width = 4;

	// Three outcomes: an id means that hardware lock guards the map, -ENOENT means the node names
	// no lock and setup goes on, and other errors end it. -EPROBE_DEFER is passed on without a
	// message, since the caller is expected to try again later.
	ret = of_hwspin_lock_get_id(np, 0);
	if (ret >= 0) {
		config.use_hwlock = true;
		config.hwlock_id = (unsigned int)ret;
		config.hwlock_mode = HWLOCK_IRQSTATE;
	} else if (ret != -ENOENT) {
		if (ret != -EPROBE_DEFER)
			pr_err("Failed to retrieve valid hwlock: %d\n", ret);
		goto err_unmap;
	}

	name = kasprintf(GFP_KERNEL, "%pOF", np);
	if (!name) {
		ret = -ENOMEM;
		goto err_unmap;
	}
	config.name = name;
	// Registers lie one access width apart, and the last one starts a width before the end of the
	// window. A 0x1000 byte window gives 32-bit values up to 0xffc at width 4, and 16-bit values
	// up to 0xffe at width 2.
	config.reg_stride = (int)reg_io_width;
	config.val_bits = (int)reg_io_width * 8;
	config.max_register = (unsigned int)(resource_size(&res) - reg_io_width);
	// No device owns this map, so error paths must call regmap_exit themselves. The name is freed
	// right after, whether or not the map was made.
	regmap = regmap_init_mmio(nullptr, base, &config);
	kfree(name);
	if (IS_ERR(regmap)) {
		pr_err("regmap init failed\n");
		ret = (int)PTR_ERR(regmap);
		goto err_unmap;
	}

	// The clock matters only when the map is first made: a later lookup of the same node returns
	// the existing map whatever it passes here. A node without a clock (-ENOENT) is fine.
	if (check_clk) {
		struct clk *clk = of_clk_get(np, 0);
		if (IS_ERR(clk)) {
			ret = (int)PTR_ERR(clk);
			if (ret != -ENOENT)
				goto err_regmap;
		} else {
			ret = regmap_mmio_attach_clk(regmap, clk);
			if (ret) {
				// The map did not take the clock over, so its reference is dropped here.
				clk_put(clk);
				goto err_regmap;
			}
		}
	}

	// Both fields are set before the entry goes on the list, where other lookups can see it at
	// once.
	entry->regmap = regmap;
	entry->np = np;
	{
		struct regmap *winner = nullptr;
		spin_lock(&syscon_list_lock);
		// Search again under the lock: another caller may have added this node since
		// device_node_get_regmap looked.
		struct syscon_entry *other = syscon_find(np);
		if (other)
			winner = other->regmap;
		else
			list_add_tail(&entry->list, &syscon_list);
		spin_unlock(&syscon_list_lock);
		if (!winner)
			return regmap;
		// The loser tears down outside the lock, the map before the mapping it reads and writes
		// through.
		regmap_exit(regmap);
		iounmap(base);
		kfree(entry);
		return winner;
	}

// Each label undoes one step and falls through to the one before it, so the newest thing goes
// first.
err_regmap:
	regmap_exit(regmap);
err_unmap:
	iounmap(base);
err_entry:
	kfree(entry);
	return (struct regmap *)ERR_PTR(ret);
}

// The quick path for a known node. The lock is dropped before registering, and
// syscon_register_node closes that gap by searching again.
struct regmap *device_node_get_regmap(struct device_node *np, bool check_clk)
{
	spin_lock(&syscon_list_lock);
	struct syscon_entry *entry = syscon_find(np);
	struct regmap *regmap = entry ? entry->regmap : nullptr;
	spin_unlock(&syscon_list_lock);
	if (regmap)
		return regmap;
	return syscon_register_node(np, check_clk);
}

} // namespace

// Takes a node of whatever compatible and leaves its clock alone.
struct regmap *device_node_to_regmap(struct device_node *np) { return device_node_get_regmap(np, false); }

// Accepts only nodes listing "syscon" and attaches their first clock if the map has still to be
// made.
struct regmap *syscon_node_to_regmap(struct device_node *np)
{
	if (!of_device_is_compatible(np, "syscon"))
		return (struct regmap *)ERR_PTR(-EINVAL);
	return device_node_get_regmap(np, true);
}

// The search returns a referenced node, which is put once the map is known. No matching node gives
// -ENODEV.
struct regmap *syscon_regmap_lookup_by_compatible(const char *s)
{
	struct device_node *syscon_np = of_find_compatible_node(nullptr, nullptr, s);
	if (!syscon_np)
		return (struct regmap *)ERR_PTR(-ENODEV);
	struct regmap *regmap = syscon_node_to_regmap(syscon_np);
	of_node_put(syscon_np);
	return regmap;
}

struct regmap *syscon_regmap_lookup_by_phandle(struct device_node *np, const char *property)
{
	// Without a property np itself is the controller. That reference belongs to the caller, so
	// only a node found through the property is put below.
	struct device_node *syscon_np = property ? of_parse_phandle(np, property, 0) : np;
	if (!syscon_np)
		return (struct regmap *)ERR_PTR(-ENODEV);
	struct regmap *regmap = syscon_node_to_regmap(syscon_np);
	if (property)
		of_node_put(syscon_np);
	return regmap;
}

struct regmap *syscon_regmap_lookup_by_phandle_args(struct device_node *np, const char *property, int arg_count,
						    unsigned int *out_args)
{
	// A reference holds at most MAX_PHANDLE_ARGS arguments.
	if (arg_count < 0 || arg_count > MAX_PHANDLE_ARGS)
		return (struct regmap *)ERR_PTR(-EINVAL);
	struct of_phandle_args args;
	int rc = of_parse_phandle_with_fixed_args(np, property, arg_count, 0, &args);
	if (rc)
		return (struct regmap *)ERR_PTR(rc);
	struct device_node *syscon_np = args.np;
	if (!syscon_np)
		return (struct regmap *)ERR_PTR(-ENODEV);
	struct regmap *regmap = syscon_node_to_regmap(syscon_np);
	// The arguments are copied even if the map is an error pointer, so callers must check the
	// result first. out_args needs room for arg_count values: a reference with arguments 0x10 and
	// 3 fills out_args[0] and out_args[1].
	for (int index = 0; index < arg_count; index++)
		out_args[index] = args.args[index];
	of_node_put(syscon_np);
	return regmap;
}

namespace {

// Serves a platform device with a memory resource. The map, mapping and entry are managed by the
// device, so the early returns need no cleanup. The map is not put on syscon_list; it is reached
// through the driver data.
int syscon_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct syscon_platform_data *pdata = (struct syscon_platform_data *)dev_get_platdata(dev);
	struct syscon_entry *syscon = (struct syscon_entry *)devm_kzalloc(dev, sizeof(*syscon), GFP_KERNEL);
	if (!syscon)
		return -ENOMEM;
	struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res)
		return -ENOENT;
	void *base = devm_ioremap(dev, res->start, resource_size(res));
	if (!base)
		return -ENOMEM;
	struct regmap_config config = syscon_regmap_config;
	// The last 32-bit register starts 4 bytes before the end: a 0x100 byte window gives 0xfc.
	config.max_register = (unsigned int)(resource_size(res) - 4);
	if (pdata)
		config.name = pdata->label;
	syscon->regmap = devm_regmap_init_mmio(dev, base, &config);
	if (IS_ERR(syscon->regmap)) {
		dev_err(dev, "regmap init failed\n");
		return (int)PTR_ERR(syscon->regmap);
	}
	platform_set_drvdata(pdev, syscon);
	return 0;
}

// Devices match by the name "syscon"; the empty entry ends the table.
const struct platform_device_id syscon_ids[] = {
	{ "syscon", 0 },
	{},
};

struct platform_driver syscon_driver = {
	.probe = syscon_probe,
	.driver = { .name = "syscon" },
	.id_table = syscon_ids,
};

} // namespace

int __init syscon_init(void) { return platform_driver_register(&syscon_driver); }

// Runs before the ordinary device initcalls, so the driver is there when they add or look for
// controllers.
postcore_initcall(syscon_init);
