/* The key calls as a program of either ABI makes them: the capability bytes, the names and
 * sizes add_key refuses, the "user" and "logon" types' limits, descriptions, the special
 * keyring ids, searches, possession, timeouts as /proc/keys shows them, and a user's quota
 * line in /proc/key-users. Every answer goes into a result slot. */
#include "lib/user.h"
#include "key_calls_slots.h"

#if USER_ABI_64
/* These are arm64 call numbers; the #else branch carries the 32-bit Arm ones, so a call added to
   one list needs its number in the other too. */
#define NR_ADD_KEY 217
#define NR_REQUEST_KEY 218
#define NR_KEYCTL 219
#define NR_NANOSLEEP 101
#define NR_SETRESUID 147
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#else
#define NR_NANOSLEEP 162
#define NR_SETRESUID 208 /* setresuid32 */
#define NR_MKDIRAT 323
#define NR_MOUNT 21
#define NR_ADD_KEY 309
#define NR_REQUEST_KEY 310
#define NR_KEYCTL 311
#endif

/* Special ids are negative, so they cannot collide with the positive serials of real keys. */
#define KEY_SPEC_THREAD_KEYRING -1
#define KEY_SPEC_SESSION_KEYRING -3
#define KEY_SPEC_GROUP_KEYRING -6
#define KEYCTL_GET_KEYRING_ID 0
#define KEYCTL_REVOKE 3
#define KEYCTL_SETPERM 5
#define KEYCTL_DESCRIBE 6
#define KEYCTL_UNLINK 9
#define KEYCTL_SEARCH 10
#define KEYCTL_READ 11
#define KEYCTL_INSTANTIATE 12
#define KEYCTL_SET_TIMEOUT 15
#define KEYCTL_ASSUME_AUTHORITY 16
#define KEYCTL_REJECT 19
#define KEYCTL_RESTRICT_KEYRING 29
#define KEYCTL_CAPABILITIES 31


/* The raw kernel answer comes back: a positive serial, or a negative errno value, since there is
   no C library to set errno. */
static long add_key(const char *type, const char *desc, const void *payload, long plen, long ring)
{
	return user_syscall6(NR_ADD_KEY, (long)type, (long)desc, (long)payload, plen, ring, 0);
}

/* Commands that take fewer arguments are passed zeros for the rest. */
static long keyctl(long cmd, long a, long b, long c, long d)
{
	return user_syscall6(NR_KEYCTL, cmd, a, b, c, d, 0);
}

/* Packs four bytes with the lowest address in the lowest bits. Widening before the shift keeps a
   top byte of 0xff from turning the result negative: four 0xff bytes give 0xffffffff. */
static s64 first_bytes(const unsigned char *p)
{
	return (s64)p[0] | (s64)p[1] << 8 | (s64)p[2] << 16 | (s64)p[3] << 24;
}

static int contains(const char *hay, const char *needle)
{
	for (; *hay; hay++) {
		int i = 0;
		/* The zero that ends hay differs from any remaining needle character, so the comparison
		   stops there and never reads past it. */
		while (needle[i] && hay[i] == needle[i])
			i++;
		if (!needle[i])
			return 1;
	}
	return 0;
}

