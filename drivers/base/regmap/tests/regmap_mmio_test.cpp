// The memory-mapped register-map bus over register models (patterned before each case),
// and system controllers looked up from a device tree made by dtc: widths and byte orders,
// the register-trace hook before each access, the gating clock, one shared map per node.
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
#include <thread>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include "../../../of/tests/of_fixture.h"
#include "regmap_fixture.h"

#include <asm/io.h>
#include <asm/ioremap.h>
#include <ombri/clk.h>
#include <ombri/errno.h>
#include <ombri/mfd/syscon.h>
#include <ombri/of.h>
#include <ombri/platform_device.h>
#include <ombri/regmap.h>

// What the accessors did, in order: "log <r|w> <offset>" for the trace hook, "<r|w> <offset>"
// for the model's accesses, "clk" for each enable of the clock.
std::vector<std::string> events;
// Start of the trapped window that is being recorded, from which logged offsets are counted. While
// it is null the two wrappers below record no events, so memory-backed models leave the list
// alone.
const u8 *event_base;

// With the linker's wrap option, calls to uncached_logk land in the __wrap_ function, and the
// __real_ name reaches the genuine one. The wrapper notes type 1 as a read and any other type as a
// write, with the address as a decimal offset, then passes the call on unchanged.
extern "C" int __real_uncached_logk(int type, void *value);
extern "C" int __wrap_uncached_logk(int type, void *value)
{
	if (event_base)
		events.push_back(std::string("log ") + (type == 1 ? "r " : "w ") +
				 std::to_string((const u8 *)value - event_base));
	return __real_uncached_logk(type, value);
}

// Counts every wrapped enable, whether or not events are being recorded, and is not reset in
// between. Tests therefore compare two readings of it.
std::atomic<int> clk_enables;
extern "C" int __real_clk_enable(struct clk *clk);
extern "C" int __wrap_clk_enable(struct clk *clk)
{
	clk_enables++;
	if (event_base)
		events.push_back("clk");
	return __real_clk_enable(clk);
}

namespace {

using regmap_test::heap_watch;
using regmap_test::run;

constexpr u8 PATTERN = 0xa5;

// A window of registers, memory-backed or trapped (every access logged).
struct mmio_model {
	// Its base stays null for a memory-backed model, which is how the destructor knows whether
	// there is a trap to remove.
	host_mmio_trap trap = {};
	// In a memory-backed model this holds the register contents. In a trapped one it only supplies
	// the addresses, and the values live in regs.
	alignas(4096) u8 window[4096];
	u8 regs[4096];

