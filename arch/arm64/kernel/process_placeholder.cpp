// PLACEHOLDER: see process_placeholder.h.
#include "process_placeholder.h"

#include <ombri/sched.h>


extern "C" char __start_lock_text[], __stop_lock_text[];
bool in_sched_functions(unsigned long addr)
{
	return addr >= (unsigned long)__start_lock_text && addr < (unsigned long)__stop_lock_text;
}
