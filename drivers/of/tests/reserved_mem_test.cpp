// Reserved regions attached to devices through their "memory-region" lists: the region's
// hooks give the device its memory, errors for entries that name no usable region, and a
// release that undoes the newest attachment only.
#include "of_fixture.h"

#include <ombri/device.h>

#include <string>
#include <utility>
#include <vector>

using namespace of_test;

namespace {

// What the regions' hooks were asked to do, in order: "+region" for an attachment,
// "-region" for a release.
std::vector<std::string> hook_calls;

int attach_init(struct reserved_mem *rmem, struct device *)
{
	hook_calls.push_back(std::string("+") + rmem->name);
	return 0;
}
void attach_release(struct reserved_mem *rmem, struct device *) { hook_calls.push_back(std::string("-") + rmem->name); }
const struct reserved_mem_ops attach_ops = {.device_init = attach_init, .device_release = attach_release};
int attach_pool_setup(struct reserved_mem *rmem)
{
	rmem->ops = &attach_ops;
	return 0;
}

int refuse_init(struct reserved_mem *, struct device *) { return -EBUSY; }
const struct reserved_mem_ops refusing_ops = {.device_init = refuse_init, .device_release = nullptr};
int refusing_pool_setup(struct reserved_mem *rmem)
{
	rmem->ops = &refusing_ops;
	return 0;
}

int refused_setup(struct reserved_mem *) { return -EINVAL; }

RESERVEDMEM_OF_DECLARE(test_attach, "ombri-test,attach-pool", attach_pool_setup);
RESERVEDMEM_OF_DECLARE(test_refused, "ombri-test,refused-setup", refused_setup);
RESERVEDMEM_OF_DECLARE(test_refusing, "ombri-test,refusing-pool", refusing_pool_setup);

class RegionsOfDevices : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_of_state();
		hook_calls.clear();
		blob_ = load_dtb("rmem-devices");
		ASSERT_TRUE(early_init_dt_verify(blob_.data()));
		early_init_dt_scan_nodes();
		early_init_fdt_scan_reserved_mem();
		give_test_ram();
		unflatten_device_tree();
		consumer.init_name = "consumer";
		consumer.of_node = of_find_node_by_path("/consumer");
		ASSERT_NE(consumer.of_node, nullptr);
	}
	void TearDown() override { reset_of_state(); }

	std::vector<char> blob_;
	struct device consumer = {};
};

TEST_F(RegionsOfDevices, EachEntryOfTheList)
{
	struct Case {
		int idx;
		int ret;
		const char *hook; // what the region's hook was asked, if anything
	} cases[] = {
		{0, 0, "+pool@90000000"},
		{1, 0, "+pool@90100000"},
		{2, -EBUSY, nullptr},  // the region's own hook refuses
		{3, -EINVAL, nullptr}, // a region without hooks
		{4, 0, nullptr},       // a disabled region: nothing attached
		{5, -EINVAL, nullptr}, // never recorded (its "reg" is cut short)
		{6, -EINVAL, nullptr}, // not a reserved region at all
		{7, -ENODEV, nullptr}, // past the end of the list
	};
	for (const Case &c : cases) {
		hook_calls.clear();
		log_capture log;
		EXPECT_EQ(of_reserved_mem_device_init_by_idx(&consumer, consumer.of_node, c.idx), c.ret) << c.idx;
		std::vector<std::string> want;
		if (c.hook)
			want.push_back(c.hook);
		EXPECT_EQ(hook_calls, want) << c.idx;
		bool logged = log.text().find("assigned reserved memory node") != std::string::npos;
		EXPECT_EQ(logged, c.hook != nullptr) << c.idx;
		if (c.hook)
			EXPECT_NE(log.text().find(std::string("assigned reserved memory node ") + (c.hook + 1) + "\n"),
				  std::string::npos);
	}
	// Releases undo the newest first, one each; one more finds nothing left.
	hook_calls.clear();
	for (int i = 0; i < 3; i++)
		of_reserved_mem_device_release(&consumer);
	EXPECT_EQ(hook_calls, (std::vector<std::string>{"-pool@90100000", "-pool@90000000"}));
}

TEST_F(RegionsOfDevices, MissingDeviceNodeOrList)
{
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(nullptr, consumer.of_node, 0), -EINVAL);
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&consumer, nullptr, 0), -EINVAL);
	struct device bare = {};
	bare.init_name = "bare";
	bare.of_node = of_find_node_by_path("/bare");
	EXPECT_EQ(of_reserved_mem_device_init(&bare), -ENODEV);
	// The device's own node, entry 0.
	EXPECT_EQ(of_reserved_mem_device_init(&consumer), 0);
	EXPECT_EQ(hook_calls, (std::vector<std::string>{"+pool@90000000"}));
	of_reserved_mem_device_release(&consumer);
}

} // namespace

// A region no hook takes goes back to general use, but never the part of it that another
// region, set up and in use, overlaps: the whole clashing region stays reserved.
TEST_F(RegionsOfDevices, RefusedRegionKeepsWhatItOverlaps)
{
	for (phys_addr_t p : {0x90600000ULL, 0x9060ffffULL, 0x90608000ULL, 0x90617fffULL})
		EXPECT_TRUE(memblock_is_reserved(p)) << std::hex << p;
	EXPECT_FALSE(memblock_is_reserved(0x90700000));
	EXPECT_FALSE(memblock_is_reserved(0x9070ffff));
}
