// Keyrings: keys whose payload is a set of links to other keys, indexed by the linked keys'
// index keys in an associative array; the nested search with its depth limit; linking,
// unlinking, moving and clearing; link restrictions and the registry of named keyrings.
#include "internal.h"

#include <ombri/assoc_array_priv.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

namespace {

// Links are tagged pointers: bit 1 marks a keyring (bit 0 is the array's own).
constexpr unsigned long KEYRING_PTR_SUBTYPE = 0x2UL;

inline bool keyring_ptr_is_keyring(const void *x)
{
	return ((unsigned long)x & KEYRING_PTR_SUBTYPE) != 0;
}
inline struct key *keyring_ptr_to_key(const void *x)
{
	return (struct key *)((unsigned long)x & ~3UL);
}
inline void *keyring_key_to_ptr(struct key *key)
{
	if (key->type == &key_type_keyring)
		return (void *)((unsigned long)key | KEYRING_PTR_SUBTYPE);
	return key;
}

// Description bytes from the seventh onward, eight to a chunk, the first byte lowest; the
// difference function numbers them the same way, so both agree where a key belongs.
unsigned long desc_chunk(const struct keyring_index_key *k, int level)
{
	int chunk = level / ASSOC_ARRAY_KEY_CHUNK_SIZE;
	switch (chunk) {
	case 0:
		return k->hash;
	case 1:
		return k->x;
	case 2:
		return (unsigned long)k->type;
	case 3:
		return (unsigned long)k->domain_tag;
	default: {
		int offset = (chunk - 4) * 8 + (int)sizeof(k->desc);
		unsigned long v = 0;
		for (int i = 0; i < 8 && offset + i < k->desc_len; i++)
			v |= (unsigned long)(unsigned char)k->description[offset + i] << (8 * i);
		return v;
	}
	}
}

unsigned long keyring_get_key_chunk(const void *data, int level)
{
	return desc_chunk((const struct keyring_index_key *)data, level);
}

unsigned long keyring_get_object_key_chunk(const void *object, int level)
{
	return desc_chunk(&keyring_ptr_to_key(object)->index_key, level);
}

bool keyring_compare_object(const void *object, const void *data)
{
	const struct keyring_index_key *index_key = (const struct keyring_index_key *)data;
	const struct key *key = keyring_ptr_to_key(object);

	return key->index_key.type == index_key->type &&
	       key->index_key.domain_tag == index_key->domain_tag &&
	       key->index_key.desc_len == index_key->desc_len &&
	       memcmp(key->index_key.description, index_key->description, index_key->desc_len) == 0;
}

int keyring_diff_objects(const void *object, const void *data)
{
	const struct keyring_index_key *a = &keyring_ptr_to_key(object)->index_key;
	const struct keyring_index_key *b = (const struct keyring_index_key *)data;
	const unsigned long wa[4] = {a->hash, a->x, (unsigned long)a->type, (unsigned long)a->domain_tag};
	const unsigned long wb[4] = {b->hash, b->x, (unsigned long)b->type, (unsigned long)b->domain_tag};

	for (int i = 0; i < 4; i++) {
		if (wa[i] != wb[i])
			return i * 64 + __builtin_ctzl(wa[i] ^ wb[i]);
	}
	// Equal lengths here (the packed word holds them).
	for (int i = (int)sizeof(a->desc); i < a->desc_len; i++) {
		unsigned char d = (unsigned char)a->description[i] ^ (unsigned char)b->description[i];
		if (d)
			return 4 * 64 + (i - (int)sizeof(a->desc)) * 8 + __builtin_ctz(d);
	}
	return -1;
}

void keyring_free_object(void *object)
{
	key_put(keyring_ptr_to_key(object));
}

const struct assoc_array_ops keyring_index_ops = {
	.get_key_chunk = keyring_get_key_chunk,
	.get_object_key_chunk = keyring_get_object_key_chunk,
	.compare_object = keyring_compare_object,
	.diff_objects = keyring_diff_objects,
	.free_object = keyring_free_object,
};

LIST_HEAD(keyring_name_list);
DEFINE_RWLOCK(keyring_name_spin);
DEFINE_MUTEX(keyring_link_serial_mutex);
DECLARE_RWSEM(keyring_restrict_serial_sem);

int keyring_preparse(struct key_preparsed_payload *prep)
{
	return prep->datalen != 0 ? -EINVAL : 0;
}

void keyring_free_preparse(struct key_preparsed_payload *) {}

int keyring_instantiate(struct key *keyring, struct key_preparsed_payload *)
{
	assoc_array_init(&keyring->keys);
	INIT_LIST_HEAD(&keyring->name_link);
	// A leading "." keeps a keyring out of the registry: such names are the system's own.
	if (keyring->description && keyring->description[0] && keyring->description[0] != '.') {
		write_lock(&keyring_name_spin);
		list_add_tail(&keyring->name_link, &keyring_name_list);
		write_unlock(&keyring_name_spin);
	}
	return 0;
}

void keyring_revoke(struct key *keyring)
{
	struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_index_ops);
	if (!IS_ERR_OR_NULL(edit)) {
		assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, 0);
	}
}

