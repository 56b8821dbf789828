// The value of "earlycon=" (or of "console=" in the early pass): the driver's name, the
// register window's kind and address, and the line settings, as setup_earlycon takes them,
// and the address parser on its own. The input is the value.
//
// Nothing reaches a console here, so a UART the value places anywhere is registered but
// never written: what is under test is the parsing and the console's set-up. Afterwards
// the boot console, if one was made, must carry a terminated name, and every pointer the
// parser hands back must lie in the value.
#include "fuzz_kernel.h"

#include <ombri/console.h>
#include <ombri/errno.h>
#include <ombri/serial_core.h>
#include <ombri/string.h>

extern "C" void earlycon_reset_for_test(void);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	fuzz::drop_consoles();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 512)
		return -1;
	fuzz::text_input value(data, size);
	unsigned char iotype = 0xff;
	resource_size_t addr = 0;
	char *options = nullptr;
	int err = uart_parse_earlycon(value.str(), &iotype, &addr, &options);
	FUZZ_CHECK(err == 0 || err == -EINVAL);
	if (!err) {
		FUZZ_CHECK(iotype == UPIO_MEM || iotype == UPIO_MEM16 || iotype == UPIO_MEM32 ||
			   iotype == UPIO_MEM32BE || iotype == UPIO_PORT);
		FUZZ_CHECK(value.owns(options));
	}

	fuzz::text_input setup(data, size);
	earlycon_reset_for_test();
	err = setup_earlycon(setup.str());
	FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -ENOENT || err == -ENODEV, "error %d", err);
	for (struct console *c = console_drivers; c; c = c->next)
		FUZZ_CHECK(memchr(c->name, 0, sizeof(c->name)));
	// A second value is refused while the first console lives.
	if (!err) {
		fuzz::text_input again(data, size);
		FUZZ_CHECK(setup_earlycon(again.str()) == -EALREADY);
	}
	for (struct console *c = console_drivers, *next; c; c = next) {
		next = c->next;
		if (c->flags & CON_BOOT)
			FUZZ_CHECK(unregister_console(c) == 0);
	}
	earlycon_reset_for_test();
	return 0;
}
