// The "ext4" trace events: their records, field tables, print formats and output routines.
#include "mballoc.h"

#define TRACE_EVENT_CREATE
#include <trace/events/ext4.h>
