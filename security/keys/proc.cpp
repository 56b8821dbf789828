// /proc/keys, the keys a reader may view in serial order, and /proc/key-users, each
// owner's counts against its limits.
#include "internal.h"

#include <ombri/cred.h>
#include <ombri/init.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/timekeeping.h>

namespace {

struct rb_node *key_node_at(loff_t pos)
{
	struct rb_node *n = key_serial_index.rb_node, *best = nullptr;
	while (n) {
		struct key *k = rb_entry(n, struct key, serial_node);
		if (k->serial >= pos) {
			best = n;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	return best;
}

void *proc_keys_start(struct seq_file *, loff_t *pos)
{
	spin_lock(&key_serial_spin);
	return key_node_at(*pos);
}

void *proc_keys_next(struct seq_file *, void *v, loff_t *pos)
{
	struct rb_node *n = rb_next((struct rb_node *)v);
	if (n)
		*pos = rb_entry(n, struct key, serial_node)->serial;
	else
		*pos = (loff_t)0x80000000LL;
	return n;
}

void proc_keys_stop(struct seq_file *, void *)
{
	spin_unlock(&key_serial_spin);
}

int proc_keys_show(struct seq_file *m, void *v)
{
	struct key *key = rb_entry((struct rb_node *)v, struct key, serial_node);
	const struct cred *cred = current_cred();
	bool possessed = false;
	char xbuf[16];

	rcu_read_lock();
	if (key->perm & KEY_POS_VIEW)
		possessed = key_possessed_by_cred(cred, key);
	if (key_task_permission(make_key_ref(key, possessed), cred, KEY_NEED_VIEW) < 0) {
		rcu_read_unlock();
		return 0;
	}

	time64_t now = ktime_get_real_seconds();
	time64_t expiry = READ_ONCE(key->expiry);
	if (expiry == 0) {
		snprintf(xbuf, sizeof(xbuf), "perm");
	} else if (now >= expiry) {
		snprintf(xbuf, sizeof(xbuf), "expd");
	} else {
		unsigned long long t = (unsigned long long)(expiry - now);
		if (t < 60)
			snprintf(xbuf, sizeof(xbuf), "%llus", t);
		else if (t < 60 * 60)
			snprintf(xbuf, sizeof(xbuf), "%llum", t / 60);
		else if (t < 60 * 60 * 24)
			snprintf(xbuf, sizeof(xbuf), "%lluh", t / (60 * 60));
		else if (t < 60 * 60 * 24 * 7)
			snprintf(xbuf, sizeof(xbuf), "%llud", t / (60 * 60 * 24));
		else
			snprintf(xbuf, sizeof(xbuf), "%lluw", t / (60 * 60 * 24 * 7));
	}

	short state = key_read_state(key);
	unsigned long flags = READ_ONCE(key->flags);
	auto flag = [&](int bit, char c) { return (flags & (1UL << bit)) ? c : '-'; };
	seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial,
		   state != KEY_IS_UNINSTANTIATED ? 'I' : '-', flag(KEY_FLAG_REVOKED, 'R'),
		   flag(KEY_FLAG_DEAD, 'D'), flag(KEY_FLAG_IN_QUOTA, 'Q'), flag(KEY_FLAG_USER_CONSTRUCT, 'U'),
		   state < 0 ? 'N' : '-', flag(KEY_FLAG_INVALIDATED, 'i'), refcount_read(&key->usage), xbuf,
		   key->perm, key->uid.val, key->gid.val, key->type->name);
	if (key->type->describe)
		key->type->describe(key, m);
	seq_putc(m, '\n');
	rcu_read_unlock();
	return 0;
}

struct rb_node *key_user_at(loff_t pos)
{
	struct rb_node *n = rb_first(&key_owner_index);
	while (n && pos-- > 0)
		n = rb_next(n);
	return n;
}

void *proc_key_users_start(struct seq_file *, loff_t *pos)
{
	spin_lock(&key_owner_spin);
	return key_user_at(*pos);
}

void *proc_key_users_next(struct seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return rb_next((struct rb_node *)v);
}

void proc_key_users_stop(struct seq_file *, void *)
{
	spin_unlock(&key_owner_spin);
}

int proc_key_users_show(struct seq_file *m, void *v)
{
	struct key_user *user = rb_entry((struct rb_node *)v, struct key_user, tree_node);
	seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", user->uid.val, refcount_read(&user->usage),
		   atomic_read(&user->nr_keys), atomic_read(&user->nr_instantiated), user->quota_keys,
		   key_owner_max_keys(user->uid), user->quota_bytes, key_owner_max_bytes(user->uid));
	return 0;
}

int key_proc_init(void)
{
	if (!proc_create_seq("keys", 0444, nullptr, &proc_keys_ops))
		panic("Cannot create /proc/keys\n");
	if (!proc_create_seq("key-users", 0444, nullptr, &proc_key_users_ops))
		panic("Cannot create /proc/key-users\n");
	return 0;
}

} // namespace

const struct seq_operations proc_keys_ops = {
	.start = proc_keys_start,
	.stop = proc_keys_stop,
	.next = proc_keys_next,
	.show = proc_keys_show,
};

const struct seq_operations proc_key_users_ops = {
	.start = proc_key_users_start,
	.stop = proc_key_users_stop,
	.next = proc_key_users_next,
	.show = proc_key_users_show,
};

fs_initcall(key_proc_init);