	explicit mmio_model(bool trapped = false)
	{
		memset(window, PATTERN, sizeof(window));
		memset(regs, PATTERN, sizeof(regs));
		if (!trapped)
			return;
		trap.base = window;
		trap.size = sizeof(window);
		trap.read = [](host_mmio_trap *t, unsigned long off, unsigned int width) -> u32 {
			// The callback receives only the trap, so the model is recovered from the member's
			// place inside it.
			auto *m = container_of(t, mmio_model, trap);
			events.push_back("r " + std::to_string(off));
			// Starting from zero makes narrow reads zero-extended: a two-byte read of the pattern
			// gives 0x0000a5a5.
			u32 v = 0;
			memcpy(&v, m->regs + off, width);
			return v;
		};
		trap.write = [](host_mmio_trap *t, unsigned long off, u32 v, unsigned int width) {
			auto *m = container_of(t, mmio_model, trap);
			events.push_back("w " + std::to_string(off));
			memcpy(m->regs + off, &v, width);
		};
		host_mmio_trap_add(&trap);
		// Set only for trapped models. Just one of them can be recorded at a time, because the
		// base and the event list are global.
		event_base = window;
	}
	~mmio_model()
	{
		if (trap.base)
			host_mmio_trap_remove(&trap);
		// Recording stops and the list is emptied, so each table row that builds a new model
		// starts with no events.
		event_base = nullptr;
		events.clear();
	}
	// Gives n bytes from the window in memory order, so byte order shows in the text. Writes to a
	// trapped model go to regs and do not appear here.
	std::string bytes(size_t off, size_t n) const { return regmap_test::hex(window + off, n); }
};

struct regmap_config mmio_config(int val_bits, int stride, enum regmap_endian endian = REGMAP_ENDIAN_DEFAULT)
{
	struct regmap_config c = {};
	c.reg_bits = 32;
	c.val_bits = val_bits;
	c.reg_stride = stride;
	c.val_format_endian = endian;
	return c;
}

TEST(RegmapMmio, WidthsStridesAndByteOrders)
{
	struct {
		// The stride has to cover the value's bytes: 32 bits with stride 2, 16 with 1 and 64 with
		// 4 are refused, while a stride of 0 is taken for 8 bits. A 24-bit width is refused even
		// with stride 4, and 64 bits only work little-endian.
		int val_bits, stride;
		enum regmap_endian endian;
		int err;
		unsigned int val;
		const char *bytes; // the model's bytes at offset 8 after writing val there
	} rows[] = {
		{ 32, 2, REGMAP_ENDIAN_DEFAULT, -EINVAL, 0, nullptr },
		{ 32, 4, REGMAP_ENDIAN_DEFAULT, 0, 0x11223344, "44332211" },
		{ 32, 4, REGMAP_ENDIAN_BIG, 0, 0x11223344, "11223344" },
		{ 16, 1, REGMAP_ENDIAN_DEFAULT, -EINVAL, 0, nullptr },
		{ 16, 2, REGMAP_ENDIAN_BIG, 0, 0xbeef, "beefa5a5" },
		{ 16, 2, REGMAP_ENDIAN_LITTLE, 0, 0xbeef, "efbea5a5" },
		{ 8, 0, REGMAP_ENDIAN_BIG, 0, 0x5c, "5ca5a5a5" },
		{ 64, 8, REGMAP_ENDIAN_BIG, -EINVAL, 0, nullptr },
		{ 64, 8, REGMAP_ENDIAN_LITTLE, 0, 0x11223344, "4433221100000000" },
		{ 64, 4, REGMAP_ENDIAN_LITTLE, -EINVAL, 0, nullptr },
		{ 24, 4, REGMAP_ENDIAN_DEFAULT, -EINVAL, 0, nullptr },
	};
	run([&] {
		for (auto &r : rows) {
			mmio_model model;
			struct regmap_config c = mmio_config(r.val_bits, r.stride, r.endian);
			// Started after the model and the config exist, so what it finds left over comes from
			// the map alone.
			heap_watch watch;
			struct regmap *map = regmap_init_mmio(nullptr, model.window, &c);
			EXPECT_EQ(PTR_ERR_OR_ZERO(map), r.err) << r.val_bits << "/" << r.stride << "/" << r.endian;
			if (IS_ERR(map)) {
				EXPECT_EQ(watch.left(), 0u);
				continue;
			}
			// The bus is fast: a spinlock and atomic allocations without fast_io asked.
			EXPECT_EQ(map->alloc_gfp, GFP_ATOMIC);
			EXPECT_EQ(regmap_write(map, 8, r.val), 0);
			// Two hex digits make one byte. The narrow rows compare four bytes, so "beefa5a5" also
			// shows that a 16-bit write leaves the next two bytes at the pattern. The 64-bit row
			// shows the upper half written as zeros, since val is only 32 bits wide.
			EXPECT_EQ(model.bytes(8, strlen(r.bytes) / 2), r.bytes) << r.val_bits << "/" << r.endian;
			unsigned int v;
			EXPECT_EQ(regmap_read(map, 8, &v), 0);
			EXPECT_EQ(v, r.val);
			// The map has to go before the heap is checked, or its own allocations would count as
			// left over.
			regmap_exit(map);
			EXPECT_EQ(watch.left(), 0u);
		}
	});
}

TEST(RegmapMmio, TraceHookBeforeEveryLittleEndianAccess)
{
	run([] {
		struct {
			enum regmap_endian endian;
			std::vector<std::string> events;
		} rows[] = {
			{ REGMAP_ENDIAN_LITTLE, { "log w 16", "w 16", "log r 16", "r 16", "log r 20", "r 20", "log w 20", "w 20" } },
			{ REGMAP_ENDIAN_BIG, { "w 16", "r 16", "r 20", "w 20" } },
		};
		for (auto &r : rows) {
			// Trapped, so that hook calls and register accesses land in one ordered list. The
			// expected lists show the hook running for little-endian accesses and not for
			// big-endian ones.
			mmio_model model(true);
			struct regmap_config c = mmio_config(32, 4, r.endian);
			struct regmap *map = regmap_init_mmio(nullptr, model.window, &c);
			ASSERT_FALSE(IS_ERR(map));
			unsigned int v;
			EXPECT_EQ(regmap_write(map, 16, 1), 0);
			EXPECT_EQ(regmap_read(map, 16, &v), 0);
			// A read-modify-write: register 20 holds 0xa5a5a5a5, and putting 3 in the low four
			// bits gives 0xa5a5a5a3. The value has to differ from what was read, because an update
			// that changes nothing skips the write and "w 20" would be missing.
			EXPECT_EQ(regmap_update_bits(map, 20, 0xf, 0x3), 0);
			EXPECT_EQ(events, r.events) << r.endian;
			regmap_exit(map);
		}
	});
}

TEST(RegmapMmio, DetachedClockIsNoLongerEnabled)
{
	run([] {
		mmio_model model(true);
		struct regmap_config c = mmio_config(32, 4);
		// Big-endian accesses do not call the trace hook, so only the clock and the accesses
		// themselves appear in the lists below.
		c.val_format_endian = REGMAP_ENDIAN_BIG;
		struct regmap *map = regmap_init_mmio(nullptr, model.window, &c);
		ASSERT_FALSE(IS_ERR(map));
		unsigned int v;
		EXPECT_EQ(regmap_read(map, 0, &v), 0);
		EXPECT_EQ(events, std::vector<std::string>{ "r 0" }) << "no clock: nothing is enabled";
		events.clear();
		// Any handle stands for a clock: the placeholder's operations accept it.
		struct clk *gate = (struct clk *)&model;
		EXPECT_EQ(regmap_mmio_attach_clk(map, gate), 0);
		EXPECT_EQ(regmap_write(map, 4, 1), 0);
		// Attaching adds no "clk" entry of its own. The single one comes from the write and
		// precedes it.
		EXPECT_EQ(events, (std::vector<std::string>{ "clk", "w 4" }));
		events.clear();
		regmap_mmio_detach_clk(map);
		EXPECT_EQ(regmap_write(map, 4, 2), 0);
		EXPECT_EQ(regmap_read(map, 4, &v), 0);
		EXPECT_EQ(events, (std::vector<std::string>{ "w 4", "r 4" }));
		regmap_exit(map);
	});
}

// The system controllers' tree and the models under its windows.
mmio_model *windows[8];

void tree_up()
{
	// The tree and its windows are built once and shared by the tests below, so register contents
	// and maps carry over from one test to the next.
	static bool up;
	if (up)
		return;
	up = true;
	// Static because the unflattened tree keeps pointing into the blob, which must therefore live
	// as long as the nodes do.
	static std::vector<char> blob = of_test::load_dtb("regmap-syscon");
	struct device_node *root;
	ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
	// Path and compatible lookups start from this root, so it is set before the clocks and any
	// node are looked up.
	of_root = root;
	of_clk_init(nullptr);
	for (int i = 0; i < 8; i++) {
		// Window i stands at 0x20000000 + 0x1000 * i, so windows[3] backs /syscon@20003000. The
		// models are not deleted, because the map of a node is kept and handed out again by later
		// lookups.
		windows[i] = new mmio_model;
		host_ioremap_model(0x20000000 + 0x1000 * (phys_addr_t)i, 0x1000, windows[i]->window);
	}
}

struct device_node *node(const char *path)
{
	struct device_node *np = of_find_node_by_path(path);
	// A missing node is reported here, but the null pointer is still returned to the caller.
	EXPECT_NE(np, nullptr) << path;
	return np;
}

TEST(Syscon, WidthFromTheNode)
{
	run([] {
		tree_up();
		struct {
			const char *path;
			// The last register is the window's size less one stride: 0x1000 - 4 = 0xffc and
			// 0x1000 - 2 = 0xffe.
			int val_bytes, stride, max_register;
		} rows[] = {
			{ "/syscon@20000000", 4, 4, 0xffc },
			{ "/syscon@20001000", 2, 2, 0xffe },
		};
		for (auto &r : rows) {
			struct regmap *map = syscon_node_to_regmap(node(r.path));
			ASSERT_FALSE(IS_ERR(map)) << r.path << ": " << PTR_ERR(map);
			EXPECT_EQ(regmap_get_val_bytes(map), r.val_bytes) << r.path;
			EXPECT_EQ(regmap_get_reg_stride(map), r.stride) << r.path;
			EXPECT_EQ(regmap_get_max_register(map), r.max_register) << r.path;
			unsigned int v;
			EXPECT_EQ(regmap_write(map, (unsigned int)r.max_register, 0x1234), 0);
			// One stride past the last register is refused by the map, before it can reach memory
			// beyond the window.
			EXPECT_EQ(regmap_write(map, (unsigned int)r.max_register + (unsigned int)r.stride, 0x1234), -EIO);
			EXPECT_EQ(regmap_read(map, 0, &v), 0);
			// This relies on register 0 of windows 0 and 1 still holding the pattern, so the other
			// tests must not write there.
			EXPECT_EQ(v, r.val_bytes == 4 ? 0xa5a5a5a5u : 0xa5a5u);
			// The same node gives the same map.
			EXPECT_EQ(syscon_node_to_regmap(node(r.path)), map);
		}
		EXPECT_EQ(syscon_regmap_lookup_by_compatible("vendor,narrow-ctl"), syscon_node_to_regmap(node("/syscon@20001000")));
		EXPECT_EQ(PTR_ERR(syscon_regmap_lookup_by_compatible("vendor,absent")), -ENODEV);
	});
}

TEST(Syscon, NodesWithoutTheCompatibleOrWithALock)
{
	run([] {
		tree_up();
		struct device_node *plain = node("/ctl@20002000");
		EXPECT_EQ(PTR_ERR(syscon_node_to_regmap(plain)), -EINVAL);
		// This lookup does not ask for the syscon compatible, so the node just refused gets a map
		// here, and the second call returns the same one.
		struct regmap *map = device_node_to_regmap(plain);
		ASSERT_FALSE(IS_ERR(map));
		EXPECT_EQ(device_node_to_regmap(plain), map);

		struct device_node *locked = node("/syscon@20003000");
		// The second attempt shows that the first left nothing behind that a later lookup would
		// find instead of deferring again.
		for (int attempt = 0; attempt < 2; attempt++) {
			heap_watch watch;
			EXPECT_EQ(PTR_ERR(syscon_node_to_regmap(locked)), -EPROBE_DEFER) << attempt;
			EXPECT_EQ(watch.left(), 0u) << "a deferred registration leaves no entry";
		}
		struct regmap_config c = mmio_config(32, 4);
		c.use_hwlock = true;
		c.hwlock_id = 1;
		heap_watch watch;
		// Asking for the hardware lock directly fails with -ENXIO, whereas the node lookup above
		// reports a deferral.
		EXPECT_EQ(PTR_ERR(regmap_init_mmio(nullptr, windows[3]->window, &c)), -ENXIO);
		EXPECT_EQ(watch.left(), 0u);
	});
}

TEST(Syscon, PhandleLookups)
{
	run([] {
		tree_up();
		struct device_node *user = node("/user");
		struct regmap *wide = syscon_node_to_regmap(node("/syscon@20000000"));
		EXPECT_EQ(syscon_regmap_lookup_by_phandle(user, "vendor,ctl"), wide);
		struct device_node *self = node("/syscon@20001000");
		// Without a property name the node itself is taken as the controller.
		EXPECT_EQ(syscon_regmap_lookup_by_phandle(self, nullptr), syscon_node_to_regmap(self));
		EXPECT_EQ(PTR_ERR(syscon_regmap_lookup_by_phandle(user, "vendor,absent")), -ENODEV);

		unsigned int args[2] = { 0, 0 };
		// The cells that follow the phandle are copied out in order. The array starts as zeros, so
		// the 5 and 6 can only come from the tree.
		EXPECT_EQ(syscon_regmap_lookup_by_phandle_args(user, "vendor,ctl-args", 2, args), syscon_node_to_regmap(self));
		EXPECT_EQ(args[0], 5u);
		EXPECT_EQ(args[1], 6u);
		// The arguments come back even when the node has no map to give.
		EXPECT_EQ(PTR_ERR(syscon_regmap_lookup_by_phandle_args(user, "vendor,plain-args", 2, args)), -EINVAL);
		EXPECT_EQ(args[0], 7u);
		EXPECT_EQ(args[1], 8u);
	});
}

struct race {
	struct device_node *np;
	// A starting gate: no racer begins its lookup until all four have counted themselves in, which
	// makes the first lookups overlap.
	std::atomic<int> ready{ 0 };
	// Raised after a racer has stored its result. The test reads the results, and may leave the
	// stack frame holding this struct, only once it reaches 4.
	std::atomic<int> done{ 0 };
	// One slot for each racer, so the stores need no lock.
	struct regmap *got[4];
};

struct racer {
	race *r;
	int index;
};

int look_up(void *data)
{
	auto *me = (racer *)data;
	me->r->ready++;
	// Nothing preempts a spinning task on the simulated machine: a racer on the test's
	// own CPU gives it back, or the test could never wake the others.
	while (me->r->ready.load() < 4)
		yield();
	// The mark is up only around the lookup, leaving the wait at the gate outside it.
	heap_watch::marked = true;
	me->r->got[me->index] = syscon_node_to_regmap(me->r->np);
	heap_watch::marked = false;
	me->r->done++;
	return 0;
}

TEST(Syscon, RacingFirstLookupsShareOneMap)
{
	run([] {
		tree_up();
		// What one registration keeps: the entry, the map and its records.
		size_t one;
		{
			// The baseline needs a node that has not been looked up before, since a kept map would
			// be returned without allocating anything. The same holds for the raced node below.
			heap_watch watch;
			ASSERT_FALSE(IS_ERR(syscon_node_to_regmap(node("/syscon@20005000"))));
			one = watch.left();
		}
		race r;
		r.np = node("/syscon@20004000");
		racer racers[4];
		heap_watch watch(true);
		// All made before any runs: a spinning racer must not hold up the creation of the next.
		struct task_struct *k[4];
		for (int i = 0; i < 4; i++) {
			racers[i] = { &r, i };
			k[i] = kthread_create(look_up, &racers[i], "syscon-%d", i);
			ASSERT_FALSE(IS_ERR(k[i]));
			// One CPU for each racer, so that the lookups can truly run at the same time.
			kthread_bind(k[i], (unsigned int)i);
		}
		for (int i = 0; i < 4; i++)
			wake_up_process(k[i]);
		// The test shares a CPU with one of the racers and has to give it up while waiting.
		while (r.done.load() < 4)
			schedule();
		for (int i = 0; i < 4; i++) {
			ASSERT_FALSE(IS_ERR(r.got[i]));
			EXPECT_EQ(r.got[i], r.got[0]) << i;
		}
		// Had a losing racer kept a second map or entry, more than the baseline would remain.
		EXPECT_EQ(watch.left(), one) << "one entry and one map stay";
		EXPECT_EQ(syscon_node_to_regmap(r.np), r.got[0]);
	});
}

TEST(Syscon, GatingClockAroundEveryAccess)
{
	run([] {
		tree_up();
		struct regmap *map = syscon_node_to_regmap(node("/syscon@20006000"));
		ASSERT_FALSE(IS_ERR(map)) << PTR_ERR(map);
		// Taken after the lookup, so that enables made while the map is being set up are not
		// counted. The count is used here because these windows are memory-backed and record no
		// events.
		int before = clk_enables.load();
		unsigned int v;
		EXPECT_EQ(regmap_read(map, 0, &v), 0);
		EXPECT_EQ(regmap_write(map, 4, 1), 0);
		EXPECT_EQ(clk_enables.load() - before, 2);
		// Without the clock check, the same node's map gets none.
		struct regmap *plain_map = device_node_to_regmap(node("/ctl@20002000"));
		before = clk_enables.load();
		EXPECT_EQ(regmap_read(plain_map, 0, &v), 0);
		EXPECT_EQ(clk_enables.load(), before);
	});
}

TEST(Syscon, PlatformDriverMapsItsDevice)
{
	run([] {
		tree_up();
		ASSERT_EQ(syscon_init(), 0);
		struct {
			const char *label;
			resource_size_t size;
		} rows[] = { { "ctl-label", 0x100 }, { nullptr, 0x1000 } };
		for (auto &r : rows) {
			struct platform_device *pdev = platform_device_alloc("syscon", PLATFORM_DEVID_AUTO);
			ASSERT_NE(pdev, nullptr);
			struct resource res = {};
			res.start = 0x20007000;
			// The end address is inclusive: a size of 0x100 ends at 0x200070ff.
			res.end = 0x20007000 + r.size - 1;
			res.flags = IORESOURCE_MEM;
			res.name = "syscon";
			ASSERT_EQ(platform_device_add_resources(pdev, &res, 1), 0);
			if (r.label) {
				struct syscon_platform_data pdata = { r.label };
				ASSERT_EQ(platform_device_add_data(pdev, &pdata, sizeof(pdata)), 0);
			}
			ASSERT_EQ(platform_device_add(pdev), 0);
			EXPECT_NE(pdev->dev.driver, nullptr) << "bound by its name";
			// The label given in the platform data is the name the map is found under. The second
			// row has no platform data and looks it up with a null name.
			struct regmap *map = dev_get_regmap(&pdev->dev, r.label);
			ASSERT_NE(map, nullptr);
			// The limit follows the resource's size, not the whole modelled page: 0x100 gives 0xfc
			// and 0x1000 gives 0xffc.
			EXPECT_EQ(regmap_get_max_register(map), (int)r.size - 4);
			EXPECT_EQ(regmap_write(map, (unsigned int)r.size - 4, 0x11223344), 0);
			EXPECT_EQ(regmap_write(map, (unsigned int)r.size, 1), -EIO);
			EXPECT_EQ(regmap_test::hex(windows[7]->window + r.size - 4, 4), "44332211");
			// Both rows claim the same addresses, so the first device is removed before the second
			// is added.
			platform_device_unregister(pdev);
		}
	});
}

} // namespace
