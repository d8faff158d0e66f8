#pragma once
// SecretBuffer: bytes of a password, key or shared secret. The storage is
// overwritten with zeros before it is released (on destruction, on
// assignment and on clear); copies are explicit so that secrets do not
// multiply by accident. std::string cannot be wiped reliably (small-string
// buffers, reallocation), so secrets never live in one.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace runtime {

// Overwrites memory in a way the compiler may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size);  // zero-filled
    explicit SecretBuffer(std::span<const std::uint8_t> bytes);
    static SecretBuffer from_text(std::string_view text);
    ~SecretBuffer();

    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    SecretBuffer clone() const;

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    // The bytes as text (no copy); for passwords handed to a cipher or API.
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

    // Wipes and releases the storage.
    void clear() noexcept;

    // Constant-time comparison of contents (length is not secret).
    bool operator==(const SecretBuffer& other) const noexcept;

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Constant-time equality of two byte ranges of equal length; false when the
// lengths differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace runtime
