// The driver model's start-up, before any driver registers: the top-level directories of
// sysfs that the rest of the boot hangs its objects on.
#include <ombri/kobject.h>
#include <ombri/init.h>

// Each step stands alone: a directory that could not be made leaves the others be.
void __init driver_init(void)
{
	(void)firmware_init();
	(void)hypervisor_init();
}
