// The data-cache range routines of the built image, run instruction by instruction on a small
// AArch64 interpreter that records every "dc" operation and the line it reaches. QEMU keeps
// no caches, so only a record like this can tell which line was cleaned, invalidated, or
// both, and whether a line around the range lost its data.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

std::string image_elf()
{
	const char *dir = std::getenv("OMBRI_IMAGE_DIR");
	// The test image: the production one drops the routines nothing in it calls yet.
	return std::string(dir ? dir : "build/image") + "/ombri-test.elf";
}

// The image's text and its function symbols.
struct image {
	std::vector<uint8_t> file;
	struct section {
		uint64_t addr, size, offset;
	};
	std::vector<section> sections;
	std::map<std::string, uint64_t> symbols;

	bool load(const std::string &path)
	{
		std::ifstream f(path, std::ios::binary);
		file.assign(std::istreambuf_iterator<char>(f), {});
		if (file.size() < sizeof(Elf64_Ehdr))
			return false;
		Elf64_Ehdr eh;
		memcpy(&eh, file.data(), sizeof(eh));
		if (memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_machine != EM_AARCH64)
			return false;
		std::vector<Elf64_Shdr> sh(eh.e_shnum);
		memcpy(sh.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
		for (const Elf64_Shdr &s : sh) {
			if (s.sh_type == SHT_PROGBITS && (s.sh_flags & SHF_EXECINSTR))
				sections.push_back({s.sh_addr, s.sh_size, s.sh_offset});
			if (s.sh_type != SHT_SYMTAB)
				continue;
			const char *names = (const char *)file.data() + sh[s.sh_link].sh_offset;
			for (uint64_t off = s.sh_offset; off < s.sh_offset + s.sh_size; off += sizeof(Elf64_Sym)) {
				Elf64_Sym sym;
				memcpy(&sym, file.data() + off, sizeof(sym));
				if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC || ELF64_ST_TYPE(sym.st_info) == STT_NOTYPE)
					symbols[names + sym.st_name] = sym.st_value;
			}
		}
		return true;
	}
	// The instruction at a, or false outside the image's code.
	bool fetch(uint64_t a, uint32_t *insn) const
	{
		for (const section &s : sections)
			if (a >= s.addr && a + 4 <= s.addr + s.size) {
				memcpy(insn, file.data() + s.offset + (a - s.addr), 4);
				return true;
			}
		return false;
	}
};

struct dc_op {
	std::string op;
	uint64_t addr;
	bool operator==(const dc_op &o) const { return op == o.op && addr == o.addr; }
};
std::ostream &operator<<(std::ostream &os, const dc_op &d) { return os << d.op << "@" << std::hex << d.addr << std::dec; }

// The few A64 instructions the range routines are made of. Anything else stops the run with
// an error, so that a routine can never pass by doing what the interpreter does not see.
struct cpu {
	const image &img;
	uint64_t x[32] = {};	// x[31] reads as zero
	bool n = false, z = false, c = false, v = false;
	uint64_t ctr_el0 = 0;
	uint64_t id_aa64isar1_el1 = 0;
	std::vector<dc_op> ops;
	std::string error;
	int unordered = 0;	// operations since the last barrier

	explicit cpu(const image &i) : img(i) {}

	uint64_t r(unsigned i, bool sf) const { return i == 31 ? 0 : sf ? x[i] : (uint32_t)x[i]; }
	void w(unsigned i, uint64_t val, bool sf)
	{
		if (i != 31)
			x[i] = sf ? val : (uint32_t)val;
	}
	static uint64_t shifted(uint64_t val, unsigned type, unsigned amount, bool sf)
	{
		unsigned bits = sf ? 64 : 32;
		uint64_t mask = sf ? ~0ull : 0xffffffffull;
		val &= mask;
		if (!amount)
			return val;
		switch (type) {
		case 0: return (val << amount) & mask;
		case 1: return val >> amount;
		case 2: return sf ? (uint64_t)((int64_t)val >> amount) : (uint32_t)((int32_t)val >> amount);
		default: return ((val >> amount) | (val << (bits - amount))) & mask;
		}
	}
	uint64_t add_with_flags(uint64_t a, uint64_t b, bool carry, bool sf, bool set)
	{
		uint64_t mask = sf ? ~0ull : 0xffffffffull;
		a &= mask;
		b &= mask;
		unsigned __int128 wide = (unsigned __int128)a + b + carry;
		uint64_t res = (uint64_t)wide & mask;
		if (set) {
			uint64_t sign = sf ? 1ull << 63 : 1ull << 31;
			n = res & sign;
			z = res == 0;
			c = sf ? (wide >> 64) != 0 : (wide >> 32) != 0;
			v = (~(a ^ b) & (a ^ res) & sign) != 0;
		}
		return res;
	}
	uint64_t add_sub(uint64_t a, uint64_t b, bool sub, bool sf, bool set)
	{
		return sub ? add_with_flags(a, ~b, true, sf, set) : add_with_flags(a, b, false, sf, set);
	}
	bool cond(unsigned cc) const
	{
		bool res;
		switch (cc >> 1) {
		case 0: res = z; break;
		case 1: res = c; break;
		case 2: res = n; break;
		case 3: res = v; break;
		case 4: res = c && !z; break;
		case 5: res = n == v; break;
		case 6: res = n == v && !z; break;
		default: res = true; break;
		}
		return (cc & 1) && cc != 15 ? !res : res;
	}
	static int64_t sext(uint64_t val, unsigned bits) { return (int64_t)(val << (64 - bits)) >> (64 - bits); }

