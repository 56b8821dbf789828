// Files named on the command line ("initrd=..."), read from the file system of the
// device the image was loaded from, one after the other into one allocation.
#include "stub_internal.h"

// Loads the files a command-line option names into one contiguous buffer and returns its address
// and length. handle_cmdline_files counts the options, opens each file to learn its size,
// allocates the total once, then lets read_whole fill it in command-line order. Handles stay open
// between sizing and reading, so the exits after that close them, the root directory and the pool
// list. It needs boot services, so it runs before they end.
STUB_CODE_BEGIN

namespace {

struct stub_file {
	efi_file_protocol_t *handle;
	u64 size;
};

// Prints one unit at a time as a two-byte string whose second byte stays zero; units from 0x80 up
// come out as '?'.
void print_name(efi_system_table_t *sys, const efi_char16_t *name)
{
	char ch[2] = {0, 0};
	for (; *name; name++) {
		ch[0] = *name < 0x80 ? (char)*name : '?';
		efi_printk(sys, ch);
	}
}

efi_status_t open_volume(efi_system_table_t *sys, efi_loaded_image_t *image, efi_file_protocol_t **root)
{
	const efi_guid_t fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
	efi_simple_file_system_protocol_t *io;
	efi_status_t status = efi_bs_call(sys, handle_protocol, image->device_handle, &fs_guid, (void **)&io);
	if (status != EFI_SUCCESS) {
		stub_err(sys, "Failed to handle fs_proto\n");
		return status;
	}
	status = efi_fw_call(io->open_volume, io, root);
	if (status != EFI_SUCCESS)
		stub_err(sys, "Failed to open volume\n");
	return status;
}

// Opens name below root and returns its handle and size.
efi_status_t open_file(efi_system_table_t *sys, efi_file_protocol_t *root, const efi_char16_t *name,
		       struct stub_file *file)
{
	const efi_guid_t info_guid = EFI_FILE_INFO_ID;
	efi_file_protocol_t *h;
	efi_status_t status = efi_fw_call(root->open, root, &h, name, EFI_FILE_MODE_READ, (u64)0);
	if (status != EFI_SUCCESS) {
		stub_err(sys, "Failed to open file: ");
		print_name(sys, name);
		efi_printk(sys, "\n");
		return status;
	}

	// With a size of zero the firmware answers EFI_BUFFER_TOO_SMALL and puts the needed byte count
	// in info_size. The record ends with the file name, so its length varies.
	unsigned long info_size = 0;
	status = efi_fw_call(h->get_info, h, &info_guid, &info_size, (void *)nullptr);
	if (status != EFI_BUFFER_TOO_SMALL) {
		stub_err(sys, "Failed to get file info size\n");
		goto close;
	}
	// Usually one round. If the record still does not fit, info_size has been updated and a new
	// buffer is allocated with it.
	for (;;) {
		efi_file_info_t *info;
		status = efi_bs_call(sys, allocate_pool, EFI_LOADER_DATA, info_size, (void **)&info);
		if (status != EFI_SUCCESS) {
			stub_err(sys, "Failed to alloc mem for file info\n");
			goto close;
		}
		status = efi_fw_call(h->get_info, h, &info_guid, &info_size, (void *)info);
		if (status == EFI_BUFFER_TOO_SMALL) {
			stub_free_pool(sys, info);
			continue;
		}
		file->size = info->file_size;
		stub_free_pool(sys, info);
		break;
	}
	if (status != EFI_SUCCESS) {
		stub_err(sys, "Failed to get initrd info\n");
		goto close;
	}
	// The caller owns the handle only from here on; failures after the open close it themselves,
	// so such a file must not be counted as opened.
	file->handle = h;
	return EFI_SUCCESS;
close:
	efi_fw_call(h->close, h);
	return status;
}

// Reads size bytes of h to dst, however the firmware splits the reads.
efi_status_t read_whole(efi_file_protocol_t *h, u8 *dst, u64 size)
{
	while (size) {
		// In: the bytes wanted; out: the bytes read. A 3 MiB file delivered 1 MiB at a time takes
		// three rounds, and an empty file never enters the loop.
		unsigned long chunk = size;
		efi_status_t status = efi_fw_call(h->read, h, &chunk, (void *)dst);
		if (status != EFI_SUCCESS)
			return status;
		// A file that ends early (or a firmware that reads more than asked) must not
		// leave the initrd half-filled or overrun its buffer.
		if (chunk == 0 || chunk > size)
			return EFI_DEVICE_ERROR;
		dst += chunk;
		size -= chunk;
	}
	return EFI_SUCCESS;
}

} // namespace

