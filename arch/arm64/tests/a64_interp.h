// The built image's code run instruction by instruction on the host: the image's sections and
// symbols, and a small AArch64 interpreter of the integer, branch and load instructions that
// entry and maintenance routines are made of. Generated code (BPF images) runs on it too:
// its loads and stores reach only the memory regions a test registers, its stack is one of
// them, and a BLR whose target matches a registered helper by its low 48 bits calls that
// helper on the host. What a test cares about beyond that (system
// registers, cache operations, firmware calls) goes to the test's own hook; anything neither
// knows stops the run with an error, so that code can never pass by doing what the
// interpreter does not see.
#pragma once

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace a64 {

inline std::string image_elf(const char *name)
{
	const char *dir = std::getenv("OMBRI_IMAGE_DIR");
	return std::string(dir ? dir : "build/image") + "/" + name;
}
// The test image: the production one drops routines nothing in it calls yet.
inline std::string test_image_elf() { return image_elf("ombri-test.elf"); }

// The image's sections and its code and local symbols.
struct image {
	std::vector<uint8_t> file;
	struct section {
		uint64_t addr, size, offset;
		bool code;
	};
	std::vector<section> sections;
	std::map<std::string, section> named;
	std::map<std::string, uint64_t> symbols;
	// Functions with their sizes, by name.
	struct function {
		uint64_t addr, size;
	};
	std::map<std::string, function> functions;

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
		const char *shnames = (const char *)file.data() + sh[eh.e_shstrndx].sh_offset;
		for (const Elf64_Shdr &s : sh) {
			if (s.sh_type == SHT_PROGBITS && (s.sh_flags & SHF_ALLOC)) {
				section sec = {s.sh_addr, s.sh_size, s.sh_offset, (s.sh_flags & SHF_EXECINSTR) != 0};
				sections.push_back(sec);
				named[shnames + s.sh_name] = sec;
			}
			if (s.sh_type != SHT_SYMTAB)
				continue;
			const char *names = (const char *)file.data() + sh[s.sh_link].sh_offset;
			for (uint64_t off = s.sh_offset; off < s.sh_offset + s.sh_size; off += sizeof(Elf64_Sym)) {
				Elf64_Sym sym;
				memcpy(&sym, file.data() + off, sizeof(sym));
				unsigned type = ELF64_ST_TYPE(sym.st_info);
				if (type == STT_FUNC || type == STT_NOTYPE || type == STT_OBJECT)
					symbols[names + sym.st_name] = sym.st_value;
				if (type == STT_FUNC && sym.st_size)
					functions[names + sym.st_name] = {sym.st_value, sym.st_size};
			}
		}
		return true;
	}
	// len bytes at a of the loaded sections (code only when code is set); false outside them.
	bool read(uint64_t a, void *out, size_t len, bool code = false) const
	{
		for (const section &s : sections)
			if ((!code || s.code) && a >= s.addr && a + len <= s.addr + s.size) {
				memcpy(out, file.data() + s.offset + (a - s.addr), len);
				return true;
			}
		return false;
	}
	// The instruction at a, or false outside the image's code.
	bool fetch(uint64_t a, uint32_t *insn) const { return read(a, insn, 4, true); }
	// Symbols whose names begin with prefix.
	std::map<std::string, uint64_t> with_prefix(const std::string &prefix) const
	{
		std::map<std::string, uint64_t> found;
		for (auto it = symbols.lower_bound(prefix); it != symbols.end() && !it->first.compare(0, prefix.size(), prefix);
		     ++it)
			found.insert(*it);
		return found;
	}
};

