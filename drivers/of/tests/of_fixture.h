// Loading dtc-built fixtures and resetting the device-tree core's boot-time state between
// tests. Include after gtest and the host headers, before nothing else of the host.
#ifndef DRIVERS_OF_TESTS_FIXTURE_H
#define DRIVERS_OF_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <regex>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <libfdt.h>
#include <asm/memory.h>
#include <ombri/of.h>
#include <ombri/of_fdt.h>
#include <ombri/of_reserved_mem.h>
#include <ombri/memblock.h>
#include <ombri/slab.h>

namespace of_test {

// A blob read from the fixture directory, with room to grow for tests that edit it.
inline std::vector<char> load_dtb(const std::string &name, int extra = 16384)
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::string path = std::string(dir ? dir : ".") + "/of-fixtures/" + name + ".dtb";
	std::ifstream in(path, std::ios::binary);
	std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_FALSE(raw.empty()) << "missing fixture " << path;
	if (raw.empty())
		return {};
	std::vector<char> blob(raw.size() + (size_t)extra);
	EXPECT_EQ(fdt_open_into(raw.data(), blob.data(), (int)blob.size()), 0);
	return blob;
}

// The RAM a test boots with: host memory standing in for physical memory, which early
// allocations (the unflattened tree, alias records) come from.
constexpr phys_addr_t test_ram_base = 0x40000000, test_ram_size = 64 << 20;

inline const struct memblock memblock_pristine = memblock;

// The device-tree core's boot-time globals back to how the kernel finds them before the
// first scan.
inline void reset_of_globals()
{
	INIT_LIST_HEAD(&of_alias_list);
	of_phandle_cache_free();
	of_root = of_chosen = of_aliases = of_stdout = nullptr;
	of_stdout_opts = nullptr;
	initial_boot_params = nullptr;
	fdt_blob_crc32 = 0;
	dt_root_addr_cells = dt_root_size_cells = 0;
	phys_initrd_start = 0;
	phys_initrd_size = 0;
	boot_command_line[0] = 0;
	reserved_mem_count = 0;
	for (auto &r : reserved_mem)
		r = {};
}

// Boot-time globals back to how the kernel finds them before the first scan. What early
// allocation handed out lived in the previous RAM window and goes with it.
inline void reset_of_state()
{
	reset_of_globals();
	memblock = memblock_pristine;
	for (unsigned long i = 0; i < memblock.memory.max; i++)
		memblock.memory.regions[i] = {};
	for (unsigned long i = 0; i < memblock.reserved.max; i++)
		memblock.reserved.regions[i] = {};
	host_phys_ram_init(test_ram_base, test_ram_size);
}

// Lets early allocation work: the test RAM becomes memory, and allocations stay inside it
// even when the tree's own banks lie elsewhere.
inline void give_test_ram()
{
	memblock_add(test_ram_base, test_ram_size);
	memblock_set_current_limit(test_ram_base + test_ram_size);
}

// A test with a blob booted as the kernel's own tree: checked, scanned early and
// unflattened.
class live_tree : public ::testing::Test {
protected:
	explicit live_tree(const char *name) : name_(name) {}
	void SetUp() override
	{
		reset_of_state();
		blob_ = load_dtb(name_);
		ASSERT_TRUE(early_init_dt_verify(blob_.data()));
		give_test_ram();
		unflatten_device_tree();
		ASSERT_NE(of_root, nullptr);
	}
	void TearDown() override { reset_of_state(); }

	struct device_node *path(const char *p) { return of_find_node_by_path(p); }

	std::vector<char> blob_;

private:
	const char *name_;
};

// Everything written to the kernel log while it lives, without the console's
// "[time][caller] " prefix at the start of each line.
class log_capture {
public:
	log_capture() { ::testing::internal::CaptureStderr(); }
	std::string text()
	{
		if (!done_) {
			text_ = std::regex_replace(::testing::internal::GetCapturedStderr(),
						   std::regex(R"(^\[[ 0-9.]+\]\[ *[TC][0-9]+\] )", std::regex::multiline), "");
			done_ = true;
		}
		return text_;
	}
	~log_capture() { text(); }

private:
	bool done_ = false;
	std::string text_;
};

// Nodes of the "address" fixture on default buses and where their first "reg" entry lands
// in CPU space; the live and the flat translation must agree on every one.
struct translation_case {
	const char *path;
	u64 addr;
};
inline constexpr translation_case default_bus_translations[] = {
	{"/bus@80000000/dev@1000", 0x80001000},
	{"/flat-bus/dev@1000", 0x1000},
	{"/closed-bus/dev@1000", OF_BAD_ADDR},
	{"/bus@80000000/far@20000", OF_BAD_ADDR},
	{"/outer@10000000/inner@100000/dev@1,10", 0x10100010},
};

inline int count_of(const std::string &hay, const std::string &needle)
{
	int n = 0;
	for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
		n++;
	return n;
}

} // namespace of_test

#endif
