// PLACEHOLDER for the memory devices' start-up, which brings up the fixed terminal devices
// with its own: until it does, /dev/tty and /dev/console are made at the device level here.
// That start-up deletes this file and calls tty_init itself.
#include <ombri/init.h>
#include <ombri/tty.h>

namespace {
int tty_fixed_devices_init(void) { return tty_init(); }
device_initcall(tty_fixed_devices_init);
} // namespace
