// Host tests of writeback: the simulated machine with memory, workers and the VFS caches,
// the driver core with class "bdi", the "writeback" workqueue and the global dirty domain,
// once per process.
#pragma once

#include "../../fs/tests/vfs_fixture.h"

#include <ombri/backing-dev.h>
#include <ombri/device.h>
#include <ombri/init.h>
#include <ombri/sysctl.h>
#include <ombri/writeback.h>

namespace writeback_test {

inline void writeback_up()
{
	static bool up;
	vfs_test::machine_up();
	if (up)
		return;
	up = true;
	// Registered devices appear in class "bdi": the driver core comes first.
	vfs_test::run_in_task([] {
		if (!devices_kset)
			driver_init();
		if (!bdi_class)
			ASSERT_EQ(bdi_class_init(), 0);
	});
	ASSERT_EQ(default_bdi_init(), 0);
	page_writeback_setup();
}

// The vm row of a setting, by its file name.
inline struct ctl_table *vm_setting(const char *name)
{
	for (struct ctl_table *t = vm_writeback_table; t->procname; t++)
		if (!strcmp(t->procname, name))
			return t;
	return nullptr;
}

// Writes a setting through its handler, as a write of the file would.
inline int write_setting(const char *name, const char *text)
{
	struct ctl_table *t = vm_setting(name);
	EXPECT_NE(t, nullptr) << name;
	char buf[64];
	size_t len = strlen(text);
	memcpy(buf, text, len);
	loff_t pos = 0;
	return t->proc_handler(t, 1, buf, &len, &pos);
}

// Puts the dirty settings back as they were when it was made.
struct settings_guard {
	int bg_ratio = dirty_background_ratio, ratio = vm_dirty_ratio;
	unsigned long bg_bytes = dirty_background_bytes, bytes = vm_dirty_bytes;
	unsigned int writeback = dirty_writeback_interval, expire = dirty_expire_interval;
	~settings_guard()
	{
		dirty_background_ratio = bg_ratio;
		vm_dirty_ratio = ratio;
		dirty_background_bytes = bg_bytes;
		vm_dirty_bytes = bytes;
		dirty_writeback_interval = writeback;
		dirty_expire_interval = expire;
	}
};

} // namespace writeback_test
