// Type information on the host: the blob's checks with their errors and log lines, the
// log's own limits, the objects behind "btf" descriptors (ids, fdinfo, the information
// record), the lookups maps use (sizes, spin locks), the value printer, and the blobs clang
// writes for the verifier's corpus, whose struct sizes are held to the DWARF of the same
// objects.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../../fs/tests/event_files_fixture.h"
#include "bpf_call.h"
#include "bpf_object.h"
#include "btf_blob.h"
#include "btf_elf.h"

#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <ombri/err.h>
#include <ombri/cpumask.h>
#include <ombri/seq_file.h>
#include <uapi/ombri/bpf.h>

using namespace bpf_call_test;
using btf_test::blob;

namespace {

// Outcome of one parse, owning the reference to the type object. A copy would put that reference
// twice, so parse() hands out a pointer and the tests keep it in a unique_ptr. On failure btf is
// null and err holds the negative error.
struct parsed {
	long err;
	std::string log;
	struct btf *btf;
	~parsed()
	{
		if (btf)
			btf_put(btf);
	}
};

// Room for the blobs and logs of one test, taken once from the user window.
struct room {
	// The buffers are reused by every parse, so a later one overwrites the blob and log of an
	// earlier one; parsed keeps its own copy of the log text.
	user_memory &um;
	cred_test::uptr<char> data, log;
	static constexpr size_t kData = 256 * 1024, kLog = 64 * 1024;
	explicit room(user_memory &m) : um(m), data(m.alloc<char>(kData)), log(m.alloc<char>(kLog)) {}