void keyring_destroy(struct key *keyring)
{
	if (keyring->name_link.next && !list_empty(&keyring->name_link)) {
		write_lock(&keyring_name_spin);
		list_del(&keyring->name_link);
		write_unlock(&keyring_name_spin);
	}
	if (keyring->restrict_link) {
		struct key_restriction *r = keyring->restrict_link;
		key_put(r->key);
		kfree(r);
	}
	assoc_array_destroy(&keyring->keys, &keyring_index_ops);
}

void keyring_describe(const struct key *keyring, struct seq_file *m)
{
	if (keyring->description)
		seq_puts(m, keyring->description);
	else
		seq_puts(m, "[anon]");
	if (key_is_positive(keyring)) {
		if (keyring->keys.nr_leaves_on_tree != 0)
			seq_printf(m, ": %lu", keyring->keys.nr_leaves_on_tree);
		else
			seq_puts(m, ": empty");
	}
}

struct read_ctx {
	key_serial_t *buffer;
	size_t buflen;
	size_t count;
};

int keyring_read_iterator(const void *object, void *data)
{
	auto *ctx = static_cast<read_ctx *>(data);
	const struct key *key = keyring_ptr_to_key(object);
	if (ctx->count + sizeof(key_serial_t) <= ctx->buflen) {
		ctx->buffer[ctx->count / sizeof(key_serial_t)] = key->serial;
		ctx->count += sizeof(key_serial_t);
	}
	return 0;
}

// The serials of the links; the answer is always the size all of them need.
long keyring_read(const struct key *keyring, char *buffer, size_t buflen)
{
	if (buflen & (sizeof(key_serial_t) - 1))
		return -EINVAL;
	unsigned long nr = keyring->keys.nr_leaves_on_tree;
	if (buffer && buflen) {
		read_ctx ctx = {(key_serial_t *)buffer, buflen, 0};
		assoc_array_iterate(&keyring->keys, keyring_read_iterator, &ctx);
	}
	return (long)(nr * sizeof(key_serial_t));
}

} // namespace

struct key_type key_type_keyring = {
	.name = "keyring",
	.def_datalen = 0,
	.preparse = keyring_preparse,
	.free_preparse = keyring_free_preparse,
	.instantiate = keyring_instantiate,
	.revoke = keyring_revoke,
	.destroy = keyring_destroy,
	.describe = keyring_describe,
	.read = keyring_read,
};

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
			  key_perm_t perm, unsigned long flags, struct key_restriction *restrict_link,
			  struct key *dest)
{
	struct key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags,
					restrict_link);
	if (!IS_ERR(keyring)) {
		int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
		if (ret < 0) {
			key_put(keyring);
			keyring = (struct key *)ERR_PTR(ret);
		}
	}
	return keyring;
}

