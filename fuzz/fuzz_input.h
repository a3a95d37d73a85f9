// A cursor over a fuzzer's input bytes, shared by the fuzz targets.  Reading
// past the end yields zeros, so every input, however short, decodes to a
// complete case.
#ifndef FUZZ_FUZZ_INPUT_H
#define FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzzing {

class input {
public:
  input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const { return size_ - pos_; }

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  void bytes(void *out, std::size_t n) {
    unsigned char *o = static_cast<unsigned char *>(out);
    for (std::size_t i = 0; i < n; i++) o[i] = byte();
  }

  double raw_double() {
    double v;
    std::uint64_t u = 0;
    for (int i = 0; i < 8; i++) u |= static_cast<std::uint64_t>(byte()) << (8 * i);
    std::memcpy(&v, &u, sizeof v);
    return v;
  }

  std::int32_t raw_int32() {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<std::uint32_t>(byte()) << (8 * i);
    std::int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }

  // One selector byte, then: the usual value (selector % 4 == 0), an entry
  // of `special` (== 1), or eight raw bytes as a double (2 or 3).  Most
  // mutations then keep a case valid while any double stays reachable.
  template <std::size_t N>
  double choose_double(double usual, const double (&special)[N]) {
    std::uint8_t s = byte();
    switch (s % 4) {
    case 0: return usual;
    case 1: return special[(s / 4) % N];
    default: return raw_double();
    }
  }

  template <std::size_t N>
  std::int32_t choose_int(std::int32_t usual, const std::int32_t (&special)[N]) {
    std::uint8_t s = byte();
    switch (s % 4) {
    case 0: return usual;
    case 1: return special[(s / 4) % N];
    default: return raw_int32();
    }
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

} // namespace fuzzing

#endif
