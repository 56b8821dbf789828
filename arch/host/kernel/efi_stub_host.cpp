// The bounds of the "running image" for the UEFI stub on the host: tests set them to the
// buffer they hand the stub as its image.
#include <asm/efi_stub.h>

unsigned long host_stub_image_file_size;
unsigned long host_stub_image_mem_size;
