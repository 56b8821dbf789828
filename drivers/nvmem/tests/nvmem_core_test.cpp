// The NVMEM core over a RAM-backed provider: device names, cells from the tree with their
// refusals, bit-field reads and merged writes, consumer look-ups by tree and by table, the
// cell files with their modes, and the notifier's order of events.
#include "nvmem_fixture.h"

#include <ombri/etherdevice.h>

namespace {

using namespace nvmem_test;

std::string hex(const void *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%s%02x", i ? " " : "", ((const u8 *)p)[i]);
		s += b;
	}
	return s;
}

TEST(NvmemRegister, DeviceNamesFollowNameAndId)
{
	struct row {
		const char *name;
		int id;
		const char *want;
	} rows[] = {
		{ "fuses", -1, "fuses" },
		{ "fuses", 3, "fuses3" },
		{ nullptr, -1, "nvmem0" }, // nothing else registered: the allocator's first id
		{ nullptr, 7, "nvmem0" },  // without a name the config's id is not used
	};
	run([&] {
		host_device host("ram-host");
		for (const row &r : rows) {
			ram_provider ram;
			struct nvmem_config c = ram.config(&host.dev, r.name, r.id);
			struct nvmem_device *nvmem = nvmem_register(&c);
			ASSERT_FALSE(IS_ERR(nvmem)) << PTR_ERR(nvmem);
			EXPECT_STREQ(nvmem_dev_name(nvmem), r.want);
			nvmem_unregister(nvmem);
		}
		// Refusals: no device, and the legacy file that this build does not offer.
		ram_provider ram;
		struct nvmem_config c = ram.config(nullptr, "x");
		EXPECT_EQ(PTR_ERR(nvmem_register(&c)), -EINVAL);
		c = ram.config(&host.dev, "x");
		c.compat = true;
		EXPECT_EQ(PTR_ERR(nvmem_register(&c)), -ENOSYS);
	});
}

// A provider over "/eeprom-a": its tree cells, bit fields and the cell past the memory.
TEST(NvmemCells, TreeCellsReadTheirFieldsAndRefuseWhatLiesOutside)
{
	run([] {
		host_device host("eeprom-a-host", "/eeprom-a");
		ram_provider ram;
		for (size_t i = 0; i < sizeof(ram.mem); i++)
			ram.mem[i] = (u8)(0x80 + i);
		ram.mem[0x10] = 0xab;
		ram.mem[0x11] = 0xcd;
		struct nvmem_config c = ram.config(&host.dev, "eeprom-a");
		struct nvmem_device *nvmem = nullptr;
		std::string log = captured([&] { nvmem = nvmem_register(&c); });
		ASSERT_FALSE(IS_ERR(nvmem)) << PTR_ERR(nvmem);
		EXPECT_NE(log.find("cell far out of the nvmem's 256 bytes"), std::string::npos) << log;

		host_device nic("nic0", "/nic");
		struct row {
			const char *cell; // a cell of the consumer "/nic" or a name in the provider's list
			const char *want;
		} rows[] = {
			{ "field", "1a 00" },    // bits 4-9 of 0xcdab; bytes stays 2, the top one cleared
			{ "mac-address", "80 81 82 83 84 85" },
		};
		for (const row &r : rows) {
			struct nvmem_cell *cell = nvmem_cell_get(&nic.dev, r.cell);
			ASSERT_FALSE(IS_ERR(cell)) << r.cell << " " << PTR_ERR(cell);
			size_t len = 0;
			void *v = nvmem_cell_read(cell, &len);
			ASSERT_FALSE(IS_ERR(v));
			EXPECT_EQ(hex(v, len), r.want) << r.cell;
			kfree(v);
			nvmem_cell_put(cell);
		}
		u8 mac[6];
		EXPECT_EQ(nvmem_get_mac_address(&nic.dev, mac), 0);
		EXPECT_EQ(hex(mac, 6), "80 81 82 83 84 85");

		// The cells' files, whole and from an offset, also for the odd descriptions: a
		// "bits" of three cells is ignored, an offset of 9 with 0 bits reads cleared bytes,
		// overlapping cells both read.
		sysfs_mount sysfs;
		struct fcase {
			const char *file;
			loff_t size;
			const char *want;
		} files[] = {
			{ "field", 2, "1a 00" },
			{ "three", 2, "a0 a1" },
			{ "nine", 2, "00 00" },
			{ "wide", 8, "c0 c1 c2 c3 c4 c5 c6 c7" },
			{ "inside", 2, "c4 c5" },
		};
		for (const fcase &f : files) {
			loff_t size = -1;
			EXPECT_EQ(file_mode(nvmem, f.file, &size), 0444) << f.file;
			EXPECT_EQ(size, f.size) << f.file;
			std::string got = sysfs.read(kobj_of(nvmem), f.file);
			EXPECT_EQ(hex(got.data(), got.size()), f.want) << f.file;
		}
		EXPECT_EQ(file_mode(nvmem, "far"), -1);
		// One byte at offset 1 is the value's second byte.
		struct file *fp = sysfs.open(kobj_of(nvmem), "mac-address", O_RDONLY);
		ASSERT_FALSE(IS_ERR(fp));
		char b[4] = {};
		loff_t pos = 1;
		EXPECT_EQ(kernel_read(fp, b, 1, &pos), 1);
		EXPECT_EQ((u8)b[0], 0x81);
		pos = 6;
		EXPECT_EQ(kernel_read(fp, b, 1, &pos), 0);
		fput(fp);
		EXPECT_FALSE(ram.out_of_range);
		nvmem_unregister(nvmem);
	});
}

