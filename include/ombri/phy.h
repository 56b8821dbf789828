// The PHY library as the device-tree helpers call it: MDIO buses, the devices at their
// addresses (PHYs and plain MDIO devices) and fixed links.
#pragma once

#include <ombri/device.h>
#include <ombri/mutex.h>
#include <ombri/types.h>

#define PHY_MAX_ADDR 32
#define PHY_POLL -1
#define MII_BUS_ID_SIZE 61
#define MII_PHYSID1 0x02
#define MII_PHYSID2 0x03
#define MII_ADDR_C45 (1 << 30)
// The device at a bus address is a PHY.
#define MDIO_DEVICE_FLAG_PHY 1

struct device_node;
struct module;
struct mii_bus;

struct mdio_device {
	struct device dev;
	struct mii_bus *bus;
	int flags;
	int addr;
	unsigned int reset_assert_delay;
	unsigned int reset_deassert_delay;
};

struct mii_bus {
	struct module *owner;
	const char *name;
	char id[MII_BUS_ID_SIZE];
	void *priv;
	int (*read)(struct mii_bus *bus, int addr, int regnum);
	int (*write)(struct mii_bus *bus, int addr, int regnum, u16 val);
	int (*reset)(struct mii_bus *bus);
	struct mutex mdio_lock;
	struct device *parent;
	enum { MDIOBUS_ALLOCATED = 1, MDIOBUS_REGISTERED, MDIOBUS_UNREGISTERED, MDIOBUS_RELEASED } state;
	struct device dev;
	struct mdio_device *mdio_map[PHY_MAX_ADDR];
	u32 phy_mask;
	u32 phy_ignore_ta_mask;
	int irq[PHY_MAX_ADDR];
	int reset_delay_us;
};

struct phy_c45_device_ids {
	u32 devices_in_package;
	u32 device_ids[8];
};

struct phy_device {
	struct mdio_device mdio;
	u32 phy_id;
	struct phy_c45_device_ids c45_ids;
	unsigned is_c45 : 1;
	unsigned is_pseudo_fixed_link : 1;
	u32 dev_flags;
	int irq;
};

struct fixed_phy_status {
	int link;
	int speed;
	int duplex;
	int pause;
	int asym_pause;
};

#define to_mdio_device(d) container_of(d, struct mdio_device, dev)
#define to_phy_device(d) container_of(to_mdio_device(d), struct phy_device, mdio)

extern "C" {
extern struct bus_type mdio_bus_type;

struct mii_bus *mdiobus_alloc_size(size_t size);
static inline struct mii_bus *mdiobus_alloc(void) { return mdiobus_alloc_size(0); }
void mdiobus_free(struct mii_bus *bus);
int __mdiobus_register(struct mii_bus *bus, struct module *owner);
#define mdiobus_register(bus) __mdiobus_register(bus, nullptr)
void mdiobus_unregister(struct mii_bus *bus);
int mdiobus_read(struct mii_bus *bus, int addr, u32 regnum);
bool mdiobus_is_registered_device(struct mii_bus *bus, int addr);

struct mdio_device *mdio_device_create(struct mii_bus *bus, int addr);
int mdio_device_register(struct mdio_device *mdiodev);
void mdio_device_remove(struct mdio_device *mdiodev);
void mdio_device_free(struct mdio_device *mdiodev);

struct phy_device *phy_device_create(struct mii_bus *bus, int addr, u32 phy_id, bool is_c45,
				     struct phy_c45_device_ids *c45_ids);
struct phy_device *get_phy_device(struct mii_bus *bus, int addr, bool is_c45);
int phy_device_register(struct phy_device *phy);
void phy_device_remove(struct phy_device *phydev);
void phy_device_free(struct phy_device *phydev);

struct phy_device *fixed_phy_register(unsigned int irq, struct fixed_phy_status *status, struct device_node *np);
void fixed_phy_unregister(struct phy_device *phydev);
// The status a fixed PHY was registered with, which the link emulation answers from.
int fixed_phy_get_status(struct phy_device *phydev, struct fixed_phy_status *status);

int mdio_bus_init(void);
}
