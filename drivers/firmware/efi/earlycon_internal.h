/* The "efifb" early console's state, shared by its set-up, its output and their tests. */
#ifndef DRIVERS_FIRMWARE_EFI_EARLYCON_INTERNAL_H
#define DRIVERS_FIRMWARE_EFI_EARLYCON_INTERNAL_H

#include <ombri/console.h>
#include <ombri/font.h>
#include <ombri/serial_core.h>
#include <ombri/types.h>

struct efi_earlycon_state {
	phys_addr_t fb_base;	/* the frame buffer's physical base */
	bool fb_wb;		/* "ram": map write-back, not write-combining */
	void *efi_fb;		/* the whole screen, once mapped for good */
	const struct font_desc *font;
	u32 efi_x, efi_y;	/* the next glyph's top-left pixel */
	struct console *earlycon_console;
};

__BEGIN_DECLS
extern struct efi_earlycon_state efi_earlycon;
void efi_earlycon_write(struct console *con, const char *str, unsigned int num);
void efi_earlycon_scroll_up(void);
void *efi_earlycon_map(unsigned long start, unsigned long len);
void efi_earlycon_unmap(void *addr, unsigned long len);
int efi_earlycon_remap_fb(void);
int efi_earlycon_unmap_fb(void);
__END_DECLS

#endif
