// The real root: when the initramfs holds no usable /init, the init thread finds the device
// "root=" names, mounts it on /root and makes it its root. Device names become numbers here
// (name_to_dev_t), for the boot and for the drivers that take a device by name.
#include <ombri/async.h>
#include <ombri/delay.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs_struct.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/ramfs.h>
#include <ombri/sprintf.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <ombri/cmdline.h>
#include <ombri/of_fdt.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/mount.h>

#include "do_mounts.h"
#include <ombri/kernel_names.h>

dev_t ROOT_DEV;
int root_mountflags = MS_RDONLY | MS_SILENT;
char root_name_buf[64];
const char *root_dev_name;
char *root_flags_data;
char *root_type_list;
int root_delay_secs;
bool root_wait_flag;
int rd_doload;
int rd_prompt = 1;
int rd_image_start;
bool mount_initrd = true;

namespace {

int load_ramdisk(char *str)
{
	rd_doload = (int)simple_strtol(str, nullptr, 0) & 3;
	return 1;
}
__setup("load_ramdisk=", load_ramdisk);

// "ro" and "rw" only as bare words: "ro=1" goes on to the first program.
int readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}
__setup("ro", readonly);

int readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}
__setup("rw", readwrite);

int root_dev_setup(char *line)
{
	snprintf(root_name_buf, sizeof(root_name_buf), "%s", line);
	return 1;
}
__setup("root=", root_dev_setup);

int rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait_flag = true;
	return 1;
}
__setup("rootwait", rootwait_setup);

