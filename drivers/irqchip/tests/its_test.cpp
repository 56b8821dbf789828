// The ITS layer over register models of three ITSes: each consumes the commands it is given
// and moves GITS_CREADR (or holds it, when a test stalls the queue), and each reports its own
// DeviceID width, so the device table is sized on either side of its two-level boundary.
#include "../../of/tests/of_fixture.h"

#include <regex>
#include <string>
#include <vector>

#include <asm/arch_gicv3.h>
#include <asm/host.h>
#include <ombri/arm_arch_timer.h>
#include <asm/host_mm.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ombri/irqchip/arm-gic-v3-its.h>
#include <ombri/msi.h>
#include <ombri/syscore_ops.h>
#include <asm/irqflags.h>
#include <ombri/slab.h>
#include "gic_model.h"
#include "../../../kernel/irq/internals.h"

namespace {

struct its_model {
	struct host_mmio_trap trap;
	phys_addr_t phys;
	u32 devbits;
	bool indirect_ok;
	u64 typer, ctlr, cbaser, cwriter, creadr, baser[8];
	bool consume = true;		// commands are taken as soon as CWRITER moves
	bool never_quiesce = false;	// an ITS that does not settle once disabled
	unsigned long creadr_reads = 0;
	unsigned long release_at = 0;	// a stalled queue drains at this many CREADR reads
	unsigned long reads_at_post = 0;
	std::vector<u8> seen;
	alignas(65536) u8 window[0x20000];
};

its_model models[3];

void drain(its_model *m)
{
	auto *q = static_cast<u8 *>(phys_to_virt(m->cbaser & 0xffffffffff000ULL));
	while (m->creadr != m->cwriter) {
		m->seen.push_back(q[m->creadr]);
		m->creadr = (m->creadr + ITS_CMD_SIZE) % ITS_CMD_QUEUE_SZ;
	}
}

u64 *reg64(its_model *m, unsigned long off)
{
	switch (off & ~7UL) {
	case GITS_TYPER: return &m->typer;
	case GITS_CBASER: return &m->cbaser;
	case GITS_CWRITER: return &m->cwriter;
	case GITS_CREADR: return &m->creadr;
	default:
		if ((off & ~7UL) >= GITS_BASER && (off & ~7UL) < GITS_BASER + 64)
			return &m->baser[((off & ~7UL) - GITS_BASER) / 8];
		return nullptr;
	}
}

u32 model_read(struct host_mmio_trap *t, unsigned long off, unsigned int width)
{
	(void)width;
	auto *m = container_of(t, its_model, trap);
	if (off == GITS_PIDR2)
		return 0x30;
	if (off == GITS_CTLR)
		return (u32)m->ctlr | (m->never_quiesce ? 0 : GITS_CTLR_QUIESCENT);
	if (off == GITS_CREADR) {
		m->creadr_reads++;
		if (!m->consume && m->release_at && m->creadr_reads >= m->release_at) {
			m->consume = true;
			drain(m);
		}
	}
	u64 *r = reg64(m, off);
	if (!r)
		return 0;
	return (u32)(*r >> ((off & 4) ? 32 : 0));
}

void model_write(struct host_mmio_trap *t, unsigned long off, u32 v, unsigned int width)
{
	(void)width;
	auto *m = container_of(t, its_model, trap);
	if (off == GITS_CTLR) {
		m->ctlr = v & ~GITS_CTLR_QUIESCENT;	// read-only: the ITS reports it
		return;
	}
	u64 *r = reg64(m, off);
	if (!r || (off & ~7UL) == GITS_TYPER || (off & ~7UL) == GITS_CREADR)
		return;
	int shift = (off & 4) ? 32 : 0;
	*r = (*r & ~(0xffffffffULL << shift)) | ((u64)v << shift);
	if ((off & ~7UL) >= GITS_BASER && !m->indirect_ok)
		*r &= ~GITS_BASER_INDIRECT;
	if (off == GITS_CWRITER) {
		m->reads_at_post = m->creadr_reads;
		if (m->consume)
			drain(m);
	}
}

void model_reset(its_model *m, phys_addr_t phys, u32 devbits, bool indirect_ok)
{
	m->phys = phys;
	m->devbits = devbits;
	m->indirect_ok = indirect_ok;
	// Physical LPIs, 8-byte ITEs, the DeviceID width; a device and a collection table.
	m->typer = GITS_TYPER_PLPIS | (7ULL << 4) | ((u64)(devbits - 1) << 13);
	m->baser[0] = (1ULL << GITS_BASER_TYPE_SHIFT) | (7ULL << GITS_BASER_ENTRY_SIZE_SHIFT);
	m->baser[1] = (4ULL << GITS_BASER_TYPE_SHIFT) | (7ULL << GITS_BASER_ENTRY_SIZE_SHIFT);
	m->trap.base = m->window;
	m->trap.size = sizeof(m->window);
	m->trap.read = model_read;
	m->trap.write = model_write;
	host_ioremap_model(phys, sizeof(m->window), m->window);
	host_mmio_trap_add(&m->trap);
}

std::string boot_log;
struct its_node *nodes[3];

// The host's counter moves only when a test ticks: here every read moves it, so each 1 us
// delay of a poll is a few reads and a bounded poll ends.
u64 fake_now;
u64 fake_counter() { return fake_now += 64; }

struct ItsBoot : testing::Environment {
	std::vector<char> blob;
	void SetUp() override
	{
		arch_timer_read_counter = fake_counter;
		host_mm_setup(0x80000000, 64 << 20);
		of_test::reset_of_globals();
		blob = of_test::load_dtb("its");
		ASSERT_TRUE(early_init_dt_verify(blob.data()));
		unflatten_device_tree();
		host_mm_handover();
		kmem_cache_init();
		model_reset(&models[0], 0x0c000000, 15, true);
		model_reset(&models[1], 0x0c100000, 20, false);
		model_reset(&models[2], 0x0c200000, 14, true);
		gic_model::reset();
		// LPIs with 16 ID bits; the redistributor takes physical LPIs.
		gic_model::reg32(gic_model::dist, GICD_TYPER) = 8 | GICD_TYPER_LPIS | (15U << 19);
		gic_model::reg64(gic_model::redist, GICR_TYPER) = GICR_TYPER_LAST | GICR_TYPER_PLPIS;
		struct device_node *gic = of_find_node_by_path("/interrupt-controller@8000000");
		ASSERT_NE(gic, nullptr);
		of_test::log_capture cap;
		ASSERT_EQ(gic_model::boot(&gic->fwnode), 0);
		boot_log = cap.text();
		int i = 0;
		struct its_node *its;
		list_for_each_entry(its, &its_nodes, entry)
			if (i < 3)
				nodes[i++] = its;
		ASSERT_EQ(i, 3) << boot_log;
	}
};
testing::Environment *const env = testing::AddGlobalTestEnvironment(new ItsBoot);

TEST(ItsTables, DeviceTableGoesTwoLevelOnlyPastTwoPages)
{
	// DeviceID bits, whether Indirect sticks, the line logged and the table register's
	// Indirect bit and page count (size field + 1) as the ITS kept them.
	struct row {
		int its;
		const char *line;
		bool indirect;
		u64 pages;
	} rows[] = {
		// 8 << 15 = 256 KiB > 2 x 64 KiB: a level-1 table of one 64 KiB page.
		{0, "ITS@0x000000000c000000: allocated 8192 Devices @[0-9a-f]+ \\(indirect, esz 8, psz 64K, shr 1\\)", true, 1},
		// 8 << 20 = 8 MiB, flat: capped at order 10 (4 MiB, 64 ITS pages), one ID bit fewer.
		{1, "ITS@0x000000000c100000: Devices Table too large, reduce ids 20->19", false, 64},
		{1, "ITS@0x000000000c100000: allocated 524288 Devices @[0-9a-f]+ \\(flat, esz 8, psz 64K, shr 1\\)", false, 64},
		// 8 << 14 = exactly two pages: stays flat although Indirect would stick.
		{2, "ITS@0x000000000c200000: allocated 16384 Devices @[0-9a-f]+ \\(flat, esz 8, psz 64K, shr 1\\)", false, 2},
	};
	for (const row &r : rows) {
		EXPECT_TRUE(std::regex_search(boot_log, std::regex(r.line))) << r.line << "\n" << boot_log;
		u64 baser = models[r.its].baser[0];
		EXPECT_EQ(!!(baser & GITS_BASER_INDIRECT), r.indirect) << r.line;
		EXPECT_EQ((baser & 0xff) + 1, r.pages) << r.line;
		EXPECT_EQ(baser & GITS_BASER_VALID, GITS_BASER_VALID) << r.line;
	}
	EXPECT_NE(boot_log.find("/interrupt-controller@8000000/msi-controller@c300000: no msi-controller property, "
				"ITS ignored\n"),
		  std::string::npos)
		<< boot_log;
	EXPECT_NE(boot_log.find("ITS [mem 0x0c000000-0x0c01ffff]\n"), std::string::npos) << boot_log;
	EXPECT_NE(boot_log.find("GICv3: CPU0: using allocated LPI pending table @"), std::string::npos) << boot_log;
}

TEST(ItsTables, BootMapsTheCpuCollectionOnEveryIts)
{
	// MAPC, its SYNC, then INVALL, on each ITS; the queue then stands empty.
	for (int i = 0; i < 3; i++) {
		std::vector<u8> want = {GITS_CMD_MAPC, GITS_CMD_SYNC, GITS_CMD_INVALL};
		EXPECT_EQ(models[i].seen, want) << "ITS " << i;
		EXPECT_EQ(models[i].creadr, models[i].cwriter) << "ITS " << i;
	}
}

// A device made on ITS A with the queue's write slot at `slot` and GITS_CREADR at `rd`,
// stalled until `release` reads of it: the CREADR reads made before the MAPD was posted.
unsigned long submit_with_queue_at(u32 dev_id, unsigned int slot, u64 rd, unsigned long release)
{
	its_model *m = &models[0];
	struct its_node *its = nodes[0];
	its->cmd_write = its->cmd_base + slot;
	m->creadr = rd;
	m->cwriter = (u64)slot * ITS_CMD_SIZE;
	m->consume = false;
	m->seen.clear();
	unsigned long start = m->creadr_reads;
	m->release_at = start + release;
	struct its_device *dev = its_create_device(its, dev_id, 2, false);
	EXPECT_NE(dev, nullptr);
	m->consume = true;
	m->release_at = 0;
	return m->reads_at_post - start;
}

TEST(ItsQueue, FullQueueWaitsForTheReadPointer)
{
	its_model *m = &models[0];
	struct its_node *its = nodes[0];
	of_test::log_capture cap;
	// 2046 commands outstanding: one slot is still free, nothing waits (one read to see
	// that, one to remember where the ITS stands).
	EXPECT_EQ(submit_with_queue_at(1, 2046, 0, 1000), 2u);
	// 2047 outstanding fill the queue: the MAPD waits until the ITS drains.
	EXPECT_GE(submit_with_queue_at(2, 2047, 0, 100), 100u);
	// It went into the last slot, and the write pointer wrapped to the start.
	const struct its_cmd_block *cmd = its->cmd_base + 2047;
	EXPECT_EQ(cmd->raw_cmd[0] & 0xff, (u64)GITS_CMD_MAPD);
	EXPECT_EQ(cmd->raw_cmd[0] >> 32, 2u);
	EXPECT_EQ(its->cmd_write, its->cmd_base);
	EXPECT_EQ(m->cwriter, 0u);
	// The completion wait crossed the end of the queue (from 0xffe0 to 0) and saw it done.
	EXPECT_EQ(m->creadr, 0u);
	std::string log = cap.text();
	EXPECT_EQ(log.find("ITS queue"), std::string::npos) << log;
}

TEST(ItsDevices, TwoLevelTableGrowsPerDeviceIdRange)
{
	its_model *m = &models[0];
	struct its_node *its = nodes[0];
	auto *l1 = static_cast<u64 *>(its->tables[0].base);
	// Each level-2 page of 64 KiB holds 8192 DeviceIDs: 8191 and 8192 sit in pages 0 and 1.
	EXPECT_NE(its_create_device(its, 8191, 2, false), nullptr);
	EXPECT_NE(l1[0] & GITS_BASER_VALID, 0u);
	EXPECT_EQ(l1[1], 0u);
	EXPECT_NE(its_create_device(its, 8192, 2, false), nullptr);
	EXPECT_NE(l1[1] & GITS_BASER_VALID, 0u);
	// The last DeviceID of 15 bits fits, the next one is refused.
	EXPECT_NE(its_create_device(its, 0x7fff, 2, false), nullptr);
	EXPECT_EQ(its_create_device(its, 0x8000, 2, false), nullptr);
	(void)m;
}

TEST(ItsDevices, DeviceGetsItsVectorsInLpis)
{
	// The LPI block is the (power-of-two) vector count; the MAPD size field is
	// log2(ITEs) - 1 with at least two ITEs.
	struct row {
		int nvecs;
		int lpis;
		u64 size_field;
	} rows[] = {{1 << 0, 1, 0}, {2, 2, 0}, {32, 32, 4}, {64, 64, 5}};
	u32 id = 100;
	for (const row &r : rows) {
		struct its_device *dev = its_create_device(nodes[2], id++, r.nvecs, true);
		ASSERT_NE(dev, nullptr) << r.nvecs;
		EXPECT_EQ(dev->event_map.nr_lpis, r.lpis) << r.nvecs;
		EXPECT_GE(dev->event_map.lpi_base, 8192u) << r.nvecs;
		const struct its_cmd_block *mapd = nodes[2]->cmd_write - 1;
		EXPECT_EQ(mapd->raw_cmd[0] & 0xff, (u64)GITS_CMD_MAPD) << r.nvecs;
		EXPECT_EQ(mapd->raw_cmd[1] & 0x1f, r.size_field) << r.nvecs;
		EXPECT_EQ(mapd->raw_cmd[2] >> 63, 1u) << r.nvecs;
	}
}

TEST(ItsLpis, ShortSpaceHalvesTheRequestThenRefuses)
{
	// Take the whole space, then hand back 24 LPIs of one block: a request of 32 is
	// granted 16, the next 8, the one after that nothing.
	struct held_block {
		unsigned long *map;
		u32 base;
		int nr;
	};
	std::vector<held_block> held;
	u32 base = 0;
	int nr = 0;
	while (unsigned long *map = its_lpi_alloc(1 << 15, &base, &nr))
		held.push_back({map, base, nr});
	ASSERT_FALSE(held.empty());
	ASSERT_GE(held[0].nr, 32);
	its_lpi_free(nullptr, held[0].base, 24);
	struct row {
		int ask, granted;
		u32 at;
	} rows[] = {{32, 16, held[0].base}, {32, 8, held[0].base + 16}, {32, 0, 0}};
	std::vector<held_block> got;
	for (const row &r : rows) {
		unsigned long *map = its_lpi_alloc(r.ask, &base, &nr);
		if (!r.granted) {
			EXPECT_EQ(map, nullptr);
			continue;
		}
		ASSERT_NE(map, nullptr);
		EXPECT_EQ(nr, r.granted);
		EXPECT_EQ(base, r.at);
		got.push_back({map, base, nr});
	}
	for (auto &g : got)
		its_lpi_free(g.map, g.base, (u32)g.nr);
	its_lpi_free(held[0].map, held[0].base + 24, (u32)held[0].nr - 24);
	// The three pieces merged back: the block is granted whole, where it was.
	unsigned long *again = its_lpi_alloc(held[0].nr, &base, &nr);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(base, held[0].base);
	EXPECT_EQ(nr, held[0].nr);
	its_lpi_free(again, base, (u32)nr);
	for (size_t i = 1; i < held.size(); i++)
		its_lpi_free(held[i].map, held[i].base, (u32)held[i].nr);
}

TEST(ItsPlatformMsi, DeviceIdFromMsiParentAndAtLeast32Lpis)
{
	struct msi_domain_info info = {};
	struct irq_chip chip = {};
	chip.name = "ITS-pMSI-test";
	chip.irq_mask = irq_chip_mask_parent;
	chip.irq_unmask = irq_chip_unmask_parent;
	info.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_ACTIVATE_EARLY;
	info.ops = &its_pmsi_ops;
	info.chip = &chip;
	struct irq_domain *pmsi = msi_create_irq_domain(nullptr, &info, nodes[0]->domain);
	ASSERT_NE(pmsi, nullptr);
	EXPECT_STREQ(pmsi->name, "ITS-pMSI-test");

	struct device dev = {};
	INIT_LIST_HEAD(&dev.msi_list);
	dev.of_node = of_find_node_by_path("/msi-dev@0");
	ASSERT_NE(dev.of_node, nullptr);
	struct msi_desc *desc = alloc_msi_entry(&dev, 5, nullptr);
	ASSERT_NE(desc, nullptr);
	list_add_tail(&desc->list, &dev.msi_list);
	models[0].seen.clear();
	ASSERT_EQ(msi_domain_alloc_irqs(pmsi, &dev, 5), 0);
	ASSERT_NE(desc->irq, 0u);
	// Five vectors asked, 32 LPIs for the device, which the second msi-parent entry names.
	struct irq_data *its_level = irq_get_irq_data(desc->irq)->parent_data;
	auto *its_dev = static_cast<struct its_device *>(its_level->chip_data);
	EXPECT_EQ(its_dev->device_id, 5u);
	EXPECT_EQ(its_dev->event_map.nr_lpis, 32);
	// Created (MAPD), then each of the five events mapped to the boot CPU's collection
	// (MAPTI and its SYNC).
	std::vector<u8> want = {GITS_CMD_MAPD};
	for (int i = 0; i < 5; i++) {
		want.push_back(GITS_CMD_MAPTI);
		want.push_back(GITS_CMD_SYNC);
	}
	EXPECT_EQ(models[0].seen, want);

	// A message that came while its handler was still running is raised again by the ITS
	// (INT on the event, which lands on its collection as it is now), not replayed by the
	// tasklet on the CPU that took the first one.
	EXPECT_NE(chip.irq_retrigger, nullptr);
	struct irq_desc *line = irq_to_desc(desc->irq);
	models[0].seen.clear();
	desc_istate(line) |= IRQS_PENDING;
	irq_line_resend_check(line);
	ASSERT_FALSE(models[0].seen.empty());
	EXPECT_EQ(models[0].seen.front(), GITS_CMD_INT);
	EXPECT_FALSE(test_bit(desc->irq, irq_resend_map));
	EXPECT_FALSE(desc_istate(line) & IRQS_PENDING);
	desc_istate(line) &= ~IRQS_REPLAY;

	msi_domain_free_irqs(pmsi, &dev);
	EXPECT_EQ(desc->irq, 0u);
	// Each event discarded, then the device unmapped once its last event went.
	EXPECT_EQ(models[0].seen.back(), GITS_CMD_MAPD);

	// Two cells where the ITS layer reads one: refused, with a warning.
	struct device bad = {};
	INIT_LIST_HEAD(&bad.msi_list);
	bad.of_node = of_find_node_by_path("/msi-dev@1");
	struct irq_domain *pmsi_c = msi_create_irq_domain(nullptr, &info, nodes[2]->domain);
	ASSERT_NE(pmsi_c, nullptr);
	msi_alloc_info_t arg = {};
	of_test::log_capture cap;
	EXPECT_EQ(its_pmsi_prepare(pmsi_c, &bad, 1, &arg), -EINVAL);
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	free_msi_entry(first_msi_entry(&dev));
}

TEST(ItsSuspend, RefusingItsUndoesTheOthersAndResumeRestoresTables)
{
	for (its_model &m : models)
		ASSERT_TRUE(m.ctlr & GITS_CTLR_ENABLE);
	// The second ITS never goes quiet: the first runs again, the third was never touched.
	models[1].never_quiesce = true;
	unsigned long flags = arch_local_irq_save();
	of_test::log_capture cap;
	EXPECT_EQ(syscore_suspend(), -EBUSY);
	std::string log = cap.text();
	arch_local_irq_restore(flags);
	models[1].never_quiesce = false;
	EXPECT_NE(log.find("ITS@0x000000000c100000: failed to quiesce: -16\n"), std::string::npos) << log;
	for (its_model &m : models)
		EXPECT_TRUE(m.ctlr & GITS_CTLR_ENABLE) << std::hex << m.phys;

	flags = arch_local_irq_save();
	ASSERT_EQ(syscore_suspend(), 0);
	for (its_model &m : models)
		EXPECT_FALSE(m.ctlr & GITS_CTLR_ENABLE) << std::hex << m.phys;
	// Power lost: the tables and the queue registers read as garbage afterwards.
	u64 cbaser[3], baser0[3];
	for (int i = 0; i < 3; i++) {
		cbaser[i] = models[i].cbaser;
		baser0[i] = models[i].baser[0];
		models[i].cbaser = 0x5a5a5a5a5a5a5a5aULL & ~GITS_CBASER_VALID;
		models[i].baser[0] = 0x5a5a5a5a5a5a5a5aULL & ~GITS_BASER_VALID;
		models[i].cwriter = models[i].creadr = 0x1000;
	}
	syscore_resume();
	arch_local_irq_restore(flags);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(models[i].cbaser, cbaser[i]) << i;
		EXPECT_EQ(models[i].baser[0], baser0[i]) << i;
		EXPECT_EQ(models[i].cwriter, 0u) << i;
		EXPECT_EQ(nodes[i]->cmd_write, nodes[i]->cmd_base) << i;
		EXPECT_TRUE(models[i].ctlr & GITS_CTLR_ENABLE) << i;
		models[i].creadr = 0;
	}
}

TEST(ItsRedistributor, StuckSyncrGivesUpAfterItsBound)
{
	u32 &syncr = gic_model::reg32(gic_model::redist, GICR_SYNCR);
	struct row {
		u32 value;
		int ret;
		bool logged;
	} rows[] = {{0, 0, false}, {1, -ETIMEDOUT, true}};
	for (const row &r : rows) {
		syncr = r.value;
		u64 before = fake_now;
		of_test::log_capture cap;
		EXPECT_EQ(its_wait_for_syncr(gic_model::redist), r.ret) << r.value;
		std::string log = cap.text();
		EXPECT_EQ(log.find("ITS: GICR_SYNCR timeout") != std::string::npos, r.logged) << log;
		// A stuck redistributor is waited for about a second of 1 us polls, no longer.
		if (r.logged)
			EXPECT_GE(fake_now - before, 1000000u * 62);
	}
	syncr = 0;
}

} // namespace
