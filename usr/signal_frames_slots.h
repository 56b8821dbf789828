/* The result slots of the signal-frame programs, shared by the programs and the kernel suite
 * that judges them. Every slot is 64 bits, at the start of the results area. */
#ifndef USR_SIGNAL_FRAMES_SLOTS_H
#define USR_SIGNAL_FRAMES_SLOTS_H

/* Plain numbers: the handlers' assembly uses them too. */
#define R_DONE 0
/* What an SA_SIGINFO handler finds at entry. */
#define R_H_X0 1
#define R_H_X1 2
#define R_H_X2 3
#define R_H_X29 4
#define R_H_X30 5
#define R_H_SP 6
#define R_RESTORER 7
#define R_INFO_SIGNO 8
#define R_FRAME_FP 9	/* the frame record: the interrupted x29 and x30 */
#define R_FRAME_LR 10
#define R_INTERRUPTED_FP 11
#define R_INTERRUPTED_LR 12
#define R_UC_FLAGS 13
/* The round trip through a handler that clobbers every register. */
#define R_X_MISMATCH 14	/* a bit per general register that did not come back */
#define R_V_MISMATCH 15	/* a bit per V register */
#define R_FPSR 16
#define R_FPCR 17
#define R_KILL_RET 18
/* A handler's edits of the context take effect. */
#define R_EDIT_X19 19
#define R_EDIT_V5_LO 20
#define R_EDIT_V5_HI 21
/* Forged frames, each in a child: its wait status. */
#define R_NO_FPSIMD_STATUS 22
#define R_MASK_AFTER 23	/* the mask after returning with every signal blocked */
/* A wait interrupted by a handler, with and without SA_RESTART. */
#define R_RESTART_WAIT 24
#define R_RESTART_HANDLED 25
#define R_NORESTART_WAIT 26
#define R_NORESTART_HANDLED 27
#define R_NORESTART_REAP 28
#define R_CHILD_PID 29
#define R_CHILD2_PID 30
/* The alternate stack. */
#define R_ALT_BASE 31
#define R_ALT_SP 32
#define R_ALT_SS_FLAGS 33
#define R_ALT_SS_SP 34
#define R_ALT_SS_SIZE 35
#define R_SIGACTION_RET 36
#define R_SIGALTSTACK_RET 37
#define R_NO_FPSIMD_SIG 38
#define R_MASK_STATUS 39
#define R_MMAP 40
/* 32-bit frames. */
#define R_PLAIN_UC_FLAGS 41
#define R_RT_UC_FLAGS 42
#define R_THUMB_LR 43
#define R_THUMB_RAN 44
#define R_BAD_VFP_STATUS 45
#define R_UNALIGNED_STATUS 46
#define R_ERROR_CODE 47
#define R_FAULT_ADDRESS 48
#define R_VDSO_BASE 49
#define R_VDSO_LR 50	/* x30 of a handler without a restorer */
#define R_WRITE_FAULT_STATUS 51
#define R_SLOTS 64

#endif
