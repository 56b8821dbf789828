/* The secure bits: how root and set*id calls treat capabilities. Each bit has a lock bit
 * next to it that freezes it. */
#ifndef UAPI_OMBRI_SECUREBITS_H
#define UAPI_OMBRI_SECUREBITS_H

/* Turns a bit number into a mask: bit 4 gives 0x10. SECURE_ names are bit numbers and SECBIT_
   names are masks, so don't mix them in tests. */
#define issecure_mask(X) (1 << (X))

#define SECUREBITS_DEFAULT 0x00000000

/* Settings take even bits, and each lock takes the odd bit just above. */
#define SECURE_NOROOT 0
#define SECURE_NOROOT_LOCKED 1
#define SECBIT_NOROOT (issecure_mask(SECURE_NOROOT))
#define SECBIT_NOROOT_LOCKED (issecure_mask(SECURE_NOROOT_LOCKED))

#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
#define SECBIT_NO_SETUID_FIXUP (issecure_mask(SECURE_NO_SETUID_FIXUP))
#define SECBIT_NO_SETUID_FIXUP_LOCKED (issecure_mask(SECURE_NO_SETUID_FIXUP_LOCKED))

#define SECURE_KEEP_CAPS 4
#define SECURE_KEEP_CAPS_LOCKED 5
#define SECBIT_KEEP_CAPS (issecure_mask(SECURE_KEEP_CAPS))
#define SECBIT_KEEP_CAPS_LOCKED (issecure_mask(SECURE_KEEP_CAPS_LOCKED))

#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECURE_NO_CAP_AMBIENT_RAISE_LOCKED 7
#define SECBIT_NO_CAP_AMBIENT_RAISE (issecure_mask(SECURE_NO_CAP_AMBIENT_RAISE))
#define SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED (issecure_mask(SECURE_NO_CAP_AMBIENT_RAISE_LOCKED))

/* Bits 0, 2, 4 and 6, or 0x55; a new setting must be added here by hand. */
#define SECURE_ALL_BITS                                                                        \
	(issecure_mask(SECURE_NOROOT) | issecure_mask(SECURE_NO_SETUID_FIXUP) |                \
	 issecure_mask(SECURE_KEEP_CAPS) | issecure_mask(SECURE_NO_CAP_AMBIENT_RAISE))
/* Gives 0xaa. The shift is right only while every lock sits exactly one bit above its setting. */
#define SECURE_ALL_LOCKS (SECURE_ALL_BITS << 1)

#endif
