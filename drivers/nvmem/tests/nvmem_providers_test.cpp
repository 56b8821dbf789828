// The SDAM provider over a byte-array model behind its parent's register map, and the
// fuse-ROM provider over a memory model with every read seen by the register-trace hook.
#include "nvmem_fixture.h"

#include <asm/ioremap.h>
#include <ombri/of_platform.h>
#include <ombri/platform_device.h>
#include <ombri/regmap.h>

extern "C" int sdam_init(void);
extern "C" int dravik_fuse_init(void);

// The register-trace hook, wrapped at link time: the addresses it was shown, in order.
static std::vector<void *> logged;
extern "C" int __wrap_uncached_logk(int, void *addr)
{
	logged.push_back(addr);
	return 0;
}

namespace {

using namespace nvmem_test;

// The bus and the fixture tree live for the whole process, so the drivers are registered once too.
// The flag is set before the asserts, so a failed init is not tried again by a later test.
void drivers_once()
{
	static bool up;
	if (!up) {
		up = true;
		ASSERT_EQ(sdam_init(), 0);
		ASSERT_EQ(dravik_fuse_init(), 0);
	}
}

// A PMIC's registers: 64 KiB of bytes behind a fast-I/O map, one read made to fail.
struct pmic_model {
	u8 regs[0x10000];
	// All ones matches no 16-bit register, so by default no read fails.
	unsigned int fail_read = ~0u;
	std::vector<std::string> writes;
	static int read(void *ctx, unsigned int reg, unsigned int *val)
	{
		auto *m = (pmic_model *)ctx;
		if (reg == m->fail_read)
			return -EIO;
		*val = m->regs[reg & 0xffff];
		return 0;
	}
	static int write(void *ctx, unsigned int reg, unsigned int val)
	{
		auto *m = (pmic_model *)ctx;
		char b[24];
		snprintf(b, sizeof(b), "%04x=%02x", reg, val);
		m->writes.push_back(b);
		m->regs[reg & 0xffff] = (u8)val;
		return 0;
	}
};

// The model is the register map's context, so a child device that uses the map must be destroyed
// before this goes out of scope. The tests delete theirs first.
struct pmic {
	host_device dev{"pmic-host", "/pmic"};
	pmic_model *model = new pmic_model();
	pmic()
	{
		// A non-zero fill. A test then sets the registers whose values matter to it.
		memset(model->regs, 0x5a, sizeof(model->regs));
		struct regmap_config c = {};
		c.reg_bits = 16;
		c.val_bits = 8;
		c.fast_io = true;
		c.max_register = 0xffff;
		c.reg_read = pmic_model::read;
		c.reg_write = pmic_model::write;
		EXPECT_FALSE(IS_ERR(devm_regmap_init(&dev.dev, nullptr, model, &c)));
	}
	~pmic() { delete model; }
};

struct platform_child {
	struct platform_device *pdev = nullptr;
	platform_child(const char *path, struct device *parent)
	{
		pdev = of_platform_device_create(node(path), nullptr, parent);
		EXPECT_NE(pdev, nullptr);
	}
	~platform_child()
	{
		if (pdev)
			of_platform_device_destroy(&pdev->dev, nullptr);
	}
	// Suits the SDAM driver, whose driver data is its nvmem device. The fuse test looks its device
	// up by name instead.
	struct nvmem_device *nvmem() { return (struct nvmem_device *)platform_get_drvdata(pdev); }
};

TEST(Sdam, AccessesStayInTheMemoryAndItsControls)
{
	run([] {
		drivers_once();
		pmic p;
		p.model->regs[0xb100 + 0x44] = 2; // 2 x 32 bytes
		platform_child *sdam = nullptr;
		// Creating the device also runs the probe, so the constructor is called inside captured()
		// to collect the probe's messages. The heap object outlives the lambda.
		std::string log = captured([&] { sdam = new platform_child("/pmic/sdam@b100", &p.dev.dev); });
		EXPECT_NE(log.find("SDAM base=0xb100 size=64 registered successfully"), std::string::npos) << log;
		struct nvmem_device *nvmem = sdam->nvmem();
		ASSERT_NE(nvmem, nullptr);
		EXPECT_STREQ(nvmem_dev_name(nvmem), "nvmem0");

		u8 buf[8] = {1, 2, 3, 4};
		// With a size of 64 the memory is 0x40 to 0x7f, and 0xe5 and 0xe6 are reachable outside
		// it. A write of 4 at 0x42 would cover 0x44, the size byte, while 2 bytes stop at 0x43. In
		// 32 bits 0xffffffff + 2 wraps to 1, so the last row fails if the end is computed without
		// care.
		struct row {
			bool write;
			unsigned int off;
			size_t len;
			int want;
			const char *message;
		} rows[] = {
			{ false, 0x7f, 1, 1, nullptr },
			{ false, 0x7f, 2, -EINVAL, "Invalid SDAM offset 0x7f len=2" },
			{ false, 0x3f, 1, -EINVAL, "Invalid SDAM offset 0x3f len=1" },
			{ false, 0x40, 0, -EINVAL, "Invalid SDAM offset 0x40 len=0" },
			{ false, 0x40, 64, 64, nullptr },
			{ false, 0x80, 1, -EINVAL, "Invalid SDAM offset 0x80 len=1" },
			{ false, 0xe5, 1, 1, nullptr },
			{ true, 0xe5, 1, 1, nullptr },
			{ true, 0xe6, 1, 1, nullptr },
			{ true, 0xe5, 2, -EINVAL, "Invalid SDAM offset 0xe5 len=2" },
			{ true, 0xe4, 1, -EINVAL, "Invalid SDAM offset 0xe4 len=1" },
			{ true, 0x42, 4, -EINVAL, "Invalid write offset 0x42 len=4" },
			{ true, 0x42, 2, 2, nullptr },
			{ true, 0x45, 1, 1, nullptr },
			{ true, 0x40, 1, -EINVAL, "Invalid write offset 0x40 len=1" },
			{ true, 0x41, 1, -EINVAL, "Invalid write offset 0x41 len=1" },
			{ true, 0x7f, 1, 1, nullptr },
			{ true, 0xffffffff, 2, -EINVAL, "Invalid SDAM offset 0xffffffff len=2" },
		};
		u8 big[64];
		for (const row &r : rows) {
			p.model->writes.clear();
			int got = 0;
			std::string out = captured([&] {
				// The 64-byte read needs the larger buffer. The writes are short and take their
				// bytes from buf.
				void *b = r.len > sizeof(buf) ? big : buf;
				got = r.write ? nvmem_device_write(nvmem, r.off, r.len, b)
					      : nvmem_device_read(nvmem, r.off, r.len, b);
			});
			EXPECT_EQ(got, r.want) << std::hex << r.off << " " << r.len;
			if (r.message)
				EXPECT_NE(out.find(r.message), std::string::npos) << out;
			if (r.write && r.want > 0)
				EXPECT_EQ(p.model->writes.size(), r.len);
			// A refused write must not store even its first bytes.
			if (r.write && r.want < 0)
				EXPECT_TRUE(p.model->writes.empty());
		}
		// The bytes land at the base plus the offset.
		u8 v = 0x99;
		EXPECT_EQ(nvmem_device_write(nvmem, 0x45, 1, &v), 1);
		// The last row cleared the log and wrote nothing, so this write is its single entry.
		EXPECT_EQ(p.model->writes, std::vector<std::string>{"b145=99"});
		delete sdam;
	});
}

TEST(Sdam, ProbeFailures)
{
	run([] {
		drivers_once();
		pmic p;
		// This is 0xb100 + 0x44, the size register set in the test above. -EIO is the -5 in the
		// message.
		p.model->fail_read = 0xb144;
		platform_child *sdam = nullptr;
		std::string log = captured([&] { sdam = new platform_child("/pmic/sdam@b100", &p.dev.dev); });
		EXPECT_NE(log.find("Failed to read SDAM_SIZE rc=-5"), std::string::npos) << log;
		// A failed probe still leaves a created device without a driver, so it has to be destroyed
		// before the same node is used again.
		EXPECT_EQ(sdam->pdev->dev.driver, nullptr) << "the probe failed";
		delete sdam;
		// A parent without a register map.
		host_device bare("bare-host");
		log = captured([&] { sdam = new platform_child("/pmic/sdam@b100", &bare.dev); });
		EXPECT_NE(log.find("Failed to get regmap handle"), std::string::npos) << log;
		delete sdam;
	});
}

u8 fuse_mem[0x100];

TEST(DravikFuse, ByteReadsPastTheTraceHookAndNothingBeyondTheWindow)
{
	run([] {
		drivers_once();
		// 7 is odd, so the 256 bytes all differ and a read from a wrong offset shows up.
		for (size_t i = 0; i < sizeof(fuse_mem); i++)
			fuse_mem[i] = (u8)(i * 7 + 3);
		host_ioremap_model(0x1f000000, sizeof(fuse_mem), fuse_mem);
		platform_child *fuse = nullptr;
		std::string log = captured([&] { fuse = new platform_child("/fuse@1f000000", nullptr); });
		// The bad cell is reported and left out, but the provider still binds.
		EXPECT_NE(log.find("cell beyond out of the nvmem's 256 bytes"), std::string::npos) << log;
		ASSERT_NE(fuse->pdev->dev.driver, nullptr) << log;
		struct nvmem_device *nvmem = nvmem_device_get(&fuse->pdev->dev, "dravik0");
		ASSERT_FALSE(IS_ERR(nvmem)) << PTR_ERR(nvmem);

		logged.clear();
		u8 buf[4] = {};
		EXPECT_EQ(nvmem_device_read(nvmem, 5, 3, buf), 3);
		ASSERT_EQ(logged.size(), 3u);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(buf[i], (u8)((5 + i) * 7 + 3));
		// Bytes 5, 6 and 7 of the mapping, one hook call each, in order.
		EXPECT_EQ((u8 *)logged[1] - (u8 *)logged[0], 1);
		EXPECT_EQ((u8 *)logged[2] - (u8 *)logged[1], 1);

		struct row {
			unsigned int off;
			size_t len;
			int want;
		} rows[] = {
			{ 0xff, 1, 1 }, { 0xff, 2, -EINVAL }, { 0x100, 1, -EINVAL }, { 0x100, 0, 0 }, { 0xffffffff, 2, -EINVAL },
		};
		for (const row &r : rows) {
			logged.clear();
			EXPECT_EQ(nvmem_device_read(nvmem, r.off, r.len, buf), r.want) << r.off << " " << r.len;
			// A refused read must fail before it reaches the hook, so no address is logged.
			if (r.want < 0)
				EXPECT_TRUE(logged.empty());
		}
		u8 w = 1;
		EXPECT_EQ(nvmem_device_write(nvmem, 0, 1, &w), -EINVAL) << "read-only";

		sysfs_mount sysfs;
		std::string serial = sysfs.read(kobj_of(nvmem), "serial");
		// Bytes 0x10 to 0x13 of the pattern: 0x10 * 7 + 3 = 0x73, then 7 more each.
		EXPECT_EQ(serial, std::string("\x73\x7a\x81\x88", 4));
		std::string calib = sysfs.read(kobj_of(nvmem), "calib");
		// The bytes e3 ea f1 are little-endian 0xf1eae3. Shifted right by 3 that is 0x1e3d5c, and
		// its low 20 bits are 0xe3d5c, stored as 5c 3d 0e.
		EXPECT_EQ(calib, std::string("\x5c\x3d\x0e", 3)) << "bits 3-22 of bytes 0x20-0x22";
		EXPECT_EQ(file_mode(nvmem, "beyond"), -1);
		nvmem_device_put(nvmem);
		delete fuse;
		// The model is taken away after the device is destroyed, so the driver has its memory for
		// as long as it is bound.
		host_ioremap_model(0x1f000000, sizeof(fuse_mem), nullptr);
	});
}

} // namespace
