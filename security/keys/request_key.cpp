// Requesting a key: search the caller's keyrings and, when the key is missing and the caller
// gave callout information, construct it: an uninstantiated key linked where it belongs,
// an authorisation key for it, and the helper program (or the type's own constructor) that
// instantiates or rejects it. Concurrent requests for one key construct it once.
#include "internal.h"

#include <ombri/keys/request_key_auth-type.h>

#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/umh.h>
#include <ombri/user_namespace.h>
#include <ombri/wait_bit.h>
#include <uapi/ombri/keyctl.h>

// Seconds a key stays negative after a construction that failed before it completed.
unsigned key_negative_timeout = 60;

int wait_for_key_construction(struct key *key, bool intr)
{
	int ret = wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT,
			      intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
	if (ret)
		return -ERESTARTSYS;
	ret = key_read_state(key);
	if (ret < 0)
		return ret;
	return key_validate(key);
}

void complete_request_key(struct key *authkey, int error)
{
	struct request_key_auth *rka = get_request_key_auth(authkey);
	struct key *key = rka->target_key;

	if (error < 0)
		key_reject_and_link(key, 0, (unsigned)-error, nullptr, authkey);
	else
		key_revoke(authkey);
}

namespace {

// The helper starts with the request's own session keyring, which holds the authorisation
// key, so it can assume authority and read the callout text.
int umh_keys_init(struct subprocess_info *info, struct cred *cred)
{
	return cred_install_session_keyring(cred, (struct key *)info->data);
}

void umh_keys_cleanup(struct subprocess_info *info)
{
	key_put((struct key *)info->data);
}

int call_usermodehelper_keys(const char *path, char **argv, char **envp, struct key *session_keyring,
			     int wait)
{
	struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, umh_keys_init,
								 umh_keys_cleanup, session_keyring);
	if (!info)
		return -ENOMEM;
	key_get(session_keyring);
	return call_usermodehelper_exec(info, wait);
}

int key_run_request_helper(struct key *authkey, void *)
{
	static char request_key_path[] = "/sbin/request-key";
	static char env_home[] = "HOME=/";
	static char env_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	struct request_key_auth *rka = get_request_key_auth(authkey);
	const struct cred *cred = current_cred();
	struct key *key = rka->target_key, *keyring, *session, *user_session;
	char *argv[9], *envp[3], uid_str[12], gid_str[12], key_str[12], keyring_str[3][12];
	char desc[20];
	int ret, i;

	ret = user_keyrings_get(nullptr, &user_session);
	if (ret < 0)
		goto error_us;

	snprintf(desc, sizeof(desc), "_req.%u", (unsigned)key->serial);
	keyring = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
				KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (IS_ERR(keyring)) {
		ret = (int)PTR_ERR(keyring);
		goto error_alloc;
	}
	ret = key_link(keyring, authkey);
	if (ret < 0)
		goto error_link;

	snprintf(uid_str, sizeof(uid_str), "%d", from_kuid(&init_user_ns, cred->fsuid));
	snprintf(gid_str, sizeof(gid_str), "%d", from_kgid(&init_user_ns, cred->fsgid));
	snprintf(key_str, sizeof(key_str), "%d", key->serial);
	snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d", key_serial(cred->thread_keyring));
	snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d", key_serial(cred->process_keyring));
	session = cred->session_keyring ? cred->session_keyring : user_session;
	snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", key_serial(session));

	i = 0;
	envp[i++] = env_home;
	envp[i++] = env_path;
	envp[i] = nullptr;
	i = 0;
	argv[i++] = request_key_path;
	argv[i++] = rka->op;
	argv[i++] = key_str;
	argv[i++] = uid_str;
	argv[i++] = gid_str;
	argv[i++] = keyring_str[0];
	argv[i++] = keyring_str[1];
	argv[i++] = keyring_str[2];
	argv[i] = nullptr;

	ret = call_usermodehelper_keys(request_key_path, argv, envp, keyring, UMH_WAIT_PROC);
	if (ret >= 0) {
		// Once the key is instantiated, what the helper exits with does not matter.
		if (test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags) || key_validate(key) < 0)
			ret = -ENOKEY;
		else
			ret = 0;
	}

error_link:
	key_put(keyring);
error_alloc:
	key_put(user_session);
error_us:
	complete_request_key(authkey, ret);
	return ret;
}

int construct_key(struct key *key, const void *callout_info, size_t callout_len, void *aux,
		  struct key *dest_keyring)
{
	struct key *authkey = request_key_auth_new(key, "create", callout_info, callout_len, dest_keyring);
	if (IS_ERR(authkey))
		return (int)PTR_ERR(authkey);
	int (*actor)(struct key *, void *) = key->type->request_key ? key->type->request_key
								     : key_run_request_helper;
	int ret = actor(authkey, aux);
	key_put(authkey);
	return ret;
}

