// Request-key construction on the host, with a key type that constructs its own keys: a
// construction completed with an error leaves a key that expires at once, so the next
// request constructs again; one that fails before completing leaves a negative key that
// answers for a minute; an instantiated key is found by later requests, which construct
// nothing.
#include <cstring>

#include "key_fixture.h"
#include <ombri/keys/request_key_auth-type.h>
#include <uapi/ombri/keyctl.h>

using namespace key_test;

namespace {

enum class outcome { complete_error, fail_early, instantiate };
outcome next_outcome;
int constructions;

int construct(struct key *authkey, void *)
{
	constructions++;
	struct request_key_auth *rka = get_request_key_auth(authkey);
	switch (next_outcome) {
	case outcome::complete_error:
		complete_request_key(authkey, -ENOENT);
		return -ENOENT;
	case outcome::fail_early:
		return -ENOMEM;
	case outcome::instantiate: {
		// The callout text travels in the authorisation key.
		EXPECT_EQ(rka->callout_len, 5u);
		EXPECT_EQ(memcmp(rka->callout_info, "built", 5), 0);
		int ret = key_instantiate_and_link(rka->target_key, "payload", 7, nullptr, authkey);
		complete_request_key(authkey, ret);
		return ret;
	}
	}
	return -EINVAL;
}

struct key_type key_type_constructed = {
	.name = "constructed",
	.def_datalen = 0,
	.preparse = test_preparse,
	.free_preparse = test_free_preparse,
	.instantiate = generic_key_instantiate,
	.destroy = test_destroy,
	.request_key = construct,
};

class RequestKey : public ::testing::Test {
protected:
	void SetUp() override
	{
		keys_up();
		constructions = 0;
		// A clock past zero: an expiry of 0 means none.
		run_in_task([] {
			struct timespec64 t = {.tv_sec = 1900000000, .tv_nsec = 0};
			ASSERT_EQ(do_settimeofday64(&t), 0);
		});
	}
	void TearDown() override { collect_all(); }
};

long request(const char *desc, const char *callout)
{
	struct key *key = request_key_tag(&key_type_constructed, desc, nullptr, callout);
	if (IS_ERR(key))
		return PTR_ERR(key);
	long serial = key->serial;
	key_put(key);
	return serial;
}

TEST_F(RequestKey, OutcomesAndWhatTheNextRequestDoes)
{
	const struct {
		const char *desc;
		outcome how;
		long first;	     // the first request's answer (1: a serial)
		long second;	     // the second's
		int constructions; // constructions for both
	} cases[] = {
		{"completed-with-error", outcome::complete_error, -ENOENT, -ENOENT, 2},
		{"failed-before-completing", outcome::fail_early, -ENOMEM, -ENOKEY, 1},
		{"instantiated", outcome::instantiate, 1, 1, 1},
	};
	for (const auto &c : cases) {
		constructions = 0;
		next_outcome = c.how;
		run_in_task([&] {
			// The session keyring holds what is constructed.
			ASSERT_GE(keyctl_get_keyring_id(KEY_SPEC_SESSION_KEYRING, 1), 3);
			long a = request(c.desc, "built");
			long b = request(c.desc, "built");
			EXPECT_EQ(a > 0 ? 1 : a, c.first) << c.desc;
			EXPECT_EQ(b > 0 ? 1 : b, c.second) << c.desc;
			if (a > 0)
				EXPECT_EQ(a, b) << c.desc;
		});
		EXPECT_EQ(constructions, c.constructions) << c.desc;
	}
}

TEST_F(RequestKey, NoCalloutNoConstructionAndKeyringsAreNeverConstructed)
{
	run_in_task([] {
		EXPECT_EQ(request("missing", nullptr), -ENOKEY);
		struct key *k = request_key_tag(&key_type_keyring, "ring", nullptr, "x");
		EXPECT_EQ(PTR_ERR(k), -EPERM);
	});
	EXPECT_EQ(constructions, 0);
}

} // namespace
