// Runs of add_key and keyctl calls as one task makes them: each step is an operation, the
// ids it names (the task's keyrings, special ids, or keys the run made), a type and a
// description from small pools or the input's own bytes, and payload bytes, all through
// user memory. Whatever the bytes, every answer is a serial, a length, 0 or an error the
// calls may give; afterwards the task's keyrings are cleared and the collector run to its
// end: every key the run made is freed, no quota count moved, and no keyring still links a
// dead key.
#include <cstring>
#include <string>
#include <vector>

#include "../../kernel/locking/tests/sleepers.h"
#include "../../security/keys/tests/key_fixture.h"
#include "../../kernel/tests/cred_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/keys/user-type.h>
#include <uapi/ombri/keyctl.h>

extern "C" long sys_add_key(const char *, const char *, const void *, size_t, key_serial_t);
extern "C" long sys_keyctl(int, unsigned long, unsigned long, unsigned long, unsigned long);

namespace {

using namespace key_test;

cred_test::user_memory *um;
constexpr size_t UWINDOW = 16384;
unsigned long ubase;
unsigned char *window;

bool allowed(long r)
{
	if (r >= 0)
		return true;
	switch (-r) {
	case EINVAL:
	case EPERM:
	case ENOKEY:
	case EACCES:
	case EFAULT:
	case EDQUOT:
	case EKEYREVOKED:
	case EKEYEXPIRED:
	case EKEYREJECTED:
	case ENOTDIR:
	case EOPNOTSUPP:
	case EEXIST:
	case EDEADLK:
	case ELOOP:
	case ENOENT:
	case ENODEV:
	case EIO:
	case ENFILE:
		return true;
	default:
		return false;
	}
}

const char *const types[] = {"user", "logon", "keyring", ".dead", "nosuchtype", "abcdefghijklmnopqrstuvwxyz012345"};
const char *const descs[] = {"a", "b", "svc:a", ":x", "_tid", ".x", "", "k"};
const key_serial_t specials[] = {KEY_SPEC_THREAD_KEYRING, KEY_SPEC_PROCESS_KEYRING, KEY_SPEC_SESSION_KEYRING,
				 KEY_SPEC_GROUP_KEYRING, KEY_SPEC_REQKEY_AUTH_KEY, KEY_SPEC_REQUESTOR_KEYRING, 0,
				 -9, 0x7fffffff};

// User strings in the window: slot i of 512 bytes, except the long description.
unsigned long put_string(int slot, const char *s, size_t len)
{
	unsigned char *k = window + slot * 512;
	if (len > 511)
		len = 511;
	memcpy(k, s, len);
	k[len] = 0;
	return ubase + slot * 512;
}

// A 4097-byte description, and a text of 4097 bytes for callouts and restrictions.
unsigned long long_string()
{
	memset(window + 8192, 'd', 4097);
	window[8192 + 4097] = 0;
	return ubase + 8192;
}

struct run_state {
	std::vector<key_serial_t> made;
	key_serial_t id(u8 b)
	{
		if ((b & 0x80) && !made.empty())
			return made[b % made.size()];
		return specials[b % (sizeof(specials) / sizeof(specials[0]))];
	}
};

unsigned long type_arg(u8 b)
{
	const char *t = types[b % 6];
	return put_string(0, t, strlen(t));
}

unsigned long desc_arg(u8 b, const uint8_t *extra, size_t n)
{
	if (b == 0xff)
		return long_string();
	if (b & 0x40)
		return put_string(1, (const char *)extra, n);
	const char *d = descs[b % 8];
	return put_string(1, d, strlen(d));
}

void run_steps(const uint8_t *data, size_t size)
{
	run_state st;
	size_t at = 0;
	// Steps: operation, three argument bytes, a length and that many bytes.
	while (size - at >= 5) {
		u8 op = data[at], a = data[at + 1], b = data[at + 2], c = data[at + 3];
		size_t len = data[at + 4];
		at += 5;
		if (len > size - at)
			len = size - at;
		const uint8_t *extra = data + at;
		at += len;
		memcpy(window + 4096, extra, len);
		const unsigned long payload = ubase + 4096;
		long r = 0;
		switch (op % 14) {
		case 0:
			r = sys_add_key((const char *)type_arg(a), (const char *)desc_arg(b, extra, len), (void *)payload,
					len, st.id(c));
			if (r > 0)
				st.made.push_back((key_serial_t)r);
			break;
		case 1:
			r = sys_keyctl(KEYCTL_LINK, st.id(a), st.id(b), 0, 0);
			break;
		case 2:
			r = sys_keyctl(KEYCTL_UNLINK, st.id(a), st.id(b), 0, 0);
			break;
		case 3:
			r = sys_keyctl(KEYCTL_MOVE, st.id(a), st.id(b), st.id(c), len & 1);
			break;
		case 4:
			r = sys_keyctl(KEYCTL_RESTRICT_KEYRING, st.id(a), b & 1 ? type_arg(b >> 1) : 0,
				       c == 0xff ? long_string() : (c & 1 ? put_string(2, (const char *)extra, len) : 0), 0);
			break;
		case 5:
			r = sys_keyctl(KEYCTL_REVOKE, st.id(a), 0, 0, 0);
			break;
		case 6:
			r = sys_keyctl(KEYCTL_INVALIDATE, st.id(a), 0, 0, 0);
			break;
		case 7:
			r = sys_keyctl(KEYCTL_SET_TIMEOUT, st.id(a), b, 0, 0);
			break;
		case 8:
			r = sys_keyctl(KEYCTL_READ, st.id(a), b & 1 ? payload : 0, (size_t)c * 4 + (b >> 6), 0);
			break;
		case 9:
			r = sys_keyctl(KEYCTL_SEARCH, st.id(a), type_arg(b), desc_arg(c, extra, len), st.id((u8)len));
			break;
		case 10:
			r = sys_keyctl(KEYCTL_SETPERM, st.id(a), (unsigned long)b << 24 | (unsigned long)c << 16 | len, 0, 0);
			break;
		case 11:
			r = sys_keyctl(KEYCTL_CHOWN, st.id(a), b & 1 ? 1000 : (unsigned long)-1, c & 1 ? 1000 : (unsigned long)-1, 0);
			break;
		case 12:
			r = sys_keyctl(KEYCTL_DESCRIBE, st.id(a), payload, b, 0);
			break;
		case 13:
			r = sys_keyctl(KEYCTL_CLEAR, st.id(a), 0, 0, 0);
			break;
		}
		FUZZ_CHECK_MSG(allowed(r), "operation %d gave %ld", op % 14, r);
	}
	// The task leaves nothing behind in its own keyrings.
	for (key_serial_t ring : {KEY_SPEC_THREAD_KEYRING, KEY_SPEC_PROCESS_KEYRING, KEY_SPEC_SESSION_KEYRING})
		sys_keyctl(KEYCTL_CLEAR, ring, 0, 0, 0);
}

struct key_count {
	int quota_keys, quota_bytes, nr_keys, nr_instantiated;
	bool operator==(const key_count &o) const
	{
		return quota_keys == o.quota_keys && quota_bytes == o.quota_bytes && nr_keys == o.nr_keys &&
		       nr_instantiated == o.nr_instantiated;
	}
};

key_count count_of(uid_t uid)
{
	struct key_user *u = key_owner_get(KUIDT_INIT(uid));
	key_count c{u->quota_keys, u->quota_bytes, atomic_read(&u->nr_keys), atomic_read(&u->nr_instantiated)};
	key_owner_put(u);
	return c;
}

int link_is_dead(const void *object, void *)
{
	const struct key *k = (const struct key *)((unsigned long)object & ~3UL);
	return test_bit(KEY_FLAG_DEAD, &k->flags) ? 1 : 0;
}

// Every keyring still standing links only live keys.
void check_no_dead_links()
{
	spin_lock(&key_serial_spin);
	for (struct rb_node *n = rb_first(&key_serial_index); n; n = rb_next(n)) {
		struct key *k = rb_entry(n, struct key, serial_node);
		if (k->type == &key_type_keyring && key_is_positive(k))
			FUZZ_CHECK_MSG(assoc_array_iterate(&k->keys, link_is_dead, nullptr) == 0,
				       "keyring %08x links a dead key", k->serial);
	}
	spin_unlock(&key_serial_spin);
}

size_t keys_standing()
{
	size_t n = 0;
	spin_lock(&key_serial_spin);
	for (struct rb_node *p = rb_first(&key_serial_index); p; p = rb_next(p))
		n++;
	spin_unlock(&key_serial_spin);
	return n;
}

// The task lets go of its keyrings, as its exit would.
void drop_task_keyrings()
{
	struct cred *new_ = prepare_creds();
	FUZZ_CHECK(new_);
	for (struct key **k : {&new_->thread_keyring, &new_->process_keyring, &new_->session_keyring,
			       &new_->request_key_auth}) {
		key_put(*k);
		*k = nullptr;
	}
	commit_creds(new_);
}

// Grace periods and collector passes until nothing more is queued.
void collect_here()
{
	for (int i = 0; i < 50; i++) {
		rcu_barrier();
		key_collect_schedule_links();
		flush_work(&key_collect_work);
		rcu_barrier();
		if (!work_pending(&key_collect_work))
			break;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	keys_up();
	static cred_test::user_memory memory;
	um = &memory;
	auto w = um->alloc<unsigned char>(UWINDOW);
	window = w.k;
	ubase = (unsigned long)w.u;
	// The root user's keyrings and their register stand for the whole run, as after boot.
	run_in_task([] { user_keyrings_get(nullptr, nullptr); });
	collect_all();
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return -1;
	key_count root = count_of(0), other = count_of(1000);
	size_t standing = keys_standing();
	run_in_task([&] {
		fuzz::heap_watch watch;
		// A session keyring of the task's own, so its user's keyrings are never named.
		FUZZ_CHECK(session_keyring_join(nullptr) > 0);
		run_steps(data, size);
		drop_task_keyrings();
		collect_here();
		watch.check();
	});
	FUZZ_CHECK_MSG(keys_standing() == standing, "%zu keys stand, %zu before", keys_standing(), standing);
	FUZZ_CHECK(count_of(0) == root);
	FUZZ_CHECK(count_of(1000) == other);
	check_no_dead_links();
	return 0;
}
