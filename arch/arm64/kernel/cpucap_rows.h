/* Builders of the capability tables' rows, shared by the feature and errata tables. Each
 * table is constexpr (the image runs no dynamic initialisers), so the rows are built by
 * constexpr functions over the entry's union. */
#ifndef ARM64_KERNEL_CPUCAP_ROWS_H
#define ARM64_KERNEL_CPUCAP_ROWS_H

#include <asm/cpufeature.h>

/* The enable steps that program the CPU are left out of the host build, whose CPU is a
 * model without those registers; the decisions are the same in both. */
#ifdef OMBRI_HOST
#define HW_ENABLE(fn) nullptr
#else
#define HW_ENABLE(fn) fn
#endif

namespace cpucap_rows {

using match_fn = bool (*)(const struct arm64_cpu_capabilities *, int);
using enable_fn = void (*)(const struct arm64_cpu_capabilities *);

constexpr arm64_cpu_capabilities fn_cap(const char *desc, u16 cap, u16 type, match_fn matches,
					enable_fn enable = nullptr)
{
	arm64_cpu_capabilities c{};
	c.desc = desc;
	c.capability = cap;
	c.type = type;
	c.matches = matches;
	c.cpu_enable = enable;
	return c;
}

constexpr arm64_cpu_capabilities with_enable(arm64_cpu_capabilities c, enable_fn enable)
{
	c.cpu_enable = enable;
	return c;
}

constexpr arm64_cpu_capabilities with_match(arm64_cpu_capabilities c, match_fn matches)
{
	c.matches = matches;
	return c;
}

} // namespace cpucap_rows

#endif
