// The "user" and "logon" types on the host: payload sizes, logon descriptions, reading
// back, describing, updating and revoking, and what each charges to its owner.
#include <cstring>
#include <string>
#include <vector>

#include "key_fixture.h"
#include <ombri/keys/user-type.h>
#include <ombri/seq_file.h>

using namespace key_test;

namespace {

// Runs the type's describe over a 128-byte stack buffer, so it suits only short descriptions. The
// string is cut by m.count and needs no terminator.
std::string described(const struct key *key)
{
	struct seq_file m = {};
	char buf[128] = {};
	m.buf = buf;
	m.size = sizeof(buf);
	key->type->describe(key, &m);
	return std::string(buf, m.count);
}

// Allocates a key without a payload, charged to uid because of KEY_ALLOC_IN_QUOTA. A description
// the type refuses comes back as an error pointer.
struct key *new_key(struct key_type *type, const char *desc, uid_t uid = 1000)
{
	return key_alloc(type, desc, KUIDT_INIT(uid), KGIDT_INIT(uid), current_cred(),
			 KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_IN_QUOTA, nullptr);
}

TEST(UserKeys, PayloadSizes)
{
	keys_up();
	std::vector<struct key *> made;
	run_in_task([&] {
		// One byte more than the largest accepted payload, so the 32768 row is refused for its
		// length and still points at real memory.
		std::vector<char> data(32768, 'p');
		struct row {
			size_t len;
			int want;
		} rows[] = {{32767, 0}, {32768, -EINVAL}, {0, -EINVAL}, {1, 0}};
		for (const row &r : rows) {
			// Root's byte limit holds the largest payload; a user's 20000 do not.
			struct key *k = new_key(&key_type_user, "size", 0);
			ASSERT_FALSE(IS_ERR(k));
			// Recorded before instantiation, so keys whose payload is refused are also put at the
			// end.
			made.push_back(k);
			EXPECT_EQ(key_instantiate_and_link(k, data.data(), r.len, nullptr, nullptr), r.want) << r.len;
			EXPECT_EQ(key_read_state(k), r.want == 0 ? KEY_IS_POSITIVE : KEY_IS_UNINSTANTIATED);
			if (r.want == 0)
				EXPECT_EQ(k->datalen, r.len);
		}
		// Four keys: "size" charged 5 bytes each, and 32767 + 1 of payload.
		EXPECT_TRUE((quota_of(0) == quota{4, 4 * 5 + 32767 + 1}));
		// 20000 bytes pass the type's limit of 32767, so -EDQUOT here comes from the quota of uid
		// 1000.
		struct key *u = new_key(&key_type_user, "big");
		ASSERT_FALSE(IS_ERR(u));
		made.push_back(u);
		EXPECT_EQ(key_instantiate_and_link(u, data.data(), 20000, nullptr, nullptr), -EDQUOT);
	});
	run_in_task([&] {
		for (struct key *k : made)
			key_put(k);
	});
	// The charges are checked for zero only after the collector has run, since dropping the last
	// reference does not itself finish a key.
	collect_all();
	EXPECT_TRUE((quota_of(0) == quota{0, 0}));
	EXPECT_TRUE((quota_of(1000) == quota{0, 0}));
}

TEST(UserKeys, LogonDescriptionsNameAService)
{
	keys_up();
	run_in_task([&] {
		// "svc" has no colon and ":x" has nothing before it, so vetting refuses both and no key is
		// made to put.
		for (const char *bad : {"svc", ":x", ""})
			EXPECT_EQ(PTR_ERR(new_key(&key_type_logon, bad)), -EINVAL) << bad;
		struct key *k = new_key(&key_type_logon, "svc:x");
		ASSERT_FALSE(IS_ERR(k));
		EXPECT_EQ(key_type_logon.read, nullptr) << "logon keys are never read back";
		key_put(k);
		// A user key may have any description.
		struct key *u = new_key(&key_type_user, "svc");
		ASSERT_FALSE(IS_ERR(u));
		key_put(u);
	});
	collect_all();
}

TEST(UserKeys, ReadDescribeUpdateRevoke)
{
	keys_up();
	struct key *k = nullptr;
	run_in_task([&] {
		k = new_key(&key_type_user, "blob");
		ASSERT_FALSE(IS_ERR(k));
		// The length is appended only once the key is positive, so the same key reads "blob" now
		// and "blob: 5" after instantiation.
		EXPECT_EQ(described(k), "blob");
		ASSERT_EQ(key_instantiate_and_link(k, "hello", 5, nullptr, nullptr), 0);
		EXPECT_EQ(described(k), "blob: 5");
		char buf[8] = {};
		// A short buffer gets the first 3 bytes, but the return value is the full length, 5. The
		// zeroed buf ends the string.
		EXPECT_EQ(user_read(k, buf, 3), 5);
		EXPECT_EQ(std::string(buf), "hel");
		EXPECT_EQ(user_read(k, nullptr, 0), 5);

		EXPECT_EQ(key_update(make_key_ref(k, true), "longer payload", 14), 0);
		memset(buf, 0, sizeof(buf));
		EXPECT_EQ(user_read(k, buf, 8), 14);
		EXPECT_EQ(std::string(buf, 8), "longer p");
		// The new payload replaces the old charge: 5 for the description plus 14, not 5 + 5 + 14.
		EXPECT_TRUE((quota_of(1000) == quota{1, 5 + 14}));
		// An empty payload is refused before the key is touched, so the 14 bytes stay in place.
		EXPECT_EQ(key_update(make_key_ref(k, true), "", 0), -EINVAL);
		EXPECT_EQ(k->datalen, 14);

		key_revoke(k);
		EXPECT_EQ(user_read(k, buf, 8), -EKEYREVOKED);
		// Revoking returns the 14 payload bytes at once; the key and its description stay charged
		// until it is collected.
		EXPECT_TRUE((quota_of(1000) == quota{1, 5}));
		key_put(k);
	});
	collect_all();
	EXPECT_TRUE((quota_of(1000) == quota{0, 0}));
}

} // namespace
