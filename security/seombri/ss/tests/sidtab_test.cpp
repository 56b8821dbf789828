// The SID table on its own: SIDs in order of first use across tree levels, lookups of
// unknown and unmapped SIDs, initial SIDs that share a context, conversion while in
// service (new entries in both tables, a second conversion refused, a table with only the
// initial SIDs), the end of the SID space, and the hash statistics.
#include "policy_fixture.h"

#include "../sidtab.h"
#include <ombri/errno.h>
#include <ombri/hash.h>

namespace {

using namespace policy_test;

const auto *memory = ::testing::AddGlobalTestEnvironment(new page_alloc_test::memory_environment);

// An unmapped context holding text, with the hash the caller chose.
struct seombri_context text_ctx(const std::string &s, u32 hash)
{
	struct seombri_context c;
	context_init(&c);
	c.str = kstrdup(s.c_str(), GFP_KERNEL);
	c.str_len = (u32)s.size() + 1;
	c.hash = hash;
	return c;
}

struct seombri_context mapped_ctx(u32 user, u32 role, u32 type, u32 hash)
{
	struct seombri_context c;
	context_init(&c);
	c.user = user;
	c.role = role;
	c.type = type;
	c.hash = hash;
	return c;
}

class Sidtab : public Server {
protected:
	void SetUp() override
	{
		live_objects::get().reset();
		sidtab_init(&s_);
		struct seombri_context unl = mapped_ctx(1, 1, 3, 300);
		ASSERT_EQ(sidtab_set_initial(&s_, 3, &unl), 0);
		context_destroy(&unl);
	}
	void TearDown() override
	{
		sidtab_destroy(&s_);
		EXPECT_EQ(live_objects::get().count(), 0u);
	}
	u32 add(struct seombri_context c)
	{
		u32 sid = 0;
		EXPECT_EQ(sidtab_context_to_sid(&s_, &c, &sid), 0);
		context_destroy(&c);
		return sid;
	}
	struct sidtab s_;
};

TEST_F(Sidtab, SidsInOrderAcrossTreeLevels)
{
	for (u32 i = 0; i < 40; i++) {
		u32 sid = add(mapped_ctx(2, 2, 100 + i, 1000 + i));
		if (i == 0)
			EXPECT_EQ(sid, 28u);
		if (i == 38)
			EXPECT_EQ(sid, 66u);
		if (i == 38)
			EXPECT_EQ(s_.roots[1].ptr_inner, nullptr) << "39 entries fill one leaf";
		if (i == 39) {
			EXPECT_EQ(sid, 67u);
			EXPECT_NE(s_.roots[1].ptr_inner, nullptr) << "the 40th needs a second level";
		}
	}
	for (u32 i = 0; i < 40; i++) {
		struct seombri_context *c = sidtab_search(&s_, 28 + i);
		ASSERT_TRUE(c);
		EXPECT_EQ(c->type, 100 + i);
	}
	// The same context again: its SID, no new entry.
	EXPECT_EQ(add(mapped_ctx(2, 2, 100, 1000)), 28u);
	EXPECT_EQ(s_.count, 40u);
}

TEST_F(Sidtab, UnknownSidsReadAsUnlabeled)
{
	add(mapped_ctx(2, 2, 7, 5));
	for (u32 sid : {0u, 2u, 29u, 1000u, 0xffffffffu}) {
		struct seombri_context *c = sidtab_search(&s_, sid);
		ASSERT_TRUE(c) << sid;
		EXPECT_EQ(c->type, 3u) << sid;
	}
	u32 un = add(text_ctx("not:in:policy", 77));
	EXPECT_EQ(sidtab_search(&s_, un)->type, 3u) << "an unmapped context is hidden";
	struct seombri_context *f = sidtab_search_force(&s_, un);
	ASSERT_TRUE(f);
	EXPECT_STREQ(f->str, "not:in:policy");
	EXPECT_EQ(add(text_ctx("not:in:policy", 77)), un);
	struct seombri_context c = mapped_ctx(1, 1, 1, 1);
	EXPECT_EQ(sidtab_set_initial(&s_, 0, &c), -EINVAL);
	EXPECT_EQ(sidtab_set_initial(&s_, 28, &c), -EINVAL);
}

TEST_F(Sidtab, InitialSidsSharingAContext)
{
	struct seombri_context c = mapped_ctx(1, 1, 9, 42);
	ASSERT_EQ(sidtab_set_initial(&s_, 27, &c), 0);
	ASSERT_EQ(sidtab_set_initial(&s_, 5, &c), 0);
	u32 sid = 0;
	ASSERT_EQ(sidtab_context_to_sid(&s_, &c, &sid), 0);
	EXPECT_EQ(sid, 27u) << "the one set first";
	EXPECT_EQ(sidtab_search(&s_, 5)->type, 9u);
	context_destroy(&c);
}

struct convert_probe {
	struct sidtab *source;
	int calls;
	u32 added_sid;
	int second_rc;
	struct sidtab_convert_params *again;
};

int copy_context(struct seombri_context *oldc, struct seombri_context *newc, void *arg)
{
	auto *probe = (convert_probe *)arg;
	if (probe && probe->source && probe->calls++ == 0) {
		// A context first used while the conversion runs, and a second conversion.
		struct seombri_context fresh = mapped_ctx(2, 2, 500, 9000);
		EXPECT_EQ(sidtab_context_to_sid(probe->source, &fresh, &probe->added_sid), 0);
		context_destroy(&fresh);
		probe->second_rc = sidtab_convert(probe->source, probe->again);
	}
	int rc = context_cpy(newc, oldc);
	if (!rc)
		newc->type += 1000;
	return rc;
}

TEST_F(Sidtab, ConversionWhileInService)
{
	for (u32 i = 0; i < 3; i++)
		add(mapped_ctx(2, 2, 10 + i, 100 + i));
	struct sidtab target;
	sidtab_init(&target);
	convert_probe probe = {&s_, 0, 0, 0, nullptr};
	struct sidtab_convert_params again = {copy_context, nullptr, &target};
	probe.again = &again;
	struct sidtab_convert_params params = {copy_context, &probe, &target};
	ASSERT_EQ(sidtab_convert(&s_, &params), 0);
	EXPECT_EQ(probe.second_rc, -EBUSY);
	EXPECT_EQ(probe.added_sid, 31u);
	EXPECT_EQ(target.count, 4u);
	for (u32 i = 0; i < 3; i++)
		EXPECT_EQ(sidtab_search(&target, 28 + i)->type, 1010 + i);
	EXPECT_EQ(sidtab_search(&s_, 31)->type, 500u);
	EXPECT_EQ(sidtab_search(&target, 31)->type, 1500u) << "converted as it was made";
	// Found by context in the target under the same SID.
	struct seombri_context c = mapped_ctx(2, 2, 1500, 9000);
	u32 sid = 0;
	ASSERT_EQ(sidtab_context_to_sid(&target, &c, &sid), 0);
	EXPECT_EQ(sid, 31u);
	context_destroy(&c);
	sidtab_destroy(&target);
}

TEST_F(Sidtab, ConversionOfOnlyInitialSids)
{
	struct sidtab target;
	sidtab_init(&target);
	struct sidtab_convert_params params = {copy_context, nullptr, &target};
	ASSERT_EQ(sidtab_convert(&s_, &params), 0);
	EXPECT_EQ(target.count, 0u);
	for (auto &r : target.roots)
		EXPECT_EQ(r.ptr_inner, nullptr) << "no slot made for an index before the first";
	sidtab_destroy(&target);
}

TEST_F(Sidtab, EndOfTheSidSpace)
{
	// The last index whose SID fits in 32 bits, and the first that does not.
	s_.count = 0xffffffe3u;
	u32 sid = 0;
	struct seombri_context c = mapped_ctx(2, 2, 1, 1);
	ASSERT_EQ(sidtab_context_to_sid(&s_, &c, &sid), 0);
	EXPECT_EQ(sid, 0xffffffffu);
	EXPECT_EQ(s_.count, 0xffffffe4u);
	struct seombri_context d = mapped_ctx(2, 2, 2, 2);
	EXPECT_EQ(sidtab_context_to_sid(&s_, &d, &sid), -EOVERFLOW);
	EXPECT_EQ(s_.count, 0xffffffe4u);
	context_destroy(&c);
	context_destroy(&d);
}

TEST_F(Sidtab, HashStatistics)
{
	// Hashes that land in buckets 5 and 9 of the 512.
	auto hash_for = [](u32 bucket, u32 skip) {
		for (u32 h = 1;; h++)
			if (hash_32(h, 9) == bucket && skip-- == 0)
				return h;
	};
	struct sidtab t;
	sidtab_init(&t);
	u32 sid;
	struct seombri_context a = mapped_ctx(2, 2, 1, hash_for(5, 0)), b = mapped_ctx(2, 2, 2, hash_for(9, 0)),
			       c = mapped_ctx(2, 2, 3, hash_for(9, 1));
	for (auto *x : {&a, &b, &c}) {
		ASSERT_EQ(sidtab_context_to_sid(&t, x, &sid), 0);
		context_destroy(x);
	}
	std::vector<char> page(4096);
	sidtab_hash_stats(&t, page.data());
	EXPECT_STREQ(page.data(), "entries: 3\nbuckets used: 2/512\nlongest chain: 2\n");
	sidtab_destroy(&t);
}

} // namespace
