// The memory-mapped timer's probe refusing what it cannot use, over register models of the
// control frames and frames of a dtc-built tree: nothing it took stays taken.
#include "../../of/tests/of_fixture.h"

#include <string>

#include <asm/ioremap.h>
#include <asm/io.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/interrupt.h>
#include <ombri/ioport.h>
#include <ombri/of_irq.h>
#include "../../irqchip/tests/gic_model.h"
#include "../arm_arch_timer_internal.h"

namespace {

alignas(4096) u8 ctl_a[0x1000], ctl_b[0x1000], ctl_c[0x1000];
alignas(4096) u8 frames[5][0x1000];

// A control frame whose registers read as zero and keep nothing written to them: no virtual
// timers, no access granted.
u32 refuse_read(struct host_mmio_trap *, unsigned long, unsigned int) { return 0; }
void refuse_write(struct host_mmio_trap *, unsigned long, u32, unsigned int) {}
struct host_mmio_trap refusing_ctl = {ctl_b, sizeof(ctl_b), refuse_read, refuse_write, nullptr};

struct MemTimers : of_test::live_tree {
	MemTimers() : live_tree("timer_mem") {}
	void SetUp() override
	{
		live_tree::SetUp();
		gic_model::reset();
		struct device_node *gic = path("/interrupt-controller@8000000");
		ASSERT_NE(gic, nullptr);
		ASSERT_EQ(gic_model::boot(&gic->fwnode), 0);
		host_ioremap_model(0x2a000000, sizeof(ctl_a), ctl_a);
		host_ioremap_model(0x2b000000, sizeof(ctl_b), ctl_b);
		host_ioremap_model(0x2c000000, sizeof(ctl_c), ctl_c);
		const phys_addr_t frame_pa[] = {0x2a010000, 0x2a020000, 0x2b010000, 0x2b020000, 0x2c010000};
		for (int i = 0; i < 5; i++) {
			memset(frames[i], 0, sizeof(frames[i]));
			*reinterpret_cast<u32 *>(frames[i] + 0x10) = 19200000;	// CNTFRQ
			host_ioremap_model(frame_pa[i], sizeof(frames[i]), frames[i]);
		}
		host_mmio_trap_add(&refusing_ctl);
	}
	void TearDown() override
	{
		host_mmio_trap_remove(&refusing_ctl);
		live_tree::TearDown();
	}
};

int other_owner;
irqreturn_t owner_handler(int, void *) { return IRQ_HANDLED; }

TEST_F(MemTimers, RefusedNodesLeaveNothingBehind)
{
	struct {
		const char *node;
		int ret;
		const char *log;
	} cases[] = {
		{"/wrong-number@2a000000", -EINVAL,
		 "arch_timer: [Firmware Bug]: Wrong frame-number, only 0-7 are permitted.\n"},
		{"/refusing@2b000000", -EINVAL,
		 "arch_timer: Unable to find a suitable frame in timer @ 0x000000002b000000\n"},
	};
	for (const auto &c : cases) {
		of_test::log_capture cap;
		EXPECT_EQ(arch_timer_mem_probe(path(c.node)), c.ret) << c.node;
		EXPECT_EQ(cap.text(), c.log) << c.node;
		EXPECT_EQ(arch_timers_present & ARCH_TIMER_TYPE_MEM, 0u) << c.node;
	}

	// The busy frame's interrupt belongs to someone else: the probe fails after it reserved
	// and mapped the frame, and gives both back.
	struct device_node *busy = path("/busy@2c000000");
	unsigned int irq = irq_of_parse_and_map(of_get_child_by_name(busy, "frame"), 0);
	ASSERT_NE(irq, 0u);
	ASSERT_EQ(request_irq(irq, owner_handler, 0, "owner", &other_owner), 0);
	*reinterpret_cast<u32 *>(ctl_c + 0x08) = 0;	// no virtual timers
	{
		of_test::log_capture cap;
		EXPECT_EQ(arch_timer_mem_probe(busy), -EBUSY);
		EXPECT_NE(cap.text().find("arch_timer: Failed to request mem timer irq\n"), std::string::npos) << cap.text();
	}
	EXPECT_EQ(*reinterpret_cast<u32 *>(ctl_c + 0x40), 0x3fu) << "frame 0 was asked for everything";
	EXPECT_EQ(arch_timers_present & ARCH_TIMER_TYPE_MEM, 0u);
	struct resource *r = request_mem_region(0x2c010000, 0x1000, "after");
	EXPECT_NE(r, nullptr) << "the frame's reservation was released";
	if (r)
		release_mem_region(0x2c010000, 0x1000);
	free_irq(irq, &other_owner);
}

} // namespace