	parsed *parse(const std::vector<u8> &b, u32 log_size = 16384, u32 level = 1)
	{
		EXPECT_LE(b.size(), kData);
		memcpy(data.k, b.data(), b.size());
		// The filler has no zero byte, so a log left without its terminator makes strnlen return
		// log_size and fails the check below.
		memset(log.k, 0x5a, kLog);
		// A log size of 0 also turns the buffer into null. The caller has to pass level 0 with it,
		// because the three log arguments must agree.
		struct btf *btf = btf_parse(data.u, (u32)b.size(), level, log_size ? log.u : nullptr, log_size);
		auto *p = new parsed{IS_ERR(btf) ? PTR_ERR(btf) : 0, "", IS_ERR(btf) ? nullptr : btf};
		// The log is read just where its arguments can have been accepted. With 127 bytes or level
		// 0 the buffer may still be all filler, and the terminator check would fail for the wrong
		// reason.
		if (log_size && level && log_size >= 128 && p->err != -EFAULT) {
			// The log is terminated inside its size.
			size_t n = strnlen(log.k, log_size);
			EXPECT_LT(n, log_size);
			p->log.assign(log.k, n);
		}
		return p;
	}
};

void with_room(std::function<void(room &, bpf_call &)> fn)
{
	with_bpf([&](bpf_call &c) {
		// The room lives inside the callback because its buffers come from the call's user memory.
		room r(c.um);
		fn(r, c);
	});
}

// Prints one value of type id through a seq_file built by hand. The text is cut at m.count instead
// of relying on a terminator, and returned as a copy, since the static buffer is shared by all
// calls.
std::string show(const struct btf *btf, u32 id, const void *data)
{
	static char buf[4096];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	btf_type_seq_show(btf, id, const_cast<void *>(data), &m);
	return std::string(buf, m.count);
}

// A blob of one int and one struct, the base most rows change.
blob base()
{
	// The int gets id 1 and the struct id 2. Member offsets are in bits and the struct size in
	// bytes: b starts at bit 32 and ends at bit 64, which is the full 8 bytes.
	blob b;
	u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
	b.struct_("s", 8, {{"a", i, 0}, {"b", i, 32}});
	return b;
}

// One row: make builds the blob, err is the expected result, and log is a piece of text the log
// has to contain, not the whole log. make is a plain function pointer, so its lambda cannot
// capture and builds all it needs.
struct blob_case {
	const char *what;
	std::vector<u8> (*make)();
	long err;
	const char *log;
};

const blob_case blob_cases[] = {
	{"header only", [] { auto v = base().build(); v.resize(24); btf_test::header_of(v)->type_len = 0;
		// With both lengths at 0 the sections end where the 24-byte header does, so the length
		// checks have nothing to object to and the lack of data is what gets reported.
		btf_test::header_of(v)->str_len = 0; return v; }, -EINVAL, "No data\n"},
	{"shorter than hdr_len", [] { auto v = base().build(); v.resize(8); return v; }, -EINVAL, "btf_header not found\n"},
	{"shorter than 8", [] { auto v = base().build(); v.resize(7); return v; }, -EINVAL, "hdr_len not found\n"},
	{"hdr_len 32, zero tail", [] { auto v = base().build(); v.insert(v.begin() + 24, 8, 0);
		// Section offsets count from the end of the header, so moving hdr_len from 24 to 32 needs
		// no change to type_off or str_off.
		btf_test::header_of(v)->hdr_len = 32; return v; }, 0, "hdr_len: 32\n"},
	{"hdr_len 26: records read aligned", [] { auto v = base().build(); v.insert(v.begin() + 24, 2, 0);
		// The types now start at byte 26 of the blob, which is not a multiple of 4.
		btf_test::header_of(v)->hdr_len = 26; return v; }, 0, "[2] STRUCT s size=8 vlen=2\n"},
	{"hdr_len 32, set tail", [] { auto v = base().build(); v.insert(v.begin() + 24, 8, 0); v[31] = 1;
		// Byte 31 is the last of the eight added ones, so the whole tail has to be looked at to
		// find it.
		btf_test::header_of(v)->hdr_len = 32; return v; }, -E2BIG, "Unsupported btf_header\n"},
	{"magic", [] { auto v = base().build(); btf_test::header_of(v)->magic = 0x9feb; return v; }, -EINVAL,
	 "Invalid magic\n"},
	{"version 2", [] { auto v = base().build(); btf_test::header_of(v)->version = 2; return v; }, -ENOTSUPP,
	 "Unsupported version\n"},
	{"flags 1", [] { auto v = base().build(); btf_test::header_of(v)->flags = 1; return v; }, -ENOTSUPP,
	 "Unsupported flags\n"},
	{"gap", [] { auto v = base().build(); auto *h = btf_test::header_of(v);
		// The insert may move the vector's storage, so h is not used afterwards and the header is
		// looked up again. The four added bytes lie between the types and the strings and belong
		// to neither.
		v.insert(v.begin() + 24 + h->type_len, 4, 0); btf_test::header_of(v)->str_off += 4; return v; }, -EINVAL,
	 "Unsupported section found\n"},
	{"overlap", [] { auto v = base().build(); btf_test::header_of(v)->str_off -= 4;
		// Moving the start back by 4 and adding 4 to the length keeps the end in place, so the
		// overlap with the types is the one thing wrong.
		btf_test::header_of(v)->str_len += 4; return v; }, -EINVAL, "Section overlap found\n"},
	{"section past the end", [] { auto v = base().build(); btf_test::header_of(v)->str_len += 1; return v; },
	 -EINVAL, "Total section length too long\n"},
	{"strings first", [] {
		 blob b = base();
		 auto v = b.build();
		 // A copy of the header, not a pointer into v; its type_len gives the range of type bytes
		 // to move behind the strings.
		 auto h = *btf_test::header_of(v);
		 std::vector<u8> out(v.begin(), v.begin() + 24);
		 // Strings padded to 4 bytes so that the types stay aligned.
		 std::string s = b.strs;
		 while (s.size() % 4)
			 s += '\0';
		 out.insert(out.end(), s.begin(), s.end());
		 out.insert(out.end(), v.begin() + 24, v.begin() + 24 + h.type_len);
		 auto *nh = btf_test::header_of(out);
		 nh->str_off = 0;
		 nh->str_len = (u32)s.size();
		 nh->type_off = (u32)s.size();
		 return out; }, -EINVAL, "String section is not at the end\n"},
	{"strings not ended", [] { auto v = base().build(); v.back() = 'x'; return v; }, -EINVAL,
	 "Invalid string section\n"},
	{"short record", [] { blob b; b.raw(0); b.raw(0); auto v = b.build(); return v; }, -EINVAL,
	 "[1] meta_left:8 meta_needed:12\n"},
	{"int 64 bits in 4 bytes", [] { blob b; b.int_("int", 4, 64); return b.build(); }, -EINVAL,
	 "[1] INT int nr_bits exceeds type_size\n"},
	{"int 32 bits in 4 bytes", [] { blob b; b.int_("int", 4, 32); return b.build(); }, 0,
	 "[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=(none)\n"},
	{"int 9 bits in 1 byte", [] { blob b; b.int_("c", 1, 9); return b.build(); }, -EINVAL,
	 "[1] INT c nr_bits exceeds type_size\n"},
	{"int 7 bits at bit 1 of 1 byte", [] { blob b; b.int_("c", 1, 7, 0, 1); return b.build(); }, 0,
	 "[1] INT c size=1 bits_offset=1 nr_bits=7 encoding=(none)\n"},
	{"int 129 bits", [] { blob b; b.int_("int", 17, 129); return b.build(); }, -EINVAL, "nr_bits exceeds 128\n"},
	{"int encoding 3", [] { blob b; b.int_("int", 4, 32, 3); return b.build(); }, -ENOTSUPP,
	 "Unsupported encoding\n"},
	{"struct pointing to itself", [] { blob b; u32 i = b.int_("int", 4, 32); u32 p = b.ref(BTF_KIND_PTR, 3);
		// Pointer 2 names struct 3 before that record exists, so references to later ids have to
		// be allowed. The loop through the pointer is no error, unlike a struct that holds itself.
		b.struct_("node", 16, {{"v", i, 0}, {"next", p, 64}}); return b.build(); }, 0,
	 "[3] STRUCT node size=16 vlen=2\n\tv type_id=1 bits_offset=0\n\tnext type_id=2 bits_offset=64\n"},
	{"typedef pointer to a struct using it", [] { blob b; u32 i = b.int_("int", 4, 32);
		// The chain is typedef 2 to pointer 3 to struct 4, whose second member is typedef 2 again;
		// the pointer in the loop makes it valid.
		u32 td = b.ref(BTF_KIND_TYPEDEF, 3, "node_t"); b.ref(BTF_KIND_PTR, 4);
		b.struct_("node", 16, {{"v", i, 0}, {"next", td, 64}}); (void)td; return b.build(); }, 0, ""},
	// The const is resolved first through the pointer, when the array is not yet; the
	// struct must still see the array's 16 bytes.
	{"array through a const resolved by a pointer", [] { blob b; u32 i = b.int_("int", 4, 32);
		// Ids: int 1, pointer 2 to const 3, const 3 to array 5, struct 4. The array takes 4 * 4 =
		// 16 bytes while the struct has 4.
		b.ref(BTF_KIND_PTR, 3); b.ref(BTF_KIND_CONST, 5); b.struct_("s", 4, {{"m", 3, 0}}); b.array(i, i, 4);
		return b.build(); }, -EINVAL, "\tm type_id=5 bits_offset=0 Member exceeds struct_size\n"},
	{"typedef of itself", [] { blob b; b.ref(BTF_KIND_TYPEDEF, 1, "t"); return b.build(); }, -EINVAL,
	 "[1] TYPEDEF t type_id=1 Loop detected\n"},
	{"struct holding itself", [] { blob b; b.struct_("s", 4, {{"s", 1, 0}}); return b.build(); }, -EINVAL,
	 "Loop detected\n"},
	{"member past the struct", [] { blob b; u32 i = b.int_("int", 4, 32); b.struct_("s", 4, {{"a", i, 8}});
		// The member covers bits 8 to 40, but 4 bytes end at bit 32.
		return b.build(); }, -EINVAL, "\ta type_id=1 bits_offset=8 Member exceeds struct_size\n"},
	{"decreasing member offsets", [] { blob b; u32 i = b.int_("int", 4, 32);
		b.struct_("s", 8, {{"a", i, 32}, {"b", i, 0}}); return b.build(); }, -EINVAL,
	 "Invalid member bits_offset\n"},
	{"33 nested consts", [] { blob b; for (u32 k = 1; k <= 33; k++) b.ref(BTF_KIND_CONST, k + 1);
		// Const k refers to id k + 1, so ids 1 to 33 form the chain and the int at its end is id
		// 34. This is one const more than the next row, which passes.
		b.int_("int", 4, 32); return b.build(); }, -E2BIG, "[1] CONST (anon) type_id=2 Exceeded max resolving depth:32\n"},
	{"32 nested consts", [] { blob b; for (u32 k = 1; k <= 32; k++) b.ref(BTF_KIND_CONST, k + 1);
		b.int_("int", 4, 32); return b.build(); }, 0, ""},
	{"array of a 3-bit int", [] { blob b; u32 i = b.int_("int", 4, 32); u32 n = b.int_("three", 1, 3);
		// Elements must fill whole bytes: 3 bits in a 1-byte int do not, while the 8-bit int of
		// the next row does.
		b.array(n, i, 4); return b.build(); }, -EINVAL, "Invalid array of int\n"},
	{"array of an 8-bit int", [] { blob b; u32 i = b.int_("int", 4, 32); u32 n = b.int_("u8", 1, 8);
		b.array(n, i, 4); return b.build(); }, 0, "[3] ARRAY (anon) type_id=2 index_type_id=1 nr_elems=4\n"},
	{"array over 4 GiB", [] { blob b; u32 i = b.int_("int", 4, 32); b.array(i, i, 0x40000000);
		// 0x40000000 elements of 4 bytes make 0x100000000, one more than a u32 can hold.
		return b.build(); }, -EINVAL, "Array size overflows U32_MAX\n"},
	{"vararg with a name", [] { blob b; u32 i = b.int_("int", 4, 32);
		// Type 0 in the last argument marks a vararg and must come without a name; here that
		// argument is called rest.
		b.func_proto(i, {{"a", i}, {"rest", 0}}); return b.build(); }, -EINVAL, "Invalid arg#2\n"},
	{"vararg", [] { blob b; u32 i = b.int_("int", 4, 32); b.func_proto(i, {{"a", i}, {"", 0}});
		return b.build(); }, 0, "return=1 args=(1 a, vararg)\n"},
	{"function with an unnamed argument", [] { blob b; u32 i = b.int_("int", 4, 32);
		// The refusal names record 3, the function: prototype 2 may leave its argument unnamed as
		// long as no function uses it.
		u32 p = b.func_proto(i, {{"", i}}); b.ref(BTF_KIND_FUNC, p, "f"); return b.build(); }, -EINVAL,
	 "[3] FUNC f type_id=2 Invalid arg#1\n"},
	{"enum of 3 bytes", [] { blob b; b.enum_("e", 3, {{"A", 1}}); return b.build(); }, -EINVAL, "Unexpected size\n"},
	{"enum", [] { blob b; b.enum_("e", 4, {{"A", 1}, {"B", -2}}); return b.build(); }, 0,
	 "[1] ENUM e size=4 vlen=2\n\tA val=1\n\tB val=-2\n"},
	{"name with a dash", [] { blob b; b.int_("a-b", 4, 32); b.ref(BTF_KIND_TYPEDEF, 1, "x-y"); return b.build(); },
	 -EINVAL, "Invalid name\n"},
	{"datasec past its size", [] { blob b; u32 i = b.int_("int", 4, 32); u32 v = b.var("x", i);
		// The variable covers bytes 2 to 6 of a section of 4. In the next row it ends at 4 + 4 =
		// 8, exactly the section's size, and passes.
		b.datasec(".data", 4, {{v, 2, 4}}); return b.build(); }, -EINVAL, "Invalid offset+size\n"},
	{"datasec", [] { blob b; u32 i = b.int_("int", 4, 32); u32 v = b.var("x", i);
		b.datasec(".data", 8, {{v, 4, 4}}); return b.build(); }, 0, "\t type_id=2 offset=4 size=4\n"},
	{"var of a forward declaration", [] { blob b; u32 f = b.ref(BTF_KIND_FWD, 0, "s"); b.var("x", f);
		// A forward declaration has no size, so no variable can be of that type.
		return b.build(); }, -EINVAL, "[2] VAR x type_id=1 linkage=1 Invalid type_id\n"},
	{"kind 0", [] { blob b; b.type("", 0, 0, 0); return b.build(); }, -EINVAL, "[1] Invalid kind:0\n"},
	{"stray info bits", [] { blob b; b.int_("int", 4, 32); b.words[1] |= 1 << 16; return b.build(); }, -EINVAL,
	 "[1] Invalid btf_info:1010000\n"},
};

TEST(Btf, BlobChecks)
{
	with_room([](room &r, bpf_call &) {
		for (auto &c : blob_cases) {
			// make is called again for the second parse, so neither run depends on what the other
			// did to its bytes.
			std::unique_ptr<parsed> p(r.parse(c.make()));
			EXPECT_EQ(p->err, c.err) << c.what << "\n" << p->log;
			EXPECT_NE(p->log.find(c.log), std::string::npos) << c.what << "\n" << p->log;
			// Without a log the verdict is the same.
			std::unique_ptr<parsed> q(r.parse(c.make(), 0, 0));
			EXPECT_EQ(q->err, c.err) << c.what;
		}
	});
}

TEST(Btf, LogHeaderLinesAndLimits)
{
	with_room([](room &r, bpf_call &) {
		auto v = base().build();
		std::unique_ptr<parsed> p(r.parse(v));
		ASSERT_EQ(p->err, 0) << p->log;
		char expect[512];
		// The whole log is compared, not a part, and its length then sets the sizes for the
		// boundary checks below.
		snprintf(expect, sizeof(expect),
			 "magic: 0xeb9f\nversion: 1\nflags: 0x0\nhdr_len: 24\ntype_off: 0\ntype_len: %u\nstr_off: %u\n"
			 "str_len: %u\nbtf_total_size: %zu\n[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=SIGNED\n"
			 "[2] STRUCT s size=8 vlen=2\n\ta type_id=1 bits_offset=0\n\tb type_id=1 bits_offset=32\n",
			 btf_test::header_of(v)->type_len, btf_test::header_of(v)->str_off, btf_test::header_of(v)->str_len,
			 v.size());
		EXPECT_EQ(p->log, expect);

		// The log's size: 128 is the least, and level, buffer and size come together.
		std::unique_ptr<parsed> small(r.parse(v, 127));
		EXPECT_EQ(small->err, -EINVAL);
		std::unique_ptr<parsed> least(r.parse(v, 128));
		// All lines do not fit in 128 bytes: a valid blob with an overflowing log fails.
		EXPECT_EQ(least->err, -ENOSPC);
		// 128 bytes less one for the terminator: the text that fits is kept even though the load
		// fails.
		EXPECT_EQ(least->log.size(), 127u);
		// The log counts as full once only its terminator's byte is left.
		std::unique_ptr<parsed> fits(r.parse(v, (u32)strlen(expect) + 2));
		EXPECT_EQ(fits->err, 0);
		EXPECT_EQ(fits->log, expect);
		// For a text of N characters, N + 1 bytes would hold it with its terminator but leave no
		// spare byte, so the log counts as full; N + 2 is the least that passes.
		std::unique_ptr<parsed> one_short(r.parse(v, (u32)strlen(expect) + 1));
		EXPECT_EQ(one_short->err, -ENOSPC);
		std::unique_ptr<parsed> no_level(r.parse(v, 4096, 0));
		EXPECT_EQ(no_level->err, -EINVAL);
		// Called directly, since parse() ties a nonzero size to a real buffer and could not pass a
		// null one. These calls have no owner for a reference, so they suit just the arguments
		// that must be refused.
		EXPECT_EQ(PTR_ERR(btf_parse(r.data.u, (u32)v.size(), 1, nullptr, 4096)), -EINVAL);
		EXPECT_EQ(PTR_ERR(btf_parse(r.data.u, (u32)v.size(), 1, r.log.u, 16777216)), -EINVAL);
		EXPECT_EQ(PTR_ERR(btf_parse(r.data.u, BTF_MAX_SIZE + 1, 0, nullptr, 0)), -E2BIG);
		EXPECT_EQ(PTR_ERR(btf_parse((void __user *)8, (u32)v.size(), 0, nullptr, 0)), -EFAULT);
	});
}

TEST(Btf, LookupsAndSizes)
{
	with_room([](room &r, bpf_call &) {
		blob b;
		u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);				// 1
		u32 c = b.ref(BTF_KIND_CONST, i);					// 2
		u32 a = b.array(c, i, 5);						// 3
		u32 td = b.ref(BTF_KIND_TYPEDEF, a, "five");				// 4
		u32 p = b.ref(BTF_KIND_PTR, 0);						// 5
		// The array takes bytes 0 to 20 and the pointer 20 to 28; bit 128 + 32 = 160 is byte 20.
		u32 s = b.struct_("s", 28, {{"arr", td, 0}, {"p", p, 128 + 32}}, false); // 6 (p at byte 20)
		u32 v = b.ref(BTF_KIND_VOLATILE, 0);					// 7: volatile void
		std::unique_ptr<parsed> pr(r.parse(b.build()));
		ASSERT_EQ(pr->err, 0) << pr->log;
		struct btf *btf = pr->btf;
		// btf_type_id_size takes the id by pointer and replaces it with the type that carries the
		// size: const 2 becomes int 1 and typedef 4 becomes array 3, with 5 * 4 = 20 bytes.
		struct {
			u32 id;
			u32 sized_id;
			u32 size;
		} sizes[] = {{i, i, 4}, {c, i, 4}, {a, a, 20}, {td, a, 20}, {p, p, 8}, {s, s, 28}};
		for (auto &e : sizes) {
			u32 id = e.id, size = 0;
			ASSERT_NE(btf_type_id_size(btf, &id, &size), nullptr) << e.id;
			EXPECT_EQ(id, e.sized_id) << e.id;
			EXPECT_EQ(size, e.size) << e.id;
		}
		// A modifier around void leads to no sized type, so the result is null, as it is for void
		// itself. The size pointer may be null.
		u32 id = v;
		EXPECT_EQ(btf_type_id_size(btf, &id, nullptr), nullptr);
		id = 0;
		EXPECT_EQ(btf_type_id_size(btf, &id, nullptr), nullptr);
		// The count leaves out void, which has id 0 and can still be looked up, so the last valid
		// id equals nr_types.
		EXPECT_EQ(btf->nr_types, 7u);
		EXPECT_NE(btf_type_by_id(btf, 7), nullptr);
		EXPECT_EQ(btf_type_by_id(btf, 8), nullptr);
		EXPECT_NE(btf_type_by_id(btf, 0), nullptr);
		EXPECT_STREQ(btf_name_by_offset(btf, btf_type_by_id(btf, td)->name_off), "five");
		// str_len is the first offset past the strings, so no name can start there.
		EXPECT_EQ(btf_name_by_offset(btf, btf->hdr.str_len), nullptr);

		// A member that is a plain int at the expected place and size.
		const struct btf_type *st = btf_type_by_id(btf, s);
		// A second object is made while the first stays in use: btf and st are read again at the
		// end, after this parse has overwritten the user buffer.
		blob k;
		u32 u = k.int_("u32", 4, 32);
		u32 ks = k.struct_("key", 8, {{"a", u, 0}, {"b", u, 32}});
		// With the last argument true, a member's offset word keeps the bitfield size in its top 8
		// bits and the bit offset in the low 24: (3u << 24) | 32 is 3 bits at bit 32.
		u32 kf = k.struct_("kkey", 8, {{"a", u, 0}, {"b", u, (3u << 24) | 32}}, true);
		std::unique_ptr<parsed> kp(r.parse(k.build()));
		ASSERT_EQ(kp->err, 0) << kp->log;
		const struct btf_type *kt = btf_type_by_id(kp->btf, ks);
		// The expected place and size are in bytes: member b at bit 32 matches offset 4 and size
		// 4, and a wrong offset or a wrong size fails.
		EXPECT_TRUE(btf_member_is_reg_int(kp->btf, kt, btf_type_member(kt) + 1, 4, 4));
		EXPECT_FALSE(btf_member_is_reg_int(kp->btf, kt, btf_type_member(kt) + 1, 0, 4));
		EXPECT_FALSE(btf_member_is_reg_int(kp->btf, kt, btf_type_member(kt) + 1, 4, 8));
		const struct btf_type *kft = btf_type_by_id(kp->btf, kf);
		EXPECT_TRUE(btf_member_is_reg_int(kp->btf, kft, btf_type_member(kft), 0, 4));
		// A bitfield is no plain int.
		EXPECT_FALSE(btf_member_is_reg_int(kp->btf, kft, btf_type_member(kft) + 1, 4, 4));
		// Offset 20 and size 8 are right for p, so its being a pointer is the reason for the
		// refusal.
		EXPECT_FALSE(btf_member_is_reg_int(btf, st, btf_type_member(st) + 1, 20, 8));
	});
}