TEST(NvmemCells, BitFieldWriteKeepsTheDeviceBitsAround)
{
	run([] {
		host_device host("eeprom-a-host", "/eeprom-a");
		host_device nic("nic0", "/nic");
		ram_provider ram;
		ram.mem[0x10] = 0xab;
		ram.mem[0x11] = 0xc9;
		struct nvmem_config c = ram.config(&host.dev, "eeprom-a");
		struct nvmem_device *nvmem;
		captured([&] { nvmem = nvmem_register(&c); });
		ASSERT_FALSE(IS_ERR(nvmem));
		struct nvmem_cell *field = nvmem_cell_get(&nic.dev, "field");
		struct nvmem_cell *mac = nvmem_cell_get(&nic.dev, "mac-address");
		ASSERT_FALSE(IS_ERR(field));
		ASSERT_FALSE(IS_ERR(mac));
		u8 v[3] = {0x3f, 0x00, 0};
		EXPECT_EQ(nvmem_cell_write(field, v, 2), 2);
		EXPECT_EQ(hex(ram.mem + 0x10, 2), "fb cb");
		EXPECT_EQ(nvmem_cell_write(field, v, 3), -EINVAL) << "longer than the cell";
		u8 six[7] = {1, 2, 3, 4, 5, 6, 7};
		EXPECT_EQ(nvmem_cell_write(mac, six, 5), -EINVAL) << "a whole-byte cell takes its size";
		EXPECT_EQ(nvmem_cell_write(mac, six, 7), -EINVAL);
		EXPECT_EQ(nvmem_cell_write(mac, six, 6), 6);
		EXPECT_EQ(hex(ram.mem, 6), "01 02 03 04 05 06");
		// A failed read of the device's bits fails the write and writes nothing.
		ram.fail_reads = -EIO;
		ram.log.clear();
		EXPECT_EQ(nvmem_cell_write(field, v, 2), -EIO);
		EXPECT_EQ(ram.log.size(), 1u);
		ram.fail_reads = 0;
		nvmem_cell_put(field);
		nvmem_cell_put(mac);
		nvmem_unregister(nvmem);

		// Read-only: by config, by the "read-only" property is not there, by no write callback.
		c.read_only = true;
		captured([&] { nvmem = nvmem_register(&c); });
		field = nvmem_cell_get(&nic.dev, "field");
		ASSERT_FALSE(IS_ERR(field));
		EXPECT_EQ(nvmem_cell_write(field, v, 2), -EINVAL);
		nvmem_cell_put(field);
		nvmem_unregister(nvmem);
		c.read_only = false;
		c.reg_write = nullptr;
		captured([&] { nvmem = nvmem_register(&c); });
		field = nvmem_cell_get(&nic.dev, "field");
		EXPECT_EQ(nvmem_cell_write(field, v, 2), -EINVAL);
		nvmem_cell_put(field);
		nvmem_unregister(nvmem);
		EXPECT_FALSE(ram.out_of_range);
	});
}

