// /proc/tty: the terminal layer's directories and its list of line disciplines. The
// drivers' own files (tty/driver/<name>) and the driver list join when terminal drivers
// register.
#include <ombri/init.h>
#include <ombri/proc_fs.h>
#include <ombri/tty.h>
#include <ombri/tty_ldisc.h>

#include "internal.h"

namespace {
struct proc_dir_entry *proc_tty_driver;
} // namespace

// A driver that can describe its lines gets tty/driver/<driver name>, read by its hook.
extern "C" void proc_tty_register_driver(struct tty_driver *driver)
{
	if (!proc_tty_driver || !driver->driver_name || driver->proc_entry || !driver->ops ||
	    !driver->ops->proc_show)
		return;
	driver->proc_entry = proc_create_single_data(driver->driver_name, 0, proc_tty_driver,
						     driver->ops->proc_show, driver);
}

extern "C" void proc_tty_unregister_driver(struct tty_driver *driver)
{
	if (!driver->proc_entry)
		return;
	proc_remove(driver->proc_entry);
	driver->proc_entry = nullptr;
}

void proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	// Drivers' files may tell more than their users should see: for root only.
	proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
	proc_create_seq("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops);
}
