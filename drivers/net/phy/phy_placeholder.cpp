// PLACEHOLDER for the PHY library, which lands with the network-device drivers; this is its
// smallest correct form for the device-tree helpers: the bus type "mdio_bus" with its PHY
// flag, MDIO buses registered as devices, the devices at their addresses, PHY identifiers
// read from registers 2 and 3 through the bus's read, and fixed PHYs that record their
// status on a bus of their own. There is no PHY driver, state machine or link emulation,
// and connecting a PHY to a network device waits for network devices.
#include <ombri/phy.h>

#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/of.h>
#include <ombri/slab.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

// Models MDIO buses and the devices on them. Registering a bus adds its device, calls its reset if
// it has one, then probes the unmasked addresses, and a device that registers takes the slot for
// its address in mdio_map. Removal deletes the device and clears the slot, while the memory lasts
// until the final reference is put. Fixed PHYs sit on one shared bus created on first use, and
// fixed_lock covers that bus pointer, the choice of address and the list holding their status.
struct bus_type mdio_bus_type = {
	.name = "mdio_bus",
};

namespace {

void mdiobus_release(struct device *d)
{
	// The private area behind the bus is part of the same allocation, so this one kfree releases
	// both.
	struct mii_bus *bus = container_of(d, struct mii_bus, dev);
	kfree(bus);
}

void mdio_device_release(struct device *dev) { kfree(to_mdio_device(dev)); }
void phy_device_release(struct device *dev) { kfree(to_phy_device(dev)); }

int mdio_map_add(struct mdio_device *mdiodev)
{
	struct mii_bus *bus = mdiodev->bus;
	// The range test must come before the lookup, since addr indexes mdio_map directly. A slot
	// already taken gives -EBUSY and keeps its holder.
	if (mdiodev->addr < 0 || mdiodev->addr >= PHY_MAX_ADDR)
		return -EINVAL;
	if (bus->mdio_map[mdiodev->addr])
		return -EBUSY;
	bus->mdio_map[mdiodev->addr] = mdiodev;
	return 0;
}

void mdio_map_del(struct mdio_device *mdiodev)
{
	struct mii_bus *bus = mdiodev->bus;
	// Clears the slot only if it holds this very device, so removing one that never got the slot
	// cannot evict the real holder.
	if (bus->mdio_map[mdiodev->addr] == mdiodev)
		bus->mdio_map[mdiodev->addr] = nullptr;
}

void mdio_device_init(struct mdio_device *mdiodev, struct mii_bus *bus, int addr, void (*release)(struct device *))
{
	mdiodev->bus = bus;
	mdiodev->addr = addr;
	// From here the reference count owns the memory: drop the device with put_device, which calls
	// release, and not with a direct kfree.
	device_initialize(&mdiodev->dev);
	mdiodev->dev.parent = &bus->dev;
	mdiodev->dev.bus = &mdio_bus_type;
	mdiodev->dev.release = release;
	dev_set_name(&mdiodev->dev, "%s:%02x", bus->id, addr);
}

int mdio_add(struct mdio_device *mdiodev)
{
	// The slot is claimed first so a duplicate address fails before the device becomes visible; if
	// device_add fails the slot is given back. On either failure the caller still holds its
	// reference.
	int err = mdio_map_add(mdiodev);
	if (err)
		return err;
	err = device_add(&mdiodev->dev);
	if (err)
		mdio_map_del(mdiodev);
	return err;
}

// Fixed PHYs, each at an address of their own bus.
struct fixed_phy {
	struct phy_device *phydev;
	struct fixed_phy_status status;
	struct list_head node;
};

DEFINE_MUTEX(fixed_lock);
LIST_HEAD(fixed_phys);
struct mii_bus *fixed_bus;

// All ones is what get_phy_device takes for an empty address, so probing this bus finds nothing.
int fixed_mdio_read(struct mii_bus *, int, int) { return 0xffff; }
int fixed_mdio_write(struct mii_bus *, int, int, u16) { return 0; }

} // namespace