// Registrations the tree or the config refuses leave no device behind.
TEST(NvmemRegister, RefusedCellsFailTheRegistration)
{
	static const struct nvmem_cell_info past_end[] = {{"ok", 0, 4, 0, 0}, {"tail", 254, 4, 0, 0}};
	static const struct nvmem_cell_info bits_past_end[] = {{"bits", 255, 1, 4, 6}};
	struct row {
		const char *path;
		int stride;
		const struct nvmem_cell_info *cells;
		int ncells;
		const char *message;
	} rows[] = {
		{ "/eeprom-bad-reg", 1, nullptr, 0, "nvmem: invalid reg on /eeprom-bad-reg/short@4" },
		{ "/eeprom-stride", 4, nullptr, 0, "cell odd unaligned to nvmem stride 4" },
		{ nullptr, 1, past_end, 2, "cell tail out of the nvmem's 256 bytes" },
		{ nullptr, 1, bits_past_end, 1, "cell bits out of the nvmem's 256 bytes" },
	};
	run([&] {
		for (const row &r : rows) {
			host_device host("refused-host", r.path);
			ram_provider ram;
			struct nvmem_config c = ram.config(&host.dev, "refused");
			c.stride = r.stride;
			c.cells = r.cells;
			c.ncells = r.ncells;
			struct nvmem_device *nvmem = nullptr;
			std::string log = captured([&] { nvmem = nvmem_register(&c); });
			EXPECT_EQ(PTR_ERR(nvmem), -EINVAL) << r.message;
			EXPECT_NE(log.find(r.message), std::string::npos) << log;
			EXPECT_EQ(bus_find_device_by_name(&nvmem_bus_type, nullptr, "refused"), nullptr);
		}
	});
}

TEST(NvmemCells, SameNamedTreeCellsBothReadButOneFile)
{
	run([] {
		host_device host("dup-host", "/eeprom-dup");
		host_device nic("nic1", "/nic-dup");
		ram_provider ram;
		ram.mem[0] = 0x11, ram.mem[1] = 0x22, ram.mem[2] = 0x33, ram.mem[3] = 0x44;
		struct nvmem_config c = ram.config(&host.dev, "dup");
		struct nvmem_device *nvmem = nullptr;
		std::string log = captured([&] { nvmem = nvmem_register(&c); });
		ASSERT_FALSE(IS_ERR(nvmem));
		EXPECT_NE(log.find("Failed to create cell binary file"), std::string::npos) << log;
		for (auto [id, want] : {std::pair{"lo", "11 22"}, std::pair{"hi", "33 44"}}) {
			struct nvmem_cell *cell = nvmem_cell_get(&nic.dev, id);
			ASSERT_FALSE(IS_ERR(cell)) << id;
			size_t len;
			void *v = nvmem_cell_read(cell, &len);
			EXPECT_EQ(hex(v, len), want);
			kfree(v);
			nvmem_cell_put(cell);
		}
		sysfs_mount sysfs;
		std::string got = sysfs.read(kobj_of(nvmem), "id");
		EXPECT_EQ(hex(got.data(), got.size()), "11 22") << "the first cell keeps the file";
		nvmem_unregister(nvmem);
	});
}