struct cpu {
	const image &img;
	uint64_t x[32] = {}; // x[31] reads as zero
	bool n = false, z = false, c = false, v = false;
	// Memory the loads may read, in 8-byte words (a test's model of data the code reads).
	std::map<uint64_t, uint64_t> memory;
	// Patched instructions that replace the image's at their addresses.
	std::map<uint64_t, uint32_t> patched;
	// The test's part: true when it took the instruction; set error to stop the run.
	std::function<bool(uint32_t in, uint64_t pc)> system;
	std::string error;
	// Host memory the code may read and write (and fetch from, where code is set); with any
	// region given, loads and stores go to real memory and stop the run outside them.
	struct region {
		uint64_t base, size;
		bool code;
	};
	std::vector<region> regions;
	// The stack pointer, for code that has a stack (register 31 of the forms that name it).
	bool has_sp = false;
	uint64_t sp = 0;
	// Helpers by the low 48 bits of their address: the call's result goes to x0.
	std::map<uint64_t, std::function<uint64_t(cpu &)>> helpers;
	uint64_t steps_taken = 0;

	explicit cpu(const image &i) : img(i) {}

	uint64_t r(unsigned i, bool sf) const { return i == 31 ? 0 : sf ? x[i] : (uint32_t)x[i]; }
	void w(unsigned i, uint64_t val, bool sf)
	{
		if (i != 31)
			x[i] = sf ? val : (uint32_t)val;
	}
	// Register 31 as the stack pointer.
	uint64_t r_sp(unsigned i) const { return i == 31 ? sp : x[i]; }
	void w_sp(unsigned i, uint64_t val)
	{
		if (i == 31)
			sp = val;
		else
			x[i] = val;
	}
	const region *find(uint64_t a, size_t len, bool code) const
	{
		for (const region &g : regions)
			if ((!code || g.code) && a >= g.base && a + len <= g.base + g.size && a + len >= a)
				return &g;
		return nullptr;
	}
	bool mem_read(uint64_t a, void *out, size_t len)
	{
		if (!find(a, len, false)) {
			char buf[96];
			snprintf(buf, sizeof(buf), "access of %zu bytes at %#llx outside the given regions", len,
				 (unsigned long long)a);
			return fail(buf);
		}
		memcpy(out, (const void *)(uintptr_t)a, len);
		return true;
	}
	bool mem_write(uint64_t a, const void *in, size_t len)
	{
		if (!find(a, len, false)) {
			char buf[96];
			snprintf(buf, sizeof(buf), "store of %zu bytes at %#llx outside the given regions", len,
				 (unsigned long long)a);
			return fail(buf);
		}
		memcpy((void *)(uintptr_t)a, in, len);
		return true;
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

	bool fail(const std::string &why)
	{
		error = why;
		return false;
	}

	// Runs from pc until it reaches stop.
	bool run(uint64_t pc, uint64_t stop)
	{
		for (int steps = 0; pc != stop; steps++) {
			uint32_t in;
			if (steps > 50000000)
				return fail("no end after fifty million instructions");
			auto p = patched.find(pc);
			if (p != patched.end())
				in = p->second;
			else if (find(pc, 4, true))
				memcpy(&in, (const void *)(uintptr_t)pc, 4);
			else if (!img.fetch(pc, &in))
				return fail("jumped outside the image");
			steps_taken++;
			uint64_t next = pc + 4;
			if (!step(in, pc, &next))
				return false;
			pc = next;
		}
		return true;
	}
	// Calls the routine at entry with the arguments until it returns to the caller.
	bool call(uint64_t entry, std::initializer_list<uint64_t> args)
	{
		const uint64_t return_to = 0xdead0000;
		unsigned i = 0;
		for (uint64_t a : args)
			x[i++] = a;
		x[30] = return_to;
		return run(entry, return_to);
	}

	bool load(uint64_t addr, uint64_t *val)
	{
		if (!regions.empty())
			return mem_read(addr, val, 8);
		auto it = memory.find(addr);
		if (it == memory.end()) {
			char buf[64];
			snprintf(buf, sizeof(buf), "load from %#llx, which the test did not give", (unsigned long long)addr);
			return fail(buf);
		}
		*val = it->second;
		return true;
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
			if (!set && (rd == 31 || rn == 31)) {
				if (!has_sp || !sf)
					return fail("stack pointer arithmetic");
				w_sp(rd, add_sub(r_sp(rn), imm, in & (1u << 30), true, false));
			} else {
				w(rd, add_sub(r(rn, sf), imm, in & (1u << 30), sf, set), sf);
			}
		} else if ((in & 0x9f000000) == 0x90000000) {
			// ADRP.
			uint64_t imm = ((in >> 29) & 3) | (((in >> 5) & 0x7ffff) << 2);
			w(rd, (pc & ~0xfffull) + (uint64_t)(sext(imm, 21) << 12), true);
		} else if ((in & 0xffc00000) == 0xf9400000) {
			// LDR (64-bit, unsigned offset).
			uint64_t val;
			if (rn == 31)
				return fail("stack load");
			if (!load(x[rn] + ((in >> 10) & 0xfff) * 8, &val))
				return false;
			w(rd, val, true);
		} else if ((in & 0xffe0fc00) == 0xf8606800) {
			// LDR (64-bit, register offset, no shift).
			uint64_t val;
			if (rn == 31)
				return fail("stack load");
			if (!load(x[rn] + r(rm, true), &val))
				return false;
			w(rd, val, true);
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
		} else if (!regions.empty() && step_generated(in, pc, next)) {
			if (!error.empty())
				return false;
		} else if (in == 0xd65f03c0) {
			*next = x[30];
		} else if (in == 0xd503201f) {
			// NOP.
		} else if (!(system && system(in, pc))) {
			if (!error.empty())
				return false;
			char buf[64];
			snprintf(buf, sizeof(buf), "instruction %08x not interpreted", in);
			return fail(buf);
		}
		return true;
	}

