// Static keys: counting and switching. The 0 -> 1 and 1 -> 0 transitions are made under
// the jump-label mutex; -1 marks a key being switched on, so that a concurrent increment
// waits on the mutex instead of seeing the key on before its sites are.
#include <ombri/jump_label.h>
#include <ombri/jump_label_ratelimit.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>

// The host build has no boot ordering to enforce and no table to sort: its keys are
// usable from the start.
#ifdef OMBRI_HOST
bool static_key_initialized = true;
#else
bool static_key_initialized;
#endif

namespace {

DEFINE_MUTEX(jump_label_mutex);

#define STATIC_KEY_CHECK_USE(key) \
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()", __func__, (key))

// Rewrites the key's sites to its current state. Sites read the key's count until the
// instruction encoder exists, so the image's table of sites is empty and there is no
// instruction to rewrite; this is where the rewrite goes, under the mutex.
void jump_label_update(struct static_key *key) { (void)key; }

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
		// Sorting the site table and linking each key to its first site happen here once
		// the sites exist; the table is empty until then.
		mutex_guard guard(&jump_label_mutex);
		static_key_initialized = true;
	}
	cpus_read_unlock();
}

int jump_label_text_reserved(void *start, void *end)
{
	// No instruction of the kernel text is a patch site yet.
	(void)start;
	(void)end;
	return 0;
}

void jump_label_apply_nops(struct module *mod)
{
	// Sites are compiled as no-ops on this architecture.
	(void)mod;
}