TEST(Btf, SpinLockSearch)
{
	with_room([](room &r, bpf_call &) {
		blob b;
		u32 i = b.int_("int", 4, 32);
		u32 lock = b.struct_("bpf_spin_lock", 4, {{"val", i, 0}});
		// Same layout as the lock under another name: the search goes by the struct's name, so
		// this one must not be found.
		u32 other = b.struct_("other_lock", 4, {{"val", i, 0}});
		u32 two = b.struct_("two", 12, {{"a", i, 0}, {"l1", lock, 32}, {"l2", lock, 64}});
		// Bit 16 is byte 2: the lock fits into the 8 bytes but is not aligned to 4.
		u32 at2 = b.struct_("at2", 8, {{"l", lock, 16}});
		u32 un = b.struct_("u", 4, {{"l", lock, 0}}, false, BTF_KIND_UNION);
		u32 none = b.struct_("none", 8, {{"a", i, 0}, {"o", other, 32}});
		u32 one = b.struct_("one", 8, {{"a", i, 0}, {"l", lock, 32}});
		std::unique_ptr<parsed> p(r.parse(b.build()));
		ASSERT_EQ(p->err, 0) << p->log;
		// off is the lock's byte offset when exactly one usable lock is found (bit 32 gives 4),
		// otherwise a negative error.
		struct {
			u32 id;
			int off;
		} cases[] = {{two, -E2BIG}, {at2, -EINVAL}, {un, -EINVAL}, {none, -ENOENT}, {one, 4}, {i, -EINVAL}};
		for (auto &c : cases)
			EXPECT_EQ(btf_find_spin_lock(p->btf, btf_type_by_id(p->btf, c.id)), c.off) << c.id;
	});
}

