// The PL030 and PL031 drivers on the host: PrimeCells added to the real AMBA bus by id, each
// over a register model that traps its window (a data register counting seconds from the
// last load, match, mask, raw and masked status, the clear register, the clock-watch year
// registers), every register patterned before the probe so that one the driver forgets
// shows, every write logged; the alarm delivered through the interrupt core on a line of
// the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../../drivers/of/tests/of_fixture.h"
#include "../../../drivers/base/tests/devmodel_fixture.h"
#include "../rtc-pl031.h"
#include "../rtc_core.h"

#include <asm/io.h>
#include <asm/ioremap.h>
#include <ombri/amba/bus.h>
#include <ombri/clk.h>
#include <ombri/errno.h>
#include <ombri/hardirq.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/of.h>
#include <ombri/of_fdt.h>
#include <ombri/rtc.h>
#include <ombri/workqueue.h>

namespace {

constexpr u32 PATTERN = 0xa5a5a5a5;

struct rtc_model {
	host_mmio_trap trap = {};
	alignas(4096) u8 window[4096];
	u32 regs[1024];
	u32 elapsed = 0; // seconds since the last load, moved by the test
	bool counts = true; // the data register counts from the load (binary variants)
	std::vector<std::pair<unsigned int, u32>> writes;

	explicit rtc_model(phys_addr_t phys)
	{
		for (u32 &r : regs)
			r = PATTERN;
		regs[RTC_CR / 4] = 0; // stopped, so the probe starts it
		host_ioremap_model(phys, sizeof(window), window);
		trap.base = window;
		trap.size = sizeof(window);
		trap.read = [](host_mmio_trap *t, unsigned long off, unsigned int) {
			return container_of(t, rtc_model, trap)->read((unsigned int)off);
		};
		trap.write = [](host_mmio_trap *t, unsigned long off, u32 v, unsigned int) {
			container_of(t, rtc_model, trap)->write((unsigned int)off, v);
		};
		host_mmio_trap_add(&trap);
	}
	u32 read(unsigned int off)
	{
		if (off == RTC_DR && counts)
			return regs[RTC_LR / 4] + elapsed;
		if (off == RTC_MIS)
			return regs[RTC_RIS / 4] & regs[RTC_IMSC / 4];
		return regs[off / 4];
	}
	void write(unsigned int off, u32 v)
	{
		writes.emplace_back(off, v);
		if (off == RTC_ICR) {
			regs[RTC_RIS / 4] &= ~v;
			return;
		}
		regs[off / 4] = v;
		if (off == RTC_LR) {
			elapsed = 0;
			if (!counts)
				regs[RTC_DR / 4] = v;
		}
		if (off == RTC_YLR)
			regs[RTC_YDR / 4] = v;
	}
	u32 reg(unsigned int off) const { return regs[off / 4]; }
	std::vector<u32> written(unsigned int off) const
	{
		std::vector<u32> out;
		for (const auto &w : writes)
			if (w.first == off)
				out.push_back(w.second);
		return out;
	}
};

unsigned int test_irq()
{
	int n = irq_alloc_desc_from(1, 0);
	EXPECT_GT(n, 0);
	irq_set_chip_and_handler((unsigned int)n, &dummy_irq_chip, handle_simple_irq);
	return (unsigned int)n;
}

void fire(unsigned int irq)
{
	local_irq_disable();
	irq_enter();
	EXPECT_EQ(generic_handle_irq(irq), 0);
	irq_exit();
	local_irq_enable();
}

void *alias_alloc(u64 size, u64) { return kzalloc((size_t)size, GFP_KERNEL); }

void tree_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	static std::vector<char> blob = of_test::load_dtb("pl031");
	struct device_node *root;
	ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
	of_root = root;
	of_alias_scan(alias_alloc);
	of_clk_init(nullptr);
	ASSERT_EQ(rtc_class_boot_init(), 0);
	ASSERT_EQ(rtc_pl030_boot_register(), 0);
	ASSERT_EQ(rtc_pl031_boot_register(), 0);
}

phys_addr_t next_base = 0x9200000;

