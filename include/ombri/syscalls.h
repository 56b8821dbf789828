/* Defining system calls. SYSCALL_DEFINEn(name, type, arg, ...) defines sys_name with typed
 * arguments, callable from the kernel and its tests, and the table's handler
 * __arm64_sys_name, which reads the arguments from the caller's frame. The COMPAT forms do
 * the same for the 32-bit table (compat_sys_name, __arm64_compat_sys_name), whose callers
 * pass 32-bit values: each argument is read from the low half of its register. */
#ifndef OMBRI_SYSCALLS_H
#define OMBRI_SYSCALLS_H

#include <asm/ptrace.h>
#include <ombri/types.h>

/* Expects a pt_regs pointer named regs in the scope where it expands, and i counts from 0. The
   cast does the narrowing: with t as int, a register holding 0x1FFFFFFFF gives -1 because the high
   half is dropped, while with t as unsigned long all 64 bits get through. The type written in the
   SYSCALL_DEFINE line therefore decides how much of the register the call sees. */
#define __SC_ARG(t, i) ((t)(regs->regs[i]))
/* The u32 cast drops the high half, the unsigned long cast widens with zeros to pointer width, and
   only then is t applied. A low half of 0xFFFFFFFF gives -1 when t is int, but 4294967295 when t
   is long, because the sign is not extended. An argument that may be negative therefore needs a
   signed 32-bit type. Pointers come out as zero-extended addresses. */
#define __SC_CARG(t, i) ((t)(unsigned long)(u32)(regs->regs[i]))

/* The order of the three parts matters. The first declares sys_name, so that the handler can call
   it before its body exists, and sets the C linkage that the last part takes over without
   repeating extern "C". The last part is an open function header: the braces written after the
   macro become the body. With no arguments to read, the handler leaves its frame parameter
   unnamed. */
#define SYSCALL_DEFINE0(name)                                                                  \
	extern "C" long sys_##name(void);                                                      \
	extern "C" long __arm64_sys_##name(const struct pt_regs *) { return sys_##name(); }   \
	long sys_##name(void)
/* Type and name are separate macro arguments because the declaration and the cast need the type
   alone, while the name appears only in the final header. SYSCALL_DEFINE1(umask, int, mask) opens
   long sys_umask(int mask), and its handler passes (int)(regs->regs[0]). */
#define SYSCALL_DEFINE1(name, t1, a1)                                                          \
	extern "C" long sys_##name(t1);                                                        \
	extern "C" long __arm64_sys_##name(const struct pt_regs *regs)                        \
	{                                                                                      \
		return sys_##name(__SC_ARG(t1, 0));                                            \
	}                                                                                      \
	long sys_##name(t1 a1)
/* The types must match any prototype in view, since two C-linkage functions of one name cannot
   differ in their parameters. For setpgid, both arguments have to be pid_t, pid coming from
   register 0 and pgid from register 1. */
#define SYSCALL_DEFINE2(name, t1, a1, t2, a2)                                                  \
	extern "C" long sys_##name(t1, t2);                                                    \
	extern "C" long __arm64_sys_##name(const struct pt_regs *regs)                        \
	{                                                                                      \
		return sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1));                           \
	}                                                                                      \
	long sys_##name(t1 a1, t2 a2)
/* The handler hands back the long from sys_name unchanged, so a result or error code is the same
   for a direct caller and through the table. */
#define SYSCALL_DEFINE3(name, t1, a1, t2, a2, t3, a3)                                          \
	extern "C" long sys_##name(t1, t2, t3);                                                \
	extern "C" long __arm64_sys_##name(const struct pt_regs *regs)                        \
	{                                                                                      \
		return sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1), __SC_ARG(t3, 2));          \
	}                                                                                      \
	long sys_##name(t1 a1, t2 a2, t3 a3)
#define SYSCALL_DEFINE4(name, t1, a1, t2, a2, t3, a3, t4, a4)                                  \
	extern "C" long sys_##name(t1, t2, t3, t4);                                            \
	extern "C" long __arm64_sys_##name(const struct pt_regs *regs)                        \
	{                                                                                      \
		return sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1), __SC_ARG(t3, 2), __SC_ARG(t4, 3)); \
	}                                                                                      \
	long sys_##name(t1 a1, t2 a2, t3 a3, t4 a4)
/* The index is one less than the argument's position: in a call shaped like sys_prctl, arg5 comes
   from register 4. */
#define SYSCALL_DEFINE5(name, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5)                          \
	extern "C" long sys_##name(t1, t2, t3, t4, t5);                                        \
	extern "C" long __arm64_sys_##name(const struct pt_regs *regs)                        \
	{                                                                                      \
		return sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1), __SC_ARG(t3, 2), __SC_ARG(t4, 3), \
				  __SC_ARG(t5, 4));                                            \
	}                                                                                      \
	long sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5)
