// MDIO buses, PHYs, fixed links, interface modes and MAC addresses described by the tree.
#pragma once

#include <ombri/phy.h>

struct device_node;

extern "C" {
int of_mdiobus_register(struct mii_bus *mdio, struct device_node *np);
int of_mdio_parse_addr(struct device *dev, const struct device_node *np);
struct phy_device *of_phy_find_device(struct device_node *phy_np);
bool of_phy_is_fixed_link(struct device_node *np);
int of_phy_register_fixed_link(struct device_node *np);
void of_phy_deregister_fixed_link(struct device_node *np);
int of_get_phy_mode(struct device_node *np);
const void *of_get_mac_address(struct device_node *np);
}
