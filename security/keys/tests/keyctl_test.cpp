// The keyctl commands on the host, for what a user program cannot arrange: keys the kernel
// marked as kept, the reject errors that are the kernel's own, the special ids and the
// request destinations, each as a table of calls and answers.
#include <cstring>

#include "key_fixture.h"
#include <ombri/keys/user-type.h>
#include <uapi/ombri/keyctl.h>

using namespace key_test;

namespace {

class Keyctl : public ::testing::Test {
protected:
	void SetUp() override { keys_up(); }
	void TearDown() override { collect_all(); }
};

// A "user" key in the caller's session keyring, made with the given allocation flags.
key_serial_t session_key(const char *desc, unsigned long flags)
{
	key_ref_t ring = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_FIND_CREATE, KEY_NEED_WRITE);
	EXPECT_FALSE(IS_ERR(ring));
	if (IS_ERR(ring))
		return 0;
	key_ref_t k = key_create_or_update(ring, "user", desc, "v", 1, KEY_PERM_UNDEF, flags);
	key_put(key_ref_to_ptr(ring));
	EXPECT_FALSE(IS_ERR(k)) << desc;
	if (IS_ERR(k))
		return 0;
	key_serial_t serial = key_ref_to_ptr(k)->serial;
	key_put(key_ref_to_ptr(k));
	return serial;
}

TEST_F(Keyctl, KeptKeysRefuseRevokeInvalidateAndTimeout)
{
	run_in_task([] {
		key_serial_t kept = session_key("kept", KEY_ALLOC_IN_QUOTA | KEY_ALLOC_SET_KEEP);
		const struct {
			const char *what;
			long (*call)(key_serial_t);
			long kept, plain;
		} cases[] = {
			{"timeout", [](key_serial_t id) { return keyctl_set_timeout(id, 100); }, -EPERM, 0},
			{"revoke", keyctl_revoke_key, -EPERM, 0},
			{"invalidate", keyctl_invalidate_key, -EPERM, 0},
		};
		for (const auto &c : cases) {
			EXPECT_EQ(c.call(kept), c.kept) << c.what;
			// A fresh key each time: a revoked one answers nothing else.
			EXPECT_EQ(c.call(session_key(c.what, KEY_ALLOC_IN_QUOTA)), c.plain) << c.what;
		}
		// The session keyring is not kept, so the kept key can still be unlinked from it.
		EXPECT_EQ(keyctl_keyring_unlink(kept, KEY_SPEC_SESSION_KEYRING), 0);
	});
}

TEST_F(Keyctl, RejectErrorsAreCheckedBeforeAuthority)
{
	run_in_task([] {
		key_serial_t k = session_key("target", KEY_ALLOC_IN_QUOTA);
		// Without an assumed authority an acceptable error is -EPERM; a bad one -EINVAL.
		const struct {
			unsigned error;
			long want;
		} cases[] = {
			{0, -EINVAL},	 {1, -EPERM},	 {126, -EPERM}, {511, -EPERM},	 {512, -EINVAL},
			{513, -EINVAL},	 {514, -EINVAL}, {515, -EPERM}, {516, -EINVAL}, {517, -EPERM},
			{4094, -EPERM}, {4095, -EINVAL}, {4096, -EINVAL},
		};
		for (const auto &c : cases)
			EXPECT_EQ(keyctl_reject_key(k, 10, c.error, 0), c.want) << c.error;
		EXPECT_EQ(keyctl_negate_key(k, 10, 0), -EPERM);
		EXPECT_EQ(keyctl_instantiate_key(k, nullptr, 0, 0), -EPERM);
	});
}

