// Function and line records of a program load: their counts, sizes, tails and offsets held
// to the program's subprograms, the size written back for a record with a set tail, and
// the source line the log shows before a refused instruction.
#include <fstream>
#include <string>
#include <vector>

#include "verifier_fixture.h"
#include "btf_blob.h"
#include "btf_elf.h"

#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <uapi/ombri/bpf.h>

using namespace verifier_test;
using btf_test::blob;

namespace {

using prog = std::vector<struct bpf_insn>;

// Function and line records as flat 32-bit words, which run() copies unchanged into user memory. A
// function record is two words (instruction offset, type id) and a line record is four
// (instruction offset, file name offset, line text offset, line and column). The counts stand
// apart from the vectors, so a row can declare fewer records than it supplies.
struct records {
	u32 func_rec = 8, line_rec = 16;
	std::vector<u32> funcs;	// words of the function records
	std::vector<u32> lines;	// words of the line records
	u32 nfuncs = 0, nlines = 0;
};

// Type information with two functions and the strings the line records name.
struct program_types {
	long fd = -1;
	u32 main_id = 0, sub_id = 0, file_off = 0, line_main = 0, line_sub = 0, line_bad = 0;
};

program_types load_types(env &e)
{
	// Type ids follow the order of these calls, from 1: int 1, prototype 2, main_fn 3, sub_fn 4. A
	// row of the first test writes the plain number 2 to name the prototype, so a type added ahead
	// of it would break that row.
	blob b;
	u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
	u32 proto = b.func_proto(i, {});
	program_types t;
	t.main_id = b.ref(BTF_KIND_FUNC, proto, "main_fn");
	t.sub_id = b.ref(BTF_KIND_FUNC, proto, "sub_fn");
	t.file_off = b.str("prog.c");
	// The leading tab is part of the string; the source line test expects the log to show the text
	// without it.
	t.line_main = b.str("\tint main_fn(void) {");
	t.line_sub = b.str("  return 1;");
	t.line_bad = b.str("\t*(int *)0 = r;");
	std::vector<u8> v = b.build();
	auto ub = e.memory().alloc<char>(v.size());
	memcpy(ub.k, v.data(), v.size());
	union bpf_attr a = {};
	a.btf = (u64)(uintptr_t)ub.u;
	a.btf_size = (u32)v.size();
	auto ua = e.memory().alloc<union bpf_attr>();
	memcpy(ua.k, &a, sizeof(a));
	t.fd = sys_bpf(BPF_BTF_LOAD, ua.u, sizeof(a));
	EXPECT_GE(t.fd, 0);
	// program_types has no destructor and may be copied freely; the descriptor is handed to the
	// environment instead.
	e.keep_fd(t.fd);
	return t;
}

// main at 0 calls sub at 3; sub returns 1.
const prog two_functions = {BPF_CALL_REL(2), BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN(), BPF_MOV64_IMM(BPF_REG_0, 1),
			    BPF_EXIT_INSN()};

verdict run(env &e, const prog &p, const program_types &t, const records &r, u32 level = 1)
{
	// One word more than the records need, so that an empty list still has a user address to pass.
	auto uf = e.memory().alloc<u32>(r.funcs.size() + 1);
	auto ul = e.memory().alloc<u32>(r.lines.size() + 1);
	if (!r.funcs.empty())
		memcpy(uf.k, r.funcs.data(), r.funcs.size() * 4);
	if (!r.lines.empty())
		memcpy(ul.k, r.lines.data(), r.lines.size() * 4);
	run_opts o;
	o.level = level;
	// The lambda holds uf, ul, t and r by reference, so it must not be kept beyond this call.
	o.attrs = [&](union bpf_attr &a) {
		a.prog_btf_fd = (u32)t.fd;
		a.func_info_rec_size = r.func_rec;
		a.func_info = (u64)(uintptr_t)uf.u;
		a.func_info_cnt = r.nfuncs;
		a.line_info_rec_size = r.line_rec;
		a.line_info = (u64)(uintptr_t)ul.u;
		a.line_info_cnt = r.nlines;
	};
	return e.check(p, o);
}

records good(const program_types &t)
{
	records r;
	// BPF_CALL_REL(2) at instruction 0 lands at 0 + 1 + 2 = 3, so the second function record has
	// to carry offset 3.
	r.funcs = {0, t.main_id, 3, t.sub_id};
	r.nfuncs = 2;
	r.lines = {0, t.file_off, t.line_main, 1 << 10, 3, t.file_off, t.line_sub, 2 << 10};
	r.nlines = 2;
	return r;
}

TEST(BtfFuncInfo, RecordsHeldToTheSubprograms)
{
	with_env([](env &e) {
		program_types t = load_types(e);
		verdict v = run(e, two_functions, t, good(t));
		EXPECT_EQ(v.ret, 0) << v.log;

		struct {
			const char *what;
			// A plain function pointer takes no captures, so the type ids and string offsets reach
			// the lambda as a parameter.
			void (*change)(records &, const program_types &);
			int ret;
			const char *log;
		} rows[] = {
			{"one record for two functions", [](records &r, const program_types &) { r.nfuncs = 1; }, -EINVAL,
			 "number of funcs in func_info doesn't match number of subprogs\n"},
			{"record size 6", [](records &r, const program_types &) { r.func_rec = 6; }, -EINVAL,
			 "invalid func info rec size 6\n"},
			{"first offset 1", [](records &r, const program_types &) { r.funcs[0] = 1; }, -EINVAL,
			 "nonzero insn_off 1 for the first func info record"},
			{"second offset not the subprogram's", [](records &r, const program_types &) { r.funcs[2] = 2; },
			 -EINVAL, "func_info BTF section doesn't match subprog layout in BPF program\n"},
			{"a prototype as the function type", [](records &r, const program_types &) { r.funcs[3] = 2; },
			 -EINVAL, "invalid type id 2 in func info"},
			{"no line record at the second function",
			 [](records &r, const program_types &t) {
				 // Offset 4 is in order and inside the five instructions, but the second function
				 // starts at 3, so its first instruction has no line record.
				 r.lines = {0, t.file_off, t.line_main, 0, 4, t.file_off, t.line_sub, 0};
			 },
			 -EINVAL, "missing bpf_line_info for func#1\n"},
			{"line records for the first function only",
			 [](records &r, const program_types &) { r.nlines = 1; }, -EINVAL,
			 "missing bpf_line_info for 1 funcs starting from func#1\n"},
			{"line offsets out of order",
			 [](records &r, const program_types &) { r.lines[4] = 0; }, -EINVAL,
			 "Invalid line_info[1].insn_off:0 (prev_offset:0 prog->len:5)\n"},
			{"a line string past the strings",
			 [](records &r, const program_types &) { r.lines[6] = 100000; }, -EINVAL,
			 "Invalid line_info[1].line_off or .file_name_off\n"},
		};
		for (auto &row : rows) {
			// Each row starts from a fresh good set, so a refusal comes from that row's single
			// change.
			records r = good(t);
			row.change(r, t);
			verdict w = run(e, two_functions, t, r);
			EXPECT_EQ(w.ret, row.ret) << row.what << "\n" << w.log;
			EXPECT_NE(w.log.find(row.log), std::string::npos) << row.what << "\n" << w.log;
		}
	});
}

TEST(BtfFuncInfo, LongerRecordsAndTheEmptyHalfOfALoad)
{
	with_env([](env &e) {
		program_types t = load_types(e);
		// 12-byte function records with a zero tail are read; a set tail is refused and the
		// size the kernel reads goes back to the loader.
		records r = good(t);
		r.func_rec = 12;
		// Three words a record now: words 2 and 5 are the tails, and setting word 5 below spoils
		// the second record alone.
		r.funcs = {0, t.main_id, 0, 3, t.sub_id, 0};
		verdict v = run(e, two_functions, t, r);
		EXPECT_EQ(v.ret, 0) << v.log;
		r.funcs[5] = 7;
		v = run(e, two_functions, t, r);
		EXPECT_EQ(v.ret, -E2BIG);
		EXPECT_NE(v.log.find("nonzero tailing record in func info"), std::string::npos) << v.log;
		EXPECT_EQ(e.user_attr().func_info_rec_size, 8u);

		// A line record on the second half of a 64-bit load.
		const prog with_load = {BPF_LD_IMM64(BPF_REG_0, 5), BPF_EXIT_INSN()};
		// BPF_LD_IMM64 fills slots 0 and 1, with the exit at 2, so a line record at offset 1
		// points into the middle of the load. No function records are given here.
		records l;
		l.lines = {0, t.file_off, t.line_main, 0, 1, t.file_off, t.line_sub, 0};
		l.nlines = 2;
		v = run(e, with_load, t, l);
		EXPECT_EQ(v.ret, -EINVAL);
		EXPECT_NE(v.log.find("Invalid insn code at line_info[1].insn_off\n"), std::string::npos) << v.log;
	});
}

TEST(BtfFuncInfo, RefusalsShowTheirSourceLine)
{
	with_env([](env &e) {
		program_types t = load_types(e);
		// r0 is read before it is set: the refused instruction's line comes first.
		const prog uninit = {BPF_MOV64_IMM(BPF_REG_1, 0), BPF_MOV64_REG(BPF_REG_0, BPF_REG_2), BPF_EXIT_INSN()};
		records r;
		r.lines = {0, t.file_off, t.line_main, 0, 1, t.file_off, t.line_bad, 0};
		r.nlines = 2;
		verdict v = run(e, uninit, t, r);
		EXPECT_EQ(v.ret, -EACCES) << v.log;
		// The text up to the 1: ties the source line to instruction 1, the one that copies r2
		// without any earlier instruction setting it.
		size_t line = v.log.find("; *(int *)0 = r;\n1: ");
		EXPECT_NE(line, std::string::npos) << v.log;
		EXPECT_NE(v.log.find("; int main_fn(void) {\n0: "), std::string::npos) << v.log;
	});
}

// The records clang wrote for the corpus program: accepted with the clean object, and the
// broken one's refusal comes after the C line of the instruction it refuses.
TEST(BtfFuncInfo, ClangRecordsAndTheSourceLine)
{
	with_env([](env &e) {
		for (const char *name : {"lookup", "lookup.break_null_check"}) {
			std::string path = std::string(OMBRI_BTF_CORPUS "/") + name + ".o";
			std::string err;
			std::vector<u8> blob_bytes = btf_elf::btf_of_object(path, &err);
			ASSERT_TRUE(err.empty()) << err;
			std::vector<u8> ext = btf_elf::section(path, ".BTF.ext");
			ASSERT_FALSE(ext.empty()) << path;
			// ext_of has already divided the byte offsets by 8, so they can go to the kernel as
			// instruction indexes.
			btf_elf::ext_records rec = btf_elf::ext_of(ext, blob_bytes, "prog");
			ASSERT_EQ(rec.funcs.size(), 1u);
			ASSERT_GT(rec.lines.size(), 1u);

			auto ub = e.memory().alloc<char>(blob_bytes.size());
			memcpy(ub.k, blob_bytes.data(), blob_bytes.size());
			union bpf_attr a = {};
			a.btf = (u64)(uintptr_t)ub.u;
			a.btf_size = (u32)blob_bytes.size();
			auto ua = e.memory().alloc<union bpf_attr>();
			memcpy(ua.k, &a, sizeof(a));
			// Only the descriptor is filled in, as run() reads nothing else from t; the ids and
			// string offsets come from the object's own records.
			program_types t;
			t.fd = sys_bpf(BPF_BTF_LOAD, ua.u, sizeof(a));
			ASSERT_GE(t.fd, 0);
			e.keep_fd(t.fd);

			bpf_object::object o = bpf_object::load(e, path);
			ASSERT_EQ(o.error, "") << name;
			records r;
			for (auto &f : rec.funcs)
				r.funcs.insert(r.funcs.end(), {f.insn_off, f.type_id});
			// The order of the fields must match the four-word line record, since run() passes the
			// words on without looking at them.
			for (auto &l : rec.lines)
				r.lines.insert(r.lines.end(), {l.insn_off, l.file_name_off, l.line_off, l.line_col});
			r.nfuncs = (u32)rec.funcs.size();
			r.nlines = (u32)rec.lines.size();
			verdict v = run(e, o.insns, t, r);
			if (!strcmp(name, "lookup")) {
				EXPECT_EQ(v.ret, 0) << v.log;
				continue;
			}
			EXPECT_EQ(v.ret, -EACCES) << v.log;
			size_t refusal = v.log.find("invalid mem access 'map_value_or_null'\n");
			// Searching backwards from the refusal finds the nearest such line before it, so a
			// copy printed later cannot satisfy the check.
			size_t line = v.log.rfind("; __sync_fetch_and_add(value, 1);\n", refusal);
			EXPECT_NE(refusal, std::string::npos) << v.log;
			EXPECT_NE(line, std::string::npos) << v.log;
		}
	});
}

} // namespace