int restrict_link_reject(struct key *, const struct key_type *, const union key_payload *, struct key *)
{
	return -EPERM;
}

// Search.

bool key_is_target(const struct key *key, const struct key_match_data *match_data)
{
	return key == match_data->raw_data;
}

bool key_default_cmp(const struct key *key, const struct key_match_data *match_data)
{
	return strcmp(key->description, (const char *)match_data->raw_data) == 0;
}

namespace {

// The standard test of one candidate: 1 is a hit, skipped_ret a candidate passed over.
int keyring_search_iterator(const void *object, void *iterator_data)
{
	auto *ctx = static_cast<struct keyring_find_context *>(iterator_data);
	const struct key *key = keyring_ptr_to_key(object);
	unsigned long kflags = READ_ONCE(key->flags);
	short state = key_read_state(key);

	if (key->type != ctx->index_key.type)
		return 0;
	if (ctx->flags & KEYRING_FIND_STATE_CHECK) {
		time64_t expiry = READ_ONCE(key->expiry);
		if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))) {
			ctx->result = (key_ref_t)ERR_PTR(-EKEYREVOKED);
			return ctx->skipped_ret;
		}
		if (expiry && ctx->now >= expiry) {
			if (!(ctx->flags & KEYRING_FIND_SKIP_EXPIRED))
				ctx->result = (key_ref_t)ERR_PTR(-EKEYEXPIRED);
			return ctx->skipped_ret;
		}
	}
	if (!ctx->match_data.cmp(key, &ctx->match_data))
		return 0;
	if (!(ctx->flags & KEYRING_FIND_NO_PERM_CHECK) &&
	    key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
		ctx->result = (key_ref_t)ERR_PTR(-EACCES);
		return ctx->skipped_ret;
	}
	if ((ctx->flags & KEYRING_FIND_STATE_CHECK) && state < 0) {
		ctx->result = (key_ref_t)ERR_PTR(state);
		return ctx->skipped_ret;
	}
	ctx->result = make_key_ref(key, ctx->possessed);
	return 1;
}

// The keyring's own links: one lookup by the exact index key, or a test of every link.
bool search_keyring(struct key *keyring, struct keyring_find_context *ctx)
{
	if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_DIRECT) {
		const void *object = assoc_array_find(&keyring->keys, &keyring_index_ops, &ctx->index_key);
		return object && ctx->iterator(object, ctx) == 1;
	}
	return assoc_array_iterate(&keyring->keys, ctx->iterator, ctx) == 1;
}

constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;

struct nested_walk {
	struct keyring_find_context *ctx;
	int depth;
	bool found, abort;
};

bool search_nested(struct key *keyring, struct keyring_find_context *ctx, int depth, bool *abort);

int nested_iterator(const void *object, void *data)
{
	auto *w = static_cast<nested_walk *>(data);
	if (!keyring_ptr_is_keyring(object))
		return 0;
	struct key *nested = keyring_ptr_to_key(object);
	if (w->depth >= KEYRING_SEARCH_MAX_DEPTH) {
		if (w->ctx->flags & KEYRING_FIND_DEPTH_CHECK) {
			w->ctx->result = (key_ref_t)ERR_PTR(-ELOOP);
			w->abort = true;
		}
		// Too deep: this keyring's nested keyrings are not searched.
		return 1;
	}
	if (!(w->ctx->flags & KEYRING_FIND_NO_PERM_CHECK) &&
	    key_task_permission(make_key_ref(nested, w->ctx->possessed), w->ctx->cred, KEY_NEED_SEARCH) < 0)
		return 0;
	if (search_nested(nested, w->ctx, w->depth + 1, &w->abort)) {
		w->found = true;
		return 1;
	}
	return w->abort ? 1 : 0;
}