// Where a constructed key goes when the caller named no keyring.
int construct_get_dest_keyring(struct key **_dest_keyring)
{
	const struct cred *cred = current_cred();
	struct key *dest_keyring = *_dest_keyring;
	bool do_perm_check = true;
	int ret;

	if (dest_keyring) {
		key_get(dest_keyring);
		return 0;
	}
	switch (cred->jit_keyring) {
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		if (cred->request_key_auth) {
			struct key *authkey = cred->request_key_auth;
			down_read(&authkey->sem);
			struct request_key_auth *rka = get_request_key_auth(authkey);
			if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags) && rka)
				dest_keyring = key_get(rka->dest_keyring);
			up_read(&authkey->sem);
			if (dest_keyring) {
				do_perm_check = false;
				break;
			}
		}
		[[fallthrough]];
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		dest_keyring = key_get(cred->thread_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		dest_keyring = key_get(cred->process_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
		dest_keyring = key_get(cred->session_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
		ret = user_keyrings_get(nullptr, &dest_keyring);
		if (ret < 0)
			return ret;
		break;
	case KEY_REQKEY_DEFL_USER_KEYRING:
		ret = user_keyrings_get(&dest_keyring, nullptr);
		if (ret < 0)
			return ret;
		break;
	default:
		// keyctl never stores another setting.
		return -EINVAL;
	}
	if (dest_keyring && do_perm_check) {
		ret = key_task_permission(make_key_ref(dest_keyring, true), cred, KEY_NEED_SEARCH);
		if (ret < 0) {
			key_put(dest_keyring);
			return ret;
		}
	}
	*_dest_keyring = dest_keyring;
	return 0;
}

// Makes the key to construct and links it, unless another task made it meanwhile: then that
// key is linked and returned with -EINPROGRESS. Called with the owner's cons_lock held,
// which it drops.
int construct_alloc_key(struct keyring_find_context *ctx, struct key *dest_keyring, unsigned long flags,
			struct key_user *user, struct key **_key)
{
	struct assoc_array_edit *edit = nullptr;
	key_perm_t perm;
	struct key *key;
	key_ref_t key_ref;
	int ret;

	perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR;
	perm |= KEY_USR_VIEW;
	if (ctx->index_key.type->read)
		perm |= KEY_POS_READ;
	if (ctx->index_key.type == &key_type_keyring || ctx->index_key.type->update)
		perm |= KEY_POS_WRITE;

	key = key_alloc(ctx->index_key.type, ctx->index_key.description, ctx->cred->fsuid, ctx->cred->fsgid,
			ctx->cred, perm, flags, nullptr);
	if (IS_ERR(key)) {
		mutex_unlock(&user->cons_lock);
		return (int)PTR_ERR(key);
	}
	set_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);

	if (dest_keyring) {
		ret = key_link_mutex(dest_keyring, &key->index_key);
		if (ret < 0)
			goto link_lock_failed;
		ret = key_link_prepare(dest_keyring, &key->index_key, &edit);
		if (ret < 0)
			goto link_prepare_failed;
	}

	// Another task may have made the key while this one waited for the locks.
	mutex_lock(&key_build_mutex);
	rcu_read_lock();
	key_ref = process_keyrings_find_rcu(ctx);
	rcu_read_unlock();
	if (!IS_ERR(key_ref))
		goto key_already_present;
	if (dest_keyring)
		key_link_apply(key, &edit);
	mutex_unlock(&key_build_mutex);
	if (dest_keyring)
		key_link_finish(dest_keyring, &key->index_key, edit);
	mutex_unlock(&user->cons_lock);
	*_key = key;
	return 0;

key_already_present:
	mutex_unlock(&key_build_mutex);
	if (dest_keyring)
		key_link_finish(dest_keyring, &key->index_key, edit);
	key_put(key);
	key = key_ref_to_ptr(key_ref);
	if (dest_keyring) {
		ret = key_link(dest_keyring, key);
		if (ret < 0) {
			key_put(key);
			mutex_unlock(&user->cons_lock);
			return ret;
		}
	}
	mutex_unlock(&user->cons_lock);
	*_key = key;
	return -EINPROGRESS;

link_prepare_failed:
	key_link_finish(dest_keyring, &key->index_key, edit);
link_lock_failed:
	mutex_unlock(&user->cons_lock);
	key_put(key);
	return ret;
}

