// MDIO buses described by the tree: their PHY and MDIO children registered at the children's
// addresses (or at the first free one), fixed links, the interface mode and the MAC address.
#include <ombri/of_mdio.h>

#include <ombri/device/devres.h>
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/hexdump.h>
#include <ombri/nvmem-consumer.h>
#include <ombri/of.h>
#include <ombri/of_irq.h>
#include <ombri/of_platform.h>
#include <ombri/platform_device.h>
#include <ombri/printk.h>
#include <ombri/property.h>
#include <ombri/string.h>

namespace {

// PHYs that give no identifier and are still taken as PHYs by their compatible string.
const char *const whitelist_phys[] = {
	"brcm,40nm-ephy",    "broadcom,bcm5241", "marvell,88E1111",  "marvell,88e1116",
	"marvell,88e1118",   "marvell,88e1145",  "marvell,88e1149r", "marvell,88e1310",
	"marvell,88E1510",   "marvell,88E1514",  "moxa,moxart-rtl8201cp",
};

// One to four hex digits, as "%4x" takes them.
const char *parse_hex4(const char *s, u32 *out)
{
	u32 v = 0;
	int n = 0;
	for (; n < 4 && hex_to_bin((unsigned char)s[n]) >= 0; n++)
		v = (v << 4) | (u32)hex_to_bin((unsigned char)s[n]);
	if (!n)
		return nullptr;
	*out = v;
	return s + n;
}

// The identifier of an "ethernet-phy-idUPPER.LOWER" compatible string, upper half first.
int of_get_phy_id(struct device_node *device, u32 *phy_id)
{
	static const char prefix[] = "ethernet-phy-id";
	int count = of_property_count_strings(device, "compatible");
	for (int i = 0; i < count; i++) {
		const char *cp;
		if (of_property_read_string_index(device, "compatible", i, &cp))
			continue;
		if (strncmp(cp, prefix, sizeof(prefix) - 1))
			continue;
		u32 upper, lower;
		const char *s = parse_hex4(cp + sizeof(prefix) - 1, &upper);
		if (!s || *s != '.')
			continue;
		if (!parse_hex4(s + 1, &lower))
			continue;
		*phy_id = (upper << 16) | (lower & 0xffff);
		return 0;
	}
	return -EINVAL;
}

bool of_mdiobus_child_is_phy(struct device_node *child)
{
	u32 phy_id;
	if (of_get_phy_id(child, &phy_id) != -EINVAL)
		return true;
	if (of_device_is_compatible(child, "ethernet-phy-ieee802.3-c45"))
		return true;
	if (of_device_is_compatible(child, "ethernet-phy-ieee802.3-c22"))
		return true;
	for (const char *compat : whitelist_phys) {
		if (of_device_is_compatible(child, compat)) {
			pr_warn("[Firmware Warn]: %pOF: Whitelisted compatible string. Please remove\n", child);
			return true;
		}
	}
	return !of_find_property(child, "compatible", nullptr);
}

int of_mdiobus_register_phy(struct mii_bus *mdio, struct device_node *child, u32 addr)
{
	bool is_c45 = of_device_is_compatible(child, "ethernet-phy-ieee802.3-c45");
	u32 phy_id;
	struct phy_device *phy;
	if (!is_c45 && !of_get_phy_id(child, &phy_id))
		phy = phy_device_create(mdio, (int)addr, phy_id, false, nullptr);
	else
		phy = get_phy_device(mdio, (int)addr, is_c45);
	if (IS_ERR(phy))
		return (int)PTR_ERR(phy);

	int rc = of_irq_get(child, 0);
	if (rc == -EPROBE_DEFER) {
		phy_device_free(phy);
		return rc;
	}
	if (rc > 0) {
		phy->irq = rc;
		mdio->irq[addr] = rc;
	} else {
		phy->irq = mdio->irq[addr];
	}
	if (of_property_read_bool(child, "broken-turn-around"))
		mdio->phy_ignore_ta_mask |= 1u << addr;
	of_property_read_u32(child, "reset-assert-us", &phy->mdio.reset_assert_delay);
	of_property_read_u32(child, "reset-deassert-us", &phy->mdio.reset_deassert_delay);
	phy->mdio.dev.of_node = of_node_get(child);
	phy->mdio.dev.fwnode = of_fwnode_handle(child);
	rc = phy_device_register(phy);
	if (rc) {
		phy_device_free(phy);
		of_node_put(child);
		return rc;
	}
	return 0;
}

int of_mdiobus_register_device(struct mii_bus *mdio, struct device_node *child, u32 addr)
{
	struct mdio_device *mdiodev = mdio_device_create(mdio, (int)addr);
	if (IS_ERR(mdiodev))
		return (int)PTR_ERR(mdiodev);
	mdiodev->dev.of_node = of_node_get(child);
	mdiodev->dev.fwnode = of_fwnode_handle(child);
	int rc = mdio_device_register(mdiodev);
	if (rc) {
		mdio_device_free(mdiodev);
		of_node_put(child);
	}
	return rc;
}

} // namespace