TEST(Btf, ValuePrinter)
{
	with_room([](room &r, bpf_call &) {
		blob b;
		u32 i = b.int_("int", 4, 32, BTF_INT_SIGNED);
		u32 u8t = b.int_("u8", 1, 8);
		u32 e = b.enum_("e", 4, {{"A", 1}, {"B", -2}});
		// b takes 3 bits from bit 13, which is bit 5 of the second byte. From 0xbf, shifted right
		// by 5, that leaves 5. Bitfields print in hex and whole ints in decimal, hence {7,0x5}.
		u32 s = b.struct_("s", 2, {{"a", u8t, 0}, {"b", u8t, (3u << 24) | 13}}, true);
		u32 un = b.struct_("un", 4, {{"i", i, 0}, {"c", u8t, 0}}, false, BTF_KIND_UNION);
		u32 arr = b.array(i, i, 3);
		// The int itself starts at bit 5 of its byte, so 0xbf gives 5 again, this time without a
		// struct around it.
		u32 three = b.int_("three", 1, 3, 0, 5);
		u32 e1 = b.enum_("e1", 1, {{"X", 200}});
		u32 big = b.int_("u128", 16, 128);
		u32 neg = b.int_("s64", 8, 64, BTF_INT_SIGNED);
		std::unique_ptr<parsed> p(r.parse(b.build()));
		ASSERT_EQ(p->err, 0) << p->log;
		struct btf *btf = p->btf;
		s32 seven = 7, minus_two = -2;
		// A value without an enumerator prints as its number, while -2 matches B and prints the
		// name.
		EXPECT_EQ(show(btf, e, &seven), "7");
		EXPECT_EQ(show(btf, e, &minus_two), "B");
		u8 bytes[2] = {0x07, 0xbf};
		EXPECT_EQ(show(btf, s, bytes), "{7,0x5}");
		u8 bit5 = 0xbf;
		EXPECT_EQ(show(btf, three, &bit5), "0x5");
		// All four bytes are 0xff, so the union's signed int reads -1 and its one-byte member 255
		// from the same storage.
		s32 minus_one = -1;
		EXPECT_EQ(show(btf, un, &minus_one), "{-1|255}");
		s32 three_ints[3] = {1, -2, 3};
		EXPECT_EQ(show(btf, arr, three_ints), "[1,-2,3]");
		u8 x = 200, y = 9;
		EXPECT_EQ(show(btf, e1, &x), "X");
		EXPECT_EQ(show(btf, e1, &y), "9");
		// The first word is the low half. With a zero high half just the low one prints; otherwise
		// the low half is padded to 16 digits so that its zeros are not lost.
		u64 wide[2] = {0x1234, 0};
		EXPECT_EQ(show(btf, big, wide), "0x1234");
		wide[1] = 0xab;
		EXPECT_EQ(show(btf, big, wide), "0xab0000000000001234");
		s64 m = -5;
		EXPECT_EQ(show(btf, neg, &m), "-5");
	});
}

