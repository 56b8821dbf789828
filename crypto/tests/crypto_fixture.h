// Host tests of the crypto API: the simulated machine with memory, the VFS and proc, and the
// crypto subsystem started once per test process as the boot starts it (the manager's
// listener, then the registrations in start-up order). The manager's probe and test
// threads are real kernel threads here. Test algorithms, a test template with scripted
// results, and a listener that answers chosen verdicts.
#pragma once

#include "../../fs/proc/tests/proc_fixture.h"
#include "../cryptomgr_internal.h"
#include "../internal.h"
#include "test_template_core.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ombri/crypto/algapi.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/slab.h>
#include <trace/events/module.h>

namespace crypto_test {

inline void machine_up()
{
	static bool up;
	proc_test::machine_up();
	if (up)
		return;
	up = true;
	proc_test::run_in_task([] {
		for (auto level : {CRYPTO_STARTUP_ARCH, CRYPTO_STARTUP_SUBSYS})
			EXPECT_EQ(crypto_startup_run(level), 0);
		// The simulated machine's cycle counter stands still, so the jitter entropy
		// source fails its health test and stays unregistered (-EFAULT).
		EXPECT_EQ(crypto_startup_run(CRYPTO_STARTUP_DEVICE), -EFAULT);
	});
}

// Runs fn in a kernel task and waits for it. Everything that takes the registry's or the
// notifier chain's semaphores runs this way: the test's own thread is an idle task, which
// must not sleep on a contended lock.
inline void run_task(std::function<void()> fn, unsigned int cpu = 1)
{
	machine_up();
	sim_task t;
	t.start(cpu, std::move(fn));
	ASSERT_TRUE(t.finish());
}

template <typename T> inline int err_of(T *p) { return IS_ERR(p) ? (int)PTR_ERR(p) : 0; }

// Module requests, as the trace event reports them.
struct module_requests {
	static inline std::vector<std::string> seen;
	static void probe(void *, char *name, bool, unsigned long) { seen.push_back(name); }
	module_requests()
	{
		seen.clear();
		EXPECT_EQ(register_trace_module_request(probe, nullptr), 0);
	}
	~module_requests() { unregister_trace_module_request(probe, nullptr); }
};

// For a block: the manager does not listen, as before its start-up step.
struct no_manager {
	no_manager()
	{
		run_task([] { EXPECT_EQ(crypto_unregister_notifier(&cryptomgr_listener), 0); });
	}
	~no_manager()
	{
		run_task([] { EXPECT_EQ(crypto_register_notifier(&cryptomgr_listener), 0); });
	}
};

// A listener ahead of the manager: verdicts chosen per driver name (answered at once, or
// held until release), and the names of the lookups it saw.
struct scripted_listener {
	struct notifier_block nb = {};
	static inline scripted_listener *self;
	std::map<std::string, int> verdicts;
	std::vector<std::string> held;
	std::vector<std::string> requests;

	scripted_listener()
	{
		self = this;
		nb.notifier_call = on_event;
		nb.priority = 1;
		run_task([this] { EXPECT_EQ(crypto_register_notifier(&nb), 0); });
	}
	~scripted_listener()
	{
		run_task([this] { EXPECT_EQ(crypto_unregister_notifier(&nb), 0); });
		self = nullptr;
	}
	void release(const std::string &driver, int err)
	{
		run_task([&] { crypto_alg_tested(driver.c_str(), err); });
	}

	static int on_event(struct notifier_block *, unsigned long msg, void *data)
	{
		if (msg == CRYPTO_MSG_ALG_REQUEST) {
			self->requests.push_back(((struct crypto_larval *)data)->alg.cra_name);
			return NOTIFY_DONE;
		}
		if (msg != CRYPTO_MSG_ALG_REGISTER)
			return NOTIFY_DONE;
		std::string driver = ((struct crypto_alg *)data)->cra_driver_name;
		for (auto &h : self->held)
			if (h == driver)
				return NOTIFY_STOP;
		auto v = self->verdicts.find(driver);
		if (v == self->verdicts.end())
			return NOTIFY_DONE;
		crypto_alg_tested(driver.c_str(), v->second);
		return NOTIFY_STOP;
	}
};

inline void set_names(struct crypto_alg *alg, const std::string &name, const std::string &driver)
{
	memset(alg->cra_name, 0, sizeof(alg->cra_name));
	memset(alg->cra_driver_name, 0, sizeof(alg->cra_driver_name));
	memcpy(alg->cra_name, name.data(), name.size() < 127 ? name.size() : 127);
	memcpy(alg->cra_driver_name, driver.data(), driver.size() < 127 ? driver.size() : 127);
}

inline int cipher_setkey_any(struct crypto_tfm *, const u8 *, unsigned int) { return 0; }
inline void cipher_copy(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	memmove(dst, src, crypto_tfm_alg_blocksize(tfm));
}

// A typeless single-block cipher record, freshly zeroed: tests own their records and
// unregister them at the end (records keep their memory until then).
inline std::unique_ptr<struct crypto_alg> test_cipher(const std::string &name, const std::string &driver,
						       int priority, u32 extra_flags = 0)
{
	auto alg = std::make_unique<struct crypto_alg>();
	memset(alg.get(), 0, sizeof(struct crypto_alg));
	set_names(alg.get(), name, driver);
	alg->cra_flags = CRYPTO_ALG_TYPE_CIPHER | extra_flags;
	alg->cra_priority = priority;
	alg->cra_blocksize = 1;
	alg->cra_cipher.cia_max_keysize = 32;
	alg->cra_cipher.cia_setkey = cipher_setkey_any;
	alg->cra_cipher.cia_encrypt = cipher_copy;
	alg->cra_cipher.cia_decrypt = cipher_copy;
	return alg;
}

// The test template "tt" (test_template_core.h), registered for a test's lifetime.
struct test_template {
	struct crypto_template tmpl = {};
	test_template(const char *name = "tt")
	{
		crypto_test_core::init_template(&tmpl, name);
		run_task([this] { EXPECT_EQ(crypto_register_template(&tmpl), 0); });
	}
	~test_template()
	{
		run_task([this] { crypto_unregister_template(&tmpl); });
	}
	static int creates() { return atomic_read(&crypto_test_core::creates); }
	static void reset() { atomic_set(&crypto_test_core::creates, 0); }
	static void retry_once() { atomic_set(&crypto_test_core::eagain_once, 1); }
};

// Descriptors in the registry now, oldest first, larvals left out.
inline std::vector<std::string> registry_drivers()
{
	std::vector<std::string> out;
	run_task([&] {
		struct crypto_alg *q;
		down_read(&crypto_alg_sem);
		list_for_each_entry_reverse(q, &crypto_alg_list, cra_list)
			if (!(q->cra_flags & CRYPTO_ALG_LARVAL))
				out.push_back(q->cra_driver_name);
		up_read(&crypto_alg_sem);
	});
	return out;
}

} // namespace crypto_test