// Consumers: deferral while the provider is absent, look-ups by table, sized reads.
TEST(NvmemConsumer, LookupsDeferFindAndCheckSizes)
{
	run([] {
		host_device nic("nic0", "/nic");
		EXPECT_EQ(PTR_ERR(nvmem_cell_get(&nic.dev, "mac-address")), -EPROBE_DEFER);
		// No "nvmem" list in the node: the look-up goes on by name, and waits for it.
		EXPECT_EQ(PTR_ERR(nvmem_device_get(&nic.dev, "board")), -EPROBE_DEFER);

		host_device board("board-host");
		host_device user("user0");
		static const struct nvmem_cell_info cells[] = {{"serial", 8, 4, 0, 0}, {"rev", 12, 2, 0, 0}};
		struct nvmem_cell_table table = {"board", cells, 2, {}};
		struct nvmem_cell_lookup lookups[] = {
			{"board", "serial", "user0", "serial", {}},
			{"board", "rev", "user0", "rev", {}},
			{"board", "none", "user0", "none", {}},
		};
		nvmem_add_cell_table(&table);
		nvmem_add_cell_lookups(lookups, 3);
		EXPECT_EQ(PTR_ERR(nvmem_cell_get(&user.dev, "serial")), -EPROBE_DEFER);

		ram_provider ram;
		for (int i = 0; i < 16; i++)
			ram.mem[i] = (u8)(0x10 * i);
		struct nvmem_config c = ram.config(&board.dev, "board");
		struct nvmem_device *nvmem = nvmem_register(&c);
		ASSERT_FALSE(IS_ERR(nvmem));
		u32 v32 = 0;
		u16 v16 = 0;
		EXPECT_EQ(nvmem_cell_read_u32(&user.dev, "serial", &v32), 0);
		EXPECT_EQ(v32, 0xb0a09080u);
		EXPECT_EQ(nvmem_cell_read_u16(&user.dev, "rev", &v16), 0);
		EXPECT_EQ(v16, 0xd0c0);
		EXPECT_EQ(nvmem_cell_read_u32(&user.dev, "rev", &v32), -EINVAL) << "2 bytes are no u32";
		EXPECT_EQ(nvmem_cell_read_u16(&user.dev, "serial", &v16), -EINVAL);
		EXPECT_EQ(nvmem_cell_read_u32(&user.dev, "none", &v32), -ENOENT) << "no such cell";
		EXPECT_EQ(nvmem_cell_read_u32(&user.dev, "other", &v32), -ENOENT) << "no lookup";
		EXPECT_EQ(PTR_ERR(nvmem_cell_get(&user.dev, nullptr)), -EINVAL);

		// The device by name, its reads, and a temporary cell from a description.
		struct nvmem_device *got = nvmem_device_get(&user.dev, "board");
		ASSERT_EQ(got, nvmem);
		u8 buf[4];
		EXPECT_EQ(nvmem_device_read(got, 4, 2, buf), 2);
		EXPECT_EQ(hex(buf, 2), "40 50");
		struct nvmem_cell_info info = {"tmp", 1, 2, 4, 6};
		EXPECT_EQ(nvmem_device_cell_read(got, &info, buf), 2);
		EXPECT_EQ(hex(buf, 2), "01 00");
		info.offset = 255;
		EXPECT_EQ(nvmem_device_cell_read(got, &info, buf), -EINVAL) << "past the memory";
		nvmem_device_put(got);
		EXPECT_EQ(nvmem_device_read(nullptr, 0, 1, buf), -EINVAL);

		nvmem_unregister(nvmem);
		nvmem_del_cell_lookups(lookups, 3);
		nvmem_del_cell_table(&table);
		EXPECT_FALSE(ram.out_of_range);
	});
}

TEST(NvmemCells, RootOnlyProviderFilesAreForRootAlone)
{
	run([] {
		host_device host("eeprom-a-host", "/eeprom-a");
		for (auto [root_only, mode] : {std::pair{false, 0444}, std::pair{true, 0400}}) {
			ram_provider ram;
			struct nvmem_config c = ram.config(&host.dev, "secrets");
			c.root_only = root_only;
			struct nvmem_device *nvmem;
			captured([&] { nvmem = nvmem_register(&c); });
			ASSERT_FALSE(IS_ERR(nvmem));
			EXPECT_EQ(file_mode(nvmem, "mac-address"), mode);
			EXPECT_EQ(file_mode(nvmem, "field"), mode);
			nvmem_unregister(nvmem);
		}
	});
}

