// A non-owning, argument-less callable: the step that copies reply fields to
// the caller's outputs. Unlike std::function it never allocates, so building
// one costs nothing on the success path of an exchange.
#pragma once

#include <memory>
#include <type_traits>

namespace message_bus::detail {

class CompletionStep {
public:
    CompletionStep() = default;

    // Refers to `callable`, which must outlive every call of this step.
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CompletionStep>>>
    CompletionStep(F& callable)  // NOLINT(google-explicit-constructor): used like a callable
        : object_(std::addressof(callable)),
          invoke_([](void* object) { (*static_cast<F*>(object))(); }) {}

    explicit operator bool() const { return invoke_ != nullptr; }
    void operator()() const { invoke_(object_); }

private:
    void* object_ = nullptr;
    void (*invoke_)(void*) = nullptr;
};

}  // namespace message_bus::detail
