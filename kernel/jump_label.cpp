// Static keys: counting and switching. The 0 -> 1 and 1 -> 0 transitions are made under
// the jump-label mutex; -1 marks a key being switched on, so that a concurrent increment
// waits on the mutex instead of seeing the key on before its sites are.
#include <ombri/jump_label.h>
#include <ombri/jump_label_ratelimit.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sort.h>
#ifdef OMBRI_IMAGE
#include <asm/insn.h>
#endif

// The host build has no boot ordering to enforce and no table to sort: its keys are
// usable from the start.
#ifdef OMBRI_HOST
bool static_key_initialized = true;
#else
bool static_key_initialized;
#endif

#ifdef OMBRI_IMAGE
extern "C" struct jump_entry __start___jump_table[], __stop___jump_table[];
extern "C" char __inittext_begin[], __inittext_end[];
#endif

namespace {

DEFINE_MUTEX(jump_label_mutex);

#define STATIC_KEY_CHECK_USE(key) \
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", __func__, (key))

#ifdef OMBRI_IMAGE

// What a site should be now: a branch where the key's state differs from the site's sense.
// A key being switched on (-1) counts as on.
enum jump_label_type jump_label_type(struct jump_entry *entry)
{
	bool enabled = static_key_count(jump_entry_key(entry)) > 0;
	return enabled != jump_entry_is_branch(entry) ? JUMP_LABEL_JMP : JUMP_LABEL_NOP;
}

// Init text is freed before the system runs; its sites are gone then and are left alone.
bool jump_entry_gone(struct jump_entry *entry)
{
	unsigned long code = jump_entry_code(entry);
	return system_state >= SYSTEM_RUNNING && code >= (unsigned long)__inittext_begin &&
	       code < (unsigned long)__inittext_end;
}

struct jump_entry *static_key_entries(struct static_key *key)
{
	return (struct jump_entry *)(key->type & ~JUMP_TYPE_MASK);
}

// Rewrites the key's sites to its current state, under the mutex. The table is sorted by
// key, so a key's sites follow its first one.
// Loaded modules' sites, each module's table as its build left it; a key of the kernel or
// of any module may have sites in several.
struct jump_label_module_table {
	struct list_head list;
	struct module *mod;
	struct jump_entry *entries;
	unsigned int num;
};
LIST_HEAD(jump_label_modules);

// A module's init text is freed once its init function has returned.
bool module_jump_entry_live(struct jump_entry *entry, struct module *mod)
{
	unsigned long code = jump_entry_code(entry);
	return within_module_core(code, mod) || within_module_init(code, mod);
}

void jump_label_update_modules(struct static_key *key)
{
	struct jump_label_module_table *t;
	list_for_each_entry(t, &jump_label_modules, list)
		for (unsigned int i = 0; i < t->num; i++)
			if (jump_entry_key(&t->entries[i]) == key && module_jump_entry_live(&t->entries[i], t->mod))
				arch_jump_label_transform(&t->entries[i], jump_label_type(&t->entries[i]));
}

void jump_label_update(struct static_key *key)
{
	struct jump_entry *entry = static_key_entries(key);
	for (; entry && entry < __stop___jump_table && jump_entry_key(entry) == key; entry++)
		if (!jump_entry_gone(entry))
			arch_jump_label_transform(entry, jump_label_type(entry));
	jump_label_update_modules(key);
}

// A coming module's sites take their keys' current states and join the updates; a going
// module's leave them.
int jump_label_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *mod = (struct module *)data;
	if (!mod->num_jump_entries)
		return NOTIFY_OK;
	cpus_read_lock();
	mutex_lock(&jump_label_mutex);
	int ret = NOTIFY_OK;
	if (val == MODULE_STATE_COMING) {
		auto *t = (struct jump_label_module_table *)kmalloc(sizeof(struct jump_label_module_table), GFP_KERNEL);
		if (!t) {
			ret = notifier_from_errno(-ENOMEM);
		} else {
			t->mod = mod;
			t->entries = mod->jump_entries;
			t->num = mod->num_jump_entries;
			for (unsigned int i = 0; i < t->num; i++) {
				struct jump_entry *e = &t->entries[i];
				u32 want = jump_label_type(e) == JUMP_LABEL_JMP
						   ? aarch64_insn_gen_branch_imm(jump_entry_code(e), jump_entry_target(e),
										 AARCH64_INSN_BRANCH_NOLINK)
						   : aarch64_insn_gen_nop();
				u32 have;
				if (aarch64_insn_read((void *)jump_entry_code(e), &have) == 0 && have != want)
					arch_jump_label_transform(e, jump_label_type(e));
			}
			list_add(&t->list, &jump_label_modules);
		}
	} else if (val == MODULE_STATE_GOING) {
		struct jump_label_module_table *t, *n;
		list_for_each_entry_safe(t, n, &jump_label_modules, list)
			if (t->mod == mod) {
				list_del(&t->list);
				kfree(t);
			}
	}
	mutex_unlock(&jump_label_mutex);
	cpus_read_unlock();
	return ret;
}