struct key *construct_key_and_link(struct keyring_find_context *ctx, const char *callout_info,
				   size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags)
{
	struct key_user *user;
	struct key *key;
	int ret;

	if (ctx->index_key.type == &key_type_keyring)
		return (struct key *)ERR_PTR(-EPERM);
	ret = construct_get_dest_keyring(&dest_keyring);
	if (ret)
		return (struct key *)ERR_PTR(ret);

	user = key_owner_get(current_fsuid());
	if (!user) {
		ret = -ENOMEM;
		goto error_put_dest;
	}
	mutex_lock(&user->cons_lock);
	ret = construct_alloc_key(ctx, dest_keyring, flags, user, &key);
	key_owner_put(user);
	if (ret == 0) {
		ret = construct_key(key, callout_info, callout_len, aux, dest_keyring);
		if (ret < 0) {
			// No effect when the request completed: that already rejected the key.
			key_negate_and_link(key, key_negative_timeout, nullptr, nullptr);
			key_put(key);
			goto error_put_dest;
		}
	} else if (ret != -EINPROGRESS) {
		goto error_put_dest;
	}
	key_put(dest_keyring);
	return key;

error_put_dest:
	key_put(dest_keyring);
	return (struct key *)ERR_PTR(ret);
}

void request_ctx_init(struct keyring_find_context *ctx, struct key_type *type, const char *description,
		      struct key_tag *domain_tag)
{
	ctx->index_key.type = type;
	ctx->index_key.domain_tag = domain_tag;
	ctx->index_key.description = description;
	ctx->index_key.desc_len = strlen(description);
	ctx->cred = current_cred();
	ctx->match_data.cmp = key_default_cmp;
	ctx->match_data.raw_data = description;
	ctx->match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx->flags = KEYRING_FIND_STATE_CHECK | KEYRING_FIND_SKIP_EXPIRED | KEYRING_FIND_NESTED;
}

} // namespace

struct key *request_key_and_link(struct key_type *type, const char *description, struct key_tag *domain_tag,
				 const void *callout_info, size_t callout_len, void *aux,
				 struct key *dest_keyring, unsigned long flags)
{
	struct keyring_find_context ctx = {};
	struct key *key;
	key_ref_t key_ref;
	int ret;

	request_ctx_init(&ctx, type, description, domain_tag);
	if (type->match_preparse) {
		ret = type->match_preparse(&ctx.match_data);
		if (ret < 0)
			return (struct key *)ERR_PTR(ret);
	}

	rcu_read_lock();
	key_ref = process_keyrings_find_rcu(&ctx);
	rcu_read_unlock();

	if (!IS_ERR(key_ref)) {
		key = key_ref_to_ptr(key_ref);
		if (dest_keyring) {
			ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
			if (ret == 0)
				ret = key_link(dest_keyring, key);
			if (ret < 0) {
				key_put(key);
				key = (struct key *)ERR_PTR(ret);
			}
		}
	} else if (PTR_ERR(key_ref) != -EAGAIN) {
		key = (struct key *)key_ref;
	} else if (!callout_info) {
		key = (struct key *)ERR_PTR(-ENOKEY);
	} else {
		key = construct_key_and_link(&ctx, (const char *)callout_info, callout_len, aux, dest_keyring, flags);
	}

	if (type->match_free)
		type->match_free(&ctx.match_data);
	return key;
}

struct key *request_key_with_auxdata(struct key_type *type, const char *description,
				     struct key_tag *domain_tag, const void *callout_info, size_t callout_len,
				     void *aux)
{
	struct key *key = request_key_and_link(type, description, domain_tag, callout_info, callout_len, aux,
					       nullptr, KEY_ALLOC_IN_QUOTA);
	if (!IS_ERR(key)) {
		int ret = wait_for_key_construction(key, false);
		if (ret < 0) {
			key_put(key);
			return (struct key *)ERR_PTR(ret);
		}
	}
	return key;
}

struct key *request_key_tag(struct key_type *type, const char *description, struct key_tag *domain_tag,
			    const char *callout_info)
{
	return request_key_with_auxdata(type, description, domain_tag, callout_info,
					callout_info ? strlen(callout_info) : 0, nullptr);
}

struct key *request_key_rcu(struct key_type *type, const char *description, struct key_tag *domain_tag)
{
	struct keyring_find_context ctx = {};
	request_ctx_init(&ctx, type, description, domain_tag);
	ctx.flags = KEYRING_FIND_STATE_CHECK | KEYRING_FIND_SKIP_EXPIRED;
	key_ref_t key_ref = process_keyrings_find_rcu(&ctx);
	if (IS_ERR(key_ref))
		return (struct key *)ERR_PTR(PTR_ERR(key_ref) == -EAGAIN ? -ENOKEY : PTR_ERR(key_ref));
	return key_ref_to_ptr(key_ref);
}