// Depth-first: a keyring's own links before its nested keyrings, at most six levels down.
bool search_nested(struct key *keyring, struct keyring_find_context *ctx, int depth, bool *abort)
{
	unsigned long kflags = READ_ONCE(keyring->flags);
	if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
		return false;
	bool found = search_keyring(keyring, ctx);
	if (!found && (ctx->flags & KEYRING_FIND_NESTED)) {
		nested_walk w = {ctx, depth, false, false};
		assoc_array_iterate(&keyring->keys, nested_iterator, &w);
		found = w.found;
		*abort = w.abort;
	}
	if (found && !(ctx->flags & KEYRING_FIND_NO_TIME_UPDATE))
		WRITE_ONCE(keyring->last_used_at, ctx->now);
	return found;
}

bool search_from(struct key *keyring, struct keyring_find_context *ctx)
{
	if (ctx->index_key.description)
		key_set_index_key(&ctx->index_key);
	if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
	    keyring_compare_object(keyring, &ctx->index_key)) {
		ctx->skipped_ret = 2;
		switch (ctx->iterator(keyring_key_to_ptr(keyring), ctx)) {
		case 1:
			goto found;
		case 2:
			return false;
		default:
			break;
		}
	}
	ctx->skipped_ret = 0;
	{
		bool abort = false;
		if (!search_nested(keyring, ctx, 0, &abort))
			return false;
	}
found:
	if (!(ctx->flags & KEYRING_FIND_NO_TIME_UPDATE))
		WRITE_ONCE(key_ref_to_ptr(ctx->result)->last_used_at, ctx->now);
	return true;
}

} // namespace

key_ref_t keyring_find_rcu(key_ref_t keyring_ref, struct keyring_find_context *ctx)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);

	ctx->iterator = keyring_search_iterator;
	ctx->possessed = is_key_possessed(keyring_ref);
	ctx->result = (key_ref_t)ERR_PTR(-EAGAIN);
	if (keyring->type != &key_type_keyring)
		return (key_ref_t)ERR_PTR(-ENOTDIR);
	if (!(ctx->flags & KEYRING_FIND_NO_PERM_CHECK)) {
		int ret = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
		if (ret < 0)
			return (key_ref_t)ERR_PTR(ret);
	}
	ctx->now = ktime_get_real_seconds();
	if (search_from(keyring, ctx)) {
		key_get(key_ref_to_ptr(ctx->result));
		return ctx->result;
	}
	return ctx->result;
}

key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description,
			 bool recurse)
{
	struct keyring_find_context ctx = {};
	key_ref_t key;
	int ret;

	ctx.index_key.type = type;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_FIND_STATE_CHECK;
	if (recurse)
		ctx.flags |= KEYRING_FIND_NESTED;
	if (type->match_preparse) {
		ret = type->match_preparse(&ctx.match_data);
		if (ret < 0)
			return (key_ref_t)ERR_PTR(ret);
	}
	rcu_read_lock();
	key = keyring_find_rcu(keyring, &ctx);
	rcu_read_unlock();
	if (type->match_free)
		type->match_free(&ctx.match_data);
	return key;
}

// Linking.

int key_link_mutex(struct key *keyring, const struct keyring_index_key *index_key)
{
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	if (index_key->type == &key_type_keyring)
		mutex_lock(&keyring_link_serial_mutex);
	return 0;
}

int key_link_prepare(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit **edit_out)
{
	struct assoc_array_edit *edit;

	if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
		return -EKEYREVOKED;
	edit = assoc_array_insert(&keyring->keys, &keyring_index_ops, index_key, nullptr);
	if (IS_ERR(edit))
		return PTR_ERR(edit);
	// Replacing a link of the same index key costs nothing more.
	if (!edit->dead_leaf) {
		int ret = key_payload_reserve(keyring, keyring->datalen + sizeof(key_serial_t));
		if (ret < 0) {
			assoc_array_cancel_edit(edit);
			return ret;
		}
	}
	*edit_out = edit;
	return 0;
}

