// Symbol lookup over a table of the test's own, laid out as the build writes the image's:
// names found by address (first of several at one address, sizes to the next symbol or the
// section's end, nothing before the first symbol or past the image), printed as "%pS" and
// "%pB" print them, cut at their last '$', found by name, listed by /proc/kallsyms with or
// without their values.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../fs/proc/tests/proc_fixture.h"
#include "cred_fixture.h"

#include <ombri/kallsyms.h>
#include <ombri/sprintf.h>

#include "../kallsyms_internal.h"

namespace {

constexpr unsigned long BASE = 0xffffffc010000000UL;

struct sym {
	u32 off;
	char type;
	std::string name;
};

// The table the image would carry for these symbols (sorted by offset).
struct fake_table {
	std::vector<u32> offsets, markers;
	std::vector<u8> names;
	explicit fake_table(const std::vector<sym> &syms, u32 text_end, u32 end)
	{
		for (size_t i = 0; i < syms.size(); i++) {
			if (i % 256 == 0)
				markers.push_back((u32)names.size());
			offsets.push_back(syms[i].off);
			std::string e = syms[i].type + syms[i].name;
			names.push_back((u8)e.size());
			names.insert(names.end(), e.begin(), e.end());
		}
		host_kallsyms = {syms.size(), offsets.data(), names.data(), markers.data(), BASE, BASE + text_end, BASE + end};
	}
	~fake_table() { host_kallsyms = {}; }
};

std::vector<sym> table_syms()
{
	std::vector<sym> s = {
		{0x100, 't', "head_fn"},	{0x200, 'T', "alpha"}, {0x240, 'T', "beta"},
		{0x240, 'T', "beta_alias"},	{0x300, 't', "gamma$local$7"},
	};
	// Past the first index entry (every 256th symbol).
	for (int i = 0; i < 300; i++) {
		char name[8];
		snprintf(name, sizeof(name), "f%03d", i);
		s.push_back({(u32)(0x1000 + 0x10 * i), 't', name});
	}
	s.push_back({0x4000, 'T', "last_text"});
	s.push_back({0x5000, 'D', "some_data"});
	return s;
}

std::string text_of(int (*fn)(char *, unsigned long), unsigned long addr)
{
	char buf[KSYM_SYMBOL_LEN];
	int len = fn(buf, addr);
	EXPECT_EQ(len, (int)strlen(buf));
	return buf;
}

struct symbol_case {
	int (*fn)(char *, unsigned long);
	unsigned long off;
	const char *want;
};

TEST(Kallsyms, AddressesPrintAsTheirSymbols)
{
	fake_table t(table_syms(), 0x4100, 0x6000);
	const symbol_case cases[] = {
		{sprint_symbol, 0x10, "0xffffffc010000010"}, // inside the image, before the first symbol
		{sprint_symbol, 0xff, "0xffffffc0100000ff"},
		{sprint_symbol, 0x100, "head_fn+0x0/0x100"},
		{sprint_symbol, 0x204, "alpha+0x4/0x40"},
		{sprint_symbol, 0x240, "beta+0x0/0xc0"}, // the first of two at one address
		{sprint_symbol_no_offset, 0x304, "gamma$local"},
		{sprint_symbol, 0x1000 + 0x10 * 257 + 8, "f257+0x8/0x10"},
		{sprint_symbol, 0x4010, "last_text+0x10/0x1000"},
		{sprint_symbol, 0x5fff, "some_data+0xfff/0x1000"}, // to the end of the image
		{sprint_symbol, 0x6000, "0xffffffc010006000"},
		// A return address at the next function's start belongs to the call before it.
		{sprint_backtrace, 0x240, "alpha+0x40/0x40"},
		{sprint_backtrace, 0x241, "beta+0x1/0xc0"},
		{sprint_backtrace, 0x101, "head_fn+0x1/0x100"},
	};
	for (const symbol_case &c : cases)
		EXPECT_EQ(text_of(c.fn, BASE + c.off), c.want) << std::hex << c.off;
	{
		// The last symbol of a table that ends in text ends with the text.
		std::vector<sym> text_only = table_syms();
		text_only.pop_back();
		fake_table tt(text_only, 0x4100, 0x6000);
		EXPECT_EQ(text_of(sprint_symbol, BASE + 0x4010), "last_text+0x10/0x100");
		EXPECT_EQ(text_of(sprint_symbol, BASE + 0x5010), "last_text+0x1010/0x2000") << "past the text";
	}
	fake_table again(table_syms(), 0x4100, 0x6000);

	char buf[KSYM_SYMBOL_LEN];
	snprintf(buf, sizeof(buf), "%pS %pB %ps", (void *)(BASE + 0x204), (void *)(BASE + 0x240), (void *)(BASE + 0x204));
	EXPECT_STREQ(buf, "alpha+0x4/0x40 alpha+0x40/0x40 alpha");
}

TEST(Kallsyms, LookupsGiveSizeOffsetAndNoModule)
{
	fake_table t(table_syms(), 0x4100, 0x6000);
	char name[KSYM_NAME_LEN];
	unsigned long size = 0, offset = 0;
	char *modname = (char *)"stale";
	EXPECT_STREQ(kallsyms_lookup(BASE + 0x30a, &size, &offset, &modname, name), "gamma$local");
	EXPECT_EQ(size, 0x1000u - 0x300);
	EXPECT_EQ(offset, 0xau);
	EXPECT_EQ(modname, nullptr);
	EXPECT_EQ(kallsyms_lookup(BASE + 0x20, &size, &offset, &modname, name), nullptr);
	EXPECT_STREQ(name, "");
	EXPECT_TRUE(kallsyms_lookup_size_offset(BASE + 0x250, &size, &offset));
	EXPECT_EQ(size, 0xc0u);
	EXPECT_EQ(offset, 0x10u);
	EXPECT_FALSE(kallsyms_lookup_size_offset(BASE + 0x20, &size, &offset));

	char mod[64] = "x";
	EXPECT_EQ(lookup_symbol_attrs(BASE + 0x4001, &size, &offset, mod, name), 0);
	EXPECT_STREQ(name, "last_text");
	EXPECT_STREQ(mod, "");
	EXPECT_EQ(lookup_symbol_name(BASE + 0x20, name), -ERANGE);
	EXPECT_EQ(lookup_symbol_name(BASE - 1, name), -ERANGE) << "below the image, and no module";
	EXPECT_EQ(lookup_symbol_name(BASE + 0x1005, name), 0);
	EXPECT_STREQ(name, "f000");
}

TEST(Kallsyms, NamesAreFoundWholeOrCutAtTheLastDollar)
{
	fake_table t(table_syms(), 0x4100, 0x6000);
	EXPECT_EQ(kallsyms_lookup_name("alpha"), BASE + 0x200);
	EXPECT_EQ(kallsyms_lookup_name("beta_alias"), BASE + 0x240);
	EXPECT_EQ(kallsyms_lookup_name("gamma$local$7"), BASE + 0x300);
	EXPECT_EQ(kallsyms_lookup_name("gamma$local"), BASE + 0x300);
	EXPECT_EQ(kallsyms_lookup_name("gamma"), 0u);
	EXPECT_EQ(kallsyms_lookup_name("f299"), BASE + 0x1000 + 0x10 * 299);
	EXPECT_EQ(kallsyms_lookup_name("ombri_test:fn"), 0u) << "no such module";

	struct walk {
		int seen = 0;
		int stop_at;
	} w{0, 7};
	EXPECT_EQ(kallsyms_on_each_symbol(
			  [](void *data, const char *, struct module *mod, unsigned long) {
				  auto *w = (walk *)data;
				  EXPECT_EQ(mod, nullptr);
				  return ++w->seen == w->stop_at ? 42 : 0;
			  },
			  &w),
		  42);
	EXPECT_EQ(w.seen, 7);
	w = {0, -1};
	EXPECT_EQ(kallsyms_on_each_symbol([](void *data, const char *, struct module *,
					     unsigned long) { return ++((walk *)data)->seen, 0; },
					  &w),
		  0);
	EXPECT_EQ(w.seen, 307);
}

class KallsymsFile : public cred_test::Creds {};

// The value column for each kptr_restrict, with and without CAP_SYSLOG.
TEST_F(KallsymsFile, ValuesShowOnlyToThoseAllowedThem)
{
	fake_table t(table_syms(), 0x4100, 0x6000);
	proc_test::run_in_task([] {
		static bool made;
		if (!made) {
			made = true;
			ASSERT_EQ(kallsyms_proc_init(), 0);
		}
		proc_test::proc_mount proc;
		int saved = kptr_restrict;
		struct mode_case {
			int restrict_;
			bool capable;
			bool shown;
		} modes[] = {{0, true, true}, {0, false, false}, {1, true, true}, {1, false, false}, {2, true, false}};
		for (const mode_case &m : modes) {
			kptr_restrict = m.restrict_;
			std::string text;
			if (m.capable) {
				text = proc.read("kallsyms");
			} else {
				cred_test::without_capability no_syslog(CAP_SYSLOG);
				text = proc.read("kallsyms");
			}
			// A gtest trace would live in this task thread's storage, which
			// the host port never frees; name the case in each message.
			std::string where = "kptr_restrict " + std::to_string(m.restrict_) + (m.capable ? " capable" : "");
			std::string head = m.shown ? "ffffffc010000100 t head_fn\nffffffc010000200 T alpha\n"
						   : "0000000000000000 t head_fn\n0000000000000000 T alpha\n";
			EXPECT_EQ(text.substr(0, head.size()), head) << where;
			std::string tail = m.shown ? "ffffffc010004000 T last_text\nffffffc010005000 D some_data\n"
						   : "0000000000000000 T last_text\n0000000000000000 D some_data\n";
			ASSERT_GE(text.size(), tail.size()) << where;
			EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << where;
			EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 307) << where;
		}
		kptr_restrict = saved;
		// Small reads restart the walk in the middle, by index.
		EXPECT_EQ(proc.read("kallsyms", 50), proc.read("kallsyms"));
		EXPECT_NE(proc.read("kallsyms").find("ffffffc010001f00 t f240\nffffffc010001f10 t f241\n"), std::string::npos);
	});
}

} // namespace
