/* The "user" and "logon" key types: a blob of bytes, readable back by user space for "user"
 * keys and only by the kernel for "logon" keys. */
#pragma once

#include <ombri/key-type.h>

#ifdef __cplusplus
extern "C" {
#endif

struct user_key_payload {
	struct rcu_head rcu;
	unsigned short datalen;
	char data[] __attribute__((aligned(8)));
};

extern struct key_type key_type_user;
extern struct key_type key_type_logon;

int user_preparse(struct key_preparsed_payload *prep);
void user_free_preparse(struct key_preparsed_payload *prep);
int user_update(struct key *key, struct key_preparsed_payload *prep);
void user_revoke(struct key *key);
void user_destroy(struct key *key);
void user_describe(const struct key *user, struct seq_file *m);
long user_read(const struct key *key, char *buffer, size_t buflen);

static inline const struct user_key_payload *user_key_payload_locked(const struct key *key)
{
	return (const struct user_key_payload *)key->payload.rcu_data0;
}

#ifdef __cplusplus
}
#endif
