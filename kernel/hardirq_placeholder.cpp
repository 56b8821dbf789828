// PLACEHOLDER: the boot CPU's context count, see <ombri/hardirq.h>.
#include <ombri/hardirq.h>

unsigned int boot_context_count;
