// PLACEHOLDER: see process_placeholder.h.
#include "process_placeholder.h"

#include <ombri/sched.h>


