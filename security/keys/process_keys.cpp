// The keyrings a task sees through its credentials (thread, process, session) and the two
// keyrings of each user; turning a key id into a reference that says whether the caller
// possesses the key; the search over a task's keyrings.
#include "internal.h"

#include <ombri/keys/request_key_auth-type.h>

#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/task_work.h>
#include <ombri/timekeeping.h>
#include <ombri/user_namespace.h>
#include <ombri/wait_bit.h>
#include <uapi/ombri/keyctl.h>

namespace {

// The register of user keyrings. This build has one user namespace, so there is one
// register; its semaphore orders the lookups and creations of users' keyrings.
struct key *user_keyring_register;
DECLARE_RWSEM(user_keyring_sem);

// Joining a named session keyring: a find and a create must not race another join.
DEFINE_MUTEX(key_session_mutex);

constexpr key_perm_t user_keyring_perm = (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL;

struct key *user_register_get(void)
{
	struct key *reg = READ_ONCE(user_keyring_register);
	if (reg)
		return reg;
	reg = keyring_alloc(".user_reg", init_user_ns.owner, INVALID_GID, &init_cred,
			    KEY_POS_WRITE | KEY_POS_SEARCH | KEY_USR_VIEW | KEY_USR_READ, 0, nullptr, nullptr);
	if (IS_ERR(reg))
		return reg;
	down_write(&user_keyring_sem);
	// Two first uses raced: the first register stays.
	if (!user_keyring_register) {
		smp_store_release(&user_keyring_register, reg);
		reg = nullptr;
	}
	up_write(&user_keyring_sem);
	if (reg)
		key_put(reg);
	return user_keyring_register;
}

// A keyring of the register by name, or -EAGAIN.
key_ref_t register_find(struct key *reg, const char *name)
{
	return keyring_search(make_key_ref(reg, true), &key_type_keyring, name, false);
}

} // namespace

int user_keyrings_get(struct key **_user_keyring, struct key **_user_session_keyring)
{
	const struct cred *cred = current_cred();
	struct key *reg = user_register_get();
	struct key *uid_keyring, *session_keyring;
	key_ref_t ref;
	char buf[20];
	int ret = 0;

	if (IS_ERR(reg))
		return (int)PTR_ERR(reg);
	uid_t uid = from_kuid(cred->user_ns, cred->user->uid);

	down_write(&user_keyring_sem);
	snprintf(buf, sizeof(buf), "_uid.%u", uid);
	ref = register_find(reg, buf);
	if (PTR_ERR(ref) == -EAGAIN) {
		uid_keyring = keyring_alloc(buf, cred->user->uid, INVALID_GID, cred, user_keyring_perm,
					    KEY_ALLOC_UID_KEYRING | KEY_ALLOC_IN_QUOTA, nullptr, reg);
		if (IS_ERR(uid_keyring)) {
			ret = (int)PTR_ERR(uid_keyring);
			goto out;
		}
	} else if (IS_ERR(ref)) {
		ret = (int)PTR_ERR(ref);
		goto out;
	} else {
		uid_keyring = key_ref_to_ptr(ref);
	}

	snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
	ref = register_find(reg, buf);
	if (PTR_ERR(ref) == -EAGAIN) {
		session_keyring = keyring_alloc(buf, cred->user->uid, INVALID_GID, cred, user_keyring_perm,
						KEY_ALLOC_UID_KEYRING | KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
		if (IS_ERR(session_keyring)) {
			ret = (int)PTR_ERR(session_keyring);
			goto put_uid;
		}
		ret = key_link(session_keyring, uid_keyring);
		if (ret == 0)
			ret = key_link(reg, session_keyring);
		if (ret < 0) {
			key_put(session_keyring);
			goto put_uid;
		}
	} else if (IS_ERR(ref)) {
		ret = (int)PTR_ERR(ref);
		goto put_uid;
	} else {
		session_keyring = key_ref_to_ptr(ref);
	}
	up_write(&user_keyring_sem);

	if (_user_session_keyring)
		*_user_session_keyring = session_keyring;
	else
		key_put(session_keyring);
	if (_user_keyring)
		*_user_keyring = uid_keyring;
	else
		key_put(uid_keyring);
	return 0;

put_uid:
	key_put(uid_keyring);
out:
	up_write(&user_keyring_sem);
	return ret;
}

// The user session keyring of cred's user if it exists, without making it (a search may not
// sleep to create keyrings).
struct key *user_session_keyring_find_rcu(const struct cred *cred)
{
	struct key *reg = smp_load_acquire(&user_keyring_register);
	if (!reg)
		return nullptr;
	char buf[20];
	snprintf(buf, sizeof(buf), "_uid_ses.%u", from_kuid(cred->user_ns, cred->user->uid));
	struct keyring_find_context ctx = {};
	ctx.index_key.type = &key_type_keyring;
	ctx.index_key.description = buf;
	ctx.index_key.desc_len = strlen(buf);
	ctx.cred = cred;
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = buf;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_FIND_NO_PERM_CHECK | KEYRING_FIND_NO_TIME_UPDATE;
	key_ref_t ref = keyring_find_rcu(make_key_ref(reg, true), &ctx);
	return IS_ERR(ref) ? nullptr : key_ref_to_ptr(ref);
}

int install_thread_keyring_to_cred(struct cred *new_)
{
	if (new_->thread_keyring)
		return 0;
	struct key *keyring = keyring_alloc("_tid", new_->uid, new_->gid, new_, KEY_POS_ALL | KEY_USR_VIEW,
					    KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	new_->thread_keyring = keyring;
	return 0;
}

int cred_install_process_keyring(struct cred *new_)
{
	if (new_->process_keyring)
		return 1;
	struct key *keyring = keyring_alloc("_pid", new_->uid, new_->gid, new_, KEY_POS_ALL | KEY_USR_VIEW,
					    KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	if (IS_ERR(keyring))
		return (int)PTR_ERR(keyring);
	new_->process_keyring = keyring;
	return 0;
}

int cred_install_session_keyring(struct cred *cred, struct key *keyring)
{
	if (!keyring) {
		// Replacing a session keyring is the caller's own doing and counts in its quota.
		unsigned long flags = cred->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
		keyring = keyring_alloc("_ses", cred->uid, cred->gid, cred,
					KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags, nullptr, nullptr);
		if (IS_ERR(keyring))
			return (int)PTR_ERR(keyring);
	} else {
		key_get(keyring);
	}
	struct key *old = cred->session_keyring;
	cred->session_keyring = keyring;
	key_put(old);
	return 0;
}

namespace {

int install_thread_keyring(void)
{
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	int ret = install_thread_keyring_to_cred(new_);
	if (ret < 0) {
		abort_creds(new_);
		return ret;
	}
	return commit_creds(new_);
}

int install_process_keyring(void)
{
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	int ret = cred_install_process_keyring(new_);
	if (ret < 0) {
		abort_creds(new_);
		return ret;
	}
	if (ret == 1) {
		abort_creds(new_);
		return 0;
	}
	return commit_creds(new_);
}

int install_session_keyring(struct key *keyring)
{
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	int ret = cred_install_session_keyring(new_, keyring);
	if (ret < 0) {
		abort_creds(new_);
		return ret;
	}
	return commit_creds(new_);
}

} // namespace

int key_install_thread_keyring(void) { return install_thread_keyring(); }
int key_install_process_keyring(void) { return install_process_keyring(); }

void key_fsuid_changed(struct cred *new_cred)
{
	// A thread keyring belongs to whoever the thread acts as.
	if (new_cred->thread_keyring) {
		down_write(&new_cred->thread_keyring->sem);
		new_cred->thread_keyring->uid = new_cred->fsuid;
		up_write(&new_cred->thread_keyring->sem);
	}
}

void key_fsgid_changed(struct cred *new_cred)
{
	if (new_cred->thread_keyring) {
		down_write(&new_cred->thread_keyring->sem);
		new_cred->thread_keyring->gid = new_cred->fsgid;
		up_write(&new_cred->thread_keyring->sem);
	}
}

key_ref_t cred_keyrings_find_rcu(struct keyring_find_context *ctx)
{
	const struct cred *cred = ctx->cred;
	key_ref_t key_ref, ret = nullptr, err = (key_ref_t)ERR_PTR(-EAGAIN);
	struct key *session = cred->session_keyring;
	struct key *user_session = nullptr;

	if (!session)
		session = user_session = user_session_keyring_find_rcu(cred);
	struct key *rings[] = {cred->thread_keyring, cred->process_keyring, session};
	for (struct key *ring : rings) {
		if (!ring)
			continue;
		key_ref = keyring_find_rcu(make_key_ref(ring, true), ctx);
		if (!IS_ERR(key_ref)) {
			key_put(user_session);
			return key_ref;
		}
		switch (PTR_ERR(key_ref)) {
		case -EAGAIN:
		case -ENOKEY:
			ret = key_ref;
			break;
		default:
			err = key_ref;
			break;
		}
	}
	key_put(user_session);
	return ret ? ret : err;
}

key_ref_t process_keyrings_find_rcu(struct keyring_find_context *ctx)
{
	key_ref_t key_ref, ret = nullptr, err;

	key_ref = cred_keyrings_find_rcu(ctx);
	if (!IS_ERR(key_ref))
		return key_ref;
	err = key_ref;

	// A helper servicing a request also sees what the requester could see.
	const struct cred *cred = ctx->cred;
	if (cred->request_key_auth && cred == current_cred() &&
	    ctx->index_key.type != &key_type_request_key_auth) {
		struct key *auth = cred->request_key_auth;
		if (key_validate(auth) == 0) {
			struct request_key_auth *rka = get_request_key_auth(auth);
			ctx->cred = rka->cred;
			key_ref = cred_keyrings_find_rcu(ctx);
			ctx->cred = cred;
			if (!IS_ERR(key_ref))
				return key_ref;
			ret = key_ref;
		}
	}
	if (PTR_ERR(err) == -ENOKEY || (ret && PTR_ERR(ret) == -ENOKEY))
		return (key_ref_t)ERR_PTR(-ENOKEY);
	if (PTR_ERR(err) == -EACCES && ret)
		return ret;
	return err;
}

bool key_possessed_by_cred(const struct cred *cred, struct key *key)
{
	struct keyring_find_context ctx = {};
	ctx.index_key = key->index_key;
	ctx.cred = cred;
	ctx.match_data.cmp = key_is_target;
	ctx.match_data.raw_data = key;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_FIND_NO_STATE_CHECK | KEYRING_FIND_NO_TIME_UPDATE | KEYRING_FIND_NESTED;
	rcu_read_lock();
	key_ref_t ref = process_keyrings_find_rcu(&ctx);
	rcu_read_unlock();
	if (IS_ERR(ref))
		return false;
	key_put(key_ref_to_ptr(ref));
	return true;
}

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, unsigned need_perm)
{
	struct request_key_auth *rka;
	const struct cred *cred;
	struct key *key, *user_session;
	key_ref_t key_ref;
	int ret;

try_again:
	cred = get_cred(current_cred());
	key_ref = (key_ref_t)ERR_PTR(-ENOKEY);

	switch (id) {
	case KEY_SPEC_THREAD_KEYRING:
		if (!cred->thread_keyring) {
			if (!(lflags & KEY_FIND_CREATE))
				goto error;
			ret = install_thread_keyring();
			if (ret < 0) {
				key_ref = (key_ref_t)ERR_PTR(ret);
				goto error;
			}
			goto reget_creds;
		}
		key = key_get(cred->thread_keyring);
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_PROCESS_KEYRING:
		if (!cred->process_keyring) {
			if (!(lflags & KEY_FIND_CREATE))
				goto error;
			ret = install_process_keyring();
			if (ret < 0) {
				key_ref = (key_ref_t)ERR_PTR(ret);
				goto error;
			}
			goto reget_creds;
		}
		key = key_get(cred->process_keyring);
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_SESSION_KEYRING:
		if (!cred->session_keyring) {
			// A task without one gets its user's session keyring, or with CREATE a
			// fresh one of its own.
			ret = user_keyrings_get(nullptr, &user_session);
			if (ret < 0) {
				key_ref = (key_ref_t)ERR_PTR(ret);
				goto error;
			}
			if (lflags & KEY_FIND_CREATE)
				ret = (int)session_keyring_join(nullptr);
			else
				ret = install_session_keyring(user_session);
			key_put(user_session);
			if (ret < 0) {
				key_ref = (key_ref_t)ERR_PTR(ret);
				goto error;
			}
			goto reget_creds;
		}
		if (test_bit(KEY_FLAG_UID_KEYRING, &cred->session_keyring->flags) &&
		    (lflags & KEY_FIND_CREATE)) {
			ret = (int)session_keyring_join(nullptr);
			if (ret < 0) {
				key_ref = (key_ref_t)ERR_PTR(ret);
				goto error;
			}
			goto reget_creds;
		}
		key = key_get(cred->session_keyring);
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_USER_KEYRING:
	case KEY_SPEC_USER_SESSION_KEYRING:
		ret = id == KEY_SPEC_USER_KEYRING ? user_keyrings_get(&key, nullptr)
						  : user_keyrings_get(nullptr, &key);
		if (ret < 0) {
			key_ref = (key_ref_t)ERR_PTR(ret);
			goto error;
		}
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_GROUP_KEYRING:
		key_ref = (key_ref_t)ERR_PTR(-EINVAL);
		goto error;

	case KEY_SPEC_REQKEY_AUTH_KEY:
		key = cred->request_key_auth;
		if (!key)
			goto error;
		key_get(key);
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_REQUESTOR_KEYRING:
		if (!cred->request_key_auth)
			goto error;
		down_read(&cred->request_key_auth->sem);
		if (test_bit(KEY_FLAG_REVOKED, &cred->request_key_auth->flags)) {
			key_ref = (key_ref_t)ERR_PTR(-EKEYREVOKED);
			key = nullptr;
		} else {
			rka = get_request_key_auth(cred->request_key_auth);
			key = key_get(rka->dest_keyring);
		}
		up_read(&cred->request_key_auth->sem);
		if (!key)
			goto error;
		key_ref = make_key_ref(key, true);
		break;

	default:
		if (id < 1) {
			key_ref = (key_ref_t)ERR_PTR(-EINVAL);
			goto error;
		}
		key = key_lookup(id);
		if (IS_ERR(key)) {
			key_ref = (key_ref_t)key;
			goto error;
		}
		// Possessed if the caller's keyrings lead to it.
		key_ref = make_key_ref(key, key_possessed_by_cred(cred, key));
		break;
	}

	if (lflags & KEY_FIND_FOR_UNLINK)
		goto error;

	if (!(lflags & KEY_FIND_PARTIAL)) {
		ret = wait_for_key_construction(key, true);
		if (ret == -ERESTARTSYS || (ret < 0 && need_perm != 0))
			goto invalid_key;
	} else if (need_perm != 0) {
		ret = key_validate(key);
		if (ret < 0)
			goto invalid_key;
	}

	ret = -EIO;
	if (!(lflags & KEY_FIND_PARTIAL) && key_read_state(key) == KEY_IS_UNINSTANTIATED)
		goto invalid_key;

	ret = key_task_permission(key_ref, cred, need_perm);
	if (ret < 0)
		goto invalid_key;
	WRITE_ONCE(key->last_used_at, ktime_get_real_seconds());

error:
	put_cred(cred);
	return key_ref;

invalid_key:
	key_put(key_ref_to_ptr(key_ref));
	key_ref = (key_ref_t)ERR_PTR(ret);
	goto error;

reget_creds:
	put_cred(cred);
	goto try_again;
}

long session_keyring_join(const char *name)
{
	const struct cred *old;
	struct cred *new_;
	struct key *keyring;
	long ret, serial;

	new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	old = current_cred();

	if (!name) {
		ret = cred_install_session_keyring(new_, nullptr);
		if (ret < 0)
			goto error;
		serial = new_->session_keyring->serial;
		ret = commit_creds(new_);
		return ret == 0 ? serial : ret;
	}

	mutex_lock(&key_session_mutex);
	keyring = keyring_find_named(name, false);
	if (PTR_ERR(keyring) == -ENOKEY) {
		keyring = keyring_alloc(name, old->uid, old->gid, old,
					KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK,
					KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
		if (IS_ERR(keyring)) {
			ret = PTR_ERR(keyring);
			goto error_unlock;
		}
	} else if (IS_ERR(keyring)) {
		ret = PTR_ERR(keyring);
		goto error_unlock;
	} else if (keyring == new_->session_keyring) {
		ret = 0;
		goto error_put;
	}

	ret = cred_install_session_keyring(new_, keyring);
	if (ret < 0)
		goto error_put;
	commit_creds(new_);
	mutex_unlock(&key_session_mutex);
	ret = keyring->serial;
	key_put(keyring);
	return ret;

error_put:
	key_put(keyring);
error_unlock:
	mutex_unlock(&key_session_mutex);
error:
	abort_creds(new_);
	return ret;
}

// The parent's side of session-to-parent: on its way back to user space it takes the
// keyring its child prepared, keeping everything else of its own credentials.
void key_change_session_keyring(struct callback_head *twork)
{
	struct key_session_change *change = container_of(twork, struct key_session_change, work);
	struct cred *new_ = change->cred;
	const struct cred *old = current_cred();

	kfree(change);
	if (unlikely(current->flags & PF_EXITING)) {
		put_cred(new_);
		return;
	}
	new_->uid = old->uid;
	new_->euid = old->euid;
	new_->suid = old->suid;
	new_->fsuid = old->fsuid;
	new_->gid = old->gid;
	new_->egid = old->egid;
	new_->sgid = old->sgid;
	new_->fsgid = old->fsgid;
	new_->user = get_uid(old->user);
	new_->user_ns = old->user_ns;
	new_->group_info = get_group_info(old->group_info);
	new_->securebits = old->securebits;
	new_->cap_inheritable = old->cap_inheritable;
	new_->cap_permitted = old->cap_permitted;
	new_->cap_effective = old->cap_effective;
	new_->cap_ambient = old->cap_ambient;
	new_->cap_bset = old->cap_bset;
	new_->jit_keyring = old->jit_keyring;
	new_->thread_keyring = key_get(old->thread_keyring);
	new_->process_keyring = key_get(old->process_keyring);
	security_transfer_creds(new_, old);
	commit_creds(new_);
}

namespace {

// The root user's two keyrings exist from start-up on.
int init_root_keyring(void)
{
	int ret = user_keyrings_get(nullptr, nullptr);
	if (ret < 0)
		pr_err("Can't make the root user's keyrings (%d)\n", ret);
	return 0;
}

} // namespace

late_initcall(init_root_keyring);
