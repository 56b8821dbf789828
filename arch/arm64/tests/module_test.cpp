// The module relocator and its veneers over a module of the test's own: sections in
// page-aligned buffers at known page offsets, symbols at chosen distances. The expected
// instructions are decoded here by hand from the architecture's encodings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"
#include <asm/cpufeature.h>
#include <asm/module.h>
#include <ombri/errno.h>
#include <ombri/module.h>
#include <ombri/moduleloader.h>
#include <ombri/string.h>

namespace {

constexpr u32 BR_X16 = 0xd61f0200;
constexpr u32 BL = 0x94000000, B = 0x14000000;
constexpr u32 ADRP_X3 = 0x90000003, ADR_X3 = 0x10000003;
constexpr u64 MiB = 1 << 20;

s64 sext(u64 v, int bits) { return (s64)(v << (64 - bits)) >> (64 - bits); }
s64 branch_offset(u32 insn) { return sext(insn & 0x3ffffff, 26) * 4; }
s64 adr_imm(u32 insn) { return sext((u64)((insn >> 5) & 0x7ffff) << 2 | ((insn >> 29) & 3), 21); }
u64 page(u64 a) { return a & ~0xfffULL; }
// Where an ADRP at pc points.
u64 adrp_target(u32 insn, u64 pc) { return page(pc) + (u64)(adr_imm(insn) * 4096); }

enum : unsigned { S_NULL, S_TEXT, S_PLT, S_INIT_PLT, S_SYMTAB, S_RELA, S_INIT_TEXT, S_RELA_INIT, S_ALT, S_COUNT };
const char secstrings[] = "\0.text\0.plt\0.init.plt\0.symtab\0.rela.text\0.init.text\0.rela.init.text\0.altinstructions";
const unsigned name_of[S_COUNT] = {0, 1, 7, 12, 22, 30, 41, 52, 68};

// A module's sections: text on two pages, PLT sections with room for a guard after them.
struct object {
	alignas(4096) u32 text[2048];
	alignas(4096) u32 init_text[1024];
	alignas(4096) u8 plt[3 * 4096];
	alignas(4096) u8 init_plt[4096];
	Elf64_Sym syms[4] = {};
	std::vector<Elf64_Rela> rela, rela_init;
	Elf64_Shdr sh[S_COUNT] = {};
	Elf64_Ehdr eh = {};
	struct module mod = {};

