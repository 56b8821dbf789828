// Reading a disk's partition table: each known format is tried in turn (GPT first, since
// its protective MBR would otherwise read as an MS-DOS table) until one recognises the
// disk; the found partitions are listed in one line of the log.
#include "check.h"

#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

#include <stdarg.h>

static int (*const check_part[])(struct parsed_partitions *) = {
	efi_partition,
	msdos_partition,
};

void pp_append(struct parsed_partitions *state, const char *fmt, ...)
{
	size_t used = strlen(state->pp_buf);
	if (used >= PP_BUF_SIZE - 1)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(state->pp_buf + used, PP_BUF_SIZE - used, fmt, args);
	va_end(args);
}

static struct parsed_partitions *allocate_partitions(struct gendisk *hd)
{
	struct parsed_partitions *state = (struct parsed_partitions *)kzalloc(sizeof(*state), GFP_KERNEL);
	if (!state)
		return NULL;
	int nr = disk_max_parts(hd);
	state->parts = (struct parsed_partition_slot *)vzalloc(sizeof(state->parts[0]) * (unsigned long)nr);
	if (!state->parts) {
		kfree(state);
		return NULL;
	}
	state->limit = nr;
	return state;
}

void free_partitions(struct parsed_partitions *state)
{
	vfree(state->parts);
	kfree(state);
}

struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev)
{
	struct parsed_partitions *state = allocate_partitions(hd);
	int i, res, err;

	if (!state)
		return NULL;
	state->pp_buf = (char *)kzalloc(PP_BUF_SIZE, GFP_KERNEL);
	if (!state->pp_buf) {
		free_partitions(state);
		return NULL;
	}
	state->bdev = bdev;
	disk_name(hd, 0, state->name);
	snprintf(state->pp_buf, PP_BUF_SIZE, " %s:", state->name);
	// The partitions of mmcblk0 are p1, p2, those of sda sda1, sda2.
	size_t len = strlen(state->name);
	if (len && isdigit(state->name[len - 1]))
		snprintf(state->name, BDEVNAME_SIZE, "p");

	i = res = err = 0;
	while (!res && i < (int)ARRAY_SIZE(check_part)) {
		memset(state->parts, 0, sizeof(state->parts[0]) * (unsigned long)state->limit);
		res = check_part[i++](state);
		if (res < 0) {
			// A later reader that fails to read decides the error: it is the last word.
			err = res;
			res = 0;
		}
	}
	if (res > 0) {
		printk(KERN_INFO "%s", state->pp_buf);
		kfree(state->pp_buf);
		state->pp_buf = NULL;
		return state;
	}
	if (state->access_beyond_eod)
		err = -ENOSPC;
	if (err) {
		pp_append(state, " unable to read partition table\n");
		printk(KERN_INFO "%s", state->pp_buf);
	}
	kfree(state->pp_buf);
	free_partitions(state);
	return err ? (struct parsed_partitions *)ERR_PTR(err) : NULL;
}
