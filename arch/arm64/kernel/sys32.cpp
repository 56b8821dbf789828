// The system-call table of 32-bit tasks.
#include <asm/syscall.h>
#include <asm/unistd32.h>
#include <ombri/kernel.h>

#define SYSCALL_LIST "syscall_list32.h"
#define SYSCALL_NR(name) __NR_compat_##name
#define SYSCALL_COUNT __NR_compat_syscalls
#define SYSCALL_TABLE compat_sys_call_table
#include "syscall_table.h"
