// PLACEHOLDER for the SPMI core, until the low-speed bus work lands (it deletes this file and
// brings device-tree enumeration of the slaves and the trace events). What stands here is the
// smallest correct form the register-map buses and the PMIC drivers need: the bus "spmi",
// controllers with their command operations, slave devices, and the register commands with
// the limits the bus puts on addresses and lengths.
#include <ombri/spmi.h>
#include <ombri/errno.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/of_device.h>
#include <ombri/pm_runtime.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Controller numbers, taken in spmi_controller_alloc and given back in spmi_ctrl_release.
DEFINE_IDA(spmi_ctrl_ida);

const struct device_type spmi_dev_type = { .name = "spmi_device" };
const struct device_type spmi_ctrl_type = { .name = "spmi_controller" };

void spmi_dev_release(struct device *dev) { kfree(to_spmi_device(dev)); }

// Runs when the last reference goes, not at removal, so a number is not reused while anyone still
// holds the controller.
void spmi_ctrl_release(struct device *dev)
{
	struct spmi_controller *ctrl = to_spmi_controller(dev);
	ida_free(&spmi_ctrl_ida, ctrl->nr);
	kfree(ctrl);
}

int spmi_device_match(struct device *dev, struct device_driver *drv)
{
	// Controllers sit on this bus too, and no driver may bind to them.
	if (dev->type != &spmi_dev_type)
		return 0;
	if (of_match_device(drv->of_match_table, dev))
		return 1;
	return drv->name && !strncmp(dev_name(dev), drv->name, 32);
}

int spmi_drv_probe(struct device *dev)
{
	struct spmi_driver *sdrv = to_spmi_driver(dev->driver);
	// The count is raised without resuming, and the device is marked active before runtime PM is
	// enabled, so it cannot be suspended during probe. After success the count stays held until
	// the driver drops it or spmi_drv_remove does.
	pm_runtime_get_noresume(dev);
	pm_runtime_set_active(dev);
	pm_runtime_enable(dev);
	int err = sdrv->probe ? sdrv->probe(to_spmi_device(dev)) : 0;
	if (err) {
		// Undoes the three steps above; the status can be set by hand only while runtime PM is
		// disabled.
		pm_runtime_disable(dev);
		pm_runtime_set_suspended(dev);
		pm_runtime_put_noidle(dev);
	}
	return err;
}

int spmi_drv_remove(struct device *dev)
{
	struct spmi_driver *sdrv = to_spmi_driver(dev->driver);
	// Wakes the device so that the driver's remove can still reach its registers.
	pm_runtime_get_sync(dev);
	if (sdrv->remove)
		sdrv->remove(to_spmi_device(dev));
	// Balances the get_sync above; the last put below balances the count taken in spmi_drv_probe.
	pm_runtime_put_noidle(dev);
	pm_runtime_disable(dev);
	pm_runtime_set_suspended(dev);
	pm_runtime_put_noidle(dev);
	return 0;
}

int remove_child(struct device *dev, void *)
{
	if (dev->type == &spmi_dev_type)
		spmi_device_remove(to_spmi_device(dev));
	return 0;
}

// Accepts null, and tells a real controller by its type, so the command helpers can refuse a wrong
// pointer with -EINVAL.
bool is_ctrl(struct spmi_controller *ctrl) { return ctrl && ctrl->dev.type == &spmi_ctrl_type; }

// Passes the command on without checking address or length; the register calls below do that
// first.
int spmi_read_cmd(struct spmi_controller *ctrl, u8 opcode, u8 sid, u16 addr, u8 *buf, size_t len)
{
	if (!is_ctrl(ctrl) || !ctrl->read_cmd)
		return -EINVAL;
	return ctrl->read_cmd(ctrl, opcode, sid, addr, buf, len);
}

int spmi_write_cmd(struct spmi_controller *ctrl, u8 opcode, u8 sid, u16 addr, const u8 *buf, size_t len)
{
	if (!is_ctrl(ctrl) || !ctrl->write_cmd)
		return -EINVAL;
	return ctrl->write_cmd(ctrl, opcode, sid, addr, buf, len);
}

int spmi_cmd(struct spmi_controller *ctrl, u8 opcode, u8 sid)
{
	if (!is_ctrl(ctrl) || !ctrl->cmd)
		return -EINVAL;
	return ctrl->cmd(ctrl, opcode, sid);
}

} // namespace

struct bus_type spmi_bus_type = {
	.name = "spmi",
	.match = spmi_device_match,
	.probe = spmi_drv_probe,
	.remove = spmi_drv_remove,
};

int spmi_init(void) { return bus_register(&spmi_bus_type); }
postcore_initcall(spmi_init);

// Returns a controller with one reference held, or null, with size bytes of driver data behind it.
// The caller fills in the command operations and then calls spmi_controller_add.
struct spmi_controller *spmi_controller_alloc(struct device *parent, size_t size)
{
	if (!parent)
		return nullptr;
	auto *ctrl = (struct spmi_controller *)kzalloc(sizeof(struct spmi_controller) + size, GFP_KERNEL);
	if (!ctrl)
		return nullptr;
	// Comes before device_initialize, so a failure here can still use plain kfree; afterwards the
	// memory belongs to the reference count.
	int id = ida_alloc(&spmi_ctrl_ida, GFP_KERNEL);
	if (id < 0) {
		dev_err(parent, "unable to allocate SPMI controller identifier.\n");
		kfree(ctrl);
		return nullptr;
	}
	device_initialize(&ctrl->dev);
	ctrl->dev.type = &spmi_ctrl_type;
	ctrl->dev.bus = &spmi_bus_type;
	ctrl->dev.parent = parent;
	ctrl->dev.of_node = parent->of_node;
	ctrl->dev.release = spmi_ctrl_release;
	ctrl->nr = (unsigned int)id;
	if (size)
		dev_set_drvdata(&ctrl->dev, ctrl + 1);
	dev_set_name(&ctrl->dev, "spmi-%d", id);
	return ctrl;
}