	// The forms generated code adds to the routines': true when in is one of them.
	bool step_generated(uint32_t in, uint64_t pc, uint64_t *next)
	{
		bool sf = in >> 31;
		unsigned rd = in & 31, rn = (in >> 5) & 31, rm = (in >> 16) & 31, ra = (in >> 10) & 31;
		if ((in & 0x7fc00000) == 0x29800000 || (in & 0x7fc00000) == 0x28c00000 ||
		    (in & 0x7fc00000) == 0x29c00000 || (in & 0x7fc00000) == 0x28800000) {
			// STP/LDP (64-bit, pre- and post-index).
			if (!sf)
				return fail("32-bit pair"), true;
			bool load = in & (1u << 22), pre = in & (1u << 24);
			int64_t off = sext((in >> 15) & 0x7f, 7) * 8;
			unsigned rt2 = (in >> 10) & 31;
			uint64_t base = r_sp(rn), addr = pre ? base + off : base;
			uint64_t pair[2];
			if (load) {
				if (!mem_read(addr, pair, 16))
					return true;
				w(rd, pair[0], true);
				w(rt2, pair[1], true);
			} else {
				pair[0] = r(rd, true);
				pair[1] = r(rt2, true);
				if (!mem_write(addr, pair, 16))
					return true;
			}
			w_sp(rn, base + off);
			return true;
		}
		if ((in & 0x7fe00000) == 0x1b000000) {
			// MADD/MSUB (MUL is MADD with xzr).
			uint64_t prod = r(rn, sf) * r(rm, sf);
			uint64_t res = (in & (1u << 15)) ? r(ra, sf) - prod : r(ra, sf) + prod;
			w(rd, res, sf);
			return true;
		}
		if ((in & 0x7fe0fc00) == 0x1ac00800) {
			// UDIV: by zero gives zero.
			uint64_t d = r(rm, sf);
			w(rd, d ? r(rn, sf) / d : 0, sf);
			return true;
		}
		if ((in & 0x7ffff000) == 0x5ac00000 && ((in >> 10) & 3) != 0) {
			// REV16, REV (32-bit: REV w; 64-bit: REV32), REV (64-bit).
			unsigned opc = (in >> 10) & 3;
			uint64_t v = r(rn, sf), res;
			if (opc == 1) {
				res = 0;
				for (int h = 0; h < (sf ? 4 : 2); h++)
					res |= (uint64_t)__builtin_bswap16((uint16_t)(v >> (16 * h))) << (16 * h);
			} else if (opc == 2) {
				res = sf ? ((uint64_t)__builtin_bswap32((uint32_t)(v >> 32)) << 32) | __builtin_bswap32((uint32_t)v)
					 : __builtin_bswap32((uint32_t)v);
			} else {
				if (!sf)
					return fail("unallocated reverse"), true;
				res = __builtin_bswap64(v);
			}
			w(rd, res, sf);
			return true;
		}
		if ((in & 0x7f800000) == 0x13000000) {
			// SBFM (ASR by immediate, sign extensions).
			unsigned immr = (in >> 16) & 63, imms = (in >> 10) & 63, bits = sf ? 64 : 32;
			uint64_t src = r(rn, sf), res;
			if (imms >= immr) {
				unsigned width = imms - immr + 1;
				res = (uint64_t)sext(src >> immr, width);
			} else {
				unsigned width = imms + 1;
				res = (uint64_t)sext(src, width) << (bits - immr);
			}
			w(rd, res, sf);
			return true;
		}
		if ((in & 0x3f200c00) == 0x38200800 && ((in >> 13) & 7) == 3 && !(in & (1u << 12))) {
			// LDR/STR (register offset, no extension, no shift), every size.
			unsigned size = in >> 30, opc = (in >> 22) & 3;
			uint64_t addr = r_sp(rn) + r(rm, true);
			size_t len = (size_t)1 << size;
			if (opc == 0) {
				uint64_t v = r(rd, true);
				mem_write(addr, &v, len);
			} else if (opc == 1) {
				uint64_t v = 0;
				if (mem_read(addr, &v, len))
					w(rd, v, true);
			} else {
				fail("signed register-offset load");
			}
			return true;
		}
		if ((in & 0x3fa08000) == 0x08000000 || (in & 0x3fa08000) == 0x08400000) {
			// LDXR/STXR (plain). The store always succeeds: nothing else runs in between.
			unsigned size = in >> 30;
			size_t len = (size_t)1 << size;
			if (size < 2)
				return fail("byte exclusive"), true;
			if (in & (1u << 22)) {
				uint64_t v = 0;
				if (mem_read(r_sp(rn), &v, len))
					w(rd, v, true);
			} else {
				uint64_t v = r(rd, true);
				if (mem_write(r_sp(rn), &v, len))
					w(rm, 0, false);
			}
			return true;
		}
		if ((in & 0x3fe0fc1f) == 0x3820001f) {
			// STADD (LDADD into xzr).
			unsigned size = in >> 30;
			size_t len = (size_t)1 << size;
			if (size < 2)
				return fail("byte atomic"), true;
			uint64_t v = 0, add = r(rm, true);
			if (!mem_read(r_sp(rn), &v, len))
				return true;
			v += add;
			mem_write(r_sp(rn), &v, len);
			return true;
		}
		if ((in & 0xfffffc1f) == 0xd61f0000) {
			// BR.
			*next = x[rn];
			return true;
		}
		if ((in & 0xfffffc1f) == 0xd63f0000) {
			// BLR: a registered helper, or generated code.
			uint64_t target = x[rn];
			auto h = helpers.find(target & 0xffffffffffffULL);
			x[30] = pc + 4;
			if (h != helpers.end()) {
				// The helper's view of the call: arguments in x0-x4, clobbering what the
				// procedure-call standard lets a callee clobber.
				x[0] = h->second(*this);
				for (unsigned i = 1; i <= 17; i++)
					x[i] = 0xbad0000000000000ULL | i;
				return true;
			}
			// Generated code called the same way: its address comes with the top bits of a
			// kernel address too.
			uint64_t low = target & 0xffffffffffffULL;
			*next = find(low, 4, true) ? low : target;
			return true;
		}
		return false;
	}
};

} // namespace a64
