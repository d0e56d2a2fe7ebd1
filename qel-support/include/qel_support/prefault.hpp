// Mapping the pages of a buffer in one system call before it is filled.
//
// A fresh buffer of many megabytes otherwise costs one page fault per 4 KiB page the first time
// each is written, and on this project's machines (virtual ones) a fault costs far more than
// the writes it precedes. Lowering, which fills about a hundred megabytes of records it has
// reserved at their final size, maps them ahead instead.
#pragma once

#include <cstddef>
#include <vector>

namespace qel_support {

// Maps the whole pages inside [data, data + bytes) for writing, as if each had been written
// once, without changing any byte. Only a hint: where the system cannot do it, the pages are
// mapped on first write as usual.
void prefault_for_writing(const void* data, std::size_t bytes);

// The same for the room a vector has reserved beyond its elements: call it after reserve() with
// the size the vector will grow to, so that only pages it will fill are mapped.
template <typename T>
void prefault_reserved(const std::vector<T>& values) {
  prefault_for_writing(values.data() + values.size(),
                       (values.capacity() - values.size()) * sizeof(T));
}

}  // namespace qel_support
