/* The authorisation key of a key under construction: who asked for it, where it goes and
 * what the requester passed to the helper. */
#pragma once

#include <ombri/key.h>
#include <ombri/rcupdate.h>

#ifdef __cplusplus
extern "C" {
#endif

struct request_key_auth {
	struct rcu_head rcu;
	struct key *target_key;
	struct key *dest_keyring;
	const struct cred *cred;
	void *callout_info;
	size_t callout_len;
	pid_t pid;
	char op[8];
};

extern struct key_type key_type_request_key_auth;

static inline struct request_key_auth *get_request_key_auth(const struct key *key)
{
	return (struct request_key_auth *)key->payload.data[0];
}

#ifdef __cplusplus
}
#endif