struct notifier_block jump_label_module_nb = {jump_label_module_notify, nullptr, 1};

int jump_entry_cmp(const void *a, const void *b)
{
	const struct jump_entry *x = (const struct jump_entry *)a, *y = (const struct jump_entry *)b;
	unsigned long kx = (unsigned long)jump_entry_key(x), ky = (unsigned long)jump_entry_key(y);
	if (kx != ky)
		return kx < ky ? -1 : 1;
	unsigned long cx = jump_entry_code(x), cy = jump_entry_code(y);
	return cx < cy ? -1 : cx > cy;
}

// Entries are self-relative: moving one moves its offsets by the distance travelled.
void jump_entry_swap(void *a, void *b, int size)
{
	struct jump_entry *x = (struct jump_entry *)a, *y = (struct jump_entry *)b;
	long delta = (long)((unsigned long)y - (unsigned long)x);
	struct jump_entry t = *x;
	x->code = (s32)(y->code + delta);
	x->target = (s32)(y->target + delta);
	x->key = y->key + delta;
	y->code = (s32)(t.code - delta);
	y->target = (s32)(t.target - delta);
	y->key = t.key - delta;
	(void)size;
}

// Sorts the table, points each key at its first site and makes every site match its
// key's state (a key switched before this, or one that starts on at a site compiled for
// an off key).
void jump_label_sort_and_link(void)
{
	struct jump_entry *start = __start___jump_table, *stop = __stop___jump_table;
	sort(start, (size_t)(stop - start), sizeof(*start), jump_entry_cmp, jump_entry_swap);
	struct static_key *prev = nullptr;
	for (struct jump_entry *entry = start; entry < stop; entry++) {
		struct static_key *key = jump_entry_key(entry);
		if (key != prev) {
			key->type = (unsigned long)entry | (key->type & JUMP_TYPE_MASK);
			prev = key;
		}
		u32 want = jump_label_type(entry) == JUMP_LABEL_JMP
				   ? aarch64_insn_gen_branch_imm(jump_entry_code(entry), jump_entry_target(entry),
								 AARCH64_INSN_BRANCH_NOLINK)
				   : aarch64_insn_gen_nop();
		u32 have;
		if (aarch64_insn_read((void *)jump_entry_code(entry), &have) == 0 && have != want)
			arch_jump_label_transform(entry, jump_label_type(entry));
	}
}
#else
// The host's sites read the key's count: there is no text to rewrite.
void jump_label_update(struct static_key *key) { (void)key; }
void jump_label_sort_and_link(void) {}
#endif

// The plain forms take the CPU-hotplug read lock around their _cpuslocked form.
template <void (*fn)(struct static_key *)> void cpus_locked(struct static_key *key)
{
	cpus_read_lock();
	fn(key);
	cpus_read_unlock();
}

// With the mutex held: turns an off key on (-1 meanwhile makes concurrent incrementers wait
// for the switch instead of seeing the key on early), or counts one more reference on a key
// that another caller turned on meanwhile.
void static_key_switch_on(struct static_key *key)
{
	if (atomic_read(&key->enabled) == 0) {
		atomic_set(&key->enabled, -1);
		jump_label_update(key);
		atomic_set_release(&key->enabled, 1);
	} else {
		atomic_inc(&key->enabled);
	}
}

// The last reference, with the mutex held.
void static_key_slow_dec_last(struct static_key *key)
{
	mutex_guard guard(&jump_label_mutex);
	if (atomic_dec_and_test(&key->enabled))
		jump_label_update(key);
}