void key_link_apply(struct key *key, struct assoc_array_edit **edit)
{
	assoc_array_insert_set_object(*edit, keyring_key_to_ptr(key_get(key)));
	assoc_array_apply_edit(*edit);
	*edit = nullptr;
}

void key_link_finish(struct key *keyring, const struct keyring_index_key *index_key,
		     struct assoc_array_edit *edit)
{
	if (edit) {
		if (!edit->dead_leaf)
			key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
		assoc_array_cancel_edit(edit);
	}
	if (index_key->type == &key_type_keyring)
		mutex_unlock(&keyring_link_serial_mutex);
	up_write(&keyring->sem);
}

namespace {

int check_restriction(struct key *keyring, struct key *key)
{
	if (!keyring->restrict_link || !keyring->restrict_link->check)
		return 0;
	return keyring->restrict_link->check(keyring, key->type, &key->payload,
					     keyring->restrict_link->key);
}

// Linking keyring key into keyring: a path from key back to keyring would be a cycle.
int check_cycle(struct key *keyring, struct key *key)
{
	if (key->type != &key_type_keyring)
		return 0;
	struct keyring_find_context ctx = {};
	ctx.index_key = keyring->index_key;
	ctx.match_data.cmp = key_is_target;
	ctx.match_data.raw_data = keyring;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_FIND_NO_STATE_CHECK | KEYRING_FIND_NO_TIME_UPDATE | KEYRING_FIND_NO_PERM_CHECK |
		    KEYRING_FIND_DEPTH_CHECK | KEYRING_FIND_NESTED;
	ctx.iterator = keyring_search_iterator;
	ctx.result = (key_ref_t)ERR_PTR(-EAGAIN);
	ctx.cred = current_cred();

	rcu_read_lock();
	bool found = search_from(key, &ctx);
	rcu_read_unlock();
	if (found)
		return -EDEADLK;
	if (PTR_ERR(ctx.result) == -EAGAIN)
		return 0;
	return (int)PTR_ERR(ctx.result);
}

} // namespace

int key_link(struct key *keyring, struct key *key)
{
	struct assoc_array_edit *edit = nullptr;
	int ret = key_link_mutex(keyring, &key->index_key);
	if (ret < 0)
		return ret;
	ret = key_link_prepare(keyring, &key->index_key, &edit);
	if (ret == 0)
		ret = check_restriction(keyring, key);
	if (ret == 0)
		ret = check_cycle(keyring, key);
	if (ret == 0)
		key_link_apply(key, &edit);
	key_link_finish(keyring, &key->index_key, edit);
	return ret;
}

int key_unlink(struct key *keyring, struct key *key)
{
	struct assoc_array_edit *edit;
	int ret = 0;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	edit = assoc_array_delete(&keyring->keys, &keyring_index_ops, &key->index_key);
	if (IS_ERR(edit)) {
		ret = PTR_ERR(edit);
	} else if (!edit) {
		ret = -ENOENT;
	} else {
		assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
	}
	up_write(&keyring->sem);
	return ret;
}

