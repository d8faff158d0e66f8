/*
 * Owns heap bytes that are wiped before they are freed, and compares byte spans without stopping
 * at the first difference. Destruction and move assignment both release through clear(), while a
 * move empties its source, so each allocation has one owner.
 */
#include "runtime/secret.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace runtime {

void secure_wipe(void* data, std::size_t size) noexcept {
    // A plain memset just before the memory is freed could be optimized away as a dead store;
    // explicit_bzero is not.
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

SecretBuffer::SecretBuffer(std::size_t size)
    : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) : SecretBuffer(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBuffer SecretBuffer::from_text(std::string_view text) {
    return SecretBuffer(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBuffer::~SecretBuffer() {
    clear();
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBuffer SecretBuffer::clone() const {
    return SecretBuffer(bytes());
}

void SecretBuffer::clear() noexcept {
    // The wipe needs the pointer and size intact, so it comes first; resetting both afterwards
    // makes a second clear() harmless.
    secure_wipe(data_, size_);
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
}

bool SecretBuffer::operator==(const SecretBuffer& other) const noexcept {
    return constant_time_equal(bytes(), other.bytes());
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    volatile std::uint8_t diff = 0;
    // Differing bits accumulate over the full length, so the loop count does not reveal where a
    // mismatch lies: 0x0F against 0x0D leaves 0x02 set to the end.
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace runtime
