// Address translation through nested "ranges" (and QEMU's PCIe host bridge), resources,
// PCI range parsing, DMA ranges and coherence.
#include "of_fixture.h"
#include <ombri/of_address.h>
#include <ombri/pci_io.h>

using namespace of_test;

namespace {

// Runs the address code over two device trees and compares the results with fixed numbers. Tests
// in the first group look nodes up by path, take an address out of the node and translate it
// upwards, either in two steps through translate() or in one through of_address_to_resource. The
// PCI test depends on call order: its I/O BAR resolves only after the bridge's I/O window has been
// turned into a resource. That registration is state outside the tree, so it is reset before each
// test here.
class OfAddress : public live_tree {
protected:
	OfAddress() : live_tree("address") {}
	void SetUp() override
	{
		live_tree::SetUp();
		// PciBarsAndIoPorts expects its first I/O BAR lookup to fail and its window to start at
		// port 0, so no window from an earlier test may remain.
		pci_io_placeholder_reset();
	}
	// Uses EXPECT, since gtest's ASSERT macros need a void function. A node without the address
	// records a failure and yields 0, so the caller's loop goes on to its next case.
	u64 translate(const char *p, int index = 0)
	{
		struct device_node *np = path(p);
		EXPECT_NE(np, nullptr) << p;
		const __be32 *addr = of_get_address(np, index, nullptr, nullptr);
		EXPECT_NE(addr, nullptr) << p;
		return addr ? of_translate_address(np, addr) : 0;
	}
};

TEST_F(OfAddress, TranslationThroughRanges)
{
	for (auto &c : default_bus_translations)
		EXPECT_EQ(translate(c.path), c.addr) << c.path;
	EXPECT_EQ(translate("/pci@30000000/ethernet@0"), 0x10000100u);

	// More address cells than an address may have: nothing to translate.
	EXPECT_EQ(of_get_address(path("/bad-cells/dev@0"), 0, nullptr, nullptr), nullptr);
	EXPECT_EQ(of_get_address(path("/bus@80000000/dev@1000"), 1, nullptr, nullptr), nullptr);
	// The root has no parent bus to say how many cells an address takes.
	EXPECT_EQ(of_get_address(of_root, 0, nullptr, nullptr), nullptr);
}

TEST_F(OfAddress, ResourcesAreNamedAndFlagged)
{
	struct resource r;
	ASSERT_EQ(of_address_to_resource(path("/bus@80000000/named@2000"), 1, &r), 0);
	EXPECT_STREQ(r.name, "phy");
	EXPECT_EQ(r.start, 0x80003000u);
	// The end is inclusive: 0x80003000 plus a size of 0x20, less one.
	EXPECT_EQ(r.end, 0x8000301fu);
	EXPECT_EQ(r.flags, (unsigned long)IORESOURCE_MEM);
	ASSERT_EQ(of_address_to_resource(path("/bus@80000000/dev@1000"), 0, &r), 0);
	// Without a name of its own, as "phy" was above, the resource takes the node's full name.
	EXPECT_STREQ(r.name, "dev@1000");
	EXPECT_EQ(of_address_to_resource(path("/bus@80000000/far@20000"), 0, &r), -EINVAL);
	EXPECT_EQ(of_address_to_resource(path("/bus@80000000/dev@1000"), 3, &r), -EINVAL);

	static const struct of_device_id none[] = {{.compatible = "x,y"}, {}};
	EXPECT_EQ(of_find_matching_node_by_address(nullptr, none, 0x80001000), nullptr);
}

TEST_F(OfAddress, PciBarsAndIoPorts)
{
	struct device_node *eth = path("/pci@30000000/ethernet@0");
	u64 size = 0;
	unsigned int flags = 0;
	ASSERT_NE(of_get_pci_address(eth, 0, &size, &flags), nullptr);
	EXPECT_EQ(size, 0x100u);
	EXPECT_EQ(flags, (unsigned int)IORESOURCE_MEM);
	EXPECT_EQ(of_get_pci_address(eth, 2, nullptr, nullptr), nullptr);
	EXPECT_EQ(of_get_pci_address(path("/bus@80000000/dev@1000"), 0, nullptr, nullptr), nullptr)
		<< "only below a PCI bus";

	struct resource r;
	ASSERT_EQ(of_pci_address_to_resource(eth, 0, &r), 0);
	EXPECT_EQ(r.start, 0x10000100u);
	// The I/O BAR needs the bridge's I/O window registered as port space.
	EXPECT_EQ(of_pci_address_to_resource(eth, 1, &r), -EINVAL);

	struct of_pci_range_parser parser;
	struct of_pci_range range;
	ASSERT_EQ(of_pci_range_parser_init(&parser, path("/pci@30000000")), 0);
	ASSERT_NE(of_pci_range_parser_one(&parser, &range), nullptr);
	// Two contiguous 32-bit windows come back as one.
	EXPECT_EQ(range.cpu_addr, 0x10000000u);
	// The merged window covers CPU addresses 0x10000000 to 0x11ffffff.
	EXPECT_EQ(range.size, 0x2000000u);
	ASSERT_NE(of_pci_range_parser_one(&parser, &range), nullptr);
	EXPECT_EQ(range.flags, (u32)(IORESOURCE_MEM | IORESOURCE_PREFETCH));
	ASSERT_NE(of_pci_range_parser_one(&parser, &range), nullptr);
	EXPECT_EQ(range.flags, (u32)IORESOURCE_IO);
	EXPECT_EQ(range.cpu_addr, 0x3eff0000u);
	// This call also registers the window, so CPU address 0x3eff0000 becomes port 0. The BAR
	// lookup that failed above succeeds below only because of it.
	ASSERT_EQ(of_pci_range_to_resource(&range, path("/pci@30000000"), &r), 0);
	EXPECT_EQ(r.start, 0u);
	EXPECT_EQ(r.end, 0xffffu);
	EXPECT_EQ(of_pci_range_parser_one(&parser, &range), nullptr);

	ASSERT_EQ(of_pci_address_to_resource(eth, 1, &r), 0);
	// A port number, not a CPU address: port 0x20 stands for 0x3eff0020 in the window registered
	// above.
	EXPECT_EQ(r.start, 0x20u);
	EXPECT_EQ(r.flags, (unsigned long)IORESOURCE_IO);
	EXPECT_EQ(of_pci_dma_range_parser_init(&parser, path("/pci@30000000")), -ENOENT);
}

TEST_F(OfAddress, DmaRangesAndDmaParents)
{
	u64 dma, paddr, size;
	// A missing "dma-ranges" on the way up is 1:1 for DMA, unlike "ranges" for the CPU.
	const __be32 bus_addr[] = {cpu_to_be32(0x10)};
	// One bus address, two answers: the DMA walk ends 0x40000000 higher, while the CPU walk leaves
	// 0x10 as it is.
	EXPECT_EQ(of_translate_dma_address(path("/dma-bus/mid-bus/dev"), bus_addr), 0x40000010u);
	EXPECT_EQ(of_translate_address(path("/dma-bus/mid-bus/dev"), bus_addr), 0x10u);
	// DMA addresses 0 to 0xff of this device reach physical 0x40001000 to 0x400010ff.
	ASSERT_EQ(of_dma_get_range(path("/dma-bus/leaf"), &dma, &paddr, &size), 0);
	EXPECT_EQ(dma, 0u);
	EXPECT_EQ(paddr, 0x40001000u);
	EXPECT_EQ(size, 0x100u);
	// The device's own empty "dma-ranges", then the parent's missing one.
	EXPECT_EQ(of_dma_get_range(path("/dma-bus/mid-bus/dev"), &dma, &paddr, &size), -ENODEV);
	EXPECT_EQ(of_dma_get_range(path("/flat-bus/dev@1000"), &dma, &paddr, &size), -ENODEV);
	EXPECT_EQ(of_dma_get_range(path("/bad-dma"), &dma, &paddr, &size), -EINVAL);

	// The "dma-mem" interconnect is the DMA parent: its dma-ranges and coherence apply.
	ASSERT_EQ(of_dma_get_range(path("/icc-user"), &dma, &paddr, &size), 0);
	EXPECT_EQ(paddr, 0x20000100u);
	EXPECT_TRUE(of_dma_is_coherent(path("/icc-user")));
	EXPECT_FALSE(of_dma_is_coherent(path("/dma-bus/leaf")));
	EXPECT_TRUE(of_dma_is_coherent_hint_cached(path("/hint/child")));
	// The same node passed the full coherence query above, so the two queries are separate and one
	// cannot replace the other.
	EXPECT_FALSE(of_dma_is_coherent_hint_cached(path("/icc-user")));
}

// Needs no port reset, since its test reads the ranges but never turns one into an I/O port
// resource.
class QemuVirtAddress : public live_tree {
protected:
	QemuVirtAddress() : live_tree("qemu-virt") {}
};

TEST_F(QemuVirtAddress, UartAndPcieWindows)
{
	struct device_node *uart = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
	struct resource r;
	ASSERT_EQ(of_address_to_resource(uart, 0, &r), 0);
	EXPECT_EQ(r.start, 0x9000000u);
	EXPECT_EQ(r.end, 0x9000fffu);

	struct device_node *pcie = of_find_compatible_node(nullptr, nullptr, "pci-host-ecam-generic");
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	ASSERT_EQ(of_pci_range_parser_init(&parser, pcie), 0);
	// Cells in one "ranges" entry: three for the PCI address, two for the CPU address and two for
	// the size.
	EXPECT_EQ(parser.np, 7);
	// Rows stand in the order the parser must return them. The 32-bit memory window ends at
	// 0x10000000 + 0x2eff0000 = 0x3eff0000, just where the I/O window starts, yet they stay
	// separate entries.
	struct {
		u32 flags;
		u64 pci, cpu, size;
	} expect[] = {
		{IORESOURCE_IO, 0x0, 0x3eff0000, 0x10000},
		{IORESOURCE_MEM, 0x10000000, 0x10000000, 0x2eff0000},
		{IORESOURCE_MEM, 0x8000000000, 0x8000000000, 0x8000000000},
	};
	for (auto &e : expect) {
		ASSERT_NE(of_pci_range_parser_one(&parser, &range), nullptr);
		EXPECT_EQ(range.flags, e.flags);
		EXPECT_EQ(range.pci_addr, e.pci);
		EXPECT_EQ(range.cpu_addr, e.cpu);
		EXPECT_EQ(range.size, e.size);
	}
	EXPECT_EQ(of_pci_range_parser_one(&parser, &range), nullptr);
	EXPECT_TRUE(of_dma_is_coherent(pcie));
}

} // namespace
