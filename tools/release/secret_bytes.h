// Memory for secrets (secret keys, passwords, the key stream that encrypts a
// secret key): allocated apart from other data by libsodium, locked against
// swapping where the system allows it, and wiped when it is released.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "error.h"

namespace tw::release {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` bytes, all zero. Fails only when the memory cannot be had.
  [[nodiscard]] static Result<SecretBytes> allocate(std::size_t size);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  [[nodiscard]] unsigned char* data() { return data_; }
  [[nodiscard]] const unsigned char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::span<unsigned char> bytes() { return {data_, size_}; }
  [[nodiscard]] std::span<const unsigned char> bytes() const { return {data_, size_}; }
  [[nodiscard]] std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Keeps the first `size` bytes (no more than there are) and wipes the rest.
  void shrink(std::size_t size);

 private:
  void release();
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tw::release
