// Keys on the host: the simulated machine with memory, workers and the key service, a key
// type of the tests' own whose payload is a copy of the data, and helpers to run the
// collector to its end and read an owner's quota charge.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "../../../fs/tests/vfs_fixture.h"

#include "../internal.h"
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/sysctl.h>
#include <ombri/timekeeping.h>

namespace key_test {

using vfs_test::captured;
using vfs_test::run_in_task;

inline void keys_up()
{
	static bool up;
	vfs_test::machine_up();
	if (!up) {
		key_init();
		up = true;
	}
}

// A type whose payload is a copy of the data, counting destructions.
inline int test_destroyed;
inline int test_preparse(struct key_preparsed_payload *prep)
{
	if (prep->datalen == 0)
		return -EINVAL;
	prep->payload.data[0] = kmemdup(prep->data, prep->datalen, GFP_KERNEL);
	prep->quotalen = prep->datalen;
	return prep->payload.data[0] ? 0 : -ENOMEM;
}
inline void test_free_preparse(struct key_preparsed_payload *prep) { kfree(prep->payload.data[0]); }
inline int test_update(struct key *key, struct key_preparsed_payload *prep)
{
	kfree(key->payload.data[0]);
	key->payload.data[0] = nullptr;
	return generic_key_instantiate(key, prep);
}
inline void test_destroy(struct key *key)
{
	kfree(key->payload.data[0]);
	test_destroyed++;
}
inline int test_vet(const char *desc) { return desc[0] == '!' ? -EBADMSG : 0; }

inline struct key_type key_type_test = {
	.name = "keytest",
	.def_datalen = 0,
	.vet_description = test_vet,
	.preparse = test_preparse,
	.free_preparse = test_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = test_update,
	.destroy = test_destroy,
};

// Runs the collector until it stops asking for more passes.
inline void collect_all()
{
	run_in_task([] {
		// Links replaced in a keyring are dropped after a grace period, which may
		// queue the collector again.
		key_collect_schedule_links();
		for (int i = 0; i < 50; i++) {
			flush_work(&key_collect_work);
			rcu_barrier();
			if (!work_pending(&key_collect_work))
				break;
		}
	});
}

struct quota {
	int keys, bytes;
	bool operator==(const quota &o) const { return keys == o.keys && bytes == o.bytes; }
};
inline quota quota_of(uid_t uid)
{
	struct key_user *u = key_owner_get(KUIDT_INIT(uid));
	quota q{u->quota_keys, u->quota_bytes};
	key_owner_put(u);
	return q;
}

inline int write_setting(const char *name, const char *value)
{
	for (struct ctl_table *t = key_sysctls; t->procname; t++) {
		if (strcmp(t->procname, name) != 0)
			continue;
		char buf[32];
		snprintf(buf, sizeof(buf), "%s", value);
		size_t len = strlen(buf);
		loff_t pos = 0;
		return t->proc_handler(t, 1, buf, &len, &pos);
	}
	return -ENOENT;
}

} // namespace key_test