TEST(Btf, ObjectsAndDescriptors)
{
	with_room([](room &r, bpf_call &c) {
		auto v = base().build();
		memcpy(r.data.k, v.data(), v.size());
		union bpf_attr a = {};
		a.btf = (u64)(uintptr_t)r.data.u;
		a.btf_size = (u32)v.size();
		long fd = c.run(BPF_BTF_LOAD, a);
		ASSERT_GE(fd, 0);
		struct btf *btf = btf_get_by_fd((int)fd);
		ASSERT_FALSE(IS_ERR(btf));
		u32 id = btf->id;
		// btf_get_by_fd took a reference of its own. It is dropped once the id is read, and the
		// descriptor keeps the object alive from here.
		btf_put(btf);
		char line[32];
		snprintf(line, sizeof(line), "btf_id:\t%u\n", id);
		EXPECT_EQ(fdinfo(fd), line);

		// Tail and privilege.
		union bpf_attr t = a;
		((u8 *)&t)[28] = 1;
		EXPECT_EQ(c.run(BPF_BTF_LOAD, t), -EINVAL);

		// The information record: a short buffer gets its bytes and learns the whole size.
		auto info = c.um.alloc<struct bpf_btf_info>();
		auto raw = c.um.alloc<char>(v.size());
		// The filler shows where the kernel stopped writing: byte 10, the first past the offered
		// room, must still be 0x77.
		memset(raw.k, 0x77, v.size());
		info.k->btf = (u64)(uintptr_t)raw.u;
		// On the way in this is the room in raw, on the way out the size of the whole blob.
		info.k->btf_size = 10;
		union bpf_attr ia = {};
		ia.info.bpf_fd = (u32)fd;
		ia.info.info_len = sizeof(struct bpf_btf_info);
		ia.info.info = (u64)(uintptr_t)info.u;
		EXPECT_EQ(c.run(BPF_OBJ_GET_INFO_BY_FD, ia), 0);
		EXPECT_EQ(info.k->btf_size, v.size());
		EXPECT_EQ(info.k->id, id);
		EXPECT_EQ(memcmp(raw.k, v.data(), 10), 0);
		EXPECT_EQ((u8)raw.k[10], 0x77);

		// The id walk and descriptors by id.
		union bpf_attr ida = {};
		// The walk gives the first id above start_id, so starting at id - 1 must land on this
		// object.
		ida.start_id = id - 1;
		EXPECT_EQ(c.run(BPF_BTF_GET_NEXT_ID, ida), 0);
		// Results are read from the user copy of the attributes, as run() does not write them back
		// into ida.
		EXPECT_EQ(c.attr.k->next_id, id);
		ida = {};
		ida.btf_id = id;
		long fd2 = c.run(BPF_BTF_GET_FD_BY_ID, ida);
		ASSERT_GE(fd2, 0);
		// The second descriptor holds its own reference, so closing the first must leave the
		// object and its id in place.
		close_fd(fd);
		EXPECT_EQ(fdinfo(fd2), line);
		close_fd(fd2);
		ida = {};
		ida.btf_id = id;
		EXPECT_EQ(c.run(BPF_BTF_GET_FD_BY_ID, ida), -ENOENT);
		ida = {};
		ida.start_id = id - 1;
		long walk = c.run(BPF_BTF_GET_NEXT_ID, ida);
		// Other type objects may exist, so the walk may end or go on to a different id, but must
		// not return the closed one.
		EXPECT_TRUE(walk == -ENOENT || c.attr.k->next_id != id);

		// A map file is no type information.
		long m = c.create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
		ASSERT_GE(m, 0);
		EXPECT_EQ(PTR_ERR(btf_get_by_fd((int)m)), -EINVAL);
		EXPECT_EQ(PTR_ERR(btf_get_by_fd(999)), -EBADF);
		close_fd(m);

		// A refused blob gives its error and no descriptor.
		v[0] ^= 0xff;
		memcpy(r.data.k, v.data(), v.size());
		EXPECT_EQ(c.run(BPF_BTF_LOAD, a), -EINVAL);
	});
}

