/* The context a 64-bit SA_SIGINFO handler gets as its third argument. */
#ifndef _UAPI_ASM_ARM64_UCONTEXT_H
#define _UAPI_ASM_ARM64_UCONTEXT_H

#include <uapi/ombri/signal.h>
#include <uapi/asm/sigcontext.h>

struct ucontext {
	unsigned long uc_flags;
	struct ucontext *uc_link;
	stack_t uc_stack;
	sigset_t uc_sigmask;
	/* The mask has room to grow to 1024 signals. */
	__u8 __unused[1024 / 8 - sizeof(sigset_t)];
	struct sigcontext uc_mcontext;
};

static_assert(__builtin_offsetof(struct ucontext, uc_stack) == 16, "ucontext layout");
static_assert(__builtin_offsetof(struct ucontext, uc_sigmask) == 40, "ucontext layout");
static_assert(__builtin_offsetof(struct ucontext, uc_mcontext) == 176, "ucontext layout");

#endif