/* Copies at most size - 1 characters and always terminates, so size must be at least 1. */
static void copy_text(char *dst, const char *src, long size)
{
	long i = 0;
	for (; i < size - 1 && src[i]; i++)
		dst[i] = src[i];
	dst[i] = 0;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	/* Volatile keeps the stores in program order on the shared page, so the slots filled before an
	   early death can still be read. */
	volatile s64 *r = results;
	/* The same page also holds texts by byte offset. The 63 slots take 504 bytes, just short of
	   the first text at 512; another slot or two would run into it. */
	char *text = (char *)results;
	unsigned char caps[4];
	char buf[160];
	(void)start_sp;
	(void)mode;
	/* Buffers from an anonymous mapping: the program keeps no writable data. */
	char *big = (char *)user_syscall6(USER_NR_MMAP, 0, 65536, 3 /* read, write */, 0x22 /* private, anonymous */, -1, 0);
	/* The 64 KiB mapping is split by hand: payload bytes from 0, this description from 32768,
	   other_view from 40960 and the raw /proc/keys text from 49152. */
	char *desc_long = big + 32768;
	char *other_view = big + 40960;
	const long other_view_size = 8192;

	/* Filling with 0xff makes bytes the call leaves alone distinguishable from bytes it writes as
	   zero. */
	for (int i = 0; i < 4; i++)
		caps[i] = 0xff;
	r[KC_CAPS1] = keyctl(KEYCTL_CAPABILITIES, (long)caps, 1, 0, 0);
	r[KC_CAPS1_BYTES] = first_bytes(caps);
	for (int i = 0; i < 4; i++)
		caps[i] = 0xff;
	r[KC_CAPS4] = keyctl(KEYCTL_CAPABILITIES, (long)caps, 4, 0, 0);
	r[KC_CAPS4_BYTES] = first_bytes(caps);
	r[KC_CMD32] = keyctl(32, 0, 0, 0, 0);
	r[KC_CMD22] = keyctl(22, 0, 0, 0, 0);
	r[KC_CMD23] = keyctl(23, 0, 0, 0, 0);

	r[KC_ADD_DEAD] = add_key(".dead", "d", "x", 1, KEY_SPEC_SESSION_KEYRING);
	r[KC_ADD_AUTH] = add_key(".request_key_auth", "d", "x", 1, KEY_SPEC_SESSION_KEYRING);
	/* 26 letters and 6 digits leave no room for the terminator in a 32-byte name buffer; the next
	   name, one shorter, just fits. */
	r[KC_ADD_TYPE32] = add_key("abcdefghijklmnopqrstuvwxyz012345", "d", "x", 1, KEY_SPEC_SESSION_KEYRING);
	r[KC_ADD_TYPE31] = add_key("abcdefghijklmnopqrstuvwxyz01234", "d", "x", 1, KEY_SPEC_SESSION_KEYRING);
	r[KC_ADD_BUILTIN] = add_key("keyring", ".builtin", 0, 0, KEY_SPEC_SESSION_KEYRING);
	/* The claimed length is far beyond the 64 KiB mapping, so the size check has to answer before
	   any payload is copied. */
	r[KC_ADD_1MIB] = add_key("user", "big", big, 1024 * 1024, KEY_SPEC_SESSION_KEYRING);
	r[KC_USER_32767] = add_key("user", "u32767", big, 32767, KEY_SPEC_SESSION_KEYRING);
	r[KC_USER_32768] = add_key("user", "u32768", big, 32768, KEY_SPEC_SESSION_KEYRING);
	r[KC_USER_EMPTY] = add_key("user", "uempty", big, 0, KEY_SPEC_SESSION_KEYRING);
	for (int i = 0; i < 4096; i++)
		desc_long[i] = 'd';
	/* Stops at 32768, where desc_long begins, so the description just written survives. */
	for (int i = 0; i < 32768; i++)
		big[i] = (char)i;
	desc_long[4096] = 0;
	r[KC_DESC_4096] = add_key("user", desc_long, "x", 1, KEY_SPEC_SESSION_KEYRING);
	/* Moving the terminator down one byte turns the 4096-character text into one of 4095. */
	desc_long[4095] = 0;
	r[KC_DESC_4095] = add_key("user", desc_long, "x", 1, KEY_SPEC_SESSION_KEYRING);

	/* Back to 4096 characters: the zero at index 4096 is still in place. */
	desc_long[4095] = 'd';
	r[KC_CALLOUT_4096] = user_syscall6(NR_REQUEST_KEY, (long)"user", (long)"debug:y", (long)desc_long, 0, 0, 0);
	r[KC_RESTRICT_4096] = keyctl(KEYCTL_RESTRICT_KEYRING, KEY_SPEC_SESSION_KEYRING, (long)"keyring", (long)desc_long, 0);
	desc_long[4095] = 0;

	long user = add_key("user", "desc:u", "hello", 5, KEY_SPEC_SESSION_KEYRING);
	r[KC_SETPERM_BIT30] = keyctl(KEYCTL_SETPERM, user, 0x40000000, 0, 0);
	r[KC_DESCRIBE_USER] = keyctl(KEYCTL_DESCRIBE, user, (long)buf, sizeof(buf), 0);
	copy_text(text + KC_TEXT_USER, buf, 128);
	/* Stores 1 if the serial is unchanged, not the serial itself. */
	r[KC_UPDATE] = add_key("user", "desc:u", "hello, again", 12, KEY_SPEC_SESSION_KEYRING) == user;
	/* With no buffer, the read only reports the payload's length, 12 for "hello, again". */
	r[KC_UPDATE_READ] = keyctl(KEYCTL_READ, user, 0, 0, 0);

	long logon = add_key("logon", "svc:name", "secret", 6, KEY_SPEC_SESSION_KEYRING);
	r[KC_DESCRIBE_LOGON] = keyctl(KEYCTL_DESCRIBE, logon, (long)buf, sizeof(buf), 0);
	copy_text(text + KC_TEXT_LOGON, buf, 128);
	r[KC_READ_LOGON] = keyctl(KEYCTL_READ, logon, (long)buf, sizeof(buf), 0);
	/* A logon description needs a non-empty prefix before a colon: "svc" has no colon and ":x" has
	   an empty prefix. */
	r[KC_LOGON_SVC] = add_key("logon", "svc", "secret", 6, KEY_SPEC_SESSION_KEYRING);
	r[KC_LOGON_COLON] = add_key("logon", ":x", "secret", 6, KEY_SPEC_SESSION_KEYRING);

	/* Must precede the creating call, or there would already be a thread keyring to find. */
	r[KC_THREAD_NOCREATE] = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0);
	r[KC_THREAD_CREATE] = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1, 0, 0);
	r[KC_THREAD_AGAIN] = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0);
	r[KC_GROUP] = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 1, 0, 0);
	r[KC_SEARCH_NONE] = keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (long)"user", (long)"no such key", 0);
	r[KC_SEARCH_FOUND] = keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (long)"user", (long)"desc:u", 0);
	r[KC_SEARCH_SERIAL] = user;
	r[KC_INSTANTIATE_NOAUTH] = keyctl(KEYCTL_INSTANTIATE, user, (long)"x", 1, 0);
	r[KC_REJECT_512] = keyctl(KEYCTL_REJECT, user, 10, 512, 0);
	r[KC_ASSUME_0] = keyctl(KEYCTL_ASSUME_AUTHORITY, 0, 0, 0, 0);
	r[KC_ASSUME_NEG] = keyctl(KEYCTL_ASSUME_AUTHORITY, -2, 0, 0, 0);
	r[KC_REQUEST_NO_CALLOUT] = user_syscall6(NR_REQUEST_KEY, (long)"user", (long)"nowhere", 0, 0, 0, 0);
	/* This initramfs has no helper program. */
	r[KC_REQUEST_NO_HELPER] = user_syscall6(NR_REQUEST_KEY, (long)"user", (long)"debug:x", (long)"hi", 0, 0, 0);
	r[KC_REQUEST_AGAIN] = user_syscall6(NR_REQUEST_KEY, (long)"user", (long)"debug:x", (long)"hi", 0, 0, 0);

	/* Possessor search only: possession alone lets the key be read. */
	long possessed = add_key("user", "pos", "abcde", 5, KEY_SPEC_SESSION_KEYRING);
	/* The top byte holds the possessor's rights, and 0x08 in it is search; owner, group and others
	   get nothing. */
	r[KC_SETPERM_POS_SEARCH] = keyctl(KEYCTL_SETPERM, possessed, 0x08000000, 0, 0);
	/* Clears what the earlier describe calls left, so stale text cannot pass for the key's
	   payload. */
	for (int i = 0; i < 8; i++)
		buf[i] = 0;
	r[KC_READ_POSSESSED] = keyctl(KEYCTL_READ, possessed, (long)buf, sizeof(buf), 0);
	/* The fifth byte goes above the first four: "abcde" gives 0x6564636261. */
	r[KC_READ_BYTES] = first_bytes((const unsigned char *)buf) | (s64)buf[4] << 32;
	/* The session keyring's link is what gave possession, so the read that must succeed comes
	   before this and the refused one after. */
	r[KC_UNLINK] = keyctl(KEYCTL_UNLINK, possessed, KEY_SPEC_SESSION_KEYRING, 0, 0);
	r[KC_READ_UNPOSSESSED] = keyctl(KEYCTL_READ, possessed, (long)buf, sizeof(buf), 0);

	/* Times to expiry as /proc/keys shows them. */
	long k90 = add_key("user", "t90", "x", 1, KEY_SPEC_SESSION_KEYRING);
	long k3d = add_key("user", "t3d", "x", 1, KEY_SPEC_SESSION_KEYRING);
	long kexp = add_key("user", "texp", "x", 1, KEY_SPEC_SESSION_KEYRING);
	r[KC_SERIAL_90] = k90;
	r[KC_SERIAL_3D] = k3d;
	r[KC_SERIAL_EXPD] = kexp;
	r[KC_TIMEOUT_1] = keyctl(KEYCTL_SET_TIMEOUT, kexp, 1, 0, 0);
	/* Two seconds, so the one-second key has expired by a whole second. */
	long ts[2] = {2, 100000000};
