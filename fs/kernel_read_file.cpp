// Whole-file reads for the kernel's own use (firmware, modules, policies): the file is held
// against writers for the read, checked by the security hooks before and after, and read
// into a vmalloc buffer (or the caller's, for firmware that brings one).
#include <ombri/binfmts.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/security.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/fcntl.h>

// Reads a whole regular file into memory and hands back the buffer and its size. The path and
// descriptor entry points only obtain a file, pass it to kernel_read_file and release it, so the
// limits and buffer rules live there. On success a buffer allocated here belongs to the caller,
// who must vfree it.
const char *const kernel_read_file_str[READING_MAX_ID + 1] = {
	"unknown",     "firmware",	  "firmware",	     "kernel-module", "kexec-image",
	"kexec-initramfs", "security-policy", "x509-certificate", "",
};

int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size, enum kernel_read_file_id id)
{
	if (!S_ISREG(file_inode(file)->i_mode) || max_size < 0)
		return -EINVAL;
	// Taken before the size is read, so the size stays true during the read; every later exit goes
	// through out to undo it.
	int ret = deny_write_access(file);
	if (ret)
		return ret;
	loff_t i_size = 0, pos = 0;
	void *allocated = nullptr;
	ret = security_kernel_read_file(file, id);
	if (ret)
		goto out;
	i_size = i_size_read(file_inode(file));
	if (i_size <= 0) {
		ret = -EINVAL;
		goto out;
	}
	// A max_size of 0 means no limit. With a caller's own buffer this is the only bound on the
	// write, so it must not exceed that buffer's capacity.
	if (max_size > 0 && i_size > max_size) {
		ret = -EFBIG;
		goto out;
	}
	if (id != READING_FIRMWARE_PREALLOC_BUFFER) {
		allocated = vmalloc((unsigned long)i_size);
		*buf = allocated;
	}
	if (!*buf) {
		ret = -ENOMEM;
		goto out;
	}
	while (pos < i_size) {
		ssize_t bytes = kernel_read(file, static_cast<char *>(*buf) + pos, (size_t)(i_size - pos), &pos);
		if (bytes < 0) {
			ret = (int)bytes;
			goto out_free;
		}
		if (bytes == 0)
			break;
	}
	// Hitting end of file early, say at 4096 of 5000 bytes, is an error, not a short result.
	if (pos != i_size) {
		ret = -EIO;
		goto out_free;
	}
	ret = security_kernel_post_read_file(file, static_cast<char *>(*buf), i_size, id);
	if (!ret)
		*size = pos;
out_free:
	// A caller's own buffer leaves allocated null and is never freed here.
	if (ret < 0 && allocated) {
		vfree(allocated);
		*buf = nullptr;
	}
out:
	allow_write_access(file);
	return ret;
}

int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
			       enum kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	struct file *file = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	int ret = kernel_read_file(file, buf, size, max_size, id);
	fput(file);
	return ret;
}

int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, enum kernel_read_file_id id)
{
	struct fd f = fdget(fd);
	int ret = -EBADF;
	if (!f.file || !(f.file->f_mode & FMODE_READ))
		goto out;
	ret = kernel_read_file(f.file, buf, size, max_size, id);
out:
	fdput(f);
	return ret;
}