/* The widest form, reading registers 0 to 5; a call that needs more has to take a pointer to a
   record. */
#define SYSCALL_DEFINE6(name, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6)                  \
	extern "C" long sys_##name(t1, t2, t3, t4, t5, t6);                                    \
	extern "C" long __arm64_sys_##name(const struct pt_regs *regs)                        \
	{                                                                                      \
		return sys_##name(__SC_ARG(t1, 0), __SC_ARG(t2, 1), __SC_ARG(t3, 2), __SC_ARG(t4, 3), \
				  __SC_ARG(t5, 4), __SC_ARG(t6, 5));                           \
	}                                                                                      \
	long sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6)

/* Both the function and the handler carry compat_ in their names, so one call can be defined for
   both tables in the same program. */
#define COMPAT_SYSCALL_DEFINE0(name)                                                           \
	extern "C" long compat_sys_##name(void);                                               \
	extern "C" long __arm64_compat_sys_##name(const struct pt_regs *) { return compat_sys_##name(); } \
	long compat_sys_##name(void)
#define COMPAT_SYSCALL_DEFINE1(name, t1, a1)                                                   \
	extern "C" long compat_sys_##name(t1);                                                 \
	extern "C" long __arm64_compat_sys_##name(const struct pt_regs *regs)                 \
	{                                                                                      \
		return compat_sys_##name(__SC_CARG(t1, 0));                                    \
	}                                                                                      \
	long compat_sys_##name(t1 a1)
/* Each parameter takes one register and keeps 32 bits of it. A 64-bit value that a 32-bit caller
   passes in two halves must be declared as two u32 parameters and joined in the body, as in
   ((u64)hi << 32) | lo. */
#define COMPAT_SYSCALL_DEFINE2(name, t1, a1, t2, a2)                                           \
	extern "C" long compat_sys_##name(t1, t2);                                             \
	extern "C" long __arm64_compat_sys_##name(const struct pt_regs *regs)                 \
	{                                                                                      \
		return compat_sys_##name(__SC_CARG(t1, 0), __SC_CARG(t2, 1));                  \
	}                                                                                      \
	long compat_sys_##name(t1 a1, t2 a2)
#define COMPAT_SYSCALL_DEFINE3(name, t1, a1, t2, a2, t3, a3)                                   \
	extern "C" long compat_sys_##name(t1, t2, t3);                                         \
	extern "C" long __arm64_compat_sys_##name(const struct pt_regs *regs)                 \
	{                                                                                      \
		return compat_sys_##name(__SC_CARG(t1, 0), __SC_CARG(t2, 1), __SC_CARG(t3, 2)); \
	}                                                                                      \
	long compat_sys_##name(t1 a1, t2 a2, t3 a3)
#define COMPAT_SYSCALL_DEFINE4(name, t1, a1, t2, a2, t3, a3, t4, a4)                           \
	extern "C" long compat_sys_##name(t1, t2, t3, t4);                                     \
	extern "C" long __arm64_compat_sys_##name(const struct pt_regs *regs)                 \
	{                                                                                      \
		return compat_sys_##name(__SC_CARG(t1, 0), __SC_CARG(t2, 1), __SC_CARG(t3, 2), \
					 __SC_CARG(t4, 3));                                    \
	}                                                                                      \
	long compat_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4)
#define COMPAT_SYSCALL_DEFINE5(name, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5)                   \
	extern "C" long compat_sys_##name(t1, t2, t3, t4, t5);                                 \
	extern "C" long __arm64_compat_sys_##name(const struct pt_regs *regs)                 \
	{                                                                                      \
		return compat_sys_##name(__SC_CARG(t1, 0), __SC_CARG(t2, 1), __SC_CARG(t3, 2), \
					 __SC_CARG(t4, 3), __SC_CARG(t5, 4));                  \
	}                                                                                      \
	long compat_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5)
/* A 64-bit value passed in halves uses up two of these six places. */
#define COMPAT_SYSCALL_DEFINE6(name, t1, a1, t2, a2, t3, a3, t4, a4, t5, a5, t6, a6)           \
	extern "C" long compat_sys_##name(t1, t2, t3, t4, t5, t6);                             \
	extern "C" long __arm64_compat_sys_##name(const struct pt_regs *regs)                 \
	{                                                                                      \
		return compat_sys_##name(__SC_CARG(t1, 0), __SC_CARG(t2, 1), __SC_CARG(t3, 2), \
					 __SC_CARG(t4, 3), __SC_CARG(t5, 4), __SC_CARG(t6, 5)); \
	}                                                                                      \
	long compat_sys_##name(t1 a1, t2 a2, t3 a3, t4 a4, t5 a5, t6 a6)

#endif
