// The "user" and "logon" key types. Payloads are secrets: every copy is wiped before its
// memory goes back.
#include "internal.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/keys/user-type.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Runs after the grace period. The rcu head is embedded in the payload, so container_of recovers
// the whole allocation, which kzfree wipes and frees.
void user_free_payload_rcu(struct rcu_head *head)
{
	kzfree(container_of(head, struct user_key_payload, rcu));
}

// Logon keys name their service before a colon: "svc:name".
int logon_vet_description(const char *desc)
{
	// The colon must exist and must not come first: "svc:x" passes, ":x" does not. What follows
	// the colon is not checked, so "svc:" passes too.
	const char *p = strchr(desc, ':');
	return p && p != desc ? 0 : -EINVAL;
}

} // namespace

// Copies the caller's data into a fresh payload before any key is changed. On success prep owns
// the copy until a key takes it; on failure nothing has been stored in prep.
int user_preparse(struct key_preparsed_payload *prep)
{
	size_t datalen = prep->datalen;

	if (datalen == 0 || datalen > 32767 || !prep->data)
		return -EINVAL;
	// Header and data share one allocation, with the bytes directly behind the header, so one
	// kzfree wipes both.
	struct user_key_payload *upayload =
		(struct user_key_payload *)kmalloc(sizeof(struct user_key_payload) + datalen, GFP_KERNEL);
	if (!upayload)
		return -ENOMEM;
	prep->quotalen = datalen;
	prep->payload.data[0] = upayload;
	upayload->datalen = datalen;
	memcpy(upayload->data, prep->data, datalen);
	return 0;
}

// Frees a payload that no key took over. After user_update the slot is null and kzfree does
// nothing.
void user_free_preparse(struct key_preparsed_payload *prep)
{
	kzfree(prep->payload.data[0]);
}

int user_update(struct key *key, struct key_preparsed_payload *prep)
{
	struct user_key_payload *zap = nullptr;
	// Reserving the new length comes first because it can fail. At that point the key still has
	// its old payload and prep still owns the new one.
	int ret = key_payload_reserve(key, prep->datalen);
	if (ret < 0)
		return ret;
	// Only a positive key has an old payload to retire; otherwise zap stays null and no callback
	// is queued.
	if (key_is_positive(key))
		zap = (struct user_key_payload *)key->payload.rcu_data0;
	rcu_assign_keypointer(key, prep->payload.data[0]);
	// Ownership has passed to the key. Without this, user_free_preparse would free the payload the
	// key now uses.
	prep->payload.data[0] = nullptr;
	// Queued only after the new pointer is published, so readers that still hold the old payload
	// can finish before it is wiped.
	if (zap)
		call_rcu(&zap->rcu, user_free_payload_rcu);
	return 0;
}

// Gives back the payload's quota and unpublishes the pointer before queueing the free. A key
// without a payload only has its reservation set to 0, and user_read then answers -EKEYREVOKED.
void user_revoke(struct key *key)
{
	auto *upayload = (struct user_key_payload *)key->payload.rcu_data0;
	key_payload_reserve(key, 0);
	if (upayload) {
		rcu_assign_keypointer(key, (void *)nullptr);
		call_rcu(&upayload->rcu, user_free_payload_rcu);
	}
}

// Frees at once, without a grace period, so no reader may still reach the key. After a revoke the
// pointer is null and nothing happens.
void user_destroy(struct key *key)
{
	kzfree(key->payload.rcu_data0);
}

void user_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key->description);
	if (key_is_positive(key))
		seq_printf(m, ": %u", key->datalen);
}

// Returns the full payload length even when less was copied, so a caller compares it with buflen
// to detect truncation, or passes a null buffer to ask for the size. No lock is taken here: the
// caller must keep the payload from being freed during the copy.
long user_read(const struct key *key, char *buffer, size_t buflen)
{
	auto *upayload = (const struct user_key_payload *)key->payload.rcu_data0;
	if (!upayload)
		return -EKEYREVOKED;
	long ret = upayload->datalen;
	if (buffer && buflen > 0)
		memcpy(buffer, upayload->data, buflen < (size_t)ret ? buflen : (size_t)ret);
	return ret;
}

struct key_type key_type_user = {
	.name = "user",
	.def_datalen = 0,
	.preparse = user_preparse,
	.free_preparse = user_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = user_update,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
	.read = user_read,
};

// Shares the user type's payload handling but has no read method, and adds the check on the
// description.
struct key_type key_type_logon = {
	.name = "logon",
	.def_datalen = 0,
	.vet_description = logon_vet_description,
	.preparse = user_preparse,
	.free_preparse = user_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = user_update,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
};
