// The data-cache range routines of the built image, run instruction by instruction on a small
// AArch64 interpreter that records every "dc" operation and the line it reaches. QEMU keeps
// no caches, so only a record like this can tell which line was cleaned, invalidated, or
// both, and whether a line around the range lost its data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "../../tests/a64_interp.h"

#include <asm/alternative.h>
#include <asm/cpufeature.h>

namespace {

struct dc_op {
	std::string op;
	uint64_t addr;
	bool operator==(const dc_op &o) const { return op == o.op && addr == o.addr; }
};
std::ostream &operator<<(std::ostream &os, const dc_op &d) { return os << d.op << "@" << std::hex << d.addr << std::dec; }

// The range routines' own instructions: the two ID registers they read, the barriers, and
// the cache operations, recorded with the number still unordered by a barrier.
struct dc_cpu : a64::cpu {
	uint64_t ctr_el0 = 0;
	uint64_t id_aa64isar1_el1 = 0;
	std::vector<dc_op> ops;
	int unordered = 0; // operations since the last barrier
	// Every cache operation and barrier in order: "cvau", "ivau", "dsb ish", "isb", ...
	std::vector<std::string> trace;

	explicit dc_cpu(const a64::image &i) : a64::cpu(i)
	{
		system = [this](uint32_t in, uint64_t) { return take(in); };
	}
	bool take(uint32_t in)
	{
		unsigned rd = in & 31;
		if ((in & 0xffffffe0) == 0xd53b0020) {
			w(rd, ctr_el0, true); // MRS CTR_EL0
		} else if ((in & 0xffffffe0) == 0xd5380620) {
			w(rd, id_aa64isar1_el1, true); // MRS ID_AA64ISAR1_EL1
		} else if ((in & 0xfffff0ff) == 0xd503309f || (in & 0xfffff0ff) == 0xd50330bf || in == 0xd5033fdf) {
			unordered = 0; // DSB, DMB, ISB
			static const std::map<uint32_t, const char *> barriers = {
				{0xd5033b9f, "dsb ish"}, {0xd5033a9f, "dsb ishst"}, {0xd5033f9f, "dsb sy"},
				{0xd5033fdf, "isb"},
			};
			auto b = barriers.find(in);
			trace.push_back(b == barriers.end() ? "barrier" : b->second);
		} else if ((in & 0xfff8f000) == 0xd5087000) {
			// DC by address: the operation is named by op1, CRm and op2.
			static const std::map<uint32_t, const char *> names = {
				{0xd5087620, "ivac"}, {0xd50b7e20, "civac"}, {0xd50b7a20, "cvac"},
				{0xd50b7b20, "cvau"}, {0xd50b7c20, "cvap"}, {0xd50b7420, "zva"},
				{0xd50b7520, "ivau"},
			};
			auto it = names.find(in & ~31u);
			if (it == names.end())
				return fail("unknown cache operation");
			ops.push_back({it->second, r(rd, true)});
			trace.push_back(it->second);
			unordered++;
		} else {
			return false;
		}
		return true;
	}
};

class CacheRange : public ::testing::Test {
protected:
	a64::image img;
	void SetUp() override
	{
		if (!img.load(a64::test_image_elf()))
			FAIL() << "no image at " << a64::test_image_elf() << " (make builds it)";
	}
	// The routines' text as the real patcher leaves it once the CPUs have `caps`: the records
	// whose sites lie in the cache routines are patched on a copy laid out as the image is
	// (so that branches and page addresses move as they do there), records first.
	std::map<uint64_t, uint32_t> patched_for(std::initializer_list<unsigned> caps)
	{
		std::map<uint64_t, uint32_t> out;
		uint64_t lo = img.symbols["__flush_dcache_area"], hi = img.symbols["flush_cache_all"];
		uint64_t begin = img.symbols["__alt_instructions"], stop = img.symbols["__alt_instructions_end"];
		EXPECT_TRUE(lo && hi > lo && begin && stop > begin);
		std::vector<struct alt_instr> recs;
		std::vector<uint64_t> at;
		uint64_t first = ~0ull, last = 0;
		for (uint64_t a = begin; a + sizeof(struct alt_instr) <= stop; a += sizeof(struct alt_instr)) {
			struct alt_instr rec;
			EXPECT_TRUE(img.read(a, &rec, sizeof(rec)));
			uint64_t site = a + rec.orig_offset, repl = a + 4 + rec.alt_offset;
			if (site < lo || site >= hi || rec.cpufeature == ARM64_CB_PATCH)
				continue;
			recs.push_back(rec);
			at.push_back(a);
			first = std::min({first, site, repl});
			last = std::max({last, site + rec.orig_len, repl + rec.alt_len});
		}
		if (recs.empty())
			return out;
		first &= ~0xfffull;
		size_t head = (recs.size() * sizeof(struct alt_instr) + 0xfff) & ~0xfffull;
		std::vector<uint8_t> raw(head + (last - first) + 0x2000);
		uint8_t *buf = (uint8_t *)(((uintptr_t)raw.data() + 0xfff) & ~(uintptr_t)0xfff);
		auto host = [&](uint64_t a) { return buf + head + (a - first); };
		struct alt_instr *copies = (struct alt_instr *)buf;
		for (size_t i = 0; i < recs.size(); i++) {
			uint64_t site = at[i] + recs[i].orig_offset, repl = at[i] + 4 + recs[i].alt_offset;
			EXPECT_TRUE(img.read(site, host(site), recs[i].orig_len));
			EXPECT_TRUE(img.read(repl, host(repl), recs[i].alt_len));
			copies[i] = recs[i];
			copies[i].orig_offset = (s32)((intptr_t)host(site) - (intptr_t)&copies[i].orig_offset);
			copies[i].alt_offset = (s32)((intptr_t)host(repl) - (intptr_t)&copies[i].alt_offset);
		}
		unsigned long present = 0, all = ~0UL >> (64 - ARM64_NCAPS);
		for (unsigned c : caps)
			present |= 1UL << c;
		struct alt_range r = {copies, copies + recs.size()};
		alt_apply_region(&r, true, &all, &present);
		for (size_t i = 0; i < recs.size(); i++) {
			uint64_t site = at[i] + recs[i].orig_offset;
			for (unsigned k = 0; k < recs[i].orig_len / 4u; k++)
				std::copy_n(host(site) + 4 * k, 4, (uint8_t *)&out[site + 4 * k]);
		}
		return out;
	}
	// One call on a CPU whose capabilities are `caps`, for the trace of its operations.
	std::vector<std::string> trace(const char *fn, std::initializer_list<uint64_t> args, uint64_t ctr,
				       std::initializer_list<unsigned> caps, uint64_t sanitised_ctr = 0)
	{
		dc_cpu c(img);
		c.ctr_el0 = ctr;
		c.patched = patched_for(caps);
		c.memory[img.symbols["arm64_ftr_reg_ctrel0"] + 24] = sanitised_ctr;
		EXPECT_TRUE(c.call(img.symbols[fn], args)) << fn << ": " << c.error;
		EXPECT_EQ(c.unordered, 0) << fn << " returns before its operations are complete";
		return c.trace;
	}
	// The operations of one call with lines of the given size (CTR_EL0.DminLine).
	std::vector<dc_op> run(const char *fn, std::initializer_list<uint64_t> args, unsigned line = 64,
			       uint64_t ctr_extra = 0, uint64_t isar1 = 0)
	{
		dc_cpu c(img);
		c.ctr_el0 = ((uint64_t)__builtin_ctz(line / 4) << 16) | ctr_extra;
		c.id_aa64isar1_el1 = isar1;
		auto sym = img.symbols.find(fn);
		EXPECT_NE(sym, img.symbols.end()) << fn;
		if (sym == img.symbols.end())
			return {};
		EXPECT_TRUE(c.call(sym->second, args)) << fn << ": " << c.error;
		EXPECT_EQ(c.unordered, 0) << fn << " returns before its operations are complete";
		return c.ops;
	}
};

constexpr uint64_t kBuf = 0xffffff8000100000ull;	// a line-aligned linear-map address

// Invalidation throws away what the cache holds. A line only partly inside the range also
// holds data of its neighbours, so it is cleaned first (civac); a line wholly inside is
// invalidated only (ivac). Every line of the range is reached once, none outside it; a range
// inside one line with both ends partial has that line cleaned for each end.
TEST_F(CacheRange, InvalidateCleansThePartialLinesAtEachEnd)
{
	struct row {
		uint64_t start, len;
		unsigned line;
		std::vector<dc_op> ops;
		int times = 1;
	};
	const uint64_t b = kBuf;
	const row rows[] = {
		// Both ends aligned: whole lines only.
		{0, 256, 64, {{"ivac", b}, {"ivac", b + 64}, {"ivac", b + 128}, {"ivac", b + 192}}},
		// Partial first line, partial last line, whole lines between.
		{69, 250, 64, {{"civac", b + 256}, {"civac", b + 64}, {"ivac", b + 128}, {"ivac", b + 192}}},
		// Only the first line partial: the end falls on a line boundary.
		{1, 127, 64, {{"civac", b}, {"ivac", b + 64}}},
		// Only the last line partial.
		{0, 65, 64, {{"civac", b + 64}, {"ivac", b}}},
		// One byte short of and one byte past a whole line.
		{0, 63, 64, {{"civac", b}}},
		{64, 65, 64, {{"civac", b + 128}, {"ivac", b + 64}}},
		// Inside one line, both ends partial.
		{5, 10, 64, {{"civac", b}, {"civac", b}}, 2},
		// Nothing to do for an empty range on a line boundary.
		{64, 0, 64, {}},
		// The line size comes from CTR_EL0.
		{5, 250, 128, {{"civac", b + 128}, {"civac", b}}},
		{0, 256, 128, {{"ivac", b}, {"ivac", b + 128}}},
	};
	for (const row &r : rows) {
		std::vector<dc_op> ops = run("__inval_dcache_area", {b + r.start, r.len}, r.line);
		EXPECT_EQ(ops, r.ops) << "start +" << r.start << " len " << r.len << " line " << r.line;
		// Whatever the order: every line the range touches, once.
		std::map<uint64_t, int> seen;
		for (const dc_op &o : ops)
			seen[o.addr]++;
		uint64_t first = (b + r.start) & ~(uint64_t)(r.line - 1);
		uint64_t end = b + r.start + r.len;
		EXPECT_EQ(seen.size(), (end - first + r.line - 1) / r.line) << "start +" << r.start;
		for (auto [addr, n] : seen) {
			EXPECT_EQ(n, r.times) << std::hex << addr;
			EXPECT_TRUE(addr >= first && addr < end) << std::hex << addr;
		}
	}
}

// The clean and flush routines reach every line of the range once with their own operation.
TEST_F(CacheRange, CleanAndFlushReachEveryLineOnce)
{
	const uint64_t b = kBuf;
	std::vector<dc_op> flush = {{"civac", b}, {"civac", b + 64}, {"civac", b + 128}};
	EXPECT_EQ(run("__flush_dcache_area", {b + 3, 150}), flush);
	EXPECT_EQ(run("__dma_flush_area", {b + 3, 150}), flush);
	std::vector<dc_op> clean = {{"cvac", b}, {"cvac", b + 64}};
	EXPECT_EQ(run("__clean_dcache_area_poc", {b + 1, 127}), clean);
	// Without DC CVAP the persistence clean is the coherency clean.
	EXPECT_EQ(run("__clean_dcache_area_pop", {b + 1, 127}), clean);
	EXPECT_EQ(run("__clean_dcache_area_pop", {b + 1, 127}, 64, 0, 1),
		  std::vector<dc_op>({{"cvap", b}, {"cvap", b + 64}}));
	EXPECT_EQ(run("__clean_dcache_area_pou", {b + 64, 64}), std::vector<dc_op>({{"cvau", b + 64}}));
	// Before a device reads the buffer it is cleaned; before it writes it is flushed; after
	// it wrote, the buffer is invalidated (to device 1, from device 2, both ways 0).
	EXPECT_EQ(run("__dma_map_area", {b, 64, 1}), std::vector<dc_op>({{"cvac", b}}));
	EXPECT_EQ(run("__dma_map_area", {b, 64, 2}), std::vector<dc_op>({{"civac", b}}));
	EXPECT_EQ(run("__dma_map_area", {b, 64, 0}), std::vector<dc_op>({{"cvac", b}}));
	EXPECT_EQ(run("__dma_unmap_area", {b + 8, 120, 2}), std::vector<dc_op>({{"civac", b}, {"ivac", b + 64}}));
	EXPECT_EQ(run("__dma_unmap_area", {b, 64, 0}), std::vector<dc_op>({{"ivac", b}}));
	EXPECT_EQ(run("__dma_unmap_area", {b, 64, 1}), std::vector<dc_op>{});
}

// Code written for instruction fetch: whether the data is cleaned and the instruction cache
// invalidated is the system's answer (the capabilities every CPU shares), never the running
// CPU's own CTR_EL0, which on a phone whose clusters differ may claim what another core
// lacks; and the stores are complete (a DSB) before the invalidation or the refetch either
// way. Lines of 64 bytes (CTR_EL0 DminLine and IminLine 4); IDC is bit 28, DIC bit 29.
TEST_F(CacheRange, CodeCoherenceFollowsTheSystemsCapabilities)
{
	const uint64_t b = kBuf;
	const uint64_t ctr64 = 0x00040004, idc = 1ull << 28, dic = 1ull << 29;
	using T = std::vector<std::string>;
	struct row {
		const char *what;
		uint64_t ctr;
		std::vector<unsigned> caps;
		T flush, pou;
	};
	const row rows[] = {
		{"neither", ctr64, {}, {"cvau", "cvau", "dsb ish", "ivau", "ivau", "dsb ish", "isb"}, {"cvau", "cvau", "dsb ish"}},
		// This CPU has IDC and DIC, the system not: the clean and the invalidation stay.
		{"this CPU only", ctr64 | idc | dic, {}, {"cvau", "cvau", "dsb ish", "ivau", "ivau", "dsb ish", "isb"},
		 {"cvau", "cvau", "dsb ish"}},
		{"IDC", ctr64 | idc, {ARM64_HAS_CACHE_IDC}, {"dsb ish", "ivau", "ivau", "dsb ish", "isb"}, {"dsb ishst"}},
		{"DIC", ctr64 | dic, {ARM64_HAS_CACHE_DIC}, {"cvau", "cvau", "dsb ish", "isb"}, {"cvau", "cvau", "dsb ish"}},
		{"both", ctr64 | idc | dic, {ARM64_HAS_CACHE_IDC, ARM64_HAS_CACHE_DIC}, {"dsb ish", "isb"}, {"dsb ishst"}},
	};
	for (const row &r : rows) {
		std::vector<std::string> flush, pou;
		if (r.caps.size() == 2) {
			flush = trace("__flush_icache_range", {b + 8, b + 100}, r.ctr, {r.caps[0], r.caps[1]});
			pou = trace("__clean_dcache_area_pou", {b + 8, 92}, r.ctr, {r.caps[0], r.caps[1]});
		} else if (r.caps.size() == 1) {
			flush = trace("__flush_icache_range", {b + 8, b + 100}, r.ctr, {r.caps[0]});
			pou = trace("__clean_dcache_area_pou", {b + 8, 92}, r.ctr, {r.caps[0]});
		} else {
			flush = trace("__flush_icache_range", {b + 8, b + 100}, r.ctr, {});
			pou = trace("__clean_dcache_area_pou", {b + 8, 92}, r.ctr, {});
		}
		EXPECT_EQ(flush, r.flush) << r.what;
		EXPECT_EQ(pou, r.pou) << r.what;
	}
}

// Where the CPUs' cache types differ, the line size is the system-wide one (the smallest
// line of any CPU), not the running CPU's: stepping by this CPU's 128-byte lines would miss
// every other 64-byte line of a CPU beside it.
TEST_F(CacheRange, MismatchedCacheTypesStepByTheSystemsLine)
{
	const uint64_t b = kBuf;
	const uint64_t local128 = 0x00050005, sys64 = 0x00040004;
	using T = std::vector<std::string>;
	EXPECT_EQ(trace("__flush_dcache_area", {b, 256}, local128, {}, sys64), T({"civac", "civac", "dsb sy"}));
	EXPECT_EQ(trace("__flush_dcache_area", {b, 256}, local128, {ARM64_MISMATCHED_CACHE_TYPE}, sys64),
		  T({"civac", "civac", "civac", "civac", "dsb sy"}));
	EXPECT_EQ(trace("__flush_icache_range", {b, b + 128}, local128, {ARM64_MISMATCHED_CACHE_TYPE}, sys64),
		  T({"cvau", "cvau", "dsb ish", "ivau", "ivau", "dsb ish", "isb"}));
}

} // namespace
