// Reads the fields of a fuzz input in order. Once the input runs out, every
// read yields zeros, so a harness never has to check lengths itself and every
// input, however short, is a valid script.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace fuzzing {

// The field of type T at `offset` of a received or captured message, or zero
// where the message is too short to hold it.
template <typename T>
T At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

    bool Empty() const { return left_ == 0; }
    std::size_t Left() const { return left_; }

    template <typename T>
    T Read() {
        T value{};
        Copy(&value, sizeof value);
        return value;
    }
    std::uint8_t Byte() { return Read<std::uint8_t>(); }

    // A number in [0, bound), or 0 for a bound of 0.
    std::size_t Below(std::size_t bound) {
        return bound == 0 ? 0 : static_cast<std::size_t>(Read<std::uint16_t>()) % bound;
    }

    // The next `count` bytes; zeros where the input has run out.
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        std::vector<std::uint8_t> bytes(count, 0);
        Copy(bytes.data(), count);
        return bytes;
    }

    // A text of at most `maxLength` bytes, prefixed by its length byte pair.
    std::string Text(std::size_t maxLength) {
        const std::size_t length = Below(maxLength + 1);
        std::string text(length, '\0');
        Copy(text.data(), length);
        return text;
    }

private:
    void Copy(void* out, std::size_t count) {
        const std::size_t taken = std::min(count, left_);
        if (taken != 0) std::memcpy(out, data_, taken);
        data_ += taken;
        left_ -= taken;
    }

    const std::uint8_t* data_;
    std::size_t left_;
};

}  // namespace fuzzing
