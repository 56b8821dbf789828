// The "sb=" option, read before anything else of the option string because it says where
// the superblock is: the rest of mount depends on what that block holds.
#include <ombri/ext4.h>
#include <ombri/kstrtox.h>
#include <ombri/printk.h>
#include <ombri/string.h>

extern "C" {

u64 ext4_sb_block_option(char **options)
{
	char *text = options ? *options : nullptr;
	if (!text || strncmp(text, "sb=", 3) != 0)
		return 1;
	text += 3;
	char *end;
	u64 block = simple_strtoull(text, &end, 0);
	if (*end && *end != ',') {
		printk(KERN_ERR "EXT4-fs: Invalid sb specification: %s\n", text);
		return 1;
	}
	if (*end == ',')
		end++;
	*options = end;
	return block;
}

} // extern "C"