	// Calls the routine at entry with the arguments until it returns to the caller.
	bool call(uint64_t entry, std::initializer_list<uint64_t> args)
	{
		const uint64_t return_to = 0xdead0000;
		unsigned i = 0;
		for (uint64_t a : args)
			x[i++] = a;
		x[30] = return_to;
		uint64_t pc = entry;
		for (int steps = 0; pc != return_to; steps++) {
			uint32_t in;
			if (steps > 1000000)
				return fail("no return after a million instructions");
			if (!img.fetch(pc, &in))
				return fail("jumped outside the image");
			uint64_t next = pc + 4;
			if (!step(in, pc, &next))
				return false;
			pc = next;
		}
		return true;
	}
	bool fail(const std::string &why)
	{
		error = why;
		return false;
	}

	bool step(uint32_t in, uint64_t pc, uint64_t *next)
	{
		bool sf = in >> 31;
		unsigned rd = in & 31, rn = (in >> 5) & 31, rm = (in >> 16) & 31;
		if ((in & 0x1f000000) == 0x0b000000 && !(in & (1u << 21))) {
			// ADD/SUB (shifted register), and CMP as SUBS into xzr.
			uint64_t b = shifted(r(rm, sf), (in >> 22) & 3, (in >> 10) & 63, sf);
			w(rd, add_sub(r(rn, sf), b, in & (1u << 30), sf, in & (1u << 29)), sf);
		} else if ((in & 0x1f800000) == 0x11000000) {
			// ADD/SUB (immediate); register 31 is the stack pointer unless flags are set.
			uint64_t imm = ((in >> 10) & 0xfff) << ((in & (1u << 22)) ? 12 : 0);
			bool set = in & (1u << 29);
			if (!set && (rd == 31 || rn == 31))
				return fail("stack pointer arithmetic");
			w(rd, add_sub(r(rn, sf), imm, in & (1u << 30), sf, set), sf);
		} else if ((in & 0x1f000000) == 0x0a000000) {
			// AND, BIC, ORR, ORN, EOR, EON, ANDS (TST), BICS (shifted register).
			uint64_t b = shifted(r(rm, sf), (in >> 22) & 3, (in >> 10) & 63, sf);
			if (in & (1u << 21))
				b = ~b;
			uint64_t a = r(rn, sf), res;
			unsigned opc = (in >> 29) & 3;
			res = opc == 1 ? a | b : opc == 2 ? a ^ b : a & b;
			if (!sf)
				res = (uint32_t)res;
			if (opc == 3) {
				n = res >> (sf ? 63 : 31);
				z = res == 0;
				c = v = false;
			}
			w(rd, res, sf);
		} else if ((in & 0x7f800000) == 0x53000000) {
			// UBFM (UBFX, LSL and LSR by immediate).
			unsigned immr = (in >> 16) & 63, imms = (in >> 10) & 63, bits = sf ? 64 : 32;
			uint64_t src = r(rn, sf), res;
			if (imms >= immr) {
				unsigned width = imms - immr + 1;
				res = (src >> immr) & (width == 64 ? ~0ull : (1ull << width) - 1);
			} else {
				unsigned width = imms + 1;
				res = (src & ((1ull << width) - 1)) << (bits - immr);
			}
			w(rd, res, sf);
		} else if ((in & 0x1f800000) == 0x12800000) {
			// MOVN, MOVZ, MOVK.
			unsigned opc = (in >> 29) & 3, shift = ((in >> 21) & 3) * 16;
			uint64_t imm = (uint64_t)((in >> 5) & 0xffff) << shift;
			if (opc == 0)
				w(rd, ~imm, sf);
			else if (opc == 2)
				w(rd, imm, sf);
			else if (opc == 3)
				w(rd, (r(rd, sf) & ~(0xffffull << shift)) | imm, sf);
			else
				return fail("unallocated move");
		} else if ((in & 0x7fe0f000) == 0x1ac02000) {
			// LSLV, LSRV, ASRV, RORV.
			unsigned amount = r(rm, sf) & (sf ? 63 : 31);
			w(rd, shifted(r(rn, sf), (in >> 10) & 3, amount, sf), sf);
		} else if ((in & 0xff000010) == 0x54000000) {
			if (cond(in & 15))
				*next = pc + sext((in >> 5) & 0x7ffff, 19) * 4;
		} else if ((in & 0xfc000000) == 0x14000000) {
			*next = pc + sext(in & 0x3ffffff, 26) * 4;
		} else if ((in & 0x7e000000) == 0x34000000) {
			// CBZ, CBNZ.
			bool zero = r(rd, sf) == 0;
			if (zero != (bool)(in & (1u << 24)))
				*next = pc + sext((in >> 5) & 0x7ffff, 19) * 4;
		} else if ((in & 0x7e000000) == 0x36000000) {
			// TBZ, TBNZ.
			unsigned bit = ((in >> 31) << 5) | ((in >> 19) & 31);
			bool set = (r(rd, true) >> bit) & 1;
			if (set == (bool)(in & (1u << 24)))
				*next = pc + sext((in >> 5) & 0x3fff, 14) * 4;
		} else if (in == 0xd65f03c0) {
			*next = x[30];
		} else if ((in & 0xffffffe0) == 0xd53b0020) {
			w(rd, ctr_el0, true);	// MRS CTR_EL0
		} else if ((in & 0xffffffe0) == 0xd5380620) {
			w(rd, id_aa64isar1_el1, true);	// MRS ID_AA64ISAR1_EL1
		} else if ((in & 0xfffff0ff) == 0xd503309f || (in & 0xfffff0ff) == 0xd50330bf || in == 0xd5033fdf) {
			unordered = 0;	// DSB, DMB, ISB
		} else if ((in & 0xfff8f000) == 0xd5087000) {
			// DC by address: the operation is named by op1, CRm and op2.
			static const std::map<uint32_t, const char *> names = {
				{0xd5087620, "ivac"}, {0xd50b7e20, "civac"}, {0xd50b7a20, "cvac"},
				{0xd50b7b20, "cvau"}, {0xd50b7c20, "cvap"}, {0xd50b7420, "zva"},
			};
			auto it = names.find(in & ~31u);
			if (it == names.end())
				return fail("unknown cache operation");
			ops.push_back({it->second, r(rd, true)});
			unordered++;
		} else {
			char buf[64];
			snprintf(buf, sizeof(buf), "instruction %08x not interpreted", in);
			return fail(buf);
		}
		return true;
	}
};

