// The boot-time split reservation: the range is reserved around the children already there.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <ombri/ioport.h>
#include <ombri/slab.h>

namespace {

struct resource mk(resource_size_t start, resource_size_t end, const char *name)
{
	struct resource r = {};
	r.start = start;
	r.end = end;
	r.name = name;
	r.flags = IORESOURCE_MEM;
	return r;
}

// Lists the direct children in sibling order, with hex bounds and a space after each entry, which
// is why the expected strings end in a space.
std::string layout(const struct resource *root)
{
	std::string s;
	for (const struct resource *c = root->child; c; c = c->sibling) {
		std::ostringstream o;
		o << c->name << "[" << std::hex << c->start << "-" << c->end << "] ";
		s += o.str();
	}
	return s;
}

void free_reserved(struct resource *root)
{
	// The sibling is fetched before the node is unlinked and freed. Only nodes named "reserved"
	// were allocated by the call under test; code and data live on the test's stack and must not
	// reach kfree.
	for (struct resource *c = root->child, *next; c; c = next) {
		next = c->sibling;
		if (std::string(c->name) == "reserved") {
			release_resource(c);
			kfree(c);
		}
	}
}

TEST(ReserveRegionWithSplit, FillsTheGapsBetweenChildren)
{
	struct resource ram = mk(0x1000, 0xffff, "ram");
	struct resource code = mk(0x3000, 0x3fff, "code"), data = mk(0x5000, 0x5fff, "data");
	ASSERT_EQ(request_resource(&ram, &code), 0);
	ASSERT_EQ(request_resource(&ram, &data), 0);

	// Each row starts from code and data alone. An end inside a child cuts the piece before it:
	// 4000-5800 ends within data (5000-5fff), so only 4000-4fff is reserved. A range wholly inside
	// a child adds nothing.
	const struct {
		resource_size_t start, end;
		const char *expect;
	} cases[] = {
		{0x2000, 0x6fff, "reserved[2000-2fff] code[3000-3fff] reserved[4000-4fff] data[5000-5fff] reserved[6000-6fff] "},
		{0x3000, 0x3fff, "code[3000-3fff] data[5000-5fff] "},
		{0x3800, 0x4fff, "code[3000-3fff] reserved[4000-4fff] data[5000-5fff] "},
		{0x4000, 0x5800, "code[3000-3fff] reserved[4000-4fff] data[5000-5fff] "},
		// Clipped to the parent.
		{0x0, 0x1fff, "reserved[1000-1fff] code[3000-3fff] data[5000-5fff] "},
		{0xf000, 0x1ffff, "code[3000-3fff] data[5000-5fff] reserved[f000-ffff] "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.expect);
		reserve_region_with_split(&ram, c.start, c.end, "reserved");
		EXPECT_EQ(layout(&ram), c.expect);
		free_reserved(&ram);
	}
}

} // namespace
