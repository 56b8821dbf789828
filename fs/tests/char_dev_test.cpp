// Character-device number regions: the major limit, the minor range, dynamic majors from
// 254 down, overlaps within a major, and a range across a major boundary that is had whole
// or not at all.
#include "vfs_fixture.h"

#include <string>

#include <ombri/char_dev.h>

using namespace vfs_test;

TEST(CharDev, RegionsLimitsAndDynamicMajors)
{
	run_in_task([] {
		std::string log = captured([] { EXPECT_EQ(register_chrdev_region(MKDEV(512u, 0u), 1, "big"), -EINVAL); });
		EXPECT_EQ(count_of(log, "CHRDEV \"big\" major requested (512) is greater than the maximum (511)\n"), 1u)
			<< log;
		EXPECT_EQ(register_chrdev_region(MKDEV(511u, 0u), 1, "last"), 0);
		unregister_chrdev_region(MKDEV(511u, 0u), 1);

		dev_t dev;
		log = captured([&] { EXPECT_EQ(alloc_chrdev_region(&dev, 1, 0x100000, "wide"), -EINVAL); });
		EXPECT_EQ(count_of(log, "CHRDEV \"wide\" minor range requested (1-1048576) is out of range of maximum "
					"range (0-1048575) for a single major\n"),
			  1u)
			<< log;
		EXPECT_EQ(alloc_chrdev_region(&dev, 1, 0xfffff, "widest"), 0);
		EXPECT_EQ(MAJOR(dev), 254u);
		EXPECT_EQ(MINOR(dev), 1u);
		dev_t dev2;
		EXPECT_EQ(alloc_chrdev_region(&dev2, 0, 4, "next"), 0);
		EXPECT_EQ(MAJOR(dev2), 253u);
		unregister_chrdev_region(dev, 0xfffff);
		unregister_chrdev_region(dev2, 4);

		// Within one major: ranges side by side fit, an overlap does not.
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 0u), 64, "a"), 0);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 64u), 64, "b"), 0);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 32u), 64, "c"), -EBUSY);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 127u), 1, "d"), -EBUSY);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 128u), 1, "e"), 0);

		// Across a major boundary: two regions, or none when the second piece is taken.
		EXPECT_EQ(register_chrdev_region(MKDEV(21u, 0u), 1, "taken"), 0);
		EXPECT_EQ(register_chrdev_region(MKDEV(20u, 0xffff0u), 32, "span"), -EBUSY);
		EXPECT_EQ(register_chrdev_region(MKDEV(20u, 0xffff0u), 16, "first"), 0); // the first piece was given back
		unregister_chrdev_region(MKDEV(20u, 0xffff0u), 16);
		unregister_chrdev_region(MKDEV(21u, 0u), 1);
		EXPECT_EQ(register_chrdev_region(MKDEV(20u, 0xffff0u), 32, "span"), 0);
		EXPECT_EQ(register_chrdev_region(MKDEV(21u, 0u), 1, "again"), -EBUSY);
		unregister_chrdev_region(MKDEV(20u, 0xffff0u), 32);
		EXPECT_EQ(register_chrdev_region(MKDEV(21u, 0u), 16, "free"), 0);
		unregister_chrdev_region(MKDEV(21u, 0u), 16);
		for (auto [minor, n] : {std::pair{0u, 64u}, {64u, 64u}, {128u, 1u}})
			unregister_chrdev_region(MKDEV(10u, minor), n);
		EXPECT_EQ(register_chrdev_region(MKDEV(10u, 0u), 256, "all"), 0);
		unregister_chrdev_region(MKDEV(10u, 0u), 256);
	});
}