// A cell of the given id over its model (patterned as the case needs before the add).
struct cell {
	rtc_model *model;
	struct amba_device *adev;
	unsigned int irq;
	std::string log;
	cell(unsigned int periphid, std::function<void(rtc_model &)> pattern = nullptr, const char *node = "/rtc-plain",
	     bool counts = true)
	{
		phys_addr_t base = next_base;
		next_base += 0x1000;
		model = new rtc_model(base);
		model->counts = counts;
		if (pattern)
			pattern(*model);
		irq = test_irq();
		char name[32];
		snprintf(name, sizeof(name), "%llx.rtc", (unsigned long long)base);
		adev = amba_device_alloc(name, base, 0x1000);
		adev->periphid = periphid;
		adev->irq[0] = irq;
		adev->dev.of_node = of_find_node_by_path(node);
		log = devmodel_test::captured([&] { EXPECT_EQ(amba_device_add(adev, &iomem_resource), 0); });
	}
	const char *driver() const { return adev->dev.driver ? adev->dev.driver->name : nullptr; }
	struct rtc_device *rtc() const
	{
		struct device *d = class_find_device(rtc_class, nullptr, &adev->dev, [](struct device *dev, const void *p) {
			return dev->parent == p ? 1 : 0;
		});
		if (!d)
			return nullptr;
		put_device(d); // the device stays registered with its parent
		return to_rtc_device(d);
	}
};

TEST(Pl031, ArmCellTimeAlarmAndInterrupt)
{
	devmodel_test::run([] {
		tree_up();
		// A later revision (bits 20-23) of the ARM cell binds all the same.
		cell c(0x00141031);
		ASSERT_STREQ(c.driver(), "rtc-pl031");
		EXPECT_EQ(c.model->reg(RTC_CR) & RTC_CR_EN, RTC_CR_EN);
		struct rtc_device *rtc = c.rtc();
		ASSERT_NE(rtc, nullptr);
		EXPECT_EQ(rtc->range_max, 4294967295ULL);
		struct rtc_time tm;
		rtc_time64_to_tm(1893456000, &tm);
		ASSERT_EQ(rtc_set_time(rtc, &tm), 0);
		EXPECT_EQ(c.model->written(RTC_LR).back(), 1893456000u);
		c.model->elapsed = 5;
		ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
		EXPECT_EQ(rtc_tm_to_time64(&tm), 1893456005);

		// An alarm 2 s ahead: the match register and the mask's bit 0.
		struct rtc_wkalrm alarm = {};
		alarm.enabled = 1;
		rtc_time64_to_tm(1893456007, &alarm.time);
		c.model->writes.clear();
		ASSERT_EQ(rtc_set_alarm(rtc, &alarm), 0);
		ASSERT_EQ(c.model->written(RTC_MR).size(), 1u);
		EXPECT_EQ(c.model->written(RTC_MR)[0], 1893456007u);
		EXPECT_EQ(c.model->reg(RTC_IMSC) & RTC_BIT_AI, RTC_BIT_AI);
		// The match comes: the interrupt clears it through 0x1C and reports one alarm.
		c.model->elapsed = 7;
		c.model->regs[RTC_RIS / 4] = RTC_BIT_AI;
		rtc->irq_data = 0;
		c.model->writes.clear();
		fire(c.irq);
		flush_work(&rtc->irqwork);
		EXPECT_EQ(c.model->written(RTC_ICR), std::vector<u32>{RTC_BIT_AI});
		EXPECT_EQ(c.model->reg(RTC_RIS) & RTC_BIT_AI, 0u);
		EXPECT_EQ(rtc->irq_data, 0x1A0UL);
		// With nothing left to wait for, the alarm interrupt is masked again.
		EXPECT_EQ(c.model->reg(RTC_IMSC) & RTC_BIT_AI, 0u);
		// A time past the 32-bit count is refused, not stored truncated.
		c.model->writes.clear();
		rtc_time64_to_tm(4294967296LL, &tm);
		EXPECT_EQ(rtc_set_time(rtc, &tm), -ERANGE);
		EXPECT_TRUE(c.model->written(RTC_LR).empty());
	});
}

TEST(Pl031, IdsPickTheDriverAndVariant)
{
	devmodel_test::run([] {
		tree_up();
		static const struct {
			unsigned int id;
			const char *driver;
		} cases[] = {
			{0x00041030, "rtc-pl030"},
			{0x00041031, "rtc-pl031"},
			{0x00180031, "rtc-pl031"},
			{0x00280031, "rtc-pl031"},
			{0x00380031, nullptr},
			{0x00041032, nullptr},
		};
		for (const auto &k : cases) {
			cell c(k.id);
			if (k.driver)
				EXPECT_STREQ(c.driver(), k.driver) << std::hex << k.id;
			else
				EXPECT_EQ(c.driver(), nullptr) << std::hex << k.id;
		}
	});
}

