// Asking user space to load a module: the modprobe helper is run with the module's name,
// at most kMaxModprobes at a time.
#include <ombri/async.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/umh.h>
#include <ombri/wait.h>

#define TRACE_EVENT_CREATE
#include <trace/events/module.h>

#include "kmod_internal.h"

char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";

// Helper runs in flight are bounded: a flood of requests must not fork a flood of helpers.
constinit atomic_t kmod_concurrent_max = ATOMIC_INIT(KMOD_MAX_MODPROBES);
DECLARE_WAIT_QUEUE_HEAD(kmod_wq);

namespace {

// Five seconds at 250 Hz: how long a request waits for a free helper slot.
constexpr long kThrottleTimeout = 1250;

bool take_slot(void)
{
	int old = atomic_read(&kmod_concurrent_max);
	while (old > 0) {
		int seen = atomic_cmpxchg(&kmod_concurrent_max, old, old - 1);
		if (seen == old)
			return true;
		old = seen;
	}
	return false;
}

void free_modprobe_argv(struct subprocess_info *info)
{
	kfree(info->argv[3]); // the copy of the module name
	kfree(info->argv);
}

int call_modprobe(char *module_name, int wait)
{
	static char *envp[] = {(char *)"HOME=/", (char *)"TERM=ombri", (char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin",
			       nullptr};
	char **argv = (char **)kmalloc(sizeof(char *) * 5, GFP_KERNEL);
	if (!argv)
		return -ENOMEM;
	char *name = kstrdup(module_name, GFP_KERNEL);
	if (!name) {
		kfree(argv);
		return -ENOMEM;
	}
	argv[0] = modprobe_path;
	argv[1] = (char *)"-q";
	argv[2] = (char *)"--";
	argv[3] = name;
	argv[4] = nullptr;
	struct subprocess_info *info =
		call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
	if (!info) {
		kfree(name);
		kfree(argv);
		return -ENOMEM;
	}
	return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

} // namespace

int __request_module(bool wait, const char *fmt, ...)
{
	// Module init waits for every async call; an async call waiting for a module's init
	// can therefore wait for itself.
	WARN_ON_ONCE(wait && current_is_async());

	if (!modprobe_path[0])
		return -ENOENT;

	char module_name[MODULE_NAME_LEN];
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
	va_end(args);
	if (len >= (int)MODULE_NAME_LEN)
		return -ENAMETOOLONG;

	int ret = security_kernel_module_request(module_name);
	if (ret)
		return ret;

	if (!take_slot()) {
		static DEFINE_RATELIMIT_STATE(throttle_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		static DEFINE_RATELIMIT_STATE(busy_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		static DEFINE_RATELIMIT_STATE(kill_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (__ratelimit(&throttle_rs))
			pr_warn("request_module: kmod_concurrent_max (%u) close to 0 (max_modprobes: %u), for module %s, throttling...\n",
				atomic_read(&kmod_concurrent_max), KMOD_MAX_MODPROBES, module_name);
		long left = wait_event_killable_timeout(kmod_wq, take_slot(), kThrottleTimeout);
		if (!left) {
			if (__ratelimit(&busy_rs))
				pr_warn("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more than %d seconds now\n",
					module_name, KMOD_MAX_MODPROBES, 5);
			return -ETIME;
		}
		if (left < 0) {
			if (__ratelimit(&kill_rs))
				pr_warn("request_module: sigkill sent for modprobe %s, giving up\n", module_name);
			return (int)left;
		}
	}

	trace_module_request(module_name, wait, _RET_IP_);

	ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);

	atomic_inc(&kmod_concurrent_max);
	wake_up(&kmod_wq);
	return ret;
}
EXPORT_SYMBOL(__request_module);