TEST(Btf, MapsWithTypes)
{
	with_room([](room &r, bpf_call &c) {
		blob b;
		u32 i = b.int_("int", 4, 32);
		u32 lock = b.struct_("bpf_spin_lock", 4, {{"val", i, 0}});
		u32 one = b.struct_("one", 8, {{"a", i, 0}, {"l", lock, 32}});
		u32 two = b.struct_("two", 12, {{"a", i, 0}, {"l1", lock, 32}, {"l2", lock, 64}});
		u32 u64t = b.int_("u64", 8, 64);
		auto v = b.build();
		memcpy(r.data.k, v.data(), v.size());
		union bpf_attr la = {};
		la.btf = (u64)(uintptr_t)r.data.u;
		la.btf_size = (u32)v.size();
		long bfd = c.run(BPF_BTF_LOAD, la);
		ASSERT_GE(bfd, 0);
		// Creates a map with four entries and types from bfd, which therefore stays open until the
		// last row of the refused table has run.
		auto create = [&](u32 type, u32 key, u32 value, u32 key_id, u32 value_id, u32 flags = 0) {
			union bpf_attr a = {};
			a.map_type = type;
			a.key_size = key;
			a.value_size = value;
			a.max_entries = 4;
			a.map_flags = flags;
			a.btf_fd = (u32)bfd;
			a.btf_key_type_id = key_id;
			a.btf_value_type_id = value_id;
			return c.run(BPF_MAP_CREATE, a);
		};
		long m = create(BPF_MAP_TYPE_HASH, 4, 8, i, one);
		ASSERT_GE(m, 0);
		EXPECT_EQ(map_of(m)->spin_lock_off, 4);
		EXPECT_NE(map_of(m)->btf, nullptr);
		close_fd(m);
		m = create(BPF_MAP_TYPE_HASH, 4, 12, i, two);
		ASSERT_GE(m, 0);
		// Two locks do not stop the map from being created; the error is kept in spin_lock_off,
		// where a valid offset would be. The same goes for a value that is no struct, below.
		EXPECT_EQ(map_of(m)->spin_lock_off, -E2BIG);
		close_fd(m);
		m = create(BPF_MAP_TYPE_ARRAY, 4, 8, i, u64t);
		ASSERT_GE(m, 0);
		EXPECT_EQ(map_of(m)->spin_lock_off, -EINVAL);
		close_fd(m);
		// The text forms of the pretty dump.
		auto text_of = [](long fd, u32 key) {
			static char buf[4096];
			struct seq_file sm = {};
			sm.buf = buf;
			sm.size = sizeof(buf);
			struct bpf_map *mp = map_of(fd);
			// Calls the map's own printer directly. For a key without an entry nothing is written,
			// count stays 0 and the text is empty.
			mp->ops->map_seq_show_elem(mp, &key, &sm);
			return std::string(buf, sm.count);
		};
		m = create(BPF_MAP_TYPE_HASH, 4, 8, i, u64t);
		ASSERT_GE(m, 0);
		u64 nine = 9;
		EXPECT_EQ(c.update(m, 5, &nine, 8), 0);
		EXPECT_EQ(text_of(m, 5), "5: 9\n");
		EXPECT_EQ(text_of(m, 6), "");
		close_fd(m);
		m = create(BPF_MAP_TYPE_ARRAY, 4, 8, i, u64t);
		ASSERT_GE(m, 0);
		EXPECT_EQ(c.update(m, 1, &nine, 8), 0);
		EXPECT_EQ(text_of(m, 1), "1: 9\n");
		close_fd(m);
		m = create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, i, u64t);
		ASSERT_GE(m, 0);
		// rfind with position 0 tests just the start of the text. The number of CPUs may differ
		// between hosts, but at least two are expected.
		EXPECT_EQ(text_of(m, 1).rfind("1: {\n\tcpu0: 0\n\tcpu1: 0\n", 0), 0u);
		// With max_entries 4 the last index is 3, so 4 is past the array.
		EXPECT_EQ(text_of(m, 4), "");
		close_fd(m);
		m = create(BPF_MAP_TYPE_PERCPU_HASH, 4, 8, i, u64t);
		ASSERT_GE(m, 0);
		// An update of a per-CPU map takes one 8-byte value for each possible CPU in a single
		// buffer, so the size is 8 times their number.
		std::vector<u64> cpu_values(num_possible_cpus(), 4);
		u32 three = 3;
		EXPECT_EQ(c.elem(BPF_MAP_UPDATE_ELEM, m, &three, 4, cpu_values.data(), cpu_values.size() * 8), 0);
		std::string t = text_of(m, 3);
		EXPECT_EQ(t.rfind("3: {\n\tcpu0: 4\n\tcpu1: 4\n", 0), 0u) << t;
		EXPECT_EQ(t.substr(t.size() - 2), "}\n");
		close_fd(m);
		struct {
			u32 type, key, value, key_id, value_id, flags;
			long err;
		} refused[] = {
			{BPF_MAP_TYPE_ARRAY, 8, 8, u64t, u64t, 0, -EINVAL},	// an array's key is a 32-bit int
			{BPF_MAP_TYPE_ARRAY, 4, 8, 0, u64t, 0, -EINVAL},	// no key type without a data section
			{BPF_MAP_TYPE_ARRAY, 4, 8, i, one, BPF_F_RDONLY_PROG, -EACCES},
			{BPF_MAP_TYPE_HASH, 4, 12, i, one, 0, -EINVAL},		// value size differs
			{BPF_MAP_TYPE_HASH, 8, 8, i, one, 0, -EINVAL},		// key size differs
			{BPF_MAP_TYPE_HASH, 4, 8, 0, one, 0, -EINVAL},		// no key type, no own check
			{BPF_MAP_TYPE_HASH, 4, 8, i, 0, 0, -EINVAL},		// key type without value type
			{BPF_MAP_TYPE_HASH, 4, 8, i, 99, 0, -EINVAL},		// past the types
			{BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, i, one, 0, -ENOTSUPP}, // lock in a per-CPU value
			{BPF_MAP_TYPE_STACK_TRACE, 4, 8, i, u64t, 0, -ENOTSUPP}, // no types for this kind
		};
		for (auto &f : refused)
			EXPECT_EQ(create(f.type, f.key, f.value, f.key_id, f.value_id, f.flags), f.err) << f.type << " " << f.value;
		close_fd(bfd);
	});
}

