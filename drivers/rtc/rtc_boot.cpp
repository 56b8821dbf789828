// The RTC drivers' registration at start-up, in its fixed order: the class exists from the
// subsystem level on, so every driver finds it.
#include <ombri/init.h>

#include "rtc_core.h"

device_initcall(rtc_pl030_boot_register);
device_initcall(rtc_pl031_boot_register);
device_initcall(rtc_dravik_boot_register);
