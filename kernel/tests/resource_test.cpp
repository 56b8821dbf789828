/*
 * Checks the resource tree: nested address ranges with inclusive ends, where siblings are kept in
 * address order and do not overlap. Most cases build a small tree on the stack, call one
 * operation, then compare the parent, child and sibling links and the bounds. The IomemTree cases
 * link their ranges into the global iomem_resource instead, because the RAM walks and mapping
 * checks look there, and unlink them afterwards. The last case goes through the boot option parser
 * and searches both global trees for the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ombri/ioport.h>

namespace {

// Builds an unlinked resource; end is the last address inside the range, not the one after it.
struct resource mk(resource_size_t start, resource_size_t end, const char *name = "r", unsigned long flags = IORESOURCE_MEM)
{
	struct resource r = {};
	r.start = start;
	r.end = end;
	r.name = name;
	r.flags = flags;
	return r;
}

// Collects the direct children in list order, so comparing vectors checks both membership and
// sorting.
std::vector<const struct resource *> children(const struct resource *r)
{
	std::vector<const struct resource *> v;
	for (const struct resource *c = r->child; c; c = c->sibling)
		v.push_back(c);
	return v;
}

TEST(Resource, RequestReportsTheConflictOrLinksInOrder)
{
	// b overlaps a in 0x1800-0x1fff, while c starts at 0x2800, right after a's last address
	// 0x27ff, and so fits.
	struct resource root = mk(0, 0xffff, "root"), a = mk(0x1800, 0x27ff), b = mk(0x1000, 0x1fff), c = mk(0x2800, 0x28ff);
	ASSERT_EQ(request_resource_conflict(&root, &a), nullptr);
	EXPECT_EQ(request_resource_conflict(&root, &b), &a);
	EXPECT_EQ(request_resource(&root, &c), 0);
	EXPECT_EQ(children(&root), (std::vector<const struct resource *>{&a, &c}));
	EXPECT_EQ(c.parent, &root);

	// One range ends a single address past the root's 0xffff, the other ends before it starts.
	// Both are reported as conflicts with the root itself, as no child is to blame.
	struct resource outside = mk(0xff00, 0x10000), reversed = mk(0x10, 0x5);
	EXPECT_EQ(request_resource_conflict(&root, &outside), &root);
	EXPECT_EQ(request_resource_conflict(&root, &reversed), &root);
	EXPECT_EQ(request_resource(&root, &outside), -EBUSY);
}

TEST(Resource, InsertAdoptsWhatItCoversAndRefusesPartialOverlap)
{
	struct resource root = mk(0, ~0ULL, "root"), x = mk(0x100, 0x1ff), y = mk(0x300, 0x3ff);
	ASSERT_EQ(request_resource(&root, &x), 0);
	ASSERT_EQ(request_resource(&root, &y), 0);

	// Starts inside x and ends inside y, so it covers neither whole; the first one it meets is
	// reported.
	struct resource partial = mk(0x150, 0x350);
	EXPECT_EQ(insert_resource_conflict(&root, &partial), &x);

	struct resource big = mk(0x0, 0xffff);
	ASSERT_EQ(insert_resource(&root, &big), 0);
	EXPECT_EQ(children(&root), (std::vector<const struct resource *>{&big}));
	EXPECT_EQ(children(&big), (std::vector<const struct resource *>{&x, &y}));
	EXPECT_EQ(x.parent, &big);

	// Inside an existing resource the insertion descends.
	struct resource inner = mk(0x120, 0x12f);
	ASSERT_EQ(insert_resource(&root, &inner), 0);
	EXPECT_EQ(inner.parent, &x);

	// Removing keeps the children, handed to the parent; releasing takes them along.
	ASSERT_EQ(remove_resource(&big), 0);
	EXPECT_EQ(children(&root), (std::vector<const struct resource *>{&x, &y}));
	EXPECT_EQ(x.parent, &root);
	ASSERT_EQ(release_resource(&x), 0);
	EXPECT_EQ(children(&root), (std::vector<const struct resource *>{&y}));
	EXPECT_EQ(x.child, &inner);
	// The first release already unlinked x, so there is no parent list left to find it in.
	EXPECT_EQ(release_resource(&x), -EINVAL);
}

TEST(Resource, ExpandToFitGrowsOverConflicts)
{
	struct resource root = mk(0, 0xffff, "root"), a = mk(0x100, 0x2ff, "a");
	ASSERT_EQ(request_resource(&root, &a), 0);
	// Overlaps a only in 0x200-0x2ff, so neither holds the other. The new range widens to the
	// union, 0x100-0x3ff, and then adopts a.
	struct resource n = mk(0x200, 0x3ff, "n");
	testing::internal::CaptureStderr();
	insert_resource_expand_to_fit(&root, &n);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_EQ(n.start, 0x100u);
	EXPECT_EQ(n.end, 0x3ffu);
	EXPECT_EQ(a.parent, &n);
	EXPECT_NE(out.find("Expanded resource n due to conflict with a"), std::string::npos) << out;
}

TEST(Resource, AdjustKeepsSiblingsAndChildrenIntact)
{
	struct resource root = mk(0, 0xffff), a = mk(0x1000, 0x1fff), b = mk(0x3000, 0x3fff), child = mk(0x3400, 0x34ff);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&b, &child), 0);
	// The rows run in order on the same tree and successful changes stay: a ends at 0x2fff after
	// the first row, which is why b cannot start there in the third.
	struct {
		struct resource *r;
		resource_size_t start, size;
		int want;
	} cases[] = {
		{&a, 0x1000, 0x2000, 0},      // grows into the gap
		{&a, 0x1000, 0x2001, -EBUSY}, // would touch b
		{&b, 0x2fff, 0x1000, -EBUSY}, // would overlap a
		{&b, 0x3500, 0x100, -EBUSY},  // would drop its child
		{&b, 0x3400, 0x100, 0},       // shrinks to exactly its child
		{&b, 0xff00, 0x200, -EBUSY},  // leaves the parent
	};
	for (auto &c : cases) {
		resource_size_t before_start = c.r->start, before_end = c.r->end;
		EXPECT_EQ(adjust_resource(c.r, c.start, c.size), c.want) << std::hex << c.start << "+" << c.size;
		// A refused change must leave the old bounds. An accepted one ends at start + size - 1:
		// 0x1000 + 0x2000 gives 0x2fff, one below b, and one byte more would reach b's 0x3000.
		if (c.want) {
			EXPECT_EQ(c.r->start, before_start);
			EXPECT_EQ(c.r->end, before_end);
		} else {
			EXPECT_EQ(c.r->end, c.start + c.size - 1);
		}
	}
}

TEST(Resource, AllocateFindsTheFirstAlignedGap)
{
	struct resource root = mk(0, 0xffff), a = mk(0x0, 0x0fff), b = mk(0x1800, 0x1fff);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	struct resource n = mk(0, 0);
	// The arguments after the resource are size, lowest and highest address, and alignment. The
	// gap 0x1000-0x17ff between a and b is exactly 0x800 long and aligned to it.
	ASSERT_EQ(allocate_resource(&root, &n, 0x800, 0, 0xffff, 0x800, nullptr, nullptr), 0);
	EXPECT_EQ(n.start, 0x1000u);
	EXPECT_EQ(n.parent, &root);
	struct resource m = mk(0, 0);
	// The search may start at 0x2100, and rounding up to the 0x1000 alignment gives 0x3000.
	ASSERT_EQ(allocate_resource(&root, &m, 0x1000, 0x2100, 0xffff, 0x1000, nullptr, nullptr), 0);
	EXPECT_EQ(m.start, 0x3000u);
	struct resource big = mk(0, 0);
	// The size equals the whole root, part of which is already taken.
	EXPECT_EQ(allocate_resource(&root, &big, 0x10000, 0, 0xffff, 1, nullptr, nullptr), -EBUSY);

	// Growing in place when the space after it is free.
	ASSERT_EQ(allocate_resource(&root, &m, 0x2000, 0x3000, 0xffff, 0x1000, nullptr, nullptr), 0);
	EXPECT_EQ(m.start, 0x3000u);
	EXPECT_EQ(m.end, 0x4fffu);
}

TEST(Resource, BusyRegionsNestAndReleaseExactly)
{
	struct resource root = mk(0, 0xffff, "root"), dev = mk(0x1000, 0x1fff, "dev");
	ASSERT_EQ(request_resource(&root, &dev), 0);
	// dev is not busy, so the request goes down into it and takes its memory type. The region made
	// here is busy, and that is what turns away the overlapping request at 0x1180.
	struct resource *r = __request_region(&root, 0x1100, 0x100, "regs", 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->parent, &dev);
	EXPECT_EQ(r->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
	EXPECT_EQ(__request_region(&root, 0x1180, 0x10, "other", 0), nullptr);

	testing::internal::CaptureStderr();
	// Half of the region matches no entry exactly, so nothing is freed and only a message appears;
	// 0x1100 + 0x80 - 1 is the 0x117f in it.
	__release_region(&root, 0x1100, 0x80);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("Trying to free nonexistent resource <0000000000001100-000000000000117f>"), std::string::npos) << out;
	EXPECT_EQ(children(&dev).size(), 1u);

	__release_region(&root, 0x1100, 0x100);
	EXPECT_TRUE(children(&dev).empty());

	// A muxed range is taken in turns; without sleeping the second requester is refused.
	struct resource ports = mk(0, 0xffff, "ports", IORESOURCE_IO);
	struct resource *m1 = __request_region(&ports, 0x60, 4, "kbd", IORESOURCE_MUXED);
	ASSERT_NE(m1, nullptr);
	EXPECT_EQ(__request_region(&ports, 0x60, 4, "kbd2", IORESOURCE_MUXED), nullptr);
	__release_region(&ports, 0x60, 4);
	struct resource *m2 = __request_region(&ports, 0x60, 4, "kbd2", IORESOURCE_MUXED);
	EXPECT_NE(m2, nullptr);
	__release_region(&ports, 0x60, 4);
}

// Two RAM ranges with a one-page reserved hole between them, and a device far below. The members
// are linked into a global tree, so TearDown must take them out before the fixture is destroyed.
class IomemTree : public ::testing::Test {
protected:
	struct resource ram1 = mk(0x40000000, 0x40ffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	struct resource hole = mk(0x41000000, 0x41000fff, "reserved", IORESOURCE_MEM | IORESOURCE_BUSY);
	struct resource ram2 = mk(0x41001000, 0x41001fff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	struct resource uart = mk(0x09000000, 0x09000fff, "uart", IORESOURCE_MEM);
	void SetUp() override
	{
		for (struct resource *r : {&uart, &ram1, &hole, &ram2})
			ASSERT_EQ(request_resource(&iomem_resource, r), 0);
	}
	void TearDown() override
	{
		for (struct resource *r : {&uart, &ram1, &hole, &ram2})
			release_resource(r);
	}
};

// Records each run of pages as first page and count; returning 0 lets the walk go on.
int collect(unsigned long pfn, unsigned long n, void *arg)
{
	((std::vector<std::pair<unsigned long, unsigned long>> *)arg)->push_back({pfn, n});
	return 0;
}

TEST_F(IomemTree, WalksSystemRam)
{
	std::vector<std::pair<unsigned long, unsigned long>> seen;
	// Pages 0x40fff to 0x4100e are asked for. The answer is cut to the RAM in them: the last page
	// of ram1 and the only page of ram2, with the hole at 0x41000 left out.
	EXPECT_EQ(walk_system_ram_range(0x40fff, 0x10, &seen, collect), 0);
	EXPECT_EQ(seen, (std::vector<std::pair<unsigned long, unsigned long>>{{0x40fff, 1}, {0x41001, 1}}));
	EXPECT_TRUE(page_is_ram(0x40000));
	EXPECT_FALSE(page_is_ram(0x41000));
	EXPECT_FALSE(page_is_ram(0x09000));
	seen.clear();
	// No RAM lies in these pages, so the callback does not run and the walk's initial -1 comes
	// back.
	EXPECT_EQ(walk_system_ram_range(0x10, 4, &seen, collect), -1);
}

TEST_F(IomemTree, RegionIntersectsAndSanityCheck)
{
	EXPECT_EQ(region_intersects(0x40000000, 0x1000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_INTERSECTS);
	// The first page is the end of ram1 and the second is the hole, hence mixed. The two checks
	// after it show that a range of another type and an empty one both count as disjoint.
	EXPECT_EQ(region_intersects(0x40fff000, 0x2000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_MIXED);
	EXPECT_EQ(region_intersects(0x41000000, 0x100, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_DISJOINT);
	EXPECT_EQ(region_intersects(0x80000000, 0x100, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_DISJOINT);

	EXPECT_EQ(iomem_map_sanity_check(0x09000000, 0x1000), 0);
	testing::internal::CaptureStderr();
	// Starts one page before uart and ends with it, so the mapping is only partly inside the
	// resource; the exact fit above passes.
	EXPECT_EQ(iomem_map_sanity_check(0x08fff000, 0x2000), -1);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("resource sanity check: requesting [mem 0x08fff000-0x09000fff], which spans more than uart"),
		  std::string::npos) << out;
	// The lookup matches a start address only, so one byte further in finds nothing.
	EXPECT_EQ(lookup_resource(&iomem_resource, 0x41000000), &hole);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0x41000001), nullptr);
}

TEST(Resource, ReleaseChildResourcesKeepsSizes)
{
	struct resource root = mk(0, 0xffff), a = mk(0x1000, 0x1fff), b = mk(0x1100, 0x11ff);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&a, &b), 0);
	// Works down through all levels: each range is unlinked and moved to start at 0 with its
	// length kept, so 0x1100-0x11ff becomes 0-0xff.
	release_child_resources(&root);
	EXPECT_EQ(root.child, nullptr);
	EXPECT_EQ(a.parent, nullptr);
	EXPECT_EQ(a.start, 0u);
	EXPECT_EQ(a.end, 0xfffu);
	EXPECT_EQ(b.start, 0u);
	EXPECT_EQ(b.end, 0xffu);
	// Without an alignment flag the answer is 0; with IORESOURCE_SIZEALIGN it is the size, 0x1000.
	EXPECT_EQ(resource_alignment(&a), 0u);
	a.flags |= IORESOURCE_SIZEALIGN;
	EXPECT_EQ(resource_alignment(&a), 0x1000u);
}

} // namespace

TEST(ReserveOption, FourRegionsAndAFailedRequestKeepsItsSlot)
{
	// An I/O range, a memory range, a conflicting one that takes no slot, then two more
	// and one past the four slots.
	char opt[] = "0x300,0x20,0x7f000000,0x1000,0x310,0x8,0x400,0x10,0x7f100000,0x100,0x500,0x10";
	// Pairs of start and length. 0x310-0x317 lies inside 0x300-0x31f and is refused, so 0x400 and
	// 0x7f100000 still get the third and fourth slots and 0x500 finds none. Low starts go to the
	// port tree, the 0x7f000000 ones to memory.
	EXPECT_EQ(reserve_setup(opt), 1);
	struct Case {
		struct resource *root;
		resource_size_t at;
		bool reserved;
	} cases[] = {
		{&ioport_resource, 0x300, true},     {&iomem_resource, 0x7f000000, true},
		{&ioport_resource, 0x400, true},     {&iomem_resource, 0x7f100000, true},
		{&ioport_resource, 0x500, false},
	};
	for (const auto &c : cases) {
		struct resource *r = c.root->child;
		// Stops at the top-level range holding the address, or at null, which the check below
		// counts as not reserved.
		while (r && !(r->start <= c.at && c.at <= r->end))
			r = r->sibling;
		EXPECT_EQ(r != nullptr && std::string(r->name) == "reserved" && (r->flags & IORESOURCE_BUSY), c.reserved)
			<< std::hex << c.at;
	}
}
