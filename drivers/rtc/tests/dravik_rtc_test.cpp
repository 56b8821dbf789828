// The PMIC RTC over a byte-array model behind its parent's fast-I/O register map: reads that
// catch the counter carrying, the set-time sequence with its restore on failure, the alarm's
// enable bit per register set, and the 32-bit range.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../../drivers/of/tests/of_fixture.h"
#include "../../../drivers/base/tests/devmodel_fixture.h"
#include "../rtc_core.h"

#include <ombri/irq.h>
#include <ombri/kernfs.h>
#include <ombri/nvmem-consumer.h>
#include <ombri/nvmem-provider.h>
#include <ombri/sysfs.h>
#include <ombri/irqdesc.h>
#include <ombri/platform_device.h>
#include <ombri/regmap.h>
#include <ombri/rtc.h>

namespace {

using devmodel_test::captured;

size_t devmodel_test_count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

// The PMIC's registers: bytes, reads of a register scripted in turn before the array
// answers, every write logged as "reg=val", and one register whose writes fail.
struct pmic_model {
	u8 regs[0x10000];
	std::map<unsigned int, std::deque<u8>> script;
	std::vector<std::string> writes;
	unsigned int fail_write = ~0u;
	static int read(void *ctx, unsigned int reg, unsigned int *val)
	{
		auto *m = (pmic_model *)ctx;
		auto it = m->script.find(reg);
		if (it != m->script.end() && !it->second.empty()) {
			*val = it->second.front();
			it->second.pop_front();
			return 0;
		}
		*val = m->regs[reg & 0xffff];
		return 0;
	}
	static int write(void *ctx, unsigned int reg, unsigned int val)
	{
		auto *m = (pmic_model *)ctx;
		if (reg == m->fail_write)
			return -EIO;
		char b[24];
		snprintf(b, sizeof(b), "%x=%02x", reg, val);
		m->writes.push_back(b);
		m->regs[reg & 0xffff] = (u8)val;
		return 0;
	}
};

void up()
{
	static bool done;
	if (done)
		return;
	done = true;
	static std::vector<char> blob = of_test::load_dtb("rtc-dravik");
	struct device_node *root;
	ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
	of_root = root;
	ASSERT_EQ(rtc_class_boot_init(), 0);
	ASSERT_EQ(rtc_dravik_boot_register(), 0);
}

unsigned int test_irq()
{
	int n = irq_alloc_desc_from(1, 0);
	EXPECT_GT(n, 0);
	irq_set_chip_and_handler((unsigned int)n, &dummy_irq_chip, handle_simple_irq);
	return (unsigned int)n;
}

// The PMIC (a device with the map) and the RTC below it, probed from a node of the tree.
struct pmic_rtc {
	struct device parent = {};
	pmic_model *model = new pmic_model();
	struct platform_device *pdev = nullptr;
	std::string log;
	pmic_rtc(const char *node, std::function<void(pmic_model &)> pattern)
	{
		memset(model->regs, 0x5a, sizeof(model->regs));
		pattern(*model);
		device_initialize(&parent);
		parent.release = [](struct device *) {};
		static int n;
		dev_set_name(&parent, "pmic%d", n++);
		EXPECT_EQ(device_add(&parent), 0);
		struct regmap_config c = {};
		c.reg_bits = 16;
		c.val_bits = 8;
		c.fast_io = true;
		c.max_register = 0xffff;
		c.reg_read = pmic_model::read;
		c.reg_write = pmic_model::write;
		EXPECT_FALSE(IS_ERR(devm_regmap_init(&parent, nullptr, model, &c)));
		pdev = platform_device_alloc("pmic-rtc", PLATFORM_DEVID_AUTO);
		pdev->dev.parent = &parent;
		pdev->dev.of_node = of_find_node_by_path(node);
		struct resource irq = {};
		irq.start = irq.end = test_irq();
		irq.flags = IORESOURCE_IRQ;
		EXPECT_EQ(platform_device_add_resources(pdev, &irq, 1), 0);
		log = captured([&] { EXPECT_EQ(platform_device_add(pdev), 0); });
		model->writes.clear();
	}
	~pmic_rtc()
	{
		platform_device_unregister(pdev);
		device_del(&parent);
		put_device(&parent);
		delete model;
	}
	struct rtc_device *rtc()
	{
		struct device *d = class_find_device(rtc_class, nullptr, &pdev->dev, [](struct device *dev, const void *p) {
			return dev->parent == p ? 1 : 0;
		});
		EXPECT_NE(d, nullptr);
		if (!d)
			return nullptr;
		put_device(d);
		return to_rtc_device(d);
	}
};

void set_le32(u8 *regs, unsigned int reg, u32 v)
{
	for (int i = 0; i < 4; i++)
		regs[reg + (unsigned int)i] = (u8)(v >> (8 * i));
}

TEST(DravikRtc, ProbeStartsTheClockAndReadsCatchTheCarry)
{
	devmodel_test::run([] {
		up();
		pmic_rtc p("/pmic/rtc-set1", [](pmic_model &m) {
			m.regs[0x11D] = 0x00; // clock stopped: the probe starts it
			set_le32(m.regs, 0x123, 0x1300);
		});
		ASSERT_NE(p.pdev->dev.driver, nullptr) << p.log;
		EXPECT_STREQ(p.pdev->dev.driver->name, "rtc-rovtak");
		EXPECT_EQ(p.model->regs[0x11D], 0x80);
		// FF 12 00 00, then a low byte of 00: the counter carried, so the bytes are read again.
		p.model->script[0x123] = {0xff, 0x00};
		p.model->script[0x124] = {0x12};
		struct rtc_time tm;
		EXPECT_EQ(rtc_read_time(p.rtc(), &tm), 0);
		EXPECT_EQ(rtc_tm_to_time64(&tm), 0x1300);
		// No carry: the first value stands.
		p.model->script[0x123] = {0x10, 0x10};
		p.model->script[0x124] = {0x02};
		EXPECT_EQ(rtc_read_time(p.rtc(), &tm), 0);
		EXPECT_EQ(rtc_tm_to_time64(&tm), 0x0210);
	});
}

TEST(DravikRtc, SetTimeRunsInOrderAndRestoresOnFailure)
{
	devmodel_test::run([] {
		up();
		struct rtc_time tm;
		rtc_time64_to_tm(1893456000, &tm); // 0x70dbd880
		{
			pmic_rtc locked("/pmic/rtc-set3", [](pmic_model &m) { m.regs[0x6046] = 0x80; });
			EXPECT_EQ(rtc_set_time(locked.rtc(), &tm), -EACCES);
			EXPECT_TRUE(locked.model->writes.empty());
		}
		// The driver's own sequence, called as the core calls it (the core's timer queue
		// would otherwise take the alarm the model starts with meanwhile).
		pmic_rtc p("/pmic/rtc-set1", [](pmic_model &m) { m.regs[0x11D] = 0x82; });
		struct device *dev = &p.pdev->dev;
		EXPECT_EQ(p.rtc()->ops->set_time(dev, &tm), 0);
		EXPECT_EQ(p.model->writes, (std::vector<std::string>{"11d=80", "11d=00", "11f=00", "120=d8", "121=db",
								      "122=70", "11f=80", "11d=80", "11d=82"}));
		// The bytes 1-3 fail: the clock and the alarm still end enabled.
		p.model->writes.clear();
		p.model->fail_write = 0x120;
		std::string log = captured([&] { EXPECT_EQ(p.rtc()->ops->set_time(dev, &tm), -EIO); });
		EXPECT_NE(log.find("Write to RTC write data register failed"), std::string::npos) << log;
		EXPECT_EQ(p.model->writes, (std::vector<std::string>{"11d=80", "11d=00", "11f=00", "11d=80", "11d=82"}));
		EXPECT_EQ(p.model->regs[0x11D], 0x82);
		p.model->fail_write = ~0u;

		// 2107 is past a 32-bit count: refused, nothing written.
		p.model->writes.clear();
		rtc_time64_to_tm(4354819200LL, &tm);
		EXPECT_EQ(rtc_set_time(p.rtc(), &tm), -ERANGE);
		EXPECT_TRUE(p.model->writes.empty());
		EXPECT_EQ(p.rtc()->range_max, 4294967295ULL);
	});
}

TEST(DravikRtc, AlarmEnableBitIsTheSetsOwn)
{
	struct row {
		const char *node;
		unsigned int ctrl, alarm_ctrl;
		u8 ctrl_val;
		int enabled;
	} rows[] = {
		{ "/pmic/rtc-set1", 0x11D, 0x11D, 0x80, 0 }, // clock running, alarm off
		{ "/pmic/rtc-set1", 0x11D, 0x11D, 0x82, 1 },
		{ "/pmic/rtc-set3", 0x6046, 0x6146, 0x80, 1 },
		{ "/pmic/rtc-set3", 0x6046, 0x6146, 0x00, 0 },
	};
	devmodel_test::run([&] {
		up();
		for (const row &r : rows) {
			pmic_rtc p(r.node, [&](pmic_model &m) {
				m.regs[r.ctrl] = 0x80;
				m.regs[r.alarm_ctrl] = r.ctrl_val;
				set_le32(m.regs, r.alarm_ctrl == 0x11D ? 0x127 : 0x6140, 1893456000);
			});
			struct device *dev = &p.pdev->dev;
			struct rtc_wkalrm alarm = {};
			EXPECT_EQ(p.rtc()->ops->read_alarm(dev, &alarm), 0);
			EXPECT_EQ(alarm.enabled, r.enabled) << r.node << " " << (int)r.ctrl_val;
			EXPECT_EQ(rtc_tm_to_time64(&alarm.time), 1893456000);
		}
		// Disabling clears the enable bit and the four alarm bytes.
		pmic_rtc p("/pmic/rtc-set1", [](pmic_model &m) { m.regs[0x11D] = 0x82; });
		EXPECT_EQ(p.rtc()->ops->alarm_irq_enable(&p.pdev->dev, 0), 0);
		EXPECT_EQ(p.model->writes, (std::vector<std::string>{"11d=80", "127=00", "128=00", "129=00", "12a=00"}));
	});
}

// The RTC's memory as the provider "nvram" of its parent, and the old file forwarding to it.
u8 nvram[16];
int nvram_read(void *, unsigned int off, void *val, size_t bytes)
{
	memcpy(val, nvram + off, bytes);
	return 0;
}
int nvram_write(void *, unsigned int off, void *val, size_t bytes)
{
	memcpy(nvram + off, val, bytes);
	return 0;
}

TEST(RtcNvmem, ProviderAndTheOldFile)
{
	devmodel_test::run([] {
		up();
		ASSERT_EQ(nvmem_bus_init(), 0);
		pmic_rtc p("/pmic/rtc-set1", [](pmic_model &m) { m.regs[0x11D] = 0x80; });
		struct rtc_device *rtc = p.rtc();
		EXPECT_EQ(rtc_nvmem_register(rtc, nullptr), -ENODEV);
		for (int i = 0; i < 16; i++)
			nvram[i] = (u8)(0xa0 + i);
		struct nvmem_config c = {};
		c.id = -1;
		c.reg_read = nvram_read;
		c.reg_write = nvram_write;
		c.size = sizeof(nvram);
		rtc->nvram_old_abi = true;
		ASSERT_EQ(rtc_nvmem_register(rtc, &c), 0);
		EXPECT_EQ(c.dev, &p.pdev->dev);
		struct device *nv = bus_find_device_by_name(&nvmem_bus_type, nullptr, "nvram");
		ASSERT_NE(nv, nullptr);
		EXPECT_EQ(nv->parent, &p.pdev->dev);
		put_device(nv);
		auto *attr = (struct bin_attribute *)rtc->nvram;
		ASSERT_NE(attr, nullptr);
		struct kernfs_node *kn = kernfs_walk_and_get(rtc->dev.kobj.sd, "nvram");
		EXPECT_NE(kn, nullptr);
		kernfs_put(kn);
		char buf[4] = {};
		std::string log = captured([&] {
			EXPECT_EQ(attr->read(nullptr, &rtc->dev.kobj, attr, buf, 2, 3), 3);
			EXPECT_EQ(attr->write(nullptr, &rtc->dev.kobj, attr, buf, 0, 1), 1);
			EXPECT_EQ(attr->read(nullptr, &rtc->dev.kobj, attr, buf, 0, 1), 1);
		});
		EXPECT_EQ((u8)buf[0], 0xa2);
		EXPECT_EQ(nvram[0], 0xa2);
		EXPECT_EQ(devmodel_test_count(log, "Deprecated ABI, please use nvmem"), 1u) << log;
	});
}

} // namespace