int spmi_controller_add(struct spmi_controller *ctrl) { return device_add(&ctrl->dev); }

void spmi_controller_remove(struct spmi_controller *ctrl)
{
	if (!ctrl)
		return;
	// Slaves go first, while their parent is still registered.
	device_for_each_child(&ctrl->dev, nullptr, remove_child);
	// Only unregisters: the reference from spmi_controller_alloc remains, and the caller drops it.
	device_del(&ctrl->dev);
}

// The caller sets usid before spmi_device_add, which builds the name from it.
struct spmi_device *spmi_device_alloc(struct spmi_controller *ctrl)
{
	auto *sdev = (struct spmi_device *)kzalloc(sizeof(struct spmi_device), GFP_KERNEL);
	if (!sdev)
		return nullptr;
	sdev->ctrl = ctrl;
	device_initialize(&sdev->dev);
	sdev->dev.parent = &ctrl->dev;
	sdev->dev.bus = &spmi_bus_type;
	sdev->dev.type = &spmi_dev_type;
	sdev->dev.release = spmi_dev_release;
	return sdev;
}

int spmi_device_add(struct spmi_device *sdev)
{
	// Controller 0 with slave 10 gives spmi0-0a.
	int err = dev_set_name(&sdev->dev, "spmi%d-%02x", sdev->ctrl->nr, sdev->usid);
	if (!err)
		err = device_add(&sdev->dev);
	if (err < 0)
		dev_err(&sdev->dev, "Can't add %s, status %d\n", dev_name(&sdev->dev), err);
	return err;
}

// Also drops the reference from spmi_device_alloc, so sdev may be gone on return.
void spmi_device_remove(struct spmi_device *sdev) { device_unregister(&sdev->dev); }

int __spmi_driver_register(struct spmi_driver *sdrv, struct module *)
{
	sdrv->driver.bus = &spmi_bus_type;
	return driver_register(&sdrv->driver);
}

int spmi_register_read(struct spmi_device *sdev, u8 addr, u8 *buf)
{
	// The base commands carry a 5-bit address.
	if (addr > 0x1F)
		return -EINVAL;
	return spmi_read_cmd(sdev->ctrl, SPMI_CMD_READ, sdev->usid, addr, buf, 1);
}

// Takes an 8-bit address and 1 to 16 bytes; other lengths never reach the controller.
int spmi_ext_register_read(struct spmi_device *sdev, u8 addr, u8 *buf, size_t len)
{
	if (len == 0 || len > 16)
		return -EINVAL;
	return spmi_read_cmd(sdev->ctrl, SPMI_CMD_EXT_READ, sdev->usid, addr, buf, len);
}

// The long form widens the address to 16 bits and allows 1 to 8 bytes.
int spmi_ext_register_readl(struct spmi_device *sdev, u16 addr, u8 *buf, size_t len)
{
	if (len == 0 || len > 8)
		return -EINVAL;
	return spmi_read_cmd(sdev->ctrl, SPMI_CMD_EXT_READL, sdev->usid, addr, buf, len);
}

int spmi_register_write(struct spmi_device *sdev, u8 addr, u8 data)
{
	// The same 5-bit limit as for reads: 0x1F passes, 0x20 does not.
	if (addr > 0x1F)
		return -EINVAL;
	// Points at the parameter itself, so write_cmd must be done with the byte when it returns.
	return spmi_write_cmd(sdev->ctrl, SPMI_CMD_WRITE, sdev->usid, addr, &data, 1);
}

// Takes no address, as the command always writes register 0.
int spmi_register_zero_write(struct spmi_device *sdev, u8 data)
{
	return spmi_write_cmd(sdev->ctrl, SPMI_CMD_ZERO_WRITE, sdev->usid, 0, &data, 1);
}

int spmi_ext_register_write(struct spmi_device *sdev, u8 addr, const u8 *buf, size_t len)
{
	if (len == 0 || len > 16)
		return -EINVAL;
	return spmi_write_cmd(sdev->ctrl, SPMI_CMD_EXT_WRITE, sdev->usid, addr, buf, len);
}

int spmi_ext_register_writel(struct spmi_device *sdev, u16 addr, const u8 *buf, size_t len)
{
	if (len == 0 || len > 8)
		return -EINVAL;
	return spmi_write_cmd(sdev->ctrl, SPMI_CMD_EXT_WRITEL, sdev->usid, addr, buf, len);
}

// These four commands carry only the slave id, with no address or data, and return -EINVAL if the
// controller has no cmd operation.
int spmi_command_reset(struct spmi_device *sdev) { return spmi_cmd(sdev->ctrl, SPMI_CMD_RESET, sdev->usid); }
int spmi_command_sleep(struct spmi_device *sdev) { return spmi_cmd(sdev->ctrl, SPMI_CMD_SLEEP, sdev->usid); }
int spmi_command_wakeup(struct spmi_device *sdev) { return spmi_cmd(sdev->ctrl, SPMI_CMD_WAKEUP, sdev->usid); }
int spmi_command_shutdown(struct spmi_device *sdev) { return spmi_cmd(sdev->ctrl, SPMI_CMD_SHUTDOWN, sdev->usid); }
