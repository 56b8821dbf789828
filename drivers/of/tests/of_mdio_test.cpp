// MDIO buses registered from the tree over a bus model that answers identifier registers per
// address, fixed links, interface modes and MAC addresses (from the tree or an NVMEM cell).
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "of_fixture.h"
#include "../../base/tests/devmodel_fixture.h"

#include <ombri/nvmem-consumer.h>
#include <ombri/nvmem-provider.h>
#include <ombri/of_mdio.h>
#include <ombri/of_platform.h>
#include <ombri/platform_device.h>

namespace {

using devmodel_test::captured;

// The body runs inside devmodel_test::run. The first call sets up the MDIO and NVMEM buses and
// unflattens the "mdio" blob; later calls in the same process find root set and reuse that tree. A
// failed ASSERT here returns before fn runs.
void run(std::function<void()> fn)
{
	devmodel_test::run([fn = std::move(fn)] {
		static struct device_node *root;
		if (!root) {
			ASSERT_EQ(mdio_bus_init(), 0);
			ASSERT_EQ(nvmem_bus_init(), 0);
			// Static because the unflattened nodes keep pointing into the blob for their names and
			// values.
			static std::vector<char> blob = of_test::load_dtb("mdio");
			ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
			of_root = root;
		}
		fn();
	});
}

struct device_node *node(const char *path)
{
	// A missing path fails the test but does not stop it, so the caller goes on with a null node.
	struct device_node *np = of_find_node_by_path(path);
	EXPECT_NE(np, nullptr) << path;
	return np;
}

// An MDIO bus whose addresses answer registers 2 and 3 with the halves of an identifier;
// an address without one answers all ones. Every read is kept as "addr:reg".
struct mdio_model {
	std::map<int, u32> ids;
	std::vector<std::string> reads;
	struct mii_bus *bus;
	explicit mdio_model(const char *id)
	{
		// The bus's private area holds just a pointer back to the model. The callbacks below
		// become plain function pointers and cannot capture, so they reach the model through it.
		bus = mdiobus_alloc_size(sizeof(mdio_model *));
		*(mdio_model **)bus->priv = this;
		bus->name = "model";
		snprintf(bus->id, sizeof(bus->id), "%s", id);
		bus->read = [](struct mii_bus *b, int addr, int reg) {
			mdio_model *m = *(mdio_model **)b->priv;
			char s[32];
			// Address in decimal, register in hexadecimal; the register is logged whole, before
			// the masking below.
			snprintf(s, sizeof(s), "%d:%x", addr, reg);
			m->reads.push_back(s);
			auto it = m->ids.find(addr);
			if (it == m->ids.end())
				return 0xffff;
			// The mask drops the clause 45 flag and device bits, so 0x40010002 is answered like
			// register 2. For 0x0022161a, register 2 gives 0x0022 and any other register 0x161a.
			return (int)((reg & 0xffff) == MII_PHYSID1 ? it->second >> 16 : it->second & 0xffff);
		};
		bus->write = [](struct mii_bus *, int, int, u16) { return 0; };
	}
};

// Null stands for an empty address as well as for a device that is not a PHY. No reference is
// taken.
struct phy_device *phy_at(struct mii_bus *bus, int addr)
{
	struct mdio_device *d = bus->mdio_map[addr];
	if (!d || !(d->flags & MDIO_DEVICE_FLAG_PHY))
		return nullptr;
	// Valid only after the flag check: just a PHY's mdio_device is embedded in a phy_device.
	return container_of(d, struct phy_device, mdio);
}

TEST(OfMdio, ChildrenRegisterAtTheirAddressesOrTheFirstFreeOne)
{
	run([] {
		mdio_model m("model-0");
		// Addresses 2 and 3 are left out on purpose: 2 has to be reported missing, and 3 has to
		// get its identifier without a read.
		m.ids = {{1, 0x0022161a}, {4, 0x01410cc2}, {6, 0x0143bc30}, {0, 0x001cc916}};
		int rc = 1;
		std::string log = captured([&] { rc = of_mdiobus_register(m.bus, node("/mdio")); });
		ASSERT_EQ(rc, 0) << log;
		// All bits set keeps the bus from probing every address by itself; only what the tree asks
		// for is looked at.
		EXPECT_EQ(m.bus->phy_mask, ~0u);
		EXPECT_EQ(m.bus->reset_delay_us, 25);
		// (The capture drops the bracketed "[Firmware Warn]" with the time stamps.)
		for (const char *line : {"model-0: phy@28 PHY address 40 is too large", "model-0: MDIO device at address 2 is missing.",
					 ": /mdio/phy@4: Whitelisted compatible string. Please remove",
					 "model-0: scan-phy has invalid PHY address", "model-0: scan phy scan-phy at address 0"})
			EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

		struct row {
			int addr;
			bool phy;
			u32 id;
		} rows[] = {
			{ 0, true, 0x001cc916 }, // scanned into the lowest free address
			{ 1, true, 0x0022161a },
			{ 2, false, 0 },
			{ 3, true, 0x01410e90 }, // from the compatible string
			{ 4, true, 0x01410cc2 },
			{ 5, false, 0 },
			{ 6, true, 0x0143bc30 },
			{ 7, false, 0 },
		};
		for (const row &r : rows) {
			struct phy_device *phy = phy_at(m.bus, r.addr);
			EXPECT_EQ(phy != nullptr, r.phy) << r.addr;
			if (phy)
				EXPECT_EQ(phy->phy_id, r.id) << r.addr;
		}
		ASSERT_NE(m.bus->mdio_map[5], nullptr) << "the switch is a plain MDIO device";
		EXPECT_EQ(m.bus->mdio_map[5]->dev.of_node, node("/mdio/switch@5"));
		EXPECT_TRUE(phy_at(m.bus, 6)->is_c45);
		// Bit n stands for address n, so the PHY at address 1 alone has it set.
		EXPECT_EQ(m.bus->phy_ignore_ta_mask, 1u << 1);
		EXPECT_EQ(phy_at(m.bus, 1)->mdio.reset_assert_delay, 100u);
		EXPECT_EQ(phy_at(m.bus, 1)->mdio.reset_deassert_delay, 200u);
		// No register read for the PHY whose identifier the tree gives; clause 45 reads its
		// PMA/PMD device.
		for (const std::string &r : m.reads)
			EXPECT_NE(r.rfind("3:", 0), 0u) << r;
		EXPECT_NE(std::find(m.reads.begin(), m.reads.end(), "6:40010002"), m.reads.end());

		struct phy_device *found = of_phy_find_device(node("/mdio/phy@1"));
		EXPECT_EQ(found, phy_at(m.bus, 1));
		// The lookup returned the device with a reference held, which has to be dropped before the
		// bus goes.
		if (found)
			put_device(&found->mdio.dev);
		EXPECT_EQ(of_phy_find_device(node("/mdio/switch@5")), nullptr) << "not a PHY";
		mdiobus_unregister(m.bus);
		mdiobus_free(m.bus);
	});
}

TEST(OfMdio, DeferredInterruptUndoesTheBus)
{
	run([] {
		mdio_model m("model-1");
		m.ids = {{1, 0x0022161a}};
		EXPECT_EQ(of_mdiobus_register(m.bus, node("/mdio-defer")), -EPROBE_DEFER);
		EXPECT_EQ(m.bus->state, mii_bus::MDIOBUS_UNREGISTERED);
		EXPECT_EQ(bus_find_device_by_of_node(&mdio_bus_type, node("/mdio-defer/phy@1")), nullptr);
		// The failed registration left nothing to unregister, so the bus is only freed.
		mdiobus_free(m.bus);

		mdio_model off("model-2");
		EXPECT_EQ(of_mdiobus_register(off.bus, node("/mdio-off")), -ENODEV);
		mdiobus_free(off.bus);
	});
}

TEST(OfMdio, PhyModes)
{
	run([] {
		// The bare number pins the enumeration's value: a mode inserted ahead of it would fail
		// here.
		EXPECT_EQ(of_get_phy_mode(node("/mac-rgmii-id")), 9);
		EXPECT_EQ(of_get_phy_mode(node("/mac-foo")), -ENODEV);
		EXPECT_EQ(of_get_phy_mode(node("/mac-none")), -EINVAL);
	});
}

TEST(OfMdio, FixedLinks)
{
	// Being recognised as a fixed link and registering as one are separate results:
	// "/fixed-child-nospeed" passes the first and fails the second. Status reads link, speed,
	// duplex, pause, asym_pause, so {1, 1000, 1, 0, 0} is an up, full-duplex gigabit link without
	// pause.
	struct row {
		const char *path;
		bool fixed;
		int rc;
		struct fixed_phy_status status;
	} rows[] = {
		{ "/fixed-prop", true, 0, {1, 1000, 1, 0, 0} },
		{ "/fixed-child", true, 0, {1, 100, 0, 1, 0} },
		{ "/fixed-child-nospeed", true, -EINVAL, {} },
		{ "/fixed-inband", true, 0, {0, 0, 0, 0, 0} },
		{ "/fixed-auto", false, -ENODEV, {} },
		{ "/fixed-short", false, -ENODEV, {} },
		{ "/mac-none", false, -ENODEV, {} },
	};
	run([&] {
		for (const row &r : rows) {
			struct device_node *np = node(r.path);
			EXPECT_EQ(of_phy_is_fixed_link(np), r.fixed) << r.path;
			EXPECT_EQ(of_phy_register_fixed_link(np), r.rc) << r.path;
			if (r.rc)
				continue;
			struct phy_device *phy = of_phy_find_device(np);
			ASSERT_NE(phy, nullptr) << r.path;
			EXPECT_TRUE(phy->is_pseudo_fixed_link);
			EXPECT_EQ(phy->irq, PHY_POLL);
			// Starts at -1 so that a field left unwritten cannot pass for an expected 0, as in the
			// all-zero "/fixed-inband" row.
			struct fixed_phy_status st = {-1, -1, -1, -1, -1};
			EXPECT_EQ(fixed_phy_get_status(phy, &st), 0);
			EXPECT_EQ(std::vector<int>({st.link, st.speed, st.duplex, st.pause, st.asym_pause}),
				  std::vector<int>({r.status.link, r.status.speed, r.status.duplex, r.status.pause,
						    r.status.asym_pause}))
				<< r.path;
			put_device(&phy->mdio.dev);
			of_phy_deregister_fixed_link(np);
			EXPECT_EQ(of_phy_find_device(np), nullptr) << r.path;
		}
	});
}

u8 eeprom[256];
// Does no range check of its own; offsets must stay within the size given in the NVMEM
// configuration.
int eeprom_read(void *, unsigned int off, void *val, size_t bytes)
{
	memcpy(val, eeprom + off, bytes);
	return 0;
}

TEST(OfMdio, MacAddresses)
{
	run([] {
		const u8 *mac = (const u8 *)of_get_mac_address(node("/mac-multicast"));
		ASSERT_FALSE(IS_ERR(mac));
		EXPECT_EQ(std::vector<u8>(mac, mac + 6), (std::vector<u8>{2, 0, 0, 0, 0, 1}));
		mac = (const u8 *)of_get_mac_address(node("/mac-zero"));
		ASSERT_FALSE(IS_ERR(mac));
		EXPECT_EQ(std::vector<u8>(mac, mac + 6), (std::vector<u8>{2, 0, 0, 0, 0, 7}));
		EXPECT_EQ(PTR_ERR(of_get_mac_address(node("/mac-nodevice"))), -ENODEV);

		// Neither in the tree: the platform device's "mac-address" cell.
		struct platform_device *eth = of_platform_device_create(node("/mac-nvmem"), nullptr, nullptr);
		ASSERT_NE(eth, nullptr);
		// The platform device now exists but its cell has no provider yet, hence a deferral and
		// not the -ENODEV of a node without a device.
		EXPECT_EQ(PTR_ERR(of_get_mac_address(node("/mac-nvmem"))), -EPROBE_DEFER);
		struct device host = {};
		device_initialize(&host);
		// The device lives on the stack, so there is nothing to free, but the driver core expects
		// a release callback when the last reference goes.
		host.release = [](struct device *) {};
		dev_set_name(&host, "eeprom-host");
		// Ties the provider to its tree node, through which the cell lookup finds it.
		host.of_node = node("/eeprom");
		ASSERT_EQ(device_add(&host), 0);
		// Fills 0x10 to 0x15 with 0x0a to 0x0f. The first octet, 0x0a, has bit 0 clear, which
		// makes the address unicast.
		for (int i = 0; i < 6; i++)
			eeprom[0x10 + i] = (u8)(0x0a + i);
		struct nvmem_config c = {};
		c.dev = &host;
		c.name = "eeprom";
		c.id = -1;
		c.reg_read = eeprom_read;
		c.size = sizeof(eeprom);
		struct nvmem_device *nvmem = nvmem_register(&c);
		ASSERT_FALSE(IS_ERR(nvmem));
		mac = (const u8 *)of_get_mac_address(node("/mac-nvmem"));
		ASSERT_FALSE(IS_ERR(mac));
		EXPECT_EQ(std::vector<u8>(mac, mac + 6), (std::vector<u8>{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}));
		// A multicast cell is no address.
		eeprom[0x10] = 0x01;
		// The cell is read afresh on each lookup, so the changed byte counts without registering
		// the provider again.
		EXPECT_EQ(PTR_ERR(of_get_mac_address(node("/mac-nvmem"))), -EINVAL);
		// The provider goes before the host device it hangs from, and the last put comes while
		// host is still in scope.
		nvmem_unregister(nvmem);
		of_platform_device_destroy(&eth->dev, nullptr);
		device_del(&host);
		put_device(&host);
	});
}

} // namespace
