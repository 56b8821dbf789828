/*
 * Runs the boot command-line code on the host and checks where the words of a line end up. The
 * BootOptions fixture points the boot-option table at a local one and resets the argument and
 * environment lists; boot() then parses a line, and parses what follows "--" in a second pass.
 * Table handlers log their calls in two shared vectors, which show the records that ran and their
 * order. The Params tests call parse_args directly with their own parameter table and no handler
 * for unknown words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ombri/init.h>
#include <ombri/moduleparam.h>
#include <ombri/err.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

extern "C" {
int boot_unknown_option(char *param, char *val, const char *doing, void *arg);
int boot_set_init_arg(char *param, char *val, const char *doing, void *arg);
void parse_early_options(char *cmdline);
extern const struct obs_kernel_param *boot_option_table, *boot_option_table_end;
extern const char *init_argv[34];
extern const char *init_envp[34];
extern const char *boot_overflow_kind, *boot_overflow_word;
}

namespace {

std::vector<std::string> seen_early, seen_late;
// A word without "=" arrives with a null value, which is logged as empty text.
int early_console(char *v) { seen_early.push_back(std::string("earlycon:") + (v ? v : "")); return 0; }
int early_bad(char *v) { seen_early.push_back("bad"); return 1; }
// Returning 1 claims the word, so it does not reach the environment; late_pass returns 0 and its
// word does.
int late_abc(char *v) { seen_late.push_back(std::string("abc=") + v); return 1; }
int late_pass(char *v) { seen_late.push_back(std::string("pass=") + v); return 0; }

const struct obs_kernel_param table[] = {
	{"earlycon", early_console, 1},
	{"badopt", early_bad, 1},
	{"abc=", late_abc, 0},
	{"pass=", late_pass, 0},
	{"old", nullptr, 0},
};

class BootOptions : public ::testing::Test {
protected:
	char line[4096];
	void SetUp() override
	{
		boot_option_table = table;
		boot_option_table_end = table + sizeof(table) / sizeof(table[0]);
		// Slot 0 is left alone: it holds "init", which the tests expect as the first argument.
		for (int i = 1; i < 34; i++)
			init_argv[i] = nullptr;
		init_envp[0] = "HOME=/";
		init_envp[1] = "TERM=ombri";
		for (int i = 2; i < 34; i++)
			init_envp[i] = nullptr;
		boot_overflow_kind = boot_overflow_word = nullptr;
		seen_early.clear();
		seen_late.clear();
	}
	// The boot pass: every word is unknown to the (empty) parameter table.
	void boot(const char *cmdline)
	{
		// Parsing needs writable text, and the buffer is a fixture member so that it still exists
		// when the test reads the lists after boot() has returned.
		snprintf(line, sizeof(line), "%s", cmdline);
		// The result is null when the line ends without "--", an error pointer after a bad word,
		// or else the text after "--", which gets the second pass.
		char *rest = parse_args("Booting kernel", line, nullptr, 0, -1, -1, nullptr, boot_unknown_option);
		if (rest && !IS_ERR(rest))
			parse_args("Setting init args", rest, nullptr, 0, -1, -1, nullptr, boot_set_init_arg);
	}
	static std::vector<std::string> list(const char *const *l)
	{
		std::vector<std::string> v;
		for (; *l; l++)
			v.push_back(*l);
		return v;
	}
};

TEST_F(BootOptions, UnclaimedWordsBecomeArgumentsAndEnvironment)
{
	// The second foo replaces the first in its slot, so foo=qux stands before foo2. A dot in the
	// name (a.b) keeps the word out of both lists, while a dot in the value (x.y) does not matter.
	boot("foo=bar baz foo=qux a.b=1 a.b foo2=x.y");
	EXPECT_EQ(list(init_envp), (std::vector<std::string>{"HOME=/", "TERM=ombri", "foo=qux", "foo2=x.y"}));
	EXPECT_EQ(list(init_argv), (std::vector<std::string>{"init", "baz"}));
}

TEST_F(BootOptions, WordsAfterDashesAreArgumentsOnly)
{
	boot("quiet -- x y=1");
	EXPECT_EQ(list(init_argv), (std::vector<std::string>{"init", "quiet", "x", "y=1"}));
	EXPECT_EQ(list(init_envp).size(), 2u);
}

TEST_F(BootOptions, QuotedValuesLoseTheirQuotes)
{
	boot("foo=\"a b\"");
	EXPECT_EQ(list(init_envp).back(), "foo=a b");
}

TEST_F(BootOptions, EnvironmentOverflowIsRecordedOnce)
{
	std::string cmd;
	for (int i = 0; i < 30; i++)
		cmd += "e" + std::to_string(i) + "=1 ";
	boot(cmd.c_str());
	EXPECT_EQ(boot_overflow_kind, nullptr) << "32 entries fit";
	EXPECT_EQ(list(init_envp).size(), 32u);
	// The lists and the overflow record must be back in their start state before the second run.
	// There last=1 is the 33rd entry; after=2 comes too late as well, but the record keeps the
	// first word.
	SetUp();
	boot((cmd + "last=1 after=2").c_str());
	ASSERT_NE(boot_overflow_kind, nullptr);
	EXPECT_STREQ(boot_overflow_kind, "env");
	EXPECT_STREQ(boot_overflow_word, "last=1");
	EXPECT_EQ(init_envp[33], nullptr) << "the list keeps its terminator";
}

TEST_F(BootOptions, TableRecordsClaimWordsInOrder)
{
	boot("abc=1 pass=2 old badopt earlycon=x");
	EXPECT_EQ(seen_late, (std::vector<std::string>{"abc=1", "pass=2"}));
	// A handler returning 0 lets the word through; early options and obsolete ones do not.
	EXPECT_EQ(list(init_envp).back(), "pass=2");
	EXPECT_EQ(list(init_argv), (std::vector<std::string>{"init"}));
}

TEST_F(BootOptions, EarlyPassRunsEveryMatchAndConsoleRunsEarlycon)
{
	// No record is named console, yet that word runs earlycon with its value ttyAMA0; the bare
	// earlycon then runs the same handler with a null value.
	char cmd[] = "console=ttyAMA0 badopt earlycon";
	testing::internal::CaptureStderr();
	parse_early_options(cmd);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_EQ(seen_early, (std::vector<std::string>{"earlycon:ttyAMA0", "bad", "earlycon:"}));
	EXPECT_NE(out.find("Malformed early option 'badopt'"), std::string::npos) << out;
}

// Parameters of built-in code, by name with dashes and underscores alike.
int foo_bar;
bool flag;
char *text;
int arr[4];
unsigned arr_n;
// The descriptor carries the element limit, the element size and the place for the count: "1,2,3"
// stores three values and sets arr_n to 3, while five values are refused.
const struct kparam_array arr_desc = {4, sizeof(int), &arr_n, &param_ops_int, arr};
const struct kernel_param params[] = {
	{"m.foo_bar", nullptr, &param_ops_int, 0, -1, 0, {&foo_bar}},
	{"m.flag", nullptr, &param_ops_bool, 0, -1, 0, {&flag}},
	{"m.text", nullptr, &param_ops_charp, 0, -1, 0, {&text}},
	{"m.arr", nullptr, &param_array_ops, 0, -1, 0, {(void *)&arr_desc}},
};

TEST(Params, SetByNameTypeAndArray)
{
	char line[] = "m.foo-bar=7 m.flag m.text=\"two words\" m.arr=1,2,3";
	EXPECT_EQ(parse_args("test", line, params, 4, -1, -1, nullptr, nullptr), nullptr);
	EXPECT_EQ(foo_bar, 7);
	EXPECT_TRUE(flag);
	EXPECT_STREQ(text, "two words");
	EXPECT_EQ(arr_n, 3u);
	EXPECT_EQ(arr[2], 3);
}

TEST(Params, ErrorsAreReportedAndParsingGoesOn)
{
	struct {
		const char *line;
		const char *message;
	} cases[] = {
		{"m.foo_bar", "test: `' invalid for parameter `m.foo_bar'"},
		{"m.arr=1,2,3,4,5", "m.arr: can only take 4 arguments"},
		{"nosuch=1", "test: Unknown parameter `nosuch'"},
	};
	for (auto &c : cases) {
		char line[64];
		snprintf(line, sizeof(line), "%s m.foo_bar=9", c.line);
		testing::internal::CaptureStderr();
		char *r = parse_args("test", line, params, 4, -1, -1, nullptr, nullptr);
		std::string out = testing::internal::GetCapturedStderr();
		EXPECT_TRUE(IS_ERR(r)) << c.line;
		EXPECT_NE(out.find(c.message), std::string::npos) << c.line << ": " << out;
		EXPECT_EQ(foo_bar, 9) << "the next word is still parsed";
	}
	std::string big(1025, 'x');
	std::string line = "m.text=" + big;
	testing::internal::CaptureStderr();
	EXPECT_TRUE(IS_ERR(parse_args("test", line.data(), params, 4, -1, -1, nullptr, nullptr)));
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("m.text: string parameter too long"), std::string::npos) << out;
}

} // namespace
