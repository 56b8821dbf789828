// The key calls from a real user program of both ABIs (usr/key_calls.c): capability bytes,
// refused names and sizes, descriptions, special ids, possession, and what /proc/keys and
// /proc/key-users show of the keys the program made.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/string.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/key_calls_slots.h"

KTEST_INCBIN(key_calls_a64, OMBRI_USR_DIR "/key_calls.a64.exec");
KTEST_INCBIN(key_calls_a32, OMBRI_USR_DIR "/key_calls.a32.exec");

namespace {

exec_program::results last;

// A text the program left at byte offset off, cut at the area's end.
const char *text_at(unsigned off)
{
	last.bytes[exec_program::RESULTS_SIZE - 1] = 0;
	return reinterpret_cast<const char *>(last.bytes + off);
}

// The line of /proc/keys that starts with serial, copied into line.
bool proc_keys_line(const char *text, s64 serial, char *line, size_t size)
{
	char prefix[12];
	snprintf(prefix, sizeof(prefix), "%08x ", (unsigned)serial);
	for (const char *p = text; p && *p;) {
		const char *end = strchr(p, '\n');
		size_t len = end ? (size_t)(end - p) : strlen(p);
		if (strncmp(p, prefix, 9) == 0) {
			if (len >= size)
				len = size - 1;
			memcpy(line, p, len);
			line[len] = 0;
			return true;
		}
		p = end ? end + 1 : nullptr;
	}
	return false;
}

void expect_text(struct ktest *t, const char *abi, const char *what, const char *text, const char *needle, bool want)
{
	if ((strstr(text, needle) != nullptr) != want)
		ktest_fail(t, __FILE__, __LINE__, "%s %s: \"%s\" %s in \"%s\"", abi, what, needle,
			   want ? "missing" : "unexpected", text);
}

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	const char *abi = aarch32 ? "a32" : "a64";
	int status = exec_program::run_image(&last, aarch32 ? "/key_calls.a32" : "/key_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(KC_DONE), 0x600d);
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{KC_CAPS1, 2},
		{KC_CAPS1_BYTES, 0xffffffe9},
		{KC_CAPS4, 2},
		{KC_CAPS4_BYTES, 0x000003e9},
		{KC_CMD32, -EOPNOTSUPP},
		{KC_CMD22, -EOPNOTSUPP},
		{KC_CMD23, -EOPNOTSUPP},
		{KC_ADD_DEAD, -EPERM},
		{KC_ADD_AUTH, -EPERM},
		{KC_ADD_TYPE32, -EINVAL},
		{KC_ADD_TYPE31, -ENODEV},
		{KC_ADD_BUILTIN, -EPERM},
		{KC_ADD_1MIB, -EINVAL},
		{KC_USER_32768, -EINVAL},
		{KC_USER_EMPTY, -EINVAL},
		{KC_DESC_4096, -EINVAL},
		{KC_CALLOUT_4096, -EINVAL},
		{KC_RESTRICT_4096, -EINVAL},
		{KC_SETPERM_BIT30, -EINVAL},
		{KC_DESCRIBE_USER, 25},
		{KC_DESCRIBE_LOGON, 28},
		{KC_UPDATE, 1},
		{KC_UPDATE_READ, 12},
		{KC_READ_LOGON, -EOPNOTSUPP},
		{KC_LOGON_SVC, -EINVAL},
		{KC_LOGON_COLON, -EINVAL},
		{KC_THREAD_NOCREATE, -ENOKEY},
		{KC_GROUP, -EINVAL},
		{KC_SEARCH_NONE, -ENOKEY},
		{KC_INSTANTIATE_NOAUTH, -EPERM},
		{KC_REJECT_512, -EINVAL},
		{KC_ASSUME_0, 0},
		{KC_ASSUME_NEG, -EINVAL},
		{KC_REQUEST_NO_CALLOUT, -ENOKEY},
		{KC_REQUEST_NO_HELPER, -ENOENT},
		{KC_REQUEST_AGAIN, -ENOENT},
		{KC_SETPERM_POS_SEARCH, 0},
		{KC_READ_POSSESSED, 5},
		{KC_READ_BYTES, 0x6564636261},
		{KC_UNLINK, 0},
		{KC_READ_UNPOSSESSED, -EACCES},
		{KC_TIMEOUT_90, 0},
		{KC_TIMEOUT_3D, 0},
		{KC_TIMEOUT_1, 0},
		{KC_REVOKE, 0},
		{KC_READ_REVOKED, -EKEYREVOKED},
		{KC_SETUID, 0},
		{KC_OTHER_SEES_TRUSTED, 0},
		{KC_OTHER_SEES_MINE, 1},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", abi, a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);
	// Serials, never the special ids nor 1 and 2.
	const unsigned serial_slots[] = {KC_USER_32767, KC_DESC_4095, KC_THREAD_CREATE, KC_USER_ADD, KC_SERIAL_90};
	for (unsigned s : serial_slots)
		if (last.slot(s) < 3)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected a serial", abi, s,
				   (long long)last.slot(s));
	KTEST_EXPECT_EQ(t, last.slot(KC_THREAD_AGAIN), last.slot(KC_THREAD_CREATE));
	KTEST_EXPECT_EQ(t, last.slot(KC_SEARCH_FOUND), last.slot(KC_SEARCH_SERIAL));

	expect_text(t, abi, "describe", text_at(KC_TEXT_USER), "user;0;0;3f010000;desc:u", true);
	expect_text(t, abi, "describe", text_at(KC_TEXT_LOGON), "logon;0;0;3d010000;svc:name", true);

	const char *keys = text_at(KC_TEXT_PROC_KEYS);
	expect_text(t, abi, "/proc/keys", keys, " I------ ", true);
	expect_text(t, abi, "/proc/keys", keys, " perm 1f0b0000     0     0 keyring   .builtin_trusted_keys: empty\n",
		    true);
	const struct {
		unsigned slot;
		const char *expiry;
	} lines[] = {
		{KC_SERIAL_90, "   1m 3f010000     0     0 user      t90: 1"},
		{KC_SERIAL_3D, "   3d 3f010000     0     0 user      t3d: 1"},
		{KC_SERIAL_EXPD, " expd 3f010000     0     0 user      texp: 1"},
	};
	for (const auto &l : lines) {
		char line[160];
		if (!proc_keys_line(keys, last.slot(l.slot), line, sizeof(line)))
			ktest_fail(t, __FILE__, __LINE__, "%s no /proc/keys line for %llx", abi, (long long)last.slot(l.slot));
		else
			expect_text(t, abi, "/proc/keys line", line, l.expiry, true);
	}
	const char *users = text_at(KC_TEXT_KEY_USERS);
	expect_text(t, abi, "/proc/key-users", users, "/1000000 ", true);
	expect_text(t, abi, "/proc/key-users", users, "/25000000\n", true);
	expect_text(t, abi, "/proc/key-users", users, " 1/1 1/200 13/20000\n", true);
}

void program_64(struct ktest *t) { run_program(t, key_calls_a64, key_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, key_calls_a32, key_calls_a32_end, true);
}

const struct ktest_case key_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(key_calls, key_calls_cases);
