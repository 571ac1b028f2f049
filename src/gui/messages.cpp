/*
 * Names message kinds and keeps a mutex-guarded first-in first-out queue: any thread posts at the
 * back, take pops the front or returns none when empty.
 */
#include "gui/messages.h"

namespace gui {

const char *to_string(const Message &message)
{
    // Reads the static kind of whichever struct the variant holds, so every alternative must
    // declare one.
    return std::visit([](const auto &m) { return std::decay_t<decltype(m)>::kind; }, message);
}

void MessageQueue::post(Message message)
{
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

std::optional<Message> MessageQueue::take()
{
    std::lock_guard lock(mutex_);
    if (messages_.empty())
        return std::nullopt;
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

bool MessageQueue::empty() const
{
    std::lock_guard lock(mutex_);
    return messages_.empty();
}

} // namespace gui
