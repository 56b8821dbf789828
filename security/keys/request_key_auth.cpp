// The authorisation key of a construction: it names the key under construction, the
// requester's credentials and where the key goes, and carries the callout text the helper
// reads. Holding it (assumed authority) is what lets a helper instantiate that one key.
#include "internal.h"

#include <ombri/keys/request_key_auth-type.h>

#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

int request_key_auth_preparse(struct key_preparsed_payload *) { return 0; }
void request_key_auth_free_preparse(struct key_preparsed_payload *) {}

int request_key_auth_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	rcu_assign_keypointer(key, (void *)prep->data);
	return 0;
}

void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
	struct request_key_auth *rka = get_request_key_auth(key);
	seq_puts(m, "key:");
	seq_puts(m, key->description);
	if (key_is_positive(key) && rka)
		seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

// The callout text; the answer is always its whole length.
long request_key_auth_read(const struct key *key, char *buffer, size_t buflen)
{
	struct request_key_auth *rka = get_request_key_auth(key);
	if (!rka)
		return -EKEYREVOKED;
	size_t datalen = rka->callout_len;
	if (buffer && buflen > 0) {
		if (buflen > datalen)
			buflen = datalen;
		memcpy(buffer, rka->callout_info, buflen);
	}
	return (long)datalen;
}

void free_request_key_auth(struct request_key_auth *rka)
{
	if (!rka)
		return;
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
	if (rka->cred)
		put_cred(rka->cred);
	kzfree(rka->callout_info);
	kfree(rka);
}

void request_key_auth_rcu_disposal(struct rcu_head *rcu)
{
	free_request_key_auth(container_of(rcu, struct request_key_auth, rcu));
}

// Revoked once the request completes: readers under RCU may still hold the record.
void request_key_auth_revoke(struct key *key)
{
	struct request_key_auth *rka = get_request_key_auth(key);
	rcu_assign_keypointer(key, nullptr);
	if (rka)
		call_rcu(&rka->rcu, request_key_auth_rcu_disposal);
}

void request_key_auth_destroy(struct key *key)
{
	struct request_key_auth *rka = get_request_key_auth(key);
	rcu_assign_keypointer(key, nullptr);
	free_request_key_auth(rka);
}

} // namespace

// Used directly, never registered: no name lookup finds it, so user space cannot add one.
struct key_type key_type_request_key_auth = {
	.name = ".request_key_auth",
	.def_datalen = sizeof(struct request_key_auth),
	.preparse = request_key_auth_preparse,
	.free_preparse = request_key_auth_free_preparse,
	.instantiate = request_key_auth_instantiate,
	.revoke = request_key_auth_revoke,
	.destroy = request_key_auth_destroy,
	.describe = request_key_auth_describe,
	.read = request_key_auth_read,
};

struct key *request_key_auth_new(struct key *target, const char *op, const void *callout_info,
				 size_t callout_len, struct key *dest_keyring)
{
	const struct cred *cred = current_cred();
	struct request_key_auth *rka;
	struct key *authkey;
	char desc[20];
	int ret;

	rka = (struct request_key_auth *)kzalloc(sizeof(*rka), GFP_KERNEL);
	if (!rka)
		return (struct key *)ERR_PTR(-ENOMEM);
	rka->callout_info = kmemdup(callout_info, callout_len ? callout_len : 1, GFP_KERNEL);
	if (!rka->callout_info) {
		kfree(rka);
		return (struct key *)ERR_PTR(-ENOMEM);
	}
	rka->callout_len = callout_len;
	snprintf(rka->op, sizeof(rka->op), "%s", op);

	// A helper that asks for another key while servicing a request asks on behalf of the
	// original requester.
	if (cred->request_key_auth) {
		struct key *auth = cred->request_key_auth;
		down_read(&auth->sem);
		if (test_bit(KEY_FLAG_REVOKED, &auth->flags) || !get_request_key_auth(auth)) {
			up_read(&auth->sem);
			ret = -EKEYREVOKED;
			goto error_free;
		}
		struct request_key_auth *irka = get_request_key_auth(auth);
		rka->cred = get_cred(irka->cred);
		rka->pid = irka->pid;
		up_read(&auth->sem);
	} else {
		rka->cred = get_cred(cred);
		rka->pid = current->pid;
	}
	rka->target_key = key_get(target);
	rka->dest_keyring = key_get(dest_keyring);

	snprintf(desc, sizeof(desc), "%x", (unsigned)target->serial);
	authkey = key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid, cred,
			    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_USR_VIEW,
			    KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	if (IS_ERR(authkey)) {
		ret = (int)PTR_ERR(authkey);
		goto error_free;
	}
	ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
	if (ret < 0) {
		key_put(authkey);
		goto error_free;
	}
	return authkey;

error_free:
	free_request_key_auth(rka);
	return (struct key *)ERR_PTR(ret);
}

struct key *key_find_auth_key(key_serial_t target_id)
{
	char description[16];
	struct keyring_find_context ctx = {};
	key_ref_t ref;

	ctx.index_key.type = &key_type_request_key_auth;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = snprintf(description, sizeof(description), "%x", (unsigned)target_id);
	ctx.cred = current_cred();
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_FIND_STATE_CHECK | KEYRING_FIND_NESTED;

	rcu_read_lock();
	ref = process_keyrings_find_rcu(&ctx);
	rcu_read_unlock();
	if (IS_ERR(ref))
		return (struct key *)ERR_PTR(PTR_ERR(ref) == -EAGAIN ? -ENOKEY : PTR_ERR(ref));
	struct key *authkey = key_ref_to_ptr(ref);
	if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
		key_put(authkey);
		return (struct key *)ERR_PTR(-EKEYREVOKED);
	}
	return authkey;
}