int key_move(struct key *key, struct key *from_keyring, struct key *to_keyring, unsigned int flags)
{
	struct assoc_array_edit *from_edit = nullptr, *to_edit = nullptr;
	int ret;

	if (from_keyring == to_keyring)
		return 0;
	if (from_keyring->type != &key_type_keyring || to_keyring->type != &key_type_keyring)
		return -ENOTDIR;
	// Two keyrings' semaphores, lower address first.
	struct key *first = from_keyring < to_keyring ? from_keyring : to_keyring;
	struct key *second = first == from_keyring ? to_keyring : from_keyring;
	down_write(&first->sem);
	down_write_nested(&second->sem, 1);
	if (key->type == &key_type_keyring)
		mutex_lock(&keyring_link_serial_mutex);

	from_edit = assoc_array_delete(&from_keyring->keys, &keyring_index_ops, &key->index_key);
	if (IS_ERR(from_edit)) {
		ret = PTR_ERR(from_edit);
		from_edit = nullptr;
		goto out;
	}
	if (!from_edit) {
		ret = -ENOENT;
		goto out;
	}
	ret = key_link_prepare(to_keyring, &key->index_key, &to_edit);
	if (ret < 0)
		goto out;
	if ((flags & KEYCTL_MOVE_EXCL) && to_edit->dead_leaf) {
		ret = -EEXIST;
		goto out;
	}
	ret = check_restriction(to_keyring, key);
	if (ret == 0)
		ret = check_cycle(to_keyring, key);
	if (ret < 0)
		goto out;
	assoc_array_apply_edit(from_edit);
	from_edit = nullptr;
	key_payload_reserve(from_keyring, from_keyring->datalen - sizeof(key_serial_t));
	key_link_apply(key, &to_edit);
out:
	if (from_edit)
		assoc_array_cancel_edit(from_edit);
	if (to_edit) {
		if (!to_edit->dead_leaf)
			key_payload_reserve(to_keyring, to_keyring->datalen - sizeof(key_serial_t));
		assoc_array_cancel_edit(to_edit);
	}
	if (key->type == &key_type_keyring)
		mutex_unlock(&keyring_link_serial_mutex);
	up_write(&second->sem);
	up_write(&first->sem);
	return ret;
}

int keyring_clear(struct key *keyring)
{
	struct assoc_array_edit *edit;
	int ret = 0;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	edit = assoc_array_clear(&keyring->keys, &keyring_index_ops);
	if (IS_ERR(edit)) {
		ret = PTR_ERR(edit);
	} else {
		if (edit)
			assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, 0);
	}
	up_write(&keyring->sem);
	return ret;
}

namespace {

// A chain of restriction keys leading back to the keyring would make links depend on
// themselves.
bool restriction_reaches(const struct key_restriction *r, const struct key *keyring)
{
	for (int guard = 0; r && r->key && guard < 64; guard++) {
		if (r->key == keyring)
			return true;
		if (r->key->type != &key_type_keyring)
			return false;
		r = r->key->restrict_link;
	}
	return false;
}

} // namespace

int keyring_restrict(key_ref_t keyring_ref, const char *type, const char *restriction)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	struct key_type *restrict_type = nullptr;
	struct key_restriction *restrict_link;
	int ret = 0;

	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	if (type) {
		restrict_type = key_type_lookup(type);
		if (IS_ERR(restrict_type))
			return PTR_ERR(restrict_type);
		if (!restrict_type->lookup_restriction) {
			ret = -ENOENT;
			goto error;
		}
		restrict_link = restrict_type->lookup_restriction(restriction);
		if (IS_ERR(restrict_link)) {
			ret = PTR_ERR(restrict_link);
			goto error;
		}
		// The collector replaces it with reject-all when this type goes away.
		restrict_link->keytype = restrict_type;
	} else {
		restrict_link = (struct key_restriction *)kzalloc(sizeof(*restrict_link), GFP_KERNEL);
		if (!restrict_link)
			return -ENOMEM;
		restrict_link->check = restrict_link_reject;
	}

	down_write(&keyring->sem);
	down_write(&keyring_restrict_serial_sem);
	if (keyring->restrict_link)
		ret = -EEXIST;
	else if (restriction_reaches(restrict_link, keyring))
		ret = -EDEADLK;
	else
		keyring->restrict_link = restrict_link;
	up_write(&keyring_restrict_serial_sem);
	up_write(&keyring->sem);
	if (ret < 0) {
		key_put(restrict_link->key);
		kfree(restrict_link);
	}
error:
	if (restrict_type)
		key_type_put(restrict_type);
	return ret;
}

struct key *keyring_find_named(const char *name, bool uid_keyring)
{
	struct key *keyring;