TEST(Pl031, StRevision1PowerOnWeekdayIsWrittenBack)
{
	devmodel_test::run([] {
		tree_up();
		// Month 1, day 1, weekday 1 at midnight; and weekday 2, which is left alone.
		for (u32 date : {0x02120000u, 0x02140000u}) {
			cell c(0x00180031, [&](rtc_model &m) {
				m.regs[RTC_YDR / 4] = 0x2000;
				m.regs[RTC_LR / 4] = date; // the data register reads it back with nothing elapsed
			});
			ASSERT_STREQ(c.driver(), "rtc-pl031");
			EXPECT_EQ(c.model->reg(RTC_CR) & RTC_CR_CWEN, RTC_CR_CWEN);
			if (date == 0x02120000u) {
				EXPECT_EQ(c.model->written(RTC_YLR), std::vector<u32>{0x2000});
				EXPECT_EQ(c.model->written(RTC_LR), std::vector<u32>{0x021E0000}); // weekday 7
			} else {
				// Any other date is left as it is.
				EXPECT_TRUE(c.model->written(RTC_YLR).empty());
				EXPECT_TRUE(c.model->written(RTC_LR).empty());
			}
		}
	});
}

TEST(Pl031, StRevision2PacksFieldsAndRefusesWeekday7)
{
	devmodel_test::run([] {
		tree_up();
		cell c(0x00280031, [](rtc_model &m) {
			// A valid power-on reading: 2000-01-01 00:00:00, a Saturday.
			m.regs[RTC_YDR / 4] = 0x2000;
			m.regs[RTC_DR / 4] = 0x021E0000; // month 1, day 1, weekday 7
		}, "/rtc-plain", false);
		ASSERT_STREQ(c.driver(), "rtc-pl031");
		struct rtc_device *rtc = c.rtc();
		ASSERT_NE(rtc, nullptr);
		struct rtc_time tm = {30, 45, 12, 15, 5, 131, 0, 0, 0}; // 2031-06-15 12:45:30, a Sunday
		c.model->writes.clear();
		ASSERT_EQ(rtc_set_time(rtc, &tm), 0);
		EXPECT_EQ(c.model->written(RTC_YLR), std::vector<u32>{0x2031});
		// month 6 at bit 25, day 15 at 20, weekday 0 + 1 at 17, hour 12 at 12, minute 45 at
		// 6, second 30 at 0
		EXPECT_EQ(c.model->written(RTC_LR), std::vector<u32>{0x0CF2CB5Eu});
		struct rtc_time back;
		ASSERT_EQ(rtc_read_time(rtc, &back), 0);
		EXPECT_EQ(rtc_tm_to_time64(&back), rtc_tm_to_time64(&tm));
		EXPECT_EQ(back.tm_wday, 0);
		tm.tm_wday = 7;
		c.model->writes.clear();
		std::string log = devmodel_test::captured([&] { EXPECT_EQ(rtc_set_time(rtc, &tm), -EINVAL); });
		EXPECT_NE(log.find("invalid wday value 7"), std::string::npos) << log;
		EXPECT_TRUE(c.model->written(RTC_LR).empty());
		EXPECT_TRUE(c.model->written(RTC_YLR).empty());
	});
}

TEST(Pl031, TakenAliasFallsBackToTheLowestFreeId)
{
	devmodel_test::run([] {
		tree_up();
		cell first(0x00041031, nullptr, "/rtc-holder");
		ASSERT_NE(first.rtc(), nullptr);
		EXPECT_EQ(first.rtc()->id, 30);
		cell second(0x00041031, nullptr, "/rtc-holder");
		ASSERT_NE(second.rtc(), nullptr);
		EXPECT_NE(second.log.find("/aliases ID 30 not available"), std::string::npos) << second.log;
		EXPECT_NE(second.rtc()->id, 30);
		// The lowest id nobody holds: the cells before took 0 and then counted up from 2.
		std::vector<int> held;
		class_for_each_device(rtc_class, nullptr, &held, [](struct device *dev, void *p) {
			static_cast<std::vector<int> *>(p)->push_back(to_rtc_device(dev)->id);
			return 0;
		});
		int lowest_free = 0;
		for (bool again = true; again;) {
			again = false;
			for (int id : held)
				if (id == lowest_free && id != second.rtc()->id) {
					lowest_free++;
					again = true;
				}
		}
		EXPECT_EQ(second.rtc()->id, lowest_free);
	});
}

TEST(Pl031, SixteenthRtcHasNoNode)
{
	devmodel_test::run([] {
		tree_up();
		// Register until the ids pass 15: ids 0-15 get minors, 16 and on none.
		for (int i = 0; i < 20; i++) {
			cell c(0x00041031);
			struct rtc_device *rtc = c.rtc();
			ASSERT_NE(rtc, nullptr);
			EXPECT_TRUE(rtc->registered);
			if (rtc->id < 16)
				EXPECT_EQ(rtc->dev.devt, MKDEV(MAJOR(rtc_devt), (unsigned)rtc->id)) << rtc->id;
			else
				EXPECT_EQ(rtc->dev.devt, 0u) << rtc->id;
			if (rtc->id >= 16)
				break;
		}
	});
}

} // namespace