int root_data_setup(char *str)
{
	root_flags_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

int fs_names_setup(char *str)
{
	root_type_list = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

int root_delay_setup(char *str)
{
	root_delay_secs = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("rootdelay=", root_delay_setup);

int prompt_ramdisk(char *str)
{
	rd_prompt = (int)simple_strtol(str, nullptr, 0) & 1;
	return 1;
}
__setup("prompt_ramdisk=", prompt_ramdisk);

int ramdisk_start_setup(char *str)
{
	rd_image_start = (int)simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ramdisk_start=", ramdisk_start_setup);

int no_initrd(char *)
{
	mount_initrd = false;
	return 1;
}
__setup("noinitrd", no_initrd);

// "initrd=start,size": a region the boot loader did not name in the device tree. Both
// numbers or nothing.
int early_initrd(char *p)
{
	if (!p)
		return 1;
	char *end;
	unsigned long long start = memparse(p, &end);
	if (*end == ',') {
		unsigned long long size = memparse(end + 1, &end);
		phys_initrd_start = (phys_addr_t)start;
		phys_initrd_size = (unsigned long)size;
	}
	return 0;
}
early_param("initrd", early_initrd);

// "PARTUUID=<uuid>[/PARTNROFF=<n>]".
dev_t devt_from_partuuid(const char *uuid_str)
{
	int offset = 0;
	const char *slash = strchr(uuid_str, '/');
	if (slash) {
		char c = 0;
		if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1)
			goto clear_root_wait;
	}
	{
		int len = slash ? (int)(slash - uuid_str) : (int)strlen(uuid_str);
		if (!len)
			goto clear_root_wait;
		return blk_lookup_partuuid(uuid_str, len, offset);
	}
clear_root_wait:
	pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
	if (root_wait_flag) {
		pr_err("Disabling rootwait; root= is invalid.\n");
		root_wait_flag = false;
	}
	return 0;
}

// "major:minor" or "major:minor:ignored", else one number in the new encoding.
dev_t devt_from_number(const char *name)
{
	unsigned maj, min, offset;
	char dummy;
	if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
	    sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
		// Twelve bits of major and twenty of minor, as device numbers are kept.
		if (maj > 0xfff || min > MINORMASK)
			return 0;
		return MKDEV((dev_t)maj, (dev_t)min);
	}
	char *end;
	unsigned long v = simple_strtoul(name, &end, 16);
	if (*end || end == name || v > 0xffffffffUL)
		return 0;
	return new_decode_dev((u32)v);
}

dev_t devt_from_disk_name(const char *devname)
{
	char s[32];
	if (strlen(devname) > 31)
		return 0;
	snprintf(s, sizeof(s), "%s", devname);
	for (char *p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	dev_t res = blk_lookup_devt(s, 0);
	if (res)
		return res;
	// A partition: the disk's name and the number at its end.
	char *p = s + strlen(s);
	while (p > s && p[-1] >= '0' && p[-1] <= '9')
		p--;
	if (p == s + strlen(s) || *p == '0')
		return 0;
	int part = (int)simple_strtoul(p, nullptr, 10);
	*p = '\0';
	res = blk_lookup_devt(s, part);
	if (res)
		return res;
	// mmcblk0p3: partition 3 of mmcblk0.
	if (p < s + 2 || p[-1] != 'p' || p[-2] < '0' || p[-2] > '9')
		return 0;
	p[-1] = '\0';
	return blk_lookup_devt(s, part);
}

} // namespace

dev_t name_to_dev_t(const char *name)
{
	if (strncmp(name, "PARTUUID=", 9) == 0)
		return devt_from_partuuid(name + 9);
	if (strncmp(name, "PARTLABEL=", 10) == 0)
		return blk_lookup_partlabel(name + 10);
	if (strncmp(name, "/dev/", 5) != 0)
		return devt_from_number(name);
	name += 5;
	if (!strcmp(name, "nfs"))
		return MKDEV(0ul, 255ul);
	if (!strcmp(name, "ram"))
		return Root_RAM0;
	return devt_from_disk_name(name);
}

namespace {

// The candidate types, each ending in a zero byte, the list in an empty name.
void get_fs_names(char *page)
{
	char *s = page;
	if (root_type_list) {
		snprintf(page, PAGE_SIZE - 1, "%s", root_type_list);
		for (; *s; s++)
			if (*s == ',')
				*s = '\0';
		s[1] = '\0';
		return;
	}
	// The file systems that need a device: their lines of the list start with a tab.
	char *list = page + PAGE_SIZE / 2;
	int len = get_filesystem_list(list);
	if (len > (int)PAGE_SIZE / 2 - 1)
		len = (int)PAGE_SIZE / 2 - 1;
	list[len] = '\0';
	char *out = page;
	for (char *line = list; *line;) {
		char *nl = strchr(line, '\n');
		if (nl)
			*nl = '\0';
		if (line[0] == '\t') {
			size_t n = strlen(line + 1);
			memmove(out, line + 1, n + 1);
			out += n + 1;
		}
		if (!nl)
			break;
		line = nl + 1;
	}
	*out = '\0';
}

int do_mount_root(const char *name, const char *fs, int flags, const void *data)
{
	char *data_page = nullptr;
	if (data) {
		data_page = (char *)get_zeroed_page(GFP_KERNEL);
		if (!data_page)
			return -ENOMEM;
		snprintf(data_page, PAGE_SIZE, "%s", (const char *)data);
	}
	int ret;
	{
		kernel_names kn;
		ret = (int)do_mount(name, "/root", fs, (unsigned long)flags, data_page);
		if (!ret) {
			ksys_chdir("/root");
			struct super_block *s = current->fs->pwd.dentry->d_sb;
			ROOT_DEV = s->s_dev;
			pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
				sb_rdonly(s) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
		}
	}
	if (data_page)
		free_page((unsigned long)data_page);
	return ret;
}

} // namespace

void create_dev(const char *name, dev_t dev)
{
	kernel_names kn;
	do_unlinkat(AT_FDCWD, getname_kernel(name));
	long err = do_mknodat(AT_FDCWD, name, S_IFBLK | 0600, new_encode_dev(dev));
	if (err < 0)
		pr_emerg("Failed to create %s: %ld\n", name, err);
}

void root_mount_block(const char *name, int flags)
{
	char *fs_names = (char *)__get_free_page(GFP_KERNEL);
	if (!fs_names)
		panic("VFS: Unable to mount root fs on %s", root_dev_name ? root_dev_name : name);
	char b[32];
	get_fs_names(fs_names);
retry:
	for (char *p = fs_names; *p; p += strlen(p) + 1) {
		int err = do_mount_root(name, p, flags, root_flags_data);
		switch (err) {
		case 0:
			free_page((unsigned long)fs_names);
			return;
		case -EACCES:
		case -EINVAL:
			continue;
		}
		snprintf(b, sizeof(b), "%u:%u", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
		printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_dev_name ? root_dev_name : "",
		       b, err);
		printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		printk_all_partitions();
		panic("VFS: Unable to mount root fs on %s", b);
	}
	if (!(flags & MS_RDONLY)) {
		flags |= MS_RDONLY;
		goto retry;
	}
	snprintf(b, sizeof(b), "%u:%u", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	printk("List of all partitions:\n");
	printk_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for (char *p = fs_names; *p; p += strlen(p) + 1)
		printk(KERN_CONT " %s", p);
	printk(KERN_CONT "\n");
	panic("VFS: Unable to mount root fs on %s", b);
}

void root_mount_device(void)
{
	create_dev("/dev/root", ROOT_DEV);
	root_mount_block("/dev/root", root_mountflags);
}

// The old RAM-disk path: /initrd.image, which the initramfs unpacker left when the
// initrd was no archive, is loaded into the RAM disk "/dev/ram". Unless root= names the
// RAM disk itself (which then mounts as the final root), the image's own start program
// runs from it first (initrd_handover).
bool initrd_try_load(void)
{
	if (mount_initrd) {
		create_dev("/dev/ram", Root_RAM0);
		if (ramdisk_load_image("/initrd.image") && ROOT_DEV != Root_RAM0) {
			kernel_names kn;
			do_unlinkat(AT_FDCWD, getname_kernel("/initrd.image"));
			initrd_handover();
			return true;
		}
	}
	kernel_names kn;
	do_unlinkat(AT_FDCWD, getname_kernel("/initrd.image"));
	return false;
}

// Staying on the first root (nothing to mount over it) makes it a tmpfs, with tmpfs' size
// limits; a root that will be mounted over it leaves it a ramfs.
void rootfs_decide_type(void)
{
	rootfs_is_tmpfs = !root_name_buf[0] && (!root_type_list || strstr(root_type_list, "tmpfs"));
}

void prepare_namespace(void)
{
	if (root_delay_secs) {
		pr_info("Waiting %d sec before mounting root device...\n", root_delay_secs);
		msleep((unsigned)root_delay_secs * 1000);
	}
	wait_for_device_probe();

	if (root_name_buf[0]) {
		root_dev_name = root_name_buf;
		if (!strncmp(root_dev_name, "mtd", 3) || !strncmp(root_dev_name, "ubi", 3)) {
			root_mount_block(root_dev_name, root_mountflags);
			goto out;
		}
		ROOT_DEV = name_to_dev_t(root_dev_name);
		if (!strncmp(root_dev_name, "/dev/", 5))
			root_dev_name += 5;
	}
	if (initrd_try_load())
		goto out;
	if (!ROOT_DEV && root_wait_flag) {
		pr_info("Waiting for root device %s...\n", root_name_buf);
		while (driver_probe_done() != 0 || !(ROOT_DEV = name_to_dev_t(root_name_buf)))
			msleep(5);
		async_synchronize_full();
	}
	root_mount_device();
out:
	kernel_names kn;
	do_mount(".", "/", nullptr, MS_MOVE, nullptr);
	ksys_chroot(".");
}
