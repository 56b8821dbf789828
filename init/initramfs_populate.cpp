// Filling the first root at the "rootfs" start-up step: the built-in archive, then the
// region the boot loader placed. A region that is no initramfs is kept whole as
// /initrd.image for the RAM-disk path.
#include <ombri/file.h>
#include <ombri/init.h>
#include <ombri/initramfs.h>
#include <ombri/panic.h>
#include <ombri/printk.h>

extern "C" void free_initrd_mem(unsigned long start, unsigned long end);

bool initrd_keep;

// "retain_initrd" only as a bare word: with a value it goes on to the first program.
static int retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	initrd_keep = true;
	return 1;
}
__setup("retain_initrd", retain_initrd_param);

static int keepinitrd_setup(char *)
{
	initrd_keep = true;
	return 1;
}
__setup("keepinitrd", keepinitrd_setup);

static char *unpack_builtin()
{
	// The unpacker reads its input in place and never writes it, but takes a plain pointer.
	return initramfs_unpack(const_cast<char *>(reinterpret_cast<const char *>(initramfs_builtin.bytes)),
				sizeof(initramfs_builtin.bytes));
}

int rootfs_populate(void)
{
	char *err = unpack_builtin();
	if (err)
		panic("%s", err);
	if (initrd_start) {
		pr_info("Trying to unpack rootfs image as initramfs...\n");
		err = initramfs_unpack((char *)initrd_start, initrd_end - initrd_start);
		if (err) {
			initramfs_clean_root();
			unpack_builtin();
			pr_info("rootfs image is not initramfs (%s); looks like an initrd\n", err);
			initramfs_save_initrd((char *)initrd_start, (long)(initrd_end - initrd_start));
		}
		if (!initrd_keep)
			free_initrd_mem(initrd_start, initrd_end);
		initrd_start = initrd_end = 0;
	}
	flush_delayed_fput();
	return 0;
}
rootfs_initcall(rootfs_populate);
