// Block copies into and out of device memory, on a trapped register model that logs each
// access's offset, width and direction: the device side sees only aligned byte and 8-byte
// accesses, in order, whatever the alignment of the normal-memory side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <asm/io.h>
#include <ombri/string.h>

namespace {

struct access {
	char dir; // 'r' or 'w'
	unsigned long offset;
	unsigned width;
	u64 value;
	bool operator==(const access &o) const
	{
		return dir == o.dir && offset == o.offset && width == o.width && value == o.value;
	}
};

// 64 bytes of device memory, filled with a pattern so that an access the code forgets shows.
struct model {
	struct host_mmio_trap trap = {};
	alignas(64) unsigned char mem[64];
	std::vector<access> log;

	model()
	{
		for (unsigned i = 0; i < sizeof(mem); i++)
			mem[i] = (unsigned char)(0xc0 + i);
		trap.base = mem;
		trap.size = sizeof(mem);
		trap.read = [](struct host_mmio_trap *t, unsigned long off, unsigned width) -> u32 {
			model *m = of(t);
			u32 v = 0;
			memcpy(&v, m->mem + off, width);
			m->log.push_back({'r', off, width, v});
			return v;
		};
		trap.write = [](struct host_mmio_trap *t, unsigned long off, u32 v, unsigned width) {
			model *m = of(t);
			memcpy(m->mem + off, &v, width);
			m->log.push_back({'w', off, width, v});
		};
		trap.read64 = [](struct host_mmio_trap *t, unsigned long off) -> u64 {
			model *m = of(t);
			u64 v;
			memcpy(&v, m->mem + off, 8);
			m->log.push_back({'r', off, 8, v});
			return v;
		};
		trap.write64 = [](struct host_mmio_trap *t, unsigned long off, u64 v) {
			model *m = of(t);
			memcpy(m->mem + off, &v, 8);
			m->log.push_back({'w', off, 8, v});
		};
		host_mmio_trap_add(&trap);
	}
	~model() { host_mmio_trap_remove(&trap); }
	static model *of(struct host_mmio_trap *t) { return reinterpret_cast<model *>(reinterpret_cast<char *>(t) - offsetof(model, trap)); }
	std::vector<unsigned> widths() const
	{
		std::vector<unsigned> w;
		for (const access &a : log)
			w.push_back(a.width);
		return w;
	}
};

const unsigned char kSrc[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
				17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(IoCopy, WidthsFollowTheDeviceAlignment)
{
	struct {
		unsigned long dev_off;
		size_t count;
		std::vector<unsigned> widths;
	} cases[] = {
		{0, 0, {}},
		{7, 3, {1, 1, 1}},
		{0, 20, {8, 8, 1, 1, 1, 1}},
		{3, 17, {1, 1, 1, 1, 1, 8, 1, 1, 1, 1}},
		{1, 7, {1, 1, 1, 1, 1, 1, 1}},
		{0, 8, {8}},
		{0, 7, {1, 1, 1, 1, 1, 1, 1}},
	};
	for (auto &c : cases) {
		model to, from;
		__memcpy_toio(to.mem + c.dev_off, kSrc, c.count);
		EXPECT_EQ(to.widths(), c.widths) << "to " << c.dev_off << "+" << c.count;
		for (const access &a : to.log)
			EXPECT_EQ(a.dir, 'w');
		EXPECT_EQ(memcmp(to.mem + c.dev_off, kSrc, c.count), 0);
		EXPECT_EQ(to.mem[c.dev_off + c.count], (unsigned char)(0xc0 + c.dev_off + c.count)) << "nothing past the end";

		unsigned char out[32];
		memset(out, 0xee, sizeof(out));
		__memcpy_fromio(out, from.mem + c.dev_off, c.count);
		EXPECT_EQ(from.widths(), c.widths) << "from " << c.dev_off << "+" << c.count;
		for (const access &a : from.log)
			EXPECT_EQ(a.dir, 'r');
		EXPECT_EQ(memcmp(out, from.mem + c.dev_off, c.count), 0);
		EXPECT_EQ(out[c.count], 0xee);
	}
}

// 17 bytes from device offset 3: five bytes, one word, four bytes, at these offsets.
TEST(IoCopy, AccessOrderFromAnUnalignedStart)
{
	model m;
	unsigned char out[17];
	__memcpy_fromio(out, m.mem + 3, 17);
	std::vector<unsigned long> offsets;
	for (const access &a : m.log)
		offsets.push_back(a.offset);
	EXPECT_EQ(offsets, (std::vector<unsigned long>{3, 4, 5, 6, 7, 8, 16, 17, 18, 19}));
}

TEST(IoCopy, MemsetRepeatsTheByte)
{
	model m;
	__memset_io(m.mem + 5, 0xA5, 20);
	ASSERT_EQ(m.widths(), (std::vector<unsigned>{1, 1, 1, 8, 8, 1}));
	for (const access &a : m.log)
		EXPECT_EQ(a.value, a.width == 8 ? 0xA5A5A5A5A5A5A5A5ull : 0xA5ull);
	EXPECT_EQ(m.mem[4], 0xc4);
	EXPECT_EQ(m.mem[25], 0xd9);
	model none;
	__memset_io(none.mem, 0xA5, 0);
	EXPECT_TRUE(none.log.empty());
}

// The normal-memory side's alignment changes nothing the device sees.
TEST(IoCopy, UnalignedNormalMemorySide)
{
	alignas(8) unsigned char buf[40];
	memcpy(buf + 1, kSrc, 20);
	model aligned, odd;
	__memcpy_toio(aligned.mem, kSrc, 20);
	__memcpy_toio(odd.mem, buf + 1, 20);
	EXPECT_EQ(aligned.log, odd.log);
	unsigned char back[24];
	__memcpy_fromio(back + 3, odd.mem, 20);
	EXPECT_EQ(memcmp(back + 3, kSrc, 20), 0);
}

} // namespace
