// PLACEHOLDER for the flag-name tables of the memory subsystem, until page flags, VMA flags
// and their debug names land (that work deletes this file). Empty tables: %pG then shows
// the whole flag word as one hexadecimal value, which is true if undecoded.
#include <ombri/trace_print_flags.h>

const struct trace_print_flags pageflag_names[] = { { 0, NULL } };
const struct trace_print_flags gfpflag_names[] = { { 0, NULL } };
const struct trace_print_flags vmaflag_names[] = { { 0, NULL } };
