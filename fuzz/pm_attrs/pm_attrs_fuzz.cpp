// Text written to the files of /sys/power as user space writes it: the first byte picks the
// file, the rest is written in one piece. Every write answers its length or the file's
// error (-EINVAL, -ENOSYS for "disk", -EPERM, -ENOMEM), the settings keep their ranges, and
// nothing a refused or settled write made is left allocated. Wake locks are the one store
// that keeps records by design: each input's lock is released again, and however many names
// the inputs use, no more than a hundred inactive records remain. A "state" write naming a
// real sleep state would suspend the fuzzing machine and is not tried.
#include <cstring>
#include <string>
#include <vector>

#include "../../drivers/base/power/tests/pm_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/kobject.h>
#include <ombri/rcupdate.h>
#include <ombri/workqueue.h>
#include <ombri/suspend.h>
#include <ombri/wakeup_reason.h>

extern "C" int ksysfs_init(void);

namespace {

const char *const files[] = {"state", "pm_async", "wakeup_count", "mem_sleep", "wake_lock", "wake_unlock",
			     "pm_freeze_timeout"};

sysfs_mount *mount;

bool suspends(const std::string &text)
{
	std::string label = text.substr(0, text.find('\n'));
	return label == "freeze" || label == "mem" || label == "standby";
}

size_t words(const std::string &text)
{
	size_t n = 0;
	for (char c : text)
		n += c == ' ';
	return n;
}

void one_input(const uint8_t *data, size_t size)
{
	const char *file = files[data[0] % (sizeof(files) / sizeof(files[0]))];
	std::string text((const char *)data + 1, size - 1);
	bool wake_lock = !strcmp(file, "wake_lock");
	fuzz::heap_watch watch;
	ssize_t ret = mount->write(power_kobj, file, text);
	FUZZ_CHECK_MSG(ret == (ssize_t)text.size() || ret == -EINVAL || ret == -ENOSYS || ret == -EPERM ||
			       ret == -ENOMEM,
		       "%s: %zd", file, ret);
	FUZZ_CHECK(async_suspend_enabled == 0 || async_suspend_enabled == 1);
	FUZZ_CHECK(mem_sleep_current == PM_SUSPEND_TO_IDLE);
	if (wake_lock && ret > 0) {
		// The name is the text up to the first blank.
		size_t end = 0;
		while (end < text.size() && !strchr(" \t\n\v\f\r", text[end]) && text[end])
			end++;
		std::string name = text.substr(0, end);
		FUZZ_CHECK_MSG(mount->write(power_kobj, "wake_unlock", name) == (ssize_t)name.size(), "unlock %s",
			       name.c_str());
	}
	FUZZ_CHECK(mount->read(power_kobj, "wake_lock") == "\n");
	FUZZ_CHECK(words(mount->read(power_kobj, "wake_unlock")) <= 100);
	// The files this input opened go by the deferred put, then a grace period.
	for (int i = 0; i < 3; i++) {
		flush_delayed_fput();
		rcu_barrier();
		flush_workqueue(system_wq);
	}
	if (wake_lock)
		watch.discard();
	else
		watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	pm_test::run([] {
		if (!kernel_kobj)
			FUZZ_CHECK(ksysfs_init() == 0);
		FUZZ_CHECK(pm_init() == 0);
		FUZZ_CHECK(wakeup_reason_init() == 0);
		mount = new sysfs_mount;
		// What the first reads and writes leave for good exists before any input.
		for (const char *f : files)
			mount->read(power_kobj, f);
		FUZZ_CHECK(mount->write(power_kobj, "pm_async", "1") == 1);
		flush_delayed_fput();
		rcu_barrier();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 512)
		return -1;
	if (data[0] % (sizeof(files) / sizeof(files[0])) == 0 && suspends(std::string((const char *)data + 1, size - 1)))
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
