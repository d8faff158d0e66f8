#pragma once
// Counts the heap allocations the current thread makes while a watch is
// alive (the test binary replaces the global operator new to do so).

#include <cstddef>

namespace codec_test {

class AllocationWatch {
  public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    // Bytes asked for since the watch began, and the largest single request.
    std::size_t total() const;
    std::size_t largest() const;
};

}  // namespace codec_test