// The chain sees every cell before the provider, the provider's removal before its cells',
// and a consumer's reference holds the provider past its unregistration.
TEST(NvmemNotifier, EventsComeInOrder)
{
	static std::vector<std::string> *events;
	struct notifier_block nb = {};
	nb.notifier_call = [](struct notifier_block *, unsigned long ev, void *data) {
		std::string what;
		if (ev == NVMEM_ADD || ev == NVMEM_REMOVE)
			what = nvmem_dev_name((struct nvmem_device *)data);
		else
			what = ((struct nvmem_cell *)data)->name;
		events->push_back(std::to_string(ev) + " " + what);
		return NOTIFY_OK;
	};
	run([&] {
		std::vector<std::string> seen;
		events = &seen;
		ASSERT_EQ(nvmem_register_notifier(&nb), 0);
		host_device host("board-host");
		host_device user("user0");
		static const struct nvmem_cell_info cells[] = {{"a", 0, 1, 0, 0}, {"b", 1, 1, 0, 0}};
		struct nvmem_cell_lookup lookup = {"watched", "b", "user0", "b", {}};
		nvmem_add_cell_lookups(&lookup, 1);
		ram_provider ram;
		struct nvmem_config c = ram.config(&host.dev, "watched");
		c.cells = cells;
		c.ncells = 2;
		struct nvmem_device *nvmem = nvmem_register(&c);
		ASSERT_FALSE(IS_ERR(nvmem));
		EXPECT_EQ(seen, (std::vector<std::string>{"3 a", "3 b", "1 watched"}));
		struct nvmem_cell *b = nvmem_cell_get(&user.dev, "b");
		ASSERT_FALSE(IS_ERR(b));
		seen.clear();
		nvmem_unregister(nvmem);
		EXPECT_TRUE(seen.empty()) << "the consumer still holds it";
		size_t len;
		void *v = nvmem_cell_read(b, &len);
		EXPECT_FALSE(IS_ERR(v));
		kfree(v);
		nvmem_cell_put(b);
		EXPECT_EQ(seen, (std::vector<std::string>{"2 watched", "4 a", "4 b"}));
		EXPECT_EQ(bus_find_device_by_name(&nvmem_bus_type, nullptr, "watched"), nullptr);
		nvmem_del_cell_lookups(&lookup, 1);
		EXPECT_EQ(nvmem_unregister_notifier(&nb), 0);
	});
}

// Managed registration goes with the device's resources.
TEST(NvmemRegister, ManagedRegistrationEndsWithItsDevice)
{
	run([] {
		host_device host("managed-host");
		ram_provider ram;
		struct nvmem_config c = ram.config(&host.dev, "managed");
		struct nvmem_device *nvmem = devm_nvmem_register(&host.dev, &c);
		ASSERT_FALSE(IS_ERR(nvmem));
		EXPECT_EQ(devm_nvmem_unregister(&host.dev, nvmem), 0);
		EXPECT_EQ(devm_nvmem_unregister(&host.dev, nvmem), -ENOENT);
		EXPECT_EQ(bus_find_device_by_name(&nvmem_bus_type, nullptr, "managed"), nullptr);
		void *group = devres_open_group(&host.dev, nullptr, GFP_KERNEL);
		ASSERT_NE(group, nullptr);
		nvmem = devm_nvmem_register(&host.dev, &c);
		ASSERT_FALSE(IS_ERR(nvmem));
		put_device(bus_find_device_by_name(&nvmem_bus_type, nullptr, "managed"));
		EXPECT_EQ(devres_release_group(&host.dev, group), 1);
		EXPECT_EQ(bus_find_device_by_name(&nvmem_bus_type, nullptr, "managed"), nullptr);
	});
}

} // namespace