// Drops a reference unless it is the last one; false when it is.
bool static_key_slow_try_dec(struct static_key *key)
{
	int v = atomic_read(&key->enabled);
	do {
		if (v == 1)
			return false;
	} while (!atomic_try_cmpxchg(&key->enabled, &v, v - 1));
	WARN(v < 0, "jump label: negative count!\n");
	return true;
}

} // namespace

int static_key_count(struct static_key *key)
{
	int n = atomic_read(&key->enabled);
	return n < 0 ? 1 : n;
}

void static_key_slow_inc_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	// Only a key that is on already may be counted up without the mutex.
	for (int v = atomic_read(&key->enabled); v > 0;)
		if (atomic_try_cmpxchg(&key->enabled, &v, v + 1))
			return;

	mutex_guard guard(&jump_label_mutex);
	static_key_switch_on(key);
}

void static_key_slow_inc(struct static_key *key) { cpus_locked<static_key_slow_inc_cpuslocked>(key); }

void static_key_slow_dec_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	if (!static_key_slow_try_dec(key))
		static_key_slow_dec_last(key);
}

void static_key_slow_dec(struct static_key *key) { cpus_locked<static_key_slow_dec_cpuslocked>(key); }

void static_key_enable_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	if (atomic_read(&key->enabled) > 0) {
		// A counted key cannot also be switched as a plain flag.
		WARN_ON_ONCE(atomic_read(&key->enabled) != 1);
		return;
	}

	mutex_guard guard(&jump_label_mutex);
	// Another enable may have won meanwhile; a flag is not counted up.
	if (atomic_read(&key->enabled) == 0)
		static_key_switch_on(key);
}

void static_key_enable(struct static_key *key) { cpus_locked<static_key_enable_cpuslocked>(key); }

void static_key_disable_cpuslocked(struct static_key *key)
{
	STATIC_KEY_CHECK_USE(key);
	if (atomic_read(&key->enabled) != 1) {
		WARN_ON_ONCE(atomic_read(&key->enabled) != 0);
		return;
	}

	mutex_guard guard(&jump_label_mutex);
	if (atomic_cmpxchg(&key->enabled, 1, 0) == 1)
		jump_label_update(key);
}

void static_key_disable(struct static_key *key) { cpus_locked<static_key_disable_cpuslocked>(key); }

void __static_key_slow_dec_deferred(struct static_key *key, struct delayed_work *work, unsigned long timeout)
{
	STATIC_KEY_CHECK_USE(key);
	// The last reference stays until the work gives it back: a key turned on again in
	// the meantime is never rewritten.
	if (!static_key_slow_try_dec(key))
		schedule_delayed_work(work, timeout);
}

void jump_label_update_timeout(struct work_struct *work)
{
	struct static_key_deferred *key = container_of(to_delayed_work(work), struct static_key_deferred, work);
	static_key_slow_dec(&key->key);
}

void __static_key_deferred_flush(void *key, struct delayed_work *work)
{
	STATIC_KEY_CHECK_USE(key);
	flush_delayed_work(work);
}

void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl)
{
	STATIC_KEY_CHECK_USE(key);
	key->timeout = rl;
	INIT_DELAYED_WORK(&key->work, jump_label_update_timeout);
}

void jump_label_init(void)
{
	if (static_key_initialized)
		return;
	cpus_read_lock();
	{
		mutex_guard guard(&jump_label_mutex);
		jump_label_sort_and_link();
		static_key_initialized = true;
	}
	cpus_read_unlock();
}

#ifdef OMBRI_IMAGE
int jump_label_modules_init(void) { return register_module_notifier(&jump_label_module_nb); }
early_initcall(jump_label_modules_init);
#endif

int jump_label_text_reserved(void *start, void *end)
{
#ifdef OMBRI_IMAGE
	for (struct jump_entry *entry = __start___jump_table; entry < __stop___jump_table; entry++) {
		unsigned long code = jump_entry_code(entry);
		if (code <= (unsigned long)end && code + AARCH64_INSN_SIZE > (unsigned long)start)
			return 1;
	}
#endif
	(void)start;
	(void)end;
	return 0;
}

void jump_label_apply_nops(struct module *mod)
{
	// Sites are compiled as the instruction their key's default wants.
	(void)mod;
}