	if (!name)
		return (struct key *)ERR_PTR(-EINVAL);
	read_lock(&keyring_name_spin);
	list_for_each_entry(keyring, &keyring_name_list, name_link) {
		if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
			continue;
		if (strcmp(keyring->description, name) != 0)
			continue;
		if (uid_keyring) {
			if (!test_bit(KEY_FLAG_UID_KEYRING, &keyring->flags))
				continue;
		} else if (key_task_permission(make_key_ref(keyring, false), current_cred(), KEY_NEED_SEARCH) < 0) {
			continue;
		}
		if (!refcount_inc_not_zero(&keyring->usage))
			continue;
		keyring->last_used_at = ktime_get_real_seconds();
		read_unlock(&keyring_name_spin);
		return keyring;
	}
	read_unlock(&keyring_name_spin);
	return (struct key *)ERR_PTR(-ENOKEY);
}

struct key *key_find_for_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	const void *object = assoc_array_find(&keyring->keys, &keyring_index_ops, index_key);
	if (!object)
		return nullptr;
	struct key *key = keyring_ptr_to_key(object);
	if (key->flags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
		return nullptr;
	return key_get(key);
}

// The collector's side.

namespace {

struct collect_ctx {
	time64_t limit;
};

bool key_link_is_dead(const struct key *key, time64_t limit)
{
	time64_t expiry = READ_ONCE(key->expiry);
	if (key->flags & ((1UL << KEY_FLAG_DEAD) | (1UL << KEY_FLAG_INVALIDATED)))
		return true;
	if (expiry > 0 && expiry <= limit)
		return true;
	return key->domain_tag && key->domain_tag->removed;
}

int dead_link_iterator(const void *object, void *data)
{
	return key_link_is_dead(keyring_ptr_to_key(object), static_cast<collect_ctx *>(data)->limit);
}

bool keep_link_iterator(void *object, void *data)
{
	struct key *key = keyring_ptr_to_key(object);
	if (key_link_is_dead(key, static_cast<collect_ctx *>(data)->limit))
		return false;
	key_get(key);
	return true;
}

} // namespace

void keyring_collect(struct key *keyring, time64_t limit)
{
	unsigned long kflags = READ_ONCE(keyring->flags);
	if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
		return;
	if (!key_is_positive(keyring))
		return;
	collect_ctx ctx = {limit};
	rcu_read_lock();
	int any = assoc_array_iterate(&keyring->keys, dead_link_iterator, &ctx);
	rcu_read_unlock();
	if (!any)
		return;
	down_write(&keyring->sem);
	assoc_array_gc(&keyring->keys, &keyring_index_ops, keep_link_iterator, &ctx);
	key_payload_reserve(keyring, keyring->keys.nr_leaves_on_tree * sizeof(key_serial_t));
	up_write(&keyring->sem);
}

void keyring_restriction_collect(struct key *keyring, const struct key_type *dead_type)
{
	struct key_restriction *r = keyring->restrict_link;
	if (!r || r->keytype != dead_type)
		return;
	down_write(&keyring->sem);
	r->check = restrict_link_reject;
	key_put(r->key);
	r->key = nullptr;
	r->keytype = nullptr;
	up_write(&keyring->sem);
}

// Domain tags.

struct key_tag *key_tag_alloc(void)
{
	struct key_tag *tag = (struct key_tag *)kzalloc(sizeof(*tag), GFP_KERNEL);
	if (tag)
		refcount_set(&tag->usage, 1);
	return tag;
}

namespace {

void key_tag_free_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct key_tag, rcu));
}

} // namespace

void key_put_tag(struct key_tag *tag)
{
	if (tag && refcount_dec_and_test(&tag->usage))
		call_rcu(&tag->rcu, key_tag_free_rcu);
}

// The namespace is going: its keys are dead to every keyring that links them.
void key_remove_domain(struct key_tag *domain_tag)
{
	if (!domain_tag)
		return;
	domain_tag->removed = true;
	key_collect_schedule_links();
	key_put_tag(domain_tag);
}