// Struct and union names with their byte sizes, as llvm-dwarfdump prints them.
std::map<std::string, u32> dwarf_sizes(const std::string &path)
{
	// The dump is read line by line: a tag line ends the entry before it and starts a new one, and
	// the name and size lines that follow fill it in until the next tag.
	std::ifstream in(path);
	std::map<std::string, u32> out;
	std::string line, name;
	bool in_aggregate = false;
	long size = -1;
	auto flush = [&] {
		// Entries without a name or a size, such as plain declarations, are left out. A later
		// entry of the same name replaces the earlier one.
		if (in_aggregate && !name.empty() && size >= 0)
			out[name] = (u32)size;
		in_aggregate = false;
		name.clear();
		size = -1;
	};
	while (std::getline(in, line)) {
		if (line.find("DW_TAG_") != std::string::npos) {
			flush();
			in_aggregate = line.find("DW_TAG_structure_type") != std::string::npos ||
				       line.find("DW_TAG_union_type") != std::string::npos;
		} else if (in_aggregate && line.find("DW_AT_name") != std::string::npos) {
			// The name lies between the first (" and the last "), so two characters are skipped at
			// its start: ("node") gives node.
			size_t a = line.find("(\""), e = line.rfind("\")");
			if (a != std::string::npos && e != std::string::npos)
				name = line.substr(a + 2, e - a - 2);
		} else if (in_aggregate && line.find("DW_AT_byte_size") != std::string::npos) {
			// Base 0 lets strtol accept the hex form: (0x10) gives 16.
			size = strtol(line.c_str() + line.find('(') + 1, nullptr, 0);
		}
	}
	// No tag line follows the last entry, so it is stored here.
	flush();
	return out;
}