efi_status_t handle_cmdline_files(efi_system_table_t *sys_table, efi_loaded_image_t *image, const char *cmd_line,
				  const char *option_string, unsigned long max_addr, unsigned long *load_addr,
				  unsigned long *load_size)
{
	size_t optlen = strlen(option_string);
	unsigned long nr_files = 0;
	for (const char *s = stub_strstr(cmd_line, option_string); s; s = stub_strstr(s + optlen, option_string))
		nr_files++;

	*load_addr = 0;
	*load_size = 0;
	if (!nr_files)
		return EFI_SUCCESS;

	struct stub_file *files;
	efi_status_t status = efi_bs_call(sys_table, allocate_pool, EFI_LOADER_DATA, nr_files * sizeof(*files),
					  (void **)&files);
	if (status != EFI_SUCCESS) {
		stub_err(sys_table, "Failed to alloc mem for file handle list\n");
		return status;
	}

	efi_file_protocol_t *root = nullptr;
	u64 total = 0;
	unsigned long opened = 0, file_addr = 0;
	const char *str = cmd_line;
	for (; opened < nr_files; opened++) {
		efi_char16_t name[STUB_MAX_PATH + 1];
		efi_char16_t *p = name;
		str = stub_strstr(str, option_string) + optlen;
		// The name ends at a blank, a newline or STUB_MAX_PATH units; the extra array element
		// holds the terminator. "initrd=/boot/rd.img quiet" gives "\boot\rd.img", with the
		// separators the firmware expects.
		while (*str && *str != ' ' && *str != '\n' && p < name + STUB_MAX_PATH) {
			char c = *str++;
			*p++ = c == '/' ? '\\' : (u8)c;
		}
		*p = 0;

		if (!root) {
			status = open_volume(sys_table, image, &root);
			if (status != EFI_SUCCESS)
				goto close_handles;
		}
		status = open_file(sys_table, root, name, &files[opened]);
		if (status != EFI_SUCCESS)
			goto close_handles;
		// An unsigned sum smaller than one of its parts has wrapped. This file is already open but
		// not yet counted, so opened is raised first to have the cleanup close it too.
		if (total + files[opened].size < total) {
			opened++;
			status = EFI_BAD_BUFFER_SIZE;
			goto close_handles;
		}
		total += files[opened].size;
	}

	// When every file is empty nothing is allocated, and the call succeeds with address and size
	// zero.
	if (total) {
		status = efi_high_alloc(sys_table, total, EFI_PAGE_SIZE, &file_addr, max_addr);
		if (status != EFI_SUCCESS) {
			stub_err(sys_table, "Failed to alloc highmem for files\n");
			goto close_handles;
		}
		if (file_addr + total > max_addr) {
			stub_err(sys_table, "We've run out of free low memory\n");
			status = EFI_INVALID_PARAMETER;
			goto free_total;
		}
		u8 *dst = (u8 *)file_addr;
		for (unsigned long i = 0; i < nr_files; i++) {
			status = read_whole(files[i].handle, dst, files[i].size);
			if (status != EFI_SUCCESS) {
				stub_err(sys_table, "Failed to read file\n");
				goto free_total;
			}
			dst += files[i].size;
		}
	}
	for (unsigned long i = 0; i < nr_files; i++)
		efi_fw_call(files[i].handle->close, files[i].handle);
	efi_fw_call(root->close, root);
	stub_free_pool(sys_table, files);
	*load_addr = file_addr;
	*load_size = total;
	return EFI_SUCCESS;

// The labels fall through, undoing the steps in reverse: the buffer, then the opened handles, the
// root if the volume was opened, and the list.
free_total:
	efi_free(sys_table, total, file_addr);
close_handles:
	for (unsigned long i = 0; i < opened; i++)
		efi_fw_call(files[i].handle->close, files[i].handle);
	if (root)
		efi_fw_call(root->close, root);
	stub_free_pool(sys_table, files);
	return status;
}

STUB_CODE_END
