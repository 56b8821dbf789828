// The text-search registry and the search over one contiguous buffer.
#include <ombri/textsearch.h>
#include <ombri/init.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/spinlock.h>
#include <ombri/slab.h>
#include <ombri/string.h>

__BEGIN_DECLS
extern struct ts_ops kmp_ops, bm_ops, fsm_ops;
__END_DECLS

namespace {

// Guards ts_ops_list. lookup_ts_algo takes no lock itself, so its callers must hold this one.
DEFINE_SPINLOCK(ts_mod_lock);
LIST_HEAD(ts_ops_list);

struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *o;
	list_for_each_entry(o, &ts_ops_list, list)
		if (!strcmp(name, o->name))
			return o;
	return nullptr;
}

// The algorithm of that name with a reference on its owner, or NULL.
struct ts_ops *lookup_ts_algo_get(const char *name)
{
	// The owner reference is taken before the lock drops, so the entry cannot be unregistered
	// between being found and being pinned. An owner that refuses the reference counts as not
	// found.
	spin_lock_guard guard(&ts_mod_lock);
	struct ts_ops *o = lookup_ts_algo(name);
	return o && try_module_get(o->owner) ? o : nullptr;
}

struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)nullptr)->cb), "fits the scratch");
static_assert(__builtin_offsetof(struct ts_linear_state, data) == 8, "pointer 8 bytes after the length");

// Block callback for a flat buffer: hands out everything from consumed to the end in one piece.
// With 10 bytes, consumed 4 yields 6 bytes, and consumed 10 yields 0, which ends the search loop.
unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
			     struct ts_state *state)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;
	if (likely(consumed < st->len)) {
		*dst = (const u8 *)st->data + consumed;
		return st->len - consumed;
	}
	return 0;
}

} // namespace

int textsearch_register(struct ts_ops *ops)
{
	// destroy is not required here, because textsearch_destroy tests for it before calling.
	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;
	spin_lock_guard guard(&ts_mod_lock);
	// Checking and adding under one lock hold keeps names unique when two registrations race.
	if (lookup_ts_algo(ops->name))
		return -EEXIST;
	list_add_tail(&ops->list, &ts_ops_list);
	return 0;
}

int textsearch_unregister(struct ts_ops *ops)
{
	struct ts_ops *o;
	spin_lock_guard guard(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops_list, list) {
		// Matches by address, so a different table with the same name is not removed.
		if (o == ops) {
			list_del(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

// Failure is an ERR_PTR, never NULL, so callers test with IS_ERR. Rounding the header up to 8
// keeps the payload aligned for pointers.
struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp)
{
	struct ts_config *conf =
		(struct ts_config *)kzalloc(ALIGN(sizeof(struct ts_config), 8) + payload, gfp);
	if (!conf)
		return (struct ts_config *)ERR_PTR(-ENOMEM);
	return conf;
}

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags)
{
	struct ts_ops *ops;
	struct ts_config *conf;

	if (len == 0)
		return (struct ts_config *)ERR_PTR(-EINVAL);

	ops = lookup_ts_algo_get(algo);
	// A module may provide it; it registers the algorithm as it loads.
	if (!ops && (flags & TS_AUTOLOAD)) {
		// Called without ts_mod_lock, since the loading module's registration takes it. The result
		// is ignored; the second lookup decides.
		request_module("ts_%s", algo);
		ops = lookup_ts_algo_get(algo);
	}
	if (!ops)
		return (struct ts_config *)ERR_PTR(-ENOENT);

	conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		// On success the module reference stays with the configuration until textsearch_destroy;
		// on failure it is dropped here.
		module_put(ops->owner);
		return conf;
	}
	conf->ops = ops;
	return conf;
}

void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops) {
		// The hook runs before module_put because its code may live in that module.
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		module_put(conf->ops->owner);
	}
	kfree(conf);
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;
	conf->get_next_block = get_linear_data;
	// Only the pointer is stored, so the buffer must outlive any further search using this state.
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}

// The built-in algorithms, one start-up routine each, in this order.
int init_kmp(void) { return textsearch_register(&kmp_ops); }
int init_bm(void) { return textsearch_register(&bm_ops); }
int init_fsm(void) { return textsearch_register(&fsm_ops); }
module_init(init_kmp);
module_init(init_bm);
module_init(init_fsm);