#if USER_ABI_64
	user_syscall(NR_NANOSLEEP, (long)ts, 0, 0);
#else
	int ts32[2] = {(int)ts[0], (int)ts[1]};
	user_syscall(NR_NANOSLEEP, (long)ts32, 0, 0);
#endif
	/* Set after the sleep: 90 s shows as 1m, three days and 100 s as 3d. */
	r[KC_TIMEOUT_90] = keyctl(KEYCTL_SET_TIMEOUT, k90, 90, 0, 0);
	/* The extra 100 seconds keep the remaining time above three whole days until /proc/keys is
	   read; the 90-second key likewise has 30 seconds to spare before it drops below a minute. */
	r[KC_TIMEOUT_3D] = keyctl(KEYCTL_SET_TIMEOUT, k3d, 3 * 86400 + 100, 0, 0);
	/* Left until here because the update, search and instantiate checks above need this key live. */
	r[KC_REVOKE] = keyctl(KEYCTL_REVOKE, user, 0, 0, 0);
	r[KC_READ_REVOKED] = keyctl(KEYCTL_READ, user, 0, 0, 0);
	/* Results are ignored: the directory may already exist, and if /proc/keys cannot be opened,
	   its length slot holds the error. Both calls come before the switch to user 1000, which would
	   lose the right to mount. */
	user_syscall(NR_MKDIRAT, -100, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	/* The lines of /proc/keys, less the long description's, which would fill the area. */
	char *all = big + 49152;
	r[KC_PROC_KEYS_LEN] = user_read_file(all, 16384, "/proc/keys");
	/* out_end is the last byte of the text area, kept for the terminator. */
	char *out = text + KC_TEXT_PROC_KEYS, *out_end = out + KC_TEXT_PROC_KEYS_SIZE - 1;
	for (char *p = all; *p;) {
		char *eol = p;
		while (*eol && *eol != '\n')
			eol++;
		/* Lines of 200 characters or more are dropped whole, as are those that no longer fit; a
		   later, shorter line may still be kept. */
		if (eol - p < 200 && out + (eol - p) + 1 < out_end) {
			while (p < eol)
				*out++ = *p++;
			*out++ = '\n';
		}
		/* Steps over the newline, or stays on the final zero so that the loop ends. */
		p = *eol ? eol + 1 : eol;
	}
	*out = 0;

	/* A user's own key, charged to it. */
	r[KC_SETUID] = user_syscall(NR_SETRESUID, 1000, 1000, 1000);
	r[KC_USER_ADD] = add_key("user", "mine", "12345678", 8, KEY_SPEC_SESSION_KEYRING);
	r[KC_KEY_USERS_LEN] = user_read_file(text + KC_TEXT_KEY_USERS, KC_TEXT_KEY_USERS_SIZE, "/proc/key-users");

	/* Read afresh as user 1000, since the kernel lists only the keys the reader may view. */
	r[KC_OTHER_PROC_LEN] = user_read_file(other_view, other_view_size, "/proc/keys");
	r[KC_OTHER_SEES_TRUSTED] = contains(other_view, ".builtin_trusted_keys");
	/* The spaces are the column padding /proc/keys puts after the type, and 8 is the payload
	   length, so both must match exactly. */
	r[KC_OTHER_SEES_MINE] = contains(other_view, "user      mine: 8");

	/* Written last, so a run that stopped partway lacks this mark. */
	r[KC_DONE] = 0x600d;
	return 0;
}