TEST(Btf, ClangCorpusBlobs)
{
	with_room([](room &r, bpf_call &) {
		std::ifstream list(OMBRI_BTF_CORPUS "/list");
		std::string name;
		int seen = 0, structs = 0;
		while (list >> name) {
			std::string err;
			std::vector<u8> v = btf_elf::btf_of_object(OMBRI_BTF_CORPUS "/" + name + ".o", &err);
			ASSERT_TRUE(err.empty()) << err;
			// The logs of real objects need more room than the default 16384 bytes, and a full log
			// would fail a valid blob. 60000 stays inside the room's 64 KiB.
			std::unique_ptr<parsed> p(r.parse(v, 60000));
			ASSERT_EQ(p->err, 0) << name << "\n" << p->log;
			std::map<std::string, u32> dwarf = dwarf_sizes(OMBRI_BTF_CORPUS "/" + name + ".dwarf");
			for (u32 id = 1; id <= p->btf->nr_types; id++) {
				const struct btf_type *t = btf_type_by_id(p->btf, id);
				// Anonymous types have name offset 0 and no entry in the map, which is keyed by
				// name.
				if (!btf_type_is_struct(t) || !t->name_off)
					continue;
				const char *n = btf_name_by_offset(p->btf, t->name_off);
				ASSERT_TRUE(dwarf.count(n)) << name << " " << n;
				u32 sid = id, size = 0;
				ASSERT_NE(btf_type_id_size(p->btf, &sid, &size), nullptr);
				EXPECT_EQ(size, dwarf[n]) << name << " " << n;
				structs++;
			}
			seen++;
		}
		// Without these two checks a list that could not be opened would pass, since the loop
		// would not run at all.
		EXPECT_GE(seen, 8);
		EXPECT_GT(structs, 0);
	});
}

} // namespace
