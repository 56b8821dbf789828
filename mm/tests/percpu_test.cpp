#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "page_alloc_fixture.h"
#include <asm/host.h>
#include <ombri/cpumask.h>
#include <ombri/percpu.h>
#include <ombri/slab.h>
#include <ombri/slub_def.h>
#include <ombri/string.h>

#include "../percpu_internal.h"

using namespace page_alloc_test;

namespace {

TEST(PercpuBoot, FirstChunkExists)
{
	ASSERT_NE(percpu_first_chunk, nullptr);
	printf("slots %d unit %d pages %d free %d contig %d first %d\n", percpu_slot_count, percpu_unit_size,
	       percpu_unit_pages, percpu_first_chunk->free_byte_count, percpu_first_chunk->chunk_hints.contig_len,
	       percpu_first_chunk->chunk_hints.first_free_bit);
	void *p = __alloc_percpu(4, 4);
	EXPECT_NE(p, nullptr);
}

} // namespace
