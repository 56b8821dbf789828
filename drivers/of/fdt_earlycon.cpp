// The early console named by the device tree: "/chosen" "stdout-path".
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/serial_core.h>
#include <ombri/string.h>
#include <libfdt.h>

#include <ombri/of_fdt.h>

// Finds the node named by stdout-path and sets up the first earlycon table entry that is
// compatible with it. The value is split at its first colon into path and options, the path is
// looked up, then the table is walked in order. A path that leads nowhere is only warned about and
// returns 0, while a node that no entry fits gives -ENODEV.
int early_init_dt_scan_chosen_stdout(void)
{
	const void *fdt = initial_boot_params;
	if (!fdt)
		return -ENOENT;
	int offset = fdt_path_offset(fdt, "/chosen");
	if (offset < 0)
		offset = fdt_path_offset(fdt, "/chosen@0");
	if (offset < 0)
		return -ENOENT;

	int len;
	const char *p = (const char *)fdt_getprop(fdt, offset, "stdout-path", &len);
	if (!p)
		p = (const char *)fdt_getprop(fdt, offset, "ombri,stdout-path", &len);
	if (!p || len <= 0 || !p[0])
		return -ENOENT;

	// The value need not be terminated: never look past the property.
	int l = (int)strnlen(p, (size_t)len);
	const char *colon = (const char *)memchr(p, ':', (size_t)l);
	const char *options = nullptr;
	if (colon) {
		options = colon + 1;
		l = (int)(colon - p);
	}
	char opts[128];
	if (options) {
		// The bound is what remains after the colon, so a value ending there gives an empty
		// string. Options beyond 127 characters are cut.
		size_t n = strnlen(options, (size_t)(p + len - options));
		if (n >= sizeof(opts))
			n = sizeof(opts) - 1;
		memcpy(opts, options, n);
		opts[n] = 0;
		options = opts;
	}

	offset = fdt_path_offset_namelen(fdt, p, l);
	if (offset < 0) {
		printk(KERN_WARNING "OF: fdt: earlycon: stdout-path %.*s not found\n", l, p);
		return 0;
	}

	for (unsigned int i = 0; i < earlycon_table_size; i++) {
		const struct earlycon_id *match = &earlycon_table[i];
		if (!match->compatible[0])
			continue;
		if (fdt_node_check_compatible(fdt, offset, match->compatible))
			continue;
		of_setup_earlycon(match, (unsigned long)offset, options);
		return 0;
	}
	return -ENODEV;
}
