// A small reader of the BPF objects clang writes: the program section with the functions
// of .text appended behind it, a map for each map definition, an array map of one value
// for each global-data section (read-only ones filled, marked read-only for programs and
// frozen), and the map references and function calls fixed to point at them.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "verifier_fixture.h"

namespace bpf_object {

struct ehdr {
	unsigned char ident[16];
	u16 type, machine;
	u32 version;
	u64 entry, phoff, shoff;
	u32 flags;
	u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct shdr {
	u32 name, type;
	u64 flags, addr, offset, size;
	u32 link, info;
	u64 addralign, entsize;
};
struct sym {
	u32 name;
	unsigned char info, other;
	u16 shndx;
	u64 value, size;
};
struct rel {
	u64 offset, info;
};
static_assert(sizeof(ehdr) == 64 && sizeof(shdr) == 64 && sizeof(sym) == 24 && sizeof(rel) == 16, "ELF64 records");

constexpr u32 kSymtab = 2, kRel = 9, kNobits = 8;

struct object {
	std::vector<struct bpf_insn> insns;
	std::string error;
};

inline std::vector<unsigned char> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loads path; maps are made through e (the caller's descriptors).
inline object load(verifier_test::env &e, const std::string &path, const char *prog_sec = "prog")
{
	object o;
	std::vector<unsigned char> f = read_file(path);
	if (f.size() < sizeof(ehdr)) {
		o.error = "cannot read " + path;
		return o;
	}
	ehdr eh;
	memcpy(&eh, f.data(), sizeof(eh));
	if (memcmp(eh.ident, "\x7f"
			     "ELF",
		   4) ||
	    eh.machine != 247 || eh.shentsize != sizeof(shdr) || eh.shoff + (u64)eh.shnum * sizeof(shdr) > f.size()) {
		o.error = "not a BPF object";
		return o;
	}
	std::vector<shdr> sh(eh.shnum);
	memcpy(sh.data(), f.data() + eh.shoff, sizeof(shdr) * eh.shnum);
	auto sec_name = [&](u32 i) { return std::string((const char *)f.data() + sh[eh.shstrndx].offset + sh[i].name); };
	int prog = -1, text = -1, maps = -1, symtab = -1;
	for (u32 i = 0; i < eh.shnum; i++) {
		std::string n = sec_name(i);
		if (n == prog_sec)
			prog = (int)i;
		else if (n == ".text")
			text = (int)i;
		else if (n == "maps")
			maps = (int)i;
		if (sh[i].type == kSymtab)
			symtab = (int)i;
	}
	if (prog < 0 || symtab < 0) {
		o.error = "no program section";
		return o;
	}
	auto insns_of = [&](int s) {
		std::vector<struct bpf_insn> v(sh[s].size / 8);
		memcpy(v.data(), f.data() + sh[s].offset, sh[s].size);
		return v;
	};
	o.insns = insns_of(prog);
	u32 prog_len = (u32)o.insns.size();
	if (text >= 0 && sh[text].size) {
		std::vector<struct bpf_insn> t = insns_of(text);
		o.insns.insert(o.insns.end(), t.begin(), t.end());
	}
	std::vector<sym> syms(sh[symtab].size / sizeof(sym));
	memcpy(syms.data(), f.data() + sh[symtab].offset, sh[symtab].size);

	// One map per definition (by its offset in the maps section) and per data section.
	std::vector<std::pair<u64, long>> map_fds;
	std::vector<std::pair<u32, long>> data_fds;
	auto map_for_def = [&](u64 off) {
		for (auto &m : map_fds)
			if (m.first == off)
				return m.second;
		u32 def[5];
		memcpy(def, f.data() + sh[maps].offset + off, sizeof(def));
		long fd = e.map(def[0], def[1], def[2], def[3], def[4]);
		map_fds.push_back({off, fd});
		return fd;
	};
	auto map_for_data = [&](u32 s) {
		for (auto &m : data_fds)
			if (m.first == s)
				return m.second;
		std::string n = sec_name(s);
		bool ro = n.rfind(".rodata", 0) == 0;
		u32 size = (u32)(sh[s].size ? sh[s].size : 1);
		long fd = e.map(BPF_MAP_TYPE_ARRAY, 4, size, 1, ro ? BPF_F_RDONLY_PROG : 0);
		if (sh[s].type != kNobits)
			e.fill(fd, f.data() + sh[s].offset, (u32)sh[s].size);
		if (ro)
			e.freeze(fd);
		data_fds.push_back({s, fd});
		return fd;
	};

	for (u32 r = 0; r < eh.shnum; r++) {
		if (sh[r].type != kRel || (int)sh[r].info != prog)
			continue;
		size_t n = sh[r].size / sizeof(rel);
		for (size_t k = 0; k < n; k++) {
			rel rl;
			memcpy(&rl, f.data() + sh[r].offset + k * sizeof(rel), sizeof(rl));
			u32 idx = (u32)(rl.offset / 8);
			const sym &s = syms[rl.info >> 32];
			struct bpf_insn *insn = &o.insns[idx];
			if (insn->code == (BPF_JMP | BPF_CALL)) {
				// A function of .text: its index behind the program section.
				u32 target = prog_len + (u32)(s.value / 8) + (u32)(insn->imm + 1);
				insn->imm = (s32)(target - idx - 1);
			} else if (insn->code == (BPF_LD | BPF_IMM | BPF_DW)) {
				if ((int)s.shndx == maps) {
					insn->src_reg = BPF_PSEUDO_MAP_FD;
					insn->imm = (s32)map_for_def(s.value);
				} else {
					u32 off = (u32)(s.value + (u32)insn->imm);
					insn->src_reg = BPF_PSEUDO_MAP_VALUE;
					insn->imm = (s32)map_for_data(s.shndx);
					insn[1].imm = (s32)off;
				}
			} else {
				o.error = "relocation at an instruction it cannot apply to";
			}
		}
	}
	return o;
}

} // namespace bpf_object