class CacheRange : public ::testing::Test {
protected:
	image img;
	void SetUp() override
	{
		if (!img.load(image_elf()))
			FAIL() << "no image at " << image_elf() << " (make builds it)";
	}
	// The operations of one call with lines of the given size (CTR_EL0.DminLine).
	std::vector<dc_op> run(const char *fn, std::initializer_list<uint64_t> args, unsigned line = 64,
			       uint64_t ctr_extra = 0, uint64_t isar1 = 0)
	{
		cpu c(img);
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
	// CTR_EL0.IDC: instruction fetch sees the data cache, nothing to clean.
	EXPECT_EQ(run("__clean_dcache_area_pou", {b + 64, 64}, 64, 1ull << 28), std::vector<dc_op>{});
	// Before a device reads the buffer it is cleaned; before it writes it is flushed; after
	// it wrote, the buffer is invalidated (to device 1, from device 2, both ways 0).
	EXPECT_EQ(run("__dma_map_area", {b, 64, 1}), std::vector<dc_op>({{"cvac", b}}));
	EXPECT_EQ(run("__dma_map_area", {b, 64, 2}), std::vector<dc_op>({{"civac", b}}));
	EXPECT_EQ(run("__dma_map_area", {b, 64, 0}), std::vector<dc_op>({{"cvac", b}}));
	EXPECT_EQ(run("__dma_unmap_area", {b + 8, 120, 2}), std::vector<dc_op>({{"civac", b}, {"ivac", b + 64}}));
	EXPECT_EQ(run("__dma_unmap_area", {b, 64, 0}), std::vector<dc_op>({{"ivac", b}}));
	EXPECT_EQ(run("__dma_unmap_area", {b, 64, 1}), std::vector<dc_op>{});
}

} // namespace
