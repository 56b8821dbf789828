// fs-verity's start-up and its messages.
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sprintf.h>

#include "fsverity_private.h"

extern "C" {

// All fs-verity messages share one limit: 10 every 5 seconds.
DEFINE_RATELIMIT_STATE(fsverity_msg_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void fsverity_msg(const struct inode *inode, const char *level, const char *fmt, ...)
{
	if (!__ratelimit(&fsverity_msg_ratelimit))
		return;
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (inode)
		printk("%sfs-verity (%s, inode %lu): %pV\n", level, inode->i_sb->s_id, inode->i_ino, &vaf);
	else
		printk("%sfs-verity: %pV\n", level, &vaf);
	va_end(args);
}

// Host suites call this themselves, since no initcall runs there; a second call is a no-op.
int __init fsverity_init(void)
{
	static bool done;
	if (done)
		return 0;
	int err = fsverity_check_hash_algs();
	if (err)
		return err;
	err = fsverity_init_info_cache();
	if (err)
		return err;
	err = fsverity_init_workqueue();
	if (err)
		goto err_exit_info_cache;
	err = fsverity_init_signature();
	if (err)
		goto err_exit_workqueue;
	done = true;
	return 0;
err_exit_workqueue:
	fsverity_exit_workqueue();
err_exit_info_cache:
	fsverity_exit_info_cache();
	return err;
}
late_initcall(fsverity_init);

} // extern "C"
