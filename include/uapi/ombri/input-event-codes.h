/* Input event types and the key codes the kernel itself acts on. */
#ifndef _UAPI_OMBRI_INPUT_EVENT_CODES_H
#define _UAPI_OMBRI_INPUT_EVENT_CODES_H

#define EV_SYN 0x00
#define EV_KEY 0x01
#define EV_MAX 0x1f
#define EV_CNT (EV_MAX + 1)

#define SYN_REPORT 0

#define KEY_RESERVED 0
#define KEY_ESC 1
#define KEY_H 35
#define KEY_LEFTALT 56
#define KEY_SYSRQ 99
#define KEY_RIGHTALT 100
#define KEY_MAX 0x2ff
#define KEY_CNT (KEY_MAX + 1)

#endif