extern "C" {

int of_mdio_parse_addr(struct device *dev, const struct device_node *np)
{
	u32 addr;
	int ret = of_property_read_u32(np, "reg", &addr);
	if (ret < 0) {
		dev_err(dev, "%s has invalid PHY address\n", np->full_name);
		return ret;
	}
	if (addr >= PHY_MAX_ADDR) {
		dev_err(dev, "%s PHY address %i is too large\n", np->full_name, (int)addr);
		return -EINVAL;
	}
	return (int)addr;
}
EXPORT_SYMBOL(of_mdio_parse_addr);

int of_mdiobus_register(struct mii_bus *mdio, struct device_node *np)
{
	if (!np)
		return mdiobus_register(mdio);
	if (!of_device_is_available(np))
		return -ENODEV;

	// The children say where the devices are: no address is probed by itself.
	mdio->phy_mask = ~0u;
	mdio->dev.of_node = np;
	mdio->dev.fwnode = of_fwnode_handle(np);
	mdio->reset_delay_us = 10;
	of_property_read_u32(np, "reset-delay-us", (u32 *)&mdio->reset_delay_us);
	int rc = mdiobus_register(mdio);
	if (rc)
		return rc;

	bool scanphys = false;
	struct device_node *child;
	for_each_available_child_of_node (np, child) {
		if (!of_find_property(child, "reg", nullptr)) {
			of_mdio_parse_addr(&mdio->dev, child);
			scanphys = true;
			continue;
		}
		int addr = of_mdio_parse_addr(&mdio->dev, child);
		if (addr < 0)
			continue;
		if (of_mdiobus_child_is_phy(child))
			rc = of_mdiobus_register_phy(mdio, child, (u32)addr);
		else
			rc = of_mdiobus_register_device(mdio, child, (u32)addr);
		if (rc == -ENODEV)
			dev_err(&mdio->dev, "MDIO device at address %d is missing.\n", addr);
		else if (rc)
			goto unregister;
	}
	if (!scanphys)
		return 0;

	for_each_available_child_of_node (np, child) {
		if (of_find_property(child, "reg", nullptr))
			continue;
		for (int addr = 0; addr < PHY_MAX_ADDR; addr++) {
			if (mdiobus_is_registered_device(mdio, addr))
				continue;
			dev_info(&mdio->dev, "scan phy %pOFn at address %i\n", child, addr);
			if (of_mdiobus_child_is_phy(child)) {
				rc = of_mdiobus_register_phy(mdio, child, (u32)addr);
				if (rc && rc != -ENODEV)
					goto unregister;
			}
			break;
		}
	}
	return 0;

unregister:
	mdiobus_unregister(mdio);
	return rc;
}
EXPORT_SYMBOL(of_mdiobus_register);

struct phy_device *of_phy_find_device(struct device_node *phy_np)
{
	if (!phy_np)
		return nullptr;
	struct device *d = bus_find_device_by_of_node(&mdio_bus_type, phy_np);
	if (!d)
		return nullptr;
	struct mdio_device *mdiodev = to_mdio_device(d);
	if (mdiodev->flags & MDIO_DEVICE_FLAG_PHY)
		return to_phy_device(d);
	put_device(d);
	return nullptr;
}
EXPORT_SYMBOL(of_phy_find_device);

bool of_phy_is_fixed_link(struct device_node *np)
{
	struct device_node *dn = of_get_child_by_name(np, "fixed-link");
	if (dn) {
		of_node_put(dn);
		return true;
	}
	const char *managed;
	if (of_property_read_string(np, "managed", &managed) == 0 && strcmp(managed, "auto") != 0)
		return true;
	int len;
	if (of_get_property(np, "fixed-link", &len) && len == 5 * (int)sizeof(__be32))
		return true;
	return false;
}
EXPORT_SYMBOL(of_phy_is_fixed_link);

int of_phy_register_fixed_link(struct device_node *np)
{
	struct fixed_phy_status status = {};
	const char *managed;
	if (of_property_read_string(np, "managed", &managed) == 0 && strcmp(managed, "in-band-status") == 0)
		goto register_phy;

	{
		struct device_node *fixed_link_node = of_get_child_by_name(np, "fixed-link");
		if (fixed_link_node) {
			status.link = 1;
			status.duplex = of_property_read_bool(fixed_link_node, "full-duplex");
			u32 speed;
			if (of_property_read_u32(fixed_link_node, "speed", &speed)) {
				of_node_put(fixed_link_node);
				return -EINVAL;
			}
			status.speed = (int)speed;
			status.pause = of_property_read_bool(fixed_link_node, "pause");
			status.asym_pause = of_property_read_bool(fixed_link_node, "asym-pause");
			of_node_put(fixed_link_node);
			goto register_phy;
		}
		int len;
		const __be32 *prop = (const __be32 *)of_get_property(np, "fixed-link", &len);
		if (prop && len == 5 * (int)sizeof(__be32)) {
			status.link = 1;
			status.duplex = (int)be32_to_cpu(prop[1]);
			status.speed = (int)be32_to_cpu(prop[2]);
			status.pause = (int)be32_to_cpu(prop[3]);
			status.asym_pause = (int)be32_to_cpu(prop[4]);
			goto register_phy;
		}
	}
	return -ENODEV;

register_phy:
	return (int)PTR_ERR_OR_ZERO(fixed_phy_register(PHY_POLL, &status, np));
}
EXPORT_SYMBOL(of_phy_register_fixed_link);

void of_phy_deregister_fixed_link(struct device_node *np)
{
	struct phy_device *phydev = of_phy_find_device(np);
	if (!phydev)
		return;
	fixed_phy_unregister(phydev);
	put_device(&phydev->mdio.dev); // of_phy_find_device()
	phy_device_free(phydev);       // fixed_phy_register()
}
EXPORT_SYMBOL(of_phy_deregister_fixed_link);

int of_get_phy_mode(struct device_node *np) { return fwnode_get_phy_mode(of_fwnode_handle(np)); }
EXPORT_SYMBOL_GPL(of_get_phy_mode);

const void *of_get_mac_address(struct device_node *np)
{
	static const char *const names[] = {"mac-address", "local-mac-address", "address"};
	for (const char *name : names) {
		int len;
		const u8 *addr = (const u8 *)of_get_property(np, name, &len);
		if (addr && len == ETH_ALEN && is_valid_ether_addr(addr))
			return addr;
	}
	struct platform_device *pdev = of_find_device_by_node(np);
	if (!pdev)
		return ERR_PTR(-ENODEV);
	u8 nvmem_mac[ETH_ALEN];
	int ret = nvmem_get_mac_address(&pdev->dev, nvmem_mac);
	if (ret) {
		put_device(&pdev->dev);
		return ERR_PTR(ret);
	}
	void *mac = devm_kmemdup(&pdev->dev, nvmem_mac, ETH_ALEN, GFP_KERNEL);
	put_device(&pdev->dev);
	if (!mac)
		return ERR_PTR(-ENOMEM);
	return mac;
}
EXPORT_SYMBOL(of_get_mac_address);

} // extern "C"