TEST_F(Keyctl, SpecialIds)
{
	run_in_task([] {
		const struct {
			key_serial_t id;
			int create;
			long want;
		} cases[] = {
			{KEY_SPEC_THREAD_KEYRING, 0, -ENOKEY},
			{KEY_SPEC_PROCESS_KEYRING, 0, -ENOKEY},
			{KEY_SPEC_GROUP_KEYRING, 1, -EINVAL},
			{KEY_SPEC_REQKEY_AUTH_KEY, 1, -ENOKEY},
			{KEY_SPEC_REQUESTOR_KEYRING, 1, -ENOKEY},
			{-9, 1, -EINVAL},
			{0, 1, -EINVAL},
			{0x7fffffff, 0, -ENOKEY},
		};
		for (const auto &c : cases)
			EXPECT_EQ(keyctl_get_keyring_id(c.id, c.create), c.want) << c.id;
		// Made on demand, then the same keyring each time.
		long thread = keyctl_get_keyring_id(KEY_SPEC_THREAD_KEYRING, 1);
		EXPECT_GE(thread, 3);
		EXPECT_EQ(keyctl_get_keyring_id(KEY_SPEC_THREAD_KEYRING, 0), thread);
		long user = keyctl_get_keyring_id(KEY_SPEC_USER_KEYRING, 0);
		long user_session = keyctl_get_keyring_id(KEY_SPEC_USER_SESSION_KEYRING, 0);
		EXPECT_GE(user, 3);
		EXPECT_GE(user_session, 3);
		EXPECT_NE(user, user_session);
		// Without a session keyring of its own the task uses its user's; with create it
		// gets a fresh one.
		EXPECT_EQ(keyctl_get_keyring_id(KEY_SPEC_SESSION_KEYRING, 0), user_session);
		long fresh = keyctl_get_keyring_id(KEY_SPEC_SESSION_KEYRING, 1);
		EXPECT_GE(fresh, 3);
		EXPECT_NE(fresh, user_session);
		EXPECT_EQ(keyctl_get_keyring_id(KEY_SPEC_SESSION_KEYRING, 1), fresh);
	});
}

TEST_F(Keyctl, RequestDestinations)
{
	run_in_task([] {
		int start = current_cred()->jit_keyring;
		const struct {
			int setting;
			long want;
		} cases[] = {
			{KEY_REQKEY_DEFL_NO_CHANGE, start},
			{KEY_REQKEY_DEFL_SESSION_KEYRING, start},
			{KEY_REQKEY_DEFL_NO_CHANGE, KEY_REQKEY_DEFL_SESSION_KEYRING},
			{KEY_REQKEY_DEFL_GROUP_KEYRING, -EINVAL},
			{8, -EINVAL},
			{-2, -EINVAL},
			{KEY_REQKEY_DEFL_PROCESS_KEYRING, KEY_REQKEY_DEFL_SESSION_KEYRING},
			{KEY_REQKEY_DEFL_THREAD_KEYRING, KEY_REQKEY_DEFL_PROCESS_KEYRING},
			{KEY_REQKEY_DEFL_REQUESTOR_KEYRING, KEY_REQKEY_DEFL_THREAD_KEYRING},
			{KEY_REQKEY_DEFL_DEFAULT, KEY_REQKEY_DEFL_REQUESTOR_KEYRING},
		};
		for (const auto &c : cases)
			EXPECT_EQ(keyctl_set_reqkey_keyring(c.setting), c.want) << c.setting;
		// Choosing the thread and process keyrings made them.
		EXPECT_NE(current_cred()->thread_keyring, nullptr);
		EXPECT_NE(current_cred()->process_keyring, nullptr);
	});
}

TEST_F(Keyctl, CapabilityBytesAndUnbuiltCommands)
{
	EXPECT_EQ(keyctl_capabilities(nullptr, 0), 2);
	run_in_task([] {
		EXPECT_EQ(keyctl_assume_authority(0), 0);
		EXPECT_EQ(keyctl_assume_authority(-1), -EINVAL);
		EXPECT_EQ(keyctl_assume_authority(0x7ffffffe), -ENOKEY);
	});
}

} // namespace
