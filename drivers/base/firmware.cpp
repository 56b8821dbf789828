// The "firmware" and "hypervisor" directories at the top of sysfs, where firmware
// interfaces and the hypervisor's files are shown.
#include <ombri/init.h>
#include <ombri/kobject.h>

struct kobject *firmware_kobj;
struct kobject *hypervisor_kobj;

int __init firmware_init(void)
{
	firmware_kobj = kobject_create_and_add("firmware", NULL);
	return firmware_kobj ? 0 : -ENOMEM;
}

int __init hypervisor_init(void)
{
	hypervisor_kobj = kobject_create_and_add("hypervisor", NULL);
	return hypervisor_kobj ? 0 : -ENOMEM;
}
