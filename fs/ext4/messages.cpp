// The volume's log lines: "EXT4-fs (<dev>): ..." and the warning form, each through its own
// rate limit, so that a corrupt volume cannot flood the console. The limits suppress only
// the printing.
#include <ombri/ext4.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>

#include <stdarg.h>

namespace {

// Volumes not yet set up (or messages before the volume information exists) share one.
DEFINE_RATELIMIT_STATE(ext4_early_ratelimit, 5 * HZ, 10);

struct ratelimit_state *limit_of(struct super_block *sb, bool warning)
{
	struct ext4_fs_info *fsi = sb ? EXT4_SB(sb) : nullptr;
	if (!fsi)
		return &ext4_early_ratelimit;
	return warning ? &fsi->warning_ratelimit : &fsi->msg_ratelimit;
}

} // namespace

extern "C" {

void __ext4_log(struct super_block *sb, const char *level, const char *fmt, ...)
{
	if (!___ratelimit(limit_of(sb, false), "ext4_log"))
		return;
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk("%sEXT4-fs (%s): %pV\n", level, sb ? sb->s_id : "?", &vaf);
	va_end(args);
}

void __ext4_warn(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...)
{
	if (!___ratelimit(limit_of(sb, true), "ext4_warn"))
		return;
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%u: %pV\n", sb ? sb->s_id : "?", function, line, &vaf);
	va_end(args);
}

} // extern "C"
