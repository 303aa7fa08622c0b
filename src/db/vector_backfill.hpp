#pragma once
// Filling the vector companions (vec_segments_bin, vec_segments_f32) from the vectors already in
// vec_segments, once, when the library is upgraded to hold them.
#include "util/result.hpp"

namespace talvora_offline_lib::db {

class Conn;

// Copies every vector of vec_segments into both companions; the caller holds the transaction.
// Reads vec0's chunk blobs whole (one read per 1,024 vectors); where their layout is not the one
// expected, copies through vec0 itself, one vector at a time, which is far slower but reads the
// same vectors. Never leaves a vector out.
Status backfill_vector_companions(Conn& conn);

}  // namespace talvora_offline_lib::db
