/// @file
/// Subscribers made from a function, for applications that would rather not
/// write a class that implements ISubscriber.
///
/// @code
/// runner->Run(subscriberId, message_bus::MakeSubscriber([](const std::string& topic, long id) {
///     std::printf("%s %ld\n", topic.c_str(), id);
/// }));
/// @endcode
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "messagebus/interfaces.h"
#include "messagebus/types.h"

namespace message_bus {

/// Whether a callable of type @p F can handle deliveries: called with the
/// topic and the bundleId, it returns either a ResultCode or nothing.
template <typename F, typename = void>
inline constexpr bool kIsSubscriberCallback = false;

/// @cond
template <typename F>
inline constexpr bool
    kIsSubscriberCallback<F, std::enable_if_t<std::is_invocable_v<F&, const std::string&, long>>> =
        std::is_void_v<std::invoke_result_t<F&, const std::string&, long>> ||
        std::is_same_v<std::invoke_result_t<F&, const std::string&, long>, ResultCode>;
/// @endcond

/// An ISubscriber that hands every delivery to a callable. Made by
/// MakeSubscriber; applications rarely name it.
///
/// @tparam F The callable's type; it is called on the delivering thread
///           (the caller of IWaiter::Wait, or a runner thread), one delivery
///           at a time per runner.
template <typename F>
class CallbackSubscriber final : public ISubscriber {
    static_assert(kIsSubscriberCallback<F>,
                  "the callback must take (const std::string& topic, long bundleId) and return "
                  "ResultCode or nothing");

public:
    /// Takes the callable, by copy or by move.
    /// @param callback Called for every delivery.
    explicit CallbackSubscriber(F callback) : callback_(std::move(callback)) {}

    /// Calls the callable with the delivery.
    /// @param topic The topic of the delivery.
    /// @param bundleId The bundleId of the delivery.
    /// @return The callable's result, or ResultCode::Ok if it returns nothing.
    ResultCode OnMessage(const std::string& topic, long bundleId) override {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, const std::string&, long>>) {
            std::invoke(callback_, topic, bundleId);
            return ResultCode::Ok;
        } else {
            return std::invoke(callback_, topic, bundleId);
        }
    }

private:
    F callback_;
};

/// Makes a subscriber that calls @p callback as `callback(topic, bundleId)`
/// for every delivery, for IWaiter::Wait and ISubscriberRunner::Run.
///
/// The callback may return a ResultCode (any value but Ok is logged as a
/// failed delivery) or nothing, which counts as Ok. It is kept, by copy or by
/// move, for as long as the subscriber lives: a runner keeps the subscriber
/// until it ends. A runner's callback may stop its own runner by calling
/// IProviderControl::UnregisterSubscriber for the runner's subscriber id.
///
/// @tparam F The callable's type, taken by value (a copy, or moved from an
///           rvalue).
/// @param callback A callable taking `(const std::string& topic, long bundleId)`.
/// @return A new subscriber, never empty (allocation failure throws
///         std::bad_alloc).
template <typename F, typename = std::enable_if_t<kIsSubscriberCallback<std::decay_t<F>>>>
std::shared_ptr<ISubscriber> MakeSubscriber(F&& callback) {
    return std::make_shared<CallbackSubscriber<std::decay_t<F>>>(std::forward<F>(callback));
}

}  // namespace message_bus
