#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <ombri/textsearch.h>
#include <ombri/textsearch_fsm.h>
#include <ombri/slab.h>
#include <trace/events/module.h>

namespace {

// The built-in algorithms register as the boot's device initcalls do.
struct builtins : testing::Environment {
	void SetUp() override
	{
		ASSERT_EQ(init_kmp(), 0);
		ASSERT_EQ(init_bm(), 0);
		ASSERT_EQ(init_fsm(), 0);
	}
};
testing::Environment *const builtins_env = testing::AddGlobalTestEnvironment(new builtins);

std::vector<std::string> requested;
void request_probe(void *, char *name, bool, unsigned long) { requested.push_back(name); }

// An unknown algorithm: with TS_AUTOLOAD its module is asked for (helpers are off here, so
// nothing loads), without it nobody is asked.
TEST(Textsearch, AutoloadAsksForTheAlgorithmsModule)
{
	ASSERT_EQ(register_trace_module_request(request_probe, nullptr), 0);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("nope", "a", 1, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_TRUE(requested.empty());
	EXPECT_EQ(PTR_ERR(textsearch_prepare("nope", "a", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
	EXPECT_EQ(requested, std::vector<std::string>{"ts_nope"});
	struct ts_config *conf = textsearch_prepare("kmp", "a", 1, GFP_KERNEL, TS_AUTOLOAD);
	ASSERT_FALSE(IS_ERR(conf));
	textsearch_destroy(conf);
	EXPECT_EQ(requested.size(), 1u) << "a registered algorithm needs no request";
	unregister_trace_module_request(request_probe, nullptr);
}

// Data split into blocks, delivered by the block callback like packet fragments.
struct blocks {
	std::vector<std::string> parts;
};

unsigned int next_block(unsigned int consumed, const u8 **dst, struct ts_config *, struct ts_state *state)
{
	blocks *b = *(blocks **)state->cb;
	unsigned int start = 0;
	for (const std::string &p : b->parts) {
		if (consumed < start + p.size()) {
			*dst = (const u8 *)p.data() + (consumed - start);
			return start + p.size() - consumed;
		}
		start += p.size();
	}
	return 0;
}

struct search {
	ts_config *conf;
	ts_state state{};
	blocks data;

	search(const char *algo, const std::string &pattern, int flags = 0)
		: conf(textsearch_prepare(algo, pattern.data(), pattern.size(), GFP_KERNEL, flags))
	{
		EXPECT_FALSE(IS_ERR(conf)) << algo << ": " << PTR_ERR(conf);
	}
	~search()
	{
		if (!IS_ERR(conf))
			textsearch_destroy(conf);
	}
	// Every match, each search continuing where the previous one stopped.
	std::vector<unsigned int> all(std::vector<std::string> parts)
	{
		data.parts = std::move(parts);
		*(blocks **)state.cb = &data;
		conf->get_next_block = next_block;
		std::vector<unsigned int> found;
		for (unsigned int pos = textsearch_find(conf, &state); pos != UINT_MAX;
		     pos = textsearch_next(conf, &state)) {
			found.push_back(pos);
			if (found.size() > 1000)
				break; // a search that does not advance
		}
		return found;
	}
};

std::vector<unsigned int> naive(const std::string &text, const std::string &pat, bool icase)
{
	auto up = [](std::string s) {
		for (char &c : s)
			if (c >= 'a' && c <= 'z')
				c -= 0x20;
		return s;
	};
	std::string t = icase ? up(text) : text, p = icase ? up(pat) : pat;
	std::vector<unsigned int> found;
	for (size_t pos = t.find(p); pos != std::string::npos; pos = t.find(p, pos + p.size()))
		found.push_back((unsigned int)pos);
	return found;
}

TEST(Textsearch, PrepareAndRegistryErrors)
{
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "", 0, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("nosuch", "a", 1, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("nosuch", "a", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
	struct ts_fsm_token tok[2] = { { TS_FSM_SPECIFIC, TS_FSM_SINGLE, 'a' }, { TS_FSM_DIGIT, TS_FSM_ANY, 0 } };
	EXPECT_EQ(PTR_ERR(textsearch_prepare("fsm", tok, 6, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("fsm", tok, 8, GFP_KERNEL, TS_IGNORECASE)), -EINVAL);
	struct ts_fsm_token bad[2] = { { 14, TS_FSM_SINGLE, 0 }, { TS_FSM_DIGIT, 5, 0 } };
	EXPECT_EQ(PTR_ERR(textsearch_prepare("fsm", bad, 4, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("fsm", bad + 1, 4, GFP_KERNEL, 0)), -EINVAL);
	struct ts_fsm_token head_only = { TS_FSM_WILDCARD, TS_FSM_HEAD_IGNORE, 0 };
	EXPECT_EQ(PTR_ERR(textsearch_prepare("fsm", &head_only, 4, GFP_KERNEL, 0)), -EINVAL);
	struct ts_fsm_token late_head[2] = { { TS_FSM_DIGIT, TS_FSM_SINGLE, 0 }, { TS_FSM_WILDCARD, TS_FSM_HEAD_IGNORE, 0 } };
	EXPECT_EQ(PTR_ERR(textsearch_prepare("fsm", late_head, 8, GFP_KERNEL, 0)), -EINVAL);

	struct ts_config *conf = textsearch_prepare("bm", "abc", 3, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	struct ts_ops again = *conf->ops;
	textsearch_destroy(conf);
	EXPECT_EQ(textsearch_register(&again), -EEXIST);
	again.name = "bm2";
	again.find = nullptr;
	EXPECT_EQ(textsearch_register(&again), -EINVAL);
	EXPECT_EQ(textsearch_unregister(&again), -ENOENT);
	conf = textsearch_prepare("kmp", "x", 1, GFP_KERNEL, 0);
	again = *conf->ops;
	textsearch_destroy(conf);
	again.name = "kmp2";
	ASSERT_EQ(textsearch_register(&again), 0);
	search s("kmp2", "b");
	EXPECT_EQ(s.all({"abab"}), (std::vector<unsigned int>{1, 3}));
	EXPECT_EQ(textsearch_unregister(&again), 0);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp2", "a", 1, GFP_KERNEL, 0)), -ENOENT);
}

TEST(Textsearch, ContiguousSearchReportsOffsets)
{
	for (const char *algo : {"kmp", "bm"}) {
		SCOPED_TRACE(algo);
		search s(algo, "needle");
		const char text[] = "haystack with a needle and another needle";
		EXPECT_EQ(textsearch_find_continuous(s.conf, &s.state, text, sizeof(text) - 1), 16u);
		EXPECT_EQ(s.state.offset, 22u);
		EXPECT_EQ(textsearch_find_continuous(s.conf, &s.state, text, 10), UINT_MAX);
		EXPECT_EQ(textsearch_get_pattern_len(s.conf), 6u);
		EXPECT_EQ(std::string((const char *)textsearch_get_pattern(s.conf), 6), "needle");
	}
}

// The "bm" search used to return a match without moving the offset, so the next search
// found the same match again for ever; and a pattern split across two blocks was missed.
TEST(Textsearch, BoyerMooreContinuesAfterMatchAndAcrossBlocks)
{
	search s("bm", "abcab");
	EXPECT_EQ(s.all({"xxabcabyyabcab"}), (std::vector<unsigned int>{2, 9}));
	EXPECT_EQ(s.all({"xxab", "cabyy"}), (std::vector<unsigned int>{2}));
	EXPECT_EQ(s.all({"xa", "b", "c", "a", "bz"}), (std::vector<unsigned int>{1}));
	EXPECT_EQ(s.all({"abca", "b"}), (std::vector<unsigned int>{0}));
	EXPECT_EQ(s.all({"abc", "", "ab"}), (std::vector<unsigned int>{0}));
}

TEST(Textsearch, AgreesWithNaiveSearchOverRandomBlocks)
{
	std::mt19937 rng(6);
	for (int round = 0; round < 400; round++) {
		std::string text, pat;
		int n = rng() % 80, m = 1 + rng() % 6;
		const char *alphabet = round % 2 ? "abAB" : "ab";
		int asize = round % 2 ? 4 : 2;
		for (int i = 0; i < n; i++)
			text += alphabet[rng() % asize];
		for (int i = 0; i < m; i++)
			pat += alphabet[rng() % asize];
		std::vector<std::string> parts;
		for (size_t i = 0; i < text.size();) {
			size_t l = 1 + rng() % 9;
			parts.push_back(text.substr(i, l));
			i += l;
		}
		bool icase = round % 4 == 1;
		auto want = naive(text, pat, icase);
		for (const char *algo : {"kmp", "bm"}) {
			search s(algo, pat, icase ? TS_IGNORECASE : 0);
			EXPECT_EQ(s.all(parts), want) << algo << " '" << pat << "' in '" << text << "'";
		}
	}
}

struct fsm_case {
	std::vector<ts_fsm_token> tokens;
	const char *text;
	unsigned int pos;
};

TEST(Textsearch, FsmTokens)
{
	using T = ts_fsm_token;
	const fsm_case cases[] = {
		{ { T{TS_FSM_SPECIFIC, TS_FSM_SINGLE, 'a'}, T{TS_FSM_DIGIT, TS_FSM_MULTI, 0} }, "a123", 0 },
		{ { T{TS_FSM_SPECIFIC, TS_FSM_SINGLE, 'a'}, T{TS_FSM_DIGIT, TS_FSM_MULTI, 0} }, "a", UINT_MAX },
		{ { T{TS_FSM_SPECIFIC, TS_FSM_SINGLE, 'a'}, T{TS_FSM_DIGIT, TS_FSM_MULTI, 0} }, "ba1", UINT_MAX },
		{ { T{TS_FSM_SPECIFIC, TS_FSM_SINGLE, 'a'}, T{TS_FSM_SPECIFIC, TS_FSM_PERHAPS, 'b'},
		    T{TS_FSM_SPECIFIC, TS_FSM_SINGLE, 'c'} }, "ac", 0 },
		{ { T{TS_FSM_SPECIFIC, TS_FSM_SINGLE, 'a'}, T{TS_FSM_SPECIFIC, TS_FSM_PERHAPS, 'b'},
		    T{TS_FSM_SPECIFIC, TS_FSM_SINGLE, 'c'} }, "abc", 0 },
		{ { T{TS_FSM_ALPHA, TS_FSM_HEAD_IGNORE, 0}, T{TS_FSM_DIGIT, TS_FSM_MULTI, 0} }, "abc42", 3 },
		{ { T{TS_FSM_WILDCARD, TS_FSM_HEAD_IGNORE, 0}, T{TS_FSM_SPECIFIC, TS_FSM_SINGLE, '='},
		    T{TS_FSM_XDIGIT, TS_FSM_ANY, 0} }, "key=beef", 3 },
		{ { T{TS_FSM_UPPER, TS_FSM_SINGLE, 0}, T{TS_FSM_LOWER, TS_FSM_ANY, 0},
		    T{TS_FSM_SPACE, TS_FSM_SINGLE, 0} }, "Word ", 0 },
		// Bytes after the last token: no match.
		{ { T{TS_FSM_UPPER, TS_FSM_SINGLE, 0}, T{TS_FSM_PUNCT, TS_FSM_SINGLE, 0} }, "A!x", UINT_MAX },
		{ { T{TS_FSM_ASCII, TS_FSM_MULTI, 0}, T{TS_FSM_CNTRL, TS_FSM_SINGLE, 0} }, "ab\x80\n", UINT_MAX },
		{ { T{TS_FSM_GRAPH, TS_FSM_MULTI, 0}, T{TS_FSM_CNTRL, TS_FSM_SINGLE, 0} }, "ab\xe9\n", 0 },
	};
	for (const fsm_case &c : cases) {
		SCOPED_TRACE(c.text);
		struct ts_config *conf = textsearch_prepare("fsm", c.tokens.data(),
							    c.tokens.size() * sizeof(ts_fsm_token), GFP_KERNEL, 0);
		ASSERT_FALSE(IS_ERR(conf));
		struct ts_state st{};
		EXPECT_EQ(textsearch_find_continuous(conf, &st, c.text, std::string(c.text).size()), c.pos);
		textsearch_destroy(conf);
	}
}

TEST(Textsearch, FsmMatchesAcrossBlocks)
{
	ts_fsm_token tok[2] = { { TS_FSM_ALPHA, TS_FSM_HEAD_IGNORE, 0 }, { TS_FSM_DIGIT, TS_FSM_MULTI, 0 } };
	search s("fsm", std::string((const char *)tok, sizeof(tok)));
	// A repeated last token ends the match as soon as it has its first byte, so the next
	// search starts at the second digit.
	EXPECT_EQ(s.all({"ab", "c4", "2"}), (std::vector<unsigned int>{3, 4}));
	EXPECT_EQ(s.state.offset, 5u);
}

} // namespace
