/*
 * Gives each object sole ownership of one libsodium heap block. A move hands the block over and
 * leaves the source empty, and both the destructor and move assignment give it back through
 * release, which may be called on an empty object.
 */
#include "secret_bytes.h"

#include <sodium.h>

#include <utility>

namespace tw::release {

Result<SecretBytes> SecretBytes::allocate(std::size_t size) {
  if (sodium_init() < 0) return fail(ErrorKind::platform, "libsodium could not be initialised");
  // sodium_malloc(0) may give back nothing; one byte keeps data() valid.
  void* memory = sodium_malloc(size == 0 ? 1 : size);
  if (!memory) return fail(ErrorKind::platform, "no memory for secret data");
  SecretBytes out;
  out.data_ = static_cast<unsigned char*>(memory);
  out.size_ = size;
  out.capacity_ = size == 0 ? 1 : size;
  // sodium_malloc fills new memory with a pattern that is not zero, so the promised zeroes are
  // written here.
  sodium_memzero(out.data_, out.capacity_);
  return out;
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test a self-move would free the block and lose its contents.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBytes::shrink(std::size_t size) {
  // A larger size is ignored; size_ - size would otherwise wrap around in the wipe.
  if (size >= size_) return;
  sodium_memzero(data_ + size, size_ - size);
  size_ = size;
}

void SecretBytes::release() {
  // sodium_free wipes the whole allocation before giving it back.
  if (data_) sodium_free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace tw::release