	object()
	{
		memset(text, 0, sizeof(text));
		memset(plt, 0xa5, sizeof(plt));
		memset(init_plt, 0xa5, sizeof(init_plt));
		memcpy(mod.name, "ombri_test", sizeof("ombri_test"));
		mod.core_layout = {text, sizeof(text), sizeof(text), sizeof(text), sizeof(text)};
		mod.init_layout = {init_text, sizeof(init_text), sizeof(init_text), sizeof(init_text), sizeof(init_text)};
		eh.e_shnum = S_COUNT;
		for (unsigned i = 0; i < S_COUNT; i++)
			sh[i].sh_name = name_of[i];
		section(S_TEXT, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text, sizeof(text));
		section(S_INIT_TEXT, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, init_text, sizeof(init_text));
		section(S_PLT, SHT_PROGBITS, 0, plt, 0);
		section(S_INIT_PLT, SHT_PROGBITS, 0, init_plt, 0);
		section(S_SYMTAB, SHT_SYMTAB, 0, syms, sizeof(syms));
		sh[S_RELA].sh_type = sh[S_RELA_INIT].sh_type = SHT_RELA;
		sh[S_RELA].sh_info = S_TEXT;
		sh[S_RELA_INIT].sh_info = S_INIT_TEXT;
		// Symbol 1: an import (resolved to a chosen value); 2: a function of the module's text.
		syms[2].st_shndx = S_TEXT;
		syms[3].st_shndx = S_TEXT;
	}
	void section(unsigned i, u32 type, u64 flags, void *at, u64 size)
	{
		sh[i].sh_type = type;
		sh[i].sh_flags = flags;
		sh[i].sh_addr = (u64)at;
		sh[i].sh_size = size;
		sh[i].sh_addralign = 4;
	}
	void add(std::vector<Elf64_Rela> &to, u64 off, u32 type, u32 sym, s64 addend = 0)
	{
		to.push_back({off, (u64)sym << 32 | type, addend});
	}
	void reloc(u64 off, u32 type, u32 sym, s64 addend = 0) { add(rela, off, type, sym, addend); }
	void sync()
	{
		sh[S_RELA].sh_addr = (u64)rela.data();
		sh[S_RELA].sh_size = rela.size() * sizeof(Elf64_Rela);
		sh[S_RELA_INIT].sh_addr = (u64)rela_init.data();
		sh[S_RELA_INIT].sh_size = rela_init.size() * sizeof(Elf64_Rela);
	}
	int frob()
	{
		sync();
		return module_frob_arch_sections(&eh, sh, (char *)secstrings, &mod);
	}
	int relocate(unsigned relsec = S_RELA)
	{
		sync();
		return apply_relocate_add(sh, "", S_SYMTAB, relsec, &mod);
	}
	const struct plt_entry *entry(int i) const { return (const struct plt_entry *)sh[S_PLT].sh_addr + i; }
	u64 at(u32 word) const { return (u64)&text[word]; }
};

// Some fixtures are large: made on the heap, one per test.
struct Relocs : testing::Test {
	std::unique_ptr<object> o = std::make_unique<object>();
	void TearDown() override { host_system_caps = 0; }
	std::string log_of(std::function<void()> fn)
	{
		testing::internal::CaptureStderr();
		fn();
		return console_text::without_prefixes(testing::internal::GetCapturedStderr());
	}
};

// An entry's three words reach target through X16.
void expect_plt_to(const struct plt_entry *e, u64 target)
{
	EXPECT_EQ(adrp_target(e->adrp, (u64)&e->adrp), page(target));
	EXPECT_EQ(e->adrp & 0x9f00001f, 0x90000010u) << "ADRP X16";
	EXPECT_EQ(e->add, 0x91000210u | (u32)(target & 0xfff) << 10) << "ADD X16, X16, #lo12";
	EXPECT_EQ(e->br, BR_X16);
}

TEST_F(Relocs, FarCallsGoThroughPltsThatEqualCallsShare)
{
	u64 far = o->at(0) + 200 * MiB;
	o->syms[1].st_value = far;
	o->syms[2].st_value = o->at(64);
	for (int w = 0; w < 4; w++)
		o->text[w] = BL;
	o->reloc(0, R_AARCH64_CALL26, 1);
	o->reloc(4, R_AARCH64_CALL26, 2);     // within the section: never a PLT
	o->reloc(8, R_AARCH64_CALL26, 1);     // the same call: shares the first entry
	o->reloc(12, R_AARCH64_CALL26, 1, 4); // another addend: an entry of its own
	o->init_text[0] = BL;
	o->add(o->rela_init, 0, R_AARCH64_CALL26, 1);
	ASSERT_EQ(o->frob(), 0);
	EXPECT_EQ(o->mod.arch.core.plt_max_entries, 2);
	EXPECT_EQ(o->mod.arch.init.plt_max_entries, 1);
	EXPECT_EQ(o->sh[S_PLT].sh_type, (u32)SHT_NOBITS);
	EXPECT_EQ(o->sh[S_PLT].sh_flags, (u64)(SHF_ALLOC | SHF_EXECINSTR));
	EXPECT_EQ(o->sh[S_PLT].sh_size, 36u) << "one spare entry";
	EXPECT_EQ(o->sh[S_PLT].sh_addralign, 64u);
	EXPECT_EQ(o->sh[S_INIT_PLT].sh_size, 24u);

	ASSERT_EQ(o->relocate(), 0);
	ASSERT_EQ(o->relocate(S_RELA_INIT), 0);
	EXPECT_EQ(o->mod.arch.core.plt_num_entries, 2);
	EXPECT_EQ(o->mod.arch.init.plt_num_entries, 1);
	EXPECT_EQ(o->at(0) + (u64)branch_offset(o->text[0]), (u64)o->entry(0));
	EXPECT_EQ(o->at(2) + (u64)branch_offset(o->text[2]), (u64)o->entry(0));
	EXPECT_EQ(o->at(3) + (u64)branch_offset(o->text[3]), (u64)o->entry(1));
	EXPECT_EQ(branch_offset(o->text[1]), 63 * 4) << "a direct branch to its own section";
	EXPECT_EQ(o->text[1] & 0xfc000000, BL);
	expect_plt_to(o->entry(0), far);
	expect_plt_to(o->entry(1), far + 4);
	// The init text's call uses the init section.
	const auto *init_e = (const struct plt_entry *)o->init_plt;
	EXPECT_EQ((u64)o->init_text + (u64)branch_offset(o->init_text[0]), (u64)init_e);
	expect_plt_to(init_e, far);
}

TEST_F(Relocs, MissingSectionsAreRefused)
{
	std::string log = log_of([&] {
		o->sh[S_INIT_PLT].sh_name = name_of[S_ALT];
		EXPECT_EQ(o->frob(), -ENOEXEC);
		o->sh[S_INIT_PLT].sh_name = name_of[S_INIT_PLT];
		o->sh[S_SYMTAB].sh_type = SHT_PROGBITS;
		EXPECT_EQ(o->frob(), -ENOEXEC);
	});
	EXPECT_NE(log.find("ombri_test: module PLT section(s) missing\n"), std::string::npos) << log;
	EXPECT_NE(log.find("ombri_test: module symtab section missing\n"), std::string::npos) << log;
}

// Each range on both sides of its limit. A PC-relative row's value is the place plus the
// given difference.
struct range_case {
	u32 type;
	u32 insn;
	bool prel;
	s64 value;
	bool fits;
};

const range_case range_cases[] = {
	{R_AARCH64_ABS32, 0, false, 0xffffffff, true},
	{R_AARCH64_ABS32, 0, false, 0x100000000, false},
	{R_AARCH64_ABS32, 0, false, -1, false}, // absolute values are unsigned
	{R_AARCH64_ABS16, 0, false, 0xffff, true},
	{R_AARCH64_ABS16, 0, false, 0x10000, false},
	{R_AARCH64_ABS64, 0, false, -1, true},
	{R_AARCH64_PREL32, 0, true, -8, true}, // differences are signed
	{R_AARCH64_PREL32, 0, true, -0x80000000LL, true},
	{R_AARCH64_PREL32, 0, true, -0x80000001LL, false},
	{R_AARCH64_PREL32, 0, true, 0x7fffffff, true},
	{R_AARCH64_PREL32, 0, true, 0x80000000LL, false},
	{R_AARCH64_PREL16, 0, true, -0x8000, true},
	{R_AARCH64_PREL16, 0, true, -0x8001, false},
	{R_AARCH64_PREL16, 0, true, 0x7fff, true},
	{R_AARCH64_PREL16, 0, true, 0x8000, false},
	{R_AARCH64_PREL64, 0, true, -0x100000000LL, true},
	{R_AARCH64_CONDBR19, 0x54000000, true, 0xffffc, true},
	{R_AARCH64_CONDBR19, 0x54000000, true, 0x100000, false},
	{R_AARCH64_CONDBR19, 0x54000000, true, -0x100000, true},
	{R_AARCH64_CONDBR19, 0x54000000, true, -0x100004, false},
	{R_AARCH64_LD_PREL_LO19, 0x58000000, true, 0x100000, false},
	{R_AARCH64_ADR_PREL_LO21, ADR_X3, true, 0xfffff, true},
	{R_AARCH64_ADR_PREL_LO21, ADR_X3, true, 0x100000, false},
	{R_AARCH64_ADR_PREL_LO21, ADR_X3, true, -0x100000, true},
	{R_AARCH64_TSTBR14, 0x36000000, true, 0x7ffc, true},
	{R_AARCH64_TSTBR14, 0x36000000, true, 0x8000, false},
	{R_AARCH64_TSTBR14, 0x36000000, true, -0x8000, true},
	{R_AARCH64_ADR_PREL_PG_HI21, ADRP_X3, true, 0xfffff000LL, true},
	{R_AARCH64_ADR_PREL_PG_HI21, ADRP_X3, true, 0x100000000LL, false},
	{R_AARCH64_ADR_PREL_PG_HI21, ADRP_X3, true, -0x100000000LL, true},
	{R_AARCH64_ADR_PREL_PG_HI21_NC, ADRP_X3, true, 0x100000000LL, true},
	{R_AARCH64_MOVW_UABS_G0, 0xd2800000, false, 0xffff, true},
	{R_AARCH64_MOVW_UABS_G0, 0xd2800000, false, 0x10000, false},
	{R_AARCH64_MOVW_UABS_G0_NC, 0xf2800000, false, 0x10000, true},
	{R_AARCH64_MOVW_UABS_G1, 0xd2a00000, false, 0xffffffff, true},
	{R_AARCH64_MOVW_UABS_G1, 0xd2a00000, false, 0x100000000, false},
	{R_AARCH64_MOVW_UABS_G2, 0xd2c00000, false, 0x1000000000000, false},
	{R_AARCH64_MOVW_UABS_G3, 0xf2e00000, false, -1, true},
	{R_AARCH64_MOVW_SABS_G0, 0xd2800000, false, -0x10000, true},
	{R_AARCH64_MOVW_SABS_G0, 0xd2800000, false, -0x10001, false},
	{R_AARCH64_MOVW_SABS_G0, 0xd2800000, false, 0x10000, false},
	{R_AARCH64_MOVW_PREL_G0, 0xd2800000, true, -0x10000, true},
	{R_AARCH64_MOVW_PREL_G0, 0xd2800000, true, 0x10000, false},
	{R_AARCH64_MOVW_PREL_G0_NC, 0xf2800000, true, 0x10000, true},
	{R_AARCH64_MOVW_PREL_G3, 0xd2e00000, true, -1, true},
	{R_AARCH64_ADD_ABS_LO12_NC, 0x91000000, false, -1, true},
	{R_AARCH64_LDST64_ABS_LO12_NC, 0xf9400000, false, -1, true},
	// With no PLT room, a branch out of reach is refused.
	{R_AARCH64_JUMP26, B, true, 0x7fffffc, true},
	{R_AARCH64_JUMP26, B, true, 0x8000000, false},
	{R_AARCH64_CALL26, BL, true, -0x8000000, true},
	{R_AARCH64_CALL26, BL, true, -0x8000004, false},
};

TEST_F(Relocs, RangesAreCheckedOnBothSides)
{
	for (const range_case &c : range_cases) {
		o = std::make_unique<object>();
		u64 place = o->at(1024);
		o->text[1024] = c.insn;
		o->syms[1].st_value = c.prel ? place + (u64)c.value : (u64)c.value;
		o->reloc(1024 * 4, c.type, 1);
		o->mod.arch.core.plt_shndx = S_PLT; // an empty section: no branch may need it
		int ret = 0;
		std::string log = log_of([&] { ret = o->relocate(); });
		SCOPED_TRACE("type " + std::to_string(c.type) + " value " + std::to_string(c.value));
		EXPECT_EQ(ret, c.fits ? 0 : -ENOEXEC) << log;
		if (!c.fits && c.type != R_AARCH64_JUMP26 && c.type != R_AARCH64_CALL26)
			EXPECT_NE(log.find("module ombri_test: overflow in relocation type " + std::to_string(c.type) + " val "),
				  std::string::npos)
				<< log;
	}
}

// What a relocation that fits writes.
struct write_case {
	u32 type;
	u32 insn;
	bool prel;
	s64 value;
	u64 want; // the 32-bit word (64 for the two 64-bit types)
};

const write_case write_cases[] = {
	{R_AARCH64_ABS64, 0, false, 0x123456789abcdef0, 0x123456789abcdef0},
	{R_AARCH64_ABS32, 0xa5a5a5a5, false, 0xffffffff, 0xffffffff},
	{R_AARCH64_PREL32, 0, true, -8, 0xfffffff8},
	{R_AARCH64_PREL64, 0, true, -8, 0xfffffffffffffff8},
	{R_AARCH64_ABS16, 0xa5a5a5a5, false, 0x1234, 0xa5a51234},
	// Signed forms: MOVN with the complement below zero, MOVZ from zero up.
	{R_AARCH64_MOVW_SABS_G0, 0xd2800000, false, -0x10000, 0x92800000 | 0xffff << 5},
	{R_AARCH64_MOVW_SABS_G0, 0x92800000, false, 0x1234, 0xd2800000 | 0x1234 << 5},
	{R_AARCH64_MOVW_SABS_G1, 0xd2a00000, false, -0x20000, 0x92a00000 | 0x1 << 5},
	{R_AARCH64_MOVW_PREL_G0, 0xd2800000, true, -1, 0x92800000},
	{R_AARCH64_MOVW_UABS_G1_NC, 0xf2a00000, false, 0x12345678, 0xf2a00000 | 0x1234 << 5},
	{R_AARCH64_MOVW_UABS_G3, 0xf2e00000, false, (s64)0xfedc000000000000, 0xf2e00000 | 0xfedc << 5},
	{R_AARCH64_ADD_ABS_LO12_NC, 0x91000000, false, 0x12345abc, 0x91000000 | 0xabc << 10},
	{R_AARCH64_LDST8_ABS_LO12_NC, 0x39400000, false, 0xfff, 0x39400000 | 0xfff << 10},
	{R_AARCH64_LDST16_ABS_LO12_NC, 0x79400000, false, 0xffe, 0x79400000 | 0x7ff << 10},
	{R_AARCH64_LDST32_ABS_LO12_NC, 0xb9400000, false, 0x1ffc, 0xb9400000 | 0x3ff << 10},
	{R_AARCH64_LDST64_ABS_LO12_NC, 0xf9400000, false, 0x1ff8, 0xf9400000 | 0x1ff << 10},
	{R_AARCH64_LDST128_ABS_LO12_NC, 0x3dc00000, false, 0x1ff0, 0x3dc00000 | 0xff << 10},
	{R_AARCH64_CONDBR19, 0x54000001, true, -4, 0x54000001 | 0x7ffff << 5},
	{R_AARCH64_TSTBR14, 0x36000000, true, 8, 0x36000000 | 2 << 5},
	{R_AARCH64_ADR_PREL_LO21, ADR_X3, true, 5, ADR_X3 | 1 << 29 | 1 << 5},
	{R_AARCH64_CALL26, BL, true, -4, BL | 0x3ffffff},
	{R_AARCH64_NONE, 0x12345678, false, -1, 0x12345678},
};

TEST_F(Relocs, RelocationsWriteTheirFields)
{
	for (const write_case &c : write_cases) {
		o = std::make_unique<object>();
		u64 place = o->at(1024);
		o->text[1024] = c.insn;
		o->text[1025] = 0xa5a5a5a5;
		o->syms[1].st_value = c.prel ? place + (u64)c.value : (u64)c.value;
		o->reloc(1024 * 4, c.type, 1);
		SCOPED_TRACE("type " + std::to_string(c.type));
		ASSERT_EQ(o->relocate(), 0);
		bool wide = c.type == R_AARCH64_ABS64 || c.type == R_AARCH64_PREL64;
		u64 got = wide ? (u64)o->text[1025] << 32 | o->text[1024] : o->text[1024];
		EXPECT_EQ(got, c.want);
		if (!wide)
			EXPECT_EQ(o->text[1025], 0xa5a5a5a5u) << "nothing past the field";
	}
}

TEST_F(Relocs, UnknownTypesAreRefusedByNumber)
{
	for (u32 type : {281u, 294u, 298u, 300u, 1u}) {
		o = std::make_unique<object>();
		o->reloc(0, type, 1);
		int ret = 0;
		std::string log = log_of([&] { ret = o->relocate(); });
		EXPECT_EQ(ret, -ENOEXEC);
		EXPECT_NE(log.find("module ombri_test: unsupported RELA relocation: " + std::to_string(type) + "\n"),
			  std::string::npos)
			<< log;
	}
}

// A relocation's place must lie inside its section and its symbol inside the table: the
// object comes from user space.
TEST_F(Relocs, PlacesAndSymbolsOutsideTheObjectAreRefused)
{
	constexpr u64 end = sizeof(object::text);
	const struct {
		u64 off;
		u32 type;
		u32 sym;
		bool fits;
	} cases[] = {
		{end - 4, R_AARCH64_CALL26, 2, true},	{end - 3, R_AARCH64_CALL26, 2, false},
		{end - 8, R_AARCH64_ABS64, 2, true},	{end - 7, R_AARCH64_ABS64, 2, false},
		{end - 2, R_AARCH64_ABS16, 0, true},	{end - 1, R_AARCH64_ABS16, 0, false},
		{~0ULL - 1, R_AARCH64_ABS16, 0, false}, {0, R_AARCH64_ABS64, 3, true},
		{0, R_AARCH64_ABS64, 4, false}, // one past the last symbol
	};
	for (const auto &c : cases) {
		o = std::make_unique<object>();
		o->syms[2].st_value = o->at(0);
		o->text[end / 4 - 1] = BL;
		o->reloc(c.off, c.type, c.sym);
		int ret = 0;
		std::string log = log_of([&] { ret = o->relocate(); });
		EXPECT_EQ(ret, c.fits ? 0 : -ENOEXEC) << std::hex << c.off << " type " << std::dec << c.type;
		if (!c.fits)
			EXPECT_NE(log.find("module ombri_test: relocation 0 lies outside its section or symbol table\n"),
				  std::string::npos)
				<< log;
		// Sizing the veneers reads the same symbols: an index past the table needs none.
		EXPECT_EQ(o->frob(), 0);
	}
}

// Erratum 843419: ADRP at the last two words of a page.
TEST_F(Relocs, ForbiddenAdrpOffsetsBecomeAdrOrAVeneer)
{
	host_system_caps = 1ULL << ARM64_WORKAROUND_843419;
	const u64 near_target = o->at(0) + 0x2345;
	const u64 far_target = o->at(0) + 16 * MiB + 0x10;
	o->syms[1].st_value = near_target;
	o->syms[3].st_value = far_target;
	o->syms[3].st_shndx = 0;
	o->text[0xff8 / 4] = ADRP_X3;
	o->text[0xffc / 4] = (ADRP_X3 & ~0x1fu) | 4; // X4
	o->text[0x10 / 4] = ADRP_X3;
	o->text[0x28 / 4] = ADRP_X3;
	o->reloc(0xff8, R_AARCH64_ADR_PREL_PG_HI21, 1);
	o->reloc(0xffc, R_AARCH64_ADR_PREL_PG_HI21_NC, 3);
	o->reloc(0x10, R_AARCH64_ADR_PREL_PG_HI21, 1);
	o->reloc(0x28, R_AARCH64_ADR_PREL_PG_HI21, 3);
	ASSERT_EQ(o->frob(), 0);
	// Two possible veneers, and one slot for the page they may have to skip; the others
	// are kept off the forbidden offsets by their section's alignment (0x28: bit 4 is the
	// first zero above bit 2, so 32 bytes).
	EXPECT_EQ(o->mod.arch.core.plt_max_entries, 3);
	EXPECT_EQ(o->sh[S_TEXT].sh_addralign, 32u);
	ASSERT_EQ(o->relocate(), 0);

	// Near: an ADR of the page, same register.
	u32 adr = o->text[0xff8 / 4];
	EXPECT_EQ(adr & 0x9f00001f, ADR_X3);
	EXPECT_EQ(o->at(0xff8 / 4) + (u64)adr_imm(adr), page(near_target));
	// Far: a B to a veneer that loads X4 with the page and comes back after the ADRP.
	u32 b = o->text[0xffc / 4];
	EXPECT_EQ(b & 0xfc000000, B);
	const auto *v = (const struct plt_entry *)(o->at(0xffc / 4) + (u64)branch_offset(b));
	EXPECT_EQ(v, o->entry(0));
	EXPECT_EQ(v->adrp & 0x9f00001f, 0x90000004u);
	EXPECT_EQ(adrp_target(v->adrp, (u64)&v->adrp), page(far_target));
	EXPECT_EQ(v->add, 0x91000084u) << "ADD X4, X4, #0";
	EXPECT_EQ((u64)&v->br + (u64)branch_offset(v->br), o->at(0x1000 / 4));
	EXPECT_EQ(v->br & 0xfc000000, B);
	// Elsewhere the ADRP stays.
	EXPECT_EQ(adrp_target(o->text[0x10 / 4], o->at(0x10 / 4)), page(near_target));
	EXPECT_EQ(o->text[0x10 / 4] & 0x9f00001f, ADRP_X3);
}

TEST_F(Relocs, WithoutTheErratumAdrpStaysAnywhere)
{
	o->syms[1].st_value = o->at(0) + 16 * MiB;
	o->text[0xff8 / 4] = ADRP_X3;
	o->reloc(0xff8, R_AARCH64_ADR_PREL_PG_HI21, 1);
	o->reloc(0x10, R_AARCH64_ADR_PREL_PG_HI21, 1);
	ASSERT_EQ(o->frob(), 0);
	EXPECT_EQ(o->mod.arch.core.plt_max_entries, 0);
	EXPECT_EQ(o->sh[S_TEXT].sh_addralign, 4u);
	ASSERT_EQ(o->relocate(), 0);
	EXPECT_EQ(o->text[0xff8 / 4] & 0x9f00001f, ADRP_X3);
	EXPECT_EQ(adrp_target(o->text[0xff8 / 4], o->at(0xff8 / 4)), page(o->at(0) + 16 * MiB));
}

// A full section warns and fails the load, and nothing is written past the entries in use,
// even where the next slot would have to be skipped.
TEST_F(Relocs, AFullPltSectionWritesNothingPastIt)
{
	for (bool erratum : {false, true}) {
		o = std::make_unique<object>();
		host_system_caps = erratum ? 1ULL << ARM64_WORKAROUND_843419 : 0;
		// Entry 1 (the spare) starts at a forbidden offset.
		u8 *base = o->plt + 0xff8 - 12;
		o->sh[S_PLT].sh_addr = (u64)base;
		o->mod.arch.core = {S_PLT, 0, 1};
		o->syms[1].st_value = o->at(0) + 200 * MiB;
		o->syms[3].st_value = o->at(0) + 300 * MiB;
		o->syms[3].st_shndx = 0;
		o->text[0] = o->text[1] = BL;
		o->reloc(0, R_AARCH64_CALL26, 1);
		o->reloc(4, R_AARCH64_CALL26, 3);
		int ret = 0;
		std::string log = log_of([&] { ret = o->relocate(); });
		SCOPED_TRACE(erratum ? "erratum" : "plain");
		EXPECT_EQ(ret, -ENOEXEC);
		EXPECT_NE(log.find("WARNING: CPU:"), std::string::npos) << log;
		EXPECT_EQ(o->mod.arch.core.plt_num_entries, 1);
		expect_plt_to((const struct plt_entry *)base, o->at(0) + 200 * MiB);
		for (u8 *p = base + 12; p < o->plt + sizeof(o->plt); p++)
			ASSERT_EQ(*p, 0xa5) << "written at entry offset " << (p - base);
	}
}

TEST_F(Relocs, AVeneerNeedingASkippedSlotChecksRoomForBoth)
{
	host_system_caps = 1ULL << ARM64_WORKAROUND_843419;
	u8 *base = o->plt + 0xff8 - 12;
	o->sh[S_PLT].sh_addr = (u64)base;
	// One entry in use, room for two: the next one would start at a forbidden offset.
	o->mod.arch.core = {S_PLT, 1, 2};
	o->text[0xffc / 4] = ADRP_X3;
	std::string log = log_of([&] {
		EXPECT_EQ(module_emit_veneer_for_adrp(&o->mod, o->sh, &o->text[0xffc / 4], o->at(0) + 16 * MiB), 0u);
	});
	EXPECT_NE(log.find("WARNING: CPU:"), std::string::npos) << log;
	EXPECT_EQ(o->mod.arch.core.plt_num_entries, 1);
	for (u8 *p = base; p < o->plt + sizeof(o->plt); p++)
		ASSERT_EQ(*p, 0xa5);
	// With room for three, it goes to the slot after the forbidden one.
	o->mod.arch.core = {S_PLT, 1, 3};
	u64 v = module_emit_veneer_for_adrp(&o->mod, o->sh, &o->text[0xffc / 4], o->at(0) + 16 * MiB);
	EXPECT_EQ(v, (u64)(base + 24));
	EXPECT_EQ(o->mod.arch.core.plt_num_entries, 3);
}

// The branches that may need a PLT move to the front, sorted by type, symbol and addend,
// so that equal ones are neighbours; a single relocation stays as it is.
TEST_F(Relocs, PltCandidatesMoveToTheFrontSorted)
{
	o->syms[1].st_value = o->syms[3].st_value = 1;
	o->syms[3].st_shndx = 0;
	o->reloc(0, R_AARCH64_ABS64, 1);
	o->reloc(8, R_AARCH64_CALL26, 3);
	o->reloc(16, R_AARCH64_JUMP26, 1, 8);
	o->reloc(24, R_AARCH64_CALL26, 1);
	ASSERT_EQ(o->frob(), 0);
	std::vector<u64> offsets;
	for (const Elf64_Rela &r : o->rela)
		offsets.push_back(r.r_offset);
	EXPECT_EQ(offsets, (std::vector<u64>{16, 24, 8, 0}));
	EXPECT_EQ(o->mod.arch.core.plt_max_entries, 3);

	o = std::make_unique<object>();
	o->reloc(8, R_AARCH64_CALL26, 1);
	ASSERT_EQ(o->frob(), 0);
	EXPECT_EQ(o->rela[0].r_offset, 8u);
	EXPECT_EQ(o->mod.arch.core.plt_max_entries, 1);
}

} // namespace
