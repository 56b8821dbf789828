// /proc/tty: the terminal layer's directories and its list of line disciplines. The
// drivers' own files (tty/driver/<name>) and the driver list join when terminal drivers
// register.
#include <ombri/init.h>
#include <ombri/proc_fs.h>
#include <ombri/tty_ldisc.h>

#include "internal.h"

void proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	// Drivers' files may tell more than their users should see: for root only.
	proc_mkdir_mode("tty/driver", 0500, nullptr);
	proc_create_seq("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops);
}
