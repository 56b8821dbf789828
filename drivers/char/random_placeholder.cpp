// PLACEHOLDER: see include/ombri/random.h.
#include <ombri/random.h>

size_t bootloader_randomness_offered;

void add_bootloader_randomness(const void *buf, size_t len)
{
	(void)buf;
	bootloader_randomness_offered += len;
}