extern "C" {

struct mii_bus *mdiobus_alloc_size(size_t size)
{
	// One zeroed block holds the bus followed by size private bytes, and bus + 1 points at the
	// first of them. With size 0, priv stays null.
	struct mii_bus *bus = (struct mii_bus *)kzalloc(sizeof(*bus) + size, GFP_KERNEL);
	if (!bus)
		return nullptr;
	if (size)
		bus->priv = bus + 1;
	bus->state = mii_bus::MDIOBUS_ALLOCATED;
	mutex_init(&bus->mdio_lock);
	for (int i = 0; i < PHY_MAX_ADDR; i++)
		bus->irq[i] = PHY_POLL;
	return bus;
}
EXPORT_SYMBOL(mdiobus_alloc_size);

void mdiobus_free(struct mii_bus *bus)
{
	// Before registration the embedded device is not reference counted, so the memory is freed
	// directly. Afterwards the bus must have been unregistered, and put_device frees it through
	// mdiobus_release.
	if (bus->state == mii_bus::MDIOBUS_ALLOCATED) {
		kfree(bus);
		return;
	}
	WARN_ON(bus->state != mii_bus::MDIOBUS_UNREGISTERED);
	bus->state = mii_bus::MDIOBUS_RELEASED;
	put_device(&bus->dev);
}
EXPORT_SYMBOL(mdiobus_free);

int __mdiobus_register(struct mii_bus *bus, struct module *owner)
{
	if (!bus || !bus->name || !bus->read || !bus->write)
		return -EINVAL;
	bus->owner = owner;
	device_initialize(&bus->dev);
	bus->dev.parent = bus->parent;
	bus->dev.release = mdiobus_release;
	int err = dev_set_name(&bus->dev, "%s", bus->id);
	if (!err)
		err = device_add(&bus->dev);
	if (err) {
		// The record stays the caller's to free with mdiobus_free.
		bus->dev.release = [](struct device *) {};
		// With the empty release in place this drops the device's state but not the bus. The state
		// is still MDIOBUS_ALLOCATED, so a later mdiobus_free takes the direct kfree path.
		put_device(&bus->dev);
		return -EINVAL;
	}
	if (bus->reset)
		bus->reset(bus);
	bus->state = mii_bus::MDIOBUS_REGISTERED;
	for (int i = 0; i < PHY_MAX_ADDR; i++) {
		// Bit i of phy_mask excludes address i: a mask of 0x5 skips addresses 0 and 2. An address
		// that fails to answer or register is passed over without failing the bus.
		if (bus->phy_mask & (1u << i))
			continue;
		struct phy_device *phydev = get_phy_device(bus, i, false);
		if (IS_ERR(phydev))
			continue;
		if (phy_device_register(phydev))
			phy_device_free(phydev);
	}
	return 0;
}
EXPORT_SYMBOL(__mdiobus_register);

void mdiobus_unregister(struct mii_bus *bus)
{
	if (WARN_ON(bus->state != mii_bus::MDIOBUS_REGISTERED))
		return;
	bus->state = mii_bus::MDIOBUS_UNREGISTERED;
	for (int i = 0; i < PHY_MAX_ADDR; i++) {
		struct mdio_device *mdiodev = bus->mdio_map[i];
		if (!mdiodev)
			continue;
		// The node pointer is saved first because put_device may free the device that holds it.
		struct device_node *np = mdiodev->dev.of_node;
		device_del(&mdiodev->dev);
		mdio_map_del(mdiodev);
		put_device(&mdiodev->dev);
		of_node_put(np);
	}
	// Only removes the bus from the device model; its memory remains until mdiobus_free.
	device_del(&bus->dev);
}
EXPORT_SYMBOL(mdiobus_unregister);

int mdiobus_read(struct mii_bus *bus, int addr, u32 regnum)
{
	// One transfer at a time per bus. The read callback runs with the mutex held, so it must not
	// call mdiobus_read on the same bus.
	mutex_lock(&bus->mdio_lock);
	int v = bus->read(bus, addr, (int)regnum);
	mutex_unlock(&bus->mdio_lock);
	return v;
}
EXPORT_SYMBOL(mdiobus_read);

bool mdiobus_is_registered_device(struct mii_bus *bus, int addr)
{
	return addr >= 0 && addr < PHY_MAX_ADDR && bus->mdio_map[addr];
}
EXPORT_SYMBOL(mdiobus_is_registered_device);

struct mdio_device *mdio_device_create(struct mii_bus *bus, int addr)
{
	struct mdio_device *mdiodev = (struct mdio_device *)kzalloc(sizeof(*mdiodev), GFP_KERNEL);
	if (!mdiodev)
		return (struct mdio_device *)ERR_PTR(-ENOMEM);
	mdio_device_init(mdiodev, bus, addr, mdio_device_release);
	return mdiodev;
}
EXPORT_SYMBOL(mdio_device_create);

int mdio_device_register(struct mdio_device *mdiodev) { return mdio_add(mdiodev); }
EXPORT_SYMBOL(mdio_device_register);

void mdio_device_remove(struct mdio_device *mdiodev)
{
	device_del(&mdiodev->dev);
	mdio_map_del(mdiodev);
}
EXPORT_SYMBOL(mdio_device_remove);

void mdio_device_free(struct mdio_device *mdiodev) { put_device(&mdiodev->dev); }
EXPORT_SYMBOL(mdio_device_free);

struct phy_device *phy_device_create(struct mii_bus *bus, int addr, u32 phy_id, bool is_c45,
				     struct phy_c45_device_ids *c45_ids)
{
	struct phy_device *phy = (struct phy_device *)kzalloc(sizeof(*phy), GFP_KERNEL);
	if (!phy)
		return (struct phy_device *)ERR_PTR(-ENOMEM);
	mdio_device_init(&phy->mdio, bus, addr, phy_device_release);
	phy->mdio.flags = MDIO_DEVICE_FLAG_PHY;
	phy->phy_id = phy_id;
	phy->is_c45 = is_c45;
	if (c45_ids)
		phy->c45_ids = *c45_ids;
	// The address is not rejected until registration, so the index is kept within irq here; one
	// out of range takes entry 0.
	phy->irq = bus->irq[addr >= 0 && addr < PHY_MAX_ADDR ? addr : 0];
	return phy;
}
EXPORT_SYMBOL(phy_device_create);

// Identifier registers 2 (upper half) and 3; a clause-45 PHY answers them in its PMA/PMD
// device (1). All ones is no device.
struct phy_device *get_phy_device(struct mii_bus *bus, int addr, bool is_c45)
{
	u32 base = is_c45 ? MII_ADDR_C45 | (1u << 16) : 0;
	int hi = mdiobus_read(bus, addr, base | MII_PHYSID1);
	if (hi < 0)
		return (struct phy_device *)ERR_PTR(-EIO);
	int lo = mdiobus_read(bus, addr, base | MII_PHYSID2);
	if (lo < 0)
		return (struct phy_device *)ERR_PTR(-EIO);
	// For example, 0x0022 in register 2 and 0x1560 in register 3 give 0x00221560.
	u32 id = ((u32)(hi & 0xffff) << 16) | (u32)(lo & 0xffff);
	if (id == 0xffffffff)
		return (struct phy_device *)ERR_PTR(-ENODEV);
	struct phy_c45_device_ids ids = {};
	if (is_c45) {
		// Bit 1 marks device 1 as present, matching the device whose registers were read above.
		ids.devices_in_package = 1u << 1;
		ids.device_ids[1] = id;
	}
	return phy_device_create(bus, addr, id, is_c45, is_c45 ? &ids : nullptr);
}
EXPORT_SYMBOL(get_phy_device);

int phy_device_register(struct phy_device *phy) { return mdio_add(&phy->mdio); }
EXPORT_SYMBOL(phy_device_register);

void phy_device_remove(struct phy_device *phydev)
{
	// The caller's reference survives removal, so phy_device_free is still needed to release the
	// memory.
	device_del(&phydev->mdio.dev);
	mdio_map_del(&phydev->mdio);
}
EXPORT_SYMBOL(phy_device_remove);

void phy_device_free(struct phy_device *phydev) { put_device(&phydev->mdio.dev); }
EXPORT_SYMBOL(phy_device_free);

struct phy_device *fixed_phy_register(unsigned int irq, struct fixed_phy_status *status, struct device_node *np)
{
	mutex_lock(&fixed_lock);
	if (!fixed_bus) {
		struct mii_bus *bus = mdiobus_alloc();
		if (!bus) {
			mutex_unlock(&fixed_lock);
			return (struct phy_device *)ERR_PTR(-ENOMEM);
		}
		bus->name = "Fixed MDIO Bus";
		snprintf(bus->id, sizeof(bus->id), "fixed-0");
		bus->read = fixed_mdio_read;
		bus->write = fixed_mdio_write;
		// Masks every address so that registration probes none; PHYs are added one by one below.
		bus->phy_mask = ~0u;
		int err = mdiobus_register(bus);
		if (err) {
			mdiobus_free(bus);
			mutex_unlock(&fixed_lock);
			return (struct phy_device *)ERR_PTR(err);
		}
		fixed_bus = bus;
	}
	// Takes the lowest free address. The lock stays held until the PHY is registered, so two
	// callers cannot pick the same one.
	int addr = 0;
	while (addr < PHY_MAX_ADDR && fixed_bus->mdio_map[addr])
		addr++;
	if (addr == PHY_MAX_ADDR) {
		mutex_unlock(&fixed_lock);
		return (struct phy_device *)ERR_PTR(-ENOSPC);
	}
	struct fixed_phy *fp = (struct fixed_phy *)kzalloc(sizeof(*fp), GFP_KERNEL);
	struct phy_device *phy = fp ? phy_device_create(fixed_bus, addr, 0, false, nullptr)
				    : (struct phy_device *)ERR_PTR(-ENOMEM);
	if (IS_ERR(phy)) {
		kfree(fp);
		mutex_unlock(&fixed_lock);
		return phy;
	}
	phy->irq = (int)irq;
	phy->is_pseudo_fixed_link = 1;
	// This reference to the node is dropped by fixed_phy_unregister, or by the failure path below.
	phy->mdio.dev.of_node = of_node_get(np);
	fp->phydev = phy;
	// The status is copied, so the caller's structure need not outlive the call, but it must not
	// be null.
	fp->status = *status;
	int err = phy_device_register(phy);
	if (err) {
		of_node_put(np);
		phy_device_free(phy);
		kfree(fp);
		mutex_unlock(&fixed_lock);
		return (struct phy_device *)ERR_PTR(err);
	}
	list_add_tail(&fp->node, &fixed_phys);
	mutex_unlock(&fixed_lock);
	return phy;
}
EXPORT_SYMBOL_GPL(fixed_phy_register);

void fixed_phy_unregister(struct phy_device *phy)
{
	mutex_lock(&fixed_lock);
	struct fixed_phy *fp, *n;
	// The safe iterator remembers the next entry, since the current one is freed inside the loop.
	list_for_each_entry_safe (fp, n, &fixed_phys, node) {
		if (fp->phydev == phy) {
			list_del(&fp->node);
			kfree(fp);
		}
	}
	mutex_unlock(&fixed_lock);
	phy_device_remove(phy);
	// The PHY can still be read after its removal because the caller's reference keeps it
	// allocated.
	of_node_put(phy->mdio.dev.of_node);
}
EXPORT_SYMBOL_GPL(fixed_phy_unregister);

int fixed_phy_get_status(struct phy_device *phy, struct fixed_phy_status *status)
{
	// Stays in force unless the PHY is on the list, in which case *status is filled; otherwise
	// *status is left untouched.
	int err = -ENODEV;
	mutex_lock(&fixed_lock);
	struct fixed_phy *fp;
	list_for_each_entry (fp, &fixed_phys, node) {
		if (fp->phydev == phy) {
			*status = fp->status;
			err = 0;
			break;
		}
	}
	mutex_unlock(&fixed_lock);
	return err;
}

int mdio_bus_init(void) { return bus_register(&mdio_bus_type); }

} // extern "C"

// The bus type has to be registered before devices naming it are added, hence the early initcall
// level.
subsys_initcall(mdio_bus_init);
